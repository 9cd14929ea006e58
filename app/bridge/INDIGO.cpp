/*
 * Connects the INDIGO bus to the application through one shared bridge. C callbacks on a local
 * client and on a device named "Server" look up that bridge and forward to it. Define, update and
 * delete events copy the record's names under its lock, log any agent message, then run a
 * synchronous step on the main thread that keeps the devices map of mirrored Device and Property
 * objects and hands delegate notification to the property's deliver. Messages go to the logging
 * category and, queued on the main thread, to every delegate. Change requests copy their arguments
 * on the caller's thread, run the bus call on the background pool in per-device order, then queue
 * the optional completion to the main thread.
 */
#include "INDIGO.h"

#include "Dispatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPalette>
#include <QPointer>
#include <QUrl>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(bridgeLog, "velmora.indigo")

namespace {

// The bridge every C callback reaches; stored with release and loaded with acquire, so writes made
// before setShared are seen by callbacks on framework threads.
std::atomic<INDIGO *> sharedBridge{nullptr};

const char *const CLIENT_NAME = "Velmora";

extern "C" {

// Every client callback returns INDIGO_OK, shared bridge or not, so the bus carries on; property
// events without a record are dropped.
indigo_result clientAttach(indigo_client *) {
  if (INDIGO *bridge = INDIGO::shared())
    bridge->clientAttached();
  return INDIGO_OK;
}

indigo_result clientDefine(indigo_client *, indigo_device *device, indigo_property *property, const char *message) {
  if (INDIGO *bridge = INDIGO::shared(); bridge && property)
    bridge->defineEvent(device, property, message);
  return INDIGO_OK;
}

indigo_result clientUpdate(indigo_client *, indigo_device *device, indigo_property *property, const char *message) {
  if (INDIGO *bridge = INDIGO::shared(); bridge && property)
    bridge->updateEvent(device, property, message);
  return INDIGO_OK;
}

indigo_result clientDelete(indigo_client *, indigo_device *device, indigo_property *property, const char *message) {
  if (INDIGO *bridge = INDIGO::shared(); bridge && property)
    bridge->deleteEvent(device, property, message);
  return INDIGO_OK;
}

indigo_result clientMessage(indigo_client *, indigo_device *device, const char *message) {
  if (INDIGO *bridge = INDIGO::shared())
    bridge->messageEvent(device, message);
  return INDIGO_OK;
}

indigo_result clientDetach(indigo_client *) {
  if (INDIGO *bridge = INDIGO::shared())
    bridge->clientDetached();
  return INDIGO_OK;
}

// The "Server" callbacks hand the bridge's own result back to the bus, and report INDIGO_OK when
// no bridge is shared.
indigo_result serverAttach(indigo_device *device) {
  INDIGO *bridge = INDIGO::shared();
  return bridge ? bridge->serverDeviceAttach(device) : INDIGO_OK;
}

indigo_result serverEnumerate(indigo_device *device, indigo_client *client, indigo_property *property) {
  INDIGO *bridge = INDIGO::shared();
  return bridge ? bridge->serverDeviceEnumerate(device, client, property) : INDIGO_OK;
}

indigo_result serverChange(indigo_device *device, indigo_client *client, indigo_property *property) {
  INDIGO *bridge = INDIGO::shared();
  return bridge ? bridge->serverDeviceChange(device, client, property) : INDIGO_OK;
}

indigo_result serverDetach(indigo_device *device) {
  INDIGO *bridge = INDIGO::shared();
  return bridge ? bridge->serverDeviceDetach(device) : INDIGO_OK;
}

} // extern "C"

// The names of an event's record, copied under its lock before the record is handed on.
struct RecordNames {
  // Whole name buffers are copied while the record is locked, so the main-thread step reads stable
  // names even if the record changes or goes meanwhile.
  explicit RecordNames(const indigo_property *record) {
    indigo::property_lock guard(record);
    std::memcpy(device, record->device, sizeof device);
    std::memcpy(property, record->name, sizeof property);
  }
  char device[INDIGO_NAME_SIZE];
  char property[INDIGO_NAME_SIZE];
};

// Case-insensitive substring test; for example "Connection FAILED" contains "fail".
bool containsInsensitive(const QString &text, const char *word) {
  return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// Copies of a change request's arguments in the form the bus takes, made on the calling thread
// and freed after the bus call on the background pool.
struct ChangeArguments {
  using Name = std::array<char, INDIGO_NAME_SIZE>;

  std::string device;
  std::string property;
  std::vector<Name> names;
  std::vector<const char *> namePointers;

  // The buffer starts zeroed and takes at most INDIGO_NAME_SIZE - 1 bytes, so it always ends in a
  // NUL; longer UTF-8 text is cut short.
  static Name name(const QString &text) {
    Name buffer{};
    QByteArray utf8 = text.toUtf8();
    std::memcpy(buffer.data(), utf8.constData(), std::min<size_t>(utf8.size(), INDIGO_NAME_SIZE - 1));
    return buffer;
  }

  void addName(const QString &text) { names.push_back(name(text)); }

  // Rebuilds the pointer array on each call; the pointers refer into names, so they are taken
  // after the last addName, and stay valid only while names does not grow.
  const char **itemNames() {
    namePointers.clear();
    for (Name &buffer : names)
      namePointers.push_back(buffer.data());
    return namePointers.data();
  }

  int count() const { return int(names.size()); }
};

} // namespace

// ---------------------------------------------------------------------------------------------

QColor MessageColor::controlText() {
  return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

QColor MessageColor::disabledText() {
  return QGuiApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}

INDIGO *INDIGO::shared() {
  return sharedBridge.load(std::memory_order_acquire);
}

void INDIGO::setShared(INDIGO *bridge) {
  sharedBridge.store(bridge, std::memory_order_release);
}

// client and device are zeroed with calloc, so every field not set below is zero or null; both are
// released with free in the destructor.
INDIGO::INDIGO(QObject *parent)
    : QObject(parent), client(static_cast<indigo_client *>(std::calloc(1, sizeof(indigo_client)))),
      device(static_cast<indigo_device *>(std::calloc(1, sizeof(indigo_device)))) {
  // Copying at most INDIGO_NAME_SIZE - 1 bytes into a zeroed buffer keeps the terminating NUL.
  std::strncpy(client->name, CLIENT_NAME, INDIGO_NAME_SIZE - 1);
  client->is_remote = false;
  client->version = INDIGO_VERSION_2_0;
  client->attach = clientAttach;
  client->define_property = clientDefine;
  client->update_property = clientUpdate;
  client->delete_property = clientDelete;
  client->send_message = clientMessage;
  client->detach = clientDetach;

  // This device's callbacks route bus requests for "Server" to the serverDevice methods and on to
  // delegates.
  std::strncpy(device->name, "Server", INDIGO_NAME_SIZE - 1);
  device->version = INDIGO_VERSION_2_0;
  device->access_token = 0;
  device->is_remote = false;
  device->attach = serverAttach;
  device->enumerate_properties = serverEnumerate;
  device->change_property = serverChange;
  device->enable_blob = nullptr;
  device->detach = serverDetach;

  // Prepares the main thread's queue before framework threads can post events to it; it takes
  // effect only when the bridge is built on the main thread.
  Dispatch::initialize();
  QString applicationDirectory = QCoreApplication::applicationDirPath();
  // Resources sit beside the executable's directory, in ../share/velmora.
  resourceDirectory = QDir::cleanPath(applicationDirectory + QStringLiteral("/../share/velmora"));
  // A non-empty VELMORA_DRIVER_DIR replaces the default driver directory; unset or empty falls
  // back to ../lib/velmora/drivers.
  QByteArray driverOverride = qgetenv("VELMORA_DRIVER_DIR");
  driverDirectory = driverOverride.isEmpty()
                        ? QDir::cleanPath(applicationDirectory + QStringLiteral("/../lib/velmora/drivers"))
                        : QFile::decodeName(driverOverride);
  containerDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// The application keeps its bridge for the life of the process; tidy destruction is for tests.
// Framework threads may be waiting for the main thread, so events are served (and dropped)
// while the client and "Server" are detached and the pool drains.
INDIGO::~INDIGO() {
  // Set first, so main-thread steps and deliveries still queued return without touching the mirror
  // or delegates.
  closing = true;
  finishStartUp();
  // Cleared only when this bridge is the shared one; from then on the callbacks find no bridge and
  // return INDIGO_OK.
  if (shared() == this)
    setShared(nullptr);
  // Runs work on a fresh thread while the main thread keeps processing events in 10 ms slices, so
  // a framework thread blocked in mainSync is served instead of deadlocking; done is atomic so the
  // loop sees the worker finish.
  auto serve = [](const std::function<void()> &work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
  };
  // Only a bridge that started has its client and "Server" attached to detach.
  if (started) {
    serve([this] {
      indigo_detach_device(device);
      indigo_detach_client(client);
    });
  }
  serve([this] { stopServerLoop(); });
  // The detach callback no longer reaches this bridge once it is not shared.
  indigo_release_property(infoProperty);
  indigo_release_property(driversProperty);
  // Queued change requests capture this bridge and its client, so both queues must be empty before
  // anything is freed.
  serve([] {
    Dispatch::waitForBackground();
    QThreadPool::globalInstance()->waitForDone();
  });
  // Each Property holds its Device through a shared pointer while the Device holds its properties,
  // so the references are cleared here to let both be freed.
  for (const std::shared_ptr<Device> &mirrored : std::as_const(devices)) {
    mirrored->properties.clear();
    mirrored->groups.clear();
    mirrored->connectionProperty.reset();
  }
  devices.clear();
  // free matches the calloc in the constructor.
  std::free(client);
  std::free(device);
}

// Taken with the same mutex as the server callbacks, so the list does not change under a callback
// that is walking it.
void INDIGO::addDelegate(INDIGODelegate *delegate) {
  lockServerDelegates();
  delegates.append(delegate);
  serverDelegatesMutex.unlock();
}

// A "Server" callback inside a delegate may be waiting for the main thread: the main thread
// keeps serving while it waits for the callbacks to leave.
void INDIGO::lockServerDelegates() {
  // Polls instead of blocking, processing events for up to 5 ms between tries, so a server
  // callback that holds the mutex while waiting on the main thread can finish and release it.
  while (!serverDelegatesMutex.try_lock())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void INDIGO::removeDelegate(INDIGODelegate *delegate) {
  lockServerDelegates();
  delegates.removeAll(delegate);
  serverDelegatesMutex.unlock();
}

void INDIGO::retireServerDelegates() {
  lockServerDelegates();
  // Changed under the mutex, so any server callback holding it completes before the flag flips.
  serverDelegatesRetired = true;
  serverDelegatesMutex.unlock();
}

// ---------------------------------------------------------------------------------------------
// Message log

void INDIGO::log(const QString &text, const QColor &color, bool speak) {
  logWithColor(text, color, speak, false);
}

void INDIGO::logError(const QString &text, bool speak) {
  logWithColor(text, MessageColor::red, speak, false);
}

void INDIGO::logDebug(const QString &text, bool speak) {
  // Shown only when the framework's log level is exactly debug.
  if (indigo_get_log_level() == INDIGO_LOG_DEBUG)
    logWithColor(text, MessageColor::controlText(), speak, false);
}

// Each line of the text is written to the category on its own, without quotes.
void INDIGO::logWithColor(const QString &text, const QColor &color, bool speak, bool disabledColor) {
  for (const QString &line : text.split(QLatin1Char('\n')))
    qCInfo(bridgeLog).noquote() << line;
  // Palette colours are read on the main thread, where the palette lives.
  Dispatch::mainAsync([bridge = QPointer<INDIGO>(this), text, color, speak, disabledColor] {
    if (!bridge || bridge->closing)
      return;
    // An invalid colour means a palette colour: disabled text when disabledColor is set, otherwise
    // the normal control text.
    QColor shown = color.isValid() ? color : disabledColor ? MessageColor::disabledText() : MessageColor::controlText();
    for (INDIGODelegate *delegate : std::as_const(bridge->delegates))
      delegate->messageReceived(text, shown, speak);
  });
}

// Framework output is shown in the disabled text colour and never spoken.
void INDIGO::frameworkLog(const char *message) {
  logWithColor(QString::fromUtf8(message), QColor(), false, true);
}

void INDIGO::logPropertyMessage(const char *deviceName, indigo_property *record, const char *message) {
  // Only non-empty messages from devices whose name contains "Agent" (case-sensitive) are logged
  // here.
  if (!message || !*message || !strstr(deviceName, "Agent"))
    return;
  QString text = QString::fromUtf8(message);
  indigo_property_state state = indigo::property_state(record);
  QString line = QString::fromUtf8(deviceName) + QStringLiteral(": ") + text;
  // Alert state or "error"/"fail" gives red and spoken; busy state or "warning" gives orange and
  // silent; anything else is green and spoken. For example a busy "Focuser Agent" reporting
  // "Moving" is logged orange.
  if (state == INDIGO_ALERT_STATE || containsInsensitive(text, "error") || containsInsensitive(text, "fail"))
    log(line, MessageColor::red, true);
  else if (state == INDIGO_BUSY_STATE || containsInsensitive(text, "warning"))
    log(line, MessageColor::orange, false);
  else
    log(line, MessageColor::green, true);
}

// ---------------------------------------------------------------------------------------------
// Events

void INDIGO::defineEvent(indigo_device *device, indigo_property *record, const char *message) {
  RecordNames names(record);
  const char *deviceName = names.device;
  logPropertyMessage(deviceName, record, message);
  // The device's version wins when the bus supplies the device; below 2.0 the property is marked
  // legacy, which later picks inline BLOB mode.
  int version = device ? device->version : record->version;
  bool legacy = version < INDIGO_VERSION_2_0;
  // The framework thread blocks until the mirror is updated, which lets the step capture locals by
  // reference.
  Dispatch::mainSync([&] {
    if (closing)
      return;
    QString name = QString::fromUtf8(deviceName);
    // operator[] inserts an empty entry for an unknown device, which is then filled with a new
    // Device.
    std::shared_ptr<Device> &mirrored = devices[name];
    if (!mirrored)
      mirrored = std::make_shared<Device>(name);
    bool created = false;
    std::shared_ptr<Property> property = mirrored->findOrCreateProperty(mirrored, record, &created);
    // A property already mirrored produces no second definition event.
    if (!created)
      return;
    property->deliver({}, [bridge = QPointer<INDIGO>(this), property, legacy] {
      // Set before the checks, so the flag holds even when no delegate is told.
      property->legacy = legacy;
      if (!bridge || bridge->closing || property->removed)
        return;
      // The device's connection state is refreshed before delegates hear of the CONNECTION
      // property.
      if (property->name == QLatin1String("CONNECTION"))
        property->device->updateConnection();
      for (INDIGODelegate *delegate : std::as_const(bridge->delegates))
        delegate->propertyDefined(property.get());
    });
  });
}

void INDIGO::updateEvent(indigo_device *device, indigo_property *record, const char *message) {
  RecordNames names(record);
  const char *deviceName = names.device;
  const char *propertyName = names.property;
  logPropertyMessage(deviceName, record, message);
  Dispatch::mainSync([&] {
    if (closing)
      return;
    // value() is used so an update for an unknown device creates no entry.
    std::shared_ptr<Device> mirrored = devices.value(QString::fromUtf8(deviceName));
    if (!mirrored)
      return;
    std::shared_ptr<Property> property = mirrored->properties.value(QString::fromUtf8(propertyName));
    // A property whose deletion is pending takes no further updates.
    if (!property || property->removed)
      return;
    // The first step counts the update in seq; the second tells the delegates.
    property->deliver([property] { ++property->seq; },
                      [bridge = QPointer<INDIGO>(this), property] {
                        // Deleted meanwhile: the record may be gone, and the deletion follows.
                        if (!bridge || bridge->closing || property->removed)
                          return;
                        if (property->name == QLatin1String("CONNECTION"))
                          property->device->updateConnection();
                        // Each item of a BLOB vector is a BLOBItem here, and its cache is released
                        // before delegates read the new value.
                        if (property->type() == INDIGO_BLOB_VECTOR) {
                          for (const std::shared_ptr<Item> &item : std::as_const(property->items))
                            static_cast<BLOBItem *>(item.get())->releaseCache();
                        }
                        for (INDIGODelegate *delegate : std::as_const(bridge->delegates))
                          delegate->propertyUpdated(property.get());
                      });
  });
}

void INDIGO::deleteEvent(indigo_device *device, indigo_property *record, const char *message) {
  RecordNames names(record);
  const char *deviceName = names.device;
  const char *propertyName = names.property;
  logPropertyMessage(deviceName, record, message);
  Dispatch::mainSync([&] {
    if (closing)
      return;
    QString name = QString::fromUtf8(deviceName);
    std::shared_ptr<Device> mirrored = devices.value(name);
    if (!mirrored)
      return;
    auto tellDeleted = [bridge = QPointer<INDIGO>(this)](const std::shared_ptr<Property> &property) {
      if (!bridge || bridge->closing)
        return;
      for (INDIGODelegate *delegate : std::as_const(bridge->delegates))
        delegate->propertyDeleted(property.get());
    };
    // An empty property name deletes the whole device: every property leaves the mirror at once,
    // and the device leaves the map once it has none.
    if (!propertyName[0]) {
      const QList<std::shared_ptr<Property>> all = mirrored->properties.values();
      QList<std::shared_ptr<Property>> removed;
      for (const std::shared_ptr<Property> &property : all) {
        // One whose own deletion is pending is told about by that deletion: once only.
        if (!property->removed)
          removed.append(property);
        property->removed = true;
        // Dropped right away, so later events for this device find nothing to update.
        mirrored->removeProperty(property->name);
      }
      if (mirrored->properties.isEmpty())
        devices.remove(name);
      // Example: with A already pending deletion and B live, only B is announced here; A's own
      // deletion announces A.
      for (const std::shared_ptr<Property> &property : removed)
        property->deliver({}, [tellDeleted, property] { tellDeleted(property); });
      return;
    }
    std::shared_ptr<Property> property = mirrored->properties.value(QString::fromUtf8(propertyName));
    if (!property || property->removed)
      return;
    // Marked at once, so updates queued meanwhile are ignored and a whole-device deletion does not
    // announce it twice.
    property->removed = true;
    // The property leaves its device only in the delivered step, after work already queued on it.
    property->deliver({}, [bridge = QPointer<INDIGO>(this), tellDeleted, property, name] {
      if (!bridge)
        return;
      std::shared_ptr<Device> owner = property->device;
      owner->removeProperty(property->name, property.get());
      // The map entry goes only if it is still this Device, so a device defined again under the
      // same name meanwhile is kept.
      if (owner->properties.isEmpty() && bridge->devices.value(name) == owner)
        bridge->devices.remove(name);
      tellDeleted(property);
    });
  });
}

void INDIGO::messageEvent(indigo_device *device, const char *message) {
  if (!device || !message)
    return;
  QString text = QString::fromUtf8(message);
  // Messages from remote devices are shown without the device-name prefix.
  QString line = device->is_remote ? text : QString::fromUtf8(device->name) + QStringLiteral(": ") + text;
  // Same colour rules as property messages, without a property state.
  if (containsInsensitive(text, "error") || containsInsensitive(text, "fail"))
    log(line, MessageColor::red, true);
  else if (containsInsensitive(text, "warning"))
    log(line, MessageColor::orange, false);
  else
    log(line, MessageColor::green, true);
}

void INDIGO::clientAttached() {
  // Logged only when the level is exactly info, not at debug.
  if (indigo_get_log_level() == INDIGO_LOG_INFO)
    log(QStringLiteral("INDIGO Client attached..."), MessageColor::orange, false);
}

void INDIGO::clientDetached() {
  if (indigo_get_log_level() == INDIGO_LOG_INFO)
    log(QStringLiteral("INDIGO Client detached..."), MessageColor::orange, false);
}

// ---------------------------------------------------------------------------------------------
// Change requests

namespace {

// The completion runs on the main thread, after the bus call has returned.
void finish(const INDIGO::Completion &completion) {
  if (completion)
    Dispatch::mainAsync(completion);
}

// Names are copied as UTF-8 strings so the request does not depend on the caller's objects.
std::shared_ptr<ChangeArguments> arguments(const QString &device, const QString &property) {
  auto copy = std::make_shared<ChangeArguments>();
  copy->device = device.toStdString();
  copy->property = property.toStdString();
  return copy;
}

} // namespace

void INDIGO::changeSwitch(Property *property, const QString &item, bool value, Completion completion) {
  // A switch name the mirrored property lacks sends nothing and never runs the completion.
  if (!property || !property->items.contains(item))
    return;
  changeSwitchNamed(property->device->name, property->name, item, value, std::move(completion));
}

void INDIGO::changeSwitchNamed(const QString &device, const QString &property, const QString &item, bool value,
                               Completion completion) {
  changeSwitchesNamed(device, property, {{item, value}}, std::move(completion));
}

void INDIGO::changeSwitches(Property *property, const QMap<QString, bool> &values, Completion completion) {
  if (!property)
    return;
  changeSwitchesNamed(property->device->name, property->name, values, std::move(completion));
}

void INDIGO::changeSwitchesNamed(const QString &device, const QString &property, const QMap<QString, bool> &values,
                                 Completion completion) {
  auto copy = arguments(device, property);
  // The flags sit in QMap key order, the same order as the names, so index i of both describes one
  // item.
  auto switches = std::make_shared<std::unique_ptr<bool[]>>(std::make_unique<bool[]>(values.size()));
  int index = 0;
  for (auto entry = values.cbegin(); entry != values.cend(); ++entry, ++index) {
    copy->addName(entry.key());
    (*switches)[index] = entry.value();
  }
  // Keyed by device name: requests to one device reach the bus in the order made, while other
  // devices run concurrently.
  Dispatch::serial(QString::fromStdString(copy->device), [this, copy, switches, completion = std::move(completion)] {
    // itemNames is called on the pool thread, after every name has been added.
    indigo_change_switch_property(client, copy->device.c_str(), copy->property.c_str(), copy->count(),
                                  copy->itemNames(), switches->get());
    finish(completion);
  });
}

void INDIGO::changeTexts(Property *property, const QMap<QString, QString> &values, Completion completion) {
  if (!property)
    return;
  changeTextsNamed(property->device->name, property->name, values, std::move(completion));
}

void INDIGO::changeTextsNamed(const QString &device, const QString &property, const QMap<QString, QString> &values,
                              Completion completion) {
  auto copy = arguments(device, property);
  auto texts = std::make_shared<std::vector<std::string>>();
  for (auto entry = values.cbegin(); entry != values.cend(); ++entry) {
    copy->addName(entry.key());
    texts->push_back(entry.value().toStdString());
  }
  Dispatch::serial(QString::fromStdString(copy->device), [this, copy, texts, completion = std::move(completion)] {
    // The pointers refer into strings kept alive by the shared vector until the call returns.
    std::vector<const char *> pointers;
    for (const std::string &text : *texts)
      pointers.push_back(text.c_str());
    indigo_change_text_property(client, copy->device.c_str(), copy->property.c_str(), copy->count(),
                                copy->itemNames(), pointers.data());
    finish(completion);
  });
}

void INDIGO::changeNumbers(Property *property, const QMap<QString, double> &values, Completion completion) {
  if (!property)
    return;
  changeNumbersNamed(property->device->name, property->name, values, std::move(completion));
}

void INDIGO::changeNumbersNamed(const QString &device, const QString &property, const QMap<QString, double> &values,
                                Completion completion) {
  auto copy = arguments(device, property);
  auto numbers = std::make_shared<std::vector<double>>();
  for (auto entry = values.cbegin(); entry != values.cend(); ++entry) {
    copy->addName(entry.key());
    numbers->push_back(entry.value());
  }
  Dispatch::serial(QString::fromStdString(copy->device), [this, copy, numbers, completion = std::move(completion)] {
    indigo_change_number_property(client, copy->device.c_str(), copy->property.c_str(), copy->count(),
                                  copy->itemNames(), numbers->data());
    finish(completion);
  });
}

void INDIGO::changeBLOBs(Property *property, const QMap<QString, QByteArray> &bytes,
                         const QMap<QString, QString> &formats, Completion completion) {
  if (!property)
    return;
  // Parallel vectors, indexed like the item names in copy.
  struct BLOBs {
    std::vector<QByteArray> values;
    std::vector<long> sizes;
    std::vector<ChangeArguments::Name> formats;
    std::vector<std::array<char, INDIGO_VALUE_SIZE>> urls;
  };
  auto copy = arguments(property->device->name, property->name);
  auto blobs = std::make_shared<BLOBs>();
  for (auto entry = bytes.cbegin(); entry != bytes.cend(); ++entry) {
    copy->addName(entry.key());
    QByteArray value = entry.value();
    // Gives the bytes their own unshared buffer, so the pool thread's data does not share storage
    // with the caller's array.
    value.detach();
    blobs->values.push_back(value);
    blobs->sizes.push_back(long(value.size()));
    // An item without a format gets an empty, NUL-filled format name.
    blobs->formats.push_back(ChangeArguments::name(formats.value(entry.key())));
    std::array<char, INDIGO_VALUE_SIZE> url{};
    if (BLOBItem *item = property->blobItem(entry.key())) {
      QUrl parsed(item->url(), QUrl::StrictMode);
      if (!item->url().isEmpty() && parsed.isValid()) {
        QByteArray text = parsed.adjusted(QUrl::NormalizePathSegments).toString(QUrl::FullyEncoded).toUtf8();
        std::memcpy(url.data(), text.constData(), std::min<size_t>(text.size(), INDIGO_VALUE_SIZE - 1));
      }
    }
    blobs->urls.push_back(url);
  }
  Dispatch::serial(QString::fromStdString(copy->device), [this, copy, blobs, completion = std::move(completion)] {
    std::vector<void *> values;
    std::vector<const char *> formatPointers, urlPointers;
    for (size_t index = 0; index < blobs->values.size(); ++index) {
      values.push_back(blobs->values[index].data());
      formatPointers.push_back(blobs->formats[index].data());
      urlPointers.push_back(blobs->urls[index].data());
    }
    indigo_change_blob_property(client, copy->device.c_str(), copy->property.c_str(), copy->count(),
                                copy->itemNames(), values.data(), blobs->sizes.data(), formatPointers.data(),
                                urlPointers.data());
    finish(completion);
  });
}

void INDIGO::enableBLOB(Property *property, bool urlMode, Completion completion) {
  // Asking for the mode already recorded does nothing and never runs the completion.
  if (!property || urlMode == property->blobEnabled)
    return;
  // Recorded for any property type, but only a BLOB vector sends a request.
  property->blobEnabled = urlMode;
  if (property->type() != INDIGO_BLOB_VECTOR)
    return;
  // On: by URL, or inline for a device that cannot serve URLs. Off: no BLOBs at all.
  indigo_enable_blob_mode mode = !urlMode            ? INDIGO_ENABLE_BLOB_NEVER
                                 : property->legacy ? INDIGO_ENABLE_BLOB_ALSO
                                                    : INDIGO_ENABLE_BLOB_URL;
  auto copy = arguments(property->device->name, property->name);
  Dispatch::serial(QString::fromStdString(copy->device), [this, copy, mode, completion = std::move(completion)] {
    // A zeroed record naming only the device, property and BLOB type is what is passed to the bus.
    indigo_property filter{};
    std::strncpy(filter.device, copy->device.c_str(), INDIGO_NAME_SIZE - 1);
    std::strncpy(filter.name, copy->property.c_str(), INDIGO_NAME_SIZE - 1);
    filter.type = INDIGO_BLOB_VECTOR;
    indigo_enable_blob(client, &filter, mode);
    finish(completion);
  });
}
