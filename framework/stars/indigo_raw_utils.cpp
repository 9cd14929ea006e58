// Star measurement: background from an annulus, Gaussian-windowed iterative centroid, half-flux
// diameter from sub-sampled radial flux, FWHM from a least-squares Gaussian fit. Samples are
// integrals over a pixel; the smear this adds is removed so FWHM and HFD describe the star.

#include "indigo/indigo_raw_utils.h"
#include "star_frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

using velmora::stars::Frame;

namespace velmora::stars {

namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)

double median(std::vector<double> &v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + v.size() / 2;
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

bool Frame::init(indigo_raw_type raw_type, const void *data, int width, int height) {
  type = raw_type;
  bytes = static_cast<const uint8_t *>(data);
  w = width;
  h = height;
  bpp = indigo_raw_bytes_per_pixel(raw_type);
  switch (raw_type) {
    case INDIGO_RAW_MONO16:
    case INDIGO_RAW_RGB48: saturation = 65535; break;
    default: saturation = 255; break;
  }
  return bpp > 0 && data != nullptr && width > 0 && height > 0;
}

void background(const Frame &f, double cx, double cy, int radius, double &bg, double &noise) {
  // A ring just outside the measured box; its median ignores the star's faint wings and
  // neighbours, the MAD gives the noise.
  const double r_in = radius + 1.0, r_out = r_in + std::max(4.0, radius * 0.5);
  std::vector<double> v;
  const int x0 = std::max(0, int(std::floor(cx - r_out))), x1 = std::min(f.w - 1, int(std::ceil(cx + r_out)));
  const int y0 = std::max(0, int(std::floor(cy - r_out))), y1 = std::min(f.h - 1, int(std::ceil(cy + r_out)));
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 >= r_in * r_in && d2 <= r_out * r_out) v.push_back(f.at(x, y));
    }
  if (v.size() < 8) {  // box covers nearly the whole frame: use its darker half
    v.clear();
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) v.push_back(f.at(x, y));
    std::sort(v.begin(), v.end());
    v.resize((v.size() + 1) / 2);
  }
  bg = median(v);
  for (double &s : v) s = std::fabs(s - bg);
  noise = 1.4826 * median(v);
}

bool locate(const Frame &f, double x, double y, int radius, Star &star) {
  if (!(x >= 0 && y >= 0 && x <= f.w - 1 && y <= f.h - 1) || radius < 1) return false;
  radius = std::min({radius, std::max(f.w, f.h), 1000});  // no star is wider; bounds the work
  background(f, x, y, radius, star.bg, star.noise);
  // Brightest 3x3 sum inside the radius: one hot pixel does not win over a star.
  double best = -1;
  int bx = -1, by = -1;
  const int x0 = std::max(1, int(std::ceil(x - radius))), x1 = std::min(f.w - 2, int(std::floor(x + radius)));
  const int y0 = std::max(1, int(std::ceil(y - radius))), y1 = std::min(f.h - 2, int(std::floor(y + radius)));
  for (int j = y0; j <= y1; j++)
    for (int i = x0; i <= x1; i++) {
      if ((i - x) * (i - x) + (j - y) * (j - y) > double(radius) * radius) continue;
      double s = 0;
      for (int dj = -1; dj <= 1; dj++)
        for (int di = -1; di <= 1; di++) s += f.at(i + di, j + dj);
      if (s > best) best = s, bx = i, by = j;
    }
  if (bx < 0) return false;
  const double mean3 = best / 9 - star.bg;
  if (!(mean3 > 5 * star.noise / 3 && mean3 > 0)) return false;
  star.x = bx;
  star.y = by;
  star.radius = radius;
  return true;
}

