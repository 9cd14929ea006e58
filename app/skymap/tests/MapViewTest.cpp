// The horizon chart: place refresh rhythm, zoom, rotation, selection, centring and drawing.
#include "MapFixture.h"
#include "Sexagesimal.h"

#include "indigo/indigo_novas.h"

#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace {

// Records every delegate call as text, in order, so a test can compare the whole sequence. A null
// selection is written as selected none.
struct RecordingDelegate : MapViewDelegate {
  QStringList calls;
  MapEntryRef last;
  void selectedWithEntry(const MapEntryRef &entry) override {
    calls << (entry ? QStringLiteral("selected ") + entry->name : QStringLiteral("selected none"));
    last = entry;
  }
  void addHistoryWithEntry(const MapEntryRef &entry) override { calls << QStringLiteral("history ") + entry->name; }
};

// The point of the view shown in the middle of the scroll area's viewport, in the view's own
// coordinates.
QPointF visibleMiddle(MapView *view) {
  QWidget *viewport = view->scrollArea()->viewport();
  return view->mapFrom(viewport, QRectF(viewport->rect()).center());
}

} // namespace

using MapViewTest = MapFixture;

TEST_F(MapViewTest, PlacesFollowTheObserverAtMostEveryFiveSeconds) {
  // The lists start at latitude, longitude and elevation 0.
  struct Step {
    int seconds;  // after the previous step
    double latitude;
    bool recomputes;
  } steps[] = {
      {0, 0, true},      // same observer, never updated before
      {2, 0, false},     // same observer within 5 seconds
      {6, 0, true},      // same observer after 5 seconds
      {1, 48.15, true},  // a new observer is taken at once...
      {1, 50.0, true},   // ...every time
  };
  for (const Step &step : steps) {
    now += step.seconds;
    // The counter is expected to rise during updateLocation itself, before placesUpdated arrives,
    // so a skipped request shows as no change.
    const int before = view->recomputations;
    QSignalSpy updated(view, &MapView::placesUpdated);
    // Latitude 0 goes with longitude 0 and elevation is always 0, so the first three steps repeat
    // the observer the lists were loaded for. The first still recomputes; the second comes 2
    // seconds later and is skipped; the third comes 8 seconds after the first and is taken.
    view->updateLocation(step.latitude, step.latitude == 0 ? 0 : LONGITUDE, 0);
    EXPECT_EQ(view->recomputations - before, step.recomputes ? 1 : 0) << step.seconds << " " << step.latitude;
    if (step.recomputes) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !updated.isEmpty(); }, 20000));
    }
  }
  // Requests while a computation runs are taken once it is done, with the latest observer.
  QSignalSpy updated(view, &MapView::placesUpdated);
  view->updateLocation(LATITUDE, LONGITUDE, ELEVATION);
  view->updateLocation(-33.9, 18.4, 0);
  view->updateLocation(LATITUDE, LONGITUDE, ELEVATION);
  // Three requests in a row are expected to give two updates: the first starts a computation and
  // the two later ones are merged into one run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return updated.size() == 2; }, 20000));
  // Vega with its J2000 place and motions, placed alone for the last observer. Matching it to
  // 0.001 degree shows the final run used 48.15 N, not the southern observer requested before it.
  MapEntry vega(0, {}, 18.615649, 38.783692, 200.94f, 286.23f, 130.23f, -20.6f, 0, 0);
  vega.updateStar(LATITUDE, LONGITUDE, ELEVATION, now);
  EXPECT_NEAR(star(91262)->alt, vega.alt, 1e-3);
}

