/*
 * Exercises the bus end to end through the BusTest fixture: delivery order of define, update,
 * delete and message events, enumeration filters, routing of change requests, token locking,
 * per-client BLOB modes and concurrent use. Test clients record each notification as a string such
 * as "update Camera.EXPOSURE : left 3 s", and take_events returns what arrived since the previous
 * take. Test devices report the change requests they got through take_changes and the BLOB modes
 * they were told through take_blob_modes. Clients are created unattached and attached explicitly,
 * so each test chooses when they start receiving.
 */
#include <atomic>
#include <thread>

#include "BusFixture.h"
#include "BusClient.h"

using Events = std::vector<std::string>;

// Six bus calls must reach the client in the same order. The message text is formatted from
// printf-style arguments, so "left %d s" with 3 arrives as "left 3 s".
TEST_F(BusTest, ClientSeesDefineUpdatesDeleteInOrderWithMessages) {
  velmora::test::BusClient client("client", {.attach = false});
  TestDevice device("Camera");
  auto *exposure = device.add_number("EXPOSURE");
  auto *temperature = device.add_number("TEMPERATURE");
  ASSERT_EQ(indigo_attach_client(&client.client), INDIGO_OK);
  ASSERT_EQ(indigo_attach_device(&device.device), INDIGO_OK);
  // The second attach of the same device record is refused with INDIGO_DUPLICATED.
  EXPECT_EQ(indigo_attach_device(&device.device), INDIGO_DUPLICATED);

  indigo_define_property(&device.device, exposure, nullptr);
  indigo_update_property(&device.device, exposure, "left %d s", 3);
  indigo_update_property(&device.device, exposure, nullptr);
  indigo_define_property(&device.device, temperature, nullptr);
  indigo_send_message(&device.device, "cooler %s", "on");
  indigo_delete_property(&device.device, exposure, "gone");
  EXPECT_EQ(client.take_events(), (Events{"define Camera.EXPOSURE", "update Camera.EXPOSURE : left 3 s",
                                   "update Camera.EXPOSURE", "define Camera.TEMPERATURE",
                                   "message Camera : cooler on", "delete Camera.EXPOSURE : gone"}));

  // An empty name deletes the whole device: nothing of it is enumerated afterwards.
  indigo_property *all = indigo_init_text_property(nullptr, "Camera", "", "", "", INDIGO_OK_STATE, INDIGO_RO_PERM, 0);
  // The filter property has a device name but an empty property name, so the client gets a single
  // "delete Camera." event for the whole device.
  indigo_delete_property(&device.device, all, nullptr);
  indigo_release_property(all);
  EXPECT_EQ(client.take_events(), (Events{"delete Camera."}));

  // Hidden properties never reach clients.
  temperature->hidden = true;
  indigo_define_property(&device.device, temperature, nullptr);
  indigo_update_property(&device.device, temperature, nullptr);
  EXPECT_TRUE(client.take_events().empty());

  // Once the client is detached, later updates are no longer delivered to it, and detaching it a
  // second time reports INDIGO_NOT_FOUND.
  ASSERT_EQ(indigo_detach_client(&client.client), INDIGO_OK);
  indigo_update_property(&device.device, exposure, nullptr);
  EXPECT_TRUE(client.take_events().empty());
  EXPECT_EQ(indigo_detach_client(&client.client), INDIGO_NOT_FOUND);
}

// TestDevice goes out of scope at the closing brace, and the client then sees a delete for the
// property that was still defined.
TEST_F(BusTest, DetachingDeviceDeletesWhatItLeftDefined) {
  velmora::test::BusClient client("client", {.attach = false});
  indigo_attach_client(&client.client);
  {
    TestDevice device("Focuser");
    device.add_number("POSITION");
    indigo_attach_device(&device.device);
    device.define_all();
    // Discards the define events, so only events caused by leaving the scope are checked
    // afterwards.
    client.take_events();
  }
  EXPECT_EQ(client.take_events(), (Events{"delete Focuser.POSITION"}));
}

