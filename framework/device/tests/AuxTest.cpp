/*
 * Drives the aux simulator driver through a bus client, with one test per simulated device: power
 * box, flat box and weather station. Each test connects to a device by name and sets properties.
 * Because changes arrive asynchronously, it then waits with until or wait_state before checking
 * states, values, messages or the shared Observatory.
 */
#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/sim/observatory.h"

namespace {

// Device names as the driver publishes them.
const std::string kBox = "Power Box Simulator", kFlat = "Flat Box Simulator", kWeather = "Weather Simulator";

class AuxTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Loaded after the base SetUp, once for each test.
    load("indigo_aux_simulator");
  }
  velmora::test::BusClient client;
};

} // namespace

TEST_F(AuxTest, PowerBoxSwitchesOutletsHeatersAndPortsWithReadings) {
  ASSERT_TRUE(client.connect(kBox));
  EXPECT_EQ(client.text(kBox, "INFO", "DEVICE_INTERFACE"), std::to_string(INDIGO_INTERFACE_AUX_POWERBOX));
  EXPECT_EQ(client.light(kBox, "AUX_POWER_OUTLET_STATE", "OUTLET_2"), INDIGO_OK_STATE);
  EXPECT_GT(client.number(kBox, "AUX_POWER_OUTLET_CURRENT", "OUTLET_2"), 0);
  // Turning outlet 2 off must both idle its state light and zero its current.
  client.switches(kBox, "AUX_POWER_OUTLET", {{"OUTLET_2", false}});
  EXPECT_TRUE(client.until([&] {
    return client.light(kBox, "AUX_POWER_OUTLET_STATE", "OUTLET_2") == INDIGO_IDLE_STATE &&
           client.number(kBox, "AUX_POWER_OUTLET_CURRENT", "OUTLET_2") == 0;
  }));
  EXPECT_TRUE(client.sw(kBox, "AUX_POWER_OUTLET", "OUTLET_1")); // the others stay on

  client.numbers(kBox, "AUX_HEATER_OUTLET", {{"OUTLET_3", 40}});
  EXPECT_TRUE(client.until([&] { return client.number(kBox, "AUX_HEATER_OUTLET_CURRENT", "OUTLET_3") > 0.5; }));
  // 150 is refused with an alert, and the heater keeps its 40.
  client.numbers(kBox, "AUX_HEATER_OUTLET", {{"OUTLET_3", 150}});
  EXPECT_TRUE(client.wait_state(kBox, "AUX_HEATER_OUTLET", INDIGO_ALERT_STATE));
  EXPECT_EQ(client.number(kBox, "AUX_HEATER_OUTLET", "OUTLET_3"), 40);
  // With dew control automatic, a manual heater change is answered by a message mentioning
  // automatic.
  client.switches(kBox, "AUX_DEW_CONTROL", {{"AUTOMATIC", true}});
  client.numbers(kBox, "AUX_HEATER_OUTLET", {{"OUTLET_3", 10}});
  EXPECT_TRUE(client.until([&] {
    auto m = client.messages();
    return !m.empty() && m.back().find("automatic") != std::string::npos;
  }));

  client.switches(kBox, "AUX_USB_PORT", {{"PORT_8", false}});
  EXPECT_TRUE(client.until([&] { return client.light(kBox, "AUX_USB_PORT_STATE", "PORT_8") == INDIGO_IDLE_STATE; }));
  // Port 8 exists, and there are exactly eight ports.
  EXPECT_EQ(client.item_count(kBox, "AUX_USB_PORT"), 8);
  EXPECT_GT(client.number(kBox, "AUX_INFO", "VOLTAGE"), 11);
  EXPECT_GT(client.number(kBox, "AUX_WEATHER", "HUMIDITY"), 0);

  // Names become the items' labels.
  client.texts(kBox, "AUX_OUTLET_NAMES", {{"POWER_OUTLET_NAME_1", "Mount"}, {"USB_PORT_NAME_2", "Camera"}});
  // Returns an empty label for an index not yet present, so until keeps trying.
  auto label = [&](const char *prop, size_t i) {
    auto labels = client.item_labels(kBox, prop);
    return i < labels.size() ? labels[i] : std::string();
  };
  EXPECT_TRUE(client.until([&] { return label("AUX_POWER_OUTLET", 0) == "Mount"; }));
  EXPECT_TRUE(client.until([&] { return label("AUX_USB_PORT_STATE", 1) == "Camera"; }));
}

TEST_F(AuxTest, FlatBoxLightAndCover) {
  ASSERT_TRUE(client.connect(kFlat));
  client.numbers(kFlat, "AUX_LIGHT_INTENSITY", {{"LIGHT_INTENSITY", 70}});
  client.switches(kFlat, "AUX_LIGHT_SWITCH", {{"ON", true}});
  ASSERT_TRUE(client.until([&] { return client.sw(kFlat, "AUX_LIGHT_SWITCH", "ON"); }));
  // The light switch must reach the shared Observatory, read here as a copy of its state.
  auto obs = velmora::sim::Observatory::instance().get();
  EXPECT_TRUE(obs.flat_light);
  EXPECT_EQ(obs.flat_intensity, 70);
  // 101 is refused, so intensities above 100 are out of range.
  client.numbers(kFlat, "AUX_LIGHT_INTENSITY", {{"LIGHT_INTENSITY", 101}});
  EXPECT_TRUE(client.wait_state(kFlat, "AUX_LIGHT_INTENSITY", INDIGO_ALERT_STATE));
  client.switches(kFlat, "AUX_COVER", {{"CLOSE", true}});
  EXPECT_TRUE(client.wait_state(kFlat, "AUX_COVER", INDIGO_BUSY_STATE));
  // The cover passes through busy before settling closed.
  EXPECT_TRUE(client.wait_state(kFlat, "AUX_COVER", INDIGO_OK_STATE));
  EXPECT_TRUE(client.sw(kFlat, "AUX_COVER", "CLOSE"));
  ASSERT_TRUE(client.connect(kFlat, false));
  // Disconnecting turns the flat light off in the Observatory.
  EXPECT_FALSE(velmora::sim::Observatory::instance().get().flat_light);
}

TEST_F(AuxTest, WeatherStationReportsPlausibleAir) {
  ASSERT_TRUE(client.connect(kWeather));
  ASSERT_TRUE(client.wait_state(kWeather, "AUX_WEATHER", INDIGO_OK_STATE));
  // Values are read only after at least one update has arrived.
  ASSERT_TRUE(client.until([&] { return client.updates(kWeather, "AUX_WEATHER") > 0; }));
  double t = client.number(kWeather, "AUX_WEATHER", "TEMPERATURE"), dew = client.number(kWeather, "AUX_WEATHER", "DEWPOINT");
  // Dew point must sit below the temperature, but within 20 of it.
  EXPECT_LT(dew, t);
  EXPECT_GT(dew, t - 20);
  EXPECT_EQ(client.item_count(kWeather, "AUX_WEATHER"), 10);
}
