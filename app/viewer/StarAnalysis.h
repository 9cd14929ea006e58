#pragma once
// The focusing and tracking aids of the viewer: the star-profile history graph and detail
// view, the drift view and slopes, and the Bahtinov-mask analyser. Plain functions over the
// rendered display picture and the image; the pictures they return are drawn with y upwards.
// Main thread (they read the image, which belongs to one thread at a time).

#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

class Image;

namespace StarAnalysis {

// History graph, 200 × 100: FWHM, HFD and peak over successive frames.
QImage profileGraph(const QList<double> &fwhm, const QList<double> &hfd, const QList<int> &peak);

// Detail view, 180 × 180, of the 9 × 9 pixels of `display` around the star (image coordinates,
// y up). With `showStarProfile` the horizontal and vertical grey profiles are drawn, otherwise
// circles of the FWHM and HFD.
QImage detailImage(const QImage &display, const Image &image, QPointF star, double fwhm, double hfd,
                   bool showStarProfile);

// Drift view, 400 × 100, of the positions relative to the first; null for an empty history.
QImage driftImage(const QList<QPointF> &history);
// The range the drift view uses: the largest of 1.05 and every offset from the first point.
double driftRange(const QList<QPointF> &history);
// Least-squares drift per frame in x and y; 0 for fewer than two points.
QPointF driftSlopes(const QList<QPointF> &history);

// A diffraction spike: end points relative to the integer origin of the rectangle (y up), its
// mean brightness and its angle in [0, π).
struct Spike {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double mean = 0;
  double angle = 0;
  // The same line fitted to the spike's brightness across it, to a fraction of a pixel.
  QPointF fittedStart, fittedEnd;
};

struct BahtinovSpikes {
  std::optional<Spike> central, first, second;
  bool complete() const { return central && first && second; }
};

// Both sides strictly between 50 and 500.
bool bahtinovRectangleAllowed(const QRectF &rect);
// The three spikes inside `rect` (image coordinates, y up) of the display picture.
BahtinovSpikes findBahtinovSpikes(const QImage &display, const QRectF &rect);

// Signed distance, in pixels, of the crossing of the two side spikes from the central spike, on
// the spikes as found (their fitted lines). Positive when the crossing lies on the left of the central spike's
// direction (its angle); moving the focus through its best point flips the sign.
std::optional<double> focusOffset(const BahtinovSpikes &spikes);

struct Optics {
  double aperture = 0;
  double focalLength = 0;
  double pixelSize = 0; // µm
  int binning = 1;
  bool known() const { return aperture != 0 && focalLength != 0 && pixelSize * binning != 0; }
};

struct FocusReport {
  QString error;         // "1.23", or "--" without three spikes
  QString unit;          // "µm" with optics, "px" without
  QString zone;          // critical focus zone, "--" without optics
  bool withinZone = false; // the critical focus zone exceeds |focus error|
};

double criticalFocusZone(const Optics &optics);
FocusReport focusReport(const BahtinovSpikes &spikes, const Optics &optics);

// Picture, 200 × 200, of the rectangle with the spikes drawn over it.
QImage bahtinovImage(const QImage &display, const QRectF &rect, const BahtinovSpikes &spikes, bool withinZone);

} // namespace StarAnalysis
