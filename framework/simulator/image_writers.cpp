/*
 * Encodes a simulated frame and its header keywords into byte buffers for FITS, XISF, a raw layout
 * (12-byte header, pixels, then trailing metadata text), JPEG and TIFF. ImageMeta collects
 * keywords whose values are already FITS value strings. encode_fits lays these out as 80-column
 * cards, and encode_xisf and encode_raw copy them as text. The FITS, XISF, raw and TIFF writers
 * clamp 8-bit frames from the 16-bit samples. Sixteen-bit data is written big-endian with a 32768
 * offset in FITS and copied as host bytes in the others, while JPEG maps samples through a stretch
 * table. fits_time and sexagesimal format times and angles for use as keyword values.
 */
#include "indigo/sim/image_writers.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "indigo/indigo_types.h"

namespace velmora::sim {

namespace {

// Little-endian append helpers, low byte first, used by the raw and TIFF writers.
void put_le16(Bytes &b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
void put_le32(Bytes &b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }

// Builds a FITS string value by doubling each single quote and dropping bytes outside printable
// ASCII 32..126, so O'Brien becomes 'O''Brien'.
std::string quoted(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else if (c >= 32 && c < 127) out += c;
  }
  return out + "'";
}

// Escapes the characters that would break a double-quoted XML attribute. Apostrophes pass
// unchanged because every attribute written here is delimited by double quotes.
std::string xml_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string card(const std::string &name, const std::string &value, const std::string &comment);

// A quoted value too long for one card: pieces of at most 67 characters, each but the last
// ending in '&', the rest on CONTINUE cards (the long-string convention). A doubled quote
// never splits.
std::string long_string_cards(const std::string &name, const std::string &value, const std::string &comment) {
  // Strips the outer quotes. card only sends quoted values longer than 70 characters here, so
  // inner is never empty.
  const std::string inner = value.substr(1, value.size() - 2);
  // The key field and "= " take 10 columns, and a piece of 67 characters plus opening quote, '&'
  // and closing quote takes 70, which fills the 80-column card exactly.
  constexpr std::size_t PIECE = 67;
  std::string out;
  std::size_t at = 0;
  bool first = true;
  // The loop emits at least one card, and each later card picks up where the previous piece
  // stopped.
  while (at < inner.size() || first) {
    std::size_t n = std::min(PIECE, inner.size() - at);
    // Quotes come in pairs: a piece that would end inside a pair ends before it.
    std::size_t quotes = 0;
    // Earlier pieces end on pair boundaries, so an odd count means this piece ends on the first
    // quote of a pair. For 66 M's followed by '' the 67-character piece holds one quote, n drops
    // to 66, and the pair opens the next piece.
    for (std::size_t i = at; i < at + n; ++i) quotes += inner[i] == '\'';
    if (quotes % 2) --n;
    // The last piece closes with a plain quote, and every earlier one ends in &' to signal
    // continuation.
    const bool last = at + n >= inner.size();
    const std::string piece = "'" + inner.substr(at, n) + (last ? "'" : "&'");
    if (first) {
      char buf[100];
      std::snprintf(buf, sizeof buf, "%-8s= %s", name.substr(0, 8).c_str(), piece.c_str());
      std::string c = buf;
      // Only the final card can carry the comment. The size test leaves room for " / ", and the
      // resize then cuts the comment at column 80.
      if (last && !comment.empty() && c.size() < 77) c += " / " + comment;
      c.resize(80, ' ');
      out += c;
    } else {
      // "CONTINUE" plus two spaces is the same 10 columns as a key with "= ", so pieces start in
      // the same column on both card types.
      std::string c = "CONTINUE  " + piece;
      if (last && !comment.empty() && c.size() < 77) c += " / " + comment;
      c.resize(80, ' ');
      out += c;
    }
    first = false;
    // at advances by the possibly shortened n, so a quote held back starts the next piece.
    at += n;
  }
  return out;
}

std::string card(const std::string &name, const std::string &value, const std::string &comment) {
  // A quoted value over 70 characters cannot fit after the 10-column prefix, so it goes to the
  // CONTINUE path.
  if (!value.empty() && value[0] == '\'' && value.size() > 70) return long_string_cards(name, value, comment);
  char buf[160];
  std::string key = name.substr(0, 8);
  // An empty value gives a bare keyword card, as used for END.
  if (value.empty()) {
    std::snprintf(buf, sizeof buf, "%-8s", key.c_str());
  } else if (value[0] == '\'') {
    // Strings are left-justified and numbers or T right-justified in a 20-column field, so
    // fixed-format values end at column 30.
    std::snprintf(buf, sizeof buf, "%-8s= %-20s", key.c_str(), value.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "%-8s= %20s", key.c_str(), value.c_str());
  }
  std::string c = buf;
  // A comment is added only when the card is shorter than 77 characters; a value reaching that far
  // gets none.
  if (!comment.empty() && c.size() < 77) c += " / " + comment;
  // Pads or truncates to exactly 80 characters, the FITS card length.
  c.resize(80, ' ');
  return c;
}

} // namespace

void ImageMeta::add(const std::string &name, double v, const std::string &comment) {
  char buf[40];
  // %.10G keeps up to 10 significant digits. A result with no '.' or exponent gets ".0" so it
  // reads as a real: 1.5 stays "1.5", and 2.0 prints "2" and becomes "2.0".
  std::snprintf(buf, sizeof buf, "%.10G", v);
  std::string s = buf;
  if (s.find_first_of(".E") == std::string::npos) s += ".0";
  keys.push_back({name, s, comment});
}

void ImageMeta::add_int(const std::string &name, long long v, const std::string &comment) {
  keys.push_back({name, std::to_string(v), comment});
}

// The value is stored already quoted, so encoders copy values without knowing their type.
void ImageMeta::add_text(const std::string &name, const std::string &v, const std::string &comment) {
  keys.push_back({name, quoted(v), comment});
}

// A linear search that returns the first key with exactly this name, or nullptr.
const FitsKey *ImageMeta::find(const std::string &name) const {
  for (const auto &k : keys)
    if (k.name == name) return &k;
  return nullptr;
}

// Formats Unix seconds as UTC with milliseconds, truncating the fraction, so 0.25 gives
// 1970-01-01T00:00:00.250. floor keeps secs at or below the input, which keeps the fraction
// non-negative.
std::string fits_time(double unix_seconds) {
  time_t secs = time_t(std::floor(unix_seconds));
  int ms = int((unix_seconds - double(secs)) * 1000);
  struct tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string sexagesimal(double value, bool sign) {
  bool neg = value < 0;
  double a = std::fabs(value);
  // The whole value is rounded to hundredths before being split, so carries propagate. 59.99999999
  // becomes 21600000 hundredths and prints 60 00 00.00, never 59 59 60.00.
  long long centi = llround(a * 360000); // hundredths of a second
  int d = int(centi / 360000), m = int(centi / 6000 % 60);
  double s = double(centi % 6000) / 100;
  char buf[40];
  // The sign is taken before fabs. With sign set, non-negative values get '+'; otherwise only
  // negatives get '-'. For example, -0.5 gives "-00 30 00.00".
  std::snprintf(buf, sizeof buf, "%s%02d %02d %05.2f", sign ? (neg ? "-" : "+") : (neg ? "-" : ""), d, m, s);
  return buf;
}

Bytes encode_fits(const Frame &f, const ImageMeta &m) {
  std::string hdr;
  // Appends one formatted card, or several CONTINUE cards, to hdr.
  auto add = [&](const std::string &n, const std::string &v, const std::string &c = {}) { hdr += card(n, v, c); };
  add("SIMPLE", "T", "file conforms to FITS standard");
  add("BITPIX", f.bits == 8 ? "8" : "16", "number of bits per data pixel");
  add("NAXIS", "2", "number of data axes");
  add("NAXIS1", std::to_string(f.width), "length of data axis 1");
  add("NAXIS2", std::to_string(f.height), "length of data axis 2");
  add("EXTEND", "T");
  // Sixteen-bit samples are stored as signed integers with BZERO 32768, so readers add 32768 to
  // get 0..65535 back.
  if (f.bits != 8) {
    add("BZERO", "32768", "offset data range to that of unsigned short");
    add("BSCALE", "1", "default scaling factor");
  }
  // One LONGSTRN card is written before the keywords when any value meets the same long-string
  // condition that card uses.
  for (const auto &k : m.keys)
    if (k.value.size() > 70 && k.value[0] == '\'') {
      add("LONGSTRN", "'OGIP 1.0'", "long texts continue on CONTINUE cards");
      break;
    }
  for (const auto &k : m.keys) add(k.name, k.value, k.comment);
  // BAYERPAT and zero offsets come from m.bayer only if the caller has not already supplied a
  // BAYERPAT key.
  if (!m.bayer.empty() && !m.find("BAYERPAT")) {
    add("BAYERPAT", quoted(m.bayer), "Bayer color pattern");
    add("XBAYROFF", "0", "X offset of Bayer array");
    add("YBAYROFF", "0", "Y offset of Bayer array");
  }
  hdr += card("END", "", "");
  // Pads the header with spaces to whole 2880-byte blocks (36 cards), so 20 cards (1600 bytes)
  // become 2880.
  hdr.resize((hdr.size() + 2879) / 2880 * 2880, ' ');
  const size_t n = size_t(f.width) * size_t(f.height);
  const size_t data = n * (f.bits == 8 ? 1 : 2);
  // The data block is also rounded up to 2880 bytes and zero-filled by the constructor; a 37x11
  // 8-bit frame (407 bytes) takes one block.
  Bytes out(hdr.size() + (data + 2879) / 2880 * 2880, 0);
  std::memcpy(out.data(), hdr.data(), hdr.size());
  uint8_t *d = out.data() + hdr.size();
  if (f.bits == 8) {
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(std::min<uint16_t>(f.data[i], 255));
  } else {
    for (size_t i = 0; i < n; ++i) {
      // XOR with 0x8000 equals subtracting 32768 in two's complement, so 0 becomes 0x8000 and
      // 65535 becomes 0x7FFF. The bytes are then written big-endian.
      uint16_t v = uint16_t(f.data[i] ^ 0x8000); // unsigned to signed with BZERO 32768
      d[2 * i] = uint8_t(v >> 8);
      d[2 * i + 1] = uint8_t(v);
    }
  }
  return out;
}

Bytes encode_xisf(const Frame &f, const ImageMeta &m) {
  const size_t n = size_t(f.width) * size_t(f.height);
  const size_t data = n * (f.bits == 8 ? 1 : 2);
  // Builds the XML for a given data offset; the attachment location reads pos:length, with length
  // the pixel byte count.
  auto header = [&](size_t pos) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n";
    x += "<Image geometry=\"" + std::to_string(f.width) + ":" + std::to_string(f.height) + ":1\" sampleFormat=\"" +
         (f.bits == 8 ? "UInt8" : "UInt16") + "\" colorSpace=\"Gray\" location=\"attachment:" + std::to_string(pos) +
         ":" + std::to_string(data) + "\">\n";
    for (const auto &k : m.keys)
      x += "<FITSKeyword name=\"" + xml_escape(k.name) + "\" value=\"" + xml_escape(k.value) + "\" comment=\"" +
           xml_escape(k.comment) + "\"/>\n";
    if (!m.bayer.empty())
      x += "<ColorFilterArray pattern=\"" + xml_escape(m.bayer) + "\" width=\"2\" height=\"2\"/>\n";
    x += "</Image>\n</xisf>\n";
    return x;
  };
  // The header names the data's offset, which depends on the header's own length.
  size_t pos = 4096;
  std::string xml;
  // Iterates to a fixed point. Each pass computes the 4096-aligned offset that clears the 16-byte
  // preamble and the XML, and rebuilds the XML with it. pos only grows, so the loop settles once
  // the digit count stops changing; a 1 KB header stops on the first pass at 4096.
  for (;;) {
    xml = header(pos);
    size_t need = (16 + xml.size() + 4095) / 4096 * 4096;
    if (need == pos) break;
    pos = need;
  }
  Bytes out(pos + data, 0);
  // The layout is an 8-byte signature, the XML length as 32-bit little-endian at offset 8, zero
  // bytes at 12..15, and the XML at 16. The gap up to pos stays zero.
  std::memcpy(out.data(), "XISF0100", 8);
  uint32_t len = uint32_t(xml.size());
  for (int i = 0; i < 4; ++i) out[8 + size_t(i)] = uint8_t(len >> (8 * i));
  std::memcpy(out.data() + 16, xml.data(), xml.size());
  uint8_t *d = out.data() + pos;
  if (f.bits == 8) {
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(std::min<uint16_t>(f.data[i], 255));
  } else {
    std::memcpy(d, f.data, data); // little-endian host
  }
  return out;
}

Bytes encode_raw(const Frame &f, const ImageMeta &m) {
  const size_t n = size_t(f.width) * size_t(f.height);
  Bytes out;
  // A capacity hint for the 12-byte header, 16-bit pixels and a little metadata.
  out.reserve(12 + n * 2 + 256);
  put_le32(out, f.bits == 8 ? INDIGO_RAW_MONO8 : INDIGO_RAW_MONO16);
  put_le32(out, uint32_t(f.width));
  put_le32(out, uint32_t(f.height));
  if (f.bits == 8) {
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(std::min<uint16_t>(f.data[i], 255)));
  } else {
    size_t at = out.size();
    out.resize(at + n * 2);
    std::memcpy(out.data() + at, f.data, n * 2);
  }
  // Metadata follows the pixels as NAME=value; pairs. A BAYERPAT from m.bayer goes first, and any
  // BAYERPAT key is skipped, so the key never appears twice.
  std::string meta = "SIMPLE T;";
  if (!m.bayer.empty()) meta += "BAYERPAT=" + quoted(m.bayer) + ";";
  for (const auto &k : m.keys)
    if (k.name != "BAYERPAT") meta += k.name + "=" + k.value + ";";
  out.insert(out.end(), meta.begin(), meta.end());
  return out;
}

