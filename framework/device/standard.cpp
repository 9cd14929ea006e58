/*
 * Constructors for four standard simulated devices, a filter wheel, focuser, rotator and mount,
 * each registering its properties with ranges and starting values through the Device helpers. The
 * wheel sizes its slot properties from the filter list it is given; the other three build fixed
 * property sets, taking only travel, position and site coordinates from their arguments.
 */
#include "indigo/device/standard.h"

#include <cstdio>

namespace velmora::device {

// Slot count comes from the filter list, so three filters give slots 1 to 3.
Wheel::Wheel(std::string name, std::string driver, std::vector<std::string> filters)
    : Device(std::move(name), std::move(driver), INDIGO_INTERFACE_WHEEL), slot_count_(int(filters.size())) {
  const double n = slot_count_;
  slot_ = add_number("WHEEL_SLOT", "Filter wheel", "Current slot", INDIGO_RW_PERM, {{"SLOT", "Slot number", 1, n, 1, 1}});
  // Name and offset properties start empty and are resized to one item per slot; the pointer
  // resize returns is the one kept and filled below.
  slot_name_ = add_text("WHEEL_SLOT_NAME", "Filter wheel", "Slot names", INDIGO_RW_PERM, {});
  slot_name_ = resize(slot_name_, slot_count_);
  slot_offset_ = add_number("WHEEL_SLOT_OFFSET", "Filter wheel", "Slot focus offsets", INDIGO_RW_PERM, {});
  slot_offset_ = resize(slot_offset_, slot_count_);
  // Items are numbered from 1: filter i becomes SLOT_NAME_{i+1} and SLOT_OFFSET_{i+1}, both
  // labelled Slot #{i+1}.
  for (int i = 0; i < slot_count_; ++i) {
    // snprintf with sizeof truncates a name that would not fit rather than overrunning these
    // buffers.
    char item[32], label[64];
    std::snprintf(item, sizeof item, "SLOT_NAME_%d", i + 1);
    std::snprintf(label, sizeof label, "Slot #%d", i + 1);
    indigo_init_text_item(slot_name_->items + i, item, label, "%s", filters[size_t(i)].c_str());
    std::snprintf(item, sizeof item, "SLOT_OFFSET_%d", i + 1);
    // Each slot offset runs from -10000 to 10000 in steps of 1 and starts at 0.
    indigo_init_number_item(slot_offset_->items + i, item, label, -10000, 10000, 1, 0);
  }
}

// max_position bounds both the absolute position and the limits; position is only the starting
// value.
Focuser::Focuser(std::string name, std::string driver, double max_position, double position)
    : Device(std::move(name), std::move(driver), INDIGO_INTERFACE_FOCUSER) {
  position_ = add_number("FOCUSER_POSITION", "Focuser", "Absolute position", INDIGO_RW_PERM,
                         {{"POSITION", "Absolute position", 0, max_position, 1, position}});
  // Steps are unsigned; the direction switch below chooses inward or outward.
  steps_ = add_number("FOCUSER_STEPS", "Focuser", "Relative move", INDIGO_RW_PERM,
                      {{"STEPS", "Relative move", 0, 65535, 1, 0}});
  // One-of-many keeps exactly one direction on, starting inward.
  direction_ = add_switch("FOCUSER_DIRECTION", "Focuser", "Movement direction", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                          {{"MOVE_INWARD", "Inward", true}, {"MOVE_OUTWARD", "Outward", false}});
  speed_ = add_number("FOCUSER_SPEED", "Focuser", "Focuser speed", INDIGO_RW_PERM, {{"SPEED", "Speed", 1, 10, 1, 5}});
  // At-most-one lets the abort switch rest with no item on.
  abort_ = add_switch("FOCUSER_ABORT_MOTION", "Focuser", "Abort motion", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"ABORT_MOTION", "Abort motion", false}});
  // Read-only, shown with one decimal, starting at 15.
  temperature_ = add_number("FOCUSER_TEMPERATURE", "Focuser", "Temperature", INDIGO_RO_PERM,
                            {{"TEMPERATURE", "Temperature (\xC2\xB0" "C)", -50, 50, 0.1, 15, "%.1f"}});
  backlash_ = add_number("FOCUSER_BACKLASH", "Focuser", "Backlash", INDIGO_RW_PERM, {{"BACKLASH", "Backlash", 0, 1000, 1, 0}});
  // Minimum starts at 0 and maximum at max_position, so the limits first span the whole travel.
  limits_ = add_number("FOCUSER_LIMITS", "Focuser", "Limits", INDIGO_RW_PERM,
                       {{"MIN_POSITION", "Minimum", 0, max_position, 1, 0},
                        {"MAX_POSITION", "Maximum", 0, max_position, 1, max_position}});
  // Starts on GOTO, with SYNC as the other choice.
  on_position_set_ = add_switch("FOCUSER_ON_POSITION_SET", "Focuser", "On position set", INDIGO_RW_PERM,
                                INDIGO_ONE_OF_MANY_RULE, {{"GOTO", "Goto", true}, {"SYNC", "Sync", false}});
  // Reverse motion starts off: ENABLED false, DISABLED true.
  reverse_ = add_switch("FOCUSER_REVERSE_MOTION", "Focuser", "Reverse motion", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                        {{"ENABLED", "Enabled", false}, {"DISABLED", "Disabled", true}});
}

