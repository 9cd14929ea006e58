/*
 * Converts between INDIGO property structures and the INDI/INDIGO XML wire form, in both
 * directions. writeProperty, writeDelete and writeMessage render outgoing elements;
 * propertyFromWire builds a new property from a parsed definition, and applySet merges a parsed
 * update into an existing one. With the indi flag set, names go through the INDI/INDIGO name
 * tables and the 2.0-only attributes (hints, target, upload URLs) are left out. Outgoing BLOB
 * bytes are copied into pooled buffers and kept out of the text: the message is head text, then
 * each blob's bytes followed by that blob's after text.
 */
#include "WireProperty.h"

#include "NameTable.h"
#include "XmlWriter.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmora::net {
namespace {
// Any permission other than read-only or write-only is written as rw.
const char *permWord(indigo_property_perm perm) {
  switch (perm) {
  case INDIGO_RO_PERM: return "ro";
  case INDIGO_WO_PERM: return "wo";
  default: return "rw";
  }
}
// An empty or unknown word yields read-write; propertyFromWire checks for an empty perm itself for
// BLOBs.
indigo_property_perm parsePerm(std::string_view word) {
  if (word == "ro")
    return INDIGO_RO_PERM;
  if (word == "wo")
    return INDIGO_WO_PERM;
  return INDIGO_RW_PERM;
}
// Any rule other than the two named ones is written as OneOfMany.
const char *ruleWord(indigo_rule rule) {
  switch (rule) {
  case INDIGO_AT_MOST_ONE_RULE: return "AtMostOne";
  case INDIGO_ANY_OF_MANY_RULE: return "AnyOfMany";
  default: return "OneOfMany";
  }
}
// Unknown or empty words fall back to OneOfMany.
indigo_rule parseRule(std::string_view word) {
  if (word == "AtMostOne")
    return INDIGO_AT_MOST_ONE_RULE;
  if (word == "AnyOfMany")
    return INDIGO_ANY_OF_MANY_RULE;
  return INDIGO_ONE_OF_MANY_RULE;
}
// Any type other than the four named ones is written as BLOB.
const char *typeWord(indigo_property_type type) {
  switch (type) {
  case INDIGO_TEXT_VECTOR: return "Text";
  case INDIGO_NUMBER_VECTOR: return "Number";
  case INDIGO_SWITCH_VECTOR: return "Switch";
  case INDIGO_LIGHT_VECTOR: return "Light";
  default: return "BLOB";
  }
}
// INDI peers indent element text; their texts carry no meaningful outer whitespace.
std::string textValue(const std::string &value, bool indi) {
  if (!indi)
    return value;
  // Trims spaces, tabs, CR and LF at both ends, so "\n  M42 \n" becomes "M42"; a value made only
  // of whitespace becomes empty.
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// Unparsable text yields the fallback, which lets callers keep a current value or default to 0.
double numberOr(const std::string &text, double fallback) {
  double value;
  return parseNumber(text, value) ? value : fallback;
}
} // namespace

// States outside the four known ones are written as Idle.
const char *stateWord(indigo_property_state state) {
  switch (state) {
  case INDIGO_OK_STATE: return "Ok";
  case INDIGO_BUSY_STATE: return "Busy";
  case INDIGO_ALERT_STATE: return "Alert";
  default: return "Idle";
  }
}

// Unknown words leave state untouched and return false, so callers either preset a default or keep
// the current value.
bool parseState(std::string_view word, indigo_property_state &state) {
  if (word == "Idle")
    state = INDIGO_IDLE_STATE;
  else if (word == "Ok")
    state = INDIGO_OK_STATE;
  else if (word == "Busy")
    state = INDIGO_BUSY_STATE;
  else if (word == "Alert")
    state = INDIGO_ALERT_STATE;
  else
    return false;
  return true;
}

namespace {
// Copies of large BLOBs for writer threads and the HTTP server. A released copy is kept for
// the next BLOB of its size: filling memory that is already mapped costs far less than fresh
// pages, which the kernel faults in and zeroes one by one. The spares are few and bounded.
class BlobCopies {
public:
  // Only buffers of at least 1 MiB are pooled, and a spare is reused only when its size matches
  // exactly. Otherwise a fresh zero-filled string is made, and the pooled ones get a deleter that
  // hands them back to recycle instead of freeing them.
  std::shared_ptr<std::string> buffer(std::size_t size) {
    std::string *buffer = nullptr;
    if (size >= POOLED_BYTES) {
      std::lock_guard lock(mutex_);
      for (auto it = spare_.begin(); it != spare_.end(); ++it)
        if ((*it)->size() == size) {
          buffer = *it;
          spareBytes_ -= size;
          spare_.erase(it);
          break;
        }
    }
    if (!buffer)
      buffer = new std::string(size, '\0');
    // Small buffers get the default deleter and never enter the pool.
    if (size < POOLED_BYTES)
      return std::shared_ptr<std::string>(buffer);
    return std::shared_ptr<std::string>(buffer, [this](std::string *released) { recycle(released); });
  }

private:
  // The released buffer joins as newest, then the oldest spares are evicted until at most 4 remain
  // and their total is at most 256 MiB. For example, three 100 MiB spares make 300 MiB, so the
  // oldest is dropped and 200 MiB remains. The deletes run after the lock is released.
  void recycle(std::string *buffer) {
    std::vector<std::string *> dropped;
    {
      std::lock_guard lock(mutex_);
      spare_.push_back(buffer);
      spareBytes_ += buffer->size();
      while (!spare_.empty() && (spare_.size() > MAX_SPARE || spareBytes_ > MAX_SPARE_BYTES)) {
        dropped.push_back(spare_.front());
        spareBytes_ -= spare_.front()->size();
        spare_.erase(spare_.begin());
      }
    }
    for (std::string *old : dropped)
      delete old;
  }

