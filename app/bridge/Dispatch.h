#pragma once
// The one way work moves between threads in the application: a synchronous or queued step
// on the main (GUI) thread, and work on the shared background pool.

#include <QString>

#include <functional>

namespace Dispatch {

// Prepares the main thread's queue; call once on the main thread before other threads post.
void initialize();

// True on the thread that owns the QApplication.
bool onMainThread();

// Runs `work` on the main thread and returns when it has run. Runs it directly when called
// on the main thread. Does nothing once the application is shutting down.
void mainSync(const std::function<void()> &work);

// Queues `work` to the main thread's event loop (FIFO with every other queued step).
void mainAsync(std::function<void()> work);

// Queues `work` on the global background pool.
void background(std::function<void()> work);

// Returns once every work queued on the background pool (including work queued meanwhile) has
// run and been destroyed. Never from the pool itself.
void waitForBackground();

// Queues `work` on the background pool behind every earlier work of the same key, so requests
// to one device reach it in the order they were made; other keys run concurrently.
void serial(const QString &key, std::function<void()> work);

} // namespace Dispatch
