/*
 * BusTest brackets each test with indigo_start and indigo_stop, and also clears the master and
 * device tokens, so nothing carries into the next test. DriverTest remembers each driver entry
 * that load returns and removes them all before that stop. TestDevice is a device whose callbacks
 * find the object again through device_context. It defines the matching properties on enumeration
 * and answers a change request by copying the values into its own property and sending an update.
 */
#pragma once
// GoogleTest fixtures for tests on the bus: an empty bus per test, one that also loads driver
// plug-ins by name, and a small device made in the test.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "indigo/indigo_bus.h"

// Every test starts and ends with an empty bus.
class BusTest : public ::testing::Test {
protected:
  void SetUp() override {
    indigo_start();
    // Set after indigo_start, so only errors are logged while a test runs.
    indigo_set_log_level(INDIGO_LOG_ERROR);
  }
  void TearDown() override {
    indigo_stop();
    indigo_set_master_token(0);
    indigo_clear_device_tokens();
  }
};

// An empty bus that loads the named driver plug-ins, removed again at the end of the test.
class DriverTest : public BusTest {
protected:
  void load(const char *driver) {
    indigo_driver_entry *e = nullptr;
    // A failed ASSERT here returns only from load, so the calling test keeps running unless it
    // checks for fatal failures.
    ASSERT_EQ(indigo_load_driver(driver, true, &e), INDIGO_OK) << driver;
    drivers_.push_back(e);
  }
  void TearDown() override {
    // Drivers are removed while the bus is still running, before BusTest stops it.
    for (auto *d : drivers_) indigo_remove_driver(d);
    drivers_.clear();
    BusTest::TearDown();
  }
  std::vector<indigo_driver_entry *> drivers_;
};

// A device owning a few properties; records the change requests it receives and applies them.
class TestDevice {
 public:
  explicit TestDevice(const char *name, bool with_enumerate_callback = true) {
    // name must fit in device.name, including its terminator.
    strcpy(device.name, name);
    device.device_context = this;
    device.version = INDIGO_VERSION_CURRENT;
    if (with_enumerate_callback)
      device.enumerate_properties = [](indigo_device *d, indigo_client *, indigo_property *filter) {
        for (auto *p : self(d)->properties)
          if (indigo_property_match(p, filter)) indigo_define_property(d, p, nullptr);
        return INDIGO_OK;
      };
    device.change_property = [](indigo_device *d, indigo_client *, indigo_property *request) {
      TestDevice *t = self(d);
      {
        std::lock_guard<std::mutex> guard(t->mutex);
        // The request name is logged before it is applied. mutex guards changes and blob_modes,
        // which the take_ methods read.
        t->changes.push_back(request->name);
      }
      for (auto *p : t->properties)
        if (indigo_property_match(p, request)) {
          indigo_property_copy_values(p, request, false);
          indigo_update_property(d, p, nullptr);
        }
      return INDIGO_OK;
    };
    device.enable_blob = [](indigo_device *d, indigo_client *, indigo_property *p, indigo_enable_blob_mode mode) {
      std::lock_guard<std::mutex> guard(self(d)->mutex);
      // Recorded as "PROPERTY=mode", with the mode written as a number.
      self(d)->blob_modes.push_back(std::string(p->name) + "=" + std::to_string(mode));
      return INDIGO_OK;
    };
  }
  ~TestDevice() {
    // Detaches the device first, so its properties are released only once it is off the bus.
    indigo_detach_device(&device);
    for (auto *p : properties) indigo_release_property(p);
  }

  indigo_property *add_number(const char *name, indigo_property_perm perm = INDIGO_RW_PERM,
                              const char *device_name = nullptr) {
    // device_name lets a property carry another device's name while this device owns it.
    auto *p = indigo_init_number_property(nullptr, device_name ? device_name : device.name, name, "Main", name,
                                          INDIGO_OK_STATE, perm, 1);
    indigo_init_number_item(p->items, "VALUE", "Value", 0, 1000, 1, 0);
    properties.push_back(p);
    return p;
  }
  indigo_property *add_blob(const char *name) {
    auto *p = indigo_init_blob_property(nullptr, device.name, name, "Image", name, INDIGO_OK_STATE, 1);
    indigo_init_blob_item(p->items, "IMAGE", "Image");
    properties.push_back(p);
    return p;
  }
  void define_all() {
    for (auto *p : properties) indigo_define_property(&device, p, nullptr);
  }
  std::vector<std::string> take_changes() {
    std::lock_guard<std::mutex> guard(mutex);
    // The vector is cleared after the move because a moved-from vector is left in an unspecified
    // state.
    auto copy = std::move(changes);
    changes.clear();
    return copy;
  }
  std::vector<std::string> take_blob_modes() {
    std::lock_guard<std::mutex> guard(mutex);
    auto copy = std::move(blob_modes);
    blob_modes.clear();
    return copy;
  }

  indigo_device device{};
  std::vector<indigo_property *> properties;

 private:
  static TestDevice *self(indigo_device *d) { return static_cast<TestDevice *>(d->device_context); }
  std::mutex mutex;
  std::vector<std::string> changes;
  std::vector<std::string> blob_modes;
};