  // POOLED_BYTES is the smallest size that is pooled; MAX_SPARE and MAX_SPARE_BYTES bound the
  // count and the total bytes of kept spares.
  static constexpr std::size_t POOLED_BYTES = 1 << 20, MAX_SPARE = 4, MAX_SPARE_BYTES = std::size_t(256) << 20;
  std::mutex mutex_;
  std::vector<std::string *> spare_; // oldest first
  std::size_t spareBytes_ = 0;
};
} // namespace

std::shared_ptr<std::string> blobBuffer(std::size_t size) {
  static BlobCopies *copies = new BlobCopies; // outlives every buffer it hands out
  return copies->buffer(size);
}

// A zero size skips memcpy, so data may be null then.
std::shared_ptr<const std::string> copyBlobBytes(const void *data, std::size_t size) {
  auto copy = blobBuffer(size);
  if (size)
    std::memcpy(copy->data(), data, size);
  return copy;
}

// Blobs without attached bytes count as zero.
std::size_t OutgoingXml::blobBytes() const {
  std::size_t bytes = 0;
  for (const auto &blob : blobs)
    bytes += blob.bytes ? blob.bytes->size() : 0;
  return bytes;
}

// Truncates to size - 1 bytes plus a terminator, and on a cut steps back over UTF-8 continuation
// bytes so no character is split. Example with size 4 and "ab" + é (c3 a9) + "!": length 3 lands
// on a9, steps back to 2, and the field holds "ab". size must be at least 1.
void copyField(char *field, std::size_t size, std::string_view value) {
  std::size_t length = std::min(value.size(), size - 1);
  if (length < value.size())
    while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xc0) == 0x80)
      --length;
  std::memcpy(field, value.data(), length);
  field[length] = 0;
}

