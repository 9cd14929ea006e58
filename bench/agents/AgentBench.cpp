// What the imager agent's mirroring costs: frames streamed by the guider camera simulator,
// counted at the camera's own CCD_IMAGE (arg 0) and at the agent's copy (arg 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BusClient.h"
#include "indigo/indigo_bus.h"

namespace {

const char *kCamera = "CCD Guider Simulator";
const char *kAgent = "Imager Agent";

void BM_StreamThroughAgent(benchmark::State &state) {
  // Arg 0 streams the camera directly; arg 1 selects the camera in the agent and streams the
  // agent's mirrored copy.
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
  {
    velmora::test::BusClient client("Bench client", {.keep_blobs = false});
    if (through_agent) {
      velmora::test::BusClient::Property list;
      // The agent lists the camera only once it has appeared on the bus, so selection waits for
      // it; streaming then waits for the agent to show CCD_STREAMING.
      client.until([&] { return client.get(kAgent, "FILTER_CCD_LIST", list) && list.items.count(kCamera); });
      client.switches(kAgent, "FILTER_CCD_LIST", {{kCamera, true}});
      client.wait_has(kAgent, "CCD_STREAMING");
    } else {
      client.connect(kCamera);
    }
    const std::string target = through_agent ? kAgent : kCamera;
    // RAW is set on whichever device is streamed, so both args move the same frame format.
    client.switches(target, "CCD_IMAGE_FORMAT", {{"RAW", true}});
    const size_t per_round = 60;
    long total = 0;
    double seconds = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      client.stream(target, per_round);
      // Only the stream calls are timed, so fps leaves out connection and setup.
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += long(per_round);
    }
    state.counters["fps"] = double(total) / seconds;
  }
  // The client's scope has closed by here, so it is gone before the drivers are removed.
  indigo_remove_driver(camera);
  indigo_remove_driver(agent);
  indigo_stop();
}
BENCHMARK(BM_StreamThroughAgent)->Arg(0)->Arg(1)->ArgName("agent")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
