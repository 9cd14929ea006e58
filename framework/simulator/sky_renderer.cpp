/*
 * Simulates camera frames as a noisy background, catalogue stars drawn as pixel-integrated
 * Gaussians, and fixed hot pixels. StarCatalog reads a gzipped text list into one-degree
 * declination bands sorted by right ascension, so query can binary-search the RA window of each
 * band a field touches. SkyRenderer::render queries the catalogue for the field, precomputes each
 * star's clipped stamp and separable weights, and then fills rows in one or two bands. Each band
 * draws from its own noise stream, which picks deviates from a shared precomputed table.
 */
#include "indigo/sim/sky_renderer.h"

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmora::sim {

namespace {

constexpr double kDeg = M_PI / 180.0;

// 64k standard normal deviates, picked by a fast generator: far cheaper than a
// Box-Muller per pixel and statistically plenty for simulated noise.
const std::array<float, 65536> &normal_table() {
  // Built once on first use as a function-local static. It uses a fixed seed, so every run sees
  // the same table.
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    uint64_t s = 0x9E3779B97F4A7C15ull;
    auto next = [&s] {
      s ^= s >> 12; s ^= s << 25; s ^= s >> 27;
      return ((s * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    };
    for (size_t i = 0; i < t.size(); i += 2) {
      // The floor on u1 keeps log away from zero.
      double u1 = std::max(next(), 1e-300), u2 = next();
      double r = std::sqrt(-2 * std::log(u1));
      t[i] = float(r * std::cos(2 * M_PI * u2));
      t[i + 1] = float(r * std::sin(2 * M_PI * u2));
    }
    return t;
  }();
  return table;
}

struct Rng {
  uint64_t s;
  // Mixes the seed first. A zero state would stay zero under xorshift, so it is replaced by 1.
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) { if (!s) s = 1; }
  uint64_t next() {
    s ^= s >> 12; s ^= s << 25; s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
};

// Four normal deviates per 64-bit draw.
struct NormalStream {
  Rng rng;
  const float *table = normal_table().data();
  uint64_t bits = 0;
  int left = 0;
  explicit NormalStream(uint64_t seed) : rng(seed) {}
  float next() {
    // Splits each 64-bit draw into four 16-bit table indices, lowest first; left counts how many
    // remain.
    if (!left) { bits = rng.next(); left = 4; }
    float v = table[bits & 0xFFFF];
    bits >>= 16;
    --left;
    return v;
  }
};

// Rounds to nearest and saturates at 0 and hi; render keeps hi within 1..65535.
inline uint16_t clamp16(float v, float hi) {
  if (v <= 0) return 0;
  if (v >= hi) return uint16_t(hi);
  return uint16_t(v + 0.5f);
}

struct Placed {
  float x, y;          // centre in output pixels (pixel i spans [i, i+1))
  float flux_e;        // electrons over the exposure
  float chan[3];       // R, G, B weights for a mosaic
  int x0, x1, y0, y1;  // stamp bounds, clipped to the frame, inclusive-exclusive
  int wx_off;          // offset of this star's weights in the shared arrays
  int wy_off;
};

} // namespace

// A non-empty VELMORA_DATA_DIR wins. Otherwise the result is share/velmora one level above the
// directory of the binary that holds this function, found with dladdr, and the last resort is a
// path relative to the working directory.
std::string data_dir() {
  if (const char *env = std::getenv("VELMORA_DATA_DIR"); env && *env) return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&data_dir), &info) && info.dli_fname) {
    std::string lib = info.dli_fname;
    auto slash = lib.rfind('/');
    std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
    return dir + "/../share/velmora";
  }
  return "share/velmora";
}

