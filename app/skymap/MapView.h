#pragma once
// The sky map: the observer's sky as a round horizon chart (zenith in the middle, the horizon
// as a circle) with the Milky Way, constellation figures, deep-sky objects, stars, Sun, Moon
// and planets, and an overlay with the telescope's position, its field of view and the
// selected object. The canvas is a square of 2^zoom points that lives in a scrolling area
// (MapPanel builds one with the map's controls).
//
// Feeding it (main thread):
//   view->updateLocation(latitude, longitude, elevation);   // degrees east, metres
//   view->setTelescopePosition(ra, dec);                     // apparent place, hours, degrees
//   view->setFieldOfView(widthDegrees, heightDegrees, angleDegrees);
//   view->centerOn(view->position());
// Places are recomputed in the background at most every 5 seconds for a fixed observer, and
// every 5 seconds while the map is shown; a new observer is taken at once. Selections go to
// `delegate`. Everything here runs on the main thread.

#include "MapEntry.h"
#include "MapProjection.h"
#include "SkyCatalogue.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>

class INDIGO;
class QAction;
class QLineEdit;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QScrollArea;
class QToolButton;

class MapViewDelegate {
public:
  virtual ~MapViewDelegate() = default;
  // The user selected an object on the map or in the search results; null when cleared.
  virtual void selectedWithEntry(const MapEntryRef &entry) {}
  // The user chose a search result.
  virtual void addHistoryWithEntry(const MapEntryRef &entry) {}
};

class MapView;

// What a drawing of the chart depends on besides the lists, taken on the main thread so that
// the chart can be drawn on any thread.
struct ChartStyle {
  MapProjection projection;
  QRect area;  // the part of the canvas drawn, in canvas points
  double dpr = 1;
  QColor background, secondaryLabel;
  int magnitudeLimit = 5;
  bool showStars = true;
  QFont font;
  double latitude = 0, longitude = 0, elevation = 0;  // the stored observer: equator and meridian
  time_t now = 0;
  // Whether both draw the same chart (maybe of different parts of the canvas). The time only
  // moves the equator, which is drawn anew with the places.
  bool sameChart(const ChartStyle &other) const {
    return projection == other.projection && dpr == other.dpr && background == other.background &&
           secondaryLabel == other.secondaryLabel && magnitudeLimit == other.magnitudeLimit &&
           showStars == other.showStars && font == other.font && latitude == other.latitude &&
           longitude == other.longitude && elevation == other.elevation;
  }
};

// Transparent layer of the same size on top of the map: the telescope and the selection.
class Overlay : public QWidget {
public:
  explicit Overlay(MapView *view);

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  MapView *view;
};

class MapView : public QWidget {
  Q_OBJECT
public:
  // The default address of the SIMBAD service.
  static const QString DEFAULT_SIMBAD_ADDRESS;

  // Starts building the object lists in the background; the chart shows them once built
  // (`catalogueLoaded`).
  explicit MapView(QWidget *parent = nullptr);
  ~MapView() override;

  // ---- feeding --------------------------------------------------------------------------
  // Recomputes every object for the observer: at once for a new observer, otherwise when 5
  // seconds passed since the last time.
  void updateLocation(double latitude, double longitude, double elevation);
  // The telescope at an apparent place (hours, degrees), placed for the last observer.
  void setTelescopePosition(double ra, double dec);
  // The telescope as an entry whose place was computed for the observer; null hides it.
  void setPosition(const MapEntryRef &entry);
  MapEntryRef position() const { return _position; }
  // Field of view drawn around the telescope, degrees; 0 width or height draws none.
  void setFieldOfView(double width, double height, double angle);
  // Scrolls so that the entry is in the middle of the visible area and remembers it.
  void centerOn(const MapEntryRef &entry);

  // ---- user actions ---------------------------------------------------------------------
  // Zoom as log2 of the canvas side: 9 <= z < 13, other values are ignored.
  void setZoom(double z);
  double zoom() const;
  void zoomIn();
  void zoomOut();
  // Rotation in degrees, taken modulo 360.
  void setRotation(double degrees);
  double rotation() const { return _rotation; }
  void rotateClockwise();
  void rotateCounterClockwise();
  // Centres the telescope or the selection, or forgets the last centre (see centre rules).
  void centre();
  // Selects the object nearest the canvas point (within 1 degree), or none.
  void selectAt(QPointF canvasPoint);
  void clearSelection();
  MapEntryRef selection() const { return _selection; }
  // Selects a chosen search result: placed for the last observer, then handed to the delegate
  // as a selection and as history.
  void chooseEntry(const MapEntryRef &entry);
  // Searches the lists and SIMBAD for the text of `objectSearch` (or the given text) and fills
  // `searchMenu`.
  void search();
  void search(const QString &text);

  // Selection texts, drawing caches dropped, view and overlay redrawn.
  void refreshDisplay();

  // ---- state ----------------------------------------------------------------------------
  std::shared_ptr<SkyCatalogue> catalogue;  // null until built
  bool catalogueLoaded() const { return bool(catalogue); }

  double fovWidth = 0, fovHeight = 0, fovAngle = 0;
  // Controls a host may provide; the view fills and reads them when present.
  QPointer<QLineEdit> altText, azText, haText;
  QPointer<QLineEdit> objectSearch;
  QMenu *searchMenu = nullptr;  // the view's own
  MapViewDelegate *delegate = nullptr;

