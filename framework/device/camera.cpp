/*
 * Simulated camera built on Device. The constructor creates the camera properties from a
 * CameraSpec, on_change applies client requests, and exposures, streams and cooling run as tasks
 * posted to the device's worker queue. An exposure goes start_exposure, then tick_exposure at most
 * once a second until the end time, then finish_exposure, which calls publish. publish renders
 * pixels through produce and encode into one of two byte buffers, then saves the image to a
 * numbered file, sends it to clients, or both. A cooler task reposts itself every second from
 * connect until disconnect and walks the sensor temperature towards its target.
 */
#include "indigo/device/camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "indigo/device/storage.h"

namespace velmora::device {

namespace {

// Seconds on the steady clock. It is used for exposure end times and frame pacing because it does
// not jump when the wall clock is set.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds on the system clock, used to back-date DATE-OBS to the start of an exposure.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Current UTC time as YYYY-MM-DDTHH:MM:SS, with no zone suffix or fraction of a second.
std::string utc_text() {
  time_t t = time(nullptr);
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Any kind not listed, Light included, is named Light Frame.
const char *frame_type_name(sim::FrameKind k) {
  switch (k) {
    case sim::FrameKind::Bias: return "Bias Frame";
    case sim::FrameKind::Dark: return "Dark Frame";
    case sim::FrameKind::Flat: return "Flat Field";
    default: return "Light Frame";
  }
}

} // namespace

// Accepts a prefix of 1 to 200 bytes with no '/' or '\\', no "..", and no control or DEL bytes, so
// the name cannot climb out of the directory it is joined to. Bytes of 128 and above pass.
bool valid_prefix(const std::string &prefix) {
  if (prefix.empty() || prefix.size() > 200) return false;
  if (prefix.find('/') != std::string::npos || prefix.find('\\') != std::string::npos) return false;
  if (prefix.find("..") != std::string::npos) return false;
  for (unsigned char c : prefix)
    if (c < 32 || c == 127) return false;
  return true;
}

// Creates and opens a new file named dir/stem+number+ext exclusively. It returns the path with fd
// set, or an empty string with error set and fd -1. A prefix ending in _XXXX or _XXX is numbered
// with that many zero-padded digits, counting up from the highest number already present. Any
// other prefix is tried as it is, then with _001, _002 and so on appended.
std::string create_numbered_file(const std::string &dir, const std::string &prefix, const std::string &ext, int &fd,
                                 std::string &error) {
  fd = -1;
  if (!valid_prefix(prefix)) {
    error = "invalid file name prefix";
    return {};
  }
  std::error_code ec;
  // Errors are ignored here; a directory that still doesn't exist shows up as the open failure
  // below.
  std::filesystem::create_directories(dir, ec);
  int digits = 0;
  std::string stem = prefix;
  auto ends = [&](const char *s) {
    size_t n = std::strlen(s);
    return prefix.size() >= n && prefix.compare(prefix.size() - n, n, s) == 0;
  };
  if (ends("_XXXX")) digits = 4;
  else if (ends("_XXX")) digits = 3;
  // Only the X's are removed and the underscore stays: IMAGE_XXX gives the stem IMAGE_ and names
  // like IMAGE_001.fits.
  if (digits) stem = prefix.substr(0, prefix.size() - size_t(digits));
  long next = 1;
  if (digits) {
    // After the highest number already there, whatever its width.
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Keeps only names of the form stem + something + ext with at least one character between
        // the two.
        if (n.size() <= stem.size() + ext.size() || n.compare(0, stem.size(), stem) != 0 ||
            n.compare(n.size() - ext.size(), ext.size(), ext) != 0)
          continue;
        std::string mid = n.substr(stem.size(), n.size() - stem.size() - ext.size());
        // At most nine digits, so stol stays in range. For example, IMAGE_007.fits and
        // IMAGE_12.fits already present make next 13.
        if (mid.empty() || mid.size() > 9 || !std::all_of(mid.begin(), mid.end(), ::isdigit)) continue;
        next = std::max(next, std::stol(mid) + 1);
      }
      closedir(d);
    }
  }
  // O_EXCL makes the check and the creation a single step, so a name taken in the meantime just
  // moves on to the next number.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    char num[32] = "";
    // %0*ld pads to the digit width but prints wider numbers in full, so 1000 with three digits
    // stays 1000.
    if (digits) std::snprintf(num, sizeof num, "%0*ld", digits, next + attempt);
    else if (attempt) std::snprintf(num, sizeof num, "_%03d", attempt);
    std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + stem + num + ext;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return path;
    // Any failure other than a taken name ends the search at once.
    if (errno != EEXIST) {
      error = std::string("can't create ") + path + ": " + std::strerror(errno);
      return {};
    }
  }
  error = "no free file name";
  return {};
}

