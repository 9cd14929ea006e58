/*
 * Reads a monolithic XISF file into an 8- or 16-bit bitmap. read checks the signature and header
 * length, then parseHeader walks the XML once to fill a Header with geometry, sample format,
 * storage, data position and metadata rows. read then checks the block against the buffer. 8- and
 * 16-bit grey or normal-storage samples stay in the input bytes. Planar RGB is interleaved, and
 * 32-bit or floating-point samples are narrowed to 16 bits; both go into frame memory, split
 * across cores by parallelRange.
 */
#include "XISFImageRep.h"

#include "ParallelRows.h"
#include "rendering/FrameMemory.h"

#include <QXmlStreamReader>

#include <atomic>
#include <cmath>
#include <optional>
#include <cstring>

namespace {

// The magnitude is bytes per sample and a negative sign marks floating point, so std::abs gives
// the sample size; 0 stands for an unknown format.
enum SampleFormat { UINT8 = 1, UINT16 = 2, UINT32 = 4, FLOAT32 = -4, FLOAT64 = -8 };

// What the XML header says about the one image.
struct Header {
  // From the geometry attribute width:height:channels; a missing or non-numeric part reads as 0,
  // which read refuses.
  qint64 width = 0, height = 0, depth = 0;
  int format = 0;
  // Position of the data block within the whole file, taken from the second field of location when
  // its first field is attachment; any other location leaves 0, which read refuses.
  qint64 offset = 0;
  bool planar = true;
  bool unsupported = false; // compression, checksum, big-endian, a second image
  int images = 0;
  HeaderRows metadata{{QStringLiteral("key"), QStringLiteral("value"), QStringLiteral("comment")}};
};

int sampleFormatCode(QStringView text) {
  if (text == u"UInt8") return UINT8;
  if (text == u"UInt16") return UINT16;
  if (text == u"UInt32") return UINT32;
  if (text == u"Float32") return FLOAT32;
  if (text == u"Float64") return FLOAT64;
  return 0;
}

// Streams the XML once. Image attributes fill the geometry fields and add Image: rows, while
// FITSKeyword, Property and ColorFilterArray each open a pending row that the next end element
// appends. On malformed XML atEnd turns true, leaving whatever was read.
void parseHeader(const QByteArray &xml, Header &h) {
  QXmlStreamReader reader(xml);
  reader.setNamespaceProcessing(false);
  // Pending row; index 1 holds the value, which non-whitespace text inside the element replaces.
  std::optional<QStringList> triplet;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
    case QXmlStreamReader::StartElement: {
      const QStringView element = reader.qualifiedName();
      const QXmlStreamAttributes attributes = reader.attributes();
      if (element == u"Image") {
        ++h.images;
        if (attributes.hasAttribute(QStringLiteral("compression")) ||
            attributes.hasAttribute(QStringLiteral("checksum")) ||
            attributes.value(QStringLiteral("byteOrder")) == u"big")
          h.unsupported = true;
        if (attributes.hasAttribute(QStringLiteral("geometry"))) {
          const QString geometry = attributes.value(QStringLiteral("geometry")).toString();
          const QStringList parts = geometry.split(u':');
          h.width = parts.value(0).toLongLong();
          h.height = parts.value(1).toLongLong();
          h.depth = parts.value(2).toLongLong();
          h.metadata.append({QStringLiteral("Image:geometry"), geometry, QString()});
        }
        if (attributes.hasAttribute(QStringLiteral("sampleFormat"))) {
          const QString format = attributes.value(QStringLiteral("sampleFormat")).toString();
          h.format = sampleFormatCode(format);
          h.metadata.append({QStringLiteral("Image:sampleFormat"), format, QString()});
        }
        if (attributes.hasAttribute(QStringLiteral("pixelStorage"))) {
          const QString storage = attributes.value(QStringLiteral("pixelStorage")).toString();
          if (storage == u"Normal")
            h.planar = false;
          h.metadata.append({QStringLiteral("Image:pixelStorage"), storage, QString()});
        }
        if (attributes.hasAttribute(QStringLiteral("colorSpace")))
          h.metadata.append({QStringLiteral("Image:colorSpace"),
                             attributes.value(QStringLiteral("colorSpace")).toString(), QString()});
        if (attributes.hasAttribute(QStringLiteral("location"))) {
          const QStringList parts = attributes.value(QStringLiteral("location")).toString().split(u':');
          if (parts.value(0) == u"attachment")
            h.offset = parts.value(1).toLongLong();
        }
      } else if (element == u"FITSKeyword") {
        if (attributes.hasAttribute(QStringLiteral("name")) && attributes.hasAttribute(QStringLiteral("value")) &&
            attributes.hasAttribute(QStringLiteral("comment")))
          triplet = QStringList{QStringLiteral("FITS:") + attributes.value(QStringLiteral("name")).toString(),
                                attributes.value(QStringLiteral("value")).toString(),
                                attributes.value(QStringLiteral("comment")).toString()};
      } else if (element == u"Property") {
        // Property rows keep the type in the comment column; an absent value attribute gives an
        // empty value until text fills it.
        if (attributes.hasAttribute(QStringLiteral("id")) && attributes.hasAttribute(QStringLiteral("type")))
          triplet = QStringList{attributes.value(QStringLiteral("id")).toString(),
                                attributes.value(QStringLiteral("value")).toString(),
                                attributes.value(QStringLiteral("type")).toString()};
      } else if (element == u"ColorFilterArray") {
        if (attributes.hasAttribute(QStringLiteral("pattern")))
          triplet = QStringList{QStringLiteral("ColorFilterArray"),
                                attributes.value(QStringLiteral("pattern")).toString(), QString()};
      }
      break;
    }
    case QXmlStreamReader::Characters:
      if (triplet && !reader.isWhitespace())
        (*triplet)[1] = reader.text().toString();
      break;
    case QXmlStreamReader::EndElement:
      if (triplet) {
        h.metadata.append(*triplet);
        triplet.reset();
      }
      break;
    default:
      break;
    }
  }
}

