#include "Base64.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
constexpr std::size_t DECODE_SLACK = 16; // room the fast loops may write past the decoded bytes

#if defined(__x86_64__)
// 32 characters per step with AVX2 where the processor has it: the letters are checked and
// translated by nibble look-ups, the sextets packed by multiply-adds and byte shuffles.
const bool AVX2 = __builtin_cpu_supports("avx2");

// Encodes whole 24-byte blocks while 28 bytes can be read; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t *in, std::size_t size, char *dst) {
  // Each 32-bit group takes bytes (b1, b0, b2, b1) of its input triple.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= size; i += 24, dst += 32) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 12)), 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(first, second);
    // 0..25 -> 'A', 26..51 -> 'a', 52..61 -> '0', 62 -> '+', 63 -> '/'
    __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), chars);
  }
  return i;
}

// Decodes 32-character blocks of letters only (stops before any other character); writes 32
// bytes per 24 decoded. Returns the characters consumed; written gets the bytes decoded.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const std::uint8_t *in, std::size_t size, std::uint8_t *dst,
                                                       std::size_t &written) {
  const __m256i lowLimits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                                             0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i highLimits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65, -65,
                                          -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                        14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  written = 0;
  for (; i + 32 <= size; i += 32, written += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i low = _mm256_and_si256(chars, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowLimits, low), _mm256_shuffle_epi8(highLimits, high)))
      break; // something other than the 64 letters: the scalar loop deals with it
    const __m256i slash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(chars, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(slash, high)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + written), bytes);
  }
  return i;
}
#endif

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
#if defined(__x86_64__)
  if (AVX2) {
    i = encodeAvx2(in, size, dst);
    dst += i / 3 * 4;
  }
#endif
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
#if defined(__x86_64__)
      if (AVX2) {
        std::size_t decoded = 0;
        i += decodeAvx2(in + i, size - i, dst, decoded);
        dst += decoded;
      }
#endif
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
