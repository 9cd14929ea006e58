/*
 * Turns other devices on the bus into lists the agent's clients choose from, and mirrors the
 * chosen device's properties as renamed copies under the agent. The agent joins the bus as a
 * client; its callbacks record every foreign property in a catalogue under catalogue_mutex_, take
 * snapshots and post the real work to run later. selected_ is the lock-protected copy of each
 * list's device that callbacks consult; mirrors_ holds each list's copies under mirror_mutex_.
 * Changes to a copy go to the real device under its own name, and processes read copies and
 * records through accessors, waiting on wait_event, which notify wakes.
 */
#include "indigo/agent/filter_agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::agent {

namespace {

// Seconds a device gets to report itself connected after choose asks it to; after that, the list
// falls back to NONE with an alert.
constexpr double kConnectTimeout = 30;

// The constructor stores this in client_context, so every bus callback can find its agent.
FilterAgent *self(indigo_client *c) { return static_cast<FilterAgent *>(c->client_context); }

bool starts_with(const char *s, const std::string &prefix) { return std::strncmp(s, prefix.c_str(), prefix.size()) == 0; }

// A device counts as connected only when a CONNECTED item is on and the property is in OK state; a
// busy connection counts as not connected.
bool is_connected(const indigo_property *connection) {
  indigo::property_lock g(connection);
  const indigo_item *it = nullptr;
  for (int i = 0; i < connection->count; ++i)
    if (std::strcmp(connection->items[i].name, "CONNECTED") == 0) it = connection->items + i;
  return it && it->sw.value && connection->state == INDIGO_OK_STATE;
}

}  // namespace

// wanted never mirrors these names, whatever prefixes a list gives.
bool is_common_property(const char *name) {
  static const char *const common[] = {"CONNECTION", "INFO", "CONFIG", "PROFILE", "PROFILE_NAME", "SIMULATION",
                                       "DEVICE_PORT", "DEVICE_PORTS", "DEVICE_BAUDRATE", "AUTHENTICATION",
                                       "ADDITIONAL_INSTANCES", "SNOOP_DEVICES", "DEBUG", "UTC_TIME",
                                       "GEOGRAPHIC_COORDINATES", "HOST_TIME"};
  for (const char *c : common)
    if (std::strcmp(name, c) == 0) return true;
  return false;
}

// Wires the bus client to the static callbacks; the client name is the device name, cut to fit the
// fixed buffer.
FilterAgent::FilterAgent(std::string name, std::string driver, std::string version)
    : Device(std::move(name), std::move(driver), INDIGO_INTERFACE_AGENT, std::move(version)) {
  std::snprintf(client_.name, sizeof client_.name, "%s", this->name().c_str());
  client_.client_context = this;
  client_.define_property = define_cb;
  client_.update_property = update_cb;
  client_.delete_property = delete_cb;
  // An agent is ready as soon as it is loaded.
  set_switch(connection_, "CONNECTED");
}

FilterAgent::~FilterAgent() { detach(); }

// lists_, mirrors_ and selected_ grow together, so the returned index is valid in all three; each
// list starts with only NONE, switched on.
int FilterAgent::add_list(ListSpec spec) {
  List l;
  l.prop = add_switch(spec.property, "Main", spec.label, INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                      {{"NONE", "No device", true}}, true);
  l.spec = std::move(spec);
  lists_.push_back(std::move(l));
  mirrors_.emplace_back();
  selected_.emplace_back();
  return int(lists_.size()) - 1;
}

void FilterAgent::add_related_agents() {
  related_ = add_switch("FILTER_RELATED_AGENT_LIST", "Main", "Related agents", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE,
                        {}, true);
}

// Names of switched-on related agents that begin with prefix; empty when add_related_agents was
// never called.
std::vector<std::string> FilterAgent::related_agents(const std::string &prefix) const {
  std::vector<std::string> out;
  if (!related_) return out;
  indigo::property_lock g(related_);
  for (int i = 0; i < related_->count; ++i)
    if (related_->items[i].sw.value && starts_with(related_->items[i].name, prefix)) out.push_back(related_->items[i].name);
  return out;
}

