/*
 * Displays a stored picture scaled down by `scale`, rotated by ±90 and flipped. When corner
 * inspection is on and the rotated picture is larger than the visible area in both directions, it
 * shows instead a 3×3 mosaic of corners, edges and centre at 1:1. refresh() must follow any change
 * to scale, angle, flips or inspection state: it rebuilds the shown image and resizes the widget,
 * and every coordinate conversion reads canvasSize(). Mouse positions become y-up canvas points
 * and then unrotated picture units for the delegate, while drawMarkers maps picture pixels back.
 * CenteringView is the scroll area that keeps a small canvas centred and reports its resizes.
 */
#include "ClickableView.h"

#include "ApplicationColors.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>

#include <cmath>

ClickableView::ClickableView(QWidget *parent) : QWidget(parent) {
  // Tracking is needed so moves without a pressed button reach mouseMoveEvent and become
  // movedWithPoint calls.
  setMouseTracking(true);
  // paintEvent fills the exposed area with the window colour itself, so Qt need not erase the
  // background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ClickableView::setImage(const QImage &picture) {
  originalImage = picture;
  refresh();
}

bool ClickableView::showsMosaic() const {
  if (!inspectCornersState || originalImage.isNull())
    return false;
  const QRect visible = visibleArea();
  // Sizes are taken in the displayed orientation, because the mosaic tiles cut the rotated
  // picture.
  const int w = rotated() ? originalImage.height() : originalImage.width();
  const int h = rotated() ? originalImage.width() : originalImage.height();
  // Both directions must overflow: a 6000×4000 picture in a 1200×800 viewport gets the mosaic, a
  // 6000×500 one does not.
  return w > visible.width() && h > visible.height();
}

QRect ClickableView::visibleArea() const {
  // A QScrollArea's content widget sits inside its viewport, so the scroll area is the
  // grandparent; without one, the view's own rectangle counts as visible.
  if (auto *scroll = qobject_cast<QScrollArea *>(parentWidget() ? parentWidget()->parentWidget() : nullptr))
    return scroll->viewport()->rect();
  return rect();
}

QSizeF ClickableView::pictureSize() const {
  // An empty size makes refresh() skip resizing and makes drags clamp to zero.
  if (originalImage.isNull() || scale <= 0)
    return {};
  // For example a 4000×3000 picture at scale 2 takes 2000×1500 canvas units.
  return QSizeF(originalImage.width() / scale, originalImage.height() / scale);
}

QSizeF ClickableView::canvasSize() const {
  if (mosaicShown)
    return shown.size();
  const QSizeF size = pictureSize();
  return rotated() ? size.transposed() : size;
}

// Picture pixels (y down) to the rotated and flipped picture at 1:1 (y down), the way it is shown.
static QTransform displayTransform(QSizeF picture, double angle, bool flipH, bool flipV) {
  // The flips act in unrotated picture coordinates and the rotation follows, since QTransform
  // products apply the left factor first.
  QTransform flip;
  if (flipH)
    flip = flip * QTransform(-1, 0, 0, 1, picture.width(), 0);
  if (flipV)
    flip = flip * QTransform(1, 0, 0, -1, 0, picture.height());
  QTransform rotation;
  // At 90 a point (x, y) goes to (y, width − x), so with width 400 the corner (400, 0) lands at
  // (0, 0); at -90 it goes to (height − y, x).
  if (angle == 90) // counter-clockwise on screen
    rotation = QTransform(0, -1, 1, 0, 0, picture.width());
  else if (angle == -90)
    rotation = QTransform(0, 1, -1, 0, picture.height(), 0);
  return flip * rotation;
}

QImage ClickableView::mosaic() const {
  const QRect visible = visibleArea();
  QImage result(visible.size(), QImage::Format_RGB888);
  result.fill(palette().color(QPalette::Window));
  const QTransform display =
      displayTransform(originalImage.size(), angle, flipHorizontally, flipVertically);
  const int shownW = rotated() ? originalImage.height() : originalImage.width();
  const int shownH = rotated() ? originalImage.width() : originalImage.height();
  // Three tiles and two 10-pixel gaps per direction: a 1220-wide viewport gives 400-wide tiles at
  // x 0, 410 and 820.
  const int tileW = (visible.width() - 20) / 3, tileH = (visible.height() - 20) / 3;
  QPainter painter(&result);
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) {
      // Leading edge, middle or trailing edge of the displayed picture: with shownW 6000 and tileW
      // 400 the offsets are 0, 2800 and 5600.
      const int sourceX = column == 0 ? 0 : column == 1 ? (shownW - tileW) / 2 : shownW - tileW;
      const int sourceY = row == 0 ? 0 : row == 1 ? (shownH - tileH) / 2 : shownH - tileH;
      const QRect tile(column * (tileW + 10), row * (tileH + 10), tileW, tileH);
      painter.save();
      painter.setClipRect(tile);
      // The translation comes after the display transform, moving the chosen displayed region onto
      // its tile; the clip keeps the rest of the picture off the neighbouring tiles.
      painter.setTransform(display * QTransform::fromTranslate(tile.x() - sourceX, tile.y() - sourceY));
      painter.drawImage(0, 0, originalImage);
      painter.restore();
    }
  return result;
}