bool centroid(const Frame &f, Star &star) {
  const int R = star.radius;
  // Second moments around the start give the window size.
  double sw = 0, sxx = 0;
  star.peak = -1;
  bool saturated_at_edge = false;
  for (int j = std::max(0, int(star.y) - R); j <= std::min(f.h - 1, int(star.y) + R); j++)
    for (int i = std::max(0, int(star.x) - R); i <= std::min(f.w - 1, int(star.x) + R); i++) {
      const double d2 = (i - star.x) * (i - star.x) + (j - star.y) * (j - star.y);
      if (d2 > double(R) * R) continue;
      const double v = f.at(i, j);
      star.peak = std::max(star.peak, v);
      if (v >= f.saturation && (i == 0 || j == 0 || i == f.w - 1 || j == f.h - 1)) saturated_at_edge = true;
      const double s = v - star.bg;
      if (s <= 2 * star.noise) continue;
      sw += s;
      sxx += s * d2;
    }
  if (saturated_at_edge || sw <= 0) return false;
  const double sigma = std::clamp(std::sqrt(sxx / (2 * sw)), 0.5, R / 2.0);
  // Windowed centroid: converges on the centre of any symmetric profile without a cut-off bias.
  double cx = star.x, cy = star.y;
  const double inv2s2 = 1 / (2 * sigma * sigma);
  const int reach = std::min(R, int(std::ceil(4 * sigma)) + 1);
  bool converged = false;
  std::vector<double> wx(2 * reach + 1), wy(2 * reach + 1);
  for (int iter = 0; iter < 50 && !converged; iter++) {
    double sum = 0, mx = 0, my = 0;
    const int ix = int(std::lround(cx)), iy = int(std::lround(cy));
    // The Gaussian window is separable: one exponential per row and per column.
    for (int k = -reach; k <= reach; k++) {
      wx[k + reach] = std::exp(-(ix + k - cx) * (ix + k - cx) * inv2s2);
      wy[k + reach] = std::exp(-(iy + k - cy) * (iy + k - cy) * inv2s2);
    }
    for (int j = std::max(0, iy - reach); j <= std::min(f.h - 1, iy + reach); j++)
      for (int i = std::max(0, ix - reach); i <= std::min(f.w - 1, ix + reach); i++) {
        const double wgt = wx[i - ix + reach] * wy[j - iy + reach] * (f.at(i, j) - star.bg);
        sum += wgt;
        mx += wgt * (i - cx);
        my += wgt * (j - cy);
      }
    if (sum <= 0) break;
    const double ddx = 2 * mx / sum, ddy = 2 * my / sum;
    cx += std::clamp(ddx, -1.0, 1.0);
    cy += std::clamp(ddy, -1.0, 1.0);
    if ((cx - star.x) * (cx - star.x) + (cy - star.y) * (cy - star.y) > double(R) * R) return false;
    converged = std::fabs(ddx) < 1e-5 && std::fabs(ddy) < 1e-5;
  }
  if (!converged || cx < 0 || cy < 0 || cx > f.w - 1 || cy > f.h - 1) return false;
  star.x = cx;
  star.y = cy;
  star.sigma = sigma;
  return true;
}

// Radius that holds the star: 3.5 sigma from the half-maximum width, at least 4. The walk
// follows three-pixel means across the direction so noise does not stop it early.
int star_radius(const Frame &f, int x, int y, double bg) {
  auto across = [&](int i, int j, int dx, int dy) {
    double s = 0;
    int n = 0;
    for (int k = -1; k <= 1; k++) {
      const int a = i + k * dy, b = j + k * dx;
      if (a >= 0 && b >= 0 && a < f.w && b < f.h) s += f.at(a, b), n++;
    }
    return n ? s / n : bg;
  };
  const int dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  double top = 0;
  for (auto &d : dirs) top += across(x, y, d[0], d[1]) / 4;
  const double half = bg + (top - bg) / 2;
  double hw = 0;
  for (auto &d : dirs) {
    int k = 1;
    while (k < 40) {
      const int i = x + d[0] * k, j = y + d[1] * k;
      if (i < 0 || j < 0 || i >= f.w || j >= f.h || across(i, j, d[0], d[1]) < half) break;
      k++;
    }
    hw += k - 0.5;
  }
  const double sigma = hw / 4 / 1.1774;
  return std::clamp(int(std::ceil(3.5 * sigma + 2)), 5, 40);
}

