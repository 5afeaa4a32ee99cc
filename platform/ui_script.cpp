// The UI script: reading TB_UI_SCRIPT, parsing its rules, answering boxes and dialogs, and
// running the timed input. Timed rules are delayed posts to a message-only window on the
// main window's thread, so the platform clock (manual in tests) decides when they run and
// they run where the application's own input would.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"

namespace {

// A script file larger than this is a mistake (a wrong path), not a script.
constexpr size_t script_file_limit_bytes = 1 << 20;
constexpr int64_t id_limit = 65535;  // ids of dialogs, controls, commands and windows
// The message the helper window runs a timed rule on (wparam: the rule's index; lparam: the
// next character of a typed text).
constexpr uint32_t run_rule_message = platform_wm_user;

enum class Input : uint8_t { key, type, command, click, show };

struct BoxRule {
  std::string title;
  int32_t answer;
  uint32_t delay_ms;  // a drawn box stays up this long before the answer
  bool used;
};

struct DialogRule {
  int32_t dialog_id;
  std::vector<platform_ui_dialog_action> actions;
};

struct TimedRule {
  int32_t line;
  Input input;
  int32_t window_id;    // -1: the main window
  uint32_t key;         // of key
  uint32_t character;   // of key
  std::string text;     // of type
  uint32_t command_id;  // of command
  std::string after;    // the message name; empty: from the start
  uint32_t delay_ms;
  int32_t dialog_id = -1;       // of show: the dialog whose fields are shown; -1: the window
  std::vector<int32_t> fields;  // of show: the dialog's controls
};

struct Rules {
  std::vector<BoxRule> boxes;
  std::vector<DialogRule> dialogs;
  std::vector<TimedRule> timed;
};

struct Script {
  std::mutex mutex;
  bool loaded = false;
  bool good = true;  // every line of the loaded script was understood
  Rules rules;
  std::map<uint32_t, std::string> names;
  std::set<std::string, std::less<>> seen;  // names whose `after` rules are scheduled
  std::map<int32_t, platform_window*> windows;
  platform_window* main = nullptr;
  platform_window* helper = nullptr;  // null: not started
};
Script& script() {
  static Script s;
  return s;
}

// --- Text pieces ---

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The first word of `text`; `text` keeps what follows, trimmed.
std::string_view take_word(std::string_view* text) {
  std::string_view rest = trim(*text);
  size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  *text = trim(rest.substr(end));
  return word;
}

// The last word of `text`; `text` keeps what precedes it, trimmed.
std::string_view take_last_word(std::string_view* text) {
  std::string_view rest = trim(*text);
  size_t begin = rest.size();
  while (begin > 0 && !is_space(rest[begin - 1])) --begin;
  std::string_view word = rest.substr(begin);
  *text = trim(rest.substr(0, begin));
  return word;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal number in [minimum, maximum]; no sign unless `minimum` is negative.
bool parse_number(std::string_view text, int64_t minimum, int64_t maximum, int64_t* out) {
  bool negative = minimum < 0 && !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < minimum || value > maximum) return false;
  *out = value;
  return true;
}

// A piece of the script for an error line: unprintable bytes shown as '?', long pieces cut,
// so that a stray binary file cannot garble the log.
std::string quoted(std::string_view text) {
  constexpr size_t shown = 40;
  std::string out = "'";
  for (char c : text.substr(0, shown)) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  if (text.size() > shown) out += "...";
  return out + "'";
}

bool fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

// --- Rule parsers: each takes the line after its verb and adds to `rules`, or says why not ---

struct Button {
  const char* name;
  int32_t result;
};
constexpr Button buttons[] = {{"OK", platform_id_ok},
                              {"Cancel", platform_id_cancel},
                              {"Yes", platform_id_yes},
                              {"No", platform_id_no}};

bool button_by_name(std::string_view name, int32_t* result) {
  for (const Button& button : buttons) {
    if (same_ignoring_case(name, button.name)) {
      *result = button.result;
      return true;
    }
  }
  return false;
}

bool parse_box(std::string_view body, int32_t, Rules* rules, std::string* why) {
  // The title may hold colons; the button never does.
  size_t colon = body.rfind(':');
  if (colon == std::string_view::npos) return fail(why, "no ':' before the button");
  std::string_view title = trim(body.substr(0, colon));
  std::string_view rest = body.substr(colon + 1);
  std::string_view button = take_word(&rest);
  if (title.empty()) return fail(why, "no title");
  int32_t answer = 0;
  if (!button_by_name(button, &answer))
    return fail(why, "unknown button " + quoted(button) + " (OK, Cancel, Yes or No)");
  int64_t delay_ms = 0;
  if (!rest.empty()) {
    std::string_view after = take_word(&rest);
    if (!same_ignoring_case(after, "after") || !parse_number(rest, 0, UINT32_MAX, &delay_ms))
      return fail(why, "after the button: 'after <ms>' or nothing, not " + quoted(after));
  }
  rules->boxes.push_back({std::string(title), answer, uint32_t(delay_ms), false});
  return true;
}

bool parse_control(std::string_view word, const char* action, int32_t* control,
                   std::string* why) {
  int64_t value = 0;
  if (!parse_number(word, 0, id_limit, &value))
    return fail(why, std::string(action) + ": bad control id " + quoted(word));
  *control = static_cast<int32_t>(value);
  return true;
}

bool parse_set(std::string_view rest, platform_ui_dialog_action* action, std::string* why) {
  action->kind = platform_ui_dialog_action_kind::set;
  if (!parse_control(take_word(&rest), "set", &action->control_id, why)) return false;
  action->text = std::string(rest);
  return true;
}

bool parse_select(std::string_view rest, platform_ui_dialog_action* action, std::string* why) {
  action->kind = platform_ui_dialog_action_kind::select;
  if (!parse_control(take_word(&rest), "select", &action->control_id, why)) return false;
  std::string_view number = take_word(&rest);
  int64_t value = 0;
  if (!parse_number(number, INT32_MIN, INT32_MAX, &value) || !rest.empty())
    return fail(why, "select: bad item number " + quoted(number));
  action->number = static_cast<int32_t>(value);
  return true;
}

bool parse_press(std::string_view rest, platform_ui_dialog_action* action, std::string* why) {
  action->kind = platform_ui_dialog_action_kind::press;
  std::string_view button = take_word(&rest);
  if (!rest.empty()) return fail(why, "press: one button only");
  if (button_by_name(button, &action->control_id)) return true;
  return parse_control(button, "press", &action->control_id, why);
}

struct ActionParser {
  const char* name;
  bool (*parse)(std::string_view rest, platform_ui_dialog_action* action, std::string* why);
};
constexpr ActionParser action_parsers[] = {
    {"set", parse_set}, {"select", parse_select}, {"press", parse_press}};

bool parse_action(std::string_view text, platform_ui_dialog_action* action, std::string* why) {
  std::string_view name = take_word(&text);
  for (const ActionParser& parser : action_parsers)
    if (name == parser.name) return parser.parse(text, action, why);
  return fail(why, "unknown action " + quoted(name) + " (set, select or press)");
}

bool parse_dialog(std::string_view body, int32_t, Rules* rules, std::string* why) {
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return fail(why, "no ':' after the id");
  std::string_view id = trim(body.substr(0, colon));
  int64_t dialog_id = 0;
  if (!parse_number(id, 0, id_limit, &dialog_id))
    return fail(why, "bad dialog id " + quoted(id));
  DialogRule rule{static_cast<int32_t>(dialog_id), {}};
  std::string_view actions = body.substr(colon + 1);
  while (!actions.empty()) {
    size_t end = actions.find(';');
    std::string_view piece = trim(actions.substr(0, end));
    actions = end == std::string_view::npos ? std::string_view() : actions.substr(end + 1);
    if (piece.empty()) continue;  // a trailing ';'
    platform_ui_dialog_action action{};
    if (!parse_action(piece, &action, why)) return false;
    rule.actions.push_back(std::move(action));
  }
  if (rule.actions.empty()) return fail(why, "no actions");
  rules->dialogs.push_back(std::move(rule));
  return true;
}

// Takes "at <ms>" or "after <message> <ms>" off the end of `body`.
bool parse_when(std::string_view* body, TimedRule* rule, std::string* why) {
  std::string_view time = take_last_word(body);
  std::string_view word = take_last_word(body);
  if (word != "at") {
    rule->after = std::string(word);
    if (take_last_word(body) != "after")
      return fail(why, "no 'at <ms>' or 'after <message> <ms>' at the end");
  }
  int64_t delay_ms = 0;
  if (!parse_number(time, 0, UINT32_MAX, &delay_ms))
    return fail(why, quoted(time) + " is not a time in milliseconds");
  rule->delay_ms = static_cast<uint32_t>(delay_ms);
  return true;
}

// Takes a leading "@<window>" off `body`.
bool parse_target(std::string_view* body, TimedRule* rule, std::string* why) {
  rule->window_id = -1;
  std::string_view rest = trim(*body);
  if (rest.empty() || rest[0] != '@') return true;
  std::string_view word = take_word(&rest);
  int64_t id = 0;
  if (!parse_number(word.substr(1), 0, id_limit, &id))
    return fail(why, "bad window number " + quoted(word));
  rule->window_id = static_cast<int32_t>(id);
  *body = rest;
  return true;
}

bool parse_key(std::string_view body, TimedRule* rule, std::string* why) {
  if (!parse_target(&body, rule, why)) return false;
  std::string_view name = take_word(&body);
  if (!body.empty()) return fail(why, "one key only");
  if (!ui_key_by_name(name, &rule->key, &rule->character))
    return fail(why, "unknown key " + quoted(name));
  return true;
}

bool parse_type(std::string_view body, TimedRule* rule, std::string* why) {
  if (!parse_target(&body, rule, why)) return false;
  if (body.empty()) return fail(why, "no text");
  for (char c : body)
    if (c < 0x20 || c > 0x7E) return fail(why, "only printable ASCII text");
  rule->text = std::string(body);
  return true;
}

bool parse_command(std::string_view body, TimedRule* rule, std::string* why) {
  std::string_view id = take_word(&body);
  int64_t value = 0;
  if (!parse_number(id, 0, id_limit, &value) || !body.empty())
    return fail(why, "bad command id " + quoted(id));
  rule->command_id = static_cast<uint32_t>(value);
  return true;
}

bool parse_click(std::string_view body, TimedRule* rule, std::string* why) {
  if (!parse_target(&body, rule, why)) return false;
  if (!body.empty()) return fail(why, "a window only");
  return true;
}

// "show @<window>" (its text) or "show <dialog> <control>..." (the open dialog's fields).
bool parse_show(std::string_view body, TimedRule* rule, std::string* why) {
  if (!parse_target(&body, rule, why)) return false;
  if (rule->window_id >= 0) {
    if (!body.empty()) return fail(why, "a window or a dialog's fields");
    return true;
  }
  std::string_view dialog = take_word(&body);
  int64_t value = 0;
  if (!parse_number(dialog, 0, id_limit, &value))
    return fail(why, "bad dialog id " + quoted(dialog));
  rule->dialog_id = static_cast<int32_t>(value);
  while (!body.empty()) {
    std::string_view field = take_word(&body);
    if (!parse_number(field, 0, id_limit, &value))
      return fail(why, "bad control id " + quoted(field));
    rule->fields.push_back(static_cast<int32_t>(value));
  }
  if (rule->fields.empty()) return fail(why, "no control ids");
  return true;
}

struct TimedParser {
  Input input;
  bool (*parse)(std::string_view body, TimedRule* rule, std::string* why);
};
constexpr TimedParser timed_parsers[] = {
    {Input::key, parse_key},     {Input::type, parse_type}, {Input::command, parse_command},
    {Input::click, parse_click}, {Input::show, parse_show}};

bool parse_timed(Input input, std::string_view body, int32_t line, Rules* rules,
                 std::string* why) {
  TimedRule rule{line, input, -1, 0, 0, {}, 0, {}, 0};
  if (!parse_when(&body, &rule, why)) return false;
  for (const TimedParser& parser : timed_parsers)
    if (parser.input == input && !parser.parse(body, &rule, why)) return false;
  rules->timed.push_back(std::move(rule));
  return true;
}

struct Verb {
  const char* name;
  bool (*parse)(std::string_view body, int32_t line, Rules* rules, std::string* why);
};
constexpr Verb verbs[] = {
    {"box", parse_box},
    {"dialog", parse_dialog},
    {"key", [](std::string_view b, int32_t l, Rules* r, std::string* w) {
       return parse_timed(Input::key, b, l, r, w);
     }},
    {"type", [](std::string_view b, int32_t l, Rules* r, std::string* w) {
       return parse_timed(Input::type, b, l, r, w);
     }},
    {"command", [](std::string_view b, int32_t l, Rules* r, std::string* w) {
       return parse_timed(Input::command, b, l, r, w);
     }},
    {"click", [](std::string_view b, int32_t l, Rules* r, std::string* w) {
       return parse_timed(Input::click, b, l, r, w);
     }},
    {"show", [](std::string_view b, int32_t l, Rules* r, std::string* w) {
       return parse_timed(Input::show, b, l, r, w);
     }},
};

// Parses every line; a bad one is reported and skipped. False when any was bad.
bool parse_script(std::string_view text, Rules* rules) {
  bool good = true;
  int32_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    std::string_view body = line;
    std::string_view verb = take_word(&body);
    std::string why = "unknown rule " + quoted(verb);
    bool parsed = false;
    for (const Verb& candidate : verbs) {
      if (verb != candidate.name) continue;
      parsed = candidate.parse(body, line_number, rules, &why);
      if (!parsed) why = std::string(candidate.name) + ": " + why;
    }
    if (!parsed) {
      std::fprintf(stderr, "ui script: line %d: %s\n", line_number, why.c_str());
      good = false;
    }
  }
  return good;
}

