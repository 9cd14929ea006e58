#pragma once
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

// Secrets (access tokens, API keys) live in the desktop keyring, never in the settings file or the
// log. Where no keyring service exists (a headless machine, a test run) a secret is kept in memory
// for this run only. Main thread; answers arrive asynchronously on the main thread.
class SecretStore : public QObject {
  Q_OBJECT
public:
  explicit SecretStore(const QString &service, QObject *parent = nullptr);

  // done(stored in the keyring): false means it is kept for this run only.
  void write(const QString &key, const QString &value, std::function<void(bool)> done = {});
  // done(found, value): looks in this run's memory first, then in the keyring.
  void read(const QString &key, std::function<void(bool, const QString &)> done);
  void remove(const QString &key);
  // False once the keyring was found missing.
  bool keyringAvailable() const { return _keyringAvailable; }

Q_SIGNALS:
  // The keyring could not be used; the secret stays in memory for this run.
  void keyringUnavailable(const QString &reason);

private:
  QString service;
  QHash<QString, QString> memory;
  bool _keyringAvailable = true;
  void fallBack(const QString &reason);
};
