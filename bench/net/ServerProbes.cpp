// Hostile-client probes against our server on loopback, each bounded in time: four clients
// that ask for every BLOB and never read, an HTTP PUT that announces 1 GiB and sends 1 KB,
// and 300 connections that send '<' and nothing more. Prints the process's memory and
// threads for each, and the slowest answer a normal client got meanwhile.
// Also the CPU the server spends while it is out of file descriptors with connections waiting.
//   server_probes [stalled|put|flood|descriptors]...   (all when none is named)
#include "NetTestSupport.h"
#include "ProcStatus.h"

#include "indigo/indigo_client.h"

#include "Http.h"
#include "Socket.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ctime>

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {
// A field of /proc/self/status in kB (or a plain count).
long status(const char *field) { return velmora::test::procStatus(field); }
// VmRSS is given in kB, so dividing by 1024 yields whole MB, rounded down: 1536 kB reads as 1 MB.
long rssMb() { return status("VmRSS") / 1024; }

// The normal client: a number changed through our client of our server, and the time until
// the device has it.
struct NormalClient {
  // Connects to the in-process server under the name "self" and waits until the test device's
  // number property reaches the mirror, so a round trip can start at once. The wait gives up after
  // 30 and the constructor returns either way.
  explicit NormalClient(int port) : mirror("Mirror", {.enumerate = false, .keep_blobs = false}) {
    indigo_connect_server("self", "127.0.0.1", port, &entry);
    waitFor([&] { return mirror.has("Test Device @ self", "TEST_NUMBER"); }, 30);
  }
  ~NormalClient() { indigo_disconnect_server(entry); }
  // Each call sends a value one higher than the last, so the device holding exactly that value
  // proves this change arrived. Whole numbers are exact in a double, so the equality test is
  // exact. A timeout counts as 30000 ms, which dominates any maximum taken over calls.
  double roundTripMs(LocalDevice &device) {
    const double value = ++counter;
    const char *items[] = {"VALUE"};
    const auto start = Clock::now();
    indigo_change_number_property(&mirror.client, "Test Device @ self", "TEST_NUMBER", 1, items, &value);
    if (!waitFor([&] { return device.numberValue() == value; }, 30))
      return 30000;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  velmora::test::BusClient mirror;
  indigo_server_entry *entry = nullptr;
  int counter = 0;
};

// A receiveBuffer of 0 keeps the kernel default. A failed connect's negative descriptor is
// returned unchanged, with no option set.
int rawConnect(int port, int receiveBuffer = 0) {
  std::string error;
  const int fd = velmora::net::connectTcp("127.0.0.1", port, 5, error);
  if (fd >= 0 && receiveBuffer)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return fd;
}

// Drains what the server sent (it may still be sending) and tells whether it has closed.
bool closedByPeer(int fd) {
  // Each poll waits up to 1 s and reading goes on while data keeps arriving, so a server still
  // pushing a large frame is drained until it pauses for a second. recv returning 0, or failing
  // with anything but EAGAIN (such as a reset), counts as closed; a quiet open connection gives
  // false.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) == 1) {
    char sink[65536];
    const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got <= 0)
      return got == 0 || errno != EAGAIN;
  }
  return false;
}

