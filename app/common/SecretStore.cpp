#include "SecretStore.h"

#include <qt6keychain/keychain.h>

SecretStore::SecretStore(const QString &service, QObject *parent) : QObject(parent), service(service) {}

// Keyring jobs are not our children: the keyring service answers asynchronously and a job deleted
// before its answer arrives is called back after it was freed. Each job deletes itself once
// finished; our own callbacks are tied to this object and dropped when it goes.

void SecretStore::fallBack(const QString &reason) {
  if (!_keyringAvailable)
    return;
  _keyringAvailable = false;
  Q_EMIT keyringUnavailable(reason);
}

void SecretStore::write(const QString &key, const QString &value, std::function<void(bool)> done) {
  memory.insert(key, value);
  if (!_keyringAvailable) {
    if (done)
      QMetaObject::invokeMethod(this, [done] { done(false); }, Qt::QueuedConnection);
    return;
  }
  auto *job = new QKeychain::WritePasswordJob(service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(value);
  connect(job, &QKeychain::Job::finished, this, [this, done](QKeychain::Job *finished) {
    const bool stored = finished->error() == QKeychain::NoError;
    if (!stored)
      fallBack(finished->errorString());
    if (done)
      done(stored);
  });
  job->start();
}

void SecretStore::read(const QString &key, std::function<void(bool, const QString &)> done) {
  if (memory.contains(key) || !_keyringAvailable) {
    const bool found = memory.contains(key);
    const QString value = memory.value(key);
    QMetaObject::invokeMethod(this, [done, found, value] { done(found, value); }, Qt::QueuedConnection);
    return;
  }
  auto *job = new QKeychain::ReadPasswordJob(service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  connect(job, &QKeychain::Job::finished, this, [this, key, done](QKeychain::Job *finished) {
    auto *reader = static_cast<QKeychain::ReadPasswordJob *>(finished);
    if (reader->error() == QKeychain::NoError) {
      memory.insert(key, reader->textData());
      done(true, reader->textData());
      return;
    }
    if (reader->error() != QKeychain::EntryNotFound)
      fallBack(reader->errorString());
    done(false, QString());
  });
  job->start();
}

void SecretStore::remove(const QString &key) {
  memory.remove(key);
  if (!_keyringAvailable)
    return;
  auto *job = new QKeychain::DeletePasswordJob(service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->start();
}
