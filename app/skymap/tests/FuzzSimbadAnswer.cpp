// libFuzzer entry: any bytes as a SIMBAD script answer, and as the text a user searches for.
#include "ObjectSearch.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
  for (const MapEntry &entry : parseSimbadAnswer(bytes)) {
    // Only named blocks become objects, and no unreadable number reaches a coordinate.
    if (entry.name.isEmpty() || !std::isfinite(entry.ra) || !std::isfinite(entry.dec))
      __builtin_trap();
  }
  const QString text = QString::fromUtf8(bytes);
  if (searchesSimbad(text)) {
    // The script travels as one query value: nothing in it may end or add a parameter.
    const QByteArray value = encodeQueryValue(simbadScript(text));
    if (value.contains('&') || value.contains('=') || value.contains('+') || value.contains(' '))
      __builtin_trap();
  }
  return 0;
}