  double displayScale = 1;
  double rawScale = 1024.0 / 210;
  double scale = 1024.0 / 210;
  double flipHorizontally = 1, flipVertically = 1;
  Overlay *overlay = nullptr;

  double lastLatitude = 0, lastLongitude = 0, lastElevation = 0;
  time_t lastUpdate = 0;

  // Where the message log goes (INDIGO::shared() when unset).
  INDIGO *indigo = nullptr;
  // SIMBAD's base address; the request adds "/simbad/sim-script?script=...".
  QString simbadAddress = DEFAULT_SIMBAD_ADDRESS;
  // The current time; replaceable for tests.
  std::function<time_t()> clock = [] { return time(nullptr); };
  // Number of place computations started, and of charts drawn by a drawing pass on the main
  // thread (for tests and benchmarks).
  int recomputations = 0;
  int chartsDrawnHere = 0;

  // The projection of the last drawing pass (canvas side, rotation, flips).
  MapProjection projection() const;
  // The scrolling area holding the view, if any.
  QScrollArea *scrollArea() const;
  // The centre of the visible area in projection units.
  QPointF visibleCentre() const;
  // Scrolls so that a point in projection units is in the middle of the visible area.
  void scrollToProjectionPoint(QPointF point);

  // Entries the last drawing pass named: bright named stars (more as the canvas grows), named
  // deep-sky objects, and Mercury to Saturn, when they were drawn.
  std::vector<const MapEntry *> labelledEntries() const;
  static std::vector<const MapEntry *> labelledEntries(const SkyCatalogue &lists, double canvasSide);

  // Memory for chart images that keeps its pages from one drawing to the next: fresh memory
  // for a canvas costs more than drawing the chart on it.
  struct ChartMemory {
    std::unique_ptr<uchar[]> bytes;
    size_t capacity = 0;
  };
  // The chart without the overlay: grid, Milky Way, figures, deep-sky objects, stars, bodies and
  // names, in an image of the style's area of the canvas at its pixel ratio. Marks what is large
  // and bright enough to be drawn as visible in the lists, wherever it is on the canvas. Runs on
  // any thread that owns the lists. The image lives in `memory` (grown when too small): valid
  // while that memory is neither drawn on again nor freed.
  static QImage drawChart(SkyCatalogue *lists, const ChartStyle &style, ChartMemory &memory);
  // The style of a drawing pass now, for the visible part of the canvas and some way around it.
  ChartStyle chartStyle() const;
  // The part of the canvas the scrolling area shows (the whole canvas without one).
  QRect visibleArea() const;
  // Paints the overlay's markers (used by Overlay).
  void paintOverlay(class QPainter &painter);

Q_SIGNALS:
  void catalogueReady();
  // After the places of an observer were applied and the display refreshed.
  void placesUpdated();
  // The search field's SIMBAD request has been answered (or failed).
  void simbadFinished();
  void searchMenuChanged();

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  bool event(QEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  void readPreferences();
  void startComputation();
  struct DrawnChart;
  void placesComputed(const SkyPlaces &places, const std::shared_ptr<DrawnChart> &drawn);
  // Plain lines, orange progress lines at log level 1, debug lines at level 2, errors.
  enum class LogKind { Plain, Progress, Debug, Error };
  void log(const QString &text, LogKind kind);
  void updateOverlayMarkers();
  void addSearchResult(const QString &title, const MapEntryRef &entry);
  void simbadAnswered(QNetworkReply *reply);
  MapEntryRef catalogueEntry(const MapEntry *entry) const;
  bool inCatalogue(const MapEntry *entry) const;
  bool inSolarSystem(const MapEntry *entry) const;
  bool isDeepSky(const MapEntry *entry) const;

  // The chart as last drawn, and what it was drawn for; drawn again when either changed.
  ChartMemory layerMemory, spareMemory;  // the spare is drawn on next
  QImage layer;                          // in layerMemory
  std::optional<ChartStyle> layerStyle;
  bool layerHasLists = false;
  // The lists the background draws new places on: its own copy, handed to one computation at a
  // time and back, so the main thread's entries are never read while it writes them.
  std::shared_ptr<SkyCatalogue> drawingLists;
  double _zoom = 0;  // as set; the canvas side is 2^zoom rounded to whole points
  double _rotation = 0;
  MapEntryRef _selection;
  MapEntryRef _position;
  MapEntryRef _center;
  bool positionFromPlace = false;  // _position was given as ra/dec: re-placed on refresh
  std::binary_semaphore scrollSemaphore{1};

  // Preferences read for drawing.
  int magnitudeLimit = 5;
  bool showStars = true;
  int fontSize = 10;
  double preferenceLatitude = 0, preferenceLongitude = 0, preferenceElevation = 0;

  // Place computation: one runs at a time; a request meanwhile waits for it.
  bool computing = false;
  bool computationPending = false;
  QTimer refreshTimer;

  // Click and drag.
  std::optional<QPoint> pressPoint;
  QPoint lastDragPoint;
  bool dragging = false;
  double pinchRotation = 0;

  QNetworkAccessManager *network = nullptr;
  QPointer<QNetworkReply> simbadReply;
  QRectF lastOverlayRect;
  // Background work reaches the view through this; cleared when the view goes. Main thread only.
  std::shared_ptr<MapView *> self = std::make_shared<MapView *>(this);
};
