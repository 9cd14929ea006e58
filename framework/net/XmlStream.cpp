/*
 * Turns a root-less protocol stream, read in arbitrary pieces, into WireMessage values handed to
 * the handler one at a time. The constructor gives expat a synthetic opening root. feed cuts XML
 * declarations out of the text, and feedRaw passes the rest to expat in slices, except BLOB base64
 * between tags, which it decodes directly. The expat callbacks track depth: depth-1 elements found
 * in VECTORS start a message, depth-2 elements matching the property type become items, and
 * anything else is skipped as a whole subtree. Value-bound breaches drop only the current message,
 * while grammar or byte-bound breaches stop the parser for good.
 */
#include "XmlStream.h"

#include "Base64.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace velmora::net {

namespace {
// Checked in onStart before any skip handling, so even skipped subtrees count, and going deeper
// fails the whole stream rather than dropping one message.
constexpr int MAX_DEPTH = 16; // the protocol nests two levels below our root

// One top-level element name mapped to its message kind and property type; kinds that carry no
// property use type 0.
struct VectorKind {
  const char *element;
  MessageKind kind;
  indigo_property_type type;
};
constexpr VectorKind VECTORS[] = {
    {"defTextVector", MessageKind::Define, INDIGO_TEXT_VECTOR},
    {"defNumberVector", MessageKind::Define, INDIGO_NUMBER_VECTOR},
    {"defSwitchVector", MessageKind::Define, INDIGO_SWITCH_VECTOR},
    {"defLightVector", MessageKind::Define, INDIGO_LIGHT_VECTOR},
    {"defBLOBVector", MessageKind::Define, INDIGO_BLOB_VECTOR},
    {"setTextVector", MessageKind::Set, INDIGO_TEXT_VECTOR},
    {"setNumberVector", MessageKind::Set, INDIGO_NUMBER_VECTOR},
    {"setSwitchVector", MessageKind::Set, INDIGO_SWITCH_VECTOR},
    {"setLightVector", MessageKind::Set, INDIGO_LIGHT_VECTOR},
    {"setBLOBVector", MessageKind::Set, INDIGO_BLOB_VECTOR},
    {"newTextVector", MessageKind::New, INDIGO_TEXT_VECTOR},
    {"newNumberVector", MessageKind::New, INDIGO_NUMBER_VECTOR},
    {"newSwitchVector", MessageKind::New, INDIGO_SWITCH_VECTOR},
    {"newBLOBVector", MessageKind::New, INDIGO_BLOB_VECTOR},
    {"delProperty", MessageKind::Delete, indigo_property_type(0)},
    {"deleteProperty", MessageKind::Delete, indigo_property_type(0)},
    {"message", MessageKind::Message, indigo_property_type(0)},
    {"getProperties", MessageKind::GetProperties, indigo_property_type(0)},
    {"enableBLOB", MessageKind::EnableBlob, indigo_property_type(0)},
    {"switchProtocol", MessageKind::SwitchProtocol, indigo_property_type(0)},
};

// Linear strcmp search over VECTORS; nullptr makes onStart skip the element and everything inside
// it.
const VectorKind *findVector(const char *element) {
  for (const auto &vector : VECTORS)
    if (std::strcmp(vector.element, element) == 0)
      return &vector;
  return nullptr;
}

// Item element suffix per property type: "def" or "one" followed by it.
const char *itemSuffix(indigo_property_type type) {
  // Returns nullptr for type 0, so children of non-property messages never become items. Example:
  // defNumberVector has type NUMBER, which gives "Number", so both defNumber and oneNumber
  // children are accepted.
  switch (type) {
  case INDIGO_TEXT_VECTOR: return "Text";
  case INDIGO_NUMBER_VECTOR: return "Number";
  case INDIGO_SWITCH_VECTOR: return "Switch";
  case INDIGO_LIGHT_VECTOR: return "Light";
  case INDIGO_BLOB_VECTOR: return "BLOB";
  default: return nullptr;
  }
}

// Cuts a display string at the bound, on a UTF-8 character boundary.
void cut(std::string &value, std::size_t bound) {
  // Strings at or under the bound are left whole.
  if (value.size() <= bound)
    return;
  std::size_t end = bound;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so a multi-byte character is removed
  // whole. Example: bound 5 on "abcdé", where é fills bytes 4 and 5: value[5] is a continuation
  // byte, end becomes 4, and the result is "abcd".
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80)
    --end;
  value.resize(end);
}
} // namespace

