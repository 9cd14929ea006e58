// The capture panel with the real Imager agent and camera simulator loaded into the application's
// own bus: the local agent binds itself, a camera fills the panel, previews reach the viewer,
// a batch writes numbered files, repeating previews and streams run until stopped.
#include "BridgeFixture.h"

#include "CapturePanel.h"
#include "Image.h"
#include "ImagerAgentController.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include <semaphore>

namespace {

// Stands in for the image viewer: its lock, the shown image and how many were shown.
struct TestViewer : CaptureViewer {
  std::binary_semaphore semaphore{1};
  std::shared_ptr<Image> image;
  int shown = 0;
  bool tryLock() override { return semaphore.try_acquire(); }
  void unlock() override { semaphore.release(); }
  std::shared_ptr<Image> current() const override { return image; }
  void setCurrent(std::shared_ptr<Image> next) override {
    image = std::move(next);
    ++shown;
  }
};

struct Bridge : ::testing::Environment {
  void SetUp() override {
    useTemporaryUserFolders(folder);
    qputenv("VELMORA_DRIVER_DIR", VELMORA_DRIVER_DIR);
    QSettings().setValue(QStringLiteral("downloadFolder"), folder.filePath(QStringLiteral("downloads")));
    QDir().mkpath(folder.filePath(QStringLiteral("downloads")));
    bridge = new INDIGO;
    bridge->containerDirectory = folder.filePath(QStringLiteral("container"));
    recorder.setIndigo(bridge);
    controller = new VLAgentController;
    controller->viewer = &viewer;
    panel = new CapturePanel(controller);
    controller->setIndigo(bridge);
    bridge->start(false, false);
    indigo_set_log_level(INDIGO_LOG_ERROR);
    recorder.messagesUntilMarker();
    for (const char *driver : {"indigo_ccd_simulator", "indigo_ccd_ptp", "indigo_agent_imager"}) {
      indigo_driver_entry *entry = nullptr;
      ASSERT_EQ(indigo_load_driver(driver, true, &entry), INDIGO_OK) << driver;
    }
  }
  void TearDown() override {
    delete bridge;
    delete panel;
    delete controller;
  }
  QTemporaryDir folder;
  INDIGO *bridge = nullptr;
  Recorder recorder;
  TestViewer viewer;
  VLAgentController *controller = nullptr;
  CapturePanel *panel = nullptr;
};
Bridge *environment = static_cast<Bridge *>(::testing::AddGlobalTestEnvironment(new Bridge));

class Capture : public ::testing::Test {
protected:
  VLAgentController &controller = *environment->controller;
  TestViewer &viewer = environment->viewer;