// Creates every camera property in a fixed order. CCD_COOLER and CCD_COOLER_POWER exist only when
// the spec has a cooler, and the rest of the class checks cooler_ for null before using them.
Camera::Camera(std::string name, std::string driver, uint32_t interface, CameraSpec spec)
    : Device(std::move(name), std::move(driver), interface), spec_(std::move(spec)) {
  const double w = spec_.width, h = spec_.height;
  ccd_info_ = add_number("CCD_INFO", "Camera", "CCD info", INDIGO_RO_PERM,
                         {{"WIDTH", "Horizontal resolution", 0, w, 1, w},
                          {"HEIGHT", "Vertical resolution", 0, h, 1, h},
                          {"MAX_HORIZONTAL_BIN", "Max horizontal binning", 0, double(spec_.max_bin), 1, double(spec_.max_bin)},
                          {"MAX_VERTICAL_BIN", "Max vertical binning", 0, double(spec_.max_bin), 1, double(spec_.max_bin)},
                          {"PIXEL_SIZE", "Pixel size", 0, 100, 0.01, spec_.pixel_um},
                          {"PIXEL_WIDTH", "Pixel width", 0, 100, 0.01, spec_.pixel_um},
                          {"PIXEL_HEIGHT", "Pixel height", 0, 100, 0.01, spec_.pixel_um},
                          {"BITS_PER_PIXEL", "Bits/pixel", 0, 16, 1, 16}});
  exposure_ = add_number("CCD_EXPOSURE", "Camera", "Start exposure", INDIGO_RW_PERM,
                         {{"EXPOSURE", "Start exposure", 0, 3600, 0.001, 0, "%g"}});
  abort_ = add_switch("CCD_ABORT_EXPOSURE", "Camera", "Abort exposure", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"ABORT_EXPOSURE", "Abort exposure", false}});
  streaming_ = add_number("CCD_STREAMING", "Camera", "Start streaming", INDIGO_RW_PERM,
                          {{"EXPOSURE", "Shutter time", 0, 3600, 0.001, 0}, {"COUNT", "Frame count", -1, 100000, 1, -1}});
  frame_ = add_number("CCD_FRAME", "Camera", "Frame", INDIGO_RW_PERM,
                      {{"LEFT", "Left", 0, w - 1, 1, 0},
                       {"TOP", "Top", 0, h - 1, 1, 0},
                       {"WIDTH", "Width", 1, w, 1, w},
                       {"HEIGHT", "Height", 1, h, 1, h},
                       {"BITS_PER_PIXEL", "Bits per pixel", 8, 16, 8, 16}});
  bin_ = add_number("CCD_BIN", "Camera", "Binning", INDIGO_RW_PERM,
                    {{"HORIZONTAL", "Horizontal binning", 1, double(spec_.max_bin), 1, 1},
                     {"VERTICAL", "Vertical binning", 1, double(spec_.max_bin), 1, 1}});
  // Created empty and filled in below once the list of modes is built.
  mode_ = add_switch("CCD_MODE", "Camera", "Camera mode", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE, {});
  {
    const char *kind = spec_.bayer.empty() ? "MONO" : "RAW";
    std::vector<std::pair<std::string, std::string>> modes;
    // Two modes for each binning, 16-bit first. A mono sensor with max_bin 2 gives MONO_16_1x1,
    // MONO_8_1x1, MONO_16_2x2 and MONO_8_2x2, with the first one on.
    for (int b = 1; b <= spec_.max_bin; ++b)
      for (int bits : {16, 8}) {
        char n[64], l[128];
        std::snprintf(n, sizeof n, "%s_%d_%dx%d", kind, bits, b, b);
        std::snprintf(l, sizeof l, "%s %d-bit %dx%d (%dx%d)", kind, bits, b, b, spec_.width / b, spec_.height / b);
        modes.push_back({n, l});
      }
    // resize can return a different pointer, so mode_ is replaced by its result.
    mode_ = resize(mode_, int(modes.size()));
    for (size_t i = 0; i < modes.size(); ++i)
      indigo_init_switch_item(mode_->items + i, modes[i].first.c_str(), modes[i].second.c_str(), i == 0);
  }
  frame_type_ = add_switch("CCD_FRAME_TYPE", "Image", "Frame type", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                           {{"LIGHT", "Light", true}, {"BIAS", "Bias", false}, {"DARK", "Dark", false},
                            {"FLAT", "Flat", false}, {"DARKFLAT", "Dark flat", false}});
  format_ = add_switch("CCD_IMAGE_FORMAT", "Image", "Image format", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE, {});
  // The format list and the on state of each format come straight from the spec.
  format_ = resize(format_, int(spec_.formats.size()));
  for (size_t i = 0; i < spec_.formats.size(); ++i)
    indigo_init_switch_item(format_->items + i, spec_.formats[i].name, spec_.formats[i].label, spec_.formats[i].value);
  upload_mode_ = add_switch("CCD_UPLOAD_MODE", "Image", "Image upload", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                            {{"CLIENT", "Client", true}, {"LOCAL", "Local", false}, {"BOTH", "Both", false}});
  local_mode_ = add_text("CCD_LOCAL_MODE", "Image", "Save on server", INDIGO_RW_PERM,
                         {{"DIR", "Directory", storage::root() + "/"},
                          {"PREFIX", "File name prefix", "IMAGE_XXX"},
                          {"OBJECT", "Object name", ""}});
  image_ = add_blob("CCD_IMAGE", "Image", "Image data", {"IMAGE"});
  image_file_ = add_text("CCD_IMAGE_FILE", "Image", "Image file info", INDIGO_RO_PERM, {{"FILE", "File name", ""}});
  if (spec_.cooler) {
    cooler_ = add_switch("CCD_COOLER", "Cooler", "Cooler status", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                         {{"ON", "On", false}, {"OFF", "Off", true}});
    cooler_power_ = add_number("CCD_COOLER_POWER", "Cooler", "Cooler power", INDIGO_RO_PERM,
                               {{"POWER", "Power (%)", 0, 100, 1, 0}});
  }
  // Exists for every camera but is writable only when there is a cooler. It starts at ambient_.
  temperature_ = add_number("CCD_TEMPERATURE", "Cooler", "Sensor temperature", spec_.cooler ? INDIGO_RW_PERM : INDIGO_RO_PERM,
                            {{"TEMPERATURE", "Temperature (\xC2\xB0" "C)", -50, 50, 1, ambient_, "%.1f"}});
  gain_ = add_number("CCD_GAIN", "Advanced", "Gain", INDIGO_RW_PERM, {{"GAIN", "Gain", 0, 100, 1, 20}});
  offset_ = add_number("CCD_OFFSET", "Advanced", "Offset", INDIGO_RW_PERM, {{"OFFSET", "Offset", 0, 1000, 1, 50}});
  gamma_ = add_number("CCD_GAMMA", "Advanced", "Gamma", INDIGO_RW_PERM, {{"GAMMA", "Gamma", 0.5, 2.0, 0.1, 1.0}});
  lens_ = add_number("CCD_LENS", "Camera", "Lens profile", INDIGO_RW_PERM,
                     {{"APERTURE", "Aperture (cm)", 0, 2000, 0.1, spec_.aperture_cm},
                      {"FOCAL_LENGTH", "Focal length (cm)", 0, 10000, 0.1, spec_.focal_length_cm}});
  utc_time_ = add_text("UTC_TIME", "Advanced", "UTC time", INDIGO_RW_PERM,
                       {{"TIME", "UTC time", utc_text()}, {"OFFSET", "UTC offset", "0"}});
}

