/*
 * Finds stars in a grey frame and matches them against astrometry.net index files to get a TAN
 * world coordinate solution. solve_image decodes the bytes and hands the frame to solve_frame,
 * which detects stars on a binned copy and, if too few turn up, on a smoothed full frame, then
 * calls solve_stars. solve_stars picks index files whose quad scale and, with a position hint, sky
 * area fit the field, configures a library solver and runs it while a watchdog thread sets
 * quit_now on abort or time-out. A process-wide Catalogue finds and loads index files once, and
 * solve_mutex lets one solve run at a time.
 */
#include "indigo/solver/plate_solver.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <astrometry/index.h>
#include <astrometry/log.h>
#include <astrometry/solver.h>
#include <astrometry/starxy.h>
}

#include "indigo/indigo_raw_utils.h"

namespace velmora::solver {

namespace {

constexpr double kDeg = M_PI / 180;
constexpr int kMaxStars = 300;   // brightest field stars handed to the solver by default
constexpr int kMinStars = 6;
constexpr size_t kWellSampled = 40;  // fewer stars than this in a binned frame: look again unbinned
// Smoothing makes noise peaks light their neighbours too: there a star must stand out more (sigmas).
constexpr double kSmoothedSignificance = 6;

// Quad sizes of the index families, arcminutes: family NN spans [kQuad[NN], kQuad[NN + 1]].
constexpr double kQuad[] = {2, 2.8, 4, 5.6, 8, 11, 16, 22, 30, 42, 60, 85, 120, 170, 240, 340, 480, 680, 1000, 1400, 2000};

// 4110 to 4119 share one package and lower ids get their own two-digit name, e.g. 4107 gives
// astrometry-data-tycho2-07; ids outside the 41 series give an empty string.
std::string debian_package(int id) {
  const int nn = id % 100;
  if (id / 100 != 41) return {};
  if (nn >= 10) return "astrometry-data-tycho2-10-19";
  return "astrometry-data-tycho2-0" + std::to_string(nn);
}

// Every index file found, by id; loaded on first use and kept for the life of the process.
class Catalogue {
public:
  static Catalogue &shared() {
    static Catalogue *c = new Catalogue;  // never destroyed: solves may run while the process exits
    return *c;
  }

  // Loads every scanned file on the first call; later calls return the same map.
  std::map<int, std::vector<index_t *>> &loaded() {
    std::lock_guard g(mutex_);
    if (!loaded_) load();
    return indexes_;
  }
  // Returns a copy, so callers can hold it after the lock is released.
  std::map<int, std::vector<std::string>> files() {
    std::lock_guard g(mutex_);
    if (!scanned_) scan();
    return files_;
  }
  int count() {
    auto &l = loaded();
    int n = 0;
    for (auto &[id, v] : l) n += int(v.size());
    return n;
  }

private:
  // The library's logging is turned off before any index is read.
  Catalogue() { log_init(LOG_NONE); }

  // Only files named index-*.fits are kept, grouped by the index id in their metadata, so one id
  // can gather several files; a file whose metadata cannot be read is skipped.
  void scan() {
    scanned_ = true;
    for (const std::string &dir : index_directories()) {
      DIR *d = opendir(dir.c_str());
      if (!d) continue;
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 6 || n.compare(n.size() - 5, 5, ".fits") != 0 || n.rfind("index-", 0) != 0) continue;
        const std::string path = dir + "/" + n;
        index_t meta{};
        if (index_get_meta(path.c_str(), &meta) != 0) continue;
        files_[meta.indexid].push_back(path);
      }
      closedir(d);
    }
  }

  // loaded_ is set before loading, so files that fail to load are left out and not retried.
  void load() {
    if (!scanned_) scan();
    loaded_ = true;
    for (auto &[id, paths] : files_)
      for (const std::string &p : paths)
        if (index_t *ix = index_load(p.c_str(), 0, nullptr)) indexes_[id].push_back(ix);
  }

  std::mutex mutex_;
  bool scanned_ = false, loaded_ = false;
  std::map<int, std::vector<std::string>> files_;
  std::map<int, std::vector<index_t *>> indexes_;
};

// One solve at a time per process: the library's shared index structures are not ours to race on.
std::timed_mutex solve_mutex;

