/*
 * Drives the application's life cycle around the INDIGO bridge. At launch it builds the main
 * window, the preferences sheet and the messages controller, and fills in default settings. It
 * starts the local server and restores the interface only after the master access token has been
 * read from the desktop keyring. On OK, preferences are validated, saved and applied, and the
 * server then restarts in the background. Quitting asks for confirmation while a device is
 * connected, and it kills driver subprocesses while the main thread keeps serving events. Ordinary
 * values live in QSettings; the token lives only in the keyring through SecretStore.
 */
#include "ApplicationDelegate.h"

#include "ApplicationValues.h"
#include "Dispatch.h"
#include "FloatingPanel.h"
#include "INDIGO.h"
#include "MainWindow.h"
#include "MessagesController.h"
#include "PreferencesSheet.h"
#include "Resources.h"
#include "SecretStore.h"
#include "ToolbarButton.h"

#include "indigo/indigo_version.h"

#include <QApplication>
#include <QEventLoop>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {
// The keyring entry of the framework's master token (kept out of the settings file).
const QString TOKEN_KEY = QStringLiteral("indigoAccessaToken");

// Returns the trimmed first line of a file, or empty when the file cannot be opened, as for system
// files absent on some machines.
QString firstLine(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.readLine()).trimmed();
}
}  // namespace

// Static hook; applicationWillFinishLaunching calls it only when it holds a target.
std::function<void()> ApplicationDelegate::registerImageReaders;

ApplicationDelegate::ApplicationDelegate(INDIGO *indigo, QObject *parent)
    : QObject(parent), indigo(indigo), secrets(new SecretStore(QCoreApplication::applicationName(), this)) {
  // Quitting goes through this function object; by default it ends the Qt event loop.
  terminate = [] { QCoreApplication::quit(); };
  // Without a keyring the token is kept in memory for this run only, and the reason goes to the
  // log.
  connect(secrets, &SecretStore::keyringUnavailable, this, [this](const QString &reason) {
    this->indigo->log(tr("Desktop keyring not available (%1): the master access token is kept for this run only").arg(reason),
                      MessageColor::orange, false);
  });
}

ApplicationDelegate::~ApplicationDelegate() {
  // The catalogue reader reports found drivers to the controllers deleted here, and a remote
  // client may still enumerate "Server", whose callbacks reach them.
  indigo->finishStartUp();
  indigo->retireServerDelegates();
  // The window has no parent, being created with none in loadInterface, so it is deleted here.
  delete window;
  delete messagesController;
}

void ApplicationDelegate::applicationWillFinishLaunching() {
  if (registerImageReaders)
    registerImageReaders();
}

void ApplicationDelegate::loadInterface() {
  window = new MainWindow;
  preferences = new PreferencesSheet(window);
  enableSoundsButton = window->enableSoundsButton;
  // An empty logFileURL lets the controller choose its own default path.
  messagesController = logFileURL.isEmpty() ? new MessagesController : new MessagesController(logFileURL);
  // The view is built without a parent, then placed into the window's log panel.
  MainWindow::setPanelContent(window->logPanel, messagesController->loadView(nullptr));
  messagesController->setIndigo(indigo);

  connect(window, &MainWindow::preferencesRequested, this, &ApplicationDelegate::openPreferences);
  connect(window, &MainWindow::helpRequested, this, &ApplicationDelegate::showHelp);
  connect(window, &MainWindow::soundToggled, this, &ApplicationDelegate::toggleSound);
  // Closing the main window is quitting: nothing of the application is left running without it.
  window->closeGuard = [this] {
    if (!applicationShouldTerminate())
      return false;
    terminate();
    return true;
  };
  connect(preferences->okButton, &QPushButton::clicked, this, &ApplicationDelegate::preferencesOK);
  connect(preferences->cancelButton, &QPushButton::clicked, this, &ApplicationDelegate::preferencesCancel);
  connect(preferences->resetColorsButton, &QPushButton::clicked, this, &ApplicationDelegate::resetColors);
  connect(preferences->resetPreferencesButton, &QPushButton::clicked, this, &ApplicationDelegate::resetPreferences);
  // Closing the sheet or pressing Escape hides it as Cancel does, saving nothing.
  connect(preferences, &QDialog::rejected, this, &ApplicationDelegate::preferencesCancel);
  window->loadWindow();
}

