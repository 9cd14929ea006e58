// libFuzzer entry: any bytes as what a client sends to the protocol port's HTTP side, read
// through a connected socket pair the way the server reads a connection. The first byte
// chooses how much of the input the server had already sniffed before the request read.
#include "Http.h"
#include "Socket.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velmora::net;
  if (size == 0 || size > 96 * 1024)  // beyond the head limit, within a socket pair's buffer
    return 0;
  const size_t sniffed = std::min<size_t>(data[0], size - 1);
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
    return 0;
  const int buffer = 256 * 1024;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (sendAll(pair[1], text + sniffed, length - sniffed)) {
    shutdown(pair[1], SHUT_WR);
    std::string buffered(text, sniffed);
    HttpRequest request;
    if (readHttpRequest(pair[0], buffered, request, 0.5)) {
      // The server reads a body only of a length it accepts; here, up to what was sent.
      if (request.contentLength >= 0 && size_t(request.contentLength) <= length) {
        std::string body;
        if (readHttpBody(pair[0], buffered, size_t(request.contentLength), body, 0.5) &&
            body.size() != size_t(request.contentLength))
          __builtin_trap();
      }
    }
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
