/*
 * Translates property and item names between INDI and INDIGO naming through one static table, and
 * reads and writes numbers the way peers write them. Each table row pairs a property's two names
 * with the pairs of its item names; lookups scan the rows linearly on the side given by the
 * caller. Item names are translated only within their property's row, so the same item name can
 * map differently in different properties. Number parsing accepts decimals or sexagesimal values;
 * formatting accepts a single restricted conversion and falls back to %g for anything else.
 */
#include "NameTable.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace velmora::net {
namespace {
struct ItemPair {
  const char *indi, *indigo; // a trailing '*' matches any suffix, carried over
};
// A row with no items translates only the property name; items missing from the list keep their
// names.
struct PropertyRow {
  const char *indi, *indigo;
  std::vector<ItemPair> items;
};

// Only EQUATORIAL_EOD_COORD (JNow) maps to the mount coordinates; J2000 EQUATORIAL_COORD
// keeps its INDI name so that a driver publishing both does not define one name twice.
const std::vector<PropertyRow> &rows() {
  // Built once on first use; the table is read-only afterwards. A wildcard pair must end in '*' on
  // both sides, because translateItem drops the last character of the target unconditionally.
  static const std::vector<PropertyRow> table = {
      {"CONNECTION", "CONNECTION", {{"CONNECT", "CONNECTED"}, {"DISCONNECT", "DISCONNECTED"}}},
      {"TIME_UTC", "UTC_TIME", {{"UTC", "TIME"}, {"OFFSET", "OFFSET"}}},
      {"GEOGRAPHIC_COORD", "GEOGRAPHIC_COORDINATES", {{"LAT", "LATITUDE"}, {"LONG", "LONGITUDE"}, {"ELEV", "ELEVATION"}}},
      {"SIMULATION", "SIMULATION", {{"ENABLE", "ENABLED"}, {"DISABLE", "DISABLED"}}},
      {"UPLOAD_MODE", "CCD_UPLOAD_MODE", {{"UPLOAD_CLIENT", "CLIENT"}, {"UPLOAD_LOCAL", "LOCAL"}, {"UPLOAD_BOTH", "BOTH"}}},
      {"UPLOAD_SETTINGS", "CCD_LOCAL_MODE", {{"UPLOAD_DIR", "DIR"}, {"UPLOAD_PREFIX", "PREFIX"}}},
      {"EQUATORIAL_EOD_COORD", "MOUNT_EQUATORIAL_COORDINATES", {}},
      {"HORIZONTAL_COORD", "MOUNT_HORIZONTAL_COORDINATES", {}},
      {"ON_COORD_SET", "MOUNT_ON_COORDINATES_SET", {}},
      {"TELESCOPE_MOTION_NS", "MOUNT_MOTION_DEC", {{"MOTION_NORTH", "NORTH"}, {"MOTION_SOUTH", "SOUTH"}}},
      {"TELESCOPE_MOTION_WE", "MOUNT_MOTION_RA", {{"MOTION_WEST", "WEST"}, {"MOTION_EAST", "EAST"}}},
      {"TELESCOPE_TIMED_GUIDE_NS", "GUIDER_GUIDE_DEC", {{"TIMED_GUIDE_N", "NORTH"}, {"TIMED_GUIDE_S", "SOUTH"}}},
      {"TELESCOPE_TIMED_GUIDE_WE", "GUIDER_GUIDE_RA", {{"TIMED_GUIDE_W", "WEST"}, {"TIMED_GUIDE_E", "EAST"}}},
      {"TELESCOPE_SLEW_RATE", "MOUNT_SLEW_RATE",
       {{"SLEW_GUIDE", "GUIDE"}, {"SLEW_CENTERING", "CENTERING"}, {"SLEW_FIND", "FIND"}, {"SLEW_MAX", "MAX"}}},
      {"TELESCOPE_PARK", "MOUNT_PARK", {{"PARK", "PARKED"}, {"UNPARK", "UNPARKED"}}},
      {"TELESCOPE_PARK_POSITION", "MOUNT_PARK_POSITION", {{"PARK_RA", "HA"}, {"PARK_DEC", "DEC"}}},
      {"TELESCOPE_PARK_OPTION", "MOUNT_PARK_SET", {{"PARK_CURRENT", "CURRENT"}, {"PARK_DEFAULT", "DEFAULT"}}},
      {"TELESCOPE_ABORT_MOTION", "MOUNT_ABORT_MOTION", {}},
      {"TELESCOPE_TRACK_RATE", "MOUNT_TRACK_RATE",
       {{"TRACK_SIDEREAL", "SIDEREAL"}, {"TRACK_SOLAR", "SOLAR"}, {"TRACK_LUNAR", "LUNAR"}, {"TRACK_CUSTOM", "CUSTOM"}}},
      {"TELESCOPE_TRACK_STATE", "MOUNT_TRACKING", {{"TRACK_ON", "ON"}, {"TRACK_OFF", "OFF"}}},
      {"TELESCOPE_PIER_SIDE", "MOUNT_SIDE_OF_PIER", {{"PIER_EAST", "EAST"}, {"PIER_WEST", "WEST"}}},
      {"CCD_EXPOSURE", "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", "EXPOSURE"}}},
      {"CCD_ABORT_EXPOSURE", "CCD_ABORT_EXPOSURE", {{"ABORT", "ABORT_EXPOSURE"}}},
      {"CCD_FRAME", "CCD_FRAME", {{"X", "LEFT"}, {"Y", "TOP"}}},
      {"CCD_BINNING", "CCD_BIN", {{"HOR_BIN", "HORIZONTAL"}, {"VER_BIN", "VERTICAL"}}},
      {"CCD_TEMPERATURE", "CCD_TEMPERATURE", {{"CCD_TEMPERATURE_VALUE", "TEMPERATURE"}}},
      {"CCD_COOLER", "CCD_COOLER", {{"COOLER_ON", "ON"}, {"COOLER_OFF", "OFF"}}},
      {"CCD_COOLER_POWER", "CCD_COOLER_POWER", {{"CCD_COOLER_VALUE", "POWER"}}},
      {"CCD_FRAME_TYPE", "CCD_FRAME_TYPE",
       {{"FRAME_LIGHT", "LIGHT"}, {"FRAME_BIAS", "BIAS"}, {"FRAME_DARK", "DARK"}, {"FRAME_FLAT", "FLAT"}}},
      {"CCD_INFO", "CCD_INFO",
       {{"CCD_MAX_X", "WIDTH"},
        {"CCD_MAX_Y", "HEIGHT"},
        {"CCD_PIXEL_SIZE", "PIXEL_SIZE"},
        {"CCD_PIXEL_SIZE_X", "PIXEL_WIDTH"},
        {"CCD_PIXEL_SIZE_Y", "PIXEL_HEIGHT"},
        {"CCD_BITSPERPIXEL", "BITS_PER_PIXEL"}}},
      {"CCD1", "CCD_IMAGE", {{"CCD1", "IMAGE"}}},
      {"STREAMING_EXPOSURE", "CCD_STREAMING", {{"STREAMING_EXPOSURE_VALUE", "EXPOSURE"}}},
      {"FILTER_SLOT", "WHEEL_SLOT", {{"FILTER_SLOT_VALUE", "SLOT"}}},
      {"FILTER_NAME", "WHEEL_SLOT_NAME", {{"FILTER_SLOT_NAME_*", "SLOT_NAME_*"}}},
      {"FOCUS_SPEED", "FOCUSER_SPEED", {{"FOCUS_SPEED_VALUE", "SPEED"}}},
      {"FOCUS_MOTION", "FOCUSER_DIRECTION", {{"FOCUS_INWARD", "MOVE_INWARD"}, {"FOCUS_OUTWARD", "MOVE_OUTWARD"}}},
      {"REL_FOCUS_POSITION", "FOCUSER_STEPS", {{"FOCUS_RELATIVE_POSITION", "STEPS"}}},
      {"ABS_FOCUS_POSITION", "FOCUSER_POSITION", {{"FOCUS_ABSOLUTE_POSITION", "POSITION"}}},
      {"FOCUS_REVERSE_MOTION", "FOCUSER_REVERSE_MOTION", {}},
      {"FOCUS_ABORT_MOTION", "FOCUSER_ABORT_MOTION", {{"ABORT", "ABORT_MOTION"}}},
  };
  return table;
}