// Builds a Shot from the current frame, binning, frame type, gain and offset settings. Width and
// height are clipped to the sensor edge and raised to at least one bin: LEFT 100 with WIDTH 4000
// on a 4000-pixel-wide sensor gives a width of 3900.
Shot Camera::current_shot(double seconds) const {
  Shot s;
  s.seconds = seconds;
  // Only HORIZONTAL is read, because on_change keeps VERTICAL equal to it.
  s.bin = std::max(1, int(number(bin_, "HORIZONTAL")));
  s.left = int(number(frame_, "LEFT"));
  s.top = int(number(frame_, "TOP"));
  s.width = std::min(int(number(frame_, "WIDTH")), spec_.width - s.left);
  s.height = std::min(int(number(frame_, "HEIGHT")), spec_.height - s.top);
  s.width = std::max(s.bin, s.width);
  s.height = std::max(s.bin, s.height);
  // Any depth above 8 counts as 16 bits.
  s.bits = number(frame_, "BITS_PER_PIXEL") <= 8 ? 8 : 16;
  // Dark flats are simulated as darks. With none of these switches on, the Shot keeps its default
  // kind.
  if (on(frame_type_, "BIAS")) s.kind = sim::FrameKind::Bias;
  else if (on(frame_type_, "DARK") || on(frame_type_, "DARKFLAT")) s.kind = sim::FrameKind::Dark;
  else if (on(frame_type_, "FLAT")) s.kind = sim::FrameKind::Flat;
  // Gain doubles every 20 units: GAIN 0 gives 0.5, 20 gives 1.0 and 40 gives 2.0.
  s.gain = 0.5 * std::pow(2.0, number(gain_, "GAIN") / 20.0);
  s.offset_adu = 10 * number(offset_, "OFFSET");
  // For 8-bit frames, gain and offset are divided by 256 to match the value range, which is 256
  // times smaller.
  if (s.bits == 8) {
    s.gain /= 256;
    s.offset_adu /= 256;
  }
  return s;
}

