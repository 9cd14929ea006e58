/*
 * Implements the small HTTP/1.1 subset the platform needs over sockets. It reads a request head
 * within size limits, mapping failures to status codes, and refuses requests. It also reads bodies
 * of known length, answers with Connection: close, and acts as a client for PUT and GET. The
 * buffered string is per-connection state: bytes received past a head stay in it and are consumed
 * before the socket, so the same string must pass from readHttpRequest to readHttpBody.
 */
#include "Http.h"

#include "Socket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

namespace velmora::net {
namespace {
// Reads until the blank line ending a head; head gets it, buffered keeps what follows.
bool readHead(int fd, std::string &buffered, std::string &head, double timeoutSeconds) {
  char chunk[4096];
  for (;;) {
    const auto end = buffered.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The head keeps the last header line's CRLF and drops the blank line. For "HTTP/1.1 200
      // OK\r\n\r\nabc" the marker is at 15, head is the first 17 characters and buffered keeps
      // "abc".
      head = buffered.substr(0, end + 2);
      buffered.erase(0, end + 4);
      return true;
    }
    // The limit is tested before each read, so the buffer may pass it by up to one chunk.
    if (buffered.size() > HTTP_HEADER_LIMIT)
      return false;
    const long got = receiveSome(fd, chunk, sizeof chunk, timeoutSeconds);
    if (got <= 0)
      return false;
    buffered.append(chunk, std::size_t(got));
  }
}

// Skips the first line, then returns the first Content-Length header's value. It gives -1 when
// there is none (a bare "Content-Length:" counts as none) and -2 when no digits follow or the
// value is negative. Only leading digits count, so "12abc" gives 12.
long long contentLengthOf(const std::string &head) {
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t next = head.find("\r\n", start);
    const std::string field = head.substr(start, next - start);
    if (field.size() > 15 && strncasecmp(field.c_str(), "content-length:", 15) == 0) {
      char *end = nullptr;
      const long long length = std::strtoll(field.c_str() + 15, &end, 10);
      return end != field.c_str() + 15 && length >= 0 ? length : -2;
    }
    line = next;
  }
  return -1;
}
} // namespace

bool readHttpRequest(int fd, std::string &buffered, HttpRequest &request, double timeoutSeconds) {
  std::string head;
  char chunk[4096];
  for (;;) {
    const auto end = buffered.find("\r\n\r\n");
    const auto lineEnd = buffered.find("\r\n");
    // The first line is measured before the head is complete, so an overlong request line is
    // refused with 414 without waiting for the rest.
    if ((lineEnd == std::string::npos ? buffered.size() : lineEnd) > HTTP_LINE_LIMIT) {
      request.refusal = 414;
      return false;
    }
    if (end != std::string::npos) {
      head = buffered.substr(0, end + 2);
      buffered.erase(0, end + 4);
      break;
    }
    if (buffered.size() > HTTP_HEADER_LIMIT) {
      request.refusal = 431;
      return false;
    }
    const long got = receiveSome(fd, chunk, sizeof chunk, timeoutSeconds);
    if (got <= 0) {
      // A timeout or error gives 408; a closed connection leaves 0.
      request.refusal = got < 0 ? 408 : 0;
      return false;
    }
    buffered.append(chunk, std::size_t(got));
  }
  // The last chunk can carry the buffer past the limit with the blank line inside it, which the
  // check in the loop never sees.
  if (head.size() > HTTP_HEADER_LIMIT) {
    request.refusal = 431;
    return false;
  }
  // Preset so every malformed-head return below reports 400.
  request.refusal = 400;
  const std::size_t firstSpace = head.find(' ');
  const std::size_t secondSpace = head.find(' ', firstSpace + 1);
  const std::size_t lineEnd = head.find("\r\n");
  // A second space past the first CRLF lies in a header, not in the request line.
  if (firstSpace == std::string::npos || secondSpace == std::string::npos || secondSpace > lineEnd)
    return false;
  request.method = head.substr(0, firstSpace);
  request.path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (head.compare(secondSpace + 1, 5, "HTTP/") != 0)
    return false;
  request.contentLength = contentLengthOf(head);
  if (request.contentLength == -2)
    return false;
  request.refusal = 0;
  return true;
}

void refuseHttp(int fd, int status) {
  const char *reason = status == 408   ? "Request Timeout"
                       : status == 411 ? "Length Required"
                       : status == 413 ? "Content Too Large"
                       : status == 414 ? "URI Too Long"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 503 ? "Service Unavailable"
                                       : "Bad Request";
  if (!sendHttpResponse(fd, status, reason, nullptr, nullptr))
    return;
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  // After the write side is shut, up to 1 MiB of unread input is drained, one second per read.
  // Closing a socket with unread input may reset the connection before the client has read the
  // refusal.
  for (std::size_t drained = 0; drained < (std::size_t(1) << 20);) {
    const long got = receiveSome(fd, sink, sizeof sink, 1);
    if (got <= 0)
      break;
    drained += std::size_t(got);
  }
}

