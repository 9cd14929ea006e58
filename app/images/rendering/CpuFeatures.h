// Instruction sets chosen at run time; private to the rendering sources.
#pragma once

namespace velmora::rendering {

inline bool haveAvx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

} // namespace velmora::rendering
