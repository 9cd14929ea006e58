// Driver plug-ins: <name>.so files in the driver directory, each exporting an entry point of
// the same name. The ELF header is checked before dlopen so that a file for another processor
// is reported as such, and anything that is not a loadable library fails without a crash.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "indigo/indigo_bus.h"

namespace {

#if defined(__x86_64__)
// ELF machine number of the processor this file is built for. check_elf compares each driver's
// e_machine with it, and the #error stops a build for a processor not listed here.
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kHostMachine = EM_ARM;
#elif defined(__i386__)
constexpr uint16_t kHostMachine = EM_386;
#elif defined(__riscv)
constexpr uint16_t kHostMachine = EM_RISCV;
#else
#error "unknown processor: add its ELF machine number"
#endif
// Word size and byte order of this build. They are compared with the header's EI_CLASS and EI_DATA
// bytes, so a 32-bit or opposite-endian library for the same machine is also reported as built for
// another processor.
constexpr unsigned char kHostClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Process-wide registry. Entries are held by unique_ptr so the pointers handed to callers stay
// valid while the vector grows. An entry is never erased: removal sets its driver to null, and a
// later load of the same name reuses it.
struct Loader {
  std::recursive_mutex mutex;  // serialises load/remove; INIT may load further drivers
  std::vector<std::unique_ptr<indigo_driver_entry>> entries;
};

Loader &loader() {
  // Never deleted, so no destructor runs at exit and calls made during static destruction still
  // find the registry.
  static Loader *instance = new Loader;
  return *instance;
}

// Accepts only a non-empty name shorter than INDIGO_NAME_SIZE that contains no slash and is not
// "." or "..", so the path built from it stays inside the driver directory.
bool plain_name(const char *name) {
  if (!name || !name[0] || strlen(name) >= INDIGO_NAME_SIZE) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

indigo_result check_elf(const std::string &path) {
  // Results: INDIGO_NOT_FOUND if the file cannot be opened, INDIGO_UNSUPPORTED_ARCH if the header
  // names another machine, class or byte order, and INDIGO_FAILED for anything else that is not a
  // shared object.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return INDIGO_NOT_FOUND;
  unsigned char header[sizeof(Elf64_Ehdr)] = {};
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  // Twenty bytes is the least that holds e_type (offsets 16-17) and e_machine (18-19). A shorter
  // file, or one without the ELF magic, fails.
  if (n < 20 || memcmp(header, ELFMAG, SELFMAG) != 0) return INDIGO_FAILED;
  unsigned char elf_class = header[EI_CLASS], data = header[EI_DATA];
  if (data != ELFDATA2LSB && data != ELFDATA2MSB) return INDIGO_FAILED;
  // e_type and e_machine sit at the same offsets in 32- and 64-bit headers.
  auto half = [&](int offset) {
    // Builds a 16-bit field in the file's own byte order. For example, bytes 0x34 0x12 give 0x1234
    // in a little-endian file and 0x3412 in a big-endian one.
    return data == ELFDATA2LSB ? static_cast<uint16_t>(header[offset] | header[offset + 1] << 8)
                               : static_cast<uint16_t>(header[offset] << 8 | header[offset + 1]);
  };
  uint16_t type = half(16), machine = half(18);
  // Architecture is checked before the file type, so a foreign executable is reported as "another
  // processor" rather than "not loadable".
  if (machine != kHostMachine || elf_class != kHostClass || data != kHostData) return INDIGO_UNSUPPORTED_ARCH;
  if (type != ET_DYN) return INDIGO_FAILED;
  return INDIGO_OK;
}

// The caller must hold l.mutex. The search also finds removed entries, whose driver is null, so
// callers test driver themselves.
indigo_driver_entry *entry_locked(Loader &l, const char *name) {
  for (auto &e : l.entries)
    if (strcmp(e->name, name) == 0) return e.get();
  return nullptr;
}

// Records a loaded driver (reusing the entry of an earlier load of that name) and initialises it.
indigo_result register_driver(Loader &l, const char *name, indigo_driver_entry_point entry_point, void *handle,
                              bool init, indigo_driver_entry **out) {
  indigo_driver_info info{};
  // INFO is queried before INIT so the description is filled even when init is false.
  entry_point(INDIGO_DRIVER_INFO, &info);
  indigo_driver_entry *entry = entry_locked(l, name);
  if (!entry) {
    l.entries.push_back(std::make_unique<indigo_driver_entry>());
    entry = l.entries.back().get();
    snprintf(entry->name, sizeof entry->name, "%s", name);
  }
  snprintf(entry->description, sizeof entry->description, "%s", info.description[0] ? info.description : name);
  entry->driver = entry_point;
  entry->dl_handle = handle;
  // Reset on every registration and set only after INIT succeeds. indigo_remove_driver sends
  // SHUTDOWN only when it is true.
  entry->initialized = false;
  if (out) *out = entry;
  if (init) {
    indigo_result result = entry_point(INDIGO_DRIVER_INIT, &info);
    if (result != INDIGO_OK) {
      indigo_error("driver '%s' failed to initialise (%d)", name, result);
      // After a failed INIT the entry stays listed with a null driver, so find, get and load treat
      // it as absent and the next load reuses it. *out still points at the entry.
      entry->driver = nullptr;
      entry->dl_handle = nullptr;
      // handle is null for drivers added through indigo_add_driver, which have no library to
      // close.
      if (handle) dlclose(handle);
      return result;
    }
    entry->initialized = true;
  }
  indigo_log("driver '%s' loaded", name);
  return INDIGO_OK;
}

}  // namespace

extern "C" {

const char *indigo_driver_directory(void) {
  // thread_local, so the returned pointer stays valid on the calling thread until that thread
  // calls again, and other threads do not overwrite it.
  thread_local std::string directory;
  // A non-empty environment override wins over the path derived from the executable.
  const char *overridden = getenv("VELMORA_DRIVER_DIR");
  if (overridden && overridden[0]) {
    directory = overridden;
    return directory.c_str();
  }
  char exe[PATH_MAX];
  // One byte is held back for the terminator, which readlink does not write. If readlink fails, a
  // relative path is used, resolved against the current directory.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    directory = "lib/velmora/drivers";
    return directory.c_str();
  }
  exe[n] = 0;
  std::string path(exe);
  // Example: /opt/app/bin/server gives /opt/app/bin/../lib/velmora/drivers.
  directory = path.substr(0, path.rfind('/')) + "/../lib/velmora/drivers";
  return directory.c_str();
}

indigo_result indigo_load_driver(const char *name, bool init, indigo_driver_entry **driver) {
  if (driver) *driver = nullptr;
  if (!plain_name(name)) {
    indigo_error("driver name '%s' refused: not a plain file name", name ? name : "");
    return INDIGO_FAILED;
  }
  Loader &l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.mutex);
  // A name that is already loaded and active is not loaded twice. The existing entry is handed
  // back with INDIGO_DUPLICATED.
  if (indigo_driver_entry *existing = entry_locked(l, name); existing && existing->driver) {
    if (driver) *driver = existing;
    return INDIGO_DUPLICATED;
  }
  std::string path = std::string(indigo_driver_directory()) + "/" + name + ".so";
  indigo_result check = check_elf(path);
  if (check != INDIGO_OK) {
    indigo_error("driver '%s' not loaded: %s", path.c_str(),
                 check == INDIGO_NOT_FOUND         ? "no such file"
                 : check == INDIGO_UNSUPPORTED_ARCH ? "built for another processor"
                                                    : "not a loadable library");
    return check;
  }
  // Code stays mapped after removal: a late timer or thread of the driver must not jump into
  // unmapped memory.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    indigo_error("driver '%s' not loaded: %s", path.c_str(), dlerror());
    return INDIGO_FAILED;
  }
  // The entry point is the exported symbol that has the same name as the driver file.
  auto entry_point = reinterpret_cast<indigo_driver_entry_point>(dlsym(handle, name));
  if (!entry_point) {
    indigo_error("driver '%s' not loaded: no entry point '%s'", path.c_str(), name);
    dlclose(handle);
    return INDIGO_FAILED;
  }
  return register_driver(l, name, entry_point, handle, init, driver);
}

