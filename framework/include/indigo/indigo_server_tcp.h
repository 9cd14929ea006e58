#pragma once
// The TCP server: one port serves the XML protocol (2.0, and 1.7 with INDI names for INDI
// clients) and HTTP GET/PUT of BLOB data under /blob/.

#include <stdbool.h>

#include "indigo/indigo_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// Port to listen on (0 = any free port). Read indigo_server_bound_port() for the port in use.
extern int indigo_server_tcp_port;
// Listen on 127.0.0.1 only instead of every address.
extern bool indigo_server_local_only;
// Offer BLOBs by URL to 2.0 clients that ask for them (otherwise always inline).
extern bool indigo_use_blob_urls;
// BLOBs queued for one slow client beyond this many bytes are dropped for that client.
extern long indigo_server_blob_backlog_bytes;
// BLOB bytes queued for all clients together; beyond it BLOBs are dropped for the client
// they were queued for.
extern long indigo_server_blob_total_bytes;
// Connections served at once (protocol clients and HTTP requests); more are closed at once.
extern int indigo_server_max_connections;
// Seconds a client may stop inside an unfinished message, or take to accept one piece of
// what is sent to it, before its connection is closed.
extern double indigo_server_stall_timeout;
// Bytes of HTTP uploads being received at once, all uploads together.
extern long indigo_server_upload_budget_bytes;

typedef void (*indigo_server_tcp_callback)(int client_count);

// Listens and serves until indigo_server_shutdown; calls callback (may be NULL) on every
// change of the number of protocol clients. A call while another server loop runs ends
// that loop first. INDIGO_CANT_START_SERVER when the port cannot be bound.
indigo_result indigo_server_start(indigo_server_tcp_callback callback);
// Ends the loop: closes every connection and makes indigo_server_start return.
void indigo_server_shutdown(void);
// The port being listened on, 0 when not listening.
int indigo_server_bound_port(void);

#ifdef __cplusplus
}
#endif
