#pragma once
#include "rendering/RowPool.h"

#include <QtGlobal>

#include <algorithm>
#include <climits>

// Runs fn(begin, end) over disjoint pieces of [0, count) on the shared row pool, so
// per-sample loops of large frames (conversion, stacking) use every core.
template <typename Function> void parallelRange(qint64 count, Function fn) {
  constexpr qint64 block = 1 << 16;
  const qint64 blocks = (count + block - 1) / block;
  if (blocks < 2 || blocks > INT_MAX) {
    fn(qint64(0), count);
    return;
  }
  velmora::rendering::parallelRows(int(blocks), 16, [&](int begin, int end) {
    fn(qint64(begin) * block, std::min(count, qint64(end) * block));
  });
}
