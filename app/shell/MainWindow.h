#pragma once
#include "PanelWindow.h"

#include <functional>

class FloatingPanel;
class QLabel;
class QToolButton;
class ToolbarButton;

// Velmora's main window: capture controls on the left, the image in the centre, analysis on the
// right, the message log at the bottom; the floating panels beside it. The panels start with named
// empty places that the capture, viewer, solver, control panel, scripting and auxiliary parts fill
// through setPanelContent.
class MainWindow : public PanelWindow {
  Q_OBJECT
public:
  explicit MainWindow(QWidget *parent = nullptr);

  Panel *capturePanel = nullptr;   // left column
  Panel *imagePanel = nullptr;     // centre
  Panel *analysisPanel = nullptr;  // right column
  Panel *logPanel = nullptr;       // bottom strip
  QLabel *statusLine = nullptr;

  FloatingPanel *solverPanel = nullptr;
  FloatingPanel *controlPanel = nullptr;
  FloatingPanel *scriptEditorPanel = nullptr;
  FloatingPanel *auxiliaryPanel = nullptr;
  QList<FloatingPanel *> floatingPanels() const;

  ToolbarButton *enableSoundsButton = nullptr;
  QToolButton *preferencesButton = nullptr;
  QToolButton *helpButton = nullptr;
  QToolButton *titleButton = nullptr;

  // Replaces the empty place of a panel (or floating panel) with the real content.
  static void setPanelContent(QWidget *panel, QWidget *content);
  // The window background ("backgroundColor"); an invalid colour means the style's own.
  void setBackgroundColour(const QColor &colour);

  // Toolbar display mode as stored under "ToolbarMode": 0 default, 1 icon and label, 2 icon only, 3 label only.
  int toolbarMode() const;
  void setToolbarMode(int mode);

  // Asked before the window closes; false keeps it open.
  std::function<bool()> closeGuard;

Q_SIGNALS:
  void quitRequested();
  void soundToggled(bool on);
  void preferencesRequested();
  void helpRequested();

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  FloatingPanel *makeFloatingPanel(const QString &name, const QString &title, const QString &image, QSize size);
  QToolButton *makeAction(const QString &name, const QString &image, const QString &title, const QString &tip);
  int _toolbarMode = 2;
};
