// Property records: allocation, item initialisation, value copies and the per-property locks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "indigo/indigo_bus.h"

namespace {

// Locks live in a fixed table indexed by the record's address, so records need no set-up,
// may be copied or moved with memcpy/realloc, and never own a lock that could leak.
constexpr size_t kLockStripes = 251;

// Shifting drops the low address bits before taking the modulus. Different records can share a
// stripe, which only serialises them, and pair_lock handles a copy whose two records share one.
// The table is never freed, so locking keeps working during exit.
std::recursive_mutex &stripe_for(const void *address) {
  static std::recursive_mutex *stripes = new std::recursive_mutex[kLockStripes];
  return stripes[(reinterpret_cast<uintptr_t>(address) >> 4) % kLockStripes];
}

// Copies at most size-1 bytes and always terminates, so size must be at least 1. A null source
// becomes an empty string. Example: size 4 and "abcdef" give "abc".
void copy_text(char *dst, const char *src, size_t size) {
  if (!src) src = "";
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Only text items own heap memory. Each pointer is nulled after free so a later memset or free
// cannot act on it again. Only the first count items are visited.
void free_item_storage(indigo_property *property) {
  for (int i = 0; i < property->count; i++) {
    indigo_item *item = property->items + i;
    if (property->type == INDIGO_TEXT_VECTOR) {
      free(item->text.long_value);
      item->text.long_value = nullptr;
    }
  }
}

// A negative count is treated as zero. For an existing record, the owned texts are freed and the
// block grows with realloc only when allocated_count < count; it never shrinks. If realloc fails,
// nullptr is returned and the original block is left as it was allocated.
indigo_property *allocate(indigo_property *property, int count) {
  if (count < 0) count = 0;
  size_t size = sizeof(indigo_property) + sizeof(indigo_item) * static_cast<size_t>(count);
  if (property) {
    free_item_storage(property);
    if (property->allocated_count < count) {
      void *grown = realloc(property, size);
      if (!grown) return nullptr;
      property = static_cast<indigo_property *>(grown);
      property->allocated_count = count;
    }
    int allocated = property->allocated_count;
    // The memset clears the header too, including allocated_count, which is why that field is
    // saved and restored around it.
    memset(property, 0, sizeof(indigo_property) + sizeof(indigo_item) * static_cast<size_t>(allocated));
    property->allocated_count = allocated;
  } else {
    property = static_cast<indigo_property *>(calloc(1, size));
    if (!property) return nullptr;
    property->allocated_count = count;
  }
  property->count = count;
  return property;
}

indigo_property *init_property(indigo_property *property, const char *device, const char *name, const char *group,
                               const char *label, indigo_property_state state, indigo_property_type type,
                               indigo_property_perm perm, indigo_rule rule, int count) {
  // After growth the returned pointer can differ from the argument, so callers must use the return
  // value.
  property = allocate(property, count);
  if (!property) return nullptr;
  copy_text(property->device, device, sizeof property->device);
  copy_text(property->name, name, sizeof property->name);
  copy_text(property->group, group, sizeof property->group);
  copy_text(property->label, label, sizeof property->label);
  property->state = state;
  property->type = type;
  property->perm = perm;
  property->rule = rule;
  property->version = INDIGO_VERSION_CURRENT;
  return property;
}

// Zeroes the whole item, so every value field starts at zero before the per-type initialiser sets
// its own fields.
void init_item(indigo_item *item, const char *name, const char *label) {
  memset(item, 0, sizeof *item);
  copy_text(item->name, name, sizeof item->name);
  copy_text(item->label, label, sizeof item->label);
}

// Locks two records without deadlocking against another thread locking them the other way.
struct pair_lock {
  std::recursive_mutex *first, *second;
  // Stripes are locked in ascending address order, so two threads copying A to B and B to A both
  // take the same stripe first. When both records map to one stripe it is locked only once.
  pair_lock(const void *a, const void *b) {
    first = &stripe_for(a);
    second = &stripe_for(b);
    if (first == second) second = nullptr;
    else if (second < first) std::swap(first, second);
    first->lock();
    if (second) second->lock();
  }
  ~pair_lock() {
    if (second) second->unlock();
    first->unlock();
  }
};

}  // namespace

extern "C" {

// Locks the record's stripe, which also blocks other records on that stripe. Each lock must be
// matched by an unlock on the same thread.
void indigo_property_lock(const indigo_property *property) {
  if (property) stripe_for(property).lock();
}

void indigo_property_unlock(const indigo_property *property) {
  if (property) stripe_for(property).unlock();
}

indigo_property *indigo_init_text_property(indigo_property *property, const char *device, const char *name,
                                           const char *group, const char *label, indigo_property_state state,
                                           indigo_property_perm perm, int count) {
  // In this file the rule is consulted only for switch vectors, by indigo_set_switch. Non-switch
  // types get ONE_OF_MANY as a fixed value.
  return init_property(property, device, name, group, label, state, INDIGO_TEXT_VECTOR, perm,
                       INDIGO_ONE_OF_MANY_RULE, count);
}

indigo_property *indigo_init_number_property(indigo_property *property, const char *device, const char *name,
                                             const char *group, const char *label, indigo_property_state state,
                                             indigo_property_perm perm, int count) {
  return init_property(property, device, name, group, label, state, INDIGO_NUMBER_VECTOR, perm,
                       INDIGO_ONE_OF_MANY_RULE, count);
}

indigo_property *indigo_init_switch_property(indigo_property *property, const char *device, const char *name,
                                             const char *group, const char *label, indigo_property_state state,
                                             indigo_property_perm perm, indigo_rule rule, int count) {
  return init_property(property, device, name, group, label, state, INDIGO_SWITCH_VECTOR, perm, rule, count);
}

indigo_property *indigo_init_light_property(indigo_property *property, const char *device, const char *name,
                                            const char *group, const char *label, indigo_property_state state,
                                            int count) {
  // Light and plain BLOB properties are always read-only. indigo_init_blob_property_p takes the
  // permission from the caller instead.
  return init_property(property, device, name, group, label, state, INDIGO_LIGHT_VECTOR, INDIGO_RO_PERM,
                       INDIGO_ONE_OF_MANY_RULE, count);
}

indigo_property *indigo_init_blob_property(indigo_property *property, const char *device, const char *name,
                                           const char *group, const char *label, indigo_property_state state,
                                           int count) {
  return init_property(property, device, name, group, label, state, INDIGO_BLOB_VECTOR, INDIGO_RO_PERM,
                       INDIGO_ONE_OF_MANY_RULE, count);
}

indigo_property *indigo_init_blob_property_p(indigo_property *property, const char *device, const char *name,
                                             const char *group, const char *label, indigo_property_state state,
                                             indigo_property_perm perm, int count) {
  return init_property(property, device, name, group, label, state, INDIGO_BLOB_VECTOR, perm,
                       INDIGO_ONE_OF_MANY_RULE, count);
}

// Keeps existing items, frees the long texts of dropped text items, zeroes added items and never
// shrinks the block. Example: count 3, allocated 3, resized to 5: realloc to 5 items, items 3 and
// 4 zeroed, count becomes 5.
indigo_property *indigo_resize_property(indigo_property *property, int count) {
  if (!property) return nullptr;
  if (count < 0) count = 0;
  if (count < property->count && property->type == INDIGO_TEXT_VECTOR) {
    for (int i = count; i < property->count; i++) {
      free(property->items[i].text.long_value);
      property->items[i].text.long_value = nullptr;
    }
  }
  if (count > property->allocated_count) {
    size_t size = sizeof(indigo_property) + sizeof(indigo_item) * static_cast<size_t>(count);
    void *grown = realloc(property, size);
    // If realloc fails, the original block is still allocated and unchanged apart from texts
    // already freed above.
    if (!grown) return nullptr;
    property = static_cast<indigo_property *>(grown);
    property->allocated_count = count;
  }
  if (count > property->count)
    memset(property->items + property->count, 0, sizeof(indigo_item) * static_cast<size_t>(count - property->count));
  property->count = count;
  return property;
}

void indigo_release_property(indigo_property *property) {
  if (!property) return;
  free_item_storage(property);
  free(property);
}

void indigo_init_text_item(indigo_item *item, const char *name, const char *label, const char *format, ...) {
  init_item(item, name, label);
  if (!format) format = "";
  va_list args;
  va_start(args, format);
  char buffer[INDIGO_VALUE_SIZE];
  // vsnprintf returns the full length even when it truncates. The argument list has to be
  // restarted for a second pass because a consumed va_list cannot be reused.
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n >= static_cast<int>(sizeof buffer)) {
    // Longer than the inline value: format again into a buffer that fits.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    vsnprintf(whole.data(), whole.size(), format, args);
    va_end(args);
    indigo_set_text_item_value(item, whole.c_str());
  } else {
    // A negative return means formatting failed, and the item then gets an empty text.
    indigo_set_text_item_value(item, n < 0 ? "" : buffer);
  }
}

void indigo_init_number_item(indigo_item *item, const char *name, const char *label, double min, double max,
                             double step, double value) {
  init_item(item, name, label);
  strcpy(item->number.format, "%g");
  item->number.min = min;
  item->number.max = max;
  item->number.step = step;
  item->number.value = item->number.target = value;
}

void indigo_init_switch_item(indigo_item *item, const char *name, const char *label, bool value) {
  init_item(item, name, label);
  item->sw.value = value;
}

void indigo_init_light_item(indigo_item *item, const char *name, const char *label, indigo_property_state value) {
  init_item(item, name, label);
  item->light.value = value;
}

void indigo_init_blob_item(indigo_item *item, const char *name, const char *label) {
  init_item(item, name, label);
}

const char *indigo_get_text_item_value(const indigo_item *item) {
  if (!item) return "";
  // When long_value is set it holds the full text; the inline value then holds only a truncated
  // prefix.
  return item->text.long_value ? item->text.long_value : item->text.value;
}

void indigo_set_text_item_value(indigo_item *item, const char *value) {
  if (!item) return;
  if (!value) value = "";
  size_t length = strlen(value);
  free(item->text.long_value);
  item->text.long_value = nullptr;
  copy_text(item->text.value, value, sizeof item->text.value);
  // length counts the terminator, e.g. "abc" gives 4.
  item->text.length = static_cast<long>(length + 1);
  // Text that does not fit inline also gets a full heap copy. If malloc fails, the item keeps the
  // truncated inline copy and length reports the inline buffer size.
  if (length >= sizeof item->text.value) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy) {
      memcpy(copy, value, length + 1);
      item->text.long_value = copy;
    } else {
      item->text.length = static_cast<long>(sizeof item->text.value);
    }
  }
}

