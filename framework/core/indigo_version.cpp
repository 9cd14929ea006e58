/*
 * Builds the framework version string at compile time by joining the INDIGO_BUILD and
 * VELMORA_VERSION macros.
 */
#include "indigo/indigo_version.h"

const char *indigo_framework_version(void) {
  return "2.0-" INDIGO_BUILD " (velmora " VELMORA_VERSION ")";
}