// The script's text: the setting, or the file named by a one-line setting "@FILE".
bool read_script_text(std::string* text) {
  if (!platform_settings_text(platform_setting::ui_script, text) || text->empty() ||
      (*text)[0] != '@' || text->find('\n') != std::string::npos)
    return true;
  std::string path = text->substr(1);
  text->clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "ui script: cannot read '%s'\n", path.c_str());
    return false;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  if (contents.str().size() > script_file_limit_bytes) {
    std::fprintf(stderr, "ui script: '%s' is larger than %zu bytes\n", path.c_str(),
                 script_file_limit_bytes);
    return false;
  }
  *text = contents.str();
  return true;
}

void load_locked(Script& s) {
  if (s.loaded) return;
  s.loaded = true;
  std::string text;
  s.good = read_script_text(&text);
  s.good = parse_script(text, &s.rules) && s.good;
}

// --- Timed input ---

// Where a rule's action runs: the helper window (for more turns), the window it goes to,
// and how far a typed text has come.
struct Turn {
  platform_window* helper;
  platform_window* target;
  size_t index;
  size_t position;
};

void perform_key(const Turn& turn, const TimedRule& rule) {
  platform_window_headless_key(turn.target, rule.key, rule.character);
}

// One character a turn of the loop: the helper posts itself the next one, so each key's
// WM_CHAR (posted when the key is translated) comes before the next key, as when a person
// types.
void perform_type(const Turn& turn, const TimedRule& rule) {
  if (turn.position >= rule.text.size()) return;
  char c = rule.text[turn.position];
  platform_window_headless_key(turn.target, ui_key_of_character(c), static_cast<uint8_t>(c));
  if (turn.position + 1 < rule.text.size())
    platform_window_post(turn.helper, run_rule_message, turn.index,
                         static_cast<intptr_t>(turn.position + 1));
}

