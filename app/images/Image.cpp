/*
 * Builds an Image from file bytes. Gzip data is first inflated only as far as the FITS, XISF or
 * RAW header inside says the image goes; decodeImageData then yields the representations, and FITS
 * or XISF header rows, extensions and colour-filter patterns are copied in. The constructor
 * computes statistics from sampled pixels: histogram bins, minimum, maximum, average, quartiles
 * and automatic black and white points. These are tallied in parallel and drawn into a cached 256
 * × 128 picture. stack and stackOn average frames of the same geometry as a running mean.
 * pixelValue, frameDigest and starProfile read the bitmap with y measured from the bottom.
 */
#include "Image.h"

#include "FITSImageRep.h"
#include "ImageDecoder.h"
#include "ParallelRows.h"
#include "XISFImageRep.h"
#include "rendering/FrameMemory.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <indigo/indigo_raw_utils.h>

#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <cmath>
#include <cstring>

namespace {

// Process-wide cap on inflated images, 2 GiB until setLargestImageBytes changes it; atomic so any
// thread may read it.
std::atomic<qint64> largestImage{qint64(2) << 30};

// Compressed images are inflated only as far as their own header says they go, and not at
// all when that is beyond the largest image taken in: a few megabytes of gzip can claim gigabytes.
constexpr qint64 FITS_BLOCK = 2880;
constexpr qint64 HEADER_LIMIT = qint64(4) << 20; // one FITS or XISF header

// What the inflated bytes so far tell about where the image ends.
struct Extent {
  // Need asks the inflater for more output, End fixes the image's length, and Refused stops with a
  // reason.
  enum Kind { Need, End, Refused } kind;
  qint64 bytes = 0; // Need: inflate this far (or to the end of the stream); End: the image ends here
  QString why;
};

// The message names the current limit in MiB, 2048 for the default.
Extent tooLarge() {
  return {Extent::Refused, 0,
          QStringLiteral("the compressed image inflates beyond the largest image taken in (%1 MiB)")
              .arg(Image::largestImageBytes() >> 20)};
}

// Reads the value field of an 80-byte card, columns 11 to 80, as a decimal integer; a field that
// does not start with a number, such as a quoted string, gives -1. The copy is zero-terminated, so
// strtoll stops inside the card.
qint64 fitsInteger(const char *card) {
  char value[72] = {};
  std::memcpy(value, card + 10, 70);
  char *end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  return end == value ? -1 : qint64(parsed);
}

// FITS: one header-and-data unit after another, each size from its own header.
Extent fitsExtent(const char *data, qint64 size, bool ended) {
  const qint64 MAX_INFLATED = Image::largestImageBytes();
  qint64 at = 0;
  for (;;) {
    // After the first unit, anything but an XTENSION card at the unit boundary ends the file;
    // while the stream goes on and those 8 bytes are not yet in, one more record is asked for
    // first.
    if (at > 0 && (size < at + 8 || std::memcmp(data + at, "XTENSION", 8) != 0)) {
      if (size < at + 8 && !ended)
        return {Extent::Need, at + FITS_BLOCK};
      return {Extent::End, at};
    }
    qint64 headerEnd = -1, bitpix = 0, naxis = -1, pcount = 0, gcount = 1, cells = 1;
    // Cards are scanned 80 bytes at a time until END, within at most HEADER_LIMIT bytes of one
    // header.
    for (qint64 card = at; card + 80 <= size && card - at < HEADER_LIMIT; card += 80) {
      const char *c = data + card;
      if (std::memcmp(c, "END     ", 8) == 0) {
        // The header is padded to whole records: an END card 3120 bytes into the unit puts the
        // data at at + 5760.
        headerEnd = at + (card + 80 - at + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK;
        break;
      }
      // Only keyword cards with '=' in column 9 carry values; comment and blank cards are skipped.
      if (c[8] != '=')
        continue;
      if (std::memcmp(c, "BITPIX  ", 8) == 0)
        bitpix = fitsInteger(c);
      else if (std::memcmp(c, "NAXIS   ", 8) == 0)
        naxis = fitsInteger(c);
      else if (std::memcmp(c, "PCOUNT  ", 8) == 0)
        pcount = fitsInteger(c);
      else if (std::memcmp(c, "GCOUNT  ", 8) == 0)
        gcount = fitsInteger(c);
      else if (std::memcmp(c, "NAXIS", 5) == 0 && c[5] >= '1' && c[5] <= '9') {
        // The NAXISn lengths multiply into cells; the division test refuses a product beyond the
        // limit before it can overflow, and a negative length is refused too.
        const qint64 axis = fitsInteger(c);
        if (axis < 0 || (axis > 0 && cells > MAX_INFLATED / axis))
          return tooLarge();
        cells *= axis;
      }
    }
    if (headerEnd < 0) {
      // Without END, more than 4 MiB of header is refused. Otherwise 16 more records are asked
      // for, or, once the stream has ended, the bytes so far are taken as the whole image.
      if (size - at >= HEADER_LIMIT)
        return {Extent::Refused, 0, QStringLiteral("FITS header without an end")};
      return ended ? Extent{Extent::End, size} : Extent{Extent::Need, size + 16 * FITS_BLOCK};
    }
    // NAXIS 0 means no data array whatever NAXISn cards say; only PCOUNT can still add bytes.
    if (naxis <= 0)
      cells = 0;
    const qint64 bytes = std::llabs(bitpix) / 8;
    // The product is also compared in doubles, so a huge GCOUNT or PCOUNT is refused before the
    // integer product below could overflow.
    if (pcount < 0 || gcount < 0 || gcount > MAX_INFLATED || cells + pcount > MAX_INFLATED ||
        double(bytes) * double(gcount) * double(cells + pcount) > double(MAX_INFLATED))
      return tooLarge();
    // The data size is |BITPIX|/8 × GCOUNT × (cells + PCOUNT). A 16-bit 1000 × 1000 image needs 2
    // 000 000 bytes, rounded up to 695 records of 2 001 600 bytes.
    const qint64 dataBytes = bytes * gcount * (cells + pcount);
    const qint64 unitEnd = headerEnd + (dataBytes + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK;
    if (unitEnd > MAX_INFLATED)
      return tooLarge();
    // One record past the unit is asked for, so a following XTENSION card can be seen.
    if (size < unitEnd && !ended)
      return {Extent::Need, unitEnd + FITS_BLOCK};
    // With nothing past this unit, or a stream that ended short, the image ends at the smaller of
    // the bytes present and the unit's end.
    if (size <= unitEnd)
      return {Extent::End, std::min(size, unitEnd)};
    // More bytes follow, so the next unit is measured from here.
    at = unitEnd;
  }
}

// Tells the format from the first bytes: a FITS primary card, the XISF signature, or a RAW header
// with a known signature; anything else is refused.
Extent imageExtent(const char *data, qint64 size, bool ended) {
  const qint64 MAX_INFLATED = Image::largestImageBytes();
  if (size < 16 && !ended)
    return {Extent::Need, FITS_BLOCK * 8};
  if (size >= 9 && std::memcmp(data, "SIMPLE  =", 9) == 0)
    return fitsExtent(data, size, ended);
  if (size >= 16 && std::memcmp(data, "XISF0100", 8) == 0) {
    uint32_t headerLength = 0;
    // The header length is the 32-bit value after the 8-byte signature, copied in host byte order.
    std::memcpy(&headerLength, data + 8, 4);
    if (headerLength > HEADER_LIMIT)
      return {Extent::Refused, 0, QStringLiteral("XISF header too long")};
    const qint64 headerEnd = 16 + qint64(headerLength);
    if (size < headerEnd)
      return ended ? Extent{Extent::End, size} : Extent{Extent::Need, headerEnd};
    // Data blocks are named as attachment:<position>:<size>.
    qint64 end = headerEnd;
    const QByteArray header = QByteArray::fromRawData(data + 16, qsizetype(headerLength));
    static const QRegularExpression attachment(QStringLiteral("attachment:(\\d{1,15}):(\\d{1,15})"));
    for (auto it = attachment.globalMatch(QString::fromLatin1(header)); it.hasNext();) {
      const auto match = it.next();
      // The image ends at the farthest attachment: attachment:4096:8000000 moves the end to 8 004
      // 096 unless another block reaches further. At most 15 digits each keep the sum inside
      // qint64.
      end = std::max(end, match.captured(1).toLongLong() + match.captured(2).toLongLong());
    }
    if (end > MAX_INFLATED)
      return tooLarge();
    return size >= end || ended ? Extent{Extent::End, std::min(size, end)} : Extent{Extent::Need, end};
  }
  indigo_raw_header raw;
  if (size >= qint64(sizeof raw)) {
    std::memcpy(&raw, data, sizeof raw);
    // Bytes per pixel follow the RAW signature: 1 for 8-bit mono, 2 for 16-bit mono, 3 for 24-bit
    // RGB; any other signature is not taken as RAW.
    const int bytes = raw.signature == INDIGO_RAW_MONO8 ? 1 : raw.signature == INDIGO_RAW_MONO16 ? 2 : raw.signature == INDIGO_RAW_RGB24 ? 3 : 0;
    if (bytes) {
      // Computed in doubles so width × height cannot overflow; 4000 × 3000 at 16 bits gives the
      // header size plus 24 000 000 bytes.
      const double total = double(sizeof raw) + double(raw.width) * double(raw.height) * bytes;
      if (total > double(MAX_INFLATED))
        return tooLarge();
      const qint64 end = qint64(total);
      return size >= end || ended ? Extent{Extent::End, std::min(size, end)} : Extent{Extent::Need, end};
    }
  }
  return {Extent::Refused, 0, QStringLiteral("compressed data that is not a FITS, XISF or RAW image")};
}

// Inflates gzip or zlib data as far as the image inside declares; false (why set when the
// header refused it) when it is no image, too large, or broken.
bool inflateGzip(const QByteArray &bytes, QByteArray &out, QString &why) {
  // Inflates in rounds. Each round fills the output up to want, and imageExtent then says how far
  // the image reaches. want is raised to that length until the image ends, the stream ends or the
  // header is refused.
  const qint64 MAX_INFLATED = Image::largestImageBytes();
  z_stream stream{};
  // 15 window bits + 32: accept a gzip or zlib header.
  if (inflateInit2(&stream, 47) != Z_OK)
    return false;
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
  qint64 remainingIn = bytes.size();
  QByteArray result;
  // The first round inflates eight records, enough for a 288-card FITS primary header or an XISF
  // signature and length.
  qint64 produced = 0, want = FITS_BLOCK * 8;
  int status = Z_OK;
  bool ok = false;
  for (;;) {
    // Inflate up to want bytes, or to the end of the stream.
    if (result.size() < want)
      result.resize(qsizetype(want));
    while (status == Z_OK && produced < want) {
      // avail_in and avail_out are 32-bit, so each call gets at most 1 GiB of input and output
      // space.
      const uInt inChunk = uInt(std::min<qint64>(remainingIn, 1 << 30));
      const uInt outChunk = uInt(std::min<qint64>(want - produced, 1 << 30));
      stream.avail_in = inChunk;
      stream.next_out = reinterpret_cast<Bytef *>(result.data()) + produced;
      stream.avail_out = outChunk;
      status = inflate(&stream, Z_NO_FLUSH);
      remainingIn -= inChunk - stream.avail_in;
      produced += outChunk - stream.avail_out;
      // Output space left with Z_BUF_ERROR means the input is used up before the stream's end;
      // that status then ends the rounds as a failure.
      if (status == Z_BUF_ERROR && stream.avail_out != 0)
        break; // input ended before the stream did
      // With no output space left, Z_BUF_ERROR only means this round's window is full, so it
      // counts as progress.
      if (status == Z_BUF_ERROR)
        status = Z_OK;
    }
    if (status != Z_OK && status != Z_STREAM_END)
      break;
    const bool ended = status == Z_STREAM_END;
    const Extent extent = imageExtent(result.constData(), produced, ended);
    if (extent.kind == Extent::Refused) {
      why = QStringLiteral("Compressed image refused: ") + extent.why;
      break;
    }
    if (extent.kind == Extent::End) {
      // Bytes inflated past the image's end are cut off by the resize below.
      produced = extent.bytes;
      ok = true;
      break;
    }
    // Once the stream has ended, or the header asks for no more than is already here, another
    // round would inflate nothing new.
    if (ended || extent.bytes <= produced)
      break; // the stream ends before the image does
    // A Need reaches at most one record past the limit (the look-ahead after a unit ending exactly
    // there), so this cap keeps every request within it.
    want = std::min(extent.bytes, MAX_INFLATED + FITS_BLOCK);
  }
  inflateEnd(&stream);
  if (!ok)
    return false;
  result.resize(qsizetype(produced));
  out = std::move(result);
  return true;
}

// Debayering is on unless the autodebayer setting turns it off.
bool readAutodebayer() { return QSettings().value(QStringLiteral("autodebayer"), true).toBool(); }

// Header value of a colour-filter pattern: quotes and FITS padding removed.
int colorFilterCode(QString value, bool quoted) {
  // A FITS value carries single quotes and padding, so 'RGGB    ' gives RGGB; an unquoted XISF
  // value is only trimmed. Anything else, including other patterns, gives -1.
  if (quoted) {
    if (value.size() < 2 || !value.startsWith(u'\'') || !value.endsWith(u'\''))
      return -1;
    value = value.mid(1, value.size() - 2);
  }
  value = value.trimmed();
  if (value == u"RGGB") return COLOR_FILTER_RGGB;
  if (value == u"GBRG") return COLOR_FILTER_GBRG;
  if (value == u"GRBG") return COLOR_FILTER_GRBG;
  if (value == u"BGGR") return COLOR_FILTER_BGGR;
  return -1;
}

// Packs four characters first character lowest, so "RAW1" puts 'R' in the low byte.
constexpr uint32_t fourCharacters(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
         uint32_t(uint8_t(text[3])) << 24;
}

// The palette's text colour; the palette may be read on the GUI thread only, so background
// statistics use the colour last seen there.
QColor histogramColour() {
  // Black until the palette has been read once on the GUI thread; the atomic lets worker threads
  // read it while the GUI thread updates it.
  static std::atomic<QRgb> last = qRgb(0, 0, 0);
  auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
  // Without a GUI application, or off its thread, the last colour seen is kept.
  if (application && QThread::currentThread() == application->thread())
    last = QGuiApplication::palette().color(QPalette::Text).rgba();
  return QColor::fromRgba(last.load());
}

} // namespace

qint64 Image::largestImageBytes() { return largestImage.load(); }

// Limits below 1024 bytes are raised to 1024.
void Image::setLargestImageBytes(qint64 bytes) { largestImage = std::max<qint64>(bytes, 1024); }

void Image::applyRetainedMemoryPreference() {
  const qint64 mebibytes = QSettings().value(QStringLiteral("retainedMemory"), 0).toLongLong();
  // A positive retainedMemory setting is in MiB, so 512 gives 536 870 912 bytes; 0 or a negative
  // value uses the rendering default.
  velmora::rendering::setRetainedMemoryLimit(mebibytes > 0 ? std::size_t(mebibytes) << 20
                                                           : velmora::rendering::defaultRetainedMemoryLimit());
}

int Image::histogramSampleStep() {
  // Read once per process, so a later change of histogramSample applies only in a new process; a
  // missing, non-numeric or non-positive value gives 4.
  static const int step = [] {
    bool ok = false;
    const int value = QSettings().value(QStringLiteral("histogramSample"), 4).toInt(&ok);
    return ok && value > 0 ? value : 4;
  }();
  return step;
}

Image::Image(const QByteArray &bytes, const QString &formatHint) {
  // Decoded frames then reuse already-mapped heap memory instead of faulting in fresh pages.
  velmora::rendering::retainFrameMemory();
  data = bytes;
  // 0x1F 0x8B is the gzip signature; zlib data without it is not inflated here.
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0x1F && uint8_t(bytes[1]) == 0x8B) {
    QByteArray inflated;
    QString refused;
    // A failed inflation without a reason falls back to decoding the bytes as they are; a refused
    // header ends construction with the refusal as error.
    if (inflateGzip(bytes, inflated, refused)) {
      data = std::move(inflated);
    } else if (!refused.isEmpty()) {
      error = refused;
      return;
    }
  }
  format = formatHint.toLower();
  DecodedImage decoded = decodeImageData(data, format);
  original = std::move(decoded.reps);
  properties = decoded.properties;
  error = decoded.error;
  // Without a representation, width, height and statistics keep their defaults and error says why.
  if (original.empty() || !original.front())
    return;
  originalImageRep = original.front();
  width = originalImageRep->pixelsWide;
  height = originalImageRep->pixelsHigh;
  size = qint64(width) * height;
  bitsPerPixel = originalImageRep->bitsPerPixel;
  properties = originalImageRep->exif;

  const bool autodebayer = readAutodebayer();
  takeReaderFields(autodebayer);
  // Each FITS extension becomes a child Image on the same data and format; the child constructor
  // neither debayers nor computes statistics.
  if (auto *fits = dynamic_cast<FITSImageRep *>(originalImageRep.get())) {
    for (const auto &unit : fits->extensions)
      extensions.push_back(std::shared_ptr<Image>(new Image(data, format, unit)));
  }
  // A colour filter reported by the decoder overrides any pattern taken from the header rows just
  // before.
  if (autodebayer && decoded.colorFilter != COLOR_FILTER_NONE) {
    _debayer = decoded.colorFilter;
    hasBayerpat = true;
  }
  // Computes the statistics and the cached picture now; later histogram calls return the cache.
  histogram();
}

// Wraps one FITS unit as an extension image; width, height and statistics are not set here.
Image::Image(const QByteArray &bytes, const QString &formatHint, std::shared_ptr<ImageRep> unit)
    : data(bytes), format(formatHint) {
  originalImageRep = std::move(unit);
  properties = originalImageRep->exif;
  takeReaderFields(false);
}

Image::~Image() = default;

// Header rows, tables and colour-filter patterns the FITS and XISF readers found.
void Image::takeReaderFields(bool autodebayer) {
  // A FITS unit with bufferSize 0 holds only the placeholder, so its representation is dropped and
  // the image counts as having no pixels, with the automatic white point and minimum set to 0.
  if (auto *fits = dynamic_cast<FITSImageRep *>(originalImageRep.get())) {
    name = fits->name;
    metadata = fits->metadata;
    tabledata = fits->tabledata;
    if (autodebayer)
      takeColorFilter(QStringLiteral("BAYERPAT"), true);
    if (fits->bufferSize == 0) {
      originalImageRep.reset();
      autoWhitePoint = 0;
      min = 0;
    }
  } else if (auto *xisf = dynamic_cast<XISFImageRep *>(originalImageRep.get())) {
    metadata = xisf->metadata;
    if (autodebayer)
      takeColorFilter(QStringLiteral("ColorFilterArray"), false);
  }
}

// The pattern named under `key` in the header rows; a later matching row wins.
void Image::takeColorFilter(const QString &key, bool quoted) {
  // Every matching row is tried, so with two BAYERPAT cards the last one with a known pattern
  // wins; a row with an unknown value leaves the earlier choice.
  for (const QStringList &row : metadata) {
    if (row.value(0) != key)
      continue;
    const int code = colorFilterCode(row.value(1), quoted);
    if (code >= 0) {
      _debayer = code;
      hasBayerpat = true;
    }
  }
}

QImage Image::histogram() {
  // A null picture means nothing was drawn yet; an image without usable pixels recomputes on every
  // call.
  if (!cachedHistogram.isNull())
    return cachedHistogram;
  computeStatistics();
  return cachedHistogram;
}

namespace {

// Statistics of part of the sampled pixels; parts merge in any order into the same result.
struct Tally {
  // bins holds 256 levels of samples scaled to 8 bits; total4 sums each of the four positions of a
  // 2 × 2 cell for white balance.
  std::array<uint64_t, 256> bins{};
  std::array<uint64_t, 4> total4{};
  uint64_t sum = 0;
  int min = 65535, max = 0;

