#pragma once
// The capture panel's controller: finds the Imager agents, binds one, fills the camera settings
// from the agent's properties and writes the user's choices back; takes previews, streams and
// recordings and hands received frames to the viewer. Every control is an optional outlet.

#include "CaptureRules.h"
#include "INDIGO.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class Image;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSlider;
class QSpinBox;
class QDoubleSpinBox;
class QWidget;

// What the capture controller needs from the image viewer.
class CaptureViewer {
public:
  virtual ~CaptureViewer() = default;
  virtual bool tryLock() = 0;
  virtual void unlock() = 0;
  virtual std::shared_ptr<Image> current() const = 0;
  virtual void setCurrent(std::shared_ptr<Image> image) = 0; // main thread
  virtual std::optional<QRectF> frameMarker() const { return std::nullopt; }
  virtual void clearSelection() {}
  virtual void setLockedStretch(bool) {}
  virtual bool automaticStretch() const { return false; }
  virtual void setAutomaticStretch(bool) {}
  virtual bool lockedStretch() const { return false; }
  // The black- and white-point sliders' values and their common maximum.
  struct StretchSliders {
    int black = 0, white = 255, maximum = 255;
  };
  virtual StretchSliders stretchSliders() const { return {}; }
  // Puts a JPEG's levels on 8-bit sliders and applies them as a slider move would.
  virtual void showJpegLevels(int black, int white) {}
};

class ImagerAgentController : public QObject, public INDIGOController {
  Q_OBJECT
public:
  static const QStringList CELSIUS, FARENHEIT;
  static const QList<double> DURATIONS, DELAYS, COUNTS;

  explicit ImagerAgentController(QObject *parent = nullptr);

  // Agent selection and devices behind it.
  QPointer<QComboBox> agentPopUp, cameraPopUp, wheelPopUp, auxShutterPopUp, focuserPopUp, rotatorPopUp,
      relatedMountAgentPopUp, relatedGuiderAgentPopUp;
  // Camera settings.
  QPointer<QComboBox> frameTypePopUp, modePopUp, coolerCombo, programPopUp, compressionPopUp, captureModePopUp,
      exposureCompensationPopUp, whiteBalancePopUp, isoPopUp, aperturePopUp, shutterPopUp, filterPopUp;
  QPointer<QSlider> offsetSlider, gainSlider, gammaSlider;
  QPointer<QLineEdit> offsetField, gainField, gammaField;
  QPointer<QDoubleSpinBox> offsetStepper, gainStepper, gammaStepper;
  QPointer<QLabel> isoText, apertureText, shutterText;
  QPointer<QSpinBox> isoStepper, apertureStepper, shutterStepper;
  QPointer<QLabel> batteryLevelImage;
  QPointer<QAbstractButton> setupButton, syncButton;
  // Capture.
  QPointer<QComboBox> exposureCombo, delayCombo, countCombo;
  QPointer<QLineEdit> imagePrefixField;
  QPointer<QAbstractButton> getExposurePreviewButton, startExposurePreviewButton, stopPreviewButton, setFrameButton,
      setZoomButton, startStreamingPreviewButton, stopStreamingButton, recordExposureBatchButton,
      recordStreamingBatchButton, startSequenceButton, pauseResumeButton, stopExposureButton, stackButton,
      downloadButton;
  QPointer<QProgressBar> imagerProgressIndicator;
  QPointer<QLabel> imagerProgressField, imagerStateImage, batchStateField, sequenceStateField, fpsField;
  QPointer<QWidget> window; // the capture window, for sheets and `show`

  CaptureViewer *viewer = nullptr;

