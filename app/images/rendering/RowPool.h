// Splits per-row work of large frames across the processor's cores.
//
// One process-wide set of worker threads is started on first use and kept, so a
// render does not pay for thread creation. The calling thread works too and takes
// chunks from the same counter, so a worker that the system is slow to schedule
// only costs its share. When the pool is busy (another thread is rendering, or a
// callback calls in again) the caller runs the whole range itself.
#pragma once

namespace velmora::rendering {

using RowRangeFunction = void (*)(void *context, int rowBegin, int rowEnd);

// Calls function(context, begin, end) on disjoint ranges that together cover
// [0, rows). Returns when every range is done. rowsPerChunk bounds a range's size
// (at least 1). Small frames (fewer than 2 chunks) run on the caller's thread.
void parallelRows(int rows, int rowsPerChunk, RowRangeFunction function, void *context);

// Same with any callable: callable(rowBegin, rowEnd).
template <typename Callable> void parallelRows(int rows, int rowsPerChunk, Callable &&callable) {
  parallelRows(
      rows, rowsPerChunk,
      [](void *context, int begin, int end) { (*static_cast<Callable *>(context))(begin, end); },
      static_cast<void *>(&callable));
}

// Number of threads taking part in parallelRows, the caller included.
int parallelWidth();

} // namespace velmora::rendering
