// The TCP server: accepts connections on one port and tells protocol clients from HTTP
// requests by their first bytes. Each protocol client is a client of the bus with a reader
// (its requests) and a writer thread (a bounded queue of outgoing messages, BLOBs encoded
// straight into the socket). BLOBs offered by URL are kept per client and item until the
// next one replaces them.
#include "indigo/indigo_server_tcp.h"

#include "Base64.h"
#include "Http.h"
#include "NameTable.h"
#include "Socket.h"
#include "WireProperty.h"
#include "XmlStream.h"
#include "XmlWriter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <system_error>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
int indigo_server_tcp_port = 7624;
bool indigo_server_local_only = false;
bool indigo_use_blob_urls = true;
long indigo_server_blob_backlog_bytes = 256L << 20;
long indigo_server_blob_total_bytes = 256L << 20;
int indigo_server_max_connections = 100;
double indigo_server_stall_timeout = 60;
long indigo_server_upload_budget_bytes = 1L << 30;
}

namespace velmora::net {
namespace {
constexpr double HANDSHAKE_TIMEOUT = 15;  // first bytes of a new connection
constexpr double HTTP_TIMEOUT = 30;
constexpr std::size_t TEXT_BACKLOG = 64 << 20;
constexpr std::size_t UPLOAD_LIMIT = std::size_t(1) << 30;
constexpr double LOG_INTERVAL = 10; // seconds between repeated log lines of one kind

// A log line that repeats at most once per interval, with the number of times it was held back.
class RateLimitedLog {
public:
  template <typename... Args> void error(const char *format, Args... args) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t held;
    {
      std::lock_guard lock(mutex_);
      if (logged_ && now - last_ < std::chrono::duration<double>(LOG_INTERVAL)) {
        ++held_;
        return;
      }
      logged_ = true;
      last_ = now;
      held = held_;
      held_ = 0;
    }
    char line[512];
    std::snprintf(line, sizeof line, format, args...);
    if (held)
      indigo_error("%s (and %zu more since the last report)", line, held);
    else
      indigo_error("%s", line);
  }

private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
  bool logged_ = false;
  std::size_t held_ = 0;
};

// Bytes taken from a shared allowance (queued BLOBs, uploads being received).
class Budget {
public:
  explicit Budget(long &limit) : limit_(limit) {}
  bool take(std::size_t bytes, bool evenIfOver = false) {
    std::size_t used = used_.load();
    do {
      if (!evenIfOver && used + bytes > std::size_t(std::max(0L, limit_)))
        return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(std::size_t bytes) { used_ -= bytes; }
  std::size_t used() const { return used_; }

private:
  long &limit_;
  std::atomic<std::size_t> used_{0};
};

Budget &queuedBlobs() {
  static Budget *budget = new Budget(indigo_server_blob_total_bytes);
  return *budget;
}
Budget &uploadsInFlight() {
  static Budget *budget = new Budget(indigo_server_upload_budget_bytes);
  return *budget;
}

// Large amounts of memory just given back go back to the system, not only to the heap.
void releaseMemory(std::size_t freed) {
  if (freed >= (std::size_t(16) << 20))
    malloc_trim(0);
}

std::uint64_t unusedId(const auto &map) {
  std::uint64_t id;
  do
    id = randomId();
  while (id == 0 || map.count(id));
  return id;
}

// A copy of a BLOB offered by URL that is served while it is still being made: the URL goes
// out first, the device's bytes are then copied in pieces, and the sender sends each piece as
// soon as it is there. Copy and transfer overlap instead of following each other.
class BlobSnapshot {
public:
  explicit BlobSnapshot(std::size_t size) : bytes_(blobBuffer(size)) {}
  std::size_t size() const { return bytes_->size(); }
  const char *data() const { return bytes_->data(); }

  // Copies the device's bytes (the caller holds the property lock); bytes of another size
  // than announced (replaced in between) fail the snapshot.
  void fill(const void *source, std::size_t size) {
    constexpr std::size_t PIECE = 4 << 20;
    const bool same = source && size == bytes_->size();
    for (std::size_t offset = 0; same && offset < size; offset += PIECE) {
      const std::size_t piece = std::min(PIECE, size - offset);
      std::memcpy(bytes_->data() + offset, static_cast<const char *>(source) + offset, piece);
      {
        std::lock_guard lock(mutex_);
        ready_ = offset + piece;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      failed_ = !same;
      done_ = true;
    }
    changed_.notify_all();
  }
  // Waits until more than from bytes are ready; the bytes ready, or 0 when the copy failed or
  // the wait timed out.
  std::size_t waitBeyond(std::size_t from, double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                         [&] { return failed_ || ready_ > from || done_; });
    return ready && !failed_ ? ready_ : 0;
  }

private:
  std::shared_ptr<std::string> bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ready_ = 0;
  bool done_ = false, failed_ = false;
};

struct StoredBlob {
  std::shared_ptr<BlobSnapshot> snapshot;
  std::string format;
};

// BLOBs reachable by URL, and uploads received by PUT.
class BlobStore {
public:
  std::uint64_t put(std::shared_ptr<BlobSnapshot> snapshot, std::string format) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = unusedId(blobs_);
    blobs_[id] = {std::move(snapshot), std::move(format)};
    return id;
  }
  void erase(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    blobs_.erase(id);
  }
  bool get(std::uint64_t id, StoredBlob &blob) {
    std::lock_guard lock(mutex_);
    auto found = blobs_.find(id);
    if (found == blobs_.end())
      return false;
    blob = found->second;
    return true;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    blobs_.clear();
  }

private:
  std::mutex mutex_;
  std::map<std::uint64_t, StoredBlob> blobs_;
};

// Write-only BLOB items offered for upload: one URL per item, the last upload kept until
// the change request that uses it.
class UploadSlots {
public:
  std::uint64_t idFor(const std::string &key) {
    std::lock_guard lock(mutex_);
    auto found = ids_.find(key);
    if (found != ids_.end())
      return found->second;
    const std::uint64_t id = unusedId(keys_);
    ids_[key] = id;
    keys_[id] = key;
    return id;
  }
  bool known(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return keys_.count(id) > 0;
  }
  void store(std::uint64_t id, std::shared_ptr<std::string> bytes) {
    std::lock_guard lock(mutex_);
    if (keys_.count(id))
      bytes_[id] = std::move(bytes);
  }
  std::shared_ptr<std::string> take(const std::string &key) {
    std::lock_guard lock(mutex_);
    auto found = ids_.find(key);
    if (found == ids_.end())
      return nullptr;
    auto bytes = bytes_.find(found->second);
    if (bytes == bytes_.end())
      return nullptr;
    auto taken = std::move(bytes->second);
    bytes_.erase(bytes);
    return taken;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    bytes_.clear();
  }

private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> ids_;
  std::map<std::uint64_t, std::string> keys_;
  std::map<std::uint64_t, std::shared_ptr<std::string>> bytes_;
};

std::string itemKey(std::string_view device, std::string_view property, std::string_view item) {
  return std::string(device) + '\n' + std::string(property) + '\n' + std::string(item);
}

class Session;

struct ServerState {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool stopRequested = false;
  int wakePipe[2] = {-1, -1};
  std::atomic<int> boundPort{0};
  indigo_server_tcp_callback callback = nullptr;
  int clients = 0;
  std::list<std::shared_ptr<Session>> sessions;
  BlobStore blobs;
  UploadSlots uploads;
};
ServerState &server() {
  static ServerState *state = new ServerState; // lives to the end of the process
  return *state;
}

void reportClientCount(int delta) {
  ServerState &s = server();
  indigo_server_tcp_callback callback;
  int count;
  {
    std::lock_guard lock(s.mutex);
    s.clients += delta;
    count = s.clients;
    callback = s.callback;
  }
  if (callback)
    callback(count);
}

std::uint64_t parseToken(const std::string &text) {
  if (text.empty() || text.size() > 16)
    return 0;
  char *end = nullptr;
  const std::uint64_t token = std::strtoull(text.c_str(), &end, 16);
  return end == text.c_str() + text.size() ? token : 0;
}

// One connection speaking the XML protocol.
class Session : public std::enable_shared_from_this<Session> {
public:
  explicit Session(int fd) : fd_(fd) {
    std::snprintf(client_.name, sizeof client_.name, "remote client %d", fd);
    client_.is_remote = true;
    client_.version = INDIGO_VERSION_LEGACY;
    client_.client_context = this;
    client_.define_property = onDefine;
    client_.update_property = onUpdate;
    client_.delete_property = onDelete;
    client_.send_message = onMessage;
    address_ = localAddress(fd);
  }

