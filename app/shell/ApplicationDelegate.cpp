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

#include <atomic>

namespace {
// The keyring entry of the framework's master token (kept out of the settings file).
const QString TOKEN_KEY = QStringLiteral("indigoAccessaToken");

QString firstLine(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.readLine()).trimmed();
}
}  // namespace

std::function<void()> ApplicationDelegate::registerImageReaders;

ApplicationDelegate::ApplicationDelegate(INDIGO *indigo, QObject *parent)
    : QObject(parent), indigo(indigo), secrets(new SecretStore(QCoreApplication::applicationName(), this)) {
  terminate = [] { QCoreApplication::quit(); };
  connect(secrets, &SecretStore::keyringUnavailable, this, [this](const QString &reason) {
    this->indigo->log(tr("Desktop keyring not available (%1): the master access token is kept for this run only").arg(reason),
                      MessageColor::orange, false);
  });
}

ApplicationDelegate::~ApplicationDelegate() {
  // The catalogue reader reports found drivers to the controllers deleted here.
  indigo->finishStartUp();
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
  messagesController = logFileURL.isEmpty() ? new MessagesController : new MessagesController(logFileURL);
  MainWindow::setPanelContent(window->logPanel, messagesController->loadView(nullptr));
  messagesController->setIndigo(indigo);

  connect(window, &MainWindow::preferencesRequested, this, &ApplicationDelegate::openPreferences);
  connect(window, &MainWindow::helpRequested, this, &ApplicationDelegate::showHelp);
  connect(window, &MainWindow::soundToggled, this, &ApplicationDelegate::toggleSound);
  window->closeGuard = [this] { return applicationShouldTerminate(); };
  connect(preferences->okButton, &QPushButton::clicked, this, &ApplicationDelegate::preferencesOK);
  connect(preferences->cancelButton, &QPushButton::clicked, this, &ApplicationDelegate::preferencesCancel);
  connect(preferences->resetColorsButton, &QPushButton::clicked, this, &ApplicationDelegate::resetColors);
  connect(preferences->resetPreferencesButton, &QPushButton::clicked, this, &ApplicationDelegate::resetPreferences);
  connect(preferences, &QDialog::rejected, this, &ApplicationDelegate::preferencesCancel);
  window->loadWindow();
}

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
  QUrl url = QUrl::fromLocalFile(dataDirectory() + QStringLiteral("/help/index.html"));
  url.setFragment(section);
  return url;
}

void ApplicationDelegate::applicationDidFinishLaunching() {
  QSettings settings;
  // 1. The download folder defaults to the pictures folder, links resolved.
  if (!settings.contains(QStringLiteral("downloadFolder"))) {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty() || !QDir().mkpath(pictures))
      qFatal("The pictures folder cannot be found");
    settings.setValue(QStringLiteral("downloadFolder"), QFileInfo(pictures).canonicalFilePath());
  }
  // 2. The still-camera driver is always offered.
  settings.setValue(QStringLiteral("load_indigo_ccd_ptp"), true);
  settings.sync();
  // 3. The bridge with a local server and discovery (the server's port comes from the preferences).
  indigo->start(true, true);
  restoreAccessToken();
  // 4. Nothing throttles a background process here, so no activity needs declaring.
  // 5. The start line.
  indigo->log(startLine(), MessageColor::blue, false);
  restoreInterface();
}

