// The capture panel with the real Imager agent and camera simulator loaded into the application's
// own bus: the local agent binds itself, a camera fills the panel, previews reach the viewer,
// a batch writes numbered files, repeating previews and streams run until stopped; an agent on
// a second server (its own process, over loopback) is listed and binds only when chosen.
#include "BridgeFixture.h"
#include "NetTestSupport.h"

#include "CapturePanel.h"
#include "Image.h"
#include "ImagerAgentController.h"
#include "indigo/indigo_client.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include <optional>
#include <semaphore>
#include <thread>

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

// Our server with a camera and an Imager agent in a process of its own, connected as
// "Observatory"; disconnected and stopped whatever the test's outcome.
struct RemoteServer {
  nettest::Child process;
  indigo_server_entry *entry = nullptr;

  explicit RemoteServer(int port)
      : process({VELMORA_BIN_DIR "/velmora-server", "--port", std::to_string(port), "--local-only", "--driver",
                 "indigo_ccd_simulator", "--driver", "indigo_agent_imager"}) {
    if (process.pid() <= 0)
      return;
    // It needs a moment to listen.
    onDriverThread([&] {
      nettest::waitFor([&] { return indigo_connect_server("Observatory", "127.0.0.1", port, &entry) == INDIGO_OK; },
                       120);
    });
  }
  ~RemoteServer() {
    if (entry)
      onDriverThread([&] { indigo_disconnect_server(entry); });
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
      drivers.push_back(entry);
    }
  }
  void TearDown() override {
    // Unloaded off the main thread: a driver waits for its own threads, which may wait for the bridge.
    onDriverThread([&] {
      for (auto entry = drivers.rbegin(); entry != drivers.rend(); ++entry)
        indigo_remove_driver(*entry);
    });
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
  std::vector<indigo_driver_entry *> drivers;
};
Bridge *environment = static_cast<Bridge *>(::testing::AddGlobalTestEnvironment(new Bridge));

class Capture : public ::testing::Test {
protected:
  VLAgentController &controller = *environment->controller;
  TestViewer &viewer = environment->viewer;

  // Binds the simulator camera behind the local agent (once per run).
  void SetUp() override {
    // The agent lists cameras as they attach, defining its list anew each time; a choice made
    // before every camera is listed can be lost with the old list.
    WAIT_UNTIL(controller.agent && controller.cameraPopUp->findText(QStringLiteral("CCD Imager Simulator")) >= 0 &&
               controller.cameraPopUp->findText(QStringLiteral("CCD Guider Simulator")) >= 0 &&
               controller.cameraPopUp->findText(QStringLiteral("Still Camera Simulator")) >= 0);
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

// The user types into a combo's field and leaves it with Tab, as at the keyboard.
void type(QComboBox *combo, const QString &text) {
  QLineEdit *field = combo->lineEdit();
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, text);
  QTest::keyClick(field, Qt::Key_Tab);
}

// The EXPTIME card of a FITS file's primary header.
std::optional<double> fitsExposure(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QByteArray header = file.read(2880 * 4);
  for (qsizetype card = 0; card + 80 <= header.size(); card += 80) {
    const QByteArray line = header.mid(card, 80);
    if (line.startsWith("END "))
      break;
    if (line.startsWith("EXPTIME ") && line.size() > 10)
      return line.mid(10).split('/').first().trimmed().toDouble();
  }
  return std::nullopt;
}

// Exposure, count and delay typed into the panel reach the agent as typed (3 stays 3, never
// completed from the list to 30) and the batch records exactly that.
TEST_F(Capture, BatchTypedIntoThePanelRecordsWhatWasTyped) {
  Property *batch = controller.agent->properties.value(QStringLiteral("AGENT_IMAGER_BATCH")).get();
  ASSERT_TRUE(batch);
  environment->panel->show();
  environment->panel->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(environment->panel));
  auto sent = [&](const char *item, double value) {
    NumberItem *number = batch->numberItem(QLatin1String(item));
    return number && number->value() == value;
  };
  type(controller.exposureCombo, QStringLiteral("0.5"));
  type(controller.countCombo, QStringLiteral("3"));
  type(controller.delayCombo, QStringLiteral("0"));
  EXPECT_EQ(controller.countCombo->currentText().toStdString(), "3");
  WAIT_UNTIL(sent("EXPOSURE", 0.5) && sent("COUNT", 3) && sent("DELAY", 0));
  // A choice from the list goes too.
  controller.countCombo->setCurrentIndex(controller.countCombo->findText(QStringLiteral("5")));
  Q_EMIT controller.countCombo->activated(controller.countCombo->currentIndex());
  WAIT_UNTIL(sent("COUNT", 5));
  type(controller.countCombo, QStringLiteral("3"));
  WAIT_UNTIL(sent("COUNT", 3));

