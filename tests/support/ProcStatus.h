#pragma once
// Figures of this process from /proc/self/status, for probes and benchmarks that measure memory
// and threads.
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::test {

// The number of a field of /proc/self/status as written (kB for the Vm* fields, a plain count for
// Threads); -1 when the field is missing.
inline long procStatus(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::atol(line.c_str() + prefix.size());
  return -1;
}

} // namespace velmora::test
