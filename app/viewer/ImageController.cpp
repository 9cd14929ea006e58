/*
 * Builds and drives an image viewer: a centre pane with view buttons over a scrolling canvas, a
 * right-hand analysis column (statistics, histogram, black and white points, Bayer pattern, star
 * measures, tools) and two tool windows for drift and Bahtinov focus. Frames enter through
 * setCurrent and show. show runs the slow histogram and display-image work on a background thread
 * through waitFor, which spins a local event loop and raises busy. While busy is raised, a newer
 * frame waits in pendingFrame and deferred actions wait in afterShow; a generation counter drops
 * results that belong to a superseded show. The Image's cached display picture is the shared
 * state: point, pattern and AWB changes clear it, render rebuilds it, and the detail, save and
 * Bahtinov code read it. VLImageController adds a camera temperature readout taken from each
 * frame's properties.
 */
#include "ImageController.h"

#include "ApplicationColors.h"
#include "Dispatch.h"
#include "INDIGO.h"
#include "Image.h"
#include "ImageDecoder.h"
#include "StarAnalysis.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Makes a readout label that the user can select and copy text from; the object name lets tests
// and styles find it.
QLabel *valueLabel(const QString &name, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// View buttons start disabled; show enables them once a non-null frame arrives.
QToolButton *viewButton(const QString &name, const QString &text, const QString &tip, bool checkable, QWidget *parent) {
  auto *button = new QToolButton(parent);
  button->setObjectName(name);
  button->setText(text);
  button->setToolTip(tip);
  button->setCheckable(checkable);
  button->setEnabled(false);
  return button;
}

// Wraps the pictures drawn by StarAnalysis for display in a label.
QPixmap upwardsPixmap(const QImage &picture) { return QPixmap::fromImage(picture); }

} // namespace

// All widgets are built here, so every member pointer is set before loadPreferences or the first
// frame.
ImageController::ImageController(QObject *parent) : QObject(parent) { buildInterface(); }

// The two tool windows are top-level windows with no Qt parent, so nothing else deletes them.
ImageController::~ImageController() {
  delete driftPanel;
  delete bahtinovPanel;
}

