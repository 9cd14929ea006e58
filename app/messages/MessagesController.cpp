/*
 * Opens this run's log file privately, writes every message to it with a time stamp, and mirrors
 * each line into a coloured view that keeps only the last MAX_LINES lines. The file is recreated
 * empty at construction and flushed after each write. View updates are queued onto the event loop.
 * `_lines` holds each shown line's end offset in the view's document so the oldest lines can be
 * cut. Before `loadView`, messages reach only the file and the speech queue.
 */
#include "MessagesController.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(messagesLog, "velmora.messages")

MessagesController::MessagesController(const QString &fileURL, SpeechEngine *engine)
    : _fileURL(fileURL), _synthesizerQueue(new SpeechQueue(engine)) {
  // An empty `problem` after a valid descriptor means `openPrivateFile` succeeded and the QFile
  // open failed, so the QFile's error is reported instead; `AutoCloseHandle` lets the QFile close
  // the descriptor.
  QString problem;
  const int descriptor = openPrivateFile(fileURL, &problem);
  if (descriptor < 0 || !file.open(descriptor, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle))
    qFatal("Cannot open the log file %s: %s", qPrintable(fileURL), qPrintable(problem.isEmpty() ? file.errorString() : problem));
}

MessagesController::~MessagesController() { delete _synthesizerQueue; }

QString MessagesController::defaultFileURL() {
  // The user's state folder: private to the user and kept after the run for a look afterwards.
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  // An empty or relative XDG_STATE_HOME is ignored. For example, an application named "Scope" logs
  // to ~/.local/state/scope/Scope.
  if (!QDir::isAbsolutePath(state))
    state = QDir::homePath() + QStringLiteral("/.local/state");
  const QString name = QCoreApplication::applicationName();
  return state + QLatin1Char('/') + name.toLower() + QLatin1Char('/') + name;
}

namespace {
// Creates the missing folders of an absolute path, each 0700, without following a link in the
// last one; returns a descriptor of that folder or -1.
int openFolder(const QString &folder, QString *problem) {
  const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
  if (!path.startsWith('/')) {
    *problem = QStringLiteral("the folder is not an absolute path");
    return -1;
  }
  // Creates each ancestor in turn: for /a/b/c it makes /a, then /a/b, then /a/b/c. Failures such
  // as an existing folder are ignored here, because the open below reports what matters.
  for (qsizetype slash = path.indexOf('/', 1); slash >= 0; slash = path.indexOf('/', slash + 1))
    ::mkdir(path.left(slash).constData(), 0700);
  ::mkdir(path.constData(), 0700);
  // O_NOFOLLOW refuses a link as the last folder, and O_DIRECTORY refuses anything that is not a
  // folder.
  const int descriptor = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0)
    *problem = QStringLiteral("the folder cannot be opened (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
  return descriptor;
}
} // namespace

int MessagesController::openPrivateFile(const QString &path, QString *problem) {
  QString ignored;
  if (!problem)
    problem = &ignored;
  const QFileInfo info(path);
  const int folder = openFolder(info.absolutePath(), problem);
  if (folder < 0)
    return -1;
  // Only the user may have a say in the folder: anyone else could swap the file for a link.
  struct stat status {};
  // fstat works on the descriptor, so the checks apply to the very folder that was opened, not to
  // whatever the path names later.
  if (::fstat(folder, &status) != 0 || status.st_uid != ::getuid()) {
    *problem = QStringLiteral("the folder %1 belongs to another user").arg(info.absolutePath());
    ::close(folder);
    return -1;
  }
  // 022 covers the group and other write bits.
  if ((status.st_mode & 022) != 0) {
    *problem = QStringLiteral("others may write in the folder %1").arg(info.absolutePath());
    ::close(folder);
    return -1;
  }
  // Whatever was there goes (a link itself, not what it points to); the file is created anew.
  const QByteArray name = QFile::encodeName(info.fileName());
  ::unlinkat(folder, name.constData(), 0);
  // O_EXCL fails if anything reappeared at the name after the unlink, so a link placed in between
  // is never opened. The 0600 mode is further reduced by the umask.
  const int descriptor = ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0)
    *problem = QString::fromLocal8Bit(strerror(errno));
  ::close(folder);
  return descriptor;
}

QWidget *MessagesController::loadView(QWidget *parent) {
  auto *panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("messagesView"));
  auto *layout = new QHBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  _logText = new QPlainTextEdit(panel);
  _logText->setObjectName(QStringLiteral("logText"));
  _logText->setReadOnly(true);
  _logText->setLineWrapMode(QPlainTextEdit::NoWrap);
  _logText->setUndoRedoEnabled(false);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The log font is the system fixed font at 90% of its size.
  mono.setPointSizeF(mono.pointSizeF() * 0.9);
  _logText->setFont(mono);
  layout->addWidget(_logText, 1);

  auto *buttons = new QVBoxLayout;
  buttons->setSpacing(2);
  auto *clear = new QToolButton(panel);
  clear->setObjectName(QStringLiteral("clearLogButton"));
  clear->setText(QObject::tr("Clear"));
  clear->setToolTip(QObject::tr("Clear the log (the log file keeps everything)"));
  QObject::connect(clear, &QToolButton::clicked, panel, [this] { clearLog(); });
  auto *save = new QToolButton(panel);
  save->setObjectName(QStringLiteral("saveLogButton"));
  save->setText(QObject::tr("Save…"));
  save->setToolTip(QObject::tr("Save the log of this run"));
  QObject::connect(save, &QToolButton::clicked, panel, [this] { saveLog(); });
  for (auto *button : {clear, save}) {
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // `messageReceived` falls back to this same format while it is still empty, that is, before the
  // view exists.
  _timeFormat = QStringLiteral("HH:mm:ss.zzz");
  return panel;
}

