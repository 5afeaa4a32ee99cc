// client/base/klav_platform.h: what ties the client to the desktop it runs on: the default
// display name, the program's own path, the system generation, window placement on the
// desktop, wide-screen detection, and the kwe: URL scheme's registration with the desktop
// (a "tallowbridge-kwe.desktop" file in $XDG_DATA_HOME/applications and its entry as the
// default handler of x-scheme-handler/kwe in $XDG_CONFIG_HOME/mimeapps.list).
// Threads: the main thread (start-up and the dialogs).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/window.h"

constexpr size_t display_name_bytes = 257;  // 256 characters and NUL
// A user or host name is taken only when it fits 16 bytes with its NUL.
constexpr size_t display_name_source_bytes = 16;
// The longest program path the scheme is registered for: the old registry command
// ("\"%s\" %1" and its NUL) had to fit 512 bytes, and the limit stays.
constexpr size_t url_scheme_path_limit = 506;
constexpr const char* url_scheme_desktop_file = "tallowbridge-kwe.desktop";
constexpr const char* url_scheme_mime_type = "x-scheme-handler/kwe";

// --- Names and paths ---

// The user's login name if it has at most 15 characters, else the host name if it has at
// most 15, else the empty text. `name` holds display_name_bytes.
void default_display_name(char* name);
// Where default_display_name gets the login name: the full name into `name`, false when
// there is none. Tests replace it; null restores the password database (getpwuid_r).
using display_name_user_source = bool (*)(char* name, size_t size);
void default_display_name_set_user_source(display_name_user_source source);
// The full path of the running program (/proc/self/exe); false (and empty) when it cannot
// be read or does not fit `size` with its NUL.
[[nodiscard]] bool program_file_path(char* buffer, size_t size);
// 5 or 6: the system generation the media code still asks for (TB_OS_GENERATION).
int32_t windows_major_version();

// --- Windows on the desktop ---

// The top-left point that centres a width x height rectangle on the desktop.
platform_point centred_position(int32_t width, int32_t height);
// Moves the window, keeping its size, to the centred position.
bool centre_window(platform_window* window);
// The top-left corner nearest `wanted` that keeps a width x height window inside `work_area`
// (its top-left corner when the window is larger); an empty work area (the screen's size
// unknown) counts as one at the origin as large as the window.
platform_point position_in_work_area(platform_point wanted, int32_t width, int32_t height,
                                     platform_rect work_area);
// Where the main window starts: centred on the desktop, kept inside the work area (a screen
// of unknown size would centre it on the origin, three quarters off the screen).
platform_point main_window_start_position(int32_t width, int32_t height);
// The top-left corner that puts a width x height window at the bottom right of `work_area`
// (measured from the work area's own corner, which need not be the screen's origin).
platform_point bottom_right_position(platform_rect work_area, int32_t width, int32_t height);
// The same for a window whose width x height is its own, inside `frame` (the window
// manager's, platform_window_frame_extents): the whole window, frame and all, at the bottom
// right; the point is the window's own top-left, as platform moves take it.
platform_point framed_bottom_right_position(platform_rect work_area, int32_t width, int32_t height,
                                            platform_rect frame);
// Moves the window, keeping its size, to the bottom right of the work area (its frame
// inside it) and repaints it.
bool place_window_bottom_right(platform_window* window);
// Whether the desktop is wider than 1.556:1; true (wide) when its size is unknown or zero.
bool detect_widescreen();

// --- The kwe: URL scheme ---

// True when mimeapps.list names a handler for the scheme: another program's desktop file
// (logged "x-scheme-handler/kwe already registered to <desktop file>" and left as it is), or
// ours when that file has an Exec line (whichever program it starts). The log says what
// was found otherwise.
bool url_scheme_is_registered();
// Writes the desktop file starting `program_path` with the link, then the mimeapps.list
// entry, keeping the file's other lines. Both are read and replaced by the settings folder's
// rules (a symbolic link to the user's own file is written at its target). False, touching
// nothing, for a path longer than url_scheme_path_limit; false when a file is refused or
// cannot be written.
[[nodiscard]] bool url_scheme_register(const char* program_path);
// Registers this program unless some registration exists already.
[[nodiscard]] bool url_scheme_ensure_registered();
