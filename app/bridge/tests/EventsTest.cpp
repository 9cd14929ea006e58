// Event fan-out, message colours and change requests through the real bus, with test devices
// updating from threads of their own as drivers do.
#include "BridgeFixture.h"
#include "BusFixture.h"

#include "Dispatch.h"
#include "Image.h"

#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace {

// A global environment set up once before any test: the bridge, its recorder and temporary folders
// are shared by every test of the program, which is why each test names its own devices.
struct Bridge : ::testing::Environment {
  void SetUp() override {
    // The folders have to be in place before the bridge is constructed, so that nothing it reads
    // or writes reaches the real user settings.
    useTemporaryUserFolders(folder);
    bridge = new INDIGO;
    bridge->containerDirectory = folder.filePath(QStringLiteral("container"));
    // The recorder needs the bridge before start, because both messagesUntilMarker and record
    // reach the mirror and the log through indigo().
    recorder.setIndigo(bridge);
    bridge->start(false, false);
    // From here on only error-level framework logging runs; LogLinesAndDebugLevel lowers the level
    // for a moment and puts this one back.
    indigo_set_log_level(INDIGO_LOG_ERROR);
    recorder.messagesUntilMarker(); // "INDIGO Started..."
  }
  // The bridge is deleted once, after the last test; the temporary folder goes with the
  // environment object.
  void TearDown() override { delete bridge; }

  QTemporaryDir folder;
  INDIGO *bridge = nullptr;
  Recorder recorder;
};

// Google Test takes ownership of the environment and hands back the same pointer, kept here so the
// fixtures can reach the shared bridge and recorder.
Bridge *environment = static_cast<Bridge *>(::testing::AddGlobalTestEnvironment(new Bridge));

// Binds a loopback socket with port zero so the system picks a free port, reads that port back and
// closes the socket, leaving a port no server listens on, for a URL whose fetch must fail.
int freePortForTest() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

// Builds a read-write switch property in group "Main" whose label is its name, with one item per
// name (name and label alike, all off), and appends it to device.properties, the list defineAll
// waits on.
indigo_property *addSwitch(TestDevice &device, const char *name, std::initializer_list<const char *> items,
                           indigo_rule rule = INDIGO_ANY_OF_MANY_RULE) {
  indigo_property *property = indigo_init_switch_property(nullptr, device.device.name, name, "Main", name,
                                                          INDIGO_OK_STATE, INDIGO_RW_PERM, rule, int(items.size()));
  int index = 0;
  // Items are filled in list order, so items[0] is the first name given, e.g. CONNECTED for the
  // connection property.
  for (const char *item : items)
    indigo_init_switch_item(&property->items[index++], item, item, false);
  device.properties.push_back(property);
  return property;
}

// A read-write text property in group "Main" with a single empty item named "TEXT".
indigo_property *addText(TestDevice &device, const char *name) {
  indigo_property *property = indigo_init_text_property(nullptr, device.device.name, name, "Main", name,
                                                        INDIGO_OK_STATE, INDIGO_RW_PERM, 1);
  indigo_init_text_item(property->items, "TEXT", "Text", "%s", "");
  device.properties.push_back(property);
  return property;
}

// Each test clears the shared recorder in SetUp, so the events and messages it checks are its own.
class Events : public ::testing::Test {
protected:
  INDIGO &bridge = *environment->bridge;
  Recorder &recorder = environment->recorder;

  void SetUp() override {
    recorder.events.clear();
    recorder.messages.clear();
  }

  // A non-owning pointer into the mirror, or null when the device or property is absent; it stays
  // backed only while the mirror still keeps the property.
  Property *mirrored(const QString &device, const QString &property) {
    std::shared_ptr<Device> found = bridge.devices.value(device);
    return found ? found->properties.value(property).get() : nullptr;
  }

  // Attaches and defines every property of the device from a driver thread; waits for delivery.
  void defineAll(TestDevice &device) {
    // Attach and definition run on a thread of their own as a driver's would, while the main
    // thread keeps serving hand-overs; afterwards the test waits until every property of the
    // device has been reported defined.
    onDriverThread([&] {
      indigo_attach_device(&device.device);
      device.define_all();
    });
    for (indigo_property *property : device.properties)
      WAIT_UNTIL(!recorder.of(QString::fromUtf8(device.device.name), QString::fromUtf8(property->name), "defined").empty());
  }
};