// Exact, case-sensitive comparison on the chosen column; the first matching row wins, and nullptr
// means the name has no row.
const PropertyRow *findRow(std::string_view name, bool fromIndi) {
  for (const auto &row : rows())
    if (name == (fromIndi ? row.indi : row.indigo))
      return &row;
  return nullptr;
}

// A null row, meaning the property is unknown, leaves the item unchanged; otherwise the first
// matching pair wins.
std::string translateItem(const PropertyRow *row, std::string_view item, bool fromIndi) {
  if (!row)
    return std::string(item);
  for (const auto &pair : row->items) {
    const std::string_view from = fromIndi ? pair.indi : pair.indigo;
    const std::string_view to = fromIndi ? pair.indigo : pair.indi;
    if (!from.empty() && from.back() == '*') {
      const auto prefix = from.substr(0, from.size() - 1);
      // The item must be strictly longer than the prefix, so a bare "FILTER_SLOT_NAME_" does not
      // match. "FILTER_SLOT_NAME_3" becomes "SLOT_NAME_" plus "3", giving "SLOT_NAME_3".
      if (item.size() > prefix.size() && item.substr(0, prefix.size()) == prefix)
        return std::string(to.substr(0, to.size() - 1)) + std::string(item.substr(prefix.size()));
    } else if (item == from) {
      return std::string(to);
    }
  }
  // No pair matched: the item passes through as it is.
  return std::string(item);
}

