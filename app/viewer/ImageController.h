#pragma once
// The image viewer: shows the current Image on the canvas with its statistics, histogram and
// display range; automatic, manual or locked stretch; colour-filter pattern and white balance;
// zoom, rotation and flips; star selection with the profile, drift and Bahtinov tools; guide
// lines; loading an image file and saving the display picture.
//
// All state and controls belong to the main thread. `setCurrent` may be called from any
// thread; statistics and rendering run on a background thread while the main thread keeps
// handling input, so a large frame never freezes the window.

#include "ClickableView.h"
#include "Controller.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class Image;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QToolButton;
class QWidget;

class ImageController : public QObject, public INDIGOController, public ClickableViewDelegate {
  Q_OBJECT
public:
  explicit ImageController(QObject *parent = nullptr);
  ~ImageController() override;

  // The viewer's two places: the image with its view buttons (centre), and the statistics,
  // stretch and analysis controls (right column). Owned by whoever takes them into a layout.
  QWidget *imageView() const { return imagePane; }
  QWidget *analysisView() const { return analysisPane; }
  // Utility windows.
  QWidget *driftPanel = nullptr;
  QWidget *bahtinovPanel = nullptr;

  // Reads the preferences; called once the interface is in place.
  void loadPreferences();

  std::shared_ptr<Image> current() const { return _current; }
  // Shows the image; from any thread (returns once it is shown). Null clears nothing but the buttons.
  virtual void setCurrent(std::shared_ptr<Image> image);

  bool lockedStretch() const { return _lockedStretch; }
  void setLockedStretch(bool locked);

  double zoom = 1.0;
  int rotation = 0;
  bool flipHorizontally = false;
  bool flipVertically = false;
  bool zoomToFit = true;
  bool automaticStretch = true;
  std::optional<QPointF> selectedStar;
  QList<QPointF> driftHistory;
  QList<double> fwhmHistory, hfdHistory;
  QList<int> peakHistory;
  bool _awb = false;
  int _debayer = 255;

  ClickableView *canvas = nullptr;
  CenteringView *scrollView = nullptr;

  // Actions.
  void automaticStretchToggled();
  void zoomIn();
  void zoomOut();
  void actualSize();
  void zoomToFitAction();
  void inspectCorners();
  void flipHorizontallyAction();
  void flipVerticallyAction();
  void rotateClockwise();
  void rotateCounterClockwise();
  void patternSelected(int code); // runs 0.1 s later
  void awbToggled();              // runs 0.1 s later
  void toggleCrosshair(QObject *sender);
  void repaint();
  // After the preferences were applied: the stored marker and graph colours and the crosshair
  // setting, then every marker, trace and analysis picture drawn again with them.
  void setCrosshair(bool show);
  void showDriftPanel();
  void showBahtinovPanel();
  void setGuideLine(int guide);
  void load();
  void save();
  void windowResized();
  // The file steps of load and save, after the panel was confirmed.
  bool loadFile(const QString &path);
  bool saveFile(const QString &path);
  // "." followed by what follows the last "." of the path.
  static QString formatHint(const QString &path);

  // Canvas callbacks (picture points; multiplied by zoom they are image coordinates).
  void selectedWithPoint(QPointF point) override;
  void draggedWithRect(QRectF rect, bool finished) override;
  void movedWithPoint(QPointF point) override;
  void exited() override;
  void deselected() override;

  // The last alert shown (load or save failure), for its owner window.
  QPointer<QMessageBox> alert;

Q_SIGNALS:
  // A new image is on screen.
  void imageShown();

protected:
  // Named controls, for the subclass.
  QWidget *analysisColumn = nullptr;

private:
  void buildInterface();
  void show(const std::shared_ptr<Image> &image);
  void showPending();
  // Runs `work` on the background pool; the main thread handles events until it is done.
  void waitFor(const std::function<void()> &work);
  void render();
  void rerender();
  void setPointControls(int black, int white);
  void pointEdited(bool white, int value, QObject *source);
  void applyPoints(int black, int white);
  void updateRange(int bitsPerPixel);
  void updatePatternButtons();
  void updateStatistics();
  void applyFit(bool forNewImage);
  void applyCanvasGeometry();
  void keepCentred(QPointF imagePoint);
  QPointF visibleCentre() const;
  void afterZoom(std::optional<QPointF> kept);
  void updateZoomButtons();
  void trackStar();
  void updateProfile();
  void drawProfile();
  void updateDetail();
  void updateDrift();
  void runBahtinov();
  void clearHistories();
  void showAlert(const QString &text);
  bool is16Bit() const;

  std::shared_ptr<Image> _current;
  bool _lockedStretch = false;
  int busy = 0;            // background work in progress: canvas input is not handled
  quint64 generation = 0;  // each show; an older one stops when a newer one ran
  QList<std::function<void()>> afterShow;
  std::optional<std::shared_ptr<Image>> pendingFrame; // the newest frame handed over while busy

  QWidget *imagePane = nullptr;
  QWidget *analysisPane = nullptr;
  QLabel *frameSizeField, *minField, *maxField, *averageField, *medianField, *q1Field, *q3Field;
  QLabel *histogramView;
  QLineEdit *blackPointField, *whitePointField;
  QSlider *blackPointSlider, *whitePointSlider;
  QSpinBox *blackPointStepper, *whitePointStepper;
  QCheckBox *automaticStretchButton;
  QToolButton *zoomInButton, *zoomToFitButton, *actualSizeButton, *zoomOutButton;
  QToolButton *inspectCornersButton, *flipHorizontallyButton, *flipVerticallyButton;
  QToolButton *rotateClockwiseButton, *rotateCounterClockwiseButton;
  QRadioButton *rawButton, *rggbButton, *grbgButton, *gbrgButton, *bggrButton;
  QCheckBox *awbButton;
  QLabel *selectedPixelField;
  QLabel *detailView, *psfView;
  QLabel *fwhmField, *hfdField, *peakField;
  QLabel *driftView, *driftXField, *driftYField;
  QLabel *bahtinovView, *focusErrorField, *focusErrorUnitField, *criticalFocusZoneField;
};

// The application's viewer: adds the camera temperature from the image's metadata.
class VLImageController : public ImageController {
  Q_OBJECT
public:
  explicit VLImageController(QObject *parent = nullptr);
  void setCurrent(std::shared_ptr<Image> image) override;
  void loadPreferences();

private:
  void showTemperature();
  QLabel *temperatureField;
  std::optional<double> temperature;
};