  void run(std::string firstBytes) {
    try {
      writer_ = std::thread([this] {
        try {
          writeLoop();
        } catch (const std::exception &e) {
          indigo_error("client %s: %s: connection closed", client_.name, e.what());
          close();
        }
      });
    } catch (const std::system_error &e) {
      indigo_error("client %s refused: %s", client_.name, e.what());
      return;
    }
    attached_ = indigo_attach_client(&client_) == INDIGO_OK;
    reportClientCount(+1);
    try {
      readLoop(std::move(firstBytes));
    } catch (const std::exception &e) {
      // Out of memory or threads in the middle of a message: this client goes, the server stays.
      indigo_error("client %s: %s: connection closed", client_.name, e.what());
    }
    close();
    if (attached_)
      indigo_detach_client(&client_);
    writer_.join();
    for (const auto &[key, id] : urlBlobs_)
      server().blobs.erase(id);
    reportClientCount(-1);
  }

  void readLoop(std::string firstBytes) {
    XmlStreamParser parser([this](WireMessage &m) { handle(m); });
    bool ok = parser.feed(firstBytes);
    std::vector<char> buffer(1 << 16);
    while (ok && !closing_) {
      // Idle between messages is fine (keep-alive finds dead peers); a message begun must go on.
      const bool within = parser.midMessage();
      const long got = receiveSome(fd_, buffer.data(), buffer.size(), within ? indigo_server_stall_timeout : -1);
      if (got < 0 && within && !closing_)
        indigo_error("client %s: message left unfinished for %g s: connection closed", client_.name,
                     indigo_server_stall_timeout);
      if (got <= 0)
        break;
      ok = parser.feed(buffer.data(), std::size_t(got));
    }
    if (!ok)
      indigo_error("client %s: %s", client_.name, parser.error().c_str());
  }

