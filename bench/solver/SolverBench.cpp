// Plate solving at full scale, in one run on one 24 MP simulated frame (6000 x 4000, 1.2"/px,
// 2.0 x 1.3 degrees): our hinted solve from the image bytes to the WCS, against astrometry.net's
// solve-field with the same hints on the same FITS file; then blind solves. Prints medians and
// the ratio. The index files are loaded before timing, as the agent keeps them loaded.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "indigo/sim/image_writers.h"
#include "indigo/sim/sky_renderer.h"
#include "indigo/solver/plate_solver.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Steady-clock seconds; only differences are used.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU seconds of this process's threads: the machine is shared, so wall time alone says little.
double cpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Takes the upper middle for an even count (1, 2, 3, 4 gives 3); empty gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Spherical law of cosines, with RA turned from hours into degrees by ×15. The clamp stops
// rounding just past ±1 from making acos return NaN for nearly equal points. The result is in
// arcseconds.
double separation_arcsec(double ra1_h, double dec1, double ra2_h, double dec2) {
  const double k = M_PI / 180, a1 = ra1_h * 15 * k, a2 = ra2_h * 15 * k, d1 = dec1 * k, d2 = dec2 * k;
  return std::acos(std::clamp(std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2), -1.0, 1.0)) / k * 3600;
}

