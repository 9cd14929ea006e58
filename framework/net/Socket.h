#pragma once
// Small POSIX socket helpers shared by the server, the remote-server client and the
// HTTP BLOB paths. Every wait has a time-out so a dead peer never hangs a thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::net {

// Connects to host:port within timeoutSeconds; returns the socket or -1 with error set.
int connectTcp(const std::string &host, int port, double timeoutSeconds, std::string &error);
// Listens on port (0 = any free port) on all addresses, or on 127.0.0.1 only.
int listenTcp(int port, bool localOnly, int &boundPort, std::string &error);
// Sends everything or fails (peer gone, or no progress within the socket's send time-out).
bool sendAll(int fd, const void *data, std::size_t size);
// Sends everything within timeoutSeconds in all (a peer that takes a few bytes now and then
// does not extend it); false on error or time-out, timedOut says which. Sockets and pipes.
bool sendWithin(int fd, const void *data, std::size_t size, double timeoutSeconds, bool *timedOut = nullptr);
// Waits up to timeoutSeconds for data; returns bytes read, 0 at end, -1 on error or time-out.
long receiveSome(int fd, void *data, std::size_t size, double timeoutSeconds);
void setSendTimeout(int fd, double seconds);
// 64 unpredictable bits (kernel random source).
std::uint64_t randomId();
void setNoDelay(int fd);
// Probes an idle connection so a peer that vanished (power, cable) is noticed within about a minute.
void setKeepAlive(int fd);
void closeSocket(int &fd);
// "host:port" of the local end, for URLs that the peer can reach us by.
std::string localAddress(int fd);

} // namespace velmora::net
