/*
 * Builds the widgets of the preferences dialog and exposes them as members; it neither reads nor
 * stores any value. The General tab holds colour wells, the local server's fields, the master
 * token with an error label, the log level, the profile and panel hiding. The Camera tab holds
 * check boxes kept by key, the output format, optics in metres and retained memory. Three
 * placeholder tabs wait for tables made elsewhere. The owner connects OK, Cancel and the reset
 * buttons. ColourWell stores a colour and shows it as a swatch icon.
 */
#include "PreferencesSheet.h"

#include <QColorDialog>
#include <QDialogButtonBox>
#include <QDoubleValidator>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

ColourWell::ColourWell(const QString &objectName, QWidget *parent) : QToolButton(parent) {
  setObjectName(objectName);
  setFixedSize(44, 22);
  connect(this, &QToolButton::clicked, this, [this] {
    // The dialog returns an invalid colour when cancelled, so the well keeps its colour; the alpha
    // channel can be chosen too.
    const QColor chosen = QColorDialog::getColor(_colour, this, tr("Colour"), QColorDialog::ShowAlphaChannel);
    if (chosen.isValid())
      setColour(chosen);
  });
}

void ColourWell::setColour(const QColor &colour) {
  _colour = colour;
  // A 36 × 14 swatch fits inside the fixed 44 × 22 button.
  QPixmap swatch(36, 14);
  swatch.fill(colour);
  QPainter painter(&swatch);
  painter.setPen(QColor(0, 0, 0, 120));
  // The rect is shrunk by one pixel because a one-pixel pen outline covers width + 1, which would
  // put the right and bottom edges outside the pixmap.
  painter.drawRect(swatch.rect().adjusted(0, 0, -1, -1));
  // The painter is ended before the pixmap is turned into an icon.
  painter.end();
  setIcon(QIcon(swatch));
  setIconSize(swatch.size());
}

static QWidget *emptyTablePlace(const QString &name, const QString &what) {
  // Created without a parent; addTab takes it into the tab widget.
  auto *place = new QWidget;
  place->setObjectName(name);
  auto *layout = new QVBoxLayout(place);
  auto *hint = new QLabel(what, place);
  hint->setObjectName(QStringLiteral("placeHint"));
  hint->setAlignment(Qt::AlignCenter);
  layout->addWidget(hint);
  return place;
}

