/*
 * Picks guide stars from detections, re-measures them in a later frame, and turns the per-star
 * moves into one frame drift. choose_stars filters by saturation, flux, border margin, include and
 * exclude areas, and isolation, keeping input order until rules.count stars are taken.
 * follow_stars measures each last position with indigo_selection_frame_digest. Its output is
 * index-aligned with last, so selection_drift pairs reference[i] with now[i].
 */
#include "indigo/stars/selection.h"

#include <algorithm>
#include <cmath>

namespace velmora::stars {

std::vector<indigo_star_detection> choose_stars(const indigo_star_detection *found, int count, int width, int height,
                                                const SelectionRules &rules) {
  std::vector<indigo_star_detection> chosen;
  // Stars closer to the border than the radius plus the edge clipping are dropped; for example,
  // radius 8 and clipping 100 give a margin of 108.
  const double margin = std::max(0, rules.radius) + std::max(0, rules.edge_clipping);
  const double reach = 2.0 * std::max(1, rules.radius);
  // Input order is kept, so with brightest-first input the first rules.count survivors are the
  // brightest.
  for (int i = 0; i < count && int(chosen.size()) < rules.count; ++i) {
    const indigo_star_detection &s = found[i];
    if (s.oversaturated || !(s.flux > 0)) continue;
    if (s.x < margin || s.y < margin || s.x > width - 1 - margin || s.y > height - 1 - margin) continue;
    if (!rules.include.empty() && !rules.include.contains(s.x, s.y)) continue;
    if (rules.exclude.contains(s.x, s.y)) continue;
    bool alone = true;
    for (int k = 0; k < count && alone; ++k) {
      if (k == i) continue;
      const double dx = found[k].x - s.x, dy = found[k].y - s.y;
      // A neighbour within twice the radius disqualifies only if it is brighter than a tenth of
      // this star's flux; for example, 1000 against 50000 passes.
      alone = dx * dx + dy * dy > reach * reach || found[k].flux <= 0.1 * s.flux;
    }
    if (alone) chosen.push_back(s);
  }
  return chosen;
}

std::vector<StarFix> follow_stars(indigo_raw_type raw_type, const void *data, int width, int height, int radius,
                                  const std::vector<Point> &last, double min_snr) {
  std::vector<StarFix> out(last.size());
  for (size_t i = 0; i < last.size(); ++i) {
    double x = last[i].x, y = last[i].y;
    indigo_frame_digest digest{};
    // On failure the entry keeps its default value.
    if (indigo_selection_frame_digest(raw_type, data, &x, &y, radius, width, height, &digest) != INDIGO_OK) continue;
    out[i] = {x, y, digest.snr, digest.luminance, digest.snr >= min_snr};
  }
  return out;
}

bool selection_drift(const std::vector<Point> &reference, const std::vector<StarFix> &now, bool weighted,
                     double outlier, double &dx, double &dy) {
  struct Drift {
    double x, y, w;
  };
  std::vector<Drift> drifts;
  for (size_t i = 0; i < reference.size() && i < now.size(); ++i)
    if (now[i].found)
      drifts.push_back({now[i].x - reference[i].x, now[i].y - reference[i].y, weighted ? std::max(now[i].snr, 1e-3) : 1});
  if (drifts.empty()) return false;
  auto median = [&](double Drift::*m) {
    std::vector<double> v;
    for (const auto &d : drifts) v.push_back(d.*m);
    auto mid = v.begin() + long(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2) return *mid;
    // For even sizes, the largest value below mid is the other middle element; for example,
    // {1,2,3,4} gives mid 3, below 2, median 2.5.
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
  };
  const double mx = median(&Drift::x), my = median(&Drift::y);
  double sw = 0, sx = 0, sy = 0;
  for (const auto &d : drifts)
    if (drifts.size() < 3 || std::hypot(d.x - mx, d.y - my) <= outlier) sw += d.w, sx += d.w * d.x, sy += d.w * d.y;
  if (sw <= 0) return false;
  dx = sx / sw;
  dy = sy / sw;
  return true;
}

}  // namespace velmora::stars
