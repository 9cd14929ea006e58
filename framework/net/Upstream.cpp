/*
 * Keeps one connection to a peer, another server or a driver program, and mirrors its devices on
 * the local bus. start writes the greeting, then a writer thread drains a byte-limited queue
 * filled by send. A reader thread parses incoming XML and dispatches messages through handle to
 * define, update and remove, which keep one RemoteDevice per wire device name with shared Records
 * per property. Local clients reach the peer through static callbacks that queue outgoing
 * messages. stop sets stopping_, joins both threads, removes devices, closes descriptors.
 */
#include "Upstream.h"

#include "Http.h"
#include "NameTable.h"
#include "Socket.h"
#include "WireProperty.h"
#include "XmlWriter.h"

#include "indigo/device/storage.h"

#include "Base64.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace velmora::net {
namespace {
// Time-out for each HTTP fetch or upload of BLOB data.
constexpr double BLOB_FETCH_TIMEOUT = 30;
// 1 << 30 bytes, 1 GiB: the largest BLOB a fetch accepts.
constexpr std::size_t BLOB_LIMIT = std::size_t(1) << 30;
constexpr double WRITE_TIMEOUT = 30;                 // for each piece written to the peer
constexpr std::size_t QUEUE_LIMIT = std::size_t(64) << 20; // requests waiting for the peer

} // namespace

// A record shared between the reader and enumeration on other threads: released when
// the last user lets go.
struct Upstream::Record {
  // Owns the property: the destructor frees its BLOB values and the property itself. So a
  // shared_ptr copied under mutex_ keeps the property alive outside the lock, even when the reader
  // erases the record meanwhile.
  indigo_property *property;
  explicit Record(indigo_property *p) : property(p) {}
  ~Record() {
    releaseBlobValues(property);
    indigo_release_property(property);
  }
};

// One per device name seen on the wire. device_context points back here, so the static callbacks
// find both the records and the owning Upstream.
struct Upstream::RemoteDevice {
  indigo_device device{};
  Upstream *owner = nullptr;
  std::string wireName;
  std::map<std::string, std::shared_ptr<Record>> records; // by local property name
  // Set when indigo_attach_device succeeded; only then is the device detached on removal.
  bool attached = false;
};

Upstream::Upstream(Options options, int readFd, int writeFd)
    : options_(std::move(options)), readFd_(readFd), writeFd_(writeFd) {
  // INDI-only peers are spoken to in the legacy protocol from the start. Otherwise version_
  // changes only when handle sees a switch to 2.0.
  if (options_.indiOnly)
    version_ = INDIGO_VERSION_LEGACY;
  // A pipe of its own: written without blocking, so a peer that stops reading cannot hold the writer.
  if (writeFd_ >= 0 && writeFd_ != readFd_)
    fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
}

// Destruction runs the full stop sequence, so threads are joined and devices removed before
// members go.
Upstream::~Upstream() { stop(); }

std::string Upstream::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

bool Upstream::send(const std::string &text) {
  OutgoingXml message;
  message.head = text;
  return send(std::move(message));
}

// Only queues the message; the writer thread does the writing. Refused once writing failed, while
// stopping, or with no write descriptor.
bool Upstream::send(OutgoingXml &&message) {
  const std::size_t bytes = message.head.size() + message.blobBytes();
  {
    std::lock_guard lock(writeMutex_);
    if (writeFd_ < 0 || writeFailed_ || stopping_)
      return false;
    // The limit applies only while something is queued, so one message larger than QUEUE_LIMIT
    // still enters an empty queue. With 60 MiB queued a 5 MiB request is refused; a 100 MiB BLOB
    // into an empty queue passes.
    if (queuedBytes_ && queuedBytes_ + bytes > QUEUE_LIMIT) {
      indigo_error("%s does not keep up with requests: request refused", childName_.empty() ? options_.httpHost.c_str() : childName_.c_str());
      return false;
    }
    queuedBytes_ += bytes;
    queue_.push_back(std::move(message));
  }
  queueChanged_.notify_one();
  return true;
}