bool readHttpBody(int fd, std::string &buffered, std::size_t size, std::string &body, double timeoutSeconds) {
  body.clear();
  body.reserve(size);
  // Takes at most size bytes from buffered; anything after them, such as the next request, stays
  // there. Size 10 with 4 buffered copies 4 and receives 6.
  body.append(buffered, 0, std::min(size, buffered.size()));
  buffered.erase(0, body.size());
  std::size_t have = body.size();
  body.resize(size);
  while (have < size) {
    const long got = receiveSome(fd, body.data() + have, size - have, timeoutSeconds);
    // On a close or timeout the body keeps its full size with an unfilled tail.
    if (got <= 0)
      return false;
    have += std::size_t(got);
  }
  return true;
}

bool sendHttpResponse(int fd, int status, const char *reason, const std::string *body, const char *contentType) {
  const std::size_t size = body ? body->size() : 0;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(size) +
                     "\r\nContent-Type: " + (contentType ? contentType : "application/octet-stream") +
                     "\r\nConnection: close\r\n\r\n";
  // The body is sent by a second call only when it is non-empty.
  return sendAll(fd, head.data(), head.size()) && (size == 0 || sendAll(fd, body->data(), size));
}

bool splitHttpUrl(const std::string &url, std::string &host, int &port, std::string &path) {
  if (url.compare(0, 7, "http://") != 0)
    return false;
  const std::size_t hostStart = 7;
  std::size_t pathStart = url.find('/', hostStart);
  if (pathStart == std::string::npos)
    pathStart = url.size();
  std::string authority = url.substr(hostStart, pathStart - hostStart);
  path = pathStart < url.size() ? url.substr(pathStart) : "/";
  port = 80;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    port = std::atoi(authority.c_str() + colon + 1);
    authority.resize(colon);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  host = authority;
  return !host.empty() && port > 0 && port < 65536;
}

bool httpPut(const std::string &host, int port, const std::string &path, const void *data, std::size_t size,
             double timeoutSeconds, std::string &error) {
  int fd = connectTcp(host, port, timeoutSeconds, error);
  if (fd < 0)
    return false;
  setSendTimeout(fd, timeoutSeconds);
  const std::string request = "PUT " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  std::string buffered, head;
  // The response body is never read; only the status line decides.
  bool ok = sendAll(fd, request.data(), request.size()) && sendAll(fd, data, size) &&
            readHead(fd, buffered, head, timeoutSeconds);
  const auto space = head.find(' ');
  // Success means a status whose first digit is 2; the error carries the status line.
  if (ok && (head.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || head[space + 1] != '2')) {
    error = "HTTP " + head.substr(0, head.find("\r\n"));
    ok = false;
  } else if (!ok) {
    error = "upload failed";
  }
  closeSocket(fd);
  return ok;
}

bool httpGet(const std::string &host, int port, const std::string &path, std::size_t maxBytes, double timeoutSeconds,
             BlobBuffer &body, std::string &error) {
  int fd = connectTcp(host, port, timeoutSeconds, error);
  if (fd < 0)
    return false;
  setSendTimeout(fd, timeoutSeconds);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  bool ok = sendAll(fd, request.data(), request.size());
  std::string buffered, head;
  if (ok && !(ok = readHead(fd, buffered, head, timeoutSeconds)))
    error = "no HTTP response";
  // Only a " 200 " within the status line counts; one in a later header line does not.
  if (ok && (head.compare(0, 5, "HTTP/") != 0 || head.find(" 200 ") == std::string::npos || head.find(" 200 ") > head.find("\r\n"))) {
    error = "HTTP " + head.substr(0, head.find("\r\n"));
    ok = false;
  }
  if (ok) {
    const long long length = contentLengthOf(head);
    if (length >= 0) {
      // Straight into the caller's memory: large reads, no zero-fill, no second copy.
      const std::size_t size = std::size_t(length);
      std::size_t have = std::min(size, buffered.size());
      // The declared length is checked against maxBytes before any memory is taken.
      if (size > maxBytes) {
        error = "BLOB too large";
        ok = false;
      } else if (body.clear(), !body.resize(size)) {
        error = "out of memory";
        ok = false;
      } else {
        if (have)
          std::memcpy(body.data(), buffered.data(), have);
        while (ok && have < size) {
          const long got = receiveSome(fd, body.data() + have, size - have, timeoutSeconds);
          if (got <= 0) {
            error = "BLOB download cut short";
            ok = false;
          } else {
            have += std::size_t(got);
          }
        }
      }
    } else {
      // No length: read until the server closes.
      body.clear();
      ok = body.append(buffered.data(), buffered.size());
      char chunk[65536];
      while (ok) {
        const long got = receiveSome(fd, chunk, sizeof chunk, timeoutSeconds);
        if (got == 0)
          break;
        if (got < 0 || body.size() + std::size_t(got) > maxBytes) {
          error = got < 0 ? "BLOB download timed out" : "BLOB too large";
          ok = false;
          break;
        }
        ok = body.append(chunk, std::size_t(got));
      }
    }
  }
  // The socket is closed on every path after a successful connect.
  closeSocket(fd);
  return ok;
}

} // namespace velmora::net
