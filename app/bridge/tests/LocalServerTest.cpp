// The local server, the driver catalogue and the device "Server", with test plug-ins, a test
// catalogue and real protocol clients on loopback.
#include "BridgeFixture.h"

#include "Dispatch.h"
#include "SpawnedProgram.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <thread>

#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Binds port 0 on loopback so the system picks an unused port; the probe closes on return, so the
// server can bind that port next.
int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Only simulators, by name, load on a first start; agents are announced but never listed;
// an entry without a file is skipped, an incomplete one ignored.
const char *const CATALOGUE = R"(<?xml version="1.0"?>
<drivers>
  <driver name="indigo_test_simulator" description="Test Simulator" version="1"/>
  <driver name="indigo_test_camera" description="Test Camera" version="1"/>
  <driver name="indigo_foreign_simulator" description="Foreign Simulator" version="1"/>
  <driver name="indigo_agent_test" description="Test Agent" version="1"/>
  <driver name="indigo_missing_simulator" description="Missing" version="1"/>
  <driver name="indigo_test_camera_again" description="No version"/>
  <driver name="indi_simulator_ccd" description="CCD Simulator" version="1.7"/>
</drivers>
)";

// One global environment starts a single bridge for the whole binary, and every test shares it, so
// each test inherits the drivers, settings and port that earlier tests left. The switching test
// waits for the first port, so it has to run before the restart test, which leaves the server on a
// second port.
struct Bridge : ::testing::Environment {
  void SetUp() override {
    useTemporaryUserFolders(folder);
    // The catalogue goes under share, which becomes the bridge's resource directory below, and
    // plug-in files go under drivers, which VELMORA_DRIVER_DIR points at.
    QDir().mkpath(folder.filePath("share"));
    QDir().mkpath(folder.filePath("drivers"));
    QFile catalogue(folder.filePath("share/drivers.xml"));
    catalogue.open(QIODevice::WriteOnly);
    catalogue.write(CATALOGUE);
    catalogue.close();
    // Only three entries get real plug-ins and the foreign one gets a header-only file.
    // indigo_missing_simulator gets no file, which keeps it out of the found drivers.
    for (const char *plugin : {"indigo_test_simulator", "indigo_test_camera", "indigo_agent_test"})
      QFile::copy(QStringLiteral(BRIDGE_TEST_DRIVER_DIR "/%1.so").arg(plugin),
                  folder.filePath(QStringLiteral("drivers/%1.so").arg(plugin)));
    writeForeignLibrary(folder.filePath("drivers/indigo_foreign_simulator.so"));
    qputenv("VELMORA_DRIVER_DIR", folder.filePath("drivers").toUtf8());
    // The port is stored before start so the server binds it, and tests compare serverPort()
    // against it.
    firstPort = freePort();
    QSettings().setValue("indigoPortNumber", firstPort);

    bridge = new INDIGO;
    bridge->resourceDirectory = folder.filePath("share");
    bridge->containerDirectory = folder.filePath("container");
    recorder.setIndigo(bridge);
    bridge->start(true, false);
  }
  void TearDown() override { delete bridge; }

  // A shared library header for a processor this machine is not.
  static void writeForeignLibrary(const QString &path) {
    // The ELF identification holds the magic, the 64-bit class, little-endian data and the current
    // version; every other byte stays zero.
    unsigned char header[64] = {0x7f, 'E', 'L', 'F', ELFCLASS64, ELFDATA2LSB, EV_CURRENT};
    header[16] = ET_DYN;
#if defined(__aarch64__)
    // Offset 18 is the machine field: x86-64 on an AArch64 build and AArch64 otherwise, so the
    // bridge warns that the driver is not supported on this processor.
    header[18] = EM_X86_64;
#else
    header[18] = EM_AARCH64;
#endif
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(reinterpret_cast<const char *>(header), sizeof header);
  }

  QTemporaryDir folder;
  INDIGO *bridge = nullptr;
  Recorder recorder;
  int firstPort = 0;
};

