// What the driver reads from a camera or its user: the PTP/IP handshake answer, and the
// configuration texts libgphoto2 passes on from the body (choices, shutter and battery texts,
// addresses). Lines of the input become choices; the whole input is also one answer packet.
#include <cstddef>
#include <cstdint>
#include <string>

#include "camera_settings.h"
#include "ptpip_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velmora::ptp;
  (void)parse_handshake_answer(data, size);
  const std::string text(reinterpret_cast<const char *>(data), size);
  ConfigEntry entry{"shutterspeed", "Shutter Speed", ConfigEntry::Kind::Choice, {}, {}, false};
  size_t start = 0;
  while (start <= text.size() && entry.choices.size() < 256) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    entry.choices.push_back(text.substr(start, end - start));
    (void)shutter_seconds(entry.choices.back());
    (void)battery_percent(entry.choices.back());
    start = end + 1;
  }
  if (!entry.choices.empty()) entry.value = entry.choices.front();
  for (bool shutter : {true, false}) {
    auto items = items_of(entry, shutter);
    if (items.size() != entry.choices.size()) __builtin_trap();
    // Every offered item leads back to its own choice.
    for (size_t i = 0; i < items.size(); ++i)
      if (choice_of_item(entry, items[i].name, shutter) != entry.choices[i]) __builtin_trap();
    (void)current_item(entry, shutter);
  }
  std::vector<std::string> bad;
  (void)parse_address_list(text, bad);
  return 0;
}
