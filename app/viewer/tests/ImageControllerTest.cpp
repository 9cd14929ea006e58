/*
 * Tests of VLImageController, whose image view and analysis view sit in a 1000 × 700 window.
 * Settings are redirected once per suite to an INI file in a temporary folder and cleared around
 * every test, so each test starts from default preferences. `control` looks up named child
 * widgets, `image` wraps FITS bytes, and `mono` builds a frame with two known stars. The tests
 * drive the controller through frames, mouse callbacks and buttons. They cover statistics and
 * stretch, hand-over from other threads, layout, markers, Bayer patterns, zoom and rotation, star
 * tracking and drift, Bahtinov limits with optics, file input and output, and temperature.
 */
#include "ImageController.h"

#include "TestFrames.h"
#include "INDIGO.h"
#include "Image.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using velmora::test::fitsFrame;
using velmora::test::starField;

namespace {

// Collects the text of every message the bridge delivers, so a test can wait for a logged line.
class Messages : public INDIGOController {
public:
  QStringList lines;
  void messageReceived(const QString &text, const QColor &, bool) override { lines << text; }
};

class ImageControllerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    folder = new QTemporaryDir;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    // Points the user-scope INI path into the temporary folder so the tests never read or write
    // the real user settings.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder->filePath(QStringLiteral("settings")));
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override {
    // Cleared before the controller is made, so loadPreferences further down reads only defaults.
    QSettings().clear();
    controller = std::make_unique<VLImageController>();
    window.resize(1000, 700);
    auto *layout = new QHBoxLayout(&window);
    layout->addWidget(controller->imageView(), 1);
    layout->addWidget(controller->analysisView());
    window.show();
    controller->loadPreferences();
  }
  void TearDown() override { QSettings().clear(); }

  template <typename T> T *control(const char *name) {
    T *found = window.findChild<T *>(QLatin1String(name));
    // Widgets not found under the window are looked for in the Bahtinov panel.
    if (!found)
      found = controller->bahtinovPanel->findChild<T *>(QLatin1String(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  QString text(const char *name) { return control<QLabel>(name)->text(); }
  static std::shared_ptr<Image> image(const QByteArray &bytes, const QString &hint = QStringLiteral(".fits")) {
    return std::make_shared<Image>(bytes, hint);
  }

  static QTemporaryDir *folder;
  QWidget window;
  std::unique_ptr<VLImageController> controller;
};

QTemporaryDir *ImageControllerTest::folder = nullptr;

// The two stars sit at column 40, row 30 and column 90, row 60; the later tests rely on the first
// one.
QByteArray mono(int width = 120, int height = 80) {
  return starField(width, height, {{40, 30}, {90, 60}});
}

} // namespace

TEST_F(ImageControllerTest, ShowsFrameWithStatisticsAndAutomaticPoints) {
  auto frame = image(mono());
  controller->setCurrent(frame);
  EXPECT_EQ(text("frameSizeField"), "120 x 80");
  EXPECT_EQ(text("minField").toInt(), frame->min);
  EXPECT_TRUE(text("medianField").startsWith("~ "));
  EXPECT_EQ(control<QLineEdit>("blackPointField")->text().toInt(), frame->autoBlackPoint);
  EXPECT_EQ(control<QSlider>("whitePointSlider")->maximum(), 65280);
  EXPECT_EQ(control<QSpinBox>("whitePointStepper")->singleStep(), 16);
  EXPECT_FALSE(control<QLabel>("histogramView")->pixmap().isNull());
  EXPECT_EQ(controller->canvas->originalImage.size(), QSize(120, 80));
  EXPECT_TRUE(control<QToolButton>("zoomInButton")->isEnabled());
  // Fit: the larger of width and height over the scroll view's size less 6.
  const QSize view = controller->scrollView->size();
  // Fit zoom is picture pixels per canvas unit: the canvas size equals the picture size divided by
  // zoom.
  EXPECT_DOUBLE_EQ(controller->zoom, std::max(120.0 / (view.width() - 6), 80.0 / (view.height() - 6)));
  EXPECT_EQ(text("temperatureField"), "-- °C");

  // From another thread the setter returns once the frame is shown.
  auto second = image(mono(60, 40));
  std::atomic<bool> returned{false};
  // setCurrent from this thread waits until the main thread has shown the frame. qWaitFor keeps
  // the main event loop running, and the join comes only afterwards, because joining first would
  // block the very loop the thread waits on.
  std::thread camera([&] {
    controller->setCurrent(second);
    returned = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 10000));
  camera.join();
  EXPECT_EQ(text("frameSizeField"), "60 x 40");
}

// Frames handed over while one is being prepared wait in one place: the running frame is shown
// to the end, then only the newest of those that came meanwhile; none is shown inside another.
TEST_F(ImageControllerTest, FramesHandedOverWhileBusyShowOneAtATimeNewestWins) {
  // The first frame is the largest, and the zero-delay timer fires while it is being prepared,
  // handing over the other two.
  auto first = image(mono(1600, 1200)), second = image(mono(800, 600)), third = image(mono(400, 300));
  QList<Image *> shown;
  QObject::connect(controller.get(), &ImageController::imageShown, controller.get(),
                   [&] { shown << controller->current().get(); });
  // Both arrive while the first frame's statistics are being computed.
  QTimer::singleShot(0, controller.get(), [&] {
    controller->setCurrent(second);
    controller->setCurrent(third);
  });
  controller->setCurrent(first);
  // When setCurrent(first) returns, only the first frame has been shown; the second was superseded
  // by the third before its turn.
  EXPECT_EQ(shown, QList<Image *>{first.get()});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 2; }, 10000));
  EXPECT_EQ(shown, (QList<Image *>{first.get(), third.get()}));
  EXPECT_EQ(text("frameSizeField"), "400 x 300");
  // The extra wait confirms that the second frame never appears later.
  QTest::qWait(50);
  EXPECT_EQ(shown.size(), 2);
}

