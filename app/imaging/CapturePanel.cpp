#include "CapturePanel.h"

#include "ImagerAgentController.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

template <typename T> T *named(QWidget *parent, const char *name) {
  auto *widget = new T(parent);
  widget->setObjectName(QLatin1String(name));
  return widget;
}

QPushButton *button(QWidget *parent, const char *name, const QString &title, bool checkable = false) {
  auto *b = named<QPushButton>(parent, name);
  b->setText(title);
  b->setCheckable(checkable);
  return b;
}

void fillNumbers(QComboBox *combo, const QList<double> &values) {
  combo->setEditable(true);
  for (double value : values)
    combo->addItem(QString::number(value));
}

} // namespace

CapturePanel::CapturePanel(VLAgentController *c, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("capturePanelView"));
  auto *layout = new QVBoxLayout(this);

  auto *devices = new QGroupBox(tr("Devices"), this);
  auto *deviceForm = new QFormLayout(devices);
  auto popUp = [&](QFormLayout *form, const QString &title, const char *name, QPointer<QComboBox> &outlet,
                   void (ImagerAgentController::*action)()) {
    auto *combo = named<QComboBox>(this, name);
    outlet = combo;
    form->addRow(title, combo);
    if (action)
      connect(combo, &QComboBox::activated, c, action);
    return combo;
  };
  using I = ImagerAgentController;
  popUp(deviceForm, tr("Agent"), "agentPopUp", c->agentPopUp, &I::agentAction);
  popUp(deviceForm, tr("Camera"), "cameraPopUp", c->cameraPopUp, &I::cameraAction);
  popUp(deviceForm, tr("Wheel"), "wheelPopUp", c->wheelPopUp, &I::wheelAction);
  popUp(deviceForm, tr("Shutter"), "auxShutterPopUp", c->auxShutterPopUp, &I::auxShutterAction);
  popUp(deviceForm, tr("Focuser"), "focuserPopUp", c->focuserPopUp, &I::focuserAction);
  popUp(deviceForm, tr("Rotator"), "rotatorPopUp", c->rotatorPopUp, &I::rotatorAction);
  popUp(deviceForm, tr("Mount agent"), "relatedMountAgentPopUp", c->relatedMountAgentPopUp, &I::mountAgentAction);
  popUp(deviceForm, tr("Guider agent"), "relatedGuiderAgentPopUp", c->relatedGuiderAgentPopUp, &I::guiderAgentAction);
  layout->addWidget(devices);

  auto *camera = new QGroupBox(tr("Camera"), this);
  auto *cameraForm = new QFormLayout(camera);
  popUp(cameraForm, tr("Frame"), "frameTypePopUp", c->frameTypePopUp, &I::frameTypeAction);
  popUp(cameraForm, tr("Mode"), "modePopUp", c->modePopUp, &I::modeAction);
  popUp(cameraForm, tr("Cooler"), "coolerCombo", c->coolerCombo, nullptr);
  c->coolerCombo->addItems(QSettings().value(QStringLiteral("useFahrenheit"), false).toBool()
                               ? ImagerAgentController::FARENHEIT
                               : ImagerAgentController::CELSIUS);
  auto slider = [&](const QString &title, const char *s, const char *f, const char *st, QPointer<QSlider> &sl,
                    QPointer<QLineEdit> &fi, QPointer<QDoubleSpinBox> &step) {
    auto *row = new QWidget(this);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    sl = named<QSlider>(row, s);
    sl->setOrientation(Qt::Horizontal);
    fi = named<QLineEdit>(row, f);
    fi->setReadOnly(true);
    fi->setMaximumWidth(60);
    step = named<QDoubleSpinBox>(row, st);
    step->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    step->setMaximumWidth(22);
    h->addWidget(sl);
    h->addWidget(fi);
    h->addWidget(step);
    cameraForm->addRow(title, row);
  };
  slider(tr("Gain"), "gainSlider", "gainField", "gainStepper", c->gainSlider, c->gainField, c->gainStepper);
  slider(tr("Offset"), "offsetSlider", "offsetField", "offsetStepper", c->offsetSlider, c->offsetField, c->offsetStepper);
  slider(tr("Gamma"), "gammaSlider", "gammaField", "gammaStepper", c->gammaSlider, c->gammaField, c->gammaStepper);
  popUp(cameraForm, tr("Program"), "programPopUp", c->programPopUp, nullptr);
  connect(c->programPopUp, &QComboBox::activated, c, &VLAgentController::programmAction);
  popUp(cameraForm, tr("Compression"), "compressionPopUp", c->compressionPopUp, nullptr);
  connect(c->compressionPopUp, &QComboBox::activated, c, &VLAgentController::compressionAction);
  popUp(cameraForm, tr("Capture"), "captureModePopUp", c->captureModePopUp, nullptr);
  auto dslr = [&](const QString &title, const char *p, const char *t, const char *s, QPointer<QComboBox> &pop,
                  QPointer<QLabel> &text, QPointer<QSpinBox> &step, void (VLAgentController::*action)()) {
    auto *row = new QWidget(this);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    pop = named<QComboBox>(row, p);
    text = named<QLabel>(row, t);
    text->setText(QStringLiteral("-"));
    text->hide();
    step = named<QSpinBox>(row, s);
    step->setMaximumWidth(22);
    step->hide();
    h->addWidget(pop, 1);
    h->addWidget(text, 1);
    h->addWidget(step);
    cameraForm->addRow(title, row);
    connect(pop, &QComboBox::activated, c, action);
  };
  dslr(tr("ISO"), "isoPopUp", "isoText", "isoStepper", c->isoPopUp, c->isoText, c->isoStepper, &VLAgentController::isoAction);
  dslr(tr("Aperture"), "aperturePopUp", "apertureText", "apertureStepper", c->aperturePopUp, c->apertureText,
       c->apertureStepper, &VLAgentController::apertureAction);
  dslr(tr("Shutter"), "shutterPopUp", "shutterText", "shutterStepper", c->shutterPopUp, c->shutterText,
       c->shutterStepper, &VLAgentController::shutterAction);
  popUp(cameraForm, tr("Compensation"), "exposureCompensationPopUp", c->exposureCompensationPopUp, nullptr);
  connect(c->exposureCompensationPopUp, &QComboBox::activated, c, &VLAgentController::exposureCompensationAction);
  popUp(cameraForm, tr("White balance"), "whiteBalancePopUp", c->whiteBalancePopUp, nullptr);
  connect(c->whiteBalancePopUp, &QComboBox::activated, c, &VLAgentController::whiteBalanceAction);
  popUp(cameraForm, tr("Filter"), "filterPopUp", c->filterPopUp, &I::filterAction)->setEnabled(false);
  c->batteryLevelImage = named<QLabel>(this, "batteryLevelImage");
  cameraForm->addRow(tr("Battery"), c->batteryLevelImage);
  layout->addWidget(camera);

  auto *captureBox = new QGroupBox(tr("Capture"), this);
  auto *captureForm = new QFormLayout(captureBox);
  popUp(captureForm, tr("Exposure"), "exposureCombo", c->exposureCombo, nullptr);
  fillNumbers(c->exposureCombo, ImagerAgentController::DURATIONS);
  c->exposureCombo->setCurrentText(QStringLiteral("1"));
  popUp(captureForm, tr("Delay"), "delayCombo", c->delayCombo, nullptr);
  fillNumbers(c->delayCombo, ImagerAgentController::DELAYS);
  popUp(captureForm, tr("Count"), "countCombo", c->countCombo, nullptr);
  fillNumbers(c->countCombo, ImagerAgentController::COUNTS);
  c->imagePrefixField = named<QLineEdit>(this, "imagePrefixField");
  c->imagePrefixField->setText(QStringLiteral("IMG"));
  connect(c->imagePrefixField, &QLineEdit::editingFinished, c, &I::imagePrefixAction);
  captureForm->addRow(tr("Prefix"), c->imagePrefixField);

  auto *buttons = new QWidget(this);
  auto *grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  struct B {
    const char *name;
    QString title;
    QPointer<QAbstractButton> *outlet;
    void (ImagerAgentController::*action)();
    bool checkable;
  };
  const QList<B> list = {
      {"getExposurePreviewButton", tr("Preview"), &c->getExposurePreviewButton, &I::getExposurePreviewAction, false},
      {"startExposurePreviewButton", tr("Loop"), &c->startExposurePreviewButton, &I::startExposurePreviewAction, true},
      {"stopPreviewButton", tr("Stop"), &c->stopPreviewButton, &I::stopExposureAction, false},
      {"startStreamingPreviewButton", tr("Stream"), &c->startStreamingPreviewButton, &I::startStreamingPreviewAction, true},
      {"stopStreamingButton", tr("Stop stream"), &c->stopStreamingButton, &I::stopExposureAction, false},
      {"setFrameButton", tr("Set frame"), &c->setFrameButton, &I::setFrameAction, false},
      {"setZoomButton", tr("Zoom"), &c->setZoomButton, &I::setFrameAction, true},
      {"recordExposureBatchButton", tr("Record batch"), &c->recordExposureBatchButton, &I::startExposureAction, true},
      {"recordStreamingBatchButton", tr("Record stream"), &c->recordStreamingBatchButton, &I::startStreamingAction, true},
      {"startSequenceButton", tr("Sequence"), &c->startSequenceButton, nullptr, true},
      {"pauseResumeButton", tr("Pause"), &c->pauseResumeButton, &I::pauseResumeAction, true},
      {"stopExposureButton", tr("Abort"), &c->stopExposureButton, &I::stopExposureAction, false},
      {"stackButton", tr("Stack"), &c->stackButton, &I::stackAction, true},
      {"downloadButton", tr("Download"), &c->downloadButton, nullptr, false},
      {"setupButton", tr("Setup"), &c->setupButton, nullptr, false},
      {"syncButton", tr("Sync"), &c->syncButton, nullptr, true}};
  int index = 0;
  for (const B &b : list) {
    QPushButton *pb = button(buttons, b.name, b.title, b.checkable);
    *b.outlet = pb;
    if (b.action)
      connect(pb, &QPushButton::clicked, c, b.action);
    grid->addWidget(pb, index / 3, index % 3);
    ++index;
  }
  captureForm->addRow(buttons);
  c->imagerProgressIndicator = named<QProgressBar>(this, "imagerProgressIndicator");
  c->imagerProgressIndicator->setTextVisible(false);
  c->imagerProgressField = named<QLabel>(this, "imagerProgressField");
  c->imagerStateImage = named<QLabel>(this, "imagerStateImage");
  c->batchStateField = named<QLabel>(this, "batchStateField");
  c->sequenceStateField = named<QLabel>(this, "sequenceStateField");
  c->fpsField = named<QLabel>(this, "fpsField");
  c->fpsField->setText(QStringLiteral("0"));
  auto *progress = new QWidget(this);
  auto *ph = new QHBoxLayout(progress);
  ph->setContentsMargins(0, 0, 0, 0);
  ph->addWidget(c->imagerStateImage);
  ph->addWidget(c->imagerProgressIndicator, 1);
  ph->addWidget(c->imagerProgressField);
  captureForm->addRow(tr("Progress"), progress);
  captureForm->addRow(tr("Frame"), c->batchStateField);
  captureForm->addRow(tr("Batch"), c->sequenceStateField);
  captureForm->addRow(tr("FPS"), c->fpsField);
  layout->addWidget(captureBox);
  layout->addStretch(1);
  c->window = window();
  c->updateCaptureControls();
}
