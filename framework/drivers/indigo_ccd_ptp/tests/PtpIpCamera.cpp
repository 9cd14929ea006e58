/*
 * Emulates a PTP/IP camera on loopback for tests. Each instance listens on a kernel-chosen command
 * port, while one process-wide EventHub owns port 15740 and hands every event connection to the
 * camera whose connection number it names. serve runs the handshake and admits one command session
 * at a time, and command_loop answers operations from properties_ and objects_ under mutex_.
 * InitiateCapture starts a thread that waits out the shutter time, stores a renamed copy of
 * options_.capture and reports it on the event channel. The test-facing accessors read the same
 * state under mutex_; power_off shuts every socket down and the destructor joins all threads.
 */
#include "PtpIpCamera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

namespace ptptest {

namespace {

// PTP/IP packet types.
enum : uint32_t {
  kInitCommandRequest = 1, kInitCommandAck = 2, kInitEventRequest = 3, kInitEventAck = 4, kInitFail = 5,
  kOperationRequest = 6, kOperationResponse = 7, kEvent = 8, kStartData = 9, kData = 10, kEndData = 12,
};

// Operation, response and event codes of ISO 15740.
enum : uint16_t {
  kGetDeviceInfo = 0x1001, kOpenSession = 0x1002, kCloseSession = 0x1003, kGetStorageIDs = 0x1004,
  kGetStorageInfo = 0x1005, kGetNumObjects = 0x1006, kGetObjectHandles = 0x1007, kGetObjectInfo = 0x1008,
  kGetObject = 0x1009, kGetThumb = 0x100A, kDeleteObject = 0x100B, kInitiateCapture = 0x100E,
  kGetDevicePropDesc = 0x1014, kGetDevicePropValue = 0x1015, kSetDevicePropValue = 0x1016, kGetPartialObject = 0x101B,
};
enum : uint16_t {
  kOk = 0x2001, kGeneralError = 0x2002, kSessionNotOpen = 0x2003, kOperationNotSupported = 0x2005,
  kInvalidStorageId = 0x2008, kInvalidObjectHandle = 0x2009, kDevicePropNotSupported = 0x200A,
  kNoThumbnail = 0x2010, kDeviceBusy = 0x2019, kInvalidDevicePropValue = 0x201C, kSessionAlreadyOpen = 0x201E,
};
enum : uint16_t { kObjectAdded = 0x4002, kDevicePropChanged = 0x4006, kCaptureComplete = 0x400D };

// The only storage ID: GetStorageIDs reports it, and GetStorageInfo and GetObjectHandles check for
// it.
constexpr uint32_t kStorage = 0x00010001;
constexpr uint16_t kExposureTime = 0x500D;
// All-ones exposure value; counted in 1/10000 s it is 4294967295 / 10000 = 429496.7295 s, the text
// the tests see labelled Bulb.
constexpr uint32_t kBulb = 0xFFFFFFFF;

// recv may return fewer bytes than asked, so it loops; an error or peer close (r == 0) returns
// false even mid-read, and callers then drop the partial data.
bool read_exact(int fd, void *data, size_t n) {
  auto *p = static_cast<uint8_t *>(data);
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, which
// would end the whole test process.
bool write_all(int fd, const void *data, size_t n) {
  auto *p = static_cast<const uint8_t *>(data);
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Little-endian writer for datasets and packets.
struct Out {
  std::vector<uint8_t> b;
  Out &u8(uint8_t v) { b.push_back(v); return *this; }
  Out &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Out &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Out &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  // The data type picks the width; anything but kUint8 and kUint32 is written as 2 bytes, so an
  // int16 -1000 goes out as 0xFC18.
  Out &value(uint16_t type, int64_t v) {
    switch (type) {
      case kUint8: return u8(uint8_t(v));
      case kUint32: return u32(uint32_t(v));
      default: return u16(uint16_t(v));
    }
  }
  // PTP string: character count including the terminator, then UTF-16LE.
  Out &str(const std::string &s) {
    // An empty string is a single zero count byte with no terminator; "SD card" gives count 8,
    // then seven UTF-16 units and a zero unit, each byte widened as it stands.
    if (s.empty()) return u8(0);
    u8(uint8_t(s.size() + 1));
    for (char c : s) u16(uint8_t(c));
    return u16(0);
  }
  // PTP array: a 32-bit element count, then the 16-bit elements.
  Out &u16s(const std::vector<uint16_t> &v) {
    u32(uint32_t(v.size()));
    for (auto x : v) u16(x);
    return *this;
  }
  Out &bytes(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
};

// The top byte is cast to uint32_t because shifting a promoted int left by 24 could overflow when
// the byte is 0x80 or more.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The length field counts the 8-byte header too, so a 4-byte payload gives length 12.
bool send_packet(int fd, uint32_t type, const std::vector<uint8_t> &payload) {
  Out o;
  o.u32(uint32_t(8 + payload.size())).u32(type).bytes(payload.data(), payload.size());
  return write_all(fd, o.b.data(), o.b.size());
}

// A length below 8 cannot even cover the header, and one above 64 MiB is refused before any
// allocation; both end the connection's read loop.
bool read_packet(int fd, uint32_t &type, std::vector<uint8_t> &payload) {
  uint8_t head[8];
  if (!read_exact(fd, head, 8)) return false;
  uint32_t length = le32(head);
  type = le32(head + 4);
  if (length < 8 || length > (64u << 20)) return false;
  payload.resize(length - 8);
  return payload.empty() || read_exact(fd, payload.data(), payload.size());
}

// Only kInt16 needs sign extension: the 16 bits read as 0xFC18 become -1000, so the value can
// match an allowed list that holds negatives.
int64_t signed_value(uint16_t type, int64_t v) {
  if (type == kInt16) return int16_t(v);
  return v;
}

// libgphoto2 opens the event channel on the standard port 15740 whatever port the command
// channel uses, so every emulated camera of a process shares one listener there, and a file
// lock keeps test processes that run at the same time from fighting over the port.
class EventHub {
public:
  // A weak_ptr keeps the hub alive only while some camera holds it; the first camera created after
  // all are gone builds a new hub and binds the port again. The static mutex keeps two
  // constructors from racing.
  static std::shared_ptr<EventHub> acquire() {
    static std::mutex m;
    static std::weak_ptr<EventHub> current;
    std::lock_guard g(m);
    auto hub = current.lock();
    if (!hub) {
      hub = std::shared_ptr<EventHub>(new EventHub());
      current = hub;
    }
    return hub;
  }
  // A byte on the wake pipe ends run's poll; the thread is joined before the descriptors it polls
  // are closed.
  ~EventHub() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
  }
  bool listening() const { return listen_fd_ >= 0; }
  // Connection numbers start at 1 and only grow, so an old event request cannot reach a later
  // session.
  uint32_t add(PtpIpCamera *camera) {
    std::lock_guard g(mutex_);
    uint32_t n = next_++;
    cameras_[n] = camera;
    return n;
  }
  // Erases every number the camera registered, since each new command session adds one.
  void remove(PtpIpCamera *camera) {
    std::lock_guard g(mutex_);
    for (auto it = cameras_.begin(); it != cameras_.end();)
      it = it->second == camera ? cameras_.erase(it) : std::next(it);
  }

private:
  // flock blocks until a hub in another test process closes its lock file, so only one process at
  // a time binds 15740; if the file cannot be opened the hub goes on without the lock.
  EventHub() {
    std::string path = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/velmora-ptpip-15740.lock";
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(15740);
    // A port still held by a process that just ended frees itself within moments.
    bool bound = false;
    // Up to 100 attempts, 100 ms apart, so about 10 s in all.
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
      bound = ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listen_fd_, 8) == 0;
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // listening() then returns false, which the tests turn into a skip.
    if (!bound) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Only the destructor writes to the wake pipe.
      if (fds[1].revents) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The first packet names the connection, and so the camera.
      timeval tv{5, 0};
      // The 5 s timeout keeps a client that never speaks from stalling the hub's single thread; it
      // is cleared before the handoff so the camera's reader may wait indefinitely.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint32_t type = 0;
      std::vector<uint8_t> payload;
      bool handed = false;
      if (read_packet(fd, type, payload) && type == kInitEventRequest && payload.size() >= 4) {
        timeval none{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        std::lock_guard g(mutex_);
        auto it = cameras_.find(le32(payload.data()));
        // The first 4 payload bytes are the number sent in the command ack. The call runs under
        // the hub's mutex_, and remove takes the same lock, so a camera being destroyed cannot
        // vanish mid-handoff.
        if (it != cameras_.end()) handed = it->second->adopt_event(fd, le32(payload.data()));
      }
      if (!handed) {
        // Reason 1 is what the driver's handshake parser reads as a refusal.
        send_packet(fd, kInitFail, Out().u32(1).b);
        ::close(fd);
      }
    }
  }
  int lock_fd_ = -1, listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::map<uint32_t, PtpIpCamera *> cameras_;
  uint32_t next_ = 1;
};

} // namespace

// One initiator connection pair. The descriptors are -1 when absent, open turns true on
// OpenSession, event_mutex keeps event packets from different threads from interleaving, and
// captures holds the threads joined by the destructor.
struct PtpIpCamera::Session {
  int command = -1, event = -1;
  uint32_t connection = 0;
  bool open = false;
  std::mutex event_mutex;
  std::vector<std::thread> captures;
};

// Fields in order: code, type, writable, current value, allowed list, then range minimum, maximum
// and step, used only when the allowed list is empty and the step is nonzero.
std::vector<EmulatedProperty> PtpIpCamera::default_properties() {
  std::vector<EmulatedProperty> p;
  // Battery level in percent, a read-only range.
  p.push_back({0x5001, kUint8, false, 80, {}, 0, 100, 1});
  // ISO (exposure index).
  p.push_back({0x500F, kUint16, true, 400, {100, 200, 400, 800, 1600, 3200}});
  // Shutter in 1/10000 s, with the vendor-style bulb value.
  p.push_back({kExposureTime, kUint32, true, 10000, {2, 10, 100, 1000, 10000, 20000, 300000, kBulb}});
  // Aperture in 1/100 f-stops.
  p.push_back({0x5007, kUint16, true, 560, {280, 400, 560, 800, 1100}});
  // White balance: automatic, daylight, tungsten.
  p.push_back({0x5005, kUint16, true, 2, {2, 4, 6}});
  // Exposure program: manual, automatic, aperture priority, shutter priority.
  p.push_back({0x500E, kUint16, true, 1, {1, 2, 3, 4}});
  // Exposure compensation in 1/1000 EV.
  p.push_back({0x5010, kInt16, true, 0, {-1000, 0, 1000}});
  return p;
}

// Binding port 0 lets the kernel pick a free port, read back with getsockname; if bind or listen
// fails, port_ keeps the value it was given in the header.
PtpIpCamera::PtpIpCamera(Options options) : options_(std::move(options)) {
  auto hub = EventHub::acquire();
  event_port_ready_ = hub->listening();
  hub_ = hub;
  properties_ = options_.properties.empty() ? default_properties() : options_.properties;
  if (options_.capture.name.empty()) options_.capture.name = "IMG_0001.DNG";
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listen_fd_, 8) == 0) {
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Leaving the hub first stops new event connections from being handed over; after power_off no
// thread adds workers, because accept_loop and adopt_event check off_ under mutex_. Workers are
// joined outside the lock because their cleanup takes mutex_, and they finish before the capture
// threads, so command loops can start no new captures.
PtpIpCamera::~PtpIpCamera() {
  std::static_pointer_cast<EventHub>(hub_)->remove(this);
  power_off();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(mutex_);
    workers.swap(workers_);
  }
  for (auto &t : workers) t.join();
  for (auto &s : sessions_)
    for (auto &t : s->captures)
      if (t.joinable()) t.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  hub_.reset();
}

// exchange makes a second call do nothing. shutdown makes every blocked recv return 0 so the
// serving threads end and close their own descriptors, and notify_all wakes finish_capture so it
// returns without storing a file.
void PtpIpCamera::power_off() {
  if (off_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  std::lock_guard g(mutex_);
  // Shut down, not close: the serving threads still own the descriptors.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

// TCP_NODELAY sends the small response packets at once instead of holding them back for
// coalescing.
void PtpIpCamera::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || off_) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard g(mutex_);
    // power_off sets off_ before it takes mutex_, so checking here under the lock means any
    // descriptor already added is one power_off will shut down.
    if (off_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
  ::close(listen_fd_);
  // With the listener closed, later connections are refused; this is how a powered-off body
  // appears to the driver.
  listen_fd_ = -1;
}

// done removes fd from open_fds_ before closing it, so power_off never shuts down a descriptor
// number that has since been reused.
void PtpIpCamera::serve(int fd) {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  auto done = [&] {
    std::lock_guard g(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  // A connection that closes without a word is a reachability probe.
  if (!read_packet(fd, type, payload)) return done();
  // Only an InitCommandRequest starts a session; any other first packet just closes the
  // connection.
  if (type == kInitCommandRequest) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mutex_);
      // The body is busy while held_ is set or any session still has a live command channel, so
      // one initiator is served at a time.
      bool busy = held_;
      for (auto &other : sessions_)
        if (other->command >= 0) busy = true;
      if (!busy) {
        s = std::make_shared<Session>();
        s->command = fd;
        s->connection = std::static_pointer_cast<EventHub>(hub_)->add(this);
        sessions_.push_back(s);
      }
    }
    if (!s) {
      // Reason 2 is what the driver reads as busy.
      send_packet(fd, kInitFail, Out().u32(2).b);  // busy
      return done();
    }
    // Ack layout: connection number, 16 filler bytes, the model in UTF-16LE with its terminator,
    // then a 32-bit value; the hand-built ack in the rules test follows the same layout.
    Out ack;
    ack.u32(s->connection);
    for (int i = 0; i < 16; ++i) ack.u8(uint8_t(0xA0 + i));
    for (char c : options_.model) ack.u16(uint8_t(c));
    ack.u16(0).u32(0x00010000);
    if (send_packet(fd, kInitCommandAck, ack.b)) command_loop(s);
    {
      // Clearing command lets a new initiator in, and shutting down the event socket ends that
      // session's event reader.
      std::lock_guard g(mutex_);
      s->command = -1;
      s->open = false;
      if (s->event >= 0) ::shutdown(s->event, SHUT_RDWR);
      cv_.notify_all();
    }
    return done();
  }
  done();
}

// Only a session with a matching number and a live command channel takes the socket; returning
// false makes the hub send InitFail and close it.
bool PtpIpCamera::adopt_event(int fd, uint32_t connection) {
  std::lock_guard g(mutex_);
  if (off_) return false;
  std::shared_ptr<Session> s;
  for (auto &c : sessions_)
    if (c->connection == connection && c->command >= 0) s = c;
  if (!s) return false;
  s->event = fd;
  open_fds_.push_back(fd);
  // The ack is sent under event_mutex so it cannot interleave with a capture's event.
  workers_.emplace_back([this, s, fd] {
    {
      std::lock_guard e(s->event_mutex);
      send_packet(fd, kInitEventAck, {});
    }
    // The initiator only listens here; a probe request is answered, nothing else arrives.
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    while (read_packet(fd, type, payload)) {
      // Packet type 13 is answered with type 14; all other packets are read and ignored.
      if (type == 13) {
        std::lock_guard e(s->event_mutex);
        send_packet(fd, 14, {});
      }
    }
    // Locks are taken as event_mutex then mutex_; send_event releases mutex_ before it takes
    // event_mutex, so the two orders never wait on each other.
    std::lock_guard e(s->event_mutex);
    std::lock_guard l(mutex_);
    s->event = -1;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  });
  return true;
}

// Linear search; the pointer stays valid only while properties_ is not resized, and callers hold
// mutex_.
EmulatedProperty *PtpIpCamera::find_property(uint16_t code) {
  for (auto &p : properties_)
    if (p.code == code) return &p;
  return nullptr;
}

// Returns false when the session has no event channel. Event payload: 16-bit code, transaction,
// then each 32-bit parameter.
bool PtpIpCamera::send_event(Session &s, uint16_t code, uint32_t transaction, std::vector<uint32_t> params) {
  int fd;
  {
    std::lock_guard g(mutex_);
    fd = s.event;
  }
  if (fd < 0) return false;
  Out e;
  e.u16(code).u32(transaction);
  for (auto p : params) e.u32(p);
  std::lock_guard g(s.event_mutex);
  return send_packet(fd, kEvent, e.b);
}

void PtpIpCamera::finish_capture(std::shared_ptr<Session> s, uint32_t transaction, double delay) {
  {
    // A power off ends the wait early and the capture stores nothing.
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, std::chrono::duration<double>(delay), [&] { return off_.load(); });
    if (off_) return;
  }
  uint32_t handle;
  {
    std::lock_guard g(mutex_);
    StoredObject o = options_.capture;
    // IMG_0001.DNG, IMG_0002.DNG, … as a body numbers its files.
    if (auto dot = o.name.rfind('.'); dot != std::string::npos && dot >= 4) {
      // The four characters before the dot become the capture count: after the second capture
      // "IMG_0001.DNG" becomes "IMG_0002.DNG". Names with fewer than four characters before the
      // dot keep their name, and % 10000 keeps the number to four digits.
      char num[8];
      std::snprintf(num, sizeof num, "%04d", captures_ % 10000);
      o.name.replace(dot - 4, 4, num);
    }
    handle = next_handle_++;
    objects_[handle] = std::move(o);
    cv_.notify_all();
  }
  send_event(*s, kObjectAdded, transaction, {handle});
  send_event(*s, kCaptureComplete, transaction, {});
}

