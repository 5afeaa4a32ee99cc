// The help server: whether it answers, its pages for a context id, and the update check of a
// server project with a local copy: the question, the downloads and the local start page.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "client/base/klav_log.h"
#include "client/help/webhelp.h"
#include "client/help/webhelp_internal.h"
#include "platform/help.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "shared/http_stack/http_client.h"

namespace {

constexpr uint16_t kHelpServerPort = 80;
constexpr const char* kVersionPath = "/robo/bin/robo.dll?mgr=sys&cmd=ver";
constexpr const char* kUpdatePath = "/robo/bin/robo.dll?mgr=sys&cmd=updinf";
constexpr const char* kUserName = "csh";
constexpr const char* kUpdateOpening = "<updatestring string=\"";
constexpr const char* kUpdateClosing = "\"/>";
constexpr size_t kUpdateFileLimit = 1024 * 1024;
constexpr int32_t kProgressPageId = 5;

// Private messages of the waiter's message-only window.
constexpr uint32_t kJobDoneMessage = 0x0400 + 1;   // the request's thread has finished
constexpr uint32_t kGiveUpMessage = 0x0400 + 2;    // the waiter's time is up
constexpr uint32_t kGiveUpTimer = 1;

std::atomic<int32_t> requests_running{0};

http_client_options help_server_options(uint32_t deadline_ms) {
  http_client_options options;
  options.user_name = kUserName;
  options.password = "";
  options.deadline_ms = deadline_ms;
  return options;
}

// One request on a thread of the help module. The thread and the waiter each hold the job;
// whatever the work writes it captured itself, so a waiter that gives up leaves the late
// thread nothing to trip over, and the waiter reads the outcome only once `finished`.
struct help_job {
  std::function<void()> work;
  std::atomic<bool> finished{false};
  platform_semaphore done;
  platform_window* waker = nullptr;  // the waiter's window; posting to a gone one is harmless
};

void help_thread(void* argument) {
  auto* job = static_cast<std::shared_ptr<help_job>*>(argument);
  (*job)->work();
  (*job)->finished.store(true);
  (*job)->done.post();
  if ((*job)->waker != nullptr) platform_window_post((*job)->waker, kJobDoneMessage, 0, 0);
  delete job;
  requests_running.fetch_sub(1);
}

// Waits for the job while the calling thread goes on with its window messages, so that a
// slow server never freezes the windows. A WM_QUIT met meanwhile is put back for the main
// loop and ends the wait. Help calls made from a message handled here are refused
// (waiting_for_server) rather than nested.
void wait_handling_messages(help_job& job, platform_window* waker, uint32_t wait_ms) {
  webhelp_state& state = webhelp_module();
  state.waiting_for_server = true;
  (void)platform_window_post_delayed(waker, kGiveUpMessage, 0, 0, wait_ms, kGiveUpTimer);
  while (!job.finished.load()) {
    platform_message message{};
    if (platform_get_message(&message) == 0) {
      platform_post_quit_message(static_cast<int32_t>(message.wparam));
      break;
    }
    if (message.window == waker) {
      if (message.message == kGiveUpMessage) break;
      continue;
    }
    (void)platform_translate_message(&message);
    (void)platform_dispatch_message(&message);
  }
  state.waiting_for_server = false;
}

// Runs `work` on a help thread and waits for it at most `wait_ms`; true when it finished in
// time. A late finish is not read: the thread ends alone.
bool run_on_help_thread(std::function<void()> work, uint32_t wait_ms) {
  auto job = std::make_shared<help_job>();
  job->work = std::move(work);
  // Without a window system to wait in, the wait holds the thread as the question's always did.
  job->waker = platform_window_create(platform_window_kind::message_only, nullptr, {0, 0, 1, 1},
                                      "webhelp_waiter");
  auto* held = new std::shared_ptr<help_job>(job);
  requests_running.fetch_add(1);
  if (!platform_thread_start_detached("webhelp_request", help_thread, held)) {
    requests_running.fetch_sub(1);
    delete held;
    platform_window_destroy(job->waker);
    return false;
  }
  if (job->waker != nullptr)
    wait_handling_messages(*job, job->waker, wait_ms);
  else
    (void)job->done.wait_for_ms(wait_ms);
  platform_window_destroy(job->waker);
  return job->finished.load();
}

bool ask_server(const std::string& location, uint32_t deadline_ms) {
  if (location.size() >= 8 && strncasecmp(location.c_str(), "https://", 8) == 0) return true;
  std::string host, path;
  uint16_t port = 0;
  if (!http_client_url_parts(location.c_str(), &host, &port, &path)) return false;
  http_client_options options = help_server_options(deadline_ms);
  // The head decides: a slow body after "200 OK" must not make the server look absent.
  options.head_only = true;
  http_client_response response;
  (void)http_client_request(host.c_str(), kHelpServerPort, "GET", kVersionPath, nullptr, {},
                            options, &response, nullptr, nullptr);
  return response.raw_head.find("200 OK") != std::string::npos;
}

// The update question's answer: the body of a 200 answer (the client stops at the limit).
struct update_answer {
  http_client_result result = http_client_result::not_understood;
  http_client_response response;
  std::string body;
};

bool collect(void* context, const char* data, size_t length) {
  auto* answer = static_cast<update_answer*>(context);
  // The head is judged at the first byte of the body: anything but a 200 is no answer.
  if (answer->response.status != 200) return false;
  answer->body.append(data, length);
  return true;
}

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + "/" + name;
}

