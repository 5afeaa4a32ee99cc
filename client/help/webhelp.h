// client/help/webhelp.h: the client's context-sensitive help: WebHelp pages shown in a help
// browser, or, where the system has none, in the user's browser through a small stub page;
// help files of other kinds; and the help server's questions, pages and updates.
// Threads: the main thread, except the help server's requests (the question, the update POST
// and the downloads), each of which runs on a short-lived thread of its own while the main
// thread waits for it, going on with its window messages meanwhile, for at most the
// request's deadline (webhelp_limits). A help call made while one waits is refused.
// Ownership: the module's tables and browsers live from first use to the exit clean-up.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct platform_window;
struct platform_browser;

// Help commands.
constexpr int32_t webhelp_command_default_topic = 0;
constexpr int32_t webhelp_command_contents = 1;
constexpr int32_t webhelp_command_index = 2;
constexpr int32_t webhelp_command_search = 3;
constexpr int32_t webhelp_command_context = 15;

// The parent "-1": no parent, and new windows then open nowhere.
inline platform_window* const webhelp_parent_minus_one =
    reinterpret_cast<platform_window*>(~uintptr_t{0});

enum class webhelp_kind : uint8_t { winhelp, html_help, webhelp_page, server };

// The notice shown while the desktop's opener looks for a browser for the help.
constexpr int32_t webhelp_notice_dialog_id = 150;
constexpr const char* webhelp_opening_text = "Opening help...";
constexpr const char* webhelp_stub_frame_name = "__WebHelpCshStub";
constexpr const char* webhelp_registered_frame_name = "__WebHelpCshRegistered";
constexpr const char* webhelp_stub_file_name = "robohelp_csh.htm";
constexpr const char* webhelp_navigate_headers =
    "Content-Type: application/octet-stream\r\nContent-Encoding: html/text\r\n";
constexpr uint32_t webhelp_query_wait_ms = 3000;
// The largest update download; a longer one fails (and leaves no file).
constexpr uint64_t webhelp_download_limit_bytes = 64 * 1024 * 1024;

// How long each help-server request may take as a whole (its connect, its sending and its
// answer, on the platform clock), and how much a download may bring. The defaults are the
// product's; tests shorten them.
struct webhelp_limits {
  uint32_t question_ms = webhelp_query_wait_ms;  // "is the server there?"
  uint32_t update_post_ms = 10000;               // the update question of a server project
  uint32_t download_ms = 60000;                  // each update download
  uint64_t download_bytes = webhelp_download_limit_bytes;
};
void webhelp_set_limits(const webhelp_limits& limits);

// --- Locations ---

// The kind of a location (its part before any '>').
webhelp_kind webhelp_location_kind(std::string_view location);
// Whether it begins, in any case, with "http://" or "https://".
bool webhelp_is_web_location(std::string_view location);
// The URL of a WebHelp page for a command ("#<cmd=toc", ...) and window name (may be
// empty); false for a command without one.
[[nodiscard]] bool webhelp_page_url(std::string_view page, int32_t command, int32_t value,
                                    std::string_view window_name, std::string* url);
// Escapes text for a JavaScript string literal in an HTML script: a backslash before '\'
// and '"', control characters as \xNN, "</" as "<\/"; everything else unchanged.
std::string webhelp_javascript_escape(std::string_view text);
// The stub page's text for a URL.
std::string webhelp_stub_text(std::string_view url);

// --- Help ---

// Shows help: 1 when a location was opened, else 0.
int webhelp_show_help(platform_window* parent, const char* location, int32_t command,
                      int32_t value);
void webhelp_set_offline_alternative(const char* location, const char* alternative);
int webhelp_open_help_file(platform_window* parent, const char* location, int32_t command,
                           int32_t value);
int webhelp_show_web_help(platform_window* parent, const char* location, int32_t command,
                          int32_t value);
// Navigates the help browser; without one writes the stub page and opens it with the user's
// browser, returning 0.
int webhelp_open_url(const char* url);
// The stub page's path (the last one written; empty before).
std::string webhelp_stub_path();
// Makes the hidden browser quit and releases it, closes the help window, and removes the
// stub's own folder when the runtime folder could not hold it (registered to run at exit).
void webhelp_exit_cleanup();

