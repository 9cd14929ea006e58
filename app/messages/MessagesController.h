#pragma once
#include "Controller.h"
#include "Speech.h"

#include <QColor>
#include <QFile>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

class QWidget;

// The message log: every user-visible line of the application, shown time-stamped and coloured in a
// view that keeps the last MAX_LINES lines, written in full to this run's log file, and optionally
// spoken. Main thread only. It follows the bridge only for its messages.
class MessagesController : public INDIGOController {
public:
  static constexpr int MAX_LINES = 100;

  // Recreates the log file empty; a log file that cannot be opened stops the application.
  explicit MessagesController(const QString &fileURL = defaultFileURL(), SpeechEngine *engine = nullptr);
  ~MessagesController() override;
  MessagesController(const MessagesController &) = delete;
  MessagesController &operator=(const MessagesController &) = delete;

  // The log file of a run: the application's name in its folder of the user's state folder
  // ($XDG_STATE_HOME, else ~/.local/state).
  static QString defaultFileURL();
  // Creates `path` empty for reading and writing, mode 0600, in a folder only the user controls
  // (missing folders are created 0700; a folder of another user, one others may write in, or a
  // link is refused); a link at `path` is removed, never followed. A descriptor, or -1 and why.
  static int openPrivateFile(const QString &path, QString *problem = nullptr);

  // Builds the log view with its clear and save buttons; the controller keeps a reference to it.
  QWidget *loadView(QWidget *parent);

  void messageReceived(const QString &text, const QColor &colour, bool speak) override;
  void clearLog();
  // Shows the save panel as a sheet on the view's window.
  void saveLog();
  // Copies this run's file to the location; a failing copy is ignored.
  void saveLogTo(const QString &location) const;

  QPlainTextEdit *logText() const { return _logText; }
  const QList<int> &lines() const { return _lines; }
  const QString &fileURL() const { return _fileURL; }
  QString timeFormat() const { return _timeFormat; }
  SpeechQueue &synthesizerQueue() { return *_synthesizerQueue; }

private:
  QPointer<QPlainTextEdit> _logText;
  QString _timeFormat;
  QList<int> _lines;
  QFile file;
  QString _fileURL;
  SpeechQueue *_synthesizerQueue;
  void appendToView(const QString &line, const QColor &colour);
};
