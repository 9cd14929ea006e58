#include "Image.h"

Image::Image(const QByteArray &bytes, const QString &formatHint) : data(bytes), format(formatHint.toLower()) {
  cachedPlanes[0] = nullptr;
}

Image::~Image() = default;

int Image::histogramSampleStep() { return 4; }
QImage Image::histogram() { return cachedHistogram; }
void Image::stack(const Image &) { ++stackCount; }
std::optional<PixelValue> Image::pixelValue(double, double) const { return std::nullopt; }
std::optional<QPointF> Image::frameDigest(double, double) const { return std::nullopt; }
std::optional<StarProfile> Image::starProfile(double, double) const { return std::nullopt; }
uint32_t Image::rawType() const { return 0; }
