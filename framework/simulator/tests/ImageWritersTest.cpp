/*
 * GoogleTest checks that each writer's output reads back through independent decoders: CFITSIO for
 * FITS, libjpeg for JPEG, and hand parsing of XISF, raw and TIFF bytes. Sample builds a
 * deterministic frame, with 0 and 65535 present at 16 bits, plus metadata holding a real, an
 * integer, texts including a quote, and a Bayer pattern. temp_file writes a buffer to a
 * per-process temp directory so CFITSIO can open it by path.
 */
#include <gtest/gtest.h>

#include <fitsio.h>
#include <jpeglib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "indigo/indigo_types.h"
#include "indigo/sim/image_writers.h"

using namespace velmora::sim;

namespace {

struct Sample {
  std::vector<uint16_t> px;
  Frame frame;
  ImageMeta meta;
  Sample(int w, int h, int bits) : px(size_t(w * h)) {
    // The 8-bit pattern i*7 mod 256 stays within 0..255, so the writers' clamp leaves it unchanged
    // and round trips compare exactly.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(bits == 8 ? i * 7 % 256 : i * 2654435761u % 65536);
    px[0] = 0;
    // The extremes exercise the 0x8000 flip at both ends of the range.
    if (bits == 16) px[1] = 65535;
    frame = {w, h, bits, px.data()};
    meta.add("EXPTIME", 1.5, "exposure time [s]");
    meta.add_int("XBINNING", 2);
    meta.add_text("OBJCTRA", "05 35 17.30");
    meta.add_text("OBSERVER", "O'Brien");
    meta.bayer = "RGGB";
  }
};

std::filesystem::path temp_file(const std::string &name, const Bytes &b) {
  // The directory is named by process id so parallel runs do not collide; the files are not
  // removed afterwards.
  auto dir = std::filesystem::temp_directory_path() / ("velmora_writers_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
  return path;
}

} // namespace

TEST(ImageWriters, FitsReadsBackWithCfitsioForBothDepths) {
  for (int bits : {8, 16}) {
    Sample s(37, 11, bits);
    Bytes b = encode_fits(s.frame, s.meta);
    // A FITS file must consist of whole 2880-byte blocks.
    EXPECT_EQ(b.size() % 2880, 0u);
    auto path = temp_file("f" + std::to_string(bits) + ".fits", b);
    fitsfile *f = nullptr;
    int status = 0;
    ASSERT_EQ(fits_open_file(&f, path.c_str(), READONLY, &status), 0);
    long naxes[2] = {};
    int bitpix = 0, naxis = 0;
    fits_get_img_param(f, 2, &bitpix, &naxis, naxes, &status);
    // Sixteen-bit data reads as SHORT_IMG because it is stored signed, and reading as TUSHORT
    // applies BZERO to restore the original values.
    EXPECT_EQ(bitpix, bits == 8 ? BYTE_IMG : SHORT_IMG);
    EXPECT_EQ(naxes[0], 37);
    EXPECT_EQ(naxes[1], 11);
    std::vector<unsigned short> back(37 * 11);
    long first[2] = {1, 1};
    fits_read_pix(f, TUSHORT, first, long(back.size()), nullptr, back.data(), nullptr, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), s.px.begin()));
    double exptime = 0;
    char text[FLEN_VALUE] = {};
    fits_read_key(f, TDOUBLE, "EXPTIME", &exptime, nullptr, &status);
    EXPECT_DOUBLE_EQ(exptime, 1.5);
    fits_read_key(f, TSTRING, "BAYERPAT", text, nullptr, &status);
    EXPECT_STREQ(text, "RGGB");
    fits_read_key(f, TSTRING, "OBSERVER", text, nullptr, &status);
    // The reader undoes the doubled quote written by quoted.
    EXPECT_STREQ(text, "O'Brien");
    EXPECT_EQ(status, 0);
    fits_close_file(f, &status);
  }
}

// Texts longer than a card continue on CONTINUE cards; other readers get the whole text back,
// also when a doubled quote falls where a card ends.
TEST(ImageWriters, LongFitsTextsContinueOnFurtherCards) {
  Sample s(8, 8, 16);
  // After quoting, the text is 66 M's followed by a doubled quote, so the first 67-character piece
  // would end on the pair's first quote.
  const std::string object = std::string(66, 'M') + "'s nebula, " + std::string(40, 'x');
  const std::string note = std::string(150, 'n');
  s.meta.add_text("OBJECT", object, "object name");
  s.meta.add_text("NOTE", note);
  Bytes b = encode_fits(s.frame, s.meta);
  auto path = temp_file("long.fits", b);
  fitsfile *f = nullptr;
  int status = 0;
  ASSERT_EQ(fits_open_file(&f, path.c_str(), READONLY, &status), 0);
  for (const auto &[key, expected] : {std::pair{"OBJECT", object}, std::pair{"NOTE", note}}) {
    char *value = nullptr;
    ASSERT_EQ(fits_read_key_longstr(f, key, &value, nullptr, &status), 0) << key;
    EXPECT_EQ(std::string(value), expected) << key;
    fits_free_memory(value, &status);
  }
  fits_close_file(f, &status);
  // Every card of the header is 80 characters of printable text.
  for (std::size_t i = 0; i < 2880; ++i) ASSERT_TRUE(b[i] >= 32 && b[i] < 127) << i;
}