// Builds the image pane, the analysis column and the two tool windows in that order, then connects
// every control to its handler.
void ImageController::buildInterface() {
  // Centre: the view buttons above the scroll view with the canvas.
  imagePane = new QWidget;
  imagePane->setObjectName(QStringLiteral("imageViewer"));
  auto *centre = new QVBoxLayout(imagePane);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->setSpacing(4);
  auto *buttons = new QHBoxLayout;
  zoomInButton = viewButton(QStringLiteral("zoomInButton"), QStringLiteral("+"), tr("Zoom in"), false, imagePane);
  zoomToFitButton = viewButton(QStringLiteral("zoomToFitButton"), tr("Fit"), tr("Zoom to fit"), true, imagePane);
  actualSizeButton = viewButton(QStringLiteral("actualSizeButton"), QStringLiteral("1:1"), tr("Actual size"), true, imagePane);
  zoomOutButton = viewButton(QStringLiteral("zoomOutButton"), QStringLiteral("−"), tr("Zoom out"), false, imagePane);
  inspectCornersButton = viewButton(QStringLiteral("inspectCornersButton"), tr("Corners"), tr("Inspect corners"), true, imagePane);
  flipHorizontallyButton = viewButton(QStringLiteral("flipHorizontallyButton"), QStringLiteral("⇆"), tr("Flip horizontally"), true, imagePane);
  flipVerticallyButton = viewButton(QStringLiteral("flipVerticallyButton"), QStringLiteral("⇅"), tr("Flip vertically"), true, imagePane);
  rotateClockwiseButton = viewButton(QStringLiteral("rotateClockwiseButton"), QStringLiteral("↻"), tr("Rotate clockwise"), true, imagePane);
  rotateCounterClockwiseButton = viewButton(QStringLiteral("rotateCounterClockwiseButton"), QStringLiteral("↺"),
                                            tr("Rotate counter-clockwise"), true, imagePane);
  // Zoom buttons first, a gap, then the corner, flip and rotate toggles; the stretch pushes them
  // all to the left.
  for (QToolButton *button : {zoomInButton, zoomToFitButton, actualSizeButton, zoomOutButton}) buttons->addWidget(button);
  buttons->addSpacing(12);
  for (QToolButton *button : {inspectCornersButton, flipHorizontallyButton, flipVerticallyButton, rotateClockwiseButton,
                              rotateCounterClockwiseButton})
    buttons->addWidget(button);
  buttons->addStretch(1);
  centre->addLayout(buttons);
  scrollView = new CenteringView(imagePane);
  scrollView->setObjectName(QStringLiteral("scrollView"));
  canvas = new ClickableView;
  canvas->setObjectName(QStringLiteral("imageView"));
  // The canvas reports clicks, drags and moves back to this controller as its delegate.
  canvas->delegate = this;
  scrollView->setWidget(canvas);
  centre->addWidget(scrollView, 1);

  connect(zoomInButton, &QToolButton::clicked, this, &ImageController::zoomIn);
  connect(zoomOutButton, &QToolButton::clicked, this, &ImageController::zoomOut);
  connect(actualSizeButton, &QToolButton::clicked, this, &ImageController::actualSize);
  connect(zoomToFitButton, &QToolButton::clicked, this, &ImageController::zoomToFitAction);
  connect(inspectCornersButton, &QToolButton::clicked, this, &ImageController::inspectCorners);
  connect(flipHorizontallyButton, &QToolButton::clicked, this, &ImageController::flipHorizontallyAction);
  connect(flipVerticallyButton, &QToolButton::clicked, this, &ImageController::flipVerticallyAction);
  connect(rotateClockwiseButton, &QToolButton::clicked, this, &ImageController::rotateClockwise);
  connect(rotateCounterClockwiseButton, &QToolButton::clicked, this, &ImageController::rotateCounterClockwise);
  // A resized scroll view refits the picture when the view is in fit mode.
  connect(scrollView, &CenteringView::resized, this, &ImageController::windowResized);

  // Right column: statistics, histogram, display range, pattern, star analysis.
  analysisPane = new QWidget;
  analysisPane->setObjectName(QStringLiteral("imageAnalysis"));
  auto *column = new QVBoxLayout(analysisPane);
  column->setContentsMargins(0, 0, 0, 0);
  auto *statistics = new QGridLayout;
  frameSizeField = valueLabel(QStringLiteral("frameSizeField"), analysisPane);
  minField = valueLabel(QStringLiteral("minField"), analysisPane);
  maxField = valueLabel(QStringLiteral("maxField"), analysisPane);
  averageField = valueLabel(QStringLiteral("averageField"), analysisPane);
  medianField = valueLabel(QStringLiteral("medianField"), analysisPane);
  q1Field = valueLabel(QStringLiteral("q1Field"), analysisPane);
  q3Field = valueLabel(QStringLiteral("q3Field"), analysisPane);
  statistics->addWidget(new QLabel(tr("Size"), analysisPane), 0, 0);
  statistics->addWidget(frameSizeField, 0, 1, 1, 3);
  // Label and value pairs; each pair takes two grid columns, two pairs to a row.
  const std::pair<QString, QLabel *> cells[] = {{tr("Min"), minField},       {tr("Max"), maxField}, {tr("Avg"), averageField},
                                                {tr("Median"), medianField}, {tr("Q1"), q1Field},   {tr("Q3"), q3Field}};
  // Row is 1 + i / 2 and label column (i % 2) * 2, so Median (i = 3) lands in row 2, columns 2 and
  // 3; row 0 holds the frame size.
  for (int i = 0; i < 6; ++i) {
    statistics->addWidget(new QLabel(cells[i].first, analysisPane), 1 + i / 2, (i % 2) * 2);
    statistics->addWidget(cells[i].second, 1 + i / 2, (i % 2) * 2 + 1);
  }
  column->addLayout(statistics);
  histogramView = new QLabel(analysisPane);
  histogramView->setObjectName(QStringLiteral("histogramView"));
  // Scaled contents stretch whatever size the histogram picture has into this fixed 256 × 128 box.
  histogramView->setFixedSize(256, 128);
  histogramView->setScaledContents(true);
  column->addWidget(histogramView, 0, Qt::AlignHCenter);

  auto *range = new QGridLayout;
  // Builds one row of field, slider and stepper; the field accepts up to 65535 while slider and
  // stepper start at 0–255 until updateRange widens them.
  auto pointRow = [&](int row, const QString &label, const QString &prefix, QLineEdit *&field, QSlider *&slider,
                      QSpinBox *&stepper) {
    field = new QLineEdit(analysisPane);
    field->setObjectName(prefix + QStringLiteral("Field"));
    field->setValidator(new QIntValidator(0, 65535, field));
    field->setFixedWidth(60);
    slider = new QSlider(Qt::Horizontal, analysisPane);
    slider->setObjectName(prefix + QStringLiteral("Slider"));
    slider->setRange(0, 255);
    stepper = new QSpinBox(analysisPane);
    stepper->setObjectName(prefix + QStringLiteral("Stepper"));
    stepper->setRange(0, 255);
    stepper->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    range->addWidget(new QLabel(label, analysisPane), row, 0);
    range->addWidget(field, row, 1);
    range->addWidget(slider, row, 2);
    range->addWidget(stepper, row, 3);
  };
  pointRow(0, tr("Black"), QStringLiteral("blackPoint"), blackPointField, blackPointSlider, blackPointStepper);
  pointRow(1, tr("White"), QStringLiteral("whitePoint"), whitePointField, whitePointSlider, whitePointStepper);
  column->addLayout(range);
  // Each of the three controls reports itself as the source, so pointEdited knows which value is
  // exact and which two to mirror.
  for (bool white : {false, true}) {
    QLineEdit *field = white ? whitePointField : blackPointField;
    QSlider *slider = white ? whitePointSlider : blackPointSlider;
    QSpinBox *stepper = white ? whitePointStepper : blackPointStepper;
    connect(field, &QLineEdit::editingFinished, this, [this, white, field] { pointEdited(white, field->text().toInt(), field); });
    connect(stepper, &QSpinBox::valueChanged, this, [this, white, stepper](int value) { pointEdited(white, value, stepper); });
    // While dragging, valueChanged only updates the numbers; the release signal then applies the
    // final value to the picture.
    connect(slider, &QSlider::valueChanged, this, [this, white, slider](int value) { pointEdited(white, value, slider); });
    connect(slider, &QSlider::sliderReleased, this, [this, white, slider] { pointEdited(white, slider->value(), slider); });
    // Point controls start disabled; show enables them unless the stretch is locked.
    for (QWidget *control : {static_cast<QWidget *>(field), static_cast<QWidget *>(slider), static_cast<QWidget *>(stepper)})
      control->setEnabled(false);
  }
  automaticStretchButton = new QCheckBox(tr("Automatic stretch"), analysisPane);
  automaticStretchButton->setObjectName(QStringLiteral("automaticStretchButton"));
  automaticStretchButton->setEnabled(false);
  connect(automaticStretchButton, &QCheckBox::clicked, this, &ImageController::automaticStretchToggled);
  column->addWidget(automaticStretchButton);

  auto *patterns = new QGridLayout;
  auto *patternGroup = new QButtonGroup(analysisPane);
  // Each entry gives the member to fill, the object name, the label and the pattern code handed to
  // patternSelected; the codes must match the mapping in updatePatternButtons, with 255 meaning
  // Raw.
  const std::tuple<QRadioButton **, QString, QString, int> patternButtons[] = {
      {&rawButton, QStringLiteral("rawButton"), tr("Raw"), 255},     {&rggbButton, QStringLiteral("rggbButton"), QStringLiteral("RGGB"), 0},
      {&grbgButton, QStringLiteral("grbgButton"), QStringLiteral("GRBG"), 16}, {&gbrgButton, QStringLiteral("gbrgButton"), QStringLiteral("GBRG"), 1},
      {&bggrButton, QStringLiteral("bggrButton"), QStringLiteral("BGGR"), 17}};
  // Three buttons per row: Raw, RGGB and GRBG on row 0, GBRG and BGGR on row 1, leaving cell (1,
  // 2) for the AWB box.
  int patternIndex = 0;
  for (const auto &[slot, name, text, code] : patternButtons) {
    auto *button = new QRadioButton(text, analysisPane);
    button->setObjectName(name);
    button->setEnabled(false);
    patternGroup->addButton(button);
    patterns->addWidget(button, patternIndex / 3, patternIndex % 3);
    ++patternIndex;
    // The init-capture copies the code into the lambda, so each button keeps its own code after
    // the loop ends.
    connect(button, &QRadioButton::clicked, this, [this, code = code] { patternSelected(code); });
    *slot = button;
  }
  awbButton = new QCheckBox(tr("AWB"), analysisPane);
  awbButton->setObjectName(QStringLiteral("awbButton"));
  awbButton->setEnabled(false);
  connect(awbButton, &QCheckBox::clicked, this, &ImageController::awbToggled);
  patterns->addWidget(awbButton, 1, 2);
  column->addLayout(patterns);

  selectedPixelField = valueLabel(QStringLiteral("selectedPixelField"), analysisPane);
  column->addWidget(selectedPixelField);
  auto *star = new QHBoxLayout;
  detailView = new QLabel(analysisPane);
  detailView->setObjectName(QStringLiteral("detailView"));
  detailView->setFixedSize(180, 180);
  psfView = new QLabel(analysisPane);
  psfView->setObjectName(QStringLiteral("psfView"));
  psfView->setFixedSize(200, 100);
  auto *measures = new QFormLayout;
  fwhmField = valueLabel(QStringLiteral("fwhmField"), analysisPane);
  hfdField = valueLabel(QStringLiteral("hfdField"), analysisPane);
  peakField = valueLabel(QStringLiteral("peakField"), analysisPane);
  measures->addRow(tr("FWHM"), fwhmField);
  measures->addRow(tr("HFD"), hfdField);
  measures->addRow(tr("Peak"), peakField);
  // The detail view with the measures beside it, the profile graph on a row of its own below:
  // side by side the three need more than the column's 300 points and would cover the measures.
  star->addWidget(detailView);
  star->addLayout(measures, 1);
  column->addLayout(star);
  column->addWidget(psfView, 0, Qt::AlignHCenter);

  auto *tools = new QGridLayout;
  int toolIndex = 0;
  // Places tool buttons four to a row and connects each click to the given handler.
  auto toolButton = [&](const QString &name, const QString &text, auto handler, bool checkable = false) {
    auto *button = new QToolButton(analysisPane);
    button->setObjectName(name);
    button->setText(text);
    button->setCheckable(checkable);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(button, &QToolButton::clicked, this, handler);
    tools->addWidget(button, toolIndex / 4, toolIndex % 4);
    ++toolIndex;
    return button;
  };
  toolButton(QStringLiteral("driftButton"), tr("Drift"), [this] { showDriftPanel(); });
  toolButton(QStringLiteral("bahtinovButton"), tr("Bahtinov"), [this] { showBahtinovPanel(); });
  toolButton(QStringLiteral("guide1Button"), tr("Guide 1"), [this] { setGuideLine(1); });
  toolButton(QStringLiteral("guide2Button"), tr("Guide 2"), [this] { setGuideLine(2); });
  // The crosshair button's own handler is empty; the second connection passes the button so
  // toggleCrosshair can use its object name, showCrosshair, as the settings key read by
  // loadPreferences and repaint.
  QToolButton *crosshair = toolButton(QStringLiteral("showCrosshair"), tr("Crosshair"), [] {}, true);
  connect(crosshair, &QToolButton::clicked, this, [this, crosshair] { toggleCrosshair(crosshair); });
  toolButton(QStringLiteral("loadButton"), tr("Open…"), [this] { load(); });
  toolButton(QStringLiteral("saveButton"), tr("Save…"), [this] { save(); });
  column->addLayout(tools);
  // Kept so VLImageController can insert its temperature label into this column.
  analysisColumn = analysisPane;
  column->addStretch(1);

  // Utility windows.
  driftPanel = new QWidget(nullptr, Qt::Tool);
  driftPanel->setObjectName(QStringLiteral("driftPanel"));
  driftPanel->setWindowTitle(tr("Drift"));
  auto *drift = new QVBoxLayout(driftPanel);
  driftView = new QLabel(driftPanel);
  driftView->setObjectName(QStringLiteral("driftView"));
  driftView->setFixedSize(400, 100);
  driftXField = valueLabel(QStringLiteral("driftXField"), driftPanel);
  driftYField = valueLabel(QStringLiteral("driftYField"), driftPanel);
  drift->addWidget(driftView);
  auto *rates = new QHBoxLayout;
  rates->addWidget(driftXField);
  rates->addWidget(driftYField);
  drift->addLayout(rates);

  bahtinovPanel = new QWidget(nullptr, Qt::Tool);
  bahtinovPanel->setObjectName(QStringLiteral("bahtinovPanel"));
  bahtinovPanel->setWindowTitle(tr("Bahtinov Focus"));
  auto *bahtinov = new QVBoxLayout(bahtinovPanel);
  bahtinovView = new QLabel(bahtinovPanel);
  bahtinovView->setObjectName(QStringLiteral("bahtinovView"));
  bahtinovView->setFixedSize(200, 200);
  bahtinov->addWidget(bahtinovView);
  auto *focus = new QFormLayout;
  auto *error = new QHBoxLayout;
  focusErrorField = valueLabel(QStringLiteral("focusErrorField"), bahtinovPanel);
  focusErrorUnitField = valueLabel(QStringLiteral("focusErrorUnitField"), bahtinovPanel);
  error->addWidget(focusErrorField);
  error->addWidget(focusErrorUnitField);
  focus->addRow(tr("Focus error"), error);
  criticalFocusZoneField = valueLabel(QStringLiteral("criticalFocusZoneField"), bahtinovPanel);
  focus->addRow(tr("Critical focus zone"), criticalFocusZoneField);
  bahtinov->addLayout(focus);

  // Utility windows hide while the application is inactive, as "hidePanels" says.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    static QList<QPointer<QWidget>> hidden;
    if (state != Qt::ApplicationActive) {
      // The setting is read each time and defaults to true, so panels hide unless the user turned
      // this off.
      if (!QSettings().value(QStringLiteral("hidePanels"), true).toBool())
        return;
      for (QWidget *panel : {driftPanel, bahtinovPanel})
        if (panel->isVisible()) {
          hidden.append(panel);
          panel->hide();
        }
    } else {
      // Panels come back on activation and the list empties, so each hide is undone at most once.
      for (const QPointer<QWidget> &panel : std::as_const(hidden))
        if (panel)
          panel->show();
      hidden.clear();
    }
  });
}

