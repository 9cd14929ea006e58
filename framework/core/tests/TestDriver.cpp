// Plug-in for the loader tests: one device with one number property.
#include <cstring>

#include "indigo/indigo_bus.h"

namespace {

// Shared by attach and detach, since the plug-in has a single device.
indigo_property *value_property = nullptr;

// Defines VALUE with range 0 to 100, step 1 and value 42. The loader test expects this as the
// client's only define event.
indigo_result attach(indigo_device *device) {
  value_property = indigo_init_number_property(nullptr, device->name, "VALUE", "Main", "Value", INDIGO_OK_STATE,
                                               INDIGO_RW_PERM, 1);
  indigo_init_number_item(value_property->items, "VALUE", "Value", 0, 100, 1, 42);
  return indigo_define_property(device, value_property, nullptr);
}

// Deletes the property from the bus before freeing it and clears the pointer, so a later load can
// attach again.
indigo_result detach(indigo_device *device) {
  indigo_delete_property(device, value_property, nullptr);
  indigo_release_property(value_property);
  value_property = nullptr;
  return INDIGO_OK;
}

indigo_device device_template() {
  indigo_device device{};
  strcpy(device.name, "Loader Test Device");
  device.version = INDIGO_VERSION_CURRENT;
  device.attach = attach;
  device.detach = detach;
  return device;
}

// Built at namespace scope from the template, so INIT and SHUTDOWN always attach and detach this
// same record.
indigo_device device = device_template();

}  // namespace

// The function is named after the library. The same file copied as no_entry.so fails to load,
// because it has no function of that name.
extern "C" indigo_result velmora_test_driver(indigo_driver_action action, indigo_driver_info *info) {
  switch (action) {
    case INDIGO_DRIVER_INFO:
      strcpy(info->description, "Loader test driver");
      strcpy(info->name, "velmora_test_driver");
      info->version = 1;
      return INDIGO_OK;
    case INDIGO_DRIVER_INIT:
      return indigo_attach_device(&device);
    case INDIGO_DRIVER_SHUTDOWN:
      return indigo_detach_device(&device);
  }
  // An action not handled by the switch returns INDIGO_FAILED.
  return INDIGO_FAILED;
}
