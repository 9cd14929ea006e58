// The in-process bus: membership, delivery of definitions/updates/deletions/messages to clients,
// routing of change requests to the device that owns a property, BLOB modes and tokens.
//
// Delivery copies a reference-counted snapshot of the client list under the bus mutex and calls
// back with no lock held. Each member has a busy counter and a detached flag (Dekker-style, both
// sequentially consistent), so detach can wait until no other thread is inside its callbacks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indigo/indigo_bus.h"

// Keeps the bus registries under one mutex: a client list that is replaced rather than edited, the
// attached devices, the properties each device has defined with the entry that defined them,
// per-device tokens, connection locks and a master token. Devices announce properties through
// define, update and delete; these record ownership and fan out to clients. Clients go the other
// way through change and BLOB-enable requests, which owner_locked routes to the owning device
// after token checks. Every callback into a member passes through call_member, so a detach marks
// the member, drops it from its registry and waits in wait_until_idle before calling the member's
// own detach. Stopping detaches all devices, then all clients, then calls
// velmora_cancel_all_timers_on_stop.
void velmora_cancel_all_timers_on_stop();  // indigo_timer.cpp

namespace {

// call_member raises busy before it reads detached, and a detach sets detached before it reads
// busy, so a callback that starts after the detach has looked at busy sees the flag and is
// skipped.
struct Member {
  // Counts threads between the increment and the decrement in call_member, whether or not the
  // callback actually ran.
  std::atomic<int> busy{0};
  // Set once, by the detach that removes the entry. A later attach of the same pointer makes a new
  // entry, so the flag is never cleared.
  std::atomic<bool> detached{false};
};

// Shared so that a snapshot held by deliver keeps the entry alive after the client is removed from
// the list. The client record itself is only pointed at.
struct ClientEntry : Member {
  indigo_client *client;
  explicit ClientEntry(indigo_client *c) : client(c) {}
};

struct DeviceEntry : Member {
  indigo_device *device;
  explicit DeviceEntry(indigo_device *d) : device(d) {}
};

// Stores the device's own property pointer, not a copy. Change requests read its perm and type,
// and enumeration re-defines it.
struct Defined {
  indigo_property *property;
  std::shared_ptr<DeviceEntry> owner;  // null when defined by a device that is not attached
};

using ClientList = std::vector<std::shared_ptr<ClientEntry>>;

// Every field is read and written only with mutex held. The one exception is the client list,
// which is never edited in place, so a snapshot stays valid without the lock.
struct Bus {
  std::mutex mutex;
  // Starts as an empty list, so client_snapshot never hands back null.
  std::shared_ptr<const ClientList> clients = std::make_shared<const ClientList>();
  std::vector<std::shared_ptr<DeviceEntry>> devices;
  // device name -> property name -> the record its owner defined
  std::map<std::string, std::map<std::string, Defined>, std::less<>> defined;
  // Device name to the token set by indigo_set_device_token; a zero token is never stored here.
  std::map<std::string, indigo_token, std::less<>> tokens;
  // Public devices locked by the client that connected them with a token, until they disconnect.
  std::map<std::string, indigo_token, std::less<>> locks;
  // Zero means no master token; indigo_change_property accepts the master only when it is nonzero.
  indigo_token master_token = 0;
};

// The first call from any entry point creates the bus; initialisation of the function-local static
// runs once even when threads race.
Bus &bus() {
  static Bus *instance = new Bus;  // never destroyed: threads may still deliver at exit
  return *instance;
}

// A connection request that turns the device on.
bool asks_to_connect(const indigo_property *request) {
  if (std::strcmp(request->name, "CONNECTION") != 0 || request->type != INDIGO_SWITCH_VECTOR) return false;
  for (int i = 0; i < request->count; i++) {
    const indigo_item &item = request->items[i];
    if (std::strcmp(item.name, "CONNECTED") == 0 && item.sw.value) return true;
    if (std::strcmp(item.name, "DISCONNECTED") == 0 && !item.sw.value) return true;
  }
  return false;
}

// A device's own CONNECTION update that says it is disconnected (not on its way).
bool reports_disconnected(const indigo_property *property) {
  // A BUSY state means the connection is still changing, so it does not count as disconnected. A
  // vector without a CONNECTED item also yields false.
  if (std::strcmp(property->name, "CONNECTION") != 0 || property->type != INDIGO_SWITCH_VECTOR) return false;
  // Holds the property's own lock while its state and items are read.
  indigo::property_lock guard(property);
  if (property->state == INDIGO_BUSY_STATE) return false;
  for (int i = 0; i < property->count; i++)
    if (std::strcmp(property->items[i].name, "CONNECTED") == 0) return !property->items[i].sw.value;
  return false;
}

// Does nothing when the device holds no lock, so it can be called on every disconnect and detach.
// It logs only after it has removed a lock, outside the mutex.
void release_lock(const char *device) {
  Bus &b = bus();
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    auto it = b.locks.find(std::string_view(device));
    if (it == b.locks.end()) return;
    b.locks.erase(it);
  }
  indigo_debug("device '%s' unlocked", device);
}

