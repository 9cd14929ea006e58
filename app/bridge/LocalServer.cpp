// The local server, the driver catalogue, loading and unloading of drivers, and the
// application's own device "Server".
#include "INDIGO.h"

#include "Dispatch.h"

#include "indigo/device/storage.h"
#include "indigo/indigo_client.h"
#include "indigo/indigo_server_tcp.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QXmlStreamReader>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(bridgeLog)

namespace {

// Handed to the framework as its log handler. The level argument is ignored. Each message reaches
// frameworkLog only once start has set the shared bridge; messages that arrive earlier are
// dropped.
extern "C" void frameworkLogHandler(indigo_log_levels, const char *message) {
  if (INDIGO *bridge = INDIGO::shared())
    bridge->frameworkLog(message);
}

// Passed to indigo_server_start as the client-count callback. Like the log trampoline, it does
// nothing until the bridge is shared.
extern "C" void serverClientCount(int count) {
  if (INDIGO *bridge = INDIGO::shared())
    bridge->clientCountChanged(count);
}

// The settings key that says whether a driver is loaded at launch; a driver named "ccd" uses
// "load_ccd". storeDriverState writes it and the catalogue reader reads it.
QString loadKey(const QString &name) {
  return QStringLiteral("load_") + name;
}

// The build reported with the application's version.
const char *const APPLICATION_BUILD = "1";

} // namespace

// ---------------------------------------------------------------------------------------------
// Start

void INDIGO::start(bool localServer, bool browse) {
  // The shared bridge is set first, so the log handler installed next can already reach
  // frameworkLog.
  setShared(this);
  this->localServer = localServer;

  indigo_set_log_handler(frameworkLogHandler);
  QSettings settings;
  // The stored level is applied before indigo_start, so the framework's own start-up messages are
  // filtered by it. The level is 0 when nothing is stored.
  indigo_set_log_level(indigo_log_levels(settings.value(QStringLiteral("indigoLogLevel"), 0).toInt()));

  // These environment variables are set before indigo_start: firmware comes from the resource
  // directory and the cache from the container directory. If the cache directory can't be created,
  // qFatal ends the program.
  qputenv("INDIGO_FIRMWARE_BASE", QFile::encodeName(resourceDirectory));
  QString cache = containerDirectory + QStringLiteral("/cache");
  if (!QDir().mkpath(cache))
    qFatal("Can't create the framework cache directory %s", qPrintable(cache));
  qputenv("INDIGO_CACHE_BASE", QFile::encodeName(cache));
  QByteArray path = QFile::encodeName(QCoreApplication::applicationDirPath());
  QByteArray previousPath = qgetenv("PATH");
  // The application's directory is put ahead of PATH, so an executable there is found before one
  // of the same name elsewhere. When PATH is empty, that directory becomes its only entry.
  qputenv("PATH", previousPath.isEmpty() ? path : path + ':' + previousPath);

  indigo_start();
  indigo_attach_client(client);
  // started is set only once the client is attached. The storage root is set only when a download
  // folder has been stored; otherwise it is left as it was.
  started = true;
  if (settings.contains(QStringLiteral("downloadFolder")))
    setStorageFolder(settings.value(QStringLiteral("downloadFolder")).toString());

  // With a local server, the server loop runs on its own thread while the catalogue is read on the
  // pool. startUpRunning is set before the task is queued, so finishStartUp can't miss a task that
  // hasn't begun yet.
  if (localServer) {
    startServerThread();
    startUpRunning = true;
    Dispatch::background([this] {
      attachServerDevice();
      startUpRunning = false;
    });
  }
  Q_UNUSED(browse); // service discovery comes with the remote servers
  log(QStringLiteral("INDIGO Started..."), MessageColor::blue, false);
}

// ---------------------------------------------------------------------------------------------
// Server loop

void INDIGO::startServerThread() {
  // serverMutex serialises this with stopServerLoop. A thread whose loop has already returned is
  // joined first, because assigning to a joinable std::thread calls std::terminate.
  std::lock_guard guard(serverMutex);
  if (serverThread.joinable())
    serverThread.join();
  // Set before the thread exists, so serverRunning reports true at once. startServer sets it again
  // for callers that run it directly.
  serverLoopRunning = true;
  serverThread = std::thread([this] { startServer(); });
}

