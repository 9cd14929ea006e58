// The image model and its readers on real files: fixtures written by astropy (and laid out by
// hand for XISF and DNG) by tools/make_image_fixtures.py, with the values it recorded.
#include "FITSImageRep.h"
#include "Image.h"
#include "ImageDecoder.h"
#include "TestFrames.h"

#include <QBuffer>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// Reads a fixture from the source tree's fixtures directory. A file that fails to open is recorded
// as a test failure but the test continues, so the caller gets whatever readAll returns on the
// unopened file.
QByteArray fixture(const QString &name) {
  QFile file(QStringLiteral(VELMORA_SOURCE_DIR "/app/images/tests/fixtures/") + name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
  return file.readAll();
}

QJsonObject expected(const char *name) {
  // The reference values are parsed once per test process and shared by every later call. An
  // unknown name gives an empty object, so every value looked up in it reads as 0 or empty.
  static const QJsonObject all = QJsonDocument::fromJson(fixture(QStringLiteral("expected.json"))).object();
  return all.value(QLatin1String(name)).toObject();
}

// Builds a frame as a 12-byte header followed by the pixels. The header is the four signature
// bytes, then width and height copied in host byte order. A 2 × 2 RAW2 frame with 8 pixel bytes is
// therefore 20 bytes long.
QByteArray rawFrame(const char *signature, uint32_t width, uint32_t height, const QByteArray &pixels) {
  QByteArray bytes(signature, 4);
  bytes.append(reinterpret_cast<const char *>(&width), 4);
  bytes.append(reinterpret_cast<const char *>(&height), 4);
  return bytes + pixels;
}

QByteArray samples16(const std::vector<uint16_t> &values) {
  // Copies the samples in host byte order, two bytes each, so 64 samples give 128 bytes.
  return QByteArray(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * 2));
}

// The recorded pixels: [x, y from the bottom, sample or [r, g, b]].
void expectPixels(const Image &image, const QJsonObject &reference) {
  for (const QJsonValue &entry : reference.value(QLatin1String("pixels")).toArray()) {
    const QJsonArray p = entry.toArray();
    // The recorded coordinates are passed straight to pixelValue, which counts y from the bottom.
    // A missing value stops only this helper, not the calling test.
    const auto value = image.pixelValue(p[0].toDouble(), p[1].toDouble());
    ASSERT_TRUE(value) << p[0].toInt() << "," << p[1].toInt();
    // Colour entries are compared channel by channel. A single sample is compared with channel 0
    // only.
    if (p[2].isArray()) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(value->value[i], p[2].toArray()[i].toInt()) << p[0].toInt() << "," << p[1].toInt();
    } else {
      EXPECT_EQ(value->value[0], p[2].toInt()) << p[0].toInt() << "," << p[1].toInt();
    }
  }
}

void expectStatistics(const Image &image, const QJsonObject &reference) {
  // All eight statistics are compared as integers. A key missing from the reference reads as 0.
  EXPECT_EQ(image.min, reference.value(QLatin1String("min")).toInt());
  EXPECT_EQ(image.max, reference.value(QLatin1String("max")).toInt());
  EXPECT_EQ(image.average, reference.value(QLatin1String("average")).toInt());
  EXPECT_EQ(image.q1, reference.value(QLatin1String("q1")).toInt());
  EXPECT_EQ(image.median, reference.value(QLatin1String("median")).toInt());
  EXPECT_EQ(image.q3, reference.value(QLatin1String("q3")).toInt());
  EXPECT_EQ(image.autoBlackPoint, reference.value(QLatin1String("autoBlackPoint")).toInt());
  EXPECT_EQ(image.autoWhitePoint, reference.value(QLatin1String("autoWhitePoint")).toInt());
}

// Sets a preference for the life of the object.
struct Preference {
  QString key;
  // The value is written when the object is constructed. The key is removed again in the
  // destructor, so later tests read the setting as unset.
  Preference(const QString &name, const QVariant &value) : key(name) { QSettings().setValue(key, value); }
  ~Preference() { QSettings().remove(key); }
};

} // namespace

TEST(ImageStatistics, ConstantSixteenBitFrame) {
  // The extension is given in upper case and is expected back lower-cased in format.
  Image image(rawFrame("RAW2", 64, 48, samples16(std::vector<uint16_t>(64 * 48, 1000))), QStringLiteral(".RAW"));
  EXPECT_EQ(image.format, QStringLiteral(".raw"));
  EXPECT_EQ(image.size, 64 * 48);
  EXPECT_EQ(image.min, 1000);
  EXPECT_EQ(image.max, 1000);
  EXPECT_EQ(image.average, 1000);
  // Quartiles come back as the start of their 256-wide bin. For example, 1000 >> 8 = 3 and 3 × 256
  // = 768, so all three quartiles are 768 even though every sample is 1000.
  EXPECT_EQ(image.q1, 768);
  EXPECT_EQ(image.median, 768);
  EXPECT_EQ(image.q3, 768);
  EXPECT_EQ(image.autoBlackPoint, 256);
  EXPECT_EQ(image.autoWhitePoint, 1280);
  // The black and white points in use are expected to stay at 65535 after construction, separate
  // from the auto values.
  EXPECT_EQ(image._blackPoint, 65535);
  EXPECT_EQ(image._whitePoint, 65535);
  const QImage picture = image.histogram();
  EXPECT_EQ(picture.size(), QSize(256, 128));
}