  void merge(const Tally &other) {
    for (int i = 0; i < 256; ++i)
      bins[i] += other.bins[i];
    for (int i = 0; i < 4; ++i)
      total4[i] += other.total4[i];
    sum += other.sum;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
  }
};

// Counts into four histograms in turn: consecutive samples mostly fall into the same
// bin, and one histogram would make every increment wait for the previous one.
struct SplitBins {
  // Grey samples spread over the four tables by position in the cell; mosaic and colour counts
  // spread by cell or pixel index mod 4.
  uint64_t counts[4][256] = {};
  void addTo(std::array<uint64_t, 256> &bins) const {
    for (int i = 0; i < 256; ++i)
      bins[i] += counts[0][i] + counts[1][i] + counts[2][i] + counts[3][i];
  }
};

// Cells of 2 × 2 samples at every step-th cell of every step-th cell row, cell rows
// [rowBegin, rowEnd) of the sampled ones. Monochrome: each sample counts; a mosaic
// counts the cell mean four times and sums the cell positions for white balance.
template <typename T>
Tally tallyCells(const T *samples, qint64 width, int rowBegin, int rowEnd, qint64 step, bool mosaic) {
  // 16-bit samples are shifted right by 8 into 256 bins; 8-bit samples go in as they are.
  constexpr int shift = sizeof(T) == 2 ? 8 : 0;
  Tally tally;
  SplitBins split;
  int low = tally.min, high = tally.max;
  uint64_t sum = 0, t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  for (qint64 row = rowBegin; row < rowEnd; ++row) {
    // Sampled cell row r starts at image row 2 × r × step, so step 4 reads image rows 0–1, 8–9,
    // 16–17 and so on.
    const T *top = samples + 2 * row * step * width;
    const T *bottom = top + width;
    qint64 k = 0;
    // j counts cells along the row, so step 4 reads columns 0, 8, 16 and so on; the last column of
    // an odd width is never read.
    for (qint64 j = 0; j < width / 2; j += step, ++k) {
      const int a = top[2 * j], b = top[2 * j + 1], c = bottom[2 * j], d = bottom[2 * j + 1];
      sum += uint64_t(a + b + c + d);
      if (!mosaic) {
        low = std::min({low, a, b, c, d});
        high = std::max({high, a, b, c, d});
        ++split.counts[0][a >> shift];
        ++split.counts[1][b >> shift];
        ++split.counts[2][c >> shift];
        ++split.counts[3][d >> shift];
      } else {
        t0 += uint64_t(a >> shift);
        t1 += uint64_t(b >> shift);
        t2 += uint64_t(c >> shift);
        t3 += uint64_t(d >> shift);
        // A mosaic cell adds its mean four times, once per sample it stands for, so bin totals
        // still count samples; min and max are then of cell means.
        const int mean = (a + b + c + d) / 4;
        low = std::min(low, mean);
        high = std::max(high, mean);
        split.counts[k & 3][mean >> shift] += 4;
      }
    }
  }
  split.addTo(tally.bins);
  tally.total4 = {t0, t1, t2, t3};
  tally.sum = sum;
  tally.min = low;
  tally.max = high;
  return tally;
}

// Every step-th pixel's grey level (the mean of its three colour samples), pixels
// [begin, end) of the sampled ones.
template <typename T> Tally tallyPixels(const T *samples, int perPixel, qint64 step, qint64 begin, qint64 end) {
  // 16-bit grey levels are shifted into 256 bins as in tallyCells.
  constexpr int shift = sizeof(T) == 2 ? 8 : 0;
  Tally tally;
  SplitBins split;
  for (qint64 k = begin; k < end; ++k) {
    // Sampled pixel k is memory pixel k × step; only the first three samples of each pixel are
    // averaged.
    const T *pixel = samples + k * step * perPixel;
    const int grey = (int(pixel[0]) + int(pixel[1]) + int(pixel[2])) / 3;
    tally.min = std::min(tally.min, grey);
    tally.max = std::max(tally.max, grey);
    tally.sum += uint64_t(grey);
    ++split.counts[k & 3][grey >> shift];
  }
  split.addTo(tally.bins);
  return tally;
}

// Runs tallyOf(begin, end) over pieces of [0, count) on every core and merges the parts.
template <typename Function> Tally tallyInParallel(qint64 count, qint64 piece, Function tallyOf) {
  Tally total;
  // Count 1000 with piece 300 gives 4 pieces: [0,300), [300,600), [600,900) and [900,1000). Fewer
  // than two pieces run on the calling thread.
  const qint64 pieces = (count + piece - 1) / piece;
  if (pieces < 2 || pieces > INT_MAX)
    return tallyOf(qint64(0), count);
  std::mutex mutex;
  velmora::rendering::parallelRows(int(pieces), 1, [&](int first, int last) {
    // Each worker tallies its part without locking; only the merge takes the mutex, and merging
    // gives the same result in any order.
    const Tally part = tallyOf(qint64(first) * piece, std::min(count, qint64(last) * piece));
    std::lock_guard lock(mutex);
    total.merge(part);
  });
  return total;
}

} // namespace

// Samples the first representation every s-th row and column, then fills bins, min, max, average
// and quartiles, derives automatic black and white points and draws the histogram. It returns
// early with bins empty for more than one plane, no pixels, grey images under 2 × 2 or unsupported
// depths.
void Image::computeStatistics() {
  bins.fill(0);
  min = 65535;
  max = 0;
  uint64_t sum = 0;
  const qint64 s = histogramSampleStep();
  const ImageRep *rep = originalImageRep.get();
  if (!rep || rep->numberOfPlanes != 1 || !rep->hasPixels() || size == 0)
    return;
  const int samples = rep->samplesPerPixel;
  const bool sixteen = rep->bitsPerSample == 16;
  const uint8_t *pixels = rep->bitmapData();

  Tally tally;
  if (samples == 1 && (bitsPerPixel == 8 || bitsPerPixel == 16)) {
    if (height < 2 || width < 2)
      return;
    const bool mosaic = _debayer != COLOR_FILTER_NONE;
    // Cells are 2 × 2, so a 4000 × 3000 image with s 4 gives 375 sampled cell rows of 500 cells.
    const qint64 cellRows = (height / 2 + s - 1) / s;
    const qint64 cellsPerRow = (width / 2 + s - 1) / s;
    // With 500 cells per row a piece is 8 cell rows, about 4000 cells per task.
    const qint64 piece = std::max<qint64>(1, 4096 / cellsPerRow); // a few thousand cells
    tally = tallyInParallel(cellRows, piece, [&](qint64 begin, qint64 end) {
      return sixteen ? tallyCells(reinterpret_cast<const uint16_t *>(pixels), width, int(begin), int(end), s, mosaic)
                     : tallyCells(pixels, width, int(begin), int(end), s, mosaic);
    });
    total4 = tally.total4;
  } else if ((samples == 3 || samples == 4) &&
             (bitsPerPixel == 24 || bitsPerPixel == 32 || bitsPerPixel == 48 || bitsPerPixel == 64)) {
    // Colour images take every s²-th pixel in memory order; with s 4 that is every 16th pixel, 750
    // 000 of a 12-megapixel frame.
    const qint64 count = size / s / s;
    tally = tallyInParallel(count, qint64(1) << 14, [&](qint64 begin, qint64 end) {
      return sixteen ? tallyPixels(reinterpret_cast<const uint16_t *>(pixels), samples, s * s, begin, end)
                     : tallyPixels(pixels, samples, s * s, begin, end);
    });
    isColour = true;
  } else {
    return;
  }
  bins = tally.bins;
  sum = tally.sum;
  min = tally.min;
  max = tally.max;

  // L estimates the number of tallied samples as size / s² and serves as the total for the
  // average, quartiles and clip points.
  const uint64_t L = uint64_t(size / s / s);
  if (sum == 0 || L == 0)
    return;
  // The average is in sample units (0..255 or 0..65535), not in bins.
  average = int(sum / L);

  // Quartiles from the cumulative count; a threshold never met keeps the earlier values.
  const uint64_t thresholds[3] = {L >> 2, L >> 1, (L >> 2) + (L >> 1)};
  // Quartiles are the bins where the running total first reaches L/4, L/2 and 3L/4, times 256 for
  // 16-bit data; with L 1000 the median is the first bin reaching 500.
  int *targets[3] = {&q1, &median, &q3};
  uint64_t cumulative = bins[0];
  int bin = 0;
  for (int t = 0; t < 3; ++t) {
    while (cumulative < thresholds[t] && bin < 255)
      cumulative += bins[++bin];
    if (cumulative < thresholds[t])
      break;
    *targets[t] = sixteen ? bin * 256 : bin;
  }

  // Automatic points: skip the darkest 0.4 % and the brightest 0.2 % of the samples.
  const uint64_t blackThreshold = uint64_t(std::floor(0.004 * double(L)));
  // With L 1 000 000, black is the first bin whose running total passes 4000, and white is the
  // first bin from the top passing 2000.
  const uint64_t whiteThreshold = uint64_t(std::floor(0.002 * double(L)));
  int black = 0, white = 255;
  cumulative = 0;
  for (int i = 0; i < 256; ++i) {
    cumulative += bins[i];
    if (cumulative > blackThreshold) {
      black = i;
      break;
    }
  }
  cumulative = 0;
  for (int i = 255; i >= 0; --i) {
    cumulative += bins[i];
    if (cumulative > whiteThreshold) {
      white = i;
      break;
    }
  }
  // Black and white within three bins of each other are moved two bins apart on each side, turning
  // at the ends: black 100 with white 101 becomes 98 and 103, and black 0 with white 1 becomes 0
  // and 5.
  if (white - black <= 3 && black - white <= 3) {
    if (black < 2)
      white += 2;
    else
      black -= 2;
    if (white > 253)
      black -= 2;
    else
      white += 2;
  }
  if (sixteen) {
    autoBlackPoint = black * 256;
    autoWhitePoint = white * 256;
    // Both manual points are set to the top of the range, 65535 or 255.
    _blackPoint = _whitePoint = 65535;
  } else {
    autoBlackPoint = black;
    autoWhitePoint = white;
    _blackPoint = _whitePoint = 255;
  }
  drawHistogram();
}

void Image::drawHistogram() {
  const uint64_t largest = *std::max_element(bins.begin(), bins.end());
  // Heights are logarithmic: log(count + 1) / k + 1 keeps the fullest bin just under the 128-row
  // top and an empty bin 1 pixel tall; the +1 keeps k above 0 even when every bin is empty.
  const double k = (std::log(double(largest) + 1) + 1) / 127;
  QPainterPath outline;
  outline.moveTo(0, 128);
  for (int j = 0; j < 256; ++j)
    outline.lineTo(j, 128 - (std::log(double(bins[j]) + 1) / k + 1));
  outline.lineTo(255, 128);
  outline.closeSubpath();
  QImage picture(256, 128, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // Filled with the palette's text colour, or the one last seen on the GUI thread.
  painter.fillPath(outline, histogramColour());
  painter.end();
  cachedHistogram = picture;
}

// Averages other into this image as frame n + 1 of a running mean, new = (n × old + other) / (n +
// 1); n 3, old 100 and other 200 give 125. A different geometry or depth returns with nothing
// changed, while an image without pixels only advances stackCount.
void Image::stack(const Image &other) {
  const int n = stackCount;
  ImageRep *mine = originalImageRep.get();
  const ImageRep *theirs = other.originalImageRep.get();
  if (mine && theirs && mine->hasPixels() && theirs->hasPixels()) {
    if (theirs->pixelsWide != width || theirs->pixelsHigh != height || theirs->bitsPerPixel != bitsPerPixel ||
        theirs->bitsPerSample != mine->bitsPerSample || mine->pixelsWide != width || mine->pixelsHigh != height)
      return; // another geometry: not a frame of this series
    // Samples per image: three per pixel at 24 or 48 bits, four at 32 or 64, one otherwise.
    const qint64 count = bitsPerPixel == 24 || bitsPerPixel == 48   ? size * 3
                         : bitsPerPixel == 32 || bitsPerPixel == 64 ? size * 4
                                                                    : size;
    auto average = [&](auto *target, const auto *source, uint64_t limit) {
      parallelRange(count, [&](qint64 begin, qint64 end) {
        for (qint64 i = begin; i < end; ++i) {
          const uint64_t value = (uint64_t(n) * target[i] + source[i]) / uint64_t(n + 1);
          // The clamp to 255 or 65535 keeps the cast back to the sample type in range.
          target[i] = decltype(+target[i])(value > limit ? limit : value);
        }
      });
    };
    if (mine->bitsPerSample == 16)
      average(reinterpret_cast<uint16_t *>(mine->mutableBitmapData()),
              reinterpret_cast<const uint16_t *>(theirs->bitmapData()), 65535);
    else
      average(mine->mutableBitmapData(), theirs->bitmapData(), 255);
    // The next rendering reuses the display buffer: fresh memory costs more than the pass.
    cached = QImage();
  }
  stackCount = n + 1;
}

// Puts this image after an earlier stack of n frames (at least 1): each sample becomes (n ×
// earlier + this) / (n + 1), so n 4, earlier 100 and this 150 give 110. Mismatched geometry or
// missing pixels change nothing.
void Image::stackOn(const Image &earlier) {
  const uint64_t n = uint64_t(std::max(1, earlier.stackCount));
  ImageRep *mine = originalImageRep.get();
  const ImageRep *theirs = earlier.originalImageRep.get();
  if (!mine || !theirs || !mine->hasPixels() || !theirs->hasPixels() || earlier.width != width ||
      earlier.height != height || earlier.bitsPerPixel != bitsPerPixel || theirs->bitsPerSample != mine->bitsPerSample ||
      theirs->pixelsWide != mine->pixelsWide || theirs->pixelsHigh != mine->pixelsHigh)
    return;
  const qint64 count = bitsPerPixel == 24 || bitsPerPixel == 48   ? size * 3
                       : bitsPerPixel == 32 || bitsPerPixel == 64 ? size * 4
                                                                  : size;
  auto average = [&](auto *target, const auto *source, uint64_t limit) {
    parallelRange(count, [&](qint64 begin, qint64 end) {
      for (qint64 i = begin; i < end; ++i) {
        const uint64_t value = (n * source[i] + target[i]) / (n + 1);
        target[i] = decltype(+target[i])(value > limit ? limit : value);
      }
    });
  };
  if (mine->bitsPerSample == 16)
    average(reinterpret_cast<uint16_t *>(mine->mutableBitmapData()),
            reinterpret_cast<const uint16_t *>(theirs->bitmapData()), 65535);
  else
    average(mine->mutableBitmapData(), theirs->bitmapData(), 255);
  // Both the display image and the histogram picture are dropped, so they are rebuilt from the new
  // pixels.
  cached = QImage();
  cachedHistogram = QImage();
  // The earlier count is taken with its floor of 1, so stacking on a single unstacked frame gives
  // 2.
  stackCount = int(n) + 1;
}

std::optional<PixelValue> Image::pixelValue(double x, double y) const {
  const ImageRep *rep = originalImageRep.get();
  if (!rep || !rep->hasPixels() || size == 0)
    return std::nullopt;
  // y is measured from the bottom edge: in a 100-row image y 99.5 truncates to 99, giving row 1.
  const qint64 column = qint64(x), row = height - qint64(y);
  // x is tested before truncation, so -0.5 is refused rather than becoming column 0; NaN
  // coordinates are refused as well.
  if (x < 0 || column >= width || row < 0 || row >= height || std::isnan(x) || std::isnan(y))
    return std::nullopt;
  const qint64 index = row * width + column;
  PixelValue result;
  const uint8_t *bytes = rep->bitmapData();
  const auto *words = reinterpret_cast<const uint16_t *>(bytes);
  auto rgb = [&](auto *typed, qint64 first) {
    result.samples = 3;
    for (int i = 0; i < 3; ++i)
      result.value[i] = typed[first + i];
  };
  // With alpha first, the colour samples of a 4-sample pixel start one sample later.
  const int skip = rep->alphaFirst ? 1 : 0;
  switch (bitsPerPixel) {
  case 8: result.value[0] = result.grey = bytes[index]; break;
  // 16-bit grey keeps the raw value and a grey level scaled to 0..255.
  case 16: result.value[0] = words[index]; result.grey = words[index] >> 8; break;
  case 24: rgb(bytes, index * 3); break;
  case 32: rgb(bytes, index * 4 + skip); break;
  case 48: rgb(words, index * 3); break;
  case 64: rgb(words, index * 4 + skip); break;
  default: return std::nullopt;
  }
  const int total = result.value[0] + result.value[1] + result.value[2];
  // Grey is the mean of the three samples, scaled to 0..255 for 48 bits; for 64 bits it stays in
  // 16-bit units.
  if (bitsPerPixel == 24 || bitsPerPixel == 32)
    result.grey = int(double(total) / 3.0);
  else if (bitsPerPixel == 48)
    result.grey = total / 3 / 256;
  else if (bitsPerPixel == 64)
    result.grey = total / 3;
  return result;
}

// Four-character RAW type codes for the INDIGO analysis routines; 0 means no pixels or a depth
// without a code, such as 64 bits.
uint32_t Image::rawType() const {
  const ImageRep *rep = originalImageRep.get();
  if (!rep || !rep->hasPixels())
    return 0;
  switch (bitsPerPixel) {
  case 8: return fourCharacters("RAW1");
  case 16: return fourCharacters("RAW2");
  case 24: return fourCharacters("RAW3");
  case 32: return rep->alphaFirst ? fourCharacters("BGR6") : fourCharacters("RGB6");
  case 48: return fourCharacters("RAW6");
  default: return 0;
  }
}

std::optional<QPointF> Image::frameDigest(double x, double y) const {
  const uint32_t type = rawType();
  if (!type || width == 0 || height == 0)
    return std::nullopt;
  // INDIGO counts rows from the top, so y is flipped going in; the digest routine moves column and
  // row in place, and the result is flipped back.
  double column = x, row = height - y;
  indigo_frame_digest digest{};
  if (indigo_selection_frame_digest(indigo_raw_type(type), originalImageRep->bitmapData(), &column, &row, 10, width,
                                    height, &digest) != INDIGO_OK)
    return std::nullopt;
  return QPointF(column, height - row);
}

std::optional<StarProfile> Image::starProfile(double x, double y) const {
  const uint32_t type = rawType();
  if (!type || width == 0 || height == 0)
    return std::nullopt;
  StarProfile profile;
  // The profile is taken around x and the flipped y; FWHM, HFD and peak are returned only when the
  // routine reports INDIGO_OK.
  if (indigo_selection_psf(indigo_raw_type(type), originalImageRep->bitmapData(), x, height - y, 4, width, height,
                           &profile.fwhm, &profile.hfd, &profile.peak) != INDIGO_OK)
    return std::nullopt;
  return profile;
}
