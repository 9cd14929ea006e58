// Our client against our server on loopback: names, BLOBs inline and by URL, tokens, and
// hostile connections that must not disturb the other clients.
#include "NetTestSupport.h"

#include "BusFixture.h"

#include <gtest/gtest.h>

#include "indigo/indigo_client.h"

#include "Http.h"
#include "Socket.h"

#include <fstream>
#include <random>

using namespace nettest;
using velmora::test::BusClient;

namespace {
using ServerTest = BusTest;

std::string randomBytes(std::size_t size, unsigned seed = 11) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto &c : bytes)
    c = char(random());
  return bytes;
}

constexpr const char *REMOTE = "Test Device @ self";
} // namespace

TEST_F(ServerTest, RemoteDevicesMirrorValuesAndCarryChangesBack) {
  LocalDevice device("Test Device");
  ServerThread server;
  ASSERT_NE(server.port, 0);
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return mirror.has(REMOTE, "TEST_TEXT") && mirror.has(REMOTE, "CONNECTION"); }));
  EXPECT_TRUE(indigo_connection_status(entry, nullptr));
  EXPECT_EQ(entry->protocol_version, INDIGO_VERSION_2_0);
  // Our server does not serve the devices our client brought back in (no loop).
  for (const auto &name : mirror.devices())
    EXPECT_EQ(name.find("@ self @"), std::string::npos) << name;
  BusClient::Property number;
  ASSERT_TRUE(mirror.get(REMOTE, "TEST_NUMBER", number));
  EXPECT_EQ(number.items["VALUE"].number, 42);
  BusClient::Property text;
  ASSERT_TRUE(mirror.get(REMOTE, "TEST_TEXT", text));
  EXPECT_EQ(text.items["TEXT"].text, "hello");

  const char *items[] = {"VALUE"};
  const double values[] = {-7.5};
  ASSERT_EQ(indigo_change_number_property(&mirror.client, REMOTE, "TEST_NUMBER", 1, items, values), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return device.numberValue() == -7.5; }));
  ASSERT_TRUE(waitFor([&] { return mirror.get(REMOTE, "TEST_NUMBER", number) && number.items["VALUE"].number == -7.5; }));

  ASSERT_EQ(indigo_disconnect_server(entry), INDIGO_OK);
  EXPECT_EQ(mirror.devices().count(REMOTE), 0u);
}

// The same BLOB reaches the client inline and by URL; the URL is served on the protocol port.
TEST_F(ServerTest, BlobsArriveInlineAndByUrl) {
  LocalDevice device("Test Device");
  ServerThread server;
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return mirror.has(REMOTE, "CCD_IMAGE"); }));
  for (const auto mode : {INDIGO_ENABLE_BLOB_ALSO, INDIGO_ENABLE_BLOB_URL}) {
    indigo_property *filter = filterFor(REMOTE, "CCD_IMAGE");
    indigo_enable_blob(&mirror.client, filter, mode);
    indigo_release_property(filter);
    // enableBLOB travels on the same stream before the next BLOB; a first image may race it, so publish until seen.
    const std::string bytes = randomBytes(3'000'001 + std::size_t(mode));
    BusClient::Property image;
    ASSERT_TRUE(waitFor([&] {
      device.publish(bytes);
      return waitFor([&] { return mirror.get(REMOTE, "CCD_IMAGE", image) && image.items["IMAGE"].blob == bytes; }, 2);
    })) << mode;
    EXPECT_EQ(image.items["IMAGE"].url.empty(), mode != INDIGO_ENABLE_BLOB_URL) << image.items["IMAGE"].url;
    // Later BLOBs of the same size reuse memory on both sides: each arrives whole, also after a
    // burst that replaces BLOBs while earlier ones are still being sent.
    for (unsigned seed = 1; seed <= 3; ++seed) {
      const std::string next = randomBytes(bytes.size(), seed);
      device.publish(next);
      ASSERT_TRUE(waitFor([&] { return mirror.get(REMOTE, "CCD_IMAGE", image) && image.items["IMAGE"].blob == next; }))
          << mode << " " << seed;
    }
    for (unsigned seed = 10; seed < 14; ++seed)
      device.publish(randomBytes(bytes.size(), seed));
    const std::string last = randomBytes(bytes.size(), 20);
    device.publish(last);
    EXPECT_TRUE(waitFor([&] { return mirror.get(REMOTE, "CCD_IMAGE", image) && image.items["IMAGE"].blob == last; }))
        << mode;
  }
  indigo_disconnect_server(entry);
}

