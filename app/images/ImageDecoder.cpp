/*
 * Turns image bytes into bitmap reps plus a metadata dictionary. decodeImageData first asks the
 * INDIGO RAW, FITS and XISF readers whether the bytes are theirs. Otherwise it tries LibRaw and
 * Qt's image readers, with LibRaw first when the format hint names a camera-raw extension and last
 * when it does not. Exiv2 metadata is then attached to whatever was decoded. Qt pictures are
 * repacked into ImageRep layouts of 8 or 16 bits with 1, 3 or 4 samples, and imageFileFilters
 * builds open-dialog filters from the same extension lists.
 */
#include "ImageDecoder.h"

#include "FITSImageRep.h"
#include "RawImageRep.h"
#include "XISFImageRep.h"
#include "rendering/FrameMemory.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <exiv2/exiv2.hpp>
#include <libraw/libraw.h>

#include <cstring>
#include <mutex>

namespace {

// A bitmap over a QImage's pixels, used in place when its rows have no padding.
class QtImageRep : public ImageRep {
public:
  // Held so the pixels handed to setPixels through QByteArray::fromRawData, which does not copy,
  // stay alive as long as the rep does.
  QImage image;
};

// Lower-case extensions with their dot, matched exactly against the hint; imageFileFilters strips
// the dot for its globs.
const QStringList &cameraRawHints() {
  static const QStringList hints = {".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2", ".orf",
                                    ".raf", ".rw2", ".pef", ".dng", ".srw", ".x3f", ".3fr", ".iiq", ".erf",
                                    ".kdc", ".mrw", ".mos", ".raw"};
  return hints;
}

bool isCameraRawHint(const QString &format) { return cameraRawHints().contains(format); }

// Returns null when the conversion yields a null image or setPixels refuses the layout.
std::shared_ptr<ImageRep> fromQImage(QImage image) {
  int bitsPerSample = 8, samples = 1;
  switch (image.format()) {
  case QImage::Format_Grayscale8:
    break;
  case QImage::Format_Grayscale16:
    bitsPerSample = 16;
    break;
  case QImage::Format_RGBA64:
  case QImage::Format_RGBA64_Premultiplied:
  case QImage::Format_RGBX64:
    bitsPerSample = 16;
    // RGBX64 has no alpha and takes the three-sample path; premultiplied RGBA64 is converted to
    // straight RGBA64.
    if (image.hasAlphaChannel()) {
      image = image.convertToFormat(QImage::Format_RGBA64);
      samples = 4;
    } else {
      samples = 3; // packed below, dropping the padding sample
    }
    break;
  default:
    // Every other format (indexed, ARGB32 and so on) becomes 8-bit grey, RGBA or RGB, so only the
    // layouts listed here reach setPixels.
    if (image.isGrayscale() && image.depth() <= 8) {
      image = image.convertToFormat(QImage::Format_Grayscale8);
    } else if (image.hasAlphaChannel()) {
      image = image.convertToFormat(QImage::Format_RGBA8888);
      samples = 4;
    } else {
      image = image.convertToFormat(QImage::Format_RGB888);
      samples = 3;
    }
  }
  if (image.isNull())
    return nullptr;
  auto rep = std::make_shared<QtImageRep>();
  const qint64 width = image.width(), height = image.height();
  // For example, width 100 with 3 samples at 16 bits gives 600 bytes per row.
  const qint64 packedRow = width * samples * bitsPerSample / 8;
  // Qt keeps 16-bit RGB as four samples per pixel in memory, so that layout must always be copied.
  const bool dropPadding = bitsPerSample == 16 && samples == 3;
  // In-place path: it applies only when rows have no padding. An RGB888 image 101 pixels wide
  // needs 303 bytes per row, but Qt pads rows to 304, so it takes the copy path below.
  if (!dropPadding && image.bytesPerLine() == packedRow) {
    rep->image = image;
    const QByteArray pixels =
        QByteArray::fromRawData(reinterpret_cast<const char *>(rep->image.constBits()), qsizetype(packedRow * height));
    return rep->setPixels(pixels, 0, int(width), int(height), bitsPerSample, samples) ? rep : nullptr;
  }
  QByteArray pixels(qsizetype(packedRow * height), Qt::Uninitialized);
  for (qint64 y = 0; y < height; ++y) {
    const uchar *line = image.constScanLine(int(y));
    char *target = pixels.data() + y * packedRow;
    if (dropPadding) {
      auto *from = reinterpret_cast<const uint16_t *>(line);
      auto *to = reinterpret_cast<uint16_t *>(target);
      for (qint64 x = 0; x < width; ++x) {
        // Keeps samples 0 to 2 of each four-sample pixel and skips the fourth.
        to[3 * x] = from[4 * x];
        to[3 * x + 1] = from[4 * x + 1];
        to[3 * x + 2] = from[4 * x + 2];
      }
    } else {
      std::memcpy(target, line, size_t(packedRow));
    }
  }
  return rep->setPixels(pixels, 0, int(width), int(height), bitsPerSample, samples) ? rep : nullptr;
}

std::shared_ptr<ImageRep> decodeWithQt(const QByteArray &bytes) {
  static std::once_flag limit;
  // Camera frames of 60 megapixels at 16 bits per sample exceed Qt's default limit.
  std::call_once(limit, [] { QImageReader::setAllocationLimit(2048); });
  QByteArray copy = bytes; // shares the bytes; QBuffer wants a non-const array
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The content picks the reader, so a misnamed file still decodes.
  reader.setDecideFormatFromContent(true);
  QImage image = reader.read();
  if (image.isNull())
    return nullptr;
  return fromQImage(std::move(image));
}

// The visible area of a Bayer mosaic, undemosaiced, as 16-bit grey, and the code of its
// colour-filter pattern counted from the top-left visible pixel.
std::shared_ptr<ImageRep> decodeCameraRaw(const QByteArray &bytes, int &colorFilter) {
  // The unique_ptr releases LibRaw on every return path, including the early failures that let the
  // caller fall back to Qt.
  auto raw = std::make_unique<LibRaw>();
  if (raw->open_buffer(const_cast<char *>(bytes.constData()), size_t(bytes.size())) != LIBRAW_SUCCESS)
    return nullptr;
  if (raw->unpack() != LIBRAW_SUCCESS)
    return nullptr;
  const auto &sizes = raw->imgdata.sizes;
  const uint16_t *mosaic = raw->imgdata.rawdata.raw_image;
  if (!mosaic || raw->imgdata.idata.filters == 0)
    return nullptr; // linear or full-colour raw: not a mosaic
  const int width = sizes.width, height = sizes.height, top = sizes.top_margin, left = sizes.left_margin;
  // raw_pitch counts bytes; halving it gives the row stride in 16-bit samples.
  const qint64 pitch = sizes.raw_pitch / 2;
  // These bounds keep every memcpy below inside the raw buffer: the visible area must lie within
  // the raw frame, and each row stride must cover the raw width.
  if (width <= 0 || height <= 0 || top + height > sizes.raw_height || left + width > sizes.raw_width ||
      pitch < sizes.raw_width)
    return nullptr;
  const qint64 pixelBytes = qint64(width) * height * 2;
  auto pixels = velmora::rendering::allocateFrameBuffer(size_t(pixelBytes));
  for (int y = 0; y < height; ++y)
    std::memcpy(pixels.get() + qint64(y) * width * 2, mosaic + (top + y) * pitch + left, size_t(width) * 2);
  // It stays 255 when the pattern is not 2 × 2 or no red position is found in the top-left cell.
  colorFilter = 255;
  if (raw->imgdata.idata.filters >= 1000) { // a 2 × 2 Bayer pattern (not X-Trans)
    for (int row = 0; row < 2 && colorFilter == 255; ++row)
      for (int column = 0; column < 2; ++column)
        if (raw->imgdata.idata.cdesc[raw->COLOR(row, column) & 3] == 'R') {
          // The code encodes the position of red: for example, red at row 1, column 0 gives 1, and
          // red at row 0, column 1 gives 16. The break ends the column loop, and the outer
          // condition then stops the row loop.
          colorFilter = 16 * column + row;
          break;
        }
  }
  auto rep = std::make_shared<ImageRep>();
  return rep->setPixels(std::move(pixels), pixelBytes, width, height, 16, 1) ? rep : nullptr;
}

// A single integer becomes a qlonglong and a single rational or float becomes a double. Anything
// else, including multi-value tags, becomes trimmed text. An Exiv2 exception gives an invalid
// QVariant, which the caller skips.
QVariant exifValue(const Exiv2::Exifdatum &datum) {
  try {
    if (datum.count() == 1) {
      switch (datum.typeId()) {
      case Exiv2::unsignedByte: case Exiv2::unsignedShort: case Exiv2::unsignedLong:
      case Exiv2::signedByte: case Exiv2::signedShort: case Exiv2::signedLong:
        return QVariant(qlonglong(datum.toLong()));
      case Exiv2::unsignedRational: case Exiv2::signedRational: case Exiv2::tiffFloat: case Exiv2::tiffDouble:
        return QVariant(double(datum.toFloat()));
      default:
        break;
      }
    }
    return QVariant(QString::fromStdString(datum.toString()).trimmed());
  } catch (...) {
    return QVariant();
  }
}

// Turns an Exiv2 group into a bracketed dictionary key. Maker-note groups match by prefix, so
// "CanonSi" maps to "{MakerCanon}", and an unknown group "Foo" maps to "{Foo}".
QString dictionaryName(const std::string &group) {
  if (group == "Photo" || group == "Iop")
    return QStringLiteral("{Exif}");
  if (group == "Image")
    return QStringLiteral("{TIFF}");
  if (group == "GPSInfo")
    return QStringLiteral("{GPS}");
  static const char *makers[][2] = {{"Canon", "{MakerCanon}"}, {"Nikon", "{MakerNikon}"},
                                    {"Sony", "{MakerSony}"},   {"Olympus", "{MakerOlympus}"},
                                    {"Fuji", "{MakerFuji}"},   {"Pentax", "{MakerPentax}"},
                                    {"Panasonic", "{MakerPanasonic}"}};
  for (const auto &maker : makers)
    if (group.rfind(maker[0], 0) == 0)
      return QString::fromLatin1(maker[1]);
  return QStringLiteral("{%1}").arg(QString::fromStdString(group));
}

} // namespace