// In the main window's analysis column (300 wide), the profile graph and the detail view leave
// the star's measures and their names readable.
TEST_F(ImageControllerTest, StarProfileBoxLeavesTheMeasuresReadable) {
  controller->setCurrent(image(mono()));
  QWidget side; // the main window's panel: its width is the window's, not the content's wish
  side.resize(300, 900);
  // The column has a fixed 300 × 900 geometry, so the analysis view must fit that width rather
  // than grow to its preferred size.
  QWidget &column = *new QWidget(&side);
  (new QVBoxLayout(&column))->addWidget(controller->analysisView());
  column.setGeometry(0, 0, 300, 900);
  side.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&side));
  ASSERT_EQ(column.width(), 300);
  // Maps a widget's rectangle into column coordinates so that widgets in different parents can be
  // compared.
  auto place = [&](QWidget *widget) { return QRect(widget->mapTo(&column, QPoint()), widget->size()); };
  QWidget *pane = controller->analysisView();
  const QRect psf = place(pane->findChild<QLabel *>("psfView")), detail = place(pane->findChild<QLabel *>("detailView"));
  for (const char *name : {"fwhmField", "hfdField", "peakField"}) {
    QLabel *field = pane->findChild<QLabel *>(QLatin1String(name));
    ASSERT_TRUE(field);
    QList<QRect> texts{place(field)};
    // A field's caption is the label whose buddy is that field; exactly one caption is expected
    // per field.
    for (QLabel *caption : pane->findChildren<QLabel *>())
      if (caption->buddy() == field)
        texts << place(caption);
    ASSERT_EQ(texts.size(), 2) << name;
    for (const QRect &text : texts) {
      EXPECT_FALSE(psf.intersects(text)) << name;
      EXPECT_FALSE(detail.intersects(text)) << name;
      EXPECT_TRUE(QRect(QPoint(), column.size()).contains(text)) << name;
    }
  }
  EXPECT_TRUE(QRect(QPoint(), column.size()).contains(psf));
}

// The marker colour confirmed in the preferences (stored, then applied) draws the crosshair and
// the drawn rectangle at once.
TEST_F(ImageControllerTest, AppliedMarkerColourRedrawsTheMarkers) {
  controller->setCurrent(image(mono(400, 300)));
  controller->draggedWithRect(QRectF(10, 10, 60, 40), true);
  // The colour is stored in #AARRGGBB form (opaque magenta); setCrosshair then applies it to both
  // markers.
  QSettings().setValue(QStringLiteral("markerColor"), QStringLiteral("#ffff00ff"));
  controller->setCrosshair(true);
  const QImage drawn = controller->canvas->grab().toImage();
  const QColor magenta(255, 0, 255);
  // The crosshair's vertical line runs through the centre column, sampled a fifth of the way down,
  // clear of the rectangle.
  const int x = drawn.width() / 2;
  EXPECT_EQ(QColor(drawn.pixel(x, drawn.height() / 5)), magenta);
  int marked = 0; // the rectangle's outline
  // Only columns left of the centre minus 10 are counted, so crosshair pixels don't contribute to
  // the outline count.
  for (int y = 0; y < drawn.height(); ++y)
    for (int column = 0; column < x - 10; ++column)
      marked += QColor(drawn.pixel(column, y)) == magenta;
  EXPECT_GT(marked, 20);
  controller->setCrosshair(false);
  const QImage plain = controller->canvas->grab().toImage();
  EXPECT_NE(QColor(plain.pixel(x, plain.height() / 5)), magenta);
}

