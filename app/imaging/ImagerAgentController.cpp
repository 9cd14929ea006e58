/*
 * Drives the capture panel from one bound imager agent. The INFO property of each imager agent
 * adds it to the agent list. Every property of the bound agent passes through handleUpdate, which
 * fills lists and sliders and sets the enable flags and capture state that updateCaptureControls
 * turns into enabled and pressed widgets. User actions go the other way, as switch, number and
 * text changes sent through indigo(). Exposures, loops, streams and agent processes start here.
 * Images come back through CCD_IMAGE to receiveImage, which may save them and then decodes or
 * stacks them off the main thread for the viewer.
 */
#include "ImagerAgentController.h"

#include "Dispatch.h"
#include "Image.h"
#include "Resources.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <cmath>

using namespace capture;

namespace {

// True when the property name b equals the literal a; handleUpdate and propertyDeleted dispatch on
// it.
bool on(const char *a, const QString &b) { return b == QLatin1String(a); }

// Outlets are QPointers and may be null when the panel was never built or a widget is gone, so
// this helper and the next two ignore null.
void setEnabled(QWidget *widget, bool enabled) {
  if (widget)
    widget->setEnabled(enabled);
}

void setPressed(QAbstractButton *button, bool pressed) {
  if (button && button->isCheckable())
    button->setChecked(pressed);
}

void empty(QComboBox *popUp) {
  if (popUp)
    popUp->clear();
}

// Entries titled with the items' labels carry the item names; every item that is on is selected.
void fillSwitchPopUp(QComboBox *popUp, Property *property) {
  // Each entry's text is the item's description and its data is the item name, which the actions
  // send back. Signals are held while the list is rebuilt. If several items are on, the last one
  // ends up selected; if none is on, the first entry stays current.
  if (!popUp)
    return;
  QSignalBlocker block(popUp);
  popUp->clear();
  for (const QString &name : property->itemNames) {
    SwitchItem *item = property->switchItem(name);
    if (!item)
      continue;
    popUp->addItem(item->description(), name);
    if (item->value())
      popUp->setCurrentIndex(popUp->count() - 1);
  }
}

void fillSlider(QSlider *slider, QLineEdit *field, QDoubleSpinBox *stepper, NumberItem *item) {
  if (!item)
    return;
  // A step of 0 is treated as 1. The slider takes rounded integer bounds, so a minimum of 0.4
  // becomes 0.
  const double increment = item->step() == 0 ? 1 : item->step();
  if (slider) {
    QSignalBlocker block(slider);
    slider->setRange(int(std::lround(item->min())), int(std::lround(item->max())));
    slider->setValue(int(std::lround(item->value())));
  }
  if (stepper) {
    QSignalBlocker block(stepper);
    stepper->setRange(item->min(), item->max());
    stepper->setSingleStep(increment);
    stepper->setValue(item->value());
  }
  if (field) {
    // The field shows the value rounded to the step: 12.3 with step 0.5 gives 24.6, rounded to 25,
    // which shows as 12.5.
    const double shown = std::round(item->value() / increment) * increment; // halves away from zero
    field->setText(QString::number(shown));
  }
}

// Returns a null string when there is no list or nothing is selected, so an empty list adds
// nothing to the prefix.
QString selectedTitle(const QComboBox *popUp) { return popUp && popUp->currentIndex() >= 0 ? popUp->currentText() : QString(); }

} // namespace

const QStringList ImagerAgentController::CELSIUS = {
    QStringLiteral("Off"), QStringLiteral("0"),   QStringLiteral("-5"),  QStringLiteral("-10"), QStringLiteral("-15"),
    QStringLiteral("-20"), QStringLiteral("-25"), QStringLiteral("-30"), QStringLiteral("-35")};
// These line up with CELSIUS entry by entry: 0 °C is 32 °F, −10 °C is 14 °F and −35 °C is −31 °F.
const QStringList ImagerAgentController::FARENHEIT = {
    QStringLiteral("Off"), QStringLiteral("32"),  QStringLiteral("23"),  QStringLiteral("14"), QStringLiteral("5"),
    QStringLiteral("-4"),  QStringLiteral("-13"), QStringLiteral("-22"), QStringLiteral("-31")};
const QList<double> ImagerAgentController::DURATIONS = {0.001, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,   2,
                                                         5,     10,   30,   60,   120, 180, 300, 600, 900};
const QList<double> ImagerAgentController::DELAYS = {0, 0.5, 1, 2, 5, 10, 30, 60, 120, 180, 300, 600, 900};
const QList<double> ImagerAgentController::COUNTS = {1, 5, 10, 15, 20, 30, 50, 100};

ImagerAgentController::ImagerAgentController(QObject *parent) : QObject(parent) {}

// The title of the local agent's entry: the last dot-separated part of the organization domain
// ("a.b" gives "b"), or the application name when no domain is set.
QString ImagerAgentController::applicationTitle() {
  const QString domain = QCoreApplication::organizationDomain();
  if (!domain.isEmpty())
    return domain.section(QLatin1Char('.'), -1);
  return QCoreApplication::applicationName();
}