void ClickableView::refresh() {
  mosaicShown = showsMosaic();
  // The mosaic is built at viewport size, so the canvas then fills exactly the visible area.
  shown = mosaicShown ? mosaic() : originalImage;
  const QSizeF size = canvasSize();
  if (!size.isEmpty())
    resize(std::max(1, int(std::lround(size.width()))), std::max(1, int(std::lround(size.height()))));
  update();
}

// Undoes the rotation first, using the canvas size, then the flips, using the unrotated size; at
// 90 on a 300×400 canvas, (100, 50) becomes (50, 200), and convertFromPicture returns it to (100,
// 50).
QPointF ClickableView::convertToPicture(QPointF c) const {
  const QSizeF frame = canvasSize();
  const double W = frame.width(), H = frame.height();
  QPointF p = c;
  if (angle == 90)
    p = QPointF(c.y(), W - c.x());
  else if (angle == -90)
    p = QPointF(H - c.y(), c.x());
  const QSizeF picture = rotated() ? frame.transposed() : frame;
  if (flipHorizontally)
    p.setX(picture.width() - p.x());
  if (flipVertically)
    p.setY(picture.height() - p.y());
  return p;
}

QPointF ClickableView::convertFromPicture(QPointF p) const {
  const QSizeF frame = canvasSize();
  const double W = frame.width(), H = frame.height();
  const QSizeF picture = rotated() ? frame.transposed() : frame;
  if (flipHorizontally)
    p.setX(picture.width() - p.x());
  if (flipVertically)
    p.setY(picture.height() - p.y());
  if (angle == 90)
    return QPointF(W - p.y(), p.x());
  if (angle == -90)
    return QPointF(p.y(), H - p.x());
  return p;
}

QRectF ClickableView::convertToPicture(const QRectF &r) const {
  // Rotation and flips can swap corners, so the rectangle is normalised.
  return QRectF(convertToPicture(r.topLeft()), convertToPicture(r.bottomRight())).normalized();
}

QRectF ClickableView::convertFromPicture(const QRectF &r) const {
  return QRectF(convertFromPicture(r.topLeft()), convertFromPicture(r.bottomRight())).normalized();
}

QPointF ClickableView::canvasPoint(const QPointF &widgetPosition) const {
  // Widget y runs down, canvas y up: in a 600-high view, widget y 100 is canvas y 500.
  return QPointF(widgetPosition.x(), height() - widgetPosition.y());
}

QRectF ClickableView::clampedRect(QPointF a, QPointF b) const {
  // Limits are the unrotated picture size in canvas units, so a drag ending outside the picture is
  // cut at its edges.
  const QSizeF limit = pictureSize();
  auto clamp = [&](QPointF p) {
    return QPointF(std::clamp(p.x(), 0.0, limit.width()), std::clamp(p.y(), 0.0, limit.height()));
  };
  return QRectF(clamp(a), clamp(b)).normalized();
}

void ClickableView::mousePressEvent(QMouseEvent *event) {
  if (!delegate)
    return;
  // Right-click deselects even during corner inspection; left presses are ignored then, since the
  // mosaic does not match picture coordinates.
  if (event->button() == Qt::RightButton) {
    delegate->deselected();
    return;
  }
  if (event->button() != Qt::LeftButton || inspectCornersState)
    return;
  downPoint = convertToPicture(canvasPoint(event->position()));
}

void ClickableView::mouseMoveEvent(QMouseEvent *event) {
  if (!delegate)
    return;
  const QPointF point = convertToPicture(canvasPoint(event->position()));
  // A drag reports its running rectangle unfinished; without a pressed left button the pointer is
  // a hover.
  if ((event->buttons() & Qt::LeftButton) && downPoint && !inspectCornersState) {
    delegate->draggedWithRect(clampedRect(*downPoint, point), false);
    return;
  }
  if (visibleRegion().boundingRect().contains(event->position().toPoint()))
    delegate->movedWithPoint(point);
  else
    delegate->exited();
}

void ClickableView::mouseReleaseEvent(QMouseEvent *event) {
  if (!delegate || event->button() != Qt::LeftButton || !downPoint || inspectCornersState)
    return;
  const QPointF down = *downPoint;
  // Cleared before any delegate call, so a later move cannot continue the finished drag.
  downPoint.reset();
  const QPointF point = convertToPicture(canvasPoint(event->position()));
  // Less than 5 canvas units of travel in both axes counts as a click, and the press point is
  // reported rather than the release point.
  if (std::abs(point.x() - down.x()) < 5 && std::abs(point.y() - down.y()) < 5)
    delegate->selectedWithPoint(down);
  else
    delegate->draggedWithRect(clampedRect(down, point), true);
}

void ClickableView::leaveEvent(QEvent *) {
  if (delegate)
    delegate->exited();
}

