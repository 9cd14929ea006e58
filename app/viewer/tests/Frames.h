#pragma once
// Real FITS frames for the viewer tests, written by the simulator's encoder.
#include "indigo/sim/image_writers.h"

#include <QByteArray>

#include <cmath>
#include <functional>
#include <vector>

// A 16-bit frame (row 0 at the top) with an optional BAYERPAT.
inline QByteArray fitsFrame(int width, int height, const std::function<uint16_t(int x, int row)> &sample,
                            const std::string &bayer = {}) {
  std::vector<uint16_t> pixels(std::size_t(width) * height);
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width; ++x)
      pixels[std::size_t(row) * width + x] = sample(x, row);
  velmora::sim::Frame frame{width, height, 16, pixels.data()};
  velmora::sim::ImageMeta meta;
  meta.bayer = bayer;
  const velmora::sim::Bytes bytes = velmora::sim::encode_fits(frame, meta);
  return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// Noise-free sky with Gaussian stars (sigma in pixels) at the given centres (x, row).
inline QByteArray starField(int width, int height, const std::vector<std::pair<double, double>> &stars,
                            double sigma = 1.5, double peak = 30000) {
  return fitsFrame(width, height, [&](int x, int row) {
    double value = 1000 + 37 * ((x * 7 + row * 13) % 5);
    for (auto [sx, sy] : stars) {
      const double dx = x - sx, dy = row - sy;
      if (std::abs(dx) < 12 && std::abs(dy) < 12)
        value += peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
    }
    return uint16_t(std::min(65535.0, value));
  });
}
