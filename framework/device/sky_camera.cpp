/*
 * Simulated camera that renders a star field matching the simulated observatory and may carry a
 * guide port. Property changes reach the guide port before the base camera, and disconnecting
 * stops any pulse in progress. capture() gathers optics from the lens and temperature properties;
 * SkyView::render() then fills render parameters from the shot, the observatory state and the
 * guide model's offset and errors, renders the pixels and records header values.
 */
#include "indigo/device/sky_camera.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "indigo/sim/guide_model.h"
#include "indigo/sim/observatory.h"

namespace velmora::device {

SkyCamera::SkyCamera(std::string name, std::string driver, uint32_t interface, CameraSpec spec)
    : Camera(std::move(name), std::move(driver), interface, std::move(spec)) {
  // An ST4 cable drives the Dec motor itself: past the flip a north pulse moves the sky south.
  if (spec_.guide_port)
    guide_ = std::make_unique<GuidePort>(*this, [] {
      const auto obs = sim::Observatory::instance().get();
      return obs.mount && obs.pier_west;
    });
}

bool SkyCamera::on_change(indigo_client *client, Request req) {
  if (guide_ && guide_->change(req)) return true;
  return Camera::on_change(client, req);
}

void SkyCamera::on_disconnect() {
  if (guide_) guide_->stop();
  Camera::on_disconnect();
}

namespace {
// Field shown when no mount simulator is connected: Orion's sword.
constexpr double kDefaultRaHours = 5.5881, kDefaultDecDeg = -5.3911;
} // namespace

void SkyCamera::capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) {
  SkyView::Optics optics{number(lens_, "FOCAL_LENGTH") * 10, number(lens_, "APERTURE") * 10};
  // Without a temperature property the Optics default temperature stays, and it sets the dark
  // current in render().
  if (temperature_) optics.sensor_temperature = number(temperature_, "TEMPERATURE");
  view_.render(spec_, shot, optics, pixels, meta);
}

void SkyView::apply_guiding(sim::RenderParams &p, sim::FrameKind kind) {
  // Guide pulses, periodic error and Dec play move the whole sky; seeing moves it again for
  // each frame; clouds take the stars' light.
  auto &model = sim::GuideModel::instance();
  const auto errors = model.errors();
  const auto offset = model.offset();
  double ra_arcsec = offset.ra_arcsec, dec_arcsec = offset.dec_arcsec;
  // Seeing moves only light frames; darks, flats and biases get the guide offset alone.
  if (errors.seeing_arcsec > 0 && kind == sim::FrameKind::Light) {
    std::normal_distribution<double> jitter(0, errors.seeing_arcsec);
    // RA jitter is divided by cos(dec) to match the on-sky shift: at dec 60 one arcsec becomes two
    // in RA; the 0.01 floor keeps it finite at the poles.
    ra_arcsec += jitter(seeing_) / std::max(0.01, std::cos(p.dec_deg * M_PI / 180));
    dec_arcsec += jitter(seeing_);
  }
  // Arcseconds to hours: /3600 gives degrees, /15 hours; adding 24 before fmod keeps small
  // negative results inside 0 to 24.
  p.ra_hours = std::fmod(p.ra_hours + ra_arcsec / 3600 / 15 + 24, 24.0);
  // Dec is clamped at the poles rather than wrapped.
  p.dec_deg = std::clamp(p.dec_deg + dec_arcsec / 3600, -90.0, 90.0);
  // Clouds at 30% give transparency 0.7; the clamp holds it in 0 to 1 for any input.
  p.transparency = std::clamp(1 - errors.clouds_percent / 100, 0.0, 1.0);
}

