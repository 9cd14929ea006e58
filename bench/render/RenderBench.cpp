// Display rendering and the image road on one 6000x4000 16-bit frame, against the
// physical floor (one copy of the frame). Run with --benchmark_repetitions=5: the
// ratios printed at the end are between medians of the same run.
#include "rendering/RenderKernels.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace velmora::rendering;

namespace {

constexpr int WIDTH = 6000, HEIGHT = 4000;
constexpr std::size_t PIXELS = std::size_t(WIDTH) * HEIGHT;

// Sky background with noise and some saturated stars, the value spread of a real frame.
const std::vector<std::uint16_t> &frame() {
  static const std::vector<std::uint16_t> samples = [] {
    std::vector<std::uint16_t> s(PIXELS);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < PIXELS; ++i) {
      state = state * 1664525u + 1013904223u;
      s[i] = static_cast<std::uint16_t>(1500 + ((state >> 16) & 1023));
      if ((state & 0xFFFFF) == 0)
        s[i] = 65535;
    }
    return s;
  }();
  return samples;
}

void memoryCopyOfFrame(benchmark::State &state) {
  const auto &source = frame();
  std::vector<std::uint16_t> target(PIXELS, 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), PIXELS * 2);
    benchmark::ClobberMemory();
  }
}

void renderInto(benchmark::State &state, int debayer, float redCoef, float blueCoef) {
  std::vector<std::uint8_t> rgb(displayBufferSize(WIDTH, HEIGHT), 1); // kept, as the image keeps it
  RenderInput input;
  input.samples = frame().data();
  input.width = WIDTH;
  input.height = HEIGHT;
  input.bitsPerPixel = 16;
  input.blackPoint = 1600;
  input.whitePoint = 2400;
  input.debayerCode = debayer;
  input.redCoef = redCoef;
  input.blueCoef = blueCoef;
  for (auto _ : state) {
    renderBitmap(input, rgb.data());
    benchmark::ClobberMemory();
  }
}

void stretchMonochrome(benchmark::State &state) { renderInto(state, COLOR_FILTER_NONE, 0, 0); }
void debayerBalanceStretch(benchmark::State &state) { renderInto(state, COLOR_FILTER_RGGB, 0.8f, 1.3f); }

BENCHMARK(memoryCopyOfFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(stretchMonochrome)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(debayerBalanceStretch)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Console output plus, at the end, each benchmark's median against the memory copy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration && !medians_.count(name + "#agg"))
        single_[name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto &times = medians_.empty() ? single_ : medians_;
    auto floor = times.find("memoryCopyOfFrame");
    if (floor == times.end())
      return;
    std::printf("\n%-28s %12s %10s\n", medians_.empty() ? "benchmark (one run)" : "benchmark (median)", "ms",
                "x copy");
    for (auto &[name, ms] : times)
      std::printf("%-28s %12.2f %10.2f\n", name.c_str(), ms, ms / floor->second);
  }

private:
  std::map<std::string, double> medians_, single_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