// Members this thread is currently calling back, so a detach from inside its own callback
// does not wait for itself.
constexpr int kMaxDepth = 64;
// Only the first kMaxDepth levels are recorded; deeper nested calls still advance tl_depth.
thread_local const Member *tl_inside[kMaxDepth];
thread_local int tl_depth = 0;
// Set while a device's enumerate callback runs: its definitions go to this client only.
thread_local bool tl_enumerating = false;
// Read by deliver only while tl_enumerating is set; indigo_enumerate_properties saves and restores
// both values around each device.
thread_local indigo_client *tl_enumerate_client = nullptr;

// Runs fn() unless the member is detached; returns whether it ran.
template <typename Fn>
bool call_member(Member &member, Fn &&fn) {
  // Raised before detached is read. This is the half of the handshake that stops a call from
  // starting unseen after a detach has checked busy.
  member.busy.fetch_add(1);
  bool ran = false;
  if (!member.detached.load()) {
    if (tl_depth < kMaxDepth) tl_inside[tl_depth] = &member;
    tl_depth++;
    fn();
    tl_depth--;
    ran = true;
  }
  // The release pairs with the acquire load in wait_until_idle, so whatever fn did is visible to
  // the detaching thread once it sees the count fall.
  member.busy.fetch_sub(1, std::memory_order_release);
  return ran;
}