TEST(ImageStatistics, PatternCountsEachCellFourTimes) {
  Image image(rawFrame("RAW1", 32, 16, QByteArray(32 * 16, char(100))), QStringLiteral(".raw"));
  EXPECT_EQ(image.average, 100);
  image._debayer = COLOR_FILTER_RGGB;
  // Clearing the cached histogram makes the next histogram() call compute the statistics again
  // under the new colour filter. Without it, the earlier non-mosaic results would be read.
  image.cachedHistogram = QImage();
  image.histogram();
  EXPECT_EQ(image.average, 100);
  // There are 8 cell rows and 16 cell columns of 2 × 2 cells. The expected count assumes every
  // fourth of each is sampled, giving 2 × 4 = 8 cells.
  const uint64_t cells = (16 / 2 / 4) * (32 / 2 / 4);
  // In mosaic mode each sampled cell adds its mean once with weight 4, so bin 100 holds 4 × 8 =
  // 32. Each of the four positions in total4 sums 100 per cell, giving 800.
  EXPECT_EQ(image.histogramBins()[100], 4 * cells);
  EXPECT_EQ(image.total4[0], 100 * cells);
  EXPECT_EQ(image.total4[3], 100 * cells);
}

TEST(ImageStatistics, NarrowAndEmptyFramesHaveNone) {
  // A frame one pixel wide or one pixel high holds 40 samples but no complete 2 × 2 cell. The
  // statistics therefore keep their starting values, with min 65535 and average 0.
  for (const auto &[width, height] : {std::pair{1u, 40u}, std::pair{40u, 1u}}) {
    Image image(rawFrame("RAW2", width, height, samples16(std::vector<uint16_t>(40, 500))), QStringLiteral(".raw"));
    EXPECT_EQ(image.size, 40);
    EXPECT_TRUE(image.histogram().isNull());
    EXPECT_EQ(image.min, 65535);
    EXPECT_EQ(image.average, 0);
  }
  // An all-zero frame is also expected to give no histogram.
  Image black(rawFrame("RAW1", 8, 8, QByteArray(64, '\0')), QStringLiteral(".raw"));
  EXPECT_TRUE(black.histogram().isNull());
}

TEST(ImageStatistics, MatchReferenceOnStarField) {
  Image image(fixture(QStringLiteral("mono16.fits")), QStringLiteral(".fits"));
  // The star-field fixture declares a colour filter, so it opens in GRBG mode. Its first
  // statistics are checked against the mosaic reference, and after the filter is cleared they are
  // checked against the plain reference.
  ASSERT_EQ(image._debayer, COLOR_FILTER_GRBG);
  expectStatistics(image, expected("mono16").value(QLatin1String("mosaicStatistics")).toObject());
  image._debayer = COLOR_FILTER_NONE;
  image.cachedHistogram = QImage();
  image.histogram();
  expectStatistics(image, expected("mono16").value(QLatin1String("statistics")).toObject());
}

// Statistics split over the cores agree with one plain pass over the sampled cells, on
// frames large enough to be split and with odd sizes, for each sample layout.
TEST(ImageStatistics, SplitPassMatchesPlainPass) {
  // Odd sizes leave a last row and column outside any 2 × 2 cell: 1001 / 2 = 500 cell columns and
  // 777 / 2 = 388 cell rows.
  const int width = 1001, height = 777;
  // A fixed seed makes every run build the same frames.
  std::mt19937 random(7);
  struct Case {
    const char *signature;
    int samples, bytesPerSample;
    bool mosaic;
  } cases[] = {{"RAW1", 1, 1, false}, {"RAW1", 1, 1, true}, {"RAW2", 1, 2, false},
               {"RAW2", 1, 2, true},  {"RAW3", 3, 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.signature) + (c.mosaic ? " mosaic" : ""));
    const int maximum = c.bytesPerSample == 2 ? 65535 : 255;
    std::vector<uint16_t> values(size_t(width) * height * c.samples);
    for (uint16_t &v : values)
      v = uint16_t(random() % 8 == 0 ? maximum : random() % (maximum + 1));
    QByteArray pixels;
    for (uint16_t v : values)
      pixels.append(reinterpret_cast<const char *>(&v), c.bytesPerSample);
    Image image(rawFrame(c.signature, width, height, pixels), QStringLiteral(".raw"));
    if (c.mosaic) {
      image._debayer = COLOR_FILTER_RGGB;
      image.cachedHistogram = QImage();
      image.histogram();
    }

    // With 16-bit samples the shift of 8 maps 0 … 65535 onto the 256 bins. Eight-bit samples index
    // the bins directly. s is the sampling step the image itself reports.
    const int s = Image::histogramSampleStep(), shift = maximum == 65535 ? 8 : 0;
    std::array<uint64_t, 256> bins{};
    std::array<uint64_t, 4> total4{};
    uint64_t sum = 0;
    int low = 65535, high = 0;
    // Folds one value into the reference min, max and histogram. Min and max follow the value
    // passed in, which in mosaic mode is the cell mean, not the raw samples.
    auto add = [&](int value, int weight) {
      low = std::min(low, value);
      high = std::max(high, value);
      bins[value >> shift] += weight;
    };
    if (c.samples == 1) {
      for (int m = 0; m < height / 2; m += s)
        for (int j = 0; j < width / 2; j += s) {
          // top is the index of the cell's upper-left sample on row 2m, and bottom is the sample
          // directly below it. For m = 4 and j = 8 with width 1001, top = 8 × 1001 + 16 = 8024 and
          // bottom = 9025.
          const size_t top = size_t(2 * m) * width + 2 * j, bottom = top + width;
          const int cell[4] = {values[top], values[top + 1], values[bottom], values[bottom + 1]};
          // The sum takes all four samples of a cell in both modes.
          sum += cell[0] + cell[1] + cell[2] + cell[3];
          if (c.mosaic) {
            for (int k = 0; k < 4; ++k)
              total4[k] += cell[k] >> shift;
            // A mosaic cell adds its integer mean once with weight 4. total4 sums each of the four
            // positions separately after the same shift.
            add((cell[0] + cell[1] + cell[2] + cell[3]) / 4, 4);
          } else {
            for (int v : cell)
              add(v, 1);
          }
        }
    } else {
      // Colour frames are not split into cells. Every (s·s)-th pixel in raster order is taken, and
      // its grey value is the integer mean of its three channels.
      for (qint64 k = 0; k < qint64(width) * height / s / s; ++k) {
        const size_t at = size_t(k) * s * s * 3;
        const int grey = (values[at] + values[at + 1] + values[at + 2]) / 3;
        sum += grey;
        add(grey, 1);
      }
    }
    EXPECT_EQ(image.histogramBins(), bins);
    EXPECT_EQ(image.min, low);
    EXPECT_EQ(image.max, high);
    // The expected average divides by width·height/s² rather than by the number of samples
    // actually summed, and the image must report the same integer.
    EXPECT_EQ(image.average, int(sum / (uint64_t(width) * height / s / s)));
    if (c.samples == 1) {
      // total4 is checked only for single-sample layouts. In the non-mosaic cases the reference
      // total4 stays all zero, so the image must leave it zero as well.
      EXPECT_EQ(image.total4, total4);
    }
  }
}

