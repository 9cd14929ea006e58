#pragma once
#include "ImageRep.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// What decoding bytes gave: the bitmaps (first one is used), the metadata dictionary of the
// first image, and the colour-filter code of camera raw mosaics (255: none).
struct DecodedImage {
  std::vector<std::shared_ptr<ImageRep>> reps;
  QVariantMap properties;
  int colorFilter = 255;
  QString error; // why a reader refused the bytes; empty otherwise
};

// The application's readers by signature (INDIGO RAW, FITS, XISF), then the platform's:
// camera raw through LibRaw (undemosaiced 16-bit mosaic), JPEG/PNG/TIFF through Qt's image
// readers, metadata through Exiv2. `format` is the lower-cased hint (".nef", ".jpeg").
DecodedImage decodeImageData(const QByteArray &bytes, const QString &format);

// Exiv2's EXIF data as a dictionary of groups ("{Exif}", "{TIFF}", "{GPS}", "{MakerCanon}",
// …) of tag name to value; "{MakerCanon}" also carries "CameraTemperatur" in °C when the
// camera records it. Empty when there is none.
QVariantMap metadataDictionary(const QByteArray &bytes);

// Name filters of the files the readers know, for open panels: every image type first, then
// by kind (each also gzip-compressed), then all files.
QStringList imageFileFilters();
