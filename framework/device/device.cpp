/*
 * Base for each simulated device. It registers an indigo_device record whose callbacks reach this
 * object, owns a list of properties with flags for basic and currently defined, and runs one
 * worker thread that executes posted tasks in order of due time. Client requests are copied in
 * change_cb and handled on the worker: CONNECTION and CONFIG are applied here, and every other
 * request goes to the subclass's on_change. Basic properties are defined on attach and the rest
 * only while connected. The configuration is saved as tab-separated lines and read back as change
 * requests.
 */
#include "indigo/device/device.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace velmora::device {

namespace {

// private_data is set to the owning Device in the constructor.
Device *self(indigo_device *d) { return static_cast<Device *>(d->private_data); }

// A null fmt gives an empty string; output longer than 1023 bytes is cut.
std::string vformat(const char *fmt, va_list ap) {
  if (!fmt) return {};
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// Escapes backslash, newline and tab so each text value stays on one tab-separated config line;
// unescape reverses it.
std::string escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// A backslash before any other character yields that character, and a lone backslash at the end is
// kept.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

} // namespace

// Clears every blob pointer before releasing, because copy_property lets a copy share blob bytes
// with its source.
void PropertyDeleter::operator()(indigo_property *p) const {
  if (!p) return;
  if (p->type == INDIGO_BLOB_VECTOR)
    for (int i = 0; i < p->count; ++i) p->items[i].blob.value = nullptr; // not ours
  indigo_release_property(p);
}

// Builds a new property with the same type, names, state, perm, rule and items as src. Text values
// are copied and blob items share their byte pointer. Returns null for any other type.
PropertyPtr copy_property(const indigo_property *src) {
  indigo_property *p = nullptr;
  const int n = src->count;
  switch (src->type) {
    case INDIGO_TEXT_VECTOR: p = indigo_init_text_property(nullptr, src->device, src->name, src->group, src->label, src->state, src->perm, n); break;
    case INDIGO_NUMBER_VECTOR: p = indigo_init_number_property(nullptr, src->device, src->name, src->group, src->label, src->state, src->perm, n); break;
    case INDIGO_SWITCH_VECTOR: p = indigo_init_switch_property(nullptr, src->device, src->name, src->group, src->label, src->state, src->perm, src->rule, n); break;
    case INDIGO_LIGHT_VECTOR: p = indigo_init_light_property(nullptr, src->device, src->name, src->group, src->label, src->state, n); break;
    case INDIGO_BLOB_VECTOR: p = indigo_init_blob_property(nullptr, src->device, src->name, src->group, src->label, src->state, n); break;
  }
  if (!p) return nullptr;
  p->access_token = src->access_token;
  for (int i = 0; i < n; ++i) {
    const indigo_item &s = src->items[i];
    indigo_item &d = p->items[i];
    std::memcpy(d.name, s.name, sizeof d.name);
    std::memcpy(d.label, s.label, sizeof d.label);
    if (src->type == INDIGO_TEXT_VECTOR) {
      d.text.long_value = nullptr;
      indigo_set_text_item_value(&d, indigo_get_text_item_value(&s));
    } else if (src->type == INDIGO_BLOB_VECTOR) {
      d.blob = s.blob; // bytes are borrowed; the deleter forgets them
    } else if (src->type == INDIGO_NUMBER_VECTOR) {
      d.number = s.number;
    } else if (src->type == INDIGO_SWITCH_VECTOR) {
      d.sw = s.sw;
    } else {
      d.light = s.light;
    }
  }
  return PropertyPtr(p);
}

// Fills the record so that its callbacks find this object through private_data, then creates the
// three basic properties that exist before connection.
Device::Device(std::string name, std::string driver, uint32_t interface, std::string version) : name_(std::move(name)) {
  std::snprintf(record_.name, sizeof record_.name, "%s", name_.c_str());
  pthread_mutex_init(&record_.lock, nullptr);
  record_.version = INDIGO_VERSION_CURRENT;
  record_.private_data = this;
  record_.attach = attach_cb;
  record_.enumerate_properties = enumerate_cb;
  record_.change_property = change_cb;
  record_.detach = detach_cb;
  connection_ = add_switch("CONNECTION", "Main", "Connection status", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                           {{"CONNECTED", "Connected", false}, {"DISCONNECTED", "Disconnected", true}}, true);
  connection_->state = INDIGO_OK_STATE;
  info_ = add_text("INFO", "Main", "Info", INDIGO_RO_PERM,
                   {{"DEVICE_NAME", "Device name", name_},
                    {"DEVICE_DRIVER", "Driver", driver},
                    {"DEVICE_VERSION", "Driver version", version},
                    {"DEVICE_INTERFACE", "Interface", std::to_string(interface)},
                    {"DEVICE_MODEL", "Model", name_},
                    {"DEVICE_FIRMWARE_REVISION", "Firmware", "N/A"},
                    {"DEVICE_HARDWARE_REVISION", "Hardware", "N/A"},
                    {"DEVICE_SERIAL_NUMBER", "Serial number", "SIM-0001"}},
                   true);
  info_->state = INDIGO_OK_STATE;
  config_ = add_switch("CONFIG", "Main", "Configuration control", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                       {{"SAVE", "Save", false}, {"LOAD", "Load", false}, {"REMOVE", "Remove", false}}, true);
  config_->state = INDIGO_OK_STATE;
}

// Detaches first, so the worker has stopped before the properties are released.
Device::~Device() {
  detach();
  std::lock_guard g(props_mutex_);
  for (auto &e : props_) indigo_release_property(e.p);
  props_.clear();
  pthread_mutex_destroy(&record_.lock);
}

// Starts the worker if it is not running, then registers the record. A second attach returns
// INDIGO_DUPLICATED. stopping_ is reset so post accepts tasks again after a detach.
indigo_result Device::attach() {
  if (attached_) return INDIGO_DUPLICATED;
  {
    std::lock_guard g(queue_mutex_);
    stopping_ = false;
  }
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  attached_ = true;
  indigo_result r = indigo_attach_device(&record_);
  if (r != INDIGO_OK) attached_ = false;
  return r;
}

indigo_result Device::detach() {
  // The worker stops first: a task may drop and free a property that detaching is deleting.
  {
    std::lock_guard g(queue_mutex_);
    stopping_ = true;
    // Pending tasks are dropped without running.
    tasks_.clear();
  }
  queue_cv_.notify_all();
  // No join when detach runs on the worker itself, since it would wait for its own thread.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  indigo_result r = INDIGO_OK;
  // exchange makes a second detach skip indigo_detach_device.
  if (attached_.exchange(false)) r = indigo_detach_device(&record_);
  return r;
}

// Queues fn to run on the worker after delay seconds, with a negative delay counting as 0, and
// returns the handle that cancel takes. Returns 0 once the device is stopping.
uint64_t Device::post(std::function<void()> fn, double delay) {
  std::lock_guard g(queue_mutex_);
  if (stopping_) return 0;
  uint64_t id = next_id_++;
  auto due = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, delay)));
  tasks_.emplace(due, Task{due, id, std::move(fn)});
  queue_cv_.notify_all();
  return id;
}