TEST(ImageConstruction, GzipInflatedOrKeptAsGiven) {
  const QByteArray plain = fixture(QStringLiteral("mono16.fits"));
  Image inflated(fixture(QStringLiteral("mono16.fits.gz")), QStringLiteral(".fits"));
  // The gzip fixture must inflate to exactly the bytes of the plain file.
  EXPECT_EQ(inflated.data, plain);
  EXPECT_EQ(inflated.width, 96);
  expectPixels(inflated, expected("mono16"));

  // zlib-wrapped data is accepted too (automatic header detection).
  QByteArray zlibbed(int(compressBound(uLong(plain.size()))), Qt::Uninitialized);
  uLongf length = uLongf(zlibbed.size());
  ASSERT_EQ(compress(reinterpret_cast<Bytef *>(zlibbed.data()), &length,
                     reinterpret_cast<const Bytef *>(plain.constData()), uLong(plain.size())),
            Z_OK);
  zlibbed.resize(qsizetype(length));

  // Neither of these inflates to a complete image: one is a short made-up stream, the other the
  // compressed fixture cut at 3000 bytes. Each must keep its bytes as given and decode to nothing.
  const QByteArray garbage = QByteArray::fromHex("1f8b0800deadbeef0000ffff");
  const QByteArray truncated = fixture(QStringLiteral("mono16.fits.gz")).left(3000);
  for (const QByteArray &bytes : {garbage, truncated}) {
    Image image(bytes, QStringLiteral(".fits"));
    EXPECT_EQ(image.data, bytes);
    EXPECT_EQ(image.size, 0);
    EXPECT_FALSE(image.pixelValue(1, 1));
  }
}

// Inflation stops at the largest image the application takes in: a frame just below it decodes,
// one above it (a small gzip stream can claim gigabytes) is refused and says why.
TEST(ImageConstruction, GzipInflationIsBoundedByTheLargestImage) {
  const QByteArray compressed = fixture(QStringLiteral("mono16.fits.gz"));
  const qint64 plain = fixture(QStringLiteral("mono16.fits")).size();
  // The limit is process-wide, so it is saved here and restored at the end for the tests that
  // follow. A limit equal to the plain size still decodes, while one byte less is refused.
  const qint64 largest = Image::largestImageBytes();
  Image::setLargestImageBytes(plain);
  Image fits(compressed, QStringLiteral(".fits"));
  EXPECT_EQ(fits.width, 96);
  Image::setLargestImageBytes(plain - 1);
  Image refused(compressed, QStringLiteral(".fits"));
  EXPECT_EQ(refused.size, 0);
  EXPECT_EQ(refused.data, compressed);
  EXPECT_TRUE(refused.error.contains("largest image")) << refused.error.toStdString();
  Image::setLargestImageBytes(largest);
}

using velmora::test::fitsHeader;

