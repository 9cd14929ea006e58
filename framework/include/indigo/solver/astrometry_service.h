#pragma once
// A small HTTP service that solves images with this process's plate solver, for clients on other
// machines (the application's "local astrometry service"):
//
//   PUT /api/upload   body = image bytes; the format from Content-Disposition's file name
//                     extension; hints as headers ra_center, dec_center, radius (degrees),
//                     downsample_factor, parity (pos / neg), cpulimit (s), depth.
//                     -> {"status": "success"} or {"status": "error", "errormessage": "…"}
//   GET /api/status   -> {"status": "idle" | "busy" | "done" | "failed", "message": "…",
//                         "calibration": {"ra", "dec", "orientation", "pixscale", "parity"}}
//
// One solve at a time: a new upload aborts the one running. Requests and bodies are bounded and
// every read has a time-out; the uploaded file name only ever gives the format.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "indigo/solver/plate_solver.h"

namespace velmora::solver {

class AstrometryService {
public:
  static constexpr std::size_t kMaxUpload = std::size_t(512) << 20;

  AstrometryService() = default;
  ~AstrometryService() { stop(); }
  AstrometryService(const AstrometryService &) = delete;
  AstrometryService &operator=(const AstrometryService &) = delete;

  // Listens on port (0 = any free one), on 127.0.0.1 only when local_only. False with a reason.
  bool start(int port, bool local_only, std::string &error);
  int port() const { return port_; }
  void stop();

private:
  void serve();
  void handle(int fd);
  void solve(std::vector<uint8_t> bytes, std::string format, Hints hints);
  std::string status_json();

  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mutex_;
  std::string state_ = "idle", message_;
  Result result_;
  std::thread worker_;
  std::atomic<bool> abort_{false};
  uint64_t job_ = 0;
};

}  // namespace velmora::solver