// Two hundred updates of EXPOSURE interleaved with OTHER from one driver thread: each delivery
// must arrive in order and see seq equal to its own position, 1 through 200.
TEST_F(Events, QuickUpdatesReachDelegatesInOrderAndCountSeq) {
  TestDevice device("Order Camera");
  indigo_property *exposure = device.add_number("EXPOSURE");
  indigo_property *other = device.add_number("OTHER");
  defineAll(device);
  const int updates = 200;
  onDriverThread([&] {
    for (int index = 1; index <= updates; ++index) {
      {
        // The value is written under the record's lock, the same lock the mirror's item accessors
        // read under.
        indigo::property_lock guard(exposure);
        exposure->items[0].number.value = index;
      }
      indigo_update_property(&device.device, exposure, nullptr);
      // Interleaving a second property checks that one property's queue does not hold up or
      // reorder the other.
      indigo_update_property(&device.device, other, nullptr);
    }
  });
  WAIT_UNTIL(recorder.of("Order Camera", "EXPOSURE", "updated").size() == updates &&
             recorder.of("Order Camera", "OTHER", "updated").size() == updates);
  std::vector<Recorder::Event> seen = recorder.of("Order Camera", "EXPOSURE", "updated");
  for (int index = 0; index < updates; ++index)
    ASSERT_EQ(seen[index].seq, index + 1) << "delivery " << index;
  // value() reads the live record, so it shows the last value written, 200.
  EXPECT_EQ(mirrored("Order Camera", "EXPOSURE")->numberItem("VALUE")->value(), updates);
}

// Holding a property's semaphore holds back its deliveries; once released, they all arrive in the
// order they were queued.
TEST_F(Events, DeliveryWaitsWhileTheLockIsHeldAndKeepsItsOrder) {
  TestDevice device("Locked Camera");
  indigo_property *exposure = device.add_number("EXPOSURE");
  defineAll(device);
  Property *property = mirrored("Locked Camera", "EXPOSURE");
  // lock() takes the same semaphore every delivery waits on in its background step, so none of the
  // three updates can reach the delegate yet.
  property->lock();
  onDriverThread([&] {
    for (int index = 0; index < 3; ++index)
      indigo_update_property(&device.device, exposure, nullptr);
  });
  recorder.messagesUntilMarker(); // everything queued to the main thread so far has run
  EXPECT_TRUE(recorder.of("Locked Camera", "EXPOSURE", "updated").empty());
  property->unlock();
  WAIT_UNTIL(recorder.of("Locked Camera", "EXPOSURE", "updated").size() == 3);
  std::vector<Recorder::Event> seen = recorder.of("Locked Camera", "EXPOSURE", "updated");
  // After the release the first and last deliveries carry seq 1 and 3, so the order held.
  EXPECT_EQ(seen[0].seq, 1);
  EXPECT_EQ(seen[2].seq, 3);
}

// A deletion with an empty property name deletes every property of the device; the device leaves
// the mirror at the hand-over, so each deletion's delegate call already finds it gone.
TEST_F(Events, DeleteAllRemovesTheDeviceBeforeTheFirstDeletionIsDelivered) {
  TestDevice device("Delete Camera");
  device.add_number("A");
  device.add_number("B");
  defineAll(device);
  // A and B share one group here.
  ASSERT_EQ(bridge.devices.value("Delete Camera")->groups.size(), 1);

  // The request record has an empty name, group and label and no items: the delete-everything
  // form.
  indigo_property *all = indigo_init_number_property(nullptr, "Delete Camera", "", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 0);
  onDriverThread([&] { indigo_delete_property(&device.device, all, nullptr); });
  // The request record belongs to the test and is released once the delete call has returned.
  indigo_release_property(all);
  // The device has already left the table at this point, before any deletion was delivered.
  EXPECT_FALSE(bridge.devices.contains("Delete Camera"));
  WAIT_UNTIL(recorder.of("Delete Camera", "A", "deleted").size() == 1 && recorder.of("Delete Camera", "B", "deleted").size() == 1);
  for (const char *name : {"A", "B"}) {
    Recorder::Event deleted = recorder.of("Delete Camera", name, "deleted").front();
    EXPECT_FALSE(deleted.deviceInMirror) << name;
  }
  indigo_detach_device(&device.device);
}