// All parser state, shared by feed, feedRaw and the expat callbacks, which reach it through
// expat's user-data pointer.
struct XmlStreamParser::State {
  Handler handler;
  XmlStreamLimits limits;
  XML_Parser parser = nullptr;
  bool broken = false;
  std::string error;
  std::size_t droppedCount = 0;
  std::string dropReason;

  int depth = -1;          // 0 = inside our synthetic root
  int skipDepth = 0;       // inside an unknown subtree when > 0 (its depth)
  std::optional<WireMessage> message;
  bool discard = false;    // current message breaks a value bound
  bool inItem = false;
  std::size_t itemTextBytes = 0;
  Base64Decoder blob;
  BlobBuffer spareBlob; // memory of BLOB bytes the handler gave back, for the next BLOB
  bool reuseBlobMemory = false;
  // Because bytes in bypassed are decoded without reaching expat, expat's byte index lags behind
  // by exactly that amount, and streamIndex adds it back.
  std::int64_t fed = 0;            // stream bytes fed so far (without the root tag)
  std::int64_t messageStart = 0;
  std::int64_t lastProgress = 0;
  std::int64_t bypassed = 0;       // BLOB text decoded without going through expat
  bool blobTagStarted = false;     // expat holds the start of the tag ending the BLOB text
  bool inDeclaration = false;  // inside an XML declaration being cut out
  bool tagOpen = false;        // the last markup fed is a '<' without its '>'
  std::string heldBack;        // stream tail that may start a declaration

  // Keeps the first reason. Stopping expat makes the running XML_Parse return an error, which
  // feedRaw does not record because broken is already set.
  void fail(std::string why) {
    if (!broken) {
      broken = true;
      error = std::move(why);
    }
    XML_StopParser(parser, XML_FALSE);
  }
  // Keeps the first reason per message. The dropped message is still parsed to its end so the
  // stream stays in step, and discard is reset when the next message starts or this one ends.
  void drop(std::string why) {
    if (!discard) {
      discard = true;
      dropReason = std::move(why);
    }
  }
  std::int64_t streamIndex() { return XML_GetCurrentByteIndex(parser) + bypassed; }
  // feedRaw compares lastProgress with the bytes fed so far to catch a single tag that runs too
  // long without any callback.
  void progress() { lastProgress = streamIndex(); }
  // Inside a BLOB item's text: plain base64 needs no XML parsing.
  bool inBlobText() const { return inItem && !skipDepth && message && message->type == INDIGO_BLOB_VECTOR; }

  // Oversized names drop the whole message instead of being cut. The false result is not checked
  // by the callers in this file.
  bool takeName(const char *value, std::string &into, const char *what) {
    const std::size_t length = std::strlen(value);
    if (length > limits.nameBytes) {
      drop(std::string("oversized ") + what);
      return false;
    }
    into.assign(value, length);
    return true;
  }
  // Copies only a few bytes past the bound, which is enough for cut to look at the byte sitting on
  // the bound. Labels are cut, never dropped.
  void takeLabel(const char *value, std::string &into) {
    into.assign(value, std::min(std::strlen(value), limits.labelBytes + 4));
    cut(into, limits.labelBytes);
  }