// Holds the property lock for the whole rendering. Element names come from verb and type: Define
// with Number gives defNumberVector with defNumber items, while Set and New use
// setNumberVector/newNumberVector with oneNumber items.
void writeProperty(OutgoingXml &out, const indigo_property *property, WireVerb verb, const WriteOptions &options) {
  indigo::property_lock guard(property);
  const char *prefix = verb == WireVerb::Define ? "def" : verb == WireVerb::Set ? "set" : "new";
  const std::string element = std::string(prefix) + typeWord(property->type) + "Vector";
  const std::string itemElement = std::string(verb == WireVerb::Define ? "def" : "one") + typeWord(property->type);
  // options.device, when given, replaces the property's own device in the device attribute.
  const std::string name = options.indi ? indiPropertyName(property->name) : std::string(property->name);
  // INDI clients take Idle as "not yet known"; the 1.7 dialect reports it as Ok.
  const indigo_property_state state =
      options.indi && property->state == INDIGO_IDLE_STATE ? INDIGO_OK_STATE : property->state;
  // text starts at the head; after each BLOB that carries bytes it moves to that blob's after
  // string, so every later tag lands behind those bytes.
  std::string *text = &out.head;
  XmlWriter w(*text);
  w.open(element).attr("device", options.device ? options.device : property->device).attr("name", name);
  if (verb == WireVerb::Define) {
    w.attr("group", property->group).attr("label", property->label);
    if (property->type != INDIGO_LIGHT_VECTOR)
      w.attr("perm", permWord(property->perm));
    if (property->type == INDIGO_SWITCH_VECTOR)
      w.attr("rule", ruleWord(property->rule));
    if (!options.indi && property->hints[0])
      w.attr("hints", property->hints);
  }
  if (verb != WireVerb::New)
    w.attr("state", stateWord(state));
  // The token is only sent on New requests, as upper-case hexadecimal; a zero token is omitted.
  if (verb == WireVerb::New && options.token) {
    char token[24];
    std::snprintf(token, sizeof token, "%" PRIX64, options.token);
    w.attr("token", token);
  }
  if (options.message && *options.message)
    w.attr("message", options.message);
  w.endOpen();
  *text += '\n';
  for (int i = 0; i < property->count; ++i) {
    const indigo_item &item = property->items[i];
    XmlWriter iw(*text);
    const std::string itemName = options.indi ? indiItemName(property->name, item.name) : std::string(item.name);
    iw.open(itemElement).attr("name", itemName);
    if (verb == WireVerb::Define) {
      iw.attr("label", item.label);
      if (!options.indi && item.hints[0])
        iw.attr("hints", item.hints);
    }
    switch (property->type) {
    case INDIGO_TEXT_VECTOR:
      iw.endOpen().text(indigo_get_text_item_value(&item));
      break;
    case INDIGO_NUMBER_VECTOR:
      if (verb == WireVerb::Define) {
        // A missing format is sent as %g.
        iw.attr("format", item.number.format[0] ? item.number.format : "%g");
        iw.attrNumber("min", item.number.min).attrNumber("max", item.number.max).attrNumber("step", item.number.step);
      }
      // target exists only in the 2.0 dialect. A New request sends the value as its target, while
      // def and set send the stored target.
      if (!options.indi)
        iw.attrNumber("target", verb == WireVerb::New ? item.number.value : item.number.target);
      iw.endOpen().text(formatWireNumber(item.number.value));
      break;
    case INDIGO_SWITCH_VECTOR:
      iw.endOpen().text(item.sw.value ? "On" : "Off");
      break;
    case INDIGO_LIGHT_VECTOR:
      iw.endOpen().text(stateWord(item.light.value));
      break;
    case INDIGO_BLOB_VECTOR: {
      if (verb == WireVerb::Define) {
        // Upload URLs are only advertised for write-only BLOBs in 2.0. The uploadUrl callback,
        // when set, overrides the item's own URL, and an empty result omits the attribute.
        if (!options.indi && property->perm == INDIGO_WO_PERM) {
          const std::string url = options.uploadUrl ? options.uploadUrl(*property, item) : std::string(item.blob.url);
          if (!url.empty())
            iw.attr("url", url);
        }
        iw.endEmpty();
        continue;
      }
      // Three outcomes follow: on Set with bytes and a blobUrl callback, a non-empty URL replaces
      // the bytes; without bytes, or with blobData off, only the format is sent; otherwise the
      // bytes are attached.
      const bool hasBytes = item.blob.value && item.blob.size > 0;
      std::string url;
      if (hasBytes && options.blobUrl && verb == WireVerb::Set)
        url = options.blobUrl(*property, item);
      if (!url.empty()) {
        iw.attr("url", url).attr("format", item.blob.format).endEmpty();
        continue;
      }
      if (!options.blobData || !hasBytes) {
        iw.attr("format", item.blob.format).endEmpty();
        continue;
      }
      const auto size = std::size_t(item.blob.size);
      // enclen is the base64 length: size 10 gives (12 / 3) * 4 = 16.
      iw.attr("size", std::to_string(size)).attr("enclen", std::to_string((size + 2) / 3 * 4));
      iw.attr("format", item.blob.format).endOpen();
      auto &blob = out.blobs.emplace_back();
      blob.bytes = copyBlobBytes(item.blob.value, size);
      text = &blob.after;
      // The closing tag goes into blob.after so it follows the bytes.
      XmlWriter(*text).close(itemElement);
      continue;
    }
    }
    XmlWriter(*text).close(itemElement);
  }
  XmlWriter(*text).close(element);
}

