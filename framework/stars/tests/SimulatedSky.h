#pragma once
// A reproducible star field (tools/make_star_reference.py draws the same one for sep): a
// counter-based generator so that each pixel's noise depends only on its index.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velmora::test {

inline uint64_t splitmix(uint64_t seed, uint64_t i) {
  uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
inline double uniform(uint64_t seed, uint64_t i) { return double(splitmix(seed, i) >> 11) * 0x1.0p-53; }

struct SimStar {
  double x, y, sigma, flux;
};

struct SimSky {
  int width, height;
  std::vector<SimStar> stars;
  std::vector<uint16_t> pixels;
};

// Background 1000, Gaussian-like noise of sd 10 (sum of four uniforms), pixel-integrated
// Gaussian stars of sigma 1..3 px and peak about 150..30000 over the background. The same
// stars can be drawn moved by (shift_x, shift_y) under other noise (noise_seed, 0 = seed).
inline SimSky simulated_sky(int width, int height, int count, uint64_t seed = 42, double shift_x = 0, double shift_y = 0,
                            uint64_t noise_seed = 0) {
  SimSky sky{width, height, {}, {}};
  std::vector<double> v(size_t(width) * height, 1000.0);
  for (int k = 0; k < count; k++) {
    const double x = 20 + uniform(seed + 1, 4 * k) * (width - 40) + shift_x;
    const double y = 20 + uniform(seed + 1, 4 * k + 1) * (height - 40) + shift_y;
    const double sigma = 1 + 2 * uniform(seed + 1, 4 * k + 2);
    const double peak = 150 * std::pow(200.0, uniform(seed + 1, 4 * k + 3));
    const double flux = peak * 2 * M_PI * sigma * sigma;
    sky.stars.push_back({x, y, sigma, flux});
    const int r = int(std::ceil(6 * sigma));
    const double k2 = 1 / (sigma * std::sqrt(2.0));
    const int x0 = std::max(0, int(x) - r), x1 = std::min(width - 1, int(x) + r);
    const int y0 = std::max(0, int(y) - r), y1 = std::min(height - 1, int(y) + r);
    std::vector<double> fx(x1 - x0 + 1);
    for (int i = x0; i <= x1; i++) fx[i - x0] = 0.5 * (std::erf((i + 0.5 - x) * k2) - std::erf((i - 0.5 - x) * k2));
    for (int j = y0; j <= y1; j++) {
      const double fy = 0.5 * (std::erf((j + 0.5 - y) * k2) - std::erf((j - 0.5 - y) * k2));
      for (int i = x0; i <= x1; i++) v[size_t(j) * width + i] += flux * fx[i - x0] * fy;
    }
  }
  sky.pixels.resize(v.size());
  const double scale = 10 * std::sqrt(3.0);
  for (size_t p = 0; p < v.size(); p++) {
    const uint64_t ns = noise_seed ? noise_seed : seed;
    const double n = uniform(ns, 4 * p) + uniform(ns, 4 * p + 1) + uniform(ns, 4 * p + 2) + uniform(ns, 4 * p + 3) - 2;
    sky.pixels[p] = uint16_t(std::clamp(std::floor(v[p] + n * scale + 0.5), 0.0, 65535.0));
  }
  return sky;
}

}  // namespace velmora::test
