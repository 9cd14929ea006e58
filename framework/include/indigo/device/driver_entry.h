#pragma once
// The C entry point of a driver plug-in, around a DriverHost that owns its devices:
//
//   VELMORA_DRIVER_ENTRY(indigo_focuser_simulator, "Focuser Simulator", make_devices<FocuserSimulator>)
//
// defines `extern "C" indigo_result indigo_focuser_simulator(action, info)`. The loader looks
// the entry up by the plug-in's file name, so `entry` is the driver's (and target's) name. The
// factory comes last, so a template argument list may hold commas.
#include "indigo/device/device.h"

#include <memory>
#include <vector>

namespace velmora::device {

// Factory for plug-ins whose devices take no arguments: one device of each type, in order.
template <typename... Devices>
std::vector<std::unique_ptr<Device>> make_devices() {
  std::vector<std::unique_ptr<Device>> devices;
  (devices.push_back(std::make_unique<Devices>()), ...);
  return devices;
}

} // namespace velmora::device

#define VELMORA_DRIVER_ENTRY(entry, description, ...)                                                        \
  namespace {                                                                                                \
  ::velmora::device::DriverHost entry##_host(#entry, description, 0x0001, __VA_ARGS__);                      \
  }                                                                                                          \
  extern "C" indigo_result entry(indigo_driver_action action, indigo_driver_info *info) {                    \
    return entry##_host.handle(action, info);                                                                \
  }