// Write-only BLOBs go up by HTTP PUT to the URL of their definition, then a request without data.
TEST_F(ServerTest, WriteOnlyBlobsAreUploaded) {
  LocalDevice device("Test Device");
  ServerThread server;
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  BusClient::Property upload;
  ASSERT_TRUE(waitFor([&] { return mirror.get(REMOTE, "UPLOAD", upload); }));
  EXPECT_EQ(upload.items["FILE"].url.find("http://127.0.0.1:"), 0u) << upload.items["FILE"].url;
  const std::string bytes = randomBytes(1'000'003);
  const char *items[] = {"FILE"};
  void *values[] = {const_cast<char *>(bytes.data())};
  const long sizes[] = {long(bytes.size())};
  const char *formats[] = {".fits"};
  ASSERT_EQ(indigo_change_blob_property(&mirror.client, REMOTE, "UPLOAD", 1, items, values, sizes, formats, nullptr),
            INDIGO_OK);
  EXPECT_TRUE(waitFor([&] { return device.uploaded() == bytes; }));
  indigo_disconnect_server(entry);
}

TEST_F(ServerTest, LockedDeviceNeedsItsTokenOrTheMasterToken) {
  LocalDevice device("Test Device");
  indigo_set_device_token("Test Device", 0x1234);
  ServerThread server;
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return mirror.has(REMOTE, "TEST_NUMBER"); }));
  const char *items[] = {"VALUE"};
  const struct {
    indigo_token token, master;
    double value;
    bool accepted;
  } cases[] = {{0, 0, 1, false}, {0x999, 0, 2, false}, {0x1234, 0, 3, true}, {0xABCD, 0xABCD, 4, true}, {0x999, 0xABCD, 5, false}};
  for (const auto &c : cases) {
    indigo_set_master_token(c.master);
    const std::size_t before = mirror.messages().size();
    const double values[] = {c.value};
    indigo_change_number_property_with_token(&mirror.client, REMOTE, c.token, "TEST_NUMBER", 1, items, values);
    if (c.accepted) {
      EXPECT_TRUE(waitFor([&] { return device.numberValue() == c.value; })) << c.value;
    } else {
      ASSERT_TRUE(waitFor([&] { return mirror.messages().size() > before; })) << c.value;
      EXPECT_NE(mirror.messages().back().find("locked"), std::string::npos);
      EXPECT_NE(device.numberValue(), c.value);
    }
  }
  indigo_disconnect_server(entry);
}

// Garbage, a BLOB cut off mid-way and a client that never reads: the server keeps serving.
TEST_F(ServerTest, HostileConnectionsLeaveOtherClientsServed) {
  LocalDevice device("Test Device");
  indigo_server_blob_backlog_bytes = 8 << 20;
  ServerThread server;
  std::string error;
  const std::string attacks[] = {
      std::string("<getProperties version='2.0'/><newTextVector device='Test Device' name='TEST_TEXT'><oneText name='")
          + std::string(100000, 'x'),
      "<getProperties version='2.0'/><newBLOBVector device='Test Device' name='CCD_IMAGE'><oneBLOB name='IMAGE'>Zm9v",
      "<<<>>>&&&\x01\x02<getProperties",
      "GET /blob/ffff.fits HTTP/1.1\r\n\r\n",
      "PUT /blob/1 HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      std::string(20000, 'G'),
  };
  for (const auto &attack : attacks) {
    int fd = velmora::net::connectTcp("127.0.0.1", server.port, 5, error);
    ASSERT_GE(fd, 0) << error;
    velmora::net::sendAll(fd, attack.data(), attack.size());
    velmora::net::closeSocket(fd);
  }
  // A client that asks for every BLOB and then never reads.
  int stalled = velmora::net::connectTcp("127.0.0.1", server.port, 5, error);
  const std::string greedy = "<getProperties version='1.7'/><enableBLOB device='Test Device'>Also</enableBLOB>";
  velmora::net::sendAll(stalled, greedy.data(), greedy.size());
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return mirror.has(REMOTE, "CCD_IMAGE"); }));
  indigo_property *filter = filterFor(REMOTE, "CCD_IMAGE");
  indigo_enable_blob(&mirror.client, filter, INDIGO_ENABLE_BLOB_URL);
  indigo_release_property(filter);
  const std::string bytes = randomBytes(4 << 20);
  for (int i = 0; i < 12; ++i)
    device.publish(bytes);
  BusClient::Property image;
  EXPECT_TRUE(waitFor([&] { return mirror.get(REMOTE, "CCD_IMAGE", image) && image.items["IMAGE"].blob == bytes; }));
  const char *items[] = {"VALUE"};
  const double values[] = {9};
  indigo_change_number_property(&mirror.client, REMOTE, "TEST_NUMBER", 1, items, values);
  EXPECT_TRUE(waitFor([&] { return device.numberValue() == 9; }));
  velmora::net::closeSocket(stalled);
  indigo_disconnect_server(entry);
  indigo_server_blob_backlog_bytes = 256L << 20;
}

