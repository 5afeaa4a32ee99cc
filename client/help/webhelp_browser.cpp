// The help browsers: the hidden browser that loads the stub page, the help window and its
// procedure, the registered frame, the two event sinks and the exit clean-up.
#include <atomic>
#include <cstring>

#include "client/base/klav_state.h"
#include "client/help/webhelp.h"
#include "client/help/webhelp_internal.h"
#include "platform/help.h"
#include "platform/ui.h"
#include "platform/window.h"

// A sink in the browser control's manner: a reference count and, for the help window's
// browser, the window position and size the pages asked for, applied when a document is done.
struct webhelp_sink {
  std::atomic<int32_t> references{0};
  int32_t pending_left = 0, pending_top = 0, pending_width = -1, pending_height = 0;
};

namespace {

constexpr int32_t kHelpWindowSize = 200;
constexpr size_t kTitleLimit = 260;
constexpr uint32_t kAppCommandMessage = 0x0319;  // the application-command message

webhelp_sink HelpNewWindowSink;
webhelp_sink HelpBrowserSink;

bool parent_is_minus_one() {
  return webhelp_module().parent == webhelp_parent_minus_one;
}

// The owner's title cut at its first '-', then " - Help"; empty when the owner has none.
std::string help_title() {
  webhelp_state& state = webhelp_module();
  platform_window* owner = state.parent && !parent_is_minus_one() ? state.parent : klav_state().main_window.load();
  const char* title = owner ? platform_window_title(owner) : nullptr;
  if (title == nullptr || *title == '\0') return {};
  std::string text(title, strnlen(title, kTitleLimit));
  return text.substr(0, text.find('-')) + " - Help";
}

// Puts the window's client area at the pending place, kept on the screen.
void place_pending(platform_browser* window, webhelp_sink* sink) {
  platform_rect client = {sink->pending_left, sink->pending_top, sink->pending_left + sink->pending_width,
                          sink->pending_top + sink->pending_height};
  platform_rect frame = platform_browser_window_for_client(window, client);
  platform_rect screen = platform_ui_desktop_rectangle();
  int32_t dx = frame.left < screen.left ? screen.left - frame.left : 0;
  int32_t dy = frame.top < screen.top ? screen.top - frame.top : 0;
  platform_browser_move(window, {frame.left + dx, frame.top + dy, frame.right + dx, frame.bottom + dy});
}

// Until the pages ask for a size, help takes the right half of the screen's top half.
void place_default(platform_browser* window) {
  platform_rect screen = platform_ui_desktop_rectangle();
  int32_t width = screen.right - screen.left;
  int32_t height = screen.bottom - screen.top;
  platform_browser_move(window, {screen.left + width / 2, screen.top, screen.left + width / 2 + width / 2,
                                 screen.top + height / 2});
}

}  // namespace

platform_browser* webhelp_hidden_browser() {
  webhelp_state& state = webhelp_module();
  if (state.hidden == nullptr) state.hidden = platform_browser_create_hidden();
  return state.hidden;
}

void webhelp_drop_hidden_browser() {
  webhelp_state& state = webhelp_module();
  if (state.hidden == nullptr) return;
  platform_browser_quit(state.hidden);
  platform_browser_release(state.hidden);
  state.hidden = nullptr;
}

webhelp_sink* webhelp_new_window_sink() {
  return &HelpNewWindowSink;
}

webhelp_sink* webhelp_browser_sink() {
  return &HelpBrowserSink;
}

webhelp_sink_result webhelp_sink_query_interface(webhelp_sink* sink, webhelp_interface id,
                                                 webhelp_sink** out) {
  if (out == nullptr) return webhelp_sink_result::invalid_argument;
  if (id == webhelp_interface::other) {
    *out = nullptr;
    return webhelp_sink_result::no_interface;
  }
  webhelp_sink_add_reference(sink);
  *out = sink;
  return webhelp_sink_result::ok;
}

int32_t webhelp_sink_add_reference(webhelp_sink* sink) {
  return sink->references.fetch_add(1) + 1;
}

// The sinks are static and never deleted; the count is only reported.
int32_t webhelp_sink_release(webhelp_sink* sink) {
  return sink->references.fetch_sub(1) - 1;
}

int32_t webhelp_sink_type_info_count(webhelp_sink*) {
  return 0;
}

webhelp_sink_result webhelp_sink_type_info(webhelp_sink*) {
  return webhelp_sink_result::not_implemented;
}

webhelp_sink_result webhelp_sink_names_to_ids(webhelp_sink*) {
  return webhelp_sink_result::not_implemented;
}

