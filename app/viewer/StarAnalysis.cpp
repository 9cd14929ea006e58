/*
 * Produces the pictures and measurements for the viewer's star tools: the FWHM, HFD and peak
 * history graph, a magnified detail around the selected star, the drift graph and its per-frame
 * slopes, and the Bahtinov focus measurement with its picture. Drawing mostly goes through
 * UpwardsCanvas so callers work with y growing upwards, and display pixels are read by turning y
 * into a row counted from the top. The Bahtinov path has a fixed order. findBahtinovSpikes copies
 * the rectangle's brightest channel into a byte plane, tries straight lines from edge to edge,
 * keeps the brightest as the central spike and the brightest within an angle window on each side,
 * then fits each one to a fraction of a pixel. focusOffset intersects the two side spikes and
 * measures the crossing's distance from the central spike, focusReport scales that distance with
 * the optics, and bahtinovImage draws the rectangle with the spikes.
 */
#include "StarAnalysis.h"

#include "ApplicationColors.h"
#include "Image.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>
#include <vector>

namespace StarAnalysis {

namespace {

constexpr double pi = std::numbers::pi;

// A painter on a transparent picture whose origin is the bottom left corner, y upwards.
struct UpwardsCanvas {
  QImage picture;
  QPainter painter;
  UpwardsCanvas(int width, int height) : picture(width, height, QImage::Format_ARGB32_Premultiplied) {
    picture.fill(Qt::transparent);
    painter.begin(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating by the height first and then mirroring maps y = 0 to the bottom edge and y =
    // height to the top, so every caller draws in y-up units.
    painter.translate(0, height);
    painter.scale(1, -1);
  }
  // The painter is ended before the picture is handed out, so finish must be the last call on a
  // canvas.
  QImage finish() {
    painter.end();
    return picture;
  }
};

// Rounded to two decimals, without trailing zeros ("18.8", "-1.25", "3").
QString twoDecimals(double value) {
  // Rounds first and then trims zeros, then the dot: 18.799 gives "18.80" and then "18.8", and 3.0
  // gives "3.00", then "3.", then "3". The check below turns a negative value that rounds to zero
  // into "0".
  QString text = QString::number(std::round(value * 100) / 100, 'f', 2);
  while (text.endsWith(QLatin1Char('0')))
    text.chop(1);
  if (text.endsWith(QLatin1Char('.')))
    text.chop(1);
  return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

// The brightest colour value of a display pixel addressed with y upwards; 0 outside.
class DisplayPlane {
public:
  explicit DisplayPlane(const QImage &display)
      : picture(display.format() == QImage::Format_RGB888 ? display : display.convertToFormat(QImage::Format_RGB888)) {}
  int value(int x, int y) const {
    // Scan lines are counted from the top, so y is turned into a row by subtracting it from the
    // height.
    const int row = picture.height() - y;
    if (x < 0 || x >= picture.width() || row < 0 || row >= picture.height())
      return 0;
    const uchar *p = picture.constScanLine(row) + 3 * x;
    return std::max({p[0], p[1], p[2]});
  }
  int height() const { return picture.height(); }

private:
  QImage picture;
};

// Mean brightness of the line from (x1, y1) to (x2, y2), leaving out its middle third where
// the star itself is.
double lineBrightness(const std::vector<uint8_t> &plane, int stride, int x1, int y1, int x2, int y2) {
  const int dx = x2 - x1, dy = y2 - y1;
  // d is the longer axis span, so each step moves at most one pixel on either axis. n = d − 2
  // leaves out both end points.
  const int d = std::max(std::abs(dx), std::abs(dy));
  int n = d - 2;
  if (n <= 0)
    return 0;
  double stepX = double(dx) / d, stepY = double(dy) / d;
  // Caps the samples at 100 by halving the count and doubling the step, so the covered length
  // stays about the same. For d = 300, n goes 298 → 149 → 74 with a step four times longer.
  while (n > 100) {
    n /= 2;
    stepX *= 2;
    stepY *= 2;
  }
  double x = x1, y = y1;
  long sum = 0;
  // With n = 90, samples 30 to 60 are skipped and 59 are summed. The sum is still divided by all
  // n, so the skipped samples count as zero.
  const int lowThird = n / 3, highThird = 2 * n / 3;
  for (int i = 0; i < n; ++i) {
    x += stepX;
    y += stepY;
    if (i < lowThird || i > highThird)
      sum += plane[std::size_t(std::lround(y)) * stride + std::size_t(std::lround(x))];
  }
  return double(sum) / n;
}

// Moves a spike's line onto the centre of the light across it: for samples along the outer
// thirds, the brightness-weighted offset across the line (background removed), then a
// straight-line fit of those offsets along it. The line search works on whole pixels at the
// rectangle's edges; this brings the crossing of the side spikes to a fraction of a pixel.
void fitSpike(const std::vector<uint8_t> &plane, int stride, int width, int height, Spike &spike) {
  // The raw end points are copied first, so the fitted ends exist even when the fit gives up (too
  // short, too few samples, or a degenerate sum).
  spike.fittedStart = QPointF(spike.x1, spike.y1);
  spike.fittedEnd = QPointF(spike.x2, spike.y2);
  const QPointF along = spike.fittedEnd - spike.fittedStart;
  const double length = std::hypot(along.x(), along.y());
  if (length < 10)
    return;
  // normal is the unit direction turned a quarter turn to the left. Positive offsets lie on that
  // side of the line.
  const QPointF unit = along / length, normal(-unit.y(), unit.x());
  auto sample = [&](QPointF p) {
    // Clamping to just under width − 1 keeps ix + 1 and iy + 1 inside the plane for the bilinear
    // blend.
    const double x = std::clamp(p.x(), 0.0, double(width) - 1.001), y = std::clamp(p.y(), 0.0, double(height) - 1.001);
    const int ix = int(x), iy = int(y);
    const double fx = x - ix, fy = y - iy;
    auto at = [&](int cx, int cy) { return double(plane[std::size_t(cy) * stride + cx]); };
    return (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) + (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
  };
  // 13 samples half a pixel apart, spanning 3 pixels each side of the line.
  constexpr int reach = 6; // half-pixels each side of the line
  double st = 0, stt = 0, so = 0, sto = 0, count = 0;
  for (double t = 2; t < length - 2; t += 1) {
    if (t > length / 3 && t < 2 * length / 3)
      continue;
    const QPointF centre = spike.fittedStart + t * unit;
    double values[2 * reach + 1];
    // The lowest sample across the line stands for the background. Only light above it weights the
    // centroid, and a flat cut gives zero weight and is skipped.
    double lowest = 255;
    for (int k = -reach; k <= reach; ++k) {
      values[k + reach] = sample(centre + normal * (k * 0.5));
      lowest = std::min(lowest, values[k + reach]);
    }
    double weight = 0, moment = 0;
    for (int k = -reach; k <= reach; ++k) {
      weight += values[k + reach] - lowest;
      moment += (values[k + reach] - lowest) * k * 0.5;
    }
    if (weight <= 0)
      continue;
    const double offset = moment / weight;
    st += t;
    stt += t * t;
    so += offset;
    sto += t * offset;
    count += 1;
  }
  // This is a least-squares line offset = intercept + slope · t over the kept samples. The start
  // end sits at t = 0 and the far end at t = length, which is how the two ends are moved below.
  const double denominator = count * stt - st * st;
  if (count < 4 || denominator == 0)
    return;
  const double slope = (count * sto - st * so) / denominator, intercept = (so - slope * st) / count;
  spike.fittedStart += normal * intercept;
  spike.fittedEnd += normal * (intercept + slope * length);
}

double spikeAngle(int xs, int ys, int xe, int ye) {
  // Folds both directions of a line into [0, π), with the y difference reversed. A horizontal line
  // gives 0, a vertical one π/2, and (0,0)→(10,10) gives atan2(−10, 10) + π = 3π/4.
  return std::fmod(std::atan2(double(ys - ye), double(xe - xs)) + pi, pi);
}

} // namespace

QImage profileGraph(const QList<double> &fwhm, const QList<double> &hfd, const QList<int> &peak) {
  UpwardsCanvas canvas(200, 100);
  // Each trace is scaled on its own to fill 100 units. The floor keeps small series from filling
  // the height: FWHM values peaking at 2.5 use largest 5, so 2.5 is drawn at y = 50. Sample k sits
  // at x = 2k, so 100 samples span the width. Values ≤ 0 are skipped, and the path joins across
  // them.
  auto trace = [&](const QList<double> &values, double floor, const QColor &colour) {
    double largest = floor;
    for (double v : values)
      largest = std::max(largest, v);
    const double scale = largest / 100;
    QPainterPath path;
    bool started = false;
    for (qsizetype k = 0; k < values.size(); ++k) {
      if (values[k] <= 0)
        continue;
      const QPointF point(2.0 * k, values[k] / scale);
      if (started)
        path.lineTo(point);
      else
        path.moveTo(point);
      started = true;
    }
    canvas.painter.setPen(QPen(colour, 1));
    canvas.painter.drawPath(path);
  };
  trace(fwhm, 5, ApplicationColors::graph1());
  trace(hfd, 5, ApplicationColors::graph2());
  trace(QList<double>(peak.begin(), peak.end()), 1000, Qt::white);
  return canvas.finish();
}

QImage detailImage(const QImage &display, const Image &image, QPointF star, double fwhm, double hfd,
                   bool showStarProfile) {
  UpwardsCanvas canvas(180, 180);
  QPainter &painter = canvas.painter;
  // Draws 9×9 display pixels centred on the rounded star position, each as a 20×20 cell, which
  // gives the 180-unit canvas. Rows are flipped as in DisplayPlane.
  const int rx = int(std::lround(star.x())), ry = int(std::lround(star.y()));
  const QImage picture = display.format() == QImage::Format_RGB888 ? display : display.convertToFormat(QImage::Format_RGB888);
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) {
      const int column = rx - 4 + i, row = picture.height() - (ry - 4 + j);
      if (column < 0 || column >= picture.width() || row < 0 || row >= picture.height())
        continue;
      const uchar *p = picture.constScanLine(row) + 3 * column;
      painter.fillRect(QRectF(20 * i, 20 * j, 20, 20), QColor(p[0], p[1], p[2]));
    }
  // The cross is placed at the star's sub-pixel position within the block. For x = 100.3, rx = 100
  // and cx = (0.3 + 4) · 20 = 86.
  const double cx = (star.x() - rx + 4) * 20, cy = (star.y() - ry + 4) * 20;
  painter.setPen(QPen(ApplicationColors::marker(), 1));
  painter.drawLine(QPointF(cx - 50, cy), QPointF(cx + 50, cy));
  painter.drawLine(QPointF(cx, cy - 50), QPointF(cx, cy + 50));
  painter.setBrush(Qt::NoBrush);
  if (!showStarProfile) {
    painter.setPen(QPen(ApplicationColors::graph1(), 1));
    // One pixel is 20 units, so a radius of 10 · fwhm draws a circle fwhm pixels across.
    painter.drawEllipse(QPointF(cx, cy), 10 * fwhm, 10 * fwhm);
    painter.setPen(QPen(ApplicationColors::graph2(), 1));
    painter.drawEllipse(QPointF(cx, cy), 10 * hfd, 10 * hfd);
    return canvas.finish();
  }
  // The profiles read the image's grey levels around the truncated, not the rounded, star
  // position. lo and hi over the 9×9 block map the levels into 160 units above a 10-unit margin.
  // When no pixel exists, lo stays above hi, k is 1 and the paths stay empty.
  const int sx = int(star.x()), sy = int(star.y());
  int lo = 65535, hi = 0;
  for (int y = sy - 4; y <= sy + 4; ++y)
    for (int x = sx - 4; x <= sx + 4; ++x)
      if (auto value = image.pixelValue(x, y)) {
        lo = std::min(lo, value->grey);
        hi = std::max(hi, value->grey);
      }
  // All levels equal: the profiles lie flat on the bottom line.
  const double k = hi > lo ? (hi - lo) / 160.0 : 1.0;
  for (int axis = 0; axis < 2; ++axis) {
    QPainterPath path;
    bool started = false;
    for (int i = -4; i <= 4; ++i) {
      auto value = axis == 0 ? image.pixelValue(sx + i, sy) : image.pixelValue(sx, sy + i);
      if (!value)
        continue;
      const QPointF point(10 + 20 * (i + 4), (value->grey - lo) / k + 10);
      if (started)
        path.lineTo(point);
      else
        path.moveTo(point);
      started = true;
    }
    painter.setPen(QPen(axis == 0 ? ApplicationColors::graph1() : ApplicationColors::graph2(), 1));
    painter.drawPath(path);
  }
  return canvas.finish();
}

double driftRange(const QList<QPointF> &history) {
  // The largest deviation of either axis from the first sample, and never less than 1.05, so a
  // still star still gets a scale.
  double f = 1.05;
  if (history.isEmpty())
    return f;
  const QPointF first = history.first();
  for (const QPointF &p : history)
    f = std::max({f, std::abs(p.x() - first.x()), std::abs(p.y() - first.y())});
  return f;
}

QImage driftImage(const QList<QPointF> &history) {
  if (history.isEmpty())
    return {};
  UpwardsCanvas canvas(400, 100);
  QPainter &painter = canvas.painter;
  // g = f / 50 maps the range f to half the height around the middle line. For f = 3.2, g = 0.064,
  // and grid lines lie every 15.625 units at ±1, ±2 and ±3.
  const double f = driftRange(history), g = f / 50;
  const int n = int(f);
  painter.setPen(QPen(ApplicationColors::secondaryLabel(), 1));
  for (int i = -n; i <= n; ++i)
    painter.drawLine(QPointF(0, 50 - i / g), QPointF(400, 50 - i / g));
  painter.drawLine(QPointF(0, 50), QPointF(400, 50));
  const QPointF first = history.first();
  for (int axis = 0; axis < 2; ++axis) {
    QPainterPath path;
    // Starts at sample 1 because sample 0 is the reference with zero offset. Points are 2 units
    // apart and clamped to the picture.
    for (qsizetype k = 1; k < history.size(); ++k) {
      const double offset = axis == 0 ? first.x() - history[k].x() : first.y() - history[k].y();
      const QPointF point(2.0 * k, std::clamp(50 + offset / g, 0.0, 100.0));
      if (k == 1)
        path.moveTo(point);
      else
        path.lineTo(point);
    }
    painter.setPen(QPen(axis == 0 ? ApplicationColors::graph1() : ApplicationColors::graph2(), 1));
    painter.drawPath(path);
  }
  return canvas.finish();
}

// Least-squares slope of x and y against the sample index, in units per sample. With fewer than
// two samples the denominator is zero and (0, 0) is returned.
QPointF driftSlopes(const QList<QPointF> &history) {
  const double n = double(history.size());
  double sk = 0, skk = 0, skx = 0, sky = 0, sx = 0, sy = 0;
  for (qsizetype k = 0; k < history.size(); ++k) {
    sk += k;
    skk += double(k) * k;
    skx += k * history[k].x();
    sky += k * history[k].y();
    sx += history[k].x();
    sy += history[k].y();
  }
  const double denominator = n * skk - sk * sk;
  if (denominator == 0)
    return {};
  return QPointF((n * skx - sk * sx) / denominator, (n * sky - sk * sy) / denominator);
}

bool bahtinovRectangleAllowed(const QRectF &rect) {
  // Both sides must lie strictly between 50 and 500.
  return rect.width() > 50 && rect.width() < 500 && rect.height() > 50 && rect.height() < 500;
}

BahtinovSpikes findBahtinovSpikes(const QImage &display, const QRectF &rect) {
  BahtinovSpikes result;
  if (display.isNull() || !bahtinovRectangleAllowed(rect))
    return result;
  const int X0 = int(rect.x()), Y0 = int(rect.y());
  const int w = int(rect.width()), h = int(rect.height());
  // The rectangle's brightest colour values, relative to its origin, y up.
  const DisplayPlane source(display);
  // The plane holds (w + 1) × (h + 1) values so the far edges at x = w and y = h are included.
  const int stride = w + 1;
  std::vector<uint8_t> plane(std::size_t(stride) * (h + 1));
  for (int y = 0; y <= h; ++y)
    for (int x = 0; x <= w; ++x)
      plane[std::size_t(y) * stride + x] = uint8_t(source.value(X0 + x, Y0 + y));

  std::vector<Spike> candidates;
  // Every start 5 pixels in from one edge is paired with every end on the opposite edge, and only
  // the brightest end for each start is kept. For a 100×100 rectangle that is 90 × 90 lines per
  // pass, leaving up to 180 candidates in all.
  auto search = [&](bool acrossColumns) {
    const int starts = acrossColumns ? w - 10 : h - 10;
    for (int s = 0; s < starts; ++s) {
      Spike best;
      bool found = false;
      for (int e = 0; e < starts; ++e) {
        int x1, y1, x2, y2;
        if (acrossColumns) { // bottom edge to top edge
          x1 = 5 + s, y1 = 5, x2 = 5 + e, y2 = h - 5;
        } else { // left edge to right edge
          x1 = 5, y1 = 5 + s, x2 = w - 5, y2 = 5 + e;
        }
        const double mean = lineBrightness(plane, stride, x1, y1, x2, y2);
        if (!found || mean > best.mean) {
          best = Spike{x1, y1, x2, y2, mean, spikeAngle(x1, y1, x2, y2), {}, {}};
          found = true;
        }
      }
      if (found)
        candidates.push_back(best);
    }
  };
  search(false);
  search(true);

  // The brightest candidate becomes central. On a tie the earlier one is kept.
  for (const Spike &candidate : candidates)
    if (!result.central || candidate.mean > result.central->mean)
      result.central = candidate;
  if (!result.central)
    return result;
  // Side spikes are the brightest candidates whose angle, taken modulo π, lies strictly inside
  // this window on either side of the central angle. The central spike itself gives 0 and is never
  // chosen.
  const double low = 0.2617993877991494, high = 0.5235987755982988;
  const double central = result.central->angle;
  for (const Spike &candidate : candidates) {
    const double ahead = std::fmod(candidate.angle - central + pi, pi);
    const double behind = std::fmod(central - candidate.angle + pi, pi);
    if (ahead > low && ahead < high && (!result.first || candidate.mean > result.first->mean))
      result.first = candidate;
    if (behind > low && behind < high && (!result.second || candidate.mean > result.second->mean))
      result.second = candidate;
  }
  for (std::optional<Spike> *spike : {&result.central, &result.first, &result.second})
    if (*spike)
      fitSpike(plane, stride, w + 1, h + 1, **spike);
  return result;
}

std::optional<double> focusOffset(const BahtinovSpikes &spikes) {
  if (!spikes.complete())
    return std::nullopt;
  // Line k: points p with n_k · p = c_k.
  auto line = [](const Spike &s, double &a, double &b, double &c) {
    a = s.fittedEnd.y() - s.fittedStart.y();
    b = s.fittedStart.x() - s.fittedEnd.x();
    c = a * s.fittedStart.x() + b * s.fittedStart.y();
  };
  double a1, b1, c1, a2, b2, c2;
  line(*spikes.first, a1, b1, c1);
  line(*spikes.second, a2, b2, c2);
  // Cramer's rule on a·x + b·y = c for the two side spikes. A zero determinant means they are
  // parallel, and a central spike with no length has no normal.
  const double determinant = a1 * b2 - a2 * b1;
  const Spike &central = *spikes.central;
  if (determinant == 0 || central.fittedStart == central.fittedEnd)
    return std::nullopt;
  const double crossX = (c1 * b2 - c2 * b1) / determinant;
  const double crossY = (a1 * c2 - a2 * c1) / determinant;
  // The left normal of the central spike's direction, oriented as its angle says: (cos a, −sin a)
  // in y-up coordinates.
  const QPointF direction = central.fittedEnd - central.fittedStart;
  const double length = std::hypot(direction.x(), direction.y());
  // Flips the measured direction when it points against the direction its angle describes. This
  // makes the sign of the result follow the angle, not the order of the end points.
  const double sign = (direction.x() * std::cos(central.angle) - direction.y() * std::sin(central.angle)) < 0 ? -1 : 1;
  const double ux = sign * direction.x() / length, uy = sign * direction.y() / length;
  // Signed distance from the crossing to the central line along the left normal (−uy, ux), in
  // rectangle pixels.
  return -uy * (crossX - central.fittedStart.x()) + ux * (crossY - central.fittedStart.y());
}

double criticalFocusZone(const Optics &optics) {
  return optics.focalLength * optics.pixelSize * optics.binning / optics.aperture;
}

FocusReport focusReport(const BahtinovSpikes &spikes, const Optics &optics) {
  FocusReport report;
  // Without known optics the unit is pixels, and the raw offset is reported with "--" for the
  // zone.
  report.unit = optics.known() ? QStringLiteral("µm") : QStringLiteral("px");
  report.zone = optics.known() ? twoDecimals(criticalFocusZone(optics)) : QStringLiteral("--");
  const std::optional<double> offset = focusOffset(spikes);
  if (!offset) {
    report.error = QStringLiteral("--");
    return report;
  }
  if (!optics.known()) {
    report.error = twoDecimals(*offset);
    return report;
  }
  // The side spikes' opening angle, whichever way round the angles wrap.
  const double opening = std::fmod(spikes.first->angle - spikes.second->angle + 2 * pi, pi);
  const double t = std::tan(opening / 2);
  const double K = 0.28125 / (optics.focalLength / optics.aperture) / (optics.pixelSize * optics.binning);
  const double error = *offset / (((t + 1) * 0.707106781 + 1) * K);
  report.error = twoDecimals(error);
  // withinZone is only set here. The earlier returns leave it as FocusReport starts it.
  report.withinZone = criticalFocusZone(optics) > std::abs(error);
  return report;
}

QImage bahtinovImage(const QImage &display, const QRectF &rect, const BahtinovSpikes &spikes, bool withinZone) {
  const int X0 = int(rect.x()), Y0 = int(rect.y());
  const int w = int(rect.width()), h = int(rect.height());
  QImage picture(200, 200, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  if (display.isNull() || w <= 0 || h <= 0)
    return picture;
  // The longer side is scaled to 200 and the other side is centred. Even on bad input, a
  // transparent 200×200 picture is returned.
  const double S = 200.0 / std::max(w, h);
  const double ox = (200 - w * S) / 2, oy = (200 - h * S) / 2;
  QPainter painter(&picture);
  // The rectangle's rows in the picture run from its top (y + h) down.
  const QRect area(X0, display.height() - (Y0 + h), w, h);
  painter.drawImage(QRectF(ox, oy, w * S, h * S), display, area);
  if (!spikes.complete())
    return picture;
  painter.setRenderHint(QPainter::Antialiasing);
  // The same flip as UpwardsCanvas, applied after the image was drawn, so the lines use y-up
  // units.
  painter.translate(0, 200);
  painter.scale(1, -1);
  auto draw = [&](const Spike &s, const QColor &colour) {
    painter.setPen(QPen(colour, 1.5));
    // Lines use the raw search end points, not the fitted ones.
    painter.drawLine(QPointF(s.x1 * S + ox, s.y1 * S + oy), QPointF(s.x2 * S + ox, s.y2 * S + oy));
  };
  draw(*spikes.central, withinZone ? ApplicationColors::marker() : ApplicationColors::graph2());
  draw(*spikes.first, ApplicationColors::graph1());
  draw(*spikes.second, ApplicationColors::graph1());
  return picture;
}

} // namespace StarAnalysis
