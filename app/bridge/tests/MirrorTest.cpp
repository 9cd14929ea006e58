// The mirror's computed values that do not need a bus.
#include "INDIGO.h"

#include <gtest/gtest.h>

// serverAliases is static, so it is set for this test and cleared at the end. The last case gets a
// display name even though serverAliases holds no entry for it.
TEST(DeviceNames, DescriptionSuffixAndServerName) {
  struct Case {
    const char *name;
    const char *description;
    const char *suffix;
    const char *server;
  };
  Device::serverAliases = {{QStringLiteral("obs2"), QStringLiteral("Observatory")}};
  const Case cases[] = {
      {"CCD Imager @ obs", "CCD Imager @ obs", " @ obs", "obs"},
      {"CCD Imager @ obs2", "CCD Imager @ Observatory", " @ obs2", "Observatory"},
      {"CCD Imager", "CCD Imager", "", "CCD Imager"},
      {"Imager Agent @ indigosky", "Imager Agent @ INDIGO Sky", " @ indigosky", "INDIGO Sky"},
  };
  for (const Case &c : cases) {
    Device device(QString::fromUtf8(c.name));
    EXPECT_EQ(device.description(), QString::fromUtf8(c.description)) << c.name;
    EXPECT_EQ(device.serverSuffix(), QString::fromUtf8(c.suffix)) << c.name;
    EXPECT_EQ(device.displayServerName(), QString::fromUtf8(c.server)) << c.name;
  }
  Device::serverAliases.clear();
}

// One tryLock succeeds and the next fails, even on the same thread, until unlock; lock() then
// acquires it again.
TEST(BaseController, BinarySemaphore) {
  BaseController controller;
  EXPECT_TRUE(controller.tryLock());
  EXPECT_FALSE(controller.tryLock());
  controller.unlock();
  controller.lock();
  EXPECT_FALSE(controller.tryLock());
  controller.unlock();
}
