// The controls on the headless backend, without a text engine (8 pixels a character): an
// edit's editing, limit, scrolling and caret, a button's clicks, a combobox's selection and
// list, and Tab between controls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "tests/support/message_pump.h"

namespace {

struct Command {
  int32_t id, code;
};
thread_local std::vector<Command> commands;
thread_local std::vector<platform_draw_item> drawn;
thread_local uint32_t edit_background = 0;  // 0: leave the edit's own

intptr_t parent_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  switch (message) {
    case platform_wm_command:
      commands.push_back({int32_t(wparam & 0xFFFF), int32_t(wparam >> 16)});
      return 0;
    case platform_wm_drawitem:
      drawn.push_back(*reinterpret_cast<platform_draw_item*>(lparam));
      return 1;
    case platform_wm_ctlcoloredit:
      if (edit_background == 0) return 0;
      reinterpret_cast<platform_control_colours*>(wparam)->background = edit_background;
      return 1;
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}
const platform_window_class parent_class{"controls parent", parent_procedure, 0};

std::vector<int32_t> codes_of(int32_t id) {
  std::vector<int32_t> codes;
  for (const Command& c : commands)
    if (c.id == id) codes.push_back(c.code);
  return codes;
}

class UiControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    platform_clock_use_manual(1000);
    top = platform_window_create_with(&parent_class, platform_window_kind::popup, nullptr,
                                      {0, 0, 400, 300}, "controls", nullptr);
    ASSERT_NE(top, nullptr);
    commands.clear();
    drawn.clear();
    edit_background = 0;
  }
  void TearDown() override {
    platform_window_set_focus(nullptr);
    for (platform_window* w : platform_window_children(top)) platform_window_destroy(w);
    platform_window_destroy(top);
    message_pump_drain();
    platform_clock_use_real();
  }
  platform_window* make(const char* name, int32_t id, platform_rect r, const char* text,
                        uint32_t style) {
    platform_window* w = platform_control_create(name, top, id, r, text, style);
    EXPECT_NE(w, nullptr);
    return w;
  }
  // Types `keys`: printable characters as themselves, '<' Left, '>' Right, '^' Home, '$' End,
  // '#' Backspace, '~' Delete; with Shift held '{' Left, '}' Right, '(' Home, ')' End, '['
  // Up, ']' Down; '@' Ctrl+A (the character 1); '|' Up, '_' Down, '%' Page Down.
  void type(const std::string& keys) {
    for (char k : keys) {
      struct Shifted {
        char symbol;
        uint32_t key;
      };
      static constexpr Shifted kShifted[] = {
          {'{', platform_vk_left}, {'}', platform_vk_right}, {'(', platform_vk_home},
          {')', platform_vk_end},  {'[', platform_vk_up},    {']', platform_vk_down},
      };
      bool shifted = false;
      for (const Shifted& row : kShifted)
        if (row.symbol == k) {
          platform_window_headless_shift_key(top, row.key, 0);
          shifted = true;
        }
      if (shifted) continue;
      switch (k) {
        case '@':
          platform_window_headless_key(top, 'A', 0x01);
          break;
        case '|':
          platform_window_headless_key(top, platform_vk_up, 0);
          break;
        case '_':
          platform_window_headless_key(top, platform_vk_down, 0);
          break;
        case '%':
          platform_window_headless_key(top, platform_vk_next, 0);
          break;
        case '<':
          platform_window_headless_key(top, platform_vk_left, 0);
          break;
        case '>':
          platform_window_headless_key(top, platform_vk_right, 0);
          break;
        case '^':
          platform_window_headless_key(top, platform_vk_home, 0);
          break;
        case '$':
          platform_window_headless_key(top, platform_vk_end, 0);
          break;
        case '#':
          platform_window_headless_key(top, platform_vk_back, 0x08);
          break;
        case '~':
          platform_window_headless_key(top, platform_vk_delete, 0);
          break;
        default:
          platform_window_headless_key(top, uint32_t(k), uint32_t(k));
          break;
      }
    }
    message_pump_drain();
  }
  platform_window* top = nullptr;
};

