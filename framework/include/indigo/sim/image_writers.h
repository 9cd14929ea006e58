#pragma once
// Encoders for the image formats a camera delivers: FITS, XISF, INDIGO RAW, JPEG, TIFF.
// Input is one plane of samples (8 or 16 significant bits), optionally a Bayer mosaic.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::sim {

struct FitsKey {
  std::string name;
  std::string value;   // already in FITS form: numbers bare, strings quoted
  std::string comment;
};

struct ImageMeta {
  std::vector<FitsKey> keys;
  std::string bayer;  // "RGGB" etc., empty for monochrome

  void add(const std::string &name, double v, const std::string &comment = {});
  void add_int(const std::string &name, long long v, const std::string &comment = {});
  void add_text(const std::string &name, const std::string &v, const std::string &comment = {});
  const FitsKey *find(const std::string &name) const;
};

struct Frame {
  int width = 0, height = 0;
  int bits = 16;             // 8 or 16
  const uint16_t *data = nullptr;
};

using Bytes = std::vector<uint8_t>;

Bytes encode_fits(const Frame &f, const ImageMeta &m);
Bytes encode_xisf(const Frame &f, const ImageMeta &m);
Bytes encode_raw(const Frame &f, const ImageMeta &m);
Bytes encode_jpeg(const Frame &f, int quality = 90);
Bytes encode_tiff(const Frame &f);

// "2026-12-12T21:30:00.000" for DATE-OBS.
std::string fits_time(double unix_seconds);
// "12 34 56.78" style sexagesimal for OBJCTRA/OBJCTDEC.
std::string sexagesimal(double value, bool sign);

} // namespace velmora::sim