// Any Exiv2 exception discards everything collected, so the result is either complete or empty.
// Exiv2 logging is muted once per process.
QVariantMap metadataDictionary(const QByteArray &bytes) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
  QVariantMap properties;
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes.constData()), long(bytes.size()));
    if (!image.get())
      return properties;
    image->readMetadata();
    std::map<QString, QVariantMap> groups;
    for (const auto &datum : image->exifData()) {
      const QVariant value = exifValue(datum);
      if (!value.isValid())
        continue;
      groups[dictionaryName(datum.groupName())].insert(QString::fromStdString(datum.tagName()), value);
      // Canon stores the sensor temperature offset by 128; 0 means not recorded.
      if (datum.groupName() == "CanonSi" && datum.tagName() == "CameraTemperature" && value.toLongLong() != 0)
        groups[QStringLiteral("{MakerCanon}")].insert(QStringLiteral("CameraTemperatur"),
                                                      double(value.toLongLong() - 128));
    }
    // Each group becomes a nested map under its bracketed name; std::map orders the names.
    for (auto &[name, group] : groups)
      properties.insert(name, group);
  } catch (...) {
    properties.clear();
  }
  return properties;
}

DecodedImage decodeImageData(const QByteArray &bytes, const QString &format) {
  DecodedImage result;
  std::shared_ptr<ImageRep> rep;
  if (RawImageRep::canRead(bytes))
    rep = RawImageRep::read(bytes);
  else if (FITSImageRep::canRead(bytes))
    rep = FITSImageRep::read(bytes, &result.error);
  else if (XISFImageRep::canRead(bytes))
    rep = XISFImageRep::read(bytes);
  else {
    // A hinted camera raw reaches LibRaw before Qt's readers get a chance at the same bytes.
    if (isCameraRawHint(format))
      rep = decodeCameraRaw(bytes, result.colorFilter);
    if (!rep)
      rep = decodeWithQt(bytes);
    // Unhinted bytes get LibRaw only as a last resort, so a hinted raw that failed is not tried
    // twice.
    if (!rep && !isCameraRawHint(format))
      rep = decodeCameraRaw(bytes, result.colorFilter);
    // Only this branch collects Exif; the three container formats get no dictionary here.
    if (!bytes.isEmpty())
      result.properties = metadataDictionary(bytes);
    if (rep)
      rep->exif = result.properties;
  }
  // When nothing decodes, reps stays empty; only the FITS reader can fill result.error.
  if (rep)
    result.reps.push_back(std::move(rep));
  return result;
}