// Subtracts this thread's own nesting in the member. Example: a device whose change_property
// detaches itself has busy 1 and own 1, so the wait returns at once instead of deadlocking. The
// thread yields for the first 100 rounds, then sleeps 200 µs per round.
void wait_until_idle(Member &member) {
  int own = 0;
  for (int i = 0; i < tl_depth && i < kMaxDepth; i++)
    if (tl_inside[i] == &member) own++;
  for (int spins = 0; member.busy.load(std::memory_order_acquire) > own; spins++) {
    if (spins < 100) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Copies only the shared pointer. A client attached after this call misses the delivery in
// progress, and one detached after it is skipped by call_member.
std::shared_ptr<const ClientList> client_snapshot() {
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  return b.clients;
}

// Matches by pointer, not by name; the caller must hold the bus mutex.
std::shared_ptr<DeviceEntry> find_device_locked(Bus &b, const indigo_device *device) {
  for (auto &entry : b.devices)
    if (entry->device == device) return entry;
  return nullptr;
}

// The device that answers for a device name: the one that defined its properties, else an
// attached device of that name.
std::shared_ptr<DeviceEntry> owner_locked(Bus &b, const char *name) {
  auto it = b.defined.find(std::string_view(name));
  if (it != b.defined.end())
    for (auto &[_, d] : it->second)
      if (d.owner && !d.owner->detached.load()) return d.owner;
  for (auto &entry : b.devices)
    if (strcmp(entry->device->name, name) == 0) return entry;
  return nullptr;
}

// An exact device and name match returns at once. A record with an empty name is remembered as the
// device-wide fallback, and the default is ALSO. Example: with CCD/"" set to NEVER and CCD/IMAGE
// set to URL, CCD/IMAGE gives URL, CCD/OTHER gives NEVER and FOCUSER/X gives ALSO.
indigo_enable_blob_mode blob_mode_locked(indigo_client *client, const char *device, const char *name) {
  const indigo_blob_mode_record *device_wide = nullptr;
  for (auto *r = client->enable_blob_mode_records; r; r = r->next) {
    if (strcmp(r->device, device) != 0) continue;
    if (strcmp(r->name, name) == 0) return r->mode;
    if (!r->name[0]) device_wide = r;
  }
  return device_wide ? device_wide->mode : INDIGO_ENABLE_BLOB_ALSO;
}

// Records come from new in indigo_enable_blob. The head is nulled so later lookups see an empty
// list.
void free_blob_modes_locked(indigo_client *client) {
  for (auto *r = client->enable_blob_mode_records; r;) {
    auto *next = r->next;
    delete r;
    r = next;
  }
  client->enable_blob_mode_records = nullptr;
}

enum class Event { define, update, remove };

// A null format gives a null message; longer output is cut to size by vsnprintf.
const char *format_message(char *buffer, size_t size, const char *format, va_list args) {
  if (!format) return nullptr;
  vsnprintf(buffer, size, format, args);
  return buffer;
}

// Must be called without the bus mutex, because indigo_get_blob_mode locks it for every BLOB
// update and std::mutex is not recursive.
void deliver(Event event, indigo_device *device, indigo_property *property, const char *message) {
  auto clients = client_snapshot();
  // Only definitions are narrowed during an enumeration; updates and deletions still reach every
  // client.
  indigo_client *only = tl_enumerating && event == Event::define ? tl_enumerate_client : nullptr;
  bool blob_update = event == Event::update && property->type == INDIGO_BLOB_VECTOR;
  for (const auto &entry : *clients) {
    indigo_client *client = entry->client;
    if (only && client != only) continue;
    // The record is only touched once the entry is marked busy: a detached client may be gone.
    call_member(*entry, [&] {
      // remove is sent through delete_property; a client without that callback is skipped.
      auto callback = event == Event::define ? client->define_property
                      : event == Event::update ? client->update_property
                                               : client->delete_property;
      if (!callback) return;
      if (blob_update &&
          indigo_get_blob_mode(client, property->device, property->name) == INDIGO_ENABLE_BLOB_NEVER)
        return;
      callback(client, device, property, message);
    });
  }
}

// Skips formatting the trace unless the log level reaches INDIGO_LOG_TRACE_BUS.
void trace_event(const char *what, const indigo_property *property) {
  if (indigo_get_log_level() >= INDIGO_LOG_TRACE_BUS) indigo_trace_property(what, property, false, true);
}

// Serves both as the match-everything filter for enumeration and as the name-only property sent
// when a device leaves definitions behind.
indigo_property empty_filter() {
  indigo_property filter;
  memset(&filter, 0, sizeof filter);
  return filter;
}

// Null becomes an empty name, and longer names are cut to INDIGO_NAME_SIZE - 1 characters.
void copy_name(char *dst, const char *src) {
  snprintf(dst, INDIGO_NAME_SIZE, "%s", src ? src : "");
}

}  // namespace

// Takes the last device under the mutex but detaches it without the lock, since detaching locks
// the mutex and runs callbacks. Looping until the registry is empty also catches members attached
// meanwhile. Devices go first, so the deletions for their leftover definitions still reach
// attached clients.
void velmora_detach_everything() {
  Bus &b = bus();
  for (;;) {
    indigo_device *device = nullptr;
    {
      std::lock_guard<std::mutex> guard(b.mutex);
      if (!b.devices.empty()) device = b.devices.back()->device;
    }
    if (!device) break;
    indigo_detach_device(device);
  }
  for (;;) {
    auto clients = client_snapshot();
    if (clients->empty()) break;
    indigo_detach_client(clients->back()->client);
  }
}

extern "C" {

// Only forces the bus into existence; there is nothing else to start.
indigo_result indigo_start(void) {
  bus();
  return INDIGO_OK;
}

indigo_result indigo_stop(void) {
  velmora_detach_everything();
  velmora_cancel_all_timers_on_stop();
  return INDIGO_OK;
}

// The device is registered before its attach callback runs, so definitions made inside that
// callback find it through find_device_locked and get an owner. Each successful attach initialises
// device->lock as a recursive pthread mutex.
indigo_result indigo_attach_device(indigo_device *device) {
  if (!device) return INDIGO_FAILED;
  Bus &b = bus();
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    if (find_device_locked(b, device)) return INDIGO_DUPLICATED;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&device->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    b.devices.push_back(std::make_shared<DeviceEntry>(device));
  }
  indigo_debug("device '%s' attached", device->name);
  if (device->attach) device->last_result = device->attach(device);
  return INDIGO_OK;
}

// The order matters. The device is first hidden from lookups and waited out, then its detach
// callback runs, then its connection lock is released, and last its remaining definitions are
// removed and announced. Definitions whose owner is null are not touched here.
indigo_result indigo_detach_device(indigo_device *device) {
  if (!device) return INDIGO_FAILED;
  Bus &b = bus();
  std::shared_ptr<DeviceEntry> entry;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    entry = find_device_locked(b, device);
    if (!entry) return INDIGO_NOT_FOUND;
    entry->detached.store(true);
    std::erase(b.devices, entry);
  }
  wait_until_idle(*entry);
  if (device->detach) device->last_result = device->detach(device);
  release_lock(device->name);
  // Whatever the device left defined is deleted by name: its records may be gone already.
  std::vector<std::pair<std::string, std::string>> leftovers;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    for (auto dit = b.defined.begin(); dit != b.defined.end();) {
      for (auto pit = dit->second.begin(); pit != dit->second.end();) {
        // Compares entries, not names, so records left by a later device with the same name
        // survive.
        if (pit->second.owner == entry) {
          leftovers.emplace_back(dit->first, pit->first);
          pit = dit->second.erase(pit);
        } else {
          ++pit;
        }
      }
      // Removes emptied device maps so owner_locked no longer finds the device name among the
      // definitions.
      dit = dit->second.empty() ? b.defined.erase(dit) : std::next(dit);
    }
  }
  for (auto &[device_name, name] : leftovers) {
    // Each deletion carries only device and name in a zeroed property; Event::remove is delivered
    // with a null message.
    indigo_property gone = empty_filter();
    copy_name(gone.device, device_name.c_str());
    copy_name(gone.name, name.c_str());
    deliver(Event::remove, device, &gone, nullptr);
  }
  indigo_debug("device '%s' detached", device->name);
  return INDIGO_OK;
}

