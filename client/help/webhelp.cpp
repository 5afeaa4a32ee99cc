// The help entry, the location kinds, WebHelp page URLs, the stub page and the navigation of
// the help browser.
#include "client/help/webhelp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/base/klav_ending.h"
#include "client/base/klav_log.h"
#include "client/base/klav_xdg.h"
#include "client/help/webhelp_internal.h"
#include "platform/help.h"

namespace {

// The terminating null needs a place too, so a path of 4095 characters still passes the test in
// webhelp_open_url and one of 4096 does not.
constexpr size_t kPathLimit = 4096;  // a longer stub path is navigated as the empty URL

const char* const kStubFormat =
    "<html>\r\n<script language=\"Javascript\">\r\n<!--\r\ndocument.location=\"%s\";\r\n//-->\r\n"
    "</script>\r\n</html>";

// Only the text is folded to lower case, so the prefix must already be lower case: an upper-case
// letter in it could never match. The cast keeps bytes above 0x7F from reaching tolower as
// negative values, which it does not accept.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// "help.htm>main" gives "help.htm"; without a '>' find returns npos and substr keeps the whole
// text. The result is a view into the caller's storage and must not outlive it.
std::string_view location_proper(std::string_view location) {
  return location.substr(0, location.find('>'));
}

// Splits at the first '>', so "a.htm>b>c" names the window "b>c". No mark and nothing after the
// mark both give an empty name.
std::string_view window_name_of(std::string_view location) {
  size_t mark = location.find('>');
  return mark == std::string_view::npos ? std::string_view() : location.substr(mark + 1);
}

// The extension rules look at the text from the last '.' and only at its first four
// characters, so ".htmx" is a page as well as ".html".
struct kind_rule {
  std::string_view extension;
  bool any_case;
  webhelp_kind kind;
};
constexpr kind_rule kKindRules[] = {
    {".hlp", true, webhelp_kind::winhelp},
    {".chm", true, webhelp_kind::html_help},
    {".htm", false, webhelp_kind::webhelp_page},
};

struct page_command {
  int32_t command;
  const char* suffix;  // "%d" takes the value
};
// The suffixes serve as snprintf formats in webhelp_page_url, so a new row may hold at most one
// conversion, and that one must take an int.
constexpr page_command kPageCommands[] = {
    {webhelp_command_default_topic, "#<id=0"}, {webhelp_command_contents, "#<cmd=toc"},
    {webhelp_command_index, "#<cmd=idx"},      {webhelp_command_search, "#<cmd=fts"},
    {webhelp_command_context, "#<id=%d"},
};

// A folder only this user can enter: a symlink or another user's file cannot be planted in it.
bool folder_is_private(const std::string& folder) {
  struct stat info;
  // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
  // folder.
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // The mask covers the group and other bits: mode 0700 leaves 0 and passes, while 0750 leaves 050
  // and is refused.
  return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// Prefers the user's runtime folder and falls back to a folder of our own under /tmp. That one is
// remembered in the module state, so later stubs reuse it and the exit clean-up can find it. On
// failure *folder is left unchanged.
bool stub_folder(std::string* folder) {
  webhelp_state& state = webhelp_module();
  std::string runtime;
  if (klav_xdg_runtime_dir(&runtime) && folder_is_private(runtime)) {
    *folder = runtime;
    return true;
  }
  // The remembered folder is checked again before each use, because it may have been removed or
  // had its mode changed since the last stub.
  if (state.private_folder.empty() || !folder_is_private(state.private_folder)) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal. The folder it makes has mode 0700, which folder_is_private accepts.
    char pattern[] = "/tmp/tallowbridge-help-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    state.private_folder = pattern;
  }
  *folder = state.private_folder;
  return true;
}

// Writes the stub page anew: unlinked first, then created exclusively and never through a
// symbolic link, so that nothing else can be overwritten through its name.
bool write_stub(std::string_view url, std::string* path) {
  std::string folder;
  if (!stub_folder(&folder)) return false;
  std::string file = folder + "/" + webhelp_stub_file_name;
  std::string text = webhelp_stub_text(url);
  ::unlink(file.c_str());
  // With O_EXCL the open fails if the name still exists after the unlink, whose own result can
  // therefore be ignored. O_CLOEXEC keeps the descriptor out of programs started from other
  // threads meanwhile.
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  // An error (-1) and a short count both differ from the text's size, so either counts as failure,
  // and neither *path nor the remembered stub path changes.
  bool written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(descriptor);
  if (!written) return false;
  *path = file;
  webhelp_module().stub_path = file;
  return true;
}

}  // namespace

