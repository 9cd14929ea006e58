// The capture panel with the real Imager agent and the still-camera simulator loaded into the
// application's bus, and the real viewer on an offscreen window: the whole road of a frame from
// the camera driver to the canvas.
//
// BM_LiveView: the camera's live view streamed for a few seconds. Counters: frames per second
// leaving the camera (emitted_fps), reaching the capture controller (received_fps), shown by the
// viewer (shown_fps) and painted on the canvas (painted_fps); the most frames that had left the
// camera but not yet reached the controller (max_in_flight) and the longest delivery queue of
// the bridge (max_queue); the frame size; process CPU per second of streaming (cpu_load, 1 = one
// core busy). Target: at least 20 frames a second shown, queues bounded. With stall_ms the main
// thread is held that long after each frame shown (a slow screen): the framework's hand-over to
// the main thread then slows the camera itself, and nothing piles up in between.
//
// BM_ExposureToScreen: single 24 MP exposures. Counters are medians over the iterations:
// from the camera's BLOB going out to the picture being ready in the viewer (shown_ms) and
// painted on the canvas (painted_ms), and the process CPU spent meanwhile (cpu_ms); with rggb:1
// the viewer's colour-filter pattern is set, so the frame is shown in colour (debayered).
// Target: painted within 250 ms.
//
// Run: build/bench/bench_capture (both take about half a minute).
#include "CapturePanel.h"
#include "Image.h"
#include "ImageController.h"
#include "ImagerAgentController.h"
#include "INDIGO.h"
#include "ViewerLink.h"

#include "indigo/indigo_bus.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const char *const CAMERA = "Still Camera Simulator";
const char *const AGENT = "Imager Agent";

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A bus client that sees frames where they leave the camera and the agent (driver threads).
// Attached before anything else, so it hears the camera first.
struct Watcher {
  indigo_client client{};
  std::atomic<long> cameraFrames{0}, agentFrames{0};
  std::atomic<long> delivered{0};   // frames that reached the capture controller
  std::atomic<long> maxInFlight{0}; // most frames out of the camera and not yet delivered (camera thread writes)
  std::atomic<double> lastOut{0}, lastOutCpu{0};

  Watcher() {
    std::strcpy(client.name, "Bench watcher");
    client.client_context = this;
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
      auto *self = static_cast<Watcher *>(c->client_context);
      if (std::strcmp(p->name, "CCD_IMAGE") != 0 || p->state != INDIGO_OK_STATE)
        return INDIGO_OK;
      if (!std::strcmp(p->device, CAMERA)) {
        self->lastOut = seconds();
        self->lastOutCpu = cpuSeconds();
        const long inFlight = ++self->cameraFrames - self->delivered;
        if (inFlight > self->maxInFlight)
          self->maxInFlight = inFlight;
      } else if (!std::strcmp(p->device, AGENT)) {
        ++self->agentFrames;
      }
      return INDIGO_OK;
    };
  }
};

// Sees the agent's frames reach the controllers (main thread) and the bridge's queue behind them.
struct Probe : INDIGOController {
  Watcher *watcher = nullptr;
  size_t maxQueue = 0;
  void propertyUpdated(Property *property) override {
    if (property->name != QLatin1String("CCD_IMAGE") || property->device->name != QLatin1String(AGENT) ||
        property->state() != INDIGO_OK_STATE)
      return;
    ++watcher->delivered;
    std::lock_guard guard(property->queue->mutex);
    maxQueue = std::max(maxQueue, property->queue->pending.size());
  }
};

// Runs the main thread's event loop until `done` holds (checked every millisecond) or `limit` passes.
bool serveUntil(const std::function<bool()> &done, double limit = 60) {
  const double end = seconds() + limit;
  QEventLoop loop;
  QTimer check;
  check.setInterval(1);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || seconds() > end)
      loop.quit();
  });
  check.start();
  if (!done())
    loop.exec();
  return done();
}

struct Fixture {
  QTemporaryDir folder;
  Watcher watcher;
  INDIGO bridge;
  Probe probe;
  VLImageController viewer;
  ViewerLink link{viewer};
  VLAgentController controller;
  QWidget window;
  long shown = 0, painted = 0;
  double shownAt = 0, paintedAt = 0, paintedCpu = 0;
  bool fresh = false;
  QSize shownSize;
  bool shownMosaic = false;
  int stallMs = 0; // the main thread is held this long after each frame shown

  Fixture() {
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    QSettings().setValue(QStringLiteral("downloadFolder"), folder.path());
    qputenv("VELMORA_DRIVER_DIR", VELMORA_DRIVER_DIR);
    indigo_start();
    indigo_attach_client(&watcher.client);
    bridge.containerDirectory = folder.filePath(QStringLiteral("container"));
    probe.watcher = &watcher;

    controller.viewer = &link;
    auto *layout = new QHBoxLayout(&window);
    layout->addWidget(new CapturePanel(&controller));
    layout->addWidget(viewer.imageView(), 1);
    layout->addWidget(viewer.analysisView());
    window.resize(1600, 1000);
    window.show();
    viewer.loadPreferences();
    QObject::connect(&viewer, &ImageController::imageShown, [this] {
      ++shown;
      shownAt = seconds();
      shownSize = viewer.current() ? QSize(viewer.current()->width, viewer.current()->height) : QSize();
      shownMosaic = viewer.current() && viewer.current()->_debayer != 255;
      if (stallMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      fresh = true;
    });
    struct PaintCounter : QObject {
      Fixture *f;
      explicit PaintCounter(Fixture *f) : f(f) {}
      bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && f->fresh) {
          f->fresh = false;
          ++f->painted;
          f->paintedAt = seconds();
          f->paintedCpu = cpuSeconds();
        }
        return false;
      }
    };
    viewer.canvas->installEventFilter(new PaintCounter(this));

