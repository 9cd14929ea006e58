#include "FrameMemory.h"

#include <malloc.h>
#include <mutex>

namespace velmora::rendering {

void retainFrameMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without mapped chunks, big blocks are carved from the heap and reused after free;
    // the trim threshold bounds what stays reserved once frames are released.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  });
}

} // namespace velmora::rendering