// Needs buildInterface to have run. Defaults: automatic stretch on, AWB off, pattern 255 (Raw).
// setChecked does not emit clicked, so the toggle handlers do not run here.
void ImageController::loadPreferences() {
  QSettings settings;
  automaticStretch = settings.value(QStringLiteral("automaticStretch"), true).toBool();
  _awb = settings.value(QStringLiteral("awb"), false).toBool();
  _debayer = settings.value(QStringLiteral("debayer"), 255).toInt();
  automaticStretchButton->setChecked(automaticStretch);
  awbButton->setChecked(_awb);
  canvas->showCrosshair = settings.value(QStringLiteral("showCrosshair"), false).toBool();
  ApplicationColors::load();
}

// Takes effect at the next show, which then disables the stretch controls and uses the full range.
void ImageController::setLockedStretch(bool locked) { _lockedStretch = locked; }

// 16, 48 and 64 bits per pixel count as the wide range; with no frame the answer is false.
bool ImageController::is16Bit() const {
  return _current && (_current->bitsPerPixel == 16 || _current->bitsPerPixel == 48 || _current->bitsPerPixel == 64);
}

// Each frame, from whatever thread it comes, reaches show through Dispatch::mainSync.
void ImageController::setCurrent(std::shared_ptr<Image> image) {
  Dispatch::mainSync([this, image] { show(image); });
}