// Typed keys edit the text at the caret; the selection runs from the anchor to the caret, made
// by Ctrl+A and by Shift with a movement key, replaced by typing and removed by Backspace and
// Delete; a move without Shift drops it.
TEST_F(UiControlsTest, EditTakesTypedKeysAndSelects) {
  struct Case {
    const char* name;
    const char* initial;
    uint32_t style;
    int32_t limit;  // 0: the default
    const char* keys;
    const char* want;
    size_t start, end;  // EM_GETSEL: the caret twice when nothing is selected
    bool refused;       // a character was refused at the limit
  };
  const Case cases[] = {
      {"typing appends", "", 0, 0, "abc", "abc", 3, 3, false},
      {"insert at the caret", "ac", 0, 0, "<b", "abc", 2, 2, false},
      {"home then type", "bc", 0, 0, "^a", "abc", 1, 1, false},
      {"backspace and delete", "abcd", 0, 0, "<#^~", "bd", 0, 0, false},
      {"backspace at the start", "ab", 0, 0, "^##", "ab", 0, 0, false},
      {"delete at the end", "ab", 0, 0, "~~", "ab", 2, 2, false},
      {"movement stops at the ends", "ab", 0, 0, "<<<<>>>>>", "ab", 2, 2, false},
      {"limit", "", 0, 4, "abcdef", "abcd", 4, 4, true},
      {"limit lets deletion and retyping", "", 0, 3, "abc#z", "abz", 3, 3, false},
      {"read-only takes no text", "keep", platform_control_read_only, 0, "x#^~", "keep", 0, 0,
       false},
      {"Ctrl+A and type", "root", 0, 0, "@Alice", "Alice", 5, 5, false},
      {"Ctrl+A selects all", "root", 0, 0, "@", "root", 0, 4, false},
      {"Shift+Left twice and type", "abcd", 0, 0, "{{X", "abX", 3, 3, false},
      {"Shift+Home and Backspace", "abc", 0, 0, "(#", "", 0, 0, false},
      {"Shift+Right from the start", "abcd", 0, 0, "^}}~", "cd", 0, 0, false},
      {"Shift+End then Delete", "abcd", 0, 0, "^>)~", "a", 1, 1, false},
      {"Left drops it at its start", "abcd", 0, 0, "@<x", "xabcd", 1, 1, false},
      {"Right drops it at its end", "abcd", 0, 0, "@>x", "abcdx", 5, 5, false},
      {"typing over it at the limit", "abcd", 0, 4, "@z", "z", 1, 1, false},
      {"read-only selects, keeps", "keep", platform_control_read_only, 0, "@x#~", "keep", 0, 4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_window* edit =
        make("edit", 1005, {10, 10, 210, 30}, c.initial, c.style | platform_control_tab_stop);
    if (c.limit != 0) platform_window_send(edit, platform_em_setlimittext, uintptr_t(c.limit), 0);
    platform_window_set_focus(edit);
    commands.clear();
    type(c.keys);
    EXPECT_EQ(platform_window_text(edit), c.want);
    intptr_t selection = platform_window_send(edit, platform_em_getsel, 0, 0);
    EXPECT_EQ(size_t(selection & 0xFFFF), c.start);
    EXPECT_EQ(size_t(selection >> 16), c.end);
    // Every change by the user is told to the parent; a refused character past the limit is
    // told as such.
    bool changed = std::string(c.want) != c.initial;
    std::vector<int32_t> codes = codes_of(1005);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), platform_en_change) > 0, changed);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), platform_en_maxtext) > 0, c.refused);
    platform_window_set_focus(nullptr);
    platform_window_destroy(edit);
  }
  // A field focused as a dialog focuses it has its text selected: typing replaces it.
  platform_window* name = make("edit", 7, {10, 10, 210, 30}, "root", platform_control_tab_stop);
  platform_control_focus(name);
  EXPECT_EQ(platform_window_send(name, platform_em_getsel, 0, 0), intptr_t(0 | 4 << 16));
  type("Bob");
  EXPECT_EQ(platform_window_text(name), "Bob");
  // EM_SETSEL: an anchor and a caret; -1 as the anchor drops the selection, keeping the caret.
  platform_window_send(name, platform_em_setsel, 1, 2);
  EXPECT_EQ(platform_window_send(name, platform_em_getsel, 0, 0), intptr_t(1 | 2 << 16));
  platform_window_send(name, platform_em_setsel, uintptr_t(-1), 0);
  EXPECT_EQ(platform_window_send(name, platform_em_getsel, 0, 0), intptr_t(2 | 2 << 16));
}

