#pragma once
// The one base64 codec of the platform layer: whole-buffer encode/decode for the writer
// and HTTP paths, and an incremental decoder for BLOB text that arrives in pieces from
// the XML stream. Decoding is strict (no stray characters, padding only at the end);
// whitespace between characters is allowed because some peers wrap long lines.
#include "BlobBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::net {

std::size_t base64EncodedSize(std::size_t bytes);
// Appends the encoding of [data, data + size) to out.
void base64Encode(const void *data, std::size_t size, std::string &out);
std::string base64Encode(std::string_view data);
// Decodes text into out (cleared first); false on any invalid input.
bool base64Decode(std::string_view text, std::string &out);

class Base64Decoder {
public:
  // maxBytes bounds the decoded size; feeding past it fails.
  explicit Base64Decoder(std::size_t maxBytes = SIZE_MAX) : maxBytes_(maxBytes) {}
  // Decodes one piece, appending to out. False once the input is invalid or too large.
  bool feed(std::string_view text, std::string &out);
  bool feed(std::string_view text, BlobBuffer &out);
  // True when everything fed forms complete quads.
  bool finish() const { return ok_ && pending_ == 0; }
  bool ok() const { return ok_; }

private:
  // Decodes into dst, which has room for text.size() / 4 * 3 + 16 bytes; returns the bytes written.
  std::size_t decode(std::string_view text, std::uint8_t *dst);

  std::size_t maxBytes_;
  std::uint32_t quad_ = 0;
  int pending_ = 0; // characters collected toward the current quad
  int padding_ = 0; // '=' seen; only padding and whitespace may follow
  bool ok_ = true;
};

} // namespace velmora::net