TEST_F(ServerTest, RestartOnAnotherPortAndRefusedConnections) {
  std::atomic<int> clients{-1};
  indigo_server_tcp_port = 0;
  indigo_server_local_only = true;
  static std::atomic<int> *counter;
  counter = &clients;
  std::thread first([] { indigo_server_start([](int count) { *counter = count; }); });
  ASSERT_TRUE(waitFor([] { return indigo_server_bound_port() != 0; }));
  const int firstPort = indigo_server_bound_port();
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", firstPort, &entry), INDIGO_OK);
  EXPECT_TRUE(waitFor([&] { return clients == 1; }));
  // A second start ends the first loop (and its connections) before binding again.
  std::thread second([] { indigo_server_start(nullptr); });
  first.join();
  EXPECT_TRUE(waitFor([&] { return !indigo_connection_status(entry, nullptr); }));
  ASSERT_TRUE(waitFor([] { return indigo_server_bound_port() != 0; }));
  indigo_disconnect_server(entry);
  indigo_server_shutdown();
  second.join();
  EXPECT_EQ(indigo_connect_server("gone", "127.0.0.1", firstPort, &entry), INDIGO_FAILED);
}

namespace {
std::string newNumber(const std::string &value, const std::string &token = {}) {
  return "<newNumberVector device='Test Device' name='TEST_NUMBER'" + (token.empty() ? "" : " token='" + token + "'") +
         "><oneNumber name='VALUE'>" + value + "</oneNumber></newNumberVector>";
}

// Restores the server's limits a test lowered.
struct ServerLimits {
  ~ServerLimits() {
    indigo_server_max_connections = 100;
    indigo_server_stall_timeout = 60;
    indigo_server_blob_backlog_bytes = 256L << 20;
    indigo_server_blob_total_bytes = 256L << 20;
    indigo_server_upload_budget_bytes = 1L << 30;
  }
};
} // namespace

// Numbers that cannot be read are answered with an alert to the sender and change nothing;
// "0x10" is no number on this wire, sexagesimal is.
TEST_F(ServerTest, UnreadableNumbersAreRefusedWithAnAlert) {
  LocalDevice device("Test Device");
  ServerThread server;
  RawClient client(server.port);
  client.send("<getProperties version='2.0'/>");
  ASSERT_TRUE(client.awaits("TEST_NUMBER"));
  for (const char *bad : {"abc", "", "nan", "-inf", "1e309", "0x10", "1.5.5", "12abc"}) {
    client.received.clear();
    client.send(newNumber(bad));
    EXPECT_TRUE(client.awaits("state='Alert'")) << bad;
    EXPECT_NE(client.received.find("is not a number"), std::string::npos) << client.received;
  }
  EXPECT_EQ(device.numberValue(), 42);
  client.send(newNumber("-0:30"));
  EXPECT_TRUE(waitFor([&] { return device.numberValue() == -0.5; }));
}

