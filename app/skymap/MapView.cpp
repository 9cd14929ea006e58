/*
 * Shows the horizon chart and keeps it current. The constructor loads the catalogue on a
 * background thread. updateLocation then calls startComputation, which computes places in the
 * background, and while the view is shown also draws the chart into an image. placesComputed takes
 * both on the main thread. Background work reaches the view only through self, which the
 * destructor clears, so callbacks arriving after deletion do nothing. The zoom sets the square
 * canvas to 2^zoom points a side inside a scroll area.
 */
#include "MapView.h"

#include "Dispatch.h"
#include "INDIGO.h"
#include "Resources.h"
#include "Sexagesimal.h"

#include "indigo/indigo_novas.h"

#include <QGestureEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QPinchGesture>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QWheelEvent>

#include <cmath>

const QString MapView::DEFAULT_SIMBAD_ADDRESS = QStringLiteral("https://simbad.cds.unistra.fr");


// Drawn over the chart but transparent to the mouse, so clicks and drags reach the view
// underneath.
Overlay::Overlay(MapView *view) : QWidget(view), view(view) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

MapView::MapView(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("mapView"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_AcceptTouchEvents);
  grabGesture(Qt::PinchGesture);
  overlay = new Overlay(this);
  searchMenu = new QMenu(QStringLiteral("Search"), this);
  searchMenu->setObjectName(QStringLiteral("searchMenu"));
  network = new QNetworkAccessManager(this);
  Dispatch::initialize();

  // While the view is shown, showEvent and hideEvent start and stop this timer. Every 5 s it feeds
  // the last place again, so positions are recomputed for the current time even without new
  // location data.
  refreshTimer.setInterval(5000);
  connect(&refreshTimer, &QTimer::timeout, this, [this] { updateLocation(lastLatitude, lastLongitude, lastElevation); });

  readPreferences();
  QSettings settings;
  // setZoom ignores values outside [9, 13). If _zoom is still 0 after that, zoom 10 (1024 points a
  // side) is used.
  setZoom(settings.value(QStringLiteral("zoom"), 10.0).toDouble());
  if (_zoom == 0)
    setZoom(10);
  setRotation(settings.value(QStringLiteral("rotation"), 0.0).toDouble());
  // Not done at once: scrollToProjectionPoint returns early while the view has no scroll area, and
  // MapPanel places it in one only after constructing it.
  QTimer::singleShot(1000, this, [this] {
    QSettings settings;
    if (settings.contains(QStringLiteral("centerX")))
      scrollToProjectionPoint(
          {settings.value(QStringLiteral("centerX")).toDouble(), settings.value(QStringLiteral("centerY")).toDouble()});
  });

  // The lists take a few tenths of a second to build: not on the main thread.
  const QString directory = dataDirectory();
  const time_t now = clock();
  // The job holds self, not this, and the main-thread callback checks it, so a view destroyed
  // meanwhile is never touched. A computation requested before the lists existed starts here.
  Dispatch::background([alive = self, directory, now] {
    std::shared_ptr<SkyCatalogue> built = SkyCatalogue::load(directory, now);
    Dispatch::mainAsync([alive, built] {
      MapView *view = *alive;
      if (!view)
        return;
      view->catalogue = built;
      Q_EMIT view->catalogueReady();
      if (view->computationPending)
        view->startComputation();
      view->refreshDisplay();
    });
  });
}