Rotator::Rotator(std::string name, std::string driver)
    : Device(std::move(name), std::move(driver), INDIGO_INTERFACE_ROTATOR) {
  // Position runs 0 to 360 in steps of 0.01 and prints with two decimals.
  position_ = add_number("ROTATOR_POSITION", "Rotator", "Position", INDIGO_RW_PERM,
                         {{"POSITION", "Position (\xC2\xB0)", 0, 360, 0.01, 0, "%.2f"}});
  on_position_set_ = add_switch("ROTATOR_ON_POSITION_SET", "Rotator", "On position set", INDIGO_RW_PERM,
                                INDIGO_ONE_OF_MANY_RULE, {{"GOTO", "Goto", true}, {"SYNC", "Sync", false}});
  // Relative moves are signed, up to half a turn either way, unlike the focuser's unsigned steps
  // paired with a direction switch.
  relative_move_ = add_number("ROTATOR_RELATIVE_MOVE", "Rotator", "Relative move", INDIGO_RW_PERM,
                              {{"RELATIVE_MOVE", "Relative move (\xC2\xB0)", -180, 180, 0.01, 0}});
  direction_ = add_switch("ROTATOR_DIRECTION", "Rotator", "Direction", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                          {{"NORMAL", "Normal", true}, {"REVERSED", "Reversed", false}});
  abort_ = add_switch("ROTATOR_ABORT_MOTION", "Rotator", "Abort motion", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"ABORT_MOTION", "Abort motion", false}});
  backlash_ = add_number("ROTATOR_BACKLASH", "Rotator", "Backlash", INDIGO_RW_PERM, {{"BACKLASH", "Backlash", 0, 100, 1, 0}});
  // Limits start at the full 0 to 360 range.
  limits_ = add_number("ROTATOR_LIMITS", "Rotator", "Limits", INDIGO_RW_PERM,
                       {{"MIN_POSITION", "Minimum", 0, 360, 1, 0}, {"MAX_POSITION", "Maximum", 0, 360, 1, 360}});
}

