// velmora-server: serves driver plug-ins and INDI driver programs on the network until
// SIGINT or SIGTERM.
#include "indigo/device/storage.h"
#include "indigo/indigo_bus.h"
#include "indigo/indigo_client.h"
#include "indigo/indigo_server_tcp.h"
#include "indigo/solver/astrometry_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {
// Prints the help text only. The caller picks the status: 0 for --help or -h, and 2 otherwise.
void usage() {
  std::fprintf(stderr,
               "usage: velmora-server [--port N] [--local-only] [--master-token HEX] [--no-blob-urls]\n"
               "                      [--max-connections N] [--storage DIR] [--driver NAME]... [--indi-driver PATH]...\n"
               "                      [--astrometry-service PORT]\n"
               "  --port N          TCP port (default 7624, 0 = any free port)\n"
               "  --max-connections N  connections served at once (default 100); more are closed at once\n"
               "  --storage DIR     the only folder (with subfolders) where devices save and serve files\n"
               "                    (default: the pictures folder)\n"
               "  --driver NAME     load the driver plug-in NAME (from the driver directory)\n"
               "  --indi-driver P   run the INDI driver program P\n"
               "  --astrometry-service PORT\n"
               "                    also solve images for other machines over HTTP on PORT (0 = any free\n"
               "                    port) with the installed astrometry index files\n");
}
} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> drivers, programs;
  int astrometry_port = -1;
  indigo_token master = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      char *end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      // Trailing characters and values outside 0..65535 are rejected with status 2. Port 0 asks
      // for any free port.
      if (*end || port < 0 || port > 65535) {
        std::fprintf(stderr, "velmora-server: invalid port %s\n", argv[i]);
        return 2;
      }
      indigo_server_tcp_port = int(port);
    } else if (arg == "--astrometry-service" && hasValue) {
      char *end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 0 || port > 65535) {
        std::fprintf(stderr, "velmora-server: invalid port %s\n", argv[i]);
        return 2;
      }
      astrometry_port = int(port);
    } else if (arg == "--max-connections" && hasValue) {
      char *end = nullptr;
      const long count = std::strtol(argv[++i], &end, 10);
      // Counts outside 1..100000 are rejected with status 2.
      if (*end || count < 1 || count > 100000) {
        std::fprintf(stderr, "velmora-server: invalid connection count %s\n", argv[i]);
        return 2;
      }
      indigo_server_max_connections = int(count);
    } else if (arg == "--driver" && hasValue) {
      drivers.push_back(argv[++i]);
    } else if (arg == "--indi-driver" && hasValue) {
      programs.push_back(argv[++i]);
    } else if (arg == "--master-token" && hasValue) {
      // The hex value is not checked. 0 leaves the master token unset, as the test below shows.
      master = std::strtoull(argv[++i], nullptr, 16);
    } else if (arg == "--storage" && hasValue) {
      velmora::storage::set_root(argv[++i]);
    } else if (arg == "--local-only") {
      indigo_server_local_only = true;
    } else if (arg == "--no-blob-urls") {
      indigo_use_blob_urls = false;
    } else {
      usage();
      // This branch also catches a value-taking option given last without its value.
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  // Signals are taken by one thread that ends the server; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any other thread starts, so every thread created later inherits the mask and
  // only sigwait receives the signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    // Either signal ends indigo_server_start below, and the cleanup after it then runs.
    indigo_server_shutdown();
  }).detach();

  indigo_start();
  if (master)
    indigo_set_master_token(master);
  int failures = 0;
  for (const auto &name : drivers) {
    const indigo_result result = indigo_load_driver(name.c_str(), true, nullptr);
    // INDIGO_DUPLICATED counts as success.
    if (result != INDIGO_OK && result != INDIGO_DUPLICATED) {
      std::fprintf(stderr, "velmora-server: cannot load driver %s (error %d)\n", name.c_str(), int(result));
      ++failures;
    }
  }
  std::vector<indigo_subprocess_entry *> subprocesses;
  for (const auto &program : programs) {
    indigo_subprocess_entry *entry = nullptr;
    if (indigo_start_subprocess(program.c_str(), &entry) == INDIGO_OK) {
      subprocesses.push_back(entry);
    } else {
      std::fprintf(stderr, "velmora-server: cannot start %s\n", program.c_str());
      ++failures;
    }
  }
  // Exits 1 only when every requested driver and program failed. With none requested, failures
  // stays 0 and the server runs empty. After partial failures it keeps serving.
  if (failures && drivers.size() + programs.size() == std::size_t(failures)) {
    indigo_stop();
    return 1;
  }
  velmora::solver::AstrometryService astrometry;
  if (astrometry_port >= 0) {
    std::string error;
    // The service gets the same local-only setting as the server.
    if (!astrometry.start(astrometry_port, indigo_server_local_only, error)) {
      std::fprintf(stderr, "velmora-server: cannot start the astrometry service: %s\n", error.c_str());
      indigo_stop();
      return 1;
    }
    std::printf("velmora-server: astrometry service on port %d\n", astrometry.port());
    std::fflush(stdout);
    // The indexes are preloaded in a detached thread so that serving starts without waiting for
    // them.
    std::thread([] { velmora::solver::preload_indexes(); }).detach();
  }
  // Tell the port once it is known (useful with --port 0).
  std::thread([] {
    // Polls every 50 ms for at most 600 rounds, about 30 s. If no port is bound by then, nothing
    // is printed.
    for (int i = 0; i < 600 && indigo_server_bound_port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const int port = indigo_server_bound_port()) {
      std::printf("velmora-server: listening on port %d\n", port);
      std::fflush(stdout);
    }
  }).detach();
  // Blocks until shutdown. The callback prints each client count it receives.
  const indigo_result result = indigo_server_start([](int count) {
    std::printf("velmora-server: %d client%s\n", count, count == 1 ? "" : "s");
    std::fflush(stdout);
  });
  // Once serving ends, the driver programs are killed, the service is stopped and the bus is
  // stopped. A failed start reports the configured port.
  for (auto *entry : subprocesses)
    indigo_kill_subprocess(entry);
  astrometry.stop();
  indigo_stop();
  if (result != INDIGO_OK) {
    std::fprintf(stderr, "velmora-server: cannot listen on port %d\n", indigo_server_tcp_port);
    return 1;
  }
  return 0;
}
