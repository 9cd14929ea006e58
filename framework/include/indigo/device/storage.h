#pragma once
// Where devices of this server may create and serve files: one storage root (by default the
// user's pictures folder). A folder a client names (a camera's save directory) must lie inside
// it once symbolic links are resolved; folders are only ever created inside it.

#include <string>

namespace velmora::storage {

// Sets the root; an empty path returns to the default.
void set_root(const std::string &path);
// The root as set (or the default), without resolving it.
std::string root();
// The user's pictures folder: XDG_PICTURES_DIR of user-dirs.dirs, else ~/Pictures.
std::string pictures_folder();

// Resolves a folder a client asked for: an absolute path without control characters that lies
// inside the root after symbolic links and ".." are resolved. With create, the root and the
// missing folders below it are made. Returns the resolved path, or "" with why set.
std::string resolve_dir(const std::string &dir, bool create, std::string &why);

// A file the cameras write, by its extension (FITS, XISF, RAW, JPEG, TIFF, SER, camera raw …).
bool is_image_file(const std::string &name);

} // namespace velmora::storage
