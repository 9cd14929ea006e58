/*
 * Builds protocol XML text in out_ through chained calls: open writes "<element", attr and
 * attrNumber append quoted attributes, endOpen or endEmpty finish the tag, text and base64 add
 * content, and close writes the end tag. The writer checks no order; attributes belong between
 * open and endOpen or endEmpty. escape turns markup characters into entities and any control byte
 * or invalid UTF-8 into '?'.
 */
#include "XmlWriter.h"

#include "Base64.h"

#include <charconv>
#include <cmath>

namespace velmora::net {
namespace {
// Length of the valid UTF-8 sequence at s[0], or 0.
std::size_t utf8Length(const unsigned char *s, std::size_t left) {
  // Rejects truncated sequences, stray continuation or invalid lead bytes, overlong forms (e.g. C0
  // 80 decodes to 0, below 0x80), surrogates, values over 0x10FFFF, and U+FFFE/U+FFFF.
  const unsigned char c = s[0];
  std::size_t length;
  unsigned minimum;
  if (c < 0x80)
    return 1;
  if ((c & 0xe0) == 0xc0) {
    length = 2;
    minimum = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    length = 3;
    minimum = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (left < length)
    return 0;
  // Keeps the lead byte's payload bits: 0x1f for two-byte, 0x0f for three-byte and 0x07 for
  // four-byte sequences.
  unsigned code = c & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xc0) != 0x80)
      return 0;
    code = (code << 6) | (s[i] & 0x3f);
  }
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code == 0xfffe || code == 0xffff)
    return 0;
  return length;
}
} // namespace

void XmlWriter::escape(std::string_view value, std::string &out) {
  const auto *s = reinterpret_cast<const unsigned char *>(value.data());
  const std::size_t size = value.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = s[i];
    switch (c) {
    case '&': out += "&amp;"; ++i; continue;
    case '<': out += "&lt;"; ++i; continue;
    case '>': out += "&gt;"; ++i; continue;
    case '\'': out += "&apos;"; ++i; continue;
    case '"': out += "&quot;"; ++i; continue;
    // Written as character references because XML normalization would turn literal newlines and
    // tabs inside attribute values into spaces.
    case '\n': out += "&#10;"; ++i; continue;
    case '\r': out += "&#13;"; ++i; continue;
    case '\t': out += "&#9;"; ++i; continue;
    default: break;
    }
    // XML 1.0 allows no other control characters, so each one becomes '?'.
    if (c < 0x20) {
      out += '?';
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(s + i, size - i);
    // An invalid sequence advances one byte at a time, giving one '?' per bad byte.
    if (length == 0) {
      out += '?';
      ++i;
    } else {
      out.append(value.data() + i, length);
      i += length;
    }
  }
}

XmlWriter &XmlWriter::open(std::string_view element) {
  out_ += '<';
  out_ += element;
  return *this;
}

XmlWriter &XmlWriter::attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "='";
  escape(value, out_);
  out_ += '\'';
  return *this;
}

XmlWriter &XmlWriter::attrNumber(std::string_view name, double value) { return attr(name, formatWireNumber(value)); }

XmlWriter &XmlWriter::endOpen() {
  out_ += '>';
  return *this;
}

XmlWriter &XmlWriter::endEmpty() {
  out_ += "/>\n";
  return *this;
}

XmlWriter &XmlWriter::text(std::string_view value) {
  escape(value, out_);
  return *this;
}

XmlWriter &XmlWriter::base64(const void *data, std::size_t size) {
  base64Encode(data, size, out_);
  return *this;
}

XmlWriter &XmlWriter::close(std::string_view element) {
  out_ += "</";
  out_ += element;
  out_ += ">\n";
  return *this;
}

// NaN and infinities become "0". to_chars without a format gives the shortest text that reads back
// to the same double, e.g. 0.1 gives "0.1" and 1e21 gives "1e+21".
std::string formatWireNumber(double value) {
  if (!std::isfinite(value))
    return "0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

} // namespace velmora::net
