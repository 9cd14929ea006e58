#pragma once
// The numbers every part of the platform layer and its peers agree on: result codes,
// property states, types, permissions and rules, BLOB modes, log levels, sizes,
// INDIGO RAW pixel layouts and device interface bits. Values are the wire's and the
// published framework's, so stored files and peers keep working.

#include <stdint.h>

#include "indigo/indigo_version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  INDIGO_OK = 0,
  INDIGO_FAILED = 1,
  INDIGO_TOO_MANY_ELEMENTS = 2,
  INDIGO_LOCK_ERROR = 3,
  INDIGO_NOT_FOUND = 4,
  INDIGO_CANT_START_SERVER = 5,
  INDIGO_DUPLICATED = 6,
  INDIGO_BUSY = 7,
  INDIGO_GUIDE_ERROR = 8,
  INDIGO_UNSUPPORTED_ARCH = 9,
  INDIGO_UNRESOLVED_DEPS = 10,
} indigo_result;

typedef enum {
  INDIGO_IDLE_STATE = 0,
  INDIGO_OK_STATE = 1,
  INDIGO_BUSY_STATE = 2,
  INDIGO_ALERT_STATE = 3,
} indigo_property_state;

typedef enum {
  INDIGO_TEXT_VECTOR = 1,
  INDIGO_NUMBER_VECTOR = 2,
  INDIGO_SWITCH_VECTOR = 3,
  INDIGO_LIGHT_VECTOR = 4,
  INDIGO_BLOB_VECTOR = 5,
} indigo_property_type;

typedef enum {
  INDIGO_RO_PERM = 1,
  INDIGO_RW_PERM = 2,
  INDIGO_WO_PERM = 3,
} indigo_property_perm;

typedef enum {
  INDIGO_ONE_OF_MANY_RULE = 1,
  INDIGO_AT_MOST_ONE_RULE = 2,
  INDIGO_ANY_OF_MANY_RULE = 3,
} indigo_rule;

// How BLOB values reach one client: with the update, not at all, or as a URL to fetch.
typedef enum {
  INDIGO_ENABLE_BLOB_ALSO = 0,
  INDIGO_ENABLE_BLOB_NEVER = 1,
  INDIGO_ENABLE_BLOB_URL = 2,
} indigo_enable_blob_mode;

typedef enum {
  INDIGO_LOG_PLAIN = -1,
  INDIGO_LOG_ERROR = 0,
  INDIGO_LOG_INFO = 1,
  INDIGO_LOG_DEBUG = 2,
  INDIGO_LOG_TRACE_BUS = 3,
  INDIGO_LOG_TRACE = 4,
} indigo_log_levels;

#define INDIGO_NAME_SIZE 128
#define INDIGO_VALUE_SIZE 512
#define INDIGO_MAX_ITEMS 512

// INDIGO RAW pixel layouts: the four-character signature read as a little-endian word.
typedef enum {
  INDIGO_RAW_MONO8 = 0x31574152,  // "RAW1"
  INDIGO_RAW_MONO16 = 0x32574152, // "RAW2"
  INDIGO_RAW_RGB24 = 0x33574152,  // "RAW3"
  INDIGO_RAW_RGBA32 = 0x36424752, // "RGB6"
  INDIGO_RAW_ABGR32 = 0x36524742, // "BGR6"
  INDIGO_RAW_RGB48 = 0x36574152,  // "RAW6"
} indigo_raw_type;

typedef struct {
  uint32_t signature;
  uint32_t width;
  uint32_t height;
} indigo_raw_header;

// INFO.DEVICE_INTERFACE bits (sent as a decimal string).
typedef enum {
  INDIGO_INTERFACE_MOUNT = 1 << 0,
  INDIGO_INTERFACE_CCD = 1 << 1,
  INDIGO_INTERFACE_GUIDER = 1 << 2,
  INDIGO_INTERFACE_FOCUSER = 1 << 3,
  INDIGO_INTERFACE_WHEEL = 1 << 4,
  INDIGO_INTERFACE_DOME = 1 << 5,
  INDIGO_INTERFACE_GPS = 1 << 6,
  INDIGO_INTERFACE_AO = 1 << 8,
  INDIGO_INTERFACE_ROTATOR = 1 << 12,
  INDIGO_INTERFACE_AGENT = 1 << 14,
  INDIGO_INTERFACE_AUX = 1 << 15,
  INDIGO_INTERFACE_AUX_JOYSTICK = (1 << 15) | (1 << 16),
  INDIGO_INTERFACE_AUX_SHUTTER = (1 << 15) | (1 << 17),
  INDIGO_INTERFACE_AUX_POWERBOX = (1 << 15) | (1 << 18),
  INDIGO_INTERFACE_AUX_SQM = (1 << 15) | (1 << 19),
  INDIGO_INTERFACE_AUX_DUSTCAP = (1 << 15) | (1 << 20),
  INDIGO_INTERFACE_AUX_LIGHTBOX = (1 << 15) | (1 << 21),
  INDIGO_INTERFACE_AUX_WEATHER = (1 << 15) | (1 << 22),
  INDIGO_INTERFACE_AUX_GPIO = (1 << 15) | (1 << 23),
} indigo_device_interface;

#ifdef __cplusplus
}
#endif
