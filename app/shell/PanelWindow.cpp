/*
 * Lays out a main window by hand: every Panel is a direct child of the central content widget and
 * is placed by layoutPanels, not by a Qt layout. The column flags, the mini-view flag and two
 * frames (normal and mini) live in members, and the flags and frames are also kept in QSettings
 * under keys ending in suffix. loadWindow reads them and the toggles flip and store them, both
 * ending in layoutPanels. Content resizes relay the window out, moves and resizes keep the current
 * frame up to date, and closing stores both frames. The laying flag stops the window's own
 * geometry changes during layout from feeding back.
 */
#include "PanelWindow.h"

#include "ToolbarButton.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>
#include <QSettings>
#include <QToolBar>
#include <QVariantList>

#include <algorithm>

Panel::Panel(Kind kind, const QString &objectName, QWidget *parent) : QFrame(parent), _kind(kind) {
  setObjectName(objectName);
  setFrameShape(QFrame::StyledPanel);
}

PanelWindow::PanelWindow(const QString &suffix, QWidget *parent) : QMainWindow(parent), suffix(suffix) {
  content = new QWidget(this);
  content->setObjectName(QStringLiteral("contentView"));
  // The central widget is resized by QMainWindow; the filter turns those resizes into relayouts.
  content->installEventFilter(this);
  setCentralWidget(content);
  _toolbar = addToolBar(QStringLiteral("toolbar"));
  _toolbar->setObjectName(QStringLiteral("toolbar"));
  _toolbar->setMovable(false);
  _toolbar->setFloatable(false);
  // Keeps the standard toolbar-hiding menu away; MainWindow replaces this policy with its own
  // display-mode menu.
  _toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
  leftPanelsButton = new ToolbarButton(QStringLiteral("LeftPanels"), tr("Left"), 1, this);
  leftPanelsButton->setObjectName(QStringLiteral("leftPanelsButton"));
  leftPanelsButton->setToolTip(tr("Show or hide the left panels"));
  rightPanelsButton = new ToolbarButton(QStringLiteral("RightPanels"), tr("Right"), 1, this);
  rightPanelsButton->setObjectName(QStringLiteral("rightPanelsButton"));
  rightPanelsButton->setToolTip(tr("Show or hide the right panels"));
  bottomPanelsButton = new ToolbarButton(QStringLiteral("BottomPanels"), tr("Bottom"), 1, this);
  bottomPanelsButton->setObjectName(QStringLiteral("bottomPanelsButton"));
  bottomPanelsButton->setToolTip(tr("Show or hide the log"));
  miniViewButton = new ToolbarButton(QStringLiteral("MiniView"), tr("Mini"), 1, this);
  miniViewButton->setObjectName(QStringLiteral("miniViewButton"));
  miniViewButton->setToolTip(tr("Mini view: only the side panels"));
  connect(leftPanelsButton, &QToolButton::clicked, this, &PanelWindow::toggleLeftPanels);
  connect(rightPanelsButton, &QToolButton::clicked, this, &PanelWindow::toggleRightPanels);
  connect(bottomPanelsButton, &QToolButton::clicked, this, &PanelWindow::toggleBottomPanels);
  connect(miniViewButton, &QToolButton::clicked, this, &PanelWindow::toggleMiniView);
  // As a child of the content widget it is seen by layoutPanels among the direct children, which
  // is why it is excluded there by name.
  leaveMiniViewButton = new QToolButton(content);
  leaveMiniViewButton->setObjectName(QStringLiteral("leaveMiniViewButton"));
  leaveMiniViewButton->setText(tr("Full view"));
  leaveMiniViewButton->setToolTip(tr("Leave the mini view (Ctrl+Shift+M)"));
  leaveMiniViewButton->setAutoRaise(true);
  leaveMiniViewButton->hide();
  connect(leaveMiniViewButton, &QToolButton::clicked, this, &PanelWindow::toggleMiniView);
  miniViewAction = new QAction(tr("Mini View"), this);
  miniViewAction->setObjectName(QStringLiteral("miniViewAction"));
  miniViewAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
  // Added to the window itself, the shortcut still works in the mini view, where the toolbar is
  // hidden.
  miniViewAction->setShortcutContext(Qt::WindowShortcut);
  connect(miniViewAction, &QAction::triggered, this, &PanelWindow::toggleMiniView);
  addAction(miniViewAction);
}

