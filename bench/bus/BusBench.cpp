// Number-property updates delivered through the bus to three attached clients.
// Each client reads the new value under the property lock, as a GUI mirror does.
// The figure to watch is items_per_second (= updates per second); the target is 500k/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>

#include "indigo/indigo_bus.h"

namespace {

// One bus client per subscriber; client_context points back to this wrapper so the callback finds
// its counter.
struct Client {
  indigo_client client{};
  std::atomic<long> seen{0};
  double last = 0;
};

indigo_result on_update(indigo_client *c, indigo_device *, indigo_property *property, const char *) {
  auto *self = static_cast<Client *>(c->client_context);
  double value = indigo::number_value(property, property->items);
  benchmark::DoNotOptimize(value);
  // Relaxed ordering is enough: the count is only a tally, not a signal to other threads.
  self->seen.fetch_add(1, std::memory_order_relaxed);
  return INDIGO_OK;
}

struct Setup {
  indigo_device device{};
  Client clients[3];
  // Eight properties so concurrent benchmark threads can each update a different one.
  indigo_property *properties[8] = {};
  Setup() {
    indigo_set_log_level(INDIGO_LOG_ERROR);
    strcpy(device.name, "Bench Focuser");
    indigo_attach_device(&device);
    for (int i = 0; i < 8; i++) {
      properties[i] = indigo_init_number_property(nullptr, device.name, ("POSITION_" + std::to_string(i)).c_str(),
                                                  "Main", "Position", INDIGO_OK_STATE, INDIGO_RO_PERM, 1);
      indigo_init_number_item(properties[i]->items, "POSITION", "Position", 0, 1e9, 1, 0);
      indigo_define_property(&device, properties[i], nullptr);
    }
    for (int i = 0; i < 3; i++) {
      Client &c = clients[i];
      snprintf(c.client.name, sizeof c.client.name, "bench client %d", i);
      c.client.client_context = &c;
      c.client.update_property = on_update;
      indigo_attach_client(&c.client);
    }
  }
};

Setup &setup() {
  // Built once on first use and never freed, so both registrations below share the same device and
  // clients.
  static Setup *s = new Setup;
  return *s;
}

void BM_NumberUpdateToThreeClients(benchmark::State &state) {
  Setup &s = setup();
  // With two threads, indexes 0 and 1 pick different properties and do not share a lock.
  indigo_property *property = s.properties[state.thread_index() % 8];
  double value = 0;
  for (auto _ : state) {
    {
      // The lock covers only the write; the update is sent after it is released.
      indigo::property_lock guard(property);
      property->items[0].number.value = ++value;
    }
    indigo_update_property(&s.device, property, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  // Each update reaches three clients, so deliveries are three times the iterations.
  state.counters["deliveries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 3, benchmark::Counter::kIsRate);
}
// Five repetitions, reporting only their aggregates.
BENCHMARK(BM_NumberUpdateToThreeClients)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NumberUpdateToThreeClients)->Threads(2)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
