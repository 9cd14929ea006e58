/*
 * Turns uploaded image bytes into one 16-bit grey frame for star finding. decode_grey picks a
 * decoder from the leading bytes: INDIGO RAW, FITS through CFITSIO, XISF, JPEG, or, when no
 * signature matches, camera raw through LibRaw. Each decoder fills width, height, pixels and cell,
 * where cell is how many sensor pixels one frame pixel spans along each axis. Colour data is
 * averaged to grey and floating-point data is stretched over 0..65535 by store_plane. binned and
 * bin_frame then average k×k blocks and multiply cell by k, so star positions can be scaled back
 * to sensor pixels.
 */
#include "indigo/solver/grey_frame.h"

#include <fitsio.h>
#include <jpeglib.h>
#include <libraw/libraw.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "indigo/fits_header_check.h"
#include "indigo/indigo_types.h"

namespace velmora::solver {

namespace {

// 400 << 20 is 419,430,400 pixels.
constexpr int64_t kMaxPixels = int64_t(400) << 20;  // larger than any sensor; refuses absurd headers

// Both sides must be at least 16 pixels, and the product is computed in 64 bits.
bool sane(int64_t w, int64_t h) { return w >= 16 && h >= 16 && w * h <= kMaxPixels; }

// Clamps, then rounds half up: 70000 gives 65535, -3 gives 0, 12.5 gives 13.
uint16_t to16(double v) { return uint16_t(std::clamp(v, 0.0, 65535.0) + 0.5); }

// ----- INDIGO RAW

bool decode_raw(const uint8_t *b, size_t n, GreyFrame &out, std::string &why) {
  // The header is copied out so its fields are read without any alignment assumption about the
  // buffer.
  indigo_raw_header h;
  std::memcpy(&h, b, sizeof h);
  int bpp = 0, ch = 1;
  switch (h.signature) {
    case INDIGO_RAW_MONO8: bpp = 1; break;
    case INDIGO_RAW_MONO16: bpp = 2; break;
    case INDIGO_RAW_RGB24: bpp = 3, ch = 3; break;
    case INDIGO_RAW_RGBA32: case INDIGO_RAW_ABGR32: bpp = 4, ch = 4; break;
    case INDIGO_RAW_RGB48: bpp = 6, ch = 3; break;
    default: why = "unknown INDIGO RAW layout"; return false;
  }
  const int64_t w = h.width, hh = h.height;
  // The data after the header must hold width × height × bytes per pixel, e.g. 100×100 MONO16
  // needs 20000 bytes.
  if (!sane(w, hh) || n < sizeof h + size_t(w * hh) * size_t(bpp)) {
    why = "INDIGO RAW size does not match its data";
    return false;
  }
  out.width = int(w), out.height = int(hh), out.cell = 1;
  out.pixels.resize(size_t(w * hh));
  const uint8_t *d = b + sizeof h;
  for (size_t i = 0; i < out.pixels.size(); ++i, d += bpp) {
    // 8-bit values move to the high byte (200 becomes 51200) and 16-bit ones are little-endian.
    // Colour averages three channels scaled by 256, e.g. RGB 30, 60, 90 gives 60 × 256 = 15360;
    // ABGR skips its leading byte, and RGB48 averages three little-endian 16-bit words.
    switch (h.signature) {
      case INDIGO_RAW_MONO8: out.pixels[i] = uint16_t(d[0] << 8); break;
      case INDIGO_RAW_MONO16: out.pixels[i] = uint16_t(d[0] | d[1] << 8); break;
      case INDIGO_RAW_RGB24: case INDIGO_RAW_RGBA32: out.pixels[i] = uint16_t((d[0] + d[1] + d[2]) * 256 / 3); break;
      case INDIGO_RAW_ABGR32: out.pixels[i] = uint16_t((d[1] + d[2] + d[3]) * 256 / 3); break;
      default: out.pixels[i] = uint16_t(((d[0] | d[1] << 8) + (d[2] | d[3] << 8) + (d[4] | d[5] << 8)) / 3);
    }
  }
  (void)ch;
  return true;
}

// ----- FITS (any BITPIX, compressed images too, through CFITSIO)

// Maps a plane of doubles to 16 bits: integer data keeps its units, floats normalised to 1 are spread.
void store_plane(const std::vector<double> &v, GreyFrame &out) {
  // NaN and infinite samples are left out of the range and become 0. A flat plane maps to all
  // zeros through scale 0. Data below 0, above 65535, or with a maximum of 1 or less is shifted to
  // start at 0 and stretched to full range, e.g. -100..900 scales by 65.535 so -100 gives 0 and
  // 900 gives 65535; anything else keeps its values.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (double s : v)
    if (std::isfinite(s)) lo = std::min(lo, s), hi = std::max(hi, s);
  double scale = 1, offset = 0;
  if (!(hi > lo)) scale = 0;
  else if (lo < 0 || hi > 65535 || hi <= 1.0) scale = 65535 / (hi - lo), offset = -lo;
  out.pixels.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) out.pixels[i] = std::isfinite(v[i]) ? to16((v[i] + offset) * scale) : 0;
}

// What cameras write, 8 bits or unsigned 16 bits (BZERO 32768) unscaled, straight from the bytes:
// the same values as through CFITSIO's doubles, in a fraction of the time. False for anything else.
bool read_plain(fitsfile *f, const uint8_t *d, int bitpix, size_t plane, GreyFrame &out) {
  // Unsigned 16-bit FITS stores value − 32768 as big-endian signed, and flipping the top bit adds
  // the 32768 back: bytes 0x80 0x05 give 0x8005 ^ 0x8000 = 5.
  if (bitpix != 8 && bitpix != 16) return false;
  double bzero = 0, bscale = 1;
  int status = 0;
  // A missing key keeps its default, and resetting status discards the error it raised.
  fits_read_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &status);
  status = 0;
  fits_read_key(f, TDOUBLE, "BSCALE", &bscale, nullptr, &status);
  if (bscale != 1 || bzero != (bitpix == 8 ? 0 : 32768)) return false;
  out.pixels.resize(plane);
  uint16_t *o = out.pixels.data();
  if (bitpix == 8) {
    for (size_t i = 0; i < plane; ++i) o[i] = d[i];
  } else {
    for (size_t i = 0; i < plane; ++i) o[i] = uint16_t((d[2 * i] << 8 | d[2 * i + 1]) ^ 0x8000);
  }
  // A frame of only 0 and 1 is spread over the range like any such data.
  return *std::max_element(o, o + plane) > 1;
}

