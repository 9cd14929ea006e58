/*
 * Parses and normalises the user's IPv4 addresses, checks whether something answers with a bounded
 * connect, and runs the PTP/IP opening exchange. handshake builds the opening request, sends it on
 * a socket from connect_to, reads one reply through read_until against a single deadline and
 * passes the bytes to parse_handshake_answer, which checks every length field before use. Each
 * socket is closed before its function returns, and nothing is kept between calls.
 */
#include "ptpip_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmora::ptp {

namespace {

enum : uint32_t { kInitCommandRequest = 1, kInitCommandAck = 2, kInitFail = 5 };
enum : uint32_t { kFailRejected = 1, kFailBusy = 2 };

// The top byte is widened to uint32_t before its shift, so a byte of 0x80 or more moved up by 24
// stays unsigned instead of overflowing an int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Returns a connected descriptor or -1. The socket is non-blocking, so the wait is bounded by poll
// for writability, and SO_ERROR then tells success from failure: a refused port makes poll return
// 1 with a nonzero SO_ERROR, giving -1. The descriptor it returns stays non-blocking.
int connect_to(const NetworkAddress &address, double timeout_seconds) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(address.port));
  if (inet_pton(AF_INET, address.host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, int(timeout_seconds * 1000)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Reads up to n bytes, waiting at most until deadline; returns how many arrived.
size_t read_until(int fd, uint8_t *data, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Each poll gets only the time still left, so several partial reads together never outlast the
    // deadline; end of stream or an error stops early with what arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) != 1) break;
    ssize_t r = ::recv(fd, data + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

} // namespace

std::optional<NetworkAddress> parse_address(const std::string &input) {
  size_t a = 0, b = input.size();
  while (a < b && std::isspace(static_cast<unsigned char>(input[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(input[b - 1]))) --b;
  const std::string text = input.substr(a, b - a);
  if (text.empty() || text.size() > 21) return std::nullopt;
  NetworkAddress out;
  std::string host = text;
  if (auto colon = text.find(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out.port = std::stoi(port);
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  in_addr parsed{};
  // inet_pton takes exactly four dotted decimal parts and nothing else.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
  char canonical[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &parsed, canonical, sizeof canonical);
  // The host is rewritten from the parsed bytes, so the stored text is always inet_ntop's dotted
  // form.
  out.host = canonical;
  return out;
}

std::vector<NetworkAddress> parse_address_list(const std::string &text, std::vector<std::string> &bad) {
  std::vector<NetworkAddress> out;
  std::string word;
  auto take = [&] {
    if (word.empty()) return;
    if (auto a = parse_address(word)) {
      bool seen = false;
      for (auto &o : out) seen = seen || o == *a;
      if (!seen) out.push_back(*a);
    } else {
      bad.push_back(word);
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) take();
    else word += c;
  }
  take();
  return out;
}

bool reachable(const NetworkAddress &address, double timeout_seconds) {
  int fd = connect_to(address, timeout_seconds);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

HandshakeAnswer parse_handshake_answer(const uint8_t *data, size_t size) {
  HandshakeAnswer answer;
  if (size < 8) return answer;
  const uint32_t length = le32(data), type = le32(data + 4);
  // What arrived of the packet; a long one may have been cut short by the reader.
  const size_t avail = std::min<size_t>(length, size);
  // A length under 8 cannot hold the header, and one over 64 KiB is treated as not PTP/IP. avail,
  // not length, bounds every later read.
  if (length < 8 || length > (1u << 16)) {
    answer.outcome = Handshake::NotPtpIp;
    return answer;
  }
  if (type == kInitFail) {
    // A failure packet too short to carry a reason counts as Refused; only an explicit busy reason
    // gives Busy.
    const uint32_t reason = avail >= 12 ? le32(data + 8) : 0;
    answer.outcome = reason == kFailBusy ? Handshake::Busy : Handshake::Refused;
    return answer;
  }
  // An acknowledgement needs the 8-byte header, a 4-byte connection number and a 16-byte GUID, 28
  // bytes in all, before any name.
  if (type != kInitCommandAck || avail < 8 + 4 + 16) {
    answer.outcome = Handshake::NotPtpIp;
    return answer;
  }
  answer.outcome = Handshake::Accepted;
  // Connection number and GUID, then the name in UTF-16LE up to its terminator (ASCII kept).
  const size_t end = avail;
  // The name stops at a zero unit, at the end of the data or at 80 characters; anything outside
  // printable ASCII becomes '?'.
  for (size_t i = 8 + 4 + 16; i + 1 < end && answer.name.size() < 80; i += 2) {
    const uint16_t c = uint16_t(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    answer.name += c >= 32 && c < 127 ? char(c) : '?';
  }
  return answer;
}

HandshakeAnswer handshake(const NetworkAddress &address, double timeout_seconds) {
  // The deadline is taken before connecting, so the reads afterwards share whatever time the
  // connect left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(timeout_seconds));
  int fd = connect_to(address, timeout_seconds);
  // A failed connect, like a failed or short send below, leaves the outcome at NoAnswer.
  if (fd < 0) return {};
  // Init_Command_Request: a GUID of our own, our name, protocol version 1.0.
  std::vector<uint8_t> body;
  put32(body, kInitCommandRequest);
  static const uint8_t guid[16] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  body.insert(body.end(), guid, guid + 16);
  for (char c : std::string("Velmora")) {
    body.push_back(uint8_t(c));
    body.push_back(0);
  }
  body.push_back(0);
  body.push_back(0);
  put32(body, 0x00010000);
  std::vector<uint8_t> request;
  // The length field counts its own 4 bytes as well as the body.
  put32(request, uint32_t(body.size() + 4));
  request.insert(request.end(), body.begin(), body.end());
  HandshakeAnswer answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    uint8_t buffer[512];
    size_t got = read_until(fd, buffer, 8, deadline);
    if (got == 8) {
      // The declared length is capped at the 512-byte buffer; a longer reply is cut short, and the
      // parser then works from what it got. A length of 8 or less reads nothing more.
      const size_t want = std::min<size_t>(le32(buffer), sizeof buffer);
      if (want > 8) got += read_until(fd, buffer + 8, want - 8, deadline);
    }
    answer = parse_handshake_answer(buffer, got);
  }
  ::close(fd);
  return answer;
}

} // namespace velmora::ptp
