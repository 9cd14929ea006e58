// Whole-frame star finder: background and noise per 64-pixel cell, local maxima above
// threshold, then each candidate measured like a selected star. Both halves of the frame
// are scanned, and the candidates measured, on two threads.

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "indigo/indigo_raw_utils.h"
#include "star_frame.h"

using namespace velmora::stars;

namespace {

constexpr int kCell = 64;

struct Cell {
  double bg, noise;
};

struct Candidate {
  int x, y;
  double sum3;  // 3x3 sum, for ordering
};

std::vector<Cell> cell_grid(const Frame &f, int cols, int rows) {
  std::vector<Cell> grid(size_t(cols) * rows);
  auto work = [&](int r0, int r1) {
    std::vector<double> v;
    for (int cy = r0; cy < r1; cy++)
      for (int cx = 0; cx < cols; cx++) {
        v.clear();
        const int x0 = cx * kCell, x1 = std::min(f.w, x0 + kCell), y0 = cy * kCell, y1 = std::min(f.h, y0 + kCell);
        for (int y = y0; y < y1; y += 4)
          for (int x = x0 + (y / 4) % 2 * 2; x < x1; x += 4) v.push_back(f.at(x, y));
        auto mid = v.begin() + v.size() / 2;
        std::nth_element(v.begin(), mid, v.end());
        const double bg = *mid;
        for (double &s : v) s = std::fabs(s - bg);
        std::nth_element(v.begin(), mid, v.end());
        grid[size_t(cy) * cols + cx] = {bg, std::max(1.4826 * *mid, 0.5)};
      }
  };
  std::thread t(work, 0, rows / 2);
  work(rows / 2, rows);
  t.join();
  return grid;
}

// Background and noise at a point, interpolated between cell centres.
Cell cell_at(const std::vector<Cell> &grid, int cols, int rows, double x, double y) {
  const double gx = std::clamp(x / kCell - 0.5, 0.0, cols - 1.0), gy = std::clamp(y / kCell - 0.5, 0.0, rows - 1.0);
  const int i = std::min(int(gx), std::max(cols - 2, 0)), j = std::min(int(gy), std::max(rows - 2, 0));
  const int i1 = std::min(i + 1, cols - 1), j1 = std::min(j + 1, rows - 1);
  const double fx = gx - i, fy = gy - j;
  auto mix = [&](double Cell::*m) {
    const double top = grid[size_t(j) * cols + i].*m * (1 - fx) + grid[size_t(j) * cols + i1].*m * fx;
    const double bottom = grid[size_t(j1) * cols + i].*m * (1 - fx) + grid[size_t(j1) * cols + i1].*m * fx;
    return top * (1 - fy) + bottom * fy;
  };
  return {mix(&Cell::bg), mix(&Cell::noise)};
}

template <indigo_raw_type T>
void scan_rows(const Frame &f, const std::vector<Cell> &grid, int cols, int y0, int y1, std::vector<Candidate> &out) {
  const int border = 3;
  const size_t stride = size_t(f.w) * f.bpp;
  for (int y = std::max(y0, border); y < std::min(y1, f.h - border); y++) {
    const uint8_t *row = f.bytes + y * stride;
    for (int cx = 0; cx < cols; cx++) {
      const Cell &c = grid[size_t(y / kCell) * cols + cx];
      const double level = c.bg + 3 * c.noise;
      const int xs = std::max(cx * kCell, border), xe = std::min((cx + 1) * kCell, f.w - border);
      for (int x = xs; x < xe; x++) {
        const uint8_t *q = row + size_t(x) * f.bpp;
        const double v = Frame::grey<T>(q);
        if (v <= level) continue;
        // Strict maximum against earlier neighbours, non-strict against later ones: a flat top
        // yields one candidate.
        const uint8_t *up = q - stride, *down = q + stride;
        const int b = f.bpp;
        const double n[8] = {Frame::grey<T>(up - b),   Frame::grey<T>(up),   Frame::grey<T>(up + b),
                             Frame::grey<T>(q - b),    Frame::grey<T>(q + b),
                             Frame::grey<T>(down - b), Frame::grey<T>(down), Frame::grey<T>(down + b)};
        bool peak = true;
        int lit = 0;
        double sum = v;
        for (int k = 0; k < 8; k++) {
          if (k < 4 ? n[k] >= v : n[k] > v) {
            peak = false;
            break;
          }
          sum += n[k];
          lit += n[k] > c.bg + c.noise;
        }
        // A real star lights its neighbours; a hot pixel or cosmic-ray hit does not.
        if (peak && lit >= 5 && sum / 9 - c.bg > 2 * c.noise) out.push_back({x, y, sum});
      }
    }
  }
}

void scan(const Frame &f, const std::vector<Cell> &grid, int cols, int y0, int y1, std::vector<Candidate> &out) {
  f.dispatch([&]<indigo_raw_type T>() { scan_rows<T>(f, grid, cols, y0, y1, out); });
}

}  // namespace