MapView::~MapView() {
  *self = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Feeding

void MapView::updateLocation(double latitude, double longitude, double elevation) {
  // An unchanged place is recomputed at most once per 5 of clock()'s units, which the timer's
  // repeated calls with the same values rely on; a changed place always goes through.
  const time_t now = clock();
  if (latitude == lastLatitude && longitude == lastLongitude && elevation == lastElevation) {
    if (now - lastUpdate < 5)
      return;
    lastUpdate = now;
  }
  lastLatitude = latitude;
  lastLongitude = longitude;
  lastElevation = elevation;
  // Without lists, or while a computation runs, only the latest place is kept and flagged. The
  // catalogue load or placesComputed then starts one computation covering all such calls.
  if (!catalogue || computing) {
    computationPending = true;
    return;
  }
  startComputation();
}

// A chart drawn in the background with new places, and what it was drawn for.
struct MapView::DrawnChart {
  std::shared_ptr<SkyCatalogue> lists;
  ChartStyle style;
  ChartMemory memory;
  QImage image;  // in memory
};

void MapView::startComputation() {
  computing = true;
  computationPending = false;
  ++recomputations;
  std::shared_ptr<const SkyCatalogue> lists = catalogue;
  std::shared_ptr<MapView *> alive = self;
  const time_t utc = clock();
  const double latitude = lastLatitude, longitude = lastLongitude, elevation = lastElevation;
  // The chart is drawn in the background too, while shown, for the style the view has now.
  auto drawn = std::make_shared<DrawnChart>();
  // Only a shown view draws. drawingLists is made once with copy() and is afterwards handed back
  // by placesComputed, so the background writes places into these lists and not into catalogue,
  // which the main thread reads.
  if (isVisible()) {
    if (!drawingLists)
      drawingLists = catalogue->copy();
    drawn->lists = std::move(drawingLists);
    readPreferences();
    displayScale = devicePixelRatioF();
    drawn->style = chartStyle();
    drawn->style.now = utc;
    // The spare buffers go with the drawing, and spareMemory stays empty until placesComputed
    // returns some.
    drawn->memory = std::exchange(spareMemory, ChartMemory{});
  }
  Dispatch::background([=] {
    auto places = std::make_shared<SkyPlaces>(lists->computePlaces(utc, latitude, longitude, elevation));
    if (drawn->lists) {
      drawn->lists->applyPlaces(*places);
      drawn->image = drawChart(drawn->lists.get(), drawn->style, drawn->memory);
    }
    Dispatch::mainAsync([alive, places, drawn] {
      if (MapView *view = *alive)
        view->placesComputed(*places, drawn);
    });
  });
}

void MapView::placesComputed(const SkyPlaces &places, const std::shared_ptr<DrawnChart> &drawn) {
  catalogue->applyPlaces(places);
  computing = false;
  refreshDisplay();
  if (drawn->lists) {
    // Shown as drawn unless the view changed meanwhile (zoom, rotation, settings): what was
    // drawn is then marked visible here as well.
    readPreferences();
    displayScale = devicePixelRatioF();
    // The image is used only if it was drawn for the same chart and its area covers what is
    // visible now; otherwise only its lists and buffers are kept.
    if (const ChartStyle now = chartStyle(); drawn->style.sameChart(now) && drawn->style.area.contains(visibleArea())) {
      layer = std::move(drawn->image);
      // The swap sends the old buffers of the shown layer back in drawn->memory, where the
      // capacity check below may keep them as spares.
      std::swap(layerMemory, drawn->memory);
      layerStyle = drawn->style;
      layerHasLists = true;
      // Visibility is copied by index, so entry k of the drawn list sets entry k of catalogue's
      // list; the size test stops at the shorter of the two lists.
      auto copyVisible = [](const std::vector<MapEntry> &from, std::vector<MapEntry> &to) {
        for (size_t k = 0; k < from.size() && k < to.size(); ++k)
          to[k].visible = from[k].visible;
      };
      copyVisible(drawn->lists->stars, catalogue->stars);
      copyVisible(drawn->lists->dsos, catalogue->dsos);
      copyVisible(drawn->lists->solarsys, catalogue->solarsys);
    }
    drawingLists = std::move(drawn->lists);
    // What is left (the chart shown before, or one drawn in vain) is drawn on next.
    drawn->image = QImage();
    // Of the two buffer sets, the one with more capacity is kept as the spare, and the other is
    // released with drawn.
    if (drawn->memory.capacity > spareMemory.capacity)
      spareMemory = std::exchange(drawn->memory, ChartMemory{});
  }
  Q_EMIT placesUpdated();
  if (computationPending)
    startComputation();
}

void MapView::setTelescopePosition(double ra, double dec) {
  // The entry's alt/az are computed for the last fed place. Because positionFromPlace is set,
  // refreshDisplay recomputes them on every call.
  auto entry = std::make_shared<MapEntry>(ra, dec);
  const time_t now = clock();
  indigo_eq2hor(&now, lastLatitude, lastLongitude, lastElevation, ra, dec, &entry->alt, &entry->az);
  _position = entry;
  positionFromPlace = true;
  updateOverlayMarkers();
}

void MapView::setPosition(const MapEntryRef &entry) {
  // An entry given here keeps its own alt/az, and refreshDisplay does not recompute them.
  _position = entry;
  positionFromPlace = false;
  updateOverlayMarkers();
}

void MapView::setFieldOfView(double width, double height, double angle) {
  fovWidth = width;
  fovHeight = height;
  fovAngle = angle;
  updateOverlayMarkers();
}

void MapView::refreshDisplay() {
  const time_t now = clock();
  // inCatalogue compares the selection's address with the storage of the three lists, so an entry
  // made from a SIMBAD answer counts as outside them.
  if (_selection) {
    // Objects from the search are not in the lists the background keeps up to date.
    if (!inCatalogue(_selection.get()))
      _selection->updateStar(lastLatitude, lastLongitude, lastElevation, now);
    if (altText)
      altText->setText(formatSexagesimal(_selection->alt, QStringLiteral(":"), QStringLiteral(":")));
    if (azText)
      azText->setText(formatSexagesimal(_selection->az, QStringLiteral(":"), QStringLiteral(":")));
    if (haText)
      haText->setText(formatSexagesimal(_selection->hourAngle(preferenceLongitude, now), QStringLiteral(":"),
                                        QStringLiteral(":")));
  }
  if (_position && positionFromPlace)
    indigo_eq2hor(&now, lastLatitude, lastLongitude, lastElevation, _position->ra, _position->dec, &_position->alt,
                  &_position->az);
  layerStyle.reset();
  update();
  overlay->update();
  lastOverlayRect = rect();
}

namespace {
// True only when entry points into the list's storage; an empty list contains nothing.
bool within(const std::vector<MapEntry> &list, const MapEntry *entry) {
  return !list.empty() && entry >= list.data() && entry < list.data() + list.size();
}
} // namespace

bool MapView::inCatalogue(const MapEntry *entry) const {
  return catalogue && (within(catalogue->stars, entry) || within(catalogue->dsos, entry) ||
                       within(catalogue->solarsys, entry));
}

bool MapView::inSolarSystem(const MapEntry *entry) const {
  return catalogue && within(catalogue->solarsys, entry);
}

bool MapView::isDeepSky(const MapEntry *entry) const {
  return catalogue && within(catalogue->dsos, entry);
}

// An aliasing shared_ptr: the entry stays valid as long as the reference lives, even after
// catalogue is replaced by newer lists.
MapEntryRef MapView::catalogueEntry(const MapEntry *entry) const {
  // Shares ownership of the whole catalogue.
  return MapEntryRef(catalogue, const_cast<MapEntry *>(entry));
}

// ---------------------------------------------------------------------------------------------
// Zoom, rotation, scrolling

MapProjection MapView::projection() const {
  MapProjection p;
  p.canvasSide = width();
  p.rotation = _rotation;
  p.flipHorizontally = flipHorizontally;
  p.flipVertically = flipVertically;
  return p;
}

// Walks from the view to the viewport to the area, the nesting that QScrollArea::setWidget
// creates; returns null when the view is placed elsewhere.
QScrollArea *MapView::scrollArea() const {
  QWidget *viewport = parentWidget();
  return viewport ? qobject_cast<QScrollArea *>(viewport->parentWidget()) : nullptr;
}

QPointF MapView::visibleCentre() const {
  QPointF middle = QRectF(rect()).center();
  if (QScrollArea *area = scrollArea())
    middle = mapFrom(area->viewport(), QRectF(area->viewport()->rect()).center());
  return projection().toProjection(middle);
}

void MapView::scrollToProjectionPoint(QPointF point) {
  QScrollArea *area = scrollArea();
  if (!area)
    return;
  const QPointF target = projection().transform().map(point);
  const QSize visible = area->viewport()->size();
  QScrollBar *horizontal = area->horizontalScrollBar(), *vertical = area->verticalScrollBar();
  // The ranges follow the canvas only once the area has seen its resize.
  horizontal->setRange(0, std::max(0, width() - visible.width()));
  vertical->setRange(0, std::max(0, height() - visible.height()));
  // Puts the target in the viewport's middle. A target at (700, 500) in a 400 by 300 viewport
  // gives scroll values 500 and 350, clamped to the ranges.
  horizontal->setValue(int(std::lround(target.x() - visible.width() / 2.0)));
  vertical->setValue(int(std::lround(target.y() - visible.height() / 2.0)));
}

double MapView::zoom() const {
  return _zoom;
}

void MapView::setZoom(double z) {
  // Accepts 9 ≤ z < 13, which gives canvas sides from 512 points to just under 8192. The negated
  // test also rejects NaN.
  if (!(z >= 9 && z < 13))
    return;
  // A setZoom that starts while another holds the semaphore returns without doing anything.
  if (!scrollSemaphore.try_acquire())
    return;
  QSettings settings;
  const QPointF centre = visibleCentre();
  if (width() > 0) {
    settings.setValue(QStringLiteral("centerX"), centre.x());
    settings.setValue(QStringLiteral("centerY"), centre.y());
  }
  // z = 10 gives 1024 points a side and rawScale 1024 / 210 ≈ 4.88 points per degree; z = 10.5
  // gives 1448.
  const int side = int(std::lround(std::pow(2.0, z)));
  setFixedSize(side, side);
  overlay->setGeometry(0, 0, side, side);
  rawScale = side / 210.0;
  scale = displayScale * rawScale;
  _zoom = z;
  settings.setValue(QStringLiteral("zoom"), z);
  // The projection point that was in the middle before the resize stays in the middle at the new
  // size.
  scrollToProjectionPoint(centre);
  update();
  scrollSemaphore.release();
}

void MapView::zoomIn() {
  setZoom(zoom() + 0.5);
}

void MapView::zoomOut() {
  setZoom(zoom() - 0.5);
}

void MapView::setRotation(double degrees) {
  // Folds any angle into [0, 360): -30 gives 330, and 400 gives 40.
  _rotation = std::fmod(std::fmod(degrees, 360.0) + 360, 360.0);
  QSettings().setValue(QStringLiteral("rotation"), _rotation);
  update();
  overlay->update();
}

void MapView::rotateClockwise() {
  readPreferences();
  // With exactly one flip the chart is mirrored, and f = -1 reverses the step so the rotation
  // keeps its direction on the screen. The result snaps to multiples of 15: 37 gives 45, and 0
  // counter-clockwise gives -15, stored as 345.
  const double f = flipHorizontally * flipVertically;
  setRotation(std::trunc((_rotation + 15 * f) / 15) * 15);
}

void MapView::rotateCounterClockwise() {
  readPreferences();
  const double f = flipHorizontally * flipVertically;
  setRotation(std::trunc((_rotation - 15 * f) / 15) * 15);
}

void MapView::centerOn(const MapEntryRef &entry) {
  if (!entry || !scrollArea())
    return;
  _center = entry;
  scrollToProjectionPoint(MapProjection::project(entry->alt, entry->az));
}

// Each call moves on. When centred on the selection it goes to the telescope position, and when
// centred elsewhere with a selection it goes to the selection. When centred with nothing selected
// it only forgets the centre. Otherwise it goes to the selection, or to the telescope position if
// nothing is selected.
void MapView::centre() {
  if (_center && _selection)
    centerOn(_center == _selection ? _position : _selection);
  else if (_center)
    _center.reset();
  else if (_selection)
    centerOn(_selection);
  else
    centerOn(_position);
}

// ---------------------------------------------------------------------------------------------
// Selection

void MapView::selectAt(QPointF canvasPoint) {
  const QPointF p = projection().toProjection(canvasPoint);
  // Only visible entries closer than 1 degree to the click can win. The nearest one wins, and on a
  // tie the earlier one stays. A click on empty sky clears the selection.
  double best = 1;  // square degrees
  const MapEntry *candidate = nullptr;
  auto visit = [&](const std::vector<MapEntry> &list) {
    for (const MapEntry &e : list) {
      if (!e.visible)
        continue;
      const QPointF d = MapProjection::project(e.alt, e.az) - p;
      const double distance = d.x() * d.x() + d.y() * d.y();
      if (distance < best) {
        best = distance;
        candidate = &e;
      }
    }
  };
  if (catalogue) {
    visit(catalogue->stars);
    visit(catalogue->dsos);
    visit(catalogue->solarsys);
  }
  _selection = candidate ? catalogueEntry(candidate) : nullptr;
  refreshDisplay();
  if (delegate)
    delegate->selectedWithEntry(_selection);
}

void MapView::clearSelection() {
  _selection.reset();
  updateOverlayMarkers();
  if (delegate)
    delegate->selectedWithEntry(nullptr);
}

void MapView::chooseEntry(const MapEntryRef &entry) {
  if (!entry)
    return;
  const time_t now = clock();
  // Bodies move against the stars: they are placed as bodies.
  if (inSolarSystem(entry.get()))
    entry->updatePlanet(lastLatitude, lastLongitude, lastElevation, now);
  else
    entry->updateStar(lastLatitude, lastLongitude, lastElevation, now);
  _selection = entry;
  refreshDisplay();
  centerOn(entry);
  if (delegate) {
    delegate->selectedWithEntry(entry);
    delegate->addHistoryWithEntry(entry);
  }
}

// ---------------------------------------------------------------------------------------------
// Input

void MapView::mousePressEvent(QMouseEvent *event) {
  // A right click clears the selection. Only the left button starts a press, which may end as a
  // selection or a drag.
  if (event->button() == Qt::RightButton) {
    clearSelection();
    return;
  }
  if (event->button() != Qt::LeftButton)
    return;
  pressPoint = event->position().toPoint();
  lastDragPoint = event->globalPosition().toPoint();
  dragging = false;
}

void MapView::mouseMoveEvent(QMouseEvent *event) {
  if (!pressPoint || !(event->buttons() & Qt::LeftButton))
    return;
  const QPoint global = event->globalPosition().toPoint();
  // Moves of 4 points or less (Manhattan length) from the press are not a drag, so a slightly
  // shaky click still selects.
  if (!dragging && (event->position().toPoint() - *pressPoint).manhattanLength() <= 4)
    return;
  dragging = true;
  // Dragging moves the chart with the pointer.
  if (QScrollArea *area = scrollArea()) {
    // Screen coordinates are used because scrolling moves the view under the pointer, and that
    // movement would show up in view coordinates too.
    const QPoint delta = global - lastDragPoint;
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->value() - delta.x());
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->value() - delta.y());
  }
  lastDragPoint = global;
}