// Runs work on a background thread and waits in a local event loop, so the interface keeps
// handling events. busy counts nested waits; while it is above zero, show parks frames, selection
// and point edits are ignored, and rerender, pattern and AWB changes defer into afterShow. The
// references the background step holds stay valid because this function does not return until the
// completion step has run on the main thread.
void ImageController::waitFor(const std::function<void()> &work) {
  ++busy;
  // The canvas may show the very buffer the work writes into; it is not painted meanwhile.
  canvas->setUpdatesEnabled(false);
  QEventLoop loop;
  bool done = false; // set on the main thread, by the step the work queues when it ends
  Dispatch::background([&work, &loop, &done] {
    work();
    Dispatch::mainAsync([&loop, &done] {
      done = true;
      loop.quit();
    });
  });
  // exec is re-entered until done is set, so an early return from the loop does not end the wait.
  while (!done)
    loop.exec();
  // Only the outermost wait restores painting and runs the deferred steps, in the order they were
  // queued.
  if (--busy == 0) {
    canvas->setUpdatesEnabled(true);
    // The list is emptied before the steps run, so a step that defers again appends to a fresh
    // list instead of the one being walked.
    const QList<std::function<void()>> pending = std::exchange(afterShow, {});
    for (const auto &step : pending)
      step();
    // A frame that came meanwhile is shown from the event loop, after the running one is done,
    // never from inside it.
    if (pendingFrame)
      QMetaObject::invokeMethod(this, &ImageController::showPending, Qt::QueuedConnection);
  }
}

// Checks busy again because another wait may have begun between queueing this call and running it.
void ImageController::showPending() {
  if (busy || !pendingFrame)
    return;
  // Takes the parked frame and empties the slot, so each parked frame is shown once.
  const std::shared_ptr<Image> image = *std::exchange(pendingFrame, std::nullopt);
  show(image);
}

void ImageController::show(const std::shared_ptr<Image> &image) {
  if (busy) {
    // Another frame is being prepared: this one waits in the one place there is, replacing any
    // frame that waited before it (the newest wins), and follows once that one is on screen.
    pendingFrame = image;
    return;
  }
  // Each show takes a new generation number; a mismatch after a wait means a later show has
  // started, and this one stops without touching the screen.
  const quint64 mine = ++generation;
  // A frame of a different size, or a missing one on either side, drops the selection; same-size
  // frames keep it so trackStar can follow the star.
  if (!_current || !image || _current->width != image->width || _current->height != image->height)
    deselected();
  _current = image;
  // A null frame only disables the zoom buttons; the transform and stretch controls keep their
  // state.
  if (!image) {
    for (QToolButton *button : {zoomInButton, zoomToFitButton, actualSizeButton, zoomOutButton})
      button->setEnabled(false);
    return;
  }
  for (QToolButton *button : {zoomInButton, zoomToFitButton, actualSizeButton, zoomOutButton, inspectCornersButton,
                              flipHorizontallyButton, flipVerticallyButton, rotateClockwiseButton,
                              rotateCounterClockwiseButton})
    button->setEnabled(true);
  // A locked stretch disables both the manual controls and the automatic checkbox.
  const bool stretchControls = !_lockedStretch;
  automaticStretchButton->setEnabled(stretchControls);
  for (QWidget *control : {static_cast<QWidget *>(blackPointField), static_cast<QWidget *>(blackPointSlider),
                           static_cast<QWidget *>(blackPointStepper), static_cast<QWidget *>(whitePointField),
                           static_cast<QWidget *>(whitePointSlider), static_cast<QWidget *>(whitePointStepper)})
    control->setEnabled(stretchControls);
  updateRange(image->bitsPerPixel);

  // A pattern stored in the frame wins and becomes the controller's choice; otherwise the
  // controller's choice goes into the frame and both caches are dropped so the histogram is
  // computed with it.
  if (image->hasBayerpat) {
    _debayer = image->_debayer;
  } else {
    image->_debayer = _debayer;
    image->cached = QImage();
    image->cachedHistogram = QImage();
  }
  image->_awb = _awb;
  QImage histogram;
  // The lambda holds its own copy of the shared pointer, so the frame lives until the background
  // work ends.
  waitFor([image, &histogram] { histogram = image->histogram(); });
  if (mine != generation)
    return;
  // Colour frames take no pattern; the choice resets to 255 (Raw), which later frames without a
  // pattern of their own inherit.
  if (image->isColour)
    _debayer = 255;
  updatePatternButtons();

  // Three modes: locked uses the whole range (0–65535 or 0–255) without moving the controls,
  // automatic uses the frame's own points, manual keeps the current slider values from frame to
  // frame.
  if (_lockedStretch) {
    applyPoints(0, is16Bit() ? 65535 : 255);
  } else if (automaticStretch) {
    setPointControls(image->autoBlackPoint, image->autoWhitePoint);
    applyPoints(image->autoBlackPoint, image->autoWhitePoint);
  } else {
    setPointControls(blackPointSlider->value(), whitePointSlider->value());
    applyPoints(blackPointSlider->value(), whitePointSlider->value());
  }
  QImage picture;
  // The display picture depends on the points set just above, so it must be built after them.
  waitFor([image, &picture] { picture = image->displayImage(); });
  if (mine != generation || picture.isNull())
    return;
  // Fit for a new frame uses a 6-point margin and the unrotated size.
  applyFit(true);
  applyCanvasGeometry();
  canvas->setImage(picture);
  histogramView->setPixmap(QPixmap::fromImage(histogram));
  updateStatistics();
  // Looks for the selected star again in the new frame and extends the drift and profile
  // histories.
  trackStar();
  Q_EMIT imageShown();
}

// The wide range tops at 65280 (255 × 256) with steps of 16, so slider values stay multiples of
// 16; page step is 256 wide and 16 narrow. Nothing changes when the maximum already matches.
void ImageController::updateRange(int bitsPerPixel) {
  const bool wide = bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64;
  const int maximum = wide ? 65280 : 255, step = wide ? 16 : 1;
  if (blackPointSlider->maximum() == maximum)
    return;
  for (QSlider *slider : {blackPointSlider, whitePointSlider}) {
    // Signals are blocked because a new maximum may clamp the value, which would otherwise run
    // pointEdited.
    QSignalBlocker block(slider);
    slider->setMaximum(maximum);
    slider->setSingleStep(step);
    slider->setPageStep(step * 16);
  }
  for (QSpinBox *stepper : {blackPointStepper, whitePointStepper}) {
    QSignalBlocker block(stepper);
    stepper->setMaximum(maximum);
    stepper->setSingleStep(step);
  }
}