// Seconds with millisecond resolution; the frame-rate figure is measured against it.
double ImagerAgentController::now() const { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

// Null when no agent is bound or the agent has no such property. The pointer belongs to the
// agent's property table.
Property *ImagerAgentController::agentProperty(const char *name) const {
  if (!agent)
    return nullptr;
  auto found = agent->properties.constFind(QLatin1String(name));
  return found == agent->properties.constEnd() ? nullptr : found->get();
}

QString ImagerAgentController::downloadFolder() const {
  // When no folder is stored, the default "." is the process's working directory.
  return QSettings().value(QStringLiteral("downloadFolder"), QStringLiteral(".")).toString();
}

// ---- Framework events ----

void ImagerAgentController::driverFound(Driver *driver) {
  // Loads the imager agent driver only when it is not loaded yet.
  if (driver->name == QLatin1String("indigo_agent_imager") && !driver->state)
    indigo()->load(driver);
}

void ImagerAgentController::applyCameraPolicies(Property *property) {
  const QString &name = property->name;
  // The camera clock is set for a HOST_TIME property of any device, before the check for the bound
  // agent.
  if (name == QLatin1String("HOST_TIME")) {
    indigo()->changeTexts(property, {{QStringLiteral("TIME"), hostTimeText(QDateTime::currentDateTime())}});
    return;
  }
  if (property->device != agent)
    return;
  QSettings settings;
  // Sends the "yes" or "no" item, as chosen by a boolean in settings; the fallback is the value
  // used when the key was never stored.
  auto lockSwitch = [&](const char *key, bool fallback, const char *yes, const char *no) {
    indigo()->changeSwitch(property, QLatin1String(settings.value(QLatin1String(key), fallback).toBool() ? yes : no),
                           true);
  };
  if (name == QLatin1String("DSLR_LOCK"))
    lockSwitch("lockCameraGUI", false, "LOCK", "UNLOCK");
  else if (name == QLatin1String("DSLR_MIRROR_LOCKUP"))
    lockSwitch("useMirrorLockup", false, "LOCK", "UNLOCK");
  else if (name == QLatin1String("DSLR_AVOID_AF"))
    lockSwitch("avoidAF", true, "ON", "OFF");
  else if (name == QLatin1String("DSLR_DELETE_IMAGE"))
    lockSwitch("deleteDownloadedImages", true, "ON", "OFF");
}

void ImagerAgentController::propertyDefined(Property *property) {
  const QString &deviceName = property->device->name;
  // The local agent is added, selected and bound at once, without clearing the panel. Remote
  // agents are only added, titled by their server. Only the INFO property is used here.
  if (property->name == QLatin1String("INFO") && deviceName.startsWith(QLatin1String("Imager Agent")) && agentPopUp) {
    if (deviceName == QLatin1String("Imager Agent")) {
      {
        QSignalBlocker block(agentPopUp);
        agentPopUp->addItem(applicationTitle(), deviceName);
        agentPopUp->setCurrentIndex(agentPopUp->count() - 1);
      }
      agent = property->device;
      refreshFromAgent();
    } else {
      QSignalBlocker block(agentPopUp);
      agentPopUp->addItem(deviceName.startsWith(QLatin1String("Imager Agent @")) ? property->device->displayServerName()
                                                                                 : deviceName,
                          deviceName);
    }
    return;
  }
  // These properties carry settings pushed to the camera rather than shown on the panel, so
  // handleUpdate never sees them at definition.
  static const QStringList policies = {QStringLiteral("HOST_TIME"), QStringLiteral("DSLR_LOCK"),
                                       QStringLiteral("DSLR_MIRROR_LOCKUP"), QStringLiteral("DSLR_AVOID_AF"),
                                       QStringLiteral("DSLR_DELETE_IMAGE")};
  if (policies.contains(property->name)) {
    applyCameraPolicies(property);
    return;
  }
  handleUpdate(property);
}

void ImagerAgentController::propertyUpdated(Property *property) { handleUpdate(property); }

void ImagerAgentController::refreshFromAgent() {
  if (!agent)
    return;
  // Replays every property of the newly bound agent so that each control reflects it.
  const auto properties = agent->properties; // the handlers may send requests, never change the table
  for (const auto &property : properties)
    handleUpdate(property.get());
}

void ImagerAgentController::agentAction() {
  if (!agentPopUp || agentPopUp->currentIndex() < 0)
    return;
  std::shared_ptr<Device> device = indigo()->devices.value(agentPopUp->currentData().toString());
  // Choosing the agent that is already bound does nothing.
  if (!device || device == agent)
    return;
  bind(device, agentPopUp->currentText());
}

void ImagerAgentController::bind(const std::shared_ptr<Device> &device, const QString &title) {
  // The previous agent stops sending images before the switch, since receiveImage turns image
  // delivery on for whichever agent it serves.
  if (Property *image = agentProperty("CCD_IMAGE"); image && image->blobEnabled)
    indigo()->enableBLOB(image, false);
  indigo()->log(QLatin1Char('\'') + title + QStringLiteral("' selected"));
  agent = device;
  if (agent->isControlling)
    indigo()->log(QStringLiteral("Agent is controlling another agents"));
  if (agent->isControlled)
    indigo()->log(QStringLiteral("Agent is controlled by another agent"));
  clearPanel();
  // The prefix is read from the same per-agent key that imagePrefixAction writes, defaulting to
  // "IMG".
  if (imagePrefixField)
    imagePrefixField->setText(
        QSettings().value(QStringLiteral("imagePrefix (") + agent->name, QStringLiteral("IMG")).toString());
  refreshFromAgent();
}

void ImagerAgentController::setBattery(const BatteryIcon &icon, bool enabled) {
  if (!batteryLevelImage)
    return;
  // An invalid tint draws the icon in the label's text colour. If no icon exists under that name,
  // the name itself is shown as text. The image and tint are also kept as label properties.
  const QColor colour = icon.tint.isValid() ? icon.tint : batteryLevelImage->palette().color(QPalette::WindowText);
  const QPixmap picture = Icons::tinted(icon.image, colour, 22);
  if (picture.isNull())
    batteryLevelImage->setText(icon.image);
  else
    batteryLevelImage->setPixmap(picture);
  batteryLevelImage->setProperty("image", icon.image);
  batteryLevelImage->setProperty("tint", icon.tint);
  batteryLevelImage->setStyleSheet(icon.tint.isValid() ? QStringLiteral("color: %1").arg(icon.tint.name()) : QString());
  batteryLevelImage->setEnabled(enabled);
}

void ImagerAgentController::clearPanel() {
  for (QComboBox *popUp : {relatedMountAgentPopUp.data(), relatedGuiderAgentPopUp.data(), cameraPopUp.data()}) {
    empty(popUp);
    setEnabled(popUp, false);
  }
  setEnabled(setupButton, false);
  empty(frameTypePopUp);
  empty(modePopUp);
  setEnabled(coolerCombo, false);
  // Every control flag except zoom returns to false. updateCaptureControls then disables the
  // controls those flags govern.
  enableExposureControls = enableFrameType = enableMode = enableGain = enableOffset = enableGamma = enableProgramm =
      enableCompression = enableCaptureMode = enableISO = enableAperture = enableShutter =
          enableExposureCompensation = enableWhiteBalance = enableBatch = false;
  enableZoom = true;
  setBattery({QStringLiteral("Bat0"), QColor()}, false);
  updateCaptureControls();
  for (QComboBox *popUp : {wheelPopUp.data(), auxShutterPopUp.data(), focuserPopUp.data(), rotatorPopUp.data()}) {
    empty(popUp);
    setEnabled(popUp, false);
  }
  for (QComboBox *popUp : {filterPopUp.data(), programPopUp.data(), compressionPopUp.data(), captureModePopUp.data(),
                           isoPopUp.data(), aperturePopUp.data(), shutterPopUp.data(), exposureCompensationPopUp.data(),
                           whiteBalancePopUp.data()})
    empty(popUp);
  for (QLabel *text : {isoText.data(), apertureText.data(), shutterText.data()})
    if (text)
      text->setText(QStringLiteral("-"));
  enableWheelControls = enableFocuserControls = enableAutofocus = false;
  setEnabled(filterPopUp, false); // the wheel controls follow enableWheelControls
  if (viewer)
    viewer->clearSelection();
}

void ImagerAgentController::fillDeviceList(QComboBox *popUp, Property *property) {
  if (!popUp)
    return;
  fillSwitchPopUp(popUp, property);
  // A list is enabled only when it has entries. An alert state selects the first entry and logs
  // the failure.
  popUp->setEnabled(popUp->count() > 0);
  if (property->state() == INDIGO_ALERT_STATE) {
    popUp->setCurrentIndex(0);
    indigo()->logError(QStringLiteral("Failed to connect"));
  }
}

void ImagerAgentController::handleUpdate(Property *property) {
  // Only live properties of the bound agent count; everything else is ignored.
  if (!agent || property->device != agent || property->removed)
    return;
  const QString &n = property->name;
  const bool writable = !property->readOnly();
  // A control that depends on a property is enabled exactly when the agent lets that property be
  // set.
  auto flag = [&](bool &enable) {
    enable = writable;
    updateCaptureControls();
  };
  if (on("FILTER_CCD_LIST", n)) {
    fillDeviceList(cameraPopUp, property);
  } else if (on("FILTER_WHEEL_LIST", n)) {
    fillDeviceList(wheelPopUp, property);
  } else if (on("FILTER_AUX_1_LIST", n)) {
    fillDeviceList(auxShutterPopUp, property);
  } else if (on("FILTER_ROTATOR_LIST", n)) {
    fillDeviceList(rotatorPopUp, property);
  } else if (on("FILTER_FOCUSER_LIST", n)) {
    fillDeviceList(focuserPopUp, property);
  } else if (on("CCD_STREAMING", n)) {
    // A streaming property also makes exposures usable. While it is busy, a capture counts as
    // running.
    enableExposureControls = enableStreaming = true;
    captureInProgress = property->state() == INDIGO_BUSY_STATE;
    updateCaptureControls();
  } else if (on("CCD_FRAME_TYPE", n)) {
    fillSwitchPopUp(frameTypePopUp, property);
    flag(enableFrameType);
  } else if (on("CCD_MODE", n)) {
    fillSwitchPopUp(modePopUp, property);
    flag(enableMode);
  } else if (on("CCD_COOLER", n)) {
    setEnabled(coolerCombo, true);
  } else if (on("CCD_OFFSET", n)) {
    fillSlider(offsetSlider, offsetField, offsetStepper, property->numberItem(QStringLiteral("OFFSET")));
    flag(enableOffset);
  } else if (on("CCD_GAIN", n)) {
    fillSlider(gainSlider, gainField, gainStepper, property->numberItem(QStringLiteral("GAIN")));
    flag(enableGain);
  } else if (on("CCD_GAMMA", n)) {
    fillSlider(gammaSlider, gammaField, gammaStepper, property->numberItem(QStringLiteral("GAMMA")));
    flag(enableGamma);
  } else if (on("CCD_LENS", n)) {
    NumberItem *aperture = property->numberItem(QStringLiteral("APERTURE"));
    NumberItem *focal = property->numberItem(QStringLiteral("FOCAL_LENGTH"));
    // Both items are needed. Stored defaults are 0.08 m aperture and 0.5 m focal length. If the
    // camera reports aperture 0 and focal length 135 cm, the preference becomes 1.35 m and
    // APERTURE 8 is sent.
    if (!aperture || !focal)
      return;
    QSettings settings;
    LensSync sync = syncLens(aperture->value(), focal->value(), settings.value(QStringLiteral("aperture"), 0.08).toDouble(),
                             settings.value(QStringLiteral("focalLength"), 0.5).toDouble());
    if (sync.aperture)
      settings.setValue(QStringLiteral("aperture"), *sync.aperture);
    if (sync.focalLength)
      settings.setValue(QStringLiteral("focalLength"), *sync.focalLength);
    if (!sync.send.isEmpty())
      indigo()->changeNumbers(property, sync.send);
  } else if (on("DSLR_PROGRAM", n) || on("DSLR_COMPRESSION", n) || on("DSLR_CAPTURE_MODE", n) ||
             on("DSLR_EXPOSURE_COMPENSATION", n) || on("DSLR_WHITE_BALANCE", n)) {
    struct Target {
      const char *name;
      QComboBox *popUp;
      bool *enable;
    };
    // Exactly one entry matches the name, so a single list is filled and its flag set.
    for (const Target &t : {Target{"DSLR_PROGRAM", programPopUp, &enableProgramm},
                            Target{"DSLR_COMPRESSION", compressionPopUp, &enableCompression},
                            Target{"DSLR_CAPTURE_MODE", captureModePopUp, &enableCaptureMode},
                            Target{"DSLR_EXPOSURE_COMPENSATION", exposureCompensationPopUp, &enableExposureCompensation},
                            Target{"DSLR_WHITE_BALANCE", whiteBalancePopUp, &enableWhiteBalance}})
      if (on(t.name, n)) {
        fillSwitchPopUp(t.popUp, property);
        flag(*t.enable);
      }
  } else if (on("DSLR_ISO", n) || on("DSLR_APERTURE", n) || on("DSLR_SHUTTER", n)) {
    QComboBox *popUp = on("DSLR_ISO", n) ? isoPopUp : on("DSLR_APERTURE", n) ? aperturePopUp : shutterPopUp;
    QLabel *text = on("DSLR_ISO", n) ? isoText : on("DSLR_APERTURE", n) ? apertureText : shutterText;
    QSpinBox *stepper = on("DSLR_ISO", n) ? isoStepper : on("DSLR_APERTURE", n) ? apertureStepper : shutterStepper;
    bool &enable = on("DSLR_ISO", n) ? enableISO : on("DSLR_APERTURE", n) ? enableAperture : enableShutter;
    const QStringList &names = property->itemNames;
    // A camera that offers only "-", a value and "+" gets the label and stepper, showing the
    // middle item's description; any other camera gets the list.
    const bool threeStep = names.size() == 3 && names[0] == QLatin1String("-") && names[2] == QLatin1String("+");
    if (popUp)
      popUp->setHidden(threeStep);
    if (text)
      text->setHidden(!threeStep);
    if (stepper)
      stepper->setHidden(!threeStep);
    if (threeStep) {
      if (text && property->items.value(names[1]))
        text->setText(property->items.value(names[1])->description());
    } else {
      fillSwitchPopUp(popUp, property);
    }
    flag(enable);
  } else if (on("DSLR_ZOOM_PREVIEW", n)) {
    enableZoom = true;
    updateCaptureControls();
  } else if (on("DSLR_BATTERY_LEVEL", n)) {
    if (property->itemNames.isEmpty())
      return;
    // The first item is the level. If it is missing, the level counts as 0, which gives the red
    // "Bat0".
    NumberItem *level = property->numberItem(property->itemNames.first());
    setBattery(batteryIcon(level ? level->value() : 0), true);
  } else if (on("CCD_INFO", n)) {
    if (NumberItem *w = property->numberItem(QStringLiteral("WIDTH")))
      ccdWidth = int(w->value());
    if (NumberItem *h = property->numberItem(QStringLiteral("HEIGHT")))
      ccdHeight = int(h->value());
    if (NumberItem *pixel = property->numberItem(QStringLiteral("PIXEL_SIZE")))
      QSettings().setValue(QStringLiteral("pixelSize"), pixel->value());
  } else if (on("CCD_FRAME", n)) {
    auto read = [&](const char *item, int &field) {
      if (NumberItem *number = property->numberItem(QLatin1String(item)))
        field = int(number->value());
    };
    read("LEFT", frameLeft);
    read("TOP", frameTop);
    read("WIDTH", frameWidth);
    read("HEIGHT", frameHeight);
  } else if (on("CCD_BIN", n)) {
    if (NumberItem *h = property->numberItem(QStringLiteral("HORIZONTAL")))
      horizontalBin = std::max(1, int(h->value()));
    if (NumberItem *v = property->numberItem(QStringLiteral("VERTICAL")))
      verticalBin = std::max(1, int(v->value()));
    QSettings().setValue(QStringLiteral("binning"), horizontalBin);
  } else if (on("CCD_IMAGE_FORMAT", n)) {
    SwitchItem *jpeg = property->switchItem(QStringLiteral("JPEG"));
    SwitchItem *jpegAvi = property->switchItem(QStringLiteral("JPEG_AVI"));
    if (!viewer)
      return;
    // The JPEG formats lock the viewer's stretch and remember whether automatic stretch was on.
    // Any other format unlocks the stretch and turns automatic stretch back on if it had been on.
    if ((jpeg && jpeg->value()) || (jpegAvi && jpegAvi->value())) {
      viewer->setLockedStretch(true);
      savedAutostretch = viewer->automaticStretch();
    } else {
      viewer->setLockedStretch(false);
      if (savedAutostretch)
        viewer->setAutomaticStretch(true);
      savedAutostretch = false;
    }
  } else if (on("CCD_JPEG_SETTINGS", n)) {
    // A JPEG run shows the camera's own levels on the locked sliders.
    NumberItem *black = property->numberItem(QStringLiteral("BLACK"));
    NumberItem *white = property->numberItem(QStringLiteral("WHITE"));
    if (viewer && viewer->lockedStretch() && black && white)
      viewer->showJpegLevels(int(black->value()), int(white->value()));
  } else if (on("AGENT_WHEEL_FILTER", n)) {
    fillSwitchPopUp(filterPopUp, property);
    // The filter list is usable only while the wheel property can be set and is in OK state, not
    // while it is busy.
    enableWheelControls = writable && property->state() == INDIGO_OK_STATE;
    setEnabled(filterPopUp, enableWheelControls);
  } else if (on("FILTER_RELATED_AGENT_LIST", n)) {
    updateRelatedAgents(property);
  } else if (on("CCD_EXPOSURE", n)) {
    enableExposureControls = true;
    captureInProgress = property->state() == INDIGO_BUSY_STATE;
    // This is how the preview loop continues: each exposure that finishes in OK state requests the
    // next one, using the duration the combo shows at that moment.
    if (property->state() == INDIGO_OK_STATE && repeatCapture)
      requestExposure(comboNumber());
    if (NumberItem *exposure = property->numberItem(QStringLiteral("EXPOSURE"))) {
      if (imagerProgressIndicator) {
        // An empty range would draw as a busy bar; no exposure reads as an empty one.
        imagerProgressIndicator->setRange(0, std::max(1, int(std::lround(exposure->target() * 1000))));
        imagerProgressIndicator->setValue(int(std::lround((exposure->target() - exposure->value()) * 1000)));
      }
      if (imagerProgressField)
        imagerProgressField->setText(QString::number(exposure->value(), 'f', 1));
      if (imagerStateImage)
        imagerStateImage->setProperty("state", int(property->state()));
    }
    updateCaptureControls();
  } else if (on("CCD_IMAGE", n)) {
    receiveImage(property);
  } else if (on("AGENT_IMAGER_BATCH", n)) {
    auto show = [&](QComboBox *combo, const char *item) {
      if (NumberItem *number = property->numberItem(QLatin1String(item)); number && combo)
        combo->setCurrentText(QString::number(number->target()));
    };
    // The combos show the agent's targets, which replace any text not yet sent.
    show(exposureCombo, "EXPOSURE");
    show(delayCombo, "DELAY");
    show(countCombo, "COUNT");
    enableBatch = true;
    updateCaptureControls();
  } else if (on("AGENT_START_PROCESS", n)) {
    processInProgress = property->state() == INDIGO_BUSY_STATE;
    // When a process ends, a finished autofocus clears only its own flag. Otherwise, for a remote
    // agent, the prefix is composed again from the panel.
    if (!processInProgress) {
      if (autofocusInProgress)
        autofocusInProgress = false;
      else if (agent->name.contains(QLatin1Char('@')))
        composePrefix(); // downloading the stored files comes with the download panel
    }
    updateCaptureControls();
  } else if (on("AGENT_PAUSE_PROCESS", n)) {
    // The pause button's pressed state follows the pause property being busy.
    setPressed(pauseResumeButton, property->state() == INDIGO_BUSY_STATE);
  } else if (on("AGENT_ABORT_PROCESS", n)) {
    // While the preview loop runs, an abort update leaves the controls as they are.
    if (!repeatCapture)
      updateCaptureControls();
  } else if (on("AGENT_IMAGER_STATS", n)) {
    showStatistics(property);
  } else if (on("AGENT_IMAGER_DOWNLOAD_FILES", n)) {
    updateCaptureControls();
  }
}

void ImagerAgentController::propertyDeleted(Property *property) {
  const QString &n = property->name;
  if (n == QLatin1String("INFO") && property->device->name.startsWith(QLatin1String("Imager Agent"))) {
    if (!agentPopUp)
      return;
    const int index = agentPopUp->findData(property->device->name);
    // Checked before the entry is removed. When the bound agent goes, the first remaining agent is
    // bound, or the panel is cleared if none is left. agent is reset first, so bind finds no old
    // image property on the departed device.
    const bool bound = agent && agent->name == property->device->name;
    if (index >= 0)
      agentPopUp->removeItem(index);
    if (bound) {
      agent.reset();
      if (agentPopUp->count() > 0) {
        agentPopUp->setCurrentIndex(0);
        if (std::shared_ptr<Device> next = indigo()->devices.value(agentPopUp->itemData(0).toString()))
          bind(next, agentPopUp->itemText(0));
      } else {
        clearPanel();
      }
    }
    return;
  }
  if (!agent || property->device != agent)
    return;
  if (on("CCD_EXPOSURE", n)) {
    // Losing the exposure property releases the loop and zoom buttons, and disables exposure
    // controls until it returns.
    setPressed(startExposurePreviewButton, false);
    setPressed(setZoomButton, false);
    enableExposureControls = false;
  } else if (on("CCD_STREAMING", n)) {
    enableStreaming = false;
  } else if (on("CCD_FRAME_TYPE", n)) {
    empty(frameTypePopUp);
    enableFrameType = false;
  } else if (on("CCD_MODE", n)) {
    empty(modePopUp);
    enableMode = false;
  } else if (on("CCD_COOLER", n)) {
    setEnabled(coolerCombo, false);
  } else if (on("CCD_GAIN", n)) {
    enableGain = false;
  } else if (on("CCD_OFFSET", n)) {
    enableOffset = false;
  } else if (on("CCD_GAMMA", n)) {
    enableGamma = false;
  } else if (on("DSLR_PROGRAM", n)) {
    enableProgramm = false;
  } else if (on("DSLR_COMPRESSION", n)) {
    enableCompression = false;
  } else if (on("DSLR_CAPTURE_MODE", n)) {
    enableCaptureMode = false;
  } else if (on("DSLR_EXPOSURE_COMPENSATION", n)) {
    enableExposureCompensation = false;
    empty(exposureCompensationPopUp);
  } else if (on("DSLR_WHITE_BALANCE", n)) {
    enableWhiteBalance = false;
    empty(whiteBalancePopUp);
  } else if (on("DSLR_ISO", n) || on("DSLR_APERTURE", n) || on("DSLR_SHUTTER", n)) {
    const bool iso = on("DSLR_ISO", n), aperture = on("DSLR_APERTURE", n);
    (iso ? enableISO : aperture ? enableAperture : enableShutter) = false;
    empty(iso ? isoPopUp : aperture ? aperturePopUp : shutterPopUp);
    if (QLabel *text = iso ? isoText : aperture ? apertureText : shutterText)
      text->setText(QStringLiteral("-"));
  } else if (on("DSLR_ZOOM_PREVIEW", n)) {
    enableZoom = false;
    setPressed(setZoomButton, false);
  } else if (on("DSLR_BATTERY_LEVEL", n)) {
    setBattery({QStringLiteral("Bat0"), QColor()}, false);
  } else if (on("AGENT_IMAGER_BATCH", n)) {
    enableBatch = false;
  } else if (on("AGENT_WHEEL_FILTER", n)) {
    empty(filterPopUp);
    enableWheelControls = false;
  } else if (on("AGENT_IMAGER_FOCUS", n)) {
    enableFocuserControls = enableAutofocus = false;
  } else if (on("FOCUSER_STEPS", n)) {
    enableFocuserControls = false;
  } else if (on("ROTATOR_POSITION", n)) {
    empty(rotatorPopUp);
    enableRotatorControls = false;
  } else if (on("AGENT_START_PROCESS", n)) {
    setEnabled(startExposurePreviewButton, false);
  } else if (on("AGENT_IMAGER_SELECTION", n) || on("AGENT_GUIDER_SELECTION", n)) {
    if (viewer)
      viewer->clearSelection();
  }
  // Every deletion of the bound agent's properties ends with the controls recomputed from the
  // flags.
  updateCaptureControls();
}

void ImagerAgentController::preferencesChanged() {
  if (agent) {
    // Preferences are pushed to the camera again: the lock switches, and the stored lens values
    // converted from metres to centimetres.
    for (const char *name : {"DSLR_LOCK", "DSLR_MIRROR_LOCKUP", "DSLR_AVOID_AF", "DSLR_DELETE_IMAGE"})
      if (Property *property = agentProperty(name))
        applyCameraPolicies(property);
    if (Property *lens = agentProperty("CCD_LENS")) {
      QSettings settings;
      indigo()->changeNumbers(lens, {{QStringLiteral("APERTURE"), settings.value(QStringLiteral("aperture"), 0.08).toDouble() * 100},
                                     {QStringLiteral("FOCAL_LENGTH"), settings.value(QStringLiteral("focalLength"), 0.5).toDouble() * 100}});
    }
  }
  if (coolerCombo) {
    // Refilling with the current unit replaces the previous entries.
    coolerCombo->clear();
    coolerCombo->addItems(QSettings().value(QStringLiteral("useFahrenheit"), false).toBool() ? FARENHEIT : CELSIUS);
  }
  // The titles of remote agents are recomputed; the local agent keeps its title.
  if (agentPopUp)
    for (int i = 0; i < agentPopUp->count(); ++i)
      if (auto device = indigo()->devices.value(agentPopUp->itemData(i).toString());
          device && device->name != QLatin1String("Imager Agent"))
        agentPopUp->setItemText(i, device->displayServerName());
  if (Property *related = agentProperty("FILTER_RELATED_AGENT_LIST"))
    updateRelatedAgents(related);
}

void ImagerAgentController::updateRelatedAgents(Property *property) {
  // A remote agent's labels get its server suffix unless they already name a server.
  const bool remote = agent->name.contains(QLatin1Char('@'));
  for (QComboBox *popUp : {relatedMountAgentPopUp.data(), relatedGuiderAgentPopUp.data()})
    if (popUp) {
      QSignalBlocker block(popUp);
      popUp->clear();
      // Each list starts with an entry that has no data. sendRelatedChoice skips it, so choosing
      // it turns every agent of that list off.
      popUp->addItem(popUp == relatedMountAgentPopUp ? QStringLiteral("No mount agent") : QStringLiteral("No guider agent"));
    }
  relatedImagerAgents.clear();
  for (const QString &name : property->itemNames) {
    SwitchItem *item = property->switchItem(name);
    if (!item)
      continue;
    QString label = item->description();
    if (remote && !label.contains(QLatin1Char('@')))
      label += agent->serverSuffix();
    QString title = label;
    if (const int at = label.indexOf(QLatin1Char('@')); at >= 0)
      title = Device(label).displayServerName();
    QComboBox *target = nullptr;
    // Guider agents are listed only for an agent that is not controlled. Imager agents are
    // collected for the sync button instead of a list.
    if (name.startsWith(QLatin1String("Mount Agent")))
      target = relatedMountAgentPopUp;
    else if (name.startsWith(QLatin1String("Guider Agent")) && !agent->isControlled)
      target = relatedGuiderAgentPopUp;
    else if (name.startsWith(QLatin1String("Imager Agent")))
      relatedImagerAgents.append(item);
    if (target) {
      QSignalBlocker block(target);
      target->addItem(title, name);
      if (item->value())
        target->setCurrentIndex(target->count() - 1);
    }
  }
  updateCaptureControls();
  setEnabled(relatedMountAgentPopUp, true);
  setEnabled(relatedGuiderAgentPopUp, true);
  // Runs only while nothing is chosen (the first entry or no selection). It prefers the entry
  // titled with the given name; otherwise it takes the entry titled like the current agent. A
  // match is selected and sent at once.
  auto choose = [&](QComboBox *popUp, const QString &companion, void (ImagerAgentController::*send)()) {
    if (!popUp || popUp->currentIndex() > 0)
      return;
    int index = popUp->findText(companion);
    if (index <= 0 && popUp->count() > 1 && agentPopUp)
      index = popUp->findText(agentPopUp->currentText());
    if (index > 0) {
      popUp->setCurrentIndex(index);
      (this->*send)();
    }
  };
  choose(relatedMountAgentPopUp, QStringLiteral("Montaver"), &ImagerAgentController::mountAgentAction);
  if (!agent->isControlled)
    choose(relatedGuiderAgentPopUp, QStringLiteral("Brisolen"), &ImagerAgentController::guiderAgentAction);
}

// ---- Selections ----

void ImagerAgentController::selectDevice(QComboBox *popUp, const char *property) {
  // Sends the item named in the selected entry's data as on.
  Property *list = agentProperty(property);
  if (!popUp || !list || popUp->currentIndex() < 0)
    return;
  indigo()->log(QLatin1Char('\'') + popUp->currentText() + QStringLiteral("' selected"));
  indigo()->changeSwitch(list, popUp->currentData().toString(), true);
}

void ImagerAgentController::cameraAction() { selectDevice(cameraPopUp, "FILTER_CCD_LIST"); }
void ImagerAgentController::auxShutterAction() { selectDevice(auxShutterPopUp, "FILTER_AUX_1_LIST"); }
void ImagerAgentController::wheelAction() { selectDevice(wheelPopUp, "FILTER_WHEEL_LIST"); }
void ImagerAgentController::focuserAction() { selectDevice(focuserPopUp, "FILTER_FOCUSER_LIST"); }
void ImagerAgentController::rotatorAction() { selectDevice(rotatorPopUp, "FILTER_ROTATOR_LIST"); }

void ImagerAgentController::frameTypeAction() {
  if (Property *p = agentProperty("CCD_FRAME_TYPE"); p && frameTypePopUp)
    indigo()->changeSwitch(p, frameTypePopUp->currentData().toString(), true);
}
void ImagerAgentController::modeAction() {
  if (Property *p = agentProperty("CCD_MODE"); p && modePopUp)
    indigo()->changeSwitch(p, modePopUp->currentData().toString(), true);
}
void ImagerAgentController::filterAction() {
  if (Property *p = agentProperty("AGENT_WHEEL_FILTER"); p && filterPopUp)
    indigo()->changeSwitch(p, filterPopUp->currentData().toString(), true);
}

// Every entry that carries an agent is sent: on for the selection, off for the others.
static void sendRelatedChoice(INDIGO *bridge, Property *list, QComboBox *popUp) {
  if (!list || !popUp)
    return;
  // With entries "none", A and B and B selected, this sends A off and B on.
  QMap<QString, bool> values;
  for (int i = 0; i < popUp->count(); ++i)
    if (QString name = popUp->itemData(i).toString(); !name.isEmpty())
      values.insert(name, i == popUp->currentIndex());
  bridge->changeSwitches(list, values);
}

void ImagerAgentController::mountAgentAction() {
  sendRelatedChoice(indigo(), agentProperty("FILTER_RELATED_AGENT_LIST"), relatedMountAgentPopUp);
}

void ImagerAgentController::guiderAgentAction() {
  sendRelatedChoice(indigo(), agentProperty("FILTER_RELATED_AGENT_LIST"), relatedGuiderAgentPopUp);
}

void ImagerAgentController::imagePrefixAction() {
  // The key is per agent name, with "-" when no agent is bound.
  if (imagePrefixField)
    QSettings().setValue(QStringLiteral("imagePrefix (") + (agent ? agent->name : QStringLiteral("-")),
                         imagePrefixField->text());
}

// Maps each batch combo to its item name in AGENT_IMAGER_BATCH; any other combo gives null.
const char *ImagerAgentController::batchItem(const QComboBox *combo) const {
  if (!combo)
    return nullptr;
  if (combo == exposureCombo)
    return "EXPOSURE";
  if (combo == delayCombo)
    return "DELAY";
  if (combo == countCombo)
    return "COUNT";
  return nullptr;
}

void ImagerAgentController::numberFieldAction(QComboBox *combo) {
  const char *item = batchItem(combo);
  Property *batch = agentProperty("AGENT_IMAGER_BATCH");
  if (!item || !batch)
    return;
  NumberItem *current = batch->numberItem(QLatin1String(item));
  bool ok = false;
  // Text such as "abc" or "inf" is refused, and the field goes back to the agent's target.
  const double value = combo->currentText().trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) {
    // Not a number: the field shows the agent's setting again.
    if (current)
      combo->setCurrentText(QString::number(current->target()));
    return;
  }
  if (current && current->target() == value && current->value() == value)
    return; // the signals of one edit may arrive twice
  indigo()->changeNumbers(batch, {{QLatin1String(item), value}});
}

