#include "FrameMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_FRAME_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_FRAME_HEAP_ONLY 1
#endif
#endif

namespace velmora::rendering {
namespace {

constexpr std::size_t LARGE_PAGE = std::size_t(2) << 20;
// Smaller buffers come from the heap: most of a large page would go unused.
constexpr std::size_t SMALLEST_MAPPED = std::size_t(4) << 20;
constexpr std::size_t MiB = std::size_t(1) << 20;
// Released blocks beyond the limit go back to the system, oldest first.
std::atomic<std::size_t> keptLimit{0}; // 0 until first used: the machine's default
constexpr std::align_val_t ALIGNMENT{64};

struct Block {
  void *address;
  std::size_t size;
};

void *mapBlock(std::size_t size) {
  // Over-allocate by one page and trim, so the block starts on a large-page boundary.
  const std::size_t mapped = size + LARGE_PAGE;
  void *start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED)
    throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = (first + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  if (aligned > first)
    munmap(start, aligned - first);
  if (const std::size_t tail = first + mapped - (aligned + size))
    munmap(reinterpret_cast<void *>(aligned + size), tail);
  void *block = reinterpret_cast<void *>(aligned);
  madvise(block, size, MADV_HUGEPAGE); // a hint: without it the block has small pages
  return block;
}

// Free heap kept under a bound: a quarter of it (the frames' own buffers are the kept blocks;
// the heap serves the input bytes and smaller pieces).
std::size_t heapKept(std::size_t bound) { return std::min<std::size_t>(bound / 4, INT_MAX); }

// Big blocks (a frame's input bytes) come from the heap and are reused after free, unless the
// heap may keep less than two such frames: then they are mapped and go back when freed.
void applyHeapBound(std::size_t bound) {
  const std::size_t heap = heapKept(bound);
  if (heap >= (std::size_t(128) << 20)) {
    mallopt(M_MMAP_MAX, 0);
  } else {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_MMAP_MAX, 1 << 16);
  }
  mallopt(M_TRIM_THRESHOLD, int(heap));
}

class KeptBlocks {
public:
  // The smallest kept block of at least `size` bytes and at most a quarter more.
  void *take(std::size_t size) {
    std::lock_guard lock(mutex_);
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it)
      if (it->size >= size && it->size - size <= size / 4 && (best == blocks_.end() || it->size < best->size))
        best = it;
    if (best == blocks_.end())
      return nullptr;
    void *address = best->address;
    bytes_ -= best->size;
    blocks_.erase(best);
    return address;
  }

  void give(Block block) {
    std::vector<Block> released;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(block);
      bytes_ += block.size;
      while (bytes_ > retainedMemoryLimit()) {
        released.push_back(blocks_.front());
        bytes_ -= blocks_.front().size;
        blocks_.erase(blocks_.begin());
      }
    }
    for (const Block &old : released)
      munmap(old.address, old.size);
  }

  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Gives back the oldest blocks until at most `limit` bytes are kept.
  void trim(std::size_t limit) {
    std::vector<Block> released;
    {
      std::lock_guard lock(mutex_);
      while (bytes_ > limit && !blocks_.empty()) {
        released.push_back(blocks_.front());
        bytes_ -= blocks_.front().size;
        blocks_.erase(blocks_.begin());
      }
    }
    for (const Block &old : released)
      munmap(old.address, old.size);
  }

private:
  std::mutex mutex_;
  std::vector<Block> blocks_; // oldest first
  std::size_t bytes_ = 0;
};

// Never destroyed: pictures handed out may be released during the process's exit.
KeptBlocks &keptBlocks() {
  static KeptBlocks *blocks = new KeptBlocks;
  return *blocks;
}

} // namespace

void retainFrameMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Big blocks are carved from the heap and reused after free (unless the bound is small);
    // the trim threshold bounds what stays reserved once frames are released.
    applyHeapBound(retainedMemoryLimit());
  });
}

std::size_t defaultRetainedMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t machine = pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0;
  return std::clamp(machine / 8, 128 * MiB, 1024 * MiB);
}

std::size_t retainedMemoryLimit() {
  std::size_t limit = keptLimit.load();
  if (limit == 0) {
    std::size_t unset = 0;
    keptLimit.compare_exchange_strong(unset, defaultRetainedMemoryLimit());
    limit = keptLimit.load();
  }
  return limit;
}

void setRetainedMemoryLimit(std::size_t bytes) {
  keptLimit = std::max<std::size_t>(bytes, 1);
  keptBlocks().trim(bytes);
  // Free heap above the threshold goes back to the system as it is freed; what is free now, at once.
  applyHeapBound(bytes);
  malloc_trim(heapKept(bytes));
}

std::shared_ptr<std::uint8_t[]> allocateFrameBuffer(std::size_t bytes) {
  if (bytes == 0)
    return nullptr;
#if !defined(VELMORA_FRAME_HEAP_ONLY)
  if (bytes >= SMALLEST_MAPPED) {
    const std::size_t size = (bytes + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    void *block = keptBlocks().take(size);
    if (!block)
      block = mapBlock(size);
    return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t *>(block),
                                          [size](std::uint8_t *address) { keptBlocks().give({address, size}); });
  }
#endif
  // Heap blocks (always under the address sanitizer, which then checks their bounds).
  auto *block = static_cast<std::uint8_t *>(::operator new[](bytes, ALIGNMENT));
  return std::shared_ptr<std::uint8_t[]>(block, [](std::uint8_t *address) { ::operator delete[](address, ALIGNMENT); });
}

std::size_t keptFrameMemory() { return keptBlocks().bytes(); }

} // namespace velmora::rendering
