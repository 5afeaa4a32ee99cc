// platform/help.h: what a help viewer needs from the system: handing a file or URL to the
// desktop's opener, whether the machine is on a network, and a host for an embedded web
// browser.
//
// Linux has no embeddable browser control, so on the X11 backend a browser can never be
// created and callers fall back to the opener. The headless backend offers a fake browser
// when a test switches it on: it records navigations and lets the test fire the browser's
// events; with the fake off it fails like X11.
// Threads: the opener and the connection state may be used from any thread; browsers belong
// to the thread that created them (their event sinks run there, inside the fake's fire).
// Lock order: the fake's table lock is a leaf, never held while a sink runs.
// Ownership: browsers are the caller's from creation to platform_browser_release.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/window.h"

// --- Opener ---

enum class platform_shell_open_result : uint8_t {
  spawned,   // xdg-open was started on the target
  headless,  // the headless backend: nothing was started
  failed,    // xdg-open could not be started
};

// Hands `target` to xdg-open (found on PATH, not waited for) on the X11 backend; on the
// headless backend does nothing. The platform sits below the log, so the caller logs what
// happened.
platform_shell_open_result platform_shell_open(const char* target);
// The same, and once xdg-open has ended `exited` runs with its exit status (-1: it did not end
// normally) on the thread that waited for it: xdg-open ends with 0 once a program took the
// target, and with another status when none could (no browser installed). Not called unless
// the result is spawned.
using platform_shell_exit_fn = void (*)(void* context, int exit_status);
platform_shell_open_result platform_shell_open_watched(const char* target,
                                                       platform_shell_exit_fn exited,
                                                       void* context);
// The same for a given backend (tests run the X11 row without a display).
platform_shell_open_result platform_shell_open_on(platform_backend backend, const char* target,
                                                  platform_shell_exit_fn exited = nullptr,
                                                  void* context = nullptr);
const char* platform_shell_open_result_name(platform_shell_open_result result);

// --- Network connection state ---

// Connected when an interface that is up holds an address that is neither loopback nor
// link-local. Linux cannot tell a modem from any other link, so the answer is never
// "through a modem".
[[nodiscard]] bool platform_net_connected_state();
// Tests replace platform_socket_interface_addresses (same contract); null restores it.
using platform_net_interface_source = size_t (*)(void* context, platform_socket_family family,
                                                 sockaddr_storage* addresses, size_t capacity);
void platform_net_set_interface_source(platform_net_interface_source source, void* context);
// Whether one address counts as a connection (not loopback, not link-local).
[[nodiscard]] bool platform_net_address_is_routable(const sockaddr_storage& address);

// --- Browser host ---

struct platform_browser;  // defined in help.cpp

// Event numbers, as the browser control's dispatch ids.
constexpr int32_t platform_browser_command_state_change = 105;
constexpr int32_t platform_browser_new_window = 251;
constexpr int32_t platform_browser_navigate_complete = 252;
constexpr int32_t platform_browser_document_complete = 259;
constexpr int32_t platform_browser_window_left = 264;
constexpr int32_t platform_browser_window_top = 265;
constexpr int32_t platform_browser_window_width = 266;
constexpr int32_t platform_browser_window_height = 267;

// An event's arguments. `argument_count` is what the event carried; a sink checks it before
// reading. `answer` is the sink's reply to a new-window event: the browser that takes it.
struct platform_browser_event_args {
  int32_t argument_count;
  bool first_is_dispatch_reference;  // new window: the first argument is a reference
  bool integer_argument;             // 105 and 264-267: the argument is an integer
  int32_t integer;                   // 105: the command; 264-267: the value
  bool flag;                         // 105: the enable flag
  std::string url;                   // 252 and 259
  platform_browser* answer;
};
using platform_browser_sink = void (*)(void* context, platform_browser* browser, int32_t event,
                                       platform_browser_event_args* args);

// A hidden browser of its own; null when the system has no browser control.
[[nodiscard]] platform_browser* platform_browser_create_hidden();
// A popup window of `width` x `height` with a browser in it (a help window); null when the
// system has no browser control.
[[nodiscard]] platform_browser* platform_browser_create_window(int32_t width, int32_t height);
// Any browser of the process that holds a frame named `name`, or null.
[[nodiscard]] platform_browser* platform_browser_find_frame(const char* name);
[[nodiscard]] bool platform_browser_set_frame_name(platform_browser* browser, const char* name);
// Navigates with flags, a target frame (null: the browser itself), post data and headers.
[[nodiscard]] bool platform_browser_navigate(platform_browser* browser, const char* url,
                                             uint32_t flags, const char* target_frame,
                                             const std::vector<uint8_t>& post_data,
                                             const char* headers);
// Connects `sink` to the browser's events after disconnecting every sink connected before.
void platform_browser_connect(platform_browser* browser, platform_browser_sink sink,
                              void* context);
void platform_browser_quit(platform_browser* browser);
void platform_browser_release(platform_browser* browser);
void platform_browser_show(platform_browser* browser, bool visible);
void platform_browser_bring_to_foreground(platform_browser* browser);
void platform_browser_go_back(platform_browser* browser);
void platform_browser_go_forward(platform_browser* browser);
void platform_browser_print(platform_browser* browser);
void platform_browser_set_title(platform_browser* browser, const char* title);
// The browser's window rectangle (screen coordinates) and the window rectangle whose client
// area is `client`.
platform_rect platform_browser_window_rectangle(const platform_browser* browser);
platform_rect platform_browser_window_for_client(const platform_browser* browser,
                                                 platform_rect client);
void platform_browser_move(platform_browser* browser, platform_rect window_rectangle);
// Whether the window in front is a dialog box.
[[nodiscard]] bool platform_browser_dialog_in_front();

// --- The headless fake (tests) ---

struct platform_browser_navigation {
  std::string url;
  uint32_t flags;
  std::string target_frame;
  std::vector<uint8_t> post_data;
  std::string headers;
};
struct platform_browser_fake_record {
  std::vector<platform_browser_navigation> navigations;
  std::string frame_name;
  std::string title;
  bool visible, quit, released, is_window, in_foreground;
  int32_t back_count, forward_count, print_count;
  platform_rect window;
};

// Switches the fake on or off on the headless backend; off forgets every fake browser.
void platform_browser_fake_enable(bool on);
// Whether new fake browsers (hidden or window) may be created.
void platform_browser_fake_set_creatable(bool creatable);
void platform_browser_fake_set_dialog_in_front(bool in_front);
// Thickness of the fake window's frame on every side (its client area lies inside).
void platform_browser_fake_set_frame(int32_t pixels);
// A browser of another application that holds a frame named `name`.
platform_browser* platform_browser_fake_add_frame(const char* name);
// What happened to a browser so far.
platform_browser_fake_record platform_browser_fake_state(const platform_browser* browser);
// The browsers created (hidden ones and windows) in order, also released ones.
std::vector<platform_browser*> platform_browser_fake_browsers();
// Delivers an event to the browser's sink on the calling thread.
void platform_browser_fake_fire(platform_browser* browser, int32_t event,
                                platform_browser_event_args* args);
