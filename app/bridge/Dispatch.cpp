#include "Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace Dispatch {

namespace {

QObject *mainContext() {
  return QCoreApplication::instance();
}

// Deliveries wait on a property's semaphore while they hold a pool thread, and framework
// change calls may wait on the main thread; a pool the size of the core count would let a
// few such waits starve everything else.
QThreadPool *pool() {
  static QThreadPool *instance = [] {
    QThreadPool *global = QThreadPool::globalInstance();
    global->setMaxThreadCount(std::max(global->maxThreadCount(), 32));
    return global;
  }();
  return instance;
}

} // namespace

bool onMainThread() {
  QObject *context = mainContext();
  return context && QThread::currentThread() == context->thread();
}

void mainSync(const std::function<void()> &work) {
  QObject *context = mainContext();
  if (!context || QCoreApplication::closingDown())
    return;
  if (QThread::currentThread() == context->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(context, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void mainAsync(std::function<void()> work) {
  QObject *context = mainContext();
  if (!context || QCoreApplication::closingDown())
    return;
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

void background(std::function<void()> work) {
  pool()->start(std::move(work));
}

namespace {

std::mutex serialMutex;
std::unordered_map<QString, std::deque<std::function<void()>>> serialQueues; // present while draining

void drainSerial(const QString &key) {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard guard(serialMutex);
      auto queue = serialQueues.find(key);
      if (queue->second.empty()) {
        serialQueues.erase(queue);
        return;
      }
      work = std::move(queue->second.front());
      queue->second.pop_front();
    }
    work();
  }
}

} // namespace

void serial(const QString &key, std::function<void()> work) {
  std::lock_guard guard(serialMutex);
  auto [queue, fresh] = serialQueues.try_emplace(key);
  queue->second.push_back(std::move(work));
  if (fresh)
    background([key] { drainSerial(key); });
}

} // namespace Dispatch
