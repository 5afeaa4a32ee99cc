// The settings folder's rules: checked folders, files opened without following links or
// blocking, and whole files replaced through a synced temporary.
#include "client/base/settings_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/base/klav_log.h"
#include "client/base/klav_xdg.h"
#include "shared/misc/log_output.h"

namespace {

constexpr uid_t no_user = static_cast<uid_t>(-1);
// mkstemp's six characters after settings_folder_partial_marker.
constexpr size_t partial_suffix_length = 6;

std::atomic<uid_t> test_user{no_user};

uid_t our_user() {
  uid_t user = test_user.load();
  return user != no_user ? user : getuid();
}

// One line on the application's category. Before it exists (the log file's own path and the
// log file come first) through the log writer, whose file may not be open, and on standard
// error, where a refused log file can be told. errno is kept for the caller.
void report(int32_t level, const char* format, ...) {
  int error = errno;
  char text[app_log_line_text_bytes];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  int32_t category = app_log_category();
  if (category >= 0) {
    log_output_printf(category, level, "%s", text);
  } else {
    app_log_write("KLAV: %s", text);
    std::fprintf(stderr, "KLAV: %s\n", text);
  }
  errno = error;
}

void report_refusal(const std::string& path, settings_folder_refusal refusal, int error) {
  if (refusal == settings_folder_refusal::failed)
    report(log_level_error, "%s not used: %s", path.c_str(), std::strerror(error));
  else
    report(log_level_error, "%s not used: %s", path.c_str(), settings_folder_refusal_text(refusal));
}

// The refusal an open's errno stands for; `access` tells a missing file apart from a
// missing folder (which a write cannot create).
settings_folder_refusal refusal_of(int error, settings_folder_access access) {
  switch (error) {
    case ENOENT:
      return access == settings_folder_access::read ? settings_folder_refusal::missing
                                                    : settings_folder_refusal::failed;
    case ELOOP:  // O_NOFOLLOW met a link that came after resolving
      return settings_folder_refusal::foreign_link;
    case ENXIO:   // a FIFO nobody reads, opened for writing without blocking
    case EISDIR:  // a folder opened for writing
    case ENODEV:
      return settings_folder_refusal::not_regular;
    default:
      return settings_folder_refusal::failed;
  }
}

// Who may own a file and how many names it may have. The settings folder's files are the
// client's alone: this user's, with one link. The desktop's files it also writes
// (mimeapps.list, its desktop file) are shared with other programs and taken as they are.
enum class ownership : uint8_t { ours_alone, shared };

ownership ownership_of(const std::string& path) {
  std::string config;
  if (!klav_xdg_config_home(&config)) return ownership::shared;
  const std::string folder = config + settings_folder_subfolder;
  bool inside = path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                path.find('/', folder.size()) == std::string::npos;
  return inside ? ownership::ours_alone : ownership::shared;
}

// Whether an existing file may be used: a regular file, and for the settings folder one of
// this user with one link. Only async-signal-safe calls (the crash log is opened from a
// fault handler).
settings_folder_refusal refusal_of_file(const struct stat& info, ownership owned) {
  if (!S_ISREG(info.st_mode)) return settings_folder_refusal::not_regular;
  if (owned == ownership::shared) return settings_folder_refusal::none;
  if (info.st_uid != our_user()) return settings_folder_refusal::foreign_owner;
  if (info.st_nlink != 1) return settings_folder_refusal::linked;
  return settings_folder_refusal::none;
}

bool write_all(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t wrote = ::write(descriptor, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A rename is on the disk once the folder holding it is synced.
void sync_folder(const std::string& folder) {
  int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  (void)::fsync(descriptor);
  ::close(descriptor);
}

// `path` itself (also when missing) or its link's target when that is a regular file of this
// user; the refusal otherwise.
settings_folder_refusal resolve_quietly(const std::string& path, std::string* target) {
  const ownership owned = ownership_of(path);
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    *target = path;  // a missing file is made here by a write
    return settings_folder_refusal::none;
  }
  if (!S_ISLNK(info.st_mode)) {
    *target = path;
    return refusal_of_file(info, owned);
  }
  char* real = ::realpath(path.c_str(), nullptr);
  struct stat linked{};
  bool ours = real != nullptr && ::stat(real, &linked) == 0 && S_ISREG(linked.st_mode) &&
              linked.st_uid == our_user();
  if (ours) *target = real;
  std::free(real);
  if (!ours) return settings_folder_refusal::foreign_link;
  return refusal_of_file(linked, owned);
}

bool is_leftover_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + partial_suffix_length &&
         name.substr(0, prefix.size()) == prefix;
}

}  // namespace