bool FilterAgent::related_agent(const std::string &name) const {
  if (!related_) return false;
  indigo::property_lock g(related_);
  for (int i = 0; i < related_->count; ++i)
    if (related_->items[i].sw.value && name == related_->items[i].name) return true;
  return false;
}

// The client is attached only after the device attaches. Enumeration then asks every device to
// define its properties, which fills the catalogue through define_cb.
indigo_result FilterAgent::attach() {
  indigo_result r = Device::attach();
  if (r != INDIGO_OK) return r;
  indigo_attach_client(&client_);
  indigo_enumerate_properties(&client_, nullptr);
  return INDIGO_OK;
}

// The client leaves the bus before the device detaches.
indigo_result FilterAgent::detach() {
  indigo_detach_client(&client_);
  return Device::detach();
}

// selected_ is read under catalogue_mutex_ because bus callbacks read it too; an index out of
// range gives an empty name.
std::string FilterAgent::selected(int list) const {
  std::lock_guard g(catalogue_mutex_);
  return list >= 0 && size_t(list) < selected_.size() ? selected_[size_t(list)] : std::string();
}

// The copy never points at bus memory: BLOB values are cleared, and bytes are copied into shared
// buffers only when with_blobs is set. A 500-byte BLOB item snapshotted without blobs gets a null
// buffer and size 0.
Snapshot FilterAgent::snapshot(const indigo_property *p, bool with_blobs) {
  Snapshot s;
  indigo::property_lock g(p);
  s.p = device::copy_property(p);
  if (p->type == INDIGO_BLOB_VECTOR) {
    for (int i = 0; i < p->count; ++i) {
      std::shared_ptr<std::vector<uint8_t>> bytes;
      const auto &b = p->items[i].blob;
      if (with_blobs && b.value && b.size > 0) {
        auto *d = static_cast<const uint8_t *>(b.value);
        bytes = std::make_shared<std::vector<uint8_t>>(d, d + b.size);
      }
      s.blobs.push_back(bytes);
      s.p->items[i].blob.value = nullptr;
      s.p->items[i].blob.size = bytes ? long(bytes->size()) : 0;
    }
  }
  return s;
}