  // Binds the simulator camera behind the local agent (once per run).
  void SetUp() override {
    WAIT_UNTIL(controller.agent && controller.cameraPopUp->findText(QStringLiteral("CCD Imager Simulator")) >= 0);
    if (!controller.agent->properties.contains(QStringLiteral("CCD_EXPOSURE"))) {
      controller.cameraPopUp->setCurrentIndex(controller.cameraPopUp->findText(QStringLiteral("CCD Imager Simulator")));
      controller.cameraAction();
    }
    WAIT_UNTIL(controller.agent->properties.contains(QStringLiteral("CCD_EXPOSURE")) &&
               controller.agent->properties.contains(QStringLiteral("CCD_IMAGE")) &&
               controller.frameTypePopUp->count() > 0 && !controller.captureInProgress &&
               !controller.processInProgress);
    Property *bin = controller.agent->properties.value(QStringLiteral("CCD_BIN")).get();
    ASSERT_TRUE(bin);
    if (bin->numberItem(QStringLiteral("HORIZONTAL"))->value() != 2) { // small frames keep the run short
      controller.indigo()->changeNumbers(bin, {{QStringLiteral("HORIZONTAL"), 2}, {QStringLiteral("VERTICAL"), 2}});
      WAIT_UNTIL(controller.horizontalBin == 2);
    }
    controller.exposureCombo->setCurrentText(QStringLiteral("0.01"));
  }
};

TEST_F(Capture, LocalAgentBindsItselfAndTheCameraFillsThePanel) {
  EXPECT_EQ(controller.agentPopUp->currentText(), ImagerAgentController::applicationTitle());
  EXPECT_EQ(controller.agent->name, QStringLiteral("Imager Agent"));
  EXPECT_EQ(controller.cameraPopUp->currentText(), QStringLiteral("CCD Imager Simulator"));
  EXPECT_TRUE(controller.frameTypePopUp->isEnabled());
  EXPECT_TRUE(controller.getExposurePreviewButton->isEnabled());
  EXPECT_GT(controller.ccdWidth, 0);
}

TEST_F(Capture, PreviewArrivesInTheViewer) {
  const int before = viewer.shown;
  controller.getExposurePreviewAction();
  WAIT_UNTIL(viewer.shown > before && viewer.semaphore.try_acquire());
  viewer.semaphore.release();
  ASSERT_TRUE(viewer.image);
  EXPECT_EQ(viewer.image->width, controller.ccdWidth / 2);
}

TEST_F(Capture, BatchOfThreeWritesNumberedFilesWithTheComposedPrefix) {
  Property *batch = controller.agent->properties.value(QStringLiteral("AGENT_IMAGER_BATCH")).get();
  ASSERT_TRUE(batch);
  controller.indigo()->changeNumbers(batch, {{QStringLiteral("COUNT"), 3}, {QStringLiteral("EXPOSURE"), 0.01},
                                             {QStringLiteral("DELAY"), 0}});
  WAIT_UNTIL(controller.countCombo->currentText() == QStringLiteral("3") && controller.enableBatch);
  controller.imagePrefixField->setText(QStringLiteral("M31"));
  controller.startExposureAction();
  WAIT_UNTIL(controller.processInProgress);
  WAIT_UNTIL(!controller.processInProgress);
  // Frame type, then the camera mode with blanks as underscores, then the exposure.
  const QString mode = controller.modePopUp->currentText().replace(QLatin1Char(' '), QLatin1Char('_'));
  EXPECT_EQ(controller.prefix.toStdString(),
            ("M31_" + controller.frameTypePopUp->currentText() + "_" + mode + "_0.0100s").toStdString());
  QDir downloads(controller.downloadFolder());
  const QStringList files = downloads.entryList(QDir::Files, QDir::Name);
  EXPECT_EQ(files, (QStringList{controller.prefix + "_001.fits", controller.prefix + "_002.fits",
                                controller.prefix + "_003.fits"}));
  EXPECT_EQ(controller.batchStateField->text(), QStringLiteral("3 / 3"));
}

TEST_F(Capture, RepeatingPreviewContinuesUntilStopped) {
  const int before = viewer.shown;
  controller.startExposurePreviewAction();
  EXPECT_TRUE(controller.repeatCapture);
  EXPECT_FALSE(controller.getExposurePreviewButton->isEnabled());
  WAIT_UNTIL(controller.fpsCount >= 4);
  controller.stopExposureAction();
  EXPECT_FALSE(controller.repeatCapture);
  WAIT_UNTIL(!controller.captureInProgress && viewer.semaphore.try_acquire());
  viewer.semaphore.release();
  EXPECT_GT(viewer.shown, before);
  EXPECT_TRUE(controller.getExposurePreviewButton->isEnabled());
}

TEST_F(Capture, StreamShowsFramesWithAFrameRate) {
  controller.startStreamingPreviewAction();
  WAIT_UNTIL(controller.captureInProgress);
  WAIT_UNTIL(controller.fpsCount >= 5);
  EXPECT_GT(controller.fpsField->text().toDouble(), 0);
  EXPECT_TRUE(controller.stopStreamingButton->isEnabled());
  controller.stopExposureAction();
  WAIT_UNTIL(!controller.captureInProgress && viewer.semaphore.try_acquire());
  viewer.semaphore.release();
}

// Last: it leaves the still camera chosen.
TEST_F(Capture, StillCameraListsFillAndWrite) {
  const int still = controller.cameraPopUp->findText(QStringLiteral("Still Camera Simulator"));
  ASSERT_GE(still, 0);
  controller.cameraPopUp->setCurrentIndex(still);
  controller.cameraAction();
  WAIT_UNTIL(controller.isoPopUp->count() > 1 && controller.shutterPopUp->count() > 1 && controller.enableISO);
  EXPECT_FALSE(controller.isoPopUp->isHidden());
  Property *iso = controller.agent->properties.value(QStringLiteral("DSLR_ISO")).get();
  ASSERT_TRUE(iso);
  const int other = controller.isoPopUp->currentIndex() == 0 ? 1 : 0;
  const QString item = controller.isoPopUp->itemData(other).toString();
  controller.isoPopUp->setCurrentIndex(other);
  controller.isoAction();
  WAIT_UNTIL(iso->switchItem(item) && iso->switchItem(item)->value() && controller.isoPopUp->currentIndex() == other);
}

} // namespace