// Resets the exposure to 0 in the OK state and starts the cooler task one second from now. It
// never reports failure.
bool Camera::on_connect() {
  set_number(exposure_, "EXPOSURE", 0);
  exposure_->state = INDIGO_OK_STATE;
  image_->state = INDIGO_OK_STATE;
  cooler_timer_ = post([this] { cooler_tick(); }, 1);
  return true;
}

// Stops the cooler task and, if an exposure or stream still has a pending timer, aborts it without
// a message.
void Camera::on_disconnect() {
  cancel(cooler_timer_);
  if (exposure_timer_ || stream_timer_) abort_exposure(nullptr);
}

// The time actually used comes from exposure_time. The item shows it as its value and keeps the
// request as its target.
void Camera::start_exposure(double requested) {
  double seconds = exposure_time(requested);
  pending_ = current_shot(seconds);
  exposure_length_ = seconds;
  // End time on the steady clock, which tick_exposure counts down against.
  exposure_end_ = steady_now() + seconds;
  {
    indigo::property_lock g(exposure_);
    exposure_->items[0].number.value = seconds;
    exposure_->items[0].number.target = requested;
  }
  update(exposure_, INDIGO_BUSY_STATE);
  // Drops any leftover tick before the new exposure begins, so two countdowns never run side by
  // side.
  cancel(exposure_timer_);
  if (std::string error; !begin_exposure(pending_, error)) {
    set_number(exposure_, "EXPOSURE", 0);
    update(exposure_, INDIGO_ALERT_STATE, "%s", error.c_str());
    return;
  }
  // The first tick comes after at most one second, or at the end for shorter exposures.
  exposure_timer_ = post([this] { tick_exposure(); }, std::min(1.0, seconds));
}

// Runs on the worker. With more than 5 ms left, it shows the remaining time rounded to
// milliseconds and reposts itself for at most a second; otherwise it finishes. The handle is
// cleared first because this task has already left the queue.
void Camera::tick_exposure() {
  exposure_timer_ = 0;
  double left = exposure_end_ - steady_now();
  if (left > 0.005) {
    {
      indigo::property_lock g(exposure_);
      exposure_->items[0].number.value = std::round(left * 1000) / 1000;
    }
    update(exposure_);
    exposure_timer_ = post([this] { tick_exposure(); }, std::min(1.0, left));
    return;
  }
  finish_exposure();
}

// BOTH counts for local and client alike, so one exposure can be saved and sent.
bool Camera::upload_local() { return on(upload_mode_, "LOCAL") || on(upload_mode_, "BOTH"); }

bool Camera::upload_client() { return on(upload_mode_, "CLIENT") || on(upload_mode_, "BOTH"); }

// Publishes the pending shot and zeroes the countdown before looking at the state.
void Camera::finish_exposure() {
  std::string error;
  const bool ok = publish(pending_, upload_local(), upload_client(), error);
  {
    indigo::property_lock g(exposure_);
    exposure_->items[0].number.value = 0;
  }
  // An exposure that is no longer busy keeps the state it has.
  if (exposure_->state != INDIGO_BUSY_STATE) return;
  if (ok) {
    update(exposure_, INDIGO_OK_STATE);
  } else {
    // A failed publish calls exposure_aborted before the property turns to alert.
    exposure_aborted();
    update(exposure_, INDIGO_ALERT_STATE, "%s", error.c_str());
  }
}

