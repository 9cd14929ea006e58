/*
 * Turns an in-memory FITS file into a bitmap plus extensions through CFITSIO's memory-file
 * interface. read checks each header, pads the buffer to whole 2880-byte records and then walks
 * the header-and-data units. It remembers the first image unit with axes as the main unit and
 * reads every other unit through readUnit into an extension object. readUnit reads the header rows
 * and then either the table cells as text or the pixels. readPixels keeps plain 8-bit grey bytes
 * in place, byte-swaps or scales 16-bit data and spreads wider or floating data over 16 bits,
 * interleaving three planes into RGB. Data ranges are checked against the real file size before
 * CFITSIO reads them.
 */
#include "FITSImageRep.h"

#include "FITSHeaderCheck.h"
#include "ParallelRows.h"
#include "rendering/FrameMemory.h"
#include "rendering/SampleKernels.h"

#include <fitsio.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// CFITSIO's column-name search reports this when no further column matches.
constexpr int NO_MORE_COLUMNS = 219;
// Larger frames than this are refused before any allocation (1 Gpixel per plane).
constexpr qint64 MAX_PIXELS = qint64(1) << 30;
// CFITSIO reads in whole records of this size; read pads the buffer up to a multiple of it.
constexpr qsizetype FITS_RECORD = 2880;

// Closes the CFITSIO handle when the scope ends, on every early return from read included.
struct FitsFile {
  fitsfile *file = nullptr;
  ~FitsFile() {
    int status = 0;
    if (file)
      fits_close_file(file, &status);
  }
};

// Up to three axes are asked for; the lengths of axes the unit lacks stay 0.
struct ImageParameters {
  int bitpix = 0;
  int naxis = 0;
  long naxes[3] = {0, 0, 0};
};

// True when CFITSIO could read BITPIX, NAXIS and the axis lengths of the current unit.
bool imageParameters(fitsfile *file, ImageParameters &p) {
  int status = 0;
  fits_get_img_param(file, 3, &p.bitpix, &p.naxis, p.naxes, &status);
  return status == 0;
}

// A missing or unreadable keyword gives the fallback; the status check returns it even if CFITSIO
// wrote into value.
double keyDouble(fitsfile *file, const char *key, double fallback) {
  int status = 0;
  double value = fallback;
  fits_read_key(file, TDOUBLE, key, &value, nullptr, &status);
  return status == 0 ? value : fallback;
}

// Appends the column-title row, then one row per header card in card order, so card n is metadata
// row n. An EXTNAME card also sets the unit's name, a later one replacing an earlier one.
void readHeader(fitsfile *file, FITSImageRep &unit) {
  int status = 0, count = 0, more = 0;
  fits_get_hdrspace(file, &count, &more, &status);
  unit.metadata.append({QStringLiteral("key"), QStringLiteral("value"), QStringLiteral("comment")});
  for (int n = 1; n <= count; ++n) {
    char name[FLEN_CARD] = {0}, value[FLEN_CARD] = {0}, comment[FLEN_CARD] = {0};
    // Each card is read on a fresh status, so an unreadable card leaves a row of empty strings and
    // the rest are still read.
    status = 0;
    fits_read_keyn(file, n, name, value, comment, &status);
    const QString key = QString::fromLatin1(name);
    unit.metadata.append({key, QString::fromLatin1(value), QString::fromLatin1(comment)});
    if (key == QLatin1String("EXTNAME"))
      unit.name = QString::fromLatin1(value);
  }
}

// Bytes of one element of a variable-length column's type code.
int elementBytes(int type) {
  // The sign only marks a variable-length column, so it is dropped. For example, a column of type
  // -TSHORT counts 2 bytes per element, and codes not listed count 16.
  switch (std::abs(type)) {
  case TBIT: case TBYTE: case TSBYTE: case TLOGICAL: case TSTRING: return 1;
  case TSHORT: case TUSHORT: return 2;
  case TINT32BIT: case TUINT: case TFLOAT: return 4;
  case TLONGLONG: case TULONGLONG: case TDOUBLE: case TCOMPLEX: return 8;
  default: return 16;
  }
}

