// Log levels, the replaceable log handler and the property dump.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/time.h>

#include "indigo/indigo_bus.h"

namespace {

// Relaxed ordering is enough because the level is a single value and no other data is published
// through it.
std::atomic<int> log_level{INDIGO_LOG_INFO};
// A null handler makes indigo_log_message_v use default_handler.
std::atomic<indigo_log_handler> log_handler{nullptr};

// Ignores the level and writes each message to stderr, prefixed with local wall-clock time to the
// microsecond.
void default_handler(indigo_log_levels, const char *message) {
  static std::mutex mutex;  // keeps lines from different threads whole
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  // The timestamp is taken before the lock, so under contention two lines can print in a different
  // order from their timestamps.
  localtime_r(&now.tv_sec, &local);
  std::lock_guard<std::mutex> guard(mutex);
  fprintf(stderr, "%02d:%02d:%02d.%06ld velmora: %s\n", local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<long>(now.tv_usec), message);
}

// A value outside the enum gives "?" instead of a null string that would break the printf call.
const char *state_text(indigo_property_state state) {
  switch (state) {
    case INDIGO_IDLE_STATE: return "Idle";
    case INDIGO_OK_STATE: return "Ok";
    case INDIGO_BUSY_STATE: return "Busy";
    case INDIGO_ALERT_STATE: return "Alert";
  }
  return "?";
}

const char *type_text(indigo_property_type type) {
  switch (type) {
    case INDIGO_TEXT_VECTOR: return "Text";
    case INDIGO_NUMBER_VECTOR: return "Number";
    case INDIGO_SWITCH_VECTOR: return "Switch";
    case INDIGO_LIGHT_VECTOR: return "Light";
    case INDIGO_BLOB_VECTOR: return "BLOB";
  }
  return "?";
}

}  // namespace

extern "C" {

void indigo_set_log_level(indigo_log_levels level) { log_level.store(level, std::memory_order_relaxed); }

indigo_log_levels indigo_get_log_level(void) {
  return static_cast<indigo_log_levels>(log_level.load(std::memory_order_relaxed));
}

void indigo_set_log_handler(indigo_log_handler handler) { log_handler.store(handler); }

void indigo_log_message_v(indigo_log_levels level, const char *format, va_list args) {
  // Higher levels are more verbose: a message passes only if its level is at most the current
  // level, e.g. DEBUG is dropped while the level is INFO.
  if (level > indigo_get_log_level() || !format) return;
  char buffer[4096];
  // Messages longer than 4095 characters are cut off by vsnprintf.
  vsnprintf(buffer, sizeof buffer, format, args);
  // Loaded once per message, so a handler swapped by another thread is used from the next message
  // on.
  indigo_log_handler handler = log_handler.load();
  (handler ? handler : default_handler)(level, buffer);
}

void indigo_log_message(indigo_log_levels level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  indigo_log_message_v(level, format, args);
  va_end(args);
}

// Each expansion defines one fixed-level variadic function. It forwards a va_list to
// indigo_log_message_v because a variadic argument list cannot be passed on directly.
#define VELMORA_LOG_AT(function, level)         \
  void function(const char *format, ...) {     \
    va_list args;                              \
    va_start(args, format);                    \
    indigo_log_message_v(level, format, args); \
    va_end(args);                              \
  }
VELMORA_LOG_AT(indigo_error, INDIGO_LOG_ERROR)
VELMORA_LOG_AT(indigo_log, INDIGO_LOG_INFO)
VELMORA_LOG_AT(indigo_debug, INDIGO_LOG_DEBUG)
VELMORA_LOG_AT(indigo_trace, INDIGO_LOG_TRACE)
#undef VELMORA_LOG_AT

void indigo_trace_property(const char *message, const indigo_property *property, bool defs, bool items) {
  // Every line below is logged at debug level, so nothing is formatted unless debug output is
  // enabled.
  if (!property || INDIGO_LOG_DEBUG > indigo_get_log_level()) return;
  indigo::property_lock guard(property);
  if (defs)
    indigo_debug("%s '%s'.'%s' %s %s group '%s' label '%s' perm %d rule %d count %d", message ? message : "",
                 property->device, property->name, type_text(property->type), state_text(property->state),
                 property->group, property->label, property->perm, property->rule, property->count);
  else
    indigo_debug("%s '%s'.'%s' %s %s count %d", message ? message : "", property->device, property->name,
                 type_text(property->type), state_text(property->state), property->count);
  // With items false only the summary line is logged.
  if (!items) return;
  for (int i = 0; i < property->count; i++) {
    const indigo_item *item = property->items + i;
    switch (property->type) {
      case INDIGO_TEXT_VECTOR:
        indigo_debug("  '%s' = '%s'", item->name, indigo_get_text_item_value(item));
        break;
      case INDIGO_NUMBER_VECTOR:
        // Ranges, step and format are printed only for definitions; updates show only value and
        // target.
        if (defs)
          indigo_debug("  '%s' = %g (target %g, %g..%g step %g, '%s')", item->name, item->number.value,
                       item->number.target, item->number.min, item->number.max, item->number.step,
                       item->number.format);
        else
          indigo_debug("  '%s' = %g (target %g)", item->name, item->number.value, item->number.target);
        break;
      case INDIGO_SWITCH_VECTOR:
        indigo_debug("  '%s' = %s", item->name, item->sw.value ? "On" : "Off");
        break;
      case INDIGO_LIGHT_VECTOR:
        indigo_debug("  '%s' = %s", item->name, state_text(item->light.value));
        break;
      case INDIGO_BLOB_VECTOR:
        indigo_debug("  '%s' = %ld bytes '%s' url '%s'", item->name, item->blob.size, item->blob.format,
                     item->blob.url);
        break;
    }
  }
}

}  // extern "C"