bool decode_fits(const uint8_t *b, size_t n, GreyFrame &out, std::string &why) {
  // No header reaches CFITSIO unchecked: the first here, each next one before moving to it.
  if (std::string bad = fits_header_problem(b, int64_t(n), 0, 1); !bad.empty()) {
    why = bad;
    return false;
  }
  fitsfile *f = nullptr;
  int status = 0;
  // CFITSIO takes a non-const buffer; the file is opened READONLY with no reallocation function.
  void *mem = const_cast<uint8_t *>(b);
  size_t size = n;
  if (fits_open_memfile(&f, "upload.fits", READONLY, &mem, &size, 0, nullptr, &status)) {
    why = "unreadable FITS";
    return false;
  }
  // The guard closes the file on every return below.
  std::unique_ptr<fitsfile, void (*)(fitsfile *)> guard(f, [](fitsfile *p) {
    int s = 0;
    fits_close_file(p, &s);
  });
  // The first HDU with an image of at least two axes (compressed images live in an extension).
  // (Counting the units would parse every header unchecked: they are walked one by one instead.)
  LONGLONG next = 0;
  // At most 16 HDUs are tried. Before moving to HDU k its header, starting where the previous unit
  // ended (next), must lie in the file and pass fits_header_problem.
  for (int k = 1; k <= 16 && !status; ++k) {
    if (k > 1) {
      if (next + 2880 > LONGLONG(n)) break;
      if (std::string bad = fits_header_problem(b, int64_t(n), int64_t(next), k); !bad.empty()) {
        why = bad;
        return false;
      }
    }
    int type = 0;
    if (fits_movabs_hdu(f, k, &type, &status)) break;
    LONGLONG h0 = 0, d0 = 0;
    fits_get_hduaddrll(f, &h0, &d0, &next, &status);
    int bitpix = 0, naxis = 0;
    long dims[3] = {0, 0, 1};
    // An HDU that yields no image parameters has its error cleared and is skipped.
    if (fits_get_img_param(f, 3, &bitpix, &naxis, dims, &status)) {
      status = 0;
      continue;
    }
    if (naxis < 2) continue;
    // A third axis may hold 1 to 4 planes; three are averaged as colour, any other count uses only
    // the first plane.
    if (!sane(dims[0], dims[1]) || (naxis == 3 && (dims[2] < 1 || dims[2] > 4))) {
      why = "FITS image size out of range";
      return false;
    }
    const int planes = naxis == 3 ? int(dims[2]) : 1, use = planes == 3 ? 3 : 1;
    const size_t plane = size_t(dims[0]) * size_t(dims[1]);
    // CFITSIO reads past the end of a memory file as zeros: hold the header to its bytes.
    LONGLONG head = 0, data = 0, end = 0;
    int compressed = fits_is_compressed_image(f, &status);
    fits_get_hduaddrll(f, &head, &data, &end, &status);
    // Compressed data must reach end − 2880; plain data needs data offset + plane × planes × bytes
    // per sample, e.g. one 1000×1000 plane of BITPIX -32 needs data + 4,000,000 bytes.
    const LONGLONG need = compressed ? end - 2880 : data + LONGLONG(plane) * planes * (std::abs(bitpix) / 8);
    if (status || need > LONGLONG(n)) {
      why = "FITS data is truncated";
      return false;
    }
    out.width = int(dims[0]), out.height = int(dims[1]), out.cell = 1;
    // The fast path serves only uncompressed single-plane images; otherwise each used plane is
    // read as doubles and averaged, three planes each adding a third.
    if (!compressed && planes == 1 && read_plain(f, b + data, bitpix, plane, out)) return true;
    std::vector<double> sum(plane, 0.0), one(plane);
    for (int p = 0; p < use; ++p) {
      long first[3] = {1, 1, p + 1};
      int nul = 0;
      if (fits_read_pix(f, TDOUBLE, first, long(plane), nullptr, one.data(), &nul, &status)) {
        why = "FITS data is truncated or unreadable";
        return false;
      }
      for (size_t i = 0; i < plane; ++i) sum[i] += one[i] / use;
    }
    store_plane(sum, out);
    return true;
  }
  why = "FITS file holds no image";
  return false;
}

