/*
 * Builds the main window on PanelWindow: a left, centre, right and bottom panel, each holding a
 * named placeholder, four floating panels, a toolbar and a window-wide quit shortcut. User actions
 * become signals (quitRequested, soundToggled, preferencesRequested, helpRequested) for an owner
 * to handle. setPanelContent later swaps a placeholder for real content, and the toolbar display
 * mode is kept in _toolbarMode and applied to the tool buttons under the toolbar. When closeGuard
 * is set, it can veto closing.
 */
#include "MainWindow.h"

#include "FloatingPanel.h"
#include "Resources.h"
#include "ToolbarButton.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QToolBar>
#include <QVBoxLayout>

// An empty place in a panel, named so the part that fills it can find and replace it.
static QWidget *emptyPlace(QWidget *panel, const QString &name, const QString &title, const QString &what) {
  // The placeholder is the only item in the panel's layout, which is what setPanelContent empties
  // and refills.
  auto *layout = new QVBoxLayout(panel);
  layout->setContentsMargins(8, 6, 8, 6);
  auto *place = new QWidget(panel);
  place->setObjectName(name);
  auto *inner = new QVBoxLayout(place);
  inner->setContentsMargins(0, 0, 0, 0);
  auto *heading = new QLabel(title, place);
  heading->setObjectName(QStringLiteral("panelTitle"));
  inner->addWidget(heading);
  // One part of stretch above the hint and two below put it about a third of the way down the free
  // space.
  inner->addStretch(1);
  auto *hint = new QLabel(what, place);
  hint->setObjectName(QStringLiteral("placeHint"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  inner->addWidget(hint);
  inner->addStretch(2);
  layout->addWidget(place);
  return place;
}

MainWindow::MainWindow(QWidget *parent) : PanelWindow(QString(), parent) {
  setObjectName(QStringLiteral("mainWindow"));
  setTitle(QCoreApplication::applicationName());
  setMinimumSize(980, 640);
  // Recorded before any mini view, which drops the minimum to zero, so that setResizable can
  // restore 980 × 640.
  designMinimumSize = minimumSize();
  resize(1440, 900);

  // These sizes are design sizes: layoutPanels keeps the width of a side column and the height of
  // the bottom strip and recomputes the rest.
  capturePanel = addPanel(Panel::LeftPanel, QStringLiteral("capturePanel"), QSize(330, 700));
  emptyPlace(capturePanel, QStringLiteral("capturePlace"), tr("Capture"),
             tr("Camera, wheel, focuser and capture controls"));
  imagePanel = addPanel(Panel::CenterPanel, QStringLiteral("imagePanel"), QSize(700, 600));
  emptyPlace(imagePanel, QStringLiteral("imagePlace"), QString(), tr("No image"));
  analysisPanel = addPanel(Panel::RightPanel, QStringLiteral("analysisPanel"), QSize(300, 700));
  emptyPlace(analysisPanel, QStringLiteral("analysisPlace"), tr("Analysis"),
             tr("Statistics, histogram, star profile and focus"));
  logPanel = addPanel(Panel::BottomPanel, QStringLiteral("logPanel"), QSize(700, 150));
  emptyPlace(logPanel, QStringLiteral("logPlace"), QString(), QString());
  statusLine = new QLabel(contentView());
  statusLine->setObjectName(QStringLiteral("statusLine"));

  // The third argument becomes the panel's "image" property, read back below for the panel's
  // toolbar button.
  solverPanel = makeFloatingPanel(QStringLiteral("solverPanel"), tr("Plate Solver"), QStringLiteral("Solver"), {420, 560});
  controlPanel = makeFloatingPanel(QStringLiteral("controlPanel"), tr("Control Panel"), QStringLiteral("ControlPanel"), {900, 600});
  scriptEditorPanel = makeFloatingPanel(QStringLiteral("scriptEditorPanel"), tr("Scripts"), QStringLiteral("ScriptEditor"), {900, 600});
  auxiliaryPanel = makeFloatingPanel(QStringLiteral("auxiliaryPanel"), tr("Auxiliary Devices"), QStringLiteral("Auxiliary"), {460, 520});

  QToolBar *bar = toolbar();
  bar->setIconSize(QSize(22, 22));
  // The column toggles and the mini-view button are created by PanelWindow; only their position is
  // chosen here.
  bar->addWidget(leftPanelsButton);
  bar->addWidget(bottomPanelsButton);
  bar->addWidget(rightPanelsButton);
  bar->addSeparator();
  // Each floating panel gets a button named after it, for example "solverPanelButton", in the
  // order floatingPanels returns them.
  for (FloatingPanel *panel : floatingPanels()) {
    auto *button = makeAction(panel->objectName() + QStringLiteral("Button"), panel->property("image").toString(),
                              panel->windowTitle(), tr("Show the %1").arg(panel->windowTitle().toLower()));
    connect(button, &QToolButton::clicked, panel, &FloatingPanel::showPanel);
  }
  auto *spacer = new QWidget(bar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(spacer);
  enableSoundsButton = new ToolbarButton(QStringLiteral("SoundOn"), tr("Sound"), 0, this);
  enableSoundsButton->setObjectName(QStringLiteral("enableSoundsButton"));
  enableSoundsButton->setToolTip(tr("Spoken messages"));
  bar->addWidget(enableSoundsButton);
  // The icon follows the checked state; acting on the state is left to whoever listens to
  // soundToggled.
  connect(enableSoundsButton, &QToolButton::clicked, this, [this](bool on) {
    enableSoundsButton->setImageName(on ? QStringLiteral("SoundOn") : QStringLiteral("SoundOff"));
    Q_EMIT soundToggled(on);
  });
  // makeAction appends to the toolbar, so these three land after the sound button and before the
  // separator and the mini-view button.
  titleButton = makeAction(QStringLiteral("titleButton"), QStringLiteral("Title"), tr("Title"), tr("Show or hide the window title"));
  connect(titleButton, &QToolButton::clicked, this, &PanelWindow::toggleTitle);
  preferencesButton = makeAction(QStringLiteral("preferencesButton"), QStringLiteral("Preferences"), tr("Preferences"),
                                 tr("Preferences"));
  connect(preferencesButton, &QToolButton::clicked, this, &MainWindow::preferencesRequested);
  helpButton = makeAction(QStringLiteral("helpButton"), QStringLiteral("Help"), tr("Help"), tr("Open the help"));
  connect(helpButton, &QToolButton::clicked, this, &MainWindow::helpRequested);
  bar->addSeparator();
  bar->addWidget(miniViewButton);

  // The display mode is chosen from the toolbar's context menu.
  bar->setContextMenuPolicy(Qt::CustomContextMenu);
  // The menu is rebuilt on each request. Mode 0 is shown checked as "Icon Only" because
  // setToolbarMode treats 0 like 2.
  connect(bar, &QWidget::customContextMenuRequested, this, [this, bar](const QPoint &at) {
    QMenu menu;
    const std::pair<int, QString> modes[] = {{1, tr("Icon and Text")}, {2, tr("Icon Only")}, {3, tr("Text Only")}};
    for (const auto &[mode, label] : modes) {
      QAction *action = menu.addAction(label);
      action->setCheckable(true);
      action->setChecked(toolbarMode() == mode || (mode == 2 && toolbarMode() == 0));
      connect(action, &QAction::triggered, this, [this, mode] { setToolbarMode(mode); });
    }
    menu.exec(bar->mapToGlobal(at));
  });
  // Applied once every button exists; a button added to the toolbar later keeps its own style
  // until the mode is set again.
  setToolbarMode(2);

  // ApplicationShortcut makes the shortcut work from the floating panels too. The window only
  // emits quitRequested and does not close itself.
  auto *quit = new QAction(tr("Quit"), this);
  quit->setShortcut(QKeySequence::Quit);
  quit->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);
  addAction(quit);
}

// A refused close also skips PanelWindow::closeEvent, so the frames are not remembered.
void MainWindow::closeEvent(QCloseEvent *event) {
  if (closeGuard && !closeGuard()) {
    event->ignore();
    return;
  }
  PanelWindow::closeEvent(event);
}

FloatingPanel *MainWindow::makeFloatingPanel(const QString &name, const QString &title, const QString &image, QSize size) {
  auto *panel = new FloatingPanel(name, title, this);
  panel->setProperty("image", image);
  panel->resize(size);
  // chopped(5) drops the trailing "Panel", so "solverPanel" yields "solverPlace"; names without
  // that ending would lose other characters.
  emptyPlace(panel, name.chopped(5) + QStringLiteral("Place"), title, QString());
  return panel;
}

QList<FloatingPanel *> MainWindow::floatingPanels() const {
  return {solverPanel, controlPanel, scriptEditorPanel, auxiliaryPanel};
}

QToolButton *MainWindow::makeAction(const QString &name, const QString &image, const QString &title, const QString &tip) {
  auto *button = new ToolbarButton(image, title, 0, this);
  // Action buttons do not stay pressed, unlike the toggles, whose checked state shows a panel's
  // visibility.
  button->setCheckable(false);
  button->setObjectName(name);
  button->setToolTip(tip);
  toolbar()->addWidget(button);
  return button;
}

// Requires the panel to have a layout, as every emptyPlace panel does. Old widgets are deleted
// once control returns to the event loop, so a caller running inside one of them can finish first.
void MainWindow::setPanelContent(QWidget *panel, QWidget *content) {
  QLayout *layout = panel->layout();
  while (QLayoutItem *item = layout->takeAt(0)) {
    if (QWidget *old = item->widget())
      old->deleteLater();
    delete item;
  }
  content->setParent(panel);
  layout->addWidget(content);
}

void MainWindow::setBackgroundColour(const QColor &colour) {
  QPalette own = palette();
  // An invalid colour falls back to the application palette's window colour. autoFillBackground is
  // needed for the Window colour to actually be painted.
  own.setColor(QPalette::Window, colour.isValid() ? colour : QApplication::palette().color(QPalette::Window));
  setPalette(own);
  setAutoFillBackground(true);
}

int MainWindow::toolbarMode() const { return _toolbarMode; }

// Only 1 and 3 change the style; 0, 2 and any other value give icons only.
void MainWindow::setToolbarMode(int mode) {
  _toolbarMode = mode;
  Qt::ToolButtonStyle style = Qt::ToolButtonIconOnly;
  if (mode == 1)
    style = Qt::ToolButtonTextUnderIcon;
  else if (mode == 3)
    style = Qt::ToolButtonTextOnly;
  for (QToolButton *button : toolbar()->findChildren<QToolButton *>())
    button->setToolButtonStyle(style);
}
