// client/help/webhelp_internal.h: the help module's state, shared by its sources.
// Threads: the main thread only.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "client/help/webhelp.h"

struct webhelp_state {
  // Keyed by the location's text; looking up the first three inserts an empty entry.
  std::map<std::string, std::string> webhelp_offline_alternatives;
  std::map<std::string, std::string> webhelp_server_projects;
  std::map<std::string, int32_t> webhelp_update_permissions;
  std::set<std::string> webhelp_checked_servers;
  std::set<std::string> webhelp_unavailable;
  platform_window* parent = nullptr;  // of the last call, webhelp_parent_minus_one kept as is
  platform_browser* hidden = nullptr;
  platform_browser* help_window = nullptr;
  bool dialog_in_front = false;  // at the last navigation
  bool cleanup_registered = false;
  bool waiting_for_server = false;  // a request's wait is handling the window messages
  webhelp_limits limits;
  std::string stub_path;
  std::string private_folder;  // made once when the runtime folder is not usable
};
webhelp_state& webhelp_module();

// The hidden browser, made on first use; null when the system has none.
platform_browser* webhelp_hidden_browser();
// Makes the hidden browser quit and releases it.
void webhelp_drop_hidden_browser();
// The sink callbacks the two sinks connect with.
void webhelp_new_window_event(void* context, platform_browser* browser, int32_t event,
                              struct platform_browser_event_args* args);
void webhelp_browser_event(void* context, platform_browser* browser, int32_t event,
                           struct platform_browser_event_args* args);
// Local paths go into file URLs with forward slashes.
std::string webhelp_file_url(std::string_view url);
// Hands a target to the desktop's opener and logs it.
void webhelp_shell_open(const std::string& target);
// The notice shown while openers run: each opener is counted before it is started (main
// thread) and uncounted when it has ended or did not start (any thread); the notice shows once
// one was started (main thread), and the last to end closes it.
void webhelp_notice_opener_starting();
void webhelp_notice_show();
void webhelp_notice_opener_ended();
bool webhelp_notice_shown();
// Removes the stub's own folder (made where the runtime folder was unusable) with the stub.
void webhelp_remove_private_folder();
