// Simulated camera speed: rendering a large frame, and encoding it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BusClient.h"
#include "indigo/indigo_bus.h"

#include "indigo/sim/image_writers.h"
#include "indigo/sim/sky_renderer.h"

using namespace velmora::sim;

namespace {

RenderParams big_frame() {
  RenderParams p;
  p.width = p.sensor_width = 6000;
  p.height = p.sensor_height = 4000;
  p.pixel_size_um = 3.76;
  p.focal_length_mm = 400;
  p.ra_hours = 5.59; // Orion's belt and sword: a rich field
  p.dec_deg = -3.0;
  p.exposure_s = 10;
  return p;
}

// The seed changes every iteration, so no two timed frames share one; the stars counter comes from
// the last frame rendered.
void BM_Render6000x4000(benchmark::State &state) {
  SkyRenderer r;
  RenderParams p = big_frame();
  std::vector<uint16_t> out;
  r.render(p, out); // catalogue load and first allocation are not part of a frame
  for (auto _ : state) {
    ++p.seed;
    r.render(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["stars"] = r.last_star_count();
}
BENCHMARK(BM_Render6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The frame is rendered once outside the loop, so only FITS encoding with one EXPTIME entry is
// timed.
void BM_EncodeFits6000x4000(benchmark::State &state) {
  SkyRenderer r;
  RenderParams p = big_frame();
  std::vector<uint16_t> out;
  r.render(p, out);
  ImageMeta m;
  m.add("EXPTIME", 10);
  for (auto _ : state) benchmark::DoNotOptimize(encode_fits({p.width, p.height, 16, out.data()}, m).data());
}
BENCHMARK(BM_EncodeFits6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// Frames of 1280 x 1024 streamed by the guider camera simulator through the bus to a client
// that only counts them.
void BM_Stream1280x1024(benchmark::State &state) {
  // Argument 0 streams RAW and 1 streams FITS. Each iteration streams 60 frames, and fps divides
  // frames by the time spent inside stream alone, leaving out driver loading and connecting.
  const char *format = state.range(0) == 0 ? "RAW" : "FITS";
  indigo_start();
  indigo_set_log_level(INDIGO_LOG_ERROR);
  indigo_driver_entry *driver = nullptr;
  if (indigo_load_driver("indigo_ccd_simulator", true, &driver) != INDIGO_OK) {
    state.SkipWithError("driver not found");
    indigo_stop();
    return;
  }
  {
    velmora::test::BusClient client("Bench client", {.keep_blobs = false});
    const std::string dev = "CCD Guider Simulator";
    client.connect(dev);
    client.switches(dev, "CCD_IMAGE_FORMAT", {{format, true}});
    const size_t per_round = 60;
    long total = 0;
    double seconds = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      client.stream(dev, per_round);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += long(per_round);
    }
    state.counters["fps"] = double(total) / seconds;
  }
  indigo_remove_driver(driver);
  indigo_stop();
}
BENCHMARK(BM_Stream1280x1024)->Arg(0)->Arg(1)->ArgName("fits")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
