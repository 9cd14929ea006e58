#include "Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <unordered_map>

// Work crosses threads through queues of our own, guarded by standard mutexes, and Qt only
// wakes the receiving side (an eventfd for the main thread, a capture-less task for the
// pool). The hand-over is then visible to ThreadSanitizer, which cannot see the locks inside
// an uninstrumented Qt.

namespace Dispatch {

namespace {

QObject *application() {
  return QCoreApplication::instance();
}

// The main thread's queue, drained one item at a time (a nested event loop in one item goes
// on with the next items, as Qt's own posted events do).
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool closed = false; // the application is gone: work is dropped unrun
  int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  QSocketNotifier *notifier = nullptr; // main thread only

  void wake() {
    uint64_t one = 1;
    (void)!write(wakeup, &one, sizeof one);
  }

  void drain() {
    uint64_t count;
    (void)!read(wakeup, &count, sizeof count);
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard guard(mutex);
        if (work.empty())
          return;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
    }
  }

  // Made on the main thread only: when the application object is built, or by the first
  // main-thread post. Work posted from elsewhere before then waits in the queue, and the
  // eventfd stays readable until the notifier drains it. Never asked of Qt from another
  // thread: a queued call's functor would cross threads unseen by the sanitizer.
  void ensureNotifier() {
    if (notifier || !Dispatch::onMainThread())
      return;
    notifier = new QSocketNotifier(wakeup, QSocketNotifier::Read, application());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { drain(); });
    QObject::connect(notifier, &QObject::destroyed, [this] {
      notifier = nullptr;
      std::deque<std::function<void()>> dropped;
      std::lock_guard guard(mutex);
      closed = true;
      dropped.swap(work);
    });
  }

  static MainQueue &mainQueue() {
    static MainQueue *queue = new MainQueue;
    return *queue;
  }
};

// Runs on the main thread inside the application object's constructor.
void createNotifier() {
  MainQueue::mainQueue().ensureNotifier();
}
Q_COREAPP_STARTUP_FUNCTION(createNotifier)

void post(std::function<void()> work) {
  MainQueue &queue = MainQueue::mainQueue();
  queue.ensureNotifier();
  {
    std::lock_guard guard(queue.mutex);
    if (queue.closed)
      return;
    queue.work.push_back(std::move(work));
  }
  queue.wake();
}

// Background work in FIFO order, run by the global pool. Deliveries wait on a property's
// semaphore while they hold a pool thread, and framework change calls may wait on the main
// thread; a pool the size of the core count would let a few such waits starve the rest.
struct BackgroundQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  int unfinished = 0; // queued or running; counted here so waiting for them is visible to the sanitizer
  std::condition_variable finished;

  BackgroundQueue() {
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(pool->maxThreadCount(), 32));
  }

  static BackgroundQueue &shared() {
    static BackgroundQueue *queue = new BackgroundQueue;
    return *queue;
  }

  static void runOne() {
    BackgroundQueue &queue = shared();
    std::function<void()> next;
    {
      std::lock_guard guard(queue.mutex);
      next = std::move(queue.work.front());
      queue.work.pop_front();
    }
    next();
    next = nullptr;
    std::lock_guard guard(queue.mutex);
    if (--queue.unfinished == 0)
      queue.finished.notify_all();
  }
};

} // namespace

void initialize() {
  MainQueue::mainQueue().ensureNotifier();
}

bool onMainThread() {
  QObject *context = application();
  return context && QThread::currentThread() == context->thread();
}

void mainSync(const std::function<void()> &work) {
  if (!application() || QCoreApplication::closingDown())
    return;
  if (onMainThread()) {
    work();
    return;
  }
  // Signalled when the step has run, or when it is dropped unrun at shutdown.
  auto done = std::make_shared<std::binary_semaphore>(0);
  std::shared_ptr<void> signal(nullptr, [done](void *) { done->release(); });
  post([&work, signal] { work(); });
  signal.reset();
  done->acquire();
}

void mainAsync(std::function<void()> work) {
  if (!application() || QCoreApplication::closingDown())
    return;
  post(std::move(work));
}

void background(std::function<void()> work) {
  BackgroundQueue &queue = BackgroundQueue::shared();
  {
    std::lock_guard guard(queue.mutex);
    queue.work.push_back(std::move(work));
    ++queue.unfinished;
  }
  QThreadPool::globalInstance()->start(&BackgroundQueue::runOne);
}

void waitForBackground() {
  BackgroundQueue &queue = BackgroundQueue::shared();
  std::unique_lock guard(queue.mutex);
  queue.finished.wait(guard, [&] { return queue.unfinished == 0; });
}

namespace {

std::mutex serialMutex;
// Present while draining; never destroyed, so pool threads may outlive static destruction.
auto &serialQueues = *new std::unordered_map<QString, std::deque<std::function<void()>>>;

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