// ----- XISF (monolithic, uncompressed or zlib, planar UInt8/16/32 or Float32/64)

std::string attribute(const std::string &element, const char *name) {
  // Matches name=" preceded by a space and returns the text up to the next quote; an absent or
  // unterminated attribute gives an empty string.
  const std::string key = std::string(" ") + name + "=\"";
  auto p = element.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  auto e = element.find('"', p);
  return e == std::string::npos ? std::string() : element.substr(p, e - p);
}

bool decode_xisf(const uint8_t *b, size_t n, GreyFrame &out, std::string &why) {
  // decode_grey calls this only with at least 16 bytes, so bytes 8..11 exist; the header length is
  // read in host byte order, and the XML starts at offset 16.
  uint32_t len = 0;
  std::memcpy(&len, b + 8, 4);
  // Comparing len with n − 16 keeps the bound from wrapping, as len + 16 could.
  if (n < 16 || len > n - 16) {
    why = "XISF header runs past the file";
    return false;
  }
  const std::string xml(reinterpret_cast<const char *>(b + 16), len);
  // Only the first Image element is read, up to its first '>'.
  auto s = xml.find("<Image");
  auto e = s == std::string::npos ? s : xml.find('>', s);
  if (e == std::string::npos) {
    why = "XISF file holds no image";
    return false;
  }
  const std::string img = xml.substr(s, e - s);
  long w = 0, h = 0, c = 1;
  // geometry is width:height with an optional channel count that defaults to 1, e.g. 4096:2048:3
  // is a three-channel image.
  if (std::sscanf(attribute(img, "geometry").c_str(), "%ld:%ld:%ld", &w, &h, &c) < 2 || !sane(w, h) || c < 1 || c > 4) {
    why = "XISF image geometry out of range";
    return false;
  }
  unsigned long long pos = 0, size = 0;
  // location must be attachment:position:size with both inside the file, checked as size > n − pos
  // so the sum cannot wrap.
  if (std::sscanf(attribute(img, "location").c_str(), "attachment:%llu:%llu", &pos, &size) != 2 || pos > n ||
      size > n - pos) {
    why = "XISF image is not attached inside the file";
    return false;
  }
  const std::string fmt = attribute(img, "sampleFormat");
  const int bps = fmt == "UInt8" ? 1 : fmt == "UInt16" ? 2 : fmt == "UInt32" || fmt == "Float32" ? 4 : fmt == "Float64" ? 8 : 0;
  if (!bps) {
    why = "XISF sample format " + fmt + " is not read";
    return false;
  }
  // Samples are decoded as little-endian below, so only an explicit big byte order is refused.
  if (attribute(img, "byteOrder") == "big") {
    why = "big-endian XISF is not read";
    return false;
  }
  const size_t plane = size_t(w) * size_t(h), need = plane * size_t(c) * size_t(bps);
  std::vector<uint8_t> inflated;
  const uint8_t *data = b + pos;
  const std::string comp = attribute(img, "compression");
  if (!comp.empty()) {
    unsigned long long raw = 0;
    char codec[16] = {};
    unsigned item = 0;
    // compression is codec:uncompressed-size with an optional item size; the declared size must
    // equal exactly what geometry and sample format need.
    int got = std::sscanf(comp.c_str(), "%15[^:]:%llu:%u", codec, &raw, &item);
    const std::string name = codec;
    if (got < 2 || (name != "zlib" && name != "zlib+sh") || raw != need) {
      why = "XISF compression " + comp + " is not read";
      return false;
    }
    inflated.resize(need);
    uLongf out_len = uLongf(need);
    // Inflating must yield exactly need bytes, e.g. 100×100 UInt16 mono needs 20000.
    if (uncompress(inflated.data(), &out_len, data, uLong(size)) != Z_OK || out_len != need) {
      why = "XISF image data does not inflate";
      return false;
    }
    if (name == "zlib+sh") {  // bytes were grouped by significance: put each sample back together
      std::vector<uint8_t> tmp(need);
      const size_t count = need / size_t(bps);
      for (size_t i = 0; i < count; ++i)
        for (int k = 0; k < bps; ++k) tmp[i * size_t(bps) + size_t(k)] = inflated[size_t(k) * count + i];
      inflated.swap(tmp);
    }
    data = inflated.data();
  } else if (size < need) {
    why = "XISF image data is truncated";
    return false;
  }
  // Three channels are averaged; one, two or four use only the first channel.
  const int use = c == 3 ? 3 : 1;
  std::vector<double> sum(plane, 0.0);
  for (int p = 0; p < use; ++p) {
    const uint8_t *q = data + size_t(p) * plane * size_t(bps);
    for (size_t i = 0; i < plane; ++i, q += bps) {
      double v;
      // Integers go onto a 16-bit scale: UInt8 × 257 maps 255 to 65535 and UInt32 ÷ 65537 maps
      // 4294967295 to 65535; floats keep their values for store_plane to stretch.
      if (fmt == "UInt8") v = q[0] * 257.0;
      else if (fmt == "UInt16") v = q[0] | q[1] << 8;
      else if (fmt == "UInt32") { uint32_t u; std::memcpy(&u, q, 4); v = u / 65537.0; }
      else if (fmt == "Float32") { float f; std::memcpy(&f, q, 4); v = f; }
      else { double d; std::memcpy(&d, q, 8); v = d; }
      sum[i] += v / use;
    }
  }
  out.width = int(w), out.height = int(h), out.cell = 1;
  // Integer data is rounded straight into pixels; floats go through store_plane.
  if (fmt == "Float32" || fmt == "Float64") store_plane(sum, out);
  else {
    out.pixels.resize(plane);
    for (size_t i = 0; i < plane; ++i) out.pixels[i] = to16(sum[i]);
  }
  return true;
}

