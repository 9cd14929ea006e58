#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "indigo/sim/sky_renderer.h"

using namespace velmora::sim;

namespace {

std::shared_ptr<const StarCatalog> catalog() {
  static auto cat = StarCatalog::load(std::string(VELMORA_SOURCE_DIR) + "/resources/sky/stars_v105.txt.gz");
  return cat;
}

RenderParams vega_field() {
  RenderParams p;
  p.width = p.sensor_width = 800;
  p.height = p.sensor_height = 600;
  p.ra_hours = 279.2347 / 15; // Vega
  p.dec_deg = 38.7837;
  p.exposure_s = 0.01;
  return p;
}

double mean(const std::vector<uint16_t> &v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

} // namespace

TEST(StarCatalog, LoadsTheDeepTableAndFindsStarsAcrossTheZeroHourSeam) {
  auto cat = catalog();
  ASSERT_GT(cat->size(), 600000u);
  std::vector<CatalogStar> out;
  // Vega (V 0.03) is in its box.
  cat->query(279.2347, 38.7837, 0.1, 2, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].mag, 0.0, 0.1);
  // A box around RA 0 takes stars from both sides of the seam.
  cat->query(0.1, 0, 1, 16, out);
  bool low = false, high = false;
  for (const auto &s : out) (s.ra_deg < 10 ? low : high) = true;
  EXPECT_TRUE(low && high);
  // Near the pole the whole band is taken.
  cat->query(10, 89.5, 1, 16, out);
  EXPECT_GT(out.size(), 10u);
  // A missing file gives an empty table, not a crash.
  EXPECT_EQ(StarCatalog::load("/nonexistent/stars.gz")->size(), 0u);
}

TEST(SkyRenderer, PutsTheBrightStarAtTheOpticalCentreAndFollowsRotationAndOffset) {
  SkyRenderer r(catalog());
  RenderParams p = vega_field();
  p.ra_hours += 30.0 / 3600 / 15 / std::cos(p.dec_deg * M_PI / 180); // 30" east of Vega
  std::vector<uint16_t> img;
  for (double angle : {0.0, 90.0}) {
    p.angle_deg = angle;
    r.render(p, img);
    auto it = std::max_element(img.begin(), img.end());
    int x = int((it - img.begin()) % p.width), y = int((it - img.begin()) / p.width);
    // 30" at 2.15"/px: Vega is 14 px west of centre (right, east left), or above it after a quarter turn.
    double scale = 206.265 * p.pixel_size_um / p.focal_length_mm;
    double d = 30 / scale;
    double ex = angle == 0 ? 400 + d : 400, ey = angle == 0 ? 300 : 300 + d;
    EXPECT_NEAR(x, ex, 1.5) << angle;
    EXPECT_NEAR(y, ey, 1.5) << angle;
  }
  // A sub-frame shows the same sky shifted by its offset.
  p.angle_deg = 0;
  p.left = 300; p.top = 200; p.width = 200; p.height = 200;
  r.render(p, img);
  auto it = std::max_element(img.begin(), img.end());
  EXPECT_NEAR(int((it - img.begin()) % p.width), 400 + 30 / (206.265 * 5.2 / 500) - 300, 1.5);
}

TEST(SkyRenderer, FrameTypesDefocusAndBayer) {
  SkyRenderer r(catalog());
  RenderParams p = vega_field();
  std::vector<uint16_t> light, bias, dark, blurred;
  r.render(p, light);
  EXPECT_GT(r.last_star_count(), 0);
  uint16_t peak = *std::max_element(light.begin(), light.end());
  EXPECT_GT(peak, 20000);

  // Bias and dark frames: no stars, just the offset (plus dark current and hot pixels).
  p.kind = FrameKind::Bias;
  r.render(p, bias);
  EXPECT_EQ(r.last_star_count(), 0);
  EXPECT_NEAR(mean(bias), p.offset_adu, 2);
  EXPECT_LT(*std::max_element(bias.begin(), bias.end()), p.offset_adu + 8 * p.read_noise_e);
  p.kind = FrameKind::Dark;
  p.exposure_s = 100;
  r.render(p, dark);
  EXPECT_EQ(r.last_star_count(), 0);
  EXPECT_GT(mean(dark), mean(bias) + 3);

  // Defocus spreads the same light: lower peak.
  p.kind = FrameKind::Light;
  p.exposure_s = 0.01;
  p.defocus_px = 12;
  r.render(p, blurred);
  EXPECT_LT(*std::max_element(blurred.begin(), blurred.end()), peak / 4);

  // Bayer: a red star (Betelgeuse, B-V 1.85) is brighter on R than on B sites.
  RenderParams b;
  b.width = b.sensor_width = b.height = b.sensor_height = 64;
  b.ra_hours = 88.7929 / 15;
  b.dec_deg = 7.4071;
  b.exposure_s = 0.005;
  b.defocus_px = 6;
  b.bayer = true;
  b.hot_pixels = 0;
  std::vector<uint16_t> img;
  r.render(b, img);
  const double sky = b.offset_adu + b.sky_e_per_s * b.exposure_s;
  double red = 0, blue = 0;
  for (int y = 20; y < 44; y += 2)
    for (int x = 20; x < 44; x += 2) {
      red += img[size_t(y * 64 + x)] - sky;
      blue += img[size_t((y + 1) * 64 + x + 1)] - sky;
    }
  EXPECT_GT(red, blue * 1.5);
}

TEST(SkyRenderer, NoiseMatchesReadAndShotNoise) {
  SkyRenderer r(catalog());
  RenderParams p = vega_field();
  p.ra_hours = 12; p.dec_deg = 80; // sparse field
  p.hot_pixels = 0;
  p.exposure_s = 20;
  p.sky_e_per_s = 5;
  p.dark_e_per_s = 0;
  p.read_noise_e = 4;
  std::vector<uint16_t> img;
  r.render(p, img);
  std::vector<uint16_t> sorted(img);
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  double median = sorted[sorted.size() / 2];
  double sum2 = 0;
  size_t n = 0;
  for (auto v : img)
    if (std::fabs(v - median) < 50) { sum2 += (v - median) * (v - median); ++n; }
  EXPECT_NEAR(median, 500 + 100, 2);
  EXPECT_NEAR(std::sqrt(sum2 / double(n)), std::sqrt(100.0 + 16.0), 0.6);
}