  // messageStart anchors the per-message byte bound checked in feedRaw. expat passes attributes as
  // null-terminated name/value pairs, and names not listed here are ignored.
  void startMessage(const VectorKind &kind, const char **attributes) {
    message.emplace();
    discard = false;
    messageStart = streamIndex();
    WireMessage &m = *message;
    m.kind = kind.kind;
    m.type = kind.type;
    for (const char **a = attributes; *a; a += 2) {
      const char *key = a[0], *value = a[1];
      if (!std::strcmp(key, "device"))
        takeName(value, m.device, "device name");
      else if (!std::strcmp(key, "name"))
        takeName(value, m.name, "property name");
      else if (!std::strcmp(key, "group"))
        takeLabel(value, m.group);
      else if (!std::strcmp(key, "label"))
        takeLabel(value, m.label);
      else if (!std::strcmp(key, "hints"))
        takeLabel(value, m.hints);
      else if (!std::strcmp(key, "state"))
        takeName(value, m.state, "state");
      else if (!std::strcmp(key, "perm"))
        takeName(value, m.perm, "perm");
      else if (!std::strcmp(key, "rule"))
        takeName(value, m.rule, "rule");
      else if (!std::strcmp(key, "timeout"))
        takeName(value, m.timeout, "timeout");
      else if (!std::strcmp(key, "timestamp"))
        takeName(value, m.timestamp, "timestamp");
      else if (!std::strcmp(key, "message"))
        takeLabel(value, m.message);
      else if (!std::strcmp(key, "token"))
        takeName(value, m.token, "token");
      else if (!std::strcmp(key, "version"))
        takeName(value, m.version, "version");
      else if (!std::strcmp(key, "client"))
        takeLabel(value, m.client);
      else if (!std::strcmp(key, "switch"))
        takeName(value, m.switchTo, "switch");
    }
  }

  // Once the item limit is reached, no item is pushed and inItem stays false, so that element's
  // text and its end tag are ignored.
  void startItem(const char **attributes) {
    WireMessage &m = *message;
    if (m.items.size() >= limits.items) {
      drop("too many items");
      return;
    }
    WireItem &item = m.items.emplace_back();
    for (const char **a = attributes; *a; a += 2) {
      const char *key = a[0], *value = a[1];
      if (!std::strcmp(key, "name"))
        takeName(value, item.name, "item name");
      else if (!std::strcmp(key, "label"))
        takeLabel(value, item.label);
      else if (!std::strcmp(key, "hints"))
        takeLabel(value, item.hints);
      else if (!std::strcmp(key, "format"))
        takeLabel(value, item.format);
      else if (!std::strcmp(key, "min"))
        takeName(value, item.min, "min");
      else if (!std::strcmp(key, "max"))
        takeName(value, item.max, "max");
      else if (!std::strcmp(key, "step"))
        takeName(value, item.step, "step");
      else if (!std::strcmp(key, "target")) {
        takeName(value, item.target, "target");
        // Set even when takeName dropped the message for an oversized target.
        item.hasTarget = true;
      } else if (!std::strcmp(key, "url") || !std::strcmp(key, "path")) {
        if (std::strlen(value) > limits.labelBytes)
          drop("oversized URL");
        else
          item.url = value;
      } else if (!std::strcmp(key, "size")) {
        // Base 10, taking the leading digits. A negative or unparsable value leaves size at -1.
        char *end = nullptr;
        const long long size = std::strtoll(value, &end, 10);
        if (end != value && size >= 0)
          item.size = size;
      }
    }
    if (item.name.empty())
      drop("item without a name");
    inItem = true;
    itemTextBytes = 0;
    if (m.type == INDIGO_BLOB_VECTOR) {
      // A fresh decoder for each item, bounded by the decoded BLOB limit.
      blob = Base64Decoder(limits.blobBytes);
      // Takes over the larger buffer left by an earlier message; clear keeps its capacity.
      if (spareBlob.capacity() > item.bytes.capacity()) {
        item.bytes = std::move(spareBlob);
        item.bytes.clear();
      }
      // Room for the announced size up front (bounded: the attribute is the peer's word).
      if (item.size > 0)
        item.bytes.reserve(std::min({std::size_t(item.size), limits.blobBytes, std::size_t(64) << 20}));
    }
  }