TEST_F(ImageControllerTest, PatternFollowsTheImageAndColourDisablesIt) {
  // A checkerboard frame tagged BGGR selects that pattern button and gives the controller's
  // `_debayer` the value 17.
  controller->setCurrent(image(fitsFrame(64, 48, [](int x, int y) { return uint16_t(1000 + 50 * ((x + y) % 2)); }, "BGGR")));
  EXPECT_TRUE(control<QRadioButton>("bggrButton")->isChecked());
  EXPECT_TRUE(control<QCheckBox>("awbButton")->isEnabled());
  EXPECT_EQ(controller->_debayer, 17);

  QFile rgb(QStringLiteral(VELMORA_SOURCE_DIR "/app/images/tests/fixtures/rgb8.fits"));
  ASSERT_TRUE(rgb.open(QIODevice::ReadOnly));
  auto colour = image(rgb.readAll());
  ASSERT_TRUE(colour->isColour);
  controller->setCurrent(colour);
  for (const char *name : {"rawButton", "rggbButton", "grbgButton", "gbrgButton", "bggrButton"})
    EXPECT_FALSE(control<QRadioButton>(name)->isEnabled()) << name;
  EXPECT_FALSE(control<QCheckBox>("awbButton")->isEnabled());
  // Colour images disable every pattern choice and leave `_debayer` at 255; a plain mono frame
  // gets 255 as well.
  EXPECT_EQ(controller->_debayer, 255);
  EXPECT_EQ(control<QSlider>("whitePointSlider")->maximum(), 255);

  auto plain = image(mono());
  controller->setCurrent(plain);
  EXPECT_EQ(plain->_debayer, 255);
  EXPECT_TRUE(control<QRadioButton>("rawButton")->isChecked());
  EXPECT_FALSE(control<QCheckBox>("awbButton")->isEnabled());

  // Choosing a pattern takes effect 0.1 s later, on the image and the stored preference.
  control<QRadioButton>("gbrgButton")->click();
  // Immediately after the click the image is unchanged; the pattern arrives only after the delay.
  EXPECT_EQ(plain->_debayer, 255);
  EXPECT_TRUE(QTest::qWaitFor([&] { return plain->_debayer == 1; }, 10000));
  EXPECT_EQ(QSettings().value("debayer").toInt(), 1);
  EXPECT_TRUE(control<QCheckBox>("awbButton")->isEnabled());
  control<QCheckBox>("awbButton")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return plain->_awb; }, 10000));
  EXPECT_TRUE(QSettings().value("awb").toBool());
}

TEST_F(ImageControllerTest, SliderDragShowsNumbersAndAppliesOnRelease) {
  auto frame = image(mono());
  controller->setCurrent(frame);
  QSlider *slider = control<QSlider>("blackPointSlider");
  const QImage before = controller->canvas->originalImage.copy();
  const int blackBefore = frame->_blackPoint;
  // A held slider imitates a drag in progress: the numbers update, but the image keeps its black
  // point.
  slider->setSliderDown(true);
  slider->setValue(1000);
  // The value 1000 is shown as 992, which is 62 × 16, the stepper's step of 16.
  EXPECT_EQ(control<QLineEdit>("blackPointField")->text(), "992");
  EXPECT_EQ(control<QSpinBox>("blackPointStepper")->value(), 992);
  EXPECT_EQ(frame->_blackPoint, blackBefore);
  EXPECT_FALSE(control<QCheckBox>("automaticStretchButton")->isChecked());
  // Releasing the slider applies the black point and re-renders the picture.
  slider->setSliderDown(false); // the mouse button is released
  EXPECT_EQ(frame->_blackPoint, 992);
  EXPECT_NE(controller->canvas->originalImage, before);

  // Automatic stretch off on a 16-bit image: the whole range.
  control<QCheckBox>("automaticStretchButton")->click(); // on
  EXPECT_EQ(frame->_blackPoint, frame->autoBlackPoint);
  control<QCheckBox>("automaticStretchButton")->click(); // off
  EXPECT_EQ(frame->_blackPoint, 0);
  EXPECT_EQ(frame->_whitePoint, 65280);
  EXPECT_EQ(control<QLineEdit>("whitePointField")->text(), "65280");
  EXPECT_FALSE(QSettings().value("automaticStretch").toBool());

  // Locked stretch: full range, stretch controls disabled.
  controller->setLockedStretch(true);
  // The locked stretch takes effect on the next setCurrent, which shows the full 16-bit range and
  // disables the stretch controls.
  controller->setCurrent(frame);
  EXPECT_EQ(frame->_whitePoint, 65535);
  EXPECT_FALSE(control<QCheckBox>("automaticStretchButton")->isEnabled());
  EXPECT_FALSE(slider->isEnabled());
}