double half_flux_diameter(const Frame &f, const Star &star, int subpix, double *flux) {
  // Flux in rings of 1/20 px from a bilinear reconstruction sampled `subpix` times per pixel
  // and axis, then the radius where the running sum crosses half of the total. Bilinear
  // (rather than flat) pixels keep small stars from depending on where they fall on the grid.
  const int R = star.radius;
  constexpr double kBin = 0.05;
  const int nbins = int(R / kBin) + 2;
  std::vector<double> ring(nbins, 0.0);
  const double step = 1.0 / subpix, area = step * step;
  const int x0 = std::max(0, int(std::floor(star.x - R))), x1 = std::min(f.w - 1, int(std::ceil(star.x + R)));
  const int y0 = std::max(0, int(std::floor(star.y - R))), y1 = std::min(f.h - 1, int(std::ceil(star.y + R)));
  // Cells between four pixel centres; samples at their sub-grid.
  for (int j = y0; j < y1; j++)
    for (int i = x0; i < x1; i++) {
      const double dxc = i + 0.5 - star.x, dyc = j + 0.5 - star.y;
      if (dxc * dxc + dyc * dyc > (R + 1.0) * (R + 1.0)) continue;
      const double v00 = f.at(i, j) - star.bg, v10 = f.at(i + 1, j) - star.bg;
      const double v01 = f.at(i, j + 1) - star.bg, v11 = f.at(i + 1, j + 1) - star.bg;
      for (int b = 0; b < subpix; b++) {
        const double ty = (b + 0.5) * step, dy = j + ty - star.y;
        const double left = v00 + (v01 - v00) * ty, right = v10 + (v11 - v10) * ty;
        for (int a = 0; a < subpix; a++) {
          const double tx = (a + 0.5) * step, dx = i + tx - star.x;
          const double r = std::sqrt(dx * dx + dy * dy);
          if (r < R) ring[int(r / kBin)] += (left + (right - left) * tx) * area;
        }
      }
    }
  double total = 0;
  for (double r : ring) total += r;
  if (flux) *flux = total;
  if (total <= 0) return 0;
  double run = 0;
  for (int b = 0; b < nbins; b++) {
    if (run + ring[b] >= total / 2) {
      const double frac = ring[b] > 0 ? (total / 2 - run) / ring[b] : 0;
      const double d = 2 * kBin * (b + frac);
      // Remove the smear of pixel integration (1/12 px² of variance per axis) and of the
      // bilinear reconstruction (1/6 px²): for a Gaussian D² grows by 2.3548² / 4.
      const double smear = kFwhmPerSigma * kFwhmPerSigma / 4;
      return d * d > 2 * smear ? std::sqrt(d * d - smear) : d;
    }
    run += ring[b];
  }
  return 0;
}

double gaussian_fwhm(const Frame &f, const Star &star, double hfd) {
  // Levenberg-Marquardt on amplitude, width and background with the centre held.
  const int R = star.radius;
  struct P { double r2, v; };
  std::vector<P> pts;
  for (int j = std::max(0, int(std::floor(star.y - R))); j <= std::min(f.h - 1, int(std::ceil(star.y + R))); j++)
    for (int i = std::max(0, int(std::floor(star.x - R))); i <= std::min(f.w - 1, int(std::ceil(star.x + R))); i++) {
      const double r2 = (i - star.x) * (i - star.x) + (j - star.y) * (j - star.y);
      if (r2 <= double(R) * R) pts.push_back({r2, f.at(i, j)});
    }
  if (pts.size() < 5) return 0;
  double A = star.peak - star.bg, s = hfd > 0 ? hfd / kFwhmPerSigma : star.sigma, B = star.bg;
  s = std::max(s, 0.3);
  auto cost = [&](double a, double sg, double b) {
    double c = 0;
    for (const P &p : pts) {
      const double e = p.v - (b + a * std::exp(-p.r2 / (2 * sg * sg)));
      c += e * e;
    }
    return c;
  };
  double lambda = 1e-3, c = cost(A, s, B);
  for (int iter = 0; iter < 60; iter++) {
    double JTJ[3][3] = {}, JTr[3] = {};
    for (const P &p : pts) {
      const double e = std::exp(-p.r2 / (2 * s * s));
      const double J[3] = {e, A * e * p.r2 / (s * s * s), 1};
      const double r = p.v - (B + A * e);
      for (int a = 0; a < 3; a++) {
        JTr[a] += J[a] * r;
        for (int b = 0; b < 3; b++) JTJ[a][b] += J[a] * J[b];
      }
    }
    bool improved = false;
    while (lambda < 1e10) {
      double M[3][4];
      for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++) M[a][b] = JTJ[a][b] * (a == b ? 1 + lambda : 1);
        M[a][3] = JTr[a];
      }
      // Gaussian elimination with partial pivoting on the 3x3 system.
      bool ok = true;
      for (int k = 0; k < 3 && ok; k++) {
        int piv = k;
        for (int r = k + 1; r < 3; r++)
          if (std::fabs(M[r][k]) > std::fabs(M[piv][k])) piv = r;
        if (std::fabs(M[piv][k]) < 1e-300) ok = false;
        std::swap(M[k], M[piv]);
        for (int r = k + 1; r < 3 && ok; r++) {
          const double q = M[r][k] / M[k][k];
          for (int cc = k; cc < 4; cc++) M[r][cc] -= q * M[k][cc];
        }
      }
      if (!ok) return 0;
      double d[3];
      for (int k = 2; k >= 0; k--) {
        d[k] = M[k][3];
        for (int cc = k + 1; cc < 3; cc++) d[k] -= M[k][cc] * d[cc];
        d[k] /= M[k][k];
      }
      const double nA = A + d[0], ns = s + d[1], nB = B + d[2];
      const double nc = ns > 0.1 ? cost(nA, ns, nB) : INFINITY;
      if (nc < c) {
        const bool done = std::fabs(d[1]) < 1e-7 * s;
        A = nA, s = ns, B = nB, c = nc;
        lambda = std::max(lambda / 10, 1e-9);
        improved = !done;
        break;
      }
      lambda *= 10;
    }
    if (!improved) break;
  }
  if (!(A > 0) || !(s > 0.1) || s > R) return 0;
  const double s2 = s * s - 1.0 / 12;
  return kFwhmPerSigma * std::sqrt(s2 > 0.25 * s * s ? s2 : s * s);
}

}  // namespace velmora::stars