// Before a process starts, sends each combo value that differs from the agent's target, all in one
// change.
void ImagerAgentController::sendBatchSettings() {
  Property *batch = agentProperty("AGENT_IMAGER_BATCH");
  if (!batch)
    return;
  QMap<QString, double> changed;
  for (QComboBox *combo : {exposureCombo.data(), delayCombo.data(), countCombo.data()}) {
    const char *item = batchItem(combo);
    NumberItem *current = item ? batch->numberItem(QLatin1String(item)) : nullptr;
    bool ok = false;
    const double value = combo ? combo->currentText().trimmed().toDouble(&ok) : 0;
    if (current && ok && std::isfinite(value) && current->target() != value)
      changed.insert(QLatin1String(item), value);
  }
  if (!changed.isEmpty())
    indigo()->changeNumbers(batch, changed);
}

// ---- Enabling ----

// Read from the agent's shutter and program values, never from the controls: the busy state
// disables the shutter list, and a disabled list must not turn a timed shutter into bulb.
bool ImagerAgentController::isBulbExposure() const {
  // The comparison ignores case.
  auto bulb = [](const QString &text) { return text.compare(QLatin1String("bulb"), Qt::CaseInsensitive) == 0; };
  // The label of the item that is on (the last one, as the lists show it).
  auto chosen = [](Property *property) {
    QString label;
    for (const QString &name : property->itemNames)
      if (SwitchItem *item = property->switchItem(name); item && item->value())
        label = item->description();
    return label;
  };
  Property *shutter = agentProperty("DSLR_SHUTTER");
  if (!shutter || shutter->removed || shutter->itemNames.isEmpty())
    return true; // no shutter speed: the application times every exposure
  const QStringList &names = shutter->itemNames;
  const bool threeStep = names.size() == 3 && names[0] == QLatin1String("-") && names[2] == QLatin1String("+");
  // For a three-step shutter the middle item is the current speed. Otherwise the chosen entry
  // decides, and after it the program.
  if (threeStep) {
    if (SwitchItem *middle = shutter->switchItem(names[1]); middle && bulb(middle->description()))
      return true;
  } else if (bulb(chosen(shutter))) {
    return true;
  }
  Property *program = agentProperty("DSLR_PROGRAM");
  return program && !program->removed && bulb(chosen(program));
}