// A compressed image is inflated only as far as its header says it goes, and refused by its
// header when that is too large or when it is no image: a small gzip cannot claim gigabytes.
TEST(ImageConstruction, CompressedImagesInflateOnlyAsFarAsTheirHeaderSays) {
  const struct {
    const char *name;
    QByteArray bytes;
  } refused[] = {{"zeros", velmora::test::gzipWithZeros(QByteArray(), 64 << 20)},
                 {"32768 x 32768", velmora::test::gzipWithZeros(fitsHeader(32768, 32768), 64 << 20)},
                 {"3 million x 3 million", velmora::test::gzipWithZeros(fitsHeader(3000000, 3000000), 1 << 20)}};
  for (const auto &c : refused) {
    Image image(c.bytes, QStringLiteral(".fits"));
    EXPECT_TRUE(image.error.startsWith(QStringLiteral("Compressed image refused"))) << c.name << " " << image.error.toStdString();
    EXPECT_EQ(image.size, 0) << c.name;
  }
  // Zeros after a small frame are not inflated; the frame is read.
  Image small(velmora::test::gzipWithZeros(fitsHeader(8, 8), 64 << 20), QStringLiteral(".fits"));
  // Two 2880-byte records are expected, one for the header and one for the padded 8 × 8 data; the
  // trailing zeros are not kept.
  EXPECT_EQ(small.data.size(), 2 * 2880);
  EXPECT_EQ(small.width, 8);
  // Every unit of a file with extensions is inflated, and an XISF file to its last block.
  const QByteArray extensions = fixture(QStringLiteral("extensions.fits"));
  Image whole(velmora::test::gzipWithZeros(extensions, 0), QStringLiteral(".fits"));
  EXPECT_EQ(whole.data, extensions);
  // The inflated file must yield as many extensions as reading the plain file directly.
  EXPECT_EQ(whole.extensions.size(), Image(extensions, QStringLiteral(".fits")).extensions.size());
  const QByteArray xisf = fixture(QStringLiteral("gray16.xisf"));
  Image inflatedXisf(velmora::test::gzipWithZeros(xisf, 1 << 20), QStringLiteral(".xisf"));
  EXPECT_EQ(inflatedXisf.data, xisf);
  EXPECT_GT(inflatedXisf.width, 0);
}

TEST(ImageConstruction, ColorFilterFromHeadersFollowsAutodebayer) {
  {
    Image fits(fixture(QStringLiteral("mono16.fits")), QStringLiteral(".fits"));
    // With autodebayer at its default, the colour filter is taken from each reader's headers.
    EXPECT_EQ(fits._debayer, 16);
    EXPECT_TRUE(fits.hasBayerpat);
    Image xisf(fixture(QStringLiteral("gray16.xisf")), QStringLiteral(".xisf"));
    EXPECT_EQ(xisf._debayer, 1);
    Image dng(fixture(QStringLiteral("mosaic.dng")), QStringLiteral(".dng"));
    EXPECT_EQ(dng._debayer, expected("mosaic").value(QLatin1String("colorFilter")).toInt());
  }
  // For the rest of the test, autodebayer is off.
  Preference off(QStringLiteral("autodebayer"), false);
  for (const char *name : {"mono16.fits", "gray16.xisf", "mosaic.dng"}) {
    // The extension is taken from the name's last dotted part, so "mosaic.dng" is read as ".dng".
    Image image(fixture(QLatin1String(name)), QStringLiteral(".") + QString::fromLatin1(name).split(u'.').last());
    // With autodebayer off, every reader leaves _debayer at 255 and hasBayerpat false, and still
    // decodes the pixels.
    EXPECT_EQ(image._debayer, 255) << name;
    EXPECT_FALSE(image.hasBayerpat) << name;
    EXPECT_GT(image.size, 0) << name;
  }
}

TEST(RawReader, LayoutsAndDeclinedBuffers) {
  // 2 × 2 RAW2: the first sample is bytes 12 and 13, low byte first.
  const QByteArray raw2 = rawFrame("RAW2", 2, 2, QByteArray::fromHex("3412 0100 0200 0300"));
  ASSERT_EQ(raw2.size(), 20);
  Image image(raw2, QStringLiteral(".raw"));
  ASSERT_EQ(image.bitsPerPixel, 16);
  // With height 2, y = 2 is the top row. The bytes 34 12 are read low byte first to give 0x1234,
  // and grey keeps its high byte, 0x12.
  EXPECT_EQ(image.pixelValue(0, 2)->value[0], 0x1234);
  EXPECT_EQ(image.pixelValue(0, 2)->grey, 0x12);
  // rawType is the signature read as a little-endian 32-bit word: 'R' 0x52, 'A' 0x41, 'W' 0x57,
  // '2' 0x32 give 0x32574152.
  EXPECT_EQ(image.rawType(), 0x32574152u);

  Image rgb(rawFrame("RAW3", 1, 1, QByteArray::fromHex("0a141e")), QStringLiteral(".raw"));
  ASSERT_EQ(rgb.bitsPerPixel, 24);
  // Fractional coordinates select the pixel they fall in, so (0.7, 1.2) is the single pixel. Its
  // grey is (10 + 20 + 30) / 3 = 20.
  EXPECT_EQ(rgb.pixelValue(0.7, 1.2)->value, (std::array<int, 3>{10, 20, 30}));
  EXPECT_EQ(rgb.pixelValue(0, 1)->grey, 20);

  // The last two entries are too short for what they declare. The 2 × 2 RAW2 needs 8 pixel bytes
  // and has 7, and the final entry is 7 bytes, less than the 12-byte header.
  const QByteArray declined[] = {
      rawFrame("RAW6", 2, 2, QByteArray(24, '\1')),       // known signature, unsupported layout
      rawFrame("RAW2", 2, 2, QByteArray(7, '\1')),        // shorter than the header says
      rawFrame("RAW1", 0x40000000, 0x40000000, QByteArray(16, '\1')), // absurd geometry
      QByteArray("RAW1\2\0\0"),                           // header cut off
  };
  for (const QByteArray &bytes : declined) {
    Image bad(bytes, QStringLiteral(".raw"));
    // A declined buffer must still leave a usable object: size 0, no histogram and no star found.
    EXPECT_EQ(bad.size, 0);
    EXPECT_TRUE(bad.histogram().isNull());
    EXPECT_FALSE(bad.frameDigest(1, 1));
  }
}

