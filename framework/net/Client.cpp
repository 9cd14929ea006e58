// Entry points for remote servers and INDI driver programs.
#include "indigo/indigo_client.h"

#include "Socket.h"
#include "Upstream.h"
#include "WireProperty.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using velmora::net::Upstream;

namespace {
// Seconds allowed for connecting to a server, and for each blocked send once connected.
constexpr double CONNECT_TIMEOUT = 5;
constexpr double SEND_TIMEOUT = 30;

void ignoreBrokenPipes() {
  // Writes to a driver whose program died must fail, not end our process.
  static const bool once = [] {
    // The static initialiser runs once even when several threads start drivers together; the
    // ignored disposition holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}
} // namespace

extern "C" {

// Rejects an empty host or a port outside 1 to 65535 before anything is allocated. On any later
// failure the entry and the Upstream are deleted, so nothing reaches the caller. On success the
// entry owns the Upstream through private_data, which indigo_disconnect_server deletes.
indigo_result indigo_connect_server(const char *name, const char *host, int port, indigo_server_entry **server) {
  if (!host || !*host || port <= 0 || port > 65535)
    return INDIGO_FAILED;
  auto *entry = new indigo_server_entry{};
  // An empty or absent name falls back to the host.
  velmora::net::copyField(entry->name, sizeof entry->name, name && *name ? name : host);
  velmora::net::copyField(entry->host, sizeof entry->host, host);
  entry->port = port;
  std::string error;
  const int fd = velmora::net::connectTcp(host, port, CONNECT_TIMEOUT, error);
  if (fd < 0) {
    indigo_error("server %s:%d: %s", host, port, error.c_str());
    delete entry;
    return INDIGO_FAILED;
  }
  velmora::net::setSendTimeout(fd, SEND_TIMEOUT);
  velmora::net::setKeepAlive(fd);
  Upstream::Options options;
  // Device names from this server get " @ " and the entry's name appended.
  options.deviceSuffix = std::string(" @ ") + entry->name;
  options.httpHost = host;
  options.httpPort = port;
  auto *upstream = new Upstream(options, fd, fd);
  if (!upstream->start()) {
    delete upstream;
    delete entry;
    return INDIGO_FAILED;
  }
  entry->private_data = upstream;
  entry->protocol_version = upstream->version();
  if (server)
    *server = entry;
  return INDIGO_OK;
}

indigo_result indigo_disconnect_server(indigo_server_entry *server) {
  if (!server)
    return INDIGO_FAILED;
  delete static_cast<Upstream *>(server->private_data);
  delete server;
  return INDIGO_OK;
}

// Refreshes protocol_version on each call; last_error must have room for 256 bytes.
bool indigo_connection_status(indigo_server_entry *server, char *last_error) {
  if (!server || !server->private_data)
    return false;
  auto *upstream = static_cast<Upstream *>(server->private_data);
  server->protocol_version = upstream->version();
  if (last_error)
    velmora::net::copyField(last_error, 256, upstream->lastError());
  return upstream->connected();
}

indigo_result indigo_start_subprocess(const char *executable, indigo_subprocess_entry **subprocess) {
  if (!executable || !*executable)
    return INDIGO_FAILED;
  ignoreBrokenPipes();
  int toChild[2], fromChild[2];
  // Close-on-exec keeps every pipe end out of the program except the two that dup2 turns into its
  // stdin and stdout, since a descriptor made by dup2 does not inherit the flag.
  if (pipe2(toChild, O_CLOEXEC) < 0)
    return INDIGO_FAILED;
  if (pipe2(fromChild, O_CLOEXEC) < 0) {
    close(toChild[0]);
    close(toChild[1]);
    return INDIGO_FAILED;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  // Driver programs log freely on stderr; that is not ours to show.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The program starts with no signal blocked and default handlers, whatever this process
  // blocks or ignores (a server blocks SIGTERM in every thread but one, and ignores SIGPIPE).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  // A full set means every signal's handler is reset to the default in the program.
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char *argv[] = {const_cast<char *>(executable), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and reports failure through its return value, not errno, hence
  // strerror(rc).
  const int rc = posix_spawnp(&pid, executable, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copies of the program's ends are closed, so reading fromChild[0] sees end of file
  // once the program exits.
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    indigo_error("cannot start %s: %s", executable, std::strerror(rc));
    close(toChild[1]);
    close(fromChild[0]);
    // Any spawn failure, not only a missing file, is reported as not found.
    return INDIGO_NOT_FOUND;
  }
  auto *entry = new indigo_subprocess_entry{};
  velmora::net::copyField(entry->executable, sizeof entry->executable, executable);
  entry->pid = pid;
  Upstream::Options options;
  options.indiOnly = true;
  auto *upstream = new Upstream(options, fromChild[0], toChild[1]);
  upstream->watchChild(pid, executable);
  entry->private_data = upstream;
  if (!upstream->start()) {
    // Frees both the entry and the Upstream, and ends the program already started.
    indigo_kill_subprocess(entry);
    return INDIGO_FAILED;
  }
  if (subprocess)
    *subprocess = entry;
  return INDIGO_OK;
}

// The entry and its Upstream are freed here, so the caller's pointer dangles afterwards.
indigo_result indigo_kill_subprocess(indigo_subprocess_entry *subprocess) {
  if (!subprocess)
    return INDIGO_FAILED;
  auto *upstream = static_cast<Upstream *>(subprocess->private_data);
  // A driver that ignores SIGTERM gets SIGKILL after two seconds; its devices go first.
  upstream->stop();
  upstream->endChild(2);
  delete upstream;
  subprocess->pid = 0;
  delete subprocess;
  return INDIGO_OK;
}

} // extern "C"