void ImagerAgentController::updateCaptureControls() {
  // Busy covers a running capture, a preview loop, a running process or an agent without
  // exposures. While busy, only stop, pause (during a process), zoom and stop stream (during
  // streaming) stay usable.
  const bool busy = captureInProgress || repeatCapture || processInProgress || !enableExposureControls;
  const QList<QWidget *> captureControls = {
      getExposurePreviewButton, startExposurePreviewButton, setFrameButton, recordExposureBatchButton,
      startSequenceButton, startStreamingPreviewButton, recordStreamingBatchButton, downloadButton,
      frameTypePopUp, modePopUp, gainSlider, gainStepper, offsetSlider, offsetStepper, gammaSlider, gammaStepper,
      programPopUp, compressionPopUp, captureModePopUp, isoPopUp, isoStepper, aperturePopUp, apertureStepper,
      shutterPopUp, shutterStepper, exposureCompensationPopUp, whiteBalancePopUp, exposureCombo, delayCombo,
      countCombo, imagePrefixField, syncButton};
  if (busy) {
    for (QWidget *widget : captureControls)
      setEnabled(widget, false);
    setEnabled(stopPreviewButton, enableExposureControls);
    setEnabled(stopExposureButton, enableExposureControls);
    setEnabled(pauseResumeButton, enableExposureControls && processInProgress);
    setEnabled(setZoomButton, enableExposureControls && enableStreaming && enableZoom);
    setEnabled(stopStreamingButton, enableExposureControls && enableStreaming);
  } else {
    // Control links are recomputed for every device. An imager agent whose related list has
    // another imager agent switched on is controlling, and that other agent is controlled.
    if (INDIGO::shared()) {
      for (const auto &device : std::as_const(indigo()->devices))
        device->isControlling = device->isControlled = false;
      for (const auto &device : std::as_const(indigo()->devices)) {
        if (!device->name.startsWith(QLatin1String("Imager Agent")))
          continue;
        std::shared_ptr<Property> related = device->properties.value(QStringLiteral("FILTER_RELATED_AGENT_LIST"));
        if (!related || related->removed)
          continue;
        for (const QString &name : related->itemNames) {
          SwitchItem *item = related->switchItem(name);
          if (item && item->value() && name.startsWith(QLatin1String("Imager Agent"))) {
            device->isControlling = true;
            if (auto controlled = indigo()->devices.value(name))
              controlled->isControlled = true;
          }
        }
      }
    }
    const bool controlled = agent && agent->isControlled, controlling = agent && agent->isControlling;
    setEnabled(getExposurePreviewButton, true);
    setEnabled(startExposurePreviewButton, true);
    setEnabled(setFrameButton, true);
    setEnabled(stopPreviewButton, false);
    // A controlled agent cannot record. Sequences, pause and stream recording also need the agent
    // not to be controlling others.
    setEnabled(recordExposureBatchButton, agent && !controlled);
    setEnabled(startSequenceButton, agent && !controlled && !controlling);
    setEnabled(pauseResumeButton, agent && !controlled && !controlling);
    setEnabled(stopExposureButton, false);
    setEnabled(startStreamingPreviewButton, enableStreaming);
    setEnabled(setZoomButton, false);
    setEnabled(recordStreamingBatchButton, enableStreaming && !controlled && !controlling);
    setEnabled(stopStreamingButton, false);
    for (QAbstractButton *button : {getExposurePreviewButton.data(), startExposurePreviewButton.data(),
                                    stopPreviewButton.data(), setFrameButton.data(), recordExposureBatchButton.data(),
                                    startSequenceButton.data(), pauseResumeButton.data(), stopExposureButton.data(),
                                    startStreamingPreviewButton.data(), setZoomButton.data(),
                                    recordStreamingBatchButton.data(), stopStreamingButton.data()})
      setPressed(button, false);
    setEnabled(frameTypePopUp, enableFrameType);
    setEnabled(modePopUp, enableMode);
    for (QWidget *w : {(QWidget *)gainSlider.data(), (QWidget *)gainStepper.data()})
      setEnabled(w, enableGain);
    for (QWidget *w : {(QWidget *)offsetSlider.data(), (QWidget *)offsetStepper.data()})
      setEnabled(w, enableOffset);
    for (QWidget *w : {(QWidget *)gammaSlider.data(), (QWidget *)gammaStepper.data()})
      setEnabled(w, enableGamma);
    setEnabled(programPopUp, enableProgramm);
    setEnabled(compressionPopUp, enableCompression);
    setEnabled(captureModePopUp, enableCaptureMode);
    setEnabled(isoPopUp, enableISO);
    setEnabled(isoStepper, enableISO);
    setEnabled(aperturePopUp, enableAperture);
    setEnabled(apertureStepper, enableAperture);
    setEnabled(shutterPopUp, enableShutter);
    setEnabled(shutterStepper, enableShutter);
    setEnabled(exposureCompensationPopUp, enableExposureCompensation);
    setEnabled(whiteBalancePopUp, enableWhiteBalance);
    // Timed exposures take their duration from the camera's shutter speed, so the duration combo
    // is usable only for bulb exposures.
    setEnabled(exposureCombo, enableBatch && isBulbExposure());
    setEnabled(delayCombo, enableBatch);
    setEnabled(countCombo, enableBatch);
    setEnabled(imagePrefixField, enableBatch);
    Property *files = agentProperty("AGENT_IMAGER_DOWNLOAD_FILES");
    // Download needs a remote agent, a download property with more than one item, and no download
    // already running.
    setEnabled(downloadButton, agent && agent->name.contains(QLatin1Char('@')) && files && files->itemNames.size() > 1 &&
                                   !downloading);
    setEnabled(syncButton, agent && !controlled && !relatedImagerAgents.isEmpty());
    setPressed(syncButton, controlling);
  }
  // The fps figure reads "0" whenever nothing is capturing.
  if (!processInProgress && !captureInProgress && !repeatCapture && fpsField)
    fpsField->setText(QStringLiteral("0"));
  setEnabled(setupButton, bool(agent));
}

