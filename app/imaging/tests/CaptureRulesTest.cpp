// The panel's pure rules: prefixes, sub-frames, battery, lens, cooler texts and numbered saving
// into a real temporary folder.
#include "CaptureRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace capture;

TEST(ComposePrefix, DurationInBulbAndShutterModes) {
  PrefixParts parts;
  parts.base = QStringLiteral("M31");
  parts.frameType = QStringLiteral("Light");
  parts.exposure = 0.5;
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light_0.5000s"));
  parts.exposure = 120;
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light_120s"));
  // Outside bulb mode the visible shutter list's title is the duration: its slash becomes "|" and
  // a trailing "s" is not doubled, so 30s stays 30s; with no title the duration is 0s.
  parts.bulb = false;
  parts.shutterListVisible = true;
  parts.shutterTitle = QStringLiteral("1/125");
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light_1|125s"));
  parts.shutterTitle = QStringLiteral("30s");
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light_30s"));
  parts.shutterTitle.reset();
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light_0s"));
  parts.shutterListVisible = false; // neither list nor text: no duration at all
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light"));
}

// With no base the prefix starts with IMG, and the encode flags alone add nothing: mode, filter,
// cooler, offset and gain join only once their enabled flags are set too.
TEST(ComposePrefix, OptionalPartsOnlyWhenTheirControlIsEnabled) {
  PrefixParts parts;
  parts.frameType = QStringLiteral("Dark");
  parts.mode = QStringLiteral("RAW 16 1x1");
  parts.filter = QStringLiteral("H alpha");
  parts.encodeGain = parts.encodeOffset = parts.encodeTemperature = true;
  parts.gain = 139.6;
  parts.offset = 10;
  parts.coolerText = QStringLiteral("-10");
  parts.exposure = 300;
  EXPECT_EQ(composePrefix(parts), QStringLiteral("IMG_Dark_300s"));
  parts.modeEnabled = parts.filterEnabled = parts.gainEnabled = parts.offsetEnabled = parts.coolerEnabled = true;
  // After the frame type the parts come in this order: mode, filter, cooler text, offset, gain,
  // then duration; spaces become underscores and gain 139.6 is rounded to 140.
  EXPECT_EQ(composePrefix(parts), QStringLiteral("IMG_Dark_RAW_16_1x1_H_alpha_-10_10_140_300s"));
}

// Labels come from devices: a slash or dots in any of them must not make a path of the prefix.
TEST(ComposePrefix, LabelPartsAreCleanedForFileNames) {
  PrefixParts parts;
  parts.base = QStringLiteral("M31");
  parts.frameType = QStringLiteral("Light/Flat");
  parts.modeEnabled = parts.filterEnabled = parts.coolerEnabled = true;
  parts.encodeTemperature = true;
  parts.mode = QStringLiteral("RAW 16\\bin ..");
  parts.filter = QStringLiteral("Ha/OIII");
  parts.coolerText = QStringLiteral("../-10");
  parts.exposure = 2;
  // Slashes and backslashes become "|", a run of dots shrinks to one dot and whitespace becomes
  // "_", so "RAW 16\bin .." gives RAW_16|bin_. and "../-10" gives .|-10.
  EXPECT_EQ(composePrefix(parts), QStringLiteral("M31_Light|Flat_RAW_16|bin_._Ha|OIII_.|-10_2s"));
  // Assigning {} resets every field to its default, so the enabled flags and exposure of the first
  // case do not carry into the second.
  parts = {};
  parts.base = QStringLiteral("..");
  parts.frameType = QStringLiteral(".");
  parts.bulb = false;
  parts.shutterTextVisible = true;
  parts.shutterText = QStringLiteral("1/4\n");
  // The shutter text's trailing newline is cleaned to "_" before the s is appended, and the base
  // ".." shrinks to ".".
  EXPECT_EQ(composePrefix(parts), QStringLiteral("._._1|4_s"));
  const struct {
    const char *label, *part;
  } cases[] = {{"Ha/OIII", "Ha|OIII"}, {"a\\b", "a|b"}, {"...", "."}, {"x..y", "x.y"}, {"tab\there", "tab_here"}, {"plain", "plain"}};
  for (const auto &c : cases)
    EXPECT_EQ(fileNamePart(QString::fromUtf8(c.label)), QString::fromUtf8(c.part)) << c.label;
}

