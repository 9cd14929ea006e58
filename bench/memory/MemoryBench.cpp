// The physical floor that frame-processing benchmarks compare against: copying a
// 6000x4000 16-bit frame between buffers that are already touched, and the cost of
// touching freshly allocated memory for the first time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
constexpr std::size_t FRAME_BYTES = 6000 * 4000 * sizeof(std::uint16_t);

void copyTouchedFrame(benchmark::State &state) {
  std::vector<std::uint8_t> source(FRAME_BYTES, 1), target(FRAME_BYTES, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), FRAME_BYTES);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}
BENCHMARK(copyTouchedFrame)->Unit(benchmark::kMillisecond);

void copyIntoFreshAllocation(benchmark::State &state) {
  std::vector<std::uint8_t> source(FRAME_BYTES, 1);
  for (auto _ : state) {
    auto *target = static_cast<std::uint8_t *>(std::malloc(FRAME_BYTES));
    std::memcpy(target, source.data(), FRAME_BYTES);
    benchmark::DoNotOptimize(target);
    std::free(target);
  }
  state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}
BENCHMARK(copyIntoFreshAllocation)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