// The environment is registered during static initialisation, so googletest, which owns it, runs
// SetUp before any test and TearDown after all of them.
Bridge *environment = static_cast<Bridge *>(::testing::AddGlobalTestEnvironment(new Bridge));

class LocalServer : public ::testing::Test {
protected:
  INDIGO &bridge = *environment->bridge;
  Recorder &recorder = environment->recorder;

  // Each test starts only once the Server device has published its DRIVERS property.
  void SetUp() override { WAIT_UNTIL(driversProperty()); }

  // Returns null when either the device or the property is missing; the device's map entry keeps
  // ownership.
  Property *property(const QString &device, const QString &name) {
    std::shared_ptr<Device> found = bridge.devices.value(device);
    return found ? found->properties.value(name).get() : nullptr;
  }
  Property *driversProperty() { return property("Server", "DRIVERS"); }
};

TEST_F(LocalServer, FirstStartLoadsOnlySimulatorsAndListsNoAgents) {
  // The list is in name order. It excludes the agent, the entry with no file and the entry without
  // a version. The INDI entry has no file here, yet it is listed with an [INDI] label and a
  // /usr/bin path.
  EXPECT_EQ(bridge.driverNames,
            QStringList({"indi_simulator_ccd", "indigo_foreign_simulator", "indigo_test_camera", "indigo_test_simulator"}));
  EXPECT_EQ(bridge.drivers.value("indi_simulator_ccd")->description(), "CCD Simulator [INDI]");
  EXPECT_EQ(bridge.drivers.value("indi_simulator_ccd")->path, "/usr/bin/indi_simulator_ccd");
  EXPECT_TRUE(recorder.foundDrivers().contains("indigo_agent_test"));
  // The agent the delegates were given lives on with the bridge (they keep the pointer).
  ASSERT_TRUE(bridge.agents.contains("indigo_agent_test"));
  EXPECT_EQ(recorder.foundDriver("indigo_agent_test"), bridge.agents.value("indigo_agent_test").get());
  EXPECT_EQ(bridge.agents.value("indigo_agent_test")->label, "Test Agent");
  EXPECT_FALSE(recorder.foundDrivers().contains("indigo_missing_simulator"));
  EXPECT_FALSE(bridge.drivers.contains("indigo_agent_test"));

  // Of all the entries, only indigo_test_simulator loads: the foreign simulator cannot load on
  // this processor and the INDI simulator stays off.
  EXPECT_TRUE(bridge.drivers.value("indigo_test_simulator")->state);
  EXPECT_FALSE(bridge.drivers.value("indigo_test_camera")->state);
  EXPECT_FALSE(bridge.drivers.value("indi_simulator_ccd")->state);
  EXPECT_FALSE(bridge.drivers.value("indigo_foreign_simulator")->state);
  WAIT_UNTIL(bridge.devices.contains("Test Simulator Device"));
  EXPECT_FALSE(bridge.devices.contains("Test Camera Device"));
  EXPECT_FALSE(bridge.devices.contains("Test Agent"));

  QSettings settings;
  // The loaded simulator is stored as true. The foreign one is stored as false, and the true
  // default proves the key exists. The never-switched camera has no key.
  EXPECT_TRUE(settings.value("load_indigo_test_simulator").toBool());
  EXPECT_FALSE(settings.value("load_indigo_foreign_simulator", true).toBool());
  EXPECT_FALSE(settings.contains("load_indigo_test_camera"));
  bool warned = false;
  for (const Recorder::Message &message : recorder.messagesUntilMarker())
    if (message.text == "Driver indigo_foreign_simulator is not supported on this processor") {
      warned = true;
      EXPECT_EQ(message.color, MessageColor::red);
      EXPECT_TRUE(message.speak);
    }
  EXPECT_TRUE(warned);
}