// Removes the task with this handle if it is still queued and zeroes the handle. A task the worker
// has already taken out still runs, and a zero handle does nothing.
void Device::cancel(uint64_t &handle) {
  if (!handle) return;
  std::lock_guard g(queue_mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
    if (it->second.id == handle) {
      tasks_.erase(it);
      break;
    }
  handle = 0;
}

// Blocks until the worker has run a marker task posted now, so tasks already due have run by then.
// It returns at once when called on the worker, when there is no worker, or when post refuses.
void Device::drain() {
  if (std::this_thread::get_id() == worker_.get_id() || !worker_.joinable()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (!post([done] { done->set_value(); })) return;
  f.wait();
}

// Worker loop: it sleeps until the earliest task is due, then runs it with the queue unlocked so
// the task can itself post or cancel. The notify in post wakes it for a task that is due sooner.
void Device::run() {
  std::unique_lock lk(queue_mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      queue_cv_.wait(lk);
      continue;
    }
    auto due = tasks_.begin()->first;
    if (due > std::chrono::steady_clock::now()) {
      queue_cv_.wait_until(lk, due);
      continue;
    }
    // The task is moved out and erased before the unlock, so cancel can no longer find it.
    auto fn = std::move(tasks_.begin()->second.fn);
    tasks_.erase(tasks_.begin());
    lk.unlock();
    fn();
    lk.lock();
  }
}

// Records a property as owned and not yet defined.
indigo_property *Device::track(indigo_property *p, bool basic) {
  std::lock_guard g(props_mutex_);
  props_.push_back({p, basic, false});
  return p;
}

// Creates a number property in the OK state; an item's format, when given, replaces the default
// display format.
indigo_property *Device::add_number(const char *name, const char *group, const char *label, indigo_property_perm perm,
                                    std::initializer_list<NumberItem> items, bool basic) {
  auto *p = indigo_init_number_property(nullptr, name_.c_str(), name, group, label, INDIGO_OK_STATE, perm, int(items.size()));
  int i = 0;
  for (const auto &it : items) {
    indigo_init_number_item(p->items + i, it.name, it.label, it.min, it.max, it.step, it.value);
    if (it.format) std::snprintf(p->items[i].number.format, sizeof p->items[i].number.format, "%s", it.format);
    ++i;
  }
  return track(p, basic);
}

indigo_property *Device::add_switch(const char *name, const char *group, const char *label, indigo_property_perm perm,
                                    indigo_rule rule, std::initializer_list<SwitchItem> items, bool basic) {
  auto *p = indigo_init_switch_property(nullptr, name_.c_str(), name, group, label, INDIGO_OK_STATE, perm, rule, int(items.size()));
  int i = 0;
  for (const auto &it : items) indigo_init_switch_item(p->items + i++, it.name, it.label, it.value);
  return track(p, basic);
}

indigo_property *Device::add_text(const char *name, const char *group, const char *label, indigo_property_perm perm,
                                  std::initializer_list<TextItem> items, bool basic) {
  auto *p = indigo_init_text_property(nullptr, name_.c_str(), name, group, label, INDIGO_OK_STATE, perm, int(items.size()));
  int i = 0;
  for (const auto &it : items) {
    indigo_init_text_item(p->items + i, it.name, it.label, "%s", "");
    indigo_set_text_item_value(p->items + i, it.value.c_str());
    ++i;
  }
  return track(p, basic);
}

// Light and blob properties start in the idle state.
indigo_property *Device::add_light(const char *name, const char *group, const char *label,
                                   std::initializer_list<LightItem> items, bool basic) {
  auto *p = indigo_init_light_property(nullptr, name_.c_str(), name, group, label, INDIGO_IDLE_STATE, int(items.size()));
  int i = 0;
  for (const auto &it : items) indigo_init_light_item(p->items + i++, it.name, it.label, it.value);
  return track(p, basic);
}

indigo_property *Device::add_blob(const char *name, const char *group, const char *label,
                                  std::initializer_list<const char *> items, bool basic) {
  auto *p = indigo_init_blob_property(nullptr, name_.c_str(), name, group, label, INDIGO_IDLE_STATE, int(items.size()));
  int i = 0;
  // Each blob item uses its name as its label too.
  for (const char *it : items) indigo_init_blob_item(p->items + i++, it, it);
  return track(p, basic);
}

// Resizes an owned property that is not yet defined and returns the pointer to use from then on. A
// defined or unknown property comes back unchanged.
indigo_property *Device::resize(indigo_property *p, int count) {
  std::lock_guard g(props_mutex_);
  for (auto &e : props_)
    if (e.p == p) {
      if (e.defined) return p;
      e.p = indigo_resize_property(p, count);
      return e.p;
    }
  return p;
}

indigo_property *Device::find(const char *name) const {
  std::lock_guard g(props_mutex_);
  for (const auto &e : props_)
    if (std::strcmp(e.p->name, name) == 0) return e.p;
  return nullptr;
}

// Withdraws the property from clients and frees it only if it was in the owned list.
void Device::drop(indigo_property *p) {
  hide(p);
  bool owned = false;
  {
    std::lock_guard g(props_mutex_);
    for (auto it = props_.begin(); it != props_.end(); ++it)
      if (it->p == p) {
        props_.erase(it);
        owned = true;
        break;
      }
  }
  if (owned) indigo_release_property(p);
}

// False for any pointer not in the owned list.
bool Device::is_defined(const indigo_property *p) const {
  std::lock_guard g(props_mutex_);
  for (const auto &e : props_)
    if (e.p == p) return e.defined;
  return false;
}

// Sends the property's current values with an optional message, only while it is defined; an empty
// message is sent as none.
void Device::update(indigo_property *p, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  if (is_defined(p)) indigo_update_property(&record_, p, msg.empty() ? nullptr : "%s", msg.c_str());
}

// The state is set under the property lock even when the property is not defined.
void Device::update(indigo_property *p, indigo_property_state state, const char *fmt, ...) {
  {
    indigo::property_lock g(p);
    p->state = state;
  }
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  if (is_defined(p)) indigo_update_property(&record_, p, msg.empty() ? nullptr : "%s", msg.c_str());
}

void Device::message(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  indigo_send_message(&record_, "%s", msg.c_str());
}

// Defines the property if it is owned, not yet defined, and either basic or the device is
// connected.
void Device::show(indigo_property *p) {
  bool define = false;
  {
    std::lock_guard g(props_mutex_);
    for (auto &e : props_)
      if (e.p == p && !e.defined && (e.basic || connected_)) define = e.defined = true;
  }
  if (define) indigo_define_property(&record_, p, nullptr);
}

void Device::hide(indigo_property *p) {
  bool del = false;
  {
    std::lock_guard g(props_mutex_);
    for (auto &e : props_)
      if (e.p == p && e.defined) {
        e.defined = false;
        del = true;
      }
  }
  if (del) indigo_delete_property(&record_, p, nullptr);
}

const indigo_item *Device::item_of(Request req, const char *name) {
  for (int i = 0; i < req->count; ++i)
    if (std::strcmp(req->items[i].name, name) == 0) return req->items + i;
  return nullptr;
}

// Compares by name only; a null property never matches.
bool Device::is(Request req, const indigo_property *p) { return p && std::strcmp(req->name, p->name) == 0; }

// number, on and text return 0, false or an empty string when the item doesn't exist.
double Device::number(const indigo_property *p, const char *item) {
  indigo::property_lock g(p);
  for (int i = 0; i < p->count; ++i)
    if (std::strcmp(p->items[i].name, item) == 0) return p->items[i].number.value;
  return 0;
}

bool Device::on(const indigo_property *p, const char *item) {
  indigo::property_lock g(p);
  for (int i = 0; i < p->count; ++i)
    if (std::strcmp(p->items[i].name, item) == 0) return p->items[i].sw.value;
  return false;
}

std::string Device::text(const indigo_property *p, const char *item) {
  indigo::property_lock g(p);
  for (int i = 0; i < p->count; ++i)
    if (std::strcmp(p->items[i].name, item) == 0) return indigo_get_text_item_value(p->items + i);
  return {};
}

void Device::set_number(indigo_property *p, const char *item, double value) {
  indigo::property_lock g(p);
  // Sets value and target together.
  if (indigo_item *it = indigo_get_item(p, item)) it->number.value = it->number.target = value;
}

void Device::set_switch(indigo_property *p, const char *item, bool value) {
  indigo::property_lock g(p);
  if (indigo_item *it = indigo_get_item(p, item)) indigo_set_switch(p, it, value);
}

void Device::set_text(indigo_property *p, const char *item, const std::string &value) {
  indigo::property_lock g(p);
  if (indigo_item *it = indigo_get_item(p, item)) indigo_set_text_item_value(it, value.c_str());
}

void Device::set_light(indigo_property *p, const char *item, indigo_property_state value) {
  indigo::property_lock g(p);
  if (indigo_item *it = indigo_get_item(p, item)) it->light.value = value;
}

// Checks every known item of the request first and stores them only if all pass, so a rejected
// request changes nothing. Items the property lacks are skipped. On failure, the property turns to
// alert and names the first bad item.
bool Device::accept_numbers(indigo_property *p, Request req) {
  std::string bad;
  {
    indigo::property_lock g(p);
    for (int i = 0; i < req->count && bad.empty(); ++i) {
      const indigo_item *it = indigo_get_item(p, req->items[i].name);
      if (!it) continue;
      double v = requested(req->items[i]);
      // An item with min and max both 0 has no range and accepts any finite value; min -1 with max
      // 100000 is ranged.
      const bool ranged = it->number.min < it->number.max || it->number.min != 0;
      if (!std::isfinite(v) || (ranged && (v < it->number.min || v > it->number.max))) {
        char buf[700];
        std::snprintf(buf, sizeof buf, "%s: %g is outside %g to %g", it->label[0] ? it->label : it->name, v,
                      it->number.min, it->number.max);
        bad = buf;
      }
    }
    if (bad.empty()) {
      for (int i = 0; i < req->count; ++i)
        if (indigo_item *it = indigo_get_item(p, req->items[i].name))
          it->number.value = it->number.target = requested(req->items[i]);
    }
  }
  if (!bad.empty()) {
    update(p, INDIGO_ALERT_STATE, "%s", bad.c_str());
    return false;
  }
  return true;
}

void Device::accept_switches(indigo_property *p, Request req) {
  indigo::property_lock g(p);
  // Offs first, so a one-of-many request that names several items ends with the one turned on.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < req->count; ++i) {
      bool v = req->items[i].sw.value;
      // Pass 0 applies the offs and pass 1 the ons.
      if (v != (pass == 1)) continue;
      if (indigo_item *it = indigo_get_item(p, req->items[i].name)) indigo_set_switch(p, it, v);
    }
}

