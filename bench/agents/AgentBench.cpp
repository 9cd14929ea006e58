// What the imager agent's mirroring costs: frames streamed by the guider camera simulator,
// counted at the camera's own CCD_IMAGE (arg 0) and at the agent's copy (arg 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "indigo/indigo_bus.h"

namespace {

const char *kCamera = "CCD Guider Simulator";
const char *kAgent = "Imager Agent";

struct Watcher {
  indigo_client client{};
  std::mutex mutex;
  std::condition_variable cv;
  std::string counted;  // device whose CCD_IMAGE frames are counted
  long frames = 0;
  bool camera_connected = false, agent_has_exposure = false, listed = false;

  Watcher() {
    std::strcpy(client.name, "Bench client");
    client.client_context = this;
    client.define_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) { return self(c)->seen(p); };
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) { return self(c)->seen(p); };
  }
  static Watcher *self(indigo_client *c) { return static_cast<Watcher *>(c->client_context); }
  indigo_result seen(indigo_property *p) {
    std::lock_guard g(mutex);
    indigo::property_lock pl(p);
    if (!std::strcmp(p->device, kCamera) && !std::strcmp(p->name, "CONNECTION"))
      camera_connected = p->state == INDIGO_OK_STATE && p->items[0].sw.value;
    if (!std::strcmp(p->device, kAgent) && !std::strcmp(p->name, "CCD_STREAMING")) agent_has_exposure = true;
    if (!std::strcmp(p->device, kAgent) && !std::strcmp(p->name, "FILTER_CCD_LIST"))
      for (int i = 0; i < p->count; ++i) listed = listed || !std::strcmp(p->items[i].name, kCamera);
    if (counted == p->device && !std::strcmp(p->name, "CCD_IMAGE") && p->state == INDIGO_OK_STATE &&
        p->items[0].blob.value && p->items[0].blob.size > 0)
      ++frames;
    cv.notify_all();
    return INDIGO_OK;
  }
  template <typename Pred>
  void wait(Pred pred) {
    std::unique_lock lk(mutex);
    cv.wait(lk, pred);
  }
};

void BM_StreamThroughAgent(benchmark::State &state) {
  const bool through_agent = state.range(0) == 1;
  indigo_start();
  indigo_set_log_level(INDIGO_LOG_ERROR);
  indigo_driver_entry *camera = nullptr, *agent = nullptr;
  if (indigo_load_driver("indigo_ccd_simulator", true, &camera) != INDIGO_OK ||
      indigo_load_driver("indigo_agent_imager", true, &agent) != INDIGO_OK) {
    state.SkipWithError("drivers not found");
    indigo_stop();
    return;
  }
  Watcher w;
  w.counted = through_agent ? kAgent : kCamera;
  indigo_attach_client(&w.client);
  indigo_enumerate_properties(&w.client, nullptr);
  const bool yes[] = {true};
  if (through_agent) {
    w.wait([&] { return w.listed; });
    const char *item[] = {kCamera};
    indigo_change_switch_property(&w.client, kAgent, "FILTER_CCD_LIST", 1, item, yes);
    w.wait([&] { return w.agent_has_exposure; });
  } else {
    const char *item[] = {"CONNECTED"};
    indigo_change_switch_property(&w.client, kCamera, "CONNECTION", 1, item, yes);
    w.wait([&] { return w.camera_connected; });
  }
  const char *target = through_agent ? kAgent : kCamera;
  const char *raw[] = {"RAW"};
  indigo_change_switch_property(&w.client, target, "CCD_IMAGE_FORMAT", 1, raw, yes);
  const long per_round = 60;
  const char *items[] = {"EXPOSURE", "COUNT"};
  double values[] = {0, double(per_round)};
  long total = 0;
  double seconds = 0;
  for (auto _ : state) {
    long start;
    {
      std::lock_guard g(w.mutex);
      start = w.frames;
    }
    auto t0 = std::chrono::steady_clock::now();
    indigo_change_number_property(&w.client, target, "CCD_STREAMING", 2, items, values);
    w.wait([&] { return w.frames >= start + per_round; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += per_round;
  }
  state.counters["fps"] = double(total) / seconds;
  indigo_detach_client(&w.client);
  indigo_remove_driver(camera);
  indigo_remove_driver(agent);
  indigo_stop();
}
BENCHMARK(BM_StreamThroughAgent)->Arg(0)->Arg(1)->ArgName("agent")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