  // State.
  std::shared_ptr<Device> agent;
  QList<SwitchItem *> relatedImagerAgents;
  bool enableExposureControls = false, enableStreaming = false, enableFrameType = false, enableMode = false,
       enableGain = false, enableOffset = false, enableGamma = false, enableProgramm = false,
       enableCompression = false, enableCaptureMode = false, enableISO = false, enableAperture = false,
       enableShutter = false, enableExposureCompensation = false, enableWhiteBalance = false, enableZoom = false,
       enableBatch = false, enableAutofocus = false, enableWheelControls = false, enableFocuserControls = false,
       enableSpeed = false, enableRotatorControls = false;
  bool processInProgress = false, captureInProgress = false, repeatCapture = false, focusInProgress = false,
       autofocusInProgress = false;
  int frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0, ccdWidth = 0, ccdHeight = 0;
  int horizontalBin = 1, verticalBin = 1;
  bool savedAutostretch = false;
  bool downloadImages = false, saveImages = false, stack = false, zoom = false;
  // The last stacked frame handed to the viewer; written only by the hand-over tasks.
  std::shared_ptr<std::shared_ptr<Image>> stackBase = std::make_shared<std::shared_ptr<Image>>();
  bool folderRefused = false; // the user declined to choose a folder during this run
  QString prefix = QStringLiteral("IMG");
  QString suffix = QStringLiteral(".jpeg");
  double fpsStart = 0;
  int fpsCount = 0;
  std::optional<QString> downloading;
  QStringList imagesToDownload;

  // Framework events.
  void driverFound(Driver *driver) override;
  void propertyDefined(Property *property) override;
  void propertyUpdated(Property *property) override;
  void propertyDeleted(Property *property) override;
  void preferencesChanged() override;

  // Agent and device selection.
  void agentAction();
  void cameraAction();
  void auxShutterAction();
  void wheelAction();
  void focuserAction();
  void rotatorAction();
  void frameTypeAction();
  void modeAction();
  void filterAction();
  void mountAgentAction();
  void guiderAgentAction();
  void imagePrefixAction();
  // The exposure, delay or count combo's number to the agent's batch settings.
  void numberFieldAction(QComboBox *combo);

  // Capture.
  void takeExposure(double duration, const QString &format = QStringLiteral("RAW"), bool useCombo = true);
  void getExposurePreviewAction();
  void startExposurePreviewAction();
  void startStreamingPreviewAction();
  void startExposureAction();
  void startStreamingAction();
  void pauseResumeAction();
  void stopExposureAction();
  void setFrameAction();
  void zoomAction();
  void stackAction();
  void startProcess(bool streaming, bool sequence);
  void composePrefix();
  // Writes bytes under a new numbered name in the download folder; a server's name is reduced
  // to a plain file name and never replaces an existing file.
  bool saveImageData(const QByteArray &bytes, const QString &name = QString());

  void updateCaptureControls();
  // Empties and disables what the bound agent fills: the state of a panel without an agent.
  void clearPanel();
  void refreshFromAgent();
  bool isBulbExposure() const;
  QString downloadFolder() const;

  // The application's own name, which titles the local agent.
  static QString applicationTitle();

protected:
  // Asked before recording while the cooler still moves; true to go on.
  virtual bool confirmCooler(const capture::CoolerAlert &alert);
  // A writable folder chosen by the user, or empty when cancelled.
  virtual QString chooseFolder(const QString &start);
  // Whether a folder may be written to.
  virtual bool folderWritable(const QString &folder) const;

  void handleUpdate(Property *property);
  Property *agentProperty(const char *name) const;
  void bind(const std::shared_ptr<Device> &device, const QString &title);
  void selectDevice(QComboBox *popUp, const char *property);
  void fillDeviceList(QComboBox *popUp, Property *property);
  void requestExposure(double duration);
  double comboNumber() const;
  // The batch item a combo edits, or null for other controls.
  const char *batchItem(const QComboBox *combo) const;
  // The agent's batch settings made equal to what the three combos show.
  void sendBatchSettings();
  void updateRelatedAgents(Property *property);
  void receiveImage(Property *property);
  void showStatistics(Property *property);
  void applyCameraPolicies(Property *property);
  void setBattery(const capture::BatteryIcon &icon, bool enabled);
  // Whether the download folder can be written, after the user chose another one if it could not.
  bool ensureWritableFolder();
  double now() const;
};

// The application's subclass: still-camera settings written back, and the window's `show`.
class VLAgentController : public ImagerAgentController {
  Q_OBJECT
public:
  using ImagerAgentController::ImagerAgentController;

  void programmAction();
  void compressionAction();
  void isoAction();
  void apertureAction();
  void shutterAction();
  void exposureCompensationAction();
  void whiteBalanceAction();
  void show();

private:
  void sendChoice(QComboBox *popUp, const char *property);
};