TEST_F(LocalServer, ServerDeviceShowsInfoAndDriversSortedByLabel) {
  Property *info = property("Server", "INFO");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->itemNames, QStringList({"DEVICE_NAME", "DEVICE_VERSION", "DEVICE_INTERFACE", "VERSION", "SERVICE"}));
  EXPECT_EQ(info->textItem("VERSION")->value(), "2.0-177");
  EXPECT_EQ(info->textItem("DEVICE_NAME")->value(), "Velmora");
  EXPECT_EQ(info->textItem("SERVICE")->value(), "Velmora");
  EXPECT_TRUE(info->readOnly());
  Property *drivers = driversProperty();
  // The items follow the label order: CCD Simulator [INDI], Foreign Simulator, Test Camera, Test
  // Simulator.
  EXPECT_EQ(drivers->itemNames,
            QStringList({"indi_simulator_ccd", "indigo_foreign_simulator", "indigo_test_camera", "indigo_test_simulator"}));
  EXPECT_EQ(drivers->rule(), INDIGO_ANY_OF_MANY_RULE);
  WAIT_UNTIL(drivers->switchItem("indigo_test_simulator")->value());
  EXPECT_FALSE(drivers->switchItem("indigo_test_camera")->value());
}

TEST_F(LocalServer, RemoteClientSwitchingDriversLoadsAndUnloads) {
  Driver *camera = bridge.drivers.value("indigo_test_camera").get();
  // Our own property tool speaks 2.0, indi_setprop the INDI dialect.
  auto setDriver = [&](const char *value, bool indi) {
    std::string port = std::to_string(bridge.serverPort());
    std::string spec = std::string("Server.DRIVERS.indigo_test_camera=") + value;
    std::vector<std::string> args;
    if (indi)
      args = {"indi_setprop", "-h", "127.0.0.1", "-p", port, "-t", "10", spec};
    else
      args = {VELMORA_BIN_DIR "/velmora-prop", "--host", "127.0.0.1", "--port", port, "--timeout", "10", "set", spec};
    QTemporaryFile output;
    ASSERT_TRUE(output.open());
    const pid_t pid = velmora::test::spawnProgram(args, output.handle());
    ASSERT_GT(pid, 0) << args[0];
    // The main thread keeps serving: loading the driver defines its properties through it.
    int status = 0;
    // While the child runs, waitpid with WNOHANG returns 0, so WAIT_UNTIL keeps polling; status is
    // filled in only once this pid is reaped.
    WAIT_UNTIL(waitpid(pid, &status, WNOHANG) == pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.readAll().toStdString();
  };
  WAIT_UNTIL(bridge.serverPort() == environment->firstPort);

  // Switching on through 2.0 and off through INDI checks that both dialects reach the driver list.
  setDriver("On", false);
  WAIT_UNTIL(camera->state && bridge.devices.contains("Test Camera Device"));
  WAIT_UNTIL(driversProperty()->switchItem("indigo_test_camera")->value());
  EXPECT_TRUE(QSettings().value("load_indigo_test_camera").toBool());

  setDriver("Off", true);
  WAIT_UNTIL(!camera->state && !bridge.devices.contains("Test Camera Device"));
  EXPECT_FALSE(QSettings().value("load_indigo_test_camera").toBool());
  // The simulator stays loaded, and the camera ends unloaded, which the next test asserts on
  // entry.
  EXPECT_TRUE(bridge.drivers.value("indigo_test_simulator")->state);
}

TEST_F(LocalServer, DriverAlreadyLoadedInTheFrameworkCountsAsLoaded) {
  Driver *camera = bridge.drivers.value("indigo_test_camera").get();
  ASSERT_FALSE(camera->state);
  // The framework loads the driver directly, bypassing the bridge, so camera->state is still false
  // when load() runs and must count the existing copy as loaded.
  Dispatch::background([] { indigo_load_driver("indigo_test_camera", true, nullptr); });
  WAIT_UNTIL(bridge.devices.contains("Test Camera Device"));
  EXPECT_TRUE(bridge.load(camera));
  EXPECT_TRUE(camera->state);
  // unload() clears state at once, but the device leaves the bridge later, hence the wait.
  bridge.unload(camera);
  EXPECT_FALSE(camera->state);
  WAIT_UNTIL(!bridge.devices.contains("Test Camera Device"));
}

TEST_F(LocalServer, RestartWithAChangedPortRebinds) {
  WAIT_UNTIL(bridge.serverPort() == environment->firstPort);
  int secondPort = freePort();
  // The changed setting stays for later tests. restartServer runs on a background thread while
  // this thread waits for the new port.
  QSettings().setValue("indigoPortNumber", secondPort);
  Dispatch::background([this] { bridge.restartServer(); });
  WAIT_UNTIL(bridge.serverPort() == secondPort);
  QTcpSocket old, current;
  // After the rebind, the first port refuses connections and the second accepts them.
  old.connectToHost(QHostAddress::LocalHost, environment->firstPort);
  EXPECT_FALSE(old.waitForConnected(5000));
  current.connectToHost(QHostAddress::LocalHost, secondPort);
  EXPECT_TRUE(current.waitForConnected(5000));
}


// A controller that watches the "Server" device, as the solver, auxiliary and script parts do;
// what it saw goes to counters that outlive it.
class ServerWatcher : public INDIGOController {
public:
  std::atomic<int> *calls;
  std::atomic<bool> *inside, *release, *left;
  // Counts the call, then blocks inside the callback until release is set, so the test can delete
  // the watcher while a callback is in flight.
  void serverDeviceEnumerate(indigo_device *, indigo_client *, indigo_property *) override {
    ++*calls;
    *inside = true;
    while (!*release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *left = true;
  }
};

// A remote client enumerating "Server" while a controller goes (at quit, or any time): the
// controller waits for the callback inside it to leave, and no later callback reaches it.
TEST_F(LocalServer, ServerCallbacksNeverReachAControllerThatIsGone) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false}, release{false}, left{false};
  // Starts a thread that enumerates only the Server device; the zeroed filter leaves every other
  // field empty. The thread is returned running and must be joined.
  auto enumerateServer = [&] {
    std::thread remote([&] {
      indigo_property filter{};
      std::strcpy(filter.device, "Server");
      indigo_enumerate_properties(bridge.client, &filter);
    });
    return remote;
  };
  auto *watcher = new ServerWatcher;
  watcher->calls = &calls;
  watcher->inside = &inside;
  watcher->release = &release;
  watcher->left = &left;
  watcher->setIndigo(&bridge);
  std::thread first = enumerateServer();
  WAIT_UNTIL(inside);
  // The release comes from a main-thread timer, so it fires only if the delete below keeps the
  // event loop running while it waits.
  QTimer::singleShot(300, [&] { release = true; });
  delete watcher; // waits for the callback, serving the main thread meanwhile
  EXPECT_TRUE(left);
  // The deleted pointer is only compared, never dereferenced.
  EXPECT_FALSE(bridge.delegates.contains(static_cast<INDIGODelegate *>(watcher)));
  onDriverThread([&] { first.join(); });
  // A new enumeration after the watcher is gone must not reach it, so calls stays at 1.
  std::thread second = enumerateServer();
  onDriverThread([&] { second.join(); });
  EXPECT_EQ(calls, 1);

  // At quit the callbacks stop reaching every controller before the controllers go.
  ServerWatcher last;
  // release is already true, so a callback reaching this watcher would not block; it would only
  // raise calls.
  last.calls = &calls;
  last.inside = &inside;
  last.release = &release;
  last.left = &left;
  last.setIndigo(&bridge);
  // After retiring, a still-registered watcher gets no callback; it is destroyed at the end of the
  // scope.
  bridge.retireServerDelegates();
  std::thread third = enumerateServer();
  onDriverThread([&] { third.join(); });
  EXPECT_EQ(calls, 1);
}

} // namespace