void INDIGO::startServer() {
  serverLoopRunning = true;
  {
    QSettings settings;
    // The port is read on every start, which is how restartServer picks up a changed
    // "indigoPortNumber"; it is 0 when nothing is stored.
    indigo_server_tcp_port = settings.value(QStringLiteral("indigoPortNumber"), 0).toInt();
  }
  // indigo_server_start blocks for the whole life of the server loop. A failure to start is logged
  // with the port, and the flags below are still cleared.
  if (indigo_server_start(serverClientCount) != INDIGO_OK)
    logError(QStringLiteral("Can't start the INDIGO server on port ") + QString::number(indigo_server_tcp_port), true);
  indigoService = nullptr;
  serverLoopRunning = false;
}

void INDIGO::restartServer() {
  // Order matters: stopServerLoop joins the old thread, so startServerThread finds nothing
  // joinable and starts the new loop at once.
  stopServerLoop();
  startServerThread();
}

// Ends the running loop and waits until it has returned, so that a new one can bind.
void INDIGO::stopServerLoop() {
  std::lock_guard guard(serverMutex);
  // Only a thread that exists is shut down; when there is none, no shutdown call is made. join
  // waits until startServer has returned.
  if (serverThread.joinable()) {
    indigo_server_shutdown();
    serverThread.join();
  }
}

int INDIGO::serverPort() const {
  return indigo_server_bound_port();
}

void INDIGO::setStorageFolder(const QString &folder) {
  // The path is cleaned ("/a/b/../c/" becomes "/a/c") and encoded as a local file name before the
  // storage module gets it as a std::string.
  velmora::storage::set_root(QFile::encodeName(QDir::cleanPath(folder)).toStdString());
}

void INDIGO::clientCountChanged(int count) {
  // The count is logged only when the framework log level equals INDIGO_LOG_INFO; at any other
  // level it is not logged.
  if (indigo_get_log_level() == INDIGO_LOG_INFO)
    log(QString::number(count) + QStringLiteral(" clients connected"), MessageColor::orange, false);
}

void INDIGO::refreshProperties() {
  // Runs on the pool, so the main thread never waits for the framework's enumeration.
  Dispatch::background([this] { indigo_enumerate_properties(client, nullptr); });
}

void INDIGO::refreshPropertiesLater() {
  Dispatch::background([this] {
    // A blocking sleep on a pool thread. closing is checked afterwards because the bridge may be
    // under destruction by then.
    QThread::sleep(3);
    if (!closing)
      indigo_enumerate_properties(client, nullptr);
  });
}

// ---------------------------------------------------------------------------------------------
// Driver catalogue

void INDIGO::attachServerDevice() {
  // A missing or unreadable catalogue goes straight to attaching "Server". The loop stops early
  // when the bridge closes or finishStartUp cancels.
  QFile catalogue(resourceDirectory + QStringLiteral("/drivers.xml"));
  if (catalogue.open(QIODevice::ReadOnly)) {
    QXmlStreamReader reader(&catalogue);
    reader.setNamespaceProcessing(false);
    QSettings settings;
    while (!reader.atEnd() && !closing && !startUpCancelled) {
      // Only start elements named "driver" count. One that lacks any of name, description or
      // version is skipped without a message.
      if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != QLatin1String("driver"))
        continue;
      QXmlStreamAttributes attributes = reader.attributes();
      if (!attributes.hasAttribute(QLatin1String("name")) || !attributes.hasAttribute(QLatin1String("description")) ||
          !attributes.hasAttribute(QLatin1String("version")))
        continue;
      auto driver = std::make_shared<Driver>();
      driver->name = attributes.value(QLatin1String("name")).toString();
      driver->label = attributes.value(QLatin1String("description")).toString();
      driver->version = attributes.value(QLatin1String("version")).toString();
      // Agents are added and announced like the others but are never loaded here.
      bool agent = driver->isAgent();
      QString executable = executablePath(driver->name);
      // A plug-in "<name>.so" in the driver directory takes precedence over an executable of the
      // same name. A plug-in's path is its bare name.
      if (QFileInfo::exists(driverDirectory + QLatin1Char('/') + driver->name + QStringLiteral(".so"))) {
        driver->library = true;
        driver->path = driver->name;
        // addDriver changes maps the main thread reads, so it runs there and this thread waits.
        // The announcement below then runs on this background thread; for executables, both steps
        // run on the main thread.
        Dispatch::mainSync([&] { addDriver(driver); });
        announceDriver(driver.get());
        // A plug-in whose name contains "simulator" defaults to loaded when its load_ key is
        // missing. Executables default to unloaded.
        bool simulator = driver->name.contains(QLatin1String("simulator"));
        if (!agent && settings.value(loadKey(driver->name), simulator).toBool())
          load(driver.get());
      } else if (!executable.isEmpty()) {
        driver->library = false;
        driver->path = executable;
        Dispatch::mainSync([&] {
          addDriver(driver);
          announceDriver(driver.get());
        });
        if (!agent && settings.value(loadKey(driver->name), false).toBool())
          load(driver.get());
      } else {
        // Neither a plug-in nor an executable was found, so the driver is only noted on the bridge
        // log category.
        qCInfo(bridgeLog).noquote() << QStringLiteral("Driver ") + driver->name + QStringLiteral(" skipped");
      }
    }
  }
  // "Server" is attached after the whole catalogue, so buildServerProperties sees every listed
  // driver. A cancelled or closing start-up never attaches it.
  if (!closing && !startUpCancelled)
    indigo_attach_device(device);
}

