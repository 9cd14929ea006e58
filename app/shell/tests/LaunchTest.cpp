// Start-up, the preferences sheet and quitting, with the real bridge, its local server and the
// built driver plug-ins. One application per process, as in the program itself.
#include "ApplicationValues.h"
#include "Dispatch.h"
#include "FloatingPanel.h"
#include "INDIGO.h"
#include "MainWindow.h"
#include "MessagesController.h"
#include "PreferencesSheet.h"
#include "SecretStore.h"
#include "VLAppDelegate.h"
#include "rendering/FrameMemory.h"

#include <QDesktopServices>
#include <QLabel>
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

#include <algorithm>
#include <optional>

namespace {

// Listening on port 0 lets the system pick a free port. The probe closes when it goes out of
// scope, so the number is free, but nothing holds it.
int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Tells whether something listens on the port, which shows where the local server currently runs.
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
  // setUrlHandler names this slot by its method name, so it must stay a slot taking a QUrl.
  void open(const QUrl &url) { opened << url; }
};

// Keeps every message the bridge delivers, in order of arrival; indexOf gives the first exact
// match or -1, which the tests use to compare order.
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

// A global environment: SetUp runs once before all tests, so every test shares one launched
// application and sees the settings, ports and token left by the tests before it.
struct Application : ::testing::Environment {
  void SetUp() override {
    QCoreApplication::setOrganizationName("VelmoraTest");
    QCoreApplication::setApplicationName("Velmora");
    // The version is matched by the start-line pattern and the initialized_0.1.0 key in the first
    // test.
    QCoreApplication::setApplicationVersion("0.1.0");
    // INI files under the temporary folder let a test open the settings file and search its raw
    // text.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
    // The home and XDG folders point into the temporary folder, so the default download folder
    // resolves under home/Pictures there.
    qputenv("HOME", folder.filePath("home").toUtf8());
    qputenv("XDG_DATA_HOME", folder.filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", folder.filePath("config").toUtf8());
    QDir().mkpath(folder.filePath("home"));
    // File links go to the Browser object instead of the desktop.
    QDesktopServices::setUrlHandler("file", &browser, "open");
    firstPort = freePort();
    // Stored before launch, so the local server first listens on this port.
    QSettings().setValue("indigoPortNumber", firstPort);

    // Set before applicationWillFinishLaunching; it records whether readers were registered while
    // neither a shared bridge nor this bridge existed.
    ApplicationDelegate::registerImageReaders = [this] { readersBeforeBridge = INDIGO::shared() == nullptr && !bridge; };
    ApplicationDelegate::applicationWillFinishLaunching();
    bridge = new INDIGO;
    delegate = new VLAppDelegate(bridge);
    delegate->logFileURL = folder.filePath("tmp/Velmora");
    // Counts terminations instead of ending the test process.
    delegate->terminate = [this] { ++terminations; };
    delegate->loadInterface();
    recorder.setIndigo(bridge);
    delegate->window->show();
    // The keyring holds the token of an earlier run; it answers asynchronously.
    delegate->secrets->write("indigoAccessaToken", QString::number(STORED_TOKEN));
    delegate->applicationDidFinishLaunching();
    // Taken at once after launch; the sheet is expected to appear only later.
    sheetShownAtOnce = delegate->preferences->isVisible();
    // True when the server already runs with a master token other than the stored one, that is,
    // when it started before the token arrived.
    serverUnguarded = bridge->serverRunning() && indigo_get_master_token() != STORED_TOKEN;
  }
  void TearDown() override {
    // The delegate was built on the bridge, so it goes first.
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
  bool serverUnguarded = true;
  static constexpr quint64 STORED_TOKEN = 0xF00DCAFE12345678ull;
};

// Google Test takes ownership of the environment; the pointer is kept to reach its fields.
Application *app = static_cast<Application *>(::testing::AddGlobalTestEnvironment(new Application));

class Launch : public ::testing::Test {
protected:
  // Each test binds these to the one application built by the environment.
  INDIGO &bridge = *app->bridge;
  VLAppDelegate &delegate = *app->delegate;
  PreferencesSheet &sheet = *app->delegate->preferences;

  // Gives null until the device and the property are defined, so QTRY loops can poll it.
  Property *property(const QString &device, const QString &name) {
    std::shared_ptr<Device> found = bridge.devices.value(device);
    return found ? found->properties.value(name).get() : nullptr;
  }
  // Cancel, so a test that leaves the sheet open stores nothing.
  void closeSheet() {
    if (sheet.isVisible())
      sheet.cancelButton->click();
  }
};

TEST_F(Launch, FirstStartRunsInOrderAndLoadsOnlySimulators) {
  EXPECT_TRUE(app->readersBeforeBridge);
  // The messages controller must be the bridge's first delegate.
  EXPECT_EQ(bridge.delegates.first(), static_cast<INDIGODelegate *>(delegate.messagesController));

  // The start line can come several seconds after launch; the framework's start message must come
  // before it.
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

  // The local server started only once the keyring had given the master token.
  EXPECT_FALSE(app->serverUnguarded);
  EXPECT_EQ(indigo_get_master_token(), Application::STORED_TOKEN);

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
  // Longer than the delay after which a first launch shows the sheet.
  QTest::qWait(1500);
  EXPECT_EQ(app->browser.opened.size(), 1);
  EXPECT_FALSE(sheet.isVisible());
}

TEST_F(Launch, PreferencesOKStoresInOrderKeepsTheTokenSecretAndRestartsTheServer) {
  // The server starts only after the token arrives, so wait for it on the first port.
  QTRY_VERIFY_WITH_TIMEOUT(bridge.serverPort() == app->firstPort, 10000);
  delegate.openPreferences();
  ASSERT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.indigoPortNumberField->text(), QString::number(app->firstPort));
  EXPECT_EQ(sheet.indigoServiceNameField->placeholderText(), "Velmora");
  // avoidAF and FITS come from the delegate's defaults.
  EXPECT_EQ(sheet.cameraButtons.value("avoidAF")->isChecked(), true);
  EXPECT_EQ(sheet.outputFormatPopup->currentText(), "FITS");

  const int secondPort = freePort();
  sheet.indigoPortNumberField->setText(QString::number(secondPort));
  // Emptied service fields are stored as the defaults the checks below expect.
  sheet.indigoServiceNameField->clear();
  sheet.indigoServiceTypeField->clear();
  sheet.markerColor->setColour(QColor(10, 20, 30));
  sheet.accessTokenField->setText("424242");
  sheet.hidePanelsButton->setChecked(false);
  sheet.cameraButtons.value("autodownload")->setChecked(true);
  sheet.outputFormatPopup->setCurrentText("XISF");
  // An emptied aperture field is stored as 0.08.
  sheet.apertureField->clear();
  sheet.focalLengthField->setText("1.25");
  // 0 shows as "Automatic".
  EXPECT_EQ(sheet.retainedMemoryField->text(), "Automatic");
  sheet.retainedMemoryField->setValue(256);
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
  // What the process keeps of released frames follows the preference at once.
  EXPECT_EQ(settings.value("retainedMemory").toInt(), 256);
  // 256 MiB is 256 << 20 = 268435456 bytes.
  EXPECT_EQ(velmora::rendering::retainedMemoryLimit(), std::size_t(256) << 20);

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

  // A token that cannot be read keeps the sheet open, says why and changes nothing; once
  // corrected (a token above 2^63, typed in hex), OK applies it and restarts the server again.
  delegate.openPreferences();
  EXPECT_EQ(sheet.accessTokenField->text(), "424242");
  // Rejected in turn: a negative number, 2^64, hex without 0x, a bad hex digit and an inner space.
  // Each keeps the sheet open, shows a problem and leaves the token unchanged.
  for (const char *wrong : {"-5", "18446744073709551616", "DEADBEEF", "0xG1", "12 34"}) {
    sheet.accessTokenField->setText(wrong);
    sheet.okButton->click();
    EXPECT_TRUE(sheet.isVisible()) << wrong;
    EXPECT_TRUE(sheet.accessTokenProblem->isVisibleTo(&sheet)) << wrong;
    EXPECT_FALSE(sheet.accessTokenProblem->text().isEmpty()) << wrong;
    EXPECT_EQ(indigo_get_master_token(), 424242u) << wrong;
  }
  // A client already connected is dropped when the server restarts with the new token, and the
  // server then accepts again on the same port.
  sheet.accessTokenField->setText("0xFEDCBA9876543210");
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, secondPort);
  ASSERT_TRUE(client.waitForConnected(5000));
  sheet.okButton->click();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(indigo_get_master_token(), 0xFEDCBA9876543210ull);
  QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, 15000);
  QTRY_VERIFY_WITH_TIMEOUT(accepts(secondPort), 15000);
  // The sheet shows it back in a form OK reads again.
  delegate.openPreferences();
  EXPECT_FALSE(sheet.accessTokenProblem->isVisibleTo(&sheet));
  // The text shown in the field must parse back to the same token.
  EXPECT_EQ(ApplicationDelegate::parseAccessToken(sheet.accessTokenField->text()).token, 0xFEDCBA9876543210ull);
  closeSheet();
}