// Multi-line: lines at CR LF or LF, the view at the end after the text is set (the newest log
// line at the bottom), scrolled by the caret's keys and by the wheel.
TEST_F(UiControlsTest, MultiLineEditShowsTheEndAndScrolls) {
  // Three lines of 16 pixels show (no text engine), in a 50-pixel-high edit.
  platform_window* view = make("edit", 1020, {0, 0, 200, 50}, "",
                               platform_control_read_only | platform_control_multi_line |
                                   platform_control_tab_stop);
  const std::string log = "one\r\ntwo\nthree\r\nfour\r\nfive";
  ASSERT_TRUE(platform_window_set_text(view, log.c_str()));
  EXPECT_EQ(platform_window_send(view, platform_em_getlinecount, 0, 0), 5);
  EXPECT_EQ(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0), 2);
  EXPECT_EQ(platform_window_send(view, platform_em_getsel, 0, 0),
            intptr_t(log.size() | log.size() << 16));
  platform_window_set_focus(view);
  struct Step {
    const char* keys;
    int32_t first_line;
    size_t caret;
  };
  // The bytes: "one" 0-2, CR LF, "two" 5-7, LF, "three" 9-13, CR LF, "four" 16-19, CR LF,
  // "five" 22-25. Up and Down go to the place nearest the caret's x on the other line.
  const Step steps[] = {
      {"|", 2, 20},   // "four"'s end (x 32), above "five"'s end
      {"||", 1, 8},   // "three" at x 32 (13), then "two"'s end: the view follows up
      {"|", 0, 3},    // "one"'s end
      {"|", 0, 3},    // nothing above
      {"%", 1, 19},   // a page (three lines) down: "four" at x 24
      {"$", 1, 20},   // End: the line's end
      {"^", 1, 16},   // Home: its start
      {"<", 1, 14},   // back over the CR LF to "three"'s end
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keys);
    type(step.keys);
    EXPECT_EQ(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0), step.first_line);
    EXPECT_EQ(size_t(platform_window_send(view, platform_em_getsel, 0, 0) & 0xFFFF), step.caret);
  }
  // Shift+Down selects to the next line; the text stays (read-only).
  type("]");
  EXPECT_EQ(platform_window_send(view, platform_em_getsel, 0, 0), intptr_t(14 | 20 << 16));
  // The wheel: a notch toward the user scrolls three lines down (as far as the end allows),
  // one away scrolls three up; the caret stays.
  platform_window_post(view, platform_wm_mousewheel, uintptr_t(uint16_t(-120)) << 16, 0);
  message_pump_drain();
  EXPECT_EQ(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0), 2);
  platform_window_post(view, platform_wm_mousewheel, uintptr_t(120) << 16, 0);
  message_pump_drain();
  EXPECT_EQ(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0), 0);
  EXPECT_EQ(size_t(platform_window_send(view, platform_em_getsel, 0, 0) >> 16), 20u);
  // Setting the text again puts the view back at its end.
  ASSERT_TRUE(platform_window_set_text(view, (log + "\nsix").c_str()));
  EXPECT_EQ(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0), 3);
}

TEST_F(UiControlsTest, EditScrollsToKeepTheCaretInItsFormattingRectangle) {
  // 82 pixels wide: an 80-pixel formatting rectangle, ten characters of 8 pixels.
  platform_window* edit = make("edit", 7, {0, 0, 82, 20}, "", platform_control_tab_stop);
  platform_rect format{};
  platform_window_send(edit, platform_em_getrect, 0, reinterpret_cast<intptr_t>(&format));
  EXPECT_EQ(format.right - format.left, 80);
  platform_window_set_focus(edit);
  struct Step {
    const char* keys;
    int32_t first_visible;
  };
  // Twenty characters put the caret at 160: the view starts at 81, inside the 11th character.
  const Step steps[] = {
      {"0123456789", 0}, {"abcdefghij", 10}, {"^", 0}, {"$", 10}, {"##########", 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.keys);
    type(s.keys);
    EXPECT_EQ(platform_window_send(edit, platform_em_getfirstvisibleline, 0, 0), s.first_visible);
  }
  // A narrower formatting rectangle scrolls sooner.
  platform_rect narrow{1, 1, 41, 19};
  platform_window_send(edit, platform_em_setrect, 0, reinterpret_cast<intptr_t>(&narrow));
  ASSERT_TRUE(platform_window_set_text(edit, ""));
  type("0123456789");
  EXPECT_EQ(platform_window_send(edit, platform_em_getfirstvisibleline, 0, 0), 5);
}

