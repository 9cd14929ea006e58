#include "Base64.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora::net {
namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t SPACE = 64, PAD = 65, BAD = 255;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto &entry : table)
    entry = BAD;
  for (int i = 0; i < 64; ++i)
    table[static_cast<std::uint8_t>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  table[' '] = table['\n'] = table['\r'] = table['\t'] = SPACE;
  table['='] = PAD;
  return table;
}
constexpr auto DECODE = makeDecodeTable();

// Each character's six bits already shifted to their place in a quad, one table per place;
// anything but the 64 letters sets the top byte, so one test checks a whole quad.
struct QuadTables {
  std::array<std::uint32_t, 256> place[4];
};
constexpr QuadTables makeQuadTables() {
  QuadTables tables{};
  for (int c = 0; c < 256; ++c)
    for (int p = 0; p < 4; ++p)
      tables.place[p][c] = DECODE[c] < 64 ? std::uint32_t(DECODE[c]) << (18 - 6 * p) : 0xff000000u;
  return tables;
}
constexpr auto QUAD = makeQuadTables();
constexpr std::size_t DECODE_SLACK = 8; // room the fast loop may write past the decoded bytes

// Pairs of output characters for every 12-bit group: halves the table look-ups.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  PairTable() {
    for (int i = 0; i < 4096; ++i) {
      auto *bytes = reinterpret_cast<char *>(&pairs[i]);
      bytes[0] = ALPHABET[i >> 6];
      bytes[1] = ALPHABET[i & 63];
    }
  }
};
const PairTable &pairTable() {
  static const PairTable table;
  return table;
}
} // namespace

std::size_t base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64Encode(const void *data, std::size_t size, std::string &out) {
  const auto *in = static_cast<const std::uint8_t *>(data);
  const std::size_t start = out.size();
  out.resize(start + base64EncodedSize(size));
  char *dst = out.data() + start;
  const auto &pairs = pairTable().pairs;
  std::size_t i = 0;
  // Six bytes (read as eight) to eight characters per step while the input lasts.
  for (; i + 8 <= size; i += 6, dst += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    word = __builtin_bswap64(word);
    const auto first = std::uint32_t(word >> 40), second = std::uint32_t(word >> 16) & 0xffffff;
    const std::uint64_t chars = std::uint64_t(pairs[first >> 12]) | std::uint64_t(pairs[first & 0xfff]) << 16 |
                                std::uint64_t(pairs[second >> 12]) << 32 | std::uint64_t(pairs[second & 0xfff]) << 48;
    std::memcpy(dst, &chars, 8);
  }
  for (; i + 3 <= size; i += 3, dst += 4) {
    const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    const std::uint16_t high = pairs[group >> 12], low = pairs[group & 0xfff];
    std::memcpy(dst, &high, 2);
    std::memcpy(dst + 2, &low, 2);
  }
  if (const std::size_t rest = size - i) {
    const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    dst[0] = ALPHABET[group >> 18];
    dst[1] = ALPHABET[(group >> 12) & 63];
    dst[2] = rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

std::string base64Encode(std::string_view data) {
  std::string out;
  base64Encode(data.data(), data.size(), out);
  return out;
}

bool base64Decode(std::string_view text, std::string &out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  Base64Decoder decoder;
  return decoder.feed(text, out) && decoder.finish();
}

bool Base64Decoder::feed(std::string_view text, std::string &out) {
  if (!ok_)
    return false;
  // Room for the worst case once, so the fast loop writes without checks.
  const std::size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + DECODE_SLACK);
  out.resize(start + decode(text, reinterpret_cast<std::uint8_t *>(out.data()) + start));
  if (out.size() > maxBytes_)
    ok_ = false;
  return ok_;
}

bool Base64Decoder::feed(std::string_view text, BlobBuffer &out) {
  if (!ok_)
    return false;
  const std::size_t start = out.size(), most = text.size() / 4 * 3 + DECODE_SLACK;
  if (start + most > out.capacity() && !out.reserve(std::max(start + most, out.capacity() * 2)))
    return ok_ = false;
  // Written straight into the block: no zero-fill of the room first.
  out.resize(start + decode(text, reinterpret_cast<std::uint8_t *>(out.data()) + start));
  if (out.size() > maxBytes_)
    ok_ = false;
  return ok_;
}

std::size_t Base64Decoder::decode(std::string_view text, std::uint8_t *dst) {
  const auto *in = reinterpret_cast<const std::uint8_t *>(text.data());
  const std::size_t size = text.size();
  auto *const dstBegin = dst;
  std::size_t i = 0;
  while (i < size) {
    if (pending_ == 0 && padding_ == 0) {
      // Whole quads straight from the input, two at a time: six bytes in one store.
      const auto &[t0, t1, t2, t3] = QUAD.place;
      while (i + 8 <= size) {
        const std::uint32_t first = t0[in[i]] | t1[in[i + 1]] | t2[in[i + 2]] | t3[in[i + 3]];
        const std::uint32_t second = t0[in[i + 4]] | t1[in[i + 5]] | t2[in[i + 6]] | t3[in[i + 7]];
        if ((first | second) & 0xff000000u)
          break;
        const std::uint64_t bytes = __builtin_bswap64((std::uint64_t(first) << 40) | (std::uint64_t(second) << 16));
        std::memcpy(dst, &bytes, 8);
        dst += 6;
        i += 8;
      }
      while (i + 4 <= size) {
        const std::uint8_t a = DECODE[in[i]], b = DECODE[in[i + 1]], c = DECODE[in[i + 2]], d = DECODE[in[i + 3]];
        if ((a | b | c | d) & 0xc0)
          break;
        const std::uint32_t group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        dst[0] = std::uint8_t(group >> 16);
        dst[1] = std::uint8_t(group >> 8);
        dst[2] = std::uint8_t(group);
        dst += 3;
        i += 4;
      }
      if (i >= size)
        break;
    }
    const std::uint8_t value = DECODE[in[i++]];
    if (value == SPACE)
      continue;
    if (value == BAD) {
      ok_ = false;
      break;
    }
    if (value == PAD) {
      // Padding may only complete a quad of which at least two characters are present.
      if (pending_ < 2) {
        ok_ = false;
        break;
      }
      ++padding_;
      quad_ <<= 6;
      if (++pending_ == 4) {
        const int bytes = 3 - padding_;
        dst[0] = std::uint8_t(quad_ >> 16);
        if (bytes == 2)
          dst[1] = std::uint8_t(quad_ >> 8);
        // Only the final quad may be padded: afterwards nothing but whitespace.
        dst += bytes;
        pending_ = 0;
        quad_ = 0;
        padding_ = 4;
      }
      continue;
    }
    if (padding_) {
      ok_ = false;
      break;
    }
    quad_ = (quad_ << 6) | value;
    if (++pending_ == 4) {
      dst[0] = std::uint8_t(quad_ >> 16);
      dst[1] = std::uint8_t(quad_ >> 8);
      dst[2] = std::uint8_t(quad_);
      dst += 3;
      pending_ = 0;
      quad_ = 0;
    }
  }
  return static_cast<std::size_t>(dst - dstBegin);
}

} // namespace velmora::net