// Builds a new list so snapshots already in use keep the old one. The client starts with no BLOB
// records, which means ALSO everywhere.
indigo_result indigo_attach_client(indigo_client *client) {
  if (!client) return INDIGO_FAILED;
  Bus &b = bus();
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    for (auto &entry : *b.clients)
      if (entry->client == client) return INDIGO_DUPLICATED;
    auto next = std::make_shared<ClientList>(*b.clients);
    next->push_back(std::make_shared<ClientEntry>(client));
    client->enable_blob_mode_records = nullptr;
    b.clients = std::move(next);
  }
  indigo_debug("client '%s' attached", client->name);
  if (client->attach) client->last_result = client->attach(client);
  return INDIGO_OK;
}

// The BLOB records are freed under the mutex, where every lookup of them also happens. The wait
// for running callbacks comes after the lock is dropped.
indigo_result indigo_detach_client(indigo_client *client) {
  if (!client) return INDIGO_FAILED;
  Bus &b = bus();
  std::shared_ptr<ClientEntry> entry;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    auto next = std::make_shared<ClientList>();
    for (auto &e : *b.clients) {
      if (e->client == client) entry = e;
      else next->push_back(e);
    }
    if (!entry) return INDIGO_NOT_FOUND;
    entry->detached.store(true);
    b.clients = std::move(next);
    free_blob_modes_locked(client);
  }
  wait_until_idle(*entry);
  if (client->detach) client->last_result = client->detach(client);
  indigo_debug("client '%s' detached", client->name);
  return INDIGO_OK;
}