bool indigo_property_match(const indigo_property *property, const indigo_property *other) {
  // Hidden properties never match. A null other matches every visible property, and an empty
  // device or name in other acts as a wildcard for that field.
  if (!property || property->hidden) return false;
  if (!other) return true;
  if (other->device[0] && strcmp(property->device, other->device) != 0) return false;
  if (other->name[0] && strcmp(property->name, other->name) != 0) return false;
  return true;
}

static void copy_values(indigo_property *property, const indigo_property *other, bool with_state, bool targets) {
  if (!property || !other || property == other) return;
  pair_lock guard(property, other);
  // On a type mismatch nothing is copied, not even the state.
  if (property->type != other->type) return;
  // Items are paired by name, not by position. Items of other with no match in property are
  // ignored, and unmatched items of property keep their values.
  for (int j = 0; j < other->count; j++) {
    const indigo_item *source = other->items + j;
    for (int i = 0; i < property->count; i++) {
      indigo_item *item = property->items + i;
      if (strcmp(item->name, source->name) != 0) continue;
      switch (property->type) {
        case INDIGO_TEXT_VECTOR:
          indigo_set_text_item_value(item, indigo_get_text_item_value(source));
          break;
        case INDIGO_NUMBER_VECTOR: {
          if (targets) {
            double v = source->number.target;
            // The target is clamped only when the range is valid; with min >= max it is taken as
            // is. Example: min 0, max 10 and target 12 set both value and target to 10.
            if (item->number.min < item->number.max) v = std::clamp(v, item->number.min, item->number.max);
            item->number.value = item->number.target = v;
          } else {
            item->number.value = source->number.value;
            item->number.target = source->number.target;
          }
          break;
        }
        case INDIGO_SWITCH_VECTOR:
          // Goes through indigo_set_switch so the property's rule is applied. That call locks the
          // property's stripe again, which works because the stripes are recursive mutexes.
          indigo_set_switch(property, item, source->sw.value);
          break;
        case INDIGO_LIGHT_VECTOR:
          item->light.value = source->light.value;
          break;
        case INDIGO_BLOB_VECTOR:
          memcpy(item->blob.format, source->blob.format, sizeof item->blob.format);
          memcpy(item->blob.url, source->blob.url, sizeof item->blob.url);
          item->blob.size = source->blob.size;
          // Only the value pointer is assigned, so both items then refer to the same buffer.
          item->blob.value = source->blob.value;
          break;
      }
      break;
    }
  }
  // The state is copied even when no item names matched.
  if (with_state) property->state = other->state;
}

