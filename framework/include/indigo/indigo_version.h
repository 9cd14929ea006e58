#pragma once
// Version of the platform layer and of the protocol it speaks.

#ifdef __cplusplus
extern "C" {
#endif

// Protocol versions as they appear in records and on the wire.
#define INDIGO_VERSION_NONE   0x0000
#define INDIGO_VERSION_LEGACY 0x0107  // INDI 1.7
#define INDIGO_VERSION_2_0    0x0200
#define INDIGO_VERSION_CURRENT INDIGO_VERSION_2_0

// The framework's own build, shown as "2.0-<build>" by clients.
#define INDIGO_BUILD "177"

// "2.0-177" plus this layer's version, for diagnostics.
const char *indigo_framework_version(void);

#ifdef __cplusplus
}
#endif
