/*
 * Turns a body's configuration entries, given as plain data, into the items and numbers the DSLR
 * properties use. items_of gives every choice a printable, unique, length-capped item name plus a
 * label. current_item and choice_of_item rebuild that same list and map between a choice text and
 * its item by position, so both directions agree while the entry's choices stay the same.
 * shutter_seconds and battery_percent parse vendor texts into numbers, picture_rank orders the
 * files of one exposure, and unique_name numbers repeated device names.
 */
#include "camera_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include "indigo/indigo_bus.h"

namespace velmora::ptp {

namespace {

std::string lower(std::string s) {
  // Each byte goes through unsigned char first, because std::tolower is undefined for negative
  // values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// A plain decimal number filling the whole text ("30", "2.5", ".3"); false otherwise.
bool number(const std::string &s, double &out) {
  // Texts over 32 characters are refused before parsing. Only digits and at most one dot pass, so
  // signs, exponents and spaces fail; "1." reads as 1, while "." fails for want of a digit.
  if (s.empty() || s.size() > 32) return false;
  bool digit = false, dot = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
    else if (c == '.' && !dot) dot = true;
    else return false;
  }
  if (!digit) return false;
  out = std::strtod(s.c_str(), nullptr);
  return std::isfinite(out);
}

// Protocol item names: printable, at most what a name holds, unique within the property.
std::string item_name(const std::string &text, std::set<std::string> &used) {
  std::string name;
  for (unsigned char c : text) {
    // The name is cut 8 characters short of INDIGO_NAME_SIZE, so the "#n" suffix added below still
    // fits.
    if (name.size() >= INDIGO_NAME_SIZE - 8) break;
    // Control characters and DEL become '_'; bytes of 128 and above are kept as they are.
    name += c < 32 || c == 127 ? '_' : char(c);
  }
  if (name.empty()) name = "_";
  std::string unique = name;
  // A repeated choice text is numbered from 2: two choices both reading "Auto" become the items
  // "Auto" and "Auto#2".
  for (int n = 2; used.count(unique); ++n) unique = name + "#" + std::to_string(n);
  used.insert(unique);
  return unique;
}

std::string label_of(const std::string &text, bool shutter) {
  // A shutter text that shutter_seconds reads as 0 but that is not the word bulb or time is
  // labelled "Bulb". For example "999999" is more than a day, so it reads as 0. "Bulb" and "Time"
  // keep the body's own text.
  if (shutter && shutter_seconds(text) == 0) {
    const std::string t = lower(trim(text));
    if (t != "bulb" && t != "time") return "Bulb";
  }
  // The label is cut one short of INDIGO_VALUE_SIZE, and control characters become spaces.
  std::string label = text.substr(0, INDIGO_VALUE_SIZE - 1);
  for (char &c : label)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return label;
}

} // namespace

const std::vector<SettingSource> &setting_sources() {
  // This is a function-local static, built once on first use and shared after that. The order
  // within each list is the order of preference entry_for walks.
  static const std::vector<SettingSource> sources = {
      {"DSLR_PROGRAM", {"expprogram", "autoexposuremode", "autoexposuremodedial"}},
      {"DSLR_SHUTTER", {"shutterspeed", "shutterspeed2"}},
      {"DSLR_APERTURE", {"aperture", "f-number"}},
      {"DSLR_ISO", {"iso", "isospeed"}},
      {"DSLR_COMPRESSION", {"imageformat", "imagequality"}},
      {"DSLR_WHITE_BALANCE", {"whitebalance"}},
      {"DSLR_EXPOSURE_COMPENSATION", {"exposurecompensation"}},
      {"DSLR_CAPTURE_MODE", {"capturemode", "drivemode", "stillcapturemode"}},
  };
  return sources;
}

std::vector<device::Choice> items_of(const ConfigEntry &entry, bool shutter) {
  std::vector<device::Choice> out;
  std::set<std::string> used;
  // Item i stands for choice i; the callers below rely on this alignment.
  for (const std::string &c : entry.choices) out.push_back({item_name(c, used), label_of(c, shutter)});
  return out;
}

std::string current_item(const ConfigEntry &entry, bool shutter) {
  auto items = items_of(entry, shutter);
  // The items are rebuilt so that index i still names choice i. The first choice equal to the
  // value wins, so with duplicate choices the current item is the unsuffixed one.
  for (size_t i = 0; i < entry.choices.size(); ++i)
    if (entry.choices[i] == entry.value) return items[i].name;
  return {};
}

std::string choice_of_item(const ConfigEntry &entry, const std::string &item, bool shutter) {
  auto items = items_of(entry, shutter);
  // This is the reverse lookup, matched on the unique item name: "Auto#2" gives back the second
  // "Auto" choice text.
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].name == item) return entry.choices[i];
  return {};
}