TEST_F(MapViewTest, ZoomStaysWithinItsRangeAndKeepsTheCentre) {
  struct Case {
    double from, to, expected;
  } cases[] = {{10, 12.9, 12.9}, {10, 13, 10}, {10, 8.9, 10}, {10, 9, 9}};
  for (const Case &c : cases) {
    view->setZoom(c.from);
    view->setZoom(c.to);
    EXPECT_EQ(view->zoom(), c.expected) << c.to;
    // The canvas side is 2 to the power of the zoom, rounded: zoom 9 gives 512 points and zoom 10
    // gives 1024.
    EXPECT_EQ(view->width(), int(std::lround(std::pow(2, c.expected))));
  }
  view->setZoom(12.5);
  // A full step would pass the top of the range, so zoomIn leaves 12.5. zoomOut then steps down by
  // one, and the stored zoom follows.
  view->zoomIn();
  EXPECT_EQ(view->zoom(), 12.5);
  view->zoomOut();
  EXPECT_EQ(view->zoom(), 12);
  EXPECT_EQ(QSettings().value(QStringLiteral("zoom")).toDouble(), 12);

  // Zooming keeps the middle of the visible area where it was on the sky.
  observe();
  view->centerOn(star(27989));
  // Projection coordinates do not change with the zoom, so the middle before and after can be
  // compared there. rawScale turns the gap back into canvas points, and 1.5 points are allowed.
  const QPointF before = view->projection().toProjection(visibleMiddle(view));
  view->zoomOut();
  view->zoomOut();
  const QPointF after = view->projection().toProjection(visibleMiddle(view));
  EXPECT_LT(std::hypot(after.x() - before.x(), after.y() - before.y()) * view->rawScale, 1.5);
  // The stored centre is in projection units and must match the middle from before the zoom to
  // within half a unit.
  EXPECT_NEAR(QSettings().value(QStringLiteral("centerX")).toDouble(), before.x(), 0.5);
}

TEST_F(MapViewTest, RotationStepsFollowTheFlips) {
  struct Case {
    bool flipped;
    double from;
    bool clockwise;
    double expected;
  } cases[] = {{false, 350, true, 0}, {true, 350, true, 330}, {false, 0, false, 345},
               {false, 7, true, 15},  {true, 0, false, 15},   {false, -30, true, 345}};
  // The expected values fit a 15-degree step, subtracted instead of added when flipped, then
  // rounded down to a multiple of 15 and wrapped into 0 to 360. For example, unflipped 7 clockwise
  // gives 22 and then 15; flipped 350 clockwise gives 335 and then 330.
  for (const Case &c : cases) {
    QSettings().setValue(QStringLiteral("flipMapHorizontally"), c.flipped);
    view->setRotation(c.from);
    c.clockwise ? view->rotateClockwise() : view->rotateCounterClockwise();
    EXPECT_EQ(view->rotation(), c.expected) << c.from << (c.flipped ? " flipped" : "");
  }
  EXPECT_EQ(QSettings().value(QStringLiteral("rotation")).toDouble(), 345);
}

TEST_F(MapViewTest, ClickSelectsTheNearestDrawnObjectWithinOneDegree) {
  RecordingDelegate delegate;
  view->delegate = &delegate;
  observe();
  // Draws first because a drawing pass decides visibility; the flags are then overwritten by hand.
  draw();
  // Only Sirius counts as drawn.
  MapEntryRef sirius = star(32349);
  for (auto *list : {&view->catalogue->stars, &view->catalogue->dsos, &view->catalogue->solarsys})
    for (MapEntry &e : *list)
      e.visible = &e == sirius.get();
  const MapProjection p = view->projection();
  auto clickAt = [&](double degreesAbove, Qt::MouseButton button = Qt::LeftButton) {
    // Clicks straight above Sirius by the given number of degrees of altitude, so 1.2 lies outside
    // the one-degree reach and 0.5 inside it.
    const QPointF at = p.toCanvas(sirius->alt + degreesAbove, sirius->az);
    QTest::mouseClick(view, button, Qt::NoModifier, at.toPoint());
  };
  clickAt(1.2);
  // A click that finds nothing still reports to the delegate, as the first selected none in the
  // recorded calls shows.
  EXPECT_FALSE(view->selection());
  clickAt(0.5);
  EXPECT_EQ(view->selection(), sirius);
  EXPECT_FALSE(panel->altText->text().isEmpty());
  // A right click clears the selection even on top of Sirius.
  clickAt(0, Qt::RightButton);
  EXPECT_FALSE(view->selection());
  EXPECT_EQ(delegate.calls, (QStringList{"selected none", "selected Sirius", "selected none"}));
}