Panel *PanelWindow::addPanel(Panel::Kind kind, const QString &objectName, QSize size) {
  // The panel must be a direct child of the content widget for layoutPanels to find it.
  auto *panel = new Panel(kind, objectName, content);
  panel->resize(size);
  return panel;
}

// With suffix "Aux", "leftPanels" becomes "leftPanelsAux", so several windows can keep separate
// settings.
QString PanelWindow::key(const char *name) const { return QLatin1String(name) + suffix; }

// A frame stored on another set-up (a monitor since unplugged, a smaller screen) may lie where no
// screen is: it is kept when a strip of its top edge, where the title is grabbed, is on a screen,
// and otherwise moved onto the primary screen (and made to fit it).
static QRect onScreen(const QRect &frame) {
  // The frame stays put when the strip along its top edge (at most 24 high) shows on some screen
  // at least min(width, 80) wide and min(height, 8) tall. A frame at x = 1880 and 800 wide on a
  // single 1920-wide screen shows only 40 and is moved.
  const QRect top(frame.x(), frame.y(), frame.width(), std::min(frame.height(), 24));
  const int wanted = std::min(frame.width(), 80);
  for (const QScreen *screen : QGuiApplication::screens()) {
    const QRect shown = screen->availableGeometry().intersected(top);
    if (shown.width() >= wanted && shown.height() >= std::min(top.height(), 8))
      return frame;
  }
  const QScreen *primary = QGuiApplication::primaryScreen();
  if (!primary)
    return frame;
  const QRect area = primary->availableGeometry();
  // The size is bounded to the primary screen's available area, so centring keeps it inside. The
  // clamp then keeps the top-left corner, where the title is, within the area.
  QRect placed(QPoint(), frame.size().boundedTo(area.size()));
  placed.moveCenter(area.center());
  placed.moveTopLeft(QPoint(std::max(placed.left(), area.left()), std::max(placed.top(), area.top())));
  return placed;
}

std::optional<QRect> PanelWindow::readFrame(const char *name) const {
  // A frame is stored as four integers: x, y, width, height. Any other count, or a rect with no
  // width or height, gives nullopt, and the caller falls back.
  const QVariantList values = QSettings().value(key(name)).toList();
  if (values.size() != 4)
    return std::nullopt;
  const QRect frame(values[0].toInt(), values[1].toInt(), values[2].toInt(), values[3].toInt());
  if (!frame.isValid())
    return std::nullopt;
  return onScreen(frame);
}

static QVariantList frameValues(const QRect &frame) {
  return {frame.x(), frame.y(), frame.width(), frame.height()};
}

void PanelWindow::storeFrames() {
  QSettings settings;
  // Only known frames are written; an unknown one leaves its stored value as it was.
  if (normalFrame)
    settings.setValue(key("normalFrame"), frameValues(*normalFrame));
  if (miniFrame)
    settings.setValue(key("miniFrame"), frameValues(*miniFrame));
}

void PanelWindow::loadWindow() {
  if (designMinimumSize.isEmpty())
    designMinimumSize = minimumSize();
  QSettings settings;
  // Frames are only read for windows that have a mini view. normalFrame falls back to the current
  // geometry, so it always has a value afterwards.
  if (miniViewButton) {
    normalFrame = readFrame("normalFrame");
    if (!normalFrame)
      normalFrame = geometry();
    setGeometry(*normalFrame);
    miniFrame = readFrame("miniFrame");
  }
  // Each column defaults to shown when nothing is stored.
  leftPanels = settings.value(key("leftPanels"), true).toBool();
  rightPanels = settings.value(key("rightPanels"), true).toBool();
  bottomPanels = settings.value(key("bottomPanels"), true).toBool();
  leftPanelsButton->setChecked(leftPanels);
  rightPanelsButton->setChecked(rightPanels);
  bottomPanelsButton->setChecked(bottomPanels);
  // miniView is not read from settings here, so the button shows the member's current value.
  if (miniViewButton)
    miniViewButton->setChecked(miniView);
  layoutPanels();
}