// Reads an unsigned decimal (point or comma) at the front of text.
bool readDecimal(std::string_view &text, double &value) {
  std::string buffer;
  std::size_t i = 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      buffer += c;
    } else if (c == '.' || c == ',') {
      buffer += '.';
    } else {
      break;
    }
  }
  // Needs at least one digit and at most one point, because find and rfind agree only for zero or
  // one point. So ",5" reads as 0.5, and "12.5.3" fails without consuming anything.
  if (!digits || buffer.find('.') != buffer.rfind('.'))
    return false;
  value = std::strtod(buffer.c_str(), nullptr);
  text.remove_prefix(i);
  return true;
}
} // namespace

std::string indigoPropertyName(std::string_view indiProperty) {
  const PropertyRow *row = findRow(indiProperty, true);
  return row ? std::string(row->indigo) : std::string(indiProperty);
}

std::string indiPropertyName(std::string_view indigoProperty) {
  const PropertyRow *row = findRow(indigoProperty, false);
  return row ? std::string(row->indi) : std::string(indigoProperty);
}

// The item is looked up in the row of its property on the INDI side; an unknown property leaves
// the item name unchanged.
std::string indigoItemName(std::string_view indiProperty, std::string_view indiItem) {
  return translateItem(findRow(indiProperty, true), indiItem, true);
}

std::string indiItemName(std::string_view indigoProperty, std::string_view indigoItem) {
  return translateItem(findRow(indigoProperty, false), indigoItem, false);
}

bool parseNumber(std::string_view text, double &value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // The 64-character cap bounds the copies made below.
  if (text.empty() || text.size() > 64)
    return false;
  bool negative = false;
  // The sign is taken once and applied to the whole result, so "-10:30" gives -10.5, not -9.5.
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Plain decimals, with exponents and special words, go through strtod.
  if (text.find_first_of(": ;") == std::string_view::npos) {
    std::string buffer(text);
    for (char &c : buffer)
      if (c == ',')
        c = '.';
    // After the single sign, the text must start with a digit or a point, which rejects "--5" and
    // words such as "inf".
    if (buffer.empty() || !(std::isdigit(static_cast<unsigned char>(buffer[0])) || buffer[0] == '.'))
      return false;
    // Decimal only: strtod would also read hexadecimal ("0x10") and words.
    if (buffer.find_first_not_of("0123456789.eE+-") != std::string::npos)
      return false;
    char *end = nullptr;
    const double parsed = std::strtod(buffer.c_str(), &end);
    // All of the buffer must be consumed and the result finite: "1.2.3" stops early and "1e999"
    // overflows, and both fail.
    if (end != buffer.c_str() + buffer.size() || !std::isfinite(parsed))
      return false;
    value = negative ? -parsed : parsed;
    return true;
  }
  // Sexagesimal path: up to three parts, each a decimal read by readDecimal.
  double parts[3] = {0, 0, 0};
  int count = 0;
  while (count < 3) {
    if (!readDecimal(text, parts[count]))
      return false;
    ++count;
    if (text.empty())
      break;
    if (text.front() != ':' && text.front() != ' ' && text.front() != ';')
      return false;
    // Runs of separators collapse, so "10 : 30" is read like "10:30". A trailing separator leaves
    // nothing for the next readDecimal, which then fails.
    while (!text.empty() && (text.front() == ':' || text.front() == ' ' || text.front() == ';'))
      text.remove_prefix(1);
  }
  // Text left after three parts, such as a fourth field, is refused.
  if (!text.empty())
    return false;
  // For example, "-12:30:36" gives 12 + 30/60 + 36/3600 = 12.51, so the value is -12.51.
  const double result = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  value = negative ? -result : result;
  return true;
}