const char* settings_folder_refusal_text(settings_folder_refusal refusal) {
  switch (refusal) {
    case settings_folder_refusal::none: return "usable";
    case settings_folder_refusal::missing: return "no such file";
    case settings_folder_refusal::not_regular: return "not a regular file";
    case settings_folder_refusal::too_large: return "larger than 1 MiB";
    case settings_folder_refusal::foreign_link:
      return "a symbolic link to something other than a regular file of this user";
    case settings_folder_refusal::foreign_owner: return "the file belongs to another user";
    case settings_folder_refusal::linked:
      return "the file has more than one link (a hard link to a file elsewhere)";
    case settings_folder_refusal::failed: return "the system refused it";
  }
  return "?";
}

bool settings_folder_check(const std::string& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;  // made when a file is written there
    report(log_level_error, "Settings folder %s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    report(log_level_error, "Settings folder %s is not a folder: not used", folder.c_str());
    return false;
  }
  if (info.st_uid != our_user()) {
    report(log_level_error, "Settings folder %s belongs to user %u, not to this user: not used",
           folder.c_str(), unsigned(info.st_uid));
    return false;
  }
  // Tightened at once, also before the log's category exists (the instance lock is made in
  // the folder before it): its warning then reaches the log writer and standard error.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (::chmod(folder.c_str(), 0700) == 0)
      report(log_level_warning, "Settings folder %s was writable by others (mode %03o): now 0700",
             folder.c_str(), unsigned(info.st_mode & 0777));
    else
      report(log_level_warning, "Settings folder %s is writable by others (mode %03o): %s",
             folder.c_str(), unsigned(info.st_mode & 0777), std::strerror(errno));
  }
  return true;
}

bool settings_folder_resolve(const std::string& path, std::string* target) {
  settings_folder_refusal refusal = resolve_quietly(path, target);
  if (refusal != settings_folder_refusal::none) report_refusal(path, refusal, 0);
  return refusal == settings_folder_refusal::none;
}

namespace {

int open_resolved(const char* path, settings_folder_access access, ownership owned,
                  settings_folder_refusal* refusal) {
  // O_NONBLOCK: opening a FIFO must not wait for its other end. Regular files ignore it.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  flags |= access == settings_folder_access::read ? O_RDONLY : O_WRONLY | O_CREAT;
  int descriptor = ::open(path, flags, 0600);
  if (descriptor < 0) {
    *refusal = refusal_of(errno, access);
    return -1;
  }
  // The file opened is looked at, not the path: nothing can be swapped in between.
  struct stat info{};
  *refusal = ::fstat(descriptor, &info) != 0 ? settings_folder_refusal::failed
                                              : refusal_of_file(info, owned);
  const bool usable = *refusal == settings_folder_refusal::none;
  if (usable && access == settings_folder_access::read &&
      uint64_t(info.st_size) > settings_folder_read_limit_bytes)
    *refusal = settings_folder_refusal::too_large;
  // Emptied only now, so that a file refused above is left as it was.
  if (usable && access == settings_folder_access::write && ::ftruncate(descriptor, 0) != 0)
    *refusal = settings_folder_refusal::failed;
  if (*refusal == settings_folder_refusal::none) return descriptor;
  int error = errno;
  ::close(descriptor);
  errno = error;
  return -1;
}

}  // namespace