// ----- JPEG

struct JpegError {
  // mgr must stay the first member, since libjpeg hands back cinfo.err and the lambda casts it to
  // JpegError to reach the jump buffer.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

bool decode_jpeg(const uint8_t *b, size_t n, GreyFrame &out, std::string &why) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // Errors jump back to the setjmp below instead of ending the process; messages are silenced.
  err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  std::vector<uint8_t> row;
  // setjmp returns nonzero when error_exit jumps back from any libjpeg call below, and the
  // decompressor is destroyed there.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    why = "unreadable JPEG";
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, b, static_cast<unsigned long>(n));
  jpeg_read_header(&cinfo, TRUE);
  // Asking for grayscale output makes libjpeg convert colour images, so each scanline holds one
  // byte per pixel.
  cinfo.out_color_space = JCS_GRAYSCALE;
  // The size is checked after reading only the header, before pixel memory is allocated.
  if (!sane(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    why = "JPEG size out of range";
    return false;
  }
  jpeg_start_decompress(&cinfo);
  out.width = int(cinfo.output_width), out.height = int(cinfo.output_height), out.cell = 1;
  out.pixels.resize(size_t(out.width) * size_t(out.height));
  row.resize(size_t(out.width));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    // output_scanline is read before the call, which advances it.
    const size_t y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &r, 1);
    // Samples move to the high byte, e.g. 128 becomes 32768.
    for (int x = 0; x < out.width; ++x) out.pixels[y * size_t(out.width) + size_t(x)] = uint16_t(row[size_t(x)] << 8);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// ----- camera raw: the undemosaiced mosaic, each 2x2 cell summed into one grey pixel

