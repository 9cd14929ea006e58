#include "indigo/agent/guiding.h"

#include <algorithm>
#include <cmath>

namespace velmora::guiding {

namespace {

constexpr double kDeg = M_PI / 180;
// A whole-frame measurement whose light fell below this part of the reference's is not trusted.
constexpr double kMinLightFraction = 0.25;
// How far the whole-frame profiles are searched for a match, pixels.
constexpr int kMaxProfileShift = 60;
// The part of a frame inside an area (the whole frame for none), as its own frame; x0, y0 where
// it begins.
const uint16_t *crop(const uint16_t *pixels, int width, int height, const stars::Area &area, std::vector<uint16_t> &buffer,
                     int &w, int &h, int &x0, int &y0) {
  x0 = y0 = 0;
  w = width, h = height;
  if (area.empty()) return pixels;
  x0 = std::clamp(int(area.left), 0, width - 1);
  y0 = std::clamp(int(area.top), 0, height - 1);
  w = std::clamp(int(area.width), 1, width - x0);
  h = std::clamp(int(area.height), 1, height - y0);
  buffer.resize(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    std::copy_n(pixels + size_t(y0 + y) * size_t(width) + size_t(x0), size_t(w), buffer.data() + size_t(y) * size_t(w));
  return buffer.data();
}

}  // namespace

std::vector<indigo_star_detection> find_guide_stars(const uint16_t *pixels, int width, int height,
                                                    const stars::SelectionRules &rules, int max) {
  std::vector<indigo_star_detection> found(size_t(std::max(max, 1) * 3));
  int n = 0;
  if (indigo_find_stars(INDIGO_RAW_MONO16, pixels, width, height, int(found.size()), found.data(), &n) != INDIGO_OK) return {};
  stars::SelectionRules r = rules;
  r.count = max;
  return stars::choose_stars(found.data(), n, width, height, r);
}

bool DriftDetector::set_reference(const uint16_t *pixels, int width, int height, const Options &options,
                                  const std::vector<stars::Point> &chosen, std::string &why) {
  has_reference_ = false;
  options_ = options;
  width_ = width;
  height_ = height;
  reference_.clear();
  if (options.mode == Detection::Centroid || options.mode == Detection::Donuts) {
    // The whole frame, or the include area when one is set (one object of a star field).
    std::vector<uint16_t> part;
    int w, h, x0, y0;
    const uint16_t *px = crop(pixels, width, height, options.rules.include, part, w, h, x0, y0);
    if (!stars::frame_light(INDIGO_RAW_MONO16, px, w, h, options.rules.edge_clipping, light_) ||
        light_.snr < options.min_snr) {
      why = "No light to guide on in the frame";
      return false;
    }
    reference_.push_back({light_.centroid_x + x0, light_.centroid_y + y0});
  } else {
    const size_t wanted = size_t(std::max(1, options.rules.count));
    if (!chosen.empty()) {
      auto fixes = stars::follow_stars(INDIGO_RAW_MONO16, pixels, width, height, options.rules.radius, chosen,
                                       options.min_snr);
      for (const auto &f : fixes)
        if (f.found && reference_.size() < wanted) reference_.push_back({f.x, f.y});
      if (reference_.empty()) {
        why = "No star at the selection";
        return false;
      }
    }
    // Fewer chosen than wanted: the best others, away from those chosen.
    if (reference_.size() < wanted) {
      const double apart = 2.0 * std::max(1, options.rules.radius);
      for (const auto &s : find_guide_stars(pixels, width, height, options.rules, int(wanted) + int(reference_.size()))) {
        if (reference_.size() >= wanted) break;
        bool near = false;
        for (const auto &r : reference_) near |= std::hypot(s.x - r.x, s.y - r.y) < apart;
        if (!near) reference_.push_back({s.x, s.y});
      }
    }
    if (reference_.empty()) {
      why = "No suitable guide star found";
      return false;
    }
  }
  last_ = reference_;
  has_reference_ = true;
  return true;
}

Drift DriftDetector::measure(const uint16_t *pixels, int width, int height) {
  Drift d;
  if (!has_reference_ || width != width_ || height != height_) return d;
  if (options_.mode == Detection::Centroid || options_.mode == Detection::Donuts) {
    stars::FrameLight now;
    std::vector<uint16_t> part;
    int w, h, x0, y0;
    const uint16_t *px = crop(pixels, width, height, options_.rules.include, part, w, h, x0, y0);
    if (!stars::frame_light(INDIGO_RAW_MONO16, px, w, h, options_.rules.edge_clipping, now) ||
        now.snr < options_.min_snr || now.total < kMinLightFraction * light_.total)
      return d;
    d.snr = now.snr;
    if (options_.mode == Detection::Centroid) {
      d.dx = now.centroid_x - light_.centroid_x;
      d.dy = now.centroid_y - light_.centroid_y;
      d.found = true;
    } else {
      d.found = stars::profile_shift(light_, now, kMaxProfileShift, d.dx, d.dy);
    }
    return d;
  }
  const int radius = std::max(2, options_.rules.radius);
  auto fixes = stars::follow_stars(INDIGO_RAW_MONO16, pixels, width, height, radius, last_, options_.min_snr);
  // A star that moved further than its box since the last frame (or came back from behind a
  // cloud elsewhere) is looked for in a wider box.
  std::vector<stars::Point> missing;
  std::vector<size_t> where;
  for (size_t i = 0; i < fixes.size(); ++i)
    if (!fixes[i].found) missing.push_back(last_[i]), where.push_back(i);
  if (!missing.empty()) {
    auto again = stars::follow_stars(INDIGO_RAW_MONO16, pixels, width, height, 3 * radius, missing, options_.min_snr);
    for (size_t k = 0; k < again.size(); ++k) fixes[where[k]] = again[k];
  }
  const bool weighted = options_.mode == Detection::WeightedSelection;
  if (!stars::selection_drift(reference_, fixes, weighted, std::max(2.0, radius / 2.0), d.dx, d.dy)) return d;
  d.found = true;
  for (size_t i = 0; i < fixes.size(); ++i)
    if (fixes[i].found) {
      last_[i] = {fixes[i].x, fixes[i].y};
      d.snr = std::max(d.snr, fixes[i].snr);
    }
  return d;
}

// ---------------------------------------------------------------------------------------------

Calibration calibrate(const Leg &west, const Leg &north, double south_shortfall, int side_of_pier, double dec) {
  Calibration c;
  c.ra_angle = std::atan2(west.dy, west.dx) / kDeg;
  c.dec_angle = std::atan2(north.dy, north.dx) / kDeg;
  c.speed_ra = west.seconds > 0 ? std::hypot(west.dx, west.dy) / west.seconds : 0;
  c.speed_dec = north.seconds > 0 ? std::hypot(north.dx, north.dy) / north.seconds : 0;
  c.backlash = std::max(0.0, south_shortfall);
  c.side_of_pier = side_of_pier;
  c.dec = dec;
  c.valid = c.speed_ra > 0 && c.speed_dec > 0;
  return c;
}

Axes axes_for(const Calibration &c, const Pointing &now) {
  Axes a;
  a.ra_x = std::cos(c.ra_angle * kDeg);
  a.ra_y = std::sin(c.ra_angle * kDeg);
  a.dec_x = std::cos(c.dec_angle * kDeg);
  a.dec_y = std::sin(c.dec_angle * kDeg);
  if (c.side_of_pier != 0 && now.side_of_pier != 0 && c.side_of_pier != now.side_of_pier) {
    a.ra_x = -a.ra_x, a.ra_y = -a.ra_y;
    if (now.flip_reverses_dec) a.dec_x = -a.dec_x, a.dec_y = -a.dec_y;
  }
  a.speed_ra = c.speed_ra;
  a.speed_dec = c.speed_dec;
  if (std::isfinite(c.dec) && std::isfinite(now.dec)) {
    const double then = std::cos(c.dec * kDeg), here = std::cos(now.dec * kDeg);
    // Near the pole the ratio means nothing: keep the calibrated speed.
    if (then > 0.05 && here > 0.05) a.speed_ra = c.speed_ra * here / then;
  }
  return a;
}

void to_axes(const Axes &a, double dx, double dy, double &ra, double &dec) {
  // drift = ra * r + dec * d, solved for ra and dec (the axes need not be square to each other).
  const double det = a.ra_x * a.dec_y - a.ra_y * a.dec_x;
  if (std::fabs(det) < 0.2) {
    ra = dx * a.ra_x + dy * a.ra_y;
    dec = dx * a.dec_x + dy * a.dec_y;
    return;
  }
  ra = (dx * a.dec_y - dy * a.dec_x) / det;
  dec = (a.ra_x * dy - a.ra_y * dx) / det;
}

// ---------------------------------------------------------------------------------------------

void Controller::reset() {
  ra_.clear();
  dec_.clear();
  last_dec_ = 0;
}

Pulses Controller::step(const ControllerSettings &s, const Axes &axes, double backlash_px, double err_ra, double err_dec,
                        bool integrate) {
  const size_t stack = size_t(std::max(1, s.stack));
  auto push = [&](std::deque<double> &h, double v) {
    h.push_back(v);
    while (h.size() > stack) h.pop_front();
  };
  if (integrate) {
    push(ra_, err_ra);
    push(dec_, err_dec);
  }
  auto mean = [](const std::deque<double> &h) {
    double sum = 0;
    for (double v : h) sum += v;
    return h.empty() ? 0 : sum / double(h.size());
  };
  auto pulse = [&](double err, double aggressivity, double i_gain, const std::deque<double> &h, double speed) {
    if (std::fabs(err) < s.min_error || !(speed > 0)) return 0.0;
    double t = (aggressivity * err + i_gain * mean(h)) / speed;
    if (std::fabs(t) < s.min_pulse) return 0.0;
    return std::clamp(t, -s.max_pulse, s.max_pulse);
  };
  Pulses p;
  // An error in the west direction is taken back by an east pulse, one northwards by a south pulse.
  p.ra = pulse(err_ra, s.aggressivity_ra, s.i_gain_ra, ra_, axes.speed_ra);
  p.dec = pulse(err_dec, s.aggressivity_dec, s.i_gain_dec, dec_, axes.speed_dec);
  if (s.dec_mode == DecMode::None || (s.dec_mode == DecMode::North && p.dec > 0) ||
      (s.dec_mode == DecMode::South && p.dec < 0))
    p.dec = 0;
  if (p.dec != 0) {
    const int dir = p.dec > 0 ? 1 : -1;
    // Turning round, the gears first have to take up the play.
    if (s.dec_backlash && last_dec_ != 0 && dir != last_dec_ && axes.speed_dec > 0)
      p.dec += dir * backlash_px / axes.speed_dec;
    last_dec_ = dir;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------

stars::Point Ditherer::next(DitherStrategy s, double amount) {
  std::uniform_real_distribution<double> unit(-1, 1);
  if (amount <= 0) return {};
  if (s == DitherStrategy::Random) return {amount * unit(random_), amount * unit(random_)};
  // A square spiral of two rings around the start, half the amount apart: (1,0), (1,1), (0,1),
  // (-1,1), (-1,0), ... then the second ring, then round again.
  constexpr int kRings = 2;
  const int points = (2 * kRings + 1) * (2 * kRings + 1) - 1;
  int n = index_++ % points + 1;
  int x = 0, y = 0, ring = 1;
  for (;;) {
    const int side = 2 * ring, in_ring = 4 * side;
    if (n <= in_ring) {
      // Start at (ring, -ring + 1) and walk up, left, down, right.
      int k = n - 1;
      if (k < side) x = ring, y = -ring + 1 + k;
      else if ((k -= side) < side) x = ring - 1 - k, y = ring;
      else if ((k -= side) < side) x = -ring, y = ring - 1 - k;
      else k -= side, x = -ring + 1 + k, y = -ring;
      break;
    }
    n -= in_ring;
    ++ring;
  }
  const double step = amount / kRings;
  stars::Point p{x * step, y * step};
  if (s == DitherStrategy::RandomizedSpiral) {
    p.x = std::clamp(p.x + step / 2 * unit(random_), -amount, amount);
    p.y = std::clamp(p.y + step / 2 * unit(random_), -amount, amount);
  }
  return p;
}

void Settle::start(double rmse_ra, double rmse_dec, double min_error, int frames) {
  // A floor, so that a guider that saw no error at all before the dither can still settle.
  constexpr double kFloor = 0.1;
  limit_ra_ = std::max(kFloor, 1.5 * rmse_ra + min_error / 2);
  limit_dec_ = std::max(kFloor, 1.5 * rmse_dec + min_error / 2);
  wanted_ = std::max(1, frames);
  run_ = seen_ = 0;
}

bool Settle::add(double ra, double dec) {
  ++seen_;
  if (std::fabs(ra) <= limit_ra_ && std::fabs(dec) <= limit_dec_) ++run_;
  else run_ = 0;
  return run_ >= wanted_;
}

void Rms::add(double v) {
  values_.push_back(v);
  if (window_ > 0)
    while (values_.size() > window_) values_.pop_front();
}

double Rms::value() const {
  if (values_.empty()) return 0;
  double s = 0;
  for (double v : values_) s += v * v;
  return std::sqrt(s / double(values_.size()));
}

}  // namespace velmora::guiding