void PanelWindow::toggle(bool &flag, ToolbarButton *button, const char *name) {
  flag = !flag;
  button->setChecked(flag);
  QSettings().setValue(key(name), flag);
  layoutPanels();
}

void PanelWindow::toggleLeftPanels() { toggle(leftPanels, leftPanelsButton, "leftPanels"); }
void PanelWindow::toggleRightPanels() { toggle(rightPanels, rightPanelsButton, "rightPanels"); }
void PanelWindow::toggleBottomPanels() { toggle(bottomPanels, bottomPanelsButton, "bottomPanels"); }
void PanelWindow::toggleMiniView() { toggle(miniView, miniViewButton, "miniView"); }

void PanelWindow::toggleTitle() {
  // The visibility is held only in settings; each call reads it, flips it and writes it back.
  const bool visible = !QSettings().value(key("titleVisible"), false).toBool();
  QSettings().setValue(key("titleVisible"), visible);
  setWindowTitle(visible ? title : QString());
}

void PanelWindow::setTitle(const QString &newTitle) {
  title = newTitle;
  setWindowTitle(QSettings().value(key("titleVisible"), false).toBool() ? title : QString());
}

// A fixed size, where the minimum equals the maximum, is the mini view's mark; the normal branch
// of layoutPanels uses it to detect leaving.
bool PanelWindow::resizable() const { return maximumSize() != minimumSize(); }

void PanelWindow::setResizable(bool on) {
  if (on) {
    setMinimumSize(designMinimumSize);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    setFixedSize(size());
  }
}