  // Wakes the reader and the writer; the session then ends on its own thread.
  void close() {
    {
      std::lock_guard lock(queueMutex_);
      closing_ = true;
    }
    queueChanged_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
  }

private:
  bool indi() const { return version_ != INDIGO_VERSION_2_0; }

  indigo_enable_blob_mode blobMode(const char *device, const char *name) {
    std::lock_guard lock(modesMutex_);
    auto found = blobModes_.find({device, name});
    if (found == blobModes_.end())
      found = blobModes_.find({device, ""});
    return found == blobModes_.end() ? INDIGO_ENABLE_BLOB_NEVER : found->second;
  }

  void push(OutgoingXml &&message) {
    std::unique_lock lock(queueMutex_);
    if (closing_ || writeFailed_)
      return;
    const std::size_t blobBytes = message.blobBytes();
    // A client's first BLOB always goes; more wait within its own allowance and the total one.
    if (blobBytes && ((queuedBlobBytes_ && queuedBlobBytes_ + blobBytes > std::size_t(indigo_server_blob_backlog_bytes)) ||
                      !queuedBlobs().take(blobBytes, queuedBlobBytes_ == 0))) {
      lock.unlock();
      droppedLog_.error("client %s is not keeping up: BLOB of %zu bytes dropped", client_.name, blobBytes);
      return;
    }
    queuedTextBytes_ += message.head.size();
    queuedBlobBytes_ += blobBytes;
    if (queuedTextBytes_ > TEXT_BACKLOG) {
      lock.unlock();
      indigo_error("client %s is not reading: connection closed", client_.name);
      close();
      return;
    }
    queue_.push_back(std::move(message));
    lock.unlock();
    queueChanged_.notify_one();
  }