TEST(AccessToken, ReadsDecimalAndHexUpToTheFullRangeAndNamesWhatIsWrong) {
  struct Case {
    const char *text;
    std::optional<quint64> token;
    // Empty gives 0 with no problem; blanks around a number are trimmed; the full unsigned 64-bit
    // range reads in decimal or after 0x or 0X. One past it, a minus sign, a plus sign, hex digits
    // without the prefix, a bare prefix and exponents are rejected with a problem.
    const char *problem; // a word the explanation holds
  } cases[] = {
      {"", 0, nullptr},
      {"  42 ", 42, nullptr},
      {"9223372036854775808", 9223372036854775808ull, nullptr}, // 2^63: a signed reading gives 0
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"0x1f", 31, nullptr},
      {"0XFFFFFFFFFFFFFFFF", 18446744073709551615ull, nullptr},
      {"18446744073709551616", std::nullopt, "larger"},
      {"0x10000000000000000", std::nullopt, "larger"},
      {"-1", std::nullopt, "negative"},
      {"ff", std::nullopt, "whole number"},
      {"0x", std::nullopt, "hexadecimal"},
      {"+5", std::nullopt, "whole number"},
      {"1e5", std::nullopt, "whole number"},
  };
  for (const Case &c : cases) {
    const ApplicationDelegate::TokenInput input = ApplicationDelegate::parseAccessToken(c.text);
    EXPECT_EQ(input.token, c.token) << c.text;
    if (c.problem)
      EXPECT_TRUE(input.problem.contains(c.problem)) << c.text << ": " << input.problem.toStdString();
    else
      EXPECT_TRUE(input.problem.isEmpty()) << c.text;
  }
}

