// Start-up, the preferences sheet and quitting, with the real bridge, its local server and the
// built driver plug-ins. One application per process, as in the program itself.
#include "ApplicationValues.h"
#include "Dispatch.h"
#include "FloatingPanel.h"
#include "INDIGO.h"
#include "MainWindow.h"
#include "MessagesController.h"
#include "PreferencesSheet.h"
#include "VLAppDelegate.h"

#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

bool accepts(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return socket.waitForConnected(5000);
}

// Catches what would go to the desktop's browser.
class Browser : public QObject {
  Q_OBJECT
public:
  QList<QUrl> opened;
public Q_SLOTS:
  void open(const QUrl &url) { opened << url; }
};

class Recorder : public INDIGOController {
public:
  struct Message {
    QString text;
    QColor color;
    bool speak;
  };
  QList<Message> messages;
  void messageReceived(const QString &text, const QColor &color, bool speak) override { messages << Message{text, color, speak}; }
  int indexOf(const QString &text) const {
    for (int i = 0; i < messages.size(); ++i)
      if (messages[i].text == text)
        return i;
    return -1;
  }
};

struct Application : ::testing::Environment {
  void SetUp() override {
    QCoreApplication::setOrganizationName("VelmoraTest");
    QCoreApplication::setApplicationName("Velmora");
    QCoreApplication::setApplicationVersion("0.1.0");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
    qputenv("HOME", folder.filePath("home").toUtf8());
    qputenv("XDG_DATA_HOME", folder.filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", folder.filePath("config").toUtf8());
    QDir().mkpath(folder.filePath("home"));
    QDesktopServices::setUrlHandler("file", &browser, "open");
    firstPort = freePort();
    QSettings().setValue("indigoPortNumber", firstPort);

    ApplicationDelegate::registerImageReaders = [this] { readersBeforeBridge = INDIGO::shared() == nullptr && !bridge; };
    ApplicationDelegate::applicationWillFinishLaunching();
    bridge = new INDIGO;
    delegate = new VLAppDelegate(bridge);
    delegate->logFileURL = folder.filePath("tmp/Velmora");
    delegate->terminate = [this] { ++terminations; };
    delegate->loadInterface();
    recorder.setIndigo(bridge);
    delegate->window->show();
    delegate->applicationDidFinishLaunching();
    sheetShownAtOnce = delegate->preferences->isVisible();
  }
  void TearDown() override {
    delete delegate;
    delete bridge;
  }

  QTemporaryDir folder;
  Browser browser;
  Recorder recorder;
  INDIGO *bridge = nullptr;
  VLAppDelegate *delegate = nullptr;
  int firstPort = 0;
  int terminations = 0;
  bool readersBeforeBridge = false;
  bool sheetShownAtOnce = true;
};

Application *app = static_cast<Application *>(::testing::AddGlobalTestEnvironment(new Application));

class Launch : public ::testing::Test {
protected:
  INDIGO &bridge = *app->bridge;
  VLAppDelegate &delegate = *app->delegate;
  PreferencesSheet &sheet = *app->delegate->preferences;

