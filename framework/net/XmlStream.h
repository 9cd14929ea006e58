#pragma once
// Incremental parser for the protocol stream: a root-less sequence of elements read in
// arbitrary pieces from a socket or pipe. It hands over one complete message at a time.
// Every byte is treated as hostile: names, values, items, BLOB sizes, nesting and the
// bytes of a single element are bounded. A message that breaks a value bound (too long
// a name, invalid base64, too many items) is dropped and counted; a stream that breaks
// the XML grammar or a byte bound fails for good and its connection should be closed.
#include "BlobBuffer.h"
#include "indigo/indigo_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::net {

enum class MessageKind { GetProperties, EnableBlob, SwitchProtocol, Define, Set, New, Delete, Message };

struct WireItem {
  std::string name, label, hints;
  // Text, number text, On/Off, light state word (BLOBs: empty, their bytes are in bytes).
  std::string value;
  // Numbers: format, min, max, step, target as sent. BLOBs: format is the file suffix.
  std::string format, min, max, step, target;
  std::string url;         // BLOB URL (download or upload target)
  std::int64_t size = -1;  // BLOB 'size' attribute when present
  bool hasTarget = false;
  bool hasData = false;    // a BLOB element carried inline data
  BlobBuffer bytes;        // BLOB bytes, decoded or fetched by URL
};

struct WireMessage {
  MessageKind kind = MessageKind::Message;
  indigo_property_type type = indigo_property_type(0); // for Define/Set/New
  std::string device, name, group, label, hints, state, perm, rule, timeout, timestamp, message;
  std::string token, version, client, switchTo;
  std::string text; // enableBLOB mode word
  std::vector<WireItem> items;
};

struct XmlStreamLimits {
  std::size_t nameBytes = INDIGO_NAME_SIZE - 1;   // device, property, item names
  std::size_t labelBytes = INDIGO_VALUE_SIZE - 1; // labels, hints, messages: cut beyond
  std::size_t textBytes = 1 << 20;                // one text value
  std::size_t blobBytes = std::size_t(1) << 30;   // one decoded BLOB
  std::size_t messageBytes = 8 << 20;             // one message without BLOB data
  std::size_t tagBytes = 64 << 10;                // bytes without any parser progress (one tag)
  std::size_t items = 2048;
};

class XmlStreamParser {
public:
  using Handler = std::function<void(WireMessage &)>;
  explicit XmlStreamParser(Handler handler, XmlStreamLimits limits = {});
  ~XmlStreamParser();
  XmlStreamParser(const XmlStreamParser &) = delete;
  XmlStreamParser &operator=(const XmlStreamParser &) = delete;

  // Parses the next piece. False once the stream is broken; error() says why.
  bool feed(const char *data, std::size_t size);
  bool feed(std::string_view data) { return feed(data.data(), data.size()); }
  const std::string &error() const;
  // Keeps the BLOB memory a handler leaves in a message (a record's replaced bytes) for the
  // next BLOB; off by default, so memory of BLOBs nobody adopted is not held on to.
  void reuseBlobMemory(bool reuse);
  // True while the stream has stopped inside a message: an element or a tag begun and not
  // yet ended. Whitespace between messages does not count.
  bool midMessage() const;
  // Messages dropped for breaking a value bound, and the last reason.
  std::size_t dropped() const;
  const std::string &dropReason() const;

private:
  bool feedRaw(const char *data, std::size_t size);
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace velmora::net