// A 3x3 binomial blur (1 2 1) in place: undersampled stars light their neighbours afterwards.
void smooth(GreyFrame &f) {
  // Sums 1 2 1 across each row in 32 bits, then 1 2 1 down, dividing by 16 with rounding; a
  // missing edge neighbour is replaced by the edge pixel, hence 3 × p[0] + p[1]. A lone 1600 on
  // zero becomes 400 in the centre, 200 beside it and 100 at the corners.
  const int w = f.width, h = f.height;
  if (w < 3 || h < 3) return;
  std::vector<uint32_t> rows(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint16_t *p = f.pixels.data() + size_t(y) * w;
    uint32_t *o = rows.data() + size_t(y) * w;
    o[0] = 3u * p[0] + p[1];
    for (int x = 1; x < w - 1; ++x) o[x] = p[x - 1] + 2u * p[x] + p[x + 1];
    o[w - 1] = p[w - 2] + 3u * p[w - 1];
  }
  for (int y = 0; y < h; ++y) {
    const uint32_t *a = rows.data() + size_t(y > 0 ? y - 1 : 0) * w, *b = rows.data() + size_t(y) * w,
                   *c = rows.data() + size_t(y < h - 1 ? y + 1 : h - 1) * w;
    uint16_t *o = f.pixels.data() + size_t(y) * w;
    for (int x = 0; x < w; ++x) o[x] = uint16_t((a[x] + 2 * b[x] + c[x] + 8) / 16);
  }
}

// Noise of a frame's background: the median absolute deviation of a sample, as a sigma.
double noise_of(const GreyFrame &f) {
  // Every seventh pixel is sampled; the median absolute deviation times 1.4826 estimates a
  // Gaussian sigma, floored at 0.5 so a flat frame still gives a positive threshold. Median 1000
  // with MAD 10 gives about 14.8.
  std::vector<uint16_t> v;
  v.reserve(f.pixels.size() / 7 + 1);
  for (size_t i = 0; i < f.pixels.size(); i += 7) v.push_back(f.pixels[i]);
  if (v.empty()) return 0;
  auto mid = v.begin() + long(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  const int median = *mid;
  for (auto &x : v) x = uint16_t(std::abs(int(x) - median));
  std::nth_element(v.begin(), mid, v.end());
  return std::max(1.4826 * *mid, 0.5);
}

double elapsed(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Accepts every match the library offers through record_match_callback.
anbool accept_match(MatchObj *, void *) { return TRUE; }

void drop_log(void *, enum log_level, const char *, int, const char *, const char *, va_list) {}

// The library prints every accepted match at any log level: its log goes nowhere.
void quiet_library() {
  log_init(LOG_NONE);
  log_to(nullptr);
  log_use_function(drop_log, nullptr);
}

}  // namespace

// VELMORA_ASTROMETRY_DIR may list several directories separated by colons; empty entries, as in
// "a::b" or after a trailing colon, are skipped.
std::vector<std::string> index_directories() {
  std::vector<std::string> dirs;
  if (const char *env = std::getenv("VELMORA_ASTROMETRY_DIR"); env && *env) {
    std::string s = env;
    size_t p = 0;
    while (p <= s.size()) {
      size_t q = s.find(':', p);
      if (q == std::string::npos) q = s.size();
      if (q > p) dirs.push_back(s.substr(p, q - p));
      p = q + 1;
    }
  } else {
    dirs.push_back("/usr/share/astrometry");
  }
  return dirs;
}

// Lists families 4107 to 4119 and 4200 to 4219, each with its quad range from kQuad, whether a
// file with that id was found, and its package name, empty for the 42 series.
std::vector<IndexFamily> index_families() {
  const auto files = Catalogue::shared().files();
  std::vector<IndexFamily> out;
  for (int series : {41, 42})
    for (int nn = series == 41 ? 7 : 0; nn <= 19; ++nn) {
      const int id = series * 100 + nn;
      out.push_back({id, kQuad[nn], kQuad[nn + 1], files.count(id) > 0, debian_package(id)});
    }
  return out;
}

// Forces the catalogue to load now and returns how many index files loaded.
int preload_indexes() { return Catalogue::shared().count(); }

// The CD matrix turns the pixel offset from crpix into standard coordinates in degrees, which the
// inverse gnomonic projection takes to RA and Dec about crval; RA is wrapped into 0..360 degrees
// and returned in hours.
void Wcs::pixel_to_sky(double x, double y, double &ra_h, double &dec) const {
  const double xi = (cd[0][0] * (x - crpix[0]) + cd[0][1] * (y - crpix[1])) * kDeg;
  const double eta = (cd[1][0] * (x - crpix[0]) + cd[1][1] * (y - crpix[1])) * kDeg;
  const double a0 = crval[0] * kDeg, d0 = crval[1] * kDeg;
  const double den = std::cos(d0) - eta * std::sin(d0);
  double a = a0 + std::atan2(xi, den);
  dec = std::atan2(std::sin(d0) + eta * std::cos(d0), std::hypot(xi, den)) / kDeg;
  a = std::fmod(a / kDeg + 360, 360);
  ra_h = a / 15;
}

bool Wcs::sky_to_pixel(double ra_h, double dec, double &x, double &y) const {
  const double a = ra_h * 15 * kDeg, d = dec * kDeg, a0 = crval[0] * kDeg, d0 = crval[1] * kDeg;
  const double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(a - a0);
  // Points 90 degrees or more from the tangent point have no projection.
  if (cosc <= 0) return false;
  const double xi = std::cos(d) * std::sin(a - a0) / cosc / kDeg;
  const double eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(a - a0)) / cosc / kDeg;
  const double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
  // A CD matrix with zero determinant cannot be inverted; otherwise its inverse maps xi and eta
  // back to pixels.
  if (det == 0) return false;
  x = crpix[0] + (cd[1][1] * xi - cd[0][1] * eta) / det;
  y = crpix[1] + (-cd[1][0] * xi + cd[0][0] * eta) / det;
  return true;
}

