// libFuzzer entry: the stream parser under small bounds, fed in two pieces so that
// state carried between pieces is exercised too.
#include "XmlStream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  velmora::net::XmlStreamLimits limits;
  limits.blobBytes = 4096;
  limits.messageBytes = 1 << 16;
  limits.tagBytes = 1 << 14;
  limits.items = 64;
  std::size_t messages = 0;
  velmora::net::XmlStreamParser parser([&](velmora::net::WireMessage &m) { messages += m.items.size() + 1; }, limits);
  const std::size_t split = size ? data[0] % (size + 1) : 0;
  const char *text = reinterpret_cast<const char *>(data);
  if (parser.feed(text, split))
    parser.feed(text + split, size - split);
  return 0;
}
