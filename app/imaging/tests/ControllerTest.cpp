// The capture controller against a stand-in Imager agent on the real bus: binding, the camera
// policies on define, filling the panel and the order of the requests it sends.
#include "BridgeFixture.h"
#include "BusFixture.h"

#include "CapturePanel.h"
#include "TestFrames.h"
#include "Image.h"
#include "ImagerAgentController.h"
#include "ViewerLink.h"

#include <QBuffer>
#include <QPointer>
#include <QTest>
#include <QPushButton>
#include <QDir>
#include <QTimer>
#include <QFileDialog>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QTemporaryDir>

#include <algorithm>
#include <iterator>
#include <semaphore>
#include <thread>

using velmora::test::fitsFrame;

namespace {

// The viewer's stretch as the controller sees it: 16-bit sliders, and the levels shown back.
struct StretchViewer : CaptureViewer {
  StretchSliders sliders{4080, 65280, 65280};
  bool locked = false;
  std::optional<std::pair<int, int>> shownLevels;
  std::vector<std::shared_ptr<Image>> shown;
  std::binary_semaphore lock{1};
  bool tryLock() override { return lock.try_acquire(); }
  void unlock() override { lock.release(); }
  std::shared_ptr<Image> current() const override { return shown.empty() ? nullptr : shown.back(); }
  void setCurrent(std::shared_ptr<Image> image) override { shown.push_back(std::move(image)); }
  void setLockedStretch(bool on) override { locked = on; }
  bool lockedStretch() const override { return locked; }
  StretchSliders stretchSliders() const override { return sliders; }
  void showJpegLevels(int black, int white) override { shownLevels = {black, white}; }
};

// The application's controller whose folder chooser a test answers.
struct ChoosingController : VLAgentController {
  std::function<QString(const QString &)> answer;
  QString chooseFolder(const QString &start) override { return answer ? answer(start) : QString(); }
};

// The capture panel and its controller; one per process, as the bridge keeps its delegates.
struct Panel {
  StretchViewer viewer;
  ChoosingController controller;
  CapturePanel widgets{&controller};
  QComboBox &agentPopUp = *controller.agentPopUp, &cameraPopUp = *controller.cameraPopUp,
            &isoPopUp = *controller.isoPopUp, &shutterPopUp = *controller.shutterPopUp,
            &exposureCombo = *controller.exposureCombo, &frameTypePopUp = *controller.frameTypePopUp;
  QLabel &isoText = *controller.isoText;
  QLineEdit &imagePrefixField = *controller.imagePrefixField;