// With an empty mirror list, every property that is not common is taken; otherwise the name must
// begin with one of the list's prefixes.
bool FilterAgent::wanted(const List &l, const char *name) const {
  if (is_common_property(name)) return false;
  if (l.spec.mirror.empty()) return true;
  for (const auto &prefix : l.spec.mirror)
    if (starts_with(name, prefix)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Bus callbacks: record, snapshot, post.

indigo_result FilterAgent::define_cb(indigo_client *c, indigo_device *, indigo_property *p, const char *) {
  // The agent's own properties are ignored, so its copies are never recorded or mirrored again.
  FilterAgent *a = self(c);
  if (a->name() == p->device) return INDIGO_OK;
  std::string dev = p->device;
  bool lists_changed = false;
  std::lock_guard g(a->catalogue_mutex_);
  // The record keeps the bus's own pointer; read_device relies on delete_cb erasing it under this
  // same lock.
  Entry &e = a->catalogue_[dev];
  e.props[p->name] = p;
  // INDI drivers tell their interface (same bits for the devices we choose) in DRIVER_INFO.
  const bool indi = std::strcmp(p->name, "DRIVER_INFO") == 0;
  if (std::strcmp(p->name, "INFO") == 0 || indi) {
    indigo::property_lock pl(p);
    // The interface is parsed as decimal. Text that is not a number yields 0, which only a list
    // asking for no interface bits accepts.
    for (int i = 0; i < p->count; ++i)
      if (std::strcmp(p->items[i].name, indi ? "DRIVER_INTERFACE" : "DEVICE_INTERFACE") == 0)
        e.interface = uint32_t(std::strtoul(indigo_get_text_item_value(p->items + i), nullptr, 10));
    // Any INFO or DRIVER_INFO makes the device a candidate and triggers a list refresh, even when
    // no interface item was found.
    e.has_info = true;
    lists_changed = true;
  }
  for (size_t i = 0; i < a->lists_.size(); ++i) {
    // Only lists whose published selection is this device get a snapshot, and the define snapshot
    // carries no BLOB bytes.
    if (a->selected_[i] != dev || !a->wanted(a->lists_[i], p->name)) continue;
    auto snap = std::make_shared<Snapshot>(snapshot(p, false));
    a->post([a, i, snap] { a->apply(int(i), *snap, true); });
  }
  // The subclass may claim properties of devices outside its lists; it is given the current
  // selections to decide.
  if (a->wants_foreign(dev, p->name, a->selected_)) {
    auto snap = std::make_shared<Snapshot>(snapshot(p, false));
    a->post([a, snap] {
      a->on_foreign(*snap, true);
      a->notify();
    });
  }
  // CONNECTION changes are judged in posted work, where pending choices are settled.
  if (std::strcmp(p->name, "CONNECTION") == 0) a->post([a, dev] { a->connection_changed(dev); });
  if (lists_changed) a->post([a] { a->refresh_lists(); });
  return INDIGO_OK;
}

// Works like define_cb, but BLOB bytes are copied here in the callback so the posted work owns
// them, and the catalogue is not touched.
indigo_result FilterAgent::update_cb(indigo_client *c, indigo_device *, indigo_property *p, const char *) {
  FilterAgent *a = self(c);
  if (a->name() == p->device) return INDIGO_OK;
  std::string dev = p->device;
  std::lock_guard g(a->catalogue_mutex_);
  for (size_t i = 0; i < a->lists_.size(); ++i) {
    if (a->selected_[i] != dev || !a->wanted(a->lists_[i], p->name)) continue;
    auto snap = std::make_shared<Snapshot>(snapshot(p, true));
    a->post([a, i, snap] { a->apply(int(i), *snap, false); });
  }
  if (a->wants_foreign(dev, p->name, a->selected_)) {
    auto snap = std::make_shared<Snapshot>(snapshot(p, true));
    a->post([a, snap] {
      a->on_foreign(*snap, false);
      a->notify();
    });
  }
  if (std::strcmp(p->name, "CONNECTION") == 0) a->post([a, dev] { a->connection_changed(dev); });
  return INDIGO_OK;
}

// An unknown device is ignored. Deleting the whole device (empty name) or its INFO or DRIVER_INFO
// drops the record and posts device_gone; any other name drops only that property and each list's
// copy of it.
indigo_result FilterAgent::delete_cb(indigo_client *c, indigo_device *, indigo_property *p, const char *) {
  FilterAgent *a = self(c);
  if (a->name() == p->device) return INDIGO_OK;
  std::string dev = p->device, name = p->name;
  std::lock_guard g(a->catalogue_mutex_);
  auto it = a->catalogue_.find(dev);
  if (it == a->catalogue_.end()) return INDIGO_OK;
  if (name.empty() || name == "INFO" || name == "DRIVER_INFO") {
    a->catalogue_.erase(it);
    a->post([a, dev] { a->device_gone(dev); });
    return INDIGO_OK;
  }
  it->second.props.erase(name);
  for (size_t i = 0; i < a->lists_.size(); ++i)
    if (a->selected_[i] == dev) a->post([a, i, name] { a->remove_mirror(int(i), name); });
  return INDIGO_OK;
}

// ---------------------------------------------------------------------------------------------
// Lists (worker).

void FilterAgent::refresh_lists() {
  // Candidates are collected under the lock, and the lists are rebuilt after it is released.
  std::vector<std::pair<std::string, uint32_t>> devices;
  {
    std::lock_guard g(catalogue_mutex_);
    for (const auto &[name, e] : catalogue_)
      if (e.has_info) devices.push_back({name, e.interface});
  }
  for (auto &l : lists_) {
    std::vector<std::string> names;
    // A device qualifies when it is not an agent and has every bit the list asks for: a list
    // asking 0x3 accepts 0x7 but not 0x1.
    for (const auto &[name, iface] : devices)
      if ((iface & INDIGO_INTERFACE_AGENT) == 0 && (iface & l.spec.interface) == l.spec.interface) names.push_back(name);
    // A list is rebuilt only when its candidates changed, so an unchanged catalogue sends clients
    // nothing.
    if (names != l.candidates) {
      l.candidates = names;
      rebuild_list(l);
    }
  }
  if (related_) {
    std::vector<std::string> names;
    for (const auto &[name, iface] : devices)
      if (iface & INDIGO_INTERFACE_AGENT) names.push_back(name);
    if (names != agents_) {
      agents_ = names;
      // Switch states are kept by name across the rebuild, so a related agent that stays listed
      // stays on.
      std::set<std::string> on;
      {
        indigo::property_lock g(related_);
        for (int i = 0; i < related_->count; ++i)
          if (related_->items[i].sw.value) on.insert(related_->items[i].name);
      }
      bool defined = is_defined(related_);
      hide(related_);
      related_ = resize(related_, int(names.size()));
      for (size_t i = 0; i < names.size(); ++i)
        indigo_init_switch_item(related_->items + i, names[i].c_str(), names[i].c_str(), on.count(names[i]) > 0);
      if (defined) show(related_);
    }
  }
}

void FilterAgent::rebuild_list(List &l) {
  // Resizing replaces the property, so a defined one is hidden first and shown again; one that was
  // never shown stays hidden.
  bool defined = is_defined(l.prop);
  hide(l.prop);
  l.prop = resize(l.prop, int(l.candidates.size()) + 1);
  // A pending choice wins over the current one, so a device that is still connecting stays on in
  // the rebuilt list.
  const std::string &chosen = l.pending.empty() ? l.selected : l.pending;
  indigo_init_switch_item(l.prop->items, "NONE", "No device", chosen.empty());
  for (size_t i = 0; i < l.candidates.size(); ++i)
    indigo_init_switch_item(l.prop->items + i + 1, l.candidates[i].c_str(), l.candidates[i].c_str(), chosen == l.candidates[i]);
  if (defined) show(l.prop);
}

void FilterAgent::choose(int index, const std::string &device) {
  List &l = lists_[size_t(index)];
  // Any earlier pending choice and its timer are dropped first.
  cancel(l.pending_timer);
  l.pending.clear();
  if (device == l.selected) {
    update(l.prop, INDIGO_OK_STATE);
    return;
  }
  // The old device's copies are removed before the new selection is made.
  unmirror(index);
  if (device.empty()) {
    set_switch(l.prop, "NONE");
    update(l.prop, INDIGO_OK_STATE);
    on_selection(index, "");
    return;
  }
  // The pointer is examined only under the lock; afterwards it serves only as a yes-or-no for
  // connected.
  indigo_property *connection = nullptr;
  {
    std::lock_guard g(catalogue_mutex_);
    auto it = catalogue_.find(device);
    if (it != catalogue_.end() && it->second.props.count("CONNECTION")) connection = it->second.props["CONNECTION"];
    if (!connection || !is_connected(connection)) connection = nullptr;
  }
  set_switch(l.prop, device.c_str());
  if (connection) {
    l.selected = device;
    mirror_all(index);
    update(l.prop, INDIGO_OK_STATE);
    on_selection(index, device);
    return;
  }
  // Not yet connected: the device is asked to connect and the list goes busy. connection_changed
  // settles the choice, or the timer below fails it after kConnectTimeout.
  l.pending = device;
  update(l.prop, INDIGO_BUSY_STATE);
  const char *item = "CONNECTED";
  bool on = true;
  indigo_change_switch_property(&client_, device.c_str(), "CONNECTION", 1, &item, &on);
  l.pending_timer = post(
      [this, index] {
        List &pl = lists_[size_t(index)];
        pl.pending_timer = 0;
        // A choice settled or cancelled in the meantime leaves nothing to do.
        if (pl.pending.empty()) return;
        std::string failed = pl.pending;
        pl.pending.clear();
        set_switch(pl.prop, "NONE");
        update(pl.prop, INDIGO_ALERT_STATE, "Failed to connect %s", failed.c_str());
      },
      kConnectTimeout);
}

void FilterAgent::connection_changed(const std::string &device) {
  // When the CONNECTED item is absent, the device reads as idle and off.
  indigo_property_state state = INDIGO_IDLE_STATE;
  bool is_on = false;
  {
    std::lock_guard g(catalogue_mutex_);
    auto it = catalogue_.find(device);
    if (it == catalogue_.end() || !it->second.props.count("CONNECTION")) return;
    const indigo_property *c = it->second.props["CONNECTION"];
    indigo::property_lock pl(c);
    state = c->state;
    for (int i = 0; i < c->count; ++i)
      if (std::strcmp(c->items[i].name, "CONNECTED") == 0) is_on = c->items[i].sw.value;
  }
  for (size_t i = 0; i < lists_.size(); ++i) {
    List &l = lists_[i];
    // For a pending device, OK with CONNECTED on completes the choice; ALERT, or OK with it off,
    // fails it; BUSY keeps waiting.
    if (l.pending == device) {
      if (state == INDIGO_OK_STATE && is_on) {
        cancel(l.pending_timer);
        l.pending.clear();
        l.selected = device;
        mirror_all(int(i));
        update(l.prop, INDIGO_OK_STATE);
        on_selection(int(i), device);
      } else if (state == INDIGO_ALERT_STATE || (state == INDIGO_OK_STATE && !is_on)) {
        cancel(l.pending_timer);
        l.pending.clear();
        set_switch(l.prop, "NONE");
        update(l.prop, INDIGO_ALERT_STATE, "Failed to connect %s", device.c_str());
      }
    } else if (l.selected == device && state == INDIGO_OK_STATE && !is_on) {
      // Disconnected behind our back: its properties are gone; the choice stays.
      unmirror(int(i));
      // unmirror cleared both selections. Restoring them lets define_cb post fresh copies when the
      // device defines its properties again after reconnecting.
      l.selected = device;
      std::lock_guard g(catalogue_mutex_);
      selected_[i] = device;
    }
  }
}

void FilterAgent::mirror_all(int index) {
  List &l = lists_[size_t(index)];
  std::vector<std::shared_ptr<Snapshot>> snaps;
  {
    std::lock_guard g(catalogue_mutex_);
    // The selection is published first, under the lock the callbacks take, so a property defined
    // during the scan is either in it or posted by define_cb.
    selected_[size_t(index)] = l.selected;
    auto it = catalogue_.find(l.selected);
    if (it != catalogue_.end())
      for (const auto &[name, p] : it->second.props)
        if (wanted(l, name.c_str())) snaps.push_back(std::make_shared<Snapshot>(snapshot(p, false)));
  }
  // Snapshots are applied after the catalogue lock is released; apply takes mirror_mutex_ and
  // defines the copies.
  for (auto &s : snaps) apply(index, *s, true);
  // A server sends BLOBs only to clients that ask for them.
  indigo_property filter;
  // The filter is a zeroed property that names only the selected device.
  std::memset(&filter, 0, sizeof filter);
  std::snprintf(filter.device, sizeof filter.device, "%s", l.selected.c_str());
  indigo_enable_blob(&client_, &filter, INDIGO_ENABLE_BLOB_ALSO);
}

void FilterAgent::unmirror(int index) {
  List &l = lists_[size_t(index)];
  {
    std::lock_guard g(catalogue_mutex_);
    // Callbacks stop posting for this list before its copies are removed.
    selected_[size_t(index)].clear();
  }
  std::map<std::string, Mirror> old;
  {
    std::lock_guard g(mirror_mutex_);
    // Copies are swapped out under the lock and dropped outside it.
    old.swap(mirrors_[size_t(index)]);
  }
  for (auto &[name, m] : old) drop(m.copy);
  // Waiters are woken only when a device was actually selected.
  if (!l.selected.empty()) {
    l.selected.clear();
    notify();
  }
}

void FilterAgent::apply(int index, const Snapshot &snap, bool define) {
  List &l = lists_[size_t(index)];
  const indigo_property *src = snap.p.get();
  // Work posted before the selection changed is discarded here.
  if (l.selected != src->device) return;
  std::string key = src->name;
  Mirror *m = nullptr;
  bool fresh = false;
  indigo_property *replaced = nullptr;
  {
    std::lock_guard g(mirror_mutex_);
    auto &map = mirrors_[size_t(index)];
    auto it = map.find(key);
    // An existing copy is replaced on a redefinition, or when an update changes its item count or
    // type. Such an update is dropped, and the old copy stays until a definition arrives.
    if (it != map.end() && (define || it->second.copy->count != src->count || it->second.copy->type != src->type)) {
      // A re-definition may change the items: replace the copy.
      if (!define) return;
      replaced = it->second.copy;
      map.erase(it);
      it = map.end();
    }
    if (it == map.end()) {
      if (!define) return;  // an update of a property never defined to us
      device::PropertyPtr copy = device::copy_property(src);
      // The copy belongs to the agent: its device is the agent's name and its name gets the list's
      // prefix, so prefix P and property X give PX.
      std::string name = l.spec.prefix + key;
      std::snprintf(copy->device, sizeof copy->device, "%s", this->name().c_str());
      std::snprintf(copy->name, sizeof copy->name, "%s", name.c_str());
      std::snprintf(copy->group, sizeof copy->group, "%s", src->group);
      std::memcpy(copy->hints, src->hints, sizeof copy->hints);
      copy->perm = src->perm;
      copy->hidden = false;
      // A fresh copy starts with no BLOB data; data arrives with later updates.
      if (copy->type == INDIGO_BLOB_VECTOR)
        for (int i = 0; i < copy->count; ++i) copy->items[i].blob.value = nullptr, copy->items[i].blob.size = 0;
      Mirror nm;
      nm.copy = adopt(copy.release());
      it = map.emplace(key, std::move(nm)).first;
      fresh = true;
    }
    m = &it->second;
    // seq grows with every apply across all lists. busy_seq remembers the seq of the last busy
    // state, so a seq above busy_seq means news came after going busy.
    m->serials.seq = next_serial_++;
    if (src->state == INDIGO_BUSY_STATE) m->serials.busy_seq = m->serials.seq;
    if (!fresh) {
      indigo::property_lock pl(m->copy);
      m->copy->state = src->state;
      // Items are copied by position up to the smaller count, values only; item names stay as
      // first defined.
      for (int i = 0; i < src->count && i < m->copy->count; ++i) {
        indigo_item &d = m->copy->items[i];
        const indigo_item &s = src->items[i];
        if (src->type == INDIGO_TEXT_VECTOR) indigo_set_text_item_value(&d, indigo_get_text_item_value(&s));
        else if (src->type == INDIGO_NUMBER_VECTOR) d.number = s.number;
        else if (src->type == INDIGO_SWITCH_VECTOR) d.sw = s.sw;
        else if (src->type == INDIGO_LIGHT_VECTOR) d.light = s.light;
        else if (src->type == INDIGO_BLOB_VECTOR) {
          auto bytes = size_t(i) < snap.blobs.size() ? snap.blobs[size_t(i)] : nullptr;
          std::memcpy(d.blob.format, s.blob.format, sizeof d.blob.format);
          d.blob.url[0] = 0;
          // The copy points into the snapshot's buffer instead of copying the bytes.
          d.blob.value = bytes ? bytes->data() : nullptr;
          d.blob.size = bytes ? long(bytes->size()) : 0;
        }
      }
      if (src->type == INDIGO_BLOB_VECTOR) {
        // Keep the bytes alive until the update after next.
        m->blob_index ^= 1;
        // blob_index alternates 1, 0, 1: the third BLOB update overwrites the slot of the first,
        // so the previous payload outlives the update that replaces it.
        m->blobs[m->blob_index] = snap.blobs;
      }
    }
  }
  // Bus calls are made only after mirror_mutex_ is released.
  if (replaced) drop(replaced);
  if (fresh) show(m->copy);
  else update(m->copy);
  // The subclass hears of each applied copy before waiters wake.
  on_mirror(index, key, snap);
  notify();
}

void FilterAgent::remove_mirror(int index, const std::string &name) {
  indigo_property *copy = nullptr;
  {
    std::lock_guard g(mirror_mutex_);
    auto &map = mirrors_[size_t(index)];
    auto it = map.find(name);
    // Nothing happens if this list never mirrored the property.
    if (it == map.end()) return;
    copy = it->second.copy;
    map.erase(it);
  }
  drop(copy);
  notify();
}

void FilterAgent::device_gone(const std::string &device) {
  for (size_t i = 0; i < lists_.size(); ++i) {
    // A pending device fails with an alert. A selected one is unmirrored and its list returns to
    // NONE; the subclass hears first that it is gone, then that nothing is selected.
    List &l = lists_[i];
    if (l.pending == device) {
      cancel(l.pending_timer);
      l.pending.clear();
      set_switch(l.prop, "NONE");
      update(l.prop, INDIGO_ALERT_STATE, "%s is gone", device.c_str());
    }
    if (l.selected == device) {
      unmirror(int(i));
      set_switch(l.prop, "NONE");
      update(l.prop, INDIGO_OK_STATE);
      on_device_gone(int(i), device);
      on_selection(int(i), "");
    }
  }
  // The catalogue record is already erased, so this refresh takes the device off every list.
  refresh_lists();
}

// ---------------------------------------------------------------------------------------------
// Change requests (worker).

bool FilterAgent::on_change(indigo_client *client, Request req) {
  for (size_t i = 0; i < lists_.size(); ++i) {
    List &l = lists_[i];
    if (!is(req, l.prop)) continue;
    std::string chosen;
    bool any = false;
    // The last switched-on item wins and NONE means no device; a request with nothing on is
    // accepted and ignored.
    for (int k = 0; k < req->count; ++k)
      if (req->items[k].sw.value) {
        any = true;
        chosen = std::strcmp(req->items[k].name, "NONE") == 0 ? "" : req->items[k].name;
      }
    if (!any) return true;
    // Only current candidates can be chosen.
    if (!chosen.empty() && std::find(l.candidates.begin(), l.candidates.end(), chosen) == l.candidates.end()) {
      update(l.prop, INDIGO_ALERT_STATE, "No device %s", chosen.c_str());
      return true;
    }
    choose(int(i), chosen);
    return true;
  }
  if (related_ && is(req, related_)) {
    accept_switches(related_, req);
    update(related_, INDIGO_OK_STATE);
    return true;
  }
  // Agent-specific properties are tried before any forwarding.
  if (on_agent_change(client, req)) return true;
  // A change of a copy goes to the real device under its own name.
  for (size_t i = 0; i < lists_.size(); ++i) {
    const List &l = lists_[i];
    // A request is forwarded when a list with a selection owns its prefix and a copy of the
    // stripped name exists: with prefix P, PX goes to the device as X.
    if (l.selected.empty() || !starts_with(req->name, l.spec.prefix)) continue;
    std::string name = req->name + l.spec.prefix.size();
    bool known;
    {
      std::lock_guard g(mirror_mutex_);
      known = mirrors_[i].count(name) > 0;
    }
    if (!known) continue;
    device::PropertyPtr fwd = device::copy_property(req);
    std::snprintf(fwd->device, sizeof fwd->device, "%s", l.selected.c_str());
    std::snprintf(fwd->name, sizeof fwd->name, "%s", name.c_str());
    fwd->access_token = indigo_get_device_or_master_token(l.selected.c_str());
    indigo_change_property(&client_, fwd.get());
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Access for processes.

bool FilterAgent::read_mirror(int list, const char *name, const std::function<void(const indigo_property *)> &fn) const {
  // fn runs while holding mirror_mutex_ and the copy's own lock, so it sees a consistent copy; the
  // result is false when no copy exists.
  std::lock_guard g(mirror_mutex_);
  const auto &map = mirrors_[size_t(list)];
  auto it = map.find(name);
  if (it == map.end()) return false;
  indigo::property_lock pl(it->second.copy);
  fn(it->second.copy);
  return true;
}

bool FilterAgent::has_mirror(int list, const char *name) const {
  std::lock_guard g(mirror_mutex_);
  return mirrors_[size_t(list)].count(name) > 0;
}

// otherwise is returned when the copy or the item is missing; with duplicate item names, the last
// one wins.
double FilterAgent::mirror_number(int list, const char *name, const char *item, double otherwise) const {
  double v = otherwise;
  read_mirror(list, name, [&](const indigo_property *p) {
    for (int i = 0; i < p->count; ++i)
      if (std::strcmp(p->items[i].name, item) == 0) v = p->items[i].number.value;
  });
  return v;
}

indigo_property_state FilterAgent::mirror_state(int list, const char *name) const {
  indigo_property_state s = INDIGO_IDLE_STATE;
  read_mirror(list, name, [&](const indigo_property *p) { s = p->state; });
  return s;
}

// A missing copy gives default serials.
FilterAgent::Serials FilterAgent::serials(int list, const char *name) const {
  std::lock_guard g(mirror_mutex_);
  const auto &map = mirrors_[size_t(list)];
  auto it = map.find(name);
  return it == map.end() ? Serials{} : it->second.serials;
}

bool FilterAgent::read_device(const std::string &device, const char *name,
                              const std::function<void(const indigo_property *)> &fn) const {
  // The record stays valid while it is in the catalogue: its delete callback takes this lock.
  std::lock_guard g(catalogue_mutex_);
  auto it = catalogue_.find(device);
  if (it == catalogue_.end()) return false;
  auto p = it->second.props.find(name);
  if (p == it->second.props.end()) return false;
  indigo::property_lock pl(p->second);
  fn(p->second);
  return true;
}

double FilterAgent::device_number(const std::string &device, const char *name, const char *item, double otherwise) const {
  double v = otherwise;
  read_device(device, name, [&](const indigo_property *p) {
    for (int i = 0; i < p->count; ++i)
      if (std::strcmp(p->items[i].name, item) == 0) v = p->items[i].number.value;
  });
  return v;
}

indigo_property_state FilterAgent::device_state(const std::string &device, const char *name) const {
  indigo_property_state s = INDIGO_IDLE_STATE;
  read_device(device, name, [&](const indigo_property *p) { s = p->state; });
  return s;
}

// Returns false for an empty device; otherwise, whether the bus returned INDIGO_OK.
bool FilterAgent::send_switch_to(const std::string &device, const char *name, const char *item, bool value) {
  if (device.empty()) return false;
  return indigo_change_switch_property(&client_, device.c_str(), name, 1, &item, &value) == INDIGO_OK;
}

// Sends to the list's current device; returns false when nothing is selected.
bool FilterAgent::send_numbers(int list, const char *name, const std::vector<std::pair<const char *, double>> &items) {
  return send_numbers_to(selected(list), name, items);
}

bool FilterAgent::send_numbers_to(const std::string &dev, const char *name,
                                  const std::vector<std::pair<const char *, double>> &items) {
  if (dev.empty()) return false;
  // Names and values are split into parallel arrays, in the given order.
  std::vector<const char *> names;
  std::vector<double> values;
  for (const auto &[n, v] : items) names.push_back(n), values.push_back(v);
  return indigo_change_number_property(&client_, dev.c_str(), name, int(names.size()), names.data(), values.data()) ==
         INDIGO_OK;
}

bool FilterAgent::send_switch(int list, const char *name, const char *item, bool value) {
  return send_switch_to(selected(list), name, item, value);
}

bool FilterAgent::send_texts(int list, const char *name, const std::vector<std::pair<const char *, std::string>> &items) {
  std::string dev = selected(list);
  if (dev.empty()) return false;
  std::vector<const char *> names, values;
  // values point into the strings held by items, which outlive the call.
  for (const auto &[n, v] : items) names.push_back(n), values.push_back(v.c_str());
  return indigo_change_text_property(&client_, dev.c_str(), name, int(names.size()), names.data(), values.data()) ==
         INDIGO_OK;
}

// Returns true as soon as pred holds, false at the deadline when no new event has come. The
// counter is read before pred runs unlocked, so a notify between pred and the wait still ends the
// wait.
bool FilterAgent::wait_event(const std::function<bool()> &pred, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::unique_lock lk(event_mutex_);
  for (;;) {
    uint64_t seen = events_;
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    if (!event_cv_.wait_until(lk, deadline, [&] { return events_ != seen; })) return false;
  }
}

// Each change a waiter may care about bumps the counter that wait_event compares; waiters are
// woken after the lock is released.
void FilterAgent::notify() {
  {
    std::lock_guard g(event_mutex_);
    ++events_;
  }
  event_cv_.notify_all();
}

}  // namespace velmora::agent