// Device A has an enumerate callback and device B does not, yet both answer. A null filter matches
// everything, an empty name matches every property of the named device, and an empty device
// matches that name on any device. The second client must receive nothing from any of these
// enumerations.
TEST_F(BusTest, EnumerateDefinesMatchingPropertiesToTheAskingClientOnly) {
  TestDevice with_callback("A");
  with_callback.add_number("P1");
  with_callback.add_number("P2");
  TestDevice by_bus("B", /*with_enumerate_callback=*/false);
  by_bus.add_number("P1");
  indigo_attach_device(&with_callback.device);
  indigo_attach_device(&by_bus.device);
  with_callback.define_all();
  by_bus.define_all();
  velmora::test::BusClient asking("asking", {.attach = false}), other("other", {.attach = false});
  indigo_attach_client(&asking.client);
  indigo_attach_client(&other.client);

  struct Case {
    const char *device, *name;
    Events expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, {"define A.P1", "define A.P2", "define B.P1"}},
      {"A", "", {"define A.P1", "define A.P2"}},
      {"", "P1", {"define A.P1", "define B.P1"}},
      {"B", "P1", {"define B.P1"}},
      {"A", "NONE", {}},
  };
  for (const Case &c : cases) {
    indigo_property *filter = nullptr;
    if (c.device) filter = indigo_init_text_property(nullptr, c.device, c.name, "", "", INDIGO_OK_STATE,
                                                     INDIGO_RW_PERM, 0);
    indigo_enumerate_properties(&asking.client, filter);
    indigo_release_property(filter);
    // The failure message names the filter, using "(all)" for the case without a filter.
    EXPECT_EQ(asking.take_events(), c.expected) << (c.device ? c.device : "(all)") << "." << (c.name ? c.name : "");
    EXPECT_TRUE(other.take_events().empty());
  }
}

// The gateway is a remote device whose property belongs to "Focuser @ obs". A change addressed to
// that device name reaches the gateway, while a change to A reaches neither B nor the gateway.
TEST_F(BusTest, ChangeGoesOnlyToTheOwningDevice) {
  TestDevice a("A"), b("B"), gateway("Remote server");
  a.add_number("FOCUS");
  a.add_number("READ_ONLY", INDIGO_RO_PERM);
  b.add_number("FOCUS");
  gateway.device.is_remote = true;
  gateway.add_number("FOCUS", INDIGO_RW_PERM, "Focuser @ obs");  // a device of another server
  for (TestDevice *d : {&a, &b, &gateway}) {
    indigo_attach_device(&d->device);
    d->define_all();
  }
  velmora::test::BusClient client("client", {.attach = false});
  indigo_attach_client(&client.client);
  const char *item[] = {"VALUE"};
  const double value[] = {12};

  EXPECT_EQ(indigo_change_number_property(&client.client, "A", "FOCUS", 1, item, value), INDIGO_OK);
  EXPECT_EQ(a.take_changes(), (Events{"FOCUS"}));
  EXPECT_TRUE(b.take_changes().empty());
  EXPECT_TRUE(gateway.take_changes().empty());
  // The only event the client sees is the update that follows the accepted change, and the stored
  // value is then 12.
  EXPECT_EQ(client.take_events(), (Events{"update A.FOCUS"}));
  EXPECT_EQ(indigo::number_value(a.properties[0], a.properties[0]->items), 12);

  EXPECT_EQ(indigo_change_number_property(&client.client, "Focuser @ obs", "FOCUS", 1, item, value), INDIGO_OK);
  EXPECT_EQ(gateway.take_changes(), (Events{"FOCUS"}));

  // The change is refused because the property is read-only, because the type does not match, or
  // because no device has that name. In none of these cases does a refused change reach a device.
  EXPECT_EQ(indigo_change_number_property(&client.client, "A", "READ_ONLY", 1, item, value), INDIGO_FAILED);
  const bool on[] = {true};
  EXPECT_EQ(indigo_change_switch_property(&client.client, "A", "FOCUS", 1, item, on), INDIGO_FAILED);  // wrong type
  EXPECT_EQ(indigo_change_number_property(&client.client, "Nobody", "FOCUS", 1, item, value), INDIGO_NOT_FOUND);
  EXPECT_TRUE(a.take_changes().empty());
  EXPECT_TRUE(b.take_changes().empty());
}

