#pragma once
// Between property records and the wire: writes records as protocol messages (2.0, or the
// 1.7 dialect with INDI names and Idle sent as Ok) and builds or updates records from
// parsed messages. Readers take the property lock; records built here are owned by the
// caller (indigo_release_property after releaseBlobValues).
#include "XmlStream.h"

#include "indigo/indigo_bus.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::net {

const char *stateWord(indigo_property_state state);
bool parseState(std::string_view word, indigo_property_state &state);

// A message ready to send: XML text with BLOB bytes to base64 between its pieces, so a
// writer thread encodes large BLOBs straight into the socket.
struct OutgoingXml {
  struct Blob {
    std::shared_ptr<const std::string> bytes;
    std::string after; // XML following the encoded bytes
  };
  std::string head;
  std::vector<Blob> blobs;
  std::size_t blobBytes() const;
};

// A copy of BLOB bytes that outlives the record it came from (the device may replace them).
std::shared_ptr<const std::string> copyBlobBytes(const void *data, std::size_t size);
// size bytes of unspecified contents from the same reused memory, to be filled by the caller.
std::shared_ptr<std::string> blobBuffer(std::size_t size);

enum class WireVerb { Define, Set, New };

struct WriteOptions {
  bool indi = false;                           // 1.7 dialect
  const char *device = nullptr;                // device name on the wire (default: the record's)
  const char *message = nullptr;               // message attribute
  indigo_token token = 0;                      // New only; 0 = none
  bool blobData = true;                        // Set/New of BLOBs: carry the bytes
  // Set of BLOBs by URL: returns the URL for the item's bytes (empty = send inline).
  std::function<std::string(const indigo_property &, const indigo_item &)> blobUrl;
  // Definition of a write-only BLOB: where the client uploads the item (empty = none).
  std::function<std::string(const indigo_property &, const indigo_item &)> uploadUrl;
};

void writeProperty(OutgoingXml &out, const indigo_property *property, WireVerb verb, const WriteOptions &options);
void writeDelete(std::string &out, const char *device, const char *name, bool indi, const char *message);
void writeMessage(std::string &out, const char *device, const char *message);

// A new record from a definition or change request; names translated from INDI when indi.
// deviceName replaces the message's device. Nullptr when the message has no known type.
indigo_property *propertyFromWire(const WireMessage &message, bool indi, const std::string &deviceName);
// Applies a set message to a defined record under its lock: state, message-carried values
// of the named items. Fetched BLOB bytes (WireItem::bytes) are adopted by the record, whose
// previous bytes are left in the message in exchange.
void applySet(indigo_property *property, WireMessage &message, bool indi);
// Frees BLOB bytes a record built here holds (before indigo_release_property).
void releaseBlobValues(indigo_property *property);
// Copies a string into a fixed field, cut on a UTF-8 boundary.
void copyField(char *field, std::size_t size, std::string_view value);

} // namespace velmora::net