// The stored port is 4321, so a cancelled edit to 9999 must leave it as it was.
TEST_F(Launch, CancelChangesNothingAndResetColoursOnlyTouchesTheWells) {
  QSettings().setValue("indigoPortNumber", 4321);
  delegate.openPreferences();
  sheet.indigoPortNumberField->setText("9999");
  sheet.graphColor1->setColour(Qt::yellow);
  sheet.backgroundColor->setColour(Qt::magenta);
  // Resetting colours puts the graph colour back to its application default and the background to
  // the palette's window colour.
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
  // With no device connected, quitting ends at once without an alert.
  app->terminations = 0;
  delegate.requestQuit();
  EXPECT_EQ(alerts.count(), 0);
  EXPECT_EQ(app->terminations, 1);
  // Closing the main window is quitting too: nothing may keep running without it.
  ASSERT_TRUE(delegate.window->isVisible());
  // Closing the main window goes through the same path and counts as a second termination.
  delegate.window->close();
  EXPECT_EQ(alerts.count(), 0);
  EXPECT_EQ(app->terminations, 2);
  delegate.window->show();
  // The counts below go on from 1.
  app->terminations = 1;

  // Connect the first simulated device that has a connection switch.
  QString name;
  // Waits for the simulator's CONNECTION property, then switches it on and waits for the device to
  // report being connected.
  QTRY_VERIFY_WITH_TIMEOUT(property("CCD Imager Simulator", "CONNECTION"), 15000);
  name = "CCD Imager Simulator";
  bridge.changeSwitch(property(name, "CONNECTION"), "CONNECTED", true);
  QTRY_VERIFY_WITH_TIMEOUT(bridge.devices.value(name)->connected, 15000);

  // With a device connected, closing the window asks first and the window stays.
  delegate.window->close();
  ASSERT_EQ(alerts.count(), 1);
  EXPECT_TRUE(delegate.window->isVisible());
  EXPECT_EQ(app->terminations, 1);
  alerts[0]->findChild<QPushButton *>("cancelButton")->click();
  alerts.clear();

  // The alert names the open device; cancelling neither terminates nor sets doTerminate.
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
  // Quit sets doTerminate and terminates; the next request terminates without asking again.
  alert->findChild<QPushButton *>("quitButton")->click();
  EXPECT_TRUE(delegate.doTerminate);
  EXPECT_EQ(app->terminations, 2);
  delegate.requestQuit();  // confirmed once: no more questions
  EXPECT_EQ(alerts.count(), 2);
  EXPECT_EQ(app->terminations, 3);
  // Disconnected so later tests don't append to this local list.
  QObject::disconnect(watching);
}

