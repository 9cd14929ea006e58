// The map's drawing pass and its overlay. Paths are built in projection units (degrees) and
// drawn through the canvas transform; line widths are cosmetic, so they keep their screen size
// at every zoom, and text is drawn in widget points so it stays upright and sharp.

#include "MapView.h"

#include "ApplicationColors.h"

#include "indigo/indigo_novas.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>

#include <cmath>

namespace {

constexpr double kDeg = M_PI / 180;

QPen cosmeticPen(const QColor &colour, double width) {
  QPen pen(colour, width);
  pen.setCosmetic(true);
  return pen;
}

QPainterPath circle(double radius) {
  QPainterPath path;
  path.addEllipse(QPointF(0, 0), radius, radius);
  return path;
}

// The intercardinal points get letters and every other azimuth is shown in degrees.
QString azimuthLabel(int azimuth) {
  switch (azimuth) {
  case 45: return QStringLiteral("NE");
  case 90: return QStringLiteral("E");
  case 135: return QStringLiteral("SE");
  case 225: return QStringLiteral("SW");
  case 270: return QStringLiteral("W");
  case 315: return QStringLiteral("NW");
  default: return QString::number(azimuth) + QChar(0x00B0);
  }
}

const QColor ORANGE(255, 165, 0);

struct Direction {
  double x, y, z;  // east, north, up
};

// Unit vector on the observer's sphere: altitude 0 at azimuth 90 gives (1, 0, 0), due east.
Direction direction(double alt, double az) {
  return {std::cos(alt * kDeg) * std::sin(az * kDeg), std::cos(alt * kDeg) * std::cos(az * kDeg), std::sin(alt * kDeg)};
}

// atan2 of east over north counts from north through east, so (1, 0, 0) gives 90. The result lies
// in (-180, 180].
double azimuthOf(const Direction &d) {
  return std::atan2(d.x, d.y) / kDeg;
}

// The part of an outline above the horizon, in projection units. Cut on the sphere: a straight
// line between two projected points far below the horizon would cross the whole chart. Where the
// outline runs below the horizon, the cut follows the horizon from where it left to where it
// comes back.
QPolygonF aboveHorizon(const std::vector<MapEntry> &outline) {
  QPolygonF polygon;
  const size_t n = outline.size();
  double leftAt = NAN;  // azimuth where the outline went below
  // Linear interpolation to where z reaches 0: a.z 0.2 and b.z -0.2 give t 0.5, the midpoint. The
  // caller only uses it between points on opposite sides, so the denominator is never 0.
  auto crossing = [](const Direction &a, const Direction &b) {
    const double t = a.z / (a.z - b.z);
    return azimuthOf({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), 0});
  };
  // Adds horizon points about every 5 degrees, taking the shorter way round: from 10 to 350 the
  // span is -20, giving 4 steps through 10, 5, 0, -5 and -10.
  auto horizonFrom = [&](double from, double to) {
    const double span = std::remainder(to - from, 360.0);  // the shorter way round
    const int steps = int(std::ceil(std::fabs(span) / 5));
    for (int k = 0; k <= steps; ++k)
      polygon << MapProjection::project(0, from + span * k / std::max(steps, 1));
  };
  bool anyAbove = false;
  double firstReturn = NAN;  // azimuth where it came back up, when it started below
  for (size_t k = 0; k < n; ++k) {
    const MapEntry &a = outline[k], &b = outline[(k + 1) % n];
    const bool aUp = a.alt >= 0, bUp = b.alt >= 0;
    anyAbove |= aUp;
    if (aUp)
      polygon << MapProjection::project(a.alt, a.az);
    // Each segment is tested from its start point a to the next point b, and the last segment
    // wraps around to the first point, so the outline is closed.
    if (aUp && !bUp) {
      leftAt = crossing(direction(a.alt, a.az), direction(b.alt, b.az));
    } else if (!aUp && bUp) {
      const double back = crossing(direction(a.alt, a.az), direction(b.alt, b.az));
      if (std::isnan(leftAt)) {
        firstReturn = back;  // below from the start: the way round is added at the end
      } else {
        horizonFrom(leftAt, back);
        leftAt = NAN;
      }
    }
  }
  // An outline that never rises is dropped altogether.
  if (!anyAbove)
    return {};
  // When the outline started below the horizon, its first return is only known after the loop, so
  // the last descent is joined to it here.
  if (!std::isnan(leftAt) && !std::isnan(firstReturn))
    horizonFrom(leftAt, firstReturn);
  return polygon;
}

} // namespace