void perform_command(const Turn& turn, const TimedRule& rule) {
  platform_window_post(turn.target, platform_wm_command, rule.command_id, 0);
}

// The left button pressed and released at the middle of the window, as a user's click.
void perform_click(const Turn& turn, const TimedRule&) {
  platform_rect r = platform_window_client_rectangle(turn.target);
  int32_t x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  platform_window_headless_button(turn.target, platform_mouse_button::left, true, x, y);
  platform_window_headless_button(turn.target, platform_mouse_button::left, false, x, y);
}

// What a user would read, on standard error: a window's text, or the open dialog's fields,
// each on one line of its own.
void perform_show(const Turn& turn, const TimedRule& rule) {
  if (rule.dialog_id < 0) {
    std::fprintf(stderr, "ui script: show @%d \"%s\"\n", rule.window_id,
                 ui_one_line(platform_window_text(turn.target)).c_str());
    return;
  }
  platform_dialog* dialog = ui_dialog_find(rule.dialog_id);
  if (dialog == nullptr) {
    std::fprintf(stderr, "ui script: line %d: no dialog %d open\n", rule.line, rule.dialog_id);
    return;
  }
  for (int32_t field : rule.fields)
    std::fprintf(stderr, "ui script: show %d %d \"%s\"\n", rule.dialog_id, field,
                 ui_one_line(platform_dialog_item_string(dialog, field)).c_str());
}