PreferencesSheet::PreferencesSheet(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("preferencesSheet"));
  setWindowTitle(tr("Preferences"));
  // WindowModal blocks only the parent window, not the other windows of the application.
  setWindowModality(Qt::WindowModal);
  auto *layout = new QVBoxLayout(this);
  tabs = new QTabWidget(this);
  layout->addWidget(tabs);

  // General.
  auto *general = new QWidget;
  auto *generalLayout = new QVBoxLayout(general);
  auto *colours = new QGroupBox(tr("Colours"), general);
  auto *colourGrid = new QGridLayout(colours);
  markerColor = new ColourWell(QStringLiteral("markerColor"), colours);
  graphColor1 = new ColourWell(QStringLiteral("graphColor1"), colours);
  graphColor2 = new ColourWell(QStringLiteral("graphColor2"), colours);
  backgroundColor = new ColourWell(QStringLiteral("backgroundColor"), colours);
  // Labels go in row 0 and wells in row 1, one column each in this order; the reset button takes
  // the next column (4) of row 1.
  const std::pair<QString, ColourWell *> wells[] = {{tr("Markers"), markerColor},
                                                    {tr("Graph 1"), graphColor1},
                                                    {tr("Graph 2"), graphColor2},
                                                    {tr("Window background"), backgroundColor}};
  int column = 0;
  for (const auto &[label, well] : wells) {
    colourGrid->addWidget(new QLabel(label, colours), 0, column, Qt::AlignHCenter);
    colourGrid->addWidget(well, 1, column++, Qt::AlignHCenter);
  }
  resetColorsButton = new QPushButton(tr("Reset Colours"), colours);
  resetColorsButton->setObjectName(QStringLiteral("resetColorsButton"));
  // Without this, the reset button could become the default button when it has focus, and Enter
  // would reset the colours.
  resetColorsButton->setAutoDefault(false);
  colourGrid->addWidget(resetColorsButton, 1, column);
  generalLayout->addWidget(colours);

  auto *server = new QGroupBox(tr("INDIGO server"), general);
  auto *form = new QFormLayout(server);
  indigoPortNumberField = new QLineEdit(server);
  indigoPortNumberField->setObjectName(QStringLiteral("indigoPortNumberField"));
  // Empty text counts as intermediate for QIntValidator, so the field may be left empty; the
  // placeholder shows 0.
  indigoPortNumberField->setValidator(new QIntValidator(0, 65535, indigoPortNumberField));
  indigoPortNumberField->setPlaceholderText(QStringLiteral("0"));
  indigoPortNumberField->setToolTip(tr("TCP port of the local server, 0 for any free port"));
  indigoServiceNameField = new QLineEdit(server);
  indigoServiceNameField->setObjectName(QStringLiteral("indigoServiceNameField"));
  indigoServiceTypeField = new QLineEdit(server);
  indigoServiceTypeField->setObjectName(QStringLiteral("indigoServiceTypeField"));
  indigoServiceTypeField->setPlaceholderText(QStringLiteral("_indigo._tcp"));
  accessTokenField = new QLineEdit(server);
  accessTokenField->setObjectName(QStringLiteral("accessTokenField"));
  accessTokenField->setToolTip(tr("Master access token of the local server (kept in the desktop keyring)"));
  // The token is shown while being edited and masked otherwise.
  accessTokenField->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  logLevelPopup = new QComboBox(server);
  logLevelPopup->setObjectName(QStringLiteral("logLevelPopup"));
  logLevelPopup->addItems({tr("Errors"), tr("Info"), tr("Debug"), tr("Trace bus"), tr("Trace")});
  profilePopup = new QComboBox(server);
  profilePopup->setObjectName(QStringLiteral("profilePopup"));
  profilePopup->addItems({tr("Default"), tr("Profile 1"), tr("Profile 2"), tr("Profile 3"), tr("Profile 4")});
  form->addRow(tr("Port:"), indigoPortNumberField);
  form->addRow(tr("Service name:"), indigoServiceNameField);
  form->addRow(tr("Service type:"), indigoServiceTypeField);
  form->addRow(tr("Master token:"), accessTokenField);
  accessTokenProblem = new QLabel(server);
  accessTokenProblem->setObjectName(QStringLiteral("accessTokenProblem"));
  accessTokenProblem->setWordWrap(true);
  accessTokenProblem->setStyleSheet(QStringLiteral("color: red"));
  // Stays hidden until showAccessTokenProblem gets non-empty text.
  accessTokenProblem->hide();
  form->addRow(QString(), accessTokenProblem);
  form->addRow(tr("Log level:"), logLevelPopup);
  form->addRow(tr("Profile:"), profilePopup);
  generalLayout->addWidget(server);
  hidePanelsButton = new QCheckBox(tr("Hide utility panels when the application is inactive"), general);
  hidePanelsButton->setObjectName(QStringLiteral("hidePanelsButton"));
  generalLayout->addWidget(hidePanelsButton);
  generalLayout->addStretch(1);
  tabs->addTab(general, tr("General"));

  // Camera.
  auto *camera = new QWidget;
  auto *cameraLayout = new QVBoxLayout(camera);
  const std::pair<const char *, QString> boxes[] = {
      {"showStarProfile", tr("Show star profile")},
      {"highlightOverexposure", tr("Highlight overexposed pixels")},
      {"useFahrenheit", tr("Temperatures in Fahrenheit")},
      {"encodeFrameType", tr("Frame type in file names")},
      {"encodeMode", tr("Mode in file names")},
      {"encodeDuration", tr("Exposure time in file names")},
      {"encodeFilter", tr("Filter in file names")},
      {"autodownload", tr("Download images stored on the camera")},
      {"useMirrorLockup", tr("Use mirror lock-up")},
      {"avoidAF", tr("Avoid autofocus")},
      {"deleteDownloadedImages", tr("Delete downloaded images on the camera")},
      {"lockCameraGUI", tr("Lock the camera's own controls")}};
  auto *grid = new QGridLayout;
  int index = 0;
  for (const auto &[key, label] : boxes) {
    auto *box = new QCheckBox(label, camera);
    // Object names are the key plus "Button", for example "avoidAFButton". cameraButtons finds a
    // box by key and cameraKeys keeps the order of the list above.
    box->setObjectName(QLatin1String(key) + QStringLiteral("Button"));
    cameraButtons.insert(QLatin1String(key), box);
    cameraKeys.append(QLatin1String(key));
    // Twelve boxes fill two columns of six: index 7 goes to row 1 of column 1.
    grid->addWidget(box, index % 6, index / 6);
    ++index;
  }
  cameraLayout->addLayout(grid);
  auto *cameraForm = new QFormLayout;
  outputFormatPopup = new QComboBox(camera);
  outputFormatPopup->setObjectName(QStringLiteral("outputFormatPopup"));
  outputFormatPopup->addItems({QStringLiteral("FITS"), QStringLiteral("XISF"), QStringLiteral("JPEG"), QStringLiteral("TIFF"),
                               QStringLiteral("JPEG & AVI"), QStringLiteral("RAW & SER"), QStringLiteral("Native"),
                               QStringLiteral("Native & AVI")});
  apertureField = new QLineEdit(camera);
  apertureField->setObjectName(QStringLiteral("apertureField"));
  apertureField->setPlaceholderText(QStringLiteral("0.08"));
  // One validator serves both fields. The C locale makes "." the decimal point whatever the system
  // locale; values are 0 to 100 with at most 4 decimals.
  auto *metres = new QDoubleValidator(0, 100, 4, this);
  metres->setLocale(QLocale::c());
  apertureField->setValidator(metres);
  focalLengthField = new QLineEdit(camera);
  focalLengthField->setObjectName(QStringLiteral("focalLengthField"));
  focalLengthField->setPlaceholderText(QStringLiteral("0.5"));
  focalLengthField->setValidator(metres);
  cameraForm->addRow(tr("Output format:"), outputFormatPopup);
  cameraForm->addRow(tr("Aperture (m):"), apertureField);
  cameraForm->addRow(tr("Focal length (m):"), focalLengthField);
  retainedMemoryField = new QSpinBox(camera);
  retainedMemoryField->setObjectName(QStringLiteral("retainedMemoryField"));
  // 0 to 65536 MiB in steps of 64. The minimum, 0, shows as "Automatic" through the special value
  // text.
  retainedMemoryField->setRange(0, 64 * 1024);
  retainedMemoryField->setSingleStep(64);
  retainedMemoryField->setSuffix(QStringLiteral(" MiB"));
  retainedMemoryField->setSpecialValueText(tr("Automatic"));
  retainedMemoryField->setToolTip(tr("Memory kept for the next frames after frames are released; "
                                     "Automatic keeps an eighth of this computer's memory, at most 1 GiB"));
  cameraForm->addRow(tr("Memory kept for frames:"), retainedMemoryField);
  cameraLayout->addLayout(cameraForm);
  cameraLayout->addStretch(1);
  tabs->addTab(camera, tr("Camera"));

  // Named placeholders so the parts that fill these tabs can find them.
  driversPlace = emptyTablePlace(QStringLiteral("driversPlace"), tr("Drivers"));
  serversPlace = emptyTablePlace(QStringLiteral("serversPlace"), tr("Servers"));
  portsPlace = emptyTablePlace(QStringLiteral("portsPlace"), tr("Serial ports"));
  tabs->addTab(driversPlace, tr("Drivers"));
  tabs->addTab(serversPlace, tr("Servers"));
  tabs->addTab(portsPlace, tr("Serial Ports"));

  auto *buttons = new QDialogButtonBox(this);
  // The button box orders its buttons by role according to the platform's style.
  resetPreferencesButton = buttons->addButton(tr("Reset Preferences…"), QDialogButtonBox::ResetRole);
  resetPreferencesButton->setObjectName(QStringLiteral("resetPreferencesButton"));
  cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  okButton = buttons->addButton(QDialogButtonBox::Ok);
  okButton->setObjectName(QStringLiteral("okButton"));
  layout->addWidget(buttons);
  resize(640, 520);
}

void PreferencesSheet::setLocalServerFieldsEnabled(bool enabled) {
  // Only the port, service name and service type follow the flag; the token, log level and profile
  // fields stay enabled.
  for (QLineEdit *field : {indigoPortNumberField, indigoServiceNameField, indigoServiceTypeField})
    field->setEnabled(enabled);
}

void PreferencesSheet::showAccessTokenProblem(const QString &problem) {
  accessTokenProblem->setText(problem);
  // An empty problem hides the label and takes its row's text away.
  accessTokenProblem->setVisible(!problem.isEmpty());
}
