/*
 * Exercises the star-analysis functions on synthetic inputs: Bahtinov spikes found inside a
 * rectangle of a drawn picture and turned into a focus offset or report, drift slopes, range and
 * plot, and the magnified detail view. Because the Bahtinov pictures come from bahtinovPattern,
 * the offset each test expects is the one it drew. The detail test builds an Image from a
 * simulated star field and goes through displayImage, frameDigest and starProfile before
 * detailImage.
 */
#include "StarAnalysis.h"

#include "TestFrames.h"
#include "Image.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using velmora::test::fitsFrame;
using velmora::test::starField;

using namespace StarAnalysis;

namespace {

// A display picture with a Bahtinov pattern: a bright star, a central spike at `angle` (radians,
// measured clockwise, as spike angles are) and two fainter side spikes at ±20° crossing at
// `crossing`; the crossing lies `offset` pixels from the central spike along its left normal.
QImage bahtinovPattern(QSize size, QPointF crossing, double angle, double offset, double sideAngle = 20) {
  QImage picture(size, QImage::Format_RGB888);
  picture.fill(QColor(18, 18, 18));
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // y up, pixel centres at whole numbers.
  auto at = [&](QPointF p) { return QPointF(p.x() + 0.5, size.height() - p.y() + 0.5); };
  auto spike = [&](QPointF through, double a, int level) {
    // Through at()'s flip this becomes (cos a, sin a) on screen, whose y grows downward, so larger
    // angles turn clockwise.
    const QPointF direction(std::cos(a), -std::sin(a));
    painter.setPen(QPen(QColor(level, level, level), 1.6));
    // Running 1000 px both ways makes each spike cross the whole 600 × 500 picture.
    painter.drawLine(at(through - 1000 * direction), at(through + 1000 * direction));
  };
  const double side = sideAngle * std::numbers::pi / 180;
  spike(crossing, angle + side, 200);
  spike(crossing, angle - side, 200);
  // Perpendicular to the spike direction: (cos a)(sin a) + (−sin a)(cos a) = 0; at a = 0 it is (0,
  // 1), straight up.
  const QPointF normal(std::sin(angle), std::cos(angle));
  // The central spike is drawn brightest and after the side spikes, shifted so the crossing sits
  // `offset` pixels off it.
  spike(crossing - offset * normal, angle, 255);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawEllipse(at(crossing), 6, 6);
  return picture;
}

} // namespace

TEST(Bahtinov, FocusOffsetMatchesTheDrawnOffset) {
  struct Case {
    QPointF crossing; // relative to the rectangle, which starts at (100, 80)
    double angleDegrees;
    double offset;
  } cases[] = {
      {{149, 149}, 0, 3},     {{149, 149}, 0, -4},   {{149, 149}, 90, 2},    {{140, 155}, 30, 2.5},
      {{150, 145}, -35, -1.7}, {{149, 151}, 62, 0.8}, {{152, 148}, 120, -3.2}, {{149, 149}, 0, 0},
  };
  const QRectF rect(100, 80, 298, 298);
  for (const Case &c : cases) {
    const double angle = c.angleDegrees * std::numbers::pi / 180;
    const QImage display = bahtinovPattern(QSize(600, 500), rect.topLeft() + c.crossing, angle, c.offset);
    const BahtinovSpikes spikes = findBahtinovSpikes(display, rect);
    ASSERT_TRUE(spikes.complete()) << c.angleDegrees;
    const std::optional<double> offset = focusOffset(spikes);
    ASSERT_TRUE(offset);
    // Spike angles are kept in [0, π): a spike drawn at −35° is the one at 145°, whose left
    // normal points the other way.
    const double expected = c.angleDegrees < 0 || c.angleDegrees >= 180 ? -c.offset : c.offset;
    EXPECT_NEAR(*offset, expected, 0.3) << c.angleDegrees << " " << c.offset;
  }
}

// Width and height are each allowed only strictly between 50 and 500: 51 and 499 pass, 50 and 500
// fail, on either side.
TEST(Bahtinov, RectangleLimitsAreStrict) {
  for (auto [w, h, allowed] : {std::tuple{50.0, 200.0, false}, {51.0, 200.0, true}, {200.0, 500.0, false},
                               {499.0, 499.0, true}, {200.0, 50.0, false}}) {
    EXPECT_EQ(bahtinovRectangleAllowed(QRectF(10, 10, w, h)), allowed) << w << "x" << h;
  }
  const QImage display = bahtinovPattern(QSize(300, 300), {150, 150}, 0, 2);
  // A rectangle that fails the limits yields no central spike even over a full pattern.
  EXPECT_FALSE(findBahtinovSpikes(display, QRectF(100, 50, 50, 200)).central);
}

