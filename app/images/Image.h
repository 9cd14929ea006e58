#pragma once
#include "ColorFilter.h"
#include "ImageRep.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>


// Value under a point: one sample or (r, g, b), and its grey level.
struct PixelValue {
  int samples = 1; // 1 or 3
  std::array<int, 3> value{};
  int grey = 0;
};

struct StarProfile {
  double fwhm = 0;
  double hfd = 0;
  double peak = 0;
};

// The application's in-memory image: decodes bytes (plain or gzip; INDIGO RAW, FITS, XISF,
// JPEG/PNG/TIFF, camera raw), keeps the bitmap untouched, holds sampled statistics and the
// display range, and answers the pixel queries of the analysis tools. Construction never
// fails: undecodable bytes give an image with size 0. Not thread-safe: one thread at a time.
// Display ranges and statistics are in sample units (0…255 or 0…65535).
class Image {
public:
  // `format` is the file extension with its dot, or a BLOB's format (".fits", ".raw", ".nef").
  Image(const QByteArray &bytes, const QString &formatHint);
  ~Image();
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // Statistics, automatic points and total4 on first use; the 256 × 128 histogram picture,
  // or a null image when there are no statistics. Clear `cachedHistogram` to recompute.
  QImage histogram();
  // The 8-bit RGB display picture (rendering); calls histogram() first. Null when none.
  QImage displayImage();
  // Averages another frame of the same geometry into this one (running mean).
  void stack(const Image &other);
  // The other way round: this new frame becomes the running mean of `earlier` (a stack of
  // earlier.stackCount frames) and itself. Only this image is written; `earlier` may be on
  // screen meanwhile. Another geometry leaves this frame as it is, a stack of one.
  void stackOn(const Image &earlier);
  // x, y with the origin at the lower-left corner; nullopt outside or without a bitmap.
  std::optional<PixelValue> pixelValue(double x, double y) const;
  // Centroid of the star around (x, y); nullopt when the platform helper fails.
  std::optional<QPointF> frameDigest(double x, double y) const;
  // FWHM and HFD (pixels) and peak (sample units) of the star at (x, y).
  std::optional<StarProfile> starProfile(double x, double y) const;
  // Raw-type code of the bitmap for the platform's star helpers; 0 when unsupported.
  uint32_t rawType() const;

  // The 256 bin counts behind the histogram picture (valid after histogram()).
  const std::array<uint64_t, 256> &histogramBins() const { return bins; }

  int autoBlackPoint = 0;
  int autoWhitePoint = 65535;
  int bitsPerPixel = 0;
  int width = 0;
  int height = 0;
  int min = 65535;
  int max = 0;
  int average = 0;
  int median = 0;
  int q1 = 0;
  int q3 = 0;
  QByteArray data;                                     // the input bytes after gunzip
  std::vector<std::shared_ptr<ImageRep>> original;     // what the decoder produced
  QImage cachedHistogram;                              // null: not computed
  std::vector<std::shared_ptr<Image>> extensions;      // further FITS units, headers only
  QString name;                                        // FITS EXTNAME as stored; null: none
  HeaderRows tabledata;                                // FITS table; empty: none
  bool isColour = false;
  bool hasBayerpat = false;
  QString format;                                      // lower-cased hint
  QString error;                                       // why the bytes were refused; empty: none given
  QVariantMap properties;                              // metadata dictionary; empty: none
  HeaderRows metadata;                                 // FITS/XISF header rows; empty: none
  qint64 size = 0;                                     // width × height
  std::shared_ptr<ImageRep> originalImageRep;          // the bitmap every analysis reads

  // Display picture (rendering): `cached` wraps `cachedImageRep`, an 8-bit RGB bitmap over
  // `cachedBitmapData` (size × 3 bytes, allocated once per image and reused).
  QImage cached;
  QImage cachedImageRep;
  uint8_t *cachedPlanes[1] = {nullptr};
  std::shared_ptr<uint8_t[]> cachedBitmapData; // shared with the pictures handed out

  int stackCount = 1;
  int _debayer = COLOR_FILTER_NONE;
  bool _awb = false;
  std::array<uint64_t, 4> total4{};  // sums per 2 × 2 cell position (white-balance input)
  float redCoef = 1.0f;
  float blueCoef = 1.0f;
  int _blackPoint = 0;
  int _whitePoint = 65535;
  // No GPU on this platform: the processor path renders; kept so the model is complete.
  void *metalBitmapData = nullptr;
  void *metalCachedBitmapData = nullptr;

  // The largest image the application takes in, in bytes: what gzip inflation may produce and
  // what is fetched for a BLOB by URL. 2 GiB by default (a 1-gigapixel 16-bit frame, as large as
  // the readers' own bound and the platform decoder's allocation limit); lowered on machines
  // with little memory, and by tests.
  static qint64 largestImageBytes();
  static void setLargestImageBytes(qint64 bytes);

  // "retainedMemory" (MiB; absent or 0: the machine's default): the released frame and heap
  // memory the process keeps for the next frames. Applied at launch and when the sheet is applied.
  static void applyRetainedMemoryPreference();

  // Preferences, read as the model requires: "histogramSample" once per process,
  // "autodebayer" at each construction.
  static int histogramSampleStep();
  // The GPU device rendering runs on, for the start line: always empty here, as these
  // systems have no compute device; "useGPU" stays a stored preference only.
  static QString gpuDeviceName();

private:
  // An extension unit: shares data and format, carries headers and tables only.
  Image(const QByteArray &bytes, const QString &formatHint, std::shared_ptr<ImageRep> unit);
  void takeReaderFields(bool autodebayer);
  void takeColorFilter(const QString &key, bool quoted);
  void computeStatistics();
  void drawHistogram();
  // Recomputes redCoef and blueCoef from total4 before each colour reconstruction
  // (defined with displayImage in ImageDisplay.cpp).
  void updateWhiteBalance();

  std::array<uint64_t, 256> bins{};
};