// A named deletion keeps the property in the mirror until its own delivery; the group it empties
// goes with it, and deleting the last property removes the device as well.
TEST_F(Events, NamedDeleteKeepsThePropertyUntilItsDeliveryAndLastOneRemovesDevice) {
  TestDevice device("Named Camera");
  indigo_property *a = device.add_number("A");
  indigo_property *b = device.add_number("B");
  // B moves to a group of its own, so deleting it must empty and drop that group.
  b->group[0] = 0;
  std::strcpy(b->group, "Other");
  defineAll(device);
  ASSERT_EQ(bridge.devices.value("Named Camera")->groups.size(), 2);

  // From the main thread the hand-over runs at once; the delivery waits for the event loop.
  indigo_delete_property(&device.device, b, nullptr);
  // The deletion is only queued: B is still mirrored.
  EXPECT_NE(mirrored("Named Camera", "B"), nullptr);
  WAIT_UNTIL(recorder.of("Named Camera", "B", "deleted").size() == 1);
  // By the time the delegate hears of the deletion, B has already left the mirror.
  EXPECT_FALSE(recorder.of("Named Camera", "B", "deleted").front().propertyInMirror);
  EXPECT_EQ(mirrored("Named Camera", "B"), nullptr);
  EXPECT_FALSE(bridge.devices.value("Named Camera")->groups.contains("Other"));

  indigo_delete_property(&device.device, a, nullptr);
  WAIT_UNTIL(recorder.of("Named Camera", "A", "deleted").size() == 1);
  EXPECT_FALSE(bridge.devices.contains("Named Camera"));
  indigo_detach_device(&device.device);
}

// A device deletes one property and, before that is delivered, all of them: every property is
// told deleted once, the one whose own deletion was pending included.
TEST_F(Events, DeleteAllAfterAPendingDeleteTellsEachPropertyOnce) {
  // A's own deletion is pending when the delete-all arrives; A must still be reported only once.
  TestDevice device("Twice Camera");
  indigo_property *a = device.add_number("A");
  device.add_number("B");
  defineAll(device);
  indigo_property *all = indigo_init_number_property(nullptr, "Twice Camera", "", "", "", INDIGO_OK_STATE, INDIGO_RW_PERM, 0);
  // From the main thread both hand-overs run at once; deliveries wait for the event loop.
  indigo_delete_property(&device.device, a, nullptr);
  indigo_delete_property(&device.device, all, nullptr);
  indigo_release_property(all);
  // The delete-all took the device out at its hand-over even though A's deletion was still
  // pending.
  EXPECT_FALSE(bridge.devices.contains("Twice Camera"));
  WAIT_UNTIL(recorder.of("Twice Camera", "A", "deleted").size() >= 1 && recorder.of("Twice Camera", "B", "deleted").size() >= 1);
  // Counting exactly after the marker round trip would reveal a second deletion of A if one had
  // been queued.
  recorder.messagesUntilMarker(); // everything queued so far has been delivered
  EXPECT_EQ(recorder.of("Twice Camera", "A", "deleted").size(), 1u);
  EXPECT_EQ(recorder.of("Twice Camera", "B", "deleted").size(), 1u);
  EXPECT_FALSE(bridge.devices.contains("Twice Camera"));
  indigo_detach_device(&device.device);
}

// Delete followed at once by two definitions of the same record: the events read defined, deleted,
// defined, since the repeated definition adds nothing and the redefinition waits behind the
// deletion.
TEST_F(Events, RedefinitionRightAfterDeletionIsKeptAndDeliveredAfterIt) {
  TestDevice device("Redefine Camera");
  indigo_property *mode = device.add_number("MODE");
  defineAll(device);
  onDriverThread([&] {
    indigo_delete_property(&device.device, mode, nullptr);
    indigo_define_property(&device.device, mode, nullptr);
    indigo_define_property(&device.device, mode, nullptr); // a repeated definition changes nothing
  });
  // Three events: the definition from defineAll, the deletion and one redefinition.
  WAIT_UNTIL(recorder.of("Redefine Camera", "MODE").size() == 3);
  std::vector<Recorder::Event> seen = recorder.of("Redefine Camera", "MODE");
  EXPECT_EQ(seen[1].kind, "deleted");
  EXPECT_EQ(seen[2].kind, "defined");
  Property *second = mirrored("Redefine Camera", "MODE");
  ASSERT_NE(second, nullptr);
  // The new mirror property wraps the very same framework record.
  EXPECT_EQ(second->property, mode);
}

