// The command-line tools as users run them: velmora-prop against a server of ours, and
// velmora-server serving an INDI driver program until SIGTERM.
#include "NetTestSupport.h"

#include "BusFixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace nettest;

namespace {
using ToolTest = BusTest;

// Every test here runs the built velmora-prop binary from VELMORA_BIN_DIR through the shell.
const std::string PROP = std::string(VELMORA_BIN_DIR) + "/velmora-prop";
} // namespace

TEST_F(ToolTest, PropertyToolReadsChangesAndSavesBlobs) {
  LocalDevice device("Test Device");
  ServerThread server;
  // The trailing space lets each subcommand be appended directly.
  const std::string prop = PROP + " --host 127.0.0.1 --port " + std::to_string(server.port) + " --timeout 20 ";
  std::string output;
  ASSERT_EQ(run(prop + "list", output), 0);
  EXPECT_NE(output.find("TEST_NUMBER"), std::string::npos) << output;
  ASSERT_EQ(run(prop + "get 'Test Device.TEST_*.*'", output), 0);
  // Output is one device.property.item=value line per matched item, in this order.
  EXPECT_EQ(output, "Test Device.TEST_NUMBER.VALUE=42\nTest Device.TEST_TEXT.TEXT=hello\n");

  // Sexagesimal input is accepted: 12:30 becomes 12.5.
  ASSERT_EQ(run(prop + "set 'Test Device.TEST_NUMBER.VALUE=12:30'", output), 0);
  EXPECT_EQ(device.numberValue(), 12.5);
  // Two items and two values separated by ';' are set in one command.
  ASSERT_EQ(run(prop + "set 'Test Device.CONNECTION.CONNECTED;DISCONNECTED=On;Off'", output), 0);
  EXPECT_TRUE(indigo::switch_value(device.connection, device.connection->items));

  // Unknown names, bad values, a locked device and a refused connection fail with a non-zero status.
  indigo_set_device_token("Test Device", 0x77);
  for (const std::string bad : {"get 'Test Device.NOPE.VALUE'", "get 'No Device.TEST_NUMBER.VALUE'",
                                "set 'Test Device.TEST_NUMBER.NOPE=1'", "set 'Test Device.TEST_NUMBER.VALUE=abc'",
                                "set 'Test Device.TEST_NUMBER.VALUE=5'"})
    EXPECT_NE(run(prop + bad, output), 0) << bad;
  EXPECT_EQ(run(prop + "--token 77 set 'Test Device.TEST_NUMBER.VALUE=5'", output), 0);
  // Nothing listens on the free port, so the connection is refused.
  EXPECT_NE(run(PROP + " --host 127.0.0.1 --port " + std::to_string(freePort()) + " list", output), 0);

  const auto file = std::filesystem::temp_directory_path() / ("velmora-blob-" + std::to_string(getpid()) + ".fits");
  // A waitFor whose condition is always false just sleeps for 2 seconds. The tool is therefore
  // already waiting when the 100000-byte BLOB is published.
  std::thread publisher([&] {
    waitFor([] { return false; }, 2);
    device.publish(std::string(100000, 'x'));
  });
  EXPECT_EQ(run(prop + "blob 'Test Device.CCD_IMAGE.IMAGE' --out " + file.string(), output), 0);
  publisher.join();
  std::ifstream saved(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(100000, 'x'));
  std::filesystem::remove(file);
  // No publisher runs this time, so no BLOB arrives before the 1-second limit and the command
  // fails.
  EXPECT_NE(run(prop + "--timeout 1 blob 'Test Device.CCD_IMAGE.IMAGE' --out " + file.string(), output), 0);
}

TEST_F(ToolTest, ServerToolServesDriverProgramUntilTerminated) {
  const int port = freePort();
  Child server({std::string(VELMORA_BIN_DIR) + "/velmora-server", "--local-only", "--port", std::to_string(port),
                "--indi-driver", "indi_simulator_focus"});
  std::string output;
  const std::string get = PROP + " --host 127.0.0.1 --port " + std::to_string(port) +
                          " --timeout 20 get 'Focuser Simulator.CONNECTION.DISCONNECTED'";
  // The get is retried for up to 60 seconds while the driver program starts and defines its
  // properties.
  EXPECT_TRUE(waitFor([&] { return run(get, output) == 0; }, 60));
  EXPECT_EQ(output, "Focuser Simulator.CONNECTION.DISCONNECTED=On\n");
  // After SIGTERM, waitpid with WNOHANG is polled for up to 30 seconds. The server must then exit
  // normally with status 0.
  kill(server.pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return waitpid(server.pid(), &status, WNOHANG) == server.pid(); }, 30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {
// Runs a command on a thread of its own; done() once it has exited.
class Background {
public:
  // The thread starts while the constructor runs. It uses status_, output_ and done_, which are
  // declared before thread_ and so are already built.
  explicit Background(std::string command) : thread_([this, command] {
    status_ = run(command, output_);
    done_ = true;
  }) {}
  // Joining here means leaving a Background's scope waits for its command to finish.
  ~Background() { thread_.join(); }
  bool done() const { return done_; }
  int status() const { return status_; }

private:
  std::atomic<bool> done_{false};
  std::atomic<int> status_{-1};
  std::string output_;
  std::thread thread_;
};
} // namespace

// The tool answers as things happen, not at the end of its time-out: a wildcard get while a
// stream of BLOBs runs, a wait for a BLOB whose device goes away, and one whose server goes away.
TEST_F(ToolTest, PropertyToolAnswersWithoutWaitingOutItsTimeOut) {
  const auto file = std::filesystem::temp_directory_path() / ("velmora-gone-" + std::to_string(getpid()) + ".fits");
  auto device = std::make_unique<LocalDevice>("Test Device");
  auto server = std::make_unique<ServerThread>();
  // The 120-second tool timeout is longer than every 60-second wait below. A finish inside those
  // waits shows the tool answered on an event, not at its timeout.
  const std::string prop = PROP + " --host 127.0.0.1 --port " + std::to_string(server->port) + " --timeout 120 ";
  {
    std::atomic<bool> streaming{true};
    // A 1000-byte BLOB is published every 50 ms while the wildcard get runs.
    std::thread stream([&] {
      while (streaming) {
        device->publish(std::string(1000, 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    Background get(prop + "get 'Test Device.TEST_*.*'");
    EXPECT_TRUE(waitFor([&] { return get.done(); }, 60));
    streaming = false;
    stream.join();
    EXPECT_EQ(get.status(), 0);
  }
  {
    Background blob(prop + "blob 'Test Device.CCD_IMAGE.IMAGE' --out " + file.string());
    waitFor([] { return false; }, 2);
    // The device is destroyed while the tool waits for its BLOB. The tool must exit with status 1.
    device.reset();
    EXPECT_TRUE(waitFor([&] { return blob.done(); }, 60));
    EXPECT_EQ(blob.status(), 1);
  }
  // A fresh device is needed so the next wait is ended by the server going away, not the device.
  device = std::make_unique<LocalDevice>("Test Device");
  {
    Background blob(prop + "blob 'Test Device.CCD_IMAGE.IMAGE' --out " + file.string());
    waitFor([] { return false; }, 2);
    // Destroying the server drops the tool's connection, and the tool must again exit with status
    // 1.
    server.reset();
    EXPECT_TRUE(waitFor([&] { return blob.done(); }, 60));
    EXPECT_EQ(blob.status(), 1);
  }
  std::filesystem::remove(file);
}