void Device::accept_texts(indigo_property *p, Request req) {
  indigo::property_lock g(p);
  for (int i = 0; i < req->count; ++i)
    if (indigo_item *it = indigo_get_item(p, req->items[i].name))
      indigo_set_text_item_value(it, indigo_get_text_item_value(req->items + i));
}

// Attach callback: marks the basic, non-hidden properties as defined and defines them, outside
// props_mutex_.
indigo_result Device::attach_cb(indigo_device *d) {
  Device *dev = self(d);
  std::vector<indigo_property *> basic;
  {
    std::lock_guard g(dev->props_mutex_);
    for (auto &e : dev->props_)
      if (e.basic && !e.p->hidden) {
        e.defined = true;
        basic.push_back(e.p);
      }
  }
  for (auto *p : basic) indigo_define_property(d, p, nullptr);
  return INDIGO_OK;
}

// Defines again every defined property that matches the filter; a null filter matches them all.
indigo_result Device::enumerate_cb(indigo_device *d, indigo_client *c, indigo_property *filter) {
  Device *dev = self(d);
  std::vector<indigo_property *> list;
  {
    std::lock_guard g(dev->props_mutex_);
    for (auto &e : dev->props_)
      if (e.defined && (!filter || indigo_property_match(e.p, filter))) list.push_back(e.p);
  }
  for (auto *p : list) indigo_define_property(d, p, nullptr);
  return INDIGO_OK;
}