// Writes within the time-out, or until the peer is being stopped.
bool Upstream::writeWithin(const char *data, std::size_t size, double timeoutSeconds, bool &timedOut) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole buffer. If stopping_ is set the loop ends with size still
  // nonzero, so the result is false.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  while (size > 0 && !stopping_) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      return false;
    }
    pollfd p{writeFd_, POLLOUT, 0};
    // Waits at most 0.25 s at a time so stopping_ is rechecked often. The +1 keeps a last fraction
    // of a millisecond from rounding down to a zero-timeout busy poll.
    const int rc = poll(&p, 1, int(std::min(left, 0.25) * 1000) + 1);
    if (rc < 0 && errno != EINTR)
      return false;
    if (rc <= 0)
      continue;
    if (p.revents & (POLLERR | POLLNVAL))
      return false;
    ssize_t written = ::send(writeFd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Pipes reject send with ENOTSOCK. The constructor made a separate write descriptor
    // non-blocking, so write does not block either.
    if (written < 0 && errno == ENOTSOCK)
      written = ::write(writeFd_, data, size);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    if (written <= 0)
      return false;
    data += written;
    size -= std::size_t(written);
  }
  return size == 0;
}

// The only consumer of queue_. It takes one message under writeMutex_ and writes it outside the
// lock, so send callers never wait on a slow peer. stopping_ ends the loop even with messages
// still queued.
void Upstream::writeLoop() {
  std::string encoded;
  for (;;) {
    OutgoingXml message;
    {
      std::unique_lock lock(writeMutex_);
      queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_)
        return;
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    bool timedOut = false;
    bool ok = writeWithin(message.head.data(), message.head.size(), WRITE_TIMEOUT, timedOut);
    // Large uploads go in slices, encoded on the way.
    for (const auto &blob : message.blobs) {
      // 3 << 18 = 786432 bytes is a multiple of 3. Each slice therefore encodes to whole base64
      // groups (1048576 characters) with no padding, and the slices join into one valid encoding.
      constexpr std::size_t SLICE = 3 << 18;
      const std::string &bytes = *blob.bytes;
      for (std::size_t offset = 0; ok && offset < bytes.size(); offset += SLICE) {
        encoded.clear();
        base64Encode(bytes.data() + offset, std::min(SLICE, bytes.size() - offset), encoded);
        ok = writeWithin(encoded.data(), encoded.size(), WRITE_TIMEOUT, timedOut);
      }
      // The text after a BLOB is written only if all its slices were.
      ok = ok && writeWithin(blob.after.data(), blob.after.size(), WRITE_TIMEOUT, timedOut);
    }
    // Subtracted only after writing, so the queue limit counts a message while it is in flight
    // too.
    const std::size_t bytes = message.head.size() + message.blobBytes();
    // Frees the message's BLOB memory before the lock is taken again.
    message = OutgoingXml();
    std::lock_guard lock(writeMutex_);
    queuedBytes_ -= bytes;
    if (!ok && !stopping_) {
      const std::string peer = childName_.empty() ? options_.httpHost : childName_;
      if (timedOut)
        indigo_error("%s took no requests for %g s: connection closed", peer.c_str(), WRITE_TIMEOUT);
      // From here on send refuses everything; queued messages are dropped and the byte count
      // reset.
      writeFailed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
      // The peer learns it at once: a driver program sees the end of its input, a server the end of the connection.
      if (writeFd_ != readFd_)
        ::close(writeFd_), writeFd_ = -1;
      else
        ::shutdown(writeFd_, SHUT_RDWR);
      return;
    }
  }
}

// Records the driver program process so reapChild and endChild can collect or end it; the name
// appears in log lines.
void Upstream::watchChild(pid_t pid, std::string name) {
  std::lock_guard lock(childMutex_);
  child_ = pid;
  childName_ = std::move(name);
}

// Collects the driver program's exit status if it has ended; true once it is reaped.
bool Upstream::reapChild(bool log) {
  std::lock_guard lock(childMutex_);
  if (child_ <= 0)
    return true;
  int status = 0;
  // With WNOHANG, 0 means still running. Any other result, -1 included, clears child_ and counts
  // as reaped.
  const pid_t done = waitpid(child_, &status, WNOHANG);
  if (done == 0)
    return false;
  if (log && done == child_) {
    if (WIFSIGNALED(status))
      indigo_log("driver %s ended by signal %d", childName_.c_str(), WTERMSIG(status));
    else
      indigo_log("driver %s ended with status %d", childName_.c_str(), WEXITSTATUS(status));
  }
  child_ = 0;
  return true;
}

