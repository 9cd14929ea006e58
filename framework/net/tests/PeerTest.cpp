// Real INDI peers: Debian's indiserver with the simulators as a remote server, indi_getprop
// and indi_setprop as clients of our server, and an INDI driver program run by us.
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include "indigo/indigo_client.h"

using namespace nettest;
using velmora::test::BusClient;

namespace {
// Fixture for the tests against INDI programs: each test runs with the bus started and only errors
// logged, and TearDown stops the bus.
class PeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Tests skip when /usr/bin/indiserver is not executable, before any bus or child process is
    // started.
    if (access("/usr/bin/indiserver", X_OK) != 0)
      GTEST_SKIP() << "indi-bin is not installed";
    indigo_start();
    indigo_set_log_level(INDIGO_LOG_ERROR);
  }
  void TearDown() override { indigo_stop(); }
};

// Connects, retrying while the peer is still starting.
indigo_server_entry *connectWhenUp(const char *name, int port) {
  indigo_server_entry *entry = nullptr;
  // waitFor's result is dropped; callers judge success by the entry returned, checking it against
  // null.
  waitFor([&] { return indigo_connect_server(name, "127.0.0.1", port, &entry) == INDIGO_OK; }, 30);
  return entry;
}

// FITS data comes in whole 2880-byte blocks, opens with the SIMPLE keyword padded to nine
// characters and holds an END card; e.g. 5760 bytes passes the size test and 3000 fails it.
bool isFits(const std::string &bytes) {
  return bytes.size() >= 2880 && bytes.size() % 2880 == 0 && bytes.compare(0, 9, "SIMPLE  =") == 0 &&
         bytes.find("END     ") != std::string::npos;
}

void enableBlobs(BusClient &mirror, const std::string &device, const char *property, indigo_enable_blob_mode mode) {
  indigo_property *filter = filterFor(device, property);
  indigo_enable_blob(&mirror.client, filter, mode);
  indigo_release_property(filter);
}

// Connects the camera, exposes one second and returns the image bytes.
std::string exposeOneSecond(BusClient &mirror, const std::string &camera) {
  // Each failure returns a short message instead of image bytes, so isFits fails and the test
  // prints its first 80 characters.
  if (!waitFor([&] { return mirror.has(camera, "CONNECTION"); }))
    return "no CONNECTION";
  const char *connect[] = {"CONNECTED"};
  const bool on[] = {true};
  indigo_change_switch_property(&mirror.client, camera.c_str(), "CONNECTION", 1, connect, on);
  BusClient::Property exposure;
  // CCD_EXPOSURE with its EXPOSURE item must be known before the exposure request can name it.
  if (!waitFor([&] { return mirror.get(camera, "CCD_EXPOSURE", exposure) && exposure.items.count("EXPOSURE"); }))
    return "no CCD_EXPOSURE.EXPOSURE";
  // BLOBs are enabled before exposing so the image itself, not only its state, reaches the mirror.
  enableBlobs(mirror, camera, "CCD_IMAGE", INDIGO_ENABLE_BLOB_ALSO);
  const char *items[] = {"EXPOSURE"};
  const double seconds[] = {1};
  BusClient::Property image;
  mirror.get(camera, "CCD_IMAGE", image);
  // The update count is taken before the exposure so an image held from an earlier update is not
  // taken for the new one.
  const int before = image.updates;
  indigo_change_number_property(&mirror.client, camera.c_str(), "CCD_EXPOSURE", 1, items, seconds);
  if (!waitFor([&] {
        return mirror.get(camera, "CCD_IMAGE", image) && image.updates > before && image.state == INDIGO_OK_STATE &&
               !image.items["IMAGE"].blob.empty();
      }))
    return "no image";
  return image.items["IMAGE"].blob;
}
} // namespace