TEST_F(ImageControllerTest, ZoomStopsAtItsLimitsAndRotationRefits) {
  controller->setCurrent(image(mono(400, 300)));
  controller->zoom = 0.5;
  // zoomIn halves the zoom down to 0.25 and zoomOut doubles it up to 8. At 0.25 the 400 × 300
  // picture becomes a 1600 × 1200 canvas.
  controller->zoomIn();
  EXPECT_EQ(controller->zoom, 0.25);
  controller->zoomIn();
  EXPECT_EQ(controller->zoom, 0.25);
  EXPECT_EQ(controller->canvas->size(), QSize(1600, 1200));
  controller->zoom = 4;
  controller->zoomOut();
  EXPECT_EQ(controller->zoom, 8);
  controller->zoomOut();
  EXPECT_EQ(controller->zoom, 8);
  controller->actualSize();
  // actualSize settles asynchronously, so the button state is awaited rather than read at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return control<QToolButton>("actualSizeButton")->isChecked(); }, 10000));
  EXPECT_FALSE(control<QToolButton>("zoomToFitButton")->isChecked());

  control<QToolButton>("zoomToFitButton")->click();
  control<QToolButton>("rotateClockwiseButton")->click();
  EXPECT_EQ(controller->rotation, -90);
  // The rotation buttons act as an exclusive toggle: counter-clockwise after clockwise gives 90,
  // not 0, and clicking it again returns to 0.
  control<QToolButton>("rotateCounterClockwiseButton")->click();
  EXPECT_EQ(controller->rotation, 90);
  EXPECT_FALSE(control<QToolButton>("rotateClockwiseButton")->isChecked());
  const QSize view = controller->scrollView->size();
  // After a quarter turn the fit swaps the picture's sides, putting 300 over the width and 400
  // over the height, with a margin of 10.
  EXPECT_DOUBLE_EQ(controller->zoom, std::max(300.0 / (view.width() - 10), 400.0 / (view.height() - 10)));
  EXPECT_EQ(controller->canvas->angle, 90);
  control<QToolButton>("rotateCounterClockwiseButton")->click();
  EXPECT_EQ(controller->rotation, 0);
}

TEST_F(ImageControllerTest, StarSelectionIsTrackedOnTheNextFrame) {
  controller->setCurrent(image(mono()));
  controller->zoom = 1;
  controller->canvas->scale = 1;
  // The star at column 40, row 30 is at (40, 50) with y up.
  controller->selectedWithPoint(QPointF(41, 51));
  ASSERT_TRUE(controller->selectedStar);
  EXPECT_NEAR(controller->selectedStar->x(), 40, 0.5);
  EXPECT_NEAR(controller->selectedStar->y(), 50, 0.5);
  EXPECT_FALSE(text("fwhmField").isEmpty());
  EXPECT_EQ(controller->fwhmHistory.size(), 1);
  EXPECT_FALSE(control<QLabel>("detailView")->pixmap().isNull());

  // The star moves by one pixel a frame in x; the drift panel follows.
  controller->showDriftPanel();
  for (int frame = 1; frame <= 3; ++frame)
    controller->setCurrent(image(starField(120, 80, {{40.0 + frame, 30}, {90, 60}})));
  ASSERT_TRUE(controller->selectedStar);
  EXPECT_NEAR(controller->selectedStar->x(), 43, 0.5);
  EXPECT_EQ(controller->driftHistory.size(), 3);
  EXPECT_EQ(controller->fwhmHistory.size(), 4);
  QLabel *driftX = controller->driftPanel->findChild<QLabel *>("driftXField");
  ASSERT_TRUE(driftX);
  // The X field reads "X " followed by the slope; a star moving one pixel each frame gives a slope
  // near 1.
  EXPECT_NEAR(driftX->text().mid(2).toDouble(), 1.0, 0.1);
  EXPECT_EQ(controller->driftPanel->findChild<QLabel *>("driftYField")->text().left(2), "Y ");

  controller->setGuideLine(1);
  EXPECT_NEAR(QSettings().value("guideX1").toDouble(), 43, 0.5);
  // A frame of another size clears the selection.
  controller->setCurrent(image(mono(100, 80)));
  EXPECT_FALSE(controller->selectedStar);
  EXPECT_TRUE(text("fwhmField").isEmpty());
  controller->setGuideLine(1);
  EXPECT_FALSE(QSettings().contains("guideX1"));
}

