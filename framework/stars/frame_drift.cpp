// Whole-frame drift: one pass over the frame gathers the light above the background into row
// and column profiles and its centre; two frames' profiles are lined up by correlation.

#include "indigo/stars/frame_drift.h"

#include <algorithm>
#include <cmath>

#include "star_frame.h"

namespace velmora::stars {

namespace {

// Median and noise (scaled MAD) of a sparse grid of samples.
void level(const Frame &f, int edge, double &bg, double &noise) {
  // Samples every fourth row, and every fourth column shifted by two on alternate sampled rows,
  // inside the edge margin; frame_light's 8-pixel minimum keeps this list non-empty.
  std::vector<double> v;
  v.reserve(size_t(f.w / 4 + 1) * size_t(f.h / 4 + 1));
  for (int y = edge; y < f.h - edge; y += 4)
    for (int x = edge + (y / 4) % 2 * 2; x < f.w - edge; x += 4) v.push_back(f.at(x, y));
  auto mid = v.begin() + long(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  bg = *mid;
  for (double &s : v) s = std::fabs(s - bg);
  std::nth_element(v.begin(), mid, v.end());
  // 1.4826 scales the MAD to a Gaussian sigma; the floor of 0.5 keeps the thresholds above the
  // background on frames with almost no noise.
  noise = std::max(1.4826 * *mid, 0.5);
}

template <indigo_raw_type T> void gather(const Frame &f, int edge, FrameLight &out) {
  // A pixel counts when it is above background + 5 noise and at least one of its four neighbours
  // is above background + 3 noise, so lone hot pixels are dropped.
  const double lit = out.background + 5 * out.noise, near = out.background + 3 * out.noise;
  const size_t stride = size_t(f.w) * size_t(f.bpp);
  double sx = 0, sy = 0, peak = 0;
  // Starting at least one pixel in keeps the neighbour reads at q ± bpp and q ± stride inside the
  // frame.
  for (int y = std::max(edge, 1); y < f.h - std::max(edge, 1); ++y) {
    const uint8_t *row = f.bytes + size_t(y) * stride;
    double row_sum = 0;
    for (int x = std::max(edge, 1); x < f.w - std::max(edge, 1); ++x) {
      const uint8_t *q = row + size_t(x) * size_t(f.bpp);
      const double v = Frame::grey<T>(q);
      if (v <= lit) continue;
      if (Frame::grey<T>(q - f.bpp) <= near && Frame::grey<T>(q + f.bpp) <= near && Frame::grey<T>(q - stride) <= near &&
          Frame::grey<T>(q + stride) <= near)
        continue;
      const double s = v - out.background;
      out.columns[size_t(x)] += s;
      row_sum += s;
      sx += s * x;
      peak = std::max(peak, s);
    }
    out.rows[size_t(y)] = row_sum;
    out.total += row_sum;
    sy += row_sum * y;
  }
  if (out.total > 0) {
    out.centroid_x = sx / out.total;
    out.centroid_y = sy / out.total;
  }
  // snr is the brightest counted pixel above background, divided by the noise.
  out.snr = peak / out.noise;
}

// Offset of the best match of b against a (b[i + k] ~ a[i]) within +-max_shift, refined by a
// parabola through the peak and its neighbours.
bool best_lag(const std::vector<double> &a, const std::vector<double> &b, int max_shift, double &lag) {
  const int n = int(a.size());
  max_shift = std::min(max_shift, n / 2);
  std::vector<double> c(size_t(2 * max_shift + 1), 0);
  for (int k = -max_shift; k <= max_shift; ++k) {
    double s = 0;
    // c[k + max_shift] sums a[i]·b[i + k] over the overlap only, so larger shifts use fewer terms.
    for (int i = std::max(0, -k); i < std::min(n, n - k); ++i) s += a[size_t(i)] * b[size_t(i + k)];
    c[size_t(k + max_shift)] = s;
  }
  const auto top = std::max_element(c.begin(), c.end());
  const int at = int(top - c.begin());
  // Fails when no correlation is positive, or when the peak sits at ±max_shift, where the true
  // peak may lie beyond and the parabola lacks a neighbour.
  if (!(*top > 0) || at == 0 || at == int(c.size()) - 1) return false;
  const double l = c[size_t(at - 1)], m = c[size_t(at)], r = c[size_t(at + 1)];
  const double den = l - 2 * m + r;
  // Vertex of the parabola: l=4, m=10, r=8 gives den=-8 and frac=0.5·(-4)/(-8)=0.25; without
  // downward curvature no refinement is applied.
  const double frac = den < 0 ? std::clamp(0.5 * (l - r) / den, -0.5, 0.5) : 0;
  lag = at - max_shift + frac;
  return true;
}

}  // namespace

bool frame_light(indigo_raw_type raw_type, const void *data, int width, int height, int edge, FrameLight &out) {
  out = FrameLight{};
  Frame f;
  edge = std::max(0, edge);
  // The area inside the margins must be at least 8 pixels wide and high.
  if (!f.init(raw_type, data, width, height) || width - 2 * edge < 8 || height - 2 * edge < 8) return false;
  out.width = width;
  out.height = height;
  out.columns.assign(size_t(width), 0);
  out.rows.assign(size_t(height), 0);
  level(f, edge, out.background, out.noise);
  f.dispatch([&]<indigo_raw_type T>() { gather<T>(f, edge, out); });
  return out.total > 0;
}

bool profile_shift(const FrameLight &reference, const FrameLight &now, int max_shift, double &dx, double &dy) {
  if (reference.width != now.width || reference.height != now.height || reference.total <= 0 || now.total <= 0)
    return false;
  // dx comes from the column profiles and dy from the row profiles; a positive lag means now's
  // light sits at higher indices than the reference's.
  return best_lag(reference.columns, now.columns, max_shift, dx) && best_lag(reference.rows, now.rows, max_shift, dy);
}

}  // namespace velmora::stars