// Reads every cell of the current table unit as display text into tabledata, after a first row of
// column names. Returns false when the data, a column's size or a variable-length descriptor
// reaches outside the file size.
bool readTable(fitsfile *file, qsizetype fileSize, FITSImageRep &unit) {
  int status = 0, columns = 0;
  long rows = 0;
  fits_get_num_cols(file, &columns, &status);
  fits_get_num_rows(file, &rows, &status);
  // The rows and the heap must lie inside the buffer; CFITSIO would read past it.
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
  if (status || dataEnd > fileSize || dataStart > dataEnd)
    return false;
  // The heap starts at THEAP if it is given, otherwise right after the fixed rows at NAXIS1 ×
  // NAXIS2; 100 rows of 24 bytes put it at 2400. A value outside the file marks the heap unusable
  // (-1), which fails any variable-length column below.
  const double heap = keyDouble(file, "THEAP", keyDouble(file, "NAXIS1", 0) * keyDouble(file, "NAXIS2", 0));
  const LONGLONG heapStart = heap >= 0 && heap < double(fileSize) ? LONGLONG(heap) : -1;
  QStringList names;
  status = 0;
  while (true) {
    char name[FLEN_CARD] = {0};
    int number = 0;
    // The "*" template matches every column; with COL_NOT_UNIQUE CFITSIO hands back the next match
    // on each call, so names are collected in column order.
    fits_get_colname(file, CASEINSEN, const_cast<char *>("*"), name, &number, &status);
    if (status == NO_MORE_COLUMNS || (status != 0 && status != COL_NOT_UNIQUE))
      break;
    names.append(QString::fromLatin1(name));
    // Reaching the last column number ends the loop without waiting for NO_MORE_COLUMNS.
    if (number >= columns)
      break;
  }
  unit.tabledata.append(names);
  // A cell is written at its full display width, which a wide string column makes longer
  // than a card: size the buffer per column.
  std::vector<std::vector<char>> cells(columns);
  std::vector<int> types(columns);
  for (int c = 1; c <= columns; ++c) {
    status = 0;
    int type = 0, width = 0;
    long repeat = 0, typeWidth = 0;
    fits_get_coltype(file, c, &type, &repeat, &typeWidth, &status);
    types[c - 1] = type;
    fits_get_col_display_width(file, c, &width, &status);
    // A repeat count or display width over 2^20 refuses the table rather than allocating cell
    // buffers that large.
    if (status || repeat > (1 << 20) || width > (1 << 20))
      return false;
    // The buffer takes the largest of a card, the repeat count and the display width, plus the
    // terminating zero; a 200-character string column gets 201 bytes.
    cells[c - 1].assign(size_t(std::max<long>({FLEN_CARD, repeat, long(width)})) + 1, 0);
  }
  for (long r = 1; r <= rows; ++r) {
    QStringList row;
    row.reserve(columns);
    for (int c = 1; c <= columns; ++c) {
      char *cell = cells[c - 1].data();
      cell[0] = 0;
      int anyNull = 0;
      status = 0;
      if (types[c - 1] < 0) { // variable length: the descriptor must point inside the heap
        LONGLONG length = 0, offset = 0;
        fits_read_descriptll(file, c, r, &length, &offset, &status);
        // The heap bytes are the length times the element size; 10 elements of a 4-byte type need
        // 40 bytes from the offset. Bounding length and offset by the file size first keeps that
        // sum from overflowing.
        if (status || length < 0 || offset < 0 || heapStart < 0 || length > fileSize || offset > fileSize ||
            dataStart + heapStart + offset + length * elementBytes(types[c - 1]) > fileSize)
          return false;
      }
      // One element is read per cell in display format; the "*" argument is the text CFITSIO
      // writes for undefined values.
      fits_read_col_str(file, c, r, 1, 1, const_cast<char *>("*"), &cell, &anyNull, &status);
      if (status)
        return false; // truncated table data
      row.append(QString::fromLatin1(cell));
    }
    unit.tabledata.append(row);
  }
  return true;
}

// Big-endian 16-bit samples to host order, with the offset CFITSIO would apply for TUSHORT.
void convertShorts(const uint8_t *source, uint16_t *target, qint64 count, bool unsignedOffset) {
  // Each core converts its own slice. The source advances 2 bytes per sample and the target one
  // element, so slices never overlap.
  parallelRange(count, [&](qint64 begin, qint64 end) {
    velmora::rendering::convertBigEndianSamples(source + 2 * begin, target + begin, size_t(end - begin),
                                                unsignedOffset);
  });
}

// Turns three consecutive planes (all of the first colour, then the second, then the third) into
// pixel-interleaved triples; with 4 pixels, pixel 1 takes planar indices 1, 5 and 9.
template <typename T> void interleave(const T *planes, T *target, qint64 pixels) {
  parallelRange(pixels, [&](qint64 begin, qint64 end) {
    for (qint64 i = begin; i < end; ++i) {
      target[3 * i] = planes[i];
      target[3 * i + 1] = planes[pixels + i];
      target[3 * i + 2] = planes[2 * pixels + i];
    }
  });
}

