#pragma once
#include "ImageRep.h"

#include <memory>

// A monolithic XISF file: one image in an attached, uncompressed data block, UInt8/16/32 or
// Float32/64 samples, grey or RGB, planar or normal storage, as an 8- or 16-bit bitmap.
// 8- and 16-bit grey and normal RGB use the input bytes in place; the rest is converted.
class XISFImageRep : public ImageRep {
public:
  static bool canRead(const QByteArray &bytes);
  // nullptr for unsupported layouts, compressed or checksummed blocks, several images, or
  // a block that does not lie inside the buffer.
  static std::shared_ptr<XISFImageRep> read(const QByteArray &bytes);

  HeaderRows metadata;
};
