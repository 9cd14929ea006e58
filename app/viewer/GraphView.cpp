/*
 * Keeps four parallel histories that append() and clear() change together, and paints the series
 * chosen by mode (1 driftsEQ, 2 corrections, otherwise driftsXY) over its last `show` samples. A
 * widget that is not square holds the scatter plot in its left H×H square and, after a 10-pixel
 * gap, the time plot; a square widget shows only the plot that type picks. verticalRange sets the
 * scale of both plots and the text of scaleField on every paint.
 */
#include "GraphView.h"

#include "ApplicationColors.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

const QColor GraphView::DITHERING = QColor::fromRgbF(0.5, 0.5, 0.5, 0.2);

GraphView::GraphView(QWidget *parent) : QWidget(parent) {}

void GraphView::setMode(int mode) {
  _mode = mode;
  update();
}

void GraphView::setType(int type) {
  _type = type;
  update();
}

void GraphView::setShow(int show) {
  _show = show;
  update();
}

void GraphView::zoomIn() {
  // Halves the window while it stays at least minZoom: 50 gives 25, and 25 stays.
  if (_show >= 2 * minZoom)
    setShow(_show / 2);
}

void GraphView::zoomOut() {
  // Doubles up to maxZoom: 200 gives 400, and 400 stays.
  if (2 * _show >= minZoom && 2 * _show <= maxZoom)
    setShow(2 * _show);
}

void GraphView::append(QPointF driftXY, QPointF driftEQ, QPointF correction, double dithering) {
  // Once over 400 entries the oldest of each list is dropped before adding, keeping the histories
  // at 401 samples.
  if (driftsXY.size() > 400) {
    driftsXY.removeFirst();
    if (!driftsEQ.isEmpty())
      driftsEQ.removeFirst();
    if (!corrections.isEmpty())
      corrections.removeFirst();
    if (!ditherings.isEmpty())
      ditherings.removeFirst();
  }
  driftsXY.append(driftXY);
  driftsEQ.append(driftEQ);
  corrections.append(correction);
  ditherings.append(dithering);
  update();
}

void GraphView::clear() {
  driftsXY.clear();
  driftsEQ.clear();
  corrections.clear();
  ditherings.clear();
  update();
}

const QList<QPointF> &GraphView::series() const {
  return _mode == 1 ? driftsEQ : _mode == 2 ? corrections : driftsXY;
}

double GraphView::verticalRange(const QList<QPointF> &series, int show) {
  const qsizetype first = std::max<qsizetype>(0, series.size() - show);
  double largest = 0;
  for (qsizetype i = first; i < series.size(); ++i) {
    const QPointF &p = series[i];
    if (std::isfinite(p.x()))
      largest = std::max(largest, std::abs(p.x()));
    if (std::isfinite(p.y()))
      largest = std::max(largest, std::abs(p.y()));
  }
  // With nothing finite and non-zero the range falls back to 0.1.
  if (largest == 0)
    return 0.1;
  // The small allowance keeps 0.3 from rounding up to 0.4 through 10 × 0.3 = 3.0000000000000004.
  if (largest < 0.5)
    return std::ceil(10 * largest - 1e-9) / 10;
  if (largest < 1)
    return 1;
  if (largest > 10)
    return 10;
  return std::ceil(largest - 1e-9);
}

QString GraphView::rangeText(double range, int mode) {
  return QString::number(range) + (mode == 0 ? QStringLiteral("px") : QStringLiteral("\""));
}

