// The mount agent driven through the bus: mirroring, the shared site, where the mount points,
// slews through the agent and the limit that parks.
#include <cmath>

#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/target_place.h"

namespace {

const std::string kAgent = "Mount Agent";
const std::string kMount = "Mount Simulator";

class MountAgentTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    load("indigo_mount_simulator");
    load("indigo_agent_mount");
    ASSERT_TRUE(client.until([&] {
      auto labels = client.item_labels(kAgent, "FILTER_MOUNT_LIST");
      return std::find(labels.begin(), labels.end(), kMount) != labels.end();
    }));
    client.switches(kAgent, "FILTER_MOUNT_LIST", {{kMount.c_str(), true}});
    ASSERT_TRUE(client.until([&] { return client.has(kAgent, "MOUNT_EQUATORIAL_COORDINATES"); }));
  }
  velmora::test::BusClient client;
};

}  // namespace

TEST_F(MountAgentTest, SiteGoesToTheMountAndTheDisplayFollowsItsPointing) {
  client.numbers(kAgent, "GEOGRAPHIC_COORDINATES", {{"LATITUDE", 48.5}, {"LONGITUDE", 16.25}, {"ELEVATION", 410}});
  ASSERT_TRUE(client.until([&] { return client.number(kMount, "GEOGRAPHIC_COORDINATES", "LATITUDE") == 48.5; }));
  EXPECT_EQ(client.number(kMount, "GEOGRAPHIC_COORDINATES", "LONGITUDE"), 16.25);

  // A short slew through the agent's own target and process.
  const double ra = std::fmod(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "RA") + 0.05, 24), dec = 45.5;
  client.numbers(kAgent, "AGENT_MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
  client.switches(kAgent, "AGENT_START_PROCESS", {{"SLEW", true}});
  ASSERT_TRUE(client.until([&] {
    return client.state(kMount, "MOUNT_EQUATORIAL_COORDINATES") == INDIGO_OK_STATE &&
           std::fabs(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC") - dec) < 1e-6;
  }, 30));
  // The display is computed for the mirrored coordinates at the agent's site (checked against
  // astropy in the target place test); here it has to be that computation, refreshed.
  ASSERT_TRUE(client.until([&] {
    auto p = velmora::sky::target_place(time(nullptr), 48.5, 16.25, 410, ra, dec);
    return std::fabs(client.number(kAgent, "AGENT_MOUNT_DISPLAY_COORDINATES_PROPERTY", "ALT") - p.alt) < 0.01 &&
           std::fabs(client.number(kAgent, "AGENT_MOUNT_DISPLAY_COORDINATES_PROPERTY", "TIME_TO_TRANSIT") -
                     p.time_to_transit) < 0.001;
  }, 10));

  // The site can also come from the mount.
  client.numbers(kMount, "GEOGRAPHIC_COORDINATES", {{"LATITUDE", -33.9}, {"LONGITUDE", 18.4}});
  client.switches(kAgent, "AGENT_SITE_DATA_SOURCE", {{"MOUNT", true}});
  EXPECT_TRUE(client.until([&] { return client.number(kAgent, "GEOGRAPHIC_COORDINATES", "LATITUDE") == -33.9; }));
}

TEST_F(MountAgentTest, HourAngleLimitParksTheMountOnce) {
  // Synced an hour west of the meridian: a limit of half an hour is past.
  const double lst = client.number(kMount, "MOUNT_LST_TIME", "TIME");
  client.numbers(kAgent, "AGENT_MOUNT_EQUATORIAL_COORDINATES", {{"RA", std::fmod(lst + 23, 24)}, {"DEC", 30}});
  client.switches(kAgent, "AGENT_START_PROCESS", {{"SYNC", true}});
  ASSERT_TRUE(client.until([&] {
    const double ha = client.number(kAgent, "AGENT_MOUNT_DISPLAY_COORDINATES_PROPERTY", "HA");
    return ha > 0.9 && ha < 1.1;
  }, 10));
  EXPECT_FALSE(client.sw(kMount, "MOUNT_PARK", "PARKED"));
  client.numbers(kAgent, "AGENT_LIMITS", {{"HA_TRACKING", 0.5}});
  client.switches(kAgent, "AGENT_PROCESS_FEATURES", {{"ENABLE_HA_LIMIT", true}});
  EXPECT_TRUE(client.until([&] { return client.sw(kMount, "MOUNT_PARK", "PARKED"); }, 20));
  bool told = false;
  for (const auto &m : client.messages()) told |= m.find("hour angle limit") != std::string::npos;
  EXPECT_TRUE(told);
}