  Property *property(const QString &device, const QString &name) {
    std::shared_ptr<Device> found = bridge.devices.value(device);
    return found ? found->properties.value(name).get() : nullptr;
  }
  void closeSheet() {
    if (sheet.isVisible())
      sheet.cancelButton->click();
  }
};

TEST_F(Launch, FirstStartRunsInOrderAndLoadsOnlySimulators) {
  EXPECT_TRUE(app->readersBeforeBridge);
  EXPECT_EQ(bridge.delegates.first(), static_cast<INDIGODelegate *>(delegate.messagesController));

  QTRY_VERIFY_WITH_TIMEOUT(app->recorder.indexOf(ApplicationDelegate::startLine()) >= 0, 10000);
  const int started = app->recorder.indexOf("INDIGO Started...");
  const int line = app->recorder.indexOf(ApplicationDelegate::startLine());
  ASSERT_GE(started, 0);
  EXPECT_LT(started, line);
  const auto &startLine = app->recorder.messages[line];
  EXPECT_EQ(startLine.color, MessageColor::blue);
  EXPECT_FALSE(startLine.speak);
  EXPECT_TRUE(QRegularExpression("^Velmora 0\\.1\\.0_\\d+ INDIGO 2\\.0_177 OS .+ HW .+/.+, GPU not used$")
                  .match(startLine.text).hasMatch())
      << startLine.text.toStdString();

  QSettings settings;
  EXPECT_EQ(settings.value("downloadFolder").toString(), QFileInfo(app->folder.filePath("home/Pictures")).canonicalFilePath());
  EXPECT_TRUE(settings.value("load_indigo_ccd_ptp").toBool());

  // What is new first, the preferences a second later.
  ASSERT_EQ(app->browser.opened.size(), 1);
  EXPECT_EQ(app->browser.opened[0].fragment(), "whats_new");
  EXPECT_TRUE(QFile::exists(app->browser.opened[0].toLocalFile()));
  EXPECT_FALSE(app->sheetShownAtOnce);
  QTRY_VERIFY_WITH_TIMEOUT(sheet.isVisible(), 5000);
  EXPECT_TRUE(settings.value("initialized_0.1.0").toBool());
  closeSheet();

  // Only simulators (and the still-camera driver start-up asked for) are loaded.
  QTRY_VERIFY_WITH_TIMEOUT(property("Server", "DRIVERS"), 20000);
  int loaded = 0;
  for (const auto &driver : std::as_const(bridge.drivers))
    if (driver->state) {
      ++loaded;
      EXPECT_TRUE(driver->name.contains("simulator") || driver->name == "indigo_ccd_ptp") << driver->name.toStdString();
      EXPECT_TRUE(driver->library) << driver->name.toStdString();
    }
  EXPECT_GE(loaded, 1);

  // A later launch of the same version opens neither.
  delegate.restoreInterface();
  QTest::qWait(1500);
  EXPECT_EQ(app->browser.opened.size(), 1);
  EXPECT_FALSE(sheet.isVisible());
}

TEST_F(Launch, PreferencesOKStoresInOrderKeepsTheTokenSecretAndRestartsTheServer) {
  QTRY_VERIFY_WITH_TIMEOUT(bridge.serverPort() == app->firstPort, 10000);
  delegate.openPreferences();
  ASSERT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.indigoPortNumberField->text(), QString::number(app->firstPort));
  EXPECT_EQ(sheet.indigoServiceNameField->placeholderText(), "Velmora");
  EXPECT_EQ(sheet.cameraButtons.value("avoidAF")->isChecked(), true);
  EXPECT_EQ(sheet.outputFormatPopup->currentText(), "FITS");

  const int secondPort = freePort();
  sheet.indigoPortNumberField->setText(QString::number(secondPort));
  sheet.indigoServiceNameField->clear();
  sheet.indigoServiceTypeField->clear();
  sheet.markerColor->setColour(QColor(10, 20, 30));
  sheet.accessTokenField->setText("424242");
  sheet.hidePanelsButton->setChecked(false);
  sheet.cameraButtons.value("autodownload")->setChecked(true);
  sheet.outputFormatPopup->setCurrentText("XISF");
  sheet.apertureField->clear();
  sheet.focalLengthField->setText("1.25");
  sheet.okButton->click();
  EXPECT_FALSE(sheet.isVisible());

  QSettings settings;
  EXPECT_EQ(settings.value("indigoPortNumber").toInt(), secondPort);
  EXPECT_EQ(settings.value("indigoServiceName").toString(), "Velmora");
  EXPECT_EQ(settings.value("indigoServiceType").toString(), "_indigo._tcp");
  EXPECT_EQ(ApplicationValues::markerColor(), QColor(10, 20, 30));
  EXPECT_EQ(ApplicationValues::readColor("markerColor", Qt::white), QColor(10, 20, 30));
  EXPECT_FALSE(settings.value("hidePanels").toBool());
  EXPECT_FALSE(delegate.window->solverPanel->hidesOnDeactivate());
  EXPECT_TRUE(settings.value("autodownload").toBool());
  EXPECT_EQ(settings.value("outputFormat").toString(), "XISF");
  EXPECT_DOUBLE_EQ(settings.value("aperture").toDouble(), 0.08);
  EXPECT_DOUBLE_EQ(settings.value("focalLength").toDouble(), 1.25);

