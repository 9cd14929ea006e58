// The display picture of an Image, on top of the rendering kernels. No GPU exists on
// this platform, so the processor path renders whatever "useGPU" says.
#include "Image.h"

#include "rendering/FrameMemory.h"
#include "rendering/RenderKernels.h"

#include <QSettings>

#include <cstring>

using namespace velmora::rendering;

namespace {

bool supportedDepth(int bitsPerPixel) {
  switch (bitsPerPixel) {
  case 8: case 16: case 24: case 32: case 48: case 64:
    return true;
  default:
    return false;
  }
}

// Keeps the display buffer alive for as long as any copy of the picture exists.
void releaseBuffer(void *holder) { delete static_cast<std::shared_ptr<uint8_t[]> *>(holder); }

} // namespace

QString Image::gpuDeviceName() { return {}; }

void Image::updateWhiteBalance() {
  WhiteBalance balance = whiteBalanceFromTotals(total4.data(), _debayer, _awb);
  redCoef = balance.redCoef;
  blueCoef = balance.blueCoef;
}

QImage Image::displayImage() {
  if (!cached.isNull())
    return cached;
  if (size == 0 || bitsPerPixel == 0)
    return {};
  histogram();
  const ImageRep *bitmap = originalImageRep.get();
  if (!bitmap || !bitmap->hasPixels() || !supportedDepth(bitsPerPixel) || bitmap->bitsPerPixel != bitsPerPixel ||
      bitmap->pixelsWide != width || bitmap->pixelsHigh != height)
    return {};
  const std::size_t bytes = displayBufferSize(width, height);
  if (!cachedBitmapData || cachedImageRep.width() != width || cachedImageRep.height() != height) {
    // Frame memory: a released picture's pages serve the next frame of this size.
    cachedBitmapData = allocateFrameBuffer(bytes);
    cachedImageRep = QImage(cachedBitmapData.get(), width, height, qsizetype(width) * 3, QImage::Format_RGB888,
                            releaseBuffer, new std::shared_ptr<uint8_t[]>(cachedBitmapData));
  }
  cachedPlanes[0] = cachedBitmapData.get();

  RenderInput input;
  input.samples = bitmap->bitmapData();
  input.width = width;
  input.height = height;
  input.bitsPerPixel = bitsPerPixel;
  input.alphaFirst = bitmap->alphaFirst;
  input.blackPoint = _blackPoint;
  input.whitePoint = _whitePoint;
  input.highlightOverexposure = QSettings().value("highlightOverexposure", true).toBool();
  if (bitsPerPixel <= 16 && _debayer != COLOR_FILTER_NONE) {
    updateWhiteBalance();
    input.debayerCode = _debayer;
    input.redCoef = redCoef;
    input.blueCoef = blueCoef;
  }

  // Samples that point into the input bytes may sit at an odd address; 16-bit
  // samples are read from an aligned copy then.
  std::unique_ptr<uint16_t[]> aligned;
  if (bitmap->bitsPerSample == 16 && reinterpret_cast<std::uintptr_t>(input.samples) % alignof(uint16_t) != 0) {
    aligned.reset(new uint16_t[bitmap->byteCount() / 2]);
    std::memcpy(aligned.get(), input.samples, bitmap->byteCount());
    input.samples = aligned.get();
  }
  if (!renderBitmap(input, cachedBitmapData.get()))
    return {};
  // A client may hold the previous picture; rendering wrote into the shared buffer, so
  // the picture handed out is the same object with its contents refreshed.
  cached = cachedImageRep;
  return cached;
}