TEST_F(PeerTest, IndiServerDevicesAppearWithIndigoNamesAndExpose) {
  const int port = freePort();
  // The pid keeps the socket path apart from other test processes running at once.
  const std::string socket = "/tmp/velmora-net-" + std::to_string(getpid()) + ".sock";
  Child indiserver({"indiserver", "-p", std::to_string(port), "-u", socket, "indi_simulator_ccd",
                    "indi_simulator_telescope", "indi_simulator_focus", "indi_simulator_wheel"});
  BusClient mirror("Mirror", {.enumerate = false});
  // The server name given here becomes the ' @ indi' suffix of every remote device name, as the
  // expected set shows.
  indigo_server_entry *entry = connectWhenUp("indi", port);
  ASSERT_NE(entry, nullptr);
  const std::set<std::string> expected = {"CCD Simulator @ indi", "Telescope Simulator @ indi", "Focuser Simulator @ indi",
                                          "Filter Simulator @ indi"};
  ASSERT_TRUE(waitFor([&] {
    for (const auto &device : expected)
      if (!mirror.has(device, "CONNECTION"))
        return false;
    return true;
  }));
  EXPECT_TRUE(indigo_connection_status(entry, nullptr));
  // indiserver speaks the legacy protocol, unlike our own server, which ServerTest checks for
  // version 2.0.
  EXPECT_EQ(entry->protocol_version, INDIGO_VERSION_LEGACY);
  BusClient::Property connection;
  ASSERT_TRUE(mirror.get("CCD Simulator @ indi", "CONNECTION", connection));
  // The items of CONNECTION must keep the order the peer defined them in.
  EXPECT_EQ(connection.order, (std::vector<std::string>{"CONNECTED", "DISCONNECTED"}));

  const std::string fits = exposeOneSecond(mirror, "CCD Simulator @ indi");
  EXPECT_TRUE(isFits(fits)) << fits.substr(0, 80);
  // INDI names are gone: the camera's image and frame use INDIGO names.
  BusClient::Property frame;
  EXPECT_TRUE(mirror.get("CCD Simulator @ indi", "CCD_FRAME", frame) && frame.items.count("LEFT") && frame.items.count("TOP"));
  // The INDI property CCD1 must be renamed, since the image arrived under CCD_IMAGE above.
  EXPECT_FALSE(mirror.has("CCD Simulator @ indi", "CCD1"));
  EXPECT_TRUE(mirror.has("CCD Simulator @ indi", "CCD_INFO"));

  // A peer that goes away takes its devices with it.
  kill(indiserver.pid(), SIGTERM);
  // The mirror must lose all four devices once indiserver ends; Child's destructor still reaps the
  // process.
  EXPECT_TRUE(waitFor([&] { return mirror.devices().empty(); }));
  EXPECT_TRUE(waitFor([&] { return !indigo_connection_status(entry, nullptr); }));
  indigo_disconnect_server(entry);
}

TEST_F(PeerTest, IndiClientsReadAndChangeOurDevices) {
  LocalDevice device("Test Device");
  ServerThread server;
  const std::string where = " -h 127.0.0.1 -p " + std::to_string(server.port) + " -t 2 ";
  std::string output;
  ASSERT_EQ(run("indi_getprop" + where + "-1 'Test Device.TEST_NUMBER.VALUE'", output), 0);
  // Only the bare value and a line break are expected: 42 is LocalDevice's initial number.
  EXPECT_EQ(output, "42\n");
  // The 1.7 dialect: INDI item names for the connection switch.
  ASSERT_EQ(run("indi_getprop" + where + "'Test Device.CONNECTION.*'", output), 0);
  // Our CONNECTED and DISCONNECTED items reach the 1.7 client as CONNECT and DISCONNECT;
  // DISCONNECTED starts On in LocalDevice.
  EXPECT_NE(output.find("Test Device.CONNECTION.DISCONNECT=On"), std::string::npos) << output;
  // An unknown property must make indi_getprop exit with status 1, not 0.
  EXPECT_EQ(run("indi_getprop" + where + "'Test Device.NO_SUCH.THING'", output), 1);

  ASSERT_EQ(run("indi_setprop" + where + "'Test Device.TEST_NUMBER.VALUE=7'", output), 0);
  EXPECT_TRUE(waitFor([&] { return device.numberValue() == 7; }));
  ASSERT_EQ(run("indi_setprop" + where + "'Test Device.TEST_TEXT.TEXT=new text'", output), 0);
  EXPECT_TRUE(waitFor([&] { return indigo::text_value(device.text, device.text->items) == "new text"; }));
  ASSERT_EQ(run("indi_setprop" + where + "'Test Device.CONNECTION.CONNECT=On'", output), 0);
  // Setting CONNECT On must switch our CONNECTED item on, the reverse of the renaming above.
  EXPECT_TRUE(waitFor([&] { return indigo::switch_value(device.connection, device.connection->items); }));
}

// A driver program run by us is a local device with INDIGO names; our client sees it through our server.
TEST_F(PeerTest, DriverProgramServedToOurClient) {
  ServerThread server;
  indigo_subprocess_entry *driver = nullptr;
  ASSERT_EQ(indigo_start_subprocess("indi_simulator_ccd", &driver), INDIGO_OK);
  BusClient mirror("Mirror", {.enumerate = false});
  // The driver's devices are local, so their names carry no server suffix.
  ASSERT_TRUE(waitFor([&] { return mirror.has("CCD Simulator", "CONNECTION"); }));
  indigo_server_entry *entry = nullptr;
  // Connecting our client to our own server adds the ' @ self' copies of those devices.
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  const std::string fits = exposeOneSecond(mirror, "CCD Simulator @ self");
  EXPECT_TRUE(isFits(fits)) << fits.substr(0, 80);
  EXPECT_TRUE(mirror.has("CCD Simulator", "CCD_IMAGE"));

  // A driver that dies takes its devices with it, here and at our client.
  kill(driver->pid, SIGKILL);
  // SIGKILL bypasses the driver's own shutdown; its devices must still vanish, and
  // indigo_kill_subprocess must still succeed on the dead process.
  EXPECT_TRUE(waitFor([&] { return mirror.devices().empty(); }));
  EXPECT_EQ(indigo_kill_subprocess(driver), INDIGO_OK);
  indigo_disconnect_server(entry);
}