void INDIGO::finishStartUp() {
  // The flag stops the reader at its next element. The loop then runs events in slices of up to 10
  // ms, since the reader's mainSync calls need the main thread and a blocked wait would never
  // serve them.
  startUpCancelled = true;
  // The catalogue reader adds drivers through the main thread.
  while (startUpRunning)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QString INDIGO::executablePath(const QString &name) const {
  // Refuses names that could leave the two directories, such as "../x" or "a/b", and the empty
  // name.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
    return {};
  // The per-user "Drivers" folder is searched before /usr/bin. The first regular, executable file
  // wins, and its absolute path is returned.
  for (const QString &directory : {containerDirectory + QStringLiteral("/Drivers"), QStringLiteral("/usr/bin")}) {
    QFileInfo file(directory + QLatin1Char('/') + name);
    if (file.isFile() && file.isExecutable())
      return file.absoluteFilePath();
  }
  return {};
}

// Main thread. Agents are kept apart: they are announced but never listed.
void INDIGO::addDriver(const std::shared_ptr<Driver> &driver) {
  if (driver->isAgent()) {
    agents.insert(driver->name, driver);
    return;
  }
  drivers.insert(driver->name, driver);
  driverNames.append(driver->name);
  // The list is re-sorted after each insertion by description, which ends in " [INDI]" for
  // executables. stable_sort keeps catalogue order among equal descriptions.
  std::stable_sort(driverNames.begin(), driverNames.end(), [this](const QString &a, const QString &b) {
    return drivers.value(a)->description() < drivers.value(b)->description();
  });
}

void INDIGO::announceDriver(Driver *driver) {
  // Delegates are told in registration order and keep the raw pointer; drivers or agents hold the
  // shared_ptr.
  for (INDIGODelegate *delegate : std::as_const(delegates))
    delegate->driverFound(driver);
}

// ---------------------------------------------------------------------------------------------
// Loading

bool INDIGO::load(Driver *driver) {
  // A null driver gives false. An already-loaded driver gives true without touching the framework
  // or the settings.
  if (!driver)
    return false;
  if (driver->state)
    return true;
  indigo_result result = INDIGO_FAILED;
  if (driver->library) {
    indigo_driver_entry *entry = nullptr;
    result = indigo_load_driver(driver->name.toUtf8().constData(), true, &entry);
    // When the framework answers INDIGO_DUPLICATED without an entry, the entry is looked up by
    // name, so unload can still remove it later.
    if (result == INDIGO_DUPLICATED && !entry)
      entry = indigo_find_driver(driver->name.toUtf8().constData());
    if (entry)
      driver->driver = entry;
  } else {
    result = startExecutable(driver);
  }
  // Both OK and DUPLICATED count as loaded. Any other result leaves the driver unloaded, and only
  // the unsupported-processor case is logged.
  driver->state = result == INDIGO_OK || result == INDIGO_DUPLICATED;
  if (result == INDIGO_UNSUPPORTED_ARCH)
    logError(QStringLiteral("Driver ") + driver->name + QStringLiteral(" is not supported on this processor"), true);
  // The outcome is stored even on failure. A driver that failed to load gets "load_" false, so the
  // next launch's catalogue reading doesn't load it.
  storeDriverState(driver);
  return driver->state;
}

void INDIGO::unload(Driver *driver) {
  // Nothing happens for a null driver or one that isn't loaded.
  if (!driver || !driver->state)
    return;
  indigo_result result = INDIGO_FAILED;
  if (driver->library) {
    // The entry kept by load is preferred, with a lookup by name as the fallback. With no entry at
    // all, the result stays INDIGO_FAILED and the error is logged.
    indigo_driver_entry *entry = driver->driver;
    if (!entry)
      entry = indigo_find_driver(driver->name.toUtf8().constData());
    if (entry)
      result = indigo_remove_driver(entry);
  } else {
    result = killExecutable(driver);
  }
  // The driver is marked unloaded only on success. On failure it stays loaded, and so does its
  // stored preference.
  if (result == INDIGO_OK) {
    driver->state = false;
    driver->driver = nullptr;
  } else {
    logError(QStringLiteral("Can't unload driver ") + driver->label, true);
  }
  storeDriverState(driver);
}

indigo_result INDIGO::startExecutable(Driver *driver) {
  indigo_subprocess_entry *entry = nullptr;
  // path is the absolute path that executablePath found. The subprocess entry is stored only when
  // the start succeeds.
  indigo_result result = indigo_start_subprocess(QFile::encodeName(driver->path).constData(), &entry);
  if (result == INDIGO_OK)
    driver->subprocess = entry;
  return result;
}

indigo_result INDIGO::killExecutable(Driver *driver) {
  // Taken so that no other thread kills it too; given back when the kill fails, so that a
  // later attempt (at quit at the latest) still has it.
  indigo_subprocess_entry *entry = driver->subprocess.exchange(nullptr);
  if (!entry)
    return INDIGO_FAILED;
  const indigo_result result = indigo_kill_subprocess(entry);
  if (result != INDIGO_OK) {
    indigo_subprocess_entry *none = nullptr;
    // The entry is put back only if the slot is still empty, so an entry stored meanwhile by a new
    // start is kept.
    driver->subprocess.compare_exchange_strong(none, entry);
  }
  return result;
}

void INDIGO::killSubprocesses() {
  // Only loaded executables are killed; plug-ins and agents are not touched here.
  for (const std::shared_ptr<Driver> &driver : std::as_const(drivers))
    if (!driver->library && driver->state)
      killExecutable(driver.get());
}

void INDIGO::storeDriverState(Driver *driver) {
  {
    // The preference is written and flushed with sync before the DRIVERS record is touched.
    QSettings settings;
    settings.setValue(loadKey(driver->name), bool(driver->state));
    settings.sync();
  }
  indigo_property *property;
  {
    std::lock_guard guard(serverPropertiesMutex);
    // The pointer is copied under the mutex. It is null before "Server" attaches and after it
    // detaches, and then only the preference is stored.
    property = driversProperty;
  }
  if (!property)
    return;
  setDriverItems(property);
  // The items are set here, and the broadcast runs on the pool. closing is checked because the
  // bridge may be under destruction by the time the task runs.
  Dispatch::background([this, property] {
    if (!closing)
      indigo_update_property(device, property, nullptr);
  });
}

void INDIGO::setDriverItems(indigo_property *property) {
  // Items are set under the record's lock. An item whose name has no listed driver keeps its
  // value.
  indigo::property_lock guard(property);
  for (int index = 0; index < property->count; ++index) {
    std::shared_ptr<Driver> driver = drivers.value(QString::fromUtf8(property->items[index].name));
    if (driver)
      property->items[index].sw.value = driver->state;
  }
}

// ---------------------------------------------------------------------------------------------
// The device "Server"

template <typename Call> void INDIGO::forServerDelegates(Call call) {
  // A shared lock, so "Server" callbacks on several framework threads can call delegates at once.
  // removeDelegate and retireServerDelegates wait for the exclusive side. Once retired, no
  // delegate is called.
  std::shared_lock guard(serverDelegatesMutex);
  if (serverDelegatesRetired)
    return;
  for (INDIGODelegate *delegate : std::as_const(delegates))
    call(delegate);
}

void INDIGO::buildServerProperties() {
  QSettings settings;
  QByteArray name = QCoreApplication::applicationName().toUtf8();
  // The version is the application version, an underscore and the build, so "2.0" gives "2.0_1".
  QByteArray version = (QCoreApplication::applicationVersion() + QLatin1Char('_') + QLatin1String(APPLICATION_BUILD)).toUtf8();
  // The service name comes from "indigoServiceName" and defaults to the application name.
  QByteArray service = settings.value(QStringLiteral("indigoServiceName"), QCoreApplication::applicationName()).toString().toUtf8();
  indigo_property *info =
      indigo_init_text_property(nullptr, "Server", "INFO", "Main", "Device info", INDIGO_OK_STATE, INDIGO_RO_PERM, 5);
  indigo_init_text_item(&info->items[0], "DEVICE_NAME", "Device name", "%s", name.constData());
  indigo_init_text_item(&info->items[1], "DEVICE_VERSION", "Device version", "%s", version.constData());
  indigo_init_text_item(&info->items[2], "DEVICE_INTERFACE", "Interface", "%s", "0");
  // Major and minor come from the high and low byte of INDIGO_VERSION_CURRENT, so 0x0207 gives
  // "2.7-" followed by INDIGO_BUILD.
  indigo_init_text_item(&info->items[3], "VERSION", "INDIGO version", "%d.%d-%s", INDIGO_VERSION_CURRENT >> 8,
                        INDIGO_VERSION_CURRENT & 0xff, INDIGO_BUILD);
  indigo_init_text_item(&info->items[4], "SERVICE", "INDIGO service", "%s", service.constData());

  indigo_property *list = indigo_init_switch_property(nullptr, "Server", "DRIVERS", "Main", "Drivers", INDIGO_OK_STATE,
                                                      INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE, int(drivers.size()));
  int index = 0;
  for (const std::shared_ptr<Driver> &driver : std::as_const(drivers)) {
    indigo_init_switch_item(&list->items[index++], driver->name.toUtf8().constData(), driver->label.toUtf8().constData(),
                            driver->state);
  }
  indigo_property_sort_items(list, 0);

  // Both records are published together, and only once fully built.
  std::lock_guard guard(serverPropertiesMutex);
  infoProperty = info;
  driversProperty = list;
}

indigo_result INDIGO::serverDeviceAttach(indigo_device *device) {
  // Built at attach time, so the list reflects the drivers loaded by then. Delegates are told
  // before the records are defined.
  buildServerProperties();
  forServerDelegates([device](INDIGODelegate *delegate) { delegate->serverDeviceAttached(device); });
  return serverDeviceEnumerate(device, nullptr, nullptr);
}

indigo_result INDIGO::serverDeviceEnumerate(indigo_device *device, indigo_client *client, indigo_property *property) {
  indigo_property *info, *list;
  {
    std::lock_guard guard(serverPropertiesMutex);
    info = infoProperty;
    list = driversProperty;
  }
  // Each record is defined only when the request matches it.
  if (info && indigo_property_match(info, property))
    indigo_define_property(device, info, nullptr);
  if (list && indigo_property_match(list, property))
    indigo_define_property(device, list, nullptr);
  forServerDelegates([=](INDIGODelegate *delegate) { delegate->serverDeviceEnumerate(device, client, property); });
  return INDIGO_OK;
}

indigo_result INDIGO::serverDeviceChange(indigo_device *device, indigo_client *client, indigo_property *property) {
  indigo_property *list;
  {
    std::lock_guard guard(serverPropertiesMutex);
    list = driversProperty;
  }
  if (list && indigo_property_match(list, property)) {
    // The requested values go into the record first. They are then read under its lock into a
    // list, so load and unload, which lock the same record through setDriverItems, run with it
    // released.
    indigo_property_copy_values(list, property, false);
    std::vector<std::pair<std::shared_ptr<Driver>, bool>> wanted;
    {
      indigo::property_lock guard(list);
      for (int index = 0; index < list->count; ++index) {
        if (std::shared_ptr<Driver> driver = drivers.value(QString::fromUtf8(list->items[index].name)))
          wanted.emplace_back(driver, list->items[index].sw.value);
      }
    }
    for (auto &[driver, on] : wanted) {
      if (on && !driver->state)
        load(driver.get());
      else if (!on && driver->state)
        unload(driver.get());
    }
    // The items are reset from the actual driver states, so a driver that failed to load shows as
    // off again.
    setDriverItems(list);
    {
      indigo::property_lock guard(list);
      list->state = INDIGO_OK_STATE;
    }
    indigo_update_property(device, list, nullptr);
  }
  // Delegates see every change request, including a DRIVERS request already handled above.
  forServerDelegates([=](INDIGODelegate *delegate) { delegate->serverDeviceChange(device, client, property); });
  return INDIGO_OK;
}

indigo_result INDIGO::serverDeviceDetach(indigo_device *device) {
  // Delegates are told first, while the records still exist. After release, the pointers are
  // nulled, so storeDriverState and enumeration find nothing.
  forServerDelegates([device](INDIGODelegate *delegate) { delegate->serverDeviceDetached(device); });
  std::lock_guard guard(serverPropertiesMutex);
  indigo_release_property(infoProperty);
  indigo_release_property(driversProperty);
  infoProperty = nullptr;
  driversProperty = nullptr;
  return INDIGO_OK;
}