// Does nothing unless stub_folder had to make its own folder. The stub is unlinked first because
// rmdir removes only an empty folder.
void webhelp_remove_private_folder() {
  webhelp_state& state = webhelp_module();
  if (state.private_folder.empty()) return;
  std::string stub = state.private_folder + "/" + webhelp_stub_file_name;
  // Runs at exit, when the log may be gone: a folder someone else filled simply stays.
  ::unlink(stub.c_str());
  ::rmdir(state.private_folder.c_str());
  // A stub written to the runtime folder has another path, and webhelp_stub_path goes on reporting
  // it.
  if (state.stub_path == stub) state.stub_path.clear();
  state.private_folder.clear();
}

namespace {

// Fetching the state first matters: the static in webhelp_module is then constructed before atexit
// is called, so the clean-up runs before that static is destroyed. The flag keeps repeated help
// calls from registering the handler again.
void register_cleanup() {
  webhelp_state& state = webhelp_module();
  if (state.cleanup_registered) return;
  state.cleanup_registered = true;
  std::atexit(webhelp_exit_cleanup);
}

}  // namespace

webhelp_state& webhelp_module() {
  static webhelp_state state;
  return state;
}

webhelp_kind webhelp_location_kind(std::string_view location) {
  std::string_view proper = location_proper(location);
  size_t dot = proper.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension runs from the last '.' to the end, query and all: "guide.htm?x=1" gives
    // ".htm?x=1" and is a page, while "docs.v2/start" gives ".v2/start", matches no rule and
    // counts as a server.
    std::string_view extension = proper.substr(dot);
    for (const kind_rule& rule : kKindRules) {
      bool match = rule.any_case ? starts_with_nocase(extension, rule.extension)
                                 : extension.substr(0, rule.extension.size()) == rule.extension;
      if (match) return rule.kind;
    }
  }
  return webhelp_kind::server;
}

bool webhelp_is_web_location(std::string_view location) {
  return starts_with_nocase(location, "http://") || starts_with_nocase(location, "https://");
}

// For page "a.htm", the context command, value 42 and window "main" the result is
// "a.htm#<id=42>>wnd=main". A command outside the table, such as 4, returns false and leaves *url
// as it was.
bool webhelp_page_url(std::string_view page, int32_t command, int32_t value,
                      std::string_view window_name, std::string* url) {
  for (const page_command& row : kPageCommands) {
    if (row.command != command) continue;
    char suffix[32];
    // Rows without "%d" ignore the extra argument. The longest result, "#<id=-2147483648", is 16
    // characters and fits the buffer.
    std::snprintf(suffix, sizeof suffix, row.suffix, value);
    *url = std::string(page) + suffix;
    if (!window_name.empty()) *url += ">>wnd=" + std::string(window_name);
    return true;
  }
  return false;
}

std::string webhelp_javascript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that the bytes of UTF-8 text, 0x80 and above, do not compare as negative and
    // get escaped as control characters. A line feed becomes \x0a.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      // "</script>" inside the literal would end the script element.
      out += "<\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string webhelp_stub_text(std::string_view url) {
  std::string escaped = webhelp_javascript_escape(url);
  std::string text(kStubFormat);
  // The URL is spliced in and not passed to a printf call, so percent signs in it, as in "%20",
  // stay as they are.
  text.replace(text.find("%s"), 2, escaped);
  return text;
}

std::string webhelp_file_url(std::string_view url) {
  std::string out(url);
  if (out.find("://") == std::string::npos) {
    for (char& c : out)
      if (c == '\\') c = '/';
    out = "file://" + out;
  }
  return out;
}

namespace {

constexpr const char* kNoBrowserText =
    "Unable to show the Help: no web browser could be opened for it.";

// How the opener ended, on the thread that waited for it. Any status but 0 means no program
// took the page: the user is told so (a departure from the silent failures of help, which
// would otherwise leave a press of Help without any visible answer).
void on_opener_exit(void*, int exit_status) {
  webhelp_notice_opener_ended();
  if (exit_status == 0) return;
  app_log_error("xdg-open ended with %d: no browser showed the help", exit_status);
  show_error_box(kNoBrowserText);
}

}  // namespace

