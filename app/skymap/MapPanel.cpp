/*
 * Assembles the sky map panel around a MapView and provides the dialog for the map's stored
 * settings. Each zoom and rotation command is a QAction on the panel with a keyboard shortcut. The
 * tool buttons and the settings menu only trigger those actions, so every route reaches the same
 * MapView slot. The panel creates the search field and the altitude, azimuth and hour angle fields
 * and hands their pointers to the view, which fills them. MapSettingsDialog reads and writes the
 * QSettings keys that MapView::readPreferences reads, and showSettings refreshes the view after
 * storing.
 */
#include "MapPanel.h"

#include "Sexagesimal.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Makes a flat tool button whose click triggers the given action, so the button has no handler of
// its own and does whatever the action is connected to.
QToolButton *toolButton(QWidget *parent, const QString &name, const QString &text, const QString &tip, QAction *action) {
  auto *button = new QToolButton(parent);
  button->setObjectName(name);
  button->setText(text);
  button->setToolTip(tip);
  button->setAutoRaise(true);
  QObject::connect(button, &QToolButton::clicked, action, &QAction::trigger);
  return button;
}

// A frameless, read-only line edit for values the view writes; its text can still be selected and
// copied.
QLineEdit *readOnlyField(QWidget *parent, const QString &name) {
  auto *field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setReadOnly(true);
  field->setFrame(false);
  field->setMinimumWidth(70);
  return field;
}

} // namespace