void GraphView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double W = width(), H = height();
  // Drawn with the origin at the bottom left, y upwards.
  painter.translate(0, H);
  painter.scale(1, -1);

  const bool both = W != H;
  const bool scatter = both || _type == 0;
  const bool timePlot = both || _type == 1;
  const double x0 = both ? H + 10 : 0;
  const double P = both ? W - H - 10 : W;
  const double m = H / 2;

  const QList<QPointF> &samples = series();
  const double B = verticalRange(samples, _show);
  if (scaleField)
    scaleField->setText(rangeText(B, _mode));
  // Pixels per unit, leaving 5 pixels at the top and bottom.
  const double u = (H / 2 - 5) / B;
  const QColor grid = ApplicationColors::secondaryLabel();

  if (scatter) {
    painter.setPen(QPen(ApplicationColors::graph1(), 1));
    painter.drawLine(QPointF(0, m), QPointF(H, m));
    painter.setPen(QPen(ApplicationColors::graph2(), 1));
    painter.drawLine(QPointF(m, 0), QPointF(m, H));
  }
  if (timePlot) {
    painter.setPen(QPen(grid, 1));
    painter.drawLine(QPointF(x0, m), QPointF(x0 + P, m));
  }

  QPen gridPen(grid, 1);
  double step = u;
  int lines = int(B + 1e-9);
  // Below one unit the grid falls every tenth and is dotted: a range of 0.3 gives three dotted
  // rings.
  if (B < 1) {
    step = u / 10;
    lines = int(10 * B + 1e-9);
    gridPen.setDashPattern({1, 5});
  }
  painter.setPen(gridPen);
  painter.setBrush(Qt::NoBrush);
  for (int i = 1; i <= lines; ++i) {
    if (scatter)
      painter.drawEllipse(QPointF(m, m), i * step, i * step);
    if (timePlot) {
      painter.drawLine(QPointF(x0, m - i * step), QPointF(x0 + P, m - i * step));
      painter.drawLine(QPointF(x0, m + i * step), QPointF(x0 + P, m + i * step));
    }
  }

  const qsizetype first = std::max<qsizetype>(0, samples.size() - _show);
  auto finite = [](const QPointF &p) { return std::isfinite(p.x()) && std::isfinite(p.y()); };
  if (scatter && first < samples.size()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Text));
    for (qsizetype i = first; i < samples.size(); ++i)
      if (finite(samples[i]))
        painter.drawEllipse(QPointF(m + samples[i].x() * u, m - samples[i].y() * u), 2, 2);
    // The newest sample is repainted in the marker colour so it stands out.
    if (finite(samples.last())) {
      painter.setBrush(ApplicationColors::marker());
      painter.drawEllipse(QPointF(m + samples.last().x() * u, m - samples.last().y() * u), 2, 2);
    }
  }
  if (timePlot) {
    // Each sample takes an equal slot of the plot width, so with show 50 and P 500 a slot is 10
    // pixels.
    const double s = P / _show;
    const qsizetype firstDithering = std::max<qsizetype>(0, ditherings.size() - _show);
    for (qsizetype i = firstDithering; i < ditherings.size(); ++i)
      if (ditherings[i] != 0)
        painter.fillRect(QRectF(x0 + (i - firstDithering) * s, 0, s, H), DITHERING);
    if (first < samples.size()) {
      painter.setBrush(Qt::NoBrush);
      for (int axis = 0; axis < 2; ++axis) {
        auto value = [axis](const QPointF &p) { return axis == 0 ? p.x() : p.y(); };
        QPainterPath trace;
        const double v0 = value(samples[first]);
        trace.moveTo(x0, std::isfinite(v0) ? m + v0 * u : m);
        int j = 0;
        // Non-finite samples are skipped without a gap, and j counts only those drawn, so later
        // points move one slot left.
        for (qsizetype i = first; i < samples.size(); ++i) {
          if (!finite(samples[i]))
            continue;
          const double y = m + value(samples[i]) * u;
          trace.lineTo(x0 + j * s, y);
          // Corrections are drawn as steps, each value held for one slot width.
          if (_mode == 2)
            trace.lineTo(x0 + (j + 1) * s, y);
          ++j;
        }
        painter.setPen(QPen(axis == 0 ? ApplicationColors::graph1() : ApplicationColors::graph2(), 1));
        painter.drawPath(trace);
      }
    }
  }
}