// --- Browser events and the help window ---

// What a sink's query answers, in the browser control's terms.
enum class webhelp_interface : uint8_t { unknown, dispatch, other };
enum class webhelp_sink_result : uint8_t { ok, no_interface, invalid_argument, not_implemented };
struct webhelp_sink;  // the two static sinks
webhelp_sink* webhelp_new_window_sink();
webhelp_sink* webhelp_browser_sink();
webhelp_sink_result webhelp_sink_query_interface(webhelp_sink* sink, webhelp_interface id,
                                                 webhelp_sink** out);
int32_t webhelp_sink_add_reference(webhelp_sink* sink);
int32_t webhelp_sink_release(webhelp_sink* sink);
int32_t webhelp_sink_type_info_count(webhelp_sink* sink);
webhelp_sink_result webhelp_sink_type_info(webhelp_sink* sink);
webhelp_sink_result webhelp_sink_names_to_ids(webhelp_sink* sink);

// The help window (made or reused) with its owner's title; null without a browser control.
platform_browser* webhelp_help_window();
// The browser holding the registered frame, made visible; null when there is none.
platform_browser* webhelp_registered_frame();
// The help window's procedure for the messages it handles itself; false for the others,
// which go on to the host window's own procedure.
constexpr uint32_t webhelp_command_back = 1001;
constexpr uint32_t webhelp_command_forward = 1002;
constexpr uint32_t webhelp_command_print = 1003;
constexpr uint32_t webhelp_app_command_back = 1;
constexpr uint32_t webhelp_app_command_forward = 2;
bool webhelp_help_window_procedure(uint32_t message, uintptr_t wparam, intptr_t lparam);

// --- Help server ---

// The window options a help server sends, as the option string carries them. The two flag
// sums are kept in 64 bits: a server's numbers are added as they come.
struct webhelp_window_options {
  std::string window_name, x, y, use_default, width, height, pane_view, workspace, caption;
  int64_t window_flags = 0;
  int64_t pane_flags = 0;
  std::string default_pane, pane_list, context_topic, update_list;
  int32_t refused_lines = 0;  // flag lines whose number was out of range (logged)
};
void webhelp_register_server_project(const char* location, const char* folder, int32_t permission);
// Whether the help server of a web location answers (at most webhelp_query_wait_ms).
bool webhelp_start_query(const char* location);
int webhelp_server_page(platform_window* parent, const char* location, const char* window_name,
                        int32_t command, int32_t value);
int webhelp_show_project_help(platform_window* parent, const char* location, const char* folder,
                              const char* window_name, int32_t command, int32_t value,
                              int32_t permission);
// The answer's lines into the record: a line ends at a line feed and loses a carriage return
// before it; text after the last line feed is no line. A flag line whose number lies outside
// the 32-bit range, or would take its sum outside webhelp_flag_sum_limit, is refused (counted
// in refused_lines, logged) and changes nothing.
webhelp_window_options webhelp_parse_response(std::string_view response);
// The option string, escaped as a whole.
std::string webhelp_option_string(const webhelp_window_options& options);
// '%', then ':', '/' and ' ' as "%" and two lower-case hex digits.
std::string webhelp_escape(std::string_view text);
// Downloads every "|"-ended entry of the update list from the server path's folder into the
// local folder (under the entry's own file name), with progress pages in the hidden browser.
bool webhelp_download_updates(const std::string& update_list, std::string* server_path,
                              const std::string& folder, const std::string& option_string);
// The largest answer the update question reads; a longer one counts as none.
constexpr size_t webhelp_response_limit_bytes = 1024 * 1024;
// The largest magnitude a flag sum may reach.
constexpr int64_t webhelp_flag_sum_limit = int64_t{1} << 62;
// Server requests still running on their threads (tests wait for late ones to end).
int32_t webhelp_queries_running();

// Forgets every table, the browsers and the remembered parent (tests).
void webhelp_reset_for_tests();