// Copies a change request for this device and queues handle on the worker, so handling happens off
// the caller's thread and on a copy that outlives the caller's property.
indigo_result Device::change_cb(indigo_device *d, indigo_client *c, indigo_property *p) {
  Device *dev = self(d);
  // Requests for another device are ignored and answered with OK.
  if (!p || std::strcmp(p->device, d->name) != 0) return INDIGO_OK;
  // shared_ptr because the lambda must be copyable to go into std::function.
  std::shared_ptr<indigo_property> req(copy_property(p).release(), PropertyDeleter());
  if (!req) return INDIGO_FAILED;
  // Uploaded bytes belong to the caller only for this call: the request keeps its own copy.
  auto bytes = std::make_shared<std::vector<std::vector<uint8_t>>>();
  if (req->type == INDIGO_BLOB_VECTOR) {
    bytes->resize(size_t(req->count));
    for (int i = 0; i < req->count; ++i) {
      indigo_blob_item_value &b = req->items[i].blob;
      if (b.value && b.size > 0) {
        auto *d = static_cast<const uint8_t *>(b.value);
        (*bytes)[size_t(i)].assign(d, d + b.size);
        b.value = (*bytes)[size_t(i)].data();
      } else {
        b.value = nullptr;
        b.size = 0;
      }
    }
  }
  // bytes is captured so the copied upload data lives as long as the queued request.
  dev->post([dev, c, req, bytes] { dev->handle(c, req.get()); });
  return INDIGO_OK;
}