TEST(ImageQueries, PixelValueBounds) {
  // The twelve bytes fill a 4 × 3 frame row by row from the top. y counts from the bottom in the
  // range (0, height], so y = 3 is the top row.
  Image image(rawFrame("RAW1", 4, 3, QByteArray("abcdefghijkl")), QStringLiteral(".raw"));
  EXPECT_FALSE(image.pixelValue(0, 0));  // row = height: outside
  EXPECT_FALSE(image.pixelValue(-0.5, 1) && image.pixelValue(-1, 1));
  EXPECT_FALSE(image.pixelValue(4, 1));
  EXPECT_FALSE(image.pixelValue(0, 4));
  EXPECT_EQ(image.pixelValue(0, 3)->value[0], 'a'); // top-left
  // (3.9, 1) falls in the last column of the bottom row, index 2 × 4 + 3 = 11, which is 'l'.
  EXPECT_EQ(image.pixelValue(3.9, 1)->value[0], 'l');
}

TEST(ImageQueries, StackIsRunningMean) {
  auto frame = [](uint16_t value) {
    return rawFrame("RAW2", 8, 8, samples16(std::vector<uint16_t>(64, value)));
  };
  const QByteArray first = frame(100);
  Image image(first, QStringLiteral(".raw"));
  image.stack(Image(frame(200), QStringLiteral(".raw")));
  image.stack(Image(frame(600), QStringLiteral(".raw")));
  EXPECT_EQ(image.stackCount, 3);
  // The running mean of 100, 200 and 600 over three frames is 300.
  EXPECT_EQ(image.pixelValue(3, 3)->value[0], 300);
  EXPECT_EQ(first, frame(100)); // the caller's bytes are not written through
  // A frame that does not decode still raises the count to 4 but leaves the pixels at 300.
  image.stack(Image(QByteArray("junk"), QString()));
  EXPECT_EQ(image.stackCount, 4);
  EXPECT_EQ(image.pixelValue(3, 3)->value[0], 300);
}

TEST(ImageQueries, StarCentroidAndProfile) {
  Image image(fixture(QStringLiteral("mono16.fits")), QStringLiteral(".fits"));
  // The brighter star of the fixture sits at column 30.3, row 20.6 (y = 64 − 20.6).
  const auto centre = image.frameDigest(31, 42);
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->x(), 30.3, 0.1);
  // 64 − 20.6 = 43.4, the star's row counted from the bottom.
  EXPECT_NEAR(centre->y(), 43.4, 0.1);
  const auto profile = image.starProfile(centre->x(), centre->y());
  ASSERT_TRUE(profile);
  // 2.3548 times sigma is the full width at half maximum of a Gaussian, so the profile must match
  // a star with sigma 1.6 pixels to within 0.3.
  EXPECT_NEAR(profile->fwhm, 2.3548 * 1.6, 0.3);
  EXPECT_GT(profile->peak, 15000);
}

TEST(FITSReader, PixelsAgreeWithAstropy) {
  Image mono(fixture(QStringLiteral("mono16.fits")), QStringLiteral(".fits"));
  ASSERT_EQ(mono.width, 96);
  expectPixels(mono, expected("mono16"));
  EXPECT_TRUE(mono.metadata.contains(QStringList{"EXPTIME", "30.0", "seconds"}));
  // The first metadata row holds the column headings, and each card follows as key, value and
  // comment.
  EXPECT_EQ(mono.metadata.first(), (QStringList{"key", "value", "comment"}));

  Image floats(fixture(QStringLiteral("float32.fits")), QStringLiteral(".fits"));
  // The float fixture is stored as 16-bit samples. Its recorded low pixel comes out as 0 and its
  // high pixel as 65535.
  ASSERT_EQ(floats.bitsPerPixel, 16);
  expectPixels(floats, expected("float32"));
  EXPECT_EQ(floats.pixelValue(0, 6)->value[0], 0);
  EXPECT_EQ(floats.pixelValue(7, 1)->value[0], 65535);

  Image cube(fixture(QStringLiteral("rgb8.fits")), QStringLiteral(".fits"));
  ASSERT_EQ(cube.bitsPerPixel, 24);
  EXPECT_TRUE(cube.isColour);
  expectPixels(cube, expected("rgb8"));

  Image clipped(fixture(QStringLiteral("signed16.fits")), QStringLiteral(".fits"));
  EXPECT_EQ(clipped.pixelValue(0, 2)->value[0], 0);
  EXPECT_EQ(clipped.pixelValue(2, 2)->value[0], 7);
  EXPECT_EQ(clipped.pixelValue(2, 1)->value[0], 32767);
}