TEST_F(MapViewTest, DragMovesTheChartInsteadOfSelecting) {
  view->setZoom(11);
  QScrollBar *horizontal = panel->scrollArea->horizontalScrollBar();
  horizontal->setValue(800);
  const QPoint from(1000, 1000);
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
  // Built by hand so the move carries the held left button. A 40-point drag to the right is
  // expected to take the horizontal scroll bar from 800 to 760, so the chart follows the pointer.
  QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(40, 0)), view->mapToGlobal(QPointF(from + QPoint(40, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &move);
  EXPECT_EQ(horizontal->value(), 760);
}

TEST_F(MapViewTest, CentresTheTelescopeOrTheSelection) {
  observe();
  view->setZoom(11);
  // True when the entry's canvas place is within one point of the middle of what is shown.
  auto middleIs = [&](const MapEntryRef &e) {
    const QPointF expected = view->projection().toCanvas(e->alt, e->az);
    const QPointF middle = visibleMiddle(view);
    return std::hypot(expected.x() - middle.x(), expected.y() - middle.y()) <= 1.0;
  };
  MapEntryRef betelgeuse = star(27989), rigel = star(24436);
  view->setTelescopePosition(betelgeuse->ra, betelgeuse->dec);
  // The telescope is given in RA and declination, and its position is placed for the observer, so
  // its altitude matches Betelgeuse's.
  EXPECT_NEAR(view->position()->alt, betelgeuse->alt, 1e-6);

  view->centre();  // nothing selected, nothing centred: the telescope
  EXPECT_TRUE(middleIs(betelgeuse));
  view->chooseEntry(rigel);  // choosing a search result centres it
  EXPECT_TRUE(middleIs(rigel));
  view->centre();  // the selection is centred: back to the telescope
  EXPECT_TRUE(middleIs(betelgeuse));
  view->centre();  // centred on the telescope with a selection: the selection
  EXPECT_TRUE(middleIs(rigel));
  view->clearSelection();
  view->centre();  // only a centre: it is forgotten
  view->centre();  // then the telescope again
  EXPECT_TRUE(middleIs(betelgeuse));
  // A null entry leaves the chart centred where it was.
  view->centerOn(nullptr);
  EXPECT_TRUE(middleIs(betelgeuse));
}

TEST_F(MapViewTest, ChosenSearchResultIsPlacedSelectedAndKeptInHistory) {
  RecordingDelegate delegate;
  view->delegate = &delegate;
  observe();
  // RA in hours and declination; the entry has no altitude until it is chosen.
  auto found = std::make_shared<MapEntry>(5.575539, 22.01447);  // from SIMBAD: placed when chosen
  found->name = QStringLiteral("M 1");
  view->chooseEntry(found);
  MapEntry expected(5.575539, 22.01447);
  expected.updateStar(LATITUDE, LONGITUDE, ELEVATION, now);
  // Choosing places the entry exactly as updateStar would for the current observer and clock.
  EXPECT_DOUBLE_EQ(found->alt, expected.alt);
  EXPECT_EQ(view->selection(), found);
  // The delegate hears of the selection before the entry is added to history.
  EXPECT_EQ(delegate.calls, (QStringList{"selected M 1", "history M 1"}));
  EXPECT_EQ(panel->haText->text(), formatSexagesimal(found->hourAngle(0, now), QStringLiteral(":"), QStringLiteral(":")));
}

TEST_F(MapViewTest, EquatorAndMeridianOnlyForAStoredObserver) {
  observe();
  view->setZoom(10);
  auto redOnTheMeridian = [&] {
    const QImage image = draw();
    const MapProjection p = view->projection();
    // Samples altitudes 10 to 70 in quarter degrees on the north and south meridian, three pixels
    // across, 1446 samples in all. The colour test takes strong red with green and blue about
    // equal, which leaves out orange.
    int red = 0;
    for (double alt = 10; alt <= 70; alt += 0.25)
      for (double az : {0.0, 180.0}) {
        const QPointF at = p.toCanvas(alt, az);
        for (int dx : {-1, 0, 1}) {
          const QColor c = image.pixelColor(int(at.x()) + dx, int(at.y()));
          red += c.red() - c.green() > 80 && std::abs(c.green() - c.blue()) < 40;  // red, not orange
        }
      }
    return red;
  };
  EXPECT_EQ(redOnTheMeridian(), 0);
  // After observe alone no red was found. Storing latitude and longitude brings the lines.
  QSettings().setValue(QStringLiteral("latitude"), LATITUDE);
  QSettings().setValue(QStringLiteral("longitude"), LONGITUDE);
  EXPECT_GT(redOnTheMeridian(), 100);
}

TEST_F(MapViewTest, NewPlacesArriveAsAChartDrawnInTheBackground) {
  auto shown = [&] { return panel->grab().toImage(); };  // what the panel shows
  observe();
  shown();
  now += 600;  // the sky turns by 2.5 degrees
  const int drawnHere = view->chartsDrawnHere;
  observe(LATITUDE + 1);
  const QImage background = shown();
  // No chart was drawn on this thread: the new places came with a chart drawn elsewhere.
  EXPECT_EQ(view->chartsDrawnHere, drawnHere);
  std::vector<bool> visible;
  for (const MapEntry &e : view->catalogue->stars)
    visible.push_back(e.visible);
  // The same as a drawing of the new places here, and the same objects count as drawn.
  view->refreshDisplay();
  const QImage here = shown();
  EXPECT_EQ(view->chartsDrawnHere, drawnHere + 1);
  EXPECT_TRUE(background == here);
  for (size_t k = 0; k < visible.size(); ++k)
    ASSERT_EQ(visible[k], view->catalogue->stars[k].visible) << k;
  // Short scrolls show what was drawn; a zoom is drawn here.
  view->scrollArea()->horizontalScrollBar()->setValue(view->scrollArea()->horizontalScrollBar()->value() + 40);
  shown();
  EXPECT_EQ(view->chartsDrawnHere, drawnHere + 1);
  view->setZoom(view->zoom() + 0.5);
  shown();
  EXPECT_EQ(view->chartsDrawnHere, drawnHere + 2);
}

TEST_F(MapViewTest, SmallObjectsAppearAsTheCanvasGrowsAndOnlyBrightPlanetsAreNamed) {
  observe();
  view->setZoom(9);
  draw();
  MapEntryRef uranus = body(INDIGO_URANUS), jupiter = body(INDIGO_JUPITER), saturn = body(INDIGO_SATURN);
  EXPECT_FALSE(uranus->visible);  // 0.17 degrees: under one point of a 512-point canvas
  EXPECT_TRUE(jupiter->visible);
  EXPECT_FALSE(saturn->visible);  // below the horizon
  // At zoom 11, a 2048-point canvas, Uranus is large enough to be drawn but still gets no name,
  // while Jupiter does.
  view->setZoom(11);
  draw();
  EXPECT_TRUE(uranus->visible);
  const auto named = view->labelledEntries();
  auto isNamed = [&](const MapEntryRef &e) { return std::find(named.begin(), named.end(), e.get()) != named.end(); };
  EXPECT_TRUE(isNamed(jupiter));
  EXPECT_FALSE(isNamed(uranus));
  EXPECT_TRUE(isNamed(star(91262)));  // Vega, magnitude 0, 3 degrees up
  for (const MapEntry *e : named)
    if (e->id > INDIGO_MOON) {
      EXPECT_LE(e->mag, 3) << e->name.toStdString();  // the limit of names on a 2048-point canvas
    }
  size_t visibleStars = 0;
  for (const MapEntry &e : view->catalogue->stars)
    visibleStars += e.visible;
  // A lower magnitude limit in the settings takes effect after refreshDisplay and the next
  // drawing, leaving fewer stars visible.
  QSettings().setValue(QStringLiteral("magnitudeLimit"), 3);
  view->refreshDisplay();
  draw();
  size_t fewer = 0;
  for (const MapEntry &e : view->catalogue->stars)
    fewer += e.visible;
  EXPECT_LT(fewer, visibleStars);
}

// Pictures of the map: the whole sky, Orion with the telescope's field of view, a search
// result. Written to $VELMORA_SNAPSHOT_DIR when it is set.
TEST_F(MapViewTest, PicturesOfTheSkyTheTelescopeAndASearchResult) {
  const QString folder = qEnvironmentVariable("VELMORA_SNAPSHOT_DIR");
  auto save = [&](QWidget *widget, const char *name) {
    const QImage image = widget->grab().toImage();
    // Images are written only when a folder is given, but are always returned for the pixel
    // checks.
    if (!folder.isEmpty())
      image.save(folder + QLatin1Char('/') + QLatin1String(name));
    return image;
  };
  // Stores the coordinates so the pictures include the lines drawn only for a stored observer.
  QSettings().setValue(QStringLiteral("latitude"), LATITUDE);
  QSettings().setValue(QStringLiteral("longitude"), LONGITUDE);
  observe();
  panel->resize(1100, 1160);
  view->setZoom(10);
  QApplication::processEvents();
  save(panel.get(), "skymap-whole-sky.png");

  // The telescope on the Orion Nebula with a 3 x 2 degree field, zoomed in.
  MapEntry nebula = *std::find_if(view->catalogue->dsos.begin(), view->catalogue->dsos.end(),
                                  [](const MapEntry &e) { return e.name.startsWith(QStringLiteral("M42,")); });
  panel->resize(700, 560);
  view->setZoom(12);
  view->setTelescopePosition(nebula.ra, nebula.dec);
  auto greenNearTelescope = [&] {
    const QImage image = save(panel.get(), "skymap-orion-fov.png");
    // The telescope's canvas place is mapped into panel coordinates because the panel is what gets
    // grabbed.
    const QPoint at = view->mapTo(panel.get(), view->projection().toCanvas(view->position()->alt, view->position()->az).toPoint());
    int green = 0;
    // Counts green pixels in a 300-point square around the telescope: none before a field of view
    // is set, more than 200 after.
    for (int y = at.y() - 150; y < at.y() + 150; ++y)
      for (int x = at.x() - 150; x < at.x() + 150; ++x) {
        const QColor c = image.pixelColor(x, y);
        green += c.green() > 150 && c.red() < 120 && c.blue() < 150;
      }
    return green;
  };
  view->centerOn(view->position());
  EXPECT_EQ(greenNearTelescope(), 0);
  view->setFieldOfView(3, 2, 0);
  EXPECT_GT(greenNearTelescope(), 200);

  // A search result chosen from the menu: selected and centred.
  panel->objectSearch->setText(QStringLiteral("M42"));
  QTest::keyClick(panel->objectSearch, Qt::Key_Return);
  if (!folder.isEmpty())
    view->searchMenu->grab().save(folder + QStringLiteral("/skymap-search-menu.png"));
  // The Return key showed the menu; it is hidden and its entry is triggered directly. Entry 0 is
  // the LOCAL heading, so entry 1 is the first hit.
  view->searchMenu->hide();
  QAction *found = view->searchMenu->actions().value(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text(), QStringLiteral("M42, Great Orion Nebula"));
  view->setZoom(11);
  found->trigger();
  save(panel.get(), "skymap-search-result.png");
  EXPECT_EQ(view->selection()->name, found->text());
}
