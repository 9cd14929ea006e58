// Decoding a 6000x4000 16-bit frame from memory into an Image (statistics included, as
// construction computes them), as FITS and as INDIGO RAW, next to CFITSIO's own read of
// the same pixels and one copy of the frame. Run with --benchmark_repetitions=5.
//
//   bench_images --write-fits=FILE   writes the benchmark frame for other tools
#include "Image.h"

#include <indigo/sim/image_writers.h>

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

// Sky background with noise and a few saturated stars.
const std::vector<std::uint16_t> &frame() {
  static const std::vector<std::uint16_t> samples = [] {
    std::vector<std::uint16_t> s(std::size_t(WIDTH) * HEIGHT);
    std::uint32_t state = 12345;
    for (auto &v : s) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<std::uint16_t>(1500 + ((state >> 16) & 1023));
      if ((state & 0xFFFFF) == 0)
        v = 65535;
    }
    return s;
  }();
  return samples;
}

QByteArray encoded(bool fits) {
  velmora::sim::Frame f;
  f.width = WIDTH;
  f.height = HEIGHT;
  f.data = frame().data();
  const auto bytes = fits ? velmora::sim::encode_fits(f, {}) : velmora::sim::encode_raw(f, {});
  return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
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
