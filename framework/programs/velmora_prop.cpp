// velmora-prop: lists, reads, changes and watches properties of a server, and saves BLOBs.
#include "indigo/indigo_bus.h"
#include "indigo/indigo_client.h"

#include "NameTable.h"
#include "WireProperty.h"
#include "XmlWriter.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
// Device names from this connection are compared against SUFFIX, " @ prop". localDevice strips it
// so that keys and output use the bare name, and remoteDevice adds it back before a change or a
// BLOB request is sent.
constexpr const char *SERVER_NAME = "prop";
const std::string SUFFIX = std::string(" @ ") + SERVER_NAME;

// value is display text for every type. For BLOB items it is the size followed by the format. blob
// holds the raw bytes only when keepBlobs is set.
struct Item {
  std::string name, value;
  std::string blob, format;
};
// updates counts the update events recorded under this key. A redefinition keeps the count, and
// blob and set compare it with a value taken earlier to tell a fresh answer from an old one.
struct Property {
  std::string device, name;
  indigo_property_type type{};
  indigo_property_state state{};
  indigo_property_perm perm{};
  std::vector<Item> items;
  int updates = 0;
};

// What the tool has been told, kept under one lock; waits wake on every event.
struct Catalogue {
  std::mutex mutex;
  std::condition_variable changed;
  // Entries are erased by delete_property, either one property or a whole device at once.
  std::map<std::string, Property> properties; // "device.name", device without suffix
  // Every define, update, delete and message arrives here as one line of text, in arrival order.
  // The list only grows, so watch can print from a saved index.
  std::vector<std::string> events;            // for watch
  // Each message is kept with its "device: " prefix. set scans the ones that came after
  // messagesBefore for a refusal.
  std::vector<std::string> messages;
  // Last definition: enumeration is over once they stop (updates of a running stream go on).
  std::chrono::steady_clock::time_point lastDefinition = std::chrono::steady_clock::now();
  // keepBlobs is set only for the blob command, before connecting. Only then does snapshot copy
  // the BLOB bytes.
  bool keepBlobs = false;
};
// Shared by the client callbacks and main. Its containers are read and written under
// catalogue.mutex.
Catalogue catalogue;
// server stays null until indigo_connect_server fills it, so connectionLost reports false before
// connecting.
indigo_server_entry *server = nullptr;

// The connection to the server has ended: no answer is coming.
bool connectionLost() { return server && !indigo_connection_status(server, nullptr); }

// The suffix is stripped only when the name is strictly longer than it, so "CCD @ prop" becomes
// "CCD".
std::string localDevice(const char *device) {
  std::string name = device;
  if (name.size() > SUFFIX.size() && name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0)
    name.resize(name.size() - SUFFIX.size());
  return name;
}

// Any type other than the four listed is shown as "blob".
const char *typeName(indigo_property_type type) {
  switch (type) {
  case INDIGO_TEXT_VECTOR: return "text";
  case INDIGO_NUMBER_VECTOR: return "number";
  case INDIGO_SWITCH_VECTOR: return "switch";
  case INDIGO_LIGHT_VECTOR: return "light";
  default: return "blob";
  }
}

// Copies the property into plain strings while holding the property's own lock, so the catalogue
// keeps no pointers into the library's property and no item changes halfway through the copy.
Property snapshot(indigo_property *p) {
  Property copy;
  indigo::property_lock guard(p);
  copy.device = localDevice(p->device);
  copy.name = p->name;
  copy.type = p->type;
  copy.state = p->state;
  copy.perm = p->perm;
  for (int i = 0; i < p->count; ++i) {
    const indigo_item &source = p->items[i];
    Item item;
    item.name = source.name;
    switch (p->type) {
    case INDIGO_TEXT_VECTOR: item.value = indigo_get_text_item_value(&source); break;
    case INDIGO_NUMBER_VECTOR: item.value = velmora::net::formatWireNumber(source.number.value); break;
    case INDIGO_SWITCH_VECTOR: item.value = source.sw.value ? "On" : "Off"; break;
    case INDIGO_LIGHT_VECTOR: item.value = velmora::net::stateWord(source.light.value); break;
    default:
      item.format = source.blob.format;
      // Without a data pointer the size shows as 0, giving "0 bytes " followed by the format.
      item.value = std::to_string(source.blob.value ? source.blob.size : 0) + " bytes " + source.blob.format;
      if (catalogue.keepBlobs && source.blob.value && source.blob.size > 0)
        item.blob.assign(static_cast<const char *>(source.blob.value), std::size_t(source.blob.size));
      break;
    }
    copy.items.push_back(std::move(item));
  }
  return copy;
}