using perform_fn = void (*)(const Turn& turn, const TimedRule& rule);
constexpr perform_fn performers[] = {perform_key, perform_type, perform_command, perform_click,
                                     perform_show};

void run_rule(platform_window* helper, size_t index, size_t position) {
  Script& s = script();
  TimedRule rule;
  platform_window* target = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (index >= s.rules.timed.size()) return;
    rule = s.rules.timed[index];
    if (rule.window_id < 0) {
      target = s.main;
    } else if (auto it = s.windows.find(rule.window_id); it != s.windows.end()) {
      target = it->second;
    }
  }
  if (target == nullptr || !platform_window_exists(target)) {
    std::fprintf(stderr, "ui script: line %d: no window @%d\n", rule.line, rule.window_id);
    return;
  }
  performers[static_cast<size_t>(rule.input)]({helper, target, index, position}, rule);
}

intptr_t helper_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  if (message == run_rule_message) {
    run_rule(window, wparam, static_cast<size_t>(lparam));
    return 0;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

struct Scheduled {
  size_t index;
  uint32_t delay_ms;
};

// Each rule is its own timer (id: index + 1), so that none replaces another.
void schedule(platform_window* helper, const std::vector<Scheduled>& rules) {
  for (const Scheduled& rule : rules)
    platform_window_post_delayed(helper, run_rule_message, rule.index, 0, rule.delay_ms,
                                 static_cast<uint32_t>(rule.index + 1));
}

// The rules of `rules` waiting for `after` (empty: the `at` rules).
std::vector<Scheduled> waiting_for(const Rules& rules, std::string_view after) {
  std::vector<Scheduled> found;
  for (size_t i = 0; i < rules.timed.size(); ++i)
    if (rules.timed[i].after == after) found.push_back({i, rules.timed[i].delay_ms});
  return found;
}

}  // namespace

