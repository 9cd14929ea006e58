/*
 * Tests of ClickableView. A Recorder delegate logs the name of each callback in order, along with
 * the last point or rectangle. The `mouse` helper sends synthetic mouse events at widget positions
 * (y down), and `picture` makes a plain grey picture. The tests check the click and drag
 * threshold, the y-up conversion and edge clamping, right-button deselection, and that corner
 * inspection swallows input. They also check canvas-to-picture mapping under rotation and flips in
 * both directions, the rendered picture after a rotation, and the corner mosaic inside a
 * CenteringView.
 */
#include "ClickableView.h"

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace {

// Selection and movement share `point`, so whichever of the two callbacks came last decides its
// value.
struct Recorder : ClickableViewDelegate {
  QStringList calls;
  QPointF point;
  QRectF rect;
  void selectedWithPoint(QPointF p) override {
    calls << "selected";
    point = p;
  }
  void draggedWithRect(QRectF r, bool finished) override {
    calls << (finished ? "dragged" : "dragging");
    rect = r;
  }
  void movedWithPoint(QPointF p) override {
    calls << "moved";
    point = p;
  }
  void exited() override { calls << "exited"; }
  void deselected() override { calls << "deselected"; }
};

// Sends a mouse event at a widget position (y down).
void mouse(QWidget *view, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
  // A release reports no held buttons because the button is already up; a press or move reports it
  // held, which is what lets a move count as a drag.
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  // For a move the event's own button is NoButton, since no button triggered it, while `buttons`
  // still carries the held one.
  QMouseEvent event(type, at, view->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(view, &event);
}

QImage picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(Qt::darkGray);
  return image;
}

} // namespace

TEST(ClickableView, FourUnitsIsAClickFiveADrag) {
  ClickableView view;
  Recorder recorder;
  view.delegate = &recorder;
  view.scale = 2;
  // The scale divides the picture size: 400 × 300 at scale 2 gives a 200 × 150 canvas.
  view.setImage(picture(400, 300)); // canvas 200 × 150
  ASSERT_EQ(view.size(), QSize(200, 150));

  mouse(&view, QEvent::MouseButtonPress, {50, 100});
  // Moving 4 units in both x and y is still a click; the reported point is the press position with
  // y flipped, 150 − 100 = 50.
  mouse(&view, QEvent::MouseButtonRelease, {54, 96});
  EXPECT_EQ(recorder.calls, QStringList{"selected"});
  EXPECT_EQ(recorder.point, QPointF(50, 50)); // y up: 150 − 100

  recorder.calls.clear();
  mouse(&view, QEvent::MouseButtonPress, {50, 100});
  // Five units in x crosses the threshold, so the move reports "dragging" and the release reports
  // "dragged". The rectangle has zero height because y never changed.
  mouse(&view, QEvent::MouseMove, {55, 100});
  mouse(&view, QEvent::MouseButtonRelease, {55, 100});
  EXPECT_EQ(recorder.calls, (QStringList{"dragging", "dragged"}));
  EXPECT_EQ(recorder.rect, QRectF(50, 50, 5, 0));
  EXPECT_FALSE(view.downPoint);

  // Beyond the edges the rectangle is clamped to the canvas.
  mouse(&view, QEvent::MouseButtonPress, {150, 40});
  // The release is clamped to x 200 and y 0 (y up 150). The press at y 40 becomes y up 110, giving
  // width 200 − 150 = 50 and height 150 − 110 = 40.
  mouse(&view, QEvent::MouseButtonRelease, {260, -30});
  EXPECT_EQ(recorder.rect, QRectF(150, 110, 50, 40));

  recorder.calls.clear();
  mouse(&view, QEvent::MouseButtonPress, {20, 20}, Qt::RightButton);
  EXPECT_EQ(recorder.calls, QStringList{"deselected"});

  // Corner inspection ignores selection input.
  recorder.calls.clear();
  // With corner inspection on, a full press and release reaches no delegate method.
  view.inspectCornersState = true;
  mouse(&view, QEvent::MouseButtonPress, {50, 100});
  mouse(&view, QEvent::MouseButtonRelease, {50, 100});
  EXPECT_TRUE(recorder.calls.isEmpty());
}