// Joins, in order: the name and version_build, the INDIGO build, the OS type with its version
// joined to the kernel by "_", and the hardware model/CPU architecture. It ends with the GPU name,
// or "not", before "used". The Debian version file wins over Qt's product version when it exists.
QString ApplicationDelegate::startLine() {
  QString osVersion = firstLine(QStringLiteral("/etc/debian_version"));
  if (osVersion.isEmpty())
    osVersion = QSysInfo::productVersion();
  QString model = firstLine(QStringLiteral("/sys/devices/virtual/dmi/id/product_name"));
  if (model.isEmpty())
    model = QStringLiteral("unknown");
  const QString gpu = ApplicationValues::gpuName();
  return ApplicationValues::name() + QLatin1Char(' ') + ApplicationValues::shortVersion() + QLatin1Char('_') +
         ApplicationValues::build() + QStringLiteral(" INDIGO 2.0_") + QLatin1String(INDIGO_BUILD) + QStringLiteral(" OS ") +
         QSysInfo::productType() + QLatin1Char(' ') + osVersion + QLatin1Char('_') + QSysInfo::kernelVersion() +
         QStringLiteral(" HW ") + model + QLatin1Char('/') + QSysInfo::currentCpuArchitecture() + QStringLiteral(", GPU ") +
         (gpu.isEmpty() ? QStringLiteral("not") : gpu) + QStringLiteral(" used");
}

QUrl ApplicationDelegate::helpURL(const QString &section) {
  // The section becomes the URL fragment; for example, "overview" opens help/index.html#overview
  // under the data directory.
  QUrl url = QUrl::fromLocalFile(dataDirectory() + QStringLiteral("/help/index.html"));
  url.setFragment(section);
  return url;
}

void ApplicationDelegate::applicationDidFinishLaunching() {
  QSettings settings;
  // 1. The download folder defaults to the pictures folder, links resolved.
  if (!settings.contains(QStringLiteral("downloadFolder"))) {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // qFatal ends the process, so no download folder is ever stored empty.
    if (pictures.isEmpty() || !QDir().mkpath(pictures))
      qFatal("The pictures folder cannot be found");
    // canonicalFilePath is empty for a missing path, which the mkpath above rules out.
    settings.setValue(QStringLiteral("downloadFolder"), QFileInfo(pictures).canonicalFilePath());
  }
  // 2. The still-camera driver is always offered.
  settings.setValue(QStringLiteral("load_indigo_ccd_ptp"), true);
  settings.sync();
  // 3. The bridge with a local server and discovery (the server's port comes from the preferences),
  // started only once the master token is known: the server never runs unguarded. A keyring that
  // is slow to answer (locked, asking for its password) is said in the log.
  auto *waiting = new QTimer(this);
  // The timer only logs. It is stopped if the token arrives within five seconds, so the message
  // appears only for a slow keyring.
  waiting->setSingleShot(true);
  connect(waiting, &QTimer::timeout, this, [this] {
    indigo->log(tr("Waiting for the desktop keyring: the local server starts once the master access token is read"),
                MessageColor::orange, false);
  });
  waiting->start(5000);
  // The callback runs at once when the token migrates from settings, otherwise when the keyring
  // answers. The server start and restoreInterface both wait for it.
  restoreAccessToken([this, waiting] {
    waiting->stop();
    waiting->deleteLater();
    indigo->start(true, true);
    // 4. Nothing throttles a background process here, so no activity needs declaring.
    // 5. The start line.
    indigo->log(startLine(), MessageColor::blue, false);
    restoreInterface();
  });
}

void ApplicationDelegate::restoreInterface() {
  QSettings settings;
  // 6. The tool-tip delay is the style's (300 ms).
  // 7. First launch of this version: what is new, then the preferences.
  const QString initialized = QStringLiteral("initialized_") + ApplicationValues::shortVersion();
  if (!settings.value(initialized, false).toBool()) {
    settings.setValue(initialized, true);
    settings.sync();
    openHelp(QStringLiteral("whats_new"));
    // The preferences open a second after the help page has been launched.
    QTimer::singleShot(1000, this, &ApplicationDelegate::openPreferences);
  }
  // 8. Colours.
  ApplicationValues::setMarkerColor(ApplicationValues::readColor(QStringLiteral("markerColor"), ApplicationValues::defaultMarkerColor()));
  ApplicationValues::setGraphColor1(ApplicationValues::readColor(QStringLiteral("graphColor1"), ApplicationValues::defaultGraphColor1()));
  ApplicationValues::setGraphColor2(ApplicationValues::readColor(QStringLiteral("graphColor2"), ApplicationValues::defaultGraphColor2()));
  // 9. Sound button.
  const bool sounds = settings.value(QStringLiteral("enableSounds"), true).toBool();
  enableSoundsButton->setChecked(sounds);
  enableSoundsButton->setImageName(sounds ? QStringLiteral("SoundOn") : QStringLiteral("SoundOff"));
  // 10. Window background.
  window->setBackgroundColour(ApplicationValues::readColor(QStringLiteral("backgroundColor"), QColor()));
  // 11. Toolbar mode.
  window->setToolbarMode(settings.value(QStringLiteral("ToolbarMode"), 2).toInt());
}

