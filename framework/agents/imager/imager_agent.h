#pragma once
// The imager agent: chooses a camera, wheel, focuser, rotator and auxiliary shutter, mirrors
// them under its own name and runs capture processes (batch, preview, streaming) with live
// statistics; lists, sends and deletes the files the camera stored in its local directory.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indigo/agent/filter_agent.h"

namespace velmora::agent {

class ImagerAgent : public FilterAgent {
public:
  explicit ImagerAgent(std::string name = "Imager Agent");
  ~ImagerAgent() override;
  indigo_result attach() override;
  indigo_result detach() override;

  enum { kCcd, kWheel, kFocuser, kRotator, kAux1 };

protected:
  void on_selection(int list, const std::string &device) override;
  void on_mirror(int list, const std::string &name, const Snapshot &snap) override;
  void on_device_gone(int list, const std::string &device) override;
  bool on_agent_change(indigo_client *client, Request req) override;

private:
  enum class Outcome { Done, Failed, Aborted, Paused };
  struct Image {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::string format;
    uint64_t serial = 0;
  };

  void start(const std::string &process);
  void finish(bool ok, const std::string &why);
  void run(std::string process);
  bool run_batch(std::string &why);
  bool run_preview(bool loop, std::string &why);
  bool run_streaming(std::string &why);
  Outcome expose(double seconds, std::string &why);
  bool pause_point();
  bool wait(const std::function<bool()> &pred, double seconds);
  void abort_devices();
  void measure(const Image &image, bool first);
  void set_stat(const char *item, double value, bool publish = true);
  bool bulb_with_aux() const;

  void refresh_wheel();
  void update_fov();
  void refresh_files();
  std::string files_dir() const;
  void send_file(const std::string &name);
  void delete_file(const std::string &name);

  indigo_property *batch_, *start_, *abort_prop_, *pause_, *features_, *stats_, *wheel_filter_, *fov_, *files_,
      *download_file_, *download_image_, *delete_file_;

  std::thread process_;
  std::atomic<bool> running_{false}, abort_{false};
  std::atomic<int> pausing_{0};  // 0 running, 1 pause now, 2 pause after the frame
  std::mutex image_mutex_;
  Image image_;
  double ref_x_ = -1, ref_y_ = -1;
  std::vector<std::string> filter_names_;
  std::vector<uint8_t> download_bytes_;
};

}  // namespace velmora::agent
