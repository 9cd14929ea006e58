// A driver plug-in for tests, built under several names (see velmora_add_test_plugin): one
// device DEVICE_NAME with a number property VALUE, attached on init and detached on shutdown.
#include "indigo/indigo_bus.h"

#include <cstring>

namespace {

// Shared by attach, enumerate and detach; it is null until attach runs and is reset to null by
// detach.
indigo_property *value = nullptr;

indigo_result attach(indigo_device *device) {
  value = indigo_init_number_property(nullptr, device->name, "VALUE", "Main", "Value", INDIGO_OK_STATE, INDIGO_RW_PERM, 1);
  // The single item ranges from 0 to 100 in steps of 1 and starts at 1.
  indigo_init_number_item(value->items, "VALUE", "Value", 0, 100, 1, 1);
  return indigo_define_property(device, value, nullptr);
}

indigo_result enumerate(indigo_device *device, indigo_client *, indigo_property *property) {
  // VALUE is defined again only when the client's requested property matches it.
  if (indigo_property_match(value, property))
    indigo_define_property(device, value, nullptr);
  return INDIGO_OK;
}

indigo_result detach(indigo_device *device) {
  indigo_delete_property(device, value, nullptr);
  indigo_release_property(value);
  // Cleared after release so that a later attach starts from a fresh property.
  value = nullptr;
  return INDIGO_OK;
}

indigo_device make_device() {
  indigo_device device{};
  std::strcpy(device.name, DEVICE_NAME);
  device.version = INDIGO_VERSION_CURRENT;
  device.attach = attach;
  device.enumerate_properties = enumerate;
  device.detach = detach;
  return device;
}

// Built once during static initialisation, so the name and callbacks are set before any driver
// action arrives.
indigo_device device = make_device();

} // namespace

// INFO fills in the description and name, INIT attaches the one static device, SHUTDOWN detaches
// it, and any other action returns INDIGO_FAILED.
extern "C" indigo_result DRIVER_NAME(indigo_driver_action action, indigo_driver_info *info) {
  switch (action) {
  case INDIGO_DRIVER_INFO:
    std::strcpy(info->description, DRIVER_DESCRIPTION);
    std::strcpy(info->name, DRIVER_NAME_TEXT);
    info->version = 1;
    return INDIGO_OK;
  case INDIGO_DRIVER_INIT:
    return indigo_attach_device(&device);
  case INDIGO_DRIVER_SHUTDOWN:
    return indigo_detach_device(&device);
  }
  return INDIGO_FAILED;
}