int settings_folder_open_resolved(const char* path, settings_folder_access access,
                                  settings_folder_refusal* refusal) {
  // Its one caller opens crash.log, a file of the settings folder.
  return open_resolved(path, access, ownership::ours_alone, refusal);
}

int settings_folder_open(const std::string& path, settings_folder_access access,
                         settings_folder_refusal* refusal) {
  settings_folder_refusal ignored;
  if (refusal == nullptr) refusal = &ignored;
  std::string target;
  int descriptor = -1;
  *refusal = resolve_quietly(path, &target);
  if (*refusal == settings_folder_refusal::none)
    descriptor = open_resolved(target.c_str(), access, ownership_of(path), refusal);
  if (descriptor < 0 && *refusal != settings_folder_refusal::missing)
    report_refusal(path, *refusal, errno);
  return descriptor;
}

bool settings_folder_read(const std::string& path, std::string* text,
                          settings_folder_refusal* refusal, int* error) {
  int ignored_error;
  if (error == nullptr) error = &ignored_error;
  *error = 0;
  int descriptor = settings_folder_open(path, settings_folder_access::read, refusal);
  if (descriptor < 0) {
    *error = errno;
    return false;
  }
  text->clear();
  char block[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(descriptor, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text->append(block, size_t(got));
    // The size was checked at the open; a file growing since is cut at the limit.
    if (text->size() > settings_folder_read_limit_bytes) {
      *refusal = settings_folder_refusal::too_large;
      ok = false;
      break;
    }
  }
  if (!ok && *refusal == settings_folder_refusal::none) {
    *refusal = settings_folder_refusal::failed;
    *error = errno;
  }
  ::close(descriptor);
  if (!ok) report_refusal(path, *refusal, *error);
  return ok;
}

bool settings_folder_replace(const std::string& path, std::string_view text,
                             mode_t new_file_mode) {
  std::string target;
  if (!settings_folder_resolve(path, &target)) return false;
  settings_folder_remove_leftovers(path);
  klav_xdg_make_folders(target);
  std::string temporary = target + settings_folder_partial_marker + "XXXXXX";
  int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    report(log_level_error, "Couldn't write %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat existing{};
  mode_t mode = ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 07777 : new_file_mode;
  bool written = ::fchmod(descriptor, mode) == 0 && write_all(descriptor, text) &&
                 ::fsync(descriptor) == 0;
  int error = errno;
  written = ::close(descriptor) == 0 && written;
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
    written = false;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    report(log_level_error, "Couldn't write %s: %s", path.c_str(), std::strerror(error));
    return false;
  }
  sync_folder(folder_of(target));
  return true;
}

void settings_folder_remove_leftovers(const std::string& path) {
  std::string target;
  // Quietly: a file the rules refuse is reported where it is used.
  if (resolve_quietly(path, &target) != settings_folder_refusal::none) return;
  const ownership owned = ownership_of(path);
  std::string folder = folder_of(target);
  std::string prefix = target.substr(target.rfind('/') + 1) + settings_folder_partial_marker;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  int folder_descriptor = ::dirfd(listing);
  while (dirent* entry = ::readdir(listing)) {
    if (!is_leftover_name(entry->d_name, prefix)) continue;
    struct stat leftover{};
    if (::fstatat(folder_descriptor, entry->d_name, &leftover, AT_SYMLINK_NOFOLLOW) != 0 ||
        leftover.st_uid != our_user() ||
        refusal_of_file(leftover, owned) != settings_folder_refusal::none)
      continue;
    if (::unlinkat(folder_descriptor, entry->d_name, 0) == 0)
      report(log_level_info, "Removed %s/%s, left by a write that did not finish", folder.c_str(),
             entry->d_name);
  }
  ::closedir(listing);
}

void settings_folder_set_user_for_tests(uid_t user) {
  test_user.store(user);
}
