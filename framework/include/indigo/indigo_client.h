#pragma once
// Connections of the local bus to other servers and to INDI driver programs. Devices of
// a server named N appear locally as "<device> @ N"; devices of a driver program appear
// under their own names. Both use INDIGO property and item names on the local bus.

#include <stdbool.h>
#include <sys/types.h>

#include "indigo/indigo_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INDIGO_MAX_SERVERS 10

typedef struct indigo_server_entry {
  char name[INDIGO_NAME_SIZE];  // suffix of the remote devices
  char host[INDIGO_NAME_SIZE];
  int port;
  int protocol_version;         // INDIGO_VERSION_2_0 or INDIGO_VERSION_LEGACY once connected
  char last_error[256];
  void *private_data;
} indigo_server_entry;

typedef struct indigo_subprocess_entry {
  char executable[INDIGO_VALUE_SIZE];
  pid_t pid;
  void *private_data;
} indigo_subprocess_entry;

// Connects (time-out 5 s, handshake included) and returns 0 with *server set; the
// connection then runs on its own thread. A dropped connection deletes the server's devices.
indigo_result indigo_connect_server(const char *name, const char *host, int port, indigo_server_entry **server);
// Deletes the server's devices, closes the connection and frees the entry.
indigo_result indigo_disconnect_server(indigo_server_entry *server);
// True while the connection is up.
bool indigo_connection_status(indigo_server_entry *server, char *last_error);

// Runs an INDI driver program (a path, or a name looked up on PATH) speaking INDI 1.7 over
// its standard input and output.
indigo_result indigo_start_subprocess(const char *executable, indigo_subprocess_entry **subprocess);
// Stops the program, deletes its devices and frees the entry.
indigo_result indigo_kill_subprocess(indigo_subprocess_entry *subprocess);

#ifdef __cplusplus
}
#endif