void ImageController::updatePatternButtons() {
  // Colour frames disable all pattern buttons and AWB; the selected button is left as it was.
  const bool colour = _current && _current->isColour;
  for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{rawButton, rggbButton, grbgButton, gbrgButton, bggrButton})
    button->setEnabled(!colour);
  if (colour) {
    awbButton->setEnabled(false);
    return;
  }
  // Any code other than the four pattern codes shows as Raw.
  QRadioButton *selected = _debayer == 0    ? rggbButton
                           : _debayer == 16 ? grbgButton
                           : _debayer == 1  ? gbrgButton
                           : _debayer == 17 ? bggrButton
                                            : rawButton;
  selected->setChecked(true);
  // AWB only makes sense once a pattern is chosen, so Raw (255) disables it.
  awbButton->setEnabled(_debayer != 255);
}

// The six controls show the points; slider and stepper take multiples of 16 in the 16-bit range.
void ImageController::setPointControls(int black, int white) {
  // Integer division rounds down to the unit, so in the wide range 1000 shows as 1000 in the field
  // and 992 on slider and stepper; blockers stop these writes from running pointEdited.
  const int unit = is16Bit() ? 16 : 1;
  for (auto [field, slider, stepper, value] :
       {std::tuple{blackPointField, blackPointSlider, blackPointStepper, black},
        std::tuple{whitePointField, whitePointSlider, whitePointStepper, white}}) {
    QSignalBlocker a(field), b(slider), c(stepper);
    field->setText(QString::number(value));
    slider->setValue(value / unit * unit);
    stepper->setValue(value / unit * unit);
  }
}

// Stores the points on the current frame and drops its display cache so the next displayImage
// rebuilds it; nothing is drawn here.
void ImageController::applyPoints(int black, int white) {
  if (!_current)
    return;
  _current->_blackPoint = black;
  _current->_whitePoint = white;
  _current->cached = QImage();
}

// Any manual edit turns automatic stretch off. A typed value is kept exact in the field while
// slider and stepper round down to the unit; a value from slider or stepper is rounded and shown
// in all three, so stepper 1000 in the wide range becomes 992.
void ImageController::pointEdited(bool white, int value, QObject *source) {
  if (!_current || busy)
    return;
  QLineEdit *field = white ? whitePointField : blackPointField;
  QSlider *slider = white ? whitePointSlider : blackPointSlider;
  QSpinBox *stepper = white ? whitePointStepper : blackPointStepper;
  const int unit = is16Bit() ? 16 : 1;
  automaticStretch = false;
  automaticStretchButton->setChecked(false);
  int point = value;
  bool apply = true;
  {
    // The blockers end with this block, before the picture is redrawn, so the mirrored writes
    // never call back in.
    QSignalBlocker a(field), b(slider), c(stepper);
    if (source == field) {
      slider->setValue(value / unit * unit);
      stepper->setValue(value / unit * unit);
    } else {
      point = value / unit * unit;
      slider->setValue(point);
      stepper->setValue(point);
      field->setText(QString::number(point));
      // Dragging updates the numbers; the picture follows when the mouse button is released.
      apply = source != slider || !slider->isSliderDown();
    }
  }
  if (!apply)
    return;
  // Only the edited point changes; the other one comes from the current frame.
  const int black = white ? _current->_blackPoint : point;
  const int whitePoint = white ? point : _current->_whitePoint;
  applyPoints(black, whitePoint);
  rerender();
  updateDetail();
}

// Turning automatic off resets to the full range, 0 up to the slider maximum (65280 or 255), not
// to earlier manual values; the choice is saved for later sessions.
void ImageController::automaticStretchToggled() {
  if (!_current)
    return;
  automaticStretch = automaticStretchButton->isChecked();
  if (automaticStretch) {
    setPointControls(_current->autoBlackPoint, _current->autoWhitePoint);
    applyPoints(_current->autoBlackPoint, _current->autoWhitePoint);
  } else {
    setPointControls(0, whitePointSlider->maximum());
    applyPoints(0, whitePointSlider->maximum());
  }
  QSettings().setValue(QStringLiteral("automaticStretch"), automaticStretch);
  rerender();
  updateDetail();
}

// Keeps its own pointer to the frame and compares after the wait, so a picture of a frame that has
// since been replaced is not put on the canvas.
void ImageController::render() {
  if (!_current)
    return;
  std::shared_ptr<Image> image = _current;
  QImage picture;
  waitFor([image, &picture] { picture = image->displayImage(); });
  if (image == _current && !picture.isNull())
    canvas->setImage(picture);
}

// During a wait the redraw is deferred until the outermost wait ends.
void ImageController::rerender() {
  if (busy) {
    afterShow.append([this] { rerender(); });
    return;
  }
  render();
}

// Requires a current frame, which it dereferences. Only 16-bit frames mark median and quartiles
// with "~ ".
void ImageController::updateStatistics() {
  const Image &image = *_current;
  frameSizeField->setText(QString::number(image.width) + QStringLiteral(" x ") + QString::number(image.height));
  minField->setText(QString::number(image.min));
  maxField->setText(QString::number(image.max));
  averageField->setText(QString::number(image.average));
  const QString approximate = image.bitsPerPixel == 16 ? QStringLiteral("~ ") : QString();
  medianField->setText(approximate + QString::number(image.median));
  q1Field->setText(approximate + QString::number(image.q1));
  q3Field->setText(approximate + QString::number(image.q3));
}

// zoom is image pixels per screen pixel, so fit takes the larger ratio: a 4000 × 3000 frame in a
// 1010 × 760 view with margin 10 gives max(4000/1000, 3000/750) = 4. Outside fit mode nothing
// changes.
void ImageController::applyFit(bool forNewImage) {
  if (!zoomToFit || !_current)
    return;
  const double margin = forNewImage ? 6 : 10;
  double w = _current->width, h = _current->height;
  // A quarter turn swaps the sides, except for the new-frame path, which fits the unrotated size.
  if (!forNewImage && rotation != 0)
    std::swap(w, h);
  const double width = scrollView->width() - margin, height = scrollView->height() - margin;
  if (width > 0 && height > 0)
    zoom = std::max(w / width, h / height);
}

// The canvas draws with these values at its next refresh or setImage.
void ImageController::applyCanvasGeometry() {
  canvas->scale = zoom;
  canvas->angle = rotation;
  canvas->flipHorizontally = flipHorizontally;
  canvas->flipVertically = flipVertically;
}

// Scroll position plus half the viewport, minus the offset used to centre a small canvas, gives
// the middle in widget coordinates; y is flipped against the canvas height, converted by the
// canvas, then multiplied by zoom to give image pixels.
QPointF ImageController::visibleCentre() const {
  const QSize viewport = scrollView->viewport()->size();
  const QPointF inWidget(scrollView->horizontalScrollBar()->value() + viewport.width() / 2.0 - scrollView->centringOffset().x(),
                         scrollView->verticalScrollBar()->value() + viewport.height() / 2.0 - scrollView->centringOffset().y());
  const QPointF canvasPoint(inWidget.x(), canvas->height() - inWidget.y());
  return canvas->convertToPicture(canvasPoint) * zoom;
}