Mount::Mount(std::string name, std::string driver, double latitude, double longitude, uint32_t interface)
    : Device(std::move(name), std::move(driver), interface) {
  // Latitude and longitude come from the arguments and use INDIGO's sexagesimal %m format;
  // elevation starts at 300 m.
  geographic_ = add_number("GEOGRAPHIC_COORDINATES", "Site", "Location", INDIGO_RW_PERM,
                           {{"LATITUDE", "Latitude (-90 to +90\xC2\xB0)", -90, 90, 0, latitude, "%12.6m"},
                            {"LONGITUDE", "Longitude (0 to 360\xC2\xB0)", -180, 360, 0, longitude, "%12.6m"},
                            {"ELEVATION", "Elevation (m)", -400, 8000, 0, 300, "%.0f"}});
  // Fixed read-only identification strings.
  info_mount_ = add_text("MOUNT_INFO", "Mount", "Mount info", INDIGO_RO_PERM,
                         {{"MODEL", "Model", "Simulator"}, {"VENDOR", "Vendor", "Velmora"}, {"FIRMWARE_VERSION", "Firmware", "1.0"}});
  lst_ = add_number("MOUNT_LST_TIME", "Mount", "Local sidereal time", INDIGO_RO_PERM,
                    {{"TIME", "Sidereal time", 0, 24, 0, 0, "%12.6m"}});
  utc_ = add_text("UTC_TIME", "Site", "UTC time", INDIGO_RW_PERM, {{"TIME", "UTC time", ""}, {"OFFSET", "UTC offset", "0"}});
  // Starts unparked.
  park_ = add_switch("MOUNT_PARK", "Mount", "Park", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                     {{"PARKED", "Mount parked", false}, {"UNPARKED", "Mount unparked", true}});
  on_set_ = add_switch("MOUNT_ON_COORDINATES_SET", "Mount", "On coordinates set", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                       {{"TRACK", "Slew and track", true}, {"SYNC", "Sync", false}, {"SLEW", "Slew", false}});
  // Centering is the starting slew rate.
  slew_rate_ = add_switch("MOUNT_SLEW_RATE", "Mount", "Slew rate", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                          {{"GUIDE", "Guide rate", false}, {"CENTERING", "Centering rate", true},
                           {"FIND", "Find rate", false}, {"MAX", "Max rate", false}});
  // At-most-one lets both buttons sit off, the idle state; the W/E switch below works the same
  // way.
  motion_dec_ = add_switch("MOUNT_MOTION_DEC", "Mount", "Move N/S", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                           {{"NORTH", "North", false}, {"SOUTH", "South", false}});
  motion_ra_ = add_switch("MOUNT_MOTION_RA", "Mount", "Move W/E", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                          {{"WEST", "West", false}, {"EAST", "East", false}});
  // Tracking starts on at the sidereal rate.
  track_rate_ = add_switch("MOUNT_TRACK_RATE", "Mount", "Track rate", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                           {{"SIDEREAL", "Sidereal", true}, {"SOLAR", "Solar", false}, {"LUNAR", "Lunar", false}});
  tracking_ = add_switch("MOUNT_TRACKING", "Mount", "Tracking", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                         {{"ON", "Tracking", true}, {"OFF", "Stopped", false}});
  // These guide rates allow 10 to 90%, a narrower range than the guide port's 10 to 100.
  guide_rate_ = add_number("MOUNT_GUIDE_RATE", "Mount", "Guide rate", INDIGO_RW_PERM,
                           {{"RA", "RA (% of sidereal)", 10, 90, 1, 50}, {"DEC", "Dec (% of sidereal)", 10, 90, 1, 50}});
  // RA in hours and Dec in degrees, both starting at 0.
  equatorial_ = add_number("MOUNT_EQUATORIAL_COORDINATES", "Mount", "Equatorial coordinates (J2000)", INDIGO_RW_PERM,
                           {{"RA", "Right ascension (0 to 24 h)", 0, 24, 0, 0, "%10.6m"},
                            {"DEC", "Declination (-90 to 90\xC2\xB0)", -90, 90, 0, 0, "%10.6m"}});
  horizontal_ = add_number("MOUNT_HORIZONTAL_COORDINATES", "Mount", "Horizontal coordinates", INDIGO_RW_PERM,
                           {{"ALT", "Altitude (-90 to 90\xC2\xB0)", -90, 90, 0, 0, "%10.6m"},
                            {"AZ", "Azimuth (0 to 360\xC2\xB0)", 0, 360, 0, 0, "%10.6m"}});
  abort_ = add_switch("MOUNT_ABORT_MOTION", "Mount", "Abort motion", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"ABORT_MOTION", "Abort motion", false}});
  // Read-only and starting East, so clients can only read the pier side here.
  side_of_pier_ = add_switch("MOUNT_SIDE_OF_PIER", "Mount", "Side of pier", INDIGO_RO_PERM, INDIGO_ONE_OF_MANY_RULE,
                             {{"EAST", "East", true}, {"WEST", "West", false}});
  // Read-only at 2000, matching the J2000 label above and the EQUINOX the sky camera writes.
  epoch_ = add_number("MOUNT_EPOCH", "Mount", "Epoch", INDIGO_RO_PERM, {{"EPOCH", "Epoch", 0, 2100, 0, 2000}});
}

} // namespace velmora::device
