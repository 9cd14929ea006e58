#pragma once
// The one XML writer of the protocol: appends elements to a string with single-quoted,
// escaped attributes. Text that is not valid UTF-8 or holds control characters XML
// cannot carry is cleaned on the way out, so a device's bytes never break a peer's
// parser.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::net {

class XmlWriter {
public:
  explicit XmlWriter(std::string &out) : out_(out) {}
  XmlWriter &open(std::string_view element);
  XmlWriter &attr(std::string_view name, std::string_view value);
  XmlWriter &attrNumber(std::string_view name, double value);
  XmlWriter &endOpen();                      // '>' after the attributes
  XmlWriter &endEmpty();                     // '/>' and a line break
  XmlWriter &text(std::string_view value);   // escaped element content
  XmlWriter &base64(const void *data, std::size_t size);
  XmlWriter &close(std::string_view element); // '</element>' and a line break

  static void escape(std::string_view value, std::string &out);

private:
  std::string &out_;
};

// Number text as the wire carries it: shortest decimal that reads back to the same double.
std::string formatWireNumber(double value);

} // namespace velmora::net