Bytes encode_jpeg(const Frame &f, int quality) {
  const size_t n = size_t(f.width) * size_t(f.height);
  // Screen stretch: black a little under the background, background lifted to a quarter.
  std::vector<uint32_t> hist(65536, 0);
  // Counts every stride-th pixel, which caps the sample at about two million for large frames;
  // frames under two million pixels count every pixel.
  const size_t stride = std::max<size_t>(1, n / 1000000);
  size_t counted = 0;
  for (size_t i = 0; i < n; i += stride, ++counted) ++hist[f.data[i]];
  // Returns the smallest value whose cumulative count exceeds q times the sample count. With 100
  // samples and q 0.5 that is the first value where the count passes 50.
  auto percentile = [&](double q) {
    size_t target = size_t(q * double(counted)), acc = 0;
    for (int v = 0; v < 65536; ++v)
      if ((acc += hist[size_t(v)]) > target) return v;
    return 65535;
  };
  double median = percentile(0.5), lowq = percentile(0.25);
  // Estimates spread from the median minus the lower quartile. The floor of 1 keeps a flat image
  // from producing a zero-width range.
  double sigma = std::max(1.0, (median - lowq) * 1.4826);
  double top = f.bits == 8 ? 255 : 65535;
  double black = std::max(0.0, median - 2.8 * sigma);
  // White is the 99.999th percentile capped at full scale and kept at least one above black, so
  // white - black is never below 1.
  double white = std::max(black + 1, std::min(top, double(percentile(0.99999))));
  // mb is the median's position between black and white. Clamping it keeps the denominator of the
  // formula below away from zero.
  double mb = std::clamp((median - black) / (white - black), 1e-6, 0.999);
  // Midtones balance that maps the background to 0.25.
  const double target = 0.25;
  // Solves the midtones function y = (m-1)x/((2m-1)x-m) for the m that sends x = mb to 0.25. With
  // mb = 0.05, mid is about 0.136, and y(0.05) comes back to about 0.25.
  double mid = (target - 1) * mb / ((2 * target - 1) * mb - target);
  // One entry for every 16-bit value, so each pixel costs a single lookup.
  uint8_t lut[65536];
  for (int v = 0; v < 65536; ++v) {
    double x = std::clamp((v - black) / (white - black), 0.0, 1.0);
    double y = x <= 0 ? 0 : x >= 1 ? 1 : (mid - 1) * x / ((2 * mid - 1) * x - mid);
    lut[v] = uint8_t(std::lround(std::clamp(y, 0.0, 1.0) * 255));
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *mem = nullptr;
  unsigned long mem_size = 0;
  // jpeg_mem_dest allocates the output buffer and fills in mem and mem_size as compression
  // proceeds.
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = JDIMENSION(f.width);
  cinfo.image_height = JDIMENSION(f.height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t(f.width));
  // Each scanline is mapped through lut into one 8-bit row and passed to the compressor one row at
  // a time.
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint16_t *src = f.data + size_t(cinfo.next_scanline) * size_t(f.width);
    for (int x = 0; x < f.width; ++x) row[size_t(x)] = lut[src[x]];
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The bytes are copied out before the compressor is destroyed, and the library-allocated buffer
  // is released with free.
  Bytes out(mem, mem + mem_size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return out;
}

Bytes encode_tiff(const Frame &f) {
  const size_t n = size_t(f.width) * size_t(f.height);
  const int bps = f.bits == 8 ? 8 : 16;
  const size_t data = n * size_t(bps / 8);
  Bytes out;
  out.reserve(8 + data + 200);
  // The 8-byte header is the byte order, the magic 42, and the offset 8 of the single IFD that
  // follows immediately.
  put_le16(out, 0x4949); // "II": little-endian
  put_le16(out, 42);
  put_le32(out, 8);
  struct Tag { uint16_t id, type; uint32_t count, value; };
  // Pixels start after the 8-byte header, the 2-byte entry count, ten 12-byte entries and the
  // 4-byte next-IFD offset: 8 + 2 + 120 + 4 = 134.
  const uint32_t data_at = 8 + 2 + 10 * 12 + 4;
  // Entries are in ascending tag order: width, height, bits per sample, no compression,
  // BlackIsZero, strip offset, one sample per pixel, one strip holding every row, strip byte
  // count, and chunky planar layout. Type 3 is SHORT and type 4 is LONG.
  const Tag tags[] = {
      {256, 4, 1, uint32_t(f.width)}, {257, 4, 1, uint32_t(f.height)}, {258, 3, 1, uint32_t(bps)},
      {259, 3, 1, 1},                 {262, 3, 1, 1},                  {273, 4, 1, data_at},
      {277, 3, 1, 1},                 {278, 4, 1, uint32_t(f.height)}, {279, 4, 1, uint32_t(data)},
      {284, 3, 1, 1}};
  put_le16(out, 10);
  for (const auto &t : tags) {
    put_le16(out, t.id);
    put_le16(out, t.type);
    put_le32(out, t.count);
    // A SHORT value sits in the first two bytes of the 4-byte value field, followed by two zero
    // bytes.
    if (t.type == 3) { put_le16(out, uint16_t(t.value)); put_le16(out, 0); }
    else put_le32(out, t.value);
  }
  // A next-IFD offset of 0 ends the chain after one image.
  put_le32(out, 0);
  if (bps == 8) {
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(std::min<uint16_t>(f.data[i], 255)));
  } else {
    size_t at = out.size();
    out.resize(at + data);
    std::memcpy(out.data() + at, f.data, data);
  }
  return out;
}

} // namespace velmora::sim