// The master token and a per-device token for "Mount" are registered. "Open" has no token and
// accepts any token, including 0.
TEST_F(BusTest, LockedDeviceRefusesChangesWithoutItsTokenOrTheMasterToken) {
  TestDevice device("Mount"), open_device("Open");
  device.add_number("TARGET");
  open_device.add_number("TARGET");
  indigo_attach_device(&device.device);
  indigo_attach_device(&open_device.device);
  device.define_all();
  open_device.define_all();
  velmora::test::BusClient client("client", {.attach = false});
  indigo_attach_client(&client.client);
  const char *item[] = {"VALUE"};
  const double value[] = {1};
  indigo_set_master_token(0x1111);
  indigo_set_device_token("Mount", 0x2222);

  struct Case {
    const char *device;
    indigo_token token;
    indigo_result expected;
  };
  const Case cases[] = {
      {"Mount", 0, INDIGO_LOCK_ERROR},      {"Mount", 0x3333, INDIGO_LOCK_ERROR}, {"Mount", 0x2222, INDIGO_OK},
      {"Mount", 0x1111, INDIGO_OK},         {"Open", 0, INDIGO_OK},               {"Open", 0x3333, INDIGO_OK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(indigo_change_number_property_with_token(&client.client, c.device, c.token, "TARGET", 1, item, value),
              c.expected)
        << c.device << " token " << c.token;
  }
  // Of the four Mount cases, only the device token 0x2222 and the master token 0x1111 are
  // accepted, which gives two changes.
  EXPECT_EQ(device.take_changes().size(), 2u);  // only the accepted ones reached the device
  // Without an explicit token the known one is sent.
  EXPECT_EQ(indigo_change_number_property(&client.client, "Mount", "TARGET", 1, item, value), INDIGO_OK);

  // A token in the device record locks it too.
  indigo_remove_device_token("Mount");
  indigo_set_master_token(0);
  // With the registered tokens removed, setting access_token directly in the device record locks
  // the device again.
  device.device.access_token = 0x4444;
  EXPECT_EQ(indigo_change_number_property(&client.client, "Mount", "TARGET", 1, item, value), INDIGO_LOCK_ERROR);
  EXPECT_EQ(indigo_change_number_property_with_token(&client.client, "Mount", 0x4444, "TARGET", 1, item, value),
            INDIGO_OK);
}

// Three clients choose BLOB modes: one for a single property, one for the whole device by emptying
// the filter name, and one that never chooses. The device is told about each request in order.
TEST_F(BusTest, BlobModeIsPerClientAndToldToTheDevice) {
  TestDevice camera("Camera");
  auto *image = camera.add_blob("CCD_IMAGE");
  auto *exposure = camera.add_number("CCD_EXPOSURE");
  indigo_attach_device(&camera.device);
  velmora::test::BusClient never("never", {.attach = false}), url("url", {.attach = false}),
      default_mode("default", {.attach = false});
  for (auto *c : {&never, &url, &default_mode}) indigo_attach_client(&c->client);
  camera.define_all();
  for (auto *c : {&never, &url, &default_mode}) c->take_events();

  indigo_property *filter = indigo_init_blob_property(nullptr, "Camera", "CCD_IMAGE", "", "", INDIGO_OK_STATE, 0);
  EXPECT_EQ(indigo_enable_blob(&never.client, filter, INDIGO_ENABLE_BLOB_NEVER), INDIGO_OK);
  strcpy(filter->name, "");  // whole device
  EXPECT_EQ(indigo_enable_blob(&url.client, filter, INDIGO_ENABLE_BLOB_URL), INDIGO_OK);
  indigo_release_property(filter);
  EXPECT_EQ(camera.take_blob_modes(), (Events{"CCD_IMAGE=1", "=2"}));

  // Looking up a mode falls back to INDIGO_ENABLE_BLOB_ALSO for a property the client never named
  // and for a client that never set a mode. The whole-device URL request also covers CCD_IMAGE.
  EXPECT_EQ(indigo_get_blob_mode(&never.client, "Camera", "CCD_IMAGE"), INDIGO_ENABLE_BLOB_NEVER);
  EXPECT_EQ(indigo_get_blob_mode(&never.client, "Camera", "OTHER"), INDIGO_ENABLE_BLOB_ALSO);
  EXPECT_EQ(indigo_get_blob_mode(&url.client, "Camera", "CCD_IMAGE"), INDIGO_ENABLE_BLOB_URL);
  EXPECT_EQ(indigo_get_blob_mode(&default_mode.client, "Camera", "CCD_IMAGE"), INDIGO_ENABLE_BLOB_ALSO);

  indigo_update_property(&camera.device, image, nullptr);
  indigo_update_property(&camera.device, exposure, nullptr);
  // The client with mode NEVER misses only the BLOB update and still gets the number update.
  EXPECT_EQ(never.take_events(), (Events{"update Camera.CCD_EXPOSURE"}));
  EXPECT_EQ(url.take_events(), (Events{"update Camera.CCD_IMAGE", "update Camera.CCD_EXPOSURE"}));
  EXPECT_EQ(default_mode.take_events(), (Events{"update Camera.CCD_IMAGE", "update Camera.CCD_EXPOSURE"}));
}

// Several driver threads update while a GUI-like thread reads the live records under their locks
// and a second client attaches and detaches; run under ThreadSanitizer this must be race-free.
TEST_F(BusTest, ConcurrentUpdatesReadersAndMembershipChanges) {
  // Four writers each send 2000 updates, so the reader must count exactly 8000, which shows no
  // notification was lost.
  constexpr int kThreads = 4, kUpdates = 2000;
  TestDevice device("Busy");
  std::vector<indigo_property *> properties;
  for (int t = 0; t < kThreads; t++) {
    auto *p = indigo_init_text_property(nullptr, "Busy", ("TEXT_" + std::to_string(t)).c_str(), "Main", "Text",
                                        INDIGO_OK_STATE, INDIGO_RO_PERM, 1);
    indigo_init_text_item(p->items, "VALUE", "Value", "%s", "");
    device.properties.push_back(p);
    properties.push_back(p);
  }
  indigo_attach_device(&device.device);
  device.define_all();

  // The reader client copies the whole text on each update, like a mirror would.
  struct Reader {
    indigo_client client{};
    std::atomic<int> updates{0};
    std::atomic<bool> torn{false};
  } reader;
  strcpy(reader.client.name, "reader");
  reader.client.client_context = &reader;
  reader.client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
    auto *r = static_cast<Reader *>(c->client_context);
    std::string text = indigo::text_value(p, p->items);
    // Writers always store a run of one repeated letter.
    if (!text.empty() && text.find_first_not_of(text[0]) != std::string::npos) r->torn = true;
    r->updates++;
    return INDIGO_OK;
  };
  indigo_attach_client(&reader.client);

  std::atomic<bool> stop{false};
  // This thread reads the values with no notification involved, while the writers change them
  // concurrently.
  std::thread gui([&] {  // reads outside of notifications too
    while (!stop) {
      for (auto *p : properties) {
        std::string text = indigo::text_value(p, p->items);
        if (!text.empty() && text.find_first_not_of(text[0]) != std::string::npos) reader.torn = true;
      }
    }
  });
  // Clients attach, enumerate and detach over and over while updates are being delivered, which
  // changes the client list under the bus.
  std::thread churn([&] {
    while (!stop) {
      velmora::test::BusClient passer("passer", {.attach = false});
      indigo_attach_client(&passer.client);
      indigo_enumerate_properties(&passer.client, nullptr);
      indigo_detach_client(&passer.client);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      indigo_property *p = properties[t];
      for (int i = 0; i < kUpdates; i++) {
        // Each write uses one letter that depends on the thread and the iteration, and alternates
        // between 1000 and 10 characters. Any reader that sees mixed letters has seen a
        // half-finished write.
        std::string value(i % 2 ? 1000 : 10, static_cast<char>('a' + (i + t) % 26));  // long and short texts
        {
          // The value and the state change together under the property lock. The update is sent
          // after the lock is released.
          indigo::property_lock guard(p);
          indigo_set_text_item_value(p->items, value.c_str());
          p->state = i % 2 ? INDIGO_BUSY_STATE : INDIGO_OK_STATE;
        }
        indigo_update_property(&device.device, p, nullptr);
      }
    });
  }
  for (auto &w : writers) w.join();
  // Stop is set only after every writer has joined, so the reader threads overlap all of the
  // writes.
  stop = true;
  gui.join();
  churn.join();
  EXPECT_EQ(reader.updates.load(), kThreads * kUpdates);
  EXPECT_FALSE(reader.torn.load());
  indigo_detach_client(&reader.client);
}
