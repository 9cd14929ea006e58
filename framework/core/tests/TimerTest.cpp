/*
 * Exercises the device timer API through the bus fixture with three timers: a one-shot timer, one
 * that re-arms itself from its own callback until it has run five times, and a long timer canceled
 * before it fires. It then checks that callbacks ran on a thread other than the test's, and that a
 * synchronous cancel issued while a callback is running returns only after that callback does.
 * Each Counter's fields are shared between the callback thread and the test thread under its
 * mutex, and its condition variable wakes the waiting test.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BusFixture.h"

namespace {

// Counts callbacks; a timer re-arms itself until it has run `wanted` times.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  int wanted = 1;
  indigo_timer *timer = nullptr;
  std::thread::id thread;
  // Returns true once runs is at least n. The predicate is checked before any wait, so a count
  // reached earlier returns at once.
  bool wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Generous bound only so a broken build fails instead of hanging.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= n; });
  }
};

// Timer callback with a Counter as its data. It records the run and the thread it ran on, then
// re-arms the same handle with zero delay while fewer than wanted runs have happened, so wanted =
// 5 gives exactly five runs.
void count(indigo_device *device, void *data) {
  auto *c = static_cast<Counter *>(data);
  std::lock_guard<std::mutex> guard(c->mutex);
  c->runs++;
  c->thread = std::this_thread::get_id();
  if (c->runs < c->wanted) indigo_reschedule_timer(device, 0, &c->timer);
  c->changed.notify_all();
}

}  // namespace

TEST_F(BusTest, TimersRunOffThreadRescheduleAndCancel) {
  indigo_device device{};
  Counter once, repeated, canceled;
  ASSERT_TRUE(indigo_set_timer_with_data(&device, 0, count, &once.timer, &once));
  repeated.wanted = 5;
  ASSERT_TRUE(indigo_set_timer_with_data(&device, 0, count, &repeated.timer, &repeated));
  // A one-hour delay means the cancel below meets a pending timer, so it returns true and clears
  // the handle.
  ASSERT_TRUE(indigo_set_timer_with_data(&device, 3600, count, &canceled.timer, &canceled));
  EXPECT_TRUE(indigo_cancel_timer(&device, &canceled.timer));
  EXPECT_EQ(canceled.timer, nullptr);

  // Waiting on each counter first makes sure all expected runs happened before the counts are
  // checked.
  ASSERT_TRUE(once.wait_for(1));
  ASSERT_TRUE(repeated.wait_for(5));
  indigo_cancel_all_timers(&device);  // waits for anything still running
  {
    std::lock_guard<std::mutex> guard(once.mutex);
    EXPECT_NE(once.thread, std::this_thread::get_id());
    EXPECT_EQ(once.runs, 1);
  }
  {
    std::lock_guard<std::mutex> guard(repeated.mutex);
    EXPECT_EQ(repeated.runs, 5);
  }
  EXPECT_EQ(canceled.runs, 0);
  EXPECT_FALSE(indigo_cancel_timer(&device, &once.timer));  // finished: unknown handle
}

TEST_F(BusTest, CancelSyncWaitsForARunningCallback) {
  indigo_device device{};
  // Static so that the captureless lambdas below can reach them.
  static std::atomic<bool> entered{false}, release{false}, finished{false};
  indigo_timer *timer = nullptr;
  indigo_set_timer(&device, 0, [](indigo_device *) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }, &timer);
  while (!entered) std::this_thread::yield();
  // Releases the callback from another thread after 20 ms, because this thread will be blocked
  // inside the sync cancel.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  EXPECT_FALSE(indigo_cancel_timer_sync(&device, &timer));  // it was running, not pending
  // finished already being true shows that the sync cancel came back only after the callback
  // returned.
  EXPECT_TRUE(finished);
  releaser.join();
}