TEST(FITSReader, EmptyPrimaryExtensionsAndTables) {
  Image image(fixture(QStringLiteral("extensions.fits")), QStringLiteral(".fits"));
  ASSERT_EQ(image.width, 20);
  expectPixels(image, expected("extensions"));
  EXPECT_TRUE(image.name.startsWith(QLatin1String("'SCI")));
  ASSERT_EQ(image.extensions.size(), 2u);
  // The empty primary unit becomes an extension with no image representation, zero statistics and
  // width 0, but it keeps its header cards.
  const Image &primary = *image.extensions[0];
  EXPECT_EQ(primary.originalImageRep, nullptr);
  EXPECT_EQ(primary.min, 0);
  EXPECT_EQ(primary.autoWhitePoint, 0);
  EXPECT_EQ(primary.width, 0);
  EXPECT_TRUE(primary.metadata.contains(QStringList{"OBSERVER", "'test    '", ""}));
  const Image &table = *image.extensions[1];
  EXPECT_TRUE(table.name.startsWith(QLatin1String("'STARS")));
  ASSERT_EQ(table.tabledata.size(), 3);
  EXPECT_EQ(table.tabledata[0], (QStringList{"ID", "FLUX", "LABEL"}));
  EXPECT_EQ(table.tabledata[1][0].trimmed(), QStringLiteral("1"));
  // A null table cell is shown as "*".
  EXPECT_EQ(table.tabledata[2][0].trimmed(), QStringLiteral("*")); // null cell
  // The 100-character string is longer than a header card, so table cells must be read from the
  // data, not limited to card width.
  EXPECT_EQ(table.tabledata[1][2].trimmed(), QString(100, u'a')); // wider than a header card
}

TEST(FITSReader, ConstantAndTruncatedFiles) {
  // A constant float image has an empty range: it decodes (to 0) instead of dividing by zero.
  QByteArray constant = fixture(QStringLiteral("float32.fits"));
  // Data starts after the one 2880-byte header record. The loop overwrites 8 × 6 floats of 4
  // bytes, 192 bytes in all.
  const qsizetype dataStart = 2880;
  for (qsizetype i = dataStart; i < dataStart + 8 * 6 * 4; i += 4)
    std::memcpy(constant.data() + i, "\x3f\xc0\x00\x00", 4); // 1.5, big-endian
  Image flat(constant, QStringLiteral(".fits"));
  ASSERT_EQ(flat.width, 8);
  EXPECT_EQ(flat.pixelValue(2, 2)->value[0], 0);

  const QByteArray whole = fixture(QStringLiteral("mono16.fits"));
  // Complete data without the record padding after it still decodes.
  Image unpadded(whole.left(2880 + 96 * 64 * 2), QStringLiteral(".fits"));
  EXPECT_EQ(unpadded.width, 96);
  expectPixels(unpadded, expected("mono16"));
  // The three lengths cut the file inside the header, right after the header, and halfway through
  // the data. Each must decode to nothing.
  for (qsizetype length : {qsizetype(100), qsizetype(2880), qsizetype(2880 + 96 * 64)}) {
    Image cut(whole.left(length), QStringLiteral(".fits"));
    EXPECT_EQ(cut.size, 0) << length;
  }
}

TEST(XISFReader, LayoutsAndHeaderRows) {
  const QByteArray gray = fixture(QStringLiteral("gray16.xisf"));
  Image image(gray, QStringLiteral(".xisf"));
  ASSERT_EQ(image.width, 100);
  ASSERT_EQ(image.height, 50);
  EXPECT_EQ(image.bitsPerPixel, 16);
  expectPixels(image, expected("gray16"));
  // The bitmap is the attached block itself, bytes 4096 … 14095.
  EXPECT_EQ(image.originalImageRep->bitmapData(), reinterpret_cast<const uint8_t *>(image.data.constData()) + 4096);
  EXPECT_EQ(image.metadata.value(1), (QStringList{"Image:geometry", "100:50:1", ""}));
  EXPECT_TRUE(image.metadata.contains(QStringList{"FITS:EXPTIME", "30", "s"}));
  EXPECT_TRUE(image.metadata.contains(QStringList{"Instrument:Camera:Name", "Cam", "String"}));
  EXPECT_TRUE(image.metadata.contains(QStringList{"ColorFilterArray", "GBRG", ""}));

  Image normal(fixture(QStringLiteral("rgb8normal.xisf")), QStringLiteral(".xisf"));
  ASSERT_EQ(normal.bitsPerPixel, 24);
  expectPixels(normal, expected("rgb8normal"));
  EXPECT_EQ(normal.originalImageRep->bitmapData(), reinterpret_cast<const uint8_t *>(normal.data.constData()) + 1024);

  Image planar(fixture(QStringLiteral("float32planar.xisf")), QStringLiteral(".xisf"));
  // The planar float image comes out as three 16-bit channels, 48 bits per pixel.
  ASSERT_EQ(planar.bitsPerPixel, 48);
  expectPixels(planar, expected("float32planar"));
}