bool read_update_string(const std::string& folder, std::string* update) {
  std::ifstream in(join(folder, "wf_update.xml"), std::ios::binary);
  if (!in) return false;
  std::string text(kUpdateFileLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t opening = text.find(kUpdateOpening);
  if (opening == std::string::npos) return false;
  size_t start = opening + std::strlen(kUpdateOpening);
  size_t closing = text.find(kUpdateClosing, start);
  if (closing == std::string::npos) return false;
  *update = text.substr(start, closing - start);
  return true;
}

// The leading decimal of a value (an optional '-', then digits; none reads as 0) into
// `number`; false when it lies outside the 32-bit range.
bool leading_decimal(std::string_view text, int64_t* number) {
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{INT32_MAX} + negative) return false;
  }
  *number = negative ? -value : value;
  return true;
}

// Adds the value times its weight to a flag sum; false, changing nothing, when the number is
// out of range or the sum would pass webhelp_flag_sum_limit.
bool add_flag(int64_t* sum, std::string_view value, int32_t weight) {
  int64_t number = 0;
  if (!leading_decimal(value, &number)) return false;
  int64_t next = *sum + number * weight;  // |number * weight| < 2^36, |*sum| <= 2^62
  if (next > webhelp_flag_sum_limit || next < -webhelp_flag_sum_limit) return false;
  *sum = next;
  return true;
}

// How one response line changes the options; the first key a line contains wins.
enum class line_action : uint8_t { text, pane_view, flag, pane_list, update };
struct line_rule {
  const char* key;
  line_action action;
  std::string webhelp_window_options::*field;  // text
  int64_t webhelp_window_options::*sum;        // flag
  int32_t weight;                              // flag
};
const line_rule kLineRules[] = {
    {"wndname=", line_action::text, &webhelp_window_options::window_name, nullptr, 0},
    {"x=", line_action::text, &webhelp_window_options::x, nullptr, 0},
    {"y=", line_action::text, &webhelp_window_options::y, nullptr, 0},
    {"width=", line_action::text, &webhelp_window_options::width, nullptr, 0},
    {"height=", line_action::text, &webhelp_window_options::height, nullptr, 0},
    {"viewtype=", line_action::pane_view, nullptr, nullptr, 0},
    {"workspace=", line_action::text, &webhelp_window_options::workspace, nullptr, 0},
    {"caption=", line_action::text, &webhelp_window_options::caption, nullptr, 0},
    {"toolbar=", line_action::flag, nullptr, &webhelp_window_options::window_flags, 8},
    {"locationbar=", line_action::flag, nullptr, &webhelp_window_options::window_flags, 1},
    {"menu=", line_action::flag, nullptr, &webhelp_window_options::window_flags, 2},
    {"resizeable=", line_action::flag, nullptr, &webhelp_window_options::window_flags, 4},
    {"statusbar=", line_action::flag, nullptr, &webhelp_window_options::window_flags, 16},
    {"browsesequence=", line_action::flag, nullptr, &webhelp_window_options::pane_flags, 2},
    {"wndusedef=", line_action::text, &webhelp_window_options::use_default, nullptr, 0},
    {"searchinput=", line_action::flag, nullptr, &webhelp_window_options::pane_flags, 1},
    {"defaultagent=", line_action::text, &webhelp_window_options::default_pane, nullptr, 0},
    {"agent=", line_action::pane_list, nullptr, nullptr, 0},
    {"ctxtopic=", line_action::text, &webhelp_window_options::context_topic, nullptr, 0},
    {"update=", line_action::update, nullptr, nullptr, 0},
};

