/*
 * Moves the camera preferences between the sheet's controls and QSettings and passes preference
 * changes on to the controllers. loadOwnPreferences fills the sheet, storeOwnPreferences writes it
 * back and applyPreferences makes the stored values take effect. The key list below serves both
 * directions, so a default changed there changes both.
 */
#include "VLAppDelegate.h"

#include "Controller.h"
#include "Dispatch.h"
#include "FloatingPanel.h"
#include "Image.h"
#include "MainWindow.h"
#include "PreferencesSheet.h"

#include <QSettings>

namespace {
// The camera keys with the defaults the reading parts use.
const std::pair<const char *, bool> CAMERA_DEFAULTS[] = {
    {"showStarProfile", false}, {"highlightOverexposure", true}, {"useFahrenheit", false},
    {"encodeFrameType", true},  {"encodeMode", true},            {"encodeDuration", true},
    {"encodeFilter", true},     {"autodownload", false},         {"useMirrorLockup", false},
    {"avoidAF", true},          {"deleteDownloadedImages", true}, {"lockCameraGUI", false}};
}  // namespace

// Every key in the list must have a check box in cameraButtons, because the pointer from value()
// is used without a check. After the sheet is filled, each controller that exists reloads its own
// part.
void VLAppDelegate::loadOwnPreferences() {
  QSettings settings;
  for (const auto &[key, fallback] : CAMERA_DEFAULTS)
    preferences->cameraButtons.value(QLatin1String(key))->setChecked(settings.value(QLatin1String(key), fallback).toBool());
  const int format = preferences->outputFormatPopup->findText(settings.value(QStringLiteral("outputFormat"), QStringLiteral("FITS")).toString());
  // findText gives -1 for a stored format that the popup no longer offers, and that falls back to
  // the first entry.
  preferences->outputFormatPopup->setCurrentIndex(format < 0 ? 0 : format);
  preferences->apertureField->setText(QString::number(settings.value(QStringLiteral("aperture"), 0.08).toDouble()));
  preferences->focalLengthField->setText(QString::number(settings.value(QStringLiteral("focalLength"), 0.5).toDouble()));
  preferences->retainedMemoryField->setValue(settings.value(QStringLiteral("retainedMemory"), 0).toInt());
  for (BaseController *controller : {driversController, servicesController, portsController})
    if (controller)
      controller->reloadPreferences();
}

void VLAppDelegate::storeOwnPreferences() {
  QSettings settings;
  for (const auto &[key, fallback] : CAMERA_DEFAULTS)
    settings.setValue(QLatin1String(key), preferences->cameraButtons.value(QLatin1String(key))->isChecked());
  settings.setValue(QStringLiteral("outputFormat"), preferences->outputFormatPopup->currentText());
  const QString aperture = preferences->apertureField->text().trimmed();
  const QString focalLength = preferences->focalLengthField->text().trimmed();
  // An emptied field stores the default, so clearing the aperture writes 0.08. Other text is read
  // in the C locale, which matches QString::number on loading; text it cannot read stores 0.
  settings.setValue(QStringLiteral("aperture"), aperture.isEmpty() ? 0.08 : QLocale::c().toDouble(aperture));
  settings.setValue(QStringLiteral("focalLength"), focalLength.isEmpty() ? 0.5 : QLocale::c().toDouble(focalLength));
  settings.setValue(QStringLiteral("retainedMemory"), preferences->retainedMemoryField->value());
  settings.sync();
}

void VLAppDelegate::applyPreferences() {
  Image::applyRetainedMemoryPreference();
  // The drivers controller is told on the background queue, with the pointer copied into the
  // closure. The other controllers below are called at once on this thread.
  if (BaseController *drivers = driversController)
    Dispatch::background([drivers] { drivers->preferencesChanged(); });
  for (BaseController *controller : {servicesController, portsController})
    if (controller)
      controller->preferencesChanged();
  // Read from the settings rather than from the sheet, so this uses whatever value was stored
  // before the call.
  window->solverPanel->setHidesOnDeactivate(QSettings().value(QStringLiteral("hidePanels"), true).toBool());
  if (imagerAgentController)
    imagerAgentController->preferencesChanged();
  if (setCrosshair)
    setCrosshair(QSettings().value(QStringLiteral("showCrosshair"), false).toBool());
}