// The centre is taken at pixel ((w − 1) / 2, (h − 1) / 2); the library's tan_t gives the scale in
// arcseconds, converted to degrees. parity is 1 for a negative CD determinant and -1 otherwise,
// and both field sizes use the one scale.
Wcs wcs_from_tan(const double crval[2], const double crpix[2], const double cd[2][2], int w, int h) {
  tan_t t{};
  Wcs c;
  c.image_width = w, c.image_height = h;
  for (int i = 0; i < 2; ++i) {
    c.crval[i] = t.crval[i] = crval[i];
    c.crpix[i] = t.crpix[i] = crpix[i];
    for (int j = 0; j < 2; ++j) c.cd[i][j] = t.cd[i][j] = cd[i][j];
  }
  t.imagew = w, t.imageh = h;
  c.pixel_to_sky((w - 1) / 2.0, (h - 1) / 2.0, c.ra_hours, c.dec_deg);
  c.scale_deg_px = tan_pixel_scale(&t) / 3600;
  c.angle_deg = tan_get_orientation(&t);
  c.parity = tan_det_cd(&t) < 0 ? 1 : -1;
  c.width_deg = c.scale_deg_px * w;
  c.height_deg = c.scale_deg_px * h;
  return c;
}

// Detections with a peak below min_peak are dropped, and positions are mapped back through cell as
// (x + 0.5) × cell − 0.5, so x 10 with cell 2 becomes 20.5.
std::vector<FieldStar> find_field_stars(const GreyFrame &f, int max_stars, double min_peak) {
  std::vector<FieldStar> out;
  if (f.width < 16 || f.height < 16 || max_stars <= 0) return out;
  std::vector<indigo_star_detection> found(static_cast<size_t>(max_stars));
  int n = 0;
  if (indigo_find_stars(INDIGO_RAW_MONO16, f.pixels.data(), f.width, f.height, max_stars, found.data(), &n) != INDIGO_OK)
    return out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i)
    if (found[size_t(i)].peak >= min_peak)
      out.push_back({(found[size_t(i)].x + 0.5) * f.cell - 0.5, (found[size_t(i)].y + 0.5) * f.cell - 0.5, found[size_t(i)].flux});
  return out;
}