// Request payload: 32-bit data-phase flag, 16-bit operation, 32-bit transaction, then up to five
// 32-bit parameters. Parameters the packet lacks stay 0, so a 14-byte payload fills only param[0].
void PtpIpCamera::command_loop(std::shared_ptr<Session> s) {
  const int fd = s->command;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (read_packet(fd, type, payload)) {
    // Other packet types and short requests are skipped without a response.
    if (type != kOperationRequest || payload.size() < 10) continue;
    const uint16_t op = le16(payload.data() + 4);
    const uint32_t tid = le32(payload.data() + 6);
    uint32_t param[5] = {};
    for (size_t i = 0; i < 5 && 10 + 4 * i + 4 <= payload.size(); ++i) param[i] = le32(payload.data() + 10 + 4 * i);

    // Data the initiator sends along (SetDevicePropValue).
    std::vector<uint8_t> incoming;
    // A data-phase flag of 2 means the initiator sends data next. Each Data or EndData payload
    // starts with a 4-byte transaction id, which is stripped off.
    if (le32(payload.data()) == 2) {
      uint32_t t;
      std::vector<uint8_t> p;
      while (read_packet(fd, t, p)) {
        if ((t == kData || t == kEndData) && p.size() >= 4) incoming.insert(incoming.end(), p.begin() + 4, p.end());
        if (t == kEndData) break;
      }
    }

    uint16_t rc = kOk;
    std::vector<uint32_t> out_params;
    std::vector<uint8_t> data;
    bool has_data = false;
    // The bytes are copied under the lock, so the slow send below runs unlocked while a
    // DeleteObject may erase the stored original.
    const std::vector<uint8_t> *object = nullptr;  // object bytes to send, under the lock's protection
    size_t object_offset = 0, object_length = 0;
    std::vector<uint8_t> object_copy;
    {
      std::lock_guard g(mutex_);
      // Before OpenSession, only GetDeviceInfo and OpenSession are answered.
      if (!s->open && op != kGetDeviceInfo && op != kOpenSession) rc = kSessionNotOpen;
      else switch (op) {
        case kGetDeviceInfo: {
          Out d;
          d.u16(100).u32(0).u16(0).str("").u16(0);
          // Operation list, event list, the property codes built from properties_, then two format
          // lists; a property missing from properties_ is never advertised.
          d.u16s({kGetDeviceInfo, kOpenSession, kCloseSession, kGetStorageIDs, kGetStorageInfo, kGetNumObjects,
                  kGetObjectHandles, kGetObjectInfo, kGetObject, kGetThumb, kDeleteObject, kInitiateCapture,
                  kGetDevicePropDesc, kGetDevicePropValue, kSetDevicePropValue, kGetPartialObject});
          d.u16s({kObjectAdded, kDevicePropChanged, kCaptureComplete});
          std::vector<uint16_t> props;
          for (auto &p : properties_) props.push_back(p.code);
          d.u16s(props);
          d.u16s({0x3801, 0x3000});
          d.u16s({0x3801, 0x3000});
          d.str(options_.manufacturer).str(options_.model).str("1.0").str(options_.serial);
          data = d.b;
          has_data = true;
          break;
        }
        case kOpenSession:
          if (s->open) rc = kSessionAlreadyOpen;
          else {
            s->open = true;
            ++sessions_opened_;
          }
          break;
        case kCloseSession:
          s->open = false;
          break;
        case kGetStorageIDs:
          data = Out().u32(1).u32(kStorage).b;
          has_data = true;
          break;
        case kGetStorageInfo:
          if (param[0] != kStorage) rc = kInvalidStorageId;
          else {
            data = Out().u16(4).u16(2).u16(0).u64(32ull << 30).u64(16ull << 30).u32(999).str("SD card").str("EMULATED").b;
            has_data = true;
          }
          break;
        case kGetNumObjects:
          out_params.push_back(uint32_t(objects_.size()));
          break;
        case kGetObjectHandles: {
          Out d;
          // Every object lies in the root of the one store.
          const bool wanted = (param[0] == kStorage || param[0] == 0xFFFFFFFF) && (param[2] == 0 || param[2] == 0xFFFFFFFF);
          // Only the one store (or all-ones for every store) with the root parent (0 or all-ones)
          // lists the objects; any other query gets an empty array.
          d.u32(wanted ? uint32_t(objects_.size()) : 0);
          if (wanted)
            for (auto &[h, o] : objects_) d.u32(h);
          data = d.b;
          has_data = true;
          break;
        }
        case kGetObjectInfo: {
          auto it = objects_.find(param[0]);
          if (it == objects_.end()) rc = kInvalidObjectHandle;
          else {
            Out d;
            d.u32(kStorage).u16(it->second.format).u16(0).u32(uint32_t(it->second.bytes.size()));
            // Raw files carry a JPEG thumbnail on real bodies; a formatless object without one is no file.
            d.u16(0x3801).u32(0).u32(160).u32(120).u32(0).u32(0).u32(0);
            d.u32(0).u16(0).u32(0).u32(0);
            d.str(it->second.name).str("20240101T220000").str("20240101T220000").str("");
            data = d.b;
            has_data = true;
          }
          break;
        }
        case kGetObject:
        case kGetPartialObject: {
          auto it = objects_.find(param[0]);
          if (it == objects_.end()) rc = kInvalidObjectHandle;
          else {
            object_copy = it->second.bytes;
            object = &object_copy;
            // The offset is clamped to the size and the length to param[2]: for 3 MiB at offset 1
            // MiB with 1 MiB asked, bytes 1–2 MiB are sent and 1048576 is the response parameter.
            object_offset = op == kGetPartialObject ? std::min<size_t>(param[1], object_copy.size()) : 0;
            object_length = object_copy.size() - object_offset;
            if (op == kGetPartialObject) object_length = std::min<size_t>(object_length, param[2]);
            if (op == kGetPartialObject) out_params.push_back(uint32_t(object_length));
          }
          break;
        }
        case kGetThumb:
          // A known handle answers NoThumbnail; an unknown one answers InvalidObjectHandle.
          rc = objects_.count(param[0]) ? kNoThumbnail : kInvalidObjectHandle;
          break;
        case kDeleteObject: {
          auto it = objects_.find(param[0]);
          if (it == objects_.end()) rc = kInvalidObjectHandle;
          else {
            // Kept for deleted_names, so tests can tell a deleted download from a kept one.
            deleted_.push_back(it->second.name);
            objects_.erase(it);
            cv_.notify_all();
          }
          break;
        }
        case kInitiateCapture: {
          ++captures_;
          cv_.notify_all();
          // The body times its own shutter; bulb stays open until a vendor release that this
          // camera does not know, so it closes after the short delay instead.
          double delay = options_.capture_delay;
          // The delay is the longer of capture_delay and the shutter time: value 100 gives 0.01 s.
          // Bulb uses capture_delay alone. The thread runs outside this lock and is joined by the
          // destructor.
          if (auto *p = find_property(kExposureTime); p && uint32_t(p->value) != kBulb)
            delay = std::max(delay, double(p->value) / 10000.0);
          s->captures.emplace_back([this, s, tid, delay] { finish_capture(s, tid, delay); });
          break;
        }
        case kGetDevicePropDesc: {
          EmulatedProperty *p = find_property(uint16_t(param[0]));
          if (!p) rc = kDevicePropNotSupported;
          else {
            Out d;
            // Descriptor: code, type, writable flag, the current value written twice (as default
            // and current), then the form: 2 with a 16-bit count and the allowed values, 1 with
            // min, max and step, or 0 for none.
            d.u16(p->code).u16(p->type).u8(p->writable ? 1 : 0).value(p->type, p->value).value(p->type, p->value);
            if (!p->allowed.empty()) {
              d.u8(2).u16(uint16_t(p->allowed.size()));
              for (auto v : p->allowed) d.value(p->type, v);
            } else if (p->range_step) {
              d.u8(1).value(p->type, p->range_min).value(p->type, p->range_max).value(p->type, p->range_step);
            } else {
              d.u8(0);
            }
            data = d.b;
            has_data = true;
          }
          break;
        }
        case kGetDevicePropValue: {
          EmulatedProperty *p = find_property(uint16_t(param[0]));
          if (!p) rc = kDevicePropNotSupported;
          else {
            data = Out().value(p->type, p->value).b;
            has_data = true;
          }
          break;
        }
        case kSetDevicePropValue: {
          EmulatedProperty *p = find_property(uint16_t(param[0]));
          if (!p) rc = kDevicePropNotSupported;
          else if (!p->writable) rc = kGeneralError;
          else {
            int64_t v = 0;
            // Reads 1, 4 or 2 little-endian bytes as the type's width; the data must hold at least
            // that many.
            const size_t n = p->type == kUint8 ? 1 : p->type == kUint32 ? 4 : 2;
            if (incoming.size() < n) {
              rc = kInvalidDevicePropValue;
              break;
            }
            for (size_t i = 0; i < n; ++i) v |= int64_t(incoming[i]) << (8 * i);
            v = signed_value(p->type, v);
            // A value outside the allowed list, such as ISO 12800, leaves the property unchanged.
            // Range-form properties are not checked against their range.
            if (!p->allowed.empty() && std::find(p->allowed.begin(), p->allowed.end(), v) == p->allowed.end())
              rc = kInvalidDevicePropValue;
            else {
              p->value = v;
              cv_.notify_all();
            }
          }
          break;
        }
        default:
          rc = kOperationNotSupported;
      }
    }

    bool ok = true;
    // A generated dataset goes as StartData (transaction, 64-bit total length), then a single
    // EndData carrying every byte.
    if (has_data) {
      ok = send_packet(fd, kStartData, Out().u32(tid).u64(data.size()).b) &&
           send_packet(fd, kEndData, Out().u32(tid).bytes(data.data(), data.size()).b);
    } else if (object) {
      ok = send_packet(fd, kStartData, Out().u32(tid).u64(object_length).b);
      // exchange(-1) arms a drop for one transfer only. With share 0.5, cut is half the object,
      // and kEndData is sent only when a chunk reaches object_length, so a cut transfer never
      // ends. The body then powers off with no response sent.
      const double share = drop_share_.exchange(-1);
      const size_t cut = share >= 0 ? size_t(double(object_length) * share) : object_length;
      size_t sent = 0;
      while (ok && sent < cut) {
        const size_t n = std::min(options_.chunk, cut - sent);
        const bool last = sent + n == object_length;
        ok = send_packet(fd, last ? kEndData : kData, Out().u32(tid).bytes(object->data() + object_offset + sent, n).b);
        sent += n;
      }
      if (share >= 0) {
        power_off();
        return;
      }
      // A zero-length object skips the loop, so an empty EndData closes its data phase.
      if (ok && object_length == 0) ok = send_packet(fd, kEndData, Out().u32(tid).b);
    }
    // A failed send ends the loop, and serve's cleanup closes the session.
    if (!ok) return;
    Out r;
    // Response: code, transaction, then out_params (the count from GetNumObjects or the length
    // from GetPartialObject).
    r.u16(rc).u32(tid);
    for (auto p : out_params) r.u32(p);
    if (!send_packet(fd, kOperationResponse, r.b)) return;
  }
}