// A connection cap refuses connections beyond it at once; a message begun and not finished
// times out like a stalled reader, which frees its place.
TEST_F(ServerTest, ConnectionsAreCappedAndUnfinishedMessagesTimeOut) {
  LocalDevice device("Test Device");
  ServerLimits restore;
  indigo_server_max_connections = 6;
  ServerThread server;
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return mirror.has(REMOTE, "TEST_NUMBER"); }));
  std::vector<std::unique_ptr<RawClient>> holding;
  {
    for (int i = 0; i < 5; ++i) {
      holding.push_back(std::make_unique<RawClient>(server.port));
      holding.back()->send("<getProperties version='2.0'/><");
      ASSERT_TRUE(holding.back()->awaits("TEST_NUMBER")) << i; // served, so counted
    }
    // Each of these would be held for a minute if it were served.
    for (int i = 0; i < 3; ++i) {
      RawClient extra(server.port);
      extra.send("<");
      EXPECT_TRUE(extra.closedByServer(30)) << i;
    }
    // Served all along.
    const char *items[] = {"VALUE"};
    const double values[] = {3};
    indigo_change_number_property(&mirror.client, REMOTE, "TEST_NUMBER", 1, items, values);
    EXPECT_TRUE(waitFor([&] { return device.numberValue() == 3; }));
  }
  indigo_server_stall_timeout = 1;
  indigo_server_max_connections = 100;
  std::vector<std::unique_ptr<RawClient>> unfinished;
  for (const char *start : {"<", "<getProperties version='2.0'", "<newTextVector device='Test Device' name='TEST_TEXT'><oneText name='TEXT'>ab"}) {
    unfinished.push_back(std::make_unique<RawClient>(server.port));
    unfinished.back()->send(start);
  }
  for (auto &client : unfinished)
    EXPECT_TRUE(client->closedByServer(30));
  // Whitespace after a whole message is no unfinished message.
  RawClient idle(server.port);
  idle.send("<getProperties version='2.0'/>\n  ");
  ASSERT_TRUE(idle.awaits("TEST_NUMBER"));
  EXPECT_FALSE(idle.closedByServer(3));
  indigo_disconnect_server(entry);
}

// Clients that ask for every BLOB and then read nothing are closed once they take nothing
// within the time-out (their queued BLOBs freed), while a client that reads gets every frame.
TEST_F(ServerTest, StalledReadersAreDroppedWhileOthersGetTheirFrames) {
  LocalDevice device("Test Device");
  ServerLimits restore;
  indigo_server_stall_timeout = 2;
  indigo_server_blob_total_bytes = 24 << 20;
  ServerThread server;
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server.port, 4096));
    stalled.back()->send("<getProperties version='1.7'/><enableBLOB device='Test Device'>Also</enableBLOB>");
    ASSERT_TRUE(stalled.back()->awaits("defBLOBVector"));
  }
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  ASSERT_TRUE(waitFor([&] { return mirror.has(REMOTE, "CCD_IMAGE"); }));
  indigo_property *filter = filterFor(REMOTE, "CCD_IMAGE");
  indigo_enable_blob(&mirror.client, filter, INDIGO_ENABLE_BLOB_ALSO);
  indigo_release_property(filter);
  BusClient::Property image;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const std::string bytes = randomBytes(4 << 20, seed);
    ASSERT_TRUE(waitFor([&] {
      device.publish(bytes);
      return waitFor([&] { return mirror.get(REMOTE, "CCD_IMAGE", image) && image.items["IMAGE"].blob == bytes; }, 2);
    })) << seed;
  }
  for (auto &client : stalled)
    EXPECT_TRUE(waitFor([&] { return client->resetByServer(); }, 30));
  indigo_disconnect_server(entry);
}