// The device reads connected only when the connection property's state is OK and CONNECTED is on;
// the cases alternate so the flag has to follow every update, not just the first one.
TEST_F(Events, ConnectionRule) {
  TestDevice device("Connection Camera");
  indigo_property *connection = addSwitch(device, "CONNECTION", {"CONNECTED", "DISCONNECTED"}, INDIGO_ONE_OF_MANY_RULE);
  defineAll(device);
  std::shared_ptr<Device> mirroredDevice = bridge.devices.value("Connection Camera");
  EXPECT_FALSE(mirroredDevice->connected);
  struct Case {
    indigo_property_state state;
    bool on;
    bool connected;
  };
  const Case cases[] = {
      {INDIGO_OK_STATE, true, true},    {INDIGO_BUSY_STATE, true, false}, {INDIGO_OK_STATE, true, true},
      {INDIGO_ALERT_STATE, true, false}, {INDIGO_OK_STATE, false, false}, {INDIGO_IDLE_STATE, true, false},
  };
  // The baseline count, so each case waits for exactly one more delivered update.
  size_t delivered = recorder.of("Connection Camera", "CONNECTION", "updated").size();
  for (const Case &c : cases) {
    onDriverThread([&] {
      {
        indigo::property_lock guard(connection);
        connection->state = c.state;
        // items[0] is CONNECTED, the first name given to addSwitch.
        connection->items[0].sw.value = c.on;
      }
      indigo_update_property(&device.device, connection, nullptr);
    });
    ++delivered;
    WAIT_UNTIL(recorder.of("Connection Camera", "CONNECTION", "updated").size() == delivered);
    EXPECT_EQ(mirroredDevice->connected, c.connected) << "state " << c.state << " on " << c.on;
  }
}

// The same message goes out from an agent and from a camera; only the agent's line is logged,
// prefixed with its device name, with colour and speech taken from the cases below.
TEST_F(Events, AgentPropertyMessagesAreLoggedWithColourAndSpeech) {
  TestDevice agent("Imager Agent");
  TestDevice camera("CCD Imager");
  indigo_property *agentProperty = agent.add_number("AGENT_START_PROCESS");
  indigo_property *cameraProperty = camera.add_number("CCD_EXPOSURE");
  defineAll(agent);
  defineAll(camera);
  // Drains the lines logged while defining, so each case's round trip returns only that case's
  // lines.
  recorder.messagesUntilMarker();
  struct Case {
    indigo_property_state state;
    const char *message;
    const QColor color;
    bool speak;
  };
  // Going by these cases, an alert state or the words "failed" or "ERROR" give red and speech, a
  // busy state or "Warning" give orange without speech, and anything else is green and spoken.
  const Case cases[] = {
      {INDIGO_ALERT_STATE, "Exposure done", MessageColor::red, true},
      {INDIGO_OK_STATE, "Exposure failed", MessageColor::red, true},
      {INDIGO_OK_STATE, "ERROR in guiding", MessageColor::red, true},
      {INDIGO_BUSY_STATE, "Exposure running", MessageColor::orange, false},
      {INDIGO_OK_STATE, "Warning: cooler off", MessageColor::orange, false},
      {INDIGO_OK_STATE, "Batch finished", MessageColor::green, true},
  };
  for (const Case &c : cases) {
    onDriverThread([&] {
      for (auto [device, property] : {std::pair{&agent, agentProperty}, std::pair{&camera, cameraProperty}}) {
        {
          indigo::property_lock guard(property);
          property->state = c.state;
        }
        indigo_update_property(&device->device, property, "%s", c.message);
      }
    });
    std::vector<Recorder::Message> logged = recorder.messagesUntilMarker();
    // One line only: the camera's identical update message is not logged.
    ASSERT_EQ(logged.size(), 1u) << c.message;
    EXPECT_EQ(logged[0].text, QStringLiteral("Imager Agent: ") + c.message);
    EXPECT_EQ(logged[0].color, c.color) << c.message;
    EXPECT_EQ(logged[0].speak, c.speak) << c.message;
  }
}