double shutter_seconds(const std::string &text) {
  std::string t = lower(trim(text));
  // The single letters "b" and "t" count as bulb and time as well.
  if (t == "bulb" || t == "time" || t == "b" || t == "t") return 0;
  // A trailing "s" is dropped only after a digit ("1.0000s" becomes "1.0000"), and a trailing
  // "sec" is dropped with the spaces before it ("30 sec" becomes "30").
  if (t.size() > 1 && t.back() == 's' && std::isdigit(static_cast<unsigned char>(t[t.size() - 2]))) t.pop_back();  // "1.0000s"
  else if (t.size() > 3 && t.compare(t.size() - 3, 3, "sec") == 0) t = trim(t.substr(0, t.size() - 3));
  double v = 0;
  if (auto slash = t.find('/'); slash != std::string::npos) {
    double num = 0, den = 0;
    // "1/4000" gives 0.00025. A zero or unreadable denominator makes the text no speed at all.
    if (!number(t.substr(0, slash), num) || !number(t.substr(slash + 1), den) || den <= 0) return -1;
    v = num / den;
  } else if (auto quote = t.find('"'); quote != std::string::npos) {
    // 30" is thirty seconds, 0"3 three tenths.
    double whole = 0, part = 0;
    const std::string a = t.substr(0, quote), b = t.substr(quote + 1);
    // For 0"3 the whole part is 0 and ".3" gives 0.3, so the speed is 0.3 s; 30" has an empty tail
    // and gives 30.
    if (!number(a, whole) || (!b.empty() && !number("." + b, part))) return -1;
    v = whole + part;
  } else if (!number(t, v)) {
    return -1;
  }
  // Bodies and libgphoto2 show bulb as an all-ones value (some 119 hours); no shutter lasts a day.
  if (v >= 86400) return 0;
  // A speed of zero, such as "0", is not a valid speed, so it returns -1 rather than 0, which
  // would mean bulb.
  return v > 0 ? v : -1;
}

double battery_percent(const std::string &text) {
  const std::string t = lower(trim(text));
  if (t.empty()) return -1;
  // Word levels map to fixed steps: full or high 100, half, normal or medium 50, low 25, empty or
  // exhausted 0.
  if (t == "full" || t == "high") return 100;
  if (t == "normal" || t == "half" || t == "medium") return 50;
  if (t == "low") return 25;
  if (t == "empty" || t == "exhausted") return 0;
  std::string digits = t;
  // One trailing '%' is dropped: "80%" gives 80. Numbers outside 0 to 100 are clamped, so "150"
  // gives 100.
  if (!digits.empty() && digits.back() == '%') digits.pop_back();
  double v = 0;
  if (!number(trim(digits), v)) return -1;
  return std::clamp(v, 0.0, 100.0);
}

int picture_rank(const std::string &file_name) {
  // The extension after the last dot is compared in lower case: "IMG_1.CR2" ranks 2, "IMG_1.jpeg"
  // ranks 1, and a name with no dot ranks 0.
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos) return 0;
  static const std::set<std::string> raw = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf",
                                            "rw2", "pef", "dng", "3fr", "iiq", "erf", "kdc", "mrw", "x3f", "srw"};
  const std::string ext = lower(file_name.substr(dot + 1));
  if (raw.count(ext)) return 2;
  if (ext == "jpg" || ext == "jpeg") return 1;
  return 0;
}

std::string unique_name(const std::string &model, const std::function<bool(const std::string &)> &taken) {
  // An empty model becomes "Camera". A long model is cut to leave room for the " #n" suffix.
  std::string base = model.empty() ? "Camera" : model.substr(0, INDIGO_NAME_SIZE - 8);
  if (!taken(base)) return base;
  // This counts up until taken says no: if "M1" exists, "M1 #2" is tried next, then "M1 #3".
  for (int n = 2;; ++n) {
    std::string name = base + " #" + std::to_string(n);
    if (!taken(name)) return name;
  }
}

} // namespace velmora::ptp
