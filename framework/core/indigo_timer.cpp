// Device timers: one-shot callbacks on framework threads. Workers are pooled; when every worker
// is busy (a callback may run for a long time, e.g. an exposure loop) another one starts, so a
// long callback never delays other devices' timers. Idle workers end after a while.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "indigo/indigo_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

// One scheduled callback, owned by Timers::timers under its id. While a worker runs it, the worker
// keeps a raw pointer to it, so cancel paths only set flags and the worker erases it when the
// callback returns, unless a rerun was requested.
struct Timer {
  uint64_t id = 0;
  indigo_device *device = nullptr;
  indigo_timer_callback callback = nullptr;
  indigo_timer_with_data_callback callback_with_data = nullptr;
  void *data = nullptr;
  Clock::time_point due;
  bool running = false;
  bool canceled = false;      // while running: do not run again
  bool rerun = false;         // while running: run again after rerun_delay
  double rerun_delay = 0;
  // Thread id of the worker running the callback. The cancel waits compare it with the calling
  // thread, so a callback that cancels its own timer does not wait for itself.
  std::thread::id runner;
};

// Shared state, with every field guarded by mutex. A timer has a queue entry only while it is
// pending, and a map entry while it is pending or running.
struct Timers {
  std::mutex mutex;
  std::condition_variable wake;  // workers: a timer was added or moved
  std::condition_variable done;  // cancel_sync: a callback returned
  std::map<uint64_t, std::unique_ptr<Timer>> timers;
  // Keying on the pair (due, id) keeps two timers due at the same instant distinct. Removing an
  // entry needs the exact due value, which is why each Timer stores its due time.
  std::set<std::pair<Clock::time_point, uint64_t>> queue;  // pending timers by due time
  uint64_t next_id = 1;
  // idle counts workers not currently running a callback, and workers counts worker threads that
  // are alive.
  int idle = 0;
  int workers = 0;
};

Timers &timers() {
  // Allocated with new and never deleted, so detached workers can still use it during static
  // destruction.
  static Timers *instance = new Timers;  // never destroyed: workers outlive static destruction
  return *instance;
}

// Negative values and NaN fail the check and become 0, meaning due now, and delays are capped at
// 1e7 seconds. For example, -3 gives now, and 2.5 gives now plus 2.5 seconds.
Clock::time_point due_after(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e7) seconds = 1e7;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void worker();

// The caller must hold the mutex. The new thread counts as idle at once, so a caller that follows
// before the thread starts does not start a second one.
void spawn_locked(Timers &t) {
  t.workers++;
  t.idle++;
  std::thread(worker).detach();
}

void worker() {
  Timers &t = timers();
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    if (t.queue.empty()) {
      // A worker ends only if the 10-second wait times out and the queue is still empty. A timer
      // added during the wait keeps the worker alive. Leaving the loop keeps the lock held for the
      // counter updates at the end.
      if (t.wake.wait_for(lock, std::chrono::seconds(10)) == std::cv_status::timeout && t.queue.empty()) break;
      continue;
    }
    auto [due, id] = *t.queue.begin();
    if (due > Clock::now()) {
      // The loop starts again after waking, because the head timer may have been canceled or
      // rescheduled, or an earlier timer may have been added.
      t.wake.wait_until(lock, due);
      continue;
    }
    t.queue.erase(t.queue.begin());
    // The map lookup always succeeds here, because adding, canceling and rescheduling change the
    // queue and the map together.
    Timer *timer = t.timers.at(id).get();
    timer->running = true;
    timer->runner = std::this_thread::get_id();
    t.idle--;
    // If this was the last idle worker and more timers are pending, another worker starts. For
    // example, with one worker and two timers due, idle drops from 1 to 0 while the queue is not
    // empty, so a thread is spawned.
    if (t.idle == 0 && !t.queue.empty()) spawn_locked(t);
    // The lock is released during the callback, so the callback can add, reschedule or cancel
    // timers, which all take the mutex.
    lock.unlock();
    if (timer->callback_with_data) timer->callback_with_data(timer->device, timer->data);
    else if (timer->callback) timer->callback(timer->device);
    lock.lock();
    t.idle++;
    timer->running = false;
    timer->runner = {};
    // A rerun is queued again with its delay measured from when the callback returned. Otherwise
    // the timer is erased here, which frees it.
    if (timer->rerun && !timer->canceled) {
      timer->rerun = false;
      timer->due = due_after(timer->rerun_delay);
      t.queue.emplace(timer->due, timer->id);
      t.wake.notify_all();
    } else {
      t.timers.erase(id);
    }
    // Wakes the cancel and stop calls that wait for running callbacks to return.
    t.done.notify_all();
  }
  // The exiting worker was idle, so both counts go down by one.
  t.idle--;
  t.workers--;
}

// A handle is not a pointer. It carries the timer id, reversing the cast in add_timer.
uint64_t id_of(indigo_timer *timer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(timer)); }

