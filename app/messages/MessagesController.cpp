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

#include <unistd.h>

Q_LOGGING_CATEGORY(messagesLog, "velmora.messages")

MessagesController::MessagesController(const QString &fileURL, SpeechEngine *engine)
    : _fileURL(fileURL), _synthesizerQueue(new SpeechQueue(engine)) {
  QDir().mkpath(QFileInfo(fileURL).absolutePath());
  QFile::remove(fileURL);
  file.setFileName(fileURL);
  if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
    qFatal("Cannot open the log file %s: %s", qPrintable(fileURL), qPrintable(file.errorString()));
}

MessagesController::~MessagesController() { delete _synthesizerQueue; }

QString MessagesController::defaultFileURL() {
  const QString name = QCoreApplication::applicationName();
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QLatin1Char('/') +
                         name.toLower() + QLatin1Char('-') + QString::number(getuid());
  return folder + QLatin1Char('/') + name;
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
  _timeFormat = QStringLiteral("HH:mm:ss.zzz");
  return panel;
}

void MessagesController::messageReceived(const QString &text, const QColor &colour, bool speak) {
  if (text.contains(QLatin1String("error")))
    qCWarning(messagesLog).noquote() << text;
  const QString format = _timeFormat.isEmpty() ? QStringLiteral("HH:mm:ss.zzz") : _timeFormat;
  const QString line = QTime::currentTime().toString(format) + QLatin1Char(' ') + text;
  file.write((line + QLatin1Char('\n')).toUtf8());
  file.flush();
  if (_logText) {
    QPointer<QPlainTextEdit> view = _logText;
    QMetaObject::invokeMethod(
        _logText, [this, view, line, colour] { if (view) appendToView(line, colour); }, Qt::QueuedConnection);
  }
  if (speak && QSettings().value(QStringLiteral("enableSounds"), true).toBool()) {
    const QString part = spokenPart(text);
    if (!part.trimmed().isEmpty())
      _synthesizerQueue->enqueue(part);
  }
}

// Pure message colours (blue above all) are too dark on a night background: lift their lightness.
static QColor readable(const QColor &colour, const QColor &background) {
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
  const bool empty = document->characterCount() <= 1;
  if (!empty)
    cursor.insertText(QStringLiteral("\n"), format);
  cursor.insertText(line, format);
  _lines.append(document->characterCount() - 1);
  while (_lines.size() > MAX_LINES) {
    const int removed = _lines.takeFirst() + 1;
    for (int &end : _lines)
      end -= removed;
    QTextCursor head(document);
    head.setPosition(0);
    head.setPosition(removed, QTextCursor::KeepAnchor);
    head.removeSelectedText();
  }
  _logText->verticalScrollBar()->setValue(_logText->verticalScrollBar()->maximum());
}

void MessagesController::clearLog() {
  if (_logText)
    _logText->clear();
  _lines.clear();
  file.write("**** clear log ****\n");
  file.flush();
}

void MessagesController::saveLog() {
  QWidget *window = _logText ? _logText->window() : nullptr;
  auto *dialog = new QFileDialog(window, QObject::tr("Save Log"));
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
  if (QFileInfo(location).canonicalFilePath() == QFileInfo(_fileURL).canonicalFilePath())
    return;
  QFile::remove(location);
  QFile::copy(_fileURL, location);
}
