// The inner-row kernels of the colour reconstruction built for AVX2; chosen at run
// time when the processor has it.
#if defined(__x86_64__)
#define VELMORA_ROW_KERNELS_NAMESPACE avx2
#include "BayerRowKernels.h"

namespace velmora::rendering {

void innerRowAvx2(int evenPhase, const std::uint8_t *up, const std::uint8_t *row, const std::uint8_t *down, int width,
                  std::uint16_t *planes, const std::uint32_t *const *tables, std::uint8_t *out) {
  avx2::innerRow(evenPhase, up, row, down, width, planes, tables, out);
}

void innerRowAvx2(int evenPhase, const std::uint16_t *up, const std::uint16_t *row, const std::uint16_t *down,
                  int width, std::uint16_t *planes, const std::uint32_t *const *tables, std::uint8_t *out) {
  avx2::innerRow(evenPhase, up, row, down, width, planes, tables, out);
}

} // namespace velmora::rendering
#endif