void PanelWindow::layoutPanels() {
  laying = true;
  int leftWidth = 0, rightWidth = 0, bottomHeight = 0;
  Panel *left = nullptr, *right = nullptr, *bottom = nullptr, *centre = nullptr;
  const auto children = content->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget *view : children) {
    auto *panel = qobject_cast<Panel *>(view);
    if (!panel)
      continue;
    switch (panel->kind()) {
    case Panel::LeftPanel:
      // The mini view always shows both side columns, whatever their flags, and hides the centre
      // and the bottom strip.
      panel->setHidden(!leftPanels && !miniView);
      leftWidth = panel->width();
      left = panel;
      break;
    case Panel::RightPanel:
      panel->setHidden(!rightPanels && !miniView);
      rightWidth = panel->width();
      right = panel;
      break;
    case Panel::BottomPanel:
      panel->setVisible(bottomPanels && !miniView);
      bottomHeight = panel->height();
      bottom = panel;
      break;
    case Panel::CenterPanel:
      panel->setHidden(miniView);
      centre = panel;
      break;
    // A single panel sets only the widths; no panel pointer is kept, so this pass does not place
    // it. With several panels of one kind, the last one found wins.
    case Panel::SinglePanel:
      leftWidth = designMinimumSize.width() - 16;
      rightWidth = 0;
      break;
    }
  }

  if (miniView) {
    // The normal frame is saved before the window shrinks.
    normalFrame = geometry();
    _toolbar->hide();
    if (!miniFrame)
      miniFrame = QRect(geometry().topLeft(), geometry().size());
    // Width is left + 9 + right + 7. With MainWindow's columns (330 and 300) that gives 646 × 640,
    // and the columns get 640 − 8 − 18 − 7 = 607 of height.
    miniFrame->setWidth(leftWidth + SEPARATION + rightWidth + MARGIN);
    miniFrame->setHeight(designMinimumSize.height());
    // The old limits are lifted first so setGeometry is not clamped. setFixedSize then pins the
    // size, which makes resizable() false.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setGeometry(*miniFrame);
    setFixedSize(miniFrame->size());
    const int columnHeight = miniFrame->height() - TOP - BOTTOM_STRIP - MARGIN;
    if (left)
      left->setGeometry(MARGIN, TOP, leftWidth, columnHeight);
    if (right)
      right->setGeometry(leftWidth + SEPARATION, TOP, rightWidth, columnHeight);
    const int leaveWidth = leaveMiniViewButton->sizeHint().width();
    // Other children, such as the status line, share the bottom strip with the leave button: width
    // − 3·MARGIN − leaveWidth, so the button fits at the right edge.
    for (QWidget *view : children)
      if (view != left && view != right && view != leaveMiniViewButton && !qobject_cast<Panel *>(view))
        view->setGeometry(MARGIN, miniFrame->height() - BOTTOM_STRIP, miniFrame->width() - 3 * MARGIN - leaveWidth,
                          BOTTOM_STRIP);
    leaveMiniViewButton->setGeometry(miniFrame->width() - MARGIN - leaveWidth, miniFrame->height() - BOTTOM_STRIP,
                                     leaveWidth, BOTTOM_STRIP);
    leaveMiniViewButton->show();
    leaveMiniViewButton->raise();
    laying = false;
    return;
  }

  // A shown column takes its width plus 9 and a hidden one leaves 7. With a shown 330-wide left
  // column the centre starts at x = 339.
  const int leftMargin = leftPanels ? leftWidth + SEPARATION : MARGIN;
  const int rightMargin = rightPanels ? rightWidth + SEPARATION : MARGIN;
  const int bottomMargin = bottomPanels ? bottomHeight + SEPARATION : MARGIN;
  // A fixed size here means the mini view was just left: the mini frame is saved and the normal
  // frame restored.
  if (!resizable()) {
    setResizable(true);
    miniFrame = geometry();
    if (normalFrame)
      setGeometry(*normalFrame);
  }
  _toolbar->show();
  const int width = content->width(), height = content->height();
  // Coordinates are top-down here: the centre keeps TOP above it and the bottom strip plus the
  // bottom margin below it.
  const int centreHeight = height - bottomMargin - 26;
  if (centre)
    centre->setGeometry(leftMargin, TOP, width - rightMargin - leftMargin, centreHeight);
  const int columnHeight = height - TOP - BOTTOM_STRIP - MARGIN;
  if (left)
    left->setGeometry(MARGIN, TOP, leftWidth, columnHeight);
  if (right && rightPanels)
    right->setGeometry(width - rightMargin + 2, TOP, rightWidth, columnHeight);
  if (bottom && bottomPanels)
    bottom->setGeometry(leftMargin, TOP + centreHeight + 2, width - rightMargin - leftMargin, bottomHeight);
  leaveMiniViewButton->hide();
  for (QWidget *view : children)
    if (!qobject_cast<Panel *>(view) && view != leaveMiniViewButton) {
      // Non-panel children, such as the status line, take the full-width strip at the bottom.
      view->setGeometry(MARGIN, height - BOTTOM_STRIP, width - 2 * MARGIN, BOTTOM_STRIP);
      view->show();
    }
  setWindowTitle(QSettings().value(key("titleVisible"), false).toBool() ? title : QString());
  laying = false;
}

bool PanelWindow::eventFilter(QObject *watched, QEvent *event) {
  // Resizes caused by layoutPanels itself, and those in the fixed-size mini view, are ignored.
  if (watched == content && event->type() == QEvent::Resize && !laying && !miniView)
    layoutPanels();
  return QMainWindow::eventFilter(watched, event);
}

void PanelWindow::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  // Only a resizable normal window records its frame, so the fixed mini size never overwrites
  // normalFrame.
  if (!miniView && !laying && resizable())
    normalFrame = geometry();
}

void PanelWindow::moveEvent(QMoveEvent *event) {
  QMainWindow::moveEvent(event);
  // isVisible skips placements made before the window is first shown.
  if (!laying && isVisible()) {
    if (miniView)
      miniFrame = geometry();
    else if (resizable())
      normalFrame = geometry();
  }
}

void PanelWindow::rememberFrames() {
  if (miniView)
    miniFrame = geometry();
  else
    normalFrame = geometry();
  storeFrames();
}

void PanelWindow::closeEvent(QCloseEvent *event) {
  // Runs for every close that reaches this class. A veto in MainWindow's closeGuard returns before
  // it.
  rememberFrames();
  QMainWindow::closeEvent(event);
}
