// Detaching a device whose worker is busy: the worker has finished before any of the device's
// properties leave the bus, so a task cannot free a property while its delete is delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "indigo/device/device.h"
#include "indigo/indigo_bus.h"

TEST(DeviceLifecycleTest, DetachLetsTheRunningTaskEndBeforeDeletingProperties) {
  indigo_start();
  std::atomic<int> deletes{0};
  indigo_client client{};
  std::strcpy(client.name, "Delete counter");
  client.client_context = &deletes;
  client.delete_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
    if (std::strcmp(p->device, "Busy Device") == 0) ++*static_cast<std::atomic<int> *>(c->client_context);
    return INDIGO_OK;
  };
  indigo_attach_client(&client);
  {
    velmora::device::Device dev("Busy Device", "test", INDIGO_INTERFACE_AUX);
    ASSERT_EQ(dev.attach(), INDIGO_OK);
    std::promise<void> started;
    std::atomic<int> seen{-1};
    dev.post([&] {
      started.set_value();
      // Gives a detach that does not wait for the worker time to delete properties under us.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      seen = deletes.load();
    });
    started.get_future().wait();
    dev.detach();
    EXPECT_EQ(seen, 0);
    EXPECT_GT(deletes, 0);
  }
  indigo_detach_client(&client);
  indigo_stop();
}