  void pushText(std::string text) {
    OutgoingXml message;
    message.head = std::move(text);
    push(std::move(message));
  }

  // Empties the queue (queueMutex_ held); the BLOB bytes it held.
  std::size_t dropQueueLocked() {
    std::size_t freed = 0;
    for (const auto &message : queue_)
      freed += message.blobBytes();
    queue_.clear();
    queuedBlobs().give(freed);
    queuedTextBytes_ = queuedBlobBytes_ = 0;
    return freed;
  }

  void writeLoop() {
    std::string encoded;
    for (;;) {
      OutgoingXml message;
      {
        std::unique_lock lock(queueMutex_);
        queueChanged_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (closing_) {
          releaseMemory(dropQueueLocked());
          return;
        }
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      // Every piece (at most about a megabyte) must be taken within the time-out: a client
      // that takes a few bytes now and then makes no progress.
      const double limit = indigo_server_stall_timeout;
      bool timedOut = false;
      bool ok = sendWithin(fd_, message.head.data(), message.head.size(), limit, &timedOut);
      for (const auto &blob : message.blobs) {
        // Encode in slices so a large BLOB never exists twice in memory.
        constexpr std::size_t SLICE = 3 << 18;
        const std::string &bytes = *blob.bytes;
        for (std::size_t offset = 0; ok && offset < bytes.size(); offset += SLICE) {
          encoded.clear();
          base64Encode(bytes.data() + offset, std::min(SLICE, bytes.size() - offset), encoded);
          ok = sendWithin(fd_, encoded.data(), encoded.size(), limit, &timedOut);
        }
        ok = ok && sendWithin(fd_, blob.after.data(), blob.after.size(), limit, &timedOut);
      }
      const std::size_t headBytes = message.head.size(), blobBytes = message.blobBytes();
      message = OutgoingXml();
      {
        std::lock_guard lock(queueMutex_);
        queuedTextBytes_ -= headBytes;
        queuedBlobBytes_ -= blobBytes;
      }
      queuedBlobs().give(blobBytes);
      if (!ok) {
        std::size_t freed;
        {
          std::lock_guard lock(queueMutex_);
          writeFailed_ = true;
          freed = dropQueueLocked() + blobBytes;
        }
        releaseMemory(freed);
        if (timedOut) {
          indigo_error("client %s took nothing for %g s: connection closed", client_.name, limit);
          close();
        } else {
          // The peer stopped taking our messages; what it already sent is still read and acted
          // on (a client may send a request and hang up without reading the answers).
          ::shutdown(fd_, SHUT_WR);
        }
        return;
      }
    }
  }

  // Answers a change request that is not applied: the property in alert, for this client only.
  void refuse(const WireMessage &m, const std::string &why) {
    const char *kind = m.type == INDIGO_NUMBER_VECTOR   ? "setNumberVector"
                       : m.type == INDIGO_SWITCH_VECTOR ? "setSwitchVector"
                       : m.type == INDIGO_TEXT_VECTOR   ? "setTextVector"
                                                        : "setBLOBVector";
    std::string text;
    XmlWriter(text).open(kind).attr("device", m.device).attr("name", m.name).attr("state", "Alert").attr("message", why).endEmpty();
    pushText(std::move(text));
  }

  void handle(WireMessage &m) {
    switch (m.kind) {
    case MessageKind::GetProperties: {
      if (m.version == "2.0" || m.switchTo == "2.0") {
        if (m.version != "2.0") {
          std::string text;
          XmlWriter(text).open("switchProtocol").attr("version", "2.0").endEmpty();
          pushText(std::move(text));
        }
        version_ = INDIGO_VERSION_2_0;
      }
      client_.version = version_;
      enumerated_ = true;
      const std::string name = indi() ? indigoPropertyName(m.name) : m.name;
      indigo_property *filter =
          indigo_init_text_property(nullptr, m.device.c_str(), name.c_str(), "", "", INDIGO_IDLE_STATE, INDIGO_RO_PERM, 0);
      indigo_enumerate_properties(&client_, filter);
      indigo_release_property(filter);
      break;
    }
    case MessageKind::EnableBlob: {
      indigo_enable_blob_mode mode = INDIGO_ENABLE_BLOB_ALSO;
      if (m.text == "Never")
        mode = INDIGO_ENABLE_BLOB_NEVER;
      else if (m.text == "URL" && !indi() && indigo_use_blob_urls)
        mode = INDIGO_ENABLE_BLOB_URL;
      const std::string name = indi() ? indigoPropertyName(m.name) : m.name;
      {
        std::lock_guard lock(modesMutex_);
        blobModes_[{m.device, name}] = mode;
      }
      indigo_property *filter =
          indigo_init_blob_property(nullptr, m.device.c_str(), name.c_str(), "", "", INDIGO_IDLE_STATE, 0);
      indigo_enable_blob(&client_, filter, mode);
      indigo_release_property(filter);
      break;
    }
    case MessageKind::New: {
      if (m.type == INDIGO_NUMBER_VECTOR)
        for (const WireItem &item : m.items) {
          double value;
          if (!parseNumber(item.value, value)) {
            refuse(m, item.name + ": '" + item.value.substr(0, 40) + "' is not a number");
            return;
          }
        }
      if (m.type == INDIGO_BLOB_VECTOR && !indi()) {
        // Uploaded by PUT beforehand; the request names the items without data.
        for (WireItem &item : m.items)
          if (!item.hasData)
            if (auto bytes = server().uploads.take(itemKey(m.device, m.name, item.name))) {
              item.bytes.clear();
              item.hasData = item.bytes.append(bytes->data(), bytes->size());
            }
      }
      indigo_property *request = propertyFromWire(m, indi(), m.device);
      if (!request)
        break;
      request->access_token = parseToken(m.token);
      const indigo_result result = indigo_change_property(&client_, request);
      releaseBlobValues(request);
      indigo_release_property(request);
      if (result == INDIGO_LOCK_ERROR) {
        std::string text;
        writeMessage(text, m.device.c_str(), "Device is locked: change refused");
        pushText(std::move(text));
      }
      break;
    }
    default:
      break; // definitions and updates come from devices, not from clients
    }
  }

  // The URL of a snapshot filled once the message is queued (see sendProperty).
  std::string blobUrl(const indigo_property &property, const indigo_item &item,
                      std::vector<std::pair<std::shared_ptr<BlobSnapshot>, std::string>> &toFill) {
    auto snapshot = std::make_shared<BlobSnapshot>(std::size_t(item.blob.size));
    toFill.emplace_back(snapshot, item.name);
    const std::uint64_t id = server().blobs.put(std::move(snapshot), item.blob.format);
    const std::string key = std::string(property.device) + '\n' + property.name + '\n' + item.name;
    std::uint64_t previous = 0;
    {
      std::lock_guard lock(modesMutex_);
      auto &slot = urlBlobs_[key];
      previous = slot;
      slot = id;
    }
    if (previous)
      server().blobs.erase(previous);
    char path[64];
    std::snprintf(path, sizeof path, "/blob/%016" PRIx64, id);
    return "http://" + address_ + path + item.blob.format;
  }

  void sendProperty(indigo_property *property, WireVerb verb, const char *message) {
    if (!enumerated_)
      return;
    WriteOptions options;
    options.indi = indi();
    options.message = message;
    if (verb == WireVerb::Define && property->type == INDIGO_BLOB_VECTOR && !indi())
      options.uploadUrl = [this](const indigo_property &p, const indigo_item &i) {
        char path[64];
        std::snprintf(path, sizeof path, "/blob/%016" PRIx64, server().uploads.idFor(itemKey(p.device, p.name, i.name)));
        return "http://" + address_ + path;
      };
    std::vector<std::pair<std::shared_ptr<BlobSnapshot>, std::string>> toFill;
    if (verb == WireVerb::Set && property->type == INDIGO_BLOB_VECTOR) {
      const indigo_enable_blob_mode mode = blobMode(property->device, property->name);
      // INDI clients that did not ask for BLOBs see no BLOB updates at all.
      if (mode == INDIGO_ENABLE_BLOB_NEVER && indi())
        return;
      if (mode == INDIGO_ENABLE_BLOB_NEVER)
        options.blobData = false;
      else if (mode == INDIGO_ENABLE_BLOB_URL)
        options.blobUrl = [this, &toFill](const indigo_property &p, const indigo_item &i) { return blobUrl(p, i, toFill); };
    }
    OutgoingXml out;
    writeProperty(out, property, verb, options);
    push(std::move(out));
    // The URLs are on their way; the copies are made now, still within the device's update.
    for (auto &[snapshot, itemName] : toFill) {
      indigo::property_lock guard(property);
      const indigo_item *item = indigo_get_item(property, itemName.c_str());
      snapshot->fill(item ? item->blob.value : nullptr, item ? std::size_t(item->blob.size) : 0);
    }
  }

  static Session *of(indigo_client *client) { return static_cast<Session *>(client->client_context); }
  // Devices of other servers stay local: serving them on could loop between servers.
  static bool foreign(indigo_device *device) { return device && device->is_remote; }
  static indigo_result onDefine(indigo_client *client, indigo_device *device, indigo_property *property,
                                const char *message) {
    if (!foreign(device))
      of(client)->sendProperty(property, WireVerb::Define, message);
    return INDIGO_OK;
  }
  static indigo_result onUpdate(indigo_client *client, indigo_device *device, indigo_property *property,
                                const char *message) {
    if (!foreign(device))
      of(client)->sendProperty(property, WireVerb::Set, message);
    return INDIGO_OK;
  }
  static indigo_result onDelete(indigo_client *client, indigo_device *device, indigo_property *property,
                                const char *message) {
    Session *self = of(client);
    if (!self->enumerated_ || foreign(device))
      return INDIGO_OK;
    std::string text;
    writeDelete(text, property->device, property->name, self->indi(), message);
    self->pushText(std::move(text));
    return INDIGO_OK;
  }
  static indigo_result onMessage(indigo_client *client, indigo_device *device, const char *message) {
    Session *self = of(client);
    if (!self->enumerated_ || foreign(device))
      return INDIGO_OK;
    std::string text;
    writeMessage(text, device ? device->name : nullptr, message);
    self->pushText(std::move(text));
    return INDIGO_OK;
  }

  int fd_;
  std::string address_;
  indigo_client client_{};
  bool attached_ = false;
  std::atomic<bool> enumerated_{false};
  std::atomic<int> version_{INDIGO_VERSION_LEGACY};
  std::thread writer_;
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<OutgoingXml> queue_;
  std::size_t queuedTextBytes_ = 0, queuedBlobBytes_ = 0;
  std::atomic<bool> closing_{false};
  bool writeFailed_ = false; // guarded by queueMutex_
  std::mutex modesMutex_;
  std::map<std::pair<std::string, std::string>, indigo_enable_blob_mode> blobModes_;
  std::map<std::string, std::uint64_t> urlBlobs_;
  RateLimitedLog droppedLog_;
};

void serveHttp(int fd, std::string buffered) {
  HttpRequest request;
  if (!readHttpRequest(fd, buffered, request, HTTP_TIMEOUT)) {
    if (request.refusal)
      refuseHttp(fd, request.refusal);
    return;
  }
  std::uint64_t id = 0;
  if (request.path.compare(0, 6, "/blob/") == 0) {
    char *end = nullptr;
    id = std::strtoull(request.path.c_str() + 6, &end, 16);
  }
  if (request.method == "GET" || request.method == "HEAD") {
    StoredBlob blob;
    if (!id || !server().blobs.get(id, blob)) {
      sendHttpResponse(fd, 404, "Not Found", nullptr, nullptr);
      return;
    }
    BlobSnapshot &snapshot = *blob.snapshot;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(snapshot.size()) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size()) || request.method == "HEAD")
      return;
    // Each piece as soon as it is copied; a failed copy ends the response short.
    for (std::size_t sent = 0; sent < snapshot.size();) {
      const std::size_t ready = snapshot.waitBeyond(sent, HTTP_TIMEOUT);
      if (ready <= sent || !sendAll(fd, snapshot.data() + sent, ready - sent))
        return;
      sent = ready;
    }
    return;
  }
  if (request.method == "PUT") {
    if (!id || !server().uploads.known(id)) {
      sendHttpResponse(fd, 404, "Not Found", nullptr, nullptr);
      return;
    }
    if (request.contentLength < 0 || std::size_t(request.contentLength) > UPLOAD_LIMIT) {
      refuseHttp(fd, request.contentLength < 0 ? 411 : 413);
      return;
    }
    // Memory grows with the bytes that arrive, within the allowance of all uploads together.
    const std::size_t length = std::size_t(request.contentLength);
    auto body = std::make_shared<std::string>();
    std::size_t taken = 0;
    struct GiveBack {
      std::size_t &bytes;
      ~GiveBack() { uploadsInFlight().give(bytes); }
    } giveBack{taken};
    bool ok = true;
    std::vector<char> chunk(1 << 16);
    while (ok && body->size() < length) {
      std::size_t got = std::min(buffered.size(), length);
      if (got) {
        std::memcpy(chunk.data(), buffered.data(), std::min(got, chunk.size()));
        got = std::min(got, chunk.size());
        buffered.erase(0, got);
      } else {
        const long received = receiveSome(fd, chunk.data(), std::min(chunk.size(), length - body->size()), HTTP_TIMEOUT);
        if (received <= 0)
          break;
        got = std::size_t(received);
      }
      if (!uploadsInFlight().take(got)) {
        indigo_error("upload refused: more than %ld bytes of uploads at once", indigo_server_upload_budget_bytes);
        refuseHttp(fd, 503);
        ok = false;
        break;
      }
      taken += got;
      if (body->capacity() < body->size() + got)
        body->reserve(std::min(length, std::max(body->size() + got, 2 * body->capacity())));
      body->append(chunk.data(), got);
    }
    ok = ok && body->size() == length;
    if (ok) {
      server().uploads.store(id, std::move(body));
      sendHttpResponse(fd, 201, "Created", nullptr, nullptr);
    } else {
      body.reset();
      releaseMemory(taken);
    }
    return;
  }
  sendHttpResponse(fd, 405, "Method Not Allowed", nullptr, nullptr);
}

// First bytes decide: HTTP request or protocol stream. The accept loop owns fd.
void serveConnection(std::shared_ptr<Session> *slot, int fd) {
  std::string first;
  char buffer[512];
  while (first.size() < 4) {
    const long got = receiveSome(fd, buffer, sizeof buffer, HANDSHAKE_TIMEOUT);
    if (got <= 0)
      return;
    first.append(buffer, std::size_t(got));
    const auto start = first.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && first[start] == '<')
      break;
  }
  const auto start = first.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && first[start] == '<') {
    auto session = std::make_shared<Session>(fd);
    {
      ServerState &s = server();
      std::lock_guard lock(s.mutex);
      if (s.stopRequested)
        return;
      *slot = session;
    }
    session->run(std::move(first));
    return;
  }
  if (first.compare(0, 4, "GET ") == 0 || first.compare(0, 4, "PUT ") == 0 || first.compare(0, 5, "HEAD ") == 0)
    serveHttp(fd, std::move(first));
}

