// The capture panel with the real Imager agent and the still-camera driver, the camera being a
// PTP/IP body of our own on loopback reached through libgphoto2: chosen in the panel, its ISO
// and shutter lists fill the panel's pop-ups and a choice reaches the body, a preview reaches
// the viewer, and a batch in the camera's own format writes its raw file unchanged.
#include "BridgeFixture.h"

#include "CameraFixture.h"

#include "CapturePanel.h"
#include "Image.h"
#include "ImagerAgentController.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <functional>
#include <memory>
#include <semaphore>

namespace {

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

const QString BODY = QStringLiteral("Velmora Emulated Body");

class StillCameraCapture : public ::testing::Test {
protected:
  void SetUp() override {
    body = std::make_unique<ptptest::PtpIpCamera>(ptptest::dng_camera());
    if (!body->usable())
      GTEST_SKIP() << "127.0.0.1:15740 (the PTP/IP event port libgphoto2 always uses) is held by another program";
    ptptest::private_home();
    useTemporaryUserFolders(folder);
    qputenv("VELMORA_DRIVER_DIR", VELMORA_DRIVER_DIR);
    qputenv("VELMORA_PTPIP_CAMERAS", QByteArray::fromStdString(body->address().substr(6)));
    qputenv("VELMORA_CAMERA_RESCAN_SECONDS", "0.2");
    QDir().mkpath(folder.filePath(QStringLiteral("downloads")));
    QSettings().setValue(QStringLiteral("downloadFolder"), folder.filePath(QStringLiteral("downloads")));
    bridge = std::make_unique<INDIGO>();
    bridge->containerDirectory = folder.filePath(QStringLiteral("container"));
    controller = std::make_unique<VLAgentController>();
    controller->viewer = &viewer;
    panel = std::make_unique<CapturePanel>(controller.get());
    controller->setIndigo(bridge.get());
    bridge->start(false, false);
    indigo_set_log_level(INDIGO_LOG_ERROR);
    for (const char *driver : {"indigo_ccd_ptp", "indigo_agent_imager"}) {
      indigo_driver_entry *entry = nullptr;
      ASSERT_EQ(indigo_load_driver(driver, true, &entry), INDIGO_OK) << driver;
      drivers.push_back(entry);
    }
  }
  void TearDown() override {
    onDriverThread([&] {
      for (auto entry = drivers.rbegin(); entry != drivers.rend(); ++entry)
        indigo_remove_driver(*entry);
    });
    bridge.reset();
    panel.reset();
    controller.reset();
    body.reset();
  }
  // Picks the entry of this item in a pop-up and fires its action, as the user does.
  void choose(QComboBox *popUp, const QString &item, const std::function<void()> &action) {
    const int index = popUp->findData(item);
    ASSERT_GE(index, 0) << item.toStdString();
    popUp->setCurrentIndex(index);
    action();
  }

  QTemporaryDir folder;
  std::unique_ptr<ptptest::PtpIpCamera> body;
  std::unique_ptr<INDIGO> bridge;
  TestViewer viewer;
  std::unique_ptr<VLAgentController> controller;
  std::unique_ptr<CapturePanel> panel;
  std::vector<indigo_driver_entry *> drivers;
};

} // namespace

TEST_F(StillCameraCapture, TheBodyWorksThroughThePanelLikeTheSimulator) {
  VLAgentController &c = *controller;
  WAIT_UNTIL(c.agent && c.cameraPopUp->findText(BODY) >= 0);
  c.cameraPopUp->setCurrentIndex(c.cameraPopUp->findText(BODY));
  c.cameraAction();
  WAIT_UNTIL(c.agent->properties.contains(QStringLiteral("CCD_EXPOSURE")) && c.isoPopUp->count() > 1 &&
             c.shutterPopUp->count() > 1 && c.enableISO);
  QStringList isos;
  for (int k = 0; k < c.isoPopUp->count(); ++k)
    isos << c.isoPopUp->itemText(k);
  EXPECT_EQ(isos, (QStringList{"100", "200", "400", "800", "1600", "3200"}));
  EXPECT_EQ(c.shutterPopUp->itemText(c.shutterPopUp->count() - 1), QStringLiteral("Bulb"));

  // A choice in the panel reaches the body.
  choose(c.isoPopUp, QStringLiteral("1600"), [&] { c.isoAction(); });
  WAIT_UNTIL(body->value(0x500F) == 1600);
  choose(c.shutterPopUp, QStringLiteral("0.0100s"), [&] { c.shutterAction(); });
  Property *shutter = c.agent->properties.value(QStringLiteral("DSLR_SHUTTER")).get();
  ASSERT_TRUE(shutter);
  WAIT_UNTIL(shutter->switchItem(QStringLiteral("0.0100s")) && shutter->switchItem(QStringLiteral("0.0100s"))->value());

  // A preview: the mosaic reaches the viewer.
  const int before = viewer.shown;
  c.getExposurePreviewAction();
  WAIT_UNTIL(viewer.shown > before && viewer.semaphore.try_acquire());
  viewer.semaphore.release();
  ASSERT_TRUE(viewer.image);
  EXPECT_EQ(viewer.image->width, 48);
  EXPECT_EQ(viewer.image->height, 32);

  // A batch of one in the camera's own format: the body's file, unchanged, in the downloads.
  QSettings().setValue(QStringLiteral("outputFormat"), QStringLiteral("Native"));
  Property *batch = c.agent->properties.value(QStringLiteral("AGENT_IMAGER_BATCH")).get();
  ASSERT_TRUE(batch);
  c.indigo()->changeNumbers(batch, {{QStringLiteral("COUNT"), 1}, {QStringLiteral("EXPOSURE"), 0.01},
                                    {QStringLiteral("DELAY"), 0}});
  WAIT_UNTIL(c.countCombo->currentText() == QStringLiteral("1") && c.enableBatch);
  c.imagePrefixField->setText(QStringLiteral("M42"));
  c.startExposureAction();
  WAIT_UNTIL(c.processInProgress);
  WAIT_UNTIL(!c.processInProgress);
  const QDir downloads(c.downloadFolder());
  const QStringList files = downloads.entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(files.size(), 1) << files.join(QStringLiteral(", ")).toStdString();
  EXPECT_TRUE(files[0].startsWith(QStringLiteral("M42_")) && files[0].endsWith(QStringLiteral("_001.dng")))
      << files[0].toStdString();
  QFile written(downloads.filePath(files[0]));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const QByteArray bytes = written.readAll();
  const std::vector<uint8_t> expected = ptptest::dng_fixture();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}