TEST_F(UiControlsTest, EditCaretBlinksWhileFocusedAndColoursComeFromTheParent) {
  edit_background = 0x00FF00;
  platform_window* edit = make("edit", 7, {0, 0, 82, 20}, "ab", platform_control_tab_stop);
  platform_window_set_focus(edit);
  message_pump_drain();
  int32_t stride = 0;
  uint32_t* pixels = platform_window_pixels(edit, &stride);
  // The caret after "ab": x = 1 + 16 in the client, one pixel wide, drawn in the text colour.
  auto caret_pixel = [&] { return pixels[5 * stride + 17] & 0xFFFFFF; };
  EXPECT_EQ(pixels[5 * stride + 40] & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(caret_pixel(), 0x000000u);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    platform_clock_advance_ms(platform_edit_blink_ms);
    message_pump_drain();
    seen.push_back(caret_pixel());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x00FF00, 0x000000, 0x00FF00, 0x000000}));
  // Without the focus the caret goes and stays gone.
  platform_window_set_focus(nullptr);
  message_pump_drain();
  EXPECT_EQ(caret_pixel(), 0x00FF00u);
  platform_clock_advance_ms(platform_edit_blink_ms * 3);
  message_pump_drain();
  EXPECT_EQ(caret_pixel(), 0x00FF00u);
}

// A read-only edit shows no caret, focused or not, blink after blink; an edit made read-only
// while it has the focus (a field the program fills while it works) loses the caret it had.
TEST_F(UiControlsTest, AReadOnlyEditShowsNoCaret) {
  for (bool made_read_only : {true, false}) {
    SCOPED_TRACE(made_read_only ? "made read-only" : "set read-only while focused");
    platform_window* edit = make("edit", 7, {0, 0, 82, 20}, "ab",
                                 platform_control_tab_stop |
                                     (made_read_only ? platform_control_read_only : 0));
    platform_window_set_focus(edit);
    message_pump_drain();
    int32_t stride = 0;
    uint32_t* pixels = platform_window_pixels(edit, &stride);
    auto caret_pixel = [&] { return pixels[5 * stride + 17] & 0xFFFFFF; };
    if (!made_read_only) {
      EXPECT_EQ(caret_pixel(), 0x000000u);
      platform_window_send(edit, platform_em_setreadonly, 1, 0);
      message_pump_drain();
    }
    // The read-only ground (WM_CTLCOLORSTATIC's, which this parent leaves alone).
    std::vector<uint32_t> seen;
    for (int i = 0; i < 4; ++i) {
      seen.push_back(caret_pixel());
      platform_clock_advance_ms(platform_edit_blink_ms);
      message_pump_drain();
    }
    EXPECT_EQ(seen, std::vector<uint32_t>(4, 0xF0F0F0u));
    platform_window_set_focus(nullptr);
    platform_window_destroy(edit);
  }
}

// Lines another writer adds (a log) leave a view the user scrolled back on the lines it shows,
// and one that showed the end goes on showing it; the scroll bar's thumb tells where the view
// is, and a press beside it pages.
TEST_F(UiControlsTest, AMultiLineViewKeepsTheUsersPlaceAsLinesArrive) {
  // Three lines of 16 pixels show in 50 pixels; the bar is the 12 pixels left of the margin.
  platform_window* view = make("edit", 1020, {0, 0, 200, 50}, "",
                               platform_control_read_only | platform_control_multi_line |
                                   platform_control_tab_stop);
  std::string log;
  for (int i = 0; i < 10; ++i) log += "line " + std::to_string(i) + "\r\n";
  log += "line 10";
  ASSERT_TRUE(platform_window_set_text(view, log.c_str()));
  auto first_line = [&] {
    return int32_t(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0));
  };
  int32_t stride = 0;
  uint32_t* pixels = platform_window_pixels(view, &stride);
  // The thumb's rows down the bar's middle column: [top, bottom).
  auto thumb = [&] {
    message_pump_drain();
    int32_t top = -1, bottom = -1;
    for (int32_t y = 0; y < 50; ++y)
      if ((pixels[y * stride + 192] & 0xFFFFFF) == 0xA0A0A0u) {
        if (top < 0) top = y;
        bottom = y + 1;
      }
    return std::make_pair(top, bottom);
  };
  auto append = [&](const std::string& text, size_t offset = SIZE_MAX) {
    platform_window_send(view, platform_em_inserttext, offset, reinterpret_cast<intptr_t>(&text));
  };
  EXPECT_EQ(first_line(), 8);
  // At the end the thumb sits at the track's bottom (the track spans rows 1 to 48).
  EXPECT_EQ(thumb().second, 49);
  // Scrolled back a notch, the view stays on "line 5" however many lines arrive.
  platform_window_post(view, platform_wm_mousewheel, uintptr_t(120) << 16, 0);
  message_pump_drain();
  ASSERT_EQ(first_line(), 5);
  const auto back = thumb();
  for (int i = 11; i < 31; ++i) {
    append("\r\nline " + std::to_string(i));
    EXPECT_EQ(first_line(), 5) << i;
  }
  // More lines behind the view: the thumb shrinks and moves up.
  const auto later = thumb();
  EXPECT_LT(later.second - later.first, back.second - back.first);
  EXPECT_LT(later.first, back.first);
  // Lines added above the view push it down with its lines.
  append("line -1\r\n", 0);
  EXPECT_EQ(first_line(), 6);
  // A press below the thumb pages down; the caret (at the end) kept its place at the end.
  platform_window_headless_button(view, platform_mouse_button::left, true, 192, 47);
  platform_window_headless_button(view, platform_mouse_button::left, false, 192, 47);
  message_pump_drain();
  EXPECT_EQ(first_line(), 9);
  const size_t length = size_t(platform_window_send(view, platform_wm_gettextlength, 0, 0));
  EXPECT_EQ(size_t(platform_window_send(view, platform_em_getsel, 0, 0) >> 16), length & 0xFFFF);
  // The thumb dragged to the bar's bottom shows the end, and the end then follows new lines.
  const auto grip = thumb();
  platform_window_headless_button(view, platform_mouse_button::left, true, 192, grip.first);
  platform_window_headless_pointer(view, 192, 60);
  platform_window_headless_button(view, platform_mouse_button::left, false, 192, 60);
  message_pump_drain();
  const int32_t lines = int32_t(platform_window_send(view, platform_em_getlinecount, 0, 0));
  EXPECT_EQ(first_line(), lines - 3);
  for (int i = 31; i < 36; ++i) {
    append("\r\nline " + std::to_string(i));
    EXPECT_EQ(first_line(), lines - 3 + (i - 30)) << i;
  }
  EXPECT_EQ(thumb().second, 49);
}

