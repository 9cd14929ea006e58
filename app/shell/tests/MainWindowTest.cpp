/*
 * Exercises MainWindow's panel columns, mini view, saved frames and title through real button
 * clicks, keyboard shortcuts and QSettings values, checking geometry to the pixel. Each test
 * builds a window, calls loadWindow to read stored state and mostly shows it, then drains the
 * event queue with settle before measuring, since layout only happens once events are processed.
 * The PanelWindowTest fixture derives from IsolatedSettings and adds settle and centreFor, which
 * computes the expected image panel frame from whichever columns are shown.
 */
#include "MainWindow.h"
#include "TestSettings.h"
#include "ToolbarButton.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QToolButton>
#include <QTest>
#include <QToolBar>

namespace {

class PanelWindowTest : public IsolatedSettings {
protected:
  // Runs five rounds of event processing so that show, resize and layout events posted by clicks
  // are delivered before geometry is read.
  static void settle() {
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }
  // Expected frame of the image panel: a shown side column takes its width plus a 9-point gap, a
  // hidden one leaves a 7-point margin, the top margin is 8, and a further 26 points come off the
  // height below. Example: content 1000×700, capture 200, analysis 250 and log 150 all shown gives
  // left 209, right 259 and the rect (209, 8, 532, 515).
  static QRect centreFor(MainWindow &window) {
    const QSize content = window.contentView()->size();
    const int left = window.leftPanels ? window.capturePanel->width() + 9 : 7;
    const int right = window.rightPanels ? window.analysisPanel->width() + 9 : 7;
    const int bottom = window.bottomPanels ? window.logPanel->height() + 9 : 7;
    return {left, 8, content.width() - right - left, content.height() - bottom - 26};
  }
};

TEST_F(PanelWindowTest, CentreFollowsTheShownColumnsWithExactMargins) {
  MainWindow window;
  window.loadWindow();
  window.show();
  settle();
  EXPECT_EQ(window.imagePanel->geometry(), centreFor(window));
  // The analysis panel sits 2 points right of the position the margin rule gives: with content
  // width 1000 and panel width 250, x is 1000 - 259 + 2 = 743.
  EXPECT_EQ(window.analysisPanel->x(), window.contentView()->width() - (window.analysisPanel->width() + 9) + 2);

  window.leftPanelsButton->click();
  window.rightPanelsButton->click();
  window.bottomPanelsButton->click();
  settle();
  EXPECT_FALSE(window.capturePanel->isVisible());
  EXPECT_FALSE(window.analysisPanel->isVisible());
  EXPECT_FALSE(window.logPanel->isVisible());
  const QSize content = window.contentView()->size();
  // With all three columns hidden, both sides and the bottom use the 7-point margin.
  EXPECT_EQ(window.imagePanel->geometry(), QRect(7, 8, content.width() - 14, content.height() - 7 - 26));
}

TEST_F(PanelWindowTest, ColumnFlagsArePersistedPerWindowSuffix) {
  {
    MainWindow window;
    window.suffix = "-second";
    window.loadWindow();
    window.leftPanelsButton->click();
    window.bottomPanelsButton->click();
    // Flags are written as soon as a button is clicked, under the key with the window's suffix
    // appended, and the bare key is left untouched.
    EXPECT_FALSE(QSettings().value("leftPanels-second").toBool());
    EXPECT_FALSE(QSettings().contains("leftPanels"));
  }
  // A new window with the same suffix must restore the flags, the button check states, the panel
  // visibility and the centre frame.
  MainWindow again;
  again.suffix = "-second";
  again.loadWindow();
  again.show();
  settle();
  EXPECT_FALSE(again.leftPanels);
  EXPECT_TRUE(again.rightPanels);
  EXPECT_FALSE(again.bottomPanels);
  EXPECT_FALSE(again.leftPanelsButton->isChecked());
  EXPECT_TRUE(again.rightPanelsButton->isChecked());
  EXPECT_FALSE(again.capturePanel->isVisible());
  EXPECT_EQ(again.imagePanel->geometry(), centreFor(again));

  MainWindow other;  // no suffix: its own keys, all columns shown
  other.loadWindow();
  EXPECT_TRUE(other.leftPanels && other.rightPanels && other.bottomPanels);
}

TEST_F(PanelWindowTest, MiniViewFramesRoundTrip) {
  const QRect normal(120, 90, 1300, 820);
  QPoint moved;
  {
    MainWindow window;
    window.setGeometry(normal);
    window.loadWindow();
    window.show();
    settle();
    ASSERT_EQ(window.geometry(), normal);

    window.miniViewButton->click();
    settle();
    // The mini frame is exactly wide enough for the capture and analysis panels, a 9-point gap and
    // a 7-point margin.
    const int miniWidth = window.capturePanel->width() + 9 + window.analysisPanel->width() + 7;
    EXPECT_EQ(window.geometry(), QRect(normal.topLeft(), QSize(miniWidth, window.designMinimumSize.height())));
    EXPECT_FALSE(window.toolbar()->isVisible());
    EXPECT_FALSE(window.imagePanel->isVisible());
    EXPECT_TRUE(window.capturePanel->isVisible() && window.analysisPanel->isVisible());
    EXPECT_EQ(window.analysisPanel->x(), window.capturePanel->width() + 9);
    // Equal minimum and maximum sizes mean the mini window cannot be resized.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_TRUE(QSettings().value("miniView").toBool());

    window.move(400, 300);  // the user puts the mini window in a corner
    settle();
    moved = window.geometry().topLeft();
    window.miniViewButton->click();
    settle();
    // Leaving the mini view restores the normal frame exactly, even though the mini window was
    // moved.
    EXPECT_EQ(window.geometry(), normal);
    EXPECT_TRUE(window.toolbar()->isVisible());
    EXPECT_NE(window.minimumSize(), window.maximumSize());

    window.miniViewButton->click();  // the second entry uses the remembered mini frame
    settle();
    EXPECT_EQ(window.geometry().topLeft(), moved);
    window.miniViewButton->click();
    settle();
    window.close();
  }
  // After close, the normal frame is stored as x, y, width and height, and the mini frame keeps
  // the moved position.
  const QVariantList stored = QSettings().value("normalFrame").toList();
  EXPECT_EQ(stored, (QVariantList{normal.x(), normal.y(), normal.width(), normal.height()}));
  EXPECT_EQ(QSettings().value("miniFrame").toList().mid(0, 2), (QVariantList{moved.x(), moved.y()}));
  MainWindow next;
  next.loadWindow();
  next.show();
  settle();
  EXPECT_EQ(next.geometry(), normal);
}

// The mini view hides the toolbar with its toggle: its own button and the shortcut lead back.
TEST_F(PanelWindowTest, MiniViewKeepsAWayBack) {
  MainWindow window;
  window.loadWindow();
  window.show();
  settle();
  const QRect normal = window.geometry();
  EXPECT_FALSE(window.leaveMiniViewButton->isVisible());

  window.miniViewButton->click();
  settle();
  ASSERT_TRUE(window.miniView);
  ASSERT_FALSE(window.toolbar()->isVisible());
  ASSERT_TRUE(window.leaveMiniViewButton->isVisible());
  // The button's bottom-right corner must lie inside the small window, so the button cannot be cut
  // off.
  EXPECT_TRUE(window.rect().contains(window.leaveMiniViewButton->mapTo(&window, window.leaveMiniViewButton->rect().bottomRight())));
  window.leaveMiniViewButton->click();
  settle();
  EXPECT_FALSE(window.miniView);
  EXPECT_TRUE(window.toolbar()->isVisible());
  EXPECT_FALSE(window.leaveMiniViewButton->isVisible());
  EXPECT_EQ(window.geometry(), normal);

  // The keyboard, both ways.
  window.activateWindow();
  // Ctrl+Shift+M toggles the mini view in both directions.
  QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
  settle();
  EXPECT_TRUE(window.miniView);
  QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
  settle();
  EXPECT_FALSE(window.miniView);
  EXPECT_TRUE(window.toolbar()->isVisible());
}

// Frames stored while another monitor was attached: one that no screen shows any more is moved
// onto the primary screen; one still reachable by its title strip stays where it was.
TEST_F(PanelWindowTest, RestoredFramesAreCheckedAgainstTheScreens) {
  // Every case is placed relative to the primary screen's available area, so the expectations hold
  // on any monitor layout.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    QRect stored;
    bool kept;
  } cases[] = {
      {{screen.right() + 500, screen.top() + 40, 1000, 700}, false},  // right of every screen
      {{screen.left() + 40, screen.bottom() + 300, 1000, 700}, false}, // below
      {{screen.left() - 5000, screen.top() - 3000, 1000, 700}, false}, // far above-left
      {{screen.right() - 200, screen.top() + 40, 1000, 700}, true},    // partly off, title reachable
  };
  for (const Case &c : cases) {
    QSettings().setValue("normalFrame", QVariantList{c.stored.x(), c.stored.y(), c.stored.width(), c.stored.height()});
    QSettings().setValue("miniFrame", QVariantList{c.stored.x(), c.stored.y(), 640, 640});
    MainWindow window;
    window.loadWindow();
    // loadWindow must produce both frames from the stored values even when they need moving.
    ASSERT_TRUE(window.normalFrame && window.miniFrame);
    if (c.kept) {
      EXPECT_EQ(*window.normalFrame, c.stored);
      continue;
    }
    for (const QRect &frame : {*window.normalFrame, *window.miniFrame}) {
      // A moved frame must start inside the primary screen, and its width may only exceed the
      // screen's when the stored width already did.
      EXPECT_TRUE(screen.contains(frame.topLeft())) << frame.x() << "," << frame.y();
      EXPECT_LE(frame.width(), std::max(screen.width(), c.stored.width()));
    }
    EXPECT_TRUE(screen.contains(window.normalFrame->topLeft()));
  }
}

// The window title is empty unless titleVisible is set, and each click of the title button flips
// the setting and the title together.
TEST_F(PanelWindowTest, TitleShownOnlyWhenTitleVisible) {
  MainWindow window;
  window.loadWindow();
  EXPECT_TRUE(window.windowTitle().isEmpty());
  window.titleButton->click();
  EXPECT_EQ(window.windowTitle(), QCoreApplication::applicationName());
  EXPECT_TRUE(QSettings().value("titleVisible").toBool());
  window.titleButton->click();
  EXPECT_TRUE(window.windowTitle().isEmpty());
  EXPECT_FALSE(QSettings().value("titleVisible").toBool());
}

}  // namespace
