// A 48 MB BLOB from our server to our client over loopback, inline (base64 in the XML
// stream) and by URL (HTTP GET on the same port), against a plain TCP copy of the same
// bytes: the physical limit on this machine. Prints the medians and the ratios.
#include "NetTestSupport.h"

#include "indigo/indigo_client.h"

#include "Base64.h"
#include "Socket.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>

using namespace nettest;

namespace {
constexpr std::size_t BLOB_BYTES = 48u << 20;

// CPU time of the whole process (server, client and kernel work for both), in ms: on a shared
// machine wall time grows with the load, this much less.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
void reportCpu(benchmark::State &state, double startMs) {
  state.counters["process_cpu_ms"] = (processCpuMs() - startMs) / double(state.iterations());
}
const std::string &blob() {
  static const std::string bytes = [] {
    std::string b(BLOB_BYTES, '\0');
    std::uint32_t x = 1;
    for (auto &c : b)
      c = char((x = x * 1664525u + 1013904223u) >> 24);
    return b;
  }();
  return bytes;
}

void plainTcpCopy(benchmark::State &state) {
  std::string error;
  int port = 0;
  const int listener = velmora::net::listenTcp(0, true, port, error);
  // The best a copy can do: received straight into memory that stays mapped between runs.
  std::string received(BLOB_BYTES, '\0');
  const double cpuStart = processCpuMs();
  for (auto _ : state) {
    std::thread sender([&] {
      int fd = velmora::net::connectTcp("127.0.0.1", port, 5, error);
      velmora::net::sendAll(fd, blob().data(), blob().size());
      velmora::net::closeSocket(fd);
    });
    int fd = accept(listener, nullptr, nullptr);
    std::size_t have = 0;
    long got;
    while (have < BLOB_BYTES &&
           (got = velmora::net::receiveSome(fd, received.data() + have, BLOB_BYTES - have, 10)) > 0)
      have += std::size_t(got);
    velmora::net::closeSocket(fd);
    sender.join();
    if (have != BLOB_BYTES)
      state.SkipWithError("short copy");
  }
  reportCpu(state, cpuStart);
  close(listener);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(BLOB_BYTES));
}

// Our server publishing one device, our client mirroring it: set up once for all runs.
struct Loopback {
  std::unique_ptr<LocalDevice> device;
  std::unique_ptr<ServerThread> server;
  indigo_client client{};
  indigo_server_entry *entry = nullptr;
  std::mutex mutex;
  std::condition_variable arrived;
  long updates = 0;
  std::size_t lastSize = 0;

  Loopback() {
    indigo_start();
    indigo_set_log_level(INDIGO_LOG_ERROR);
    device = std::make_unique<LocalDevice>("Bench Camera");
    server = std::make_unique<ServerThread>();
    std::strcpy(client.name, "bench");
    client.client_context = this;
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
      auto *self = static_cast<Loopback *>(c->client_context);
      // The device is on this bus too: only the copy that crossed the network counts.
      if (p->type != INDIGO_BLOB_VECTOR || std::strcmp(p->device, "Bench Camera @ bench") != 0)
        return INDIGO_OK;
      std::size_t size;
      {
        indigo::property_lock guard(p);
        size = p->items[0].blob.value ? std::size_t(p->items[0].blob.size) : 0;
      }
      std::lock_guard lock(self->mutex);
      ++self->updates;
      self->lastSize = size;
      self->arrived.notify_all();
      return INDIGO_OK;
    };
    indigo_attach_client(&client);
    indigo_connect_server("bench", "127.0.0.1", server->port, &entry);
    waitFor([] { return false; }, 1);
    // The image is in the device once; each run only announces it again.
    device->publish(blob());
  }
  // One update of the image through server and client; the bytes that arrived.
  std::size_t transfer() {
    long before;
    {
      std::lock_guard lock(mutex);
      before = updates;
    }
    indigo_update_property(&device->device, device->image, nullptr);
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return updates > before; });
    return updates > before ? lastSize : 0;
  }
  void mode(indigo_enable_blob_mode mode) {
    indigo_property *filter = filterFor("Bench Camera @ bench", "CCD_IMAGE");
    indigo_enable_blob(&client, filter, mode);
    indigo_release_property(filter);
    waitFor([] { return false; }, 0.3);
  }
};
Loopback &loopback() {
  static Loopback *instance = new Loopback;
  return *instance;
}

void blobTransfer(benchmark::State &state, indigo_enable_blob_mode mode) {
  Loopback &l = loopback();
  l.mode(mode);
  const double cpuStart = processCpuMs();
  for (auto _ : state)
    if (l.transfer() != BLOB_BYTES)
      state.SkipWithError("BLOB did not arrive whole");
  reportCpu(state, cpuStart);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(BLOB_BYTES));
}
void blobInline(benchmark::State &state) { blobTransfer(state, INDIGO_ENABLE_BLOB_ALSO); }
void blobByUrl(benchmark::State &state) { blobTransfer(state, INDIGO_ENABLE_BLOB_URL); }

void base64Encode48MB(benchmark::State &state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    velmora::net::base64Encode(blob().data(), blob().size(), out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(BLOB_BYTES));
}
void base64Decode48MB(benchmark::State &state) {
  const std::string text = velmora::net::base64Encode(blob());
  std::string out;
  for (auto _ : state)
    velmora::net::base64Decode(text, out);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(BLOB_BYTES));
}

BENCHMARK(plainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(5);
BENCHMARK(blobByUrl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(5);
BENCHMARK(blobInline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(5);
BENCHMARK(base64Encode48MB)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);
BENCHMARK(base64Decode48MB)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);

// Keeps the median time of each benchmark for the ratios printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> medianMs, medianCpuMs;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medianMs[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (const auto cpu = run.counters.find("process_cpu_ms"); cpu != run.counters.end())
          medianCpuMs[run.run_name.function_name] = cpu->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double megabytes = double(BLOB_BYTES) / 1e6;
  auto rate = [&](const char *name) {
    const auto found = reporter.medianMs.find(name);
    return found == reporter.medianMs.end() ? 0.0 : megabytes / (found->second / 1000);
  };
  const double plain = rate("plainTcpCopy"), url = rate("blobByUrl"), inlined = rate("blobInline");
  std::printf("\n48 MB BLOB, medians: plain TCP %.0f MB/s, URL %.0f MB/s, inline %.0f MB/s\n", plain, url, inlined);
  if (plain > 0 && url > 0 && inlined > 0)
    std::printf("time relative to plain TCP: URL %.2fx (target <= 2), inline %.2fx (target <= 4)\n", plain / url,
                plain / inlined);
  auto cpu = [&](const char *name) {
    const auto found = reporter.medianCpuMs.find(name);
    return found == reporter.medianCpuMs.end() ? 0.0 : found->second;
  };
  std::printf("process CPU per transfer, medians: plain TCP %.1f ms, URL %.1f ms, inline %.1f ms\n", cpu("plainTcpCopy"),
              cpu("blobByUrl"), cpu("blobInline"));
  if (cpu("plainTcpCopy") > 0)
    std::printf("CPU relative to plain TCP: URL %.2fx, inline %.2fx\n", cpu("blobByUrl") / cpu("plainTcpCopy"),
                cpu("blobInline") / cpu("plainTcpCopy"));
  std::fflush(stdout);
  std::_Exit(0); // the server and client threads are left to the process end
}