// Without a name the element deletes the whole device.
void writeDelete(std::string &out, const char *device, const char *name, bool indi, const char *message) {
  XmlWriter w(out);
  w.open("delProperty").attr("device", device);
  if (name && *name)
    w.attr("name", indi ? indiPropertyName(name) : std::string(name));
  if (message && *message)
    w.attr("message", message);
  w.endEmpty();
}

// The device attribute is omitted when null or empty, but message is always written, and empty
// when null.
void writeMessage(std::string &out, const char *device, const char *message) {
  XmlWriter w(out);
  w.open("message");
  if (device && *device)
    w.attr("device", device);
  w.attr("message", message ? message : "").endEmpty();
}

// Returns nullptr for an unknown type or a failed init; otherwise the caller owns the new
// property. A state that cannot be parsed becomes Idle.
indigo_property *propertyFromWire(const WireMessage &message, bool indi, const std::string &deviceName) {
  const std::string name = indi ? indigoPropertyName(message.name) : message.name;
  const int count = int(message.items.size());
  indigo_property_state state = INDIGO_IDLE_STATE;
  parseState(message.state, state);
  const indigo_property_perm perm = parsePerm(message.perm);
  const char *device = deviceName.c_str();
  indigo_property *property = nullptr;
  switch (message.type) {
  case INDIGO_TEXT_VECTOR:
    property = indigo_init_text_property(nullptr, device, name.c_str(), "", "", state, perm, count);
    break;
  case INDIGO_NUMBER_VECTOR:
    property = indigo_init_number_property(nullptr, device, name.c_str(), "", "", state, perm, count);
    break;
  case INDIGO_SWITCH_VECTOR:
    property = indigo_init_switch_property(nullptr, device, name.c_str(), "", "", state, perm,
                                           parseRule(message.rule), count);
    break;
  case INDIGO_LIGHT_VECTOR:
    property = indigo_init_light_property(nullptr, device, name.c_str(), "", "", state, count);
    break;
  case INDIGO_BLOB_VECTOR:
    // A BLOB definition without a perm attribute becomes read-only.
    property = indigo_init_blob_property_p(nullptr, device, name.c_str(), "", "", state,
                                           message.perm.empty() ? INDIGO_RO_PERM : perm, count);
    break;
  default:
    return nullptr;
  }
  if (!property)
    return nullptr;
  // The init calls only get placeholders; the fields are copied here with UTF-8-safe truncation,
  // and the label falls back to the property name.
  copyField(property->device, sizeof property->device, deviceName);
  copyField(property->group, sizeof property->group, message.group);
  copyField(property->label, sizeof property->label, message.label.empty() ? name : message.label);
  copyField(property->hints, sizeof property->hints, message.hints);
  property->version = indi ? INDIGO_VERSION_LEGACY : INDIGO_VERSION_2_0;
  for (int i = 0; i < count; ++i) {
    const WireItem &wire = message.items[std::size_t(i)];
    indigo_item &item = property->items[i];
    // Item names are translated with the property's wire name, not the translated one.
    const std::string itemName = indi ? indigoItemName(message.name, wire.name) : wire.name;
    const char *label = wire.label.empty() ? itemName.c_str() : wire.label.c_str();
    switch (message.type) {
    case INDIGO_TEXT_VECTOR:
      indigo_init_text_item(&item, itemName.c_str(), label, "%s", textValue(wire.value, indi).c_str());
      break;
    case INDIGO_NUMBER_VECTOR: {
      // Unparsable value, min, max or step become 0. The target is taken from the wire only when
      // present and parsable, else it equals the value.
      const double value = numberOr(wire.value, 0);
      indigo_init_number_item(&item, itemName.c_str(), label, numberOr(wire.min, 0), numberOr(wire.max, 0),
                              numberOr(wire.step, 0), value);
      copyField(item.number.format, sizeof item.number.format, wire.format.empty() ? "%g" : wire.format);
      item.number.target = wire.hasTarget ? numberOr(wire.target, value) : value;
      break;
    }
    case INDIGO_SWITCH_VECTOR:
      indigo_init_switch_item(&item, itemName.c_str(), label, wire.value == "On");
      break;
    case INDIGO_LIGHT_VECTOR: {
      indigo_property_state light = INDIGO_IDLE_STATE;
      parseState(wire.value, light);
      indigo_init_light_item(&item, itemName.c_str(), label, light);
      break;
    }
    default:
      indigo_init_blob_item(&item, itemName.c_str(), label);
      copyField(item.blob.format, sizeof item.blob.format, wire.format);
      copyField(item.blob.url, sizeof item.blob.url, wire.url);
      // Defined bytes are copied into malloc memory; if malloc fails, the item simply gets no
      // bytes.
      if (!wire.bytes.empty()) {
        item.blob.value = std::malloc(wire.bytes.size());
        if (item.blob.value) {
          std::memcpy(item.blob.value, wire.bytes.data(), wire.bytes.size());
          item.blob.size = long(wire.bytes.size());
        }
      }
      break;
    }
    copyField(item.hints, sizeof item.hints, wire.hints);
  }
  return property;
}