// Captures pixels into pixels_ for the shot and encodes them with header keywords in the chosen
// format, setting ext to the file extension. The frame is sized in binned pixels: a 1000x800 shot
// with bin 2 gives 500x400.
bool Camera::produce(const Shot &shot, const std::string &format, sim::Bytes &out, std::string &ext, std::string &) {
  sim::ImageMeta meta;
  capture(shot, pixels_, meta);
  const int w = shot.width / shot.bin, h = shot.height / shot.bin;
  meta.add("EXPTIME", shot.seconds, "exposure time [s]");
  if (temperature_) meta.add("CCD-TEMP", number(temperature_, "TEMPERATURE"), "sensor temperature [C]");
  meta.add_int("XBINNING", shot.bin, "horizontal binning");
  meta.add_int("YBINNING", shot.bin, "vertical binning");
  meta.add("XPIXSZ", spec_.pixel_um * shot.bin, "pixel width [um, binned]");
  meta.add("YPIXSZ", spec_.pixel_um * shot.bin, "pixel height [um, binned]");
  meta.add("PIXSIZE", spec_.pixel_um, "pixel size [um]");
  // The lens values are held in centimetres and the headers take millimetres, hence the factor of
  // 10.
  meta.add("FOCALLEN", number(lens_, "FOCAL_LENGTH") * 10, "focal length [mm]");
  meta.add("APTDIA", number(lens_, "APERTURE") * 10, "aperture [mm]");
  // Sub-frame origin in binned pixels: LEFT 100 with bin 2 gives 50.
  meta.add_int("XORGSUBF", shot.left / shot.bin, "sub-frame origin x");
  meta.add_int("YORGSUBF", shot.top / shot.bin, "sub-frame origin y");
  meta.add("GAIN", number(gain_, "GAIN"), "gain");
  meta.add("OFFSET", number(offset_, "OFFSET"), "offset");
  meta.add_text("FRAME", frame_type_name(shot.kind), "frame type");
  meta.add_text("IMAGETYP", frame_type_name(shot.kind), "frame type");
  // The frame is produced at the end of the exposure, so its start is now minus the exposure
  // length.
  meta.add_text("DATE-OBS", sim::fits_time(wall_now() - shot.seconds), "start of exposure [UTC]");
  meta.add_text("INSTRUME", name(), "camera");
  meta.add_text("ROWORDER", "TOP-DOWN", "order of the rows");
  if (std::string obj = text(local_mode_, "OBJECT"); !obj.empty()) meta.add_text("OBJECT", obj, "object name");
  if (!spec_.bayer.empty()) meta.bayer = spec_.bayer;
  sim::Frame frame{w, h, shot.bits, pixels_.data()};
  ext = encode(format, frame, meta, out);
  // Reports success for every shot.
  return true;
}