bool decode_camera_raw(const uint8_t *b, size_t n, GreyFrame &out, std::string &why) {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  // A failure to open or unpack, or no single-plane mosaic, counts as not an image; this is also
  // where bytes that matched no signature end up.
  if (raw->open_buffer(const_cast<uint8_t *>(b), n) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS || !raw->imgdata.rawdata.raw_image) {
    why = "not an image this solver reads";
    return false;
  }
  const auto &s = raw->imgdata.sizes;
  // Halving each side gives one pixel per 2x2 cell, e.g. 6000×4000 becomes 3000×2000 with cell 2.
  const int w = s.width / 2, h = s.height / 2;
  // raw_pitch is in bytes, so each row must hold at least raw_width 16-bit samples.
  if (!sane(w, h) || s.raw_pitch < 2u * s.raw_width) {
    why = "camera raw size out of range";
    return false;
  }
  const uint16_t *img = raw->imgdata.rawdata.raw_image;
  const size_t pitch = s.raw_pitch / 2;
  out.width = w, out.height = h, out.cell = 2;
  out.pixels.resize(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    const uint16_t *r0 = img + (size_t(s.top_margin) + 2 * size_t(y)) * pitch + s.left_margin;
    const uint16_t *r1 = r0 + pitch;
    for (int x = 0; x < w; ++x)
      out.pixels[size_t(y) * size_t(w) + size_t(x)] =
          uint16_t(std::min(65535u, unsigned(r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1])));
  }
  return true;
}

}  // namespace

// out is reset first so a failed decode leaves no stale size. Null or fewer than 16 bytes is
// refused before any signature is compared, and FITS also needs one full 2880-byte block.
bool decode_grey(const uint8_t *b, size_t n, const std::string &format, GreyFrame &out, std::string &why) {
  out = GreyFrame{};
  if (!b || n < 16) {
    why = "no image data";
    return false;
  }
  bool ok;
  if (std::memcmp(b, "RAW", 3) == 0 || std::memcmp(b, "RGB6", 4) == 0 || std::memcmp(b, "BGR6", 4) == 0)
    ok = decode_raw(b, n, out, why);
  else if (n >= 2880 && std::memcmp(b, "SIMPLE", 6) == 0) ok = decode_fits(b, n, out, why);
  else if (std::memcmp(b, "XISF0100", 8) == 0) ok = decode_xisf(b, n, out, why);
  else if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) ok = decode_jpeg(b, n, out, why);
  else ok = decode_camera_raw(b, n, out, why);
  if (!ok && why.empty()) why = "not an image this solver reads";
  // The format suffix goes only on the generic message, e.g. "not an image this solver reads
  // (.tif)".
  if (!ok && !format.empty() && why == "not an image this solver reads") why += " (" + format + ")";
  return ok;
}

// Averages k×k blocks in a 32-bit row accumulator; rows and columns that do not fill a block are
// dropped, so 1001×801 binned by 2 gives 500×400. If a side would fall below 16, the frame comes
// back unchanged.
GreyFrame binned(const GreyFrame &f, int k) {
  if (k <= 1 || f.width / k < 16 || f.height / k < 16) return f;
  GreyFrame out;
  const int w = f.width / k, h = f.height / k;
  std::vector<uint32_t> acc(static_cast<size_t>(w));
  out.pixels.resize(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0u);
    for (int j = 0; j < k; ++j) {
      const uint16_t *row = f.pixels.data() + (size_t(y) * k + size_t(j)) * size_t(f.width);
      // k == 2 uses a two-sample inner step; other factors loop over each column of the block.
      if (k == 2) {
        for (int x = 0; x < w; ++x) acc[size_t(x)] += unsigned(row[2 * size_t(x)]) + row[2 * size_t(x) + 1];
      } else {
        for (int x = 0; x < w; ++x)
          for (int i = 0; i < k; ++i) acc[size_t(x)] += row[size_t(x) * k + size_t(i)];
      }
    }
    for (int x = 0; x < w; ++x) out.pixels[size_t(y) * size_t(w) + size_t(x)] = uint16_t(acc[size_t(x)] / unsigned(k * k));
  }
  out.width = w, out.height = h;
  out.cell = f.cell * k;
  return out;
}

// Same result as binned, but in place, and without the copy binned returns when no binning
// applies.
void bin_frame(GreyFrame &f, int k) {
  if (k <= 1 || f.width / k < 16 || f.height / k < 16) return;
  f = binned(f, k);
}

}  // namespace velmora::solver