// Floating-point samples are taken as 0…1 and scaled to 16 bits: 0.5 gives 32767.5, truncated to
// 32767. NaN, infinities and values more than about 0.0000153 outside the range set ok false.
template <typename Source> uint16_t scaledSample(Source value, bool &ok) {
  const double scaled = double(value) * 65535.0;
  if (!std::isfinite(scaled) || scaled < -1 || scaled > 65536) {
    ok = false;
    return 0;
  }
  // Truncation toward zero; the tolerated −1…65536 edges land on the nearest valid sample.
  const long long v = (long long)scaled;
  return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

// Converts 32-bit integer or floating-point samples of `channels` planes (or one) into
// interleaved 16-bit samples; false when a floating-point sample is out of range.
template <typename Source>
bool convertSamples(const uint8_t *block, qint64 pixels, int channels, uint16_t *target) {
  std::atomic<bool> ok = true;
  parallelRange(pixels, [&](qint64 begin, qint64 end) {
    // Kept per worker and published once through the shared atomic, so workers do not contend on
    // it per sample.
    bool localOk = true;
    for (int c = 0; c < channels; ++c) {
      // Planes lie one after another, plane c starting c × pixels samples in; samples are read
      // with memcpy because the block can sit at any byte offset.
      const uint8_t *plane = block + qint64(c) * pixels * qint64(sizeof(Source));
      for (qint64 i = begin; i < end; ++i) {
        Source value;
        std::memcpy(&value, plane + i * qint64(sizeof(Source)), sizeof value);
        uint16_t sample;
        if constexpr (std::is_integral_v<Source>)
          sample = uint16_t(value & 0xFFFF);
        else
          sample = scaledSample(value, localOk);
        target[i * channels + c] = sample;
      }
    }
    if (!localOk)
      ok = false;
  });
  return ok;
}

// Interleaves exactly three consecutive planes into RGB triples; with four planes the last is left
// unread.
template <typename T> void interleavePlanes(const uint8_t *block, qint64 pixels, T *target) {
  const T *planes = reinterpret_cast<const T *>(block);
  parallelRange(pixels, [&](qint64 begin, qint64 end) {
    for (qint64 i = begin; i < end; ++i) {
      target[3 * i] = planes[i];
      target[3 * i + 1] = planes[pixels + i];
      target[3 * i + 2] = planes[2 * pixels + i];
    }
  });
}

} // namespace

bool XISFImageRep::canRead(const QByteArray &bytes) { return bytes.startsWith("XISF0100"); }