// Uploads go only to the URL a definition gave; memory grows with the bytes that arrive,
// within the allowance for all uploads; oversized request heads get their own answers.
TEST_F(ServerTest, UploadsAndRequestHeadsAreBounded) {
  LocalDevice device("Test Device");
  ServerLimits restore;
  indigo_server_upload_budget_bytes = 1 << 20;
  ServerThread server;
  BusClient mirror("Mirror", {.enumerate = false});
  indigo_server_entry *entry = nullptr;
  ASSERT_EQ(indigo_connect_server("self", "127.0.0.1", server.port, &entry), INDIGO_OK);
  BusClient::Property upload;
  ASSERT_TRUE(waitFor([&] { return mirror.get(REMOTE, "UPLOAD", upload); }));
  std::string host, path;
  int port = 0;
  ASSERT_TRUE(velmora::net::splitHttpUrl(upload.items["FILE"].url, host, port, path));
  EXPECT_EQ(path.size(), std::string("/blob/").size() + 16) << path;
  const struct {
    std::string request;
    const char *status;
  } cases[] = {
      {"PUT /blob/80000001 HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", " 404 "},
      {"PUT " + path + " HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n" + std::string(3 << 19, 'x'), " 503 "},
      {"PUT " + path + " HTTP/1.1\r\nContent-Length: 1073741825\r\n\r\n", " 413 "},
      {"GET /blob/" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", " 414 "},
      {"GET /blob/1 HTTP/1.1\r\nX-Padding: " + std::string(20000, 'a') + "\r\n\r\n", " 431 "},
  };
  for (const auto &c : cases) {
    RawClient client(server.port);
    client.send(c.request);
    EXPECT_TRUE(client.awaits("\r\n\r\n", 30)) << c.status;
    EXPECT_EQ(client.received.find("HTTP/1.1"), 0u) << c.status;
    EXPECT_NE(client.received.find(c.status), std::string::npos) << client.received;
  }
  // Within the allowance an upload still arrives whole.
  const std::string bytes = randomBytes(900'001);
  const char *items[] = {"FILE"};
  void *values[] = {const_cast<char *>(bytes.data())};
  const long sizes[] = {long(bytes.size())};
  const char *formats[] = {".fits"};
  ASSERT_EQ(indigo_change_blob_property(&mirror.client, REMOTE, "UPLOAD", 1, items, values, sizes, formats, nullptr), INDIGO_OK);
  EXPECT_TRUE(waitFor([&] { return device.uploaded() == bytes; }));
  indigo_disconnect_server(entry);
}

namespace {
// An executable shell script in a fresh folder.
std::filesystem::path script(const std::string &name, const std::string &body) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-drivers-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}
const char *DEFINITION = "echo \"<defNumberVector device='Stuck' name='VALUE' state='Idle' perm='rw'>"
                         "<defNumber name='V' format='%g' min='0' max='1e9' step='1'>1</defNumber></defNumberVector>\"\n";
} // namespace

// A driver program starts with no signal blocked or ignored, whatever the starting thread
// blocks; one that stops reading holds up no client, one that ignores SIGTERM is killed at
// shutdown, and one that ends is reaped at once.
TEST_F(ServerTest, DriverProgramsStartCleanHoldNoClientAndAreReaped) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-drivers-" + std::to_string(getpid()));
  const auto signals = dir / "signals";
  // Read with the shell's own builtins: the shell blocks every signal while it forks a command,
  // so a command reading the shell's status could see that passing mask instead of the real one.
  const auto stuck = script("stuck", "while read -r line; do case \"$line\" in SigBlk*|SigIgn*) echo \"$line\";; "
                                     "esac; done < /proc/$$/status > " + signals.string() + "\n" +
                                         DEFINITION + "trap '' TERM\nexec sleep 600\n");
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  indigo_subprocess_entry *driver = nullptr;
  ASSERT_EQ(indigo_start_subprocess(stuck.c_str(), &driver), INDIGO_OK);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  BusClient client("Client", {.enumerate = false});
  ASSERT_TRUE(waitFor([&] { return client.has("Stuck", "VALUE"); }));
  std::ifstream in(signals);
  std::string line;
  std::map<std::string, unsigned long long> masks;
  while (std::getline(in, line))
    masks[line.substr(0, line.find(':'))] = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
  ASSERT_EQ(masks.size(), 2u);
  const unsigned long long stopping = 1ull << (SIGTERM - 1) | 1ull << (SIGINT - 1) | 1ull << (SIGPIPE - 1);
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigIgn"] & stopping, 0u) << std::hex << masks["SigIgn"];

  // Far more requests than its input pipe holds; each call returns at once.
  const char *items[] = {"V"};
  for (int i = 0; i < 3000; ++i) {
    const double value = i;
    indigo_change_number_property(&client.client, "Stuck", "VALUE", 1, items, &value);
  }
  const pid_t pid = driver->pid;
  EXPECT_EQ(indigo_kill_subprocess(driver), INDIGO_OK);
  EXPECT_EQ(kill(pid, 0), -1);

  const auto brief = script("brief", DEFINITION);
  ASSERT_EQ(indigo_start_subprocess(brief.c_str(), &driver), INDIGO_OK);
  const pid_t briefPid = driver->pid;
  EXPECT_TRUE(waitFor([&] { return kill(briefPid, 0) == -1; }));
  EXPECT_EQ(indigo_kill_subprocess(driver), INDIGO_OK);
  std::filesystem::remove_all(dir);
}