// what is "define" or "update". The event line is the kind, the key, the state word, and then
// name=value for each item. Only definitions move lastDefinition, so a steady stream of updates
// does not hold back waitForQuiet.
void record(const char *what, indigo_property *p, bool update) {
  // The snapshot is taken before catalogue.mutex is locked, so the property lock and the catalogue
  // lock are not held together here.
  Property copy = snapshot(p);
  std::lock_guard lock(catalogue.mutex);
  const std::string key = copy.device + "." + copy.name;
  std::string event = std::string(what) + " " + key + " " + velmora::net::stateWord(copy.state);
  for (const auto &item : copy.items)
    event += " " + item.name + "=" + item.value;
  catalogue.events.push_back(event);
  // For a new key, operator[] creates a slot with updates 0. A definition keeps the slot's count
  // and an update adds one.
  auto &slot = catalogue.properties[key];
  copy.updates = update ? slot.updates + 1 : slot.updates;
  slot = std::move(copy);
  if (!update)
    catalogue.lastDefinition = std::chrono::steady_clock::now();
  catalogue.changed.notify_all();
}

// The callbacks are captureless lambdas, so they convert to the plain function pointers the client
// struct holds. They reach state only through the global catalogue.
indigo_client makeClient() {
  indigo_client client{};
  std::strcpy(client.name, "velmora-prop");
  client.define_property = [](indigo_client *, indigo_device *, indigo_property *p, const char *) {
    record("define", p, false);
    return INDIGO_OK;
  };
  client.update_property = [](indigo_client *, indigo_device *, indigo_property *p, const char *) {
    record("update", p, true);
    return INDIGO_OK;
  };
  client.delete_property = [](indigo_client *, indigo_device *, indigo_property *p, const char *) {
    std::lock_guard lock(catalogue.mutex);
    const std::string device = localDevice(p->device);
    // An empty property name deletes the whole device. The event then names only the device, and
    // the loop erases every property of that device.
    catalogue.events.push_back("delete " + device + (p->name[0] ? "." + std::string(p->name) : ""));
    for (auto it = catalogue.properties.begin(); it != catalogue.properties.end();)
      it = it->second.device == device && (!p->name[0] || it->second.name == p->name) ? catalogue.properties.erase(it)
                                                                                      : std::next(it);
    catalogue.changed.notify_all();
    return INDIGO_OK;
  };
  client.send_message = [](indigo_client *, indigo_device *d, const char *m) {
    std::lock_guard lock(catalogue.mutex);
    // A message without a device gets no prefix, and a null text becomes empty.
    const std::string text = (d ? localDevice(d->name) + ": " : std::string()) + (m ? m : "");
    catalogue.events.push_back("message " + text);
    catalogue.messages.push_back(text);
    catalogue.changed.notify_all();
    return INDIGO_OK;
  };
  return client;
}

// Waits until done() (called under the catalogue lock), the deadline, or the end of the connection.
template <typename Done> bool waitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
  // Wakes at least every 100 ms even without a notification, so a lost connection and the deadline
  // are both noticed. The final return gives done()'s own result, so a condition met exactly at
  // the deadline still counts.
  std::unique_lock lock(catalogue.mutex);
  while (std::chrono::steady_clock::now() < deadline && !connectionLost())
    if (catalogue.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done(); }))
      return true;
  return done();
}

