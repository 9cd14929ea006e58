#pragma once
// The in-process bus: property records, devices, clients, and the calls that connect them.
//
// Threading contract
// - Callbacks (client define/update/delete/message, device enumerate/change/enable_blob) run
//   synchronously on the thread that made the call: a driver thread, a timer worker, a network
//   reader. The bus holds none of its own locks while calling back, so a callback may block,
//   attach or detach, or call into the bus again.
// - Values of a property record are written and read under that property's lock
//   (indigo_property_lock / unlock, recursive). Devices write values of a defined property
//   while holding it; readers on other threads (a GUI thread) take it around every read.
//   indigo_property_copy_values and indigo_set_switch take it themselves. Never call
//   define/update/delete/send_message while holding a property lock: a client may block in
//   its callback waiting for a thread that needs that lock.
// - A property pointer a client received stays valid until its delete callback for that
//   property (or for the whole device) returns; the owning device may free it afterwards.
// - The property passed to a device's change_property callback lives only for that call.
// - Updates of one property reach a client in the order the device made them, as long as the
//   device makes them from one thread at a time.
// - indigo_detach_client / indigo_detach_device wait for deliveries in flight on other threads
//   to that record, so after they return the record is no longer called (a detach from inside
//   that record's own callback does not wait for itself). Do not detach a client from a thread
//   its callbacks wait for.
// - During a device's enumerate_properties callback, its indigo_define_property calls on that
//   thread go only to the client that asked (all clients when it asked with NULL).

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "indigo/indigo_types.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

typedef uint64_t indigo_token;

struct indigo_device;
struct indigo_client;

// ---------------------------------------------------------------------------------------------
// Records

typedef struct {
  char value[INDIGO_VALUE_SIZE];  // the text, cut to fit; the whole text via indigo_get_text_item_value
  long length;                    // length of the whole text plus its terminator
  char *long_value;               // whole text when it does not fit in value, otherwise NULL
} indigo_text_item_value;

typedef struct {
  char format[INDIGO_VALUE_SIZE];  // printf format or INDI sexagesimal %<w>.<f>m
  double min;
  double max;
  double step;
  double value;
  double target;
} indigo_number_item_value;

typedef struct {
  bool value;
} indigo_switch_item_value;

typedef struct {
  indigo_property_state value;
} indigo_light_item_value;

typedef struct {
  char format[INDIGO_NAME_SIZE];  // ".fits", ".raw", ".jpeg" ...
  char url[INDIGO_VALUE_SIZE];    // where to fetch it, when delivered by URL
  long size;                      // bytes at value
  void *value;                    // the bytes, or NULL; owned by the property's device
} indigo_blob_item_value;

typedef struct indigo_item {
  char name[INDIGO_NAME_SIZE];
  char label[INDIGO_VALUE_SIZE];
  char hints[INDIGO_VALUE_SIZE];
  // Which part is meaningful follows from the property's type.
  union {
    indigo_text_item_value text;
    indigo_number_item_value number;
    indigo_switch_item_value sw;
    indigo_light_item_value light;
    indigo_blob_item_value blob;
  };
} indigo_item;

typedef struct indigo_property {
  char device[INDIGO_NAME_SIZE];
  char name[INDIGO_NAME_SIZE];
  char group[INDIGO_NAME_SIZE];
  char label[INDIGO_VALUE_SIZE];
  char hints[INDIGO_VALUE_SIZE];
  indigo_property_state state;
  indigo_property_type type;
  indigo_property_perm perm;
  indigo_rule rule;
  indigo_token access_token;  // token carried by a change request; 0 = none
  short version;              // protocol version of the defining side
  bool hidden;                // never defined to clients nor enumerated
  int allocated_count;        // items the record has room for
  int count;                  // items in use
  indigo_item items[];
} indigo_property;

typedef struct indigo_device {
  char name[INDIGO_NAME_SIZE];
  pthread_mutex_t lock;  // for the device's own use; made recursive by indigo_attach_device
  bool is_remote;        // stands for devices of another server
  indigo_token access_token;  // non-zero: changes must carry this token (or the master token)
  int version;                // protocol version, INDIGO_VERSION_*
  struct indigo_device *master_device;
  void *private_data;
  void *device_context;
  indigo_result last_result;  // what its attach / detach callback returned
  indigo_result (*attach)(struct indigo_device *device);
  // Re-define the properties matching property (NULL or empty names = all) for client.
  indigo_result (*enumerate_properties)(struct indigo_device *device, struct indigo_client *client,
                                        indigo_property *property);
  indigo_result (*change_property)(struct indigo_device *device, struct indigo_client *client,
                                   indigo_property *property);
  indigo_result (*enable_blob)(struct indigo_device *device, struct indigo_client *client,
                               indigo_property *property, indigo_enable_blob_mode mode);
  indigo_result (*detach)(struct indigo_device *device);
} indigo_device;