Result solve_stars(const std::vector<FieldStar> &stars, int w, int h, const Hints &hints, const std::atomic<bool> *abort) {
  const auto t0 = std::chrono::steady_clock::now();
  Result r;
  r.stars = int(stars.size());
  auto done = [&](Outcome o, std::string why) {
    r.outcome = o;
    r.message = std::move(why);
    r.seconds = elapsed(t0);
    return r;
  };
  if (int(stars.size()) < kMinStars)
    return done(Outcome::TooFewStars, "Only " + std::to_string(stars.size()) + " stars found: too few to solve");

  // Without a CPU limit hint a solve may take 180 s; waiting for the mutex counts against the same
  // limit.
  const double limit = hints.cpu_limit_s > 0 ? hints.cpu_limit_s : 180;
  // Wait for another solve to end, still honouring the abort and the time limit.
  std::unique_lock lock(solve_mutex, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (abort && abort->load()) return done(Outcome::Aborted, "Solving aborted");
    if (elapsed(t0) > limit) return done(Outcome::TimedOut, "Solving took longer than the CPU limit");
  }

  auto &all = Catalogue::shared().loaded();
  const double diag = std::hypot(double(w), double(h));
  // A scale hint narrows the range to ±10 %, e.g. 2″/px gives 1.8 to 2.2.
  double lo = 0.5, hi = 300;  // arcseconds per pixel when the scale is unknown
  if (hints.scale_deg_px > 0) lo = hints.scale_deg_px * 3600 * 0.9, hi = hints.scale_deg_px * 3600 * 1.1;
  // Quads span a tenth of the short side at the lowest scale up to the full diagonal at the
  // highest: 3000×2000 at 1.8 to 2.2″/px gives 6 to about 132 arcmin, multiplied by 60 into
  // arcseconds below.
  const double quad_lo = 0.1 * std::min(w, h) * lo / 60, quad_hi = diag * hi / 60;  // arcminutes
  std::vector<index_t *> use;
  for (auto &[id, files] : all) {
    if (!hints.indexes.empty() && std::find(hints.indexes.begin(), hints.indexes.end(), id) == hints.indexes.end())
      continue;
    for (index_t *ix : files) {
      if (!index_overlaps_scale_range(ix, quad_lo * 60, quad_hi * 60)) continue;
      // With a position hint an index must reach the hint circle widened by the field diagonal, in
      // degrees.
      if (hints.radius_deg > 0 && !index_is_within_range(ix, hints.ra_hours * 15, hints.dec_deg, hints.radius_deg + diag * hi / 3600))
        continue;
      use.push_back(ix);
    }
  }
  if (use.empty())
    return done(Outcome::NoIndex, all.empty() ? "No astrometry index files are installed"
                                              : "No installed index matches this field's size; install smaller or larger index files");

  quiet_library();
  solver_t *s = solver_new();
  for (index_t *ix : use) solver_add_index(s, ix);
  // The first depth stars (capped at 1000), or 300 by default, go to the solver.
  const int n = std::min<int>(int(stars.size()), hints.depth > 0 ? std::min(hints.depth, 1000) : kMaxStars);
  starxy_t *xy = starxy_new(n, TRUE, FALSE);
  for (int i = 0; i < n; ++i) {
    starxy_set_x(xy, i, stars[size_t(i)].x);
    starxy_set_y(xy, i, stars[size_t(i)].y);
    starxy_set_flux(xy, i, stars[size_t(i)].flux);
  }
  solver_set_field(s, xy);
  solver_set_field_bounds(s, 0, w, 0, h);
  s->funits_lower = lo;
  s->funits_upper = hi;
  solver_set_quad_size_fraction(s, 0.1, 1.0);
  // These set the log-odds levels the solver uses to keep, tune, print, stop and bail, e.g.
  // log(1e9) is about 20.7.
  solver_set_keep_logodds(s, std::log(1e9));
  s->logratio_totune = std::log(1e6);
  s->logratio_toprint = std::log(1e9);
  s->logratio_stoplooking = std::log(1e9);
  s->logratio_bail_threshold = std::log(1e-100);
  s->record_match_callback = accept_match;
  s->distance_from_quad_bonus = TRUE;
  s->verify_pix = 1.0;
  s->distractor_ratio = 0.25;
  s->codetol = 0.01;
  s->do_tweak = TRUE;
  s->tweak_aborder = 1;
  s->tweak_abporder = 1;
  // The reference pixel is pinned to the image centre, the same point wcs_from_tan reports.
  s->set_crpix = TRUE;
  s->set_crpix_center = TRUE;
  s->crpix[0] = (w - 1) / 2.0;
  s->crpix[1] = (h - 1) / 2.0;
  // A parity hint of 1 selects normal, -1 flipped, and 0 tries both.
  solver_set_parity(s, hints.parity > 0 ? PARITY_NORMAL : hints.parity < 0 ? PARITY_FLIP : PARITY_BOTH);
  if (hints.radius_deg > 0) solver_set_radec(s, hints.ra_hours * 15, hints.dec_deg, hints.radius_deg);

  // The library polls quit_now in its inner loops; a watchdog sets it on abort or time-out.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false, timed_out = false, aborted = false;
  // The watchdog checks every 10 ms or wakes when notified; finished, aborted and timed_out are
  // shared with this thread under m.
  std::thread dog([&] {
    std::unique_lock l(m);
    while (!finished) {
      if (abort && abort->load()) aborted = true;
      else if (elapsed(t0) > limit) timed_out = true;
      if (aborted || timed_out) {
        __atomic_store_n(&s->quit_now, anbool(TRUE), __ATOMIC_RELAXED);
        break;
      }
      cv.wait_for(l, std::chrono::milliseconds(10));
    }
  });
  // Blocks this thread until the library returns.
  solver_run(s);
  {
    // finished is set under m and the watchdog notified so it leaves at once; joining it before
    // reading aborted and timed_out leaves both settled.
    std::lock_guard l(m);
    finished = true;
  }
  cv.notify_all();
  dog.join();

  if (solver_did_solve(s)) {
    const MatchObj *mo = solver_get_best_match(s);
    const tan_t &t = mo->wcstan;
    r.wcs = wcs_from_tan(t.crval, t.crpix, t.cd, w, h);
    r.wcs.index = mo->indexid;
    r.outcome = Outcome::Solved;
  }
  // The solver is freed and solve_mutex released before the result is finished.
  solver_cleanup_field(s);
  solver_clear_indexes(s);
  solver_free(s);
  lock.unlock();
  // A solution is reported even if the watchdog fired; otherwise abort takes precedence over
  // time-out.
  if (r.outcome == Outcome::Solved) return done(Outcome::Solved, {});
  if (aborted) return done(Outcome::Aborted, "Solving aborted");
  if (timed_out) return done(Outcome::TimedOut, "No solution within the CPU limit");
  return done(Outcome::NotSolved, "No solution found with " + std::to_string(r.stars) + " stars");
}

