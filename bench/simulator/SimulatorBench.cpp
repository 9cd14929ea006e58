// Simulated camera speed: rendering a large frame, and encoding it.
#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