TEST(FrameFromMarker, BinnedMarkerAndFullSensor) {
  // The marker is scaled by the bin factors: x gives 100×2+16 = 216, y is taken from the 2000 as
  // 2000−(50+100)×2 = 1700, and 200×100 becomes 400×200; in the next case 1000−int(20.6+40.6)
  // gives 939.
  EXPECT_EQ(frameFromMarker(QRectF(100, 50, 200, 100), 16, 0, 2000, 2, 2, 4000, 3000),
            (SensorFrame{216, 1700, 400, 200}));
  // Fractions are cut before scaling, and y + h is cut as a sum.
  EXPECT_EQ(frameFromMarker(QRectF(10.7, 20.6, 30.9, 40.6), 0, 0, 1000, 1, 1, 0, 0), (SensorFrame{10, 939, 30, 40}));
  // Without a marker the sensor size from the last two arguments comes back at the origin,
  // whatever the offset and bin arguments.
  EXPECT_EQ(frameFromMarker(std::nullopt, 16, 8, 2000, 2, 2, 4000, 3000), (SensorFrame{0, 0, 4000, 3000}));
}

TEST(BatteryIcon, Thresholds) {
  struct Case {
    double level;
    const char *image;
    QColor tint;
  };
  // Each image's range ends at its own number: 75 already shows Bat75, 50 Bat50 and 25 Bat25, and
  // only exactly 0 shows Bat0, so 0.5 is still Bat25; green reaches down to 75, orange covers 50
  // to 26, red 25 and below.
  for (const Case &c : {Case{100, "Bat100", Qt::green}, Case{76, "Bat100", Qt::green}, Case{75, "Bat75", Qt::green},
                        Case{50, "Bat50", QColor(QStringLiteral("orange"))}, Case{26, "Bat50", QColor("orange")},
                        Case{25, "Bat25", Qt::red}, Case{0.5, "Bat25", Qt::red}, Case{0, "Bat0", Qt::red}}) {
    BatteryIcon icon = batteryIcon(c.level);
    EXPECT_EQ(icon.image, QLatin1String(c.image)) << c.level;
    EXPECT_EQ(icon.tint, c.tint) << c.level;
  }
}

TEST(SyncLens, UnknownValuesComeFromPreferencesKnownOnesBecomeThem) {
  // A zero aperture or focal length counts as unknown: nothing comes back for the preferences and
  // the preference values are sent scaled by 100, 0.08 as 8 and 0.5 as 50.
  LensSync unknown = syncLens(0, 0, 0.08, 0.5);
  EXPECT_FALSE(unknown.aperture);
  EXPECT_FALSE(unknown.focalLength);
  EXPECT_DOUBLE_EQ(unknown.send.value(QStringLiteral("APERTURE")), 8);
  EXPECT_DOUBLE_EQ(unknown.send.value(QStringLiteral("FOCAL_LENGTH")), 50);
  // Known values send nothing and come back divided by 100 for the preferences, 20 as 0.2 and 100
  // as 1.0.
  LensSync known = syncLens(20, 100, 0.08, 0.5);
  EXPECT_TRUE(known.send.isEmpty());
  EXPECT_DOUBLE_EQ(*known.aperture, 0.2);
  EXPECT_DOUBLE_EQ(*known.focalLength, 1.0);
}

TEST(CoolerAlert, CelsiusAndFahrenheitTruncated) {
  // In Fahrenheit, -10 °C is shown as 14 °F and 5 °C as 41 °F.
  CoolerAlert f = coolerAlert(-10, 5, true);
  EXPECT_EQ(f.message, QStringLiteral("The cooler has not reached the target temperature 14 °F"));
  EXPECT_EQ(f.informative, QStringLiteral("The current temperature is 41 °F"));
  // Celsius values are cut toward zero rather than rounded: -10.7 shows as -10 and 4.9 as 4.
  CoolerAlert c = coolerAlert(-10.7, 4.9, false);
  EXPECT_EQ(c.message, QStringLiteral("The cooler has not reached the target temperature -10 °C"));
  EXPECT_EQ(c.informative, QStringLiteral("The current temperature is 4 °C"));
}

TEST(JpegLevel, EightBitAsItIsWiderScaledAndCapped) {
  struct Case {
    int value, maximum;
    double level;
  };
  // With a maximum of 255 the value passes through; a wider maximum divides by 255 and caps at
  // 255, so 4080 gives 16 and 65280, which would give 256, gives 255.
  for (const Case &c : {Case{0, 255, 0}, Case{200, 255, 200}, Case{4080, 65280, 16}, Case{65024, 65280, 65024 / 255.0},
                        Case{65280, 65280, 255}})
    EXPECT_DOUBLE_EQ(jpegLevel(c.value, c.maximum), c.level) << c.value << "/" << c.maximum;
}

