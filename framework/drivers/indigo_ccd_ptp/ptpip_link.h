#pragma once
// Network cameras (PTP over IP): the addresses the user gives, a cheap reachability check for
// the rescans, and the opening handshake used to tell "in use by another program" from "not
// there" when a session cannot be had.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ptp {

struct NetworkAddress {
  std::string host;  // dotted IPv4
  int port = 15740;
  // libgphoto2's port path, "ptpip:192.168.1.1:15740".
  std::string port_path() const { return "ptpip:" + host + ":" + std::to_string(port); }
  bool operator==(const NetworkAddress &) const = default;
};

// "192.168.1.1" or "192.168.1.1:15740". Only a dotted IPv4 address and a port in range pass:
// the text ends up in libgphoto2's port string, so nothing else may reach it.
std::optional<NetworkAddress> parse_address(const std::string &text);
// A list separated by commas, semicolons or blanks; invalid entries are reported in bad.
std::vector<NetworkAddress> parse_address_list(const std::string &text, std::vector<std::string> &bad);

// Whether something accepts connections there (connects and closes at once).
bool reachable(const NetworkAddress &address, double timeout_seconds);

enum class Handshake { Accepted, Busy, Refused, NoAnswer, NotPtpIp };
struct HandshakeAnswer {
  Handshake outcome = Handshake::NoAnswer;
  std::string name;  // the camera's friendly name when it accepted
};
// Reads the camera's answer to the opening request (one PTP/IP packet, untrusted bytes).
HandshakeAnswer parse_handshake_answer(const uint8_t *data, size_t size);
// Sends the opening request and reads the answer, then hangs up.
HandshakeAnswer handshake(const NetworkAddress &address, double timeout_seconds);

} // namespace velmora::ptp