Result solve_frame(GreyFrame frame, const Hints &hints, const std::atomic<bool> *abort) {
  const auto t0 = std::chrono::steady_clock::now();
  const int w = frame.image_width(), h = frame.image_height();
  const int want = hints.depth > 0 ? std::min(hints.depth, 1000) : kMaxStars;
  std::vector<FieldStar> stars;
  // With downsample 1 no binned search runs and the smoothed full frame is searched directly.
  if (hints.downsample > 1) {
    stars = find_field_stars(binned(frame, hints.downsample), want);
  }
  // Binning sharp stars below a pixel hides them from the finder: then the full frame is used,
  // smoothed, as the finder takes a star that lights fewer than most of its neighbours for a hot
  // pixel, and such stars are the brightest ones here.
  if (stars.size() < kWellSampled) {
    smooth(frame);
    // The threshold is six background sigmas, e.g. sigma 14.8 asks for a peak of about 89.
    stars = find_field_stars(frame, want, kSmoothedSignificance * noise_of(frame));
  }
  Result r = solve_stars(stars, w, h, hints, abort);
  // seconds covers star finding as well as the solve.
  r.seconds = elapsed(t0);
  return r;
}

Result solve_image(const uint8_t *bytes, size_t size, const std::string &format, const Hints &hints,
                   const std::atomic<bool> *abort) {
  const auto t0 = std::chrono::steady_clock::now();
  GreyFrame f;
  std::string why;
  // A decode failure returns at once, with the decoder's reason behind a fixed prefix.
  if (!decode_grey(bytes, size, format, f, why)) {
    Result r;
    r.outcome = Outcome::BadImage;
    r.message = "Can't read the image: " + why;
    return r;
  }
  Result r = solve_frame(std::move(f), hints, abort);
  // seconds covers decoding as well.
  r.seconds = elapsed(t0);
  return r;
}

}  // namespace velmora::solver
