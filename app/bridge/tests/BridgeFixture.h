#pragma once
// One bridge per test program (the framework starts once per process), with a recording
// controller, throw-away settings and data folders, and helpers to wait on the main thread.
#include "INDIGO.h"

#include <QCoreApplication>
#include <QHash>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Records every delegate call with what the mirror looked like at that moment.
class Recorder : public INDIGOController {
public:
  struct Event {
    QString kind; // "defined", "updated", "deleted"
    QString device;
    QString property;
    qint64 seq;
    bool deviceInMirror;
    bool propertyInMirror;
  };
  struct Message {
    QString text;
    QColor color;
    bool speak;
  };

  std::vector<Event> events;
  std::vector<Message> messages;

  void propertyDefined(Property *property) override { record("defined", property); }
  void propertyUpdated(Property *property) override { record("updated", property); }
  void propertyDeleted(Property *property) override { record("deleted", property); }
  void messageReceived(const QString &text, const QColor &color, bool speak) override {
    messages.push_back({text, color, speak});
  }
  void driverFound(Driver *driver) override {
    std::lock_guard guard(mutex);
    found.append(driver->name);
    given.insert(driver->name, driver);
  }
  // The driver object announced under the name (as the delegate was given it).
  Driver *foundDriver(const QString &name) {
    std::lock_guard guard(mutex);
    return given.value(name);
  }
  QStringList foundDrivers() {
    std::lock_guard guard(mutex);
    return found;
  }

  // Events of one property, in delivery order.
  std::vector<Event> of(const QString &device, const QString &property, const QString &kind = {}) const {
    std::vector<Event> selected;
    for (const Event &event : events)
      if (event.device == device && event.property == property && (kind.isEmpty() || event.kind == kind))
        selected.push_back(event);
    return selected;
  }

  // Logs a marker and waits for it: every line queued before it has been delivered then.
  std::vector<Message> messagesUntilMarker() {
    static int counter = 0;
    QString marker = QStringLiteral("marker %1").arg(++counter);
    indigo()->log(marker);
    bool seen = QTest::qWaitFor([&] { return !messages.empty() && messages.back().text == marker; }, 20000);
    EXPECT_TRUE(seen);
    std::vector<Message> before(messages.begin(), messages.end() - (seen ? 1 : 0));
    messages.clear();
    return before;
  }

private:
  void record(const char *kind, Property *property) {
    const QString device = property->device->name;
    std::shared_ptr<Device> mirrored = indigo()->devices.value(device);
    events.push_back({QString::fromLatin1(kind), device, property->name, property->seq.load(), bool(mirrored),
                      mirrored && mirrored->properties.value(property->name).get() == property});
  }
  std::mutex mutex;
  QStringList found;
  QHash<QString, Driver *> given;
};

// Runs the work on a thread of its own, as a driver thread would, and waits for it while the
// main thread keeps serving the bridge's hand-overs.
inline void onDriverThread(const std::function<void()> &work) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    work();
    done = true;
  });
  while (!done)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  thread.join();
}

// Waits (serving the main thread's events) until the condition holds; fails the test otherwise.
#define WAIT_UNTIL(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, 20000)) << #condition

// Settings and data folders of the test run, set before anything reads them.
inline void useTemporaryUserFolders(const QTemporaryDir &folder) {
  QCoreApplication::setOrganizationName(QStringLiteral("VelmoraTest"));
  QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath(QStringLiteral("settings")));
  qputenv("XDG_DATA_HOME", folder.filePath(QStringLiteral("data")).toUtf8());
  qputenv("XDG_CONFIG_HOME", folder.filePath(QStringLiteral("config")).toUtf8());
}