// The inverse of visibleCentre: image pixels divided by zoom, converted by the canvas, y flipped
// back, then scrolled so the point sits mid-viewport.
void ImageController::keepCentred(QPointF imagePoint) {
  const QPointF canvasPoint = canvas->convertFromPicture(imagePoint / zoom);
  const QSize viewport = scrollView->viewport()->size();
  scrollView->horizontalScrollBar()->setValue(int(std::lround(canvasPoint.x() - viewport.width() / 2.0)));
  scrollView->verticalScrollBar()->setValue(int(std::lround(canvas->height() - canvasPoint.y() - viewport.height() / 2.0)));
}

// Any explicit zoom leaves fit mode. The button states follow 100 ms later.
void ImageController::afterZoom(std::optional<QPointF> kept) {
  zoomToFit = false;
  applyCanvasGeometry();
  canvas->refresh();
  if (kept)
    keepCentred(*kept);
  QTimer::singleShot(100, this, &ImageController::updateZoomButtons);
}

void ImageController::updateZoomButtons() {
  zoomToFitButton->setChecked(zoomToFit);
  actualSizeButton->setChecked(!zoomToFit && zoom == 1);
}

void ImageController::zoomIn() {
  if (!_current)
    return;
  // The selected star, if any, stays in the middle; otherwise the current view centre does.
  const QPointF kept = selectedStar ? *selectedStar : visibleCentre();
  // Halving image pixels per screen pixel doubles the picture: 1 becomes 0.5, down to a floor of
  // 0.25, four screen pixels per image pixel.
  zoom = std::max(0.25, zoom / 2);
  afterZoom(kept);
}

void ImageController::zoomOut() {
  if (!_current)
    return;
  const QPointF kept = selectedStar ? *selectedStar : visibleCentre();
  // Doubling shrinks the picture, up to 8 image pixels per screen pixel.
  zoom = std::min(8.0, 2 * zoom);
  afterZoom(kept);
}

void ImageController::actualSize() {
  if (!_current)
    return;
  const QPointF kept = selectedStar ? *selectedStar : visibleCentre();
  zoom = 1;
  afterZoom(kept);
}

// Fit on request uses a 10-point margin and the rotated size.
void ImageController::zoomToFitAction() {
  zoomToFit = true;
  applyFit(false);
  applyCanvasGeometry();
  canvas->refresh();
  QTimer::singleShot(100, this, &ImageController::updateZoomButtons);
}

// Ignored during a wait; show fits the frame itself when it is done.
void ImageController::windowResized() {
  if (zoomToFit && _current && !busy)
    zoomToFitAction();
}

void ImageController::inspectCorners() {
  canvas->inspectCornersState = inspectCornersButton->isChecked();
  canvas->refresh();
}

// A refit is included so fit mode stays exact; applyFit does nothing outside fit mode.
void ImageController::flipHorizontallyAction() {
  flipHorizontally = flipHorizontallyButton->isChecked();
  applyFit(false);
  applyCanvasGeometry();
  canvas->refresh();
}

void ImageController::flipVerticallyAction() {
  flipVertically = flipVerticallyButton->isChecked();
  applyFit(false);
  applyCanvasGeometry();
  canvas->refresh();
}

// The two rotate buttons act as an exclusive pair: checking one unchecks the other, and unchecking
// returns to 0. Clockwise is −90 degrees, counter-clockwise +90.
void ImageController::rotateClockwise() {
  if (rotateClockwiseButton->isChecked()) {
    rotation = -90;
    rotateCounterClockwiseButton->setChecked(false);
  } else {
    rotation = 0;
  }
  applyFit(false);
  applyCanvasGeometry();
  canvas->refresh();
}

void ImageController::rotateCounterClockwise() {
  if (rotateCounterClockwiseButton->isChecked()) {
    rotation = 90;
    rotateClockwiseButton->setChecked(false);
  } else {
    rotation = 0;
  }
  applyFit(false);
  applyCanvasGeometry();
  canvas->refresh();
}

// Runs 100 ms later; if a wait is running then, the change is queued and, when taken up, goes
// through this delay again. The choice is saved even with no frame shown.
void ImageController::patternSelected(int code) {
  QTimer::singleShot(100, this, [this, code] {
    if (busy) {
      afterShow.append([this, code] { patternSelected(code); });
      return;
    }
    _debayer = code;
    updatePatternButtons();
    QSettings().setValue(QStringLiteral("debayer"), code);
    if (!_current)
      return;
    std::shared_ptr<Image> image = _current;
    image->_debayer = code;
    image->cached = QImage();
    // Both caches go, because the histogram and the automatic points read below depend on the
    // pattern.
    image->cachedHistogram = QImage();
    QImage histogram;
    waitFor([image, &histogram] { histogram = image->histogram(); });
    if (image != _current)
      return;
    histogramView->setPixmap(QPixmap::fromImage(histogram));
    if (automaticStretch) {
      setPointControls(image->autoBlackPoint, image->autoWhitePoint);
      applyPoints(image->autoBlackPoint, image->autoWhitePoint);
    }
    render();
    // The refit uses the new-frame margin after the new picture is on the canvas.
    applyFit(true);
    applyCanvasGeometry();
    canvas->refresh();
    updateStatistics();
    updateProfile();
    updateDetail();
  });
}

// Same delay and deferral as patternSelected; AWB only changes colours, so the display cache is
// dropped but the histogram is kept.
void ImageController::awbToggled() {
  QTimer::singleShot(100, this, [this] {
    if (busy) {
      afterShow.append([this] { awbToggled(); });
      return;
    }
    _awb = awbButton->isChecked();
    QSettings().setValue(QStringLiteral("awb"), _awb);
    if (!_current)
      return;
    _current->_awb = _awb;
    _current->cached = QImage();
    render();
    canvas->refresh();
    updateDetail();
    updateProfile();
  });
}

// Flips the stored setting named after the sender rather than reading the button's check state,
// then shows the result.
void ImageController::toggleCrosshair(QObject *sender) {
  const QString key = sender->objectName();
  QSettings settings;
  const bool value = !settings.value(key, false).toBool();
  settings.setValue(key, value);
  canvas->showCrosshair = value;
  canvas->update();
}

// Brings the canvas back in line with the stored crosshair setting.
void ImageController::repaint() {
  canvas->showCrosshair = QSettings().value(QStringLiteral("showCrosshair"), false).toBool();
  canvas->update();
}

// Reloads the colours and redraws every picture that uses them: detail, profile graph when there
// is history, drift when its window is open, and Bahtinov when its window is open and a rectangle
// exists.
void ImageController::setCrosshair(bool show) {
  ApplicationColors::load();
  canvas->showCrosshair = show;
  canvas->update();
  updateDetail();
  if (!fwhmHistory.isEmpty())
    drawProfile();
  if (driftPanel->isVisible())
    updateDrift();
  if (bahtinovPanel->isVisible() && canvas->frameMarker)
    runBahtinov();
}