// Returns -1 for a property code the body lacks.
int64_t PtpIpCamera::value(uint16_t code) {
  std::lock_guard g(mutex_);
  auto *p = find_property(code);
  return p ? p->value : -1;
}

// Writes directly, without checking the writable flag or the allowed list, and without notifying
// cv_.
void PtpIpCamera::set_value(uint16_t code, int64_t value) {
  std::lock_guard g(mutex_);
  if (auto *p = find_property(code)) p->value = value;
}

// Names come back in handle order, because objects_ is kept sorted by handle.
std::vector<std::string> PtpIpCamera::stored_names() {
  std::lock_guard g(mutex_);
  std::vector<std::string> out;
  for (auto &[h, o] : objects_) out.push_back(o.name);
  return out;
}

std::vector<std::string> PtpIpCamera::deleted_names() {
  std::lock_guard g(mutex_);
  return deleted_;
}

int PtpIpCamera::captures() {
  std::lock_guard g(mutex_);
  return captures_;
}

int PtpIpCamera::sessions_opened() {
  std::lock_guard g(mutex_);
  return sessions_opened_;
}

// True only while OpenSession has been received and the command channel is still live.
bool PtpIpCamera::session_open() {
  std::lock_guard g(mutex_);
  for (auto &s : sessions_)
    if (s->open && s->command >= 0) return true;
  return false;
}

// pred runs with mutex_ held, so it must not call accessors that lock mutex_ again. Property,
// object, capture and session-end changes wake it; otherwise it is rechecked at the timeout.
bool PtpIpCamera::wait(const std::function<bool()> &pred, double seconds) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), pred);
}

} // namespace ptptest
