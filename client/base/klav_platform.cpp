/*
 * Answers the client's questions to the desktop system: a default display name, the program's own
 * path, where windows go, whether the screen is wide, and whether links of the client's URL scheme
 * open it. Window placement reads the first monitor's rectangle, computes a top-left corner with
 * plain arithmetic and moves the window without resizing it. Scheme registration splits
 * mimeapps.list into lines that point into the loaded text, looks for a handler, and rewrites the
 * list around one entry after the desktop file is in place. The replaceable user name source is
 * the one piece of state kept between calls.
 */
#include "client/base/klav_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/base/klav_log.h"
#include "client/base/klav_xdg.h"
#include "client/base/settings_folder.h"
#include "platform/settings.h"

namespace {

// --- Names ---

bool password_database_user(char* name, size_t size) {
  // sysconf gives -1 when the system sets no fixed size, and 16384 bytes are used then.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? size_t(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings in the entry point into scratch, which is why the name is copied out before returning.
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr)
    return false;
  size_t length = strlen(found->pw_name);
  // A name that does not fit with its NUL is refused rather than cut, so a caller never shows part
  // of a user name.
  if (length + 1 > size) return false;
  memcpy(name, found->pw_name, length + 1);
  return true;
}

display_name_user_source user_source = password_database_user;

// --- The desktop ---

// The first monitor stands for both the desktop and its work area: the window system does
// not tell us where panels sit, and dialogs placed by this rectangle stay on screen.
bool desktop_rectangle(platform_rect* rectangle) {
  platform_monitor monitor{};
  if (platform_monitors(&monitor, 1) != 1) return false;
  *rectangle = monitor.rectangle;
  return true;
}

bool move_keeping_size(platform_window* window, platform_point top_left) {
  platform_rect now = platform_window_rectangle(window);
  int32_t width = now.right - now.left, height = now.bottom - now.top;
  return platform_window_move(window,
                              {top_left.x, top_left.y, top_left.x + width, top_left.y + height});
}

// --- Files of the URL scheme ---

constexpr std::string_view desktop_group = "[Desktop Entry]";
constexpr std::string_view default_group = "[Default Applications]";

// Keeps an absent file apart from an empty one, since both leave the text empty.
struct file_text {
  bool exists = false;
  std::string text;
};

