#pragma once
// Renders simulated camera frames of the real sky: stars from the deep star table
// projected at a pointing, with optics, defocus, noise and sensor defects.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::sim {

struct CatalogStar {
  float ra_deg;
  float dec_deg;
  float mag;
  float bv;
};

// The star table, indexed in one-degree declination bands sorted by right ascension.
class StarCatalog {
public:
  // Loads a gzip'ed "RA_deg Dec_deg V B-V HIP" table; empty catalogue if it can't be read.
  static std::shared_ptr<const StarCatalog> load(const std::string &path);
  // The shared table from the data directory, loaded on first use.
  static std::shared_ptr<const StarCatalog> shared();

  size_t size() const { return count_; }
  // Stars within radius_deg (a box, slightly generous) of the position and brighter than mag_limit.
  void query(double ra_deg, double dec_deg, double radius_deg, double mag_limit, std::vector<CatalogStar> &out) const;

private:
  std::vector<std::vector<CatalogStar>> bands_; // 180 bands, -90..90
  size_t count_ = 0;
};

// Data directory: $VELMORA_DATA_DIR, else <library dir>/../share/velmora.
std::string data_dir();

enum class FrameKind { Light, Bias, Dark, Flat };

struct RenderParams {
  int width = 1280;          // output size (binned pixels)
  int height = 1024;
  int left = 0, top = 0;     // offset of the output in the binned sensor
  int sensor_width = 1280;   // full sensor (binned) for the optical centre
  int sensor_height = 1024;
  int bin = 1;
  double pixel_size_um = 5.2; // unbinned
  double focal_length_mm = 500;
  double aperture_mm = 80;
  double ra_hours = 0, dec_deg = 0;
  double angle_deg = 0;       // field rotation, east of north
  double exposure_s = 1;
  double seeing_arcsec = 2.5;
  double defocus_px = 0;      // extra FWHM from defocus
  double sky_e_per_s = 5;     // per unbinned pixel
  double read_noise_e = 3;
  double dark_e_per_s = 0.05;
  double gain = 1;            // ADU per electron (scaled by the camera gain)
  double offset_adu = 500;
  double full_scale = 65535;
  FrameKind kind = FrameKind::Light;
  double flat_level = 0.5;    // fraction of full scale for flats
  bool bayer = false;         // RGGB mosaic
  int hot_pixels = 50;        // per 10 Mpx, at fixed sensor positions
  uint64_t seed = 1;
  double mag_limit = 16;
  double throughput = 1;      // filter transmission for stars and sky
  double transparency = 1;    // of the sky for starlight (clouds)
};

// Renders into 16-bit samples; buffers are reused between calls.
class SkyRenderer {
public:
  explicit SkyRenderer(std::shared_ptr<const StarCatalog> catalog = StarCatalog::shared());
  // Fills out with width*height samples, row 0 at the top of the image (north up at angle 0).
  void render(const RenderParams &p, std::vector<uint16_t> &out);
  // How many catalogue stars fell on the last frame.
  int last_star_count() const { return last_star_count_; }

private:
  std::shared_ptr<const StarCatalog> catalog_;
  std::vector<CatalogStar> query_;
  int last_star_count_ = 0;
};

} // namespace velmora::sim