std::string formatNumber(std::string_view format, double value) {
  char buffer[128];
  // %[flags][width][.precision]conversion and nothing else but plain text around it.
  const auto percent = format.find('%');
  // The format must contain a '%' and be shorter than 32 characters.
  bool valid = percent != std::string_view::npos && format.size() < 32;
  std::size_t i = percent + 1;
  int width = 0, precision = -1;
  char conversion = 0;
  if (valid) {
    // Flags are skipped here but remain in the spec that is passed to snprintf later.
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      ++i;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
      width = width * 10 + (format[i++] - '0');
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      ++i;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
        precision = precision * 10 + (format[i++] - '0');
    }
    conversion = i < format.size() ? format[i] : 0;
    // A second '%' anywhere after the conversion (including "%%") falls back to %g. The width and
    // precision caps keep the output within the 128-byte buffer.
    valid = std::string_view("eEfFgGm").find(conversion) != std::string_view::npos && conversion != 0 && width < 64 &&
            precision < 20 && format.find('%', i + 1) == std::string_view::npos;
  }
  // The fallback ignores the surrounding text. The 1e9 cap for 'm' keeps the scaled value within
  // llround's range.
  if (!valid || !std::isfinite(value) || (conversion == 'm' && std::fabs(value) > 1e9)) {
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
  }
  std::string result(format.substr(0, percent));
  if (conversion == 'm') {
    // Sexagesimal: precision picks the layout, 3 :mm, 5 :mm.m, 6 :mm:ss, 8 :mm:ss.s, 9 :mm:ss.ss.
    const bool negative = value < 0;
    const double magnitude = std::fabs(value);
    // Precision maps to layouts as follows: up to 4 gives whole minutes, 5 gives tenths of a
    // minute, 6 and 7 give whole seconds, 8 gives tenths of a second, 9 and up give hundredths. No
    // precision (-1) gives whole minutes.
    const int fractionDigits = precision <= 3 ? 0 : precision == 5 ? 1 : precision == 8 ? 1 : precision >= 9 ? 2 : 0;
    const bool seconds = precision >= 6;
    const double scale = (seconds ? 3600.0 : 60.0) * std::pow(10.0, fractionDigits);
    // The value is rounded once in the smallest unit and then split by integer division, so
    // carries propagate. With %9.6m, 12.99999 gives 46800 seconds, printed as 13:00:00 and never
    // as 12:59:60.
    const auto units = static_cast<long long>(std::llround(magnitude * scale));
    const long long perMinute = static_cast<long long>(std::llround(std::pow(10.0, fractionDigits))) * (seconds ? 60 : 1);
    const long long perDegree = perMinute * 60;
    // Example with %10.6m and 12.51: units are 45036 and perDegree is 3600, so degrees = 12 and
    // rest = 1836. That splits into 30 minutes and 36 seconds, giving "12:30:36".
    const long long degrees = units / perDegree;
    const long long rest = units % perDegree;
    char text[96];
    if (seconds) {
      // perMinute is 10^fractionDigits times 60, so this is 10^fractionDigits sub-second units per
      // second.
      const long long perSecond = perMinute / 60;
      const long long minutes = rest / perMinute;
      const long long secondUnits = rest % perMinute;
      if (fractionDigits)
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld.%0*lld", negative ? "-" : "", degrees, minutes,
                      secondUnits / perSecond, fractionDigits, secondUnits % perSecond);
      else
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "", degrees, minutes, secondUnits);
    } else {
      // For example, %8.5m with 12.51 gives units 7506 and perDegree 600. That leaves rest 306,
      // which splits into 30 and 6, giving "12:30.6".
      const long long scaleMinute = perMinute;
      if (fractionDigits)
        std::snprintf(text, sizeof text, "%s%lld:%02lld.%0*lld", negative ? "-" : "", degrees, rest / scaleMinute,
                      fractionDigits, rest % scaleMinute);
      else
        std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", degrees, rest);
    }
    // Right-aligns the sexagesimal text within the requested width; a width of 0 adds no padding.
    std::snprintf(buffer, sizeof buffer, "%*s", width, text);
    result += buffer;
  } else {
    // Only the validated spec, from '%' through the conversion, reaches snprintf, with the value
    // as its single argument.
    const std::string single(format.substr(percent, i - percent + 1));
    std::snprintf(buffer, sizeof buffer, single.c_str(), value);
    result += buffer;
  }
  // Text after the conversion is appended literally.
  result += format.substr(i + 1);
  return result;
}

} // namespace velmora::net
