/*
 * Reads an INDIGO RAW frame: the header is copied out, its signature chooses depth and channels,
 * and setPixels maps the bytes after it.
 */
#include "RawImageRep.h"

#include <indigo/indigo_types.h>

#include <cstring>

bool RawImageRep::canRead(const QByteArray &bytes) { return bytes.startsWith("RAW"); }

std::shared_ptr<RawImageRep> RawImageRep::read(const QByteArray &bytes) {
  if (bytes.size() < qsizetype(sizeof(indigo_raw_header)))
    return nullptr;
  indigo_raw_header header;
  std::memcpy(&header, bytes.constData(), sizeof header);
  int bitsPerSample = 8, samples = 1;
  switch (header.signature) {
  case INDIGO_RAW_MONO8: break;
  case INDIGO_RAW_MONO16: bitsPerSample = 16; break;
  case INDIGO_RAW_RGB24: samples = 3; break;
  default: return nullptr;
  }
  // Keeps sizes positive and within int for the casts; setPixels then checks that the bytes
  // suffice.
  if (header.width == 0 || header.height == 0 || header.width > INT32_MAX || header.height > INT32_MAX)
    return nullptr;
  auto rep = std::make_shared<RawImageRep>();
  if (!rep->setPixels(bytes, sizeof header, int(header.width), int(header.height), bitsPerSample, samples))
    return nullptr;
  return rep;
}