TEST_F(ImageControllerTest, RectangleOutsideTheLimitsIsLoggedAndPixelValuesShow) {
  INDIGO bridge;
  Messages messages;
  messages.setIndigo(&bridge);
  bridge.start(false, false);
  controller->setCurrent(image(mono(400, 300)));
  controller->zoom = 1;
  controller->showBahtinovPanel();
  // A 50-pixel side is not strictly above 50, so the rectangle is rejected and logged. The pixel
  // field shows its origin and size.
  controller->draggedWithRect(QRectF(10, 10, 50, 200), true);
  EXPECT_EQ(text("selectedPixelField"), "[10, 10] → [50, 200]");
  EXPECT_TRUE(QTest::qWaitFor([&] { return messages.lines.contains("Too small or too large rectangle (50x200)"); }, 5000));
  EXPECT_EQ(text("focusErrorField"), "--");
  EXPECT_EQ(text("criticalFocusZoneField"), "--");

  QSettings settings;
  settings.setValue("aperture", 200);
  settings.setValue("focalLength", 1000);
  settings.setValue("pixelSize", 3.76);
  // With aperture, focal length and pixel size stored, the zone is reported in µm and the 200 ×
  // 200 rectangle is accepted.
  controller->draggedWithRect(QRectF(10, 10, 200, 200), true);
  EXPECT_EQ(text("criticalFocusZoneField"), "18.8");
  EXPECT_EQ(text("focusErrorUnitField"), "µm");

  // Row 30 of the 300-row frame is y 270 with y up. The star's centre exceeds 20000 on a sky of
  // about 1000.
  controller->movedWithPoint(QPointF(40, 270)); // the star at column 40, row 30
  EXPECT_TRUE(text("selectedPixelField").startsWith("[40, 270] → "));
  EXPECT_GT(text("selectedPixelField").section("→ ", 1).toInt(), 20000);
}

TEST_F(ImageControllerTest, LoadAndSave) {
  QTemporaryDir dir;
  const QString jpeg = dir.filePath("preview.jpeg");
  // With no image shown, saving fails quietly and raises no alert.
  EXPECT_FALSE(controller->saveFile(jpeg)); // nothing shown: nothing written, no alert
  EXPECT_FALSE(QFile::exists(jpeg));
  EXPECT_FALSE(controller->alert);

  const QString path = dir.filePath("m31.fit");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(mono());
  file.close();
  ASSERT_TRUE(controller->loadFile(path));
  ASSERT_TRUE(controller->current());
  // The format comes from the file's extension.
  EXPECT_EQ(controller->current()->format, ".fit");
  EXPECT_EQ(text("frameSizeField"), "120 x 80");

  ASSERT_TRUE(controller->saveFile(jpeg));
  QImageReader reader(jpeg);
  EXPECT_EQ(reader.format(), "jpeg");
  EXPECT_EQ(reader.size(), QSize(120, 80));

  const QString missing = dir.filePath("missing.fits");
  // A failed load raises a critical alert and leaves the previous image on screen.
  EXPECT_FALSE(controller->loadFile(missing));
  ASSERT_TRUE(controller->alert);
  EXPECT_EQ(controller->alert->text(), "Failed");
  EXPECT_EQ(controller->alert->informativeText(), "Failed to load image from " + missing);
  EXPECT_EQ(controller->alert->icon(), QMessageBox::Critical);
  controller->alert->close();
  EXPECT_EQ(text("frameSizeField"), "120 x 80"); // the shown image stays

  EXPECT_FALSE(controller->saveFile(dir.filePath("no/such/folder/x.jpeg")));
  ASSERT_TRUE(controller->alert);
  EXPECT_TRUE(controller->alert->informativeText().startsWith("Failed to save image to "));
}

TEST_F(ImageControllerTest, TemperatureFromTheMetadataDictionary) {
  auto frame = image(mono());
  frame->properties.insert("{MakerCanon}", QVariantMap{{"CameraTemperatur", 21.5}});
  controller->setCurrent(frame);
  EXPECT_EQ(text("temperatureField"), "21.5 °C");
  // A frame without the metadata entry leaves the last temperature text in place.
  controller->setCurrent(image(mono())); // no entry: the text stays
  EXPECT_EQ(text("temperatureField"), "21.5 °C");
  QSettings().setValue("useFahrenheit", true);
  controller->setCurrent(frame);
  // In Fahrenheit, 21.5 °C × 9/5 + 32 = 70.7 °F.
  EXPECT_EQ(text("temperatureField"), "70.7 °F");
}
