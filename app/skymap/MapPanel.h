#pragma once
// The sky map ready to place: a row with the object search and the zoom, rotation, centre and
// settings buttons, the map in its scrolling area, and the altitude, azimuth and hour angle of
// the selection. A host with buttons of its own may hide `controls` and call the view directly.

#include "MapView.h"

#include <QDialog>
#include <QWidget>

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QScrollArea;
class QSpinBox;
class QToolButton;

class MapPanel : public QWidget {
  Q_OBJECT
public:
  explicit MapPanel(QWidget *parent = nullptr);

  MapView *mapView = nullptr;
  QScrollArea *scrollArea = nullptr;
  QWidget *controls = nullptr;  // the search and button row
  QLineEdit *objectSearch = nullptr;
  QToolButton *zoomInButton = nullptr, *zoomOutButton = nullptr;
  QToolButton *rotateCWButton = nullptr, *rotateCCWButton = nullptr;
  QToolButton *centerButton = nullptr, *settingsButton = nullptr;
  QAction *zoomInItem = nullptr, *zoomOutItem = nullptr, *rotateCWItem = nullptr, *rotateCCWItem = nullptr;
  QAction *settingsItem = nullptr;
  QLineEdit *altText = nullptr, *azText = nullptr, *haText = nullptr;

  // Opens the map's settings (stored preferences) and redraws the map when they are confirmed.
  void showSettings();
};

// The map's stored settings: flips, magnitude limit, names, font sizes and the observer used
// for the equator, meridian and hour angle.
class MapSettingsDialog : public QDialog {
  Q_OBJECT
public:
  explicit MapSettingsDialog(QWidget *parent = nullptr);
  // Fills the form from the preferences, and stores it.
  void load();
  void store();

  QCheckBox *flipHorizontallyBox, *flipVerticallyBox, *showStarsBox, *useLargeFontBox;
  QSpinBox *magnitudeLimitBox, *fontSizeBox, *largeFontSizeBox;
  QLineEdit *latitudeField, *longitudeField;
  QDoubleSpinBox *elevationBox;
};