// ---- Capture ----

double ImagerAgentController::comboNumber() const {
  // Without a combo the exposure is 1 s. Text that does not parse reads as 0.
  return exposureCombo ? exposureCombo->currentText().toDouble() : 1;
}

void ImagerAgentController::requestExposure(double duration) {
  // Nothing is sent when the agent has no exposure property.
  Property *exposure = agentProperty("CCD_EXPOSURE");
  Property *aux = agentProperty("AUX_1_CCD_EXPOSURE");
  if (!exposure)
    return;
  if (isBulbExposure() && aux) {
    // The camera must not time this one itself: zero first, then the shutter's exposure.
    indigo()->changeNumbers(exposure, {{QStringLiteral("EXPOSURE"), 0}});
    indigo()->changeNumbers(aux, {{QStringLiteral("EXPOSURE"), duration}});
  } else {
    indigo()->changeNumbers(exposure, {{QStringLiteral("EXPOSURE"), duration}});
  }
}

void ImagerAgentController::takeExposure(double duration, const QString &format, bool useCombo) {
  Property *upload = agentProperty("CCD_UPLOAD_MODE");
  if (!upload || !agentProperty("CCD_EXPOSURE"))
    return;
  // A single exposure clears the loop flag and the save and download flags. With upload set to
  // CLIENT, the image comes only to the application.
  repeatCapture = downloadImages = saveImages = false;
  // An empty format asks for RAW.
  if (Property *formats = agentProperty("CCD_IMAGE_FORMAT"))
    indigo()->changeSwitch(formats, format.isEmpty() ? QStringLiteral("RAW") : format, true);
  indigo()->changeSwitch(upload, QStringLiteral("CLIENT"), true);
  requestExposure(useCombo && exposureCombo ? comboNumber() : duration);
}