MapPanel::MapPanel(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("mapPanel"));
  // Created without a parent: setWidget reparents it into the scroll area's viewport, which is the
  // nesting MapView::scrollArea() walks (view, then viewport, then area) to find the area.
  mapView = new MapView;
  scrollArea = new QScrollArea(this);
  scrollArea->setObjectName(QStringLiteral("mapScrollArea"));
  // Keeps the canvas centred when it is smaller than the viewport, as at zoom 9 with 512 points a
  // side.
  scrollArea->setAlignment(Qt::AlignCenter);
  scrollArea->setFrameShape(QFrame::NoFrame);
  scrollArea->setWidget(mapView);

  // Builds an action on the panel bound to one MapView slot. WidgetWithChildrenShortcut makes the
  // key fire only while focus is in this panel or its children, so two panels in one window do not
  // compete for the same keys. Calling addAction is what registers the shortcut on the panel.
  auto action = [this](const QString &name, const QString &title, const QKeySequence &key, auto slot) {
    auto *item = new QAction(title, this);
    item->setObjectName(name);
    item->setShortcut(key);
    item->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(item, &QAction::triggered, mapView, slot);
    addAction(item);
    return item;
  };
  zoomInItem = action(QStringLiteral("zoomInItem"), tr("Zoom In"), QKeySequence::ZoomIn, &MapView::zoomIn);
  zoomOutItem = action(QStringLiteral("zoomOutItem"), tr("Zoom Out"), QKeySequence::ZoomOut, &MapView::zoomOut);
  rotateCWItem = action(QStringLiteral("rotateCWItem"), tr("Rotate Clockwise"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
                        &MapView::rotateClockwise);
  rotateCCWItem = action(QStringLiteral("rotateCCWItem"), tr("Rotate Counter-Clockwise"),
                         QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), &MapView::rotateCounterClockwise);
  // Connected to the panel rather than the view, because the dialog and the refresh after it are
  // handled here.
  settingsItem = new QAction(tr("Map Settings…"), this);
  settingsItem->setObjectName(QStringLiteral("settingsItem"));
  connect(settingsItem, &QAction::triggered, this, &MapPanel::showSettings);
  // Has no shortcut and is not added to the panel or the menu; only the centre button reaches it.
  auto *centerItem = new QAction(tr("Centre"), this);
  connect(centerItem, &QAction::triggered, mapView, &MapView::centre);

  controls = new QWidget(this);
  controls->setObjectName(QStringLiteral("mapControls"));
  auto *row = new QHBoxLayout(controls);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  objectSearch = new QLineEdit(controls);
  objectSearch->setObjectName(QStringLiteral("objectSearch"));
  objectSearch->setPlaceholderText(tr("Search: M31, Vega, NGC 7000, HIP 32349"));
  objectSearch->setClearButtonEnabled(true);
  // qOverload<> picks the search without arguments, which reads the text through the objectSearch
  // pointer handed to the view below.
  connect(objectSearch, &QLineEdit::returnPressed, mapView, qOverload<>(&MapView::search));
  row->addWidget(objectSearch, 1);
  zoomOutButton = toolButton(controls, QStringLiteral("zoomOutButton"), QStringLiteral("−"), tr("Zoom out"), zoomOutItem);
  zoomInButton = toolButton(controls, QStringLiteral("zoomInButton"), QStringLiteral("+"), tr("Zoom in"), zoomInItem);
  rotateCCWButton = toolButton(controls, QStringLiteral("rotateCCWButton"), QStringLiteral("⟲"), tr("Rotate counter-clockwise"), rotateCCWItem);
  rotateCWButton = toolButton(controls, QStringLiteral("rotateCWButton"), QStringLiteral("⟳"), tr("Rotate clockwise"), rotateCWItem);
  centerButton = toolButton(controls, QStringLiteral("centerButton"), QStringLiteral("◎"), tr("Centre the telescope or the selection"), centerItem);
  settingsButton = new QToolButton(controls);
  settingsButton->setObjectName(QStringLiteral("settingsButton"));
  settingsButton->setText(QStringLiteral("…"));
  settingsButton->setAutoRaise(true);
  // InstantPopup opens the menu as soon as the button is pressed; the button has no action of its
  // own.
  settingsButton->setPopupMode(QToolButton::InstantPopup);
  auto *menu = new QMenu(settingsButton);
  // The menu repeats the zoom and rotation actions, so their shortcuts are listed next to their
  // titles.
  menu->addActions({zoomInItem, zoomOutItem, rotateCWItem, rotateCCWItem});
  menu->addSeparator();
  menu->addAction(settingsItem);
  settingsButton->setMenu(menu);
  for (QWidget *button : {zoomOutButton, zoomInButton, rotateCCWButton, rotateCWButton, centerButton, settingsButton})
    row->addWidget(static_cast<QWidget *>(button));

  auto *texts = new QHBoxLayout;
  texts->setSpacing(4);
  altText = readOnlyField(this, QStringLiteral("altText"));
  azText = readOnlyField(this, QStringLiteral("azText"));
  haText = readOnlyField(this, QStringLiteral("haText"));
  // Each label precedes its field, and stretch 1 lets the three fields share the spare width
  // equally.
  for (auto [label, field] : {std::pair{tr("Alt"), altText}, {tr("Az"), azText}, {tr("HA"), haText}}) {
    texts->addWidget(new QLabel(label, this));
    texts->addWidget(field, 1);
  }

  // The scroll area takes all spare height; the button row and the text row keep their natural
  // heights.
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(controls);
  layout->addWidget(scrollArea, 1);
  layout->addLayout(texts);

  // The view only holds these pointers, while the widgets belong to the panel. The view tests each
  // pointer for null before using it.
  mapView->objectSearch = objectSearch;
  mapView->altText = altText;
  mapView->azText = azText;
  mapView->haText = haText;
}

// The dialog lives on the stack and is filled from the stored preferences before it is shown, and
// Cancel leaves QSettings untouched. After OK, refreshDisplay rewrites the selection's text fields
// and schedules repaints of the map and its overlay.
void MapPanel::showSettings() {
  MapSettingsDialog dialog(this);
  dialog.load();
  if (dialog.exec() == QDialog::Accepted) {
    dialog.store();
    mapView->refreshDisplay();
  }
}