// One enableBLOB choice of a client (device, and property name or "" for the whole device).
typedef struct indigo_blob_mode_record {
  char device[INDIGO_NAME_SIZE];
  char name[INDIGO_NAME_SIZE];
  indigo_enable_blob_mode mode;
  struct indigo_blob_mode_record *next;
} indigo_blob_mode_record;

typedef struct indigo_client {
  char name[INDIGO_NAME_SIZE];
  bool is_remote;
  int version;
  void *client_context;
  indigo_result last_result;  // what its attach / detach callback returned
  // Kept by the bus under its own lock; read it through indigo_get_blob_mode.
  indigo_blob_mode_record *enable_blob_mode_records;
  indigo_result (*attach)(struct indigo_client *client);
  indigo_result (*define_property)(struct indigo_client *client, indigo_device *device,
                                   indigo_property *property, const char *message);
  indigo_result (*update_property)(struct indigo_client *client, indigo_device *device,
                                   indigo_property *property, const char *message);
  indigo_result (*delete_property)(struct indigo_client *client, indigo_device *device,
                                   indigo_property *property, const char *message);
  indigo_result (*send_message)(struct indigo_client *client, indigo_device *device, const char *message);
  indigo_result (*detach)(struct indigo_client *client);
} indigo_client;

// ---------------------------------------------------------------------------------------------
// Logging

typedef void (*indigo_log_handler)(indigo_log_levels level, const char *message);