void apply_line(webhelp_window_options* options, std::string_view line) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  std::string value(line.substr(equals + 1));
  for (const line_rule& rule : kLineRules) {
    if (line.find(rule.key) == std::string_view::npos) continue;
    switch (rule.action) {
      case line_action::text: options->*rule.field = value; break;
      case line_action::pane_view:
        options->pane_view = value.find("singlepane") != std::string::npos ? "1" : "2";
        break;
      case line_action::flag:
        if (!add_flag(&(options->*rule.sum), value, rule.weight)) ++options->refused_lines;
        break;
      case line_action::pane_list:
        if (!options->pane_list.empty()) options->pane_list += "|";
        options->pane_list += value;
        break;
      case line_action::update: options->update_list += value + "|"; break;
    }
    return;
  }
}

// The entry's own file name: a server cannot steer a download out of the local folder.
bool entry_file_name(std::string_view entry, std::string* name) {
  size_t slash = entry.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  *name = base;
  return true;
}

void navigate_hidden(platform_browser* browser, const std::string& local_url) {
  if (browser && !platform_browser_navigate(browser, webhelp_file_url(local_url).c_str(), 0, nullptr,
                                            {}, nullptr))
    app_log_error("Could not navigate the help browser");
}

}  // namespace

void webhelp_register_server_project(const char* location, const char* folder, int32_t permission) {
  webhelp_state& state = webhelp_module();
  std::string key = location ? location : "";
  state.webhelp_server_projects[key] = folder ? folder : "";
  state.webhelp_update_permissions[key] = permission;
}

int32_t webhelp_queries_running() {
  return requests_running.load();
}

void webhelp_set_limits(const webhelp_limits& limits) {
  webhelp_module().limits = limits;
}

bool webhelp_start_query(const char* location) {
  if (!platform_net_connected_state()) return false;
  std::string copy = location ? location : "";
  uint32_t budget_ms = webhelp_module().limits.question_ms;
  auto answer = std::make_shared<std::atomic<bool>>(false);
  // The question's budget is its request's deadline and the waiter's patience alike.
  bool finished = run_on_help_thread([=] { answer->store(ask_server(copy, budget_ms)); }, budget_ms);
  return finished && answer->load();
}

int webhelp_server_page(platform_window*, const char* location, const char* window_name,
                        int32_t command, int32_t value) {
  std::string url = location ? location : "";
  int32_t context;
  if (command >= webhelp_command_default_topic && command <= webhelp_command_search) context = 0;
  else if (command == webhelp_command_context) context = value;
  else return 0;
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "ctxid=" + std::to_string(context);
  if (window_name && *window_name) url += std::string(">") + window_name;
  return webhelp_open_url(url.c_str());
}

webhelp_window_options webhelp_parse_response(std::string_view response) {
  webhelp_window_options options;
  for (size_t start = 0, end; (end = response.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = response.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) apply_line(&options, line);
  }
  // Once per answer: a server can send such lines by the thousand.
  if (options.refused_lines > 0)
    app_log_warning("Help server answer: %d flag lines with numbers out of range refused",
                    options.refused_lines);
  return options;
}

std::string webhelp_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == ':' || c == '/' || c == ' ') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string webhelp_option_string(const webhelp_window_options& o) {
  struct part {
    const char* name;
    const std::string* text;  // null: a number, always written
    int64_t number;
  };
  const part parts[] = {
      {">>wnm=", &o.window_name, 0}, {">>x=", &o.x, 0},           {">>y=", &o.y, 0},
      {">>dx=", &o.width, 0},        {">>dy=", &o.height, 0},     {">>udw=", &o.use_default, 0},
      {">>wot=", nullptr, o.window_flags}, {">>pan=", &o.pane_view, 0}, {">>wrk=", &o.workspace, 0},
      {">>cap=", &o.caption, 0},     {">>pot=", nullptr, o.pane_flags}, {">>pdb=", &o.default_pane, 0},
      {">>pbs=", &o.pane_list, 0},   {">>url=", &o.context_topic, 0},
  };
  std::string text;
  for (const part& p : parts) {
    if (p.text == nullptr) text += p.name + std::to_string(p.number);
    else if (!p.text->empty()) text += p.name + *p.text;
  }
  return webhelp_escape(text);
}

