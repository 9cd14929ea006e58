/*
 * Speaks texts one at a time. SpeechQueue holds the pending texts and hands the first to its
 * engine. It starts the next one only after the engine's finished signal, or after a one-second
 * poll finds the engine idle. TextToSpeechEngine wraps a QTextToSpeech that it creates on the
 * first say and turns its state changes into finished. Once it has failed, it finishes every text
 * through the event loop without speaking.
 */
#include "Speech.h"

#include <QTextToSpeech>

TextToSpeechEngine::TextToSpeechEngine(QObject *parent) : SpeechEngine(parent) {}

void TextToSpeechEngine::say(const QString &text) {
  if (!speech && !failed) {
    speech = new QTextToSpeech(this);
    // An empty engine name means no backend was found. The object is still kept, so later calls
    // skip creating it and only finish.
    if (speech->engine().isEmpty())
      failed = true;
    connect(speech, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
      if (state == QTextToSpeech::Error)
        failed = true;
      if (state == QTextToSpeech::Speaking)
        started = true;
      if (speaking && (state == QTextToSpeech::Ready || state == QTextToSpeech::Error))
        finish();
    });
  }
  speaking = true;
  started = false;
  if (!failed)
    speech->say(text);
  // An engine that is already in its error state says nothing and signals nothing.
  if (failed || speech->state() == QTextToSpeech::Error) {
    failed = true;
    // Queued, so that finished arrives only after SpeechQueue::next has set talking and started
    // its poll.
    QMetaObject::invokeMethod(this, &TextToSpeechEngine::finish, Qt::QueuedConnection);
  }
}

bool TextToSpeechEngine::isSpeaking() const {
  // Before the engine has started talking the text still counts as pending.
  if (!speaking || failed || !speech)
    return false;
  return !started || speech->state() == QTextToSpeech::Speaking;
}

void TextToSpeechEngine::finish() {
  if (!speaking)
    return;
  speaking = false;
  Q_EMIT finished();
}

SpeechQueue::SpeechQueue(SpeechEngine *engine, QObject *parent)
    : QObject(parent), engine(engine ? engine : new TextToSpeechEngine) {
  this->engine->setParent(this);
  connect(this->engine, &SpeechEngine::finished, this, &SpeechQueue::done);
  poll.setInterval(1000);
  connect(&poll, &QTimer::timeout, this, [this] {
    if (!this->engine->isSpeaking())
      done();
  });
}

void SpeechQueue::enqueue(const QString &text) {
  queue.append(text);
  if (!talking)
    next();
}

void SpeechQueue::next() {
  if (queue.isEmpty())
    return;
  talking = true;
  engine->say(queue.takeFirst());
  poll.start();
}

void SpeechQueue::done() {
  if (!talking)
    return;
  talking = false;
  poll.stop();
  // Let the engine settle before the next text.
  QMetaObject::invokeMethod(this, &SpeechQueue::next, Qt::QueuedConnection);
}

QString spokenPart(const QString &text) {
  const QStringList parts = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  // Example: "A: B: C " gives "C", while "::" has no parts and gives an empty string.
  return parts.isEmpty() ? QString() : parts.last().trimmed();
}