// Messages sent by a device are prefixed with its name only when the device is local; colour and
// speech follow the same words as property messages.
TEST_F(Events, SentMessagesArePrefixedOnlyForLocalDevices) {
  TestDevice local("Local Focuser");
  TestDevice remote("Focuser @ obs");
  // Marks the device as one that came through a server connection; its name carries the " @ obs"
  // suffix as well.
  remote.device.is_remote = true;
  defineAll(local);
  defineAll(remote);
  recorder.messagesUntilMarker();
  onDriverThread([&] {
    indigo_send_message(&local.device, "Warning: temperature drift");
    indigo_send_message(&remote.device, "Warning: temperature drift");
    indigo_send_message(&local.device, "Move failed");
    indigo_send_message(&local.device, "Focus reached");
  });
  std::vector<Recorder::Message> logged = recorder.messagesUntilMarker();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].text, "Local Focuser: Warning: temperature drift");
  EXPECT_EQ(logged[0].color, MessageColor::orange);
  EXPECT_FALSE(logged[0].speak);
  EXPECT_EQ(logged[1].text, "Warning: temperature drift");
  EXPECT_EQ(logged[1].color, MessageColor::orange);
  EXPECT_EQ(logged[2].color, MessageColor::red);
  EXPECT_TRUE(logged[2].speak);
  EXPECT_EQ(logged[3].color, MessageColor::green);
  EXPECT_TRUE(logged[3].speak);
}

// Errors are red and spoken, debug lines appear only while the framework level is debug, and a
// line logged from a worker thread arrives whole, embedded newline included.
TEST_F(Events, LogLinesAndDebugLevel) {
  bridge.logError("Disk full");
  indigo_set_log_level(INDIGO_LOG_INFO);
  bridge.logDebug("hidden at info level");
  indigo_set_log_level(INDIGO_LOG_DEBUG);
  bridge.logDebug("shown at debug level");
  // Puts back the error level the environment set, so later tests log as before.
  indigo_set_log_level(INDIGO_LOG_ERROR);
  std::thread([&] { bridge.log("from a worker\nsecond line", MessageColor::blue, false); }).join();
  std::vector<Recorder::Message> logged = recorder.messagesUntilMarker();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].text, "Disk full");
  EXPECT_EQ(logged[0].color, MessageColor::red);
  EXPECT_TRUE(logged[0].speak);
  EXPECT_EQ(logged[1].text, "shown at debug level");
  // Debug lines take the control text colour.
  EXPECT_EQ(logged[1].color, MessageColor::controlText());
  EXPECT_EQ(logged[2].text, "from a worker\nsecond line");
}

// The same fixture under its own suite name.
class ChangeRequests : public Events {};