TEST(ImageWriters, XisfHeaderPointsAtItsDataAndCarriesTheMosaic) {
  Sample s(64, 48, 16);
  Bytes b = encode_xisf(s.frame, s.meta);
  ASSERT_EQ(std::memcmp(b.data(), "XISF0100", 8), 0);
  uint32_t len;
  std::memcpy(&len, b.data() + 8, 4);
  std::string xml(reinterpret_cast<const char *>(b.data()) + 16, len);
  EXPECT_NE(xml.find("<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/>"), std::string::npos);
  EXPECT_NE(xml.find("geometry=\"64:48:1\" sampleFormat=\"UInt16\""), std::string::npos);
  // XISF keywords keep the FITS form of the value, quotes and doubling included.
  EXPECT_NE(xml.find("value=\"'O''Brien'\""), std::string::npos);
  auto at = xml.find("attachment:");
  // Parses pos and size from attachment:pos:size.
  size_t pos = std::stoul(xml.substr(at + 11)), size = std::stoul(xml.substr(xml.find(':', at + 11) + 1));
  EXPECT_EQ(size, 64u * 48u * 2u);
  // The data must end the file exactly, with nothing after it.
  ASSERT_EQ(pos + size, b.size());
  // The writer copies host bytes, so the memory comparison holds on the little-endian host it
  // assumes.
  EXPECT_EQ(std::memcmp(b.data() + pos, s.px.data(), size), 0);
}

TEST(ImageWriters, RawHasTheSignatureDataAndMetadata) {
  for (int bits : {8, 16}) {
    Sample s(5, 3, bits);
    Bytes b = encode_raw(s.frame, s.meta);
    indigo_raw_header h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.signature, uint32_t(bits == 8 ? INDIGO_RAW_MONO8 : INDIGO_RAW_MONO16));
    EXPECT_EQ(h.width, 5u);
    EXPECT_EQ(h.height, 3u);
    size_t data = 15u * size_t(bits / 8);
    if (bits == 16) EXPECT_EQ(std::memcmp(b.data() + 12, s.px.data(), data), 0);
    else EXPECT_EQ(b[12 + 3], uint8_t(s.px[3]));
    std::string meta(b.begin() + long(12 + data), b.end());
    // rfind with position 0 works as a starts-with test.
    EXPECT_EQ(meta.rfind("SIMPLE T;BAYERPAT='RGGB';", 0), 0u) << meta;
    EXPECT_NE(meta.find("EXPTIME=1.5;"), std::string::npos);
  }
}

TEST(ImageWriters, JpegDecodesAndStretchesTheBackgroundUp) {
  std::vector<uint16_t> px(200 * 100);
  // A faint background at 1000..1016 with one bright pixel. The stretch aims the median at about a
  // quarter of 255, around 64, hence the bounds 30 and 120.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(1000 + (i * 37 % 17)); // faint background
  px[5050] = 60000; // one star
  Bytes b = encode_jpeg({200, 100, 16, px.data()}, 95);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, b.data(), b.size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  EXPECT_EQ(d.output_width, 200u);
  EXPECT_EQ(d.output_height, 100u);
  std::vector<uint8_t> rows(200 * 100);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = rows.data() + d.output_scanline * 200;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  long sum = 0;
  // Averages the first row only, which is far from the star at index 5050 (row 25, column 50).
  for (int i = 0; i < 100; ++i) sum += rows[size_t(i)];
  EXPECT_GT(sum / 100, 30);  // background visible, not black
  EXPECT_LT(sum / 100, 120); // and not washed out
}

TEST(ImageWriters, TiffIsABaselineGreyImage) {
  Sample s(7, 4, 16);
  Bytes b = encode_tiff(s.frame);
  ASSERT_EQ(b[0], 'I');
  // b[2] is the low byte of 42 in little-endian order.
  ASSERT_EQ(b[2], 42);
  uint32_t ifd;
  std::memcpy(&ifd, b.data() + 4, 4);
  uint16_t count;
  std::memcpy(&count, b.data() + ifd, 2);
  uint32_t strip = 0, width = 0;
  for (int i = 0; i < count; ++i) {
    // Entries follow the 2-byte count at 12 bytes each, with the value field at offset 8.
    const uint8_t *t = b.data() + ifd + 2 + 12 * i;
    uint16_t id;
    uint32_t v;
    std::memcpy(&id, t, 2);
    std::memcpy(&v, t + 8, 4);
    if (id == 273) strip = v;
    if (id == 256) width = v;
  }
  EXPECT_EQ(width, 7u);
  // The pixel data is last, so strip offset plus 7x4 samples of 2 bytes equals the file size.
  ASSERT_EQ(strip + 7u * 4u * 2u, b.size());
  EXPECT_EQ(std::memcmp(b.data() + strip, s.px.data(), 56), 0);
}

TEST(ImageWriters, Sexagesimal) {
  // 5.5881 is 2011716 hundredths of a second, which splits into 5, 35 and 17.16.
  EXPECT_EQ(sexagesimal(5.5881, false), "05 35 17.16");
  EXPECT_EQ(sexagesimal(-0.5, true), "-00 30 00.00");
  // Rounding to hundredths carries all the way up to 60 00 00.00.
  EXPECT_EQ(sexagesimal(59.99999999, true), "+60 00 00.00");
  EXPECT_EQ(fits_time(0.25), "1970-01-01T00:00:00.250");
}
