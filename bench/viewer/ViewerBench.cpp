// A new 24-megapixel frame shown by the viewer: statistics, rendering and the canvas update.
// The figure that matters is how long the main thread is held: a zero-interval timer runs on
// the main thread throughout, and the longest gap between two of its turns is the longest
// time input would have waited. Run with --benchmark_repetitions=5 for medians.
//
// Counters: blocked_ms (longest main-thread gap while the frame is prepared), paint_ms (the
// canvas painting the new frame), shown_ms (setting the image until it is on the canvas).
#include "ImageController.h"
#include "Image.h"

#include "TestFrames.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QTimer>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int WIDTH = 6000, HEIGHT = 4000;

// Sky with noise and a few thousand stars, as a 16-bit FITS file in memory.
QByteArray skyFrame(const std::string &bayer) {
  using namespace velmora::test;
  return toByteArray(fitsBytes(starrySky(WIDTH, HEIGHT, 3000), WIDTH, HEIGHT, bayer));
}

void showFrame(benchmark::State &state, const std::string &bayer) {
  const QByteArray bytes = skyFrame(bayer);
  QWidget window;
  window.resize(1400, 900);
  ImageController controller;
  auto *layout = new QHBoxLayout(&window);
  layout->addWidget(controller.imageView(), 1);
  layout->addWidget(controller.analysisView());
  window.show();
  controller.loadPreferences();
  QApplication::processEvents();

  QElapsedTimer clock;
  qint64 last = 0, longest = 0;
  QTimer ticker;
  ticker.setInterval(0);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  double blocked = 0, painted = 0, shown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Decoding happens where the frame arrives, not on the main thread.
    auto image = std::make_shared<Image>(bytes, QStringLiteral(".fits"));
    QApplication::processEvents();
    state.ResumeTiming();
    clock.start();
    last = 0;
    longest = 0;
    ticker.start();
    controller.setCurrent(image);
    const qint64 setDone = clock.nsecsElapsed();
    ticker.stop();
    // A set-up step that ran before the first tick counts as held as well.
    longest = std::max(longest, setDone - last);
    QElapsedTimer paint;
    paint.start();
    controller.canvas->repaint();
    const qint64 paintTime = paint.nsecsElapsed();
    blocked += longest / 1e6;
    painted += paintTime / 1e6;
    shown += (setDone + paintTime) / 1e6;
  }
  state.counters["blocked_ms"] = benchmark::Counter(blocked, benchmark::Counter::kAvgIterations);
  state.counters["paint_ms"] = benchmark::Counter(painted, benchmark::Counter::kAvgIterations);
  state.counters["shown_ms"] = benchmark::Counter(shown, benchmark::Counter::kAvgIterations);
}

void BM_ShowMonochrome24MP(benchmark::State &state) { showFrame(state, {}); }
void BM_ShowBayer24MP(benchmark::State &state) { showFrame(state, "RGGB"); }

BENCHMARK(BM_ShowMonochrome24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_ShowBayer24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