// Enumeration has no end marker: it is complete once definitions stop for a moment.
// Waits for that, or until done() (called under the catalogue lock) holds.
template <typename Done> bool waitForQuiet(std::chrono::steady_clock::time_point deadline, Done done) {
  // Example: if the last definition came at 1.0 s, this returns false after about 1.7 s unless
  // done() held first. An empty catalogue never counts as quiet, so with no properties it waits
  // for the deadline or a lost connection.
  const auto quiet = std::chrono::milliseconds(700);
  std::unique_lock lock(catalogue.mutex);
  while (std::chrono::steady_clock::now() < deadline && !connectionLost()) {
    if (done())
      return true;
    if (!catalogue.properties.empty() && std::chrono::steady_clock::now() - catalogue.lastDefinition > quiet)
      return false;
    catalogue.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  return done();
}
// done never holds here, so this returns after the quiet period, the deadline or a lost
// connection.
void waitForQuiet(std::chrono::steady_clock::time_point deadline) {
  waitForQuiet(deadline, [] { return false; });
}

// For set, items and values hold ';'-separated lists. values is filled only when withValue is
// true.
struct Name {
  std::string device, property, items, values;
};
// "Device.PROPERTY.ITEM[=value]"; device names may hold dots, so split from the right.
bool parseName(const std::string &text, Name &name, bool withValue) {
  // Example: "Mount.v2.EQ.RA=10" splits at the first '=' into values "10" and left
  // "Mount.v2.EQ.RA". The dot before RA and the dot before EQ give device "Mount.v2". A value may
  // contain '=' or '.', but a property name may not contain a dot.
  std::string left = text;
  if (withValue) {
    const auto equals = text.find('=');
    if (equals == std::string::npos)
      return false;
    left = text.substr(0, equals);
    name.values = text.substr(equals + 1);
  }
  const auto lastDot = left.rfind('.');
  // A dot at position 0 would leave no device. It would also make lastDot - 1 wrap below.
  if (lastDot == std::string::npos || lastDot == 0)
    return false;
  const auto middleDot = left.rfind('.', lastDot - 1);
  if (middleDot == std::string::npos || middleDot == 0)
    return false;
  name.device = left.substr(0, middleDot);
  name.property = left.substr(middleDot + 1, lastDot - middleDot - 1);
  name.items = left.substr(lastDot + 1);
  return !name.device.empty() && !name.property.empty() && !name.items.empty();
}

// Empty parts are kept: "A;;B" gives three parts, and "" gives one empty part, so an empty value
// still counts as one value.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    // When end is npos, end - start wraps and substr takes the rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      return parts;
    start = end + 1;
  }
}

// fnmatch with flags 0 understands *, ? and [...]. A pattern without them must match the whole
// name exactly.
bool matches(const std::string &pattern, const std::string &value) { return fnmatch(pattern.c_str(), value.c_str(), 0) == 0; }

// Returns 2, the exit status for a bad command line, which later argument errors also use.
int usage() {
  std::fprintf(stderr,
               "usage: velmora-prop [--host H] [--port N] [--token HEX] [--timeout S] COMMAND\n"
               "  list                                 devices and properties with their states\n"
               "  get 'Device.PROPERTY.ITEM'           values (* and ? allowed)\n"
               "  set 'Device.PROPERTY.ITEM=value'     change; several: 'Device.PROPERTY.A;B=1;2'\n"
               "  watch [--count N]                    print events until N events or the time-out\n"
               "  blob 'Device.PROPERTY.ITEM' --out FILE   save the next BLOB\n");
  return 2;
}
} // namespace