TEST(ClickableView, RotationAndFlipsMapCanvasToPicture) {
  ClickableView view;
  view.scale = 1;
  view.setImage(picture(200, 100));
  struct Case {
    double angle;
    bool flipH, flipV;
    QSize canvas;
    QPointF canvasPoint, picturePoint;
  } cases[] = {
      {0, false, false, {200, 100}, {10, 20}, {10, 20}},
      {0, true, false, {200, 100}, {10, 20}, {190, 20}},
      {0, false, true, {200, 100}, {10, 20}, {10, 80}},
      // Counter-clockwise: the canvas's top left corner shows the picture's top right corner.
      {90, false, false, {100, 200}, {0, 200}, {200, 100}},
      {90, false, false, {100, 200}, {10, 20}, {20, 90}},
      // Clockwise: the canvas's top left corner shows the picture's bottom left corner.
      {-90, false, false, {100, 200}, {0, 200}, {0, 0}},
      {-90, true, false, {100, 200}, {10, 20}, {20, 10}},
      {90, false, true, {100, 200}, {10, 20}, {20, 10}},
  };
  for (const Case &c : cases) {
    view.angle = c.angle;
    view.flipHorizontally = c.flipH;
    view.flipVertically = c.flipV;
    // Changing the angle or flips has no effect on the size or mapping until refresh is called.
    view.refresh();
    EXPECT_EQ(view.size(), c.canvas) << c.angle;
    // Each case is checked both ways, so the two conversions must stay exact inverses of each
    // other.
    EXPECT_EQ(view.convertToPicture(c.canvasPoint), c.picturePoint) << c.angle << c.flipH << c.flipV;
    EXPECT_EQ(view.convertFromPicture(c.picturePoint), c.canvasPoint) << c.angle << c.flipH << c.flipV;
  }
}

TEST(ClickableView, ShownPictureFollowsRotation) {
  // A picture with a red top-left pixel block; rotated counter-clockwise it appears bottom left.
  QImage source = picture(40, 20);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      source.setPixelColor(x, y, Qt::red);
  ClickableView view;
  view.scale = 1;
  view.angle = 90;
  view.setImage(source);
  // Rotation by 90 swaps the sides: the 40 × 20 source is shown as 20 × 40, and the top-left block
  // lands near the bottom-left row 38.
  QImage shown(view.size(), QImage::Format_RGB888);
  view.render(&shown);
  EXPECT_EQ(shown.size(), QSize(20, 40));
  EXPECT_EQ(shown.pixelColor(1, 38), QColor(Qt::red));
  EXPECT_NE(shown.pixelColor(1, 1), QColor(Qt::red));
}

TEST(ClickableView, CornerMosaicOnlyForPicturesLargerThanTheVisibleArea) {
  CenteringView scroll;
  scroll.resize(320, 320);
  auto *view = new ClickableView;
  scroll.setWidget(view);
  scroll.show();
  view->scale = 1;
  view->inspectCornersState = true;
  view->setImage(picture(100, 80));
  EXPECT_EQ(view->size(), QSize(100, 80)); // smaller: shown normally
  // A picture smaller than the viewport keeps its own size and is centred, so the horizontal
  // offset is positive.
  EXPECT_GT(scroll.centringOffset().x(), 0);

  QImage large = picture(2000, 1500);
  large.setPixelColor(1999, 1499, Qt::red); // bottom right corner
  view->setImage(large);
  const QSize visible = scroll.viewport()->size();
  EXPECT_EQ(view->size(), visible);
  const int tile = (visible.width() - 20) / 3, tileH = (visible.height() - 20) / 3;
  // Above the viewport size the view fills it with a 3 × 3 mosaic, the tiles separated by two
  // 10-pixel gaps. The last pixel of the bottom-right tile shows the picture's bottom-right
  // corner.
  EXPECT_EQ(view->shownImage().pixelColor(2 * (tile + 10) + tile - 1, 2 * (tileH + 10) + tileH - 1), QColor(Qt::red));
}