void ImageController::showDriftPanel() {
  driftPanel->show();
  driftPanel->raise();
  updateDrift();
}

void ImageController::showBahtinovPanel() {
  bahtinovPanel->show();
  bahtinovPanel->raise();
  if (canvas->frameMarker)
    runBahtinov();
}

// Stores the selected star under guideX1/guideY1 or guideX2/guideY2; without a selection both keys
// are removed.
void ImageController::setGuideLine(int guide) {
  QSettings settings;
  const QString x = QStringLiteral("guideX%1").arg(guide), y = QStringLiteral("guideY%1").arg(guide);
  if (selectedStar) {
    settings.setValue(x, selectedStar->x());
    settings.setValue(y, selectedStar->y());
  } else {
    settings.remove(x);
    settings.remove(y);
  }
  canvas->update();
}

// Returns the extension with its dot, so "m31.fits" gives ".fits"; a path without a dot gives an
// empty string.
QString ImageController::formatHint(const QString &path) {
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : QStringLiteral(".") + path.mid(dot + 1);
}

void ImageController::showAlert(const QString &text) {
  // Window-modal without blocking; the box deletes itself when closed.
  auto *box = new QMessageBox(QMessageBox::Critical, tr("Failed"), tr("Failed"), QMessageBox::Ok, imagePane->window());
  box->setObjectName(QStringLiteral("viewerAlert"));
  box->setInformativeText(text);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  alert = box;
  box->open();
}

// Opens without blocking; a chosen file goes to loadFile and the dialog deletes itself when
// closed.
void ImageController::load() {
  auto *dialog = new QFileDialog(imagePane->window(), tr("Select image"));
  dialog->setObjectName(QStringLiteral("loadPanel"));
  dialog->setLabelText(QFileDialog::Accept, tr("Select image"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilters(imageFileFilters());
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { loadFile(path); });
  dialog->open();
}

// An unreadable or empty file builds no Image; a frame of size 0 means the bytes could not be
// decoded. Both show an alert and return false.
bool ImageController::loadFile(const QString &path) {
  QFile file(path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly))
    bytes = file.readAll();
  std::shared_ptr<Image> image;
  if (!bytes.isEmpty())
    image = std::make_shared<Image>(bytes, formatHint(path));
  // Bytes no reader understands are a failed load too; the shown image stays.
  if (!image || image->size == 0) {
    showAlert(tr("Failed to load image from ") + path);
    return false;
  }
  setCurrent(image);
  return true;
}

