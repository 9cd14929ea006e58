#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>

#include "indigo/sim/image_writers.h"
#include "indigo/sim/sky_renderer.h"
#include "indigo/solver/plate_solver.h"

using namespace velmora;
using solver::Hints;
using solver::Outcome;

namespace {

std::shared_ptr<const sim::StarCatalog> catalog() {
  static auto cat = sim::StarCatalog::load(std::string(VELMORA_SOURCE_DIR) + "/resources/sky/stars_v105.txt.gz");
  return cat;
}

struct Field {
  double ra_hours, dec_deg, angle_deg;
};

// A 2.0 x 1.5 degree field (3.6"/px): the smallest quads of the installed Tycho-2 index files fit it.
sim::RenderParams params(const Field &f, int w = 2000, int h = 1500) {
  sim::RenderParams p;
  p.width = p.sensor_width = w;
  p.height = p.sensor_height = h;
  p.pixel_size_um = 5.2;
  p.focal_length_mm = 300;
  p.aperture_mm = 60;
  p.ra_hours = f.ra_hours;
  p.dec_deg = f.dec_deg;
  p.angle_deg = f.angle_deg;
  p.exposure_s = 2;
  p.mag_limit = 12;
  return p;
}

std::vector<uint16_t> render(const sim::RenderParams &p) {
  sim::SkyRenderer r(catalog());
  std::vector<uint16_t> px;
  r.render(p, px);
  return px;
}

double scale_deg(const sim::RenderParams &p) { return p.pixel_size_um / (p.focal_length_mm * 1000) / M_PI * 180; }

// Angular distance in arcseconds.
double separation(double ra1_h, double dec1, double ra2_h, double dec2) {
  const double k = M_PI / 180, a1 = ra1_h * 15 * k, a2 = ra2_h * 15 * k, d1 = dec1 * k, d2 = dec2 * k;
  const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
  return std::acos(std::clamp(c, -1.0, 1.0)) / k * 3600;
}

double angle_diff(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

bool have_indexes() {
  for (const auto &f : solver::index_families())
    if (f.installed) return true;
  return false;
}

#define REQUIRE_INDEXES()                                                                          \
  if (!have_indexes()) GTEST_SKIP() << "no astrometry index files (astrometry-data-tycho2-10-19)"

}  // namespace

TEST(PlateSolver, ListsTheIndexFamiliesWithTheirPackages) {
  auto families = solver::index_families();
  ASSERT_EQ(families.size(), 13u + 20u);
  EXPECT_EQ(families.front().id, 4107);
  EXPECT_EQ(families.front().package, "astrometry-data-tycho2-07");
  EXPECT_EQ(families[3].id, 4110);
  EXPECT_EQ(families[3].package, "astrometry-data-tycho2-10-19");
  EXPECT_DOUBLE_EQ(families[3].quad_min_arcmin, 60);
  EXPECT_EQ(families[13].id, 4200);
  EXPECT_TRUE(families[13].package.empty());  // Debian has no 2MASS index files
}

// Each image format a client may upload, at several places and field angles, solved with hints.
TEST(PlateSolver, SolvesSimulatedFieldsInEveryFormatWithinFiveArcseconds) {
  REQUIRE_INDEXES();
  struct Case {
    Field field;
    const char *format;
  } cases[] = {
      {{5.5881, -5.3911, 0}, ".fits"},   // Orion's sword
      {{18.6157, 38.7837, 30}, ".xisf"},  // Vega
      {{0.05, 60.5, 250}, ".raw"},        // across RA 0
      {{12.4, -30.2, 90}, ".jpeg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    const auto p = params(c.field);
    const auto px = render(p);
    sim::Frame fr{p.width, p.height, 16, px.data()};
    sim::ImageMeta meta;
    sim::Bytes bytes = std::string(c.format) == ".fits" ? sim::encode_fits(fr, meta)
                       : std::string(c.format) == ".xisf" ? sim::encode_xisf(fr, meta)
                       : std::string(c.format) == ".raw"  ? sim::encode_raw(fr, meta)
                                                          : sim::encode_jpeg(fr, 95);
    Hints h;
    h.ra_hours = c.field.ra_hours + 0.02;  // a mount's pointing is off by a little
    h.dec_deg = c.field.dec_deg - 0.3;
    h.radius_deg = 2;
    h.scale_deg_px = scale_deg(p) * 1.04;  // and the focal length is not quite what the label says
    h.cpu_limit_s = 20;
    auto r = solver::solve_image(bytes.data(), bytes.size(), c.format, h);
    ASSERT_TRUE(r.solved()) << r.message;
    EXPECT_LT(separation(r.wcs.ra_hours, r.wcs.dec_deg, c.field.ra_hours, c.field.dec_deg), 5);
    EXPECT_NEAR(r.wcs.scale_deg_px / scale_deg(p), 1, 0.005);
    // Stored rows run north to south at angle 0, as a FITS file of these bytes shows flipped.
    EXPECT_LT(angle_diff(r.wcs.angle_deg, c.field.angle_deg + 180), 0.1) << r.wcs.angle_deg;
    EXPECT_EQ(r.wcs.parity, -1);
    EXPECT_NEAR(r.wcs.width_deg, scale_deg(p) * p.width, scale_deg(p) * p.width * 0.005);
    EXPECT_GE(r.wcs.index, 4107);
    // The projection maps the centre back onto the centre pixel.
    double x, y;
    ASSERT_TRUE(r.wcs.sky_to_pixel(r.wcs.ra_hours, r.wcs.dec_deg, x, y));
    EXPECT_NEAR(x, (p.width - 1) / 2.0, 0.01);
    EXPECT_NEAR(y, (p.height - 1) / 2.0, 0.01);
  }
}

TEST(PlateSolver, BlindSolveOfATwoDegreeField) {
  REQUIRE_INDEXES();
  const auto p = params({20.69, 45.28, 12});  // Deneb
  auto px = render(p);
  solver::GreyFrame f{p.width, p.height, std::move(px), 1};
  Hints h;
  h.cpu_limit_s = 60;
  auto r = solver::solve_frame(std::move(f), h);
  ASSERT_TRUE(r.solved()) << r.message;
  EXPECT_LT(separation(r.wcs.ra_hours, r.wcs.dec_deg, p.ra_hours, p.dec_deg), 5);
}

// Frames the solver must give up on, each with a reason and quickly.
TEST(PlateSolver, FailuresEndWithAReasonAndInTime) {
  REQUIRE_INDEXES();
  // No stars at all: the sky background only.
  auto dark = params({5.5881, -5.3911, 0}, 400, 300);
  dark.mag_limit = -5;
  auto px = render(dark);
  sim::Frame fr{dark.width, dark.height, 16, px.data()};
  auto fits = sim::encode_fits(fr, {});
  auto r = solver::solve_image(fits.data(), fits.size(), ".fits", Hints{});
  EXPECT_EQ(r.outcome, Outcome::TooFewStars);
  EXPECT_NE(r.message.find("stars"), std::string::npos);

  // Bytes that are no image, and images whose headers lie about their size.
  std::vector<uint8_t> garbage(5000);
  std::mt19937 rng(7);
  for (auto &b : garbage) b = uint8_t(rng());
  std::vector<uint8_t> raw_lie = sim::encode_raw(fr, {});
  raw_lie.resize(raw_lie.size() / 2);
  std::vector<uint8_t> fits_lie = fits;
  fits_lie.resize(2880 + 100);
  // A table whose header would make CFITSIO write past its buffers never reaches it.
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/app/images/tests/fixtures/hostile/table-header-overflow.fits",
                   std::ios::binary);
  std::vector<uint8_t> hostile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(hostile.empty());
  for (auto *bytes : {&garbage, &raw_lie, &fits_lie, &hostile}) {
    r = solver::solve_image(bytes->data(), bytes->size(), ".fits", Hints{});
    EXPECT_EQ(r.outcome, Outcome::BadImage) << r.message;
  }

  // A blind solve of stars that match no sky stops at the time limit.
  std::vector<solver::FieldStar> stars;
  for (int i = 0; i < 300; ++i) stars.push_back({double(rng() % 4000), double(rng() % 3000), 1000.0 - i});
  Hints blind;
  blind.cpu_limit_s = 1;
  const auto t0 = std::chrono::steady_clock::now();
  r = solver::solve_stars(stars, 4000, 3000, blind);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(r.outcome == Outcome::TimedOut || r.outcome == Outcome::NotSolved) << r.message;
  EXPECT_LT(took, 3);

  // An abort ends it at once.
  std::atomic<bool> abort{true};
  blind.cpu_limit_s = 100;
  r = solver::solve_stars(stars, 4000, 3000, blind, &abort);
  EXPECT_EQ(r.outcome, Outcome::Aborted);
  EXPECT_LT(r.seconds, 1);
}
