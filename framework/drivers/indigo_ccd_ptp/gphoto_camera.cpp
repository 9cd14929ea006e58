/*
 * Drives one camera through libgphoto2 for the still-camera device. GPhotoCamera opens a body on a
 * port, snapshots its configuration tree into entries_ through collect, serves the DSLR properties
 * from it with the camera_settings rules, and writes choices back with set_value. A process-wide
 * Library guards the driver and port lists for opening and USB detection. expose clears the added
 * files, pump fills them from camera events, and take_picture waits, downloads the best-ranked
 * file and may delete all of them. Failing calls go through check, which marks I/O errors as a
 * lost link.
 */
#include "gphoto_camera.h"

#include <gphoto2/gphoto2.h>
#include <jpeglib.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include "ptpip_link.h"

namespace velmora::ptp {

namespace {

// libgphoto2's lists of drivers and ports are loaded from disk; they are shared, and loading
// or looking them up is serialised.
struct Library {
  // Held for every use of abilities and for detection, since both share the lists and the context.
  std::mutex mutex;
  CameraAbilitiesList *abilities = nullptr;
  // Shared context for detection only; each open camera makes its own context.
  GPContext *context = gp_context_new();

  Library() {
    // libgphoto2 writes to network cameras without guarding against a closed link: a camera
    // switched off mid-write must fail the call, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  }

  CameraAbilitiesList *loaded() {
    // Loaded on first use. After a failed load the list is freed and reset to null, so the next
    // call tries again.
    if (!abilities && gp_abilities_list_new(&abilities) == GP_OK && gp_abilities_list_load(abilities, context) < GP_OK) {
      gp_abilities_list_free(abilities);
      abilities = nullptr;
    }
    return abilities;
  }
};

// Never destroyed: a rescan may still be loading the driver lists while the process exits,
// and it must not find the context and the lock already gone.
Library &library() {
  // Deliberately leaked: a plain static would be destroyed at exit.
  static Library *lib = new Library;
  return *lib;
}

// Errors of the link itself: the cable, the network or the body went away.
bool link_error(int result) {
  switch (result) {
    // Only I/O and USB failures count here; check marks the camera gone for these alone, and other
    // errors leave the link presumed alive.
    case GP_ERROR_IO: case GP_ERROR_IO_INIT: case GP_ERROR_IO_READ: case GP_ERROR_IO_WRITE: case GP_ERROR_IO_UPDATE:
    case GP_ERROR_IO_USB_CLEAR_HALT: case GP_ERROR_IO_USB_FIND:
      return true;
    default:
      return false;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

void collect(CameraWidget *widget, std::map<std::string, ConfigEntry> &out) {
  // Children are visited before the widget itself, so the entries of a deeper or earlier branch
  // reach the map first and keep their name.
  const int children = gp_widget_count_children(widget);
  for (int i = 0; i < children; ++i) {
    CameraWidget *child = nullptr;
    if (gp_widget_get_child(widget, i, &child) == GP_OK && child) collect(child, out);
  }
  CameraWidgetType type;
  const char *name = nullptr, *label = nullptr;
  if (gp_widget_get_type(widget, &type) != GP_OK || gp_widget_get_name(widget, &name) != GP_OK || !name) return;
  // Windows and sections only group other widgets and hold no setting themselves.
  if (type == GP_WIDGET_WINDOW || type == GP_WIDGET_SECTION) return;
  ConfigEntry e;
  e.name = name;
  if (gp_widget_get_label(widget, &label) == GP_OK && label) e.label = label;
  int read_only = 0;
  gp_widget_get_readonly(widget, &read_only);
  e.read_only = read_only != 0;
  switch (type) {
    case GP_WIDGET_RADIO:
    case GP_WIDGET_MENU: {
      e.kind = ConfigEntry::Kind::Choice;
      const char *value = nullptr;
      if (gp_widget_get_value(widget, &value) == GP_OK && value) e.value = value;
      const int n = gp_widget_count_choices(widget);
      // At most 1000 choices are read from one widget.
      for (int c = 0; c < n && c < 1000; ++c) {
        const char *choice = nullptr;
        if (gp_widget_get_choice(widget, c, &choice) == GP_OK && choice) e.choices.push_back(choice);
      }
      break;
    }
    case GP_WIDGET_TEXT: {
      e.kind = ConfigEntry::Kind::Text;
      const char *value = nullptr;
      if (gp_widget_get_value(widget, &value) == GP_OK && value) e.value = value;
      break;
    }
    case GP_WIDGET_TOGGLE: {
      e.kind = ConfigEntry::Kind::Toggle;
      int value = 0;
      // A toggle's value is stored as "0" or "1", and a range's value as the text of a float.
      if (gp_widget_get_value(widget, &value) == GP_OK) e.value = std::to_string(value);
      break;
    }
    case GP_WIDGET_RANGE: {
      e.kind = ConfigEntry::Kind::Range;
      float value = 0;
      if (gp_widget_get_value(widget, &value) == GP_OK) e.value = std::to_string(value);
      break;
    }
    default:
      break;
  }
  // The first entry of a name wins (sections may repeat a name for another purpose).
  out.emplace(e.name, std::move(e));
}

bool set_port(Camera *camera, const std::string &abilities_model, const std::string &port, GPContext *context,
              std::string &error) {
  Library &lib = library();
  // The abilities list is shared, so the lock is held while the model is looked up and copied into
  // the camera.
  std::lock_guard g(lib.mutex);
  CameraAbilitiesList *list = lib.loaded();
  if (!list) {
    error = "libgphoto2 has no camera drivers installed";
    return false;
  }
  const int index = gp_abilities_list_lookup_model(list, abilities_model.c_str());
  CameraAbilities abilities;
  if (index < 0 || gp_abilities_list_get_abilities(list, index, &abilities) != GP_OK ||
      gp_camera_set_abilities(camera, abilities) != GP_OK) {
    error = "libgphoto2 does not know the model " + abilities_model;
    return false;
  }
  GPPortInfoList *ports = nullptr;
  bool ok = false;
  // A fresh port list is loaded for each call and freed below, whether the lookup succeeded or
  // not.
  if (gp_port_info_list_new(&ports) == GP_OK && gp_port_info_list_load(ports) >= GP_OK) {
    const int p = gp_port_info_list_lookup_path(ports, port.c_str());
    GPPortInfo info;
    // The camera copies what it needs from the port's description.
    ok = p >= 0 && gp_port_info_list_get_info(ports, p, &info) == GP_OK && gp_camera_set_port_info(camera, info) == GP_OK;
  }
  if (ports) gp_port_info_list_free(ports);
  if (!ok) error = "no port " + port;
  return ok;
}

// Why a network camera could not be opened, asked of the camera itself.
std::string network_failure(const std::string &port) {
  const std::string prefix = "ptpip:";
  // std::min keeps substr from throwing on ports shorter than the prefix. The result is used only
  // once the prefix matches.
  auto address = parse_address(port.substr(std::min(port.size(), prefix.size())));
  if (port.rfind(prefix, 0) != 0 || !address) return {};
  // Each handshake outcome other than Accepted becomes an explanation for the user. An empty text
  // lets open fall back to libgphoto2's own error.
  switch (handshake(*address, 3).outcome) {
    case Handshake::Busy:
      return "the camera is in use by another program or computer; close it there and connect again";
    case Handshake::Refused:
      return "the camera refused this computer; pair it with this computer in the camera's network menu";
    case Handshake::NoAnswer:
      return "the camera does not answer at " + address->host + ":" + std::to_string(address->port);
    case Handshake::NotPtpIp:
      return "what answers at " + address->host + ":" + std::to_string(address->port) + " is not a PTP/IP camera";
    case Handshake::Accepted:
      return {};
  }
  return {};
}

// A JPEG's brightness as 8-bit samples; corrupt data gives false, never an exit.
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

bool decode_jpeg_grey(const std::vector<uint8_t> &bytes, device::Developed &out) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  // libjpeg's default error_exit ends the process, so this one jumps back to the setjmp below
  // instead. The output_message hook is silenced.
  error.manager.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1); };
  error.manager.output_message = [](j_common_ptr) {};
  // The jump target must be set before any libjpeg call that can fail. A later failure lands here
  // and releases the decoder.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // libjpeg converts colour to luminance itself. Each row is still read with output_components as
  // the stride.
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  const int w = int(info.output_width), h = int(info.output_height);
  out.width = w;
  out.height = h;
  out.bits = 8;
  out.bayer.clear();
  out.pixels.assign(size_t(w) * size_t(h), 0);
  std::vector<JSAMPLE> row(size_t(w) * size_t(info.output_components));
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = int(info.output_scanline);
    // If a scanline cannot be read, the loop stops and the rows not yet filled stay 0.
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    for (int x = 0; x < w; ++x) out.pixels[size_t(y) * size_t(w) + size_t(x)] = row[size_t(x) * size_t(info.output_components)];
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

} // namespace

// Hooks libgphoto2 calls with the camera's context.
struct ContextHooks {
  static void error(GPContext *, const char *text, void *data) {
    // The camera is passed as the callback data in open, so the hooks reach its fields.
    auto *self = static_cast<GPhotoCamera *>(data);
    // The latest message replaces the stored one while that text is under 1000 characters; check
    // reads it and then clears it.
    if (text && self->context_error_.size() < 1000) self->context_error_ = text;
  }
  static GPContextFeedback cancel(GPContext *, void *data) {
    // Returning CANCEL makes the running libgphoto2 call stop once cancel_ is set.
    return static_cast<GPhotoCamera *>(data)->cancel_ ? GP_CONTEXT_FEEDBACK_CANCEL : GP_CONTEXT_FEEDBACK_OK;
  }
};

std::vector<FoundCamera> detect_usb_cameras() {
  std::vector<FoundCamera> found;
  Library &lib = library();
  std::lock_guard g(lib.mutex);
  CameraAbilitiesList *abilities = lib.loaded();
  GPPortInfoList *ports = nullptr;
  CameraList *list = nullptr;
  if (abilities && gp_port_info_list_new(&ports) == GP_OK && gp_port_info_list_load(ports) >= GP_OK &&
      gp_list_new(&list) == GP_OK && gp_abilities_list_detect(abilities, ports, list, lib.context) >= GP_OK) {
    for (int i = 0; i < gp_list_count(list); ++i) {
      const char *model = nullptr, *port = nullptr;
      if (gp_list_get_name(list, i, &model) != GP_OK || gp_list_get_value(list, i, &port) != GP_OK || !model || !port) continue;
      // Only USB ports are kept here; network cameras are not found this way.
      if (std::strncmp(port, "usb:", 4) != 0) continue;
      CameraAbilities a;
      const int index = gp_abilities_list_lookup_model(abilities, model);
      if (index < 0 || gp_abilities_list_get_abilities(abilities, index, &a) != GP_OK) continue;
      // Bodies whose driver cannot capture an image are skipped.
      if (!(a.operations & GP_OPERATION_CAPTURE_IMAGE)) continue;
      found.push_back({model, port});
    }
  }
  if (list) gp_list_free(list);
  if (ports) gp_port_info_list_free(ports);
  return found;
}

std::string read_model(const std::string &port, std::string &error) {
  // Makes sure the shared library state, and with it the SIGPIPE setting, exists before the first
  // connection.
  library();
  // A temporary camera opened by port only. Its destructor closes the connection when the function
  // returns.
  GPhotoCamera probe("", "PTP/IP Camera", port);
  if (!probe.open(error)) return {};
  std::string model = probe.reported_model();
  if (model.empty()) error = "the camera gave no model name";
  return model;
}

GPhotoCamera::GPhotoCamera(std::string model, std::string abilities_model, std::string port)
    : model_(std::move(model)), abilities_model_(std::move(abilities_model)), port_(std::move(port)) {}

GPhotoCamera::~GPhotoCamera() { close(); }

device::CameraSpec GPhotoCamera::sensor() const {
  // The sensor is learnt from the first picture; until then a common 24 Mpx size stands in.
  device::CameraSpec s;
  s.width = 6000;
  s.height = 4000;
  s.pixel_um = 3.9;
  s.max_bin = 1;
  s.bayer = "RGGB";
  s.cooler = false;
  s.formats = {{"NATIVE", "Native", true}, {"FITS", "FITS", false}, {"XISF", "XISF", false}, {"RAW", "Raw", false}};
  s.aperture_cm = 0;
  s.focal_length_cm = 0;
  return s;
}

bool GPhotoCamera::check(int result, const char *what, std::string &error) {
  // Any result from GP_OK upward is success. On failure the message joins the step, libgphoto2's
  // text and the context's text when it differs, and marks the camera gone for link errors.
  if (result >= GP_OK) return true;
  error = std::string(what) + ": " + gp_result_as_string(result);
  if (!context_error_.empty() && context_error_ != gp_result_as_string(result)) error += " (" + context_error_ + ")";
  context_error_.clear();
  if (link_error(result)) gone_ = true;
  return false;
}

bool GPhotoCamera::open(std::string &error) {
  library();
  // Releases any earlier connection first, so open can be called again to reconnect; the flags
  // below then start from a clean state.
  close();
  gone_ = false;
  failures_ = 0;
  cancel_ = false;
  context_ = gp_context_new();
  // The hooks receive this, so the context must not outlive the camera; close releases it.
  gp_context_set_error_func(context_, ContextHooks::error, this);
  gp_context_set_cancel_func(context_, ContextHooks::cancel, this);
  if (gp_camera_new(&camera_) != GP_OK || !set_port(camera_, abilities_model_, port_, context_, error)) {
    close();
    return false;
  }
  const int result = gp_camera_init(camera_, context_);
  if (result < GP_OK) {
    // Claim, lock and busy errors mean another program holds the camera. Otherwise, for a ptpip:
    // port, the camera is asked directly why it refused.
    if (result == GP_ERROR_IO_USB_CLAIM || result == GP_ERROR_IO_LOCK || result == GP_ERROR_CAMERA_BUSY) {
      error = "the camera is in use by another program (a file manager or photo importer often takes it when it is "
              "plugged in); close that program or unmount the camera, then connect again";
    } else if (std::string why = network_failure(port_); !why.empty()) {
      error = why;
    } else {
      check(result, "can't open the camera", error);
    }
    close();
    return false;
  }
  // A connection whose settings cannot be read counts as failed and is closed again.
  if (!read_config(error)) {
    close();
    return false;
  }
  added_.clear();
  return true;
}

void GPhotoCamera::close() {
  if (camera_) {
    // The camera is exited and released before its context, since the exit call still uses the
    // context.
    gp_camera_exit(camera_, context_);
    gp_camera_unref(camera_);
    camera_ = nullptr;
  }
  if (context_) {
    gp_context_unref(context_);
    context_ = nullptr;
  }
  entries_.clear();
  added_.clear();
}

bool GPhotoCamera::read_config(std::string &error) {
  CameraWidget *root = nullptr;
  if (!check(gp_camera_get_config(camera_, &root, context_), "can't read the camera's settings", error)) return false;
  entries_.clear();
  // The snapshot is replaced whole, so entries that disappeared from the body do not linger.
  collect(root, entries_);
  gp_widget_free(root);
  return true;
}

const ConfigEntry *GPhotoCamera::entry_for(const std::string &property) const {
  // Walks the preference list for the property and returns the first entry the body has as a
  // non-empty choice. With an "iso" entry in text form, "isospeed" is used instead.
  for (const SettingSource &s : setting_sources()) {
    if (property != s.property) continue;
    for (const char *name : s.entries) {
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second.kind == ConfigEntry::Kind::Choice && !it->second.choices.empty())
        return &it->second;
    }
  }
  return nullptr;
}

std::string GPhotoCamera::text(const char *entry) const {
  auto it = entries_.find(entry);
  return it == entries_.end() ? std::string() : it->second.value;
}

std::vector<device::Choice> GPhotoCamera::choices(const std::string &property) const {
  const ConfigEntry *e = entry_for(property);
  // Only DSLR_SHUTTER gets bulb labelling.
  return e ? items_of(*e, property == "DSLR_SHUTTER") : std::vector<device::Choice>{};
}

std::string GPhotoCamera::current(const std::string &property) const {
  const ConfigEntry *e = entry_for(property);
  return e ? current_item(*e, property == "DSLR_SHUTTER") : std::string();
}

bool GPhotoCamera::read_only(const std::string &property) const {
  const ConfigEntry *e = entry_for(property);
  return e && e->read_only;
}

// Reads the stored value, which take_picture refreshes after each exposure.
double GPhotoCamera::battery_percent() const { return ptp::battery_percent(text("batterylevel")); }

std::string GPhotoCamera::reported_model() const {
  // Some makers leave their name out of the model ("D750"): put it in front.
  std::string model = text("cameramodel"), maker = text("manufacturer");
  // The maker is cut at its first space, period or comma, and put in front only when the model
  // does not already start with it, ignoring case: "Maker Corp." and "M1" give "Maker M1".
  maker = maker.substr(0, maker.find_first_of(" .,"));
  if (!maker.empty() && lower(model).rfind(lower(maker), 0) != 0) model = maker + " " + model;
  return model;
}

double GPhotoCamera::shutter_seconds(const std::string &item) const {
  const ConfigEntry *e = entry_for("DSLR_SHUTTER");
  if (!e) return -1;
  // The item is turned back into the body's text before parsing. Without a shutter entry, or with
  // an unknown item, the result is below 0.
  return ptp::shutter_seconds(choice_of_item(*e, item, true));
}

bool GPhotoCamera::set_value(const std::string &entry, const std::string &value, std::string &error) {
  CameraWidget *widget = nullptr;
  if (!check(gp_camera_get_single_config(camera_, entry.c_str(), &widget, context_), "can't read the setting", error))
    return false;
  // The setting is written only if the widget took the value. A refused value leaves the body
  // untouched.
  bool ok = check(gp_widget_set_value(widget, value.c_str()), "the camera does not take that value", error) &&
            check(gp_camera_set_single_config(camera_, entry.c_str(), widget, context_), "the camera refused the setting", error);
  gp_widget_free(widget);
  // Read back what the body made of it: some round, some refuse in certain modes.
  CameraWidget *now = nullptr;
  // Runs whether or not the write succeeded, so entries_ mirrors the body's actual value even
  // after a refusal or rounding.
  if (gp_camera_get_single_config(camera_, entry.c_str(), &now, context_) == GP_OK) {
    std::map<std::string, ConfigEntry> fresh;
    collect(now, fresh);
    if (auto it = fresh.find(entry); it != fresh.end()) entries_[entry].value = it->second.value;
    gp_widget_free(now);
  }
  return ok;
}

bool GPhotoCamera::set_toggle(const std::string &entry, int value, std::string &error) {
  CameraWidget *widget = nullptr;
  if (!check(gp_camera_get_single_config(camera_, entry.c_str(), &widget, context_), "can't read the setting", error))
    return false;
  // Unlike set_value, a toggle is not read back into entries_.
  bool ok = check(gp_widget_set_value(widget, &value), "the camera does not take that value", error) &&
            check(gp_camera_set_single_config(camera_, entry.c_str(), widget, context_), "the camera refused the setting", error);
  gp_widget_free(widget);
  return ok;
}

bool GPhotoCamera::select(const std::string &property, const std::string &item, std::string &error) {
  const ConfigEntry *e = entry_for(property);
  // The checks run in this order: the setting must exist, the item must be offered, and the entry
  // must be writable. The error names the first check that fails.
  if (!camera_ || !e) {
    error = "the camera has no such setting";
    return false;
  }
  const std::string choice = choice_of_item(*e, item, property == "DSLR_SHUTTER");
  if (choice.empty()) {
    error = "the camera offers no '" + item + "'";
    return false;
  }
  if (e->read_only) {
    error = "the camera sets this itself (turn its dial)";
    return false;
  }
  return set_value(e->name, choice, error);
}

void GPhotoCamera::set_option(const std::string &property, const std::string &item) {
  if (!camera_) return;
  std::string ignored;
  if (property == "DSLR_LOCK" && entries_.count("uilock")) {
    set_toggle("uilock", item == "LOCK" ? 1 : 0, ignored);
  } else if (property == "DSLR_DELETE_IMAGE") {
    // Pictures that are deleted anyway need not be written to the card at all.
    auto it = entries_.find("capturetarget");
    if (it == entries_.end()) return;
    for (const std::string &c : it->second.choices) {
      const std::string l = lower(c);
      const bool ram = l.find("ram") != std::string::npos;
      const bool card = l.find("card") != std::string::npos;
      // "ON" picks the first capture target whose text contains "ram", and "OFF" the first
      // containing "card". delete_target_ram_ changes only when the body accepts it.
      if ((item == "ON" && ram) || (item == "OFF" && card)) {
        if (set_value("capturetarget", c, ignored)) delete_target_ram_ = ram;
        break;
      }
    }
  }
}

bool GPhotoCamera::expose(bool bulb, bool, std::string &error) {
  if (!camera_) {
    error = "the camera is not connected";
    return false;
  }
  // Clearing the added files and the completion flag makes take_picture wait for files from this
  // exposure only.
  added_.clear();
  capture_complete_ = false;
  if (!bulb) return check(gp_camera_trigger_capture(camera_, context_), "the camera did not take the picture", error);
  // Bulb: the remote release where the body has one, else its bulb switch.
  if (auto it = entries_.find("eosremoterelease"); it != entries_.end() && !it->second.read_only) {
    bulb_entry_ = "eosremoterelease";
    return set_value(bulb_entry_, "Press Full", error);
  }
  if (auto it = entries_.find("bulb"); it != entries_.end() && !it->second.read_only) {
    bulb_entry_ = "bulb";
    if (set_toggle(bulb_entry_, 1, error)) return true;
    error = "the camera cannot hold its shutter open from the computer (" + error + "); choose one of its shutter speeds";
    return false;
  }
  error = "the camera cannot hold its shutter open from the computer; choose one of its shutter speeds";
  return false;
}

bool GPhotoCamera::close_bulb(std::string &error) {
  if (bulb_entry_.empty() || !camera_) return true;
  // bulb_entry_ is cleared before the release is sent, so a second call does nothing even if this
  // one fails.
  const std::string entry = std::exchange(bulb_entry_, std::string());
  if (entry == "eosremoterelease") return set_value(entry, "Release Full", error);
  return set_toggle(entry, 0, error);
}

bool GPhotoCamera::pump(int timeout_ms, std::string &error) {
  for (int events = 0; events < 64; ++events) {
    CameraEventType type = GP_EVENT_TIMEOUT;
    void *data = nullptr;
    // Only the first wait blocks for up to timeout_ms. Later waits use 0 to drain events already
    // queued, up to 64 per call, and a timeout event ends the loop.
    const int result = gp_camera_wait_for_event(camera_, events ? 0 : timeout_ms, &type, &data, context_);
    if (result < GP_OK) {
      // The event data is the caller's to free, on failure as well as for every event below.
      free(data);
      check(result, "the camera stopped answering", error);
      // Over the network libgphoto2 reports a dead link as a plain protocol error: one that
      // keeps coming back is taken for the link being gone.
      if (++failures_ >= 3) gone_ = true;
      return !gone_;
    }
    failures_ = 0;
    if (type == GP_EVENT_FILE_ADDED && data) {
      auto *path = static_cast<CameraFilePath *>(data);
      // Folder and name are fixed-size arrays, so strnlen stops at their size even without a
      // terminator.
      added_.push_back({std::string(path->folder, strnlen(path->folder, sizeof path->folder)),
                        std::string(path->name, strnlen(path->name, sizeof path->name))});
    } else if (type == GP_EVENT_CAPTURE_COMPLETE) {
      capture_complete_ = true;
    } else if (type == GP_EVENT_UNKNOWN && data) {
      // Vendors report a turned dial as a changed property.
      const std::string what = lower(static_cast<const char *>(data));
      if (what.find("property") != std::string::npos || what.find("changed") != std::string::npos) settings_dirty_ = true;
    }
    free(data);
    if (type == GP_EVENT_TIMEOUT) break;
  }
  return true;
}

void GPhotoCamera::confirm_link() {
  // libgphoto2 reports a transfer cut short as a protocol error; whether the link itself is gone
  // shows on the next exchange.
  std::string ignored;
  // Up to three short exchanges. It stops once one succeeds with no pending failures, or once the
  // link is marked gone.
  for (int i = 0; i < 3 && !gone_ && camera_; ++i)
    if (pump(10, ignored) && failures_ == 0) return;
}

bool GPhotoCamera::poll(bool &settings_changed, std::string &error) {
  settings_changed = false;
  if (!camera_) return true;
  if (!pump(10, error)) return false;
  // The full configuration is reread only after pump has seen a settings change. A failed reread
  // is reported only when the link is gone.
  if (settings_dirty_) {
    settings_dirty_ = false;
    std::string ignored;
    if (read_config(ignored)) settings_changed = true;
    else if (gone_) {
      error = ignored;
      return false;
    }
  }
  return true;
}

bool GPhotoCamera::download(const Added &file, std::vector<uint8_t> &bytes, const Progress &progress, std::string &error) {
  CameraFileInfo info{};
  uint64_t total = 0;
  // The expected size comes from the file info when the body supplies it; 0 means unknown and
  // turns off the completeness check.
  if (gp_camera_file_get_info(camera_, file.folder.c_str(), file.name.c_str(), &info, context_) == GP_OK &&
      (info.file.fields & GP_FILE_INFO_SIZE))
    total = info.file.size;
  struct Target {
    std::vector<uint8_t> *bytes;
    uint64_t total;
    const Progress *progress;
  } target{&bytes, total, &progress};
  bytes.clear();
  // Memory is reserved only for sizes under 4 GiB.
  if (total && total < (uint64_t(4) << 30)) bytes.reserve(size_t(total));
  // The handler holds only capture-free lambdas, so one static table serves every call; the
  // per-call Target travels as the data pointer.
  static CameraFileHandler handler = {
      [](void *p, uint64_t *size) {
        *size = static_cast<Target *>(p)->total;
        return GP_OK;
      },
      [](void *, unsigned char *, uint64_t *) { return int(GP_ERROR_NOT_SUPPORTED); },
      [](void *p, unsigned char *data, uint64_t *len) {
        auto *t = static_cast<Target *>(p);
        t->bytes->insert(t->bytes->end(), data, data + *len);
        // Progress uses the larger of the expected and received sizes as the total, so a body that
        // sends more than it announced never goes past 100 %.
        if (*t->progress) (*t->progress)(t->bytes->size(), std::max<uint64_t>(t->total, t->bytes->size()));
        return GP_OK;
      }};
  CameraFile *out = nullptr;
  if (!check(gp_file_new_from_handler(&out, &handler, &target), "no memory for the picture", error)) return false;
  const bool ok = check(gp_camera_file_get(camera_, file.folder.c_str(), file.name.c_str(), GP_FILE_TYPE_NORMAL, out, context_),
                        "the picture could not be downloaded", error);
  gp_file_unref(out);
  // A failed transfer may be a protocol error or a dead link; confirm_link tells which before the
  // caller decides.
  if (!ok) confirm_link();
  if (ok && total && bytes.size() != total) {
    error = "the picture arrived incomplete (" + std::to_string(bytes.size()) + " of " + std::to_string(total) + " bytes)";
    return false;
  }
  return ok;
}

bool GPhotoCamera::take_picture(device::Picture &out, bool delete_from_card, double timeout_seconds,
                                const Progress &progress, std::string &error) {
  if (!camera_) {
    error = "the camera is not connected";
    return false;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_seconds));
  // Waits in 500 ms pumps until a file is reported or the deadline passes. A pump failure ends the
  // wait with the link error.
  while (added_.empty() && clock::now() < deadline)
    if (!pump(500, error)) return false;
  if (added_.empty()) {
    error = "the camera delivered no picture within " + std::to_string(int(timeout_seconds)) + " s";
    return false;
  }
  // A body writing raw and JPEG reports both files: wait a moment for the second.
  const auto settle = clock::now() + std::chrono::milliseconds(1500);
  // Waits up to 1.5 s more for a second file, unless the body already reported the capture
  // complete.
  while (!capture_complete_ && added_.size() < 2 && clock::now() < settle)
    if (!pump(100, error)) return false;
  std::vector<Added> files(added_.begin(), added_.end());
  added_.clear();
  // Best rank first, keeping the order of arrival among equal ranks: with IMG_1.JPG and IMG_1.CR2,
  // the raw file is downloaded.
  std::stable_sort(files.begin(), files.end(), [](const Added &a, const Added &b) { return picture_rank(a.name) > picture_rank(b.name); });
  if (!download(files.front(), out.bytes, progress, error)) return false;
  out.name = files.front().name;
  if (delete_from_card) {
    for (const Added &f : files) {
      std::string ignored;
      // Pictures kept in the camera's memory only are gone once fetched.
      if (!check(gp_camera_file_delete(camera_, f.folder.c_str(), f.name.c_str(), context_), "delete", ignored) &&
          !delete_target_ram_ && gone_) {
        error = ignored;
        return false;
      }
    }
  }
  // The battery drains with every exposure.
  CameraWidget *battery = nullptr;
  // Only the battery entry is refreshed, not the whole configuration, and only when the body has
  // one.
  if (entries_.count("batterylevel") && gp_camera_get_single_config(camera_, "batterylevel", &battery, context_) == GP_OK) {
    std::map<std::string, ConfigEntry> fresh;
    collect(battery, fresh);
    if (auto it = fresh.find("batterylevel"); it != fresh.end()) entries_["batterylevel"].value = it->second.value;
    gp_widget_free(battery);
  }
  return true;
}

