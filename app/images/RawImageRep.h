#pragma once
#include "ImageRep.h"

#include <memory>

// INDIGO RAW frames ("RAW1" 8-bit grey, "RAW2" 16-bit grey, "RAW3" 8-bit RGB): a 12-byte
// little-endian header, then the pixels, which the bitmap uses in place.
class RawImageRep : public ImageRep {
public:
  static bool canRead(const QByteArray &bytes);
  // nullptr when the signature is unknown or the buffer is shorter than the header says.
  static std::shared_ptr<RawImageRep> read(const QByteArray &bytes);
};