// Hidden properties are neither recorded nor sent. Defining the same device and name again
// replaces the record, and a null or unattached device leaves the owner null. A null format
// reaches clients as a null message.
indigo_result indigo_define_property(indigo_device *device, indigo_property *property, const char *format, ...) {
  if (!property) return INDIGO_FAILED;
  if (property->hidden) return INDIGO_OK;
  {
    Bus &b = bus();
    std::lock_guard<std::mutex> guard(b.mutex);
    // operator[] creates the device map and the record on first use.
    auto &slot = b.defined[property->device][property->name];
    slot.property = property;
    slot.owner = find_device_locked(b, device);
  }
  char buffer[INDIGO_VALUE_SIZE * 2];
  va_list args;
  va_start(args, format);
  const char *message = format_message(buffer, sizeof buffer, format, args);
  va_end(args);
  trace_event("define", property);
  deliver(Event::define, device, property, message);
  return INDIGO_OK;
}

// Leaves the defined registry alone. A CONNECTION update that reports disconnected releases the
// device's lock before clients hear of it.
indigo_result indigo_update_property(indigo_device *device, indigo_property *property, const char *format, ...) {
  if (!property) return INDIGO_FAILED;
  if (property->hidden) return INDIGO_OK;
  const char *message = nullptr;
  char buffer[INDIGO_VALUE_SIZE * 2];
  if (format) {
    va_list args;
    va_start(args, format);
    message = format_message(buffer, sizeof buffer, format, args);
    va_end(args);
  }
  trace_event("update", property);
  if (reports_disconnected(property)) release_lock(property->device);
  deliver(Event::update, device, property, message);
  return INDIGO_OK;
}

// The registry is updated before the hidden check, so even hidden properties are forgotten. An
// empty name drops every record of that device: deleting CCD with name "" empties CCD's map and
// then removes the map.
indigo_result indigo_delete_property(indigo_device *device, indigo_property *property, const char *format, ...) {
  if (!property) return INDIGO_FAILED;
  {
    Bus &b = bus();
    std::lock_guard<std::mutex> guard(b.mutex);
    auto it = b.defined.find(std::string_view(property->device));
    if (it != b.defined.end()) {
      if (property->name[0]) it->second.erase(property->name);
      else it->second.clear();
      if (it->second.empty()) b.defined.erase(it);
    }
  }
  if (property->hidden) return INDIGO_OK;
  char buffer[INDIGO_VALUE_SIZE * 2];
  va_list args;
  va_start(args, format);
  const char *message = format_message(buffer, sizeof buffer, format, args);
  va_end(args);
  trace_event("delete", property);
  deliver(Event::remove, device, property, message);
  return INDIGO_OK;
}

// The only call that needs a format. Messages go to every client, even during an enumeration.
indigo_result indigo_send_message(indigo_device *device, const char *format, ...) {
  if (!format) return INDIGO_FAILED;
  char buffer[INDIGO_VALUE_SIZE * 2];
  va_list args;
  va_start(args, format);
  const char *message = format_message(buffer, sizeof buffer, format, args);
  va_end(args);
  auto clients = client_snapshot();
  for (const auto &entry : *clients) {
    indigo_client *client = entry->client;
    call_member(*entry, [&] {
      if (client->send_message) client->send_message(client, device, message);
    });
  }
  return INDIGO_OK;
}

