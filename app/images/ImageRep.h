#pragma once
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <memory>

// FITS or XISF header rows (key, value, comment), and FITS table rows.
using HeaderRows = QList<QStringList>;

// A decoded bitmap: contiguous pixels, rows top first without padding, samples of one
// pixel next to each other, 16-bit samples in host byte order. The pixels live in
// `storage` at `offset`, so a reader can point into the input bytes without copying
// them, or own a converted buffer; converted frames may instead live in frame memory
// (rendering/FrameMemory.h) that the bitmap owns. Readers derive from it to keep what
// they parsed.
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
    return frame ? frame.get() : reinterpret_cast<const uint8_t *>(storage.constData()) + offset;
  }
  // Writable pixels: detaches first when the bytes are shared with the caller's input,
  // so writing never changes a buffer somebody else holds.
  uint8_t *mutableBitmapData() {
    return frame ? frame.get() : reinterpret_cast<uint8_t *>(storage.data()) + offset;
  }
  qint64 bytesPerRow() const { return qint64(pixelsWide) * bitsPerPixel / 8; }
  qint64 byteCount() const { return bytesPerRow() * pixelsHigh; }
  bool hasPixels() const { return pixelsWide > 0 && pixelsHigh > 0 && (frame || !storage.isEmpty()); }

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
    frame.reset();
    setGeometry(wide, high, bitsSample, samples);
    return true;
  }

  // Sets the geometry over a buffer of frame memory that this bitmap alone owns and
  // that holds at least `bufferBytes` bytes; false (and no pixels) when it is too short.
  bool setPixels(std::shared_ptr<uint8_t[]> buffer, qint64 bufferBytes, int wide, int high, int bitsSample,
                 int samples) {
    if (!buffer || wide <= 0 || high <= 0 || qint64(wide) * high > bufferBytes ||
        qint64(wide) * high * samples * (bitsSample / 8) > bufferBytes)
      return false;
    frame = std::move(buffer);
    storage = QByteArray();
    offset = 0;
    setGeometry(wide, high, bitsSample, samples);
    return true;
  }

protected:
  void setGeometry(int wide, int high, int bitsSample, int samples) {
    pixelsWide = wide;
    pixelsHigh = high;
    bitsPerSample = bitsSample;
    samplesPerPixel = samples;
    bitsPerPixel = bitsSample * samples;
  }

  QByteArray storage;
  qsizetype offset = 0;
  std::shared_ptr<uint8_t[]> frame; // when set, the pixels (storage is then empty)
};
