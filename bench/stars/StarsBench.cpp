// Star measurement and apparent places at full scale: a 24 MP simulated frame, and one
// recomputation of every catalogue place.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "SimulatedSky.h"
#include "indigo/indigo_cat_data.h"
#include "indigo/indigo_novas.h"
#include "indigo/indigo_raw_utils.h"

namespace {

// Frame size of 6000 by 4000 pixels; the same constants go to the simulated sky and to every call
// that reads its pixels.
constexpr int kWidth = 6000, kHeight = 4000;

// CPU time of all threads: the machine is shared, so wall time alone says little.
double process_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are folded into milliseconds: 2 s and 500000000 ns give 2500 ms.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The simulated frame and its star list are built on the first call and kept in a function-local
// static. Every benchmark calls this before its loop, so the build is never timed.
const velmora::test::SimSky &sky() {
  static const auto s = velmora::test::simulated_sky(kWidth, kHeight, 3000);
  return s;
}

void BM_CatalogueFirstLoad(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(indigo_get_star_data());
    benchmark::DoNotOptimize(indigo_get_dso_data());
  }
}
// One iteration and one repetition, so the figure is a single call of each catalogue getter.
BENCHMARK(BM_CatalogueFirstLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

// Selection digest (radius 10) plus profile (radius 12) of one star, per star.
void BM_DigestAndPsfPerStar(benchmark::State &state) {
  const auto &s = sky();
  size_t k = 0;
  for (auto _ : state) {
    // The star index wraps with the modulo, so with N stars pass N+1 measures the first star
    // again.
    const auto &star = s.stars[k++ % s.stars.size()];
    // The centre is rounded to whole pixels and passed to the digest by address, so the profile
    // call uses whatever values the digest leaves in x and y.
    double x = std::round(star.x), y = std::round(star.y), fwhm, hfd, peak;
    indigo_frame_digest digest;
    benchmark::DoNotOptimize(indigo_selection_frame_digest(INDIGO_RAW_MONO16, s.pixels.data(), &x, &y, 10, kWidth, kHeight, &digest));
    benchmark::DoNotOptimize(indigo_selection_psf(INDIGO_RAW_MONO16, s.pixels.data(), x, y, 12, kWidth, kHeight, &fwhm, &hfd, &peak));
  }
}
BENCHMARK(BM_DigestAndPsfPerStar)->Unit(benchmark::kMicrosecond);

void BM_FindStars24MP(benchmark::State &state) {
  const auto &s = sky();
  // Room for at most 4000 detections; count reports how many the last pass stored.
  std::vector<indigo_star_detection> stars(4000);
  int count = 0;
  // Process CPU is sampled around the loop and divided by the iterations, giving CPU per pass
  // summed over every thread, beside the wall time the benchmark reports.
  const double cpu = process_cpu_ms();
  for (auto _ : state)
    indigo_find_stars(INDIGO_RAW_MONO16, s.pixels.data(), kWidth, kHeight, int(stars.size()), stars.data(), &count);
  state.counters["stars"] = count;
  state.counters["all_threads_cpu_ms"] = (process_cpu_ms() - cpu) / double(state.iterations());
}
BENCHMARK(BM_FindStars24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<indigo_catalogue_place> catalogue_places() {
  std::vector<indigo_catalogue_place> in;
  // The star table ends at the first entry whose hip is zero, and the DSO table at the first whose
  // id tests false. Deep-sky objects get zero proper motion, parallax and radial velocity.
  for (const indigo_star_entry *s = indigo_get_star_data(); s->hip; s++)
    in.push_back({s->ra, s->dec, s->pmra, s->pmdec, s->parallax, s->rv});
  for (const indigo_dso_entry *d = indigo_get_dso_data(); d->id; d++) in.push_back({d->ra, d->dec, 0, 0, 0, 0});
  return in;
}

// A new second per pass, so the per-time matrices are rebuilt as in a live map.
void BM_AllCataloguePlacesBatch(benchmark::State &state) {
  const auto in = catalogue_places();
  std::vector<indigo_apparent_place> out(in.size());
  time_t t = 1797105600;
  const double cpu = process_cpu_ms();
  // One batch call per pass converts every object, with the same site arguments as the single-call
  // benchmark below, so the two figures compare.
  for (auto _ : state) indigo_topo_places(t++, 48.15, 17.11, 150, int(in.size()), in.data(), out.data());
  state.counters["objects"] = double(in.size());
  state.counters["all_threads_cpu_ms"] = (process_cpu_ms() - cpu) / double(state.iterations());
}
BENCHMARK(BM_AllCataloguePlacesBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-object calls a map makes, on one thread.
void BM_AllCataloguePlacesSingleCalls(benchmark::State &state) {
  const auto in = catalogue_places();
  time_t t = 1797105600;
  for (auto _ : state) {
    // Each pass moves on one second. Each object's ra and dec are updated in place to its
    // topocentric place and then turned into altitude and azimuth.
    t++;
    for (const auto &p : in) {
      double ra = p.ra, dec = p.dec, alt, az;
      indigo_topo_star_at(t, 48.15, 17.11, 150, p.pmra, p.pmdec, p.parallax, p.rv, &ra, &dec);
      indigo_eq2hor(&t, 48.15, 17.11, 150, ra, dec, &alt, &az);
      benchmark::DoNotOptimize(alt);
    }
  }
}
BENCHMARK(BM_AllCataloguePlacesSingleCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanetPlace(benchmark::State &state) {
  time_t t = 1797105600;
  for (auto _ : state) {
    double a, b, c, d;
    // The Moon's place for a new second each pass; the four outputs are discarded.
    indigo_topo_planet_at(t++, 48.15, 17.11, 150, INDIGO_MOON, &a, &b, &c, &d);
  }
}
BENCHMARK(BM_PlanetPlace)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