std::shared_ptr<const StarCatalog> StarCatalog::load(const std::string &path) {
  auto cat = std::make_shared<StarCatalog>();
  // Band index is floor(dec + 90), so band 0 covers -90..-89 and dec 90 is clamped into band 179.
  // A missing file returns an empty catalogue that still has all 180 bands.
  cat->bands_.resize(180);
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return cat;
  gzbuffer(f, 1 << 18);
  std::string text;
  std::vector<char> chunk(1 << 20);
  int n;
  while ((n = gzread(f, chunk.data(), unsigned(chunk.size()))) > 0) text.append(chunk.data(), size_t(n));
  gzclose(f);
  const char *p = text.c_str();
  const char *end = p + text.size();
  while (p < end) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    if (!eol) eol = end;
    // Lines starting with '#' are skipped. The others are parsed with strtod as ra, dec, magnitude
    // and B-V; a row without a finite magnitude or with dec outside -90..90 is dropped.
    if (*p != '#') {
      char *q;
      double ra = std::strtod(p, &q);
      if (q != p) {
        const char *r = q;
        double dec = std::strtod(r, &q);
        double v = q != r ? std::strtod(r = q, &q) : NAN;
        double bv = q != r ? std::strtod(r = q, &q) : 0;
        if (std::isfinite(ra) && std::isfinite(dec) && std::isfinite(v) && dec >= -90 && dec <= 90) {
          int band = std::clamp(int(std::floor(dec + 90)), 0, 179);
          // Adding 360 before fmod maps RA from -360 up into [0, 360). A non-finite B-V becomes
          // 0.6.
          cat->bands_[band].push_back({float(std::fmod(ra + 360, 360)), float(dec), float(v), float(std::isfinite(bv) ? bv : 0.6)});
          ++cat->count_;
        }
      }
    }
    p = eol + 1;
  }
  for (auto &b : cat->bands_)
    std::sort(b.begin(), b.end(), [](const CatalogStar &a, const CatalogStar &c) { return a.ra_deg < c.ra_deg; });
  return cat;
}

std::shared_ptr<const StarCatalog> StarCatalog::shared() {
  static std::once_flag once;
  static std::shared_ptr<const StarCatalog> cat;
  // Loads on the first call only. Concurrent callers wait for that load, then share the same
  // catalogue.
  std::call_once(once, [] { cat = load(data_dir() + "/sky/stars_v105.txt.gz"); });
  return cat;
}

void StarCatalog::query(double ra, double dec, double radius, double mag_limit, std::vector<CatalogStar> &out) const {
  out.clear();
  if (bands_.empty()) return;
  int b0 = std::clamp(int(std::floor(dec - radius + 90)), 0, 179);
  int b1 = std::clamp(int(std::floor(dec + radius + 90)), 0, 179);
  ra = std::fmod(std::fmod(ra, 360) + 360, 360);
  for (int b = b0; b <= b1; ++b) {
    const auto &band = bands_[size_t(b)];
    // worst is the band edge farther from the equator, where a given radius spans the most RA, so
    // dra = radius / cos(worst). For band 150 (dec 60..61) with radius 1, dra is about 2.06
    // degrees; within half a degree of a pole every RA is taken.
    double worst = std::max(std::fabs(b - 90.0), std::fabs(b - 89.0));
    double dra = worst >= 89.5 ? 360 : radius / std::cos(worst * kDeg);
    // Collects stars with lo <= RA <= hi that are at or brighter than mag_limit. The window is a
    // box, so stars in its corners beyond radius are included too.
    auto take = [&](double lo, double hi) {
      auto it = std::lower_bound(band.begin(), band.end(), float(lo),
                                 [](const CatalogStar &s, float v) { return s.ra_deg < v; });
      for (; it != band.end() && it->ra_deg <= hi; ++it)
        if (it->mag <= mag_limit) out.push_back(*it);
    };
    // Windows that cross 0/360 are split in two: ra 359 with dra 2 takes 357..360 and 0..1.
    if (dra >= 180) {
      take(0, 360);
    } else if (ra - dra < 0) {
      take(ra - dra + 360, 360);
      take(0, ra + dra);
    } else if (ra + dra >= 360) {
      take(ra - dra, 360);
      take(0, ra + dra - 360);
    } else {
      take(ra - dra, ra + dra);
    }
  }
}

SkyRenderer::SkyRenderer(std::shared_ptr<const StarCatalog> catalog) : catalog_(std::move(catalog)) {}