void ApplicationDelegate::restoreInterface() {
  QSettings settings;
  // 6. The tool-tip delay is the style's (300 ms).
  // 7. First launch of this version: what is new, then the preferences.
  const QString initialized = QStringLiteral("initialized_") + ApplicationValues::shortVersion();
  if (!settings.value(initialized, false).toBool()) {
    settings.setValue(initialized, true);
    settings.sync();
    QDesktopServices::openUrl(helpURL(QStringLiteral("whats_new")));  // no browser is fine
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

void ApplicationDelegate::restoreAccessToken() {
  QSettings settings;
  // A token left in the settings file by an older version moves to the keyring.
  if (settings.contains(TOKEN_KEY)) {
    const quint64 token = settings.value(TOKEN_KEY).toULongLong();
    settings.remove(TOKEN_KEY);
    indigo_set_master_token(token);
    storeAccessToken(token);
    return;
  }
  secrets->read(TOKEN_KEY, [](bool found, const QString &value) {
    if (found)
      indigo_set_master_token(value.toULongLong());
  });
}

void ApplicationDelegate::storeAccessToken(quint64 token) { secrets->write(TOKEN_KEY, QString::number(token)); }

void ApplicationDelegate::openPreferences() {
  loadOwnPreferences();
  QSettings settings;
  preferences->markerColor->setColour(ApplicationValues::markerColor());
  preferences->graphColor1->setColour(ApplicationValues::graphColor1());
  preferences->graphColor2->setColour(ApplicationValues::graphColor2());
  preferences->backgroundColor->setColour(
      ApplicationValues::readColor(QStringLiteral("backgroundColor"), QApplication::palette().color(QPalette::Window)));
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
  preferences->accessTokenField->setText(QString::number(indigo_get_master_token()));
  preferences->hidePanelsButton->setChecked(settings.value(QStringLiteral("hidePanels"), true).toBool());
  preferences->open();
}

void ApplicationDelegate::preferencesOK() {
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
    settings.setValue(QStringLiteral("indigoPortNumber"),
                      (port.isEmpty() ? preferences->indigoPortNumberField->placeholderText() : port).toInt());
    const QString name = preferences->indigoServiceNameField->text().trimmed();
    settings.setValue(QStringLiteral("indigoServiceName"), name.isEmpty() ? ApplicationValues::name() : name);
    const QString type = preferences->indigoServiceTypeField->text().trimmed();
    settings.setValue(QStringLiteral("indigoServiceType"), type.isEmpty() ? QStringLiteral("_indigo._tcp") : type);
  }
  // 3. Log level and profile.
  settings.setValue(QStringLiteral("indigoLogLevel"), preferences->logLevelPopup->currentIndex());
  indigo_set_log_level(indigo_log_levels(preferences->logLevelPopup->currentIndex()));
  settings.setValue(QStringLiteral("indigoProfile"), preferences->profilePopup->currentIndex());
  // 4. The master token goes to the framework and, as a secret, to the keyring only.
  const qint64 token = preferences->accessTokenField->text().trimmed().toLongLong();
  if (token >= 0) {
    indigo_set_master_token(indigo_token(token));
    storeAccessToken(indigo_get_master_token());
  }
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
  connect(reset, &QPushButton::clicked, this, [this] {
    QSettings settings;
    settings.clear();
    settings.sync();
    secrets->remove(TOKEN_KEY);
  });
  alert->open();
}

void ApplicationDelegate::showHelp() { QDesktopServices::openUrl(helpURL(QStringLiteral("overview"))); }

void ApplicationDelegate::toggleSound(bool on) {
  enableSoundsButton->setChecked(on);
  enableSoundsButton->setImageName(on ? QStringLiteral("SoundOn") : QStringLiteral("SoundOff"));
  QSettings().setValue(QStringLiteral("enableSounds"), on);
}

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
  Q_EMIT quitAlertShown(alert);
  return false;
}

void ApplicationDelegate::requestQuit() {
  if (applicationShouldTerminate())
    terminate();
}

void ApplicationDelegate::applicationWillTerminate() {
  QSettings().setValue(QStringLiteral("ToolbarMode"), window->toolbarMode());
  QSettings().sync();
  // No driver is added or started behind the kill.
  indigo->finishStartUp();
  // Stopping a driver program waits for its reader, which may be waiting for the main thread:
  // the main thread keeps serving it meanwhile.
  std::atomic<bool> killed{false};
  INDIGO *bridge = indigo;
  Dispatch::background([bridge, &killed] {
    bridge->killSubprocesses();
    killed = true;
  });
  while (!killed)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}