// A null property enumerates everything. With a device name, only its owner is asked, and a name
// with no owner falls back to every attached device. The device list is copied so the callbacks
// run without the mutex.
indigo_result indigo_enumerate_properties(indigo_client *client, indigo_property *property) {
  indigo_property all = empty_filter();
  indigo_property *filter = property ? property : &all;
  Bus &b = bus();
  std::vector<std::shared_ptr<DeviceEntry>> targets;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    std::shared_ptr<DeviceEntry> owner = filter->device[0] ? owner_locked(b, filter->device) : nullptr;
    if (owner) targets.push_back(owner);
    else targets = b.devices;
  }
  for (auto &entry : targets) {
    indigo_device *device = entry->device;
    call_member(*entry, [&] {
      // Saved and restored so that an enumeration started inside another one gives its target back
      // afterwards.
      bool was = tl_enumerating;
      indigo_client *was_client = tl_enumerate_client;
      tl_enumerating = true;
      tl_enumerate_client = client;
      if (device->enumerate_properties) {
        device->enumerate_properties(device, client, filter);
      } else {
        // No callback: the bus re-defines what the device has defined.
        std::vector<indigo_property *> matching;
        {
          std::lock_guard<std::mutex> guard(b.mutex);
          for (auto &[_, properties] : b.defined)
            for (auto &[__, d] : properties)
              if (d.owner == entry && indigo_property_match(d.property, filter)) matching.push_back(d.property);
        }
        for (auto *p : matching) indigo_define_property(device, p, nullptr);
      }
      tl_enumerating = was;
      tl_enumerate_client = was_client;
    });
  }
  return INDIGO_OK;
}

// The required token is the bus token for the device name, else the device's own access_token,
// else a connection lock. The master token always passes when nonzero. Example: with no tokens, a
// local device connected by a request carrying token 42 is locked to 42. A later request with
// token 7 fails with INDIGO_LOCK_ERROR until the device reports disconnected, detaches or all
// tokens are cleared.
indigo_result indigo_change_property(indigo_client *client, indigo_property *property) {
  if (!property) return INDIGO_FAILED;
  Bus &b = bus();
  std::shared_ptr<DeviceEntry> owner;
  indigo_token required = 0, master = 0;
  bool known = false, refused_kind = false, locked_now = false;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    owner = owner_locked(b, property->device);
    if (!owner) {
      indigo_debug("change of '%s'.'%s': no such device", property->device, property->name);
      return INDIGO_NOT_FOUND;
    }
    auto dit = b.defined.find(std::string_view(property->device));
    if (dit != b.defined.end()) {
      auto pit = dit->second.find(property->name);
      if (pit != dit->second.end()) {
        // A property that was never defined is still passed on to the device; only a known one is
        // checked for read-only permission and type.
        known = true;
        const indigo_property *defined = pit->second.property;
        refused_kind = defined->perm == INDIGO_RO_PERM || defined->type != property->type;
      }
    }
    auto tit = b.tokens.find(std::string_view(property->device));
    required = tit != b.tokens.end() ? tit->second : owner->device->access_token;
    master = b.master_token;
    auto lit = b.locks.find(std::string_view(property->device));
    if (!required && lit != b.locks.end()) required = lit->second;
    const bool allowed = !required || property->access_token == required || (master && property->access_token == master);
    // A public device connected with a token is locked to that token until it disconnects.
    if (allowed && !required && property->access_token && !owner->device->is_remote && asks_to_connect(property)) {
      b.locks[property->device] = property->access_token;
      locked_now = true;
    }
  }
  if (locked_now) indigo_debug("device '%s' locked by a client", property->device);
  // Uses the values copied under the mutex, so the lock is not needed for this check.
  if (required && property->access_token != required && !(master && property->access_token == master)) {
    indigo_error("change of '%s'.'%s' refused: device is locked", property->device, property->name);
    return INDIGO_LOCK_ERROR;
  }
  if (known && refused_kind) {
    indigo_error("change of '%s'.'%s' refused: read-only or of another type", property->device, property->name);
    return INDIGO_FAILED;
  }
  // Light vectors are refused only after the token and definition checks, so a locked device still
  // reports INDIGO_LOCK_ERROR first.
  if (property->type == INDIGO_LIGHT_VECTOR) return INDIGO_FAILED;
  indigo_device *device = owner->device;
  trace_event("change", property);
  // Stays INDIGO_NOT_FOUND if the owner is detached between the lookup and the call, since
  // call_member then skips fn.
  indigo_result result = INDIGO_NOT_FOUND;
  call_member(*owner, [&] {
    result = device->change_property ? device->change_property(device, client, property) : INDIGO_FAILED;
  });
  return result;
}

}  // extern "C"