std::shared_ptr<XISFImageRep> XISFImageRep::read(const QByteArray &bytes) {
  // Sixteen bytes: the 8-byte signature, a 4-byte header length at offset 8, and four bytes that
  // are not read before the XML starts at 16.
  if (!canRead(bytes) || bytes.size() < 16)
    return nullptr;
  uint32_t headerLength = 0;
  std::memcpy(&headerLength, bytes.constData() + 8, 4);
  // The XML must fit in the bytes after the 16-byte prefix; the comparison is in 64 bits, so a
  // length near 4 GB cannot wrap.
  if (qint64(headerLength) > bytes.size() - 16)
    return nullptr;
  Header h;
  parseHeader(QByteArray::fromRawData(bytes.constData() + 16, qsizetype(headerLength)), h);
  // Accepted depths are 1 (grey), 3 (RGB) and 4, whose fourth plane is dropped; the block must be
  // an attachment at a positive position.
  if (h.width <= 0 || h.height <= 0 || h.depth <= 0 || h.format == 0 || h.offset <= 0 || h.unsupported ||
      h.images != 1 || h.width > INT32_MAX || h.height > INT32_MAX || h.depth > 4 || h.depth == 2)
    return nullptr;
  // Up to INT32_MAX squared, which fits qint64; the block check compares the pixel count alone
  // with the bytes left before multiplying, so the product cannot overflow.
  const qint64 pixels = h.width * h.height;
  const int sampleBytes = std::abs(h.format);
  const int channels = h.depth == 1 ? 1 : 3; // channels kept; a fourth plane is ignored
  // Planar blocks hold every channel; normal storage is accepted for 3 channels only.
  if (h.offset > bytes.size() || pixels > (bytes.size() - h.offset) ||
      pixels * h.depth * sampleBytes > bytes.size() - h.offset)
    return nullptr;
  // Normal storage is already interleaved and is only used in place, so beyond grey it is limited
  // to 3-channel UInt8 or UInt16; the converters read planes.
  if (!h.planar && h.depth != 1 && (h.depth != 3 || (h.format != UINT8 && h.format != UINT16)))
    return nullptr;

  auto rep = std::make_shared<XISFImageRep>();
  rep->metadata = std::move(h.metadata);
  const uint8_t *block = reinterpret_cast<const uint8_t *>(bytes.constData()) + h.offset;
  const int width = int(h.width), height = int(h.height);
  const bool inPlace = channels == 1 || !h.planar;

  if (h.format == UINT8 || h.format == UINT16) {
    const int bits = 8 * sampleBytes;
    if (inPlace)
      return rep->setPixels(bytes, qsizetype(h.offset), width, height, bits, channels) ? rep : nullptr;
    // Converted frames go to frame memory: the next frame of this size reuses its pages.
    const qint64 bytes3 = pixels * 3 * sampleBytes;
    // Example: a 100 × 100 planar UInt16 RGB block needs 10000 × 3 × 2 = 60000 bytes.
    auto buffer = velmora::rendering::allocateFrameBuffer(size_t(bytes3));
    if (h.format == UINT8)
      interleavePlanes(block, pixels, buffer.get());
    else
      interleavePlanes(block, pixels, reinterpret_cast<uint16_t *>(buffer.get()));
    return rep->setPixels(std::move(buffer), bytes3, width, height, bits, 3) ? rep : nullptr;
  }

  // Narrowed to 16 bits whatever the source width: a 2000 × 1000 Float32 grey frame takes 2000000
  // × 2 = 4000000 bytes.
  const qint64 bytes16 = pixels * channels * 2;
  auto buffer = velmora::rendering::allocateFrameBuffer(size_t(bytes16));
  auto *target = reinterpret_cast<uint16_t *>(buffer.get());
  bool ok = false;
  switch (h.format) {
  case UINT32: ok = convertSamples<uint32_t>(block, pixels, channels, target); break;
  case FLOAT32: ok = convertSamples<float>(block, pixels, channels, target); break;
  case FLOAT64: ok = convertSamples<double>(block, pixels, channels, target); break;
  }
  if (!ok)
    return nullptr;
  return rep->setPixels(std::move(buffer), bytes16, width, height, 16, channels) ? rep : nullptr;
}