// Detach callback: deletes every defined property and clears its flag.
indigo_result Device::detach_cb(indigo_device *d) {
  Device *dev = self(d);
  std::vector<indigo_property *> list;
  {
    std::lock_guard g(dev->props_mutex_);
    for (auto &e : dev->props_)
      if (e.defined) {
        e.defined = false;
        list.push_back(e.p);
      }
  }
  for (auto *p : list) indigo_delete_property(d, p, nullptr);
  return INDIGO_OK;
}

// Handles one queued request on the worker. CONNECTION and CONFIG are applied here; other requests
// reach on_change only for owned, defined properties, and a switch request naming an unknown item
// is rejected as a whole.
void Device::handle(indigo_client *client, const indigo_property *req) {
  if (is(req, connection_)) {
    bool want = connected_;
    // CONNECTED decides when present; otherwise DISCONNECTED off means connect. A request with
    // neither keeps the current state.
    if (const indigo_item *it = item_of(req, "CONNECTED")) want = it->sw.value;
    else if (const indigo_item *it = item_of(req, "DISCONNECTED")) want = !it->sw.value;
    connect(want);
    return;
  }
  if (is(req, config_)) {
    if (const indigo_item *it = item_of(req, "SAVE"); it && it->sw.value) save_config();
    if (const indigo_item *it = item_of(req, "LOAD"); it && it->sw.value) load_config();
    if (const indigo_item *it = item_of(req, "REMOVE"); it && it->sw.value) remove_config();
    return;
  }
  indigo_property *p = find(req->name);
  // Requests for unknown or currently undefined properties are dropped without a reply.
  if (!is_defined(p)) return;
  // A switch item the property does not have is a mistake of the sender: nothing is applied.
  if (p->type == INDIGO_SWITCH_VECTOR && req->type == INDIGO_SWITCH_VECTOR)
    for (int i = 0; i < req->count; ++i) {
      bool known;
      {
        indigo::property_lock g(p);
        known = indigo_get_item(p, req->items[i].name) != nullptr;
      }
      if (!known) {
        update(p, INDIGO_ALERT_STATE, "%s has no item %s", p->name, req->items[i].name);
        return;
      }
    }
  on_change(client, req);
}

