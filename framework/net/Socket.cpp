/*
 * Thin POSIX socket helpers: name resolution with a bounded connect, a listening socket that
 * reports the port it actually got, whole-buffer sends with or without an overall deadline, a
 * polled receive, socket options and a printable local address. Each function takes or returns a
 * plain file descriptor and keeps no state of its own. Callers own the descriptors and close them,
 * for example through closeSocket, which also resets the caller's variable to -1.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <chrono>
#include <poll.h>
#include <random>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::net {

// Tries each address from getaddrinfo in order until one connects. The error text starts generic
// and each failed attempt appends its reason, so two failures read like 'cannot connect to h:p:
// reason1: reason2'. On success the text is cleared.
int connectTcp(const std::string &host, int port, double timeoutSeconds, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  error = "cannot connect to " + host + ":" + service;
  for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS at once and poll below can bound the wait.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0)
      continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // The socket turns writable on success and on failure alike. A poll time-out or error
      // becomes ETIMEDOUT. timeoutSeconds is cut to whole milliseconds, so 2.5 gives 2500.
      rc = poll(&p, 1, int(timeoutSeconds * 1000)) == 1 ? 0 : -1;
      int soError = rc == 0 ? 0 : ETIMEDOUT;
      socklen_t length = sizeof soError;
      if (rc == 0)
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
      if (soError != 0) {
        error += std::string(": ") + std::strerror(soError);
        rc = -1;
      }
    } else if (rc < 0) {
      error += std::string(": ") + std::strerror(errno);
    }
    if (rc < 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd >= 0) {
    // The returned socket is blocking again; only the connect itself was non-blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    setNoDelay(fd);
    error.clear();
  }
  return fd;
}

// IPv4 only. Port 0 lets the kernel choose, and boundPort reports the chosen port as read back
// through getsockname.
int listenTcp(int port, bool localOnly, int &boundPort, std::string &error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int yes = 1;
  // SO_REUSEADDR lets a restarted listener bind the port again while old connections still sit in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
  // A backlog of 64 bounds the connections not yet accepted. Either failure closes the socket and
  // reports errno together with the port.
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(fd, 64) < 0) {
    error = "port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  boundPort = ntohs(address.sin_port);
  return fd;
}

// Resends the remainder after partial sends and retries on EINTR. Any other error returns false,
// including EAGAIN when a SO_SNDTIMEO set on the socket expires.
bool sendAll(int fd, const void *data, std::size_t size) {
  const auto *bytes = static_cast<const char *>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes += sent;
    size -= std::size_t(sent);
  }
  return true;
}

bool sendWithin(int fd, const void *data, std::size_t size, double timeoutSeconds, bool *timedOut) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so time spent waiting on earlier pieces counts against later ones.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  const auto *bytes = static_cast<const char *>(data);
  if (timedOut)
    *timedOut = false;
  bool socket = true;
  while (size > 0) {
    // Starts with send and switches for good to write once the descriptor proves not to be a
    // socket. MSG_DONTWAIT keeps send from blocking, so the only waiting happens in poll.
    ssize_t sent = socket ? ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, bytes, size);
    if (sent < 0 && errno == ENOTSOCK) {
      socket = false; // a pipe: the caller made it non-blocking
      continue;
    }
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Whole milliseconds remain. At or past the deadline poll is skipped and rc 0 reports the
      // time-out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      const int rc = left > 0 ? poll(&p, 1, int(left)) : 0;
      if (rc < 0 && errno == EINTR)
        continue;
      if (rc == 0) {
        if (timedOut)
          *timedOut = true;
        return false;
      }
      // POLLHUP alone passes here; the next send then fails and returns false below.
      if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)))
        return false;
      continue;
    }
    // Zero bytes written also counts as failure, which keeps the loop from spinning.
    if (sent <= 0)
      return false;
    bytes += sent;
    size -= std::size_t(sent);
  }
  return true;
}

std::uint64_t randomId() {
  std::uint64_t id = 0;
  // If getrandom fails or returns fewer bytes, two random_device draws are combined by XOR, the
  // first shifted into the upper 32 bits.
  if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
    // Static, so the device is opened once and reused.
    static std::random_device device;
    id = (std::uint64_t(device()) << 32) ^ device();
  }
  return id;
}

// A negative timeout waits without limit. Returns -1 on error and on time-out alike, 0 when the
// peer closed, else the byte count.
long receiveSome(int fd, void *data, std::size_t size, double timeoutSeconds) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // After EINTR poll restarts with the full timeout rather than the time left.
    const int rc = poll(&p, 1, timeoutSeconds < 0 ? -1 : int(timeoutSeconds * 1000));
    if (rc < 0 && errno == EINTR)
      continue;
    if (rc <= 0)
      return -1;
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR)
      continue;
    return got;
  }
}

// Splits fractional seconds into a timeval: 2.75 gives tv_sec 2 and tv_usec 750000.
void setSendTimeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - double(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Disables Nagle's algorithm so small protocol messages leave at once instead of being held back
// to coalesce.
void setNoDelay(int fd) {
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void setKeepAlive(int fd) {
  // Probing starts after 30 s idle, then 3 probes 10 s apart, so a vanished peer shows after about
  // 30 + 3 × 10 = 60 s.
  const int yes = 1, idleSeconds = 30, intervalSeconds = 10, probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void closeSocket(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Returns 'localhost' when getsockname fails. AF_INET prints as 'a.b.c.d:port'. Any other family
// is read as IPv6 and bracketed, as in '[::1]:8080', so the result fits in a URL.
std::string localAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) < 0)
    return "localhost";
  char host[INET6_ADDRSTRLEN] = "localhost";
  int port = 0;
  if (storage.ss_family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

} // namespace velmora::net