  // Called from onText and also directly from feedRaw for bypassed BLOB text. expat may split one
  // text node into many calls.
  void itemText(const char *text, int length) {
    if (discard)
      return;
    WireItem &item = message->items.back();
    if (message->type == INDIGO_BLOB_VECTOR) {
      // The decoder refuses both invalid base64 and output beyond blobBytes. The reason is picked
      // by checking whether the bytes already exceed the limit.
      if (!blob.feed(std::string_view(text, std::size_t(length)), item.bytes))
        drop(item.bytes.size() > limits.blobBytes ? "oversized BLOB" : "invalid base64");
      return;
    }
    // Counted across all calls for this item, because expat delivers text in chunks.
    itemTextBytes += std::size_t(length);
    if (itemTextBytes > limits.textBytes) {
      drop("oversized value");
      return;
    }
    item.value.append(text, std::size_t(length));
  }

  void endItem() {
    inItem = false;
    if (discard || message->items.empty())
      return;
    WireItem &item = message->items.back();
    if (message->type == INDIGO_BLOB_VECTOR) {
      if (!blob.finish())
        drop("invalid base64");
      // Example: size='0' with no url gives true, an element with a url and no bytes gives false,
      // and an empty element with no size attribute has size -1 and gives false.
      item.hasData = !item.bytes.empty() || (item.url.empty() && item.size == 0);
      return;
    }
    // Element text of numbers, switches and lights is a word: peers surround it with whitespace.
    if (message->type != INDIGO_TEXT_VECTOR) {
      // Example: " 12.5\n" becomes "12.5", and all-whitespace text becomes empty.
      const auto first = item.value.find_first_not_of(" \t\r\n");
      if (first == std::string::npos)
        item.value.clear();
      else
        item.value = item.value.substr(first, item.value.find_last_not_of(" \t\r\n") - first + 1);
    }
  }

  // The name checks run only for messages not yet dropped. The handler gets a mutable message and
  // may swap BLOB bytes into or out of its items.
  void endMessage() {
    WireMessage &m = *message;
    if (!discard) {
      const bool needsNames = m.kind == MessageKind::Define || m.kind == MessageKind::Set || m.kind == MessageKind::New;
      if (needsNames && (m.device.empty() || m.name.empty()))
        drop("property without device or name");
      if (m.kind == MessageKind::Delete && m.device.empty())
        drop("deletion without a device");
    }
    if (discard) {
      ++droppedCount;
    } else {
      if (m.kind == MessageKind::EnableBlob) {
        const auto first = m.text.find_first_not_of(" \t\r\n");
        m.text = first == std::string::npos ? std::string() : m.text.substr(first, m.text.find_last_not_of(" \t\r\n") - first + 1);
      }
      handler(m);
    }
    // The handler may leave BLOB memory behind (a record's previous bytes): the largest is kept.
    if (reuseBlobMemory)
      for (WireItem &item : m.items)
        if (item.bytes.capacity() > spareBlob.capacity())
          spareBlob = std::move(item.bytes);
    message.reset();
    discard = false;
  }

  // progress runs on every callback. Depth is counted even inside skipped subtrees, so onEnd's
  // decrement stays matched. Depth 0 is the synthetic root.
  static void XMLCALL onStart(void *data, const XML_Char *element, const XML_Char **attributes) {
    auto &s = *static_cast<State *>(data);
    s.progress();
    ++s.depth;
    if (s.depth > MAX_DEPTH) {
      s.fail("elements nested too deeply");
      return;
    }
    if (s.skipDepth)
      return;
    if (s.depth == 1) {
      if (const VectorKind *kind = findVector(element))
        s.startMessage(*kind, attributes);
      else
        s.skipDepth = s.depth;
      return;
    }
    if (s.depth == 2 && s.message) {
      const char *suffix = itemSuffix(s.message->type);
      const bool prefixed = !std::strncmp(element, "def", 3) || !std::strncmp(element, "one", 3);
      // The element must be "def" or "one" followed by the type's suffix, e.g. oneText inside
      // setTextVector. Any other depth-2 element, and everything deeper, is skipped.
      if (suffix && prefixed && !std::strcmp(element + 3, suffix)) {
        s.startItem(attributes);
        return;
      }
    }
    s.skipDepth = s.depth;
  }

