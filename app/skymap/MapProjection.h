#pragma once
// The horizon chart's projection: altitude and azimuth to projection units (degrees from the
// zenith; the horizon is the circle of radius 90, north toward -y, east toward +x, y up as seen
// looking up at the sky), then rotation, flips and scale onto a square canvas whose widget
// coordinates have y down.

#include <QPointF>
#include <QTransform>

struct MapProjection {
  double canvasSide = 1024;     // points
  double rotation = 0;          // degrees, clockwise on the screen
  double flipHorizontally = 1;  // -1 mirrors left and right
  double flipVertically = 1;    // -1 mirrors top and bottom

  // Canvas points per projection degree.
  double rawScale() const { return canvasSide / 210; }

  static QPointF project(double alt, double az);
  // The inverse of project; points beyond the horizon circle give negative altitudes.
  static void unproject(QPointF point, double &alt, double &az);

  // Projection units to canvas points.
  QTransform transform() const;
  QPointF toCanvas(double alt, double az) const { return transform().map(project(alt, az)); }
  QPointF toProjection(QPointF canvasPoint) const { return transform().inverted().map(canvasPoint); }

  bool operator==(const MapProjection &) const = default;
};
