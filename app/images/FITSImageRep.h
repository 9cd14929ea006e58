#pragma once
#include "ImageRep.h"

#include <QString>

#include <memory>
#include <vector>

// A FITS file held in memory, read through CFITSIO: the first image unit with pixels
// becomes the bitmap (8- or 16-bit grey, or RGB from three planes; 32/64-bit and float
// data normalised to 16 bits); every other unit is kept as an extension with its header
// rows and, for tables, its cells as text.
class FITSImageRep : public ImageRep {
public:
  static bool canRead(const QByteArray &bytes);
  // nullptr when the file cannot be opened or no image unit with pixels can be read;
  // `error` then says why.
  static std::shared_ptr<FITSImageRep> read(const QByteArray &bytes, QString *error = nullptr);

  QByteArray data;     // the whole file (main unit only)
  HeaderRows metadata; // "key", "value", "comment", then one row per keyword
  HeaderRows tabledata;
  qint64 bufferSize = 0; // 0: a unit without pixels (table, NAXIS 0), with a 1 × 1 placeholder
  std::vector<std::shared_ptr<FITSImageRep>> extensions;
  QString name; // EXTNAME as stored

  void setPlaceholder();
};