TEST(XISFReader, DeclinesWhatItCannotReadSafely) {
  const QByteArray gray = fixture(QStringLiteral("gray16.xisf"));
  // Replaces the first match of from in the header and pads the replacement with spaces to the
  // original length when it is shorter, so later offsets stay put.
  auto edited = [&](const char *from, const char *to) {
    QByteArray bytes = gray;
    const qsizetype at = bytes.indexOf(from);
    EXPECT_GE(at, 0) << from;
    bytes.replace(at, qsizetype(strlen(from)), QByteArray(to).leftJustified(qsizetype(strlen(from)), ' '));
    return bytes;
  };
  const QByteArray declined[] = {
      fixture(QStringLiteral("float32over.xisf")),                     // 2.0 scales past 65535
      gray.left(14000),                                                // block runs past the end
      edited("colorSpace=\"Gray\"", "compression=\"zlib:1\""),        // compressed block
      edited("colorSpace=\"Gray\"", "checksum=\"sha1:00\""),           // checksummed block
      edited("location=\"attachment:4096", "location=\"attachment:9999"), // block outside
      edited("100:50:1", "100:50:2"),                                   // two channels
      gray.left(12),
  };
  for (const QByteArray &bytes : declined) {
    Image image(bytes, QStringLiteral(".xisf"));
    EXPECT_EQ(image.size, 0);
  }
}

TEST(PlatformDecoders, CameraRawMosaic) {
  // The upper-case extension must still reach the camera raw decoder.
  Image image(fixture(QStringLiteral("mosaic.dng")), QStringLiteral(".DNG"));
  const QJsonObject reference = expected("mosaic");
  ASSERT_EQ(image.width, reference.value(QLatin1String("width")).toInt());
  ASSERT_EQ(image.height, reference.value(QLatin1String("height")).toInt());
  EXPECT_EQ(image.bitsPerPixel, 16);
  EXPECT_TRUE(image.hasBayerpat);
  expectPixels(image, reference);
  EXPECT_EQ(image.properties.value(QStringLiteral("{TIFF}")).toMap().value(QStringLiteral("Make")).toString(),
            QStringLiteral("Velmora"));
}

