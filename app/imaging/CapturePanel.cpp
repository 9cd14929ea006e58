/*
 * Builds the capture panel and hands every widget to the controller. Each control is created,
 * stored in the controller's matching QPointer outlet and, where it takes user input, connected to
 * a controller action. The agent and camera lists sit above three tabs, Capture, Camera and
 * Devices, and each tab is a scrolling form made by the page helper. Local helpers name widgets,
 * make steppers that show only arrows, keep the state light drawn from a label property and fill
 * editable number lists. Construction ends by giving the controller its window and clearing the
 * panel, and clearing needs every outlet already in place.
 */
#include "CapturePanel.h"

#include "ImagerAgentController.h"
#include "Resources.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDynamicPropertyChangeEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Creates a widget owned by parent and gives it the object name of the outlet it fills, so each
// widget carries the same name as the controller member that holds it.
template <typename T> T *named(QWidget *parent, const char *name) {
  auto *widget = new T(parent);
  widget->setObjectName(QLatin1String(name));
  return widget;
}

// A checkable button keeps a pressed state, which the controller sets and clears through its
// setPressed helper.
QPushButton *button(QWidget *parent, const char *name, const QString &title, bool checkable = false) {
  auto *b = named<QPushButton>(parent, name);
  b->setText(title);
  b->setCheckable(checkable);
  return b;
}

// A stepper is just the up and down arrows: the number shows in the field beside it.
template <typename SpinBox> class Arrows : public SpinBox {
public:
  // Hiding the line edit leaves only the arrows. The fixed 18-pixel width keeps the stepper from
  // taking space from the field beside it, which shows the value.
  explicit Arrows(QWidget *parent) : SpinBox(parent) {
    this->lineEdit()->hide();
    this->setFixedWidth(18);
  }
};

// The exposure state light: the label's "state" property (a property state, none for idle)
// drawn as the matching light.
class StateLight : public QObject {
public:
  // The light is a child of the label, so it is destroyed with it. It draws once at construction
  // so the label is never blank before the first state arrives.
  explicit StateLight(QLabel *label) : QObject(label), label(label) {
    label->installEventFilter(this);
    show();
  }
  // Only a change of the "state" property redraws. Returning false lets the label handle every
  // event as usual.
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName() == "state")
      show();
    return false;
  }

private:
  // A missing or removed property draws light 0, the idle light.
  void show() {
    const QVariant state = label->property("state");
    label->setPixmap(Icons::stateLight(state.isValid() ? state.toInt() : 0).pixmap(12, 12));
  }
  QLabel *label;
};

// A list of common numbers that takes any other number typed in. What is typed stays as typed:
// no completion from the list (3 must not become 30) and no new list entries.
void fillNumbers(QComboBox *combo, const QList<double> &values) {
  combo->setEditable(true);
  combo->setCompleter(nullptr);
  combo->setInsertPolicy(QComboBox::NoInsert);
  // Entries are the numbers as QString::number writes them: 0.5 gives "0.5" and 1 gives "1".
  for (double value : values)
    combo->addItem(QString::number(value));
}

} // namespace