// --- Shared with the message box ---

bool ui_script_box_answer(std::string_view title, uint32_t offered, int32_t* answer,
                          uint32_t* delay_ms) {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  BoxRule* last = nullptr;
  for (BoxRule& rule : s.rules.boxes) {
    if (rule.title != title || (offered & ui_button_bit(rule.answer)) == 0) continue;
    if (!rule.used) {
      rule.used = true;
      *answer = rule.answer;
      *delay_ms = rule.delay_ms;
      return true;
    }
    last = &rule;
  }
  if (last == nullptr) return false;
  *answer = last->answer;
  *delay_ms = last->delay_ms;
  return true;
}

// --- Public calls ---

bool platform_ui_script_start(platform_window* main_window) {
  if (main_window == nullptr) {
    std::fprintf(stderr, "ui script: no main window to start on\n");
    return false;
  }
  platform_ui_script_stop();
  Script& s = script();
  bool good;
  std::vector<Scheduled> at_start;
  {
    std::lock_guard lock(s.mutex);
    load_locked(s);
    good = s.good;
    at_start = waiting_for(s.rules, "");
  }
  const platform_window_class helper_class{"ui script", helper_procedure, 0};
  platform_window* helper =
      platform_window_create_with(&helper_class, platform_window_kind::message_only, nullptr,
                                  {0, 0, 1, 1}, "ui script", nullptr);
  if (helper == nullptr) {
    std::fprintf(stderr, "ui script: cannot make its window; no timed input\n");
    return false;
  }
  {
    std::lock_guard lock(s.mutex);
    s.main = main_window;
    s.helper = helper;
    s.seen.clear();
  }
  schedule(helper, at_start);
  return good;
}

void platform_ui_script_name_message(uint32_t message, const char* name) {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  if (name == nullptr || name[0] == '\0')
    s.names.erase(message);
  else
    s.names[message] = name;
}

void platform_ui_script_observe(uint32_t message) {
  Script& s = script();
  platform_window* helper;
  std::vector<Scheduled> armed;
  {
    std::lock_guard lock(s.mutex);
    if (s.helper == nullptr) return;
    auto name = s.names.find(message);
    if (name == s.names.end() || !s.seen.insert(name->second).second) return;
    helper = s.helper;
    armed = waiting_for(s.rules, name->second);
  }
  schedule(helper, armed);
}

void platform_ui_set_window_id(platform_window* window, int32_t id) {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  if (window == nullptr)
    s.windows.erase(id);
  else
    s.windows[id] = window;
}

bool platform_ui_script_dialog_actions(int32_t dialog_id,
                                       std::vector<platform_ui_dialog_action>* out) {
  out->clear();
  Script& s = script();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  for (const DialogRule& rule : s.rules.dialogs)
    if (rule.dialog_id == dialog_id)
      out->insert(out->end(), rule.actions.begin(), rule.actions.end());
  return !out->empty();
}

void platform_ui_script_stop() {
  Script& s = script();
  platform_window* helper;
  {
    std::lock_guard lock(s.mutex);
    helper = std::exchange(s.helper, nullptr);
    s.main = nullptr;
  }
  // Its pending timers go with it.
  platform_window_destroy(helper);
}

void platform_ui_script_reset() {
  platform_ui_script_stop();
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.loaded = false;
  s.good = true;
  s.rules = Rules{};
  s.names.clear();
  s.seen.clear();
  s.windows.clear();
}