// A line wider than a multi-line view goes on in the rows below it, broken after the last word
// that fits (a word wider than a row, after its last character that fits), so it reads to its
// end; rows a wrapped line adds above the view push the view down with its lines. The edit is
// framed in its margin, accented while it has the focus.
TEST_F(UiControlsTest, AMultiLineViewWrapsLongLinesAndIsFramed) {
  // 186 pixels of text (200 less the margins and the 12-pixel bar): 23 characters a row.
  platform_window* view = make("edit", 1020, {0, 0, 200, 50}, "",
                               platform_control_read_only | platform_control_multi_line |
                                   platform_control_tab_stop);
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta";
  const std::string word(50, 'x');
  ASSERT_TRUE(platform_window_set_text(view, (words + "\r\n" + word + "\r\nend").c_str()));
  auto send = [&](uint32_t message) { return platform_window_send(view, message, 0, 0); };
  // "alpha beta gamma delta " | "epsilon zeta eta theta" | 23 x | 23 x | 4 x | "end"
  EXPECT_EQ(send(platform_em_getlinecount), 6);
  EXPECT_EQ(send(platform_em_getfirstvisibleline), 3);
  // From the text's start, Down steps row by row: each row starts where the last one ended.
  platform_window_set_focus(view);
  platform_window_send(view, platform_em_setsel, 0, 0);
  const size_t row_starts[] = {23, 47, 47 + 23, 47 + 46};
  for (size_t start : row_starts) {
    type("_");
    EXPECT_EQ(size_t(send(platform_em_getsel) & 0xFFFF), start);
  }
  EXPECT_EQ(send(platform_em_getfirstvisibleline), 2);
  // A wrapped line added above the view pushes it down by its three rows.
  const std::string above = std::string(60, 'y') + "\r\n";
  platform_window_send(view, platform_em_inserttext, 0, reinterpret_cast<intptr_t>(&above));
  EXPECT_EQ(send(platform_em_getlinecount), 9);
  EXPECT_EQ(send(platform_em_getfirstvisibleline), 2 + 3);
  // The frame: the margin's pixels, accented with the focus, plain without it.
  int32_t stride = 0;
  uint32_t* pixels = platform_window_pixels(view, &stride);
  auto frame_pixels = [&] {
    message_pump_drain();
    std::vector<uint32_t> seen;
    for (auto [x, y] : {std::pair{0, 0}, {199, 25}, {100, 49}, {0, 25}})
      seen.push_back(pixels[y * stride + x] & 0xFFFFFF);
    return seen;
  };
  EXPECT_EQ(frame_pixels(), std::vector<uint32_t>(4, 0x0078D7u));
  platform_window_set_focus(nullptr);
  EXPECT_EQ(frame_pixels(), std::vector<uint32_t>(4, 0xADADADu));
}

