#pragma once
// What the plate-solver agents share: hints, the solution (WCS), solving images a client uploads
// or the related imager agent takes, syncing and centring the related mount agent, a precise goto
// and three-frame polar alignment. A subclass only says which solver runs and what it can use.
//
// Frames come from the related imager agent ("Imager Agent…" in FILTER_RELATED_AGENT_LIST): the
// agent asks it for an exposure through its mirrored CCD_EXPOSURE and takes the CCD_IMAGE that
// follows. Mount moves go to the related mount agent's mirrored MOUNT_* properties.
//
// Threads: requests are handled on the device worker; one process thread runs a solve or a
// process at a time and is stopped by abort at once (the solver polls the abort flag).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indigo/agent/filter_agent.h"
#include "indigo/solver/plate_solver.h"

namespace velmora::agent {

class PlateSolverAgent : public FilterAgent {
public:
  PlateSolverAgent(std::string name, std::string driver);
  ~PlateSolverAgent() override;
  indigo_result attach() override;
  indigo_result detach() override;

protected:
  // The solver of the subclass. Runs on the process thread; must return soon after *abort is set.
  virtual solver::Result solve_bytes(const std::vector<uint8_t> &bytes, const std::string &format,
                                     const solver::Hints &hints, const std::atomic<bool> *abort) = 0;
  // Empty when the agent can solve; otherwise why not (shown in alert, nothing is solved).
  virtual std::string unavailable() const { return {}; }
  // Index ids the solve may use (from the subclass's index properties); empty = any.
  virtual std::vector<int> chosen_indexes() const { return {}; }
  // Change requests of the subclass's own properties (worker).
  virtual bool on_solver_change(indigo_client *client, Request req) { return false; }

  bool on_agent_change(indigo_client *client, Request req) final;
  bool wants_foreign(const std::string &device, const char *name, const std::vector<std::string> &chosen) const override;
  void on_foreign(const Snapshot &snap, bool define) override;

  indigo_property *hints_ = nullptr, *wcs_ = nullptr;

private:
  struct Frame {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::string format;
    double time = 0;  // Unix time the exposure was halfway
    uint64_t serial = 0;  // of the imager agent's frames; 0 for uploads
  };
  enum class Step { Solve, Sync, Center, PreciseGoto, CalculatePa, RecalculatePa };
  // A polar-alignment frame: its solved centre, when, and where it was seen (horizon frame: x
  // north, y east, z up).
  struct PolarShot {
    double ra = 0, dec = 0, when = 0;
    double v[3] = {0, 0, 0};
  };

  bool start(Step step, Frame given);
  bool start(Step step) { return start(step, Frame()); }
  Step step_for_mode();
  void run(Step step, Frame given);
  // One solved frame: the one given (once), or a new exposure of the related imager agent.
  bool solve_frame(Frame *given, solver::Result &out, std::string &why, double *when = nullptr);
  bool capture(Frame &out, std::string &why);
  solver::Hints current_hints(bool from_camera) const;
  void publish_wcs(const solver::Result &r);
  void set_wcs_state(int value, indigo_property_state state);
  std::string mount_agent() const;
  std::string imager_agent() const;
  void follow_mount(const Snapshot &snap);
  void to_mount_epoch(const std::string &mount, double &ra, double &dec) const;
  bool sync_mount(double ra, double dec, std::string &why);
  bool slew_mount(double ra, double dec, std::string &why, bool convert = true);
  bool settle();
  void write_fov(const solver::Result &r);
  bool run_center(double ra, double dec, Frame *given, std::string &why);
  bool run_polar(bool recalculate, Frame *given, std::string &why);
  void set_pa_state(int value, indigo_property_state state, const char *why = nullptr);

  indigo_property *start_ = nullptr, *abort_prop_ = nullptr, *sync_mode_ = nullptr, *old_abort_ = nullptr,
                  *exposure_ = nullptr, *goto_ = nullptr, *settle_ = nullptr, *solve_images_ = nullptr,
                  *pa_settings_ = nullptr, *pa_state_ = nullptr, *image_ = nullptr;

  std::thread process_;
  std::atomic<bool> running_{false}, abort_{false}, capturing_{false}, moving_{false};
  std::atomic<double> exposing_{0};          // seconds of the exposure asked for
  std::atomic<double> exposure_seconds_{0};  // the process's own exposure (polar alignment), 0 = the setting
  std::atomic<uint64_t> mount_busy_{0};      // busy updates of the mount agent's coordinates
  bool armed_ = false;                       // worker: the next image is solved with the sync mode
  double mount_ra_ = -1, mount_dec_ = -100;  // worker: last coordinates of the mount followed

  mutable std::mutex frame_mutex_;
  Frame last_;  // the related imager agent's latest image
  uint64_t frame_serial_ = 0;

  // Kept between a calculation and a recalculation (process thread).
  struct Polar {
    bool valid = false;
    double axis[3] = {0, 0, 0};
    PolarShot last;
  };
  Polar polar_;
};

}  // namespace velmora::agent