void ApplicationDelegate::restoreAccessToken(std::function<void()> known) {
  QSettings settings;
  // A token left in the settings file by an older version moves to the keyring.
  if (settings.contains(TOKEN_KEY)) {
    const quint64 token = settings.value(TOKEN_KEY).toULongLong();
    settings.remove(TOKEN_KEY);
    indigo_set_master_token(token);
    storeAccessToken(token);
    known();
    return;
  }
  secrets->read(TOKEN_KEY, [this, known = std::move(known)](bool found, const QString &value) {
    if (found) {
      // An unreadable keyring value is logged and no token is set; known still runs, so the server
      // starts either way.
      const TokenInput stored = parseAccessToken(value);
      if (stored.token)
        indigo_set_master_token(*stored.token);
      else
        indigo->logError(tr("The master access token in the keyring cannot be read: ") + stored.problem, false);
    }
    known();
  });
}

// Accepts decimal, or hexadecimal after 0x, with surrounding spaces allowed; an empty text gives
// token 0 with no problem. For example, " 0x1F " gives 31. "-5", "12a" and a bare "0x" are refused
// with a problem text.
ApplicationDelegate::TokenInput ApplicationDelegate::parseAccessToken(const QString &text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty())
    return {quint64(0), {}};
  if (trimmed.startsWith(QLatin1Char('-')))
    return {std::nullopt, tr("The master token cannot be negative.")};
  const bool hex = trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
  const QString digits = hex ? trimmed.mid(2) : trimmed;
  // Only plain digits reach toULongLong, so its failure below can only mean the value is too
  // large.
  const auto isDigit = [hex](QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (hex && ((c >= QLatin1Char('a') && c <= QLatin1Char('f')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))));
  };
  if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    return {std::nullopt, hex ? tr("The master token has characters that are not hexadecimal digits after 0x.")
                              : tr("The master token must be a whole number: decimal digits, or hexadecimal ones after 0x.")};
  bool ok = false;
  const quint64 value = digits.toULongLong(&ok, hex ? 16 : 10);
  if (!ok)
    return {std::nullopt, tr("The master token cannot be larger than %1 (0x%2).")
                              .arg(std::numeric_limits<quint64>::max())
                              .arg(std::numeric_limits<quint64>::max(), 0, 16)};
  return {value, {}};
}

// Stored as decimal text, which parseAccessToken reads back.
void ApplicationDelegate::storeAccessToken(quint64 token) { secrets->write(TOKEN_KEY, QString::number(token)); }

void ApplicationDelegate::openPreferences() {
  loadOwnPreferences();
  QSettings settings;
  preferences->markerColor->setColour(ApplicationValues::markerColor());
  preferences->graphColor1->setColour(ApplicationValues::graphColor1());
  preferences->graphColor2->setColour(ApplicationValues::graphColor2());
  preferences->backgroundColor->setColour(
      ApplicationValues::readColor(QStringLiteral("backgroundColor"), QApplication::palette().color(QPalette::Window)));
  // Server fields are editable only when the bridge runs a local server.
  preferences->setLocalServerFieldsEnabled(indigo->localServer);
  if (indigo->localServer) {
    preferences->indigoPortNumberField->setText(settings.value(QStringLiteral("indigoPortNumber"), 0).toString());
    preferences->indigoServiceNameField->setPlaceholderText(ApplicationValues::name());
    preferences->indigoServiceNameField->setText(settings.value(QStringLiteral("indigoServiceName")).toString());
    preferences->indigoServiceTypeField->setText(
        settings.value(QStringLiteral("indigoServiceType"), QStringLiteral("_indigo._tcp")).toString());
  }
  preferences->logLevelPopup->setCurrentIndex(settings.value(QStringLiteral("indigoLogLevel"), 0).toInt());
  preferences->profilePopup->setCurrentIndex(settings.value(QStringLiteral("indigoProfile"), 0).toInt());
  // Shows the framework's current token in decimal and clears any earlier problem text.
  preferences->accessTokenField->setText(QString::number(indigo_get_master_token()));
  preferences->showAccessTokenProblem({});
  preferences->hidePanelsButton->setChecked(settings.value(QStringLiteral("hidePanels"), true).toBool());
  // open() shows the sheet window-modal and returns at once; the result arrives through the button
  // connections.
  preferences->open();
}