bool GPhotoCamera::preview(std::vector<uint8_t> &jpeg, std::string &error) {
  if (!camera_) {
    error = "the camera is not connected";
    return false;
  }
  CameraFile *file = nullptr;
  if (!check(gp_file_new(&file), "no memory for live view", error)) return false;
  const int result = gp_camera_capture_preview(camera_, file, context_);
  bool ok = false;
  // An unsupported preview is told apart from a failing one. Only a failure leads to confirm_link.
  if (result == GP_ERROR_NOT_SUPPORTED) {
    error = "the camera offers no live view";
  } else if (!check(result, "live view failed", error)) {
    confirm_link();
  } else {
    const char *data = nullptr;
    unsigned long size = 0;
    if (gp_file_get_data_and_size(file, &data, &size) == GP_OK && data && size) {
      // The bytes are copied out because they belong to the file released below.
      jpeg.assign(reinterpret_cast<const uint8_t *>(data), reinterpret_cast<const uint8_t *>(data) + size);
      ok = true;
    } else {
      error = "the camera sent an empty live-view picture";
    }
  }
  gp_file_unref(file);
  return ok;
}

void GPhotoCamera::end_preview() {
  // Bodies with a mirror keep it up for live view until told otherwise.
  if (camera_ && entries_.count("viewfinder")) {
    std::string ignored;
    set_toggle("viewfinder", 0, ignored);
  }
}