QStringList imageFileFilters() {
  // Each suffix is also offered gzipped, so "fits" gives "*.fits *.fits.gz".
  const auto patterns = [](const QStringList &suffixes) {
    QStringList globs;
    for (const QString &suffix : suffixes)
      globs << QStringLiteral("*.") + suffix << QStringLiteral("*.") + suffix + QStringLiteral(".gz");
    return globs.join(QLatin1Char(' '));
  };
  const QStringList fits = {QStringLiteral("fits"), QStringLiteral("fit"), QStringLiteral("fts")};
  const QStringList xisf = {QStringLiteral("xisf")};
  QStringList raw;
  for (const QString &hint : cameraRawHints())
    raw << hint.mid(1);
  QStringList pictures;
  for (const QByteArray &format : QImageReader::supportedImageFormats())
    pictures << QString::fromLatin1(format);
  QStringList all = fits + xisf + raw + pictures;
  // Duplicates are removed only from the combined list; the per-kind lists stay as built.
  all.removeDuplicates();
  return {QObject::tr("Images (%1)").arg(patterns(all)),
          QObject::tr("FITS (%1)").arg(patterns(fits)),
          QObject::tr("XISF (%1)").arg(patterns(xisf)),
          QObject::tr("Camera raw and INDIGO RAW (%1)").arg(patterns(raw)),
          QObject::tr("Pictures (%1)").arg(patterns(pictures)),
          QObject::tr("All Files (*)")};
}