// Sends SIGTERM, then checks every 20 ms until reaped or graceSeconds pass. A process still there
// gets SIGKILL and a blocking waitpid. The pid is copied out so reapChild can take childMutex_
// inside the loop.
void Upstream::endChild(double graceSeconds) {
  pid_t pid;
  {
    std::lock_guard lock(childMutex_);
    pid = child_;
  }
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
  while (!reapChild(false) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(childMutex_);
  if (child_ > 0) {
    indigo_error("driver %s did not stop within %g s: killed", childName_.c_str(), graceSeconds);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = 0;
  }
}

// The greeting is written synchronously before any thread exists, so it is always the first thing
// the peer reads.
bool Upstream::start() {
  std::string hello;
  XmlWriter w(hello);
  w.open("getProperties").attr("version", "1.7").attr("client", options_.clientName);
  // Offer 2.0: a server of ours (or the platform's) switches, an INDI server ignores it.
  if (!options_.indiOnly)
    w.attr("switch", "2.0");
  w.endEmpty();
  bool timedOut = false;
  if (!writeWithin(hello.data(), hello.size(), WRITE_TIMEOUT, timedOut)) {
    std::lock_guard lock(mutex_);
    lastError_ = "handshake failed";
    return false;
  }
  try {
    // If creating the reader throws, the writer already runs; it is stopped and joined below.
    writer_ = std::thread([this] { writeLoop(); });
    reader_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error &e) {
    indigo_error("cannot start a connection thread: %s", e.what());
    {
      std::lock_guard lock(writeMutex_);
      stopping_ = true;
    }
    queueChanged_.notify_all();
    if (writer_.joinable())
      writer_.join();
    std::lock_guard lock(mutex_);
    lastError_ = e.what();
    return false;
  }
  connected_ = true;
  return true;
}

void Upstream::stop() {
  // stopMutex_ serialises concurrent calls, the destructor's included. Devices are removed only
  // after both threads are joined, so the reader can no longer define anything.
  std::lock_guard stopLock(stopMutex_);
  {
    std::lock_guard lock(writeMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  // shutdown wakes the reader at once; otherwise it would notice stopping_ only at its next 200 ms
  // poll.
  if (readFd_ >= 0)
    ::shutdown(readFd_, SHUT_RDWR);
  if (reader_.joinable())
    reader_.join();
  if (writer_.joinable())
    writer_.join();
  removeAll("disconnected");
  {
    std::lock_guard lock(writeMutex_);
    // When both directions share one descriptor, it is closed once, through readFd_ below.
    if (writeFd_ >= 0 && writeFd_ != readFd_)
      ::close(writeFd_);
    writeFd_ = -1;
  }
  if (readFd_ >= 0)
    ::close(readFd_);
  readFd_ = -1;
  connected_ = false;
}

void Upstream::readLoop() {
  // Each complete message the parser finds is handled on this thread.
  XmlStreamParser parser([this](WireMessage &m) { handle(m); });
  // Records hand their replaced BLOB bytes back through the messages: the next BLOB takes them.
  parser.reuseBlobMemory(true);
  // Reads in 256 KiB chunks; the parser carries partial messages across chunks.
  std::vector<char> buffer(1 << 18);
  std::string why = "connection closed by peer";
  while (!stopping_) {
    pollfd p{readFd_, POLLIN, 0};
    const int rc = poll(&p, 1, 200);
    if (rc < 0 && errno != EINTR) {
      why = std::strerror(errno);
      break;
    }
    if (rc <= 0)
      continue;
    const ssize_t got = ::read(readFd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got < 0)
        why = std::strerror(errno);
      break;
    }
    if (!parser.feed(buffer.data(), std::size_t(got))) {
      why = "protocol error: " + parser.error();
      indigo_error("%s: %s", options_.httpHost.empty() ? "driver" : options_.httpHost.c_str(), why.c_str());
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // A stop requested locally is not recorded as an error.
    if (!stopping_)
      lastError_ = why;
  }
  // The reason becomes the deletion message. A driver program then gets up to 50 × 20 ms = 1 s to
  // be reaped.
  connected_ = false;
  // A peer that went away takes its devices with it.
  removeAll(stopping_ ? "disconnected" : why.c_str());
  // A driver program that closed its output has usually ended: reaped now, not at shutdown.
  for (int i = 0; i < 50 && !stopping_ && !reapChild(true); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Runs on the reader thread. A 2.0 switch is honoured only when not INDI-only. It affects devices
// created afterwards, since deviceFor copies version_ at creation.
void Upstream::handle(WireMessage &message) {
  switch (message.kind) {
  case MessageKind::SwitchProtocol:
    if (!options_.indiOnly && message.version == "2.0")
      version_ = INDIGO_VERSION_2_0;
    break;
  case MessageKind::Define:
    define(message);
    break;
  case MessageKind::Set:
    update(message);
    break;
  case MessageKind::Delete:
    remove(message);
    break;
  case MessageKind::Message:
    if (!message.device.empty()) {
      // Messages for unknown devices are dropped; no device is created for them.
      RemoteDevice *device = deviceFor(message.device, false);
      if (device)
        indigo_send_message(&device->device, "%s", message.message.c_str());
    }
    break;
  default: // getProperties (drivers snooping), new*, enableBLOB: nothing for a client to do
    break;
  }
}

// Returns nullptr for an unknown name unless create is set. The local name is the wire name plus
// deviceSuffix; if that does not fit INDIGO_NAME_SIZE with its terminator, nothing is created.
Upstream::RemoteDevice *Upstream::deviceFor(const std::string &wireName, bool create) {
  std::unique_lock lock(mutex_);
  auto found = devices_.find(wireName);
  if (found != devices_.end())
    return found->second.get();
  if (!create)
    return nullptr;
  const std::string localName = wireName + options_.deviceSuffix;
  if (localName.size() >= INDIGO_NAME_SIZE)
    return nullptr;
  auto device = std::make_unique<RemoteDevice>();
  device->owner = this;
  device->wireName = wireName;
  copyField(device->device.name, sizeof device->device.name, localName);
  // Devices of another server are not served on by ours (that would loop between servers);
  // devices of a driver program are ours to serve.
  device->device.is_remote = !options_.deviceSuffix.empty();
  device->device.version = version_;
  device->device.device_context = device.get();
  device->device.enumerate_properties = onEnumerate;
  device->device.change_property = onChange;
  device->device.enable_blob = onEnableBlob;
  RemoteDevice *raw = device.get();
  devices_.emplace(wireName, std::move(device));
  // Attaching runs outside mutex_. The entry is already in devices_, so a lookup meanwhile finds
  // this device instead of creating another.
  lock.unlock();
  raw->attached = indigo_attach_device(&raw->device) == INDIGO_OK;
  return raw;
}

// A definition matching a held property in type, count and item names is merged in and sent as an
// update. Any other layout replaces the old property.
void Upstream::define(WireMessage &message) {
  RemoteDevice *device = deviceFor(message.device, true);
  if (!device)
    return;
  indigo_property *fresh = propertyFromWire(message, indi(), device->device.name);
  if (!fresh)
    return;
  std::shared_ptr<Record> existing;
  {
    std::lock_guard lock(mutex_);
    auto found = device->records.find(fresh->name);
    if (found != device->records.end())
      existing = found->second;
  }
  if (existing) {
    indigo_property *old = existing->property;
    // Items are compared by name, position by position; the same names in another order count as a
    // different layout.
    bool same = old->type == fresh->type && old->count == fresh->count;
    for (int i = 0; same && i < old->count; ++i)
      same = std::strcmp(old->items[i].name, fresh->items[i].name) == 0;
    if (same) {
      // Peers repeat definitions: refresh the values and tell clients by an update.
      applySet(old, message, indi());
      {
        indigo::property_lock guard(old);
        old->perm = fresh->perm;
      }
      // fresh served only for the comparison and is freed here.
      releaseBlobValues(fresh);
      indigo_release_property(fresh);
      indigo_update_property(&device->device, old, nullptr);
      return;
    }
    // Clients first see the old property deleted, then the new one defined below.
    indigo_delete_property(&device->device, old, nullptr);
    std::lock_guard lock(mutex_);
    device->records.erase(old->name);
  }
  auto record = std::make_shared<Record>(fresh);
  {
    std::lock_guard lock(mutex_);
    device->records[fresh->name] = record;
  }
  // Any message text goes through a '%s' format, so it is never read as a format itself.
  indigo_define_property(&device->device, fresh, message.message.empty() ? nullptr : "%s", message.message.c_str());
}

// Fills BLOB items that arrived as URLs. Items with data, without a URL, with an unparsable URL or
// with no known host are skipped. The first failed fetch stops the loop and returns false.
bool Upstream::fetchBlobs(WireMessage &message) {
  for (WireItem &item : message.items) {
    if (item.hasData || item.url.empty())
      continue;
    std::string host = options_.httpHost, path, urlHost, error;
    int port = options_.httpPort, urlPort = 0;
    // The path comes from the URL; host and port from our connection, which we know reaches the server.
    if (item.url.front() == '/')
      path = item.url;
    else if (!splitHttpUrl(item.url, urlHost, urlPort, path))
      continue;
    if (host.empty())
      continue;
    // Into the memory the parser lent the item: that of a BLOB replaced earlier, when there was one.
    if (httpGet(host, port, path, BLOB_LIMIT, BLOB_FETCH_TIMEOUT, item.bytes, error)) {
      item.hasData = true;
    } else {
      indigo_error("BLOB %s.%s from %s: %s", message.device.c_str(), message.name.c_str(), item.url.c_str(),
                   error.c_str());
      return false;
    }
  }
  return true;
}

// Applied only to properties already defined with the same type; anything else is ignored.
void Upstream::update(WireMessage &message) {
  RemoteDevice *device = deviceFor(message.device, false);
  if (!device)
    return;
  const std::string name = indi() ? indigoPropertyName(message.name) : message.name;
  std::shared_ptr<Record> record;
  {
    std::lock_guard lock(mutex_);
    auto found = device->records.find(name);
    if (found != device->records.end())
      record = found->second;
  }
  if (!record || record->property->type != message.type)
    return;
  // Only Ok BLOB updates are fetched. A failed fetch still applies the update, in Alert state, so
  // clients see the failure.
  if (message.type == INDIGO_BLOB_VECTOR && message.state == "Ok" && !fetchBlobs(message))
    message.state = "Alert";
  applySet(record->property, message, indi());
  indigo_update_property(&device->device, record->property, message.message.empty() ? nullptr : "%s",
                         message.message.c_str());
}

void Upstream::remove(const WireMessage &message) {
  RemoteDevice *device = deviceFor(message.device, false);
  if (!device)
    return;
  // A delete without a property name removes the whole device.
  if (message.name.empty()) {
    removeDevice(device, message.message.empty() ? nullptr : message.message.c_str());
    return;
  }
  const std::string name = indi() ? indigoPropertyName(message.name) : message.name;
  std::shared_ptr<Record> record;
  {
    std::lock_guard lock(mutex_);
    auto found = device->records.find(name);
    if (found == device->records.end())
      return;
    record = found->second;
    // Erased under the lock; record keeps the property alive until the deletion has been sent.
    device->records.erase(found);
  }
  indigo_delete_property(&device->device, record->property, message.message.empty() ? nullptr : "%s",
                         message.message.c_str());
}

void Upstream::removeDevice(RemoteDevice *device, const char *message) {
  // Records are moved out under the lock, so enumeration sees an empty device at once. They are
  // freed only after the deletion and detach have gone out.
  std::map<std::string, std::shared_ptr<Record>> records;
  {
    std::lock_guard lock(mutex_);
    records.swap(device->records);
  }
  // One deletion of the whole device, then the device itself leaves the bus.
  indigo_property *all = indigo_init_text_property(nullptr, device->device.name, "", "", "", INDIGO_IDLE_STATE,
                                                   INDIGO_RO_PERM, 0);
  if (all) {
    indigo_delete_property(&device->device, all, message ? "%s" : nullptr, message);
    indigo_release_property(all);
  }
  if (device->attached)
    indigo_detach_device(&device->device);
  records.clear();
  std::lock_guard lock(mutex_);
  // This destroys the RemoteDevice; device must not be used afterwards.
  devices_.erase(device->wireName);
}

// Takes one device under the lock and removes it outside it. removeDevice erases each entry, so
// the loop ends when devices_ is empty.
void Upstream::removeAll(const char *message) {
  for (;;) {
    RemoteDevice *device = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (devices_.empty())
        return;
      device = devices_.begin()->second.get();
    }
    removeDevice(device, message);
  }
}

// Matching records are copied under mutex_ and defined after release; the shared pointers keep
// each property alive meanwhile. A null property matches all.
indigo_result Upstream::onEnumerate(indigo_device *device, indigo_client *client, indigo_property *property) {
  auto *remote = static_cast<RemoteDevice *>(device->device_context);
  std::vector<std::shared_ptr<Record>> records;
  {
    std::lock_guard lock(remote->owner->mutex_);
    for (const auto &[name, record] : remote->records)
      if (!property || indigo_property_match(record->property, property))
        records.push_back(record);
  }
  for (const auto &record : records)
    indigo_define_property(device, record->property, nullptr);
  return INDIGO_OK;
}

// Turns a local client's change into a 'new' message to the peer. Names not held are refused with
// INDIGO_NOT_FOUND before anything is sent.
indigo_result Upstream::onChange(indigo_device *device, indigo_client *client, indigo_property *property) {
  auto *remote = static_cast<RemoteDevice *>(device->device_context);
  Upstream *self = remote->owner;
  {
    std::lock_guard lock(self->mutex_);
    if (!remote->records.count(property->name))
      return INDIGO_NOT_FOUND;
  }
  // A driver program on this machine saves where it is told: only inside the storage folder.
  if (self->options_.deviceSuffix.empty() && property->type == INDIGO_TEXT_VECTOR &&
      std::strcmp(property->name, "CCD_LOCAL_MODE") == 0)
    for (int i = 0; i < property->count; ++i)
      if (std::strcmp(property->items[i].name, "DIR") == 0) {
        std::string why;
        if (storage::resolve_dir(indigo_get_text_item_value(property->items + i), false, why).empty()) {
          indigo_send_message(device, "%s: refused, %s", property->name, why.c_str());
          return INDIGO_FAILED;
        }
      }
  OutgoingXml out;
  WriteOptions options;
  options.indi = self->indi();
  options.device = remote->wireName.c_str();
  options.token = property->access_token;
  // After a successful upload blobData is switched off, so the new message goes without BLOB
  // bytes. Items without a defined URL or data are skipped; any failed upload fails the whole
  // request.
  if (property->type == INDIGO_BLOB_VECTOR && !self->indi()) {
    // 2.0 servers take uploads by PUT to the URL of their definition, then a request without data.
    std::shared_ptr<Record> record;
    {
      std::lock_guard lock(self->mutex_);
      auto found = remote->records.find(property->name);
      if (found != remote->records.end())
        record = found->second;
    }
    for (int i = 0; record && i < property->count; ++i) {
      const indigo_item &item = property->items[i];
      std::string url;
      {
        indigo::property_lock guard(record->property);
        if (const indigo_item *defined = indigo_get_item(record->property, item.name))
          url = defined->blob.url;
      }
      std::string host, path, error;
      int port = 0;
      if (url.empty() || !item.blob.value || item.blob.size <= 0 || !splitHttpUrl(url, host, port, path))
        continue;
      // As in fetchBlobs, host and port come from options_; only the path is taken from the
      // defined URL.
      if (!httpPut(self->options_.httpHost, self->options_.httpPort, path, item.blob.value, std::size_t(item.blob.size),
                   BLOB_FETCH_TIMEOUT, error)) {
        indigo_error("upload to %s: %s", url.c_str(), error.c_str());
        return INDIGO_FAILED;
      }
      options.blobData = false;
    }
  }
  writeProperty(out, property, WireVerb::New, options);
  return self->send(std::move(out)) ? INDIGO_OK : INDIGO_FAILED;
}

indigo_result Upstream::onEnableBlob(indigo_device *device, indigo_client *client, indigo_property *property,
                                     indigo_enable_blob_mode mode) {
  auto *remote = static_cast<RemoteDevice *>(device->device_context);
  Upstream *self = remote->owner;
  // Never stays Never. URL is sent only outside INDI mode; every other case sends Also.
  const char *word = mode == INDIGO_ENABLE_BLOB_NEVER ? "Never"
                     : mode == INDIGO_ENABLE_BLOB_URL && !self->indi() ? "URL"
                                                                       : "Also";
  std::string text;
  XmlWriter w(text);
  w.open("enableBLOB").attr("device", remote->wireName);
  // Without a property name the setting covers the whole device. INDI names are mapped back to the
  // peer's form.
  if (property && property->name[0])
    w.attr("name", self->indi() ? indiPropertyName(property->name) : std::string(property->name));
  w.endOpen().text(word).close("enableBLOB");
  return self->send(text) ? INDIGO_OK : INDIGO_FAILED;
}

} // namespace velmora::net