TEST_F(UiControlsTest, ButtonClicksOnlyWhenReleasedInside) {
  struct Case {
    const char* name;
    bool press;             // the press lands on the button first
    platform_point wander;  // where the pointer goes while held (-1: nowhere)
    platform_point release;
    bool clicked;
  };
  const Case cases[] = {
      {"inside", true, {-1, -1}, {10, 10}, true},
      {"outside", true, {-1, -1}, {150, 10}, false},
      {"out and back", true, {150, 10}, {5, 5}, true},
      {"released left of it", true, {-1, -1}, {-3, 4}, false},
      {"release without a press", false, {-1, -1}, {10, 10}, false},
  };
  platform_window* button = make("Button", 1, {10, 100, 110, 130}, "OK", platform_control_tab_stop);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_clock_advance_ms(10'000);  // no double clicks
    commands.clear();
    if (c.press) platform_window_headless_button(button, platform_mouse_button::left, true, 10, 10);
    message_pump_drain();
    EXPECT_EQ(platform_window_send(button, platform_bm_getstate, 0, 0),
              c.press ? intptr_t(platform_bst_pushed) : 0);
    if (c.wander.x >= 0) {
      platform_window_headless_pointer(button, c.wander.x, c.wander.y);
      message_pump_drain();
      EXPECT_EQ(platform_window_send(button, platform_bm_getstate, 0, 0), 0);
    }
    platform_window_headless_button(button, platform_mouse_button::left, false, c.release.x,
                                    c.release.y);
    message_pump_drain();
    EXPECT_EQ(codes_of(1),
              c.clicked ? std::vector<int32_t>{platform_bn_clicked} : std::vector<int32_t>{});
    EXPECT_EQ(platform_window_send(button, platform_bm_getstate, 0, 0), 0);
  }
  // Space on the focused button clicks it.
  commands.clear();
  platform_window_set_focus(button);
  type(" ");
  EXPECT_EQ(codes_of(1), std::vector<int32_t>{platform_bn_clicked});
}

TEST_F(UiControlsTest, OwnerDrawnButtonAsksItsParentWithItsState) {
  platform_window* button = make("Button", 42, {10, 100, 110, 130}, "",
                                 platform_control_owner_draw | platform_control_tab_stop);
  message_pump_drain();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back().control_type, platform_odt_button);
  EXPECT_EQ(drawn.back().control_id, 42);
  EXPECT_EQ(drawn.back().control, button);
  EXPECT_EQ(drawn.back().item.right, 100);
  EXPECT_EQ(drawn.back().item.bottom, 30);
  EXPECT_EQ(drawn.back().state, 0u);
  drawn.clear();
  platform_window_headless_button(button, platform_mouse_button::left, true, 3, 3);
  message_pump_drain();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back().state, platform_ods_selected | platform_ods_focus);
  platform_window_headless_button(button, platform_mouse_button::left, false, 3, 3);
  platform_window_enable(button, false);
  drawn.clear();
  message_pump_drain();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back().state, platform_ods_disabled);
}