// Each kind of change request reaches the device in the framework's form, and every completion
// runs on the main thread.
TEST_F(ChangeRequests, ValuesArriveInFrameworkFormAndCompletionsRunOnTheMainThread) {
  TestDevice device("Change Camera");
  device.add_number("CCD_TEMPERATURE");
  addText(device, "FILE_NAME");
  addSwitch(device, "CCD_FRAME_TYPE", {"LIGHT", "DARK", "FLAT"}, INDIGO_ONE_OF_MANY_RULE);
  addSwitch(device, "FEATURES", {"A", "B"});
  defineAll(device);
  // 700 letters, a hyphen and a non-ASCII letter: 702 characters, 703 bytes in UTF-8, all of which
  // must come back unchanged.
  const QString longText = QString(700, QLatin1Char('x')) + QStringLiteral("-é");
  int completions = 0;
  auto completion = [&] {
    EXPECT_TRUE(Dispatch::onMainThread());
    ++completions;
  };
  Property *temperature = mirrored("Change Camera", "CCD_TEMPERATURE");
  bridge.changeNumbers(temperature, {{"VALUE", -12.5}}, completion);
  bridge.changeTexts(mirrored("Change Camera", "FILE_NAME"), {{"TEXT", longText}}, completion);
  bridge.changeSwitch(mirrored("Change Camera", "CCD_FRAME_TYPE"), "DARK", true, completion);
  bridge.changeSwitches(mirrored("Change Camera", "FEATURES"), {{"A", true}, {"B", true}}, completion);
  WAIT_UNTIL(completions == 4);
  // Waits until the last change shows in the record before reading the others.
  WAIT_UNTIL(mirrored("Change Camera", "FEATURES")->switchItem("B")->value());
  EXPECT_EQ(temperature->numberItem("VALUE")->value(), -12.5);
  EXPECT_EQ(mirrored("Change Camera", "FILE_NAME")->textItem("TEXT")->value(), longText);
  EXPECT_TRUE(mirrored("Change Camera", "CCD_FRAME_TYPE")->switchItem("DARK")->value());
  EXPECT_TRUE(mirrored("Change Camera", "FEATURES")->switchItem("A")->value());

  // The named variants find the property by device and property name and behave like the direct
  // calls.
  bridge.changeNumbersNamed("Change Camera", "CCD_TEMPERATURE", {{"VALUE", 3}}, completion);
  bridge.changeTextsNamed("Change Camera", "FILE_NAME", {{"TEXT", "short"}}, completion);
  bridge.changeSwitchNamed("Change Camera", "CCD_FRAME_TYPE", "FLAT", true, completion);
  WAIT_UNTIL(completions == 7);
  WAIT_UNTIL(mirrored("Change Camera", "CCD_FRAME_TYPE")->switchItem("FLAT")->value());
  EXPECT_EQ(temperature->numberItem("VALUE")->value(), 3);
  EXPECT_EQ(mirrored("Change Camera", "FILE_NAME")->textItem("TEXT")->value(), "short");
}

// Requests for a missing item or a null property send nothing and never complete; the valid
// request after them proves the device got exactly one change.
TEST_F(ChangeRequests, MissingPropertyOrItemSendsNothingAndNeverCompletes) {
  TestDevice device("Switch Camera");
  addSwitch(device, "CCD_FRAME_TYPE", {"LIGHT", "DARK"}, INDIGO_ONE_OF_MANY_RULE);
  defineAll(device);
  bool wrongCompleted = false;
  bridge.changeSwitch(mirrored("Switch Camera", "CCD_FRAME_TYPE"), "NO_SUCH_ITEM", true, [&] { wrongCompleted = true; });
  bridge.changeSwitch(nullptr, "DARK", true, [&] { wrongCompleted = true; });
  bridge.changeNumbers(nullptr, {{"VALUE", 1}}, [&] { wrongCompleted = true; });
  bool done = false;
  bridge.changeSwitch(mirrored("Switch Camera", "CCD_FRAME_TYPE"), "DARK", true, [&] { done = true; });
  WAIT_UNTIL(done);
  // The device saw one change, the valid one.
  EXPECT_EQ(device.take_changes(), std::vector<std::string>{"CCD_FRAME_TYPE"});
  EXPECT_FALSE(wrongCompleted);
}

// enableBLOB sends only when the mode differs from the last one chosen: URL delivery when on,
// never when off, and inline delivery for a device below protocol 2.0; of these calls three are
// sent.
TEST_F(ChangeRequests, EnableBLOBSendsOnlyChangesAndServesLegacyDevicesInline) {
  TestDevice device("BLOB Camera");
  device.add_blob("CCD_IMAGE");
  device.add_number("CCD_EXPOSURE");
  TestDevice legacy("INDI Camera");
  legacy.device.version = INDIGO_VERSION_LEGACY;
  legacy.add_blob("CCD_IMAGE");
  defineAll(device);
  defineAll(legacy);
  Property *image = mirrored("BLOB Camera", "CCD_IMAGE");
  int completions = 0;
  auto completion = [&] { ++completions; };
  bridge.enableBLOB(image, false, completion); // already off: nothing
  bridge.enableBLOB(image, true, completion);
  bridge.enableBLOB(image, true, completion); // already on: nothing
  bridge.enableBLOB(image, false, completion);
  bridge.enableBLOB(mirrored("INDI Camera", "CCD_IMAGE"), true, completion);
  bridge.enableBLOB(mirrored("BLOB Camera", "CCD_EXPOSURE"), true, completion); // not a BLOB: nothing sent
  WAIT_UNTIL(completions == 3);
  EXPECT_EQ(device.take_blob_modes(), (std::vector<std::string>{"CCD_IMAGE=" + std::to_string(INDIGO_ENABLE_BLOB_URL),
                                                                 "CCD_IMAGE=" + std::to_string(INDIGO_ENABLE_BLOB_NEVER)}));
  EXPECT_EQ(legacy.take_blob_modes(), std::vector<std::string>{"CCD_IMAGE=" + std::to_string(INDIGO_ENABLE_BLOB_ALSO)});
  // The choice is recorded even on a property that is not a BLOB, where nothing was sent.
  EXPECT_TRUE(mirrored("BLOB Camera", "CCD_EXPOSURE")->blobEnabled);
}

} // namespace

