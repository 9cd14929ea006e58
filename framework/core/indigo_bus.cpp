// Bus: placeholder definitions so dependants link while the real bus lands.
#include <cstdio>

#include "indigo/indigo_bus.h"

extern "C" {

static indigo_log_levels log_level = INDIGO_LOG_INFO;
void indigo_set_log_level(indigo_log_levels level) { log_level = level; }
indigo_log_levels indigo_get_log_level(void) { return log_level; }
void indigo_set_log_handler(indigo_log_handler) {}
void indigo_log_message(indigo_log_levels, const char *, ...) {}
void indigo_log_message_v(indigo_log_levels, const char *, va_list) {}
void indigo_error(const char *, ...) {}
void indigo_log(const char *, ...) {}
void indigo_debug(const char *, ...) {}
void indigo_trace(const char *, ...) {}
void indigo_trace_property(const char *, const indigo_property *, bool, bool) {}
indigo_result indigo_start(void) { return INDIGO_OK; }
indigo_result indigo_stop(void) { return INDIGO_OK; }
indigo_result indigo_attach_device(indigo_device *) { return INDIGO_FAILED; }
indigo_result indigo_detach_device(indigo_device *) { return INDIGO_FAILED; }
indigo_result indigo_attach_client(indigo_client *) { return INDIGO_FAILED; }
indigo_result indigo_detach_client(indigo_client *) { return INDIGO_FAILED; }
indigo_result indigo_define_property(indigo_device *, indigo_property *, const char *, ...) { return INDIGO_FAILED; }
indigo_result indigo_update_property(indigo_device *, indigo_property *, const char *, ...) { return INDIGO_FAILED; }
indigo_result indigo_delete_property(indigo_device *, indigo_property *, const char *, ...) { return INDIGO_FAILED; }
indigo_result indigo_send_message(indigo_device *, const char *, ...) { return INDIGO_FAILED; }
indigo_result indigo_enumerate_properties(indigo_client *, indigo_property *) { return INDIGO_FAILED; }
indigo_result indigo_change_property(indigo_client *, indigo_property *) { return INDIGO_FAILED; }
indigo_result indigo_change_text_property(indigo_client *, const char *, const char *, int, const char **, const char **) { return INDIGO_FAILED; }
indigo_result indigo_change_number_property(indigo_client *, const char *, const char *, int, const char **, const double *) { return INDIGO_FAILED; }
indigo_result indigo_change_switch_property(indigo_client *, const char *, const char *, int, const char **, const bool *) { return INDIGO_FAILED; }
indigo_result indigo_change_blob_property(indigo_client *, const char *, const char *, int, const char **, void **, const long *, const char **, const char **) { return INDIGO_FAILED; }
indigo_result indigo_change_text_property_with_token(indigo_client *, const char *, indigo_token, const char *, int, const char **, const char **) { return INDIGO_FAILED; }
indigo_result indigo_change_number_property_with_token(indigo_client *, const char *, indigo_token, const char *, int, const char **, const double *) { return INDIGO_FAILED; }
indigo_result indigo_change_switch_property_with_token(indigo_client *, const char *, indigo_token, const char *, int, const char **, const bool *) { return INDIGO_FAILED; }
indigo_result indigo_enable_blob(indigo_client *, indigo_property *, indigo_enable_blob_mode) { return INDIGO_FAILED; }
indigo_enable_blob_mode indigo_get_blob_mode(indigo_client *, const char *, const char *) { return INDIGO_ENABLE_BLOB_ALSO; }
indigo_token indigo_get_master_token(void) { return 0; }
void indigo_set_master_token(indigo_token) {}
bool indigo_set_device_token(const char *, indigo_token) { return false; }
indigo_token indigo_get_device_token(const char *) { return 0; }
indigo_token indigo_get_device_or_master_token(const char *) { return 0; }
void indigo_remove_device_token(const char *) {}
void indigo_clear_device_tokens(void) {}
bool indigo_set_timer(indigo_device *, double, indigo_timer_callback, indigo_timer **) { return false; }
bool indigo_set_timer_with_data(indigo_device *, double, indigo_timer_with_data_callback, indigo_timer **, void *) { return false; }
bool indigo_reschedule_timer(indigo_device *, double, indigo_timer **) { return false; }
bool indigo_cancel_timer(indigo_device *, indigo_timer **) { return false; }
bool indigo_cancel_timer_sync(indigo_device *, indigo_timer **) { return false; }
void indigo_cancel_all_timers(indigo_device *) {}
void indigo_async(void *(*)(void *), void *) {}
const char *indigo_driver_directory(void) { return ""; }
indigo_result indigo_load_driver(const char *, bool, indigo_driver_entry **) { return INDIGO_FAILED; }
indigo_result indigo_add_driver(indigo_driver_entry_point, const char *, bool, indigo_driver_entry **) { return INDIGO_FAILED; }
indigo_result indigo_remove_driver(indigo_driver_entry *) { return INDIGO_FAILED; }
indigo_driver_entry *indigo_find_driver(const char *) { return nullptr; }
int indigo_get_drivers(indigo_driver_entry **, int) { return 0; }

}