  explicit Panel(INDIGO *bridge) {
    controller.viewer = &viewer;
    controller.setIndigo(bridge);
  }
};

struct Bridge : ::testing::Environment {
  void SetUp() override {
    useTemporaryUserFolders(folder);
    bridge = new INDIGO;
    bridge->containerDirectory = folder.filePath(QStringLiteral("container"));
    recorder.setIndigo(bridge);
    panel = new Panel(bridge);
    bridge->start(false, false);
    indigo_set_log_level(INDIGO_LOG_ERROR);
    recorder.messagesUntilMarker();
  }
  void TearDown() override {
    delete bridge;
    delete panel;
  }
  QTemporaryDir folder;
  INDIGO *bridge = nullptr;
  Panel *panel = nullptr;
  Recorder recorder;
};
Bridge *environment = static_cast<Bridge *>(::testing::AddGlobalTestEnvironment(new Bridge));

indigo_property *addSwitches(TestDevice &d, const char *name, std::vector<std::pair<const char *, bool>> items,
                             indigo_rule rule = INDIGO_ONE_OF_MANY_RULE) {
  auto *p = indigo_init_switch_property(nullptr, d.device.name, name, "Main", name, INDIGO_OK_STATE, INDIGO_RW_PERM,
                                        rule, int(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    indigo_init_switch_item(&p->items[i], items[i].first, items[i].first, items[i].second);
  d.properties.push_back(p);
  return p;
}

indigo_property *addNumbers(TestDevice &d, const char *name, std::vector<std::pair<const char *, double>> items) {
  auto *p = indigo_init_number_property(nullptr, d.device.name, name, "Main", name, INDIGO_OK_STATE, INDIGO_RW_PERM,
                                        int(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    indigo_init_number_item(&p->items[i], items[i].first, items[i].first, -1000, 100000, 0, items[i].second);
  d.properties.push_back(p);
  return p;
}

indigo_property *addTexts(TestDevice &d, const char *name, std::vector<const char *> items) {
  auto *p = indigo_init_text_property(nullptr, d.device.name, name, "Main", name, INDIGO_OK_STATE, INDIGO_RW_PERM,
                                      int(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    indigo_init_text_item(&p->items[i], items[i], items[i], "%s", "");
  d.properties.push_back(p);
  return p;
}

double number(indigo_property *p, const char *item) {
  indigo::property_lock guard(p);
  for (int i = 0; i < p->count; ++i)
    if (!strcmp(p->items[i].name, item))
      return p->items[i].number.value;
  return NAN;
}

bool switchOn(indigo_property *p, const char *item) {
  indigo::property_lock guard(p);
  for (int i = 0; i < p->count; ++i)
    if (!strcmp(p->items[i].name, item))
      return p->items[i].sw.value;
  return false;
}

std::string text(indigo_property *p, const char *item) {
  indigo::property_lock guard(p);
  for (int i = 0; i < p->count; ++i)
    if (!strcmp(p->items[i].name, item))
      return indigo_get_text_item_value(&p->items[i]);
  return {};
}

// A local agent with a still camera selected and an auxiliary shutter.
struct AgentPanel : ::testing::Test {
  Panel &panel = *environment->panel;
  QComboBox &agentPopUp = panel.agentPopUp, &cameraPopUp = panel.cameraPopUp, &isoPopUp = panel.isoPopUp,
            &shutterPopUp = panel.shutterPopUp, &exposureCombo = panel.exposureCombo,
            &frameTypePopUp = panel.frameTypePopUp;
  QLabel &isoText = panel.isoText;
  QLineEdit &imagePrefixField = panel.imagePrefixField;
  VLAgentController &controller = panel.controller;
  TestDevice agent{"Imager Agent"};
  indigo_property *shutter, *lens, *avoidAF, *hostTime, *iso, *exposure, *aux, *start, *localMode, *upload, *jpeg,
      *frame, *streaming, *zoomPreview, *image;

  // The camera delivers a frame: the bytes as the item's value, then an update.
  void deliver(const QByteArray &bytes, const char *format) {
    onDriverThread([&] {
      {
        indigo::property_lock guard(image);
        indigo_item *item = image->items;
        std::free(item->blob.value);
        item->blob.value = std::malloc(size_t(bytes.size()));
        std::memcpy(item->blob.value, bytes.constData(), size_t(bytes.size()));
        item->blob.size = bytes.size();
        std::strncpy(item->blob.format, format, INDIGO_NAME_SIZE - 1);
      }
      indigo_update_property(&agent.device, image, nullptr);
    });
  }

  void TearDown() override {
    onDriverThread([&] { indigo_detach_device(&agent.device); });
    WAIT_UNTIL(!controller.agent);
    indigo::property_lock guard(image);
    std::free(image->items->blob.value);
    image->items->blob.value = nullptr;
    image->items->blob.size = 0;
  }

  void SetUp() override {
    addTexts(agent, "INFO", {"DEVICE_NAME"});
    addSwitches(agent, "FILTER_CCD_LIST", {{"NONE", false}, {"Camera Simulator", true}});
    upload = addSwitches(agent, "CCD_UPLOAD_MODE", {{"CLIENT", true}, {"LOCAL", false}, {"BOTH", false}});
    addSwitches(agent, "CCD_IMAGE_FORMAT", {{"RAW", true}, {"FITS", false}, {"JPEG", false}});
    jpeg = addNumbers(agent, "CCD_JPEG_SETTINGS", {{"QUALITY", 50}, {"BLACK", 0}, {"WHITE", 0}});
    addSwitches(agent, "CCD_FRAME_TYPE", {{"LIGHT", true}, {"DARK", false}});
    exposure = addNumbers(agent, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
    aux = addNumbers(agent, "AUX_1_CCD_EXPOSURE", {{"EXPOSURE", 0}});
    iso = addSwitches(agent, "DSLR_ISO", {{"-", false}, {"400", true}, {"+", false}});
    shutter = addSwitches(agent, "DSLR_SHUTTER", {{"1/125", true}, {"BULB", false}});
    avoidAF = addSwitches(agent, "DSLR_AVOID_AF", {{"ON", false}, {"OFF", true}});
    hostTime = addTexts(agent, "HOST_TIME", {"TIME"});
    lens = addNumbers(agent, "CCD_LENS", {{"APERTURE", 0}, {"FOCAL_LENGTH", 0}});
    localMode = addTexts(agent, "CCD_LOCAL_MODE", {"DIR", "PREFIX"});
    start = addSwitches(agent, "AGENT_START_PROCESS", {{"EXPOSURE", false}, {"STREAMING", false}, {"SEQUENCE", false}},
                        INDIGO_AT_MOST_ONE_RULE);
    addNumbers(agent, "AGENT_IMAGER_BATCH", {{"EXPOSURE", 120}, {"DELAY", 0}, {"COUNT", 3}});
    addNumbers(agent, "CCD_INFO", {{"WIDTH", 4000}, {"HEIGHT", 3000}});
    frame = addNumbers(agent, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 4000}, {"HEIGHT", 3000}});
    addNumbers(agent, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
    streaming = addNumbers(agent, "CCD_STREAMING", {{"EXPOSURE", 0}, {"COUNT", 0}});
    zoomPreview = addSwitches(agent, "DSLR_ZOOM_PREVIEW", {{"ON", false}, {"OFF", true}});
    image = agent.add_blob("CCD_IMAGE");
    onDriverThread([&] {
      indigo_attach_device(&agent.device);
      agent.define_all();
    });
    WAIT_UNTIL(controller.agent && controller.agent->properties.size() == qsizetype(agent.properties.size()));
    WAIT_UNTIL(number(lens, "FOCAL_LENGTH") == 50 && switchOn(avoidAF, "ON") && !text(hostTime, "TIME").empty());
    agent.take_changes();
  }
};

TEST_F(AgentPanel, LocalAgentBindsItselfAndTheCameraPoliciesApply) {
  EXPECT_EQ(agentPopUp.count(), 1);
  EXPECT_EQ(agentPopUp.currentText(), ImagerAgentController::applicationTitle());
  EXPECT_EQ(cameraPopUp.currentData().toString(), QStringLiteral("Camera Simulator"));
  EXPECT_TRUE(cameraPopUp.isEnabled());
  // Lens 0/0 is filled from the telescope preferences (8 cm, 50 cm).
  EXPECT_EQ(number(lens, "APERTURE"), 8);
  EXPECT_EQ(number(lens, "FOCAL_LENGTH"), 50);
  EXPECT_EQ(text(hostTime, "TIME").size(), std::string("2026-01-02T03:04:05+0000").size());
  // Three-step ISO: the text shows the current value, the list is hidden.
  EXPECT_TRUE(isoPopUp.isHidden());
  EXPECT_FALSE(isoText.isHidden());
  EXPECT_EQ(isoText.text(), QStringLiteral("400"));
  EXPECT_EQ(shutterPopUp.currentText(), QStringLiteral("1/125"));
  EXPECT_FALSE(controller.isBulbExposure());
}

TEST_F(AgentPanel, BulbWithAuxiliaryShutterZeroesTheCameraFirst) {
  shutterPopUp.setCurrentIndex(1);
  controller.shutterAction();
  WAIT_UNTIL(switchOn(shutter, "BULB") &&
             controller.agent->properties.value("DSLR_SHUTTER")->switchItem("BULB")->value());
  agent.take_changes();
  exposureCombo.setCurrentText(QStringLiteral("7"));
  controller.takeExposure(7, QStringLiteral("JPEG"));
  WAIT_UNTIL(number(aux, "EXPOSURE") == 7);
  EXPECT_EQ(agent.take_changes(),
            (std::vector<std::string>{"CCD_IMAGE_FORMAT", "CCD_UPLOAD_MODE", "CCD_EXPOSURE", "AUX_1_CCD_EXPOSURE"}));
  EXPECT_EQ(number(exposure, "EXPOSURE"), 0);
  WAIT_UNTIL(controller.agent->properties.value("CCD_IMAGE_FORMAT")->switchItem("JPEG")->value());
}

TEST_F(AgentPanel, TimedShutterSendsOnlyTheCameraExposure) {
  exposureCombo.setCurrentText(QStringLiteral("2"));
  controller.getExposurePreviewAction();
  WAIT_UNTIL(number(exposure, "EXPOSURE") == 2);
  EXPECT_EQ(agent.take_changes(), (std::vector<std::string>{"CCD_IMAGE_FORMAT", "CCD_UPLOAD_MODE", "CCD_EXPOSURE"}));
}

// A timed shutter stays timed while the panel is busy (its shutter list then disabled): every
// frame of a repeating preview is the camera's own exposure, never the auxiliary shutter's.
TEST_F(AgentPanel, RepeatingPreviewWithTimedShutterNeverTurnsBulb) {
  exposureCombo.setCurrentText(QStringLiteral("2"));
  ASSERT_TRUE(controller.startExposurePreviewButton->isEnabled());
  controller.startExposurePreviewButton->click();
  EXPECT_FALSE(shutterPopUp.isEnabled());
  std::vector<std::string> changes;
  WAIT_UNTIL((std::ranges::move(agent.take_changes(), std::back_inserter(changes)),
              std::ranges::count(changes, "CCD_EXPOSURE") >= 4));
  // The file name takes the shutter speed, not the exposure combo, while the list is disabled.
  controller.composePrefix();
  controller.stopPreviewButton->click();
  EXPECT_FALSE(controller.repeatCapture);
  EXPECT_EQ(std::ranges::count(changes, "AUX_1_CCD_EXPOSURE"), 0);
  EXPECT_EQ(number(exposure, "EXPOSURE"), 2);
  EXPECT_TRUE(controller.prefix.endsWith(QStringLiteral("_1|125s"))) << controller.prefix.toStdString();
}

TEST_F(AgentPanel, BatchOfLocalAgentAndCameraGoesToTheDownloadFolder) {
  QTemporaryDir downloads;
  QSettings().setValue(QStringLiteral("downloadFolder"), downloads.path());
  imagePrefixField.setText(QStringLiteral("M31"));
  frameTypePopUp.setCurrentIndex(0);
  controller.startExposureAction();
  WAIT_UNTIL(switchOn(start, "EXPOSURE"));
  EXPECT_TRUE(switchOn(upload, "BOTH"));
  EXPECT_EQ(text(localMode, "DIR"), (downloads.path() + "/").toStdString());
  EXPECT_EQ(text(localMode, "PREFIX"), "M31_LIGHT_1|125s_XXX");
  EXPECT_FALSE(controller.saveImages);
}

// The folder chooser's answer, as the user gives it: a folder, or none when cancelled.
struct FolderChooser {
  QString path;
  int asked = 0;
  VLAgentController &controller;
  FolderChooser(VLAgentController &controller, QString answer = {}) : path(std::move(answer)), controller(controller) {
    static_cast<ChoosingController &>(controller).answer = [this](const QString &) {
      ++asked;
      return path;
    };
  }
  ~FolderChooser() { static_cast<ChoosingController &>(controller).answer = nullptr; }
};

// The write check comes before anything is sent: the camera stores into the folder the user
// chose, and a cancelled choice starts nothing and releases the button.
TEST_F(AgentPanel, FolderChosenAtTheWriteCheckIsTheCamerasFolder) {
  QTemporaryDir chosen;
  QSettings().setValue(QStringLiteral("downloadFolder"), QStringLiteral("/nonexistent-velmora-folder"));
  {
    FolderChooser cancel(controller);
    controller.recordExposureBatchButton->click();
    EXPECT_EQ(cancel.asked, 1);
  }
  EXPECT_FALSE(controller.recordExposureBatchButton->isChecked());
  EXPECT_FALSE(switchOn(start, "EXPOSURE"));
  FolderChooser choose(controller, chosen.path());
  controller.recordExposureBatchButton->click();
  EXPECT_EQ(choose.asked, 1);
  WAIT_UNTIL(switchOn(start, "EXPOSURE"));
  EXPECT_EQ(text(localMode, "DIR"), (chosen.path() + "/").toStdString());
  EXPECT_EQ(controller.downloadFolder(), chosen.path());
}

// Saving frames itself (a camera of another server): an unwritable folder is asked for once per
// run, and the answer is what happened.
TEST_F(AgentPanel, SavingFramesAsksOnceAndReportsWhatHappened) {
  QTemporaryDir chosen;
  const QString gone = QStringLiteral("/nonexistent-velmora-folder");
  QSettings().setValue(QStringLiteral("downloadFolder"), gone);
  controller.folderRefused = false;
  {
    FolderChooser cancel(controller);
    EXPECT_FALSE(controller.saveImageData("frame 1"));
    EXPECT_FALSE(controller.saveImageData("frame 2"));
    EXPECT_EQ(cancel.asked, 1);
  }
  controller.folderRefused = false; // as a new run starts
  FolderChooser choose(controller, chosen.path());
  EXPECT_TRUE(controller.saveImageData("frame 3"));
  EXPECT_TRUE(controller.saveImageData("frame 4"));
  EXPECT_EQ(choose.asked, 1);
  EXPECT_EQ(QDir(chosen.path()).entryList(QDir::Files).size(), 2);
}

// Set frame takes the rectangle drawn on the real viewer's canvas (image pixels of a 2x2 binned
// frame) as sub-frame, and the drawn rectangle goes.
TEST_F(AgentPanel, SetFrameTakesTheRectangleDrawnInTheViewer) {
  ImageController imageViewer;
  std::unique_ptr<QWidget> pane(imageViewer.imageView()), analysis(imageViewer.analysisView());
  pane->resize(800, 600);
  pane->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
  ViewerLink link(imageViewer);
  controller.viewer = &link;
  link.setCurrent(std::make_shared<Image>(fitsFrame(2000, 1500, [](int x, int) { return uint16_t(x * 16); }),
                                          QStringLiteral(".fits")));
  ClickableView *canvas = imageViewer.canvas;
  ASSERT_GT(canvas->width(), 100);
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(20, 20));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(70, 50));
  const std::optional<QRectF> marker = link.frameMarker();
  ASSERT_TRUE(marker);
  ASSERT_GT(marker->width(), 10);
  controller.setFrameButton->click();
  WAIT_UNTIL(number(frame, "WIDTH") != 4000);
  EXPECT_EQ(number(frame, "WIDTH"), int(marker->width()) * 2);
  EXPECT_EQ(number(frame, "HEIGHT"), int(marker->height()) * 2);
  EXPECT_EQ(number(frame, "LEFT"), int(marker->x()) * 2);
  EXPECT_FALSE(link.frameMarker());
  // Without a rectangle the full sensor comes back.
  controller.setFrameButton->click();
  WAIT_UNTIL(number(frame, "WIDTH") == 4000 && number(frame, "HEIGHT") == 3000 && number(frame, "LEFT") == 0);
  controller.viewer = &panel.viewer;
}

// Zoom during a stream only switches the camera's zoomed view: no sub-frame, no exposure.
TEST_F(AgentPanel, ZoomDuringAStreamOnlyTogglesTheZoomedView) {
  exposureCombo.setCurrentText(QStringLiteral("0.5"));
  controller.startStreamingPreviewButton->click();
  WAIT_UNTIL(number(streaming, "COUNT") == -1);
  onDriverThread([&] { // the camera reports its stream running
    streaming->state = INDIGO_BUSY_STATE;
    indigo_update_property(&agent.device, streaming, nullptr);
  });
  WAIT_UNTIL(controller.captureInProgress && controller.setZoomButton->isEnabled());
  agent.take_changes();
  controller.setZoomButton->click();
  WAIT_UNTIL(switchOn(zoomPreview, "ON"));
  EXPECT_TRUE(controller.setZoomButton->isChecked());
  controller.setZoomButton->click();
  WAIT_UNTIL(switchOn(zoomPreview, "OFF"));
  EXPECT_FALSE(controller.setZoomButton->isChecked());
  EXPECT_EQ(agent.take_changes(), (std::vector<std::string>{"DSLR_ZOOM_PREVIEW", "DSLR_ZOOM_PREVIEW"}));
  EXPECT_EQ(number(frame, "WIDTH"), 4000);
  onDriverThread([&] {
    streaming->state = INDIGO_OK_STATE;
    indigo_update_property(&agent.device, streaming, nullptr);
  });
  WAIT_UNTIL(!controller.captureInProgress);
}

// Stacking writes only a frame the viewer does not hold yet: the shown stack keeps its pixels
// while the next one is made, and a colour stack has its own statistics.
TEST_F(AgentPanel, StackIsMadeInTheNewFrameNotInTheShownOne) {
  std::vector<std::shared_ptr<Image>> &shown = panel.viewer.shown;
  // The hand-over of the property's definition may still hold the viewer: it would take the
  // first frame's bytes as a plain frame.
  WAIT_UNTIL(panel.viewer.lock.try_acquire());
  panel.viewer.lock.release();
  shown.clear();
  controller.stackButton->click();
  ASSERT_TRUE(controller.stack);
  auto flat = [](uint16_t value) { return fitsFrame(64, 48, [value](int, int) { return value; }); };
  // Frames reach the panel once it has asked for the camera's BLOBs.
  std::vector<std::string> modes;
  WAIT_UNTIL((std::ranges::move(agent.take_blob_modes(), std::back_inserter(modes)),
              std::ranges::any_of(modes, [](const std::string &mode) {
                return mode.starts_with("CCD_IMAGE=") && mode != "CCD_IMAGE=" + std::to_string(INDIGO_ENABLE_BLOB_NEVER);
              })));
  deliver(flat(1000), ".fits");
  WAIT_UNTIL(shown.size() == 1);
  deliver(flat(3000), ".fits");
  WAIT_UNTIL(shown.size() == 2);
  ASSERT_TRUE(shown[0] && shown[1]);
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_EQ(shown[0]->pixelValue(10, 10)->value[0], 1000);
  EXPECT_EQ(shown[1]->pixelValue(10, 10)->value[0], 2000);
  EXPECT_EQ(shown[1]->stackCount, 2);
  deliver(flat(4000), ".fits");
  WAIT_UNTIL(shown.size() == 3);
  EXPECT_EQ(shown[1]->pixelValue(10, 10)->value[0], 2000);
  EXPECT_EQ(shown[2]->pixelValue(10, 10)->value[0], 2666); // (2 x 2000 + 4000) / 3

  // Colour: statistics are those of the stack, not of its first frame.
  auto colour = [](int level) {
    QImage picture(40, 30, QImage::Format_RGB888);
    picture.fill(QColor(level, level, level));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    picture.save(&buffer, "PNG");
    return bytes;
  };
  controller.stackButton->click(); // off: the next frame starts a new stack
  deliver(colour(100), ".png");
  WAIT_UNTIL(shown.size() == 4);
  controller.stackButton->click();
  deliver(colour(100), ".png");
  WAIT_UNTIL(shown.size() == 5);
  ASSERT_TRUE(shown[4] && shown[4]->isColour);
  shown[4]->histogram(); // as the viewer does when it shows a frame
  deliver(colour(200), ".png");
  WAIT_UNTIL(shown.size() == 6);
  shown[5]->histogram();
  EXPECT_EQ(shown[5]->max, 150);
  EXPECT_EQ(shown[4]->max, 100);
  controller.stackButton->click();
}

// A JPEG recording takes the viewer's stretch (16-bit sliders scaled to 8 bits, the top capped
// at 255); while JPEG locks the viewer, the camera's own levels come back onto its sliders.
TEST_F(AgentPanel, JpegRecordingTakesTheViewersStretch) {
  QTemporaryDir downloads;
  QSettings settings;
  settings.setValue(QStringLiteral("downloadFolder"), downloads.path());
  settings.setValue(QStringLiteral("outputFormat"), QStringLiteral("JPEG"));
  settings.setValue(QStringLiteral("jpegQuality"), 75);
  panel.viewer.shownLevels.reset();
  controller.startExposureAction();
  WAIT_UNTIL(switchOn(start, "EXPOSURE"));
  EXPECT_EQ(number(jpeg, "QUALITY"), 75);
  EXPECT_EQ(number(jpeg, "BLACK"), 16);
  EXPECT_EQ(number(jpeg, "WHITE"), 255);
  WAIT_UNTIL(panel.viewer.locked);

  onDriverThread([&] {
    {
      indigo::property_lock guard(jpeg);
      jpeg->items[1].number.value = 12;
      jpeg->items[2].number.value = 240;
    }
    indigo_update_property(&agent.device, jpeg, nullptr);
  });
  WAIT_UNTIL(panel.viewer.shownLevels == std::pair(12, 240));
  settings.remove(QStringLiteral("outputFormat"));
  settings.remove(QStringLiteral("jpegQuality"));
}

TEST_F(AgentPanel, DeletedAgentLeavesThePanelUnbound) {
  onDriverThread([&] { indigo_detach_device(&agent.device); });
  WAIT_UNTIL(!controller.agent);
  EXPECT_EQ(agentPopUp.count(), 0);
  EXPECT_EQ(cameraPopUp.count(), 0);
  onDriverThread([&] { // for the common tear-down
    indigo_attach_device(&agent.device);
    agent.define_all();
  });
  WAIT_UNTIL(controller.agent);
}

// The real viewer behind the link: a JPEG's levels land on its 8-bit sliders and stretch the
// image; a 16-bit frame reports its wide sliders.
TEST(ViewerLinkTest, JpegLevelsStretchTheShownImage) {
  ImageController viewer;
  ViewerLink link(viewer);
  QImage gray(64, 48, QImage::Format_Grayscale8);
  for (int y = 0; y < gray.height(); ++y)
    for (int x = 0; x < gray.width(); ++x)
      gray.scanLine(y)[x] = uchar(x * 4);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  ASSERT_TRUE(gray.save(&buffer, "JPEG"));
  auto jpeg = std::make_shared<Image>(bytes, QStringLiteral(".jpeg"));
  link.setLockedStretch(true);
  link.setCurrent(jpeg);
  link.showJpegLevels(20, 200);
  EXPECT_EQ(jpeg->_blackPoint, 20);
  EXPECT_EQ(jpeg->_whitePoint, 200);
  const CaptureViewer::StretchSliders shown = link.stretchSliders();
  EXPECT_EQ(std::tuple(shown.black, shown.white, shown.maximum), std::tuple(20, 200, 255));

  link.setLockedStretch(false);
  link.setCurrent(std::make_shared<Image>(fitsFrame(32, 32, [](int x, int) { return uint16_t(x * 2000); }),
                                          QStringLiteral(".fits")));
  EXPECT_EQ(link.stretchSliders().maximum, 65280);
}

} // namespace

// The panel placed in a window, as the application does: it starts cleared (the local agent
// binds itself without clearing), and `show` brings up the window that holds it.
TEST(CapturePanelTest, StartsClearedAndShowRaisesItsWindow) {
  QWidget top;
  VLAgentController controller;
  (new QVBoxLayout(&top))->addWidget(new CapturePanel(&controller));
  EXPECT_FALSE(controller.coolerCombo->isEnabled());
  EXPECT_FALSE(controller.setupButton->isEnabled());
  EXPECT_FALSE(controller.getExposurePreviewButton->isEnabled());
  controller.show();
  EXPECT_TRUE(top.isVisible());
}