void ApplicationDelegate::preferencesOK() {
  // A master token that cannot be read keeps the sheet open with what is wrong, so that OK
  // never clears or replaces the token the user meant.
  const TokenInput token = parseAccessToken(preferences->accessTokenField->text());
  preferences->showAccessTokenProblem(token.problem);
  // With no valid token the sheet stays open with focus on the field, and nothing is saved.
  if (!token.token) {
    preferences->accessTokenField->setFocus();
    return;
  }
  // 1. Colours.
  preferences->hide();
  QSettings settings;
  ApplicationValues::setMarkerColor(preferences->markerColor->colour());
  ApplicationValues::setGraphColor1(preferences->graphColor1->colour());
  ApplicationValues::setGraphColor2(preferences->graphColor2->colour());
  ApplicationValues::storeColor(QStringLiteral("markerColor"), preferences->markerColor->colour());
  ApplicationValues::storeColor(QStringLiteral("graphColor1"), preferences->graphColor1->colour());
  ApplicationValues::storeColor(QStringLiteral("graphColor2"), preferences->graphColor2->colour());
  window->setBackgroundColour(preferences->backgroundColor->colour());
  ApplicationValues::storeColor(QStringLiteral("backgroundColor"), preferences->backgroundColor->colour());
  // 2. The local server's port and service.
  if (indigo->localServer) {
    const QString port = preferences->indigoPortNumberField->text().trimmed();
    // An empty port saves the placeholder's number; text that is not a number saves 0.
    settings.setValue(QStringLiteral("indigoPortNumber"),
                      (port.isEmpty() ? preferences->indigoPortNumberField->placeholderText() : port).toInt());
    const QString name = preferences->indigoServiceNameField->text().trimmed();
    settings.setValue(QStringLiteral("indigoServiceName"), name.isEmpty() ? ApplicationValues::name() : name);
    const QString type = preferences->indigoServiceTypeField->text().trimmed();
    settings.setValue(QStringLiteral("indigoServiceType"), type.isEmpty() ? QStringLiteral("_indigo._tcp") : type);
  }
  // 3. Log level and profile.
  settings.setValue(QStringLiteral("indigoLogLevel"), preferences->logLevelPopup->currentIndex());
  // The popup index is used directly as the log level, so the popup's order must follow the level
  // values.
  indigo_set_log_level(indigo_log_levels(preferences->logLevelPopup->currentIndex()));
  settings.setValue(QStringLiteral("indigoProfile"), preferences->profilePopup->currentIndex());
  // 4. The master token goes to the framework and, as a secret, to the keyring only.
  indigo_set_master_token(indigo_token(*token.token));
  // The keyring receives the value read back from the framework, so both hold the same token.
  storeAccessToken(indigo_get_master_token());
  // 5. Utility panels.
  settings.setValue(QStringLiteral("hidePanels"), preferences->hidePanelsButton->isChecked());
  if (reloadScriptOutline)
    reloadScriptOutline();
  settings.sync();
  // 6. and 7.
  storeOwnPreferences();
  applyPreferences();
  // 8. Always: the local server restarts and every property is enumerated again 3 s later.
  INDIGO *bridge = indigo;
  // The restart runs off the main thread; the lambda captures the bridge pointer, not this.
  Dispatch::background([bridge] {
    bridge->restartServer();
    bridge->refreshPropertiesLater();
  });
  // 9.
  QSettings().sync();
}

void ApplicationDelegate::preferencesCancel() { preferences->hide(); }