// Reads `count` values from linear element `first` (1-based) as doubles, in chunks, calling
// fn(values, n, index) for each; false on a read error.
template <typename Function> bool readDoubles(fitsfile *file, qint64 first, qint64 count, Function fn) {
  // At most 2^18 doubles (2 MiB) are read per call, so a large float image never needs a full
  // double copy.
  constexpr qint64 chunk = 1 << 18;
  std::vector<double> values(size_t(std::min(count, chunk)));
  for (qint64 done = 0; done < count; done += chunk) {
    const qint64 n = std::min(chunk, count - done);
    int status = 0, anyNull = 0;
    double noNull = 0;
    // Only a positive status counts as a read error here.
    fits_read_img(file, TDOUBLE, first + done, n, &noNull, values.data(), &anyNull, &status);
    if (status > 0)
      return false;
    fn(values.data(), n, done);
  }
  return true;
}

// Fills the unit's bitmap from the current image unit. NAXIS 0 gives the placeholder, two axes
// give grey and three axes (at least three planes) give RGB. Returns false on any other shape, a
// frame over 2^30 pixels, or data past the real end of the file.
bool readPixels(fitsfile *file, const QByteArray &bytes, qsizetype realSize, FITSImageRep &unit) {
  ImageParameters p;
  if (!imageParameters(file, p))
    return false;
  if (p.naxis == 0) {
    unit.setPlaceholder();
    return true;
  }
  if (p.naxis != 2 && p.naxis != 3)
    return false;
  // Only the first three planes are used, even when NAXIS3 is larger.
  const int planes = p.naxis == 3 ? 3 : 1;
  const qint64 width = p.naxes[0], height = p.naxes[1];
  if (width <= 0 || height <= 0 || (p.naxis == 3 && p.naxes[2] < 3) || width > INT32_MAX || height > INT32_MAX ||
      width * height > MAX_PIXELS)
    return false;
  const qint64 pixels = width * height;
  // Negative BITPIX marks floating samples, so the absolute value gives the width; -32 and 32 both
  // store 4 bytes.
  const int storedBytes = std::abs(p.bitpix) / 8;
  if (storedBytes != 1 && storedBytes != 2 && storedBytes != 4 && storedBytes != 8)
    return false;

  // The data the planes need must lie inside the buffer: refuse truncated files up front.
  int status = 0;
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
  // Subtracting from realSize instead of adding to dataStart keeps the comparison from
  // overflowing; a 1000 × 1000 16-bit plane needs 2 000 000 bytes after dataStart.
  if (status || dataStart < 0 || dataStart > realSize || pixels * planes * storedBytes > realSize - dataStart)
    return false;

  const double bzero = keyDouble(file, "BZERO", 0.0), bscale = keyDouble(file, "BSCALE", 1.0);
  // stored points into the buffer CFITSIO was opened on; the check above keeps pixels × planes ×
  // sample bytes of it inside the real data.
  const uint8_t *stored = reinterpret_cast<const uint8_t *>(bytes.constData()) + dataStart;

  if (p.bitpix == 8) {
    if (planes == 1 && bzero == 0 && bscale == 1) { // bytes as they are: no copy
      unit.bufferSize = pixels;
      return unit.setPixels(bytes, qsizetype(dataStart), int(width), int(height), 8, 1);
    }
    const qint64 bytes8 = pixels * planes;
    auto buffer = velmora::rendering::allocateFrameBuffer(size_t(bytes8));
    auto *target = buffer.get();
    // Unscaled grey data has already returned above, so this branch only handles three planes
    // copied straight from the file.
    if (bzero == 0 && bscale == 1) {
      interleave(stored, target, pixels);
    } else {
      std::shared_ptr<uint8_t[]> planar;
      if (planes == 3)
        planar = velmora::rendering::allocateFrameBuffer(size_t(bytes8));
      // Grey data is read straight into the output; RGB is read planar into a second buffer and
      // interleaved afterwards.
      auto *read = planes == 1 ? target : planar.get();
      int anyNull = 0;
      status = 0;
      fits_read_img(file, TBYTE, 1, pixels * planes, nullptr, read, &anyNull, &status);
      // NUM_OVERFLOW means some scaled values fell outside 0..255 and were clipped by CFITSIO; the
      // image is still accepted.
      if (status > 0 && status != NUM_OVERFLOW)
        return false;
      if (planes == 3)
        interleave(read, target, pixels);
    }
    unit.bufferSize = bytes8;
    return unit.setPixels(std::move(buffer), bytes8, int(width), int(height), 8, planes);
  }

  // Converted frames go to frame memory: the next frame of this size reuses its pages.
  const qint64 bytes16 = pixels * planes * 2;
  auto buffer = velmora::rendering::allocateFrameBuffer(size_t(bytes16));
  auto *target = reinterpret_cast<uint16_t *>(buffer.get());
  if (p.bitpix == 16) {
    std::shared_ptr<uint8_t[]> planar;
    uint16_t *read = target;
    if (planes == 3) {
      planar = velmora::rendering::allocateFrameBuffer(size_t(bytes16));
      read = reinterpret_cast<uint16_t *>(planar.get());
    }
    // Only these two scalings take the direct byte-swap path. With BZERO 32768 a signed stored
    // -32768 becomes 0 and 32767 becomes 65535; any other BZERO or BSCALE goes through CFITSIO.
    if (bscale == 1 && (bzero == 32768 || bzero == 0)) {
      convertShorts(stored, read, pixels * planes, bzero == 32768);
    } else {
      int anyNull = 0;
      status = 0;
      // Values scaled outside 0..65535 give NUM_OVERFLOW, which is tolerated here as for bytes.
      fits_read_img(file, TUSHORT, 1, pixels * planes, nullptr, read, &anyNull, &status);
      if (status > 0 && status != NUM_OVERFLOW)
        return false;
    }
    if (planes == 3)
      interleave(read, target, pixels);
  } else {
    // 32/64-bit integers and floats: spread the finite range over 0…65535. NaN counts as 0;
    // a constant or all-NaN image, where the range is empty, becomes 0.
    double minimum = DBL_MAX, maximum = 0;
    // The first pass finds one finite minimum and maximum over all planes together, so the colours
    // share one scale.
    const qint64 count = pixels * planes;
    if (!readDoubles(file, 1, count, [&](const double *v, qint64 n, qint64) {
          for (qint64 i = 0; i < n; ++i) {
            if (!std::isfinite(v[i]))
              continue;
            minimum = std::min(minimum, v[i]);
            maximum = std::max(maximum, v[i]);
          }
        }))
      return false;
    // One output step covers k input units; values from 100 to 65635 give k = 1, so 100 maps to 0
    // and 65635 to 65535.
    const double k = (maximum - minimum) / 65535.0;
    // !(k > 0) catches zero, negative and NaN. An all-NaN image keeps minimum at DBL_MAX and
    // maximum at 0, so k is negative and every pixel becomes 0.
    const bool flat = !(k > 0) || !std::isfinite(k);
    if (!readDoubles(file, 1, count, [&](const double *v, qint64 n, qint64 done) {
          for (qint64 i = 0; i < n; ++i) {
            const qint64 index = done + i;
            // index runs in the file's planar order. For RGB it is split into plane and pixel and
            // written to pixel × 3 + plane, so interleaving happens during this second pass.
            const qint64 plane = index / pixels, pixel = index % pixels;
            uint16_t value = 0;
            if (!flat) {
              const double x = std::isnan(v[i]) ? 0.0 : v[i];
              const double t = (x - minimum) / k;
              // Infinite values are not replaced: +inf clamps to 65535 and -inf to 0, and the cast
              // truncates the fraction.
              value = t <= 0 ? 0 : t >= 65535 ? 65535 : uint16_t(t);
            }
            target[planes == 1 ? index : pixel * 3 + plane] = value;
          }
        }))
      return false;
  }
  unit.bufferSize = bytes16;
  return unit.setPixels(std::move(buffer), bytes16, int(width), int(height), 16, planes);
}