struct Connection {
  std::thread thread;
  std::shared_ptr<Session> session;
  int fd;
  std::atomic<bool> done{false};
};

} // namespace
} // namespace velmora::net

using namespace velmora::net;

extern "C" {

indigo_result indigo_server_start(indigo_server_tcp_callback callback) {
  ServerState &s = server();
  {
    std::unique_lock lock(s.mutex);
    // Another loop (another port) ends before this one binds.
    while (s.running) {
      s.stopRequested = true;
      if (s.wakePipe[1] >= 0)
        (void)!::write(s.wakePipe[1], "x", 1);
      s.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    s.running = true;
    s.stopRequested = false;
    s.callback = callback;
    s.clients = 0;
    if (pipe2(s.wakePipe, O_CLOEXEC) < 0) {
      s.running = false;
      return INDIGO_CANT_START_SERVER;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  int port = 0;
  int listenFd = listenTcp(indigo_server_tcp_port, indigo_server_local_only, port, error);
  if (listenFd < 0) {
    indigo_error("server: cannot listen on %s", error.c_str());
    std::lock_guard lock(s.mutex);
    ::close(s.wakePipe[0]);
    ::close(s.wakePipe[1]);
    s.wakePipe[0] = s.wakePipe[1] = -1;
    s.running = false;
    s.changed.notify_all();
    return INDIGO_CANT_START_SERVER;
  }
  s.boundPort = port;
  indigo_log("server: listening on port %d", port);
  std::list<std::unique_ptr<Connection>> connections;
  RateLimitedLog refusedLog;
  bool acceptFailing = false; // out of descriptors or memory: accepting waits a moment
  for (;;) {
    pollfd polls[2] = {{s.wakePipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
    const int rc = poll(polls, acceptFailing ? 1 : 2, acceptFailing ? 250 : 1000);
    acceptFailing = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.stopRequested)
        break;
    }
    // Finished connections are joined as we go.
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (rc <= 0 || !(polls[1].revents & POLLIN))
      continue;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays in the backlog; trying again at once would only spin.
        acceptFailing = true;
        refusedLog.error("server: cannot accept connections: %s", std::strerror(errno));
      }
      continue;
    }
    if (connections.size() >= std::size_t(std::max(1, indigo_server_max_connections))) {
      refusedLog.error("server: %zu connections already, another one refused", connections.size());
      ::close(fd);
      continue;
    }
    setNoDelay(fd);
    setKeepAlive(fd);
    setSendTimeout(fd, indigo_server_stall_timeout);
    auto connection = std::make_unique<Connection>();
    Connection *raw = connection.get();
    raw->fd = fd;
    try {
      raw->thread = std::thread([raw] {
        try {
          serveConnection(&raw->session, raw->fd);
        } catch (const std::exception &e) {
          indigo_error("server: connection closed: %s", e.what());
        }
        raw->done = true;
      });
    } catch (const std::system_error &e) {
      refusedLog.error("server: connection refused: %s", e.what());
      ::close(fd);
      continue;
    }
    connections.push_back(std::move(connection));
  }
  ::close(listenFd);
  s.boundPort = 0;
  // Wake every connection and wait for it to finish.
  for (auto &connection : connections) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(s.mutex);
      session = connection->session;
    }
    if (session)
      session->close();
    else
      ::shutdown(connection->fd, SHUT_RDWR);
  }
  for (auto &connection : connections) {
    connection->thread.join();
    ::close(connection->fd);
  }
  connections.clear();
  s.blobs.clear();
  s.uploads.clear();
  {
    std::lock_guard lock(s.mutex);
    ::close(s.wakePipe[0]);
    ::close(s.wakePipe[1]);
    s.wakePipe[0] = s.wakePipe[1] = -1;
    s.running = false;
    s.callback = nullptr;
  }
  s.changed.notify_all();
  indigo_log("server: stopped");
  return INDIGO_OK;
}

void indigo_server_shutdown(void) {
  ServerState &s = server();
  std::lock_guard lock(s.mutex);
  if (!s.running)
    return;
  s.stopRequested = true;
  if (s.wakePipe[1] >= 0)
    (void)!::write(s.wakePipe[1], "x", 1);
}

int indigo_server_bound_port(void) { return server().boundPort; }

} // extern "C"
