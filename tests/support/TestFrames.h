#pragma once
// Frames for tests and benchmarks: 16-bit samples (row 0 at the top) made to order, and the
// same pixels as files, written by the simulator's encoders. The same arguments always give
// the same frame, so runs compare.
#include "indigo/sim/image_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifdef QT_CORE_LIB
#include <QByteArray>
#include <zlib.h>
#endif

namespace velmora::test {

using Samples = std::vector<uint16_t>;

// width x height samples from sample(x, row).
inline Samples frameSamples(int width, int height, const std::function<uint16_t(int x, int row)> &sample) {
  Samples pixels(std::size_t(width) * height);
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width; ++x)
      pixels[std::size_t(row) * width + x] = sample(x, row);
  return pixels;
}

// Sky background with noise and a saturated pixel now and then: the value spread of a real
// frame, cheap to make at any size.
inline Samples noisySky(int width, int height, uint32_t seed = 12345) {
  Samples pixels(std::size_t(width) * height);
  uint32_t state = seed;
  for (auto &v : pixels) {
    state = state * 1664525u + 1013904223u;
    v = uint16_t(1500 + ((state >> 16) & 1023));
    if ((state & 0xFFFFF) == 0)
      v = 65535;
  }
  return pixels;
}

// Sky with a little noise and `stars` Gaussian stars of random brightness at random places
// (at least 10 pixels from the edges), as star detection and rendering meet them.
inline Samples starrySky(int width, int height, int stars, uint32_t seed = 2026) {
  Samples pixels(std::size_t(width) * height);
  uint32_t state = seed;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (auto &v : pixels)
    v = uint16_t(1200 + ((next() >> 16) & 255));
  for (int star = 0; star < stars; ++star) {
    const int cx = int(next() % uint32_t(width - 20)) + 10;
    const int cy = int(next() % uint32_t(height - 20)) + 10;
    const double peak = 2000 + (state >> 8) % 50000;
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) {
        uint16_t &v = pixels[std::size_t(cy + dy) * width + cx + dx];
        v = uint16_t(std::min(65535.0, v + peak * std::exp(-(dx * dx + dy * dy) / 4.5)));
      }
  }
  return pixels;
}

// Noise-free sky with Gaussian stars (sigma in pixels) at the given centres (x, row), for
// measurements with a known answer.
inline Samples starsAt(int width, int height, const std::vector<std::pair<double, double>> &stars, double sigma = 1.5,
                       double peak = 30000) {
  return frameSamples(width, height, [&](int x, int row) {
    double value = 1000 + 37 * ((x * 7 + row * 13) % 5);
    for (auto [sx, sy] : stars) {
      const double dx = x - sx, dy = row - sy;
      if (std::abs(dx) < 12 && std::abs(dy) < 12)
        value += peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
    }
    return uint16_t(std::min(65535.0, value));
  });
}

// The samples as a 16-bit FITS file (BAYERPAT when `bayer` is given) or INDIGO RAW.
inline sim::Bytes fitsBytes(const Samples &pixels, int width, int height, const std::string &bayer = {}) {
  sim::ImageMeta meta;
  meta.bayer = bayer;
  return sim::encode_fits(sim::Frame{width, height, 16, pixels.data()}, meta);
}
inline sim::Bytes rawBytes(const Samples &pixels, int width, int height) {
  return sim::encode_raw(sim::Frame{width, height, 16, pixels.data()}, {});
}

#ifdef QT_CORE_LIB
inline QByteArray toByteArray(const sim::Bytes &bytes) {
  return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// A 16-bit FITS frame made from sample(x, row), with an optional BAYERPAT.
inline QByteArray fitsFrame(int width, int height, const std::function<uint16_t(int x, int row)> &sample,
                            const std::string &bayer = {}) {
  return toByteArray(fitsBytes(frameSamples(width, height, sample), width, height, bayer));
}

// starsAt as a FITS frame.
inline QByteArray starField(int width, int height, const std::vector<std::pair<double, double>> &stars,
                            double sigma = 1.5, double peak = 30000) {
  return toByteArray(fitsBytes(starsAt(width, height, stars, sigma, peak), width, height));
}
// A FITS primary header for a 16-bit width x height frame, without its data: compressed
// pictures can then declare sizes nobody would write out.
inline QByteArray fitsHeader(int width, int height) {
  QByteArray header;
  auto card = [&](const QByteArray &text) { header += text.leftJustified(80, ' '); };
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  card("NAXIS1  = " + QByteArray::number(width).rightJustified(20, ' '));
  card("NAXIS2  = " + QByteArray::number(height).rightJustified(20, ' '));
  card("END");
  return header.leftJustified(2880, ' ');
}

// gzip of head followed by zeros zero bytes, streamed so that gigabytes of zeros cost no memory.
// level and memLevel as deflateInit2 takes them: fast for tests, smallest for probes.
inline QByteArray gzipWithZeros(const QByteArray &head, qint64 zeros, int level = Z_BEST_SPEED, int memLevel = 8) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 31, memLevel, Z_DEFAULT_STRATEGY);
  QByteArray out;
  const QByteArray block(1 << 20, '\0');
  std::vector<char> chunk(1 << 16);
  auto feed = [&](const QByteArray &bytes, int flush) {
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    do {
      stream.next_out = reinterpret_cast<Bytef *>(chunk.data());
      stream.avail_out = uInt(chunk.size());
      deflate(&stream, flush);
      out.append(chunk.data(), qsizetype(chunk.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (qint64 left = zeros; left > 0; left -= block.size())
    feed(block.left(qsizetype(std::min<qint64>(left, block.size()))), Z_NO_FLUSH);
  feed(QByteArray(), Z_FINISH);
  deflateEnd(&stream);
  return out;
}
#endif

} // namespace velmora::test
