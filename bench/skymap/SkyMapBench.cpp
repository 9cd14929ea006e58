// The sky map with every object of its lists (all stars to magnitude 8, every deep-sky object,
// figures, Milky Way) on a 1000 x 1000 canvas. Prints medians of one run:
//   places_ms        places of all objects for an observer (background)
//   chart_ms         the whole chart drawn with every object (background after new places;
//                    on the main thread after a zoom, rotation or settings change)
//   paint_ms         a drawing pass of the whole canvas while the chart is unchanged
//                    (scrolling, exposing, overlay moves)
//   zoom_ms          one zoom step: the chart drawn for the new canvas and painted
//   apply_ms         the main thread taking new places and the chart drawn with them
//   longest_hold_ms  the longest the main thread was held while the shown map took new places
//                    again and again (a zero-interval timer measures the gaps between its turns)
#include "MapView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr time_t EVENING = 1705777200;  // 2024-01-20 19:00 UTC
constexpr double LATITUDE = 48.15, LONGITUDE = 17.11, ELEVATION = 150;
constexpr int RUNS = 15;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename F> double milliseconds(F &&f) {
  QElapsedTimer timer;
  timer.start();
  f();
  return timer.nsecsElapsed() / 1e6;
}

// New places for a slightly moved observer (or, with no view, an idle wait as long as one
// refresh takes, for the holds the machine's own load causes); returns the longest
// main-thread hold meanwhile.
double refresh(MapView *view, double latitude, int idleMilliseconds = 0) {
  QElapsedTimer clock;
  qint64 last = 0, longest = 0;
  QTimer ticker;
  ticker.setInterval(0);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  clock.start();
  ticker.start();
  if (view) {
    QSignalSpy updated(view, &MapView::placesUpdated);
    view->updateLocation(latitude, LONGITUDE, ELEVATION);
    if (!QTest::qWaitFor([&] { return !updated.isEmpty(); }, 30000))
      qFatal("no places");
  } else {
    QTest::qWait(idleMilliseconds);
  }
  QTest::qWait(20);  // the drawing pass that shows them
  return longest / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  qputenv("VELMORA_DATA_DIR", VELMORA_SOURCE_DIR "/resources");
  QApplication application(argc, argv);
  QTemporaryDir settingsDir;
  QCoreApplication::setOrganizationName(QStringLiteral("VelmoraBench"));
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
  QSettings().setValue(QStringLiteral("magnitudeLimit"), 9);  // every star of the lists
  QSettings().setValue(QStringLiteral("latitude"), LATITUDE);
  QSettings().setValue(QStringLiteral("longitude"), LONGITUDE);

  MapView view;
  view.clock = [] { return EVENING; };
  const double side1000 = std::log2(1000.0);
  view.setZoom(side1000);
  view.show();
  if (!QTest::qWaitFor([&] { return view.catalogueLoaded(); }, 30000))
    qFatal("no lists");
  refresh(&view, LATITUDE);
  std::printf("canvas %dx%d: %zu stars, %zu deep-sky objects, %zu Milky Way outlines, %zu catalogue places\n",
              view.width(), view.height(), view.catalogue->stars.size(), view.catalogue->dsos.size(),
              view.catalogue->milkyway.size(), view.catalogue->placeCount());

  QImage canvas(view.size(), QImage::Format_ARGB32_Premultiplied);
  auto drawPass = [&] {
    QPainter painter(&canvas);
    view.render(&painter);
  };
  drawPass();

  std::vector<double> places, chart, paint, zoom;
  std::shared_ptr<SkyCatalogue> lists = view.catalogue->copy();
  const ChartStyle style = view.chartStyle();
  MapView::ChartMemory memory;
  for (int run = 0; run < RUNS; ++run) {
    SkyPlaces computed;
    places.push_back(milliseconds([&] {
      computed = lists->computePlaces(EVENING + run * 60, LATITUDE, LONGITUDE, ELEVATION);
    }));
    lists->applyPlaces(computed);
    chart.push_back(milliseconds([&] { (void)MapView::drawChart(lists.get(), style, memory); }));
    paint.push_back(milliseconds(drawPass));
    // In and back out, the drawing pass included each time.
    const double z = run % 2 ? side1000 : side1000 - 0.25;
    zoom.push_back(milliseconds([&] {
      view.setZoom(z);
      if (canvas.size() != view.size())
        canvas = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
      drawPass();
    }));
  }
  view.setZoom(side1000);
  QApplication::processEvents();

  // The shown map taking new places one after the other, as when the observer moves.
  std::vector<double> holds, idle;
  const int drawnBefore = view.chartsDrawnHere;
  QElapsedTimer refreshing;
  refreshing.start();
  for (int k = 0; k < RUNS; ++k)
    holds.push_back(refresh(&view, LATITUDE + 0.01 * (k + 1)));
  const int refreshMilliseconds = int(refreshing.elapsed() / RUNS);
  for (int k = 0; k < RUNS; ++k)
    idle.push_back(refresh(nullptr, 0, refreshMilliseconds));

  std::printf("places_ms %.2f\nchart_ms %.2f\npaint_ms %.2f\nzoom_ms %.2f\n", median(places), median(chart),
              median(paint), median(zoom));
  std::printf("longest_hold_ms median %.2f, worst %.2f over %d refreshes (%d charts drawn on the main thread)\n",
              median(holds), *std::max_element(holds.begin(), holds.end()), RUNS, view.chartsDrawnHere - drawnBefore);
  std::printf("idle_hold_ms median %.2f, worst %.2f (the same waits without refreshes)\n", median(idle),
              *std::max_element(idle.begin(), idle.end()));
  return 0;
}