// The widgets are parented to this panel or its children. The controller reaches them only through
// QPointer outlets, which become null if a widget is destroyed.
CapturePanel::CapturePanel(VLAgentController *c, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("capturePanelView"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  // The agent and camera stay in view; the rest is grouped in tabs whose pages scroll, so every
  // row keeps its natural height however short the column is.
  auto *deviceForm = new QFormLayout;
  layout->addLayout(deviceForm);
  auto *tabs = named<QTabWidget>(this, "captureTabs");
  layout->addWidget(tabs, 1);
  // Each page is a scroll area holding a form, with a stretch below it that pushes the rows to the
  // top. The horizontal bar is off, so fields grow to the page width instead of scrolling
  // sideways. The lambda returns the form that rows are added to.
  auto page = [&](const QString &title) {
    auto *scroll = new QScrollArea(tabs);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(form);
    column->addStretch(1);
    scroll->setWidget(content);
    tabs->addTab(scroll, title);
    return form;
  };
  QFormLayout *captureForm = page(tr("Capture"));
  QFormLayout *cameraForm = page(tr("Camera"));
  QFormLayout *otherForm = page(tr("Devices"));

  // Creates a list, stores it in its outlet and adds it as a form row. A list is connected here
  // only when its action is an ImagerAgentController member. Lists whose actions belong to
  // VLAgentController pass null and are connected after creation.
  auto popUp = [&](QFormLayout *form, const QString &title, const char *name, QPointer<QComboBox> &outlet,
                   void (ImagerAgentController::*action)()) {
    auto *combo = named<QComboBox>(this, name);
    // Long device names must not widen the column.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Eight characters is the list's minimum width, however long its longest entry is.
    combo->setMinimumContentsLength(8);
    outlet = combo;
    form->addRow(title, combo);
    if (action)
      connect(combo, &QComboBox::activated, c, action);
    return combo;
  };
  using I = ImagerAgentController;
  popUp(deviceForm, tr("Agent"), "agentPopUp", c->agentPopUp, &I::agentAction);
  popUp(deviceForm, tr("Camera"), "cameraPopUp", c->cameraPopUp, &I::cameraAction);
  popUp(otherForm, tr("Wheel"), "wheelPopUp", c->wheelPopUp, &I::wheelAction);
  popUp(otherForm, tr("Shutter"), "auxShutterPopUp", c->auxShutterPopUp, &I::auxShutterAction);
  popUp(otherForm, tr("Focuser"), "focuserPopUp", c->focuserPopUp, &I::focuserAction);
  popUp(otherForm, tr("Rotator"), "rotatorPopUp", c->rotatorPopUp, &I::rotatorAction);
  popUp(otherForm, tr("Mount agent"), "relatedMountAgentPopUp", c->relatedMountAgentPopUp, &I::mountAgentAction);
  popUp(otherForm, tr("Guider agent"), "relatedGuiderAgentPopUp", c->relatedGuiderAgentPopUp, &I::guiderAgentAction);

  popUp(cameraForm, tr("Frame"), "frameTypePopUp", c->frameTypePopUp, &I::frameTypeAction);
  popUp(cameraForm, tr("Mode"), "modePopUp", c->modePopUp, &I::modeAction);
  // The cooler list has no action here. Its entries depend on the temperature unit in settings
  // (Celsius by default), and preferencesChanged refills it when that unit changes.
  popUp(cameraForm, tr("Cooler"), "coolerCombo", c->coolerCombo, nullptr);
  c->coolerCombo->addItems(QSettings().value(QStringLiteral("useFahrenheit"), false).toBool()
                               ? ImagerAgentController::FARENHEIT
                               : ImagerAgentController::CELSIUS);
  // Each slider row is a slider, a read-only value field and an arrow stepper, held in one row
  // widget. The controller fills all three from the same number item.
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
    step = named<Arrows<QDoubleSpinBox>>(row, st);
    h->addWidget(sl);
    h->addWidget(fi);
    h->addWidget(step);
    cameraForm->addRow(title, row);
  };
  slider(tr("Gain"), "gainSlider", "gainField", "gainStepper", c->gainSlider, c->gainField, c->gainStepper);
  slider(tr("Offset"), "offsetSlider", "offsetField", "offsetStepper", c->offsetSlider, c->offsetField, c->offsetStepper);
  slider(tr("Gamma"), "gammaSlider", "gammaField", "gammaStepper", c->gammaSlider, c->gammaField, c->gammaStepper);
  popUp(cameraForm, tr("Program"), "programPopUp", c->programPopUp, nullptr);
  // programmAction is a VLAgentController member, so it cannot go through popUp's
  // ImagerAgentController action parameter. The compression, compensation and white-balance lists
  // below are connected the same way.
  connect(c->programPopUp, &QComboBox::activated, c, &VLAgentController::programmAction);
  popUp(cameraForm, tr("Compression"), "compressionPopUp", c->compressionPopUp, nullptr);
  connect(c->compressionPopUp, &QComboBox::activated, c, &VLAgentController::compressionAction);
  popUp(cameraForm, tr("Capture"), "captureModePopUp", c->captureModePopUp, nullptr);
  // Each still-camera row holds a list for cameras that offer choices. A label and a stepper,
  // hidden for now, serve cameras that offer only "-", a value and "+". The controller swaps which
  // of them is shown when the property arrives.
  auto dslr = [&](const QString &title, const char *p, const char *t, const char *s, QPointer<QComboBox> &pop,
                  QPointer<QLabel> &text, QPointer<QSpinBox> &step, void (VLAgentController::*action)()) {
    auto *row = new QWidget(this);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    pop = named<QComboBox>(row, p);
    text = named<QLabel>(row, t);
    text->setText(QStringLiteral("-"));
    text->hide();
    step = named<Arrows<QSpinBox>>(row, s);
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
  // The filter list starts disabled and is enabled only once the agent reports a filter property
  // that can be set.
  popUp(cameraForm, tr("Filter"), "filterPopUp", c->filterPopUp, &I::filterAction)->setEnabled(false);
  c->batteryLevelImage = named<QLabel>(this, "batteryLevelImage");
  cameraForm->addRow(tr("Battery"), c->batteryLevelImage);

  popUp(captureForm, tr("Exposure"), "exposureCombo", c->exposureCombo, nullptr);
  fillNumbers(c->exposureCombo, ImagerAgentController::DURATIONS);
  // comboNumber reads this text as the exposure in seconds until the agent sends its own batch
  // values.
  c->exposureCombo->setCurrentText(QStringLiteral("1"));
  popUp(captureForm, tr("Delay"), "delayCombo", c->delayCombo, nullptr);
  fillNumbers(c->delayCombo, ImagerAgentController::DELAYS);
  popUp(captureForm, tr("Count"), "countCombo", c->countCombo, nullptr);
  fillNumbers(c->countCombo, ImagerAgentController::COUNTS);
  // A choice from the list or a number typed in (Return or leaving the field) goes to the agent.
  for (QComboBox *combo : {c->exposureCombo.data(), c->delayCombo.data(), c->countCombo.data()}) {
    connect(combo, &QComboBox::activated, c, [c, combo] { c->numberFieldAction(combo); });
    // For one edit, editingFinished may follow activated. numberFieldAction skips a value the
    // agent already has.
    connect(combo->lineEdit(), &QLineEdit::editingFinished, c, [c, combo] { c->numberFieldAction(combo); });
  }
  // The prefix starts as "IMG". On editingFinished it is stored for the current agent.
  c->imagePrefixField = named<QLineEdit>(this, "imagePrefixField");
  c->imagePrefixField->setText(QStringLiteral("IMG"));
  connect(c->imagePrefixField, &QLineEdit::editingFinished, c, &I::imagePrefixAction);
  captureForm->addRow(tr("Prefix"), c->imagePrefixField);

  auto *buttons = new QWidget(this);
  auto *grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  // One row per button: its object name, its title, the outlet to fill, the action a click calls
  // (none for buttons that nothing here connects) and whether it keeps a pressed state.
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
      {"setZoomButton", tr("Zoom"), &c->setZoomButton, &I::zoomAction, true},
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
    // Buttons go three to a row in list order. Index 7 lands at row 2, column 1, so the sixteen
    // buttons fill five rows and one cell of a sixth.
    grid->addWidget(pb, index / 3, index % 3);
    ++index;
  }
  captureForm->addRow(buttons);
  c->imagerProgressIndicator = named<QProgressBar>(this, "imagerProgressIndicator");
  c->imagerProgressIndicator->setTextVisible(false);
  c->imagerProgressField = named<QLabel>(this, "imagerProgressField");
  c->imagerStateImage = named<QLabel>(this, "imagerStateImage");
  // The light watches the label's "state" property, which the controller sets from the exposure
  // state and clears after a delay countdown.
  new StateLight(c->imagerStateImage);
  c->batchStateField = named<QLabel>(this, "batchStateField");
  c->sequenceStateField = named<QLabel>(this, "sequenceStateField");
  c->fpsField = named<QLabel>(this, "fpsField");
  // The fps field starts at "0", the same text the controller shows whenever nothing is capturing.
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
  // The controller uses this top-level window as the parent of its message box and folder dialog.
  c->window = window();
  // The local agent binds itself without clearing, so the panel starts cleared.
  c->clearPanel();
}
