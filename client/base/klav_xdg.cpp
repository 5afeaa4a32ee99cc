/*
 * Turns the desktop's environment variables into folder paths and creates the folders leading to a
 * file. The config and data lookups share one routine that falls back to HOME, while the runtime
 * lookup accepts its own variable or fails.
 */
#include "client/base/klav_xdg.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// The one reader of the desktop's variables. Empty when unset.
std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Only the variable must be absolute; HOME is taken as it stands unless empty. With HOME=/home/u
// and "/.config" the result is /home/u/.config.
bool base_folder(const char* variable, const char* under_home, std::string* folder) {
  std::string value = environment_text(variable);
  if (!value.empty() && value.front() == '/') {
    *folder = value;
    return true;
  }
  std::string home = environment_text("HOME");
  if (home.empty()) return false;
  *folder = home + under_home;
  return true;
}

}  // namespace

bool klav_xdg_config_home(std::string* folder) {
  return base_folder("XDG_CONFIG_HOME", "/.config", folder);
}

bool klav_xdg_data_home(std::string* folder) {
  return base_folder("XDG_DATA_HOME", "/.local/share", folder);
}

bool klav_xdg_runtime_dir(std::string* folder) {
  std::string value = environment_text("XDG_RUNTIME_DIR");
  if (value.empty() || value.front() != '/') return false;
  *folder = value;
  return true;
}

bool klav_xdg_make_folders(const std::string& path) {
  size_t end = path.rfind('/');
  // A bare name or a file directly under the root has no folder to make.
  if (end == std::string::npos || end == 0) return true;
  // Each prefix ending before a '/' is one folder; the root itself is never made.
  for (size_t slash = path.find('/', 1); slash != std::string::npos && slash <= end;
       slash = path.find('/', slash + 1)) {
    // Parents come first, as mkdir makes one level: /a/b/c.txt gives /a, then /a/b.
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}