TEST(Bahtinov, FocusReportWithAndWithoutOptics) {
  const QRectF rect(100, 80, 298, 298);
  const BahtinovSpikes spikes = findBahtinovSpikes(bahtinovPattern(QSize(600, 500), {249, 229}, 0, 3), rect);
  ASSERT_TRUE(spikes.complete());
  const double offset = *focusOffset(spikes);

  const Optics optics{200, 1000, 3.76, 1};
  // 18.8 equals 3.76 × 1000 / 200 from the Optics values.
  EXPECT_DOUBLE_EQ(criticalFocusZone(optics), 18.8);
  FocusReport withOptics = focusReport(spikes, optics);
  EXPECT_EQ(withOptics.zone, "18.8");
  EXPECT_EQ(withOptics.unit, "µm");
  // The angle between the side spikes, wrapped into [0, π); drawn at ±20° they open by 40°.
  const double opening = std::fmod(spikes.first->angle - spikes.second->angle + 2 * std::numbers::pi, std::numbers::pi);
  EXPECT_NEAR(opening, 40 * std::numbers::pi / 180, 0.02);
  const double K = 0.28125 / (1000.0 / 200) / 3.76;
  // With a 40° opening, tan 20° ≈ 0.364 gives 1.364 × 0.7071 + 1 ≈ 1.964, and K = 0.28125 / 5 /
  // 3.76 ≈ 0.01496, so the error is about 34 times the offset, roughly 102 for the drawn 3 px.
  const double error = offset / (((std::tan(opening / 2) + 1) * 0.707106781 + 1) * K);
  EXPECT_NEAR(withOptics.error.toDouble(), error, 0.006);
  // Within the zone means the error's magnitude is below the zone; at about 102 against 18.8 this
  // case is outside.
  EXPECT_EQ(withOptics.withinZone, 18.8 > std::abs(error));

  FocusReport plain = focusReport(spikes, Optics{});
  EXPECT_EQ(plain.unit, "px");
  EXPECT_EQ(plain.zone, "--");
  EXPECT_NEAR(plain.error.toDouble(), offset, 0.006);
  EXPECT_FALSE(plain.withinZone);

  EXPECT_EQ(focusReport(BahtinovSpikes{}, optics).error, "--");
}

TEST(Drift, SlopesAndRange) {
  QList<QPointF> still(5, QPointF(100, 50));
  EXPECT_EQ(driftSlopes(still), QPointF(0, 0));
  EXPECT_DOUBLE_EQ(driftRange(still), 1.05);
  EXPECT_EQ(driftSlopes({QPointF(3, 4)}), QPointF(0, 0)); // one point: no rate
  QList<QPointF> moving;
  for (int k = 0; k < 10; ++k)
    moving.append(QPointF(100 + 0.5 * k + (k % 2 ? 0.1 : -0.1), 50 - 0.25 * k));
  const QPointF slopes = driftSlopes(moving);
  // A least-squares fit: Σ(k − 4.5)² over k = 0…9 is 82.5 and the jitter adds Σ(k − 4.5)·e_k =
  // 0.25 + 0.25 = 0.5, so the slope is 0.5 + 0.5/82.5.
  EXPECT_NEAR(slopes.x(), 0.5 + 0.5 / 82.5, 1e-12);
  EXPECT_NEAR(slopes.y(), -0.25, 1e-12);
  // Matches the wider axis span: x runs from 99.9 at k = 0 to 104.6 at k = 9, 4.7 px, against y's
  // 2.25.
  EXPECT_NEAR(driftRange(moving), 4.5 + 0.2, 1e-9);
  EXPECT_EQ(driftImage(moving).size(), QSize(400, 100));
  EXPECT_TRUE(driftImage({}).isNull());
}

TEST(Profile, DetailViewInBothModes) {
  Image image(starField(64, 48, {{30, 20}}), QStringLiteral(".fits"));
  ASSERT_EQ(image.width, 64);
  // Fixed black and white points, so the star's peak maps to a bright display pixel.
  image._blackPoint = 0;
  image._whitePoint = 20000;
  const QImage display = image.displayImage();
  ASSERT_FALSE(display.isNull());
  ASSERT_GT(qGray(display.pixel(30, 20)), 150);
  // The y passed is 48 − 20 = 28, the star's display row 20 counted from the bottom.
  const std::optional<QPointF> star = image.frameDigest(30, 48 - 20);
  ASSERT_TRUE(star);
  EXPECT_NEAR(star->x(), 30, 0.3);
  const std::optional<StarProfile> profile = image.starProfile(star->x(), star->y());
  ASSERT_TRUE(profile);
  for (bool showProfile : {false, true}) {
    const QImage detail = detailImage(display, image, *star, profile->fwhm, profile->hfd, showProfile);
    ASSERT_EQ(detail.size(), QSize(180, 180));
    // The star is bright in the middle of the magnified area.
    EXPECT_GT(qGray(detail.pixel(90, 90)), 150) << showProfile;
  }
  // A flat area: the profile scale has nothing to divide, the picture still draws.
  Image flat(fitsFrame(32, 32, [](int, int) { return uint16_t(500); }), QStringLiteral(".fits"));
  EXPECT_EQ(detailImage(flat.displayImage(), flat, QPointF(16, 16), 0, 0, true).size(), QSize(180, 180));
}
