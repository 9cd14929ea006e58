/*
 * Converts between altitude/azimuth and the horizon chart's projection plane, and builds the
 * matrix from that plane to canvas points.
 */
#include "MapProjection.h"

#include <cmath>

namespace {
constexpr double kDeg = M_PI / 180;
}

QPointF MapProjection::project(double alt, double az) {
  const double r = 90 - alt;
  return {std::sin(az * kDeg) * r, -std::cos(az * kDeg) * r};
}

void MapProjection::unproject(QPointF point, double &alt, double &az) {
  const double r = std::hypot(point.x(), point.y());
  alt = 90 - r;
  // At the zenith (r = 0) the azimuth is undefined and set to 0; atan2's range of -180 to 180 is
  // folded into 0 to 360.
  az = r > 0 ? std::atan2(point.x(), -point.y()) / kDeg : 0;
  if (az < 0)
    az += 360;
}

QTransform MapProjection::transform() const {
  QTransform t;
  t.translate(canvasSide / 2, canvasSide / 2);
  // Projection y points up; the widget's y points down.
  t.scale(flipHorizontally * rawScale(), -flipVertically * rawScale());
  t.rotate(-rotation);
  return t;
}