void SkyRenderer::render(const RenderParams &p, std::vector<uint16_t> &out) {
  // Sizes are forced to at least 1, and out is resized so callers can reuse the vector.
  const int w = std::max(1, p.width), h = std::max(1, p.height);
  out.resize(size_t(w) * size_t(h));
  const int bin = std::max(1, p.bin);
  const double bin2 = double(bin) * bin;
  const double t = std::max(0.0, p.exposure_s);
  const float gain = float(std::max(1e-6, p.gain));
  const float hi = float(std::clamp(p.full_scale, 1.0, 65535.0));

  // Background level and its noise, in electrons per output pixel.
  double base_e = 0;
  switch (p.kind) {
    // For a light frame, with sky 10 e/s, throughput 0.5, dark 1 e/s, 60 s and bin 2, the
    // background is (5 + 1) * 60 * 4 = 1440 e.
    case FrameKind::Light: base_e = (p.sky_e_per_s * p.throughput + p.dark_e_per_s) * t * bin2; break;
    case FrameKind::Dark: base_e = p.dark_e_per_s * t * bin2; break;
    case FrameKind::Bias: base_e = 0; break;
    // A flat aims at flat_level of full scale after removing the offset, converted from ADU to
    // electrons.
    case FrameKind::Flat: base_e = std::max(0.0, p.flat_level * p.full_scale - p.offset_adu) / gain; break;
  }
  const float mean_adu = float(p.offset_adu + base_e * gain);
  // A single Gaussian stands in for the background's shot noise and the read noise, added in
  // quadrature.
  const float sigma_adu = float(gain * std::sqrt(base_e + p.read_noise_e * p.read_noise_e));

  // Stars placed on this frame, with their separable pixel-integrated Gaussian weights.
  std::vector<Placed> stars;
  std::vector<float> wx, wy;
  if (p.kind == FrameKind::Light && catalog_) {
    // With 3.76 um pixels, bin 1 and 500 mm focal length the scale is 7.52e-6 rad, about 1.55
    // arcsec per pixel.
    const double scale = p.pixel_size_um * bin / (p.focal_length_mm * 1000.0); // radians per output pixel
    const double half_diag = 0.5 * std::hypot(double(p.sensor_width), double(p.sensor_height)) * scale / kDeg;
    // The radius is half the full sensor diagonal plus 5% and 0.02 degrees, so it covers the
    // sensor at any rotation even when the frame is a subframe.
    catalog_->query(p.ra_hours * 15, p.dec_deg, half_diag * 1.05 + 0.02, p.mag_limit, query_);
    const double a0 = p.ra_hours * 15 * kDeg, d0 = p.dec_deg * kDeg;
    const double sd0 = std::sin(d0), cd0 = std::cos(d0);
    const double ca = std::cos(p.angle_deg * kDeg), sa = std::sin(p.angle_deg * kDeg);
    // FWHM in output pixels is the seeing over arcsec per pixel plus defocus in binned pixels,
    // never below 0.7.
    const double fwhm = std::max(0.7, p.seeing_arcsec / (scale / kDeg * 3600) + std::fabs(p.defocus_px) / bin);
    const double sigma = fwhm / 2.3548;
    const double inv = 1 / (sigma * M_SQRT2);
    // Zero point: about 2.2e7 e/s for V=0 through an 80 mm aperture.
    const double zp = 2.2e7 * std::pow(std::max(1.0, p.aperture_mm) / 80.0, 2) * std::max(0.0, p.throughput) * std::max(0.0, p.transparency);
    const double cx = p.sensor_width * 0.5 - p.left, cy = p.sensor_height * 0.5 - p.top;
    for (const auto &s : query_) {
      const double a = s.ra_deg * kDeg, d = s.dec_deg * kDeg;
      const double cd = std::cos(d), sd = std::sin(d), cda = std::cos(a - a0);
      // Gnomonic projection about the field centre, where cosc is the cosine of a star's angular
      // distance. Stars with cosc at or below 0.2 are skipped.
      const double cosc = sd0 * sd + cd0 * cd * cda;
      if (cosc <= 0.2) continue;
      const double xi = cd * std::sin(a - a0) / cosc;
      const double eta = (cd0 * sd - sd0 * cd * cda) / cosc;
      // North up, east left, then the field rotation.
      const double x = -xi / scale, y = -eta / scale;
      // Rotates by the field angle, then offsets from the sensor centre into subframe coordinates.
      const double px = cx + x * ca - y * sa, py = cy + x * sa + y * ca;
      // Five magnitudes is a factor of 100 in flux.
      const double flux = zp * std::pow(10.0, -0.4 * s.mag) * t;
      const double peak = flux / (2 * M_PI * sigma * sigma);
      // reach is where the peak falls to about 0.3 e, clamped to 2..80 px. With peak 1000 e and
      // sigma 2, reach is about 8.06, so r = 9.
      const double reach = sigma * std::sqrt(2 * std::log(std::max(2.0, peak / 0.3)));
      const int r = int(std::ceil(std::clamp(reach, 2.0, 80.0)));
      Placed st{};
      st.x = float(px); st.y = float(py); st.flux_e = float(flux);
      st.x0 = std::max(0, int(std::floor(px)) - r); st.x1 = std::min(w, int(std::floor(px)) + r + 1);
      st.y0 = std::max(0, int(std::floor(py)) - r); st.y1 = std::min(h, int(std::floor(py)) + r + 1);
      // Skips stars whose stamp lies wholly outside the frame.
      if (st.x0 >= st.x1 || st.y0 >= st.y1) continue;
      const double bv = std::clamp(double(s.bv), -0.3, 2.0);
      // B-V 0.6 is neutral. Redder stars weight R up and B down by 0.45 per unit, clamped to
      // 0.3..1.8, so B-V 1.6 gives R 1.45 and B 0.55.
      st.chan[0] = float(std::clamp(1 + 0.45 * (bv - 0.6), 0.3, 1.8));
      st.chan[1] = 1;
      st.chan[2] = float(std::clamp(1 - 0.45 * (bv - 0.6), 0.3, 1.8));
      st.wx_off = int(wx.size());
      for (int i = st.x0; i < st.x1; ++i)
        wx.push_back(float(0.5 * (std::erf((i + 1 - px) * inv) - std::erf((i - px) * inv))));
      st.wy_off = int(wy.size());
      for (int j = st.y0; j < st.y1; ++j)
        wy.push_back(float(0.5 * (std::erf((j + 1 - py) * inv) - std::erf((j - py) * inv))));
      stars.push_back(st);
    }
  }
  // Counts only stars whose stamp touches the frame.
  last_star_count_ = int(stars.size());

  // Hot pixels sit at fixed sensor places (a property of the camera, not of the frame).
  struct Hot { int x, y; };
  std::vector<Hot> hots;
  if (p.kind != FrameKind::Bias && p.hot_pixels > 0) {
    // hot_pixels is a rate per 10 million sensor pixels, so 50 on a 4000x3000 sensor gives 60.
    const double count = double(p.hot_pixels) * p.sensor_width * p.sensor_height / 1e7;
    // Positions are drawn over the full sensor with a fixed seed and then shifted by the subframe
    // origin, so subframes show the same hot pixels as full frames.
    Rng rng(0xC0FFEE);
    for (int i = 0; i < int(count + 0.5); ++i) {
      int x = int(rng.next() % uint64_t(std::max(1, p.sensor_width))) - p.left;
      int y = int(rng.next() % uint64_t(std::max(1, p.sensor_height))) - p.top;
      if (x >= 0 && x < w && y >= 0 && y < h) hots.push_back({x, y});
    }
  }
  // Each hot pixel adds 200 e plus 3000 e per second of exposure, converted to ADU.
  const float hot_adu = float((200 + 3000 * t) * gain);

  // Renders rows y0..y1: the background, then star stamps clipped to these rows, then hot pixels.
  // A band writes only its own rows, so two can run at once, and the output depends on the seed
  // and the split but not on thread timing.
  auto band = [&](int y0, int y1, uint64_t seed) {
    NormalStream n(seed);
    for (int y = y0; y < y1; ++y) {
      uint16_t *row = out.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) row[x] = clamp16(mean_adu + sigma_adu * n.next(), hi);
    }
    for (const auto &st : stars) {
      const int sy0 = std::max(st.y0, y0), sy1 = std::min(st.y1, y1);
      for (int y = sy0; y < sy1; ++y) {
        uint16_t *row = out.data() + size_t(y) * size_t(w);
        const float fy = st.flux_e * wy[size_t(st.wy_off + y - st.y0)];
        const float *wxs = wx.data() + st.wx_off;
        for (int x = st.x0; x < st.x1; ++x) {
          float e = fy * wxs[x - st.x0];
          // RGGB layout: even row and even column is R, odd row and odd column is B, and the rest
          // are G.
          if (p.bayer) e *= st.chan[(y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0)];
          // Contributions under 0.05 e are skipped, which also skips their noise draw.
          if (e < 0.05f) continue;
          // Adds the star's electrons plus shot noise of sqrt(e) drawn as a Gaussian.
          row[x] = clamp16(row[x] + gain * (e + std::sqrt(e) * n.next()), hi);
        }
      }
    }
    for (const auto &hp : hots)
      if (hp.y >= y0 && hp.y < y1) {
        uint16_t &v = out[size_t(hp.y) * size_t(w) + size_t(hp.x)];
        v = clamp16(v + hot_adu, hi);
      }
  };

  const int mid = h / 2;
  // Frames under 200000 pixels render in one band. Larger ones split at mid, with the lower rows
  // on a second thread, using seeds 2s+1 and 2s+2.
  if (size_t(w) * size_t(h) < 200000) {
    band(0, h, p.seed * 2 + 1);
  } else {
    std::thread second(band, mid, h, p.seed * 2 + 2);
    band(0, mid, p.seed * 2 + 1);
    second.join();
  }
}

} // namespace velmora::sim