  static void XMLCALL onEnd(void *data, const XML_Char *) {
    auto &s = *static_cast<State *>(data);
    s.progress();
    // Post-decrement: depth holds the level of the element that is closing.
    const int depth = s.depth--;
    if (s.skipDepth) {
      // Skipping ends when the element that started it closes.
      if (depth == s.skipDepth)
        s.skipDepth = 0;
      return;
    }
    if (depth == 2 && s.inItem)
      s.endItem();
    else if (depth == 1 && s.message)
      s.endMessage();
  }

  static void XMLCALL onText(void *data, const XML_Char *text, int length) {
    auto &s = *static_cast<State *>(data);
    s.progress();
    if (s.skipDepth || !s.message)
      return;
    if (s.depth == 2 && s.inItem) {
      s.itemText(text, length);
    } else if (s.depth == 1 && s.message->kind == MessageKind::EnableBlob) {
      if (s.message->text.size() + std::size_t(length) > s.limits.nameBytes)
        s.drop("oversized enableBLOB");
      else
        s.message->text.append(text, std::size_t(length));
    }
  }

  // Comments produce no data, but they count as progress for the tag-size bound.
  static void XMLCALL onComment(void *data, const XML_Char *) { static_cast<State *>(data)->progress(); }
};

XmlStreamParser::XmlStreamParser(Handler handler, XmlStreamLimits limits) : state_(std::make_unique<State>()) {
  auto &s = *state_;
  s.handler = std::move(handler);
  s.limits = limits;
  s.parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, State::onStart, State::onEnd);
  XML_SetCharacterDataHandler(s.parser, State::onText);
  XML_SetCommentHandler(s.parser, State::onComment);
  // The protocol has no root: an opening tag of our own turns the stream into one document.
  static constexpr char ROOT[] = "<stream>";
  // Opening the root leaves expat's byte index at 8 ("<stream>"). fed is reset so it excludes
  // those bytes, and feedRaw adds them back as ROOT_BYTES.
  XML_Parse(s.parser, ROOT, sizeof ROOT - 1, XML_FALSE);
  s.fed = 0;
  s.lastProgress = XML_GetCurrentByteIndex(s.parser);
}

XmlStreamParser::~XmlStreamParser() { XML_ParserFree(state_->parser); }

// Some peers start their output (or every message) with an XML declaration, which inside
// our synthetic root is an error: such declarations are cut out of the stream here.
bool XmlStreamParser::feed(const char *data, std::size_t size) {
  auto &s = *state_;
  static constexpr std::string_view DECLARATION = "<?xml";
  std::string joined;
  std::string_view input(data, size);
  // Bytes held back from the previous piece are joined in front of this one, so a split "<?xml" or
  // "?>" can be found whole.
  if (!s.heldBack.empty()) {
    joined = s.heldBack + std::string(input);
    s.heldBack.clear();
    input = joined;
  }
  while (!input.empty() && !s.broken) {
    if (s.inDeclaration) {
      const auto end = input.find("?>");
      // Declaration bytes are thrown away until "?>". A trailing "?" is held back so a "?>" split
      // as "…?" and ">" is still found.
      if (end == std::string_view::npos) {
        if (input.back() == '?')
          s.heldBack = "?";
        return true;
      }
      input.remove_prefix(end + 2);
      s.inDeclaration = false;
      continue;
    }
    const auto start = input.find(DECLARATION);
    if (start != std::string_view::npos) {
      if (!feedRaw(input.data(), start))
        return false;
      input.remove_prefix(start + DECLARATION.size());
      s.inDeclaration = true;
      continue;
    }
    // Hold back a tail that may be the start of a declaration split across pieces.
    std::size_t keep = 0;
    // Holds back the longest tail that is a proper prefix of "<?xml". Example: a piece ending
    // "</a><?x" keeps "<?x". A lone trailing "<" is held too, which midMessage reports.
    for (std::size_t length = std::min(input.size(), DECLARATION.size() - 1); length > 0 && !keep; --length)
      if (input.substr(input.size() - length) == DECLARATION.substr(0, length))
        keep = length;
    if (!feedRaw(input.data(), input.size() - keep))
      return false;
    s.heldBack = std::string(input.substr(input.size() - keep));
    break;
  }
  return !s.broken;
}

