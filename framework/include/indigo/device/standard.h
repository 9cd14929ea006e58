#pragma once
// Standard property sets of wheels, focusers, rotators, mounts and auxiliary devices, so a
// driver only adds its behaviour. All of them appear on connect.

#include "indigo/device/device.h"

namespace velmora::device {

class Wheel : public Device {
public:
  Wheel(std::string name, std::string driver, std::vector<std::string> filters);

protected:
  int slots() const { return slot_count_; }
  indigo_property *slot_, *slot_name_, *slot_offset_;

private:
  int slot_count_;
};

class Focuser : public Device {
public:
  Focuser(std::string name, std::string driver, double max_position, double position);

protected:
  indigo_property *position_, *steps_, *direction_, *speed_, *abort_, *temperature_, *backlash_, *limits_,
      *on_position_set_, *reverse_;
};

class Rotator : public Device {
public:
  Rotator(std::string name, std::string driver);

protected:
  indigo_property *position_, *on_position_set_, *relative_move_, *direction_, *abort_, *backlash_, *limits_;
};

class Mount : public Device {
public:
  Mount(std::string name, std::string driver, double latitude, double longitude,
        uint32_t interface = INDIGO_INTERFACE_MOUNT);

protected:
  indigo_property *geographic_, *info_mount_, *lst_, *utc_, *park_, *on_set_, *slew_rate_, *motion_dec_, *motion_ra_,
      *track_rate_, *tracking_, *guide_rate_, *equatorial_, *horizontal_, *abort_, *side_of_pier_, *epoch_;
};

} // namespace velmora::device
