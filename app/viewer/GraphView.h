#pragma once
// A small plot of guiding data: drift in camera or sky axes, mount corrections and dithering
// periods, as a two-dimensional scatter plot and/or a time plot. Keeps at most 401 samples.
// Main thread only.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QWidget>

class QLabel;

class GraphView : public QWidget {
  Q_OBJECT
public:
  static constexpr int minZoom = 25;
  static constexpr int maxZoom = 400;
  static const QColor DITHERING;

  explicit GraphView(QWidget *parent = nullptr);

  QList<QPointF> driftsXY;
  QList<QPointF> driftsEQ;
  QList<QPointF> corrections;
  QList<double> ditherings;
  QLabel *scaleField = nullptr;

  int mode() const { return _mode; }
  int type() const { return _type; }
  int show() const { return _show; }
  void setMode(int mode);
  void setType(int type);
  void setShow(int show);
  // The client's zoom buttons.
  void zoomIn();
  void zoomOut();

  void append(QPointF driftXY, QPointF driftEQ, QPointF correction, double dithering);
  void clear();

  // The symmetric vertical range of the last `show` samples of a series.
  static double verticalRange(const QList<QPointF> &series, int show);
  // The range as the scale field shows it ("0.5px", "4\"").
  static QString rangeText(double range, int mode);

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  const QList<QPointF> &series() const;

  int _mode = 0;
  int _type = 0;
  int _show = 50;
};