TEST(PlatformDecoders, QtFormatsToBitmaps) {
  struct Case {
    QImage::Format format;
    const char *type;
    int bitsPerPixel;
  };
  for (const Case &c : {Case{QImage::Format_Grayscale8, "png", 8}, Case{QImage::Format_Grayscale16, "png", 16},
                        Case{QImage::Format_RGB888, "png", 24}, Case{QImage::Format_RGBA8888, "png", 32},
                        Case{QImage::Format_RGBA64, "png", 64}, Case{QImage::Format_RGBX64, "tiff", 48},
                        Case{QImage::Format_RGB888, "jpeg", 24}}) {
    // Seven pixels per row make Qt pad the scan lines of most formats. The decoded bitmap must
    // read the top-right pixel correctly anyway.
    QImage source(7, 5, c.format); // odd width: Qt pads rows, the bitmap must not
    source.fill(QColor(40, 80, 120, 200));
    source.setPixelColor(6, 0, QColor(200, 100, 50, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(source.save(&buffer, c.type)) << c.type;
    Image image(bytes, QStringLiteral(".") + QLatin1String(c.type));
    ASSERT_EQ(image.width, 7) << c.type << c.bitsPerPixel;
    EXPECT_EQ(image.bitsPerPixel, c.bitsPerPixel) << c.type;
    // Eight-bit grey and lossy JPEG are checked only for width and depth.
    if (c.bitsPerPixel == 8 || QLatin1String(c.type) == QLatin1String("jpeg"))
      continue;
    const auto pixel = image.pixelValue(6, 5); // top-right
    ASSERT_TRUE(pixel);
    // Eight-bit values are widened to 16 bits by multiplying by 257, so 200 becomes 51400.
    const int scale = c.bitsPerPixel == 16 || c.bitsPerPixel >= 48 ? 257 : 1;
    if (c.bitsPerPixel == 16)
      EXPECT_EQ(pixel->value[0], qGray(200, 100, 50) * scale);
    else
      EXPECT_EQ(pixel->value, (std::array<int, 3>{200 * scale, 100 * scale, 50 * scale})) << c.bitsPerPixel;
  }
}

TEST(PlatformDecoders, CanonTemperatureInMetadata) {
  QImage source(16, 16, QImage::Format_RGB888);
  source.fill(Qt::gray);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(source.save(&buffer, "jpeg"));
  // Exiv2 writes the tags into the JPEG in memory, and the tagged bytes are then read back from
  // its I/O from the start.
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Image.Model"] = "Canon EOS Test";
  // The temperature is stored as 128 + 23 and must be reported as 23.0.
  exif["Exif.CanonSi.CameraTemperature"] = uint16_t(128 + 23);
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(30, 1);
  auto file = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(jpeg.constData()), long(jpeg.size()));
  file->readMetadata();
  file->setExifData(exif);
  file->writeMetadata();
  Exiv2::BasicIo &io = file->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf written = io.read(long(io.size()));
  const QByteArray tagged(reinterpret_cast<const char *>(written.pData_), qsizetype(written.size_));

  Image image(tagged, QStringLiteral(".jpg"));
  ASSERT_EQ(image.width, 16);
  const QVariantMap canon = image.properties.value(QStringLiteral("{MakerCanon}")).toMap();
  // The key is looked up exactly as "CameraTemperatur", as it appears in the property map.
  EXPECT_DOUBLE_EQ(canon.value(QStringLiteral("CameraTemperatur")).toDouble(), 23.0);
  EXPECT_DOUBLE_EQ(image.properties.value(QStringLiteral("{Exif}")).toMap().value(QStringLiteral("ExposureTime")).toDouble(),
                   30.0);
}

// Inputs the reader fuzzers found reading past the buffer; under AddressSanitizer any
// regression fails here.
TEST(FITSReader, HostileInputsStayInsideTheBuffer) {
  for (const char *name : {"hostile/table-past-end.fits", "hostile/short-record.fits"}) {
    const QByteArray bytes = fixture(QLatin1String(name));
    // Exactly sized, so a read past the end is a read past the allocation.
    auto exact = std::make_unique<char[]>(size_t(bytes.size()));
    std::memcpy(exact.get(), bytes.constData(), size_t(bytes.size()));
    Image image(QByteArray::fromRawData(exact.get(), bytes.size()), QStringLiteral(".fits"));
    for (const auto &unit : image.extensions)
      EXPECT_EQ(unit->width, 0);
  }
}

// Cards CFITSIO would copy past its fixed buffers are refused before it parses them, with
// a message naming the card; cards at the limits still read.
TEST(FITSReader, HeadersOutOfBoundsAreRefused) {
  const QByteArray found = fixture(QStringLiteral("hostile/table-header-overflow.fits"));
  Image fuzzed(found, QStringLiteral(".fits"));
  EXPECT_EQ(fuzzed.size, 0);
  // The refusal message must name the offending card.
  EXPECT_TRUE(fuzzed.error.contains(QLatin1String("TTYPE3"))) << fuzzed.error.toStdString();

  // extensions.fits: an empty primary (card 4 OBSERVER, counted from 0), an image, then a
  // table of 3 columns whose header starts at 8640 (card 7 TFIELDS, 13 TTYPE3, 15 EXTNAME).
  constexpr qsizetype PRIMARY = 0, TABLE = 8640;
  struct Case {
    qsizetype header;
    int card;
    QByteArray text;
    const char *refusal; // nullptr: the file reads
  };
  const QByteArray v70(70, 'V');
  const Case cases[] = {
      {TABLE, 13, "TTYPE3  = " + v70, "TTYPE3 is 70 characters"},
      {TABLE, 13, "TTYPE3  = '" + QByteArray(68, 'n') + "'", nullptr},
      {TABLE, 13, "TTYPE3  =V" + v70, "TTYPE3 is 71 characters"},
      {TABLE, 15, "TTYPE4  = 'EXTRA'", "TTYPE4 describes a column"},
      {TABLE, 15, "TDIM0   = '(2,2)'", "TDIM0 describes a column"},
      {TABLE, 7, "COMMENT no TFIELDS", "without TFIELDS"},
      {TABLE, 7, "TFIELDS =               100000", "TFIELDS must be"},
      {PRIMARY, 4, "OBSERVER= 'never closed", "no closing quote"},
      {PRIMARY, 4, "OBS=RVER= 'x'", "keyword name"},
      {PRIMARY, 4, QByteArray("OBS\x01RVER= 'x'"), "keyword name"},
      {PRIMARY, 4, "HIERARCH ESO DET CHIP LONG NAME = 'a long hierarchical keyword'", nullptr},
  };
  const QByteArray whole = fixture(QStringLiteral("extensions.fits"));
  for (const Case &c : cases) {
    QByteArray bytes = whole;
    const QByteArray card = c.text.leftJustified(80, ' ');
    // Each case copies the whole file and overwrites exactly one card in place, padded to 80
    // bytes, leaving every other offset unchanged.
    std::memcpy(bytes.data() + c.header + 80 * c.card, card.constData(), 80);
    Image image(bytes, QStringLiteral(".fits"));
    if (!c.refusal) {
      EXPECT_EQ(image.width, 20) << c.text.constData() << ": " << image.error.toStdString();
      EXPECT_EQ(image.extensions.size(), 2u) << c.text.constData();
      continue;
    }
    EXPECT_EQ(image.size, 0) << c.text.constData();
    EXPECT_TRUE(image.error.contains(QLatin1String(c.refusal))) << c.text.constData() << ": " << image.error.toStdString();
  }
}

// The open panel's first filter shows every file the readers read (each fixture, plain or
// gzip-compressed); all files stay available last.
TEST(ImageFiles, OpenPanelFiltersOfferWhatTheReadersRead) {
  const QStringList filters = imageFileFilters();
  ASSERT_GE(filters.size(), 2);
  EXPECT_EQ(filters.last(), "All Files (*)");
  const QString first = filters.first();
  // The patterns are the text between the first '(' and the final character, split on spaces, for
  // example "*.fits *.fits.gz …".
  const QStringList patterns = first.mid(first.indexOf('(') + 1).chopped(1).split(' ');
  const auto offered = [&](const QString &name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const QString &pattern) {
      // Each pattern is turned into a case-insensitive wildcard match, so "light.NEF" is matched
      // by a lower-case pattern.
      return QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                QRegularExpression::CaseInsensitiveOption)
          .match(name)
          .hasMatch();
    });
  };
  const QDir fixtures(QStringLiteral(VELMORA_SOURCE_DIR "/app/images/tests/fixtures"));
  // Only files directly in the fixtures directory are checked, not those in its hostile
  // subdirectory. The reference values file is skipped.
  for (const QString &name : fixtures.entryList(QDir::Files)) {
    if (name != "expected.json")
      EXPECT_TRUE(offered(name)) << name.toStdString();
  }
  for (const char *name : {"frame.fit", "frame.fts", "light.NEF", "shot.cr2", "preview.jpg", "preview.png", "scan.tiff",
                           "frame.raw", "frame.xisf.gz"})
    EXPECT_TRUE(offered(name)) << name;
  EXPECT_FALSE(offered("notes.txt"));
}