// Offers only JPEG, suggesting preview.jpeg.
void ImageController::save() {
  auto *dialog = new QFileDialog(imagePane->window(), tr("Save image"));
  dialog->setObjectName(QStringLiteral("savePanel"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setLabelText(QFileDialog::Accept, tr("Save image"));
  dialog->setNameFilter(tr("JPEG image (*.jpeg)"));
  dialog->setDefaultSuffix(QStringLiteral("jpeg"));
  dialog->selectFile(QStringLiteral("preview.jpeg"));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { saveFile(path); });
  dialog->open();
}

// Writes the cached display picture, so what is saved carries the stretch, pattern and AWB shown
// on screen; with nothing rendered yet it returns false without an alert.
bool ImageController::saveFile(const QString &path) {
  if (!_current || _current->cached.isNull())
    return false;
  QImageWriter writer(path, "jpeg");
  if (!writer.write(_current->cached)) {
    showAlert(tr("Failed to save image to ") + path);
    return false;
  }
  return true;
}

// Each new selection starts its drift and profile graphs afresh.
void ImageController::clearHistories() {
  driftHistory.clear();
  fwhmHistory.clear();
  hfdHistory.clear();
  peakHistory.clear();
}

// Canvas points times zoom give image pixels: at zoom 2, (100, 50) becomes (200, 100). frameDigest
// yields the star position used from then on; with none the selection is dropped.
void ImageController::selectedWithPoint(QPointF point) {
  if (!_current || busy)
    return;
  clearHistories();
  const QPointF at = point * zoom;
  selectedStar = _current->frameDigest(at.x(), at.y());
  if (!selectedStar) {
    deselected();
    return;
  }
  canvas->pointMarker = selectedStar;
  canvas->frameMarker.reset();
  updateProfile();
  updateDetail();
  canvas->update();
}

// The rectangle in image pixels replaces any point marker; Bahtinov runs only when the drag is
// finished and its window is open.
void ImageController::draggedWithRect(QRectF rect, bool finished) {
  if (!_current || busy)
    return;
  clearHistories();
  const QRectF area(rect.topLeft() * zoom, rect.size() * zoom);
  canvas->frameMarker = area;
  canvas->pointMarker.reset();
  selectedPixelField->setText(QStringLiteral("[%1, %2] → [%3, %4]")
                                  .arg(int(area.x()))
                                  .arg(int(area.y()))
                                  .arg(int(area.width()))
                                  .arg(int(area.height())));
  if (finished && bahtinovPanel->isVisible())
    runBahtinov();
  canvas->update();
}

// Shows the image coordinates, then the value: three samples as a triple, otherwise the first;
// outside the frame only the coordinates appear.
void ImageController::movedWithPoint(QPointF point) {
  if (!_current || busy)
    return;
  const QPointF at = point * zoom;
  QString text = QStringLiteral("[%1, %2] → ").arg(int(at.x())).arg(int(at.y()));
  if (const std::optional<PixelValue> value = _current->pixelValue(at.x(), at.y())) {
    if (value->samples == 3)
      text += QStringLiteral("(%1, %2, %3)").arg(value->value[0]).arg(value->value[1]).arg(value->value[2]);
    else
      text += QString::number(value->value[0]);
  }
  selectedPixelField->setText(text);
}

// Leaving the canvas keeps the last readout.
void ImageController::exited() {}

// Clears both markers, the star and its measures; the histories are left for the next selection to
// clear.
void ImageController::deselected() {
  canvas->pointMarker.reset();
  canvas->frameMarker.reset();
  selectedStar.reset();
  fwhmField->clear();
  hfdField->clear();
  peakField->clear();
  detailView->clear();
  canvas->update();
}

// Runs after each new frame. Without a point marker only an open Bahtinov window with a rectangle
// is updated. Otherwise the star is searched for again near the rounded old position.
void ImageController::trackStar() {
  if (!canvas->pointMarker) {
    if (canvas->frameMarker && bahtinovPanel->isVisible())
      runBahtinov();
    return;
  }
  const QPointF marker = *canvas->pointMarker;
  const std::optional<QPointF> star = _current->frameDigest(std::round(marker.x()), std::round(marker.y()));
  if (!star) {
    // A lost star drops the selection unless a rectangle is set, in which case Bahtinov runs if
    // its window is open.
    if (!canvas->frameMarker)
      deselected();
    else if (bahtinovPanel->isVisible())
      runBahtinov();
    return;
  }
  selectedStar = star;
  canvas->pointMarker = star;
  canvas->frameMarker.reset();
  // The oldest point goes once the history passes 200, so it holds at most 201 positions.
  if (driftHistory.size() > 200)
    driftHistory.removeFirst();
  driftHistory.append(*star);
  updateProfile();
  updateDetail();
  if (driftPanel->isVisible())
    updateDrift();
}

// Non-positive FWHM or HFD shows as N/A. The histories store the field texts parsed back, so N/A
// becomes 0 and values keep their two decimals.
void ImageController::updateProfile() {
  if (!_current || !selectedStar)
    return;
  const std::optional<StarProfile> profile = _current->starProfile(selectedStar->x(), selectedStar->y());
  if (!profile)
    return;
  fwhmField->setText(profile->fwhm > 0 ? QString::number(profile->fwhm, 'f', 2) : QStringLiteral("N/A"));
  hfdField->setText(profile->hfd > 0 ? QString::number(profile->hfd, 'f', 2) : QStringLiteral("N/A"));
  peakField->setText(QString::number(int(profile->peak)));
  // All three histories are trimmed together past 100, so each holds at most 101 values and they
  // stay aligned.
  if (fwhmHistory.size() > 100) {
    fwhmHistory.removeFirst();
    hfdHistory.removeFirst();
    peakHistory.removeFirst();
  }
  fwhmHistory.append(fwhmField->text().toDouble());
  hfdHistory.append(hfdField->text().toDouble());
  peakHistory.append(peakField->text().toInt());
  drawProfile();
}

void ImageController::drawProfile() {
  psfView->setPixmap(upwardsPixmap(StarAnalysis::profileGraph(fwhmHistory, hfdHistory, peakHistory)));
}

// The detail picture is cut from the rendered cache, so nothing shows until a frame has been
// rendered.
void ImageController::updateDetail() {
  if (!_current || !selectedStar || _current->cached.isNull()) {
    detailView->clear();
    return;
  }
  const bool showProfile = QSettings().value(QStringLiteral("showStarProfile"), false).toBool();
  detailView->setPixmap(upwardsPixmap(StarAnalysis::detailImage(_current->cached, *_current, *selectedStar,
                                                                fwhmField->text().toDouble(), hfdField->text().toDouble(),
                                                                showProfile)));
}

// Slopes are shown with four decimals; with no history the window keeps its old content.
void ImageController::updateDrift() {
  if (driftHistory.isEmpty())
    return;
  driftView->setPixmap(upwardsPixmap(StarAnalysis::driftImage(driftHistory)));
  const QPointF slopes = StarAnalysis::driftSlopes(driftHistory);
  driftXField->setText(QString::asprintf("X %.4f", slopes.x()));
  driftYField->setText(QString::asprintf("Y %.4f", slopes.y()));
}

void ImageController::runBahtinov() {
  if (!_current || !canvas->frameMarker)
    return;
  const QRectF rect = *canvas->frameMarker;
  // A rectangle outside the allowed size is only logged, through the INDIGO bridge when there is
  // one; the analysis still runs.
  if (!StarAnalysis::bahtinovRectangleAllowed(rect)) {
    const QString line = QStringLiteral("Too small or too large rectangle (%1x%2)").arg(int(rect.width())).arg(int(rect.height()));
    if (INDIGO *bridge = INDIGO::shared())
      bridge->log(line);
    else
      qWarning().noquote() << line;
  }
  const QImage display = _current->cached;
  const StarAnalysis::BahtinovSpikes spikes = StarAnalysis::findBahtinovSpikes(display, rect);
  QSettings settings;
  // Optics come from settings: aperture, focal length and pixel size default to 0, binning to 1.
  StarAnalysis::Optics optics;
  optics.aperture = settings.value(QStringLiteral("aperture"), 0.0).toDouble();
  optics.focalLength = settings.value(QStringLiteral("focalLength"), 0.0).toDouble();
  optics.pixelSize = settings.value(QStringLiteral("pixelSize"), 0.0).toDouble();
  optics.binning = settings.value(QStringLiteral("binning"), 1).toInt();
  const StarAnalysis::FocusReport report = StarAnalysis::focusReport(spikes, optics);
  focusErrorField->setText(report.error);
  focusErrorUnitField->setText(report.unit);
  criticalFocusZoneField->setText(report.zone);
  // Error and unit turn to the marker colour within the critical focus zone and to the second
  // graph colour outside it.
  const QColor colour = report.withinZone ? ApplicationColors::marker() : ApplicationColors::graph2();
  for (QLabel *label : {focusErrorField, focusErrorUnitField}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
  }
  bahtinovView->setPixmap(QPixmap::fromImage(StarAnalysis::bahtinovImage(display, rect, spikes, report.withinZone)));
}

// Runs after the base has built its column; index 1 puts the temperature just below the statistics
// grid.
VLImageController::VLImageController(QObject *parent) : ImageController(parent) {
  temperatureField = new QLabel(analysisColumn);
  temperatureField->setObjectName(QStringLiteral("temperatureField"));
  if (auto *layout = qobject_cast<QVBoxLayout *>(analysisColumn->layout()))
    layout->insertWidget(1, temperatureField);
  showTemperature();
}

void VLImageController::loadPreferences() {
  ImageController::loadPreferences();
  showTemperature();
}

// The temperature comes from the Canon maker-note entry under the key as spelled here; a missing
// or non-numeric entry leaves the previous reading on screen. The frame then follows the base
// path.
void VLImageController::setCurrent(std::shared_ptr<Image> image) {
  if (image) {
    const QVariant entry = image->properties.value(QStringLiteral("{MakerCanon}")).toMap().value(QStringLiteral("CameraTemperatur"));
    bool ok = false;
    const double value = entry.toDouble(&ok);
    if (entry.isValid() && ok)
      Dispatch::mainSync([this, value] {
        temperature = value;
        showTemperature();
      });
  }
  ImageController::setCurrent(std::move(image));
}

// Stored in Celsius; Fahrenheit is C × 1.8 + 32, so 20 shows as 68 °F. With no reading yet, "--"
// shows in the chosen unit.
void VLImageController::showTemperature() {
  const bool fahrenheit = QSettings().value(QStringLiteral("useFahrenheit"), false).toBool();
  if (!temperature) {
    temperatureField->setText(fahrenheit ? QStringLiteral("-- °F") : QStringLiteral("-- °C"));
    return;
  }
  temperatureField->setText(fahrenheit ? QString::number(*temperature * 1.8 + 32) + QStringLiteral(" °F")
                                       : QString::number(*temperature) + QStringLiteral(" °C"));
}