using namespace velmora::stars;

int indigo_raw_bytes_per_pixel(indigo_raw_type raw_type) {
  switch (raw_type) {
    case INDIGO_RAW_MONO8: return 1;
    case INDIGO_RAW_MONO16: return 2;
    case INDIGO_RAW_RGB24: return 3;
    case INDIGO_RAW_RGBA32:
    case INDIGO_RAW_ABGR32: return 4;
    case INDIGO_RAW_RGB48: return 6;
  }
  return 0;
}

indigo_result indigo_selection_frame_digest(indigo_raw_type raw_type, const void *data, double *x, double *y,
                                            int radius, int width, int height, indigo_frame_digest *digest) {
  Frame f;
  Star star;
  if (!x || !y || !f.init(raw_type, data, width, height) || !locate(f, *x, *y, radius, star) || !centroid(f, star))
    return INDIGO_FAILED;
  *x = star.x;
  *y = star.y;
  if (digest) {
    double flux = 0;
    half_flux_diameter(f, star, 1, &flux);
    digest->algorithm = INDIGO_DIGEST_CENTROID;
    digest->width = width;
    digest->height = height;
    digest->centroid_x = star.x;
    digest->centroid_y = star.y;
    digest->luminance = flux;
    digest->snr = star.noise > 0 ? (star.peak - star.bg) / star.noise : 0;
  }
  return INDIGO_OK;
}

indigo_result indigo_selection_psf(indigo_raw_type raw_type, const void *data, double x, double y, int radius,
                                   int width, int height, double *fwhm, double *hfd, double *peak) {
  Frame f;
  Star star;
  if (!f.init(raw_type, data, width, height) || !locate(f, x, y, radius, star) || !centroid(f, star))
    return INDIGO_FAILED;
  // A star wider than the box (a small selection radius, a defocused star) is measured in a
  // box that holds it, so its HFD is not cut short; the radius still decides which star.
  const int needed = std::min(star_radius(f, int(std::lround(star.x)), int(std::lround(star.y)), star.bg), 3 * star.radius + 20);
  if (needed > star.radius) {
    Star wide = star;
    wide.radius = needed;
    background(f, star.x, star.y, needed, wide.bg, wide.noise);
    if (centroid(f, wide)) star = wide;
  }
  // Small stars need fine sampling of the reconstruction; wide ones do not.
  const int subpix = star.sigma < 2 ? 8 : star.sigma < 4 ? 5 : 3;
  const double d = half_flux_diameter(f, star, subpix, nullptr);
  if (hfd) *hfd = d;
  if (fwhm) *fwhm = gaussian_fwhm(f, star, d);
  if (peak) *peak = star.peak;
  return INDIGO_OK;
}