int main(int argc, char **argv) {
  std::string host = "localhost", command, argument, out;
  int port = 7624;
  // count -1 means watch has no event limit.
  long count = -1;
  double timeout = 10;
  indigo_token token = 0;
  bool timeoutGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value falls through to the positional checks, and since it
    // starts with '-' it ends in usage().
    const bool hasValue = i + 1 < argc;
    if (arg == "--host" && hasValue)
      host = argv[++i];
    else if (arg == "--port" && hasValue)
      port = std::atoi(argv[++i]);
    else if (arg == "--token" && hasValue)
      token = std::strtoull(argv[++i], nullptr, 16);
    else if (arg == "--timeout" && hasValue)
      timeout = std::atof(argv[++i]), timeoutGiven = true;
    else if (arg == "--count" && hasValue)
      count = std::atol(argv[++i]);
    else if (arg == "--out" && hasValue)
      out = argv[++i];
    else if (command.empty() && arg[0] != '-')
      command = arg;
    else if (argument.empty() && arg[0] != '-')
      argument = arg;
    else
      return usage();
  }
  const bool needsArgument = command == "get" || command == "set" || command == "blob";
  if (command.empty() || (needsArgument && argument.empty()) || (command == "blob" && out.empty()))
    return usage();
  if (command != "list" && command != "watch" && !needsArgument)
    return usage();
  // watch with neither --timeout nor --count runs for 1e9 seconds, which is effectively until it
  // is killed.
  if (command == "watch" && !timeoutGiven && count < 0)
    timeout = 1e9;
  // Set before connecting, so snapshot sees it for every property that arrives.
  catalogue.keepBlobs = command == "blob";

  indigo_set_log_level(INDIGO_LOG_ERROR);
  indigo_set_log_handler([](indigo_log_levels, const char *message) { std::fprintf(stderr, "velmora-prop: %s\n", message); });
  indigo_start();
  indigo_client client = makeClient();
  indigo_attach_client(&client);
  // The deadline is computed once and shared by every wait, so time spent on enumeration shortens
  // the later wait for an answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  // Disconnects, detaches the client and stops the bus in that order, then returns the status, so
  // each exit path needs one call.
  auto finish = [&](int status) {
    if (server)
      indigo_disconnect_server(server);
    indigo_detach_client(&client);
    indigo_stop();
    return status;
  };
  if (indigo_connect_server(SERVER_NAME, host.c_str(), port, &server) != INDIGO_OK) {
    std::fprintf(stderr, "velmora-prop: cannot connect to %s:%d\n", host.c_str(), port);
    return finish(1);
  }

  // A device line is printed whenever an entry's device differs from the previous entry's,
  // followed by indented property lines. Exits 1 when nothing arrived in time.
  if (command == "list") {
    waitForQuiet(deadline);
    bool any;
    {
      std::lock_guard lock(catalogue.mutex);
      std::string device;
      for (const auto &[key, p] : catalogue.properties) {
        if (p.device != device)
          std::printf("%s\n", (device = p.device).c_str());
        std::printf("  %-40s %-6s %s\n", p.name.c_str(), typeName(p.type), velmora::net::stateWord(p.state));
      }
      any = !catalogue.properties.empty();
    }
    if (!any)
      std::fprintf(stderr, "velmora-prop: no properties within %g s\n", timeout);
    return finish(any ? 0 : 1);
  }

  // printed indexes into events, which never shrink, so the index stays valid across waits.
  // wait_until returns at the deadline or once there are new events.
  if (command == "watch") {
    std::size_t printed = 0;
    for (;;) {
      std::unique_lock lock(catalogue.mutex);
      catalogue.changed.wait_until(lock, deadline, [&] { return catalogue.events.size() > printed; });
      while (printed < catalogue.events.size() && (count < 0 || long(printed) < count))
        std::printf("%s\n", catalogue.events[printed++].c_str());
      std::fflush(stdout);
      if ((count >= 0 && long(printed) >= count) || std::chrono::steady_clock::now() >= deadline)
        break;
    }
    // Example: with --count 5 and only 3 events by the deadline, the exit status is 1.
    return finish(count >= 0 && long(printed) < count ? 1 : 0);
  }

  Name name;
  if (!parseName(argument, name, command == "set")) {
    std::fprintf(stderr, "velmora-prop: expected 'Device.PROPERTY.ITEM%s', got '%s'\n", command == "set" ? "=value" : "",
                 argument.c_str());
    return finish(2);
  }
  // '[' also counts as a wildcard, since fnmatch treats brackets as a set.
  const bool wildcard = (name.device + name.property + name.items).find_first_of("*?[") != std::string::npos;

  // collect always runs under the catalogue lock. An exact name returns as soon as it matches,
  // without waiting for enumeration to settle. A wildcard waits for quiet so that every match has
  // arrived.
  if (command == "get") {
    auto collect = [&](std::vector<std::string> &lines) {
      lines.clear();
      for (const auto &[key, p] : catalogue.properties)
        if (matches(name.device, p.device) && matches(name.property, p.name))
          for (const auto &item : p.items)
            if (matches(name.items, item.name))
              lines.push_back(p.device + "." + p.name + "." + item.name + "=" + item.value);
      return !lines.empty();
    };
    std::vector<std::string> lines;
    if (wildcard)
      waitForQuiet(deadline);
    else
      waitForQuiet(deadline, [&] { return collect(lines); });
    bool any;
    {
      std::lock_guard lock(catalogue.mutex);
      // collect runs again because waitForQuiet may have returned on quiet or at the deadline
      // without calling done last.
      any = collect(lines);
    }
    if (!any) {
      std::fprintf(stderr, "velmora-prop: no such device, property or item: %s\n", argument.c_str());
      return finish(1);
    }
    for (const auto &line : lines)
      std::printf("%s\n", line.c_str());
    return finish(0);
  }

  // The key uses the bare device name for catalogue lookups. remoteDevice carries the suffix for
  // requests sent to the server.
  const std::string key = name.device + "." + name.property;
  const std::string remoteDevice = name.device + SUFFIX;
  Property property;
  // property is a copy taken under the lock, so the code after this reads it without locking.
  const bool found = waitForQuiet(deadline, [&] {
    auto it = catalogue.properties.find(key);
    if (it == catalogue.properties.end())
      return false;
    property = it->second;
    return true;
  });
  if (!found) {
    std::fprintf(stderr, "velmora-prop: no such device or property: %s\n", key.c_str());
    return finish(1);
  }

  if (command == "blob") {
    if (property.type != INDIGO_BLOB_VECTOR) {
      std::fprintf(stderr, "velmora-prop: %s is not a BLOB property\n", key.c_str());
      return finish(1);
    }
    // The filter has no items. It only names the device and property whose BLOBs are asked for,
    // and it is released once the request is made.
    indigo_property *filter = indigo_init_blob_property(nullptr, remoteDevice.c_str(), name.property.c_str(), "", "",
                                                        INDIGO_IDLE_STATE, 0);
    indigo_enable_blob(&client, filter, INDIGO_ENABLE_BLOB_URL);
    indigo_release_property(filter);
    // Only updates after this point count, so a BLOB the property already held is not saved.
    const int before = property.updates;
    std::string bytes;
    bool gone = false;
    const bool got = waitUntil(deadline, [&] {
      const auto found = catalogue.properties.find(key);
      if (found == catalogue.properties.end())
        return gone = true;
      const auto &p = found->second;
      // Busy and Alert updates are skipped. Example: updates goes 3→4 while Busy, then 5 in Ok
      // with bytes for the item, and that one is taken. Items compare by exact name, without
      // wildcards.
      if (p.updates <= before || p.state != INDIGO_OK_STATE)
        return false;
      for (const auto &item : p.items)
        if (item.name == name.items && !item.blob.empty()) {
          bytes = item.blob;
          return true;
        }
      return false;
    });
    if (gone || connectionLost()) {
      std::fprintf(stderr, "velmora-prop: %s\n", gone ? (key + " was deleted").c_str() : "connection to the server lost");
      return finish(1);
    }
    if (!got) {
      std::fprintf(stderr, "velmora-prop: no BLOB for %s within %g s\n", argument.c_str(), timeout);
      return finish(1);
    }
    std::ofstream file(out, std::ios::binary);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // A file that failed to open also leaves the stream failed, so both cases end here.
    if (!file) {
      std::fprintf(stderr, "velmora-prop: cannot write %s\n", out.c_str());
      return finish(1);
    }
    std::printf("%s: %zu bytes\n", out.c_str(), bytes.size());
    return finish(0);
  }

  // set: the property's type decides how the values are read.
  const auto items = split(name.items, ';');
  // Items and values pair up by position: "A;B=1;2" sets A=1 and B=2, while "A;B=1" fails with 2
  // items but 1 value.
  const auto values = split(name.values, ';');
  if (items.size() != values.size()) {
    std::fprintf(stderr, "velmora-prop: %zu items but %zu values\n", items.size(), values.size());
    return finish(2);
  }
  // Every item must exist in the snapshot by exact name. This is checked before anything is sent.
  for (const auto &item : items) {
    bool known = false;
    for (const auto &existing : property.items)
      known = known || existing.name == item;
    if (!known) {
      std::fprintf(stderr, "velmora-prop: no item %s in %s\n", item.c_str(), key.c_str());
      return finish(1);
    }
  }
  // These pointers point into items, which stays alive until the change calls return.
  std::vector<const char *> itemNames;
  for (const auto &item : items)
    itemNames.push_back(item.c_str());
  const int n = int(items.size());
  // Both marks are taken before the request is sent, so an answer arriving at once still counts as
  // new.
  const int before = property.updates;
  std::size_t messagesBefore;
  {
    std::lock_guard lock(catalogue.mutex);
    messagesBefore = catalogue.messages.size();
  }
  indigo_result result = INDIGO_FAILED;
  switch (property.type) {
  case INDIGO_TEXT_VECTOR: {
    std::vector<const char *> texts;
    for (const auto &value : values)
      texts.push_back(value.c_str());
    result = indigo_change_text_property_with_token(&client, remoteDevice.c_str(), token, name.property.c_str(), n,
                                                    itemNames.data(), texts.data());
    break;
  }
  case INDIGO_NUMBER_VECTOR: {
    std::vector<double> numbers;
    for (const auto &value : values) {
      double number = 0;
      if (!velmora::net::parseNumber(value, number)) {
        std::fprintf(stderr, "velmora-prop: not a number: %s\n", value.c_str());
        return finish(2);
      }
      numbers.push_back(number);
    }
    result = indigo_change_number_property_with_token(&client, remoteDevice.c_str(), token, name.property.c_str(), n,
                                                      itemNames.data(), numbers.data());
    break;
  }
  case INDIGO_SWITCH_VECTOR: {
    // A bool array is used because std::vector<bool> has no data() to pass to the call.
    std::unique_ptr<bool[]> switches(new bool[values.size()]);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string &v = values[i];
      if (v == "On" || v == "on" || v == "ON" || v == "1" || v == "true")
        switches[i] = true;
      else if (v == "Off" || v == "off" || v == "OFF" || v == "0" || v == "false")
        switches[i] = false;
      else {
        std::fprintf(stderr, "velmora-prop: a switch is On or Off, not %s\n", v.c_str());
        return finish(2);
      }
    }
    result = indigo_change_switch_property_with_token(&client, remoteDevice.c_str(), token, name.property.c_str(), n,
                                                      itemNames.data(), switches.get());
    break;
  }
  // Light, BLOB and any other types are rejected with status 2.
  default:
    std::fprintf(stderr, "velmora-prop: %s cannot be set from the command line\n", key.c_str());
    return finish(2);
  }
  // result only reports whether the request could be sent. The server's answer is awaited below.
  if (result != INDIGO_OK) {
    std::fprintf(stderr, "velmora-prop: change of %s refused (error %d)\n", key.c_str(), int(result));
    return finish(1);
  }
  // The answer: the property settles (Ok or Alert) or the server says why it refused. A
  // property that turned Busy has started something that may run long (an exposure): it is
  // given a moment to settle, then left running.
  indigo_property_state state = INDIGO_BUSY_STATE;
  std::string refusal;
  bool gone = false;
  std::chrono::steady_clock::time_point busySince{};
  // Runs under the catalogue lock. A message from the same device (prefix "device:") that contains
  // "locked" ends the wait as a refusal. busySince records the first Busy update seen after the
  // request.
  auto settled = [&] {
    for (std::size_t i = messagesBefore; i < catalogue.messages.size(); ++i)
      if (catalogue.messages[i].compare(0, name.device.size() + 1, name.device + ":") == 0 &&
          catalogue.messages[i].find("locked") != std::string::npos) {
        refusal = catalogue.messages[i];
        return true;
      }
    const auto found = catalogue.properties.find(key);
    if (found == catalogue.properties.end())
      return gone = true;
    const auto &p = found->second;
    state = p.state;
    if (p.updates > before && p.state == INDIGO_BUSY_STATE && busySince == std::chrono::steady_clock::time_point{})
      busySince = std::chrono::steady_clock::now();
    // The wait is over only when an update newer than before is not Busy, so the property has
    // settled in Ok or Alert.
    return p.updates > before && p.state != INDIGO_BUSY_STATE;
  };
  bool answered = false;
  // Waits in steps of up to 200 ms. Once Busy has been seen, the limit shrinks to 2 s after it,
  // but never past the deadline. Example: Busy at 0.3 s with a 10 s timeout ends the loop at about
  // 2.3 s unless Ok or Alert arrives first.
  for (auto until = deadline; !answered && !gone && !connectionLost() && std::chrono::steady_clock::now() < until;) {
    answered = waitUntil(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)), settled);
    if (busySince != std::chrono::steady_clock::time_point{})
      until = std::min(deadline, busySince + std::chrono::seconds(2));
  }
  if (!refusal.empty()) {
    std::fprintf(stderr, "velmora-prop: %s\n", refusal.c_str());
    return finish(1);
  }
  // A lost connection matters only without an answer. An answer that already came is still
  // reported.
  if (gone || (!answered && connectionLost())) {
    std::fprintf(stderr, "velmora-prop: %s\n", gone ? (key + " was deleted").c_str() : "connection to the server lost");
    return finish(1);
  }
  // A property that turned Busy and stayed Busy is reported as started, and the exit status is 0.
  if (!answered && state == INDIGO_BUSY_STATE && busySince != std::chrono::steady_clock::time_point{}) {
    std::fprintf(stderr, "velmora-prop: %s is busy (started)\n", key.c_str());
    return finish(0);
  }
  if (!answered) {
    std::fprintf(stderr, "velmora-prop: %s did not settle within %g s\n", key.c_str(), timeout);
    return finish(1);
  }
  if (state == INDIGO_ALERT_STATE) {
    std::fprintf(stderr, "velmora-prop: %s ended in Alert\n", key.c_str());
    return finish(1);
  }
  return finish(0);
}