void ImagerAgentController::getExposurePreviewAction() {
  if (agent)
    takeExposure(comboNumber(), QStringLiteral("RAW"));
}

void ImagerAgentController::startExposurePreviewAction() {
  Property *upload = agentProperty("CCD_UPLOAD_MODE");
  if (!upload || !agentProperty("CCD_EXPOSURE"))
    return;
  fpsStart = now();
  fpsCount = 0;
  if (fpsField)
    fpsField->setText(QStringLiteral("0"));
  // Looping is only this flag: handleUpdate requests the next exposure each time one finishes in
  // OK state.
  repeatCapture = true;
  downloadImages = saveImages = false;
  if (Property *formats = agentProperty("CCD_IMAGE_FORMAT"))
    indigo()->changeSwitch(formats, QStringLiteral("RAW"), true);
  indigo()->changeSwitch(upload, QStringLiteral("CLIENT"), true);
  requestExposure(comboNumber());
  updateCaptureControls();
}

void ImagerAgentController::startStreamingPreviewAction() {
  Property *upload = agentProperty("CCD_UPLOAD_MODE");
  Property *streaming = agentProperty("CCD_STREAMING");
  if (!upload || !streaming)
    return;
  fpsStart = now();
  fpsCount = 0;
  if (fpsField)
    fpsField->setText(QStringLiteral("0"));
  repeatCapture = downloadImages = saveImages = false;
  if (Property *formats = agentProperty("CCD_IMAGE_FORMAT"))
    indigo()->changeSwitch(formats, QStringLiteral("RAW"), true);
  indigo()->changeSwitch(upload, QStringLiteral("CLIENT"), true);
  // Streaming uses the combo's duration for each frame.
  indigo()->changeNumbers(streaming, {{QStringLiteral("EXPOSURE"), comboNumber()}, {QStringLiteral("COUNT"), -1}});
}

void ImagerAgentController::startExposureAction() {
  if (agent)
    startProcess(false, false);
}
void ImagerAgentController::startStreamingAction() {
  if (agent)
    startProcess(true, false);
}

void ImagerAgentController::pauseResumeAction() {
  // Each click sends PAUSE; the button's pressed state is set from the property in handleUpdate.
  if (Property *pause = agentProperty("AGENT_PAUSE_PROCESS"))
    indigo()->changeSwitch(pause, QStringLiteral("PAUSE"), true);
}

void ImagerAgentController::stopExposureAction() {
  // The flag is cleared first, so the OK state that follows the abort does not start another loop
  // exposure.
  repeatCapture = false;
  if (Property *abort = agentProperty("CCD_ABORT_EXPOSURE"))
    indigo()->changeSwitch(abort, QStringLiteral("ABORT_EXPOSURE"), true);
  if (Property *abort = agentProperty("AGENT_ABORT_PROCESS"))
    indigo()->changeSwitch(abort, QStringLiteral("ABORT"), true);
  updateCaptureControls();
}

void ImagerAgentController::stackAction() {
  // The stacking choice is read when each image arrives.
  stack = !stack;
  setPressed(stackButton, stack);
}