void webhelp_shell_open(const std::string& target) {
  // Announced before the start because on_opener_exit runs on the waiting thread and could
  // otherwise report the end before the beginning.
  webhelp_notice_opener_starting();
  platform_shell_open_result result =
      platform_shell_open_watched(target.c_str(), on_opener_exit, nullptr);
  app_log_info("shell_open: %s", target.c_str());
  if (result == platform_shell_open_result::spawned)
    webhelp_notice_show();
  else
    webhelp_notice_opener_ended();  // nothing was started: nothing will end
  // A result that is neither spawned nor failed ends the notice as well, but shows no error box.
  if (result == platform_shell_open_result::failed) {
    app_log_error("Could not start xdg-open for %s", target.c_str());
    show_error_box(kNoBrowserText);
  }
}

std::string webhelp_stub_path() {
  return webhelp_module().stub_path;
}

// Picks between the location and its offline alternative. Web locations are first tested for
// reachability, and the outcome is kept in webhelp_unavailable; other locations are not marked
// here. With the location unavailable and no alternative set, the result is 0.
int webhelp_show_help(platform_window* parent, const char* location, int32_t command,
                      int32_t value) {
  webhelp_state& state = webhelp_module();
  // A help button pressed while help waits for its server (the windows go on meanwhile).
  if (state.waiting_for_server) {
    app_log_info("Help is waiting for its server: request for %s dropped", location ? location : "");
    return 0;
  }
  // Set only after the waiting check, so a dropped request does not change the parent that the
  // browser events of the running one consult.
  state.parent = parent;
  // The "-1" marker is not a real window, so the calls below get null in its place. The state
  // keeps the marker, since webhelp_new_window_event tests for it.
  platform_window* use = parent == webhelp_parent_minus_one ? nullptr : parent;
  register_cleanup();
  std::string text = location ? location : "";

  std::string alternative = state.webhelp_offline_alternatives[text];
  // An alternative registered for the exact text wins. Otherwise the one for the part before '>'
  // is used and takes over the window name: "srv>main" with "local.htm" gives "local.htm>main",
  // while "local.htm>own" keeps its own name.
  if (alternative.empty() && text.find('>') != std::string::npos) {
    std::string before = state.webhelp_offline_alternatives[std::string(location_proper(text))];
    if (!before.empty())
      alternative = before.find('>') == std::string::npos
                        ? before + ">" + std::string(window_name_of(text))
                        : before;
  }

  if (webhelp_is_web_location(text)) {
    // Without a network no question is sent and the server is not recorded as checked, so the
    // first call with a connection still asks it.
    if (!platform_net_connected_state()) {
      state.webhelp_unavailable.insert(text);
    } else if (webhelp_location_kind(text) == webhelp_kind::server &&
               state.webhelp_checked_servers.count(text) == 0) {
      bool answered = webhelp_start_query(text.c_str());
      state.webhelp_checked_servers.insert(text);
      if (!answered) state.webhelp_unavailable.insert(text);
      else state.webhelp_unavailable.erase(text);
    } else {
      state.webhelp_unavailable.erase(text);
    }
  }
  if (state.webhelp_unavailable.count(text) == 0) return webhelp_open_help_file(use, text.c_str(), command, value);
  if (alternative.empty()) return 0;
  // A WinHelp alternative opens at its contents. For other kinds a nonzero value turns any command
  // into a context request, so a search with value 7 asks for topic 7; with value 0 the command
  // stays.
  if (webhelp_location_kind(alternative) == webhelp_kind::winhelp) command = webhelp_command_contents;
  else if (value != 0) command = webhelp_command_context;
  return webhelp_open_help_file(use, alternative.c_str(), command, value);
}

void webhelp_set_offline_alternative(const char* location, const char* alternative) {
  webhelp_module().webhelp_offline_alternatives[location ? location : ""] = alternative ? alternative : "";
}