// The state changes only when its word parses, and wire items with no matching item in the
// property are skipped.
void applySet(indigo_property *property, WireMessage &message, bool indi) {
  indigo::property_lock guard(property);
  indigo_property_state state;
  if (parseState(message.state, state))
    property->state = state;
  for (WireItem &wire : message.items) {
    const std::string itemName = indi ? indigoItemName(message.name, wire.name) : wire.name;
    indigo_item *item = indigo_get_item(property, itemName.c_str());
    if (!item)
      continue;
    switch (property->type) {
    case INDIGO_TEXT_VECTOR:
      indigo_set_text_item_value(item, textValue(wire.value, indi).c_str());
      break;
    case INDIGO_NUMBER_VECTOR:
      // An unparsable value keeps the old one, and the target follows the new value unless the
      // wire sends its own.
      item->number.value = numberOr(wire.value, item->number.value);
      item->number.target = wire.hasTarget ? numberOr(wire.target, item->number.value) : item->number.value;
      // min and max change only when the update carries them.
      if (!wire.min.empty())
        item->number.min = numberOr(wire.min, item->number.min);
      if (!wire.max.empty())
        item->number.max = numberOr(wire.max, item->number.max);
      break;
    case INDIGO_SWITCH_VECTOR:
      item->sw.value = wire.value == "On";
      break;
    case INDIGO_LIGHT_VECTOR:
      // An unknown light word keeps the previous light state.
      parseState(wire.value, item->light.value);
      break;
    case INDIGO_BLOB_VECTOR:
      // An empty format keeps the old one, but the url is always overwritten and is cleared by an
      // empty one.
      if (!wire.format.empty())
        copyField(item->blob.format, sizeof item->blob.format, wire.format);
      copyField(item->blob.url, sizeof item->blob.url, wire.url);
      // Without data only format and url change, so the item keeps its old bytes. With a declared
      // size of 100 and 102 decoded bytes, only the first 100 are kept.
      if (wire.hasData) {
        // The bytes are adopted, and the item's previous bytes go back into the message. A
        // compressed BLOB may decode to more than its declared size (padding): the declared bytes count.
        if (wire.size > 0 && std::size_t(wire.size) < wire.bytes.size())
          wire.bytes.resize(std::size_t(wire.size));
        wire.bytes.trim();
        wire.bytes.exchange(item->blob.value, item->blob.size);
      }
      break;
    default:
      break;
    }
  }
}

// Frees with free, matching the malloc in propertyFromWire, and zeroes each pointer and size. Null
// or non-BLOB properties are left alone.
void releaseBlobValues(indigo_property *property) {
  if (!property || property->type != INDIGO_BLOB_VECTOR)
    return;
  for (int i = 0; i < property->count; ++i) {
    std::free(property->items[i].blob.value);
    property->items[i].blob.value = nullptr;
    property->items[i].blob.size = 0;
  }
}

} // namespace velmora::net