// The constructor leaves the controls at their defaults, so load must run before exec to show the
// stored values.
MapSettingsDialog::MapSettingsDialog(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("Map Settings"));
  auto *form = new QFormLayout(this);
  flipHorizontallyBox = new QCheckBox(tr("Flip horizontally"), this);
  flipVerticallyBox = new QCheckBox(tr("Flip vertically"), this);
  showStarsBox = new QCheckBox(tr("Show names"), this);
  useLargeFontBox = new QCheckBox(tr("Use large font"), this);
  magnitudeLimitBox = new QSpinBox(this);
  // Spin boxes clamp what they are given: a stored magnitudeLimit of 10 shows as 8, and after OK
  // it is stored as 8.
  magnitudeLimitBox->setRange(-1, 8);
  fontSizeBox = new QSpinBox(this);
  fontSizeBox->setRange(6, 40);
  largeFontSizeBox = new QSpinBox(this);
  largeFontSizeBox->setRange(6, 60);
  latitudeField = new QLineEdit(this);
  longitudeField = new QLineEdit(this);
  // The placeholders use the same colon-separated form that load writes with formatSexagesimal.
  latitudeField->setPlaceholderText(QStringLiteral("48:09:00"));
  longitudeField->setPlaceholderText(QStringLiteral("17:06:36"));
  elevationBox = new QDoubleSpinBox(this);
  elevationBox->setRange(-500, 9000);
  elevationBox->setSuffix(QStringLiteral(" m"));
  form->addRow(flipHorizontallyBox);
  form->addRow(flipVerticallyBox);
  form->addRow(tr("Stars brighter than"), magnitudeLimitBox);
  form->addRow(showStarsBox);
  form->addRow(tr("Font size"), fontSizeBox);
  form->addRow(useLargeFontBox);
  form->addRow(tr("Large font size"), largeFontSizeBox);
  form->addRow(tr("Latitude"), latitudeField);
  form->addRow(tr("Longitude (east)"), longitudeField);
  form->addRow(tr("Elevation"), elevationBox);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

void MapSettingsDialog::load() {
  QSettings settings;
  // The keys and defaults match those in MapView::readPreferences, so with nothing stored the form
  // shows what the map uses.
  flipHorizontallyBox->setChecked(settings.value(QStringLiteral("flipMapHorizontally"), false).toBool());
  flipVerticallyBox->setChecked(settings.value(QStringLiteral("flipMapVertically"), false).toBool());
  magnitudeLimitBox->setValue(settings.value(QStringLiteral("magnitudeLimit"), 5).toInt());
  showStarsBox->setChecked(settings.value(QStringLiteral("showStars"), true).toBool());
  useLargeFontBox->setChecked(settings.value(QStringLiteral("useLargeFont"), false).toBool());
  largeFontSizeBox->setValue(settings.value(QStringLiteral("largeFontSize"), 14).toInt());
  fontSizeBox->setValue(settings.value(QStringLiteral("fontSize"), 10).toInt());
  const QString colon = QStringLiteral(":");
  // Latitude and longitude are kept as doubles in QSettings and edited as colon-separated text;
  // store turns the text back with parseSexagesimal.
  latitudeField->setText(formatSexagesimal(settings.value(QStringLiteral("latitude"), 0.0).toDouble(), colon, colon));
  longitudeField->setText(formatSexagesimal(settings.value(QStringLiteral("longitude"), 0.0).toDouble(), colon, colon));
  elevationBox->setValue(settings.value(QStringLiteral("elevation"), 0.0).toDouble());
}

void MapSettingsDialog::store() {
  QSettings settings;
  // Writes every control, changed or not; the view picks the values up at its next readPreferences
  // call.
  settings.setValue(QStringLiteral("flipMapHorizontally"), flipHorizontallyBox->isChecked());
  settings.setValue(QStringLiteral("flipMapVertically"), flipVerticallyBox->isChecked());
  settings.setValue(QStringLiteral("magnitudeLimit"), magnitudeLimitBox->value());
  settings.setValue(QStringLiteral("showStars"), showStarsBox->isChecked());
  settings.setValue(QStringLiteral("useLargeFont"), useLargeFontBox->isChecked());
  settings.setValue(QStringLiteral("largeFontSize"), largeFontSizeBox->value());
  settings.setValue(QStringLiteral("fontSize"), fontSizeBox->value());
  settings.setValue(QStringLiteral("latitude"), parseSexagesimal(latitudeField->text()));
  settings.setValue(QStringLiteral("longitude"), parseSexagesimal(longitudeField->text()));
  settings.setValue(QStringLiteral("elevation"), elevationBox->value());
}