bool GPhotoCamera::develop(const device::Picture &picture, device::Developed &out, std::string &error) {
  // A file is decoded as JPEG when its name ranks as JPEG or it starts with the JPEG
  // start-of-image marker FF D8; anything else goes to LibRaw.
  if (picture_rank(picture.name) == 1 || (picture.bytes.size() > 2 && picture.bytes[0] == 0xFF && picture.bytes[1] == 0xD8)) {
    if (decode_jpeg_grey(picture.bytes, out)) return true;
    error = "the camera's JPEG could not be read";
    return false;
  }
  auto raw = std::make_unique<LibRaw>();
  if (raw->open_buffer(const_cast<uint8_t *>(picture.bytes.data()), picture.bytes.size()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
    error = "the camera's raw file " + picture.name + " could not be read";
    return false;
  }
  const auto &sizes = raw->imgdata.sizes;
  const uint16_t *mosaic = raw->imgdata.rawdata.raw_image;
  const int width = sizes.width, height = sizes.height, top = sizes.top_margin, left = sizes.left_margin;
  // raw_pitch is in bytes, so halving it gives 16-bit samples per row. The checks below keep the
  // visible area inside the mosaic before copying.
  const size_t pitch = sizes.raw_pitch / 2;
  if (!mosaic || raw->imgdata.idata.filters == 0 || width <= 0 || height <= 0 || top + height > sizes.raw_height ||
      left + width > sizes.raw_width || pitch < sizes.raw_width) {
    error = "the camera's raw file " + picture.name + " holds no sensor mosaic to convert";
    return false;
  }
  out.width = width;
  out.height = height;
  out.bits = 16;
  out.pixels.resize(size_t(width) * size_t(height));
  // Each row copies the visible width, starting at the top and left margins of the full sensor
  // mosaic.
  for (int y = 0; y < height; ++y)
    std::memcpy(out.pixels.data() + size_t(y) * size_t(width), mosaic + size_t(top + y) * pitch + size_t(left),
                size_t(width) * 2);
  out.bayer.clear();
  if (raw->imgdata.idata.filters >= 1000)  // a 2 x 2 pattern, not X-Trans
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 2; ++column) {
        const char c = raw->imgdata.idata.cdesc[raw->COLOR(row, column) & 3];
        // The colour letters of the top-left 2 x 2 cells form the pattern string, such as "RGGB".
        // A letter other than R, G or B is written as G, and X-Trans data leaves the string empty.
        out.bayer += c == 'G' || c == 'R' || c == 'B' ? c : 'G';
      }
  out.exposure_seconds = raw->imgdata.other.shutter;
  out.iso = int(raw->imgdata.other.iso_speed);
  return true;
}

} // namespace velmora::ptp