platform_browser* webhelp_help_window() {
  webhelp_state& state = webhelp_module();
  if (state.help_window == nullptr) {
    state.help_window = platform_browser_create_window(kHelpWindowSize, kHelpWindowSize);
    if (state.help_window == nullptr) return nullptr;
  }
  std::string title = help_title();
  if (!title.empty()) platform_browser_set_title(state.help_window, title.c_str());
  platform_browser_connect(state.help_window, webhelp_browser_event, &HelpBrowserSink);
  return state.help_window;
}

platform_browser* webhelp_registered_frame() {
  webhelp_state& state = webhelp_module();
  platform_browser* hidden = webhelp_hidden_browser();
  platform_browser* found = platform_browser_find_frame(webhelp_registered_frame_name);
  if (found == nullptr || found != hidden) webhelp_drop_hidden_browser();
  if (found == nullptr) return nullptr;
  if (found == hidden) state.hidden = found;
  platform_browser_show(found, true);
  return found;
}

void webhelp_new_window_event(void*, platform_browser*, int32_t event,
                              platform_browser_event_args* args) {
  if (event != platform_browser_new_window || args == nullptr) return;  // 252 and others: nothing
  platform_browser* chosen = nullptr;
  if (webhelp_module().dialog_in_front || args->argument_count < 2) {
    if (parent_is_minus_one()) return;
    chosen = webhelp_help_window();
  } else if (args->first_is_dispatch_reference) {
    chosen = webhelp_registered_frame();
    if (chosen == nullptr && !parent_is_minus_one()) chosen = webhelp_help_window();
  }
  args->answer = chosen;
}

void webhelp_browser_event(void* context, platform_browser* browser, int32_t event,
                           platform_browser_event_args* args) {
  auto* sink = static_cast<webhelp_sink*>(context);
  if (sink == nullptr || args == nullptr) return;
  // Storing a pending value: which field each event names.
  struct pending_row {
    int32_t event;
    int32_t webhelp_sink::*field;
  };
  static constexpr pending_row kPending[] = {
      {platform_browser_window_left, &webhelp_sink::pending_left},
      {platform_browser_window_top, &webhelp_sink::pending_top},
      {platform_browser_window_width, &webhelp_sink::pending_width},
      {platform_browser_window_height, &webhelp_sink::pending_height},
  };
  for (const pending_row& row : kPending)
    if (row.event == event) {
      if (args->integer_argument) sink->*row.field = args->integer;
      return;
    }
  if (event != platform_browser_document_complete) return;  // 105: our window has no toolbar
  platform_browser* window = webhelp_module().help_window ? webhelp_module().help_window : browser;
  if (sink->pending_width > 0) {
    place_pending(window, sink);
    platform_browser_show(window, true);
    sink->pending_width = 0;
  } else if (sink->pending_width < 0) {
    place_default(window);
    platform_browser_show(window, true);
  }
}

bool webhelp_help_window_procedure(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  platform_browser* window = webhelp_module().help_window;
  // The browser fills the window by itself (there is no toolbar above it); the size change
  // is the one message not passed on.
  if (message == platform_wm_size) return true;
  struct command_row {
    uint32_t id;
    void (*action)(platform_browser*);
  };
  static constexpr command_row kCommands[] = {
      {webhelp_command_back, platform_browser_go_back},
      {webhelp_command_forward, platform_browser_go_forward},
      {webhelp_command_print, platform_browser_print},
  };
  static constexpr command_row kAppCommands[] = {
      {webhelp_app_command_back, platform_browser_go_back},
      {webhelp_app_command_forward, platform_browser_go_forward},
  };
  if (message == platform_wm_command) {
    for (const command_row& row : kCommands)
      if (row.id == (wparam & 0xFFFF)) row.action(window);
  } else if (message == kAppCommandMessage) {
    uint32_t command = static_cast<uint32_t>((static_cast<uintptr_t>(lparam) >> 16) & 0x0FFF);
    for (const command_row& row : kAppCommands)
      if (row.id == command) row.action(window);
  }
  return false;
}

void webhelp_exit_cleanup() {
  webhelp_state& state = webhelp_module();
  webhelp_drop_hidden_browser();
  if (state.help_window) {
    platform_browser_quit(state.help_window);
    platform_browser_release(state.help_window);
    state.help_window = nullptr;
  }
  // A folder of our own under /tmp would otherwise outlive every run that made one.
  webhelp_remove_private_folder();
}

void webhelp_reset_for_tests() {
  webhelp_state& state = webhelp_module();
  bool registered = state.cleanup_registered;
  std::string folder = state.private_folder;
  state = webhelp_state{};
  state.cleanup_registered = registered;
  state.private_folder = folder;
  HelpBrowserSink.pending_left = HelpBrowserSink.pending_top = HelpBrowserSink.pending_height = 0;
  HelpBrowserSink.pending_width = -1;
}
