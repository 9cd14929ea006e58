// The ASTAP agent: plate solving by the `astap` program when one is installed, with one of its
// star databases. Without the program or without a database the agent says so in alert and
// solves nothing. The program runs without a shell, on a FITS copy of the frame in a folder of
// its own, and is killed on abort or past the CPU limit.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "indigo/agent/platesolver_agent.h"
#include "indigo/device/driver_entry.h"
#include "indigo/sim/image_writers.h"
#include "indigo/solver/grey_frame.h"

// The process environment is passed whole to posix_spawn, so astap sees the same variables as this
// process, DISPLAY among them.
extern char **environ;

namespace velmora::agent {

namespace {

namespace fs = std::filesystem;

// The databases astap offers, smallest stars first is not implied: listed as its makers name them.
const char *const kDatabases[] = {"D80", "D50", "D20", "D05", "V50", "H18", "H17", "G05", "W08"};

// $VELMORA_ASTAP (a path, possibly to nothing) or `astap` on PATH; empty when none.
std::string find_program() {
  // A non-empty VELMORA_ASTAP wins outright: if it names nothing executable, the result is empty
  // and PATH is not searched.
  if (const char *p = std::getenv("VELMORA_ASTAP"); p && *p) return access(p, X_OK) == 0 ? p : "";
  const char *path = std::getenv("PATH");
  // PATH is split on colons with empty entries skipped, and /usr/bin:/bin is used when PATH is
  // unset. The first directory holding an executable astap wins, then two fixed install folders
  // are tried.
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string p = dir + "/astap";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  for (const char *p : {"/opt/astap/astap", "/usr/lib/astap/astap"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

// Star databases found, by name ("D50"), with their folder.
std::map<std::string, std::string> find_databases() {
  std::vector<std::string> dirs;
  // VELMORA_ASTAP_DATA replaces the default folders rather than adding to them.
  if (const char *d = std::getenv("VELMORA_ASTAP_DATA"); d && *d) dirs.push_back(d);
  else dirs = {"/usr/share/astap", "/usr/share/astap/data", "/opt/astap", "/usr/local/opt/astap"};
  std::map<std::string, std::string> out;
  for (const std::string &dir : dirs) {
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      // Database files are named like d50_0101.1476: a letter, two digits and an underscore.
      const char *n = e->d_name;
      if (std::strlen(n) < 6 || !std::isalpha(uint8_t(n[0])) || !std::isdigit(uint8_t(n[1])) ||
          !std::isdigit(uint8_t(n[2])) || n[3] != '_')
        continue;
      // The id is the first three characters upper-cased, so d50_0101.1476 gives D50. emplace
      // keeps the first folder in which an id was found, in the order of dirs.
      std::string id(n, 3);
      std::transform(id.begin(), id.end(), id.begin(), [](char c) { return char(std::toupper(uint8_t(c))); });
      out.emplace(id, dir);
    }
    closedir(d);
  }
  return out;
}

// Wall-clock seconds since t0, as a fraction.
double elapsed(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

class AstapAgent : public PlateSolverAgent {
public:
  AstapAgent() : PlateSolverAgent("ASTAP Agent", "indigo_agent_astap") {
    program_ = find_program();
    databases_ = find_databases();
    const char *g = "Index files";
    // Every known database gets an item here, on only when installed; items of absent ones carry a
    // not-installed label.
    index_ = add_switch("AGENT_ASTAP_INDEX", g, "ASTAP star databases", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE, {}, true);
    index_ = resize(index_, int(std::size(kDatabases)));
    for (size_t i = 0; i < std::size(kDatabases); ++i) {
      const bool here = databases_.count(kDatabases[i]) > 0;
      std::string label = std::string(kDatabases[i]) + (here ? "" : ", not installed");
      indigo_init_switch_item(index_->items + i, kDatabases[i], label.c_str(), here);
    }
    use_ = add_switch("AGENT_PLATESOLVER_USE_INDEX", "Plate solver", "Star database to use", INDIGO_RW_PERM,
                      INDIGO_ONE_OF_MANY_RULE, {}, true);
    // The use list holds only installed databases, in the map's sorted order, with the first one
    // on; with none installed it has no items.
    use_ = resize(use_, int(databases_.size()));
    int i = 0;
    for (const auto &[id, dir] : databases_) {
      indigo_init_switch_item(use_->items + i, id.c_str(), id.c_str(), i == 0);
      ++i;
    }
  }
  ~AstapAgent() override { detach(); }

protected:
  // An empty string means the agent can solve; otherwise the text says why not, checking the
  // program first, then the databases.
  std::string unavailable() const override {
    if (program_.empty())
      return "The astap program is not installed, so the ASTAP Agent solves nothing: install astap with one of its "
             "star databases, or use the Astrometry Agent";
    if (databases_.empty())
      return "astap has no star database installed (looked in /usr/share/astap and /opt/astap), so the ASTAP Agent "
             "solves nothing: install one of its databases (D50, H18, V50 \xE2\x80\xA6) or use the Astrometry Agent";
    return {};
  }

  bool on_solver_change(indigo_client *, Request req) override {
    if (is(req, use_)) {
      accept_switches(use_, req);
      update(use_, INDIGO_OK_STATE);
      return true;
    }
    if (!is(req, index_)) return false;
    std::string missing;
    // Requests to switch on an absent database are refused and collected for the alert. Items
    // naming installed databases take the requested value, and all other items are ignored.
    for (int i = 0; i < req->count; ++i) {
      const indigo_item &it = req->items[i];
      if (it.sw.value && !databases_.count(it.name)) {
        missing += (missing.empty() ? "" : ", ") + std::string(it.name);
        continue;
      }
      if (databases_.count(it.name)) set_switch(index_, it.name, it.sw.value);
    }
    if (missing.empty()) update(index_, INDIGO_OK_STATE);
    else update(index_, INDIGO_ALERT_STATE, "Star databases not installed: %s (no package of this system provides them)", missing.c_str());
    return true;
  }

  solver::Result solve_bytes(const std::vector<uint8_t> &bytes, const std::string &format, const solver::Hints &hints,
                             const std::atomic<bool> *abort) override {
    const auto t0 = std::chrono::steady_clock::now();
    solver::Result r;
    auto fail = [&](solver::Outcome o, std::string why) {
      r.outcome = o;
      r.message = std::move(why);
      r.seconds = elapsed(t0);
      return r;
    };
    // Any input format is first decoded to a grey frame, so astap always receives the frame
    // re-encoded as FITS.
    solver::GreyFrame frame;
    std::string why;
    if (!solver::decode_grey(bytes.data(), bytes.size(), format, frame, why))
      return fail(solver::Outcome::BadImage, "Can't read the image: " + why);
    // astap reads FITS best: it gets one in a folder of its own.
    char tmpl[] = "/tmp/velmora-astap-XXXXXX";
    // mkdtemp replaces the X characters in place with a unique suffix, so tmpl then holds the new
    // folder's path.
    if (!mkdtemp(tmpl)) return fail(solver::Outcome::NotSolved, "Can't make a folder for astap");
    const fs::path dir = tmpl;
    // On every return path below, the folder and everything astap wrote into it are removed;
    // errors are ignored.
    struct Cleanup {
      fs::path d;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(d, ec);
      }
    } cleanup{dir};
    const fs::path image = dir / "frame.fits", out = dir / "frame";
    {
      auto fits = sim::encode_fits({frame.width, frame.height, 16, frame.pixels.data()}, {});
      std::ofstream f(image, std::ios::binary);
      f.write(reinterpret_cast<const char *>(fits.data()), std::streamsize(fits.size()));
      if (!f) return fail(solver::Outcome::NotSolved, "Can't write the frame for astap");
    }
    std::vector<std::string> args = {program_, "-f", image.string(), "-o", out.string(), "-wcs"};
    auto num = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%.8g", v);
      return std::string(b);
    };
    // With a search radius, the hint centre is passed as hours of RA and as south polar distance,
    // which is dec plus 90: dec -30 becomes -spd 60. Without a radius, the search covers the whole
    // sky.
    if (hints.radius_deg > 0) {
      args.insert(args.end(), {"-ra", num(hints.ra_hours), "-spd", num(hints.dec_deg + 90), "-r", num(hints.radius_deg)});
    } else {
      args.insert(args.end(), {"-r", "180"});
    }
    // Field height in degrees: 0.0005 degrees per pixel on a 4000-pixel-high image gives -fov 2.
    if (hints.scale_deg_px > 0) args.insert(args.end(), {"-fov", num(hints.scale_deg_px * frame.image_height())});
    // Downsampling is clamped to zero or more.
    args.insert(args.end(), {"-z", std::to_string(std::max(0, hints.downsample))});
    if (hints.depth > 0) args.insert(args.end(), {"-s", std::to_string(hints.depth)});
    std::string db_dir;
    // Each switched-on, installed use item adds -D; the folder passed with -d is that of the last
    // one added.
    for (int i = 0; i < use_->count; ++i)
      if (on(use_, use_->items[i].name) && databases_.count(use_->items[i].name)) {
        args.insert(args.end(), {"-D", use_->items[i].name});
        db_dir = databases_[use_->items[i].name];
      }
    if (!db_dir.empty()) args.insert(args.end(), {"-d", db_dir});

    std::vector<char *> argv;
    // argv points into the strings of args, which outlive the spawn; the list ends with a null
    // pointer as exec requires.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, astap's standard output and error go to /dev/null.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail(solver::Outcome::NotSolved, "Can't start astap: " + std::string(std::strerror(rc)));
    // The limit is compared with steady-clock seconds since this call began, decoding and writing
    // included; it is 180 s when the hint gives none.
    const double limit = hints.cpu_limit_s > 0 ? hints.cpu_limit_s : 180;
    int status = 0;
    bool killed_abort = false, killed_time = false;
    // The child is polled every 10 ms without blocking, and SIGKILL is sent at most once. After a
    // kill the loop goes on until waitpid reaps the child or fails.
    for (;;) {
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0) break;
      if (!killed_abort && !killed_time) {
        if (abort && abort->load()) killed_abort = true;
        else if (elapsed(t0) > limit) killed_time = true;
        if (killed_abort || killed_time) kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (killed_abort) return fail(solver::Outcome::Aborted, "Solving aborted");
    if (killed_time) return fail(solver::Outcome::TimedOut, "No solution within the CPU limit");

    std::map<std::string, std::string> ini;
    // astap writes its result beside the -o path as frame.ini; with no such file, there is nothing
    // to read.
    std::ifstream in(out.string() + ".ini");
    if (!in) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return fail(solver::Outcome::NotSolved, "astap gave no result (exit code " + std::to_string(code) +
                                                  "); it needs an X display (DISPLAY) and one of its star databases");
    }
    // Each line is split at its first '=', and trailing carriage returns and spaces are cut from
    // the value; lines without '=' are skipped.
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      ini[line.substr(0, eq)] = v;
    }
    // Anything but PLTSOLVD=T fails. Exit codes 2, 32 and 33 pick specific outcomes; otherwise the
    // message is ERROR, else WARNING, else a fixed text.
    if (ini["PLTSOLVD"] != "T") {
      std::string msg = !ini["ERROR"].empty() ? ini["ERROR"] : !ini["WARNING"].empty() ? ini["WARNING"] : "No solution found";
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == 2) return fail(solver::Outcome::TooFewStars, "astap: not enough stars");
      if (code == 32 || code == 33) return fail(solver::Outcome::NoIndex, "astap: no usable star database");
      return fail(solver::Outcome::NotSolved, "astap: " + msg);
    }
    // A missing key reads as an empty string and converts to 0. CRPIX values are then shifted to
    // zero-based pixels: 3000.5 becomes 2999.5.
    auto get = [&](const char *k) { return std::strtod(ini[k].c_str(), nullptr); };
    // FITS counts pixels from 1.
    const double crval[2] = {get("CRVAL1"), get("CRVAL2")}, crpix[2] = {get("CRPIX1") - 1, get("CRPIX2") - 1};
    const double cd[2][2] = {{get("CD1_1"), get("CD1_2")}, {get("CD2_1"), get("CD2_2")}};
    // The reference sky point, reference pixel and CD matrix become the result's WCS for the
    // frame's image size.
    r.wcs = solver::wcs_from_tan(crval, crpix, cd, frame.image_width(), frame.image_height());
    r.outcome = solver::Outcome::Solved;
    r.seconds = elapsed(t0);
    return r;
  }

private:
  // Path of the astap executable; empty when none was found.
  std::string program_;
  // Installed database ids, each mapped to the folder holding its files.
  std::map<std::string, std::string> databases_;
  // The constructor reassigns these through resize, so only these fields hold the current
  // properties.
  indigo_property *index_ = nullptr, *use_ = nullptr;
};

}  // namespace velmora::agent

VELMORA_DRIVER_ENTRY(indigo_agent_astap, "ASTAP Agent", velmora::device::make_devices<velmora::agent::AstapAgent>)