namespace {

// Serves one fixed body over HTTP on loopback from a thread of its own, for every request.
class BodyServer {
public:
  // Binds loopback with port zero so the system picks the port, then answers each connection with
  // one read of the request, the fixed body with its Content-Length, and a close.
  explicit BodyServer(QByteArray body) : body(std::move(body)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    listen(listener, 4);
    thread = std::thread([this] {
      for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        // Accept fails once the destructor shuts the listener down, ending the thread.
        if (connection < 0)
          return;
        char request[4096];
        (void)!read(connection, request, sizeof request);
        QByteArray response = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(this->body.size()) +
                              "\r\nConnection: close\r\n\r\n" + this->body;
        (void)!write(connection, response.constData(), response.size());
        close(connection);
      }
    });
  }
  // Shutting down and closing the listener makes the blocked accept fail, so join returns.
  ~BodyServer() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
  int port = 0;

private:
  QByteArray body;
  int listener;
  std::thread thread;
};

// Lines written through Qt's message handler during a BLOB test; a fetch may log from whichever
// thread called value(), hence the mutex.
QStringList systemLog;
std::mutex systemLogMutex;

void captureSystemLog(QtMsgType, const QMessageLogContext &, const QString &message) {
  std::lock_guard guard(systemLogMutex);
  systemLog.append(message);
}

bool systemLogContains(const QString &text) {
  std::lock_guard guard(systemLogMutex);
  return std::any_of(systemLog.begin(), systemLog.end(), [&](const QString &line) { return line.contains(text); });
}

// BLOB tests capture Qt's log lines while they run and restore the previous handler afterwards.
class BLOBs : public Events {
protected:
  // A BLOB property whose item holds the given bytes (or none) and URL, updated once.
  Property *blob(TestDevice &device, const QByteArray &bytes, const QByteArray &url, const char *format = ".raw") {
    // The bytes and URL are set before the definition, so the first delivery already carries them.
    indigo_property *record = device.add_blob("CCD_IMAGE");
    setBLOB(device, record, bytes, url, format, false);
    defineAll(device);
    return mirrored(QString::fromUtf8(device.device.name), "CCD_IMAGE");
  }
  // Replaces the item's bytes (none when empty: null pointer, size zero), URL and format under the
  // record's lock; with update, sends one update from a driver thread and waits for exactly one
  // more delivery.
  void setBLOB(TestDevice &device, indigo_property *record, const QByteArray &bytes, const QByteArray &url,
               const char *format, bool update) {
    {
      indigo::property_lock guard(record);
      indigo_item *item = record->items;
      std::free(item->blob.value);
      item->blob.value = nullptr;
      item->blob.size = bytes.size();
      if (!bytes.isEmpty()) {
        item->blob.value = std::malloc(bytes.size());
        std::memcpy(item->blob.value, bytes.constData(), bytes.size());
      }
      std::strncpy(item->blob.url, url.constData(), INDIGO_VALUE_SIZE - 1);
      std::strncpy(item->blob.format, format, INDIGO_NAME_SIZE - 1);
    }
    if (update) {
      QString name = QString::fromUtf8(device.device.name);
      size_t delivered = recorder.of(name, "CCD_IMAGE", "updated").size();
      onDriverThread([&] { indigo_update_property(&device.device, record, nullptr); });
      WAIT_UNTIL(recorder.of(name, "CCD_IMAGE", "updated").size() == delivered + 1);
    }
  }
  void SetUp() override {
    Events::SetUp();
    previousHandler = qInstallMessageHandler(captureSystemLog);
  }
  void TearDown() override { qInstallMessageHandler(previousHandler); }
  QtMessageHandler previousHandler = nullptr;
};