// Connecting calls on_connect and, if that succeeds, defines every non-basic, non-hidden property
// before CONNECTED is shown. Disconnecting calls on_disconnect first, then deletes the non-basic
// properties. A request that matches the current state just sets CONNECTION to OK.
void Device::connect(bool want) {
  if (want && !connected_) {
    update(connection_, INDIGO_BUSY_STATE);
    if (!on_connect()) {
      set_switch(connection_, "DISCONNECTED");
      update(connection_, INDIGO_ALERT_STATE, "Failed to connect to %s", name_.c_str());
      return;
    }
    connected_ = true;
    std::vector<indigo_property *> list;
    {
      std::lock_guard g(props_mutex_);
      for (auto &e : props_)
        if (!e.basic && !e.defined && !e.p->hidden) {
          e.defined = true;
          list.push_back(e.p);
        }
    }
    for (auto *p : list) indigo_define_property(&record_, p, nullptr);
    set_switch(connection_, "CONNECTED");
    update(connection_, INDIGO_OK_STATE);
  } else if (!want && connected_) {
    update(connection_, INDIGO_BUSY_STATE);
    on_disconnect();
    std::vector<indigo_property *> list;
    {
      std::lock_guard g(props_mutex_);
      for (auto &e : props_)
        if (!e.basic && e.defined) {
          e.defined = false;
          list.push_back(e.p);
        }
    }
    for (auto *p : list) indigo_delete_property(&record_, p, nullptr);
    connected_ = false;
    set_switch(connection_, "DISCONNECTED");
    update(connection_, INDIGO_OK_STATE);
  } else {
    update(connection_, INDIGO_OK_STATE);
  }
}

