#pragma once
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

class QTextToSpeech;

// What the speech queue needs from a voice: start saying a text, and tell whether it is still talking.
// The real one is QtTextToSpeech; the boundary exists so the queue can be exercised where no audio exists.
class SpeechEngine : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  virtual void say(const QString &text) = 0;
  // True while the engine is still busy with the last text.
  virtual bool isSpeaking() const = 0;
Q_SIGNALS:
  // The last text is done (spoken, or dropped because the engine failed).
  void finished();
};

// The system voice through QtTextToSpeech. Without an engine or an audio device it finishes every
// text at once and stays silent.
class TextToSpeechEngine : public SpeechEngine {
  Q_OBJECT
public:
  explicit TextToSpeechEngine(QObject *parent = nullptr);
  void say(const QString &text) override;
  bool isSpeaking() const override;

private:
  QTextToSpeech *speech = nullptr;
  bool speaking = false;
  bool started = false;
  bool failed = false;
  void finish();
};

// Speaks one message after the other, never two at once, never blocking the caller: a serial queue
// on the main thread's event loop. While a text is being spoken the engine is checked every second
// as well, so a lost state signal cannot stall the queue.
class SpeechQueue : public QObject {
  Q_OBJECT
public:
  // Takes ownership of the engine; none means the system voice, created on first use.
  explicit SpeechQueue(SpeechEngine *engine = nullptr, QObject *parent = nullptr);
  void enqueue(const QString &text);
  int pending() const { return static_cast<int>(queue.size()); }
  bool busy() const { return talking; }

private:
  SpeechEngine *engine;
  QStringList queue;
  bool talking = false;
  QTimer poll;
  void next();
  void done();
};

// The part of a message that is spoken: the last non-empty part after splitting at ":".
QString spokenPart(const QString &text);
