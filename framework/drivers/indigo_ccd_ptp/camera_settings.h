#pragma once
// How a real body's configuration (as libgphoto2 names and labels it) becomes the DSLR_*
// properties: which entry feeds which property, the items offered with the body's own labels,
// and the few values read as numbers (shutter seconds, battery level). Plain data in and out,
// so the rules are tested and fuzzed without a camera.

#include <functional>
#include <string>
#include <vector>

#include "indigo/device/still_camera.h"

namespace velmora::ptp {

// One leaf of a body's configuration.
struct ConfigEntry {
  enum class Kind { Choice, Text, Toggle, Range, Other };
  std::string name;   // "shutterspeed"
  std::string label;  // "Shutter Speed"
  Kind kind = Kind::Other;
  std::string value;  // the current value as text
  std::vector<std::string> choices;
  bool read_only = false;
};

// The entries that may feed a DSLR property, most specific first; the first the body has wins.
struct SettingSource {
  const char *property;
  std::vector<const char *> entries;
};
const std::vector<SettingSource> &setting_sources();

// The items of a property fed by a choice entry. Item names are the choice texts made fit for
// the protocol (unique, printable, short enough); labels are the body's texts. A shutter's
// bulb value is labelled "Bulb" whatever form the body gives it.
std::vector<device::Choice> items_of(const ConfigEntry &entry, bool shutter);
// The item standing for the entry's current value, or "" when it is none of the choices.
std::string current_item(const ConfigEntry &entry, bool shutter);
// The body's choice text for an item name, or "" when the item is not offered.
std::string choice_of_item(const ConfigEntry &entry, const std::string &item, bool shutter);

// Seconds a shutter text stands for ("1/4000", "30", "2.5", "1.0000s", "30\"", "0\"3"); 0 for
// bulb or time ("Bulb", "Time", a vendor's all-ones value); below 0 when it is not a speed.
double shutter_seconds(const std::string &text);
// Battery level in percent from "80%", "100", "Full", "Low" …; below 0 when unknown.
double battery_percent(const std::string &text);
// 2 for a camera raw file, 1 for JPEG, 0 for anything else (movies, sidecars): which of the
// files one exposure made is delivered.
int picture_rank(const std::string &file_name);
// The model name, or the model with " #2", " #3" … when a device of that name exists already.
std::string unique_name(const std::string &model, const std::function<bool(const std::string &)> &taken);

} // namespace velmora::ptp