namespace {
// Atomic because the server callback runs on the server thread while the test reads it.
std::atomic<int> sessionChanges{0};
}

// A client that connects a device with a token locks it until the device disconnects: our
// client without the token, a bare client with a wrong one and an INDI client (which has no
// token) are refused and told so; the master token overrides.
TEST_F(PeerTest, ConnectingWithATokenLocksTheDevice) {
  LocalDevice device("Test Device");
  // An indi_setprop run connects and disconnects, so two changes of the client count mark its
  // session over.
  ServerThread server([](int) { ++sessionChanges; });
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  const char *remote = "Test Device @ self";
  ASSERT_TRUE(waitFor([&] { return mirror.has(remote, "CONNECTION") && mirror.has(remote, "TEST_NUMBER"); }));
  const char *connection[] = {"CONNECTED", "DISCONNECTED"};
  const bool on[] = {true, false}, off[] = {false, true};
  const char *value[] = {"VALUE"};
  const double one[] = {1};
  // Connecting with token 0x55 locks the device to that token until it is disconnected.
  ASSERT_EQ(indigo_change_switch_property_with_token(&mirror.client, remote, 0x55, "CONNECTION", 2, connection, on), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return indigo::switch_value(device.connection, device.connection->items); }));
  ASSERT_EQ(indigo_change_number_property_with_token(&mirror.client, remote, 0x55, "TEST_NUMBER", 1, value, one), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return device.numberValue() == 1; }));

  // Messages are counted first so the refusal of the untokened change below can be told apart as
  // the newest one.
  const int mirrorMessages = int(mirror.messages().size());
  const double two[] = {2};
  indigo_change_number_property(&mirror.client, remote, "TEST_NUMBER", 1, value, two);
  EXPECT_TRUE(waitFor([&] { return int(mirror.messages().size()) > mirrorMessages; }));
  EXPECT_NE(mirror.messages().back().find("locked"), std::string::npos);

  RawClient other(server.port);
  other.send("<getProperties version='2.0'/>");
  // Two rounds of two refused changes each, no token and a wrong token, give the four 'locked'
  // answers waited for.
  for (const std::string token : {"", " token='56'"})
    other.send("<newNumberVector device='Test Device' name='TEST_NUMBER'" + token +
               "><oneNumber name='VALUE'>3</oneNumber></newNumberVector>"
               "<newSwitchVector device='Test Device' name='CONNECTION'" + token +
               "><oneSwitch name='DISCONNECTED'>On</oneSwitch></newSwitchVector>");
  EXPECT_TRUE(waitFor([&] { return other.poll(), other.count("locked") >= 4; }));

  const std::string where = " -h 127.0.0.1 -p " + std::to_string(server.port) + " -t 2 ";
  std::string output;
  for (const char *change : {"-n 'Test Device.TEST_NUMBER.VALUE=4'", "-s 'Test Device.CONNECTION.DISCONNECT=On'"}) {
    const int before = sessionChanges;
    run("indi_setprop" + where + change, output);
    // Its session has ended, so everything it sent has been handled.
    ASSERT_TRUE(waitFor([&] { return sessionChanges >= before + 2; })) << change;
  }
  // Neither the number nor the disconnection from the INDI client was applied: the value is still
  // the 1 set with the token.
  EXPECT_EQ(device.numberValue(), 1);
  EXPECT_TRUE(indigo::switch_value(device.connection, device.connection->items));

  indigo_set_master_token(0xABC);
  // The token attribute is hex text: 'abc' matches the master token 0xABC, so 5 is accepted
  // despite the lock.
  other.send("<newNumberVector device='Test Device' name='TEST_NUMBER' token='abc'><oneNumber name='VALUE'>5</oneNumber></newNumberVector>");
  EXPECT_TRUE(waitFor([&] { return device.numberValue() == 5; }));
  // Cleared so the rest of this test runs with no master token.
  indigo_set_master_token(0);

  // Disconnected by its holder, the device is public again.
  ASSERT_EQ(indigo_change_switch_property_with_token(&mirror.client, remote, 0x55, "CONNECTION", 2, connection, off), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return !indigo::switch_value(device.connection, device.connection->items); }));
  // No token is needed once the holder has disconnected the device.
  ASSERT_EQ(run("indi_setprop" + where + "-n 'Test Device.TEST_NUMBER.VALUE=6'", output), 0);
  EXPECT_TRUE(waitFor([&] { return device.numberValue() == 6; }));
  indigo_disconnect_server(entry);
}