    viewer.setIndigo(&bridge);
    controller.setIndigo(&bridge);
    probe.setIndigo(&bridge);
    bridge.start(false, false);
    indigo_set_log_level(INDIGO_LOG_ERROR);
    for (const char *driver : {"indigo_ccd_ptp", "indigo_agent_imager"}) {
      indigo_driver_entry *entry = nullptr;
      if (indigo_load_driver(driver, true, &entry) != INDIGO_OK)
        qFatal("driver %s not found", driver);
    }
    const QString camera = QString::fromLatin1(CAMERA);
    if (!serveUntil([&] { return controller.agent && controller.cameraPopUp->findText(camera) >= 0; }))
      qFatal("no Imager agent with the still camera");
    controller.cameraPopUp->setCurrentIndex(controller.cameraPopUp->findText(camera));
    controller.cameraAction();
    if (!serveUntil([&] {
          for (const char *name : {"CCD_STREAMING", "CCD_IMAGE", "DSLR_SHUTTER"})
            if (!controller.agent->properties.contains(QLatin1String(name)))
              return false;
          return controller.enableExposureControls;
        }))
      qFatal("the still camera did not come up behind the agent");
  }

  ~Fixture() {
    indigo_detach_client(&watcher.client);
  }

  Property *agentProperty(const char *name) const {
    return controller.agent->properties.value(QLatin1String(name)).get();
  }

  // Waits until the controller has seen the end of the capture and the viewer is idle again.
  void settle() {
    serveUntil([&] {
      if (controller.captureInProgress || !link.tryLock())
        return false;
      link.unlock();
      return true;
    });
    serveUntil([] { return false; }, 0.3); // stragglers
  }
};

Fixture *fixture = nullptr;

void BM_LiveView(benchmark::State &state) {
  Fixture &f = *fixture;
  const double length = double(state.range(0));
  f.stallMs = int(state.range(1));
  double emitted = 0, received = 0, shown = 0, painted = 0, elapsed = 0, cpu = 0;
  long inFlight = 0;
  size_t queue = 0;
  QSize size;
  for (auto _ : state) {
    f.controller.startStreamingPreviewAction();
    // Counting starts once frames flow.
    const long first = f.watcher.cameraFrames + 3;
    serveUntil([&] { return f.watcher.delivered >= first; });
    const long e0 = f.watcher.cameraFrames, r0 = f.watcher.delivered, s0 = f.shown, p0 = f.painted;
    f.watcher.maxInFlight = 0;
    f.probe.maxQueue = 0;
    const double t0 = seconds(), c0 = cpuSeconds();
    serveUntil([] { return false; }, length);
    const double t1 = seconds(), c1 = cpuSeconds();
    emitted += double(f.watcher.cameraFrames - e0);
    received += double(f.watcher.delivered - r0);
    shown += double(f.shown - s0);
    painted += double(f.painted - p0);
    elapsed += t1 - t0;
    cpu += c1 - c0;
    inFlight = std::max(inFlight, f.watcher.maxInFlight.load());
    queue = std::max(queue, f.probe.maxQueue);
    size = f.shownSize;
    f.controller.stopExposureAction();
    f.settle();
  }
  f.stallMs = 0;
  state.counters["emitted_fps"] = emitted / elapsed;
  state.counters["received_fps"] = received / elapsed;
  state.counters["shown_fps"] = shown / elapsed;
  state.counters["painted_fps"] = painted / elapsed;
  state.counters["max_in_flight"] = double(inFlight);
  state.counters["max_queue"] = double(queue);
  state.counters["cpu_load"] = cpu / elapsed;
  state.counters["width"] = size.width();
  state.counters["height"] = size.height();
}
BENCHMARK(BM_LiveView)->Args({5, 0})->Args({5, 100})->ArgNames({"seconds", "stall_ms"})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_ExposureToScreen(benchmark::State &state) {
  Fixture &f = *fixture;
  // RAW frames carry no pattern: in colour only when the viewer's RGGB button is chosen.
  f.viewer._debayer = state.range(0) ? 0 : 255;
  // The shortest shutter keeps the run to the delivery itself.
  f.bridge.changeSwitch(f.agentProperty("DSLR_SHUTTER"), QStringLiteral("1/4000"), true);
  serveUntil([&] { return f.agentProperty("DSLR_SHUTTER")->switchItem(QStringLiteral("1/4000"))->value(); });
  std::vector<double> shownMs, paintedMs, cpuMs;
  QSize size;
  for (auto _ : state) {
    const long before = f.painted;
    f.controller.getExposurePreviewAction();
    if (!serveUntil([&] { return f.painted > before && f.paintedAt > f.watcher.lastOut; })) {
      state.SkipWithError("no frame painted");
      break;
    }
    shownMs.push_back((f.shownAt - f.watcher.lastOut) * 1000);
    paintedMs.push_back((f.paintedAt - f.watcher.lastOut) * 1000);
    cpuMs.push_back((f.paintedCpu - f.watcher.lastOutCpu) * 1000);
    size = f.shownSize;
    f.settle();
  }
  state.counters["debayered"] = f.shownMosaic;
  state.counters["shown_ms"] = median(shownMs);
  state.counters["painted_ms"] = median(paintedMs);
  state.counters["cpu_ms"] = median(cpuMs);
  state.counters["width"] = size.width();
  state.counters["height"] = size.height();
}
BENCHMARK(BM_ExposureToScreen)->Arg(0)->Arg(1)->ArgName("rggb")->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  fixture = new Fixture;
  benchmark::RunSpecifiedBenchmarks();
  delete fixture;
  benchmark::Shutdown();
  return 0;
}