namespace {

// A name placed next to its object, in canvas points.
struct MapLabel {
  QRectF box;
  QString text;
  QColor colour;
};

// Tells which list an entry comes from by checking whether its address falls inside that vector's
// storage.
bool within(const std::vector<MapEntry> &list, const MapEntry *entry) {
  return !list.empty() && entry >= list.data() && entry < list.data() + list.size();
}

// Rings every 15 degrees of altitude out to the horizon, and spokes every 15 degrees of azimuth
// that stop at altitude 80, leaving the zenith clear.
void drawGrid(QPainter &painter, bool light) {
  painter.setPen(cosmeticPen(light ? QColor(Qt::lightGray) : QColor(Qt::darkGray), 0.5));
  painter.setBrush(Qt::NoBrush);
  for (int radius = 15; radius <= 90; radius += 15)
    painter.drawEllipse(QPointF(0, 0), radius, radius);
  for (int azimuth = 0; azimuth < 360; azimuth += 15)
    painter.drawLine(MapProjection::project(80, azimuth), MapProjection::project(0, azimuth));
}

// Drawn through only the canvas shift, in points, so the text stays upright whatever the
// projection transform is.
void drawAzimuthLabels(QPainter &painter, const ChartStyle &style, const QTransform &shift) {
  painter.save();
  painter.setTransform(shift);
  painter.setFont(style.font);
  painter.setPen(style.secondaryLabel);
  const QFontMetricsF metrics(style.font);
  const double side = style.projection.canvasSide;
  const QPointF centre(side / 2, side / 2);
  for (int azimuth = 15; azimuth < 360; azimuth += 15) {
    // Azimuths 0 and 180 have no label because the north and south triangles in drawChart mark
    // them.
    if (azimuth == 180)
      continue;
    const QString text = azimuthLabel(azimuth);
    const QPointF onHorizon = style.projection.toCanvas(0, azimuth);
    QPointF outward = onHorizon - centre;
    // The floor keeps the division finite if a horizon point lands on the centre.
    outward /= std::max(1e-9, std::hypot(outward.x(), outward.y()));
    const QSizeF size = metrics.size(0, text);
    // Far enough out that the whole label clears the horizon circle.
    const double reach = 6 + (std::fabs(outward.x()) * size.width() + std::fabs(outward.y()) * size.height()) / 2;
    // Example: pointing straight right (1, 0) with a label 20 points wide, reach is 6 + 10 = 16
    // points.
    const QPointF at = onHorizon + outward * reach;
    painter.drawText(QRectF(at.x() - size.width() / 2, at.y() - size.height() / 2, size.width(), size.height()),
                     Qt::AlignCenter, text);
  }
  painter.restore();
}

// Draws the celestial equator as a circle, plus a short mark at the pole's height and the vertical
// centre line. Nothing is drawn when latitude and longitude are both 0.
void drawEquator(QPainter &painter, const ChartStyle &style) {
  if (style.latitude == 0 && style.longitude == 0)
    return;
  const double s = style.projection.rawScale();
  const time_t now = style.now;
  const double T = indigo_lst(&now, style.longitude);
  auto place = [&](double ra, double dec) {
    MapEntry entry(std::fmod(ra, 24.0), dec);
    entry.updateStar(style.latitude, style.longitude, style.elevation, now);
    return MapProjection::project(entry.alt, entry.az);
  };
  // p2 is the equator point at right ascension equal to local sidereal time, that is hour angle 0.
  // p1 is six hours of right ascension away from it.
  const QPointF p1 = place(T + 6, 0), p2 = place(T, 0);
  QPainterPath lines;
  // The centre is where the perpendicular bisector of p1 and p2 meets the line x = x2/2. The guard
  // on equal y values keeps the division finite, and when it fails no circle is drawn.
  if (p1.y() != p2.y()) {
    const double x1 = p1.x(), y1 = p1.y(), x2 = p2.x(), y2 = p2.y();
    const QPointF centre(x2 / 2, (y1 + y2) / 2 - (x2 / 2 - (x1 + x2) / 2) * (x2 - x1) / (y2 - y1));
    const double radius = std::hypot(centre.x() - x2, centre.y() - y2);
    lines.addEllipse(centre, radius, radius);
  }
  // The pole on the observer's side of the equator, with a horizontal mark 20 points wide at its
  // height.
  const QPointF pole = place(0, style.latitude > 0 ? 90 : -90);
  lines.moveTo(-10 / s, pole.y());
  lines.lineTo(10 / s, pole.y());
  lines.moveTo(0, 90);
  lines.lineTo(0, -90);
  painter.strokePath(lines, cosmeticPen(Qt::red, 1));
}

// Odd-even filling makes an outline that lies inside another cut a hole instead of adding more
// fill. Outlines with fewer than three points above the horizon are skipped.
QPainterPath milkyWayPath(const SkyCatalogue &lists) {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  for (const auto &outline : lists.milkyway) {
    const QPolygonF polygon = aboveHorizon(outline);
    if (polygon.size() >= 3) {
      path.addPolygon(polygon);
      path.closeSubpath();
    }
  }
  return path;
}

// Each polyline starts its own subpath, so separate figures are never joined.
QPainterPath figurePath(const SkyCatalogue &lists) {
  QPainterPath path;
  for (const auto &constellation : lists.figures)
    for (const auto &polyline : constellation) {
      bool first = true;
      for (const MapEntry *e : polyline) {
        if (e->alt < 0)
          continue;  // the line goes on to the next star above the horizon
        const QPointF point = MapProjection::project(e->alt, e->az);
        // The first star above the horizon starts the subpath, even if earlier stars were skipped.
        if (first)
          path.moveTo(point);
        else
          path.lineTo(point);
        first = false;
      }
    }
  return path;
}

// Discs of the objects large enough to be seen; marks them visible.
QPainterPath discs(std::vector<MapEntry> &list, double minimum, double magnitudeLimit) {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  for (MapEntry &e : list) {
    // The visible flag written here is what labelledEntries reads later, so the discs must be
    // built before the labels are laid out.
    e.visible = e.alt >= 0 && e.diameter >= minimum && e.mag < magnitudeLimit;
    if (e.visible)
      path.addEllipse(MapProjection::project(e.alt, e.az), e.diameter / 2.0, e.diameter / 2.0);
  }
  return path;
}

// Names next to their objects, the more important first; a name that would cover one already
// placed is left out, so crowded regions stay readable.
std::vector<MapLabel> layoutLabels(const SkyCatalogue &lists, const ChartStyle &style) {
  // Ranks place bodies first, then stars, then deep-sky objects. The stable sort keeps the list
  // order within a rank when magnitudes are equal, and brighter objects come first within a rank.
  std::vector<const MapEntry *> named = MapView::labelledEntries(lists, style.projection.canvasSide);
  auto rank = [&](const MapEntry *e) { return within(lists.solarsys, e) ? 0 : within(lists.dsos, e) ? 2 : 1; };
  std::stable_sort(named.begin(), named.end(), [&](const MapEntry *a, const MapEntry *b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a->mag < b->mag;
  });
  const QFontMetricsF metrics(style.font);
  const QTransform toCanvas = style.projection.transform();
  const double rawScale = style.projection.rawScale();
  // Placed labels are indexed in 64-point grid cells, so a candidate box is only checked against
  // labels sharing one of its cells.
  constexpr double CELL = 64;
  QHash<qint64, std::vector<size_t>> grid;  // placed labels by the cells they touch
  // The key puts the row in the high 32 bits and the column in the low bits. A box from x 100 to
  // 170 in row 0 visits cells 1 and 2.
  auto cells = [&](const QRectF &box, auto &&visit) {
    for (qint64 cy = qint64(std::floor(box.top() / CELL)); cy <= qint64(std::floor(box.bottom() / CELL)); ++cy)
      for (qint64 cx = qint64(std::floor(box.left() / CELL)); cx <= qint64(std::floor(box.right() / CELL)); ++cx)
        visit((cy << 32) ^ (cx & 0xffffffff));
  };
  std::vector<MapLabel> labels;
  for (const MapEntry *e : named) {
    const QPointF at = toCanvas.map(MapProjection::project(e->alt, e->az));
    // The label stands 2 points clear of the drawn disc edge, converted to points by rawScale.
    const double offset = e->diameter / 2 * rawScale + 2;
    const QSizeF size(metrics.horizontalAdvance(e->name) + 1, metrics.height());
    // Above right of the object, else below right, above left, below left.
    const QPointF corners[] = {{at.x() + offset, at.y() - offset - size.height()},
                               {at.x() + offset, at.y() + offset},
                               {at.x() - offset - size.width(), at.y() - offset - size.height()},
                               {at.x() - offset - size.width(), at.y() + offset}};
    QRectF box;
    bool free = false;
    // box ends up as the first free corner. If all four collide, the name is dropped.
    for (const QPointF &corner : corners) {
      box = QRectF(corner, size);
      free = true;
      cells(box, [&](qint64 cell) {
        for (size_t k : grid.value(cell))
          free = free && !labels[k].box.intersects(box);
      });
      if (free)
        break;
    }
    if (!free)
      continue;
    // The new label is recorded under each cell it touches before it is added, so its index is
    // labels.size().
    cells(box, [&](qint64 cell) { grid[cell].push_back(labels.size()); });
    const QColor colour = within(lists.solarsys, e) ? QColor(Qt::red) : within(lists.dsos, e) ? ORANGE : style.secondaryLabel;
    labels.push_back({box, e->name, colour});
  }
  return labels;
}

} // namespace