void ClickableView::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), palette().color(QPalette::Window));
  if (shown.isNull() || scale <= 0)
    return;
  // The mosaic is already at widget size and gets no markers.
  if (mosaicShown) {
    painter.drawImage(0, 0, shown);
    return;
  }
  painter.save();
  // Image pixels are first divided by scale into canvas units, then rotated and flipped for
  // display.
  painter.setTransform(QTransform::fromScale(1 / scale, 1 / scale) *
                       displayTransform(pictureSize(), angle, flipHorizontally, flipVertically));
  painter.drawImage(QPointF(0, 0), shown);
  painter.restore();
  drawMarkers(painter);
}

void ClickableView::drawMarkers(QPainter &painter) {
  // Read on each paint, so a changed setting shows at the next repaint.
  const double markerSize = QSettings().value(QStringLiteral("markerSize"), 15.0).toDouble();
  const double H = height();
  // Image pixels (y up) to widget coordinates (y down).
  auto place = [&](QPointF image) {
    // Markers are held in picture pixels with y up: dividing by scale gives picture units, then
    // the canvas point is flipped to widget y.
    const QPointF canvas = convertFromPicture(image / scale);
    return QPointF(canvas.x(), H - canvas.y());
  };
  painter.setRenderHint(QPainter::Antialiasing);
  auto cross = [&](QPointF c, double inner, double outer, bool diagonal) {
    // Diagonal arms point along (1, 1) and similar; the factor √½ keeps their length equal to the
    // straight arms.
    const double d = diagonal ? M_SQRT1_2 : 1;
    for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
      double ux = dx, uy = dy;
      if (diagonal) {
        ux = dx - dy;
        uy = dx + dy;
      }
      painter.drawLine(c + QPointF(ux, uy) * inner * d, c + QPointF(ux, uy) * outer * d);
    }
  };
  // Lines through a point across the canvas, open 5 units on each side of it.
  auto openLines = [&](QPointF c) {
    painter.drawLine(QPointF(0, c.y()), QPointF(c.x() - 5, c.y()));
    painter.drawLine(QPointF(c.x() + 5, c.y()), QPointF(width(), c.y()));
    painter.drawLine(QPointF(c.x(), 0), QPointF(c.x(), c.y() - 5));
    painter.drawLine(QPointF(c.x(), c.y() + 5), QPointF(c.x(), H));
  };

  painter.setPen(QPen(ApplicationColors::marker(), 1));
  if (pointMarker)
    cross(place(*pointMarker), 3, markerSize, false);
  if (!secondaryPointMarkers.isEmpty()) {
    QFont font = painter.font();
    font.setPointSize(12);
    painter.setFont(font);
    // The circle shrinks as scale grows.
    const double radius = 0.3 * markerSize / scale;
    for (int i = 0; i < secondaryPointMarkers.size(); ++i) {
      const QPointF c = place(secondaryPointMarkers[i]);
      painter.setPen(QPen(ApplicationColors::graph1(), 1));
      painter.drawEllipse(c, radius, radius);
      painter.setPen(QColor(52, 199, 89));
      painter.drawText(c + QPointF(3, -3), QString::number(i));
    }
  }
  painter.setPen(QPen(ApplicationColors::graph2(), 1));
  if (trackingMarker)
    cross(place(*trackingMarker), 3, 0.7 * markerSize, true);
  for (const QPointF &marker : std::as_const(additionalTrackingMarkers))
    cross(place(marker), 3, 0.4 * markerSize, true);

  QSettings settings;
  for (int guide = 1; guide <= 2; ++guide) {
    // A guide is drawn only when both coordinates are stored and not negative.
    const double x = settings.value(QStringLiteral("guideX%1").arg(guide), -1.0).toDouble();
    const double y = settings.value(QStringLiteral("guideY%1").arg(guide), -1.0).toDouble();
    if (x < 0 || y < 0)
      continue;
    painter.setPen(QPen(guide == 1 ? ApplicationColors::graph1() : ApplicationColors::graph2(), 1));
    openLines(place(QPointF(x, y)));
  }
  painter.setPen(QPen(ApplicationColors::marker(), 1));
  painter.setBrush(Qt::NoBrush);
  if (frameMarker) {
    const QRectF r = *frameMarker;
    painter.drawRect(QRectF(place(r.topLeft()), place(r.bottomRight())).normalized());
  }
  // The crosshair marks the widget's centre, not a picture point.
  if (showCrosshair && scale > 0)
    openLines(QPointF(width() / 2.0, H / 2.0));
}

CenteringView::CenteringView(QWidget *parent) : QScrollArea(parent) {
  setAlignment(Qt::AlignCenter);
  setWidgetResizable(false);
}

QPointF CenteringView::centringOffset() const {
  if (!widget())
    return {};
  const QSize view = viewport()->size(), document = widget()->size();
  // Half the spare room, never negative: an 800-wide viewport with a 500-wide canvas gives 150.
  return QPointF(std::max(0, (view.width() - document.width()) / 2),
                 std::max(0, (view.height() - document.height()) / 2));
}

void CenteringView::resizeEvent(QResizeEvent *event) {
  // The base class lays out first, so receivers of resized() see the new viewport size.
  QScrollArea::resizeEvent(event);
  Q_EMIT resized();
}