bool webhelp_download_updates(const std::string& update_list, std::string* server_path,
                              const std::string& folder, const std::string& option_string) {
  platform_browser* browser = webhelp_hidden_browser();
  int32_t entries = 0;
  for (char c : update_list) entries += c == '|';
  navigate_hidden(browser, join(folder, "wf_startqs.htm#osw=true") + option_string);
  std::string base = server_path->empty() ? std::string() : server_path->substr(0, server_path->size() - 1);
  size_t scheme = server_path->find("://");
  size_t host_end = server_path->find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (host_end != std::string::npos) server_path->resize(host_end);
  bool all = true;
  int32_t done = 0;
  const webhelp_limits limits = webhelp_module().limits;
  http_client_options options = help_server_options(limits.download_ms);
  options.body_limit_bytes = limits.download_bytes;
  for (size_t start = 0, end; (end = update_list.find('|', start)) != std::string::npos; start = end + 1) {
    std::string entry = update_list.substr(start, end - start);
    std::string name;
    auto result = std::make_shared<http_client_result>(http_client_result::not_understood);
    if (entry_file_name(entry, &name)) {
      std::string url = base + entry, file = join(folder, name.c_str());
      if (!run_on_help_thread([=] { *result = http_client_download(url.c_str(), file.c_str(), options); },
                              limits.download_ms))
        *result = http_client_result::deadline_passed;
    }
    if (*result != http_client_result::ok) {
      app_log_warning("Help update %s: %s", entry.c_str(), http_client_result_name(*result));
      all = false;
      continue;
    }
    ++done;
    char progress[96];
    std::snprintf(progress, sizeof progress, "uid=%i>>cfi=%i>>sup=%i", kProgressPageId, done, entries);
    navigate_hidden(browser, join(folder, "wf_updatestatus.htm#") + progress);
  }
  return all;
}

int webhelp_show_project_help(platform_window*, const char* location, const char* folder_text,
                              const char* window_name, int32_t command, int32_t value,
                              int32_t permission) {
  std::string server_path = location ? location : "";
  std::string folder = folder_text ? folder_text : "";
  std::string project;
  size_t api = server_path.find("roboapi.asp");
  if (api != std::string::npos) {
    size_t name = server_path.find("?project=");
    if (name != std::string::npos) project = server_path.substr(name + 9);
    server_path.resize(api);
  }
  std::string update;
  if (!read_update_string(folder, &update)) return 0;

  std::string window = window_name ? window_name : "";
  std::string context = command == webhelp_command_context && value != 0 ? std::to_string(value) : "";
  std::string body = "prj=" + project + "&wnd=" + window + "&ctx=" + context + "&update=" + update + "&";
  std::string headers = "Content-type: application/x-www-form-urlencoded\r\nContent-length: " +
                        std::to_string(body.size()) + "\r\n";
  std::string host, path;
  uint16_t port = 0;
  if (!http_client_url_parts(location, &host, &port, &path)) return 0;
  // On a help thread: the windows go on while the server thinks.
  const webhelp_limits limits = webhelp_module().limits;
  auto answer = std::make_shared<update_answer>();
  auto post = [=] {
    http_client_options options = help_server_options(limits.update_post_ms);
    options.body_limit_bytes = webhelp_response_limit_bytes;
    answer->result = http_client_request(host.c_str(), kHelpServerPort, "POST", kUpdatePath,
                                         headers.c_str(), body, options, &answer->response, collect,
                                         answer.get());
  };
  if (!run_on_help_thread(post, limits.update_post_ms)) return 0;
  if (answer->result != http_client_result::ok ||
      answer->response.raw_head.find("200 OK") == std::string::npos) {
    app_log_warning("Help update question: %s", http_client_result_name(answer->result));
    return 0;
  }

  webhelp_window_options options = webhelp_parse_response(answer->body);
  if (options.window_name.empty()) {
    static const char* const kDefaultPanes[] = {nullptr, "toc", "ndx", "nls"};
    if (command >= 1 && command <= 3) options.default_pane = kDefaultPanes[command];
  }
  std::string option_string = webhelp_option_string(options);
  if (!options.update_list.empty()) {
    if (permission != 1) return 0;
    if (!webhelp_download_updates(options.update_list, &server_path, folder, option_string)) return 0;
  }
  std::string start = join(folder, "wf_startqs.htm") + "#svr=" + webhelp_escape(server_path);
  if (!project.empty()) start += ">>prj=" + project;
  start += option_string;
  return webhelp_open_url(start.c_str());
}