indigo_result indigo_find_stars(indigo_raw_type raw_type, const void *data, int width, int height, int max_stars,
                                indigo_star_detection *stars, int *count) {
  if (count) *count = 0;
  Frame f;
  if (!count || (max_stars > 0 && !stars) || !f.init(raw_type, data, width, height) || width < 16 || height < 16)
    return INDIGO_FAILED;
  if (max_stars <= 0) return INDIGO_OK;
  const int cols = (width + kCell - 1) / kCell, rows = (height + kCell - 1) / kCell;
  const std::vector<Cell> grid = cell_grid(f, cols, rows);

  std::vector<Candidate> found, other;
  const int split = height / 2;
  std::thread t([&] { scan(f, grid, cols, split, height, other); });
  scan(f, grid, cols, 0, split, found);
  t.join();
  found.insert(found.end(), other.begin(), other.end());
  std::sort(found.begin(), found.end(), [](const Candidate &a, const Candidate &b) { return a.sum3 > b.sum3; });
  // Measuring is the costly part; far more candidates than wanted are only noise and wings.
  found.resize(std::min(found.size(), std::max(4 * size_t(max_stars), size_t(256))));

  std::vector<indigo_star_detection> measured(found.size());
  std::vector<char> ok(found.size(), 0);
  auto measure = [&](size_t first, size_t step) {
    for (size_t k = first; k < found.size(); k += step) {
      const Candidate &c = found[k];
      // The smooth cell background, as the detection used, rather than a ring per star:
      // cheaper, and steadier for faint stars.
      const Cell cell = cell_at(grid, cols, rows, c.x, c.y);
      Star s;
      s.radius = star_radius(f, c.x, c.y, cell.bg);
      s.bg = cell.bg;
      s.noise = cell.noise;
      s.x = c.x;
      s.y = c.y;
      if (!centroid(f, s)) continue;
      double flux = 0;
      const double hfd = half_flux_diameter(f, s, 3, &flux);
      if (!(flux > 0) || !(hfd > 0)) continue;
      measured[k] = {s.x, s.y, flux, hfd, s.peak - s.bg, s.peak >= 0.99 * f.saturation};
      ok[k] = 1;
    }
  };
  std::thread m(measure, 1, 2);
  measure(0, 2);
  m.join();

  // Brightest first; a candidate whose centre falls inside a brighter star's core is the same star.
  std::vector<indigo_star_detection> list;
  for (size_t k = 0; k < found.size(); k++)
    if (ok[k]) list.push_back(measured[k]);
  std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.flux > b.flux; });
  int n = 0;
  for (const auto &s : list) {
    bool dup = false;
    for (int k = 0; k < n && !dup; k++) {
      const double dx = s.x - stars[k].x, dy = s.y - stars[k].y, r = std::max(2.0, stars[k].hfd / 2);
      dup = dx * dx + dy * dy < r * r;
    }
    if (dup) continue;
    stars[n++] = s;
    if (n == max_stars) break;
  }
  *count = n;
  return INDIGO_OK;
}