TEST(HostTime, OffsetWithoutColon) {
  // A zone five and a half hours behind UTC is written as -0530, with no colon in the offset.
  QDateTime time(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone(-(5 * 3600 + 30 * 60)));
  EXPECT_EQ(hostTimeText(time), QStringLiteral("2026-01-02T03:04:05-0530"));
}

TEST(SaveNumbered, CountsUpAndNeverOverwrites) {
  QTemporaryDir dir;
  const QString folder = dir.path();
  // Numbering starts at 001 in an empty folder and the next save takes 002, leaving the first file
  // in place.
  EXPECT_EQ(saveNumbered(folder, "a", {}, QStringLiteral("IMG"), QStringLiteral(".fits")),
            folder + QStringLiteral("/IMG_001.fits"));
  EXPECT_EQ(saveNumbered(folder, "b", {}, QStringLiteral("IMG"), QStringLiteral(".fits")),
            folder + QStringLiteral("/IMG_002.fits"));
  // The agent's own numbering is replaced by ours.
  EXPECT_EQ(saveNumbered(folder, "c", QStringLiteral("M31_Light_300s_0007.fits"), {}, {}),
            folder + QStringLiteral("/M31_Light_300s_001.fits"));
  // The first file still holds its own bytes after the later saves.
  QFile first(folder + QStringLiteral("/IMG_001.fits"));
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), QByteArray("a"));
}

TEST(SaveNumbered, UnnumberedNameIsWrittenOnlyOnce) {
  QTemporaryDir dir;
  QString error;
  EXPECT_TRUE(saveNumbered(dir.path(), "x", QStringLiteral("capture.jpg"), {}, {}));
  // A name without a number is never numbered: the second save of capture.jpg fails and the first
  // file's bytes stay.
  EXPECT_FALSE(saveNumbered(dir.path(), "y", QStringLiteral("capture.jpg"), {}, {}, &error));
  QFile kept(dir.filePath(QStringLiteral("capture.jpg")));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("x"));
}

TEST(SaveNumbered, ServerNamesStayInsideTheFolder) {
  QTemporaryDir dir;
  const QString inner = dir.filePath(QStringLiteral("downloads"));
  ASSERT_TRUE(QDir().mkpath(inner));
  // Only the last path component of a server's name is kept, for either slash kind, and its number
  // is replaced, so ../../evil_1.fits lands as evil_001.fits inside the folder.
  EXPECT_EQ(saveNumbered(inner, "1", QStringLiteral("../../evil_1.fits"), {}, {}),
            inner + QStringLiteral("/evil_001.fits"));
  EXPECT_EQ(saveNumbered(inner, "2", QStringLiteral("/etc/passwd_1.fits"), {}, {}),
            inner + QStringLiteral("/passwd_001.fits"));
  EXPECT_EQ(saveNumbered(inner, "3", QStringLiteral("..\\win_1.fits"), {}, {}), inner + QStringLiteral("/win_001.fits"));
  // Names that leave no file name, ".." or one ending in a slash, are refused.
  EXPECT_FALSE(saveNumbered(inner, "4", QStringLiteral(".."), {}, {}));
  EXPECT_FALSE(saveNumbered(inner, "5", QStringLiteral("dir/"), {}, {}));
  // Our own name with a server's format as suffix stays one name in the folder too.
  const std::optional<QString> own = saveNumbered(inner, "6", {}, QStringLiteral("IMG"), QStringLiteral("/../../x.fits"));
  ASSERT_TRUE(own);
  EXPECT_EQ(QFileInfo(*own).absolutePath(), inner);
  // The parent folder holds no files, so none of the saves above wrote outside the inner folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 0);
}

TEST(SaveNumbered, WriteErrorIsReported) {
  QString error;
  EXPECT_FALSE(saveNumbered(QStringLiteral("/nonexistent-folder"), "x", {}, QStringLiteral("IMG"),
                            QStringLiteral(".fits"), &error));
  // The error names the full path tried, here the first numbered one, followed by a parenthesised
  // reason.
  EXPECT_TRUE(error.startsWith(QStringLiteral("Failed to save image to /nonexistent-folder/IMG_001.fits ("))) << error.toStdString();
}