// By default four clients subscribe to every BLOB through a 4096-byte receive buffer and never
// read, while 8 MB frames are published ten times a second for 80 seconds. PROBE_NO_CLIENT leaves
// out the normal client, so memory is measured without its round trips.
void stalledReaders(LocalDevice &device, int port, int clients = 4, int seconds = 80) {
  std::optional<NormalClient> normal;
  if (!getenv("PROBE_NO_CLIENT"))
    normal.emplace(port);
  const long before = rssMb();
  std::vector<int> stalled;
  for (int i = 0; i < clients; ++i) {
    stalled.push_back(rawConnect(port, 4096));
    const std::string greedy = "<getProperties version='1.7'/><enableBLOB device='Test Device'>Also</enableBLOB>";
    velmora::net::sendAll(stalled.back(), greedy.data(), greedy.size());
  }
  // Half a second for the server to take in the subscriptions before the first frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string frame(8 << 20, 'x');
  long peak = 0;
  double slowest = 0;
  const auto start = Clock::now();
  // Each pass publishes ten frames 100 ms apart, then takes one RSS sample and one round trip, so
  // with 80 seconds the peak is the largest of 80 samples.
  for (int second = 0; second < seconds; ++second) {
    if (getenv("PROBE_TRACE"))
      std::fprintf(stderr, "%d s: RSS %ld MB\n", second, rssMb());
    for (int i = 0; i < 10; ++i) {
      device.publish(frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    peak = std::max(peak, rssMb());
    if (normal)
      slowest = std::max(slowest, normal->roundTripMs(device));
  }
  // Counted before our ends are closed, so only closes made by the server during the run show
  // here.
  int dropped = 0;
  for (int fd : stalled)
    dropped += closedByPeer(fd);
  const long atEnd = rssMb();
  for (int fd : stalled)
    ::close(fd);
  // Lets the server notice the closed sockets and release what it held for them before the last
  // RSS reading; the 5 s is subtracted from the printed duration.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("stalled readers: %d clients, 8 MB frames at 10/s for %.0f s: RSS %ld MB before, peak +%ld MB, "
              "+%ld MB at the end (%d dropped by the server), +%ld MB 5 s after closing them; "
              "slowest answer to the normal client %.0f ms\n",
              clients, std::chrono::duration<double>(Clock::now() - start).count() - 5, before, peak - before, atEnd - before,
              dropped, rssMb() - before, slowest);
}

// Only the path of the FILE item's URL in the UPLOAD property is used, and the request goes to the
// server's own port. The announced 1073741824 bytes is 1 GiB, of which 1024 are sent, so a server
// reserving the announced size would show about +1024 MB.
void bigPutAnnouncement(LocalDevice &device, int port) {
  NormalClient normal(port);
  velmora::test::BusClient::Property upload;
  waitFor([&] { return normal.mirror.get("Test Device @ self", "UPLOAD", upload); }, 30);
  std::string host, path;
  int urlPort = 0;
  velmora::net::splitHttpUrl(upload.items["FILE"].url, host, urlPort, path);
  const long before = rssMb();
  const int fd = rawConnect(port);
  const std::string head = "PUT " + path + " HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n" + std::string(1024, 'x');
  velmora::net::sendAll(fd, head.data(), head.size());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("PUT announcing 1 GiB with 1 KB sent (%s): RSS +%ld MB after 3 s; answer to the normal client %.0f ms\n",
              path.c_str(), rssMb() - before, normal.roundTripMs(device));
  ::close(fd);
}

// Connections that fail to open are skipped; each open one gets an unfinished '<' and nothing
// more.
void openBracketFlood(LocalDevice &device, int port) {
  NormalClient normal(port);
  // Threads counts every thread of this process, the server's included, so the difference shows
  // threads added for the connections.
  const long before = rssMb(), threadsBefore = status("Threads");
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const int fd = rawConnect(port);
    if (fd >= 0) {
      velmora::net::sendAll(fd, "<", 1);
      fds.push_back(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double slowest = normal.roundTripMs(device);
  int closedEarly = 0;
  for (int fd : fds)
    closedEarly += closedByPeer(fd);
  const long threads = status("Threads") - threadsBefore, rss = rssMb() - before;
  for (int second = 0; second < 65; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    slowest = std::max(slowest, normal.roundTripMs(device));
  }
  // A connection closed earlier still reads as closed, since recv keeps returning 0, so this count
  // includes the early ones. The 68 s in the message is the 3 s wait plus 65 one-second rounds.
  int closedLate = 0;
  for (int fd : fds)
    closedLate += closedByPeer(fd);
  std::printf("300 connections sending '<': after 3 s +%ld threads, RSS +%ld MB, %d closed by the server; "
              "after 68 s %d closed; slowest answer to the normal client %.0f ms\n",
              threads, rss, closedEarly, closedLate, slowest);
  for (int fd : fds)
    ::close(fd);
}
// CLOCK_PROCESS_CPUTIME_ID sums all threads of this process, which includes the server run by
// ServerThread.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Connections wait while this process may open no more descriptors; a child makes them.
void outOfDescriptors(LocalDevice &device, int port) {
  // The normal client connects before the limit drops, so its socket already exists when
  // descriptors run out.
  NormalClient normal(port);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit saved = limit;
  // Every descriptor this process may have is taken.
  limit.rlim_cur = 256;
  // With the soft limit at 256, opening /dev/null until open fails fills every remaining slot.
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    filler.push_back(fd);
  // The child inherits the limit but closes its copies of descriptors 3 to 1023, freeing room for
  // 20 connections. These wait on a server that has no descriptor left to accept them. _exit ends
  // the child after 6 s without running the parent's destructors or atexit handlers.
  const pid_t child = fork();
  if (child == 0) {
    for (int fd = 3; fd < 1024; ++fd)
      ::close(fd);
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i)
      fds.push_back(rawConnect(port));
    sleep(6);
    _exit(0);
  }
  // One second for the connections to queue, then CPU over 4 s of wall time: 2 s of CPU in 4 s
  // prints as 50 % of a core.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = processCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double used = processCpuSeconds() - cpu, wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Descriptors are released and the limit restored before reaping the child. The child is still
  // in its 6 s sleep, so waitpid blocks about another second. The round trip after that shows
  // whether the server serves again.
  for (int fd : filler)
    ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  waitpid(child, nullptr, 0);
  std::printf("out of descriptors with 20 connections waiting: %.0f %% of a core for 4 s; "
              "answer to the normal client afterwards %.0f ms\n",
              100 * used / wall, normal.roundTripMs(device));
}
} // namespace

// Each probe gets a fresh device and server, destroyed at the end of its pass, so nothing carries
// over between probes; an unknown name runs nothing.
int main(int argc, char **argv) {
  indigo_start();
  indigo_set_log_level(INDIGO_LOG_ERROR);
  std::vector<std::string> probes(argv + 1, argv + argc);
  if (probes.empty())
    probes = {"stalled", "put", "flood", "descriptors"};
  for (const auto &probe : probes) {
    LocalDevice device("Test Device");
    ServerThread server;
    // Besides the plain names, "stalled:8:20" gives 8 clients for 20 seconds: atoi stops at the
    // second colon, and rfind finds that colon. "stalled:8" gives 8 for both.
    if (probe == "stalled")
      stalledReaders(device, server.port);
    else if (probe.compare(0, 8, "stalled:") == 0)
      stalledReaders(device, server.port, std::atoi(probe.c_str() + 8), std::atoi(probe.c_str() + probe.rfind(':') + 1));
    else if (probe == "put")
      bigPutAnnouncement(device, server.port);
    else if (probe == "flood")
      openBracketFlood(device, server.port);
    else if (probe == "descriptors")
      outOfDescriptors(device, server.port);
    // Flushed after each probe so its line appears before the next probe starts.
    std::fflush(stdout);
  }
  indigo_stop();
  return 0;
}
