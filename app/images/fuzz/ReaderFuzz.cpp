// libFuzzer entry for one image reader (chosen at build time): any bytes must be read or
// declined without reading outside them; every sample of an accepted bitmap is touched.
#include "FITSImageRep.h"
#include "RawImageRep.h"
#include "XISFImageRep.h"

#include <cstddef>
#include <cstdint>

namespace {

volatile uint64_t sink;

void touch(const ImageRep &rep) {
  if (!rep.hasPixels())
    return;
  const uint8_t *pixels = rep.bitmapData();
  uint64_t sum = 0;
  for (qint64 i = 0; i < rep.byteCount(); ++i)
    sum += pixels[i];
  sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Over the fuzzer's own buffer, so any read past `size` is caught.
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
#if defined(FUZZ_RAW)
  if (auto rep = RawImageRep::read(bytes))
    touch(*rep);
#elif defined(FUZZ_FITS)
  if (auto rep = FITSImageRep::read(bytes)) {
    touch(*rep);
    for (const auto &unit : rep->extensions)
      touch(*unit);
  }
#elif defined(FUZZ_XISF)
  if (auto rep = XISFImageRep::read(bytes))
    touch(*rep);
#endif
  return 0;
}