// Moves to unit index and builds its representation. A table gets the 1 × 1 placeholder before its
// cells are read. Returns nullptr when the move, the table or the pixels cannot be read.
std::shared_ptr<FITSImageRep> readUnit(fitsfile *file, int index, int type, const QByteArray &bytes,
                                       qsizetype realSize) {
  int status = 0;
  fits_movabs_hdu(file, index, nullptr, &status);
  if (status)
    return nullptr;
  auto unit = std::make_shared<FITSImageRep>();
  readHeader(file, *unit);
  if (type == ASCII_TBL || type == BINARY_TBL) {
    unit->setPlaceholder();
    if (!readTable(file, bytes.size(), *unit))
      return nullptr;
    return unit;
  }
  if (!readPixels(file, bytes, realSize, *unit))
    return nullptr;
  return unit;
}

} // namespace

// Makes the unit a 1 × 1 8-bit grey image over one shared zero byte; bufferSize 0 is what
// Image::takeReaderFields tests to drop such a unit's pixels.
void FITSImageRep::setPlaceholder() {
  static const QByteArray placeholder(1, '\0');
  storage = placeholder;
  offset = 0;
  frame.reset();
  pixelsWide = pixelsHigh = 1;
  bitsPerSample = bitsPerPixel = 8;
  samplesPerPixel = 1;
  bufferSize = 0;
}

