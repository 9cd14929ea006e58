#pragma once
// One peer whose devices we re-publish on the local bus: a remote server over TCP or an
// INDI driver program over pipes. A reader thread turns the peer's definitions and updates
// into local devices and records; change requests and enableBLOB of local clients travel
// back with the peer's names. When the peer goes away every device it brought is deleted.
#include "WireProperty.h"
#include "XmlStream.h"

#include "indigo/indigo_bus.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <sys/types.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::net {

class Upstream {
public:
  struct Options {
    std::string deviceSuffix;   // " @ name" for servers, "" for driver programs
    bool indiOnly = false;      // the peer speaks 1.7 only (driver programs)
    std::string httpHost;       // where URL BLOBs of this peer are fetched
    int httpPort = 0;
    std::string clientName = "Velmora";
  };
  Upstream(Options options, int readFd, int writeFd);
  ~Upstream(); // stop()

  // Sends the handshake and starts the reader thread.
  bool start();
  // Closes the connection, deletes the peer's devices and waits for the reader.
  void stop();
  bool connected() const { return connected_; }
  // The driver program on the other end: reaped (and its end logged) as soon as it goes away.
  void watchChild(pid_t pid, std::string name);
  // Asks the driver program to stop, kills it after graceSeconds, and reaps it.
  void endChild(double graceSeconds);
  int version() const { return version_; }
  std::string lastError() const;

private:
  struct Record;
  struct RemoteDevice;
  void readLoop();
  void handle(WireMessage &message);
  void define(WireMessage &message);
  void update(WireMessage &message);
  void remove(const WireMessage &message);
  void removeDevice(RemoteDevice *device, const char *message);
  void removeAll(const char *message);
  // Queues a message for the writer thread; false when the queue is full or writing failed.
  bool send(const std::string &text);
  bool send(OutgoingXml &&message);
  void writeLoop();
  bool writeWithin(const char *data, std::size_t size, double timeoutSeconds, bool &timedOut);
  bool reapChild(bool log);
  bool fetchBlobs(WireMessage &message);
  RemoteDevice *deviceFor(const std::string &wireName, bool create);
  bool indi() const { return version_ != INDIGO_VERSION_2_0; }

  static indigo_result onEnumerate(indigo_device *device, indigo_client *client, indigo_property *property);
  static indigo_result onChange(indigo_device *device, indigo_client *client, indigo_property *property);
  static indigo_result onEnableBlob(indigo_device *device, indigo_client *client, indigo_property *property,
                                    indigo_enable_blob_mode mode);

  Options options_;
  int readFd_, writeFd_;
  std::atomic<bool> stopping_{false}, connected_{false};
  std::atomic<int> version_{INDIGO_VERSION_LEGACY};
  std::thread reader_, writer_;
  std::condition_variable queueChanged_;
  std::deque<OutgoingXml> queue_;      // guarded by writeMutex_
  std::size_t queuedBytes_ = 0;        // guarded by writeMutex_
  bool writeFailed_ = false;           // guarded by writeMutex_
  std::mutex childMutex_;
  pid_t child_ = 0;                    // guarded by childMutex_; 0 once reaped
  std::string childName_;
  mutable std::mutex mutex_;     // devices_, records and lastError_
  std::mutex writeMutex_;        // the queue of messages to the peer and writeFd_
  std::mutex stopMutex_;
  std::map<std::string, std::unique_ptr<RemoteDevice>> devices_; // by wire name
  std::string lastError_;
};

} // namespace velmora::net