// Looks in VELMORA_CONFIG_DIR, then XDG_CONFIG_HOME/velmora, then HOME/.config/velmora, or
// ./.config/velmora when HOME is unset.
std::string Device::config_path() const {
  std::string dir;
  if (const char *e = std::getenv("VELMORA_CONFIG_DIR"); e && *e) dir = e;
  else if (const char *x = std::getenv("XDG_CONFIG_HOME"); x && *x) dir = std::string(x) + "/velmora";
  else dir = std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.config/velmora";
  std::string file;
  // Every non-alphanumeric byte becomes '_': "Sim Camera" gives devices/Sim_Camera.config.
  for (char c : name_) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return dir + "/devices/" + file + ".config";
}

// Writes one line per item of every writable text, number or switch property, connected or not, as
// property TAB item TAB value. CONNECTION and CONFIG are left out. Numbers use %.17g so a double
// reads back exactly, and switches are written as 1 or 0.
void Device::save_config() {
  std::ostringstream out;
  {
    std::lock_guard g(props_mutex_);
    for (const auto &e : props_) {
      indigo_property *p = e.p;
      if (p == connection_ || p == config_ || p->perm == INDIGO_RO_PERM) continue;
      if (p->type != INDIGO_TEXT_VECTOR && p->type != INDIGO_NUMBER_VECTOR && p->type != INDIGO_SWITCH_VECTOR) continue;
      indigo::property_lock pl(p);
      for (int i = 0; i < p->count; ++i) {
        const indigo_item &it = p->items[i];
        out << p->name << '\t' << it.name << '\t';
        if (p->type == INDIGO_TEXT_VECTOR) out << escape(indigo_get_text_item_value(&it));
        else if (p->type == INDIGO_NUMBER_VECTOR) { char b[40]; std::snprintf(b, sizeof b, "%.17g", it.number.value); out << b; }
        else out << (it.sw.value ? "1" : "0");
        out << '\n';
      }
    }
  }
  std::error_code ec;
  std::filesystem::path path = config_path();
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::trunc);
  f << out.str();
  // SAVE goes back off whatever the outcome.
  set_switch(config_, "SAVE", false);
  if (f.good()) update(config_, INDIGO_OK_STATE);
  else update(config_, INDIGO_ALERT_STATE, "Can't write %s", path.c_str());
}

