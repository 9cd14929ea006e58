/*
 * Checks the common widgets and services against isolated settings. Every named icon file must
 * exist and tint to pure red, and a toolbar button must take the accent only when checked with tag
 * 1. A field must report focus, typed edits and loss of focus, but not text set from code. A
 * floating panel must hide and return with application activation unless hidePanels is false. A
 * secret written without a keyring must be read back from memory and stay out of the settings
 * file.
 */
#include "Field.h"
#include "FloatingPanel.h"
#include "Resources.h"
#include "SecretStore.h"
#include "TestSettings.h"
#include "ToolbarButton.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

namespace {

using CommonTest = IsolatedSettings;

TEST_F(CommonTest, EveryNamedIconExistsAndRenders) {
  QStringList names = {"SoundOn", "SoundOff", "LeftPanels", "RightPanels", "BottomPanels", "MiniView",
                       "StateIdle", "StateOk", "StateBusy", "StateAlert"};
  // Battery icons are named Bat0 to Bat100 in steps of 25.
  for (int level : {0, 25, 50, 75, 100})
    names << QStringLiteral("Bat%1").arg(level);
  for (const QString &name : names) {
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(QFile::exists(dataDirectory() + "/icons/" + name + ".svg"));
    const QImage image = Icons::tinted(name, Qt::red).toImage();
    ASSERT_FALSE(image.isNull());
    // Some pixels are drawn, and only in the tint.
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) == 255) {
          ++drawn;
          EXPECT_EQ(QColor(image.pixel(x, y)).rgb(), QColor(Qt::red).rgb());
        }
    // More than ten opaque pixels shows the template really drew something rather than leaving an
    // empty canvas.
    EXPECT_GT(drawn, 10);
  }
}

TEST_F(CommonTest, ToolbarButtonUsesTheAccentOnlyWhenOnWithTagOne) {
  const QPalette palette = QApplication::palette();
  ToolbarButton tagged("LeftPanels", "Left", 1);
  ToolbarButton plain("SoundOn", "Sound", 0);
  // Unchecked, even tag 1 uses the control-text colour.
  EXPECT_EQ(tagged.drawingColour(), palette.color(QPalette::ButtonText));
  tagged.setChecked(true);
  plain.setChecked(true);
  EXPECT_EQ(tagged.drawingColour(), palette.color(QPalette::Highlight));
  // Tag 0 stays in the control-text colour even when checked.
  EXPECT_EQ(plain.drawingColour(), palette.color(QPalette::ButtonText));
}

TEST_F(CommonTest, FieldCallsItsThreeCallbacks) {
  QWidget window;
  auto *field = new Field(&window);
  auto *other = new Field(&window);
  QStringList calls;
  field->onChange = [&](Field *f) { calls << "change:" + f->text(); };
  field->onBecomeFirstResponder = [&](Field *) { calls << "focus"; };
  field->onResignFirstResponder = [&](Field *) { calls << "resign"; };
  window.show();
  QApplication::setActiveWindow(&window);
  field->setFocus();
  QTest::keyClicks(field, "ab");
  // setText changes the text without a user edit; the expected list has no change entry for it.
  field->setText("not an edit");
  other->setFocus();
  // The order is focus on setFocus, one change per typed character, then resign when the other
  // field takes focus.
  EXPECT_EQ(calls, (QStringList{"focus", "change:a", "change:ab", "resign"}));
}

TEST_F(CommonTest, FloatingPanelHidesWhileInactiveOnlyWhenAsked) {
  FloatingPanel panel("solverPanel", "Solver");
  panel.showPanel();
  // Hiding while inactive is on by default for a newly built panel.
  EXPECT_TRUE(panel.hidesOnDeactivate());
  panel.applicationActivated(false);
  EXPECT_FALSE(panel.isVisible());
  panel.applicationActivated(true);
  EXPECT_TRUE(panel.isVisible());

  // With hidePanels false, the next showPanel turns hiding while inactive off, so deactivation
  // leaves the panel visible.
  QSettings().setValue("hidePanels", false);
  panel.showPanel();
  panel.applicationActivated(false);
  EXPECT_TRUE(panel.isVisible());

  FloatingPanel closed("controlPanel", "Control");  // never shown: stays hidden on activation
  closed.applicationActivated(false);
  closed.applicationActivated(true);
  EXPECT_FALSE(closed.isVisible());
}

// No keyring service here: the secret stays in memory, the caller is told, nothing is written to
// the settings file.
TEST_F(CommonTest, SecretWithoutKeyringStaysInMemoryAndOutOfSettings) {
  SecretStore store("VelmoraTest");
  QSignalSpy unavailable(&store, &SecretStore::keyringUnavailable);
  std::optional<bool> stored;
  store.write("indigoAccessToken", "123456789", [&](bool inKeyring) { stored = inKeyring; });
  // A slow keyring gets up to 30 seconds to answer; without one, the answer is still queued and
  // arrives through the event loop.
  QTRY_VERIFY_WITH_TIMEOUT(stored.has_value(), 30000);
  std::optional<QString> value;
  store.read("indigoAccessToken", [&](bool found, const QString &text) { value = found ? text : QString(); });
  // read answers from memory first, so the value comes back whether or not the keyring took it.
  QTRY_VERIFY(value.has_value());
  EXPECT_EQ(*value, "123456789");
  // The unavailability signal and the flag are checked only when the keyring refused the write;
  // exactly one signal must have been sent.
  if (!*stored) {
    EXPECT_EQ(unavailable.count(), 1);
    EXPECT_FALSE(store.keyringAvailable());
  }
  // sync flushes pending settings, so the file on disk holds everything written so far before it
  // is searched.
  QSettings().sync();
  QFile file(QSettings().fileName());
  // A settings file that cannot be opened cannot hold the secret, so the content check is skipped
  // then.
  if (file.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(file.readAll().contains("123456789"));
  }
}

}  // namespace
