// The help server: whether it answers, its pages for a context id, and the update check of a
// server project with a local copy: the question, the downloads and the local start page.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "client/base/klav_log.h"
#include "client/help/webhelp.h"
#include "client/help/webhelp_internal.h"
#include "platform/help.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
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

std::atomic<int32_t> queries_running{0};

http_client_options help_server_options() {
  http_client_options options;
  options.user_name = kUserName;
  options.password = "";
  return options;
}

// One server question. The question's thread and the waiter each hold a reference; the thread
// owns its connection outright, so a waiter that gives up leaves it nothing to trip over.
struct query {
  std::atomic<int32_t> references{2};
  std::atomic<int32_t> answer{-1};  // -1 not yet, 0 no, 1 yes
  platform_semaphore done;
  std::string location;
};

void release(query* q) {
  if (q->references.fetch_sub(1) == 1) delete q;
}

bool ask_server(const std::string& location) {
  if (location.size() >= 8 && strncasecmp(location.c_str(), "https://", 8) == 0) return true;
  std::string host, path;
  uint16_t port = 0;
  if (!http_client_url_parts(location.c_str(), &host, &port, &path)) return false;
  http_client_response response;
  http_client_result result = http_client_request(host.c_str(), kHelpServerPort, "GET", kVersionPath,
                                                  nullptr, {}, help_server_options(), &response,
                                                  nullptr, nullptr);
  (void)result;  // a head that arrived is enough, whatever came after it
  return response.raw_head.find("200 OK") != std::string::npos;
}

void question_thread(void* argument) {
  auto* q = static_cast<query*>(argument);
  q->answer.store(ask_server(q->location) ? 1 : 0);
  q->done.post();
  release(q);
  queries_running.fetch_sub(1);
}

// The answer's body, at most the limit; a longer one is no answer.
struct bounded_body {
  std::string text;
  bool too_long = false;
};

bool collect(void* context, const char* data, size_t length) {
  auto* body = static_cast<bounded_body*>(context);
  if (body->text.size() + length > webhelp_response_limit_bytes) {
    body->too_long = true;
    return false;
  }
  body->text.append(data, length);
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

int32_t leading_decimal(std::string_view text) {
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < INT32_MAX; ++i)
    value = value * 10 + (text[i] - '0');
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(negative ? -value : value);
}

// How one response line changes the options; the first key a line contains wins.
enum class line_action : uint8_t { text, pane_view, window_flags, pane_flags, pane_list, update };
struct line_rule {
  const char* key;
  line_action action;
  std::string webhelp_window_options::*field;
  int32_t weight;
};
const line_rule kLineRules[] = {
    {"wndname=", line_action::text, &webhelp_window_options::window_name, 0},
    {"x=", line_action::text, &webhelp_window_options::x, 0},
    {"y=", line_action::text, &webhelp_window_options::y, 0},
    {"width=", line_action::text, &webhelp_window_options::width, 0},
    {"height=", line_action::text, &webhelp_window_options::height, 0},
    {"viewtype=", line_action::pane_view, nullptr, 0},
    {"workspace=", line_action::text, &webhelp_window_options::workspace, 0},
    {"caption=", line_action::text, &webhelp_window_options::caption, 0},
    {"toolbar=", line_action::window_flags, nullptr, 8},
    {"locationbar=", line_action::window_flags, nullptr, 1},
    {"menu=", line_action::window_flags, nullptr, 2},
    {"resizeable=", line_action::window_flags, nullptr, 4},
    {"statusbar=", line_action::window_flags, nullptr, 16},
    {"browsesequence=", line_action::pane_flags, nullptr, 2},
    {"wndusedef=", line_action::text, &webhelp_window_options::use_default, 0},
    {"searchinput=", line_action::pane_flags, nullptr, 1},
    {"defaultagent=", line_action::text, &webhelp_window_options::default_pane, 0},
    {"agent=", line_action::pane_list, nullptr, 0},
    {"ctxtopic=", line_action::text, &webhelp_window_options::context_topic, 0},
    {"update=", line_action::update, nullptr, 0},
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
      case line_action::window_flags: options->window_flags += leading_decimal(value) * rule.weight; break;
      case line_action::pane_flags: options->pane_flags += leading_decimal(value) * rule.weight; break;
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
  return queries_running.load();
}

bool webhelp_start_query(const char* location) {
  if (!platform_net_connected_state()) return false;
  auto* q = new query;
  q->location = location ? location : "";
  queries_running.fetch_add(1);
  if (!platform_thread_start_detached("webhelp_query", question_thread, q)) {
    queries_running.fetch_sub(1);
    delete q;
    return false;
  }
  // A late answer is not read: the waiter has moved on and the thread ends alone.
  bool finished = q->done.wait_for_ms(webhelp_query_wait_ms);
  bool answer = finished && q->answer.load() == 1;
  release(q);
  return answer;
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
    int32_t number;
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
  http_client_options options = help_server_options();
  for (size_t start = 0, end; (end = update_list.find('|', start)) != std::string::npos; start = end + 1) {
    std::string entry = update_list.substr(start, end - start);
    std::string name;
    http_client_result result = http_client_result::not_understood;
    if (entry_file_name(entry, &name))
      result = http_client_download((base + entry).c_str(), join(folder, name.c_str()).c_str(), options);
    if (result != http_client_result::ok) {
      app_log_warning("Help update %s: %s", entry.c_str(), http_client_result_name(result));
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
  http_client_response response;
  bounded_body answer;
  http_client_result result = http_client_request(host.c_str(), kHelpServerPort, "POST", kUpdatePath,
                                                  headers.c_str(), body, help_server_options(),
                                                  &response, collect, &answer);
  if (answer.too_long || response.raw_head.find("200 OK") == std::string::npos ||
      result != http_client_result::ok)
    return 0;

  webhelp_window_options options = webhelp_parse_response(answer.text);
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