void SkyView::render(const CameraSpec &spec, const Shot &shot, const Optics &optics, std::vector<uint16_t> &pixels,
                     sim::ImageMeta &meta) {
  const auto obs = sim::Observatory::instance().get();
  sim::RenderParams p;
  p.bin = shot.bin;
  // Sizes and origin are in binned pixels: at bin 2 a 4000-pixel sensor becomes 2000.
  p.sensor_width = spec.width / shot.bin;
  p.sensor_height = spec.height / shot.bin;
  p.left = shot.left / shot.bin;
  p.top = shot.top / shot.bin;
  // Kept at least one pixel even when the subframe is smaller than the bin.
  p.width = std::max(1, shot.width / shot.bin);
  p.height = std::max(1, shot.height / shot.bin);
  p.pixel_size_um = spec.pixel_um;
  // Floors of 1 mm keep zero or negative lens values out of the renderer.
  p.focal_length_mm = std::max(1.0, optics.focal_length_mm);
  p.aperture_mm = std::max(1.0, optics.aperture_mm);
  p.ra_hours = obs.mount ? obs.ra_hours : kDefaultRaHours;
  p.dec_deg = obs.mount ? obs.dec_deg : kDefaultDecDeg;
  p.angle_deg = obs.rotator ? obs.rotator_angle : 0;
  // A German mount past the flip shows the field upside down.
  if (obs.mount && obs.pier_west) p.angle_deg += 180;
  apply_guiding(p, shot.kind);
  // 100 focuser steps from best focus widen stars by 4 pixels.
  p.defocus_px = (obs.focuser ? std::fabs(obs.focuser_position - obs.best_focus) * 0.04 : 0) + spec.blur_px;
  p.exposure_s = shot.seconds;
  p.kind = shot.kind;
  p.bayer = !spec.bayer.empty();
  p.gain = shot.gain;
  p.offset_adu = shot.offset_adu;
  p.full_scale = shot.bits == 8 ? 255 : 65535;
  p.read_noise_e = optics.read_noise_e;
  p.sky_e_per_s = optics.sky_e_per_s;
  // Dark current doubles every 6 degrees: 0.02 e-/s at 0, 0.04 at 6, 0.01 at -6.
  p.dark_e_per_s = 0.02 * std::pow(2.0, optics.sensor_temperature / 6.0);
  // Each frame gets a different seed from the running frame count.
  p.seed = ++frames_;
  if (obs.wheel) {
    const std::string &f = obs.filter;
    // Narrowband filters pass 6%, colour filters 30%, Dark nothing; any other name leaves the
    // RenderParams default.
    if (f.find("alpha") != std::string::npos || f == "OIII" || f == "SII") p.throughput = 0.06;
    else if (f == "Red" || f == "Green" || f == "Blue") p.throughput = 0.3;
    else if (f == "Dark") p.throughput = 0;
  }
  // Flat intensity 0 to 100 maps to level 0.1 to 0.9, so 50 gives 0.5.
  if (shot.kind == sim::FrameKind::Flat && obs.flat_light) p.flat_level = 0.1 + 0.8 * obs.flat_intensity / 100;
  renderer_.render(p, pixels);
  // Pointing keys read p after guiding and seeing, so they show where this frame actually looked.
  if (shot.kind == sim::FrameKind::Light) {
    meta.add_text("OBJCTRA", sim::sexagesimal(p.ra_hours, false), "right ascension of the centre [h]");
    meta.add_text("OBJCTDEC", sim::sexagesimal(p.dec_deg, true), "declination of the centre [deg]");
    meta.add("RA", p.ra_hours * 15, "right ascension of the centre [deg]");
    meta.add("DEC", p.dec_deg, "declination of the centre [deg]");
    meta.add("EQUINOX", 2000, "equinox of the coordinates");
  }
  if (obs.wheel) meta.add_text("FILTER", obs.filter, "filter");
  if (obs.focuser) meta.add_int("FOCUSPOS", std::llround(obs.focuser_position), "focuser position");
  if (obs.rotator) meta.add("ROTATANG", obs.rotator_angle, "rotator angle [deg]");
}

} // namespace velmora::device