namespace {

// Builds a temporary request, stamps the token, names each item and lets fill set its value. The
// request is released as soon as indigo_change_property returns. A zero count with null items is
// accepted.
template <typename Fill>
indigo_result change_with(indigo_client *client, const char *device, indigo_token token, const char *name, int count,
                          const char **items, indigo_property_type type, Fill &&fill) {
  if (!device || !name || count < 0 || (count > 0 && !items)) return INDIGO_FAILED;
  indigo_property *property = nullptr;
  switch (type) {
    case INDIGO_TEXT_VECTOR:
      property = indigo_init_text_property(nullptr, device, name, "", "", INDIGO_IDLE_STATE, INDIGO_RW_PERM, count);
      break;
    case INDIGO_NUMBER_VECTOR:
      property = indigo_init_number_property(nullptr, device, name, "", "", INDIGO_IDLE_STATE, INDIGO_RW_PERM, count);
      break;
    case INDIGO_SWITCH_VECTOR:
      property = indigo_init_switch_property(nullptr, device, name, "", "", INDIGO_IDLE_STATE, INDIGO_RW_PERM,
                                             INDIGO_ANY_OF_MANY_RULE, count);
      break;
    default:
      // Any type other than text, number or switch is built as a write-only BLOB vector.
      property = indigo_init_blob_property_p(nullptr, device, name, "", "", INDIGO_IDLE_STATE, INDIGO_WO_PERM, count);
      break;
  }
  if (!property) return INDIGO_FAILED;
  property->access_token = token;
  for (int i = 0; i < count; i++) {
    copy_name(property->items[i].name, items[i]);
    fill(property->items + i, i);
  }
  indigo_result result = indigo_change_property(client, property);
  indigo_release_property(property);
  return result;
}

}  // namespace