// Draws the whole chart into an image whose pixels live in memory.bytes. The buffer is reused and
// only replaced when the area needs more bytes, so the returned image is only valid while that
// buffer is kept.
QImage MapView::drawChart(SkyCatalogue *lists, const ChartStyle &style, ChartMemory &memory) {
  const MapProjection &p = style.projection;
  // Example: an area 400.5 points wide at ratio 2 gives ceil(801) = 801 pixels. At least one pixel
  // is kept in each direction.
  const QSize size(std::max(1, int(std::ceil(style.area.width() * style.dpr))),
                   std::max(1, int(std::ceil(style.area.height() * style.dpr))));
  const size_t bytesPerLine = size_t(size.width()) * 4, needed = bytesPerLine * size_t(size.height());
  if (memory.capacity < needed) {
    memory.bytes.reset(new uchar[needed]);
    memory.capacity = needed;
  }
  QImage image(memory.bytes.get(), size.width(), size.height(), qsizetype(bytesPerLine),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(style.dpr);
  image.fill(style.background);
  QPainter painter(&image);
  // The grid and star colours are chosen by the background's lightness, so they show on light and
  // dark themes.
  const bool light = style.background.lightness() > 128;
  const double s = p.rawScale();
  // Canvas points to the image.
  const QTransform shift = QTransform::fromTranslate(-style.area.left(), -style.area.top());
  painter.setFont(style.font);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setTransform(p.transform() * shift);
  drawGrid(painter, light);
  drawAzimuthLabels(painter, style, shift);

  // North (red) and south (white) marks just outside the horizon, tips pointing outward;
  // north is toward -y.
  for (double y : {-1.0, 1.0}) {
    QPainterPath triangle;
    triangle.moveTo(0, y * (90 + 20 / s));
    triangle.lineTo(-5 / s, y * (90 + 10 / s));
    triangle.lineTo(5 / s, y * (90 + 10 / s));
    triangle.closeSubpath();
    painter.fillPath(triangle, y < 0 ? QColor(Qt::red) : QColor(Qt::white));
  }

  // The Milky Way and equator are clipped to the horizon. Later layers use a wider circle of 100,
  // so discs and figures near the horizon are not cut off.
  painter.setClipPath(circle(90));
  drawEquator(painter, style);
  // Without a catalogue, only the grid, labels, marks and equator are drawn.
  if (!lists)
    return image;
  // An object must be at least one point across to be drawn.
  const double minimum = 1 / s;  // smaller objects are not drawn
  painter.fillPath(milkyWayPath(*lists), QColor::fromRgbF(0.5, 0.5, 0.5, 0.1));

  painter.setClipPath(circle(100));
  painter.strokePath(figurePath(*lists), cosmeticPen(style.secondaryLabel, 0.5));
  QColor dsoColour = ORANGE;
  dsoColour.setAlphaF(0.3);
  painter.fillPath(discs(lists->dsos, minimum, INFINITY), dsoColour);
  // Deep-sky discs have no magnitude limit, and stars use the style's limit.
  painter.fillPath(discs(lists->stars, minimum, style.magnitudeLimit), light ? Qt::black : Qt::white);

  // Bodies are drawn one at a time with their own colours and also have their visible flag set
  // here.
  for (MapEntry &body : lists->solarsys) {
    body.visible = body.alt >= 0 && body.diameter >= minimum;
    if (!body.visible)
      continue;
    const QColor colour = body.id == INDIGO_SUN ? QColor(Qt::yellow) : body.id == INDIGO_MOON ? QColor(Qt::lightGray) : QColor(Qt::red);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(MapProjection::project(body.alt, body.az), body.diameter / 2, body.diameter / 2);
  }

  if (style.showStars) {
    // Label boxes are already in canvas points, so only the area shift is applied.
    painter.setTransform(shift);
    for (const MapLabel &label : layoutLabels(*lists, style))
      if (label.box.intersects(style.area)) {
        painter.setPen(label.colour);
        painter.drawText(label.box, Qt::AlignLeft | Qt::AlignVCenter, label.text);
      }
  }
  return image;
}

// The part of the view shown in the scroll area's viewport, in this widget's coordinates, or the
// whole widget when it is not scrolled.
QRect MapView::visibleArea() const {
  if (QScrollArea *area = scrollArea())
    return QRect(mapFrom(area->viewport(), QPoint(0, 0)), area->viewport()->size()) & rect();
  return rect();
}

ChartStyle MapView::chartStyle() const {
  ChartStyle style;
  style.projection = projection();
  // A quarter of the view around what it shows, so that short scrolls need no new drawing.
  const QRect visible = visibleArea();
  // Example: an 800×600 visible area grows by 200 and 150 points on each side, then is clipped to
  // the widget.
  style.area = visible.adjusted(-visible.width() / 4, -visible.height() / 4, visible.width() / 4, visible.height() / 4) & rect();
  style.dpr = displayScale;
  style.background = palette().color(QPalette::Window);
  style.secondaryLabel = ApplicationColors::secondaryLabel();
  style.magnitudeLimit = magnitudeLimit;
  style.showStars = showStars;
  style.font = font();
  style.font.setPointSizeF(fontSize);
  style.latitude = preferenceLatitude;
  style.longitude = preferenceLongitude;
  style.elevation = preferenceElevation;
  style.now = clock();
  return style;
}

// Updates the scales, then either reuses the cached chart or draws it again, and copies the
// exposed rectangle out of it.
void MapView::paintEvent(QPaintEvent *event) {
  readPreferences();
  displayScale = devicePixelRatioF();
  rawScale = width() / 210.0;
  scale = rawScale * displayScale;
  ChartStyle style = chartStyle();
  const QRect exposed = event->rect();
  // The chart is drawn again only when something drawn on it changed or a part it lacks is
  // exposed; otherwise this pass copies the exposed part.
  if (!layerStyle || !layerStyle->sameChart(style) || (catalogue && !layerHasLists) ||
      !layerStyle->area.contains(exposed)) {
    // The exposed rectangle is added so the new image always covers what this pass must paint.
    style.area |= exposed;
    // Drawing goes into the spare buffer while the layer still refers to the current one. The swap
    // then makes the buffer the new layer uses the one that is kept.
    QImage drawn = drawChart(catalogue.get(), style, spareMemory);
    layer = drawn;
    std::swap(layerMemory, spareMemory);
    ++chartsDrawnHere;
    layerStyle = style;
    layerHasLists = bool(catalogue);
  }
  QPainter painter(this);
  const double ratio = layer.devicePixelRatio();
  // The source rectangle is in image pixels. With exposed at (300, 200), the layer area at (100,
  // 50) and ratio 2, copying starts at pixel (400, 300).
  painter.drawImage(exposed, layer,
                    QRectF(QPointF(exposed.topLeft() - layerStyle->area.topLeft()) * ratio, QSizeF(exposed.size()) * ratio));
}

std::vector<const MapEntry *> MapView::labelledEntries() const {
  return catalogue ? labelledEntries(*catalogue, width()) : std::vector<const MapEntry *>{};
}

// Which objects get names depends on canvas width: stars need magnitude at most 1 below 1024
// points, 2 below 2048, 3 below about 2896, and 4 above that. Named deep-sky objects always
// qualify, and bodies qualify when their id is below INDIGO_URANUS. Only entries flagged visible
// by the last drawing are considered.
std::vector<const MapEntry *> MapView::labelledEntries(const SkyCatalogue &lists, double canvasSide) {
  std::vector<const MapEntry *> named;
  const double log2Width = std::log2(canvasSide);
  const double nameLimit = log2Width < 10 ? 1 : log2Width < 11 ? 2 : log2Width < 11.5 ? 3 : 4;
  for (const MapEntry &e : lists.stars)
    if (e.visible && !e.name.isEmpty() && e.mag <= nameLimit)
      named.push_back(&e);
  for (const MapEntry &e : lists.dsos)
    if (e.visible && !e.name.isEmpty())
      named.push_back(&e);
  for (const MapEntry &e : lists.solarsys)
    if (e.visible && e.id < INDIGO_URANUS)
      named.push_back(&e);
  return named;
}

// ---------------------------------------------------------------------------------------------
// Overlay

void Overlay::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  view->paintOverlay(painter);
}