TEST_F(UiControlsTest, ComboboxEntriesSelectionAndList) {
  platform_window* combo = make("combobox", 1021, {10, 50, 160, 72}, "", platform_control_tab_stop);
  const char* names[] = {"Auto", "128 kbit/s", "384 kbit/s", "768 kbit/s"};
  for (intptr_t i = 0; i < 4; ++i) {
    EXPECT_EQ(
        platform_window_send(combo, platform_cb_addstring, 0, reinterpret_cast<intptr_t>(names[i])),
        i);
    EXPECT_EQ(platform_window_send(combo, platform_cb_setitemdata, uintptr_t(i), 1000 * i), 0);
  }
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcount, 0, 0), 4);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcursel, 0, 0), -1);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getitemdata, 2, 0), 2000);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getitemdata, 4, 0), platform_cb_err);
  EXPECT_EQ(platform_window_send(combo, platform_cb_setcursel, 3, 0), 3);
  EXPECT_EQ(platform_window_send(combo, platform_cb_setcursel, 9, 0), platform_cb_err);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcursel, 0, 0), -1);
  std::string text;
  EXPECT_EQ(
      platform_window_send(combo, platform_cb_getlbtext, 1, reinterpret_cast<intptr_t>(&text)), 10);
  EXPECT_EQ(text, "128 kbit/s");
  // Selections the program makes tell nobody; the user's do.
  platform_window_send(combo, platform_cb_setcursel, 0, 0);
  EXPECT_TRUE(codes_of(1021).empty());
  platform_window_set_focus(combo);
  platform_window_headless_key(top, platform_vk_down, 0);
  platform_window_headless_key(top, platform_vk_down, 0);
  message_pump_drain();
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcursel, 0, 0), 2);
  EXPECT_EQ(codes_of(1021), (std::vector<int32_t>{platform_cbn_selchange, platform_cbn_selchange}));
  // A click opens the list below the box; a click on its fourth entry picks it and closes it.
  commands.clear();
  platform_window_headless_button(combo, platform_mouse_button::left, true, 5, 5);
  message_pump_drain();
  platform_window* list = platform_combobox_list(combo);
  ASSERT_NE(list, nullptr);
  platform_rect box = platform_window_rectangle(combo), under = platform_window_rectangle(list);
  EXPECT_EQ(under.top, box.bottom);
  EXPECT_EQ(under.left, box.left);
  int32_t entry = (under.bottom - under.top) / 4;
  platform_window_headless_button(list, platform_mouse_button::left, true, 5, 3 * entry + 2);
  platform_window_headless_button(list, platform_mouse_button::left, false, 5, 3 * entry + 2);
  message_pump_drain();
  EXPECT_EQ(platform_combobox_list(combo), nullptr);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcursel, 0, 0), 3);
  EXPECT_EQ(codes_of(1021), std::vector<int32_t>{platform_cbn_selchange});
  platform_window_send(combo, platform_cb_resetcontent, 0, 0);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcount, 0, 0), 0);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcursel, 0, 0), -1);
}

// The open list's canvas: which of its eight rows shows the highlight (-1: none), and whether
// its right edge holds a scroll bar's track.
int32_t highlighted_row(platform_window* list) {
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(list, &stride);
  const platform_rect r = platform_window_client_rectangle(list);
  const int32_t entry = r.bottom / 8;
  for (int32_t row = 0; row < 8; ++row)
    if ((pixels[(row * entry + entry / 2) * stride + 5] & 0xFFFFFF) == 0x0078D7) return row;
  return -1;
}
bool has_scroll_track(platform_window* list) {
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(list, &stride);
  const platform_rect r = platform_window_client_rectangle(list);
  const uint32_t edge = pixels[(r.bottom / 2) * stride + r.right - 6] & 0xFFFFFF;
  return edge == 0xF0F0F0 || edge == 0xA0A0A0;
}

// A list of twelve entries as a user meets it: a scroll bar beside the eight it shows; the
// highlight kept in view past the eighth entry by keys; the wheel scrolls it; the pointer's
// entry is highlighted; a press outside closes it choosing nothing. Near the work area's
// bottom it opens above its box, inside the work area.
TEST_F(UiControlsTest, ComboboxListScrollsFollowsThePointerAndClosesOnAPressOutside) {
  platform_window* combo = make("combobox", 1022, {10, 50, 160, 72}, "", platform_control_tab_stop);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "Entry " + std::to_string(i);
    platform_window_send(combo, platform_cb_addstring, 0, reinterpret_cast<intptr_t>(name.c_str()));
  }
  platform_window_send(combo, platform_cb_setcursel, 0, 0);
  platform_window_set_focus(combo);
  platform_window_headless_button(combo, platform_mouse_button::left, true, 5, 5);
  platform_window_headless_button(combo, platform_mouse_button::left, false, 5, 5);
  message_pump_drain();
  platform_window* list = platform_combobox_list(combo);
  ASSERT_NE(list, nullptr);  // the release of the opening press left it open
  EXPECT_TRUE(has_scroll_track(list));
  EXPECT_EQ(highlighted_row(list), 0);
  // Down ten times: the eleventh entry highlighted, on the last row shown.
  for (int i = 0; i < 10; ++i) platform_window_headless_key(top, platform_vk_down, 0);
  message_pump_drain();
  EXPECT_EQ(highlighted_row(list), 7);
  // A wheel notch away from the user scrolls back three entries: the highlight goes down a
  // row... and out of view after a second notch.
  platform_window_send(list, platform_wm_mousewheel, uintptr_t(uint16_t(120)) << 16, 0);
  message_pump_drain();
  EXPECT_EQ(highlighted_row(list), -1);
  platform_window_send(list, platform_wm_mousewheel, uintptr_t(uint16_t(-120)) << 16, 0);
  message_pump_drain();
  EXPECT_EQ(highlighted_row(list), 7);
  // The pointer over the third row highlights it.
  const int32_t entry = platform_window_client_rectangle(list).bottom / 8;
  platform_window_headless_pointer(list, 5, 2 * entry + 2);
  message_pump_drain();
  EXPECT_EQ(highlighted_row(list), 2);
  // A press outside the list (on the dialog above it) closes it; the choice stays.
  commands.clear();
  platform_window_headless_button(list, platform_mouse_button::left, true, 5, -30);
  message_pump_drain();
  EXPECT_EQ(platform_combobox_list(combo), nullptr);
  EXPECT_EQ(platform_window_send(combo, platform_cb_getcursel, 0, 0), 0);
  EXPECT_TRUE(codes_of(1022).empty());

  // A work area ending 40 pixels below the box: the list opens above it.
  const platform_rect low{0, 0, 400, 112};
  platform_window_headless_set_work_area(&low);
  platform_window_headless_key_with(top, platform_vk_down, 0, true, platform_key_press::first);
  message_pump_drain();
  list = platform_combobox_list(combo);
  ASSERT_NE(list, nullptr);
  const platform_rect box = platform_window_rectangle(combo),
                      above = platform_window_rectangle(list);
  platform_window_headless_set_work_area(nullptr);
  EXPECT_EQ(above.bottom, box.top);
  EXPECT_GE(above.top, low.top);
  platform_window_headless_key(top, platform_vk_escape, 0);
  message_pump_drain();
  EXPECT_EQ(platform_combobox_list(combo), nullptr);
}