// Slices of 16 KiB let the tag and message bounds be checked between expat calls rather than after
// one huge buffer.
bool XmlStreamParser::feedRaw(const char *data, std::size_t size) {
  auto &s = *state_;
  constexpr std::size_t SLICE = 16 << 10;
  constexpr std::int64_t ROOT_BYTES = 8;
  while (size > 0 && !s.broken) {
    std::size_t piece = 0;
    bool bypass = false;
    // blobTagStarted lives only while inside BLOB text. Once expat has been fed there, it stays
    // set until the item's text ends.
    if (!s.inBlobText())
      s.blobTagStarted = false;
    if (s.inBlobText() && !s.blobTagStarted) {
      // Large BLOBs: decode the text up to the next tag directly. Base64 holds no markup,
      // so anything unusual still ends at '<' and goes through expat.
      const auto *tag = static_cast<const char *>(std::memchr(data, '<', size));
      // Capped at 2^30 so the length fits the int that itemText takes.
      piece = std::min<std::size_t>(tag ? std::size_t(tag - data) : size, 1 << 30);
      if (piece > 0) {
        bypass = true;
        s.itemText(data, int(piece));
        s.bypassed += std::int64_t(piece);
        s.fed += std::int64_t(piece);
        // Bypassed bytes count as progress, so long base64 never trips the tag bound.
        s.lastProgress = s.fed + ROOT_BYTES;
      }
    }
    if (!bypass) {
      piece = std::min(size, SLICE);
      s.blobTagStarted = s.inBlobText();
      if (XML_Parse(s.parser, data, int(piece), XML_FALSE) != XML_STATUS_OK) {
        if (!s.broken)
          s.fail(std::string("XML error: ") + XML_ErrorString(XML_GetErrorCode(s.parser)));
        break;
      }
      s.fed += std::int64_t(piece);
      // A piece that ends inside markup leaves expat holding a tag: no bypass until it ends.
      const auto *open = static_cast<const char *>(memrchr(data, '<', piece));
      const auto *close = static_cast<const char *>(memrchr(data, '>', piece));
      if (open && (!close || close < open))
        s.blobTagStarted = s.blobTagStarted || s.inBlobText();
      if (open || close)
        s.tagOpen = open && (!close || close < open);
    }
    data += piece;
    size -= piece;
    const std::int64_t end = s.fed + ROOT_BYTES;
    // Fails when more than tagBytes have been fed since the last callback, e.g. a single start tag
    // longer than 64 KiB.
    if (end - s.lastProgress > std::int64_t(s.limits.tagBytes)) {
      s.fail("element tag too large");
    } else if (s.message) {
      std::int64_t bound = std::int64_t(s.limits.messageBytes);
      if (s.message->type == INDIGO_BLOB_VECTOR)
        bound += std::int64_t(s.limits.blobBytes / 3 * 4 + s.limits.blobBytes / 16);
      if (end - s.messageStart > bound)
        s.fail("message too large");
    }
  }
  return !s.broken;
}

const std::string &XmlStreamParser::error() const { return state_->error; }
// Turning reuse off also frees the buffer already held.
void XmlStreamParser::reuseBlobMemory(bool reuse) {
  state_->reuseBlobMemory = reuse;
  if (!reuse)
    state_->spareBlob = BlobBuffer();
}
bool XmlStreamParser::midMessage() const {
  const auto &s = *state_;
  // depth >= 1 means an element below the synthetic root is still open.
  return !s.broken && (s.depth >= 1 || s.tagOpen || s.inDeclaration || !s.heldBack.empty());
}
std::size_t XmlStreamParser::dropped() const { return state_->droppedCount; }
const std::string &XmlStreamParser::dropReason() const { return state_->dropReason; }

} // namespace velmora::net