void MessagesController::messageReceived(const QString &text, const QColor &colour, bool speak) {
  // The match is case-sensitive, so only lowercase "error" is echoed to the logging category.
  if (text.contains(QLatin1String("error")))
    qCWarning(messagesLog).noquote() << text;
  const QString format = _timeFormat.isEmpty() ? QStringLiteral("HH:mm:ss.zzz") : _timeFormat;
  const QString line = QTime::currentTime().toString(format) + QLatin1Char(' ') + text;
  file.write((line + QLatin1Char('\n')).toUtf8());
  // Each line is flushed at once, so the file holds everything up to an abrupt end of the run.
  file.flush();
  if (_logText) {
    // The append runs later on the event loop; the guarded copy skips it if the view was destroyed
    // in between.
    QPointer<QPlainTextEdit> view = _logText;
    QMetaObject::invokeMethod(
        _logText, [this, view, line, colour] { if (view) appendToView(line, colour); }, Qt::QueuedConnection);
  }
  // Speech is on unless the `enableSounds` setting says otherwise; a blank spoken part is not
  // queued.
  if (speak && QSettings().value(QStringLiteral("enableSounds"), true).toBool()) {
    const QString part = spokenPart(text);
    if (!part.trimmed().isEmpty())
      _synthesizerQueue->enqueue(part);
  }
}

// Pure message colours (blue above all) are too dark on a night background: lift their lightness.
static QColor readable(const QColor &colour, const QColor &background) {
  // On a light base (lightness above 100), or for a colour already at 150 or lighter, the colour
  // is kept. Otherwise hue and saturation stay and lightness becomes 165: pure blue, at lightness
  // 127, is lifted to 165.
  if (background.lightness() > 100 || colour.lightness() >= 150)
    return colour;
  return QColor::fromHsl(colour.hslHue(), colour.hslSaturation(), 165);
}

void MessagesController::appendToView(const QString &line, const QColor &colour) {
  QTextDocument *document = _logText->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(readable(colour.isValid() ? colour : _logText->palette().color(QPalette::Text),
                                _logText->palette().color(QPalette::Base)));
  // An empty document still counts one character, its final paragraph separator. The newline
  // therefore goes before each line except the first, and no line ends with one.
  const bool empty = document->characterCount() <= 1;
  if (!empty)
    cursor.insertText(QStringLiteral("\n"), format);
  cursor.insertText(line, format);
  // The position after the last inserted character is stored as this line's end offset.
  _lines.append(document->characterCount() - 1);
  while (_lines.size() > MAX_LINES) {
    // Adding 1 also takes the newline after the first line. For example, "ab\ncd" has ends 2 and
    // 5; the cut removes three characters, leaving "cd" with end 2.
    const int removed = _lines.takeFirst() + 1;
    for (int &end : _lines)
      end -= removed;
    QTextCursor head(document);
    head.setPosition(0);
    head.setPosition(removed, QTextCursor::KeepAnchor);
    head.removeSelectedText();
  }
  // The view follows the newest line after every append.
  _logText->verticalScrollBar()->setValue(_logText->verticalScrollBar()->maximum());
}

void MessagesController::clearLog() {
  if (_logText)
    _logText->clear();
  // The offsets are cleared together with the view so they stay in step; the file is not
  // truncated, only marked.
  _lines.clear();
  file.write("**** clear log ****\n");
  file.flush();
}

void MessagesController::saveLog() {
  QWidget *window = _logText ? _logText->window() : nullptr;
  auto *dialog = new QFileDialog(window, QObject::tr("Save Log"));
  // The dialog deletes itself on closing. `fileSelected` passes the chosen path, and the default
  // name is the application name plus the current epoch seconds.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QObject::tr("Log files (*.log)"));
  dialog->setDefaultSuffix(QStringLiteral("log"));
  dialog->selectFile(QCoreApplication::applicationName() + QLatin1Char('-') +
                     QString::number(QDateTime::currentSecsSinceEpoch()) + QStringLiteral(".log"));
  dialog->setWindowModality(Qt::WindowModal);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [this](const QString &location) { saveLogTo(location); });
  dialog->open();
}

void MessagesController::saveLogTo(const QString &location) const {
  // Saving onto the run's own file would delete it before the copy. A missing target has an empty
  // canonical path, so it never matches here.
  if (QFileInfo(location).canonicalFilePath() == QFileInfo(_fileURL).canonicalFilePath())
    return;
  // `QFile::copy` does not overwrite an existing file, hence the removal first.
  QFile::remove(location);
  QFile::copy(_fileURL, location);
}