void indigo_set_log_level(indigo_log_levels level);
indigo_log_levels indigo_get_log_level(void);
// NULL restores the default handler (stderr). The handler may be called from any thread.
void indigo_set_log_handler(indigo_log_handler handler);
void indigo_log_message(indigo_log_levels level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void indigo_log_message_v(indigo_log_levels level, const char *format, va_list args);
void indigo_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void indigo_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void indigo_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void indigo_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Dumps a property (its definition with defs, its items with items) at debug level.
void indigo_trace_property(const char *message, const indigo_property *property, bool defs, bool items);

// ---------------------------------------------------------------------------------------------
// Bus life and membership

indigo_result indigo_start(void);
// Detaches every device and client still attached and stops pending timers.
indigo_result indigo_stop(void);

indigo_result indigo_attach_device(indigo_device *device);
indigo_result indigo_detach_device(indigo_device *device);
indigo_result indigo_attach_client(indigo_client *client);
indigo_result indigo_detach_client(indigo_client *client);

// ---------------------------------------------------------------------------------------------
// Device side. format may be NULL (no message).

indigo_result indigo_define_property(indigo_device *device, indigo_property *property, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
indigo_result indigo_update_property(indigo_device *device, indigo_property *property, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// An empty property name deletes every property of property->device.
indigo_result indigo_delete_property(indigo_device *device, indigo_property *property, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
indigo_result indigo_send_message(indigo_device *device, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------------------------
// Client side

// property: NULL, or a filter whose empty device / name match everything.
indigo_result indigo_enumerate_properties(indigo_client *client, indigo_property *property);
// Routed to the device that defined property->device; property->access_token is the token.
indigo_result indigo_change_property(indigo_client *client, indigo_property *property);
// These fill in the known token for the device (or the master token).
indigo_result indigo_change_text_property(indigo_client *client, const char *device, const char *name, int count,
                                          const char **items, const char **values);
indigo_result indigo_change_number_property(indigo_client *client, const char *device, const char *name, int count,
                                            const char **items, const double *values);
indigo_result indigo_change_switch_property(indigo_client *client, const char *device, const char *name, int count,
                                            const char **items, const bool *values);
// sizes / formats / urls may be NULL.
indigo_result indigo_change_blob_property(indigo_client *client, const char *device, const char *name, int count,
                                          const char **items, void **values, const long *sizes,
                                          const char **formats, const char **urls);
indigo_result indigo_change_text_property_with_token(indigo_client *client, const char *device, indigo_token token,
                                                     const char *name, int count, const char **items,
                                                     const char **values);
indigo_result indigo_change_number_property_with_token(indigo_client *client, const char *device, indigo_token token,
                                                       const char *name, int count, const char **items,
                                                       const double *values);
indigo_result indigo_change_switch_property_with_token(indigo_client *client, const char *device, indigo_token token,
                                                       const char *name, int count, const char **items,
                                                       const bool *values);
// Mode for property->device and property->name ("" = whole device); also told to the owning device.
indigo_result indigo_enable_blob(indigo_client *client, indigo_property *property, indigo_enable_blob_mode mode);
// The mode a client chose for a property (most specific record wins; ALSO when none).
indigo_enable_blob_mode indigo_get_blob_mode(indigo_client *client, const char *device, const char *name);

// ---------------------------------------------------------------------------------------------
// Access tokens. A device with a token (set here or in its record) refuses a change request
// that carries neither that token nor the master token (INDIGO_LOCK_ERROR).

indigo_token indigo_get_master_token(void);
void indigo_set_master_token(indigo_token token);
bool indigo_set_device_token(const char *device, indigo_token token);  // 0 removes it
indigo_token indigo_get_device_token(const char *device);
indigo_token indigo_get_device_or_master_token(const char *device);
void indigo_remove_device_token(const char *device);
void indigo_clear_device_tokens(void);

// ---------------------------------------------------------------------------------------------
// Property helpers. init_* with property NULL allocates; with a record, reuses it (growing it
// when it is too small). The returned pointer is the one to use and to release.

indigo_property *indigo_init_text_property(indigo_property *property, const char *device, const char *name,
                                           const char *group, const char *label, indigo_property_state state,
                                           indigo_property_perm perm, int count);
indigo_property *indigo_init_number_property(indigo_property *property, const char *device, const char *name,
                                             const char *group, const char *label, indigo_property_state state,
                                             indigo_property_perm perm, int count);
indigo_property *indigo_init_switch_property(indigo_property *property, const char *device, const char *name,
                                             const char *group, const char *label, indigo_property_state state,
                                             indigo_property_perm perm, indigo_rule rule, int count);
indigo_property *indigo_init_light_property(indigo_property *property, const char *device, const char *name,
                                            const char *group, const char *label, indigo_property_state state,
                                            int count);
indigo_property *indigo_init_blob_property(indigo_property *property, const char *device, const char *name,
                                           const char *group, const char *label, indigo_property_state state,
                                           int count);
indigo_property *indigo_init_blob_property_p(indigo_property *property, const char *device, const char *name,
                                             const char *group, const char *label, indigo_property_state state,
                                             indigo_property_perm perm, int count);
// Changes the item count (new items zeroed); returns the possibly moved record.
indigo_property *indigo_resize_property(indigo_property *property, int count);
// Frees the record and its long texts (BLOB bytes stay with whoever allocated them).
void indigo_release_property(indigo_property *property);

// value is a printf format.
void indigo_init_text_item(indigo_item *item, const char *name, const char *label, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void indigo_init_number_item(indigo_item *item, const char *name, const char *label, double min, double max,
                             double step, double value);
void indigo_init_switch_item(indigo_item *item, const char *name, const char *label, bool value);
void indigo_init_light_item(indigo_item *item, const char *name, const char *label, indigo_property_state value);
void indigo_init_blob_item(indigo_item *item, const char *name, const char *label);

// Whole text of a text item. Hold the property lock while using the result.
const char *indigo_get_text_item_value(const indigo_item *item);
// Stores a text of any length (long texts on the heap). Hold the property lock.
void indigo_set_text_item_value(indigo_item *item, const char *value);

void indigo_property_lock(const indigo_property *property);
void indigo_property_unlock(const indigo_property *property);

// Same device and name; an empty device or name in other matches any. Hidden never matches.
bool indigo_property_match(const indigo_property *property, const indigo_property *other);
// Copies item values by name from other into property (state too with with_state).
void indigo_property_copy_values(indigo_property *property, const indigo_property *other, bool with_state);
// Copies number targets into values (a change request), clamped to min..max.
void indigo_property_copy_targets(indigo_property *property, const indigo_property *other, bool with_state);
// Sets a switch honouring the rule: ONE_OF_MANY / AT_MOST_ONE turn the others off.
void indigo_set_switch(indigo_property *property, indigo_item *item, bool value);
indigo_item *indigo_get_item(indigo_property *property, const char *name);
bool indigo_get_switch(indigo_property *property, const char *name);
// Sorts items[first..count) by label.
void indigo_property_sort_items(indigo_property *property, int first);

// ---------------------------------------------------------------------------------------------
// Timers: work for a device off the caller's thread. Handles are opaque and never reused;
// a handle of a finished timer is simply unknown (cancel returns false).

typedef struct indigo_timer indigo_timer;
typedef void (*indigo_timer_callback)(indigo_device *device);
typedef void (*indigo_timer_with_data_callback)(indigo_device *device, void *data);

// Runs callback once after delay seconds on a framework thread. timer may be NULL.
bool indigo_set_timer(indigo_device *device, double delay, indigo_timer_callback callback, indigo_timer **timer);
bool indigo_set_timer_with_data(indigo_device *device, double delay, indigo_timer_with_data_callback callback,
                                indigo_timer **timer, void *data);
// Moves a pending timer, or runs a running one again after delay once it returns.
bool indigo_reschedule_timer(indigo_device *device, double delay, indigo_timer **timer);
// Removes a pending timer (true), or stops a running one from being rescheduled (false). *timer = NULL.
bool indigo_cancel_timer(indigo_device *device, indigo_timer **timer);
// As cancel, and waits until its callback has returned (unless called from that callback).
bool indigo_cancel_timer_sync(indigo_device *device, indigo_timer **timer);
// Cancels every timer of the device and waits for the running ones (except the caller's own).
void indigo_cancel_all_timers(indigo_device *device);
// Runs fun(data) on a framework thread.
void indigo_async(void *(*fun)(void *data), void *data);

// ---------------------------------------------------------------------------------------------
// Driver plug-ins. A plug-in <name>.so exports, with C linkage,
//   indigo_result <name>(indigo_driver_action action, indigo_driver_info *info);
// INIT attaches its devices, SHUTDOWN detaches them (INDIGO_BUSY refuses), INFO fills info.

typedef enum {
  INDIGO_DRIVER_INIT = 0,
  INDIGO_DRIVER_SHUTDOWN = 1,
  INDIGO_DRIVER_INFO = 2,
} indigo_driver_action;

typedef struct {
  char description[INDIGO_NAME_SIZE];
  char name[INDIGO_NAME_SIZE];
  uint16_t version;
  uint32_t flags;
} indigo_driver_info;

typedef indigo_result (*indigo_driver_entry_point)(indigo_driver_action action, indigo_driver_info *info);

// Entries stay valid for the life of the process; a removed entry has driver == NULL.
typedef struct indigo_driver_entry {
  char description[INDIGO_NAME_SIZE];
  char name[INDIGO_NAME_SIZE];
  indigo_driver_entry_point driver;
  void *dl_handle;  // NULL for drivers added with indigo_add_driver
  bool initialized;
} indigo_driver_entry;

// Directory of driver plug-ins: $VELMORA_DRIVER_DIR, else <executable dir>/../lib/velmora/drivers.
const char *indigo_driver_directory(void);
// name is a plain file name without ".so". 0 loaded, INDIGO_DUPLICATED already loaded,
// INDIGO_UNSUPPORTED_ARCH built for another processor, INDIGO_NOT_FOUND no such file, else failure.
indigo_result indigo_load_driver(const char *name, bool init, indigo_driver_entry **driver);
// A driver linked into the program.
indigo_result indigo_add_driver(indigo_driver_entry_point entry_point, const char *name, bool init,
                                indigo_driver_entry **driver);
indigo_result indigo_remove_driver(indigo_driver_entry *driver);
indigo_driver_entry *indigo_find_driver(const char *name);
// Copies up to max entries of loaded drivers into entries; returns how many are loaded.
int indigo_get_drivers(indigo_driver_entry **entries, int max);

#ifdef __cplusplus
}  // extern "C"

// C++ conveniences for readers on other threads.
namespace indigo {

class property_lock {
 public:
  explicit property_lock(const indigo_property *property) : property_(property) { indigo_property_lock(property_); }
  ~property_lock() { indigo_property_unlock(property_); }
  property_lock(const property_lock &) = delete;
  property_lock &operator=(const property_lock &) = delete;

 private:
  const indigo_property *property_;
};

inline std::string text_value(const indigo_property *property, const indigo_item *item) {
  property_lock guard(property);
  return std::string(indigo_get_text_item_value(item));
}

inline double number_value(const indigo_property *property, const indigo_item *item) {
  property_lock guard(property);
  return item->number.value;
}

inline bool switch_value(const indigo_property *property, const indigo_item *item) {
  property_lock guard(property);
  return item->sw.value;
}

inline indigo_property_state property_state(const indigo_property *property) {
  property_lock guard(property);
  return property->state;
}

}  // namespace indigo
#endif
