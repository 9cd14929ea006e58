#include "GraphView.h"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>

TEST(GraphView, RangeFollowsTheLargestVisibleCoordinate) {
  struct Case {
    double largest;
    double range;
  } cases[] = {{0, 0.1}, {0.3, 0.3}, {0.43, 0.5}, {0.5, 1}, {0.99, 1}, {1, 1}, {3.2, 4}, {10, 10}, {12, 10}};
  for (const Case &c : cases) {
    EXPECT_DOUBLE_EQ(GraphView::verticalRange({QPointF(0.01, -c.largest)}, 50), c.range) << c.largest;
  }
  EXPECT_DOUBLE_EQ(GraphView::verticalRange({}, 50), 0.1);
  // Only the last `show` samples count, and samples that are not finite are ignored.
  QList<QPointF> series{QPointF(9, 0)};
  for (int i = 0; i < 25; ++i)
    series.append(QPointF(0.2, NAN));
  EXPECT_DOUBLE_EQ(GraphView::verticalRange(series, 25), 0.2);
  EXPECT_DOUBLE_EQ(GraphView::verticalRange(series, 26), 9);
  EXPECT_EQ(GraphView::rangeText(0.5, 0), "0.5px");
  EXPECT_EQ(GraphView::rangeText(4, 1), "4\"");
}

TEST(GraphView, KeepsAtMost401SamplesInEveryList) {
  GraphView view;
  for (int i = 0; i < 401; ++i)
    view.append(QPointF(i, 0), QPointF(0, i), QPointF(i, i), i % 2);
  EXPECT_EQ(view.driftsXY.size(), 401);
  view.append(QPointF(401, 0), QPointF(0, 401), QPointF(401, 401), 1);
  for (qsizetype size : {view.driftsXY.size(), view.driftsEQ.size(), view.corrections.size(), view.ditherings.size()})
    EXPECT_EQ(size, 401);
  EXPECT_EQ(view.driftsXY.first().x(), 1);
  EXPECT_EQ(view.driftsEQ.last().y(), 401);
}

TEST(GraphView, ZoomStepsBetweenLimits) {
  GraphView view;
  QList<int> reached;
  for (int i = 0; i < 4; ++i) {
    view.zoomIn();
    reached.append(view.show());
  }
  for (int i = 0; i < 6; ++i) {
    view.zoomOut();
    reached.append(view.show());
  }
  EXPECT_EQ(reached, (QList<int>{25, 25, 25, 25, 50, 100, 200, 400, 400, 400}));
}

// Paints the view and tells which of the two plot areas show any drawing.
static std::pair<bool, bool> drawnAreas(GraphView &view, QSize size) {
  view.resize(size);
  QImage picture(size, QImage::Format_ARGB32);
  picture.fill(Qt::black);
  view.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
  auto drawn = [&](int fromX, int toX) {
    for (int y = 0; y < picture.height(); ++y)
      for (int x = fromX; x < toX; ++x)
        if (picture.pixel(x, y) != picture.pixel(0, 0))
          return true;
    return false;
  };
  // The scatter plot's vertical axis crosses x = H/2; the time plot is right of H + 10.
  const int h = size.height();
  return {drawn(h / 2 - 1, h / 2 + 2), size.width() > h + 12 && drawn(h + 12, size.width())};
}

TEST(GraphView, SquareViewShowsOnePlotChosenByTypeAndWiderViewBoth) {
  GraphView view;
  view.setAutoFillBackground(false);
  QLabel scale;
  view.scaleField = &scale;
  for (int i = 0; i < 10; ++i)
    view.append(QPointF(0.43 * std::sin(i), 0.1), QPointF(3.2, 0), QPointF(12, 1), i > 5 ? 2 : 0);
  auto wide = drawnAreas(view, QSize(300, 100));
  EXPECT_TRUE(wide.first);
  EXPECT_TRUE(wide.second);
  EXPECT_EQ(scale.text(), "0.5px");
  view.setMode(1);
  drawnAreas(view, QSize(300, 100));
  EXPECT_EQ(scale.text(), "4\"");
  view.setMode(2);
  drawnAreas(view, QSize(300, 100));
  EXPECT_EQ(scale.text(), "10\"");

  // Square: type 1 shows only the time plot, which has no vertical axis in its middle.
  view.setType(1);
  view.resize(100, 100);
  QImage picture(100, 100, QImage::Format_ARGB32);
  picture.fill(Qt::black);
  view.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
  int columnDrawn = 0;
  for (int y = 0; y < 100; ++y)
    columnDrawn += picture.pixel(50, y) != qRgb(0, 0, 0);
  // The time plot crosses x = 50 only at its centre line, grid lines and traces, not top to bottom.
  EXPECT_LT(columnDrawn, 60);
  view.setType(0);
  picture.fill(Qt::black);
  view.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
  columnDrawn = 0;
  for (int y = 0; y < 100; ++y)
    columnDrawn += picture.pixel(50, y) != qRgb(0, 0, 0);
  EXPECT_GE(columnDrawn, 99); // the red vertical axis
}