void MapView::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || !pressPoint)
    return;
  if (!dragging)
    selectAt(event->position());
  pressPoint.reset();
  dragging = false;
}

void MapView::wheelEvent(QWheelEvent *event) {
  if (!(event->modifiers() & Qt::ControlModifier)) {
    event->ignore();  // the scrolling area scrolls
    return;
  }
  // One 120-unit wheel notch changes the zoom by 0.25, so 10 becomes 10.25. The upper clamp stays
  // below 13, which setZoom rejects.
  const double steps = event->angleDelta().y() / 120.0;
  setZoom(std::clamp(zoom() + steps / 4, 9.0, 12.999));
  event->accept();
}

bool MapView::event(QEvent *event) {
  if (event->type() == QEvent::Gesture) {
    auto *gestures = static_cast<QGestureEvent *>(event);
    if (auto *pinch = static_cast<QPinchGesture *>(gestures->gesture(Qt::PinchGesture))) {
      const auto changed = pinch->changeFlags();
      // A scale factor of 1.2 adds 0.04 to the zoom; setZoom ignores results outside its range.
      if (changed & QPinchGesture::ScaleFactorChanged)
        setZoom(zoom() + (pinch->scaleFactor() - 1) / 5);
      if (changed & QPinchGesture::RotationAngleChanged) {
        const double f = flipHorizontally * flipVertically;
        // The rotation follows the fingers' change since the last event, reversed by f when the
        // chart is mirrored.
        setRotation(_rotation - (pinch->rotationAngle() - pinch->lastRotationAngle()) * f);
      }
      return true;
    }
  }
  return QWidget::event(event);
}