// Only the leading "SIMPLE" is tested; the full header check happens in read.
bool FITSImageRep::canRead(const QByteArray &bytes) { return bytes.startsWith("SIMPLE"); }

std::shared_ptr<FITSImageRep> FITSImageRep::read(const QByteArray &bytes, QString *error) {
  const auto fail = [error](const QString &why) {
    if (error)
      *error = why;
    return nullptr;
  };
  // CFITSIO parses a header into fixed buffers when it opens the file or moves to a unit:
  // every header is checked before that.
  if (QString why = fitsHeaderProblem(bytes, 0, 1); !why.isEmpty())
    return fail(why);
  // CFITSIO reads whole 2880-byte records: a file that does not end on one is read from a
  // zero-padded copy, so no read goes past the caller's buffer. Bounds checks use the real size.
  QByteArray records = bytes;
  // A 3000-byte file becomes a 5760-byte copy of two whole records, zero after the original bytes.
  if (bytes.size() % FITS_RECORD) {
    records = QByteArray((bytes.size() / FITS_RECORD + 1) * FITS_RECORD, '\0');
    std::memcpy(records.data(), bytes.constData(), size_t(bytes.size()));
  }
  FitsFile fits;
  int status = 0;
  // The memfile call wants a non-const pointer; the file is opened READONLY and no reallocation
  // function is given.
  void *memory = const_cast<char *>(records.constData());
  size_t memorySize = size_t(records.size());
  // The handle is cleared on failure, so the FitsFile destructor does not call fits_close_file on
  // it.
  if (fits_open_memfile(&fits.file, "", READONLY, &memory, &memorySize, 0, nullptr, &status) || !fits.file) {
    fits.file = nullptr;
    return fail(QStringLiteral("not a FITS file CFITSIO can open (status %1)").arg(status));
  }
  int mainIndex = 0;
  std::vector<std::shared_ptr<FITSImageRep>> extensions;
  // Units are visited from 1 until CFITSIO cannot move further; the main unit is only marked here
  // and read after the loop.
  for (int i = 1;; ++i) {
    int type = 0;
    status = 0;
    if (fits_movabs_hdu(fits.file, i, &type, &status))
      break;
    bool main = false;
    // Only the first IMAGE_HDU with NAXIS above 0 becomes main. A primary unit with NAXIS 0 and
    // any later image units are kept as extensions.
    if (type == IMAGE_HDU && mainIndex == 0) {
      ImageParameters p;
      main = imageParameters(fits.file, p) && p.naxis > 0;
      if (main)
        mainIndex = i;
    }
    if (!main)
      if (auto unit = readUnit(fits.file, i, type, records, bytes.size()))
        extensions.push_back(std::move(unit));
    // The next unit starts where this one's data ends.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    status = 0;
    // A unit whose data reaches the end of the padded buffer is the last one; stopping before the
    // next move keeps CFITSIO from parsing a header that was not checked.
    if (fits_get_hduaddrll(fits.file, &headStart, &dataStart, &dataEnd, &status) || dataEnd >= records.size())
      break;
    // The next header is checked in the caller's unpadded bytes at dataEnd, numbered i + 1.
    if (QString why = fitsHeaderProblem(bytes, dataEnd, i + 1); !why.isEmpty())
      return fail(why);
  }
  if (mainIndex == 0)
    return fail(QStringLiteral("no image unit with pixels"));
  // The main unit is read after the extensions, which moves CFITSIO back to it.
  auto main = readUnit(fits.file, mainIndex, IMAGE_HDU, records, bytes.size());
  if (!main)
    return fail(QStringLiteral("the image unit's data cannot be read (truncated or unsupported)"));
  // data keeps the caller's unpadded bytes, not the padded copy the pixels were read from.
  main->data = bytes;
  main->extensions = std::move(extensions);
  return main;
}
