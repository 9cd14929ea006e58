/*
 * Keeps the storage root that camera files may be written under and checks folders against it. The
 * root is a path set by set_root under root_mutex; while that path is empty, it is the user's
 * pictures folder read from the XDG user-dirs file. resolve_dir turns a client's absolute folder
 * into a resolved path inside that root, optionally creating it one level at a time. is_image_file
 * judges a file name by its extension.
 */
#include "indigo/device/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace velmora::storage {

namespace {

// Guards root_path; pictures_folder is called outside the lock, since it reads only the
// environment and a file.
std::mutex root_mutex;
std::string root_path;  // empty: the pictures folder

// An unset or empty HOME falls back to /tmp.
std::string home() {
  const char *h = std::getenv("HOME");
  return h && *h ? h : "/tmp";
}

// Compares path components: root /data/pics holds itself and /data/pics/night, but not
// /data/picsX, since "picsX" differs from "pics".
bool inside(const fs::path &root, const fs::path &path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

void set_root(const std::string &path) {
  std::lock_guard g(root_mutex);
  root_path = path;
}

std::string root() {
  {
    std::lock_guard g(root_mutex);
    if (!root_path.empty()) return root_path;
  }
  return pictures_folder();
}

std::string pictures_folder() {
  const char *config = std::getenv("XDG_CONFIG_HOME");
  std::ifstream dirs((config && *config ? std::string(config) : home() + "/.config") + "/user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    const std::string key = "XDG_PICTURES_DIR=\"";
    // An empty line fails the prefix test first, so back() is never read on it.
    // XDG_PICTURES_DIR="$HOME/Photos" gives HOME plus /Photos, and relative values are skipped.
    if (line.compare(0, key.size(), key) != 0 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.compare(0, 5, "$HOME") == 0) value = home() + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return home() + "/Pictures";
}

std::string resolve_dir(const std::string &dir, bool create, std::string &why) {
  // Returns empty with why filled on any failure; an empty or relative folder is refused before
  // any disk access.
  if (dir.empty() || dir[0] != '/') {
    why = "folder '" + dir + "' is not an absolute path";
    return {};
  }
  // Bytes below 32 and byte 127, such as a newline, are refused.
  if (std::any_of(dir.begin(), dir.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; })) {
    why = "folder name holds control characters";
    return {};
  }
  std::error_code ec;
  const fs::path base = root();
  if (create) fs::create_directories(base, ec);
  // canonical fails when the root does not exist, so without create a missing root is reported.
  const fs::path resolved_root = fs::canonical(base, ec);
  if (ec) {
    why = "storage folder " + base.string() + " is not available";
    return {};
  }
  // Symbolic links of the part that exists are resolved, ".." of the rest lexically.
  fs::path target = fs::weakly_canonical(fs::path(dir), ec);
  if (ec || !inside(resolved_root, target)) {
    why = "folder " + dir + " is outside the storage folder " + resolved_root.string();
    return {};
  }
  if (create) {
    // One level at a time below the root, so nothing is made outside it.
    fs::path made = resolved_root;
    auto t = target.begin();
    // Skips as many target components as the root has, leaving only the part below it to create.
    for (auto r = resolved_root.begin(); r != resolved_root.end(); ++r) ++t;
    for (; t != target.end(); ++t) {
      if (t->empty()) continue;
      made /= *t;
      // An existing folder (EEXIST) is accepted; any other error stops creation.
      if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "can't create " + made.string() + ": " + std::strerror(errno);
        return {};
      }
    }
    // Resolved again after creating, so a link met on the way that leads outside, or a file in
    // place of a folder, is refused.
    target = fs::canonical(target, ec);
    if (ec || !inside(resolved_root, target) || !fs::is_directory(target, ec)) {
      why = "folder " + dir + " is not a folder inside the storage folder";
      return {};
    }
  }
  std::string out = target.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_image_file(const std::string &name) {
  static const char *const extensions[] = {".fits", ".fit", ".fts", ".xisf", ".raw", ".jpeg", ".jpg", ".tiff",
                                           ".tif",  ".png", ".avi", ".ser", ".nef", ".cr2", ".cr3", ".arw",
                                           ".dng",  ".orf", ".raf", ".rw2", ".pef"};
  const auto dot = name.rfind('.');
  // Names starting with a dot and names without one are not images; the comparison ignores case,
  // so "M42.FITS" counts.
  if (name.empty() || name[0] == '.' || dot == std::string::npos) return false;
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // A compressed frame (".fits.fz", ".fits.gz") counts by the extension before it.
  if (extension == ".fz" || extension == ".gz") return is_image_file(name.substr(0, dot));
  for (const char *e : extensions)
    if (extension == e) return true;
  return false;
}

}  // namespace velmora::storage
