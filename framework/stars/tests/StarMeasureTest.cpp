// Centroid, FWHM and HFD on synthetic stars with known parameters and noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "indigo/indigo_raw_utils.h"

namespace {

// The ratio of a Gaussian's FWHM to its sigma, 2·sqrt(2 ln 2) ≈ 2.355. Each check divides a
// measured width by kFwhm * sigma, so a perfect measurement gives 1.
constexpr double kFwhm = 2.3548200450309493;

// A floating-point test image stored row by row (index y * w + x) that starts as a flat
// background. Stars and noise are added onto it, and mono8, mono16 and rgb48 round and clamp it
// into the raw buffers the measuring functions read.
struct Image {
  int w, h;
  std::vector<double> v;
  Image(int w_, int h_, double bg) : w(w_), h(h_), v(size_t(w_) * h_, bg) {}

  // Pixel-integrated circular Gaussian of total flux `flux`.
  void gaussian(double cx, double cy, double sigma, double flux) {
    // The erf-based cumulative fraction of a 1-D Gaussian at distance a. Taking its difference
    // across a pixel's edges (x ± 0.5) gives the share of flux landing in that pixel. Multiplying
    // the x share by the y share makes the whole image sum to flux, minus whatever falls outside
    // the frame.
    auto cdf = [&](double a) { return 0.5 * std::erf(a / (sigma * std::sqrt(2.0))); };
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        v[size_t(y) * w + x] += flux * (cdf(x + 0.5 - cx) - cdf(x - 0.5 - cx)) * (cdf(y + 0.5 - cy) - cdf(y - 0.5 - cy));
  }

  // Moffat profile (beta 3), sampled 5x5 per pixel.
  void moffat(double cx, double cy, double alpha, double amplitude) {
    // Each pixel averages 25 sub-samples at offsets -0.4 to 0.4 in steps of 0.2. The power -3 is
    // the beta 3 of the Moffat profile, and amplitude is its value at the exact centre.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        double s = 0;
        for (int b = 0; b < 5; b++)
          for (int a = 0; a < 5; a++) {
            const double dx = x - 0.4 + 0.2 * a - cx, dy = y - 0.4 + 0.2 * b - cy;
            s += std::pow(1 + (dx * dx + dy * dy) / (alpha * alpha), -3.0);
          }
        v[size_t(y) * w + x] += amplitude * s / 25;
      }
  }

  // A fixed seed gives the same noise on every run, so a case that fails once always fails.
  void noise(double sd, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, sd);
    for (double &p : v) p += n(rng);
  }

  std::vector<uint16_t> mono16() const {
    std::vector<uint16_t> out(v.size());
    // lround then clamp: noise that dips below zero becomes 0 and anything brighter than the type
    // can hold becomes 65535. A saturated star therefore flattens at the top instead of wrapping
    // around.
    for (size_t i = 0; i < v.size(); i++) out[i] = uint16_t(std::clamp(std::lround(v[i]), 0L, 65535L));
    return out;
  }
  std::vector<uint8_t> mono8() const {
    std::vector<uint8_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++) out[i] = uint8_t(std::clamp(std::lround(v[i]), 0L, 255L));
    return out;
  }
  // The same grey in every channel of a 48-bit RGB buffer.
  std::vector<uint16_t> rgb48() const {
    std::vector<uint16_t> out(v.size() * 3);
    for (size_t i = 0; i < v.size(); i++)
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = uint16_t(std::clamp(std::lround(v[i]), 0L, 65535L));
    return out;
  }
};

// flux_per_sigma2 * 2π sigma² is the total flux, and a Gaussian's peak is that total divided by 2π
// sigma². So flux_per_sigma2 is the peak height above background, about 20000 in every case.
struct GaussCase {
  double sigma, cx, cy, flux_per_sigma2;
};