indigo_result indigo_add_driver(indigo_driver_entry_point entry_point, const char *name, bool init,
                                indigo_driver_entry **driver) {
  if (driver) *driver = nullptr;
  if (!entry_point || !plain_name(name)) return INDIGO_FAILED;
  Loader &l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.mutex);
  if (indigo_driver_entry *existing = entry_locked(l, name); existing && existing->driver) {
    if (driver) *driver = existing;
    return INDIGO_DUPLICATED;
  }
  return register_driver(l, name, entry_point, nullptr, init, driver);
}

indigo_result indigo_remove_driver(indigo_driver_entry *driver) {
  Loader &l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.mutex);
  bool known = false;
  // The pointer is checked against the registry before it is dereferenced, so an unknown pointer
  // gives INDIGO_NOT_FOUND instead of being used.
  for (auto &e : l.entries) known |= e.get() == driver;
  if (!known || !driver->driver) return INDIGO_NOT_FOUND;
  if (driver->initialized) {
    indigo_driver_info info{};
    indigo_result result = driver->driver(INDIGO_DRIVER_SHUTDOWN, &info);
    // A driver that answers BUSY stays fully registered and initialised, so the caller may retry
    // later.
    if (result == INDIGO_BUSY) return INDIGO_BUSY;
  }
  // With RTLD_NODELETE this dlclose releases the handle without unmapping the driver's code.
  if (driver->dl_handle) dlclose(driver->dl_handle);
  driver->dl_handle = nullptr;
  driver->driver = nullptr;
  driver->initialized = false;
  indigo_log("driver '%s' removed", driver->name);
  return INDIGO_OK;
}

indigo_driver_entry *indigo_find_driver(const char *name) {
  if (!name) return nullptr;
  Loader &l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.mutex);
  indigo_driver_entry *entry = entry_locked(l, name);
  return entry && entry->driver ? entry : nullptr;
}

// Returns the number of active drivers even when it exceeds max or entries is null. A caller can
// therefore pass null first to learn the array size it needs.
int indigo_get_drivers(indigo_driver_entry **entries, int max) {
  Loader &l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.mutex);
  int count = 0;
  for (auto &e : l.entries) {
    if (!e->driver) continue;
    if (entries && count < max) entries[count] = e.get();
    count++;
  }
  return count;
}

}  // extern "C"
