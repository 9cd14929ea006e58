#pragma once
// One peer whose devices we re-publish on the local bus: a remote server over TCP or an
// INDI driver program over pipes. A reader thread turns the peer's definitions and updates
// into local devices and records; change requests and enableBLOB of local clients travel
// back with the peer's names. When the peer goes away every device it brought is deleted.
#include "XmlStream.h"

#include "indigo/indigo_bus.h"

#include <atomic>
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
  bool send(const std::string &text);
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
  std::thread reader_;
  mutable std::mutex mutex_;     // devices_, records and lastError_
  std::mutex writeMutex_;        // one writer on the peer's input at a time
  std::mutex stopMutex_;
  std::map<std::string, std::unique_ptr<RemoteDevice>> devices_; // by wire name
  std::string lastError_;
};

} // namespace velmora::net