int webhelp_open_help_file(platform_window* parent, const char* location, int32_t command,
                           int32_t value) {
  std::string text = location ? location : "";
  webhelp_kind kind = webhelp_location_kind(text);
  if (kind == webhelp_kind::winhelp || kind == webhelp_kind::html_help) {
    // No viewer for these files exists here; the desktop may know one.
    if (kind == webhelp_kind::winhelp && command == webhelp_command_context) command = 1;
    app_log_warning("%s files are not supported (command %d, value %d); opening %s",
                    kind == webhelp_kind::winhelp ? "WinHelp" : "HTML Help", command, value,
                    text.c_str());
    // The opener gets the bare file, because the window name after '>' is no part of its path.
    webhelp_shell_open(std::string(location_proper(text)));
    return 1;
  }
  webhelp_show_web_help(parent, text.c_str(), command, value);
  return 1;
}

int webhelp_show_web_help(platform_window* parent, const char* location, int32_t command,
                          int32_t value) {
  std::string text = location ? location : "";
  std::string proper(location_proper(text));
  std::string window(window_name_of(text));
  // Reached for an empty location and for one that is only a window name, such as ">main".
  if (proper.empty()) return 0;
  if (webhelp_location_kind(proper) == webhelp_kind::webhelp_page) {
    std::string url;
    if (!webhelp_page_url(proper, command, value, window, &url)) return 0;
    return webhelp_open_url(url.c_str());
  }
  webhelp_state& state = webhelp_module();
  std::string folder = state.webhelp_server_projects[proper];
  // A registered local project folder is tried first; the server's own page is the fallback when
  // there is none or when it opens nothing.
  if (!folder.empty()) {
    int32_t permission = state.webhelp_update_permissions[proper];
    int opened = webhelp_show_project_help(parent, proper.c_str(), folder.c_str(), window.c_str(),
                                           command, value, permission);
    if (opened) return opened;
  }
  return webhelp_server_page(parent, proper.c_str(), window.c_str(), command, value);
}

int webhelp_open_url(const char* url_text) {
  webhelp_state& state = webhelp_module();
  std::string url = url_text ? url_text : "";
  platform_browser* browser = webhelp_hidden_browser();
  if (browser == nullptr) {
    std::string path;
    if (write_stub(webhelp_file_url(url), &path)) webhelp_shell_open(path);
    else app_log_error("Could not write the help stub page");
    return 0;
  }
  platform_browser* found = platform_browser_find_frame(webhelp_stub_frame_name);
  // Another browser already carries the stub frame name. Ours is dropped and that one takes its
  // place as the hidden browser, so later calls and the exit clean-up act on it.
  if (found != nullptr && found != browser) {
    webhelp_drop_hidden_browser();
    state.hidden = browser = found;
  } else if (found == nullptr && !platform_browser_set_frame_name(browser, webhelp_stub_frame_name)) {
    webhelp_drop_hidden_browser();
    return 0;
  }
  bool web = webhelp_is_web_location(url);
  // Joins with '?' or, when the URL already has a query, with '&': "srv/help?x=1" becomes
  // "srv/help?x=1&cmd=newwnd&rtype=iefrm". Web pages ending in .htm are left alone.
  if (web && webhelp_location_kind(url) == webhelp_kind::server)
    url += url.find('?') == std::string::npos ? "?cmd=newwnd&rtype=iefrm" : "&cmd=newwnd&rtype=iefrm";
  std::string target = url;
  // Local help is reached through the stub, whose script moves on to the real URL. If the stub
  // cannot be written, the browser is sent to the empty URL.
  if (!web) {
    std::string path;
    if (!write_stub(webhelp_file_url(url), &path)) path.clear();
    target = path.size() < kPathLimit ? path : std::string();
  }
  // This flag and the event connection must be in place before the navigation, since the
  // new-window event that it may raise reads the flag to choose a browser.
  state.dialog_in_front = platform_browser_dialog_in_front();
  platform_browser_show(browser, false);
  platform_browser_connect(browser, webhelp_new_window_event, webhelp_new_window_sink());
  if (!platform_browser_navigate(browser, target.c_str(), 0, webhelp_stub_frame_name, {},
                                 webhelp_navigate_headers))
    app_log_error("Could not navigate the help browser");
  platform_browser_bring_to_foreground(browser);
  return 1;
}
