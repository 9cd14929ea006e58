// Display rendering and the image road on one 6000x4000 16-bit frame, against the
// physical floor (one copy of the frame). Run with --benchmark_repetitions=5: the
// table printed at the end compares medians of the same run. The CPU column is the
// process's CPU time (all threads), the first column wall time.
//
//   bench_render --write-fits=FILE [--bayer]   writes the benchmark frame for other tools
#include "Image.h"
#include "rendering/FrameMemory.h"
#include "rendering/RenderKernels.h"

#include "TestFrames.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace velmora::rendering;

namespace {

constexpr int WIDTH = 6000, HEIGHT = 4000;
constexpr int LARGE_WIDTH = 9576, LARGE_HEIGHT = 6388; // 61 megapixels

const velmora::test::Samples &frame() {
  static const velmora::test::Samples samples = velmora::test::noisySky(WIDTH, HEIGHT);
  return samples;
}

QByteArray fitsOf(const velmora::test::Samples &samples, int width, int height, bool bayer) {
  return velmora::test::toByteArray(velmora::test::fitsBytes(samples, width, height, bayer ? "RGGB" : ""));
}

void memoryCopyOfFrame(benchmark::State &state) {
  const auto &source = frame();
  std::vector<std::uint16_t> target(source.size(), 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size() * 2);
    benchmark::ClobberMemory();
  }
}

void renderInto(benchmark::State &state, int debayer, float redCoef, float blueCoef) {
  // Bitmap and picture in frame memory, kept across renders, as an image keeps them.
  auto samples = allocateFrameBuffer(frame().size() * 2);
  std::memcpy(samples.get(), frame().data(), frame().size() * 2);
  auto rgb = allocateFrameBuffer(displayBufferSize(WIDTH, HEIGHT));
  std::memset(rgb.get(), 1, displayBufferSize(WIDTH, HEIGHT));
  RenderInput input;
  input.samples = samples.get();
  input.width = WIDTH;
  input.height = HEIGHT;
  input.bitsPerPixel = 16;
  input.blackPoint = 1600;
  input.whitePoint = 2400;
  input.debayerCode = debayer;
  input.redCoef = redCoef;
  input.blueCoef = blueCoef;
  for (auto _ : state) {
    renderBitmap(input, rgb.get());
    benchmark::ClobberMemory();
  }
}

void stretchMonochrome(benchmark::State &state) { renderInto(state, COLOR_FILTER_NONE, 0, 0); }
void debayerBalanceStretch(benchmark::State &state) { renderInto(state, COLOR_FILTER_RGGB, 0.8f, 1.3f); }

void statisticsAndHistogram(benchmark::State &state) {
  Image image(fitsOf(frame(), WIDTH, HEIGHT, false), ".fits");
  if (image.size == 0)
    return state.SkipWithError("the frame does not decode");
  for (auto _ : state) {
    image.cachedHistogram = QImage();
    benchmark::DoNotOptimize(image.histogram());
  }
}

// Bytes in memory -> Image (decode, statistics, automatic points) -> display picture,
// the path of every frame a camera delivers and every file opened.
void road(benchmark::State &state, const QByteArray &fits) {
  for (auto _ : state) {
    Image image(fits, ".fits");
    if (image.size == 0)
      return state.SkipWithError("the frame does not decode");
    image.histogram();
    image._blackPoint = image.autoBlackPoint;
    image._whitePoint = image.autoWhitePoint;
    image.cached = QImage();
    benchmark::DoNotOptimize(image.displayImage());
  }
}

void wholeRoadMonochrome(benchmark::State &state) { road(state, fitsOf(frame(), WIDTH, HEIGHT, false)); }
void wholeRoadBayer(benchmark::State &state) { road(state, fitsOf(frame(), WIDTH, HEIGHT, true)); }
void wholeRoadBayer61Megapixels(benchmark::State &state) {
  road(state, fitsOf(velmora::test::noisySky(LARGE_WIDTH, LARGE_HEIGHT), LARGE_WIDTH, LARGE_HEIGHT, true));
}

#define FRAME_BENCHMARK(name)                                                                                          \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
FRAME_BENCHMARK(memoryCopyOfFrame);
FRAME_BENCHMARK(statisticsAndHistogram);
FRAME_BENCHMARK(stretchMonochrome);
FRAME_BENCHMARK(debayerBalanceStretch);
FRAME_BENCHMARK(wholeRoadMonochrome);
FRAME_BENCHMARK(wholeRoadBayer);
FRAME_BENCHMARK(wholeRoadBayer61Megapixels);

// Console output plus, at the end, each benchmark's median against the memory copy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred)
        continue;
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      else if (run.run_type == Run::RT_Iteration)
        single_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto &times = medians_.empty() ? single_ : medians_;
    std::printf("\n%-28s %10s %10s %8s\n", medians_.empty() ? "(one run)" : "(medians)", "wall ms", "cpu ms",
                "x copy");
    double floor = times.count("memoryCopyOfFrame") ? times["memoryCopyOfFrame"].first : 0;
    for (auto &[name, t] : times)
      std::printf("%-28s %10.2f %10.2f %8.2f\n", name.c_str(), t.first, t.second, floor ? t.first / floor : 0);
    if (floor && times.count("statisticsAndHistogram") && times.count("stretchMonochrome"))
      std::printf("%-28s %10.2f %10s %8.2f\n", "statistics + mono stretch",
                  times["statisticsAndHistogram"].first + times["stretchMonochrome"].first, "",
                  (times["statisticsAndHistogram"].first + times["stretchMonochrome"].first) / floor);
  }

private:
  std::map<std::string, std::pair<double, double>> medians_, single_;
};

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--write-fits=", 0) == 0) {
      bool bayer = i + 1 < argc && std::string(argv[i + 1]) == "--bayer";
      QByteArray fits = fitsOf(frame(), WIDTH, HEIGHT, bayer);
      std::ofstream(argument.substr(13), std::ios::binary).write(fits.constData(), fits.size());
      return 0;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv); // the histogram picture takes the palette's text colour
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
