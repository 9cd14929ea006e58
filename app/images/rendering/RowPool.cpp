/*
 * Runs row callbacks on one lazily built set of worker threads that is kept for the life of the
 * process. run publishes a job's function, context, row count and chunk size under mutex_ and
 * bumps generation_ to wake the workers. The caller and every worker then claim chunks from the
 * shared atomic next_ until it passes the row count. busyWorkers_ counts the workers still inside
 * the job, and the caller waits on done_ until that count reaches zero. submitMutex_ is only
 * tried, never waited on, so a concurrent or nested submission falls back to running inline.
 */
#include "RowPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::rendering {
namespace {

class Pool {
public:
  Pool() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Frames are memory-bound beyond a few cores; more workers only add wake-ups.
    unsigned workers = std::min(cores, 8u) - 1;
    for (unsigned i = 0; i < workers; ++i)
      threads_.emplace_back([this] { workerLoop(); });
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_)
      thread.join();
  }

  int width() const { return static_cast<int>(threads_.size()) + 1; }

  // Returns false when another job is running; the caller then works alone.
  bool run(int rows, int rowsPerChunk, RowRangeFunction function, void *context) {
    // A callback that calls in again, whether on the submitting thread or on a worker, finds this
    // mutex held and gets false instead of deadlocking.
    std::unique_lock submit(submitMutex_, std::try_to_lock);
    if (!submit.owns_lock())
      return false;
    {
      std::lock_guard lock(mutex_);
      function_ = function;
      context_ = context;
      rows_ = rows;
      chunk_ = rowsPerChunk;
      next_.store(0, std::memory_order_relaxed);
      // Every worker sees each new generation and decrements once, even if no chunk is left for
      // it, so the count starts at all of them.
      busyWorkers_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    wake_.notify_all();
    work(function, context, rows, rowsPerChunk);
    std::unique_lock lock(mutex_);
    // The caller returns only after the last worker is done, so the function and context, which
    // may live on the caller's stack, outlive every use. The next job also cannot start while a
    // worker still reads the old one.
    done_.wait(lock, [this] { return busyWorkers_ == 0; });
    return true;
  }

private:
  void work(RowRangeFunction function, void *context, int rows, int rowsPerChunk) {
    for (;;) {
      // The fetch_add hands out disjoint starts. With 20 rows and a chunk of 7, the ranges are
      // [0,7), [7,14) and [14,20), and later claims of 21 or more end the loop.
      int begin = next_.fetch_add(rowsPerChunk, std::memory_order_relaxed);
      if (begin >= rows)
        return;
      function(context, begin, std::min(rows, begin + rowsPerChunk));
    }
  }

  void workerLoop() {
    // Starts equal to generation_'s initial 0, so a new worker sleeps until the first job.
    unsigned long seen = 0;
    for (;;) {
      RowRangeFunction function;
      void *context;
      int rows, rowsPerChunk;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
          return;
        seen = generation_;
        function = function_;
        context = context_;
        rows = rows_;
        rowsPerChunk = chunk_;
      }
      work(function, context, rows, rowsPerChunk);
      {
        std::lock_guard lock(mutex_);
        if (--busyWorkers_ == 0)
          done_.notify_one();
      }
    }
  }

  std::mutex submitMutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::atomic<int> next_{0};
  RowRangeFunction function_ = nullptr;
  void *context_ = nullptr;
  int rows_ = 0, chunk_ = 1, busyWorkers_ = 0;
  unsigned long generation_ = 0;
  bool stopping_ = false;
};

Pool &pool() {
  // The function-local static is built thread-safely on the first parallelRows or parallelWidth
  // call. Its destructor joins the workers at exit.
  static Pool instance;
  return instance;
}

} // namespace

void parallelRows(int rows, int rowsPerChunk, RowRangeFunction function, void *context) {
  if (rows <= 0)
    return;
  rowsPerChunk = std::max(1, rowsPerChunk);
  // One chunk or fewer is run inline without waking anyone; for example, 5 rows with a chunk of 8
  // are done in one call.
  if (rows <= rowsPerChunk || !pool().run(rows, rowsPerChunk, function, context))
    function(context, 0, rows);
}

int parallelWidth() { return pool().width(); }

} // namespace velmora::rendering