void ImagerAgentController::setFrameAction() {
  if (Property *frame = agentProperty("CCD_FRAME")) {
    // Without a marker the full sensor is restored. The selection is then cleared, and a preview
    // is taken so the new frame shows. An agent without a frame property gets the zoomed view
    // instead.
    const SensorFrame f = frameFromMarker(viewer ? viewer->frameMarker() : std::nullopt, frameLeft, frameTop,
                                          frameHeight, horizontalBin, verticalBin, ccdWidth, ccdHeight);
    indigo()->changeNumbers(frame, {{QStringLiteral("LEFT"), f.left},
                                    {QStringLiteral("TOP"), f.top},
                                    {QStringLiteral("WIDTH"), f.width},
                                    {QStringLiteral("HEIGHT"), f.height}});
    if (viewer)
      viewer->clearSelection();
    takeExposure(comboNumber(), QStringLiteral("RAW"));
  } else {
    zoomAction();
  }
}

// The camera's zoomed live view, on and off; usable while a stream runs. It never touches the
// sub-frame or takes an exposure.
void ImagerAgentController::zoomAction() {
  Property *zoomPreview = agentProperty("DSLR_ZOOM_PREVIEW");
  // Without a zoom property the state and the button go back to off.
  if (!zoomPreview) {
    zoom = false;
    setPressed(setZoomButton, false);
    return;
  }
  zoom = !zoom;
  setPressed(setZoomButton, zoom);
  indigo()->changeSwitch(zoomPreview, zoom ? QStringLiteral("ON") : QStringLiteral("OFF"), true);
}

void ImagerAgentController::composePrefix() {
  QSettings settings;
  PrefixParts parts;
  parts.base = imagePrefixField ? imagePrefixField->text() : QStringLiteral("IMG");
  parts.encodeFrameType = settings.value(QStringLiteral("encodeFrameType"), true).toBool();
  parts.encodeMode = settings.value(QStringLiteral("encodeMode"), true).toBool();
  parts.encodeFilter = settings.value(QStringLiteral("encodeFilter"), true).toBool();
  parts.encodeTemperature = settings.value(QStringLiteral("encodeTemperature"), false).toBool();
  parts.encodeOffset = settings.value(QStringLiteral("encodeOffset"), false).toBool();
  parts.encodeGain = settings.value(QStringLiteral("encodeGain"), false).toBool();
  parts.encodeDuration = settings.value(QStringLiteral("encodeDuration"), true).toBool();
  parts.frameType = selectedTitle(frameTypePopUp);
  // A widget's enabled state stands for whether the camera offers that setting, and the whole
  // panel state is read at the moment of the call.
  parts.modeEnabled = modePopUp && modePopUp->isEnabled() && modePopUp->currentIndex() >= 0;
  parts.mode = selectedTitle(modePopUp);
  // An empty list has nothing to encode, even while enabled.
  parts.filterEnabled = filterPopUp && filterPopUp->isEnabled() && filterPopUp->currentIndex() >= 0;
  parts.filter = selectedTitle(filterPopUp);
  parts.coolerEnabled = coolerCombo && coolerCombo->isEnabled();
  parts.coolerText = coolerCombo ? coolerCombo->currentText() : QString();
  parts.offsetEnabled = offsetField && offsetField->isEnabled();
  parts.offset = offsetField ? offsetField->text().toDouble() : 0;
  parts.gainEnabled = gainField && gainField->isEnabled();
  parts.gain = gainField ? gainField->text().toDouble() : 0;
  parts.bulb = isBulbExposure();
  parts.exposure = comboNumber();
  parts.shutterListVisible = shutterPopUp && !shutterPopUp->isHidden();
  if (parts.shutterListVisible && shutterPopUp->currentIndex() >= 0)
    parts.shutterTitle = shutterPopUp->currentText();
  parts.shutterTextVisible = shutterText && !shutterText->isHidden();
  parts.shutterText = shutterText ? shutterText->text() : QString();
  prefix = capture::composePrefix(parts);
}

bool ImagerAgentController::confirmCooler(const CoolerAlert &alert) {
  QMessageBox box(window);
  box.setText(alert.message);
  box.setInformativeText(alert.informative);
  QPushButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
  box.exec();
  // Any answer other than Cancel continues the recording.
  return box.clickedButton() != cancel;
}

QString ImagerAgentController::chooseFolder(const QString &start) {
  return QFileDialog::getExistingDirectory(window, QStringLiteral("Select directory"), start,
                                           QFileDialog::ShowDirsOnly);
}

bool ImagerAgentController::folderWritable(const QString &folder) const {
  QFileInfo info(folder);
  return info.isDir() && info.isWritable();
}

bool ImagerAgentController::ensureWritableFolder() {
  const QString folder = downloadFolder();
  if (folderWritable(folder))
    return true;
  const QString chosen = chooseFolder(folder);
  if (chosen.isEmpty())
    return false;
  // The chosen folder is stored even when it then proves not writable; the log then says so.
  QSettings().setValue(QStringLiteral("downloadFolder"), chosen);
  if (folderWritable(chosen))
    return true;
  indigo()->logError(QStringLiteral("Can't write to ") + chosen);
  return false;
}

void ImagerAgentController::startProcess(bool streaming, bool sequence) {
  QSettings settings;
  // Releases the record and sequence buttons that the click pressed, whenever the start is
  // refused.
  auto release = [this] {
    for (QAbstractButton *button :
         {recordExposureBatchButton.data(), recordStreamingBatchButton.data(), startSequenceButton.data()})
      setPressed(button, false);
  };
  if (Property *temperature = agentProperty("CCD_TEMPERATURE")) {
    NumberItem *item = temperature->numberItem(QStringLiteral("TEMPERATURE"));
    // A cooler still busy reaching its target asks first; Cancel stops the start.
    if (item && temperature->state() == INDIGO_BUSY_STATE &&
        !confirmCooler(coolerAlert(item->target(), item->value(),
                                   settings.value(QStringLiteral("useFahrenheit"), false).toBool()))) {
      release();
      return;
    }
  }
  folderRefused = false; // a new run may ask again where its frames go
  // A local agent writes into the download folder: it is checked (and perhaps chosen anew) before
  // anything is sent, so the camera gets the folder the frames really go to.
  const QString agentName = agent->name;
  if (!agentName.contains(QLatin1Char('@')) && agentProperty("AGENT_START_PROCESS")) {
    const bool writable = ensureWritableFolder();
    if (!agent || agent->name != agentName)
      return; // another agent was chosen meanwhile
    if (!writable) {
      release();
      return;
    }
  }
  static const QMap<QString, QString> formats = {
      {QStringLiteral("FITS"), QStringLiteral("FITS")},       {QStringLiteral("XISF"), QStringLiteral("XISF")},
      {QStringLiteral("JPEG"), QStringLiteral("JPEG")},       {QStringLiteral("TIFF"), QStringLiteral("TIFF")},
      {QStringLiteral("JPEG & AVI"), QStringLiteral("JPEG_AVI")}, {QStringLiteral("RAW & SER"), QStringLiteral("RAW_SER")},
      {QStringLiteral("Native"), QStringLiteral("NATIVE")},   {QStringLiteral("Native & AVI"), QStringLiteral("NATIVE_AVI")}};
  for (const auto &device : std::as_const(indigo()->devices)) {
    // The agent and every agent it controls are configured alike, and each needs both upload and
    // local-mode properties.
    if (device != agent && !device->isControlled)
      continue;
    std::shared_ptr<Property> upload = device->properties.value(QStringLiteral("CCD_UPLOAD_MODE"));
    std::shared_ptr<Property> local = device->properties.value(QStringLiteral("CCD_LOCAL_MODE"));
    if (!upload || !local)
      continue;
    fpsStart = now();
    fpsCount = 0;
    if (fpsField)
      fpsField->setText(QStringLiteral("0"));
    composePrefix();
    if (std::shared_ptr<Property> imageFormat = device->properties.value(QStringLiteral("CCD_IMAGE_FORMAT"))) {
      const QString outputFormat = settings.value(QStringLiteral("outputFormat"), QStringLiteral("FITS")).toString();
      // The display name in settings maps to the camera's format item; FITS is the default.
      if (formats.contains(outputFormat)) {
        indigo()->changeSwitch(imageFormat.get(), formats.value(outputFormat), true);
        if (outputFormat.startsWith(QLatin1String("JPEG")))
          if (Property *jpeg = agentProperty("CCD_JPEG_SETTINGS")) {
            // The camera's JPEG takes the stretch the user sees in the viewer.
            const CaptureViewer::StretchSliders sliders = viewer ? viewer->stretchSliders() : CaptureViewer::StretchSliders();
            // JPEG quality defaults to 90, and black and white follow the viewer sliders through
            // jpegLevel.
            indigo()->changeNumbers(jpeg, {{QStringLiteral("QUALITY"), settings.value(QStringLiteral("jpegQuality"), 90).toDouble()},
                                           {QStringLiteral("BLACK"), jpegLevel(sliders.black, sliders.maximum)},
                                           {QStringLiteral("WHITE"), jpegLevel(sliders.white, sliders.maximum)}});
          }
      } else {
        qWarning("Format is not supported");
      }
    }
    QString camera;
    if (std::shared_ptr<Property> cameras = device->properties.value(QStringLiteral("FILTER_CCD_LIST")))
      for (const QString &name : cameras->itemNames)
        if (SwitchItem *item = cameras->switchItem(name); item && item->value())
          camera = name;
    // A remote agent stores the frames itself and they are downloaded later. A local agent with a
    // remote camera receives each frame and this controller saves it. A fully local setup has the
    // agent write into the download folder, with the same "_XXX" prefix suffix.
    if (device->name.contains(QLatin1Char('@'))) {
      indigo()->changeSwitch(upload.get(), QStringLiteral("BOTH"), true);
      indigo()->changeTexts(local.get(), {{QStringLiteral("PREFIX"), prefix + QStringLiteral("_XXX")}});
      downloadImages = true;
      saveImages = false;
    } else if (camera.contains(QLatin1Char('@'))) {
      indigo()->changeSwitch(upload.get(), QStringLiteral("CLIENT"), true);
      downloadImages = false;
      saveImages = true;
    } else {
      indigo()->changeSwitch(upload.get(), QStringLiteral("BOTH"), true);
      indigo()->setStorageFolder(downloadFolder());
      indigo()->changeTexts(local.get(), {{QStringLiteral("DIR"), downloadFolder() + QLatin1Char('/')},
                                          {QStringLiteral("PREFIX"), prefix + QStringLiteral("_XXX")}});
      downloadImages = saveImages = false;
    }
  }
  Property *start = agentProperty("AGENT_START_PROCESS");
  if (!start)
    return;
  // What the combos show is what the batch takes, even when the last edit was never confirmed.
  sendBatchSettings();
  // A sequence wins over streaming, and streaming wins over single exposures.
  const QString item = sequence ? QStringLiteral("SEQUENCE") : streaming ? QStringLiteral("STREAMING") : QStringLiteral("EXPOSURE");
  indigo()->changeSwitch(start, item, true);
}

