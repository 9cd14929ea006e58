#pragma once
// The small HTTP/1.1 subset the protocol port needs: GET and PUT of BLOB bytes under
// /blob/. Requests and responses are bounded (header bytes, body size) and every read has
// a time-out.
#include "XmlStream.h"

#include <cstddef>
#include <string>

namespace velmora::net {

struct HttpRequest {
  std::string method, path;
  long long contentLength = -1;
  int refusal = 0; // when the head cannot be read: the status to answer with (0 = none, peer gone)
};

constexpr std::size_t HTTP_HEADER_LIMIT = 16 << 10;
constexpr std::size_t HTTP_LINE_LIMIT = 8 << 10; // the request line (method, URL, version)

// Reads the request head; buffered holds bytes already read (the sniffed start) and, after
// the call, the first body bytes. False on a malformed, oversized or timed-out request, with
// request.refusal set to 400, 408, 414 or 431 (or 0 when the peer went away).
bool readHttpRequest(int fd, std::string &buffered, HttpRequest &request, double timeoutSeconds);
// Sends an error answer, then reads and drops what the peer still sends for a moment, so the
// answer arrives instead of a connection reset.
void refuseHttp(int fd, int status);
// Reads exactly size body bytes (after what buffered already holds) into body.
bool readHttpBody(int fd, std::string &buffered, std::size_t size, std::string &body, double timeoutSeconds);
bool sendHttpResponse(int fd, int status, const char *reason, const std::string *body, const char *contentType);

// GET http://host:port/path into body (its memory reused when large enough), at most maxBytes;
// error says why on failure.
bool httpGet(const std::string &host, int port, const std::string &path, std::size_t maxBytes, double timeoutSeconds,
             BlobBuffer &body, std::string &error);
// PUT size bytes to http://host:port/path; true on a 2xx answer.
bool httpPut(const std::string &host, int port, const std::string &path, const void *data, std::size_t size,
             double timeoutSeconds, std::string &error);
// Splits "http://host:port/path?query" into its parts (port 80 when absent).
bool splitHttpUrl(const std::string &url, std::string &host, int &port, std::string &path);

} // namespace velmora::net
