// Simulated camera speed: rendering a large frame, and encoding it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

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

// A client that only counts the frames reaching it (and touches each one).
struct FrameCounter {
  indigo_client client{};
  std::mutex mutex;
  std::condition_variable cv;
  long frames = 0;
  bool connected = false;
  uint64_t checksum = 0;

  FrameCounter() {
    std::strcpy(client.name, "Bench client");
    client.client_context = this;
    client.define_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
      return self(c)->seen(p);
    };
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
      return self(c)->seen(p);
    };
  }
  static FrameCounter *self(indigo_client *c) { return static_cast<FrameCounter *>(c->client_context); }
  indigo_result seen(indigo_property *p) {
    std::lock_guard g(mutex);
    if (!std::strcmp(p->name, "CONNECTION")) {
      indigo::property_lock pl(p);
      connected = p->state == INDIGO_OK_STATE && p->items[0].sw.value;
    }
    if (!std::strcmp(p->name, "CCD_IMAGE") && p->state == INDIGO_OK_STATE) {
      indigo::property_lock pl(p);
      if (p->items[0].blob.value && p->items[0].blob.size > 4096) {
        auto *b = static_cast<const uint8_t *>(p->items[0].blob.value);
        checksum += b[4096] + b[p->items[0].blob.size - 1];
        ++frames;
      }
    }
    cv.notify_all();
    return INDIGO_OK;
  }
};

// Frames of 1280 x 1024 streamed by the guider camera simulator through the bus to a client.
void BM_Stream1280x1024(benchmark::State &state) {
  const char *format = state.range(0) == 0 ? "RAW" : "FITS";
  indigo_start();
  indigo_set_log_level(INDIGO_LOG_ERROR);
  indigo_driver_entry *driver = nullptr;
  if (indigo_load_driver("indigo_ccd_simulator", true, &driver) != INDIGO_OK) {
    state.SkipWithError("driver not found");
    indigo_stop();
    return;
  }
  FrameCounter counter;
  indigo_attach_client(&counter.client);
  indigo_enumerate_properties(&counter.client, nullptr);
  const char *dev = "CCD Guider Simulator";
  const char *on[] = {"CONNECTED"};
  bool yes[] = {true};
  indigo_change_switch_property(&counter.client, dev, "CONNECTION", 1, on, yes);
  {
    std::unique_lock lk(counter.mutex);
    counter.cv.wait(lk, [&] { return counter.connected; });
  }
  const char *fmt[] = {format};
  indigo_change_switch_property(&counter.client, dev, "CCD_IMAGE_FORMAT", 1, fmt, yes);
  const long per_round = 60;
  const char *items[] = {"EXPOSURE", "COUNT"};
  double values[] = {0, double(per_round)};
  long total = 0;
  double seconds = 0;
  for (auto _ : state) {
    long start;
    {
      std::lock_guard g(counter.mutex);
      start = counter.frames;
    }
    auto t0 = std::chrono::steady_clock::now();
    indigo_change_number_property(&counter.client, dev, "CCD_STREAMING", 2, items, values);
    std::unique_lock lk(counter.mutex);
    counter.cv.wait(lk, [&] { return counter.frames >= start + per_round; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += per_round;
  }
  state.counters["fps"] = double(total) / seconds;
  indigo_detach_client(&counter.client);
  indigo_remove_driver(driver);
  indigo_stop();
}
BENCHMARK(BM_Stream1280x1024)->Arg(0)->Arg(1)->ArgName("fits")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
