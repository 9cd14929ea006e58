#pragma once
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMap>
#include <QToolButton>

class QLabel;
class QSpinBox;
class QTabWidget;

// A button showing a colour; a click lets the user pick another.
class ColourWell : public QToolButton {
  Q_OBJECT
public:
  explicit ColourWell(const QString &objectName, QWidget *parent = nullptr);
  QColor colour() const { return _colour; }
  void setColour(const QColor &colour);

private:
  QColor _colour;
};

// The preferences sheet's controls: the general part, the camera part and the places of the driver,
// server and serial-port tables. The application delegate fills and reads them; the sheet has no logic.
class PreferencesSheet : public QDialog {
  Q_OBJECT
public:
  explicit PreferencesSheet(QWidget *parent = nullptr);

  ColourWell *markerColor, *graphColor1, *graphColor2, *backgroundColor;
  QLineEdit *indigoPortNumberField, *indigoServiceNameField, *indigoServiceTypeField, *accessTokenField;
  QComboBox *logLevelPopup, *profilePopup;
  QCheckBox *hidePanelsButton;
  QPushButton *okButton, *cancelButton, *resetColorsButton, *resetPreferencesButton;

  // Camera check boxes by their preference key ("showStarProfile", …), in sheet order.
  QMap<QString, QCheckBox *> cameraButtons;
  QStringList cameraKeys;
  QComboBox *outputFormatPopup;
  QLineEdit *apertureField, *focalLengthField;
  // Released frame memory kept for the next frames, in MiB; 0 shows "Automatic".
  QSpinBox *retainedMemoryField;

  QTabWidget *tabs;
  // Empty places for the tables that come with the services.
  QWidget *driversPlace, *serversPlace, *portsPlace;
  // Beside the master-token field: what is wrong with its text (hidden when empty).
  QLabel *accessTokenProblem;
  void showAccessTokenProblem(const QString &problem);
  // Shows or hides the server fields (only meaningful while the local server runs).
  void setLocalServerFieldsEnabled(bool enabled);
};