// Encodes a shot, then optionally writes it to a new numbered file and reports the path through
// CCD_IMAGE_FILE, and optionally points CCD_IMAGE at the bytes and sends it. A failed save only
// turns CCD_IMAGE_FILE to alert. publish returns false only when produce does.
bool Camera::publish(const Shot &shot, bool save_local, bool to_client, std::string &error) {
  std::string format;
  {
    indigo::property_lock g(format_);
    // The last format switched on wins. With none on, format stays empty and encode falls back to
    // FITS.
    for (int i = 0; i < format_->count; ++i)
      if (format_->items[i].sw.value) format = format_->items[i].name;
  }
  // Never rewrite the buffer CCD_IMAGE points at: clients read it under the property lock later.
  const int write = blob_index_ ^ 1;
  sim::Bytes &out = blob_[write];
  std::string ext;
  if (!produce(shot, format, out, ext, error)) return false;

  if (save_local) {
    int fd = -1;
    // A local error, so a save problem is reported on CCD_IMAGE_FILE and not to the caller.
    std::string error, path;
    // Resolved again for every frame: the folder must still lie inside the storage folder.
    const std::string dir = storage::resolve_dir(text(local_mode_, "DIR"), true, error);
    if (!dir.empty()) path = create_numbered_file(dir, text(local_mode_, "PREFIX"), ext, fd, error);
    bool ok = false;
    if (fd >= 0) {
      size_t done = 0;
      // Loops because write may accept fewer bytes than asked; a zero or negative result stops the
      // loop.
      while (done < out.size()) {
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      // The save counts only if every byte was written and close succeeded.
      ok = done == out.size() && ::close(fd) == 0;
      if (!ok) error = "write failed: " + path;
    }
    if (ok) {
      set_text(image_file_, "FILE", path);
      update(image_file_, INDIGO_OK_STATE);
    } else {
      update(image_file_, INDIGO_ALERT_STATE, "Image not saved: %s", error.c_str());
    }
  }
  if (to_client) {
    {
      indigo::property_lock g(image_);
      indigo_item &it = image_->items[0];
      it.blob.value = out.data();
      it.blob.size = long(out.size());
      std::snprintf(it.blob.format, sizeof it.blob.format, "%s", ext.c_str());
      it.blob.url[0] = 0;
    }
    // Switched only when the image was sent, so a local-only save writes into the same spare
    // buffer the next time.
    blob_index_ = write;
    update(image_, INDIGO_OK_STATE);
  }
  return true;
}

// Chooses the encoder by format name. Any other name, the empty one included, gives FITS. JPEG and
// TIFF are written without the metadata.
std::string Camera::encode(const std::string &format, const sim::Frame &f, const sim::ImageMeta &meta, sim::Bytes &out) {
  if (format == "XISF") { out = sim::encode_xisf(f, meta); return ".xisf"; }
  if (format == "RAW") { out = sim::encode_raw(f, meta); return ".raw"; }
  if (format == "JPEG") { out = sim::encode_jpeg(f, 90); return ".jpeg"; }
  if (format == "TIFF") { out = sim::encode_tiff(f); return ".tiff"; }
  out = sim::encode_fits(f, meta);
  return ".fits";
}

// Cancels both pending timers and calls exposure_aborted once if either the exposure or the stream
// was busy. Whichever was busy turns to alert with why as the message. A null why sends no
// message, and for the stream an empty why sends none either.
void Camera::abort_exposure(const char *why) {
  cancel(exposure_timer_);
  cancel(stream_timer_);
  if (exposure_->state == INDIGO_BUSY_STATE || streaming_->state == INDIGO_BUSY_STATE) exposure_aborted();
  if (exposure_->state == INDIGO_BUSY_STATE) {
    set_number(exposure_, "EXPOSURE", 0);
    update(exposure_, INDIGO_ALERT_STATE, why ? "%s" : nullptr, why);
  }
  if (streaming_->state == INDIGO_BUSY_STATE) update(streaming_, INDIGO_ALERT_STATE, why && *why ? "%s" : nullptr, why);
}

// One streaming step on the worker. It stops with OK when COUNT is 0; otherwise it publishes a
// frame, counts COUNT down and reposts itself. A negative COUNT, such as the default -1, is never
// counted down, so the stream runs until it is aborted or a frame fails.
void Camera::stream_frame() {
  stream_timer_ = 0;
  double count = number(streaming_, "COUNT");
  if (count == 0) {
    stream_ended();
    update(streaming_, INDIGO_OK_STATE);
    return;
  }
  double seconds = stream_exposure_time(number(streaming_, "EXPOSURE"));
  auto t0 = steady_now();
  // A stream is recorded like exposures are: each frame saved when the upload mode says so.
  Shot shot = stream_shot(current_shot(seconds));
  shot.streaming = true;
  if (std::string error; !publish(shot, upload_local(), upload_client(), error)) {
    stream_ended();
    update(streaming_, INDIGO_ALERT_STATE, "%s", error.c_str());
    return;
  }
  // COUNT 3 becomes 2 and then 1, and on the third frame it becomes 0 and the check below ends the
  // stream: three frames in all.
  if (count > 0) set_number(streaming_, "COUNT", count - 1);
  if (count == 1) {
    stream_ended();
    update(streaming_, INDIGO_OK_STATE);
    return;
  }
  update(streaming_);
  double spent = steady_now() - t0;
  // The time spent producing the frame is subtracted, so a frame starts every `seconds` at best; a
  // frame slower than its exposure gives a delay of 0.
  stream_timer_ = post([this] { stream_frame(); }, std::max(0.0, seconds - spent));
}

// Reposts itself first, so it keeps ticking every second even when it returns early. Each tick
// moves the temperature at most 1 degree towards the target (cooler on) or ambient_ (cooler off).
// From 20 towards -10 it reads 19, 18 and so on, and arrives after 30 ticks.
void Camera::cooler_tick() {
  cooler_timer_ = post([this] { cooler_tick(); }, 1);
  if (!temperature_) return;
  const bool cooling = cooler_ && on(cooler_, "ON");
  double t = number(temperature_, "TEMPERATURE");
  double target;
  {
    indigo::property_lock g(temperature_);
    target = cooling ? temperature_->items[0].number.target : ambient_;
  }
  double next = t + std::clamp(target - t, -1.0, 1.0);
  bool moved = std::fabs(next - t) > 1e-9;
  {
    indigo::property_lock g(temperature_);
    temperature_->items[0].number.value = next;
  }
  if (cooler_) {
    // Power is 2.5 per degree below ambient, plus 20 while the temperature is more than 0.1 from
    // the target, clamped to 0..100. At 10 below ambient and still moving, that is 25 + 20 = 45.
    double power = cooling ? std::clamp((ambient_ - next) * 2.5 + (std::fabs(target - next) > 0.1 ? 20 : 0), 0.0, 100.0) : 0;
    // Only changes above half a percent are sent.
    if (std::fabs(power - number(cooler_power_, "POWER")) > 0.5) {
      set_number(cooler_power_, "POWER", power);
      update(cooler_power_, INDIGO_OK_STATE);
    }
  }
  // Busy while cooling and not yet within 0.1 of the target.
  indigo_property_state st = cooling && std::fabs(target - next) > 0.1 ? INDIGO_BUSY_STATE : INDIGO_OK_STATE;
  // A steady reading in an unchanged state sends nothing.
  if (moved || st != temperature_->state) update(temperature_, st);
}

// Turns on the CCD_MODE item that matches the current depth and binning. For example, 8 bits with
// binning 2 on a mono sensor gives MONO_8_2x2.
void Camera::sync_mode_from_settings() {
  char n[64];
  std::snprintf(n, sizeof n, "%s_%d_%dx%d", spec_.bayer.empty() ? "MONO" : "RAW",
                number(frame_, "BITS_PER_PIXEL") <= 8 ? 8 : 16, int(number(bin_, "HORIZONTAL")), int(number(bin_, "HORIZONTAL")));
  set_switch(mode_, n);
  update(mode_, INDIGO_OK_STATE);
}

// Applies one request for a camera property, reached from Device::handle on the worker. It returns
// false only when no branch names the property.
bool Camera::on_change(indigo_client *, Request req) {
  if (is(req, exposure_)) {
    // A new exposure or stream while one is busy is refused with a message, and the property is
    // left as it is.
    if (exposure_->state == INDIGO_BUSY_STATE || streaming_->state == INDIGO_BUSY_STATE) {
      message("%s: exposure already in progress", name().c_str());
      return true;
    }
    const indigo_item *it = item_of(req, "EXPOSURE");
    // A request without an EXPOSURE item counts as 0 s.
    double v = it ? requested(*it) : 0;
    // Rejects NaN, infinity, negative values and anything above the item's max.
    if (!std::isfinite(v) || v < 0 || v > exposure_->items[0].number.max) {
      update(exposure_, INDIGO_ALERT_STATE, "Exposure time %g s is outside 0 to %g s", v, exposure_->items[0].number.max);
      return true;
    }
    start_exposure(v);
    return true;
  }
  if (is(req, abort_)) {
    const indigo_item *it = item_of(req, "ABORT_EXPOSURE");
    if (it && it->sw.value) abort_exposure("Exposure aborted");
    // The switch goes back off after every request, so it works like a push button.
    set_switch(abort_, "ABORT_EXPOSURE", false);
    update(abort_, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, streaming_)) {
    if (exposure_->state == INDIGO_BUSY_STATE || streaming_->state == INDIGO_BUSY_STATE) {
      message("%s: exposure already in progress", name().c_str());
      return true;
    }
    // Frames are counted down one by one: a fractional count would never reach zero.
    if (const indigo_item *count = item_of(req, "COUNT"); count && requested(*count) != std::trunc(requested(*count))) {
      update(streaming_, INDIGO_ALERT_STATE, "Frame count must be a whole number");
      return true;
    }
    // Values are stored only if every item is in range.
    if (!accept_numbers(streaming_, req)) return true;
    // A count of 0 starts nothing and just reports OK.
    if (number(streaming_, "COUNT") == 0) {
      update(streaming_, INDIGO_OK_STATE);
      return true;
    }
    update(streaming_, INDIGO_BUSY_STATE);
    // The frames themselves come from stream_frame on the worker.
    stream_timer_ = post([this] { stream_frame(); });
    return true;
  }
  if (is(req, frame_)) {
    if (!accept_numbers(frame_, req)) return true;
    // Keep the sub-frame on the sensor.
    double left = number(frame_, "LEFT"), top = number(frame_, "TOP");
    // Width and height are clipped to what fits right of LEFT and below TOP: LEFT 3000 on a
    // 4000-pixel-wide sensor caps WIDTH at 1000.
    set_number(frame_, "WIDTH", std::min(number(frame_, "WIDTH"), spec_.width - left));
    set_number(frame_, "HEIGHT", std::min(number(frame_, "HEIGHT"), spec_.height - top));
    double bpp = number(frame_, "BITS_PER_PIXEL");
    // Depths up to 12 become 8 and anything above becomes 16: 12 gives 8, 14 gives 16.
    set_number(frame_, "BITS_PER_PIXEL", bpp <= 12 ? 8 : 16);
    update(frame_, INDIGO_OK_STATE);
    sync_mode_from_settings();
    return true;
  }
  if (is(req, bin_)) {
    if (!accept_numbers(bin_, req)) return true;
    // Square binning only: the last value given wins for both axes.
    const indigo_item *v = item_of(req, "VERTICAL");
    const indigo_item *hz = item_of(req, "HORIZONTAL");
    // HORIZONTAL is used when both items are given, and the value is rounded: 2.4 gives 2.
    double b = std::round(hz ? requested(*hz) : requested(*v));
    set_number(bin_, "HORIZONTAL", b);
    set_number(bin_, "VERTICAL", b);
    update(bin_, INDIGO_OK_STATE);
    sync_mode_from_settings();
    return true;
  }
  if (is(req, mode_)) {
    accept_switches(mode_, req);
    int bits = 16, b = 1;
    {
      indigo::property_lock g(mode_);
      for (int i = 0; i < mode_->count; ++i)
        if (mode_->items[i].sw.value) std::sscanf(std::strchr(mode_->items[i].name, '_') + 1, "%d_%dx", &bits, &b);
    }
    set_number(bin_, "HORIZONTAL", b);
    set_number(bin_, "VERTICAL", b);
    set_number(frame_, "BITS_PER_PIXEL", bits);
    update(mode_, INDIGO_OK_STATE);
    update(bin_, INDIGO_OK_STATE);
    update(frame_, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, local_mode_)) {
    // PREFIX and DIR are both checked before anything is stored, so a rejected request changes
    // neither.
    if (const indigo_item *p = item_of(req, "PREFIX"); p && !valid_prefix(indigo_get_text_item_value(p))) {
      update(local_mode_, INDIGO_ALERT_STATE, "File name prefix must be a plain name (no '/' or '..')");
      return true;
    }
    if (const indigo_item *d = item_of(req, "DIR")) {
      std::string why;
      if (storage::resolve_dir(indigo_get_text_item_value(d), false, why).empty()) {
        update(local_mode_, INDIGO_ALERT_STATE, "Refused: %s", why.c_str());
        return true;
      }
    }
    accept_texts(local_mode_, req);
    update(local_mode_, INDIGO_OK_STATE);
    return true;
  }
  if (cooler_ && is(req, cooler_)) {
    accept_switches(cooler_, req);
    update(cooler_, INDIGO_OK_STATE);
    return true;
  }
  if (temperature_ && is(req, temperature_)) {
    // Without a cooler the property is read-only, yet a request still arrives here and gets an
    // alert.
    if (!cooler_) {
      update(temperature_, INDIGO_ALERT_STATE, "This camera has no cooler");
      return true;
    }
    const indigo_item *it = item_of(req, "TEMPERATURE");
    double v = it ? requested(*it) : NAN;
    const auto &item = temperature_->items[0].number;
    if (!std::isfinite(v) || v < item.min || v > item.max) {
      update(temperature_, INDIGO_ALERT_STATE, "Temperature %g is outside %g to %g", v, item.min, item.max);
      return true;
    }
    {
      indigo::property_lock g(temperature_);
      // Only the target is set; cooler_tick then moves the value towards it.
      temperature_->items[0].number.target = v;
    }
    // Setting a target also turns the cooler on.
    if (!on(cooler_, "ON")) {
      set_switch(cooler_, "ON");
      update(cooler_, INDIGO_OK_STATE);
    }
    update(temperature_, INDIGO_BUSY_STATE);
    return true;
  }
  // Plain numeric settings: stored when in range and read when the next shot is built.
  for (indigo_property *p : {gain_, offset_, gamma_, lens_}) {
    if (is(req, p)) {
      if (accept_numbers(p, req)) update(p, INDIGO_OK_STATE);
      return true;
    }
  }
  for (indigo_property *p : {frame_type_, format_, upload_mode_}) {
    if (is(req, p)) {
      accept_switches(p, req);
      update(p, INDIGO_OK_STATE);
      return true;
    }
  }
  if (is(req, utc_time_)) {
    accept_texts(utc_time_, req);
    update(utc_time_, INDIGO_OK_STATE);
    return true;
  }
  return false;
}

} // namespace velmora::device