bool ImagerAgentController::saveImageData(const QByteArray &bytes, const QString &name) {
  QString folder = downloadFolder();
  // If the folder is no longer writable, the user is asked for another one.
  if (!folderWritable(folder)) {
    // Asked once: a run whose folder was refused does not ask again for every frame.
    if (folderRefused)
      return false;
    const QString chosen = chooseFolder(folder);
    if (chosen.isEmpty()) {
      folderRefused = true;
      return false;
    }
    QSettings().setValue(QStringLiteral("downloadFolder"), chosen);
    folder = chosen;
  }
  QString error;
  // An empty name lets saveNumbered build one from the prefix and the image's suffix.
  if (!saveNumbered(folder, bytes, name, prefix, suffix, &error)) {
    indigo()->log(error);
    return false;
  }
  return true;
}

void ImagerAgentController::receiveImage(Property *property) {
  // Image delivery is turned on at every update of the image property, whatever its state; only an
  // OK update carrying an IMAGE item goes further.
  indigo()->enableBLOB(property, true);
  if (property->state() != INDIGO_OK_STATE)
    return;
  BLOBItem *item = property->blobItem(QStringLiteral("IMAGE"));
  if (!item)
    return;
  if (saveImages) {
    // The item's format becomes the suffix of the saved file.
    suffix = item->format();
    if (!saveImageData(item->value()))
      indigo()->logError(QStringLiteral("Failed to save image"));
  }
  // If the viewer is still busy with an earlier frame, this one is not shown and the fps field
  // turns red. The next frame that is shown clears the colour.
  if (viewer && viewer->tryLock()) {
    // The shared pointer keeps the property, and with it the item, alive while the background task
    // reads it.
    std::shared_ptr<Property> keep = property->device->properties.value(property->name);
    const bool stacking = stack;
    QPointer<ImagerAgentController> self(this);
    // Through the application's dispatcher both ways, so the image's hand-over between threads
    // is ordered by locks the sanitizer sees. The tasks run one at a time (the viewer's lock).
    Dispatch::background([self, keep, item, stacking, viewer = viewer, stackBase = stackBase] {
      std::shared_ptr<Image> image;
      if (!stacking) {
        // Without stacking, the stored stack base is emptied and the item's own decoded image is
        // shown.
        stackBase->reset();
        image = item->image();
      } else {
        // A frame of its own (the item's decoded image may be read elsewhere) becomes the mean of
        // the last stack and itself; the stack the viewer shows is only read, never written.
        const QByteArray bytes = item->value();
        if (!bytes.isEmpty())
          image = std::make_shared<Image>(bytes, item->format());
        if (image && image->size == 0)
          image.reset();
        if (image && *stackBase)
          image->stackOn(**stackBase);
        if (image)
          *stackBase = image;
      }
      Dispatch::mainSync([&] {
        if (image)
          viewer->setCurrent(image);
        if (self && self->fpsField)
          self->fpsField->setStyleSheet(QString());
        // Unlocking here, after setCurrent, is what lets the next frame's tryLock succeed.
        viewer->unlock();
      });
    });
  } else if (fpsField) {
    fpsField->setStyleSheet(QStringLiteral("color: red"));
  }
  // Every received frame counts, shown or not: 12 frames in 4 s shows "3.0".
  ++fpsCount;
  if (fpsField) {
    const double elapsed = now() - fpsStart;
    fpsField->setText(QString::number(elapsed > 0 ? fpsCount / elapsed : 0, 'f', 1));
  }
}

void ImagerAgentController::showStatistics(Property *property) {
  // Fills a field as "value / value", for example "3 / 10".
  auto pair = [&](QLabel *field, const char *a, const char *b) {
    NumberItem *x = property->numberItem(QLatin1String(a)), *y = property->numberItem(QLatin1String(b));
    if (field && x && y)
      field->setText(QStringLiteral("%1 / %2").arg(int(x->value())).arg(int(y->value())));
  };
  pair(sequenceStateField, "BATCH", "BATCHES");
  pair(batchStateField, "FRAME", "FRAMES");
  NumberItem *delay = property->numberItem(QStringLiteral("DELAY"));
  // During a delay the bar counts down the remaining time against the batch's configured delay.
  // With 10 s configured and 4 s left, the range is 0 to 10000, the value 4000, and the field
  // shows "4.0".
  if (delay && delay->value() > 0 && imagerProgressIndicator &&
      int(std::lround(delay->value() * 1000)) != imagerProgressIndicator->value()) {
    double configured = delay->value();
    if (Property *batch = agentProperty("AGENT_IMAGER_BATCH"))
      if (NumberItem *d = batch->numberItem(QStringLiteral("DELAY")))
        configured = d->value();
    imagerProgressIndicator->setRange(0, int(std::lround(configured * 1000)));
    imagerProgressIndicator->setValue(int(std::lround(delay->value() * 1000)));
    if (imagerProgressField)
      imagerProgressField->setText(QString::number(delay->value(), 'f', 1));
    // With a second or more left, the light shows busy for 500 ms and then goes back to idle.
    if (delay->value() >= 1 && imagerStateImage) {
      imagerStateImage->setProperty("state", int(INDIGO_BUSY_STATE));
      QTimer::singleShot(500, imagerStateImage, [label = imagerStateImage] {
        if (label)
          label->setProperty("state", QVariant());
      });
    }
  }
}

// ---- Still-camera subclass ----

void VLAgentController::sendChoice(QComboBox *popUp, const char *property) {
  Property *p = agentProperty(property);
  if (!p || !popUp || popUp->currentIndex() < 0)
    return;
  const QString item = popUp->currentData().toString();
  // An entry without data sends nothing.
  if (!item.isEmpty())
    indigo()->changeSwitch(p, item, true);
}

void VLAgentController::programmAction() { sendChoice(programPopUp, "DSLR_PROGRAM"); }
void VLAgentController::compressionAction() { sendChoice(compressionPopUp, "DSLR_COMPRESSION"); }
void VLAgentController::isoAction() { sendChoice(isoPopUp, "DSLR_ISO"); }
void VLAgentController::apertureAction() { sendChoice(aperturePopUp, "DSLR_APERTURE"); }
void VLAgentController::shutterAction() { sendChoice(shutterPopUp, "DSLR_SHUTTER"); }
void VLAgentController::exposureCompensationAction() { sendChoice(exposureCompensationPopUp, "DSLR_EXPOSURE_COMPENSATION"); }
void VLAgentController::whiteBalanceAction() { sendChoice(whiteBalancePopUp, "DSLR_WHITE_BALANCE"); }

void VLAgentController::show() {
  if (!window)
    return;
  // The outlet may be the panel inside the window.
  QWidget *top = window->window();
  top->show();
  top->raise();
  top->activateWindow();
}