// With no browser on the desktop the help button says so and where the page is.
TEST_F(Launch, HelpWithoutABrowserSaysWhereThePageIs) {
  // Without a URL handler, PATH or BROWSER the desktop finds no browser. All three are restored
  // right after the click, so only the message tells what happened.
  QDesktopServices::unsetUrlHandler("file");
  const QByteArray path = qgetenv("PATH");
  QTemporaryDir empty;
  qputenv("PATH", empty.path().toUtf8());
  qunsetenv("BROWSER");
  const qsizetype before = app->recorder.messages.size();
  delegate.window->helpButton->click();
  qputenv("PATH", path);
  QDesktopServices::setUrlHandler("file", &app->browser, "open");
  // The message must name the help page as a local path.
  const QString page = ApplicationDelegate::helpURL("overview").toString(QUrl::PreferLocalFile);
  QTRY_VERIFY_WITH_TIMEOUT(std::any_of(app->recorder.messages.begin() + before, app->recorder.messages.end(),
                                       [&](const Recorder::Message &message) {
                                         return message.text.contains("No web browser") && message.text.contains(page);
                                       }),
                           5000);
}

TEST_F(Launch, TerminationStoresTheToolbarModeAndKillsDriverPrograms) {
  // The check runs only if the driver program exists on disk.
  std::shared_ptr<Driver> program = bridge.drivers.value("indi_simulator_ccd");
  const bool runs = program && QFile::exists(program->path);
  if (runs) {
    // Driver programs start on the background queue; their definitions wait for the main thread.
    std::atomic<bool> loaded{false};
    // Driver programs are loaded on the background queue; QTRY keeps the event loop running so
    // their definitions can reach the main thread.
    Dispatch::background([&] { loaded = bridge.load(program.get()); });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 15000);
    EXPECT_NE(program->subprocess.load(), nullptr);
  }
  delegate.window->setToolbarMode(3);
  // Termination must store the toolbar mode and end a running driver program, which clears its
  // subprocess.
  delegate.applicationWillTerminate();
  EXPECT_EQ(QSettings().value("ToolbarMode").toInt(), 3);
  if (runs) {
    EXPECT_EQ(program->subprocess.load(), nullptr);
  }
}

}  // namespace

#include "LaunchTest.moc"