  controller.imagePrefixField->setText(QStringLiteral("M31"));
  controller.recordExposureBatchButton->click();
  WAIT_UNTIL(controller.processInProgress);
  WAIT_UNTIL(!controller.processInProgress);
  environment->panel->hide();
  // Frame type, then the camera mode with blanks as underscores, then the exposure.
  const QString mode = controller.modePopUp->currentText().replace(QLatin1Char(' '), QLatin1Char('_'));
  EXPECT_EQ(controller.prefix.toStdString(),
            ("M31_" + controller.frameTypePopUp->currentText() + "_" + mode + "_0.5000s").toStdString());
  QDir downloads(controller.downloadFolder());
  const QStringList files = downloads.entryList(QDir::Files, QDir::Name);
  EXPECT_EQ(files, (QStringList{controller.prefix + "_001.fits", controller.prefix + "_002.fits",
                                controller.prefix + "_003.fits"}));
  for (const QString &file : files)
    EXPECT_EQ(fitsExposure(downloads.filePath(file)), 0.5) << file.toStdString();
  EXPECT_EQ(controller.batchStateField->text(), QStringLiteral("3 / 3"));
  for (const QString &file : files)
    downloads.remove(file);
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

// The road of a remote agent: listed under its server's name while the local agent stays bound;
// chosen, it binds and delivers a frame over the network; the local one is chosen back and the
// remote entry leaves with its server.
TEST_F(Capture, RemoteAgentIsListedUnderItsServerAndBindsOnlyWhenChosen) {
  const int before = controller.agentPopUp->count();
  std::optional<RemoteServer> remote(std::in_place, nettest::freePort());
  ASSERT_TRUE(remote->entry);
  const QString remoteAgent = QStringLiteral("Imager Agent @ Observatory");
  auto remoteIndex = [&] { return controller.agentPopUp->findData(remoteAgent); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return remoteIndex() >= 0; }, 60000));
  EXPECT_EQ(controller.agentPopUp->itemText(remoteIndex()), QStringLiteral("Observatory"));
  EXPECT_EQ(controller.agentPopUp->count(), before + 1);
  EXPECT_EQ(controller.agent->name, QStringLiteral("Imager Agent"));
  EXPECT_EQ(controller.agentPopUp->currentText(), ImagerAgentController::applicationTitle());

  controller.agentPopUp->setCurrentIndex(remoteIndex());
  controller.agentAction();
  EXPECT_EQ(controller.agent->name, remoteAgent);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return controller.cameraPopUp->findText(QStringLiteral("CCD Imager Simulator")) >= 0 &&
               controller.cameraPopUp->findText(QStringLiteral("CCD Guider Simulator")) >= 0;
      },
      60000));
  controller.cameraPopUp->setCurrentIndex(controller.cameraPopUp->findText(QStringLiteral("CCD Imager Simulator")));
  controller.cameraAction();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return controller.agent->properties.contains(QStringLiteral("CCD_EXPOSURE")) &&
               controller.agent->properties.contains(QStringLiteral("CCD_IMAGE")) &&
               controller.agent->properties.contains(QStringLiteral("CCD_BIN")) && !controller.captureInProgress;
      },
      60000));
  Property *bin = controller.agent->properties.value(QStringLiteral("CCD_BIN")).get();
  controller.indigo()->changeNumbers(bin, {{QStringLiteral("HORIZONTAL"), 4}, {QStringLiteral("VERTICAL"), 4}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.horizontalBin == 4; }, 60000));
  controller.exposureCombo->setCurrentText(QStringLiteral("0.01"));
  const int shown = viewer.shown;
  controller.getExposurePreviewAction();
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.shown > shown && viewer.semaphore.try_acquire(); }, 60000));
  viewer.semaphore.release();
  ASSERT_TRUE(viewer.image);
  EXPECT_EQ(viewer.image->width, controller.ccdWidth / 4);

  controller.agentPopUp->setCurrentIndex(controller.agentPopUp->findText(ImagerAgentController::applicationTitle()));
  controller.agentAction();
  EXPECT_EQ(controller.agent->name, QStringLiteral("Imager Agent"));
  remote.reset(); // its devices leave with the connection, and the local agent's camera list follows
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return remoteIndex() < 0 &&
               controller.cameraPopUp->findData(QStringLiteral("CCD Imager Simulator @ Observatory")) < 0;
      },
      60000));
  EXPECT_EQ(controller.agent->name, QStringLiteral("Imager Agent"));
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
