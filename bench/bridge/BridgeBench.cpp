// Property updates from a driver thread to a controller on the main thread through the bridge:
// throughput with the driver updating as fast as it can, and the latency from the driver's
// update call to the delegate call when updates come one at a time on an otherwise idle main
// thread. Target: at least 20,000 updates per second, median latency under 1 ms.
#include "INDIGO.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Counter : INDIGOController {
  std::atomic<long> updates{0};
  std::atomic<Clock::rep> sentAt{0};
  std::vector<double> latenciesMicroseconds;
  bool measuring = false;
  long target = 0;
  QEventLoop *loop = nullptr;
  void propertyUpdated(Property *property) override {
    if (measuring)
      latenciesMicroseconds.push_back(
          std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() - Clock::duration(sentAt.load()))
              .count());
    if (updates.fetch_add(1, std::memory_order_release) + 1 >= target && loop)
      loop->quit();
  }
};

struct Fixture {
  Fixture() {
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    bridge.containerDirectory = folder.filePath("container");
    counter.setIndigo(&bridge);
    bridge.start(false, false);
    indigo_set_log_level(INDIGO_LOG_ERROR);
    std::strcpy(device.name, "Bench Camera");
    device.version = INDIGO_VERSION_CURRENT;
    property = indigo_init_number_property(nullptr, device.name, "CCD_EXPOSURE", "Main", "Exposure", INDIGO_OK_STATE,
                                           INDIGO_RW_PERM, 1);
    indigo_init_number_item(property->items, "EXPOSURE", "Exposure", 0, 1e9, 1, 0);
    indigo_attach_device(&device);
    indigo_define_property(&device, property, nullptr);
    while (!bridge.devices.contains("Bench Camera"))
      QCoreApplication::processEvents();
  }

  // Runs the main thread's event loop until the controller has seen `target` updates.
  void serveUntil(long target) {
    QEventLoop loop;
    counter.target = target;
    counter.loop = &loop;
    if (counter.updates.load(std::memory_order_acquire) < target)
      loop.exec();
    counter.loop = nullptr;
  }

  void update(double value) {
    {
      indigo::property_lock guard(property);
      property->items[0].number.value = value;
    }
    indigo_update_property(&device, property, nullptr);
  }

  QTemporaryDir folder;
  INDIGO bridge;
  Counter counter;
  indigo_device device{};
  indigo_property *property = nullptr;
};

Fixture *fixture = nullptr;

void throughput(benchmark::State &state) {
  const long batch = state.range(0);
  for (auto _ : state) {
    long target = fixture->counter.updates + batch;
    std::thread driver([&] {
      for (long index = 0; index < batch; ++index)
        fixture->update(double(index));
    });
    fixture->serveUntil(target);
    driver.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(throughput)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void latency(benchmark::State &state) {
  const long count = state.range(0);
  std::vector<double> all;
  for (auto _ : state) {
    fixture->counter.latenciesMicroseconds.clear();
    fixture->counter.measuring = true;
    long target = fixture->counter.updates.load() + count;
    // One update at a time: the driver waits for each delivery before the next.
    std::thread driver([&] {
      for (long index = 0; index < count; ++index) {
        long before = fixture->counter.updates.load(std::memory_order_acquire);
        fixture->counter.sentAt = Clock::now().time_since_epoch().count();
        fixture->update(double(index));
        while (fixture->counter.updates.load(std::memory_order_acquire) == before)
          std::this_thread::yield();
      }
    });
    fixture->serveUntil(target);
    driver.join();
    fixture->counter.measuring = false;
    all.insert(all.end(), fixture->counter.latenciesMicroseconds.begin(), fixture->counter.latenciesMicroseconds.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["median_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(latency)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  fixture = new Fixture;
  benchmark::RunSpecifiedBenchmarks();
  delete fixture;
  benchmark::Shutdown();
  return 0;
}