// Runs a program and waits; true when it exited with 0.
bool run(const std::vector<std::string> &args) {
  // Flushed before fork because freopen in the child flushes its copy of stdout, which would print
  // pending text a second time.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    // execvp searches PATH; a program that cannot be started makes the child exit with 127,
    // reported as false.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // True only for a normal exit with status 0; a signal or any other status gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  const int runs = 5;
  const double ra = 5.5881, dec = -5.3911;  // Orion's sword
  sim::RenderParams p;
  p.width = p.sensor_width = 6000;
  p.height = p.sensor_height = 4000;
  p.pixel_size_um = 3.76;
  p.focal_length_mm = 650;
  p.aperture_mm = 100;
  p.ra_hours = ra, p.dec_deg = dec, p.angle_deg = 20;
  p.exposure_s = 5;
  p.mag_limit = 14;
  // Pixel size over focal length, both in metres, is radians per pixel: 3.76e-6 / 0.65 ≈ 5.78e-6
  // rad, about 3.31e-4 deg or 1.19"/px. So 6000 x 4000 pixels span about 1.99 x 1.33 degrees.
  const double scale = p.pixel_size_um / (p.focal_length_mm * 1000) / M_PI * 180;  // deg/px
  auto cat = sim::StarCatalog::load(std::string(VELMORA_SOURCE_DIR) + "/resources/sky/stars_v105.txt.gz");
  std::vector<uint16_t> px;
  sim::SkyRenderer(cat).render(p, px);
  const auto fits = sim::encode_fits({p.width, p.height, 16, px.data()}, {});
  const fs::path dir = fs::temp_directory_path() / ("velmora_solver_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "frame.fits";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(fits.data()), std::streamsize(fits.size()));
  std::printf("frame: %d x %d, %.3f\"/px, %.2f x %.2f deg, FITS %.1f MB\n", p.width, p.height, scale * 3600,
              scale * p.width, scale * p.height, fits.size() / 1e6);

  // Index loading is timed on its own so the solves below exclude it.
  double t0 = now();
  const int files = solver::preload_indexes();
  std::printf("index files loaded: %d in %.2f s\n", files, now() - t0);

  // Hints as a mount gives them: a little off, the scale from the focal length.
  solver::Hints h;
  // RA is off by 0.02 h (0.3 degrees of RA) and Dec by 0.3 degrees, both well inside the 2 degree
  // search radius.
  h.ra_hours = ra + 0.02, h.dec_deg = dec - 0.3, h.radius_deg = 2, h.scale_deg_px = scale, h.downsample = 2, h.cpu_limit_s = 60;
  std::vector<double> ours, ours_cpu;
  for (int i = 0; i < runs; ++i) {
    t0 = now();
    const double c0 = cpu();
    auto r = solver::solve_image(fits.data(), fits.size(), ".fits", h);
    ours.push_back(now() - t0);
    ours_cpu.push_back(cpu() - c0);
    if (!r.solved()) std::printf("  our solve %d failed: %s\n", i, r.message.c_str());
    else if (i == 0)
      std::printf("  ours: centre off by %.2f\", scale %.4f\"/px, %d stars, index %d\n",
                  separation_arcsec(r.wcs.ra_hours, r.wcs.dec_deg, ra, dec), r.wcs.scale_deg_px * 3600, r.stars, r.wcs.index);
  }

  std::vector<double> theirs, theirs_cpu;
  char b[6][32];
  // solve-field gets a scale range of ±10 % around ours, about 1.07 to 1.31"/px, and the RA in
  // degrees rather than hours.
  std::snprintf(b[0], 32, "%.6f", scale * 3600 * 0.9);
  std::snprintf(b[1], 32, "%.6f", scale * 3600 * 1.1);
  std::snprintf(b[2], 32, "%.6f", h.ra_hours * 15);
  std::snprintf(b[3], 32, "%.6f", h.dec_deg);
  std::snprintf(b[4], 32, "%.6f", h.radius_deg);
  for (int i = 0; i < 3; ++i) {
    const fs::path out = dir / ("sf" + std::to_string(i));
    fs::create_directories(out);
    t0 = now();
    rusage before{}, after{};
    // RUSAGE_CHILDREN counts only children that have ended and been waited for. run waits for
    // solve-field, so the difference across the call is its CPU time.
    getrusage(RUSAGE_CHILDREN, &before);
    run({"solve-field", "--no-plots", "--overwrite", "--temp-dir", out.string(), "--dir", out.string(), "--new-fits", "none",
         "--index-xyls", "none", "--axy", "none", "--match", "none", "--rdls", "none", "--corr", "none", "--solved", "none",
         "--wcs", (out / "x.wcs").string(), "--scale-units", "arcsecperpix", "--scale-low", b[0], "--scale-high", b[1],
         "--ra", b[2], "--dec", b[3], "--radius", b[4], "--downsample", "2", "--cpulimit", "60", file.string()});
    theirs.push_back(now() - t0);
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    theirs_cpu.push_back(secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime));
    // A WCS file written for the run counts as a solve.
    if (!fs::exists(out / "x.wcs")) std::printf("  solve-field run %d did not solve\n", i);
  }

  // Blind: the same frame, and a 2 x 1.5 degree field (3.6"/px) as a small camera sees it.
  solver::Hints blind;
  // No hint besides the CPU limit is set here.
  blind.cpu_limit_s = 60;
  std::vector<double> blind_big, blind_small;
  sim::RenderParams q = p;
  q.width = q.sensor_width = 2000;
  q.height = q.sensor_height = 1500;
  // 5.2 µm at 300 mm is about 3.58"/px, so 2000 x 1500 pixels span about 1.99 x 1.49 degrees.
  q.pixel_size_um = 5.2;
  q.focal_length_mm = 300;
  q.ra_hours = 20.69, q.dec_deg = 45.28, q.angle_deg = 12, q.exposure_s = 2, q.mag_limit = 12;
  std::vector<uint16_t> qpx;
  sim::SkyRenderer(cat).render(q, qpx);
  const auto small = sim::encode_fits({q.width, q.height, 16, qpx.data()}, {});
  // Each round solves both frames; the 24 MP one uses the same bytes as the hinted runs.
  for (int i = 0; i < 3; ++i) {
    t0 = now();
    auto r = solver::solve_image(fits.data(), fits.size(), ".fits", blind);
    blind_big.push_back(now() - t0);
    if (!r.solved()) std::printf("  blind 24 MP solve failed: %s\n", r.message.c_str());
    t0 = now();
    r = solver::solve_image(small.data(), small.size(), ".fits", blind);
    blind_small.push_back(now() - t0);
    if (!r.solved()) std::printf("  blind 2 degree solve failed: %s\n", r.message.c_str());
  }

  const double mo = median(ours), mt = median(theirs);
  const double co = median(ours_cpu), ct = median(theirs_cpu);
  std::printf("hinted solve, image bytes to WCS (median of %d): %.3f s wall, %.3f s CPU\n", runs, mo, co);
  std::printf("solve-field, same hints, same FITS (median of 3): %.3f s wall, %.3f s CPU\n", mt, ct);
  // A ratio above 1 means solve-field took longer than ours.
  std::printf("ratio solve-field / ours: %.1f x wall, %.1f x CPU\n", mt / mo, ct / co);
  std::printf("blind solve, 24 MP frame (median of 3): %.3f s\n", median(blind_big));
  std::printf("blind solve, 2 x 1.5 degree field (median of 3): %.3f s\n", median(blind_small));
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(dir, ec);
  return 0;
}
