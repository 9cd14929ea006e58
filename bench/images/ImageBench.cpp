// Decoding a 6000x4000 16-bit frame from memory into an Image (statistics included, as
// construction computes them), as FITS and as INDIGO RAW, next to CFITSIO's own read of
// the same pixels and one copy of the frame. Run with --benchmark_repetitions=5.
//
//   bench_images --write-fits=FILE   writes the benchmark frame for other tools
#include "Image.h"

#include "TestFrames.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 6000, HEIGHT = 4000;

const velmora::test::Samples &frame() {
  static const velmora::test::Samples samples = velmora::test::noisySky(WIDTH, HEIGHT);
  return samples;
}

QByteArray encoded(bool fits) {
  using namespace velmora::test;
  return toByteArray(fits ? fitsBytes(frame(), WIDTH, HEIGHT) : rawBytes(frame(), WIDTH, HEIGHT));
}

void constructFits16(benchmark::State &state) {
  const QByteArray bytes = encoded(true);
  for (auto _ : state) {
    Image image(bytes, QStringLiteral(".fits"));
    benchmark::DoNotOptimize(image.median);
  }
}

void constructRaw2(benchmark::State &state) {
  const QByteArray bytes = encoded(false);
  for (auto _ : state) {
    Image image(bytes, QStringLiteral(".raw"));
    benchmark::DoNotOptimize(image.median);
  }
}

void statisticsOnly(benchmark::State &state) {
  Image image(encoded(false), QStringLiteral(".raw"));
  for (auto _ : state) {
    image.cachedHistogram = QImage();
    benchmark::DoNotOptimize(image.histogram());
  }
}

// CFITSIO reading the same pixels as unsigned 16-bit into a buffer that is kept.
void cfitsioReadPixels(benchmark::State &state) {
  const QByteArray bytes = encoded(true);
  std::vector<std::uint16_t> target(std::size_t(WIDTH) * HEIGHT, 1);
  for (auto _ : state) {
    fitsfile *file = nullptr;
    int status = 0, anyNull = 0;
    void *memory = const_cast<char *>(bytes.constData());
    size_t size = size_t(bytes.size());
    fits_open_memfile(&file, "", READONLY, &memory, &size, 0, nullptr, &status);
    long first[2] = {1, 1};
    fits_read_pix(file, TUSHORT, first, long(target.size()), nullptr, target.data(), &anyNull, &status);
    fits_close_file(file, &status);
    benchmark::DoNotOptimize(target.data());
  }
}

void memoryCopyOfFrame(benchmark::State &state) {
  const auto &source = frame();
  std::vector<std::uint16_t> target(source.size(), 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size() * 2);
    benchmark::ClobberMemory();
  }
}

} // namespace

BENCHMARK(constructFits16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(constructRaw2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(statisticsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cfitsioReadPixels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memoryCopyOfFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--write-fits=", 0) == 0) {
      const QByteArray fits = encoded(true);
      std::ofstream(argument.substr(13), std::ios::binary).write(fits.constData(), fits.size());
      return 0;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv); // the histogram picture takes the palette's colour
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