// False when the file is there but refused or unreadable (logged); absent is no error.
bool read_whole_file(const std::string& path, file_text* file) {
  // Three outcomes: a file that was read gives true with exists set, a missing file gives true
  // with exists clear, and any other refusal gives false. Callers must look at both values.
  settings_folder_refusal refusal = settings_folder_refusal::none;
  file->exists = settings_folder_read(path, &file->text, &refusal);
  return file->exists || refusal == settings_folder_refusal::missing;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is dropped at the end alone, which lets files with CR LF line ends parse
  // like the others.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// One line of a key file: a group header, a key and its value, or neither.
struct key_file_line {
  // All three views point into the text that was parsed, so that string must outlive the lines and
  // stay unchanged.
  std::string_view text;  // without its newline
  bool is_group;
  std::string_view key, value;
};

// The first equals sign divides the line: " a = b=c " gives the key "a" and the value "b=c". Blank
// lines, comments and lines without an equals sign keep an empty key, which find_key relies on to
// tell them from entries.
key_file_line parse_key_file_line(std::string_view text) {
  key_file_line line{text, false, {}, {}};
  std::string_view content = trimmed(text);
  if (!content.empty() && content.front() == '[') {
    line.is_group = true;
    return line;
  }
  if (content.empty() || content.front() == '#') return line;
  size_t equals = content.find('=');
  if (equals == std::string_view::npos) return line;
  line.key = trimmed(content.substr(0, equals));
  line.value = trimmed(content.substr(equals + 1));
  return line;
}

// A final newline does not produce an extra empty line: "a\nb" and "a\nb\n" both give two lines.
// with_scheme_entry can therefore end each line with a newline without the file growing at every
// rewrite.
std::vector<key_file_line> key_file_lines(std::string_view text) {
  std::vector<key_file_line> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    lines.push_back(parse_key_file_line(line));
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The index of the line holding `key` in the first `group`, or -1; `group_end` gets the
// index after the group's last key line (-1 without the group).
ptrdiff_t find_key(const std::vector<key_file_line>& lines, std::string_view group,
                   std::string_view key, ptrdiff_t* group_end = nullptr) {
  ptrdiff_t start = -1;
  if (group_end != nullptr) *group_end = -1;
  for (size_t index = 0; index < lines.size(); ++index) {
    const key_file_line& line = lines[index];
    if (line.is_group) {
      // The next header of whatever name ends the search, so a second group with the same name is
      // not looked into.
      if (start >= 0) return -1;
      if (trimmed(line.text) == group) {
        start = ptrdiff_t(index);
        if (group_end != nullptr) *group_end = start + 1;
      }
      continue;
    }
    if (start < 0) continue;
    // Comments and blank lines do not move the end, so a new entry lands directly under the last
    // key and not below the gap before the next group. When the key is found, the walk stops there
    // and the end is the line after it.
    if (!line.key.empty() && group_end != nullptr) *group_end = ptrdiff_t(index) + 1;
    if (line.key == key) return ptrdiff_t(index);
  }
  return -1;
}

// The quoted program in the Exec value: inside the quotes '"', '`', '$' and '\' take a
// backslash and '%' is doubled (it would start a field code); the value is a string as
// well, so every backslash is then doubled once more, and line breaks become escapes.
std::string exec_value(std::string_view program_path) {
  // With the path /opt/a$b the first pass gives "/opt/a\$b" and the second "/opt/a\\$b", quotes
  // included. A backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : program_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // Added after the loop so that its percent sign is not doubled: this one is meant as the field
  // code that receives the link.
  quoted += "\" %u";
  std::string value;
  // This has to be a pass of its own, because it must also double the backslashes the first pass
  // added.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

bool scheme_paths(std::string* mimeapps, std::string* desktop_file) {
  std::string config_home, data_home;
  if (!klav_xdg_config_home(&config_home) || !klav_xdg_data_home(&data_home)) {
    app_log_error("Unable to get path to application data");
    return false;
  }
  *mimeapps = config_home + "/mimeapps.list";
  *desktop_file = data_home + "/applications/" + url_scheme_desktop_file;
  return true;
}

// The desktop file [Default Applications] names first for the scheme; empty when none.
std::string_view scheme_handler(const std::vector<key_file_line>& lines) {
  // The result is a view into the text behind the lines. A value of "a.desktop;b.desktop;" gives
  // "a.desktop", and a value without a semicolon is taken whole.
  ptrdiff_t index = find_key(lines, default_group, url_scheme_mime_type);
  if (index < 0) return {};
  std::string_view value = lines[size_t(index)].value;
  return trimmed(value.substr(0, value.find(';')));
}

// Returns the list with our entry in one of three places: in a new group at the end, after the
// group's last key, or in place of the existing line for the scheme, whose other handlers go with
// it. The remaining lines are copied as they stand, carriage returns included.
std::string with_scheme_entry(const std::string& text) {
  const std::string entry = std::string(url_scheme_mime_type) + "=" + url_scheme_desktop_file;
  std::vector<key_file_line> lines = key_file_lines(text);
  ptrdiff_t group_end = -1;
  ptrdiff_t index = find_key(lines, default_group, url_scheme_mime_type, &group_end);
  std::string out;
  // A group that exists sets the end to at least 1, so a negative value means there is none. A
  // blank line separates the new group from earlier text, and an empty file starts with the
  // header.
  if (group_end < 0) {
    out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    return out + std::string(default_group) + "\n" + entry + "\n";
  }
  for (size_t line = 0; line < lines.size(); ++line) {
    if (ptrdiff_t(line) == index) {
      out += entry + "\n";
      continue;
    }
    out.append(lines[line].text);
    out += '\n';
    if (index < 0 && ptrdiff_t(line) + 1 == group_end) out += entry + "\n";
  }
  return out;
}

}  // namespace

// Tries the user name, then the host name, and leaves an empty string when neither serves. The
// caller's buffer must hold display_name_source_bytes, since both sources are held below that
// length with the NUL to spare. An empty or overlong user name also falls through to the host.
void default_display_name(char* name) {
  name[0] = '\0';
  char user[display_name_bytes];
  if (user_source(user, sizeof user) && strnlen(user, sizeof user) < display_name_source_bytes) {
    memcpy(name, user, strlen(user) + 1);
    if (name[0] != '\0') return;
  }
  char host[display_name_source_bytes];
  // gethostname need not terminate a name it had to cut, hence the check for the NUL.
  if (gethostname(host, sizeof host) == 0 && memchr(host, '\0', sizeof host) != nullptr)
    memcpy(name, host, strlen(host) + 1);
}

// Null puts the password database back, so a caller that replaced the source can undo it without
// knowing the default.
void default_display_name_set_user_source(display_name_user_source source) {
  user_source = source != nullptr ? source : password_database_user;
}

bool program_file_path(char* buffer, size_t size) {
  if (size == 0) return false;
  buffer[0] = '\0';
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  // readlink adds no NUL and cuts silently, so a result that fills the buffer may be incomplete
  // and is refused. With 512 bytes the longest accepted path is 511.
  if (length < 0 || size_t(length) >= size) {
    buffer[0] = '\0';
    return false;
  }
  buffer[length] = '\0';
  return true;
}

int32_t windows_major_version() { return platform_settings_os_generation() < 6 ? 5 : 6; }

// Without a monitor the rectangle stays zero and the result is negative: 800 by 600 gives (-400,
// -300). main_window_start_position passes the result through the work area, which brings it back.
platform_point centred_position(int32_t width, int32_t height) {
  platform_rect desktop{};
  desktop_rectangle(&desktop);
  return {desktop.left + (desktop.right - desktop.left) / 2 - width / 2,
          desktop.top + (desktop.bottom - desktop.top) / 2 - height / 2};
}

platform_point position_in_work_area(platform_point wanted, int32_t width, int32_t height,
                                     platform_rect work_area) {
  // An empty work area is replaced by one of exactly the window's size, which leaves (0, 0) as the
  // only possible position.
  if (work_area.right <= work_area.left || work_area.bottom <= work_area.top)
    work_area = {0, 0, width, height};
  auto keep = [](int32_t at, int32_t size, int32_t low, int32_t high) {
    // In an area from 0 to 1000, a window 300 wide wanted at 900 goes to 700. One 1200 wide would
    // get -200, and the outer max lifts it to 0: a window too large keeps its top-left corner
    // visible.
    return std::max(low, std::min(at, high - size));
  };
  return {keep(wanted.x, width, work_area.left, work_area.right),
          keep(wanted.y, height, work_area.top, work_area.bottom)};
}

platform_point main_window_start_position(int32_t width, int32_t height) {
  return position_in_work_area(centred_position(width, height), width, height,
                               platform_window_work_area());
}

bool centre_window(platform_window* window) {
  platform_rect now = platform_window_rectangle(window);
  return move_keeping_size(window, centred_position(now.right - now.left, now.bottom - now.top));
}

platform_point bottom_right_position(platform_rect work_area, int32_t width, int32_t height) {
  return {work_area.right - width, work_area.bottom - height};
}

// The frame's fields are the widths of its four sides, not coordinates. For a work area ending at
// (1920, 1080), a 300 by 200 window and sides of 5 with 25 at the top, the framed whole starts at
// (1610, 850) and the window itself at (1615, 875).
platform_point framed_bottom_right_position(platform_rect work_area, int32_t width, int32_t height,
                                            platform_rect frame) {
  const platform_point whole = bottom_right_position(work_area, width + frame.left + frame.right,
                                                     height + frame.top + frame.bottom);
  return {whole.x + frame.left, whole.y + frame.top};
}

bool place_window_bottom_right(platform_window* window) {
  platform_rect work{};
  desktop_rectangle(&work);
  platform_rect now = platform_window_rectangle(window);
  platform_point top_left = framed_bottom_right_position(
      work, now.right - now.left, now.bottom - now.top, platform_window_frame_extents(window));
  if (!move_keeping_size(window, top_left)) return false;
  platform_window_invalidate(window, platform_window_client_rectangle(window));
  return true;
}

bool detect_widescreen() {
  platform_rect desktop{};
  if (!desktop_rectangle(&desktop)) {
    app_log_error("Unable to get window resolution - aspect ratio defaulting to widescreen");
    return true;
  }
  int32_t width = desktop.right - desktop.left, height = desktop.bottom - desktop.top;
  if (width == 0 || height == 0) {
    app_log_error("Invalid window resolution parameters - aspect ratio defaulting to widescreen");
    return true;
  }
  // The casts matter, as integer division would make 1920 by 1080 equal 1. As doubles that is
  // about 1.778 and wide, 1280 by 800 is 1.6 and wide, and 3:2 at 1.5 is not.
  bool wide = double(width) / double(height) > 1.556;
  app_log_info("Resolution detected as %ux%u: using %swidescreen mode", uint32_t(width),
               uint32_t(height), wide ? "" : "non-");
  return wide;
}

// True means nothing needs writing: either another program holds the scheme, or our desktop file
// is named, exists and has an Exec line. The program that line names is not compared.
bool url_scheme_is_registered() {
  std::string mimeapps, desktop_file;
  if (!scheme_paths(&mimeapps, &desktop_file)) return false;
  // On a first run the missing file and entry are the normal outcome, hence Info.
  file_text associations, entry;
  if (!read_whole_file(mimeapps, &associations) || !associations.exists) {
    app_log_info("No %s to name a handler for %s", mimeapps.c_str(), url_scheme_mime_type);
    return false;
  }
  // Copied into a string because the view ends in the middle of a line, and the log call below
  // needs a terminated text.
  std::string handler(scheme_handler(key_file_lines(associations.text)));
  if (handler.empty()) {
    app_log_info("%s names no handler for %s", mimeapps.c_str(), url_scheme_mime_type);
    return false;
  }
  // Another program's registration is the user's choice: it stays as it is.
  if (handler != url_scheme_desktop_file) {
    app_log_info("%s already registered to %s", url_scheme_mime_type, handler.c_str());
    return true;
  }
  if (!read_whole_file(desktop_file, &entry) || !entry.exists) {
    app_log_info("%s names %s, which is missing", mimeapps.c_str(), desktop_file.c_str());
    return false;
  }
  if (find_key(key_file_lines(entry.text), desktop_group, "Exec") < 0) {
    app_log_info("%s has no Exec line", desktop_file.c_str());
    return false;
  }
  return true;
}

// Replaces whatever handler the list names, without asking whose it is;
// url_scheme_ensure_registered makes that check first. A missing list counts as empty and is
// created with our group alone.
bool url_scheme_register(const char* program_path) {
  if (program_path == nullptr || strlen(program_path) > url_scheme_path_limit) return false;
  std::string mimeapps, desktop_file;
  if (!scheme_paths(&mimeapps, &desktop_file)) return false;
  file_text associations;
  // An unreadable or refused mimeapps.list is left alone rather than replaced by our line.
  if (!read_whole_file(mimeapps, &associations)) return false;
  std::string entry = std::string(desktop_group) +
                      "\n"
                      "Type=Application\n"
                      "Name=Tallowbridge\n"
                      "NoDisplay=true\n"
                      "MimeType=" + url_scheme_mime_type + ";\n"
                      "Exec=" + exec_value(program_path) + "\n";
  // The desktop file first: the association never names a file that is not there.
  return settings_folder_replace(desktop_file, entry, 0644) &&
         settings_folder_replace(mimeapps, with_scheme_entry(associations.text), 0644);
}

bool url_scheme_ensure_registered() {
  char path[512];
  // The path is fetched before the check, so a failure here returns false even when the scheme is
  // already registered.
  if (!program_file_path(path, sizeof path)) return false;
  if (url_scheme_is_registered()) return true;
  return url_scheme_register(path);
}