void indigo_property_copy_values(indigo_property *property, const indigo_property *other, bool with_state) {
  copy_values(property, other, with_state, false);
}

void indigo_property_copy_targets(indigo_property *property, const indigo_property *other, bool with_state) {
  copy_values(property, other, with_state, true);
}

void indigo_set_switch(indigo_property *property, indigo_item *item, bool value) {
  if (!property || !item || property->type != INDIGO_SWITCH_VECTOR) return;
  indigo::property_lock guard(property);
  // Under any rule other than ANY_OF_MANY, switching an item on clears every item first. Example:
  // A on, B off, then setting B on gives A off and B on.
  if (value && property->rule != INDIGO_ANY_OF_MANY_RULE) {
    for (int i = 0; i < property->count; i++) property->items[i].sw.value = false;
  }
  // ONE_OF_MANY keeps exactly one on: turning the only one off is ignored.
  if (!value && property->rule == INDIGO_ONE_OF_MANY_RULE) {
    bool other_on = false;
    for (int i = 0; i < property->count; i++)
      if (property->items + i != item && property->items[i].sw.value) other_on = true;
    if (!other_on) return;
  }
  item->sw.value = value;
}

// Takes no lock itself; indigo_get_switch calls it while holding the property's stripe. Returns
// the first item with that name.
indigo_item *indigo_get_item(indigo_property *property, const char *name) {
  if (!property || !name) return nullptr;
  for (int i = 0; i < property->count; i++)
    if (strcmp(property->items[i].name, name) == 0) return property->items + i;
  return nullptr;
}

bool indigo_get_switch(indigo_property *property, const char *name) {
  if (!property || property->type != INDIGO_SWITCH_VECTOR) return false;
  indigo::property_lock guard(property);
  indigo_item *item = indigo_get_item(property, name);
  return item && item->sw.value;
}

void indigo_property_sort_items(indigo_property *property, int first) {
  // Items before index first keep their places. The stable sort orders the rest by label, not by
  // name, and keeps items with equal labels in their current order.
  if (!property || first < 0 || first >= property->count) return;
  indigo::property_lock guard(property);
  // Items are plain data (long texts are owned pointers that move with them).
  std::stable_sort(property->items + first, property->items + property->count,
                   [](const indigo_item &a, const indigo_item &b) { return strcmp(a.label, b.label) < 0; });
}

}  // extern "C"