TEST(StarMeasure, GaussianStarsWithNoise) {
  // Peak about 20000 over a background of 1000 with noise 15 (SNR > 1000 at the peak).
  const GaussCase cases[] = {
      {1.0, 40.3, 41.7, 20000}, {1.5, 40.5, 40.5, 20000}, {2.0, 39.8, 40.1, 20000},
      {3.0, 60.27, 59.61, 20000}, {4.0, 60.9, 60.05, 20000}, {6.0, 80.33, 79.71, 20000},
  };
  unsigned seed = 1;
  for (const GaussCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma);
    // Makes the frame roughly twice the centre, so the star sits near the middle. For example, cx
    // 40.3 gives an 81 x 81 image.
    const int size = int(2 * c.cx) + 1;
    Image img(size, size, 1000);
    img.gaussian(c.cx, c.cy, c.sigma, c.flux_per_sigma2 * 2 * M_PI * c.sigma * c.sigma);
    img.noise(15, seed++);
    const auto pixels = img.mono16();
    // Covers four sigma plus two pixels of margin. For example, sigma 1.5 gives ceil(6) + 2 = 8.
    const int radius = int(std::ceil(4 * c.sigma)) + 2;

    // Starts one pixel off the true centre in each axis (cx 40.3 gives x 41), so the digest has to
    // move x and y onto the centroid itself.
    double x = std::round(c.cx) + 1, y = std::round(c.cy) - 1;  // a click near the star
    indigo_frame_digest digest{};
    ASSERT_EQ(INDIGO_OK, indigo_selection_frame_digest(INDIGO_RAW_MONO16, pixels.data(), &x, &y, radius, size, size, &digest));
    EXPECT_NEAR(x, c.cx, 0.05);
    EXPECT_NEAR(y, c.cy, 0.05);
    EXPECT_EQ(digest.algorithm, INDIGO_DIGEST_CENTROID);
    // Luminance must match the injected flux to within 2%, so the 1000 background must not be
    // counted in it.
    EXPECT_NEAR(digest.luminance / (c.flux_per_sigma2 * 2 * M_PI * c.sigma * c.sigma), 1.0, 0.02);

    double fwhm = 0, hfd = 0, peak = 0;
    // Measures around the centroid the digest just returned, not around the original click.
    ASSERT_EQ(INDIGO_OK, indigo_selection_psf(INDIGO_RAW_MONO16, pixels.data(), x, y, radius, size, size, &fwhm, &hfd, &peak));
    EXPECT_NEAR(fwhm / (kFwhm * c.sigma), 1.0, 0.03);
    EXPECT_NEAR(hfd / (kFwhm * c.sigma), 1.0, 0.03);  // half-flux diameter of a Gaussian equals its FWHM
    // The peak must exceed the background plus 80% of the Gaussian's peak height.
    EXPECT_GT(peak, 1000 + 0.8 * c.flux_per_sigma2);
  }
}

// A search radius of 4 is far smaller than these stars. Sigma 6 means an FWHM of about 14 pixels,
// yet the widths must still come out within 3%.
TEST(StarMeasure, StarWiderThanTheRadius) {
  // The image viewer asks with radius 4; a star of FWHM 7 or 14 px must still be measured whole.
  for (double sigma : {3.0, 6.0}) {
    Image img(128, 128, 1000);
    img.gaussian(63.4, 64.2, sigma, 20000 * 2 * M_PI * sigma * sigma);
    img.noise(15, 5);
    const auto pixels = img.mono16();
    double fwhm = 0, hfd = 0;
    // Passing nullptr for the peak output must be accepted.
    ASSERT_EQ(INDIGO_OK, indigo_selection_psf(INDIGO_RAW_MONO16, pixels.data(), 63, 64, 4, 128, 128, &fwhm, &hfd, nullptr));
    EXPECT_NEAR(fwhm / (kFwhm * sigma), 1.0, 0.03) << sigma;
    EXPECT_NEAR(hfd / (kFwhm * sigma), 1.0, 0.03) << sigma;
  }
}