TEST_F(UiControlsTest, TabMovesTheFocusAmongTabStops) {
  platform_window* edit = make("edit", 1, {0, 0, 80, 20}, "", platform_control_tab_stop);
  make("static", -1, {0, 30, 80, 50}, "label", 0);
  platform_window* button = make("Button", 2, {0, 60, 80, 80}, "Go", platform_control_tab_stop);
  make("combobox", 3, {0, 90, 80, 110}, "", platform_control_tab_stop | platform_control_disabled);
  platform_window* combo = make("combobox", 4, {0, 120, 80, 140}, "", platform_control_tab_stop);
  platform_window_set_focus(edit);
  std::vector<platform_window*> visited;
  for (int i = 0; i < 4; ++i) {
    platform_window_headless_key(top, platform_vk_tab, '\t');
    message_pump_drain();
    visited.push_back(platform_window_focus());
  }
  EXPECT_EQ(visited, (std::vector<platform_window*>{button, combo, edit, button}));
  // The Tab typed no character into the edit on its way.
  EXPECT_EQ(platform_window_text(edit), "");
}

// Tab and Shift+Tab from each tab stop, both ways round the ring: the label, the disabled list
// and the button made without the tab-stop style are passed over. Shift is read from the key
// that is handled, so a plain Tab after a Shift+Tab goes forwards again.
TEST_F(UiControlsTest, ShiftTabMovesTheFocusBackRoundTheTabStops) {
  platform_window* edit = make("edit", 1, {0, 0, 80, 20}, "", platform_control_tab_stop);
  make("static", -1, {0, 30, 80, 50}, "label", 0);
  platform_window* button = make("Button", 2, {0, 60, 80, 80}, "Go", platform_control_tab_stop);
  make("combobox", 3, {0, 90, 80, 110}, "", platform_control_tab_stop | platform_control_disabled);
  platform_window* combo = make("combobox", 4, {0, 120, 80, 140}, "", platform_control_tab_stop);
  make("Button", 5, {0, 150, 80, 170}, "Plain", 0);
  struct Row {
    platform_window* from;
    bool shift;
    platform_window* to;
  };
  const Row rows[] = {
      {edit, true, combo},   {combo, true, button}, {button, true, edit},
      {edit, false, button}, {combo, false, edit},  {button, false, combo},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    (void)platform_window_set_focus(row.from);
    if (row.shift)
      platform_window_headless_shift_key(top, platform_vk_tab, '\t');
    else
      platform_window_headless_key(top, platform_vk_tab, '\t');
    message_pump_drain();
    EXPECT_EQ(platform_window_focus(), row.to);
    EXPECT_EQ(platform_shift_held(), row.shift);
  }
  // The call the key makes, directly: back from the first tab stop to the last.
  EXPECT_EQ(platform_control_tab(edit, true), combo);
  EXPECT_EQ(platform_window_focus(), combo);
  EXPECT_EQ(platform_window_text(edit), "");
}

}  // namespace
