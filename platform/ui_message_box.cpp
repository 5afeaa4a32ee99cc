// Message boxes. Where dialogs are drawn (X11) a box is a dialog of its own: its text wrapped
// to lines, its buttons centred below, modal over its owner, topmost and in front as its
// flags ask; the UI script's answer (after the rule's delay) presses it once it is up, and a
// box the script has no rule for waits for its user, as on any desktop (an unattended run
// gives a rule for each box it meets; a person watching a scripted run can still answer the
// others). Elsewhere (headless), or when no box can be drawn, the script answers at once, else the box
// is written on standard error and takes its safe button.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gfx.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"

namespace {

struct ButtonSet {
  uint32_t type;       // flags & platform_mb_type_mask
  int32_t buttons[2];  // in order, 0: none
  int32_t safe;        // what an unanswered box takes: the choice that changes nothing (Escape)
};
constexpr ButtonSet button_sets[] = {
    {platform_mb_ok, {platform_id_ok, 0}, platform_id_ok},
    {platform_mb_okcancel, {platform_id_ok, platform_id_cancel}, platform_id_cancel},
    {platform_mb_yesno, {platform_id_yes, platform_id_no}, platform_id_no},
};

const ButtonSet& button_set_of(uint32_t flags) {
  for (const ButtonSet& set : button_sets)
    if (set.type == (flags & platform_mb_type_mask)) return set;
  return button_sets[0];
}

uint32_t offered(const ButtonSet& set) {
  uint32_t bits = 0;
  for (int32_t button : set.buttons)
    if (button != 0) bits |= ui_button_bit(button);
  return bits;
}

const char* caption_of(int32_t button) {
  switch (button) {
    case platform_id_ok:
      return "OK";
    case platform_id_cancel:
      return "Cancel";
    case platform_id_yes:
      return "Yes";
    default:
      return "No";
  }
}

// --- The drawn box ---

constexpr int32_t kMargin = 12;          // around the text and the buttons
constexpr int32_t kTextToButtons = 16;
constexpr int32_t kButtonWidth = 75, kButtonHeight = 23, kButtonGap = 8;
constexpr int32_t kLongestLine = 420;    // the text wraps beyond it
constexpr int32_t kNarrowest = 180;
constexpr uint32_t kAnswer = platform_wm_user + 1;  // the script's press, posted to the box
constexpr uint32_t kAnswerTimer = 1;

int32_t width_of(std::string_view text) {
  platform_point size{0, 0};
  if (!platform_gfx_text_extent(std::string(text).c_str(), &size)) return 0;
  return size.x;
}

// The text broken into lines of at most `longest` pixels: at its own line breaks (CR LF or
// LF), else between words, a word too long for a line cut where it no longer fits.
std::vector<std::string> wrap(std::string_view text, int32_t longest) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t feed = text.find('\n', start);
    std::string_view paragraph =
        text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
    std::string line;
    size_t at = 0;
    while (at < paragraph.size()) {
      size_t space = paragraph.find(' ', at);
      size_t end = space == std::string_view::npos ? paragraph.size() : space;
      std::string word(paragraph.substr(at, end - at));
      std::string tried = line.empty() ? word : line + " " + word;
      if (width_of(tried) <= longest) {
        line = tried;
      } else {
        if (!line.empty()) lines.push_back(line);
        line.clear();
        // A word wider than a line goes in pieces.
        while (width_of(word) > longest && word.size() > 1) {
          size_t fits = 1;
          while (fits < word.size() && width_of(word.substr(0, fits + 1)) <= longest) ++fits;
          lines.push_back(word.substr(0, fits));
          word.erase(0, fits);
        }
        line = word;
      }
      at = end + 1;
    }
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

struct Box {
  const ButtonSet* set;
  int32_t answer;     // the script's, 0: none
  uint32_t delay_ms;  // before the script's answer
  uint32_t flags;
};

void box_init(platform_dialog* dialog, void* context) {
  const Box& box = *static_cast<Box*>(context);
  platform_window* window = platform_dialog_window(dialog);
  if ((box.flags & (platform_mb_setforeground | platform_mb_topmost)) != 0)
    platform_window_set_foreground(window);
  if (box.answer != 0)
    platform_window_post_delayed(window, kAnswer, uintptr_t(box.answer), 0, box.delay_ms,
                                 kAnswerTimer);
}

bool box_command(platform_dialog* dialog, void* context, int32_t control, int32_t notification) {
  const Box& box = *static_cast<Box*>(context);
  if (notification != platform_dialog_clicked) return false;
  // Escape and the window's close box come as Cancel: the safe answer.
  int32_t answer = box.set->safe;
  for (int32_t button : box.set->buttons)
    if (button != 0 && button == control) answer = button;
  platform_dialog_end(dialog, answer);
  return true;
}

intptr_t box_message(platform_dialog* dialog, void* context, uint32_t message, uintptr_t wparam,
                     intptr_t lparam) {
  if (message != kAnswer) return platform_dialog_no_message(dialog, context, message, wparam, lparam);
  platform_dialog_end(dialog, int32_t(wparam));
  return 0;
}

constexpr platform_dialog_procedures kBoxProcedures{box_init, box_command, box_message,
                                                    platform_dialog_no_destroyed};

// The box as a dialog; 0 when it could not be shown.
int32_t show_drawn(platform_window* owner, std::string_view text, std::string_view title,
                   uint32_t flags, const ButtonSet& set, int32_t answer, uint32_t delay_ms) {
  platform_text_metrics metrics{};
  if (!platform_gfx_text_metrics(&metrics) || metrics.height <= 0) return 0;
  const int32_t line_height = metrics.height + metrics.external_leading;
  const std::vector<std::string> lines = wrap(text, kLongestLine);
  int32_t text_width = 0;
  for (const std::string& line : lines) text_width = std::max(text_width, width_of(line));
  int32_t button_count = 0;
  for (int32_t button : set.buttons) button_count += button != 0;
  const int32_t buttons_width = button_count * kButtonWidth + (button_count - 1) * kButtonGap;
  const int32_t width =
      std::max({text_width + 2 * kMargin, buttons_width + 2 * kMargin, kNarrowest});
  const int32_t buttons_top = kMargin + int32_t(lines.size()) * line_height + kTextToButtons;

  std::vector<platform_dialog_control> controls;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int32_t top = kMargin + int32_t(i) * line_height;
    controls.push_back({platform_dialog_control_kind::static_text, -1, lines[i].c_str(),
                        {kMargin, top, kMargin + text_width, top + line_height}, 0, 0});
  }
  int32_t left = (width - buttons_width) / 2;
  for (int32_t button : set.buttons) {
    if (button == 0) continue;
    // The first button is the default one, as Return presses it.
    const uint32_t style = button == set.buttons[0] ? platform_dialog_default_button : 0;
    controls.push_back({platform_dialog_control_kind::button, button, caption_of(button),
                        {left, buttons_top, left + kButtonWidth, buttons_top + kButtonHeight},
                        style, 0});
    left += kButtonWidth + kButtonGap;
  }
  const std::string title_text(title);
  const uint32_t style = ui_dialog_message_box_style |
                         ((flags & (platform_mb_topmost | platform_mb_setforeground)) != 0
                              ? platform_dialog_topmost
                              : 0);
  const platform_dialog_template box_template{ui_message_box_id,
                                              title_text.c_str(),
                                              width,
                                              buttons_top + kButtonHeight + kMargin,
                                              controls.data(),
                                              int32_t(controls.size()),
                                              style};
  Box box{&set, answer, delay_ms, flags};
  // An owner of another thread keeps the box with it on the screen, while its messages stay
  // that thread's to run (the modal run disables only an owner of its own thread).
  const int32_t result = platform_dialog_run_modal(box_template, owner, kBoxProcedures, &box);
  return result > 0 ? result : 0;
}

}  // namespace

int32_t platform_message_box(platform_window* owner, const char* text, const char* title,
                             uint32_t flags) {
  const std::string_view text_view = text != nullptr ? text : "";
  const std::string_view title_view = title != nullptr ? title : "";
  const ButtonSet& set = button_set_of(flags);
  int32_t answer = 0;
  uint32_t delay_ms = 0;
  const bool ruled = ui_script_box_answer(title_view, offered(set), &answer, &delay_ms);
  if (ui_dialog_drawn() && platform_window_text_engine() != nullptr) {
    // What the user is shown is told on standard error too, for the run's record.
    std::fprintf(stderr, "box %s: %s\n", ui_one_line(title_view).c_str(),
                 ui_one_line(text_view).c_str());
    if (int32_t shown = show_drawn(owner, text_view, title_view, flags, set, answer, delay_ms))
      return shown;
    return answer != 0 ? answer : set.safe;
  }
  if (ruled) return answer;
  std::fprintf(stderr, "box %s: %s\n", ui_one_line(title_view).c_str(),
               ui_one_line(text_view).c_str());
  return set.safe;
}

std::string ui_one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}