void ApplicationDelegate::resetColors() {
  preferences->markerColor->setColour(ApplicationValues::markerColor());
  preferences->graphColor1->setColour(ApplicationValues::graphColor1());
  preferences->graphColor2->setColour(ApplicationValues::graphColor2());
  // Undoes unsaved edits in the sheet: the marker and graph colours return to the values in use,
  // and the background to the palette's window colour.
  preferences->backgroundColor->setColour(QApplication::palette().color(QPalette::Window));
}

void ApplicationDelegate::resetPreferences() {
  auto *alert = new QMessageBox(QMessageBox::Warning, ApplicationValues::name(), tr("Reset preferences?"),
                                QMessageBox::NoButton, preferences->isVisible() ? static_cast<QWidget *>(preferences) : window);
  alert->setObjectName(QStringLiteral("resetPreferencesAlert"));
  alert->setInformativeText(tr("Are you sure you would like to reset preferences?"));
  QPushButton *reset = alert->addButton(tr("Reset"), QMessageBox::AcceptRole);
  alert->addButton(QMessageBox::Cancel);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  // Only Reset clears the stored settings and the keyring entry; the token already set in the
  // framework stays for this run.
  connect(reset, &QPushButton::clicked, this, [this] {
    QSettings settings;
    settings.clear();
    settings.sync();
    secrets->remove(TOKEN_KEY);
  });
  alert->open();
}

void ApplicationDelegate::showHelp() { openHelp(QStringLiteral("overview")); }

void ApplicationDelegate::openHelp(const QString &section) {
  const QUrl page = helpURL(section);
  // When no browser starts, the log shows the local path so the user can open the page by hand.
  if (!QDesktopServices::openUrl(page))
    indigo->log(tr("No web browser could be started to show the help; the page is %1")
                    .arg(page.toString(QUrl::PreferLocalFile)),
                MessageColor::orange, false);
}

void ApplicationDelegate::toggleSound(bool on) {
  enableSoundsButton->setChecked(on);
  enableSoundsButton->setImageName(on ? QStringLiteral("SoundOn") : QStringLiteral("SoundOff"));
  // The messages controller checks this setting for each spoken message, so the change takes
  // effect at once.
  QSettings().setValue(QStringLiteral("enableSounds"), on);
}

// Returns true to quit at once. When a device is connected, it shows a window-modal alert and
// returns false. Quit then sets doTerminate and calls requestQuit, which now gets true and
// terminates.
bool ApplicationDelegate::applicationShouldTerminate() {
  if (doTerminate)
    return true;
  std::shared_ptr<Device> connected;
  for (const std::shared_ptr<Device> &device : std::as_const(indigo->devices))
    if (device->connected) {
      connected = device;
      break;
    }
  if (!connected)
    return true;
  auto *alert = new QMessageBox(QMessageBox::Critical, ApplicationValues::name(),
                                QStringLiteral("Are you sure to want to quit ") + ApplicationValues::name(),
                                QMessageBox::NoButton, window);
  alert->setObjectName(QStringLiteral("quitAlert"));
  alert->setInformativeText(connected->name + QStringLiteral(" is in opened!"));
  QPushButton *quit = alert->addButton(tr("Quit"), QMessageBox::AcceptRole);
  quit->setObjectName(QStringLiteral("quitButton"));
  alert->addButton(QMessageBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  connect(quit, &QPushButton::clicked, this, [this] {
    doTerminate = true;
    requestQuit();
  });
  alert->open();
  // Hands the open alert to whatever listens to this signal.
  Q_EMIT quitAlertShown(alert);
  return false;
}

void ApplicationDelegate::requestQuit() {
  if (applicationShouldTerminate())
    terminate();
}

void ApplicationDelegate::applicationWillTerminate() {
  // Saved here and read back by restoreInterface on the next launch.
  QSettings().setValue(QStringLiteral("ToolbarMode"), window->toolbarMode());
  QSettings().sync();
  // No driver is added or started behind the kill.
  indigo->finishStartUp();
  // Stopping a driver program waits for its reader, which may be waiting for the main thread:
  // the main thread keeps serving it meanwhile.
  std::atomic<bool> killed{false};
  INDIGO *bridge = indigo;
  // killed is a local captured by reference; the loop below keeps this frame alive until the
  // background task sets it.
  Dispatch::background([bridge, &killed] {
    bridge->killSubprocesses();
    killed = true;
  });
  // Each call serves events for at most 20 ms, so the flag is checked again regularly.
  while (!killed)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}
