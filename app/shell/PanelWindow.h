#pragma once
#include <QFrame>
#include <QMainWindow>

#include <optional>

class QAction;
class QToolBar;
class QToolButton;
class ToolbarButton;

// A container view of the main window, recognised by its kind.
class Panel : public QFrame {
  Q_OBJECT
public:
  enum Kind { LeftPanel, RightPanel, BottomPanel, CenterPanel, SinglePanel };
  Panel(Kind kind, const QString &objectName, QWidget *parent = nullptr);
  Kind kind() const { return _kind; }

private:
  Kind _kind;
};

// A window of collapsible panels: columns on the left and right, a strip at the bottom and a centre.
// Toolbar toggles hide and show the columns; the mini view shrinks the window to its two columns.
// The window remembers its columns and frames under preference keys followed by `suffix`.
class PanelWindow : public QMainWindow {
  Q_OBJECT
public:
  // A shown column is separated from the centre by this; a hidden one leaves MARGIN.
  static constexpr int SEPARATION = 9;
  static constexpr int MARGIN = 7;
  // Fixed strips above and below the centre (the bottom one holds the status line).
  static constexpr int TOP = 8;
  static constexpr int BOTTOM_STRIP = 18;

  explicit PanelWindow(const QString &suffix = {}, QWidget *parent = nullptr);

  QWidget *contentView() const { return content; }
  QToolBar *toolbar() const { return _toolbar; }
  // Adds a panel to the content view (its size is its design size).
  Panel *addPanel(Panel::Kind kind, const QString &objectName, QSize size);
  // Reads the frames and column flags and lays the window out; call once the panels exist.
  void loadWindow();

  void toggleLeftPanels();
  void toggleRightPanels();
  void toggleBottomPanels();
  void toggleMiniView();
  void toggleTitle();
  void layoutPanels();
  // The current frame becomes the mini or normal frame, and both known frames are stored.
  void rememberFrames();

  QString suffix;
  bool leftPanels = false, rightPanels = false, bottomPanels = false;
  bool miniView = false;
  std::optional<QRect> normalFrame, miniFrame;
  ToolbarButton *leftPanelsButton = nullptr, *rightPanelsButton = nullptr, *bottomPanelsButton = nullptr,
                *miniViewButton = nullptr;
  // The mini view hides the toolbar: this button in its bottom strip, and the shortcut of
  // miniViewAction (Ctrl+Shift+M, from either view), lead back.
  QToolButton *leaveMiniViewButton = nullptr;
  QAction *miniViewAction = nullptr;
  // The window's title; shown only when "titleVisible" is true.
  void setTitle(const QString &title);
  // The design minimum size (the mini view fixes the size temporarily).
  QSize designMinimumSize;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

  QString key(const char *name) const;
  std::optional<QRect> readFrame(const char *name) const;
  void storeFrames();

private:
  QWidget *content;
  QToolBar *_toolbar;
  QString title;
  bool laying = false;
  void setResizable(bool resizable);
  void toggle(bool &flag, ToolbarButton *button, const char *name);
  bool resizable() const;
};