// value() copies the bytes at its first call after an update and keeps that copy until the next
// update drops it.
TEST_F(BLOBs, BytesAreCopiedOncePerUpdateAndReleasedByTheNext) {
  TestDevice device("Bytes Camera");
  Property *image = blob(device, "FIRST", "");
  BLOBItem *item = image->blobItem("IMAGE");
  EXPECT_EQ(item->format(), ".raw");
  EXPECT_EQ(item->value(), "FIRST");
  setBLOB(device, device.properties[0], "SECOND", "", ".raw", false);
  EXPECT_EQ(item->value(), "FIRST"); // no update yet: the copy stands
  setBLOB(device, device.properties[0], "SECOND", "", ".raw", true);
  // The update's delivery released the cache; the next value() copies afresh.
  EXPECT_FALSE(item->cachedValue().has_value());
  QByteArray fromWorker;
  onDriverThread([&] { fromWorker = item->value(); }); // copied on the main thread for the worker
  EXPECT_EQ(fromWorker, "SECOND");
  setBLOB(device, device.properties[0], {}, "", ".raw", false); // frees the bytes
}

// The URL is fetched at the first value() call; a failed fetch leaves the value empty, logs the
// failure and gives no image, and an empty URL fetches nothing.
TEST_F(BLOBs, URLIsFetchedOnDemandAndFailuresGoToTheSystemLog) {
  BodyServer server("SIMPLE  =                    T");
  TestDevice device("URL Camera");
  // format() takes the extension of the URL's path, so the query part does not affect the ".fits"
  // result.
  QByteArray url = "http://127.0.0.1:" + QByteArray::number(server.port) + "/blob/0x1234.fits?1534933649001";
  Property *image = blob(device, {}, url);
  BLOBItem *item = image->blobItem("IMAGE");
  EXPECT_EQ(item->format(), ".fits");
  EXPECT_EQ(item->value(), "SIMPLE  =                    T");

  QByteArray closed = "http://127.0.0.1:" + QByteArray::number(freePortForTest()) + "/blob/0x99.fits";
  setBLOB(device, device.properties[0], {}, closed, ".fits", true);
  EXPECT_TRUE(item->value().isEmpty());
  EXPECT_TRUE(systemLogContains("Failed to fetch " + QString::fromUtf8(closed)));
  EXPECT_EQ(item->image(), nullptr);

  {
    std::lock_guard guard(systemLogMutex);
    systemLog.clear();
  }
  setBLOB(device, device.properties[0], {}, "", ".fits", true);
  EXPECT_TRUE(item->value().isEmpty());
  EXPECT_FALSE(systemLogContains("Failed to fetch"));
  EXPECT_EQ(item->image(), nullptr);
  // With an empty URL the suffix falls back to the record's format field.
  EXPECT_EQ(item->format(), ".fits");
}

// A URL serving more than the largest image the application takes in is abandoned, whether the
// server announces the length or not; a lower bound is what a small machine or this test sets.
TEST_F(BLOBs, URLLargerThanTheLargestImageIsNotFetched) {
  // The previous limit is saved so it can be restored at the end.
  const qint64 largest = Image::largestImageBytes();
  // A limit of 64 KiB (65536 bytes): the 256 KiB body (262144 bytes) is over it, the 32 KiB body
  // (32768 bytes) under it.
  Image::setLargestImageBytes(64 * 1024);
  BodyServer server(QByteArray(256 * 1024, 'x'));
  BodyServer small(QByteArray(32 * 1024, 'y'));
  TestDevice device("Large URL Camera");
  const QByteArray url = "http://127.0.0.1:" + QByteArray::number(server.port) + "/blob/0x1.fits";
  Property *image = blob(device, {}, url);
  BLOBItem *item = image->blobItem("IMAGE");
  EXPECT_TRUE(item->value().isEmpty());
  EXPECT_TRUE(systemLogContains("Failed to fetch " + QString::fromUtf8(url) + ": larger than"));
  const QByteArray fits = "http://127.0.0.1:" + QByteArray::number(small.port) + "/blob/0x2.fits";
  setBLOB(device, device.properties[0], {}, fits, ".fits", true);
  EXPECT_EQ(item->value().size(), 32 * 1024);
  // Restores the saved limit so later tests fetch under the usual one.
  Image::setLargestImageBytes(largest);
}

} // namespace
