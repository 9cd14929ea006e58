#pragma once
// The image canvas: shows the rendered picture rotated and flipped, draws the markers of the
// analysis and guiding tools, offers the corner-inspection mosaic and turns mouse input into
// delegate calls. Canvas units have their origin at the bottom left, y upwards; the size of the
// canvas is the picture size divided by `scale`. Main thread only.

#include <QImage>
#include <QMap>
#include <QPointF>
#include <QRectF>
#include <QScrollArea>
#include <QWidget>

#include <optional>

class ClickableViewDelegate {
public:
  virtual ~ClickableViewDelegate() = default;
  // Points and rectangles in unrotated, unflipped picture units (multiply by scale for pixels).
  virtual void selectedWithPoint(QPointF point) = 0;
  virtual void draggedWithRect(QRectF rect, bool finished) = 0;
  virtual void movedWithPoint(QPointF point) = 0;
  virtual void exited() = 0;
  virtual void deselected() = 0;
};

class ClickableView : public QWidget {
  Q_OBJECT
public:
  explicit ClickableView(QWidget *parent = nullptr);

  ClickableViewDelegate *delegate = nullptr;
  std::optional<QPointF> downPoint;
  double scale = 0;
  bool flipHorizontally = false;
  bool flipVertically = false;
  bool inspectCornersState = false;
  bool showCrosshair = false;
  std::optional<QPointF> pointMarker;
  QList<QPointF> secondaryPointMarkers;
  std::optional<QRectF> frameMarker;
  std::optional<QPointF> trackingMarker;
  QMap<int, QPointF> additionalTrackingMarkers;
  QImage originalImage;
  double angle = 0;

  // Stores the picture and shows its rotated and flipped copy (or the corner mosaic).
  void setImage(const QImage &picture);
  // Re-applies scale, angle and flips to the stored picture.
  void refresh();
  // The picture being shown (rotated and flipped, or the mosaic).
  const QImage &shownImage() const { return shown; }

  // Between canvas points (this view's frame, y up) and unrotated, unflipped picture points.
  QPointF convertToPicture(QPointF canvasPoint) const;
  QPointF convertFromPicture(QPointF picturePoint) const;
  QRectF convertToPicture(const QRectF &canvasRect) const;
  QRectF convertFromPicture(const QRectF &pictureRect) const;
  // The canvas size the current picture needs (rotated size / scale).
  QSizeF canvasSize() const;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;

private:
  bool rotated() const { return angle == 90 || angle == -90; }
  QSizeF pictureSize() const; // unrotated picture in canvas units
  QPointF canvasPoint(const QPointF &widgetPosition) const;
  QRectF clampedRect(QPointF a, QPointF b) const;
  bool showsMosaic() const;
  QRect visibleArea() const;
  QImage mosaic() const;
  void drawMarkers(QPainter &painter);

  QImage shown;
  bool mosaicShown = false;
};

// The scroll view's clip view: a canvas smaller than the visible area stays centred in it.
class CenteringView : public QScrollArea {
  Q_OBJECT
public:
  explicit CenteringView(QWidget *parent = nullptr);
  // Offset of the canvas inside the viewport: half the difference when smaller, else 0.
  QPointF centringOffset() const;

Q_SIGNALS:
  void resized();

protected:
  void resizeEvent(QResizeEvent *event) override;
};