// Returns false if neither callback is given. Ids start at 1 and only increase, so an issued
// handle is non-null and an id is never reused.
bool add_timer(indigo_device *device, double delay, indigo_timer_callback callback,
               indigo_timer_with_data_callback callback_with_data, void *data, indigo_timer **handle) {
  if (!callback && !callback_with_data) return false;
  Timers &t = timers();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto timer = std::make_unique<Timer>();
  timer->id = t.next_id++;
  timer->device = device;
  timer->callback = callback;
  timer->callback_with_data = callback_with_data;
  timer->data = data;
  timer->due = due_after(delay);
  // The handle is known before the callback can possibly run, so it may reschedule itself.
  if (handle) *handle = reinterpret_cast<indigo_timer *>(static_cast<uintptr_t>(timer->id));
  t.queue.emplace(timer->due, timer->id);
  t.timers.emplace(timer->id, std::move(timer));
  // Starts a worker only when none is idle. Otherwise the notify wakes an idle worker to look at
  // the new queue head.
  if (t.idle == 0) spawn_locked(t);
  t.wake.notify_all();
  return true;
}

// Cancels under the lock; returns whether it was pending, and the timer if it is running.
bool cancel_locked(Timers &t, uint64_t id, Timer **running) {
  *running = nullptr;
  auto it = t.timers.find(id);
  if (it == t.timers.end()) return false;
  Timer *timer = it->second.get();
  // A running timer cannot be erased here, because the worker still holds it and erases it when
  // the callback returns. The flags stop any rerun.
  if (timer->running) {
    timer->canceled = true;
    timer->rerun = false;
    *running = timer;
    return false;
  }
  t.queue.erase({timer->due, id});
  t.timers.erase(it);
  return true;
}

}  // namespace

// Removes every pending timer of every device and marks running ones canceled. It then waits until
// every running callback has returned, except one running on the calling thread.
void velmora_cancel_all_timers_on_stop() {
  Timers &t = timers();
  std::unique_lock<std::mutex> lock(t.mutex);
  for (auto it = t.timers.begin(); it != t.timers.end();) {
    if (it->second->running) {
      it->second->canceled = true;
      ++it;
    } else {
      t.queue.erase({it->second->due, it->first});
      it = t.timers.erase(it);
    }
  }
  auto me = std::this_thread::get_id();
  t.done.wait(lock, [&] {
    for (auto &[_, timer] : t.timers)
      if (timer->running && timer->runner != me) return false;
    return true;
  });
}

extern "C" {

bool indigo_set_timer(indigo_device *device, double delay, indigo_timer_callback callback, indigo_timer **timer) {
  return add_timer(device, delay, callback, nullptr, nullptr, timer);
}

bool indigo_set_timer_with_data(indigo_device *device, double delay, indigo_timer_with_data_callback callback,
                                indigo_timer **timer, void *data) {
  return add_timer(device, delay, nullptr, callback, data, timer);
}

// The device argument is not used. For a running timer it records a rerun, which the worker queues
// after the callback returns. It returns false for a timer that is unknown, has already finished,
// or has been canceled while running.
bool indigo_reschedule_timer(indigo_device *device, double delay, indigo_timer **handle) {
  if (!handle || !*handle) return false;
  Timers &t = timers();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.timers.find(id_of(*handle));
  if (it == t.timers.end()) return false;
  Timer *timer = it->second.get();
  if (timer->running) {
    if (timer->canceled) return false;
    timer->rerun = true;
    timer->rerun_delay = delay;
    return true;
  }
  // Moves the queue entry and wakes the workers, since the new due time may be earlier than what
  // they are sleeping until.
  t.queue.erase({timer->due, timer->id});
  timer->due = due_after(delay);
  t.queue.emplace(timer->due, timer->id);
  t.wake.notify_all();
  return true;
}

// Does not wait for a running callback. It returns true only when the timer was removed before it
// ran, and it clears the handle in every case except a null one.
bool indigo_cancel_timer(indigo_device *device, indigo_timer **handle) {
  if (!handle || !*handle) return false;
  Timers &t = timers();
  Timer *running;
  bool pending;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    pending = cancel_locked(t, id_of(*handle), &running);
  }
  *handle = nullptr;
  return pending;
}

// The handle is cleared before the lock is taken. When another thread is running the callback,
// this waits until the worker has erased the timer, and because ids are never reused, the timer's
// absence means it finished.
bool indigo_cancel_timer_sync(indigo_device *device, indigo_timer **handle) {
  if (!handle || !*handle) return false;
  Timers &t = timers();
  uint64_t id = id_of(*handle);
  *handle = nullptr;
  std::unique_lock<std::mutex> lock(t.mutex);
  Timer *running;
  bool pending = cancel_locked(t, id, &running);
  if (running && running->runner != std::this_thread::get_id())
    t.done.wait(lock, [&] { return t.timers.find(id) == t.timers.end(); });
  return pending;
}

// Like the stop variant, but limited to timers of this device. It also clears rerun and waits only
// for this device's callbacks on other threads.
void indigo_cancel_all_timers(indigo_device *device) {
  Timers &t = timers();
  std::unique_lock<std::mutex> lock(t.mutex);
  for (auto it = t.timers.begin(); it != t.timers.end();) {
    Timer *timer = it->second.get();
    if (timer->device != device) {
      ++it;
    } else if (timer->running) {
      timer->canceled = true;
      timer->rerun = false;
      ++it;
    } else {
      t.queue.erase({timer->due, timer->id});
      it = t.timers.erase(it);
    }
  }
  auto me = std::this_thread::get_id();
  t.done.wait(lock, [&] {
    for (auto &[_, timer] : t.timers)
      if (timer->device == device && timer->running && timer->runner != me) return false;
    return true;
  });
}

// Starts one detached thread per call and discards what fun returns. A null fun starts nothing.
void indigo_async(void *(*fun)(void *data), void *data) {
  if (fun) std::thread([fun, data] { fun(data); }).detach();
}

}  // extern "C"