void Device::load_config() {
  set_switch(config_, "LOAD", false);
  std::ifstream f(config_path());
  if (!f) {
    update(config_, INDIGO_ALERT_STATE, "No saved configuration for %s", name_.c_str());
    return;
  }
  // Each saved property comes back as a change request of its own.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> saved;
  std::string line;
  // Consecutive lines for the same property form one request; lines without two tabs are skipped.
  while (std::getline(f, line)) {
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    std::string prop = line.substr(0, t1), item = line.substr(t1 + 1, t2 - t1 - 1), value = unescape(line.substr(t2 + 1));
    if (saved.empty() || saved.back().first != prop) saved.push_back({prop, {}});
    saved.back().second.push_back({item, value});
  }
  for (const auto &[name, items] : saved) {
    indigo_property *p = find(name.c_str());
    // Only owned, writable properties other than CONNECTION and CONFIG are restored.
    if (!p || p == connection_ || p == config_ || p->perm == INDIGO_RO_PERM) continue;
    PropertyPtr req;
    int n = int(items.size());
    // The request takes the live property's type, perm and rule; lights and blobs are skipped.
    if (p->type == INDIGO_TEXT_VECTOR) req.reset(indigo_init_text_property(nullptr, p->device, p->name, "", "", INDIGO_OK_STATE, p->perm, n));
    else if (p->type == INDIGO_NUMBER_VECTOR) req.reset(indigo_init_number_property(nullptr, p->device, p->name, "", "", INDIGO_OK_STATE, p->perm, n));
    else if (p->type == INDIGO_SWITCH_VECTOR) req.reset(indigo_init_switch_property(nullptr, p->device, p->name, "", "", INDIGO_OK_STATE, p->perm, p->rule, n));
    if (!req) continue;
    for (int i = 0; i < n; ++i) {
      const auto &[item, value] = items[size_t(i)];
      if (p->type == INDIGO_TEXT_VECTOR) indigo_init_text_item(req->items + i, item.c_str(), "", "%s", value.c_str());
      else if (p->type == INDIGO_NUMBER_VECTOR) indigo_init_number_item(req->items + i, item.c_str(), "", 0, 0, 0, std::atof(value.c_str()));
      else indigo_init_switch_item(req->items + i, item.c_str(), "", value == "1");
    }
    if (p->type == INDIGO_SWITCH_VECTOR && p->rule != INDIGO_ANY_OF_MANY_RULE) {
      // Only the item that was on matters for exclusive switches.
      int keep = -1;
      for (int i = 0; i < n; ++i)
        if (req->items[i].sw.value) keep = i;
      // A saved exclusive switch with no item on is not restored.
      if (keep < 0) continue;
      // LIGHT 0, BIAS 0, DARK 1 becomes a one-item request with DARK on.
      if (keep) req->items[0] = req->items[keep];
      req->count = 1;
    }
    // Goes straight to on_change, skipping handle's checks, and only for properties defined now,
    // so non-basic ones are restored only while connected.
    if (is_defined(p)) on_change(nullptr, req.get());
  }
  update(config_, INDIGO_OK_STATE);
}

void Device::remove_config() {
  set_switch(config_, "REMOVE", false);
  std::error_code ec;
  // A missing file is not treated as an error.
  std::filesystem::remove(config_path(), ec);
  update(config_, INDIGO_OK_STATE);
}

} // namespace velmora::device

namespace velmora::device {

// Driver entry point. It fills info when given; INIT builds the devices once through make_ and
// attaches each, SHUTDOWN detaches and frees them, and INFO only returns OK. mutex_ keeps INIT and
// SHUTDOWN from overlapping.
indigo_result DriverHost::handle(indigo_driver_action action, indigo_driver_info *info) {
  if (info) {
    std::snprintf(info->name, sizeof info->name, "%s", name_);
    std::snprintf(info->description, sizeof info->description, "%s", description_);
    info->version = version_;
    info->flags = 0;
  }
  std::lock_guard g(mutex_);
  switch (action) {
    case INDIGO_DRIVER_INIT:
      // A second INIT while devices exist does nothing.
      if (!devices_.empty()) return INDIGO_OK;
      devices_ = make_();
      for (auto &d : devices_) d->attach();
      return INDIGO_OK;
    case INDIGO_DRIVER_SHUTDOWN:
      for (auto &d : devices_) d->detach();
      devices_.clear();
      return INDIGO_OK;
    case INDIGO_DRIVER_INFO:
      return INDIGO_OK;
  }
  return INDIGO_OK;
}

} // namespace velmora::device