extern "C" {

indigo_result indigo_change_text_property_with_token(indigo_client *client, const char *device, indigo_token token,
                                                     const char *name, int count, const char **items,
                                                     const char **values) {
  // Checked here because change_with never sees the values array.
  if (count > 0 && !values) return INDIGO_FAILED;
  return change_with(client, device, token, name, count, items, INDIGO_TEXT_VECTOR,
                     [&](indigo_item *item, int i) { indigo_set_text_item_value(item, values[i]); });
}

indigo_result indigo_change_number_property_with_token(indigo_client *client, const char *device, indigo_token token,
                                                       const char *name, int count, const char **items,
                                                       const double *values) {
  if (count > 0 && !values) return INDIGO_FAILED;
  return change_with(client, device, token, name, count, items, INDIGO_NUMBER_VECTOR, [&](indigo_item *item, int i) {
    // Sets both value and target, so the request carries the wanted value in either field.
    item->number.value = item->number.target = values[i];
  });
}

indigo_result indigo_change_switch_property_with_token(indigo_client *client, const char *device, indigo_token token,
                                                       const char *name, int count, const char **items,
                                                       const bool *values) {
  if (count > 0 && !values) return INDIGO_FAILED;
  return change_with(client, device, token, name, count, items, INDIGO_SWITCH_VECTOR,
                     [&](indigo_item *item, int i) { item->sw.value = values[i]; });
}

// Uses the device's bus token if it has one, else the master token, else zero.
indigo_result indigo_change_text_property(indigo_client *client, const char *device, const char *name, int count,
                                          const char **items, const char **values) {
  return indigo_change_text_property_with_token(client, device, indigo_get_device_or_master_token(device), name,
                                                count, items, values);
}

indigo_result indigo_change_number_property(indigo_client *client, const char *device, const char *name, int count,
                                            const char **items, const double *values) {
  return indigo_change_number_property_with_token(client, device, indigo_get_device_or_master_token(device), name,
                                                  count, items, values);
}

indigo_result indigo_change_switch_property(indigo_client *client, const char *device, const char *name, int count,
                                            const char **items, const bool *values) {
  return indigo_change_switch_property_with_token(client, device, indigo_get_device_or_master_token(device), name,
                                                  count, items, values);
}

// Each optional array may be null: value becomes null, size 0, and format or URL stay empty. URLs
// are cut to the item's url buffer.
indigo_result indigo_change_blob_property(indigo_client *client, const char *device, const char *name, int count,
                                          const char **items, void **values, const long *sizes,
                                          const char **formats, const char **urls) {
  return change_with(client, device, indigo_get_device_or_master_token(device), name, count, items,
                     INDIGO_BLOB_VECTOR, [&](indigo_item *item, int i) {
                       item->blob.value = values ? values[i] : nullptr;
                       item->blob.size = sizes ? sizes[i] : 0;
                       if (formats && formats[i]) copy_name(item->blob.format, formats[i]);
                       if (urls && urls[i]) snprintf(item->blob.url, sizeof item->blob.url, "%s", urls[i]);
                     });
}

// The client must be attached. A record for the same device and name is reused, and a new one is
// put at the head of the list. The owning device is told of the change outside the mutex.
indigo_result indigo_enable_blob(indigo_client *client, indigo_property *property, indigo_enable_blob_mode mode) {
  if (!client || !property) return INDIGO_FAILED;
  Bus &b = bus();
  std::shared_ptr<DeviceEntry> owner;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    bool attached = false;
    for (auto &entry : *b.clients) attached |= entry->client == client;
    if (!attached) return INDIGO_NOT_FOUND;
    indigo_blob_mode_record *record = nullptr;
    for (auto *r = client->enable_blob_mode_records; r; r = r->next)
      if (strcmp(r->device, property->device) == 0 && strcmp(r->name, property->name) == 0) record = r;
    if (!record) {
      record = new indigo_blob_mode_record{};
      copy_name(record->device, property->device);
      copy_name(record->name, property->name);
      record->next = client->enable_blob_mode_records;
      client->enable_blob_mode_records = record;
    }
    record->mode = mode;
    // A device-wide choice replaces the earlier per-property ones of that device.
    if (!property->name[0]) {
      for (auto **link = &client->enable_blob_mode_records; *link;) {
        auto *r = *link;
        if (r != record && strcmp(r->device, property->device) == 0) {
          *link = r->next;
          delete r;
        } else {
          link = &r->next;
        }
      }
    }
    // A request with an empty device name only records the mode; no device is notified.
    if (property->device[0]) owner = owner_locked(b, property->device);
  }
  if (owner) {
    indigo_device *device = owner->device;
    call_member(*owner, [&] {
      if (device->enable_blob) device->enable_blob(device, client, property, mode);
    });
  }
  return INDIGO_OK;
}

// A null name is looked up as the device-wide record; a null client or device gives ALSO.
indigo_enable_blob_mode indigo_get_blob_mode(indigo_client *client, const char *device, const char *name) {
  if (!client || !device) return INDIGO_ENABLE_BLOB_ALSO;
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  return blob_mode_locked(client, device, name ? name : "");
}

indigo_token indigo_get_master_token(void) {
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  return b.master_token;
}

// Setting zero disables the master token for change requests.
void indigo_set_master_token(indigo_token token) {
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  b.master_token = token;
}

// Zero removes the device's token; a null or empty name is refused.
bool indigo_set_device_token(const char *device, indigo_token token) {
  if (!device || !device[0]) return false;
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  if (token) b.tokens[device] = token;
  else b.tokens.erase(device);
  return true;
}

indigo_token indigo_get_device_token(const char *device) {
  if (!device) return 0;
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  auto it = b.tokens.find(std::string_view(device));
  return it == b.tokens.end() ? 0 : it->second;
}

indigo_token indigo_get_device_or_master_token(const char *device) {
  indigo_token token = indigo_get_device_token(device);
  return token ? token : indigo_get_master_token();
}

void indigo_remove_device_token(const char *device) { indigo_set_device_token(device, 0); }

// Also drops every connection lock, without the unlock debug messages that release_lock logs.
void indigo_clear_device_tokens(void) {
  Bus &b = bus();
  std::lock_guard<std::mutex> guard(b.mutex);
  b.tokens.clear();
  b.locks.clear();
}

}  // extern "C"