  // The token reaches the framework, never the settings file or the log.
  EXPECT_EQ(indigo_get_master_token(), 424242u);
  EXPECT_FALSE(settings.contains("indigoAccessaToken"));
  settings.sync();
  QFile file(settings.fileName());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("424242"));
  QCoreApplication::processEvents();
  for (const auto &message : app->recorder.messages)
    EXPECT_FALSE(message.text.contains("424242"));

  // The server restarts on the new port.
  QTRY_VERIFY_WITH_TIMEOUT(bridge.serverPort() == secondPort, 15000);
  EXPECT_TRUE(accepts(secondPort));
  EXPECT_FALSE(accepts(app->firstPort));

  // A negative token leaves the framework's token; OK with nothing else changed restarts again.
  delegate.openPreferences();
  EXPECT_EQ(sheet.accessTokenField->text(), "424242");
  sheet.accessTokenField->setText("-5");
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, secondPort);
  ASSERT_TRUE(client.waitForConnected(5000));
  sheet.okButton->click();
  EXPECT_EQ(indigo_get_master_token(), 424242u);
  QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, 15000);
  QTRY_VERIFY_WITH_TIMEOUT(accepts(secondPort), 15000);
}

TEST_F(Launch, CancelChangesNothingAndResetColoursOnlyTouchesTheWells) {
  QSettings().setValue("indigoPortNumber", 4321);
  delegate.openPreferences();
  sheet.indigoPortNumberField->setText("9999");
  sheet.graphColor1->setColour(Qt::yellow);
  sheet.backgroundColor->setColour(Qt::magenta);
  sheet.resetColorsButton->click();
  EXPECT_EQ(sheet.graphColor1->colour(), ApplicationValues::graphColor1());
  EXPECT_EQ(sheet.backgroundColor->colour(), QApplication::palette().color(QPalette::Window));
  sheet.cancelButton->click();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(QSettings().value("indigoPortNumber").toInt(), 4321);
}

TEST_F(Launch, QuitAsksOnlyWhileADeviceIsConnected) {
  QList<QMessageBox *> alerts;
  QMetaObject::Connection watching = QObject::connect(&delegate, &ApplicationDelegate::quitAlertShown, &delegate,
                                                     [&](QWidget *shown) { alerts << qobject_cast<QMessageBox *>(shown); });
  app->terminations = 0;
  delegate.requestQuit();
  EXPECT_EQ(alerts.count(), 0);
  EXPECT_EQ(app->terminations, 1);

  // Connect the first simulated device that has a connection switch.
  QString name;
  QTRY_VERIFY_WITH_TIMEOUT(property("CCD Imager Simulator", "CONNECTION"), 15000);
  name = "CCD Imager Simulator";
  bridge.changeSwitch(property(name, "CONNECTION"), "CONNECTED", true);
  QTRY_VERIFY_WITH_TIMEOUT(bridge.devices.value(name)->connected, 15000);

  delegate.requestQuit();
  ASSERT_EQ(alerts.count(), 1);
  QMessageBox *alert = alerts[0];
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->text(), "Are you sure to want to quit Velmora");
  EXPECT_EQ(alert->informativeText(), name + " is in opened!");
  EXPECT_EQ(alert->icon(), QMessageBox::Critical);
  alert->findChild<QPushButton *>("cancelButton")->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(app->terminations, 1);
  EXPECT_FALSE(delegate.doTerminate);

  delegate.requestQuit();
  ASSERT_EQ(alerts.count(), 2);
  alert = alerts[1];
  alert->findChild<QPushButton *>("quitButton")->click();
  EXPECT_TRUE(delegate.doTerminate);
  EXPECT_EQ(app->terminations, 2);
  delegate.requestQuit();  // confirmed once: no more questions
  EXPECT_EQ(alerts.count(), 2);
  EXPECT_EQ(app->terminations, 3);
  QObject::disconnect(watching);
}

TEST_F(Launch, TerminationStoresTheToolbarModeAndKillsDriverPrograms) {
  std::shared_ptr<Driver> program = bridge.drivers.value("indi_simulator_ccd");
  const bool runs = program && QFile::exists(program->path);
  if (runs) {
    // Driver programs start on the background queue; their definitions wait for the main thread.
    std::atomic<bool> loaded{false};
    Dispatch::background([&] { loaded = bridge.load(program.get()); });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 15000);
    EXPECT_NE(program->subprocess.load(), nullptr);
  }
  delegate.window->setToolbarMode(3);
  delegate.applicationWillTerminate();
  EXPECT_EQ(QSettings().value("ToolbarMode").toInt(), 3);
  if (runs) {
    EXPECT_EQ(program->subprocess.load(), nullptr);
  }
}

}  // namespace

#include "LaunchTest.moc"