TEST(StarMeasure, MoffatCentroidAndOtherLayouts) {
  Image img(96, 96, 40);
  img.moffat(47.37, 48.81, 4.0, 150);
  img.noise(2, 7);
  const auto m8 = img.mono8();
  double x = 46, y = 50;
  // An 8-bit buffer with a null digest: only the refined x and y are checked.
  ASSERT_EQ(INDIGO_OK, indigo_selection_frame_digest(INDIGO_RAW_MONO8, m8.data(), &x, &y, 15, 96, 96, nullptr));
  EXPECT_NEAR(x, 47.37, 0.05);
  EXPECT_NEAR(y, 48.81, 0.05);

  // Same grey in a colour buffer measures the same; null outputs are allowed.
  Image g(64, 64, 500);
  g.gaussian(30.6, 33.2, 2.0, 400000);
  g.noise(5, 3);
  const auto grey = g.mono16();
  const auto rgb = g.rgb48();
  double f1 = 0, f2 = 0, h1 = 0;
  ASSERT_EQ(INDIGO_OK, indigo_selection_psf(INDIGO_RAW_MONO16, grey.data(), 31, 33, 10, 64, 64, &f1, &h1, nullptr));
  // The same grey copied into all three RGB48 channels must give exactly the same FWHM, and a null
  // HFD output is allowed.
  ASSERT_EQ(INDIGO_OK, indigo_selection_psf(INDIGO_RAW_RGB48, rgb.data(), 31, 33, 10, 64, 64, &f2, nullptr, nullptr));
  EXPECT_DOUBLE_EQ(f1, f2);
  EXPECT_NEAR(h1 / (kFwhm * 2), 1.0, 0.03);
}

TEST(StarMeasure, NoStarIsAFailure) {
  Image flat(64, 64, 800);
  flat.noise(10, 11);
  const auto noise_only = flat.mono16();
  double x = 32, y = 32, fwhm = -1;
  EXPECT_NE(INDIGO_OK, indigo_selection_frame_digest(INDIGO_RAW_MONO16, noise_only.data(), &x, &y, 8, 64, 64, nullptr));
  // A failed digest must leave the caller's coordinates untouched.
  EXPECT_EQ(x, 32);  // left alone on failure
  EXPECT_NE(INDIGO_OK, indigo_selection_psf(INDIGO_RAW_MONO16, noise_only.data(), 32, 32, 8, 64, 64, &fwhm, nullptr, nullptr));

  Image star(64, 64, 800);
  star.gaussian(30, 30, 2, 200000);
  const auto one = star.mono16();
  // Start points outside a 64 x 64 frame: negative x, y past the last row, huge values, and NaN.
  // Each must be refused.
  for (auto [px, py] : {std::pair{-1.0, 30.0}, {30.0, 64.5}, {1e9, 1e9}, {NAN, 30.0}}) {
    x = px, y = py;
    EXPECT_NE(INDIGO_OK, indigo_selection_frame_digest(INDIGO_RAW_MONO16, one.data(), &x, &y, 8, 64, 64, nullptr)) << px << "," << py;
  }
  x = 30, y = 30;
  // A raw type value the function does not know must be refused.
  EXPECT_NE(INDIGO_OK, indigo_selection_frame_digest(static_cast<indigo_raw_type>(0x1234), one.data(), &x, &y, 8, 64, 64, nullptr));

  // A saturated blob cut by the frame edge has no usable centre.
  Image edge(64, 64, 800);
  // A centre at x 0.5 puts half the star off the left edge, and the huge flux clamps its core to
  // 65535 in mono16.
  edge.gaussian(0.5, 30, 3, 5e7);
  const auto clipped = edge.mono16();
  x = 2, y = 30;
  EXPECT_NE(INDIGO_OK, indigo_selection_frame_digest(INDIGO_RAW_MONO16, clipped.data(), &x, &y, 8, 64, 64, nullptr));
}

}  // namespace
