// client/base/settings_folder.h: the rules the client's own files are opened and written by:
// those of its settings folder (klav.conf, klav_log.txt, crash.log, bndwdth.qzv) and the
// desktop's files it writes (mimeapps.list, its desktop file).
//   - A file is opened without following a symbolic link and without blocking, then looked
//     at: anything but a regular file (a FIFO, a folder, a device) is refused, and so is a
//     file of more than settings_folder_read_limit_bytes to read. A file of the settings
//     folder must be this user's and have one link: one planted by another user, or a hard
//     link to a file elsewhere (whose owner would get what the client writes), is refused
//     and left as it is. (The desktop's files are shared with other programs and taken as
//     they are.) A symbolic link whose target is a regular file of this user is followed (a
//     dotfiles folder): reads and writes go to the target. Any other link is refused.
//   - A file written whole is written beside its target under a temporary name, synced and
//     renamed over it, so that a crash or a full disk leaves the old file or the new one,
//     never a part; temporaries a killed writer left are removed.
//   - The settings folders must be this user's; one that others may write is tightened to
//     0700 with a warning.
// Refusals are logged on the application's category as one clear line; before that
// category exists (the log file's own path comes first) the line goes to the log writer and to
// standard error.
// Threads: any thread. settings_folder_open_resolved is async-signal-safe (the crash path).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint64_t settings_folder_read_limit_bytes = 1024 * 1024;
// The settings folder under the user's configuration folder ($XDG_CONFIG_HOME).
constexpr const char* settings_folder_subfolder = "/VELDMARK/Tallowbridge/";
// The temporary a whole-file write uses: the file's name, this, and six random characters.
constexpr const char* settings_folder_partial_marker = ".partial-";

enum class settings_folder_access : uint8_t {
  read,   // at most settings_folder_read_limit_bytes
  write,  // made (mode 0600) when missing, emptied when present
};

enum class settings_folder_refusal : uint8_t {
  none,
  missing,       // no such file (not logged: a first run has none)
  not_regular,   // a FIFO, a folder, a device or a socket
  too_large,     // more than settings_folder_read_limit_bytes to read
  foreign_link,  // a symbolic link to anything but a regular file of this user
  foreign_owner, // a file of another user
  linked,        // a file with more than one link (a hard link to a file elsewhere)
  failed,        // the system refused (its reason is in the log line)
};
const char* settings_folder_refusal_text(settings_folder_refusal refusal);

// --- The folders ---

// Whether `folder` may hold the client's files: true when it is missing or is a folder of
// this user. A folder of another user (or no folder at all) is logged as an error and
// refused. One that the group or others may write is set to 0700 with a warning.
[[nodiscard]] bool settings_folder_check(const std::string& folder);

// --- Opening ---

// The path a file is used at: `path` itself (also when it is missing), or the target of a
// symbolic link to a regular file of this user. False (logged) for any other link and for
// an existing file that is not a regular one.
[[nodiscard]] bool settings_folder_resolve(const std::string& path, std::string* target);
// Opens a path settings_folder_resolve gave for a file of the settings folder, following no
// link: a descriptor, or -1 with `*refusal` set (and errno the system's reason when it is
// `failed`). Logs nothing and allocates nothing, so that a fault handler may call it.
[[nodiscard]] int settings_folder_open_resolved(const char* path, settings_folder_access access,
                                                settings_folder_refusal* refusal);
// Both steps: a descriptor, or -1 with the refusal logged (a missing file for reading only
// sets `*refusal`, which may be null) and errno kept as the open left it.
[[nodiscard]] int settings_folder_open(const std::string& path, settings_folder_access access,
                                       settings_folder_refusal* refusal = nullptr);
// The whole file read under the rules into `text`; false with `*refusal` set otherwise, and
// `*error` (when given) the system's reason for a `failed` one.
[[nodiscard]] bool settings_folder_read(const std::string& path, std::string* text,
                                        settings_folder_refusal* refusal, int* error = nullptr);

// --- Writing whole files ---

// Replaces the file at `path` (at its target, under the rules) by `text`: a temporary beside
// it, synced, then renamed over it. An existing file keeps its mode; a new one gets
// `new_file_mode`, and the folders above it are made (0700). False (logged) when refused or
// failed; the file is then as it was and no temporary stays.
[[nodiscard]] bool settings_folder_replace(const std::string& path, std::string_view text,
                                           mode_t new_file_mode);
// Removes the temporaries of `path` that a writer killed mid-way left beside its target
// (regular files of this user named as settings_folder_partial_marker says).
void settings_folder_remove_leftovers(const std::string& path);

// --- Tests ---

// The user whose folders and link targets count as ours; (uid_t)-1 puts back the real
// one. Lets a test that cannot make another user's folder pretend to be someone else.
void settings_folder_set_user_for_tests(uid_t user);
