#pragma once
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>

// FITS or XISF header rows (key, value, comment), and FITS table rows.
using HeaderRows = QList<QStringList>;

// A decoded bitmap: contiguous pixels, rows top first without padding, samples of one
// pixel next to each other, 16-bit samples in host byte order. The pixels live in
// `storage` at `offset`, so a reader can point into the input bytes without copying
// them, or own a converted buffer. Readers derive from it to keep what they parsed.
class ImageRep {
public:
  virtual ~ImageRep() = default;

  int pixelsWide = 0;
  int pixelsHigh = 0;
  int bitsPerSample = 0;   // 8 or 16
  int samplesPerPixel = 0; // 1, 3 or 4
  int bitsPerPixel = 0;    // 8, 16, 24, 32, 48 or 64
  int numberOfPlanes = 1;  // 1: samples of a pixel are adjacent (the only layout analysed)
  bool alphaFirst = false;
  QVariantMap exif;        // metadata dictionary of platform-decoded bitmaps; empty otherwise

  const uint8_t *bitmapData() const {
    return reinterpret_cast<const uint8_t *>(storage.constData()) + offset;
  }
  // Writable pixels: detaches first when the bytes are shared with the caller's input,
  // so writing never changes a buffer somebody else holds.
  uint8_t *mutableBitmapData() { return reinterpret_cast<uint8_t *>(storage.data()) + offset; }
  qint64 bytesPerRow() const { return qint64(pixelsWide) * bitsPerPixel / 8; }
  qint64 byteCount() const { return bytesPerRow() * pixelsHigh; }
  bool hasPixels() const { return pixelsWide > 0 && pixelsHigh > 0 && !storage.isEmpty(); }

  // Sets the geometry over `bytes` at `at`; false (and no pixels) when the bytes are too short.
  bool setPixels(QByteArray bytes, qsizetype at, int wide, int high, int bitsSample, int samples) {
    if (wide <= 0 || high <= 0 || at < 0 || at > bytes.size())
      return false;
    const qint64 available = bytes.size() - at;
    // Pixel count first, so the byte count cannot overflow for absurd geometries.
    if (qint64(wide) * high > available || qint64(wide) * high * samples * (bitsSample / 8) > available)
      return false;
    if (bitsSample == 16 && (reinterpret_cast<quintptr>(bytes.constData() + at) & 1)) {
      // 16-bit samples are read as such: give an odd block its own aligned copy.
      bytes = QByteArray(bytes.constData() + at, qsizetype(qint64(wide) * high * samples * 2));
      at = 0;
    }
    storage = std::move(bytes);
    offset = at;
    pixelsWide = wide;
    pixelsHigh = high;
    bitsPerSample = bitsSample;
    samplesPerPixel = samples;
    bitsPerPixel = bitsSample * samples;
    return true;
  }

protected:
  QByteArray storage;
  qsizetype offset = 0;
};