void MapView::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  refreshTimer.start();
}

void MapView::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  refreshTimer.stop();
}

// ---------------------------------------------------------------------------------------------

void MapView::readPreferences() {
  QSettings settings;
  flipHorizontally = settings.value(QStringLiteral("flipMapHorizontally"), false).toBool() ? -1 : 1;
  flipVertically = settings.value(QStringLiteral("flipMapVertically"), false).toBool() ? -1 : 1;
  magnitudeLimit = settings.value(QStringLiteral("magnitudeLimit"), 5).toInt();
  showStars = settings.value(QStringLiteral("showStars"), true).toBool();
  fontSize = settings.value(QStringLiteral("useLargeFont"), false).toBool()
                 ? settings.value(QStringLiteral("largeFontSize"), 14).toInt()
                 : settings.value(QStringLiteral("fontSize"), 10).toInt();
  preferenceLatitude = settings.value(QStringLiteral("latitude"), 0.0).toDouble();
  preferenceLongitude = settings.value(QStringLiteral("longitude"), 0.0).toDouble();
  preferenceElevation = settings.value(QStringLiteral("elevation"), 0.0).toDouble();
}

void MapView::log(const QString &text, LogKind kind) {
  // Uses the view's own bridge, then the shared one, and falls back to qInfo when neither exists;
  // progress messages appear only at exactly the INFO level.
  INDIGO *bridge = indigo ? indigo : INDIGO::shared();
  if (!bridge) {
    qInfo("%s", qPrintable(text));
    return;
  }
  switch (kind) {
  case LogKind::Plain:
    bridge->log(text);
    break;
  case LogKind::Progress:
    if (indigo_get_log_level() == INDIGO_LOG_INFO)
      bridge->log(text, MessageColor::orange);
    break;
  case LogKind::Debug:
    bridge->logDebug(text);
    break;
  case LogKind::Error:
    bridge->logError(text);
    break;
  }
}