// Draws the selection and position markers above the cached chart in projection units, dividing
// point sizes by rawScale.
void MapView::paintOverlay(QPainter &painter) {
  const MapProjection p = projection();
  const double s = rawScale;
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setTransform(p.transform());
  if (_selection) {
    const QPointF at = MapProjection::project(_selection->alt, _selection->az);
    QPainterPath ticks;
    for (QPointF direction : {QPointF(1, 0), QPointF(-1, 0), QPointF(0, 1), QPointF(0, -1)}) {
      ticks.moveTo(at + direction * (5 / s));
      ticks.lineTo(at + direction * (20 / s));
    }
    painter.strokePath(ticks, cosmeticPen(Qt::red, 1.5));
  }
  if (_position) {
    const QPointF at = MapProjection::project(_position->alt, _position->az);
    QPainterPath ticks;
    for (QPointF direction : {QPointF(1, 1), QPointF(-1, 1), QPointF(1, -1), QPointF(-1, -1)}) {
      // Dividing by √2 makes the diagonal ticks run from 4 to 15 points from the object along the
      // diagonal.
      ticks.moveTo(at + direction * (4 / s / M_SQRT2));
      ticks.lineTo(at + direction * (15 / s / M_SQRT2));
    }
    painter.strokePath(ticks, cosmeticPen(QColor(10, 132, 255), 1.5));
    if (fovWidth > 0 && fovHeight > 0) {
      const time_t now = clock();
      const double T = indigo_lst(&now, preferenceLongitude);
      painter.save();
      painter.translate(at);
      // The field rectangle is turned by fovAngle less 15 degrees per hour of the position's right
      // ascension offset from 12 hours past local sidereal time.
      painter.rotate(fovAngle - 15 * (_position->ra - 12 - T));
      painter.setPen(cosmeticPen(QColor(48, 209, 88), 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(QRectF(-fovWidth / 2, -fovHeight / 2, fovWidth, fovHeight));
      painter.restore();
    }
  }
}

// The overlay is transparent, so the chart below each changed marker is drawn again: only the
// areas of the markers before and after the change are.
void MapView::updateOverlayMarkers() {
  const MapProjection p = projection();
  const QTransform t = p.transform();
  QRectF area;
  const double margin = 24;  // the ticks reach 20 points from their object
  auto add = [&](const MapEntryRef &e, double halfWidth, double halfHeight) {
    if (!e)
      return;
    const QPointF at = t.map(MapProjection::project(e->alt, e->az));
    // The half-diagonal covers the field rectangle at any rotation. Example: a 2×1 field at
    // rawScale 4 gives 1.118 × 4 + 24 ≈ 28.5 points.
    const double half = std::hypot(halfWidth, halfHeight) * rawScale + margin;
    area |= QRectF(at.x() - half, at.y() - half, 2 * half, 2 * half);
  };
  add(_selection, 0, 0);
  add(_position, fovWidth > 0 && fovHeight > 0 ? fovWidth / 2 : 0, fovWidth > 0 && fovHeight > 0 ? fovHeight / 2 : 0);
  // The union with the previous rectangle makes the old marker's area repaint too, which erases
  // it. The current area is then kept for the next change.
  overlay->update((area | lastOverlayRect).toAlignedRect());
  lastOverlayRect = area;
}
