// The "edit" control: one line scrolled sideways so the caret stays inside the formatting
// rectangle, or with the multi-line style lines broken at CR LF or LF, wrapped at the
// rectangle's width and scrolled up and down, with a scroll bar; a selection between an
// anchor and the caret; a blinking caret while it has the focus and may be edited; a
// 1-pixel frame in the margin around the text.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui_control_internal.h"

namespace {

constexpr uint32_t kSelectAll = 0x01;  // the character Ctrl+A types
constexpr int32_t kWheelDelta = 120;   // one notch of the wheel
constexpr int32_t kWheelLines = 3;     // lines a notch scrolls
constexpr uint32_t kHighlight = 0x0078D7u;
constexpr uint32_t kHighlightText = 0xFFFFFFu;
// The multi-line scroll bar: its width right of the text, its track and its thumb.
constexpr int32_t kBarWidth = 12;
constexpr int32_t kSmallestThumb = 12;
constexpr uint32_t kTrack = 0xE6E6E6u;
constexpr uint32_t kThumb = 0xA0A0A0u;
// The frame, as the other controls': accented while the edit has the focus.
constexpr uint32_t kFrame = 0xADADADu;
constexpr uint32_t kFocusFrame = 0x0078D7u;

struct Edit : ui_control {
  std::string text;
  size_t caret = 0;    // a byte index (the text is kept as typed, one byte a character)
  size_t anchor = 0;   // the selection's other end: the text between it and the caret
  int32_t scroll = 0;  // pixels of the caret's line left of the formatting rectangle
  int32_t first_line = 0;  // the first line shown (multi-line)
  int32_t limit = platform_edit_default_limit;
  bool read_only = false;
  bool focused = false;
  bool caret_shown = false;
  bool own_rectangle = false;  // set by EM_SETRECT (else the client less a 1-pixel margin)
  platform_rect format{0, 0, 0, 0};
  bool thumb_held = false;     // the scroll bar's thumb is being dragged
  int32_t thumb_grip = 0;      // where on the thumb it was taken, in pixels from its top
};

bool multi_line(const Edit* e) { return (e->style & platform_control_multi_line) != 0; }

// A line of the text as shown: its bytes without the break after it (none after a line
// wrapped on to the next row).
struct Line {
  size_t begin, end;
};

platform_rect format_of(platform_window* window, const Edit* e);

// Where a row of `width` pixels starting at `begin` ends on a line that goes on to `end`:
// after the last space that fits, else after the last character that fits (one at least),
// so a long line reads to its end on the rows below it.
size_t wrap_end(const Edit* e, size_t begin, size_t end, int32_t width) {
  auto fits = [&](size_t to) { return ui_text_width(e->text.substr(begin, to - begin)) <= width; };
  if (fits(end)) return end;
  size_t low = begin + 1, high = end;  // the first character always goes on the row
  while (low + 1 < high) {
    const size_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  const size_t space = e->text.rfind(' ', low - 1);
  return space != std::string::npos && space >= begin && space + 1 < end ? space + 1 : low;
}

// The lines: one for a single-line edit, else broken after each LF (a CR before it is part
// of the break) and wrapped at the formatting rectangle's width.
std::vector<Line> lines_of(platform_window* window, const Edit* e) {
  if (!multi_line(e)) return {{0, e->text.size()}};
  const platform_rect format = format_of(window, e);
  const int32_t width = std::max(1, format.right - format.left);
  std::vector<Line> lines;
  auto add_wrapped = [&](size_t begin, size_t end) {
    while (end > begin) {
      const size_t row_end = wrap_end(e, begin, end, width);
      if (row_end == end) break;
      lines.push_back({begin, row_end});
      begin = row_end;
    }
    lines.push_back({begin, end});
  };
  size_t begin = 0;
  for (;;) {
    size_t feed = e->text.find('\n', begin);
    if (feed == std::string::npos) break;
    size_t end = feed > begin && e->text[feed - 1] == '\r' ? feed - 1 : feed;
    add_wrapped(begin, end);
    begin = feed + 1;
  }
  add_wrapped(begin, e->text.size());
  return lines;
}

// The line holding byte `index`: the last one starting at or before it (so a break belongs
// to the line it ends, and the place where a line wraps to the start of the next row).
int32_t line_at(const std::vector<Line>& lines, size_t index) {
  auto after = std::upper_bound(lines.begin(), lines.end(), index,
                                [](size_t at, const Line& line) { return at < line.begin; });
  return std::max(0, int32_t(after - lines.begin()) - 1);
}

// A place on a line: its x in pixels from the line's start, and the index nearest an x.
int32_t x_of(const Edit* e, const Line& line, size_t index) {
  return ui_text_width(e->text.substr(line.begin, std::min(index, line.end) - line.begin));
}
size_t index_at_x(const Edit* e, const Line& line, int32_t x) {
  size_t best = line.begin;
  int32_t best_distance = INT32_MAX;
  for (size_t i = line.begin; i <= line.end; ++i) {
    int32_t distance = std::abs(x_of(e, line, i) - x);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// The length of a line break starting at `index` (CR LF 2, LF 1, else 0), and of one ending
// right before it.
size_t break_at(const Edit* e, size_t index) {
  if (e->text.compare(index, 2, "\r\n") == 0) return 2;
  return index < e->text.size() && e->text[index] == '\n' ? 1 : 0;
}
size_t break_before(const Edit* e, size_t index) {
  if (index >= 2 && break_at(e, index - 2) == 2) return 2;
  return index >= 1 && e->text[index - 1] == '\n' ? 1 : 0;
}

size_t selection_start(const Edit* e) { return std::min(e->caret, e->anchor); }
size_t selection_end(const Edit* e) { return std::max(e->caret, e->anchor); }
bool has_selection(const Edit* e) { return e->caret != e->anchor; }

platform_rect format_of(platform_window* window, const Edit* e) {
  if (e->own_rectangle) return e->format;
  platform_rect client = platform_window_client_rectangle(window);
  const int32_t bar = multi_line(e) ? kBarWidth : 0;
  return {client.left + 1, client.top + 1, std::max(client.left + 1, client.right - 1 - bar),
          client.bottom - 1};
}

// The scroll bar's track (multi-line only), along the client's right edge inside the margin.
platform_rect track_of(platform_window* window) {
  platform_rect client = platform_window_client_rectangle(window);
  return {std::max(client.left + 1, client.right - 1 - kBarWidth), client.top + 1,
          client.right - 1, client.bottom - 1};
}

// Whole lines the formatting rectangle shows (at least one).
int32_t visible_lines(platform_window* window, const Edit* e) {
  platform_rect format = format_of(window, e);
  return std::max(1, (format.bottom - format.top) / ui_line_height());
}

// Keeps the first line shown within the text: no blank lines below the last once it fits.
void clamp_first_line(platform_window* window, Edit* e, int32_t line_count) {
  e->first_line = std::clamp(e->first_line, 0, std::max(0, line_count - visible_lines(window, e)));
}

// The thumb on the track: its share of the track is the share of the lines shown, its place
// the first line's among the places the view can take. Empty (bottom <= top) while every line
// shows.
platform_rect thumb_of(platform_window* window, const Edit* e, int32_t line_count) {
  const platform_rect track = track_of(window);
  const int32_t shown = visible_lines(window, e), height = track.bottom - track.top;
  if (line_count <= shown || height <= 0) return {track.left, track.top, track.right, track.top};
  const int32_t thumb = std::min(height, std::max(kSmallestThumb, height * shown / line_count));
  const int32_t top = track.top + (height - thumb) * e->first_line / (line_count - shown);
  return {track.left, top, track.right, top + thumb};
}

// Scrolls so the caret lies within the formatting rectangle, and no further than needed.
void keep_caret_visible(platform_window* window, Edit* e) {
  std::vector<Line> lines = lines_of(window, e);
  const int32_t caret_line = line_at(lines, e->caret);
  const Line& line = lines[size_t(caret_line)];
  platform_rect format = format_of(window, e);
  int32_t width = std::max(1, format.right - format.left);
  int32_t x = x_of(e, line, e->caret);
  if (x < e->scroll) e->scroll = x;
  if (x - e->scroll > width - 1) e->scroll = x - width + 1;
  // No blank space is kept right of the text once it fits.
  int32_t whole = x_of(e, line, line.end);
  e->scroll = std::clamp(e->scroll, 0, std::max(0, whole - width + 1));
  if (x < e->scroll) e->scroll = x;
  if (!multi_line(e)) return;
  const int32_t shown = visible_lines(window, e);
  if (caret_line < e->first_line) e->first_line = caret_line;
  if (caret_line >= e->first_line + shown) e->first_line = caret_line - shown + 1;
  clamp_first_line(window, e, int32_t(lines.size()));
}

// The first character at least partly shown (single line), or the first line shown.
int32_t first_visible(const Edit* e) {
  if (multi_line(e)) return e->first_line;
  for (size_t i = 0; i < e->text.size(); ++i)
    if (ui_text_width(e->text.substr(0, i + 1)) > e->scroll) return int32_t(i);
  return int32_t(e->text.size());
}

void changed(platform_window* window, Edit* e, bool by_user) {
  keep_caret_visible(window, e);
  platform_window_redraw(window);
  if (by_user) ui_control_notify(window, platform_en_change);
}

// The caret is shown while the edit has the focus and takes typing: a read-only edit (a log,
// a field the program fills) shows none.
bool caret_wanted(const Edit* e) { return e->focused && !e->read_only; }

void restart_blink(platform_window* window, Edit* e) {
  e->caret_shown = caret_wanted(e);
  if (e->caret_shown)
    platform_window_post_delayed(window, platform_wm_timer, platform_edit_caret_timer, 0,
                                 platform_edit_blink_ms, platform_edit_caret_timer);
  platform_window_redraw(window);
}

// One line at `y` of the line bitmap: its text, and over the selected part of it (while the
// edit has the focus) the highlight with the text again in the highlight's ink.
void paint_line(platform_dc* memory, const Edit* e, const Line& line, int32_t y, uint32_t ink) {
  const std::string text = e->text.substr(line.begin, line.end - line.begin);
  platform_gfx_text(memory, -e->scroll, y, ink, text.c_str());
  if (!e->focused || !has_selection(e)) return;
  const size_t from = std::clamp(selection_start(e), line.begin, line.end);
  const size_t to = std::clamp(selection_end(e), line.begin, line.end);
  if (from >= to) return;
  const int32_t left = x_of(e, line, from) - e->scroll, right = x_of(e, line, to) - e->scroll;
  platform_gfx_fill_rectangle(memory, {left, y, right, y + ui_line_height()},
                              {kHighlight | 0xFF000000u});
  const std::string selected = e->text.substr(from, to - from);
  platform_gfx_text(memory, left, y, kHighlightText, selected.c_str());
}

void paint(platform_window* window, Edit* e) {
  platform_control_colours colours = ui_control_colours(
      window, e->read_only ? platform_wm_ctlcolorstatic : platform_wm_ctlcoloredit,
      {platform_window_enabled(window) ? 0x000000u : 0x6D6D6Du,
       e->read_only ? 0xF0F0F0u : 0xFFFFFFu});
  platform_dc* dc = platform_window_get_dc(window);
  platform_rect client = platform_window_client_rectangle(window);
  platform_gfx_fill_rectangle(dc, client, {colours.background});
  platform_rect format = format_of(window, e);
  int32_t width = format.right - format.left, height = format.bottom - format.top;
  // The lines are drawn on a bitmap the formatting rectangle's size, which clips them.
  if (width > 0 && height > 0) {
    platform_bitmap* bitmap = platform_gfx_bitmap_create(width, height);
    platform_dc* memory = platform_gfx_memory_dc();
    if (bitmap != nullptr && memory != nullptr) {
      platform_gfx_select_bitmap(memory, bitmap);
      platform_gfx_fill_rectangle(memory, {0, 0, width, height},
                                  {colours.background | 0xFF000000u});
      const std::vector<Line> lines = lines_of(window, e);
      const int32_t line_height = ui_line_height();
      for (int32_t i = e->first_line; i < int32_t(lines.size()); ++i) {
        const int32_t y = (i - e->first_line) * line_height;
        if (y >= height) break;
        paint_line(memory, e, lines[size_t(i)], y, colours.text);
      }
      if (e->caret_shown) {
        const int32_t caret_line = line_at(lines, e->caret);
        const int32_t y = (caret_line - e->first_line) * line_height;
        int32_t x = x_of(e, lines[size_t(caret_line)], e->caret) - e->scroll;
        if (y >= 0)
          platform_gfx_fill_rectangle(memory, {x, y, x + 1, std::min(height, y + line_height)},
                                      {colours.text | 0xFF000000u});
      }
      platform_gfx_bit_blit(dc, format.left, format.top, width, height, memory, 0, 0);
    }
    if (memory != nullptr) platform_dc_release(memory);
    platform_gfx_bitmap_destroy(bitmap);
  }
  platform_region* frame = platform_gfx_region_rectangle(client);
  platform_gfx_frame_region(dc, frame, {e->focused ? kFocusFrame : kFrame});
  platform_gfx_region_destroy(frame);
  if (multi_line(e)) {
    platform_gfx_fill_rectangle(dc, track_of(window), {kTrack});
    const platform_rect thumb = thumb_of(window, e, int32_t(lines_of(window, e).size()));
    if (thumb.bottom > thumb.top) platform_gfx_fill_rectangle(dc, thumb, {kThumb});
  }
  platform_dc_release(dc);
  platform_window_validate(window);
  platform_window_present(window);
}

// Removes the selected text (the caret at its start); false when there was none.
bool erase_selection(Edit* e) {
  if (!has_selection(e)) return false;
  const size_t start = selection_start(e);
  e->text.erase(start, selection_end(e) - start);
  e->caret = e->anchor = start;
  return true;
}

void select_all(platform_window* window, Edit* e) {
  e->anchor = 0;
  e->caret = e->text.size();
  keep_caret_visible(window, e);
  restart_blink(window, e);
}

void type(platform_window* window, Edit* e, uint32_t character) {
  if (character == kSelectAll) {
    select_all(window, e);
    return;
  }
  if (e->read_only) return;
  if (character == 0x08) {
    if (!erase_selection(e)) {
      if (e->caret == 0) return;
      e->text.erase(--e->caret, 1);
      e->anchor = e->caret;
    }
    changed(window, e, true);
    return;
  }
  if (character < 0x20 || character == 0x7F || character > 0xFF) return;
  // Typing replaces the selection, so what it frees counts toward the limit.
  const size_t selected = selection_end(e) - selection_start(e);
  if (int32_t(e->text.size() - selected) >= e->limit) {
    ui_control_notify(window, platform_en_maxtext);
    return;
  }
  erase_selection(e);
  e->text.insert(e->caret++, 1, char(character));
  e->anchor = e->caret;
  changed(window, e, true);
}

// Where a movement key takes the caret; false for a key that moves nothing here.
bool moved_caret(platform_window* window, Edit* e, uintptr_t key, size_t* to) {
  const std::vector<Line> lines = lines_of(window, e);
  const int32_t current = line_at(lines, e->caret);
  const Line& line = lines[size_t(current)];
  auto to_line = [&](int32_t target) {
    target = std::clamp(target, 0, int32_t(lines.size()) - 1);
    return index_at_x(e, lines[size_t(target)], x_of(e, line, e->caret));
  };
  const int32_t page = visible_lines(window, e);
  // A selection collapses to the side the key points to; else the caret moves one character
  // (a line break, CR LF or LF, is one step).
  const bool collapse = has_selection(e) && !platform_shift_held();
  switch (key) {
    case platform_vk_left:
      if (collapse)
        *to = selection_start(e);
      else if (e->caret > 0)
        *to = e->caret - std::max<size_t>(1, break_before(e, e->caret));
      return true;
    case platform_vk_right:
      if (collapse)
        *to = selection_end(e);
      else if (e->caret < e->text.size())
        *to = e->caret + std::max<size_t>(1, break_at(e, e->caret));
      return true;
    case platform_vk_home:
      *to = line.begin;
      return true;
    case platform_vk_end:
      *to = line.end;
      return true;
    default:
      break;
  }
  // Up, Down, Page Up and Page Down go to another line: a multi-line edit's alone.
  struct LineStep {
    uintptr_t key;
    int32_t lines;
  };
  const LineStep steps[] = {{platform_vk_up, -1},
                            {platform_vk_down, 1},
                            {platform_vk_prior, -page},
                            {platform_vk_next, page}};
  for (const LineStep& step : steps) {
    if (step.key != key || !multi_line(e)) continue;
    *to = to_line(current + step.lines);
    return true;
  }
  return false;
}

bool key(platform_window* window, Edit* e, uintptr_t key) {
  if (key == platform_vk_delete) {
    if (e->read_only) return true;
    if (!erase_selection(e)) {
      if (e->caret >= e->text.size()) return true;
      e->text.erase(e->caret, std::max<size_t>(1, break_at(e, e->caret)));
    }
    changed(window, e, true);
    return true;
  }
  size_t to = e->caret;
  if (!moved_caret(window, e, key, &to)) return false;
  e->caret = to;
  // Shift extends the selection from where it was anchored; any other move drops it.
  if (!platform_shift_held()) e->anchor = e->caret;
  keep_caret_visible(window, e);
  restart_blink(window, e);
  return true;
}

// The wheel scrolls the lines (the caret stays where it is).
void wheel(platform_window* window, Edit* e, uintptr_t wparam) {
  if (!multi_line(e)) return;
  const auto delta = static_cast<int16_t>((wparam >> 16) & 0xFFFF);
  e->first_line -= delta * kWheelLines / kWheelDelta;
  clamp_first_line(window, e, int32_t(lines_of(window, e).size()));
  platform_window_redraw(window);
}

// Text another writer adds at `offset`: the caret and the anchor keep their text, lines added
// above the view push its first line down with them, and the view follows the end only when
// it showed the last line.
void insert(platform_window* window, Edit* e, size_t offset, const std::string& text) {
  offset = std::min(offset, e->text.size());
  const std::vector<Line> before = lines_of(window, e);
  const bool end_in_view =
      e->first_line + visible_lines(window, e) >= int32_t(before.size());
  const bool above_view = multi_line(e) && offset < before[size_t(e->first_line)].begin;
  e->text.insert(offset, text);
  if (e->caret >= offset) e->caret += text.size();
  if (e->anchor >= offset) e->anchor += text.size();
  const auto line_count = int32_t(lines_of(window, e).size());
  // Rows added above the view, wrapped ones too, push its first line down.
  if (above_view) e->first_line += line_count - int32_t(before.size());
  if (multi_line(e) && end_in_view) e->first_line = line_count;
  clamp_first_line(window, e, line_count);
  platform_window_redraw(window);
}

// A press on the scroll bar: beside the thumb it pages, on it the thumb is taken; false for a
// press elsewhere.
bool press_bar(platform_window* window, Edit* e, platform_point at) {
  if (!multi_line(e) || at.x < track_of(window).left) return false;
  const auto line_count = int32_t(lines_of(window, e).size());
  const platform_rect thumb = thumb_of(window, e, line_count);
  if (thumb.bottom <= thumb.top) return true;
  if (at.y < thumb.top || at.y >= thumb.bottom) {
    e->first_line += (at.y < thumb.top ? -1 : 1) * visible_lines(window, e);
    clamp_first_line(window, e, line_count);
  } else {
    e->thumb_held = true;
    e->thumb_grip = at.y - thumb.top;
  }
  platform_window_redraw(window);
  return true;
}

// The held thumb follows the pointer: the first line whose thumb lies nearest its place.
void drag_thumb(platform_window* window, Edit* e, int32_t y) {
  const auto line_count = int32_t(lines_of(window, e).size());
  const int32_t shown = visible_lines(window, e);
  const platform_rect track = track_of(window), thumb = thumb_of(window, e, line_count);
  const int32_t travel = (track.bottom - track.top) - (thumb.bottom - thumb.top);
  if (line_count <= shown || travel <= 0) return;
  const int32_t top = std::clamp(y - e->thumb_grip - track.top, 0, travel);
  e->first_line = (top * (line_count - shown) + travel / 2) / travel;
  clamp_first_line(window, e, line_count);
  platform_window_redraw(window);
}

// A click puts the caret at the nearest place (no selection).
void click(platform_window* window, Edit* e, intptr_t lparam) {
  platform_rect format = format_of(window, e);
  const std::vector<Line> lines = lines_of(window, e);
  int32_t row = (platform_lparam_y(lparam) - format.top) / ui_line_height();
  int32_t target = std::clamp(e->first_line + std::max(0, row), 0, int32_t(lines.size()) - 1);
  e->caret = e->anchor =
      index_at_x(e, lines[size_t(target)], platform_lparam_x(lparam) - format.left + e->scroll);
  keep_caret_visible(window, e);
  restart_blink(window, e);
}

intptr_t edit_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  auto* e = static_cast<Edit*>(platform_window_class_data(window));
  if (message == platform_wm_nccreate) {
    e = new Edit{{ui_control_tag, 0}};
    e->text = platform_window_title(window);
    e->caret = e->anchor = e->text.size();  // typing goes on after the text it was made with
    platform_window_set_class_data(window, e);
    return 1;
  }
  if (e == nullptr) return platform_window_default_procedure(window, message, wparam, lparam);
  switch (message) {
    case platform_wm_destroy:
      platform_window_set_class_data(window, nullptr);
      delete e;
      return 0;
    case platform_wm_paint:
      paint(window, e);
      return 0;
    case platform_wm_char:
      type(window, e, uint32_t(wparam));
      return 0;
    case platform_wm_keydown:
      if (key(window, e, wparam)) return 0;
      break;
    case platform_wm_lbuttondown:
      platform_window_set_focus(window);
      if (!press_bar(window, e, {platform_lparam_x(lparam), platform_lparam_y(lparam)}))
        click(window, e, lparam);
      return 0;
    case platform_wm_mousemove:
      if (e->thumb_held) drag_thumb(window, e, platform_lparam_y(lparam));
      return 0;
    case platform_wm_lbuttonup:
      e->thumb_held = false;
      return 0;
    case platform_wm_mousewheel:
      wheel(window, e, wparam);
      return 0;
    case platform_wm_setfocus:
    case platform_wm_killfocus:
      e->focused = message == platform_wm_setfocus;
      restart_blink(window, e);
      ui_control_notify(window, e->focused ? platform_en_setfocus : platform_en_killfocus);
      return 0;
    case platform_wm_timer:
      if (wparam != platform_edit_caret_timer || !caret_wanted(e)) return 0;
      e->caret_shown = !e->caret_shown;
      platform_window_post_delayed(window, platform_wm_timer, platform_edit_caret_timer, 0,
                                   platform_edit_blink_ms, platform_edit_caret_timer);
      platform_window_redraw(window);
      return 0;
    case platform_wm_settext:
      // The caret, and with it the view, at the end: a log set anew shows its newest lines.
      e->text = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
      e->caret = e->anchor = e->text.size();
      e->scroll = 0;
      changed(window, e, false);
      return 1;
    case platform_wm_gettextlength:
      return intptr_t(e->text.size());
    case platform_wm_gettext: {
      if (wparam == 0 || lparam == 0) return 0;
      size_t count = std::min<size_t>(wparam - 1, e->text.size());
      auto* out = reinterpret_cast<char*>(lparam);
      e->text.copy(out, count);
      out[count] = '\0';
      return intptr_t(count);
    }
    case platform_em_getsel:
      return intptr_t(selection_start(e) | (selection_end(e) << 16));
    case platform_em_setsel: {
      const auto start = static_cast<intptr_t>(wparam);
      if (start >= 0) {
        e->anchor = std::min<size_t>(size_t(start), e->text.size());
        e->caret = lparam < 0 ? e->text.size() : std::min<size_t>(size_t(lparam), e->text.size());
      } else {
        e->anchor = e->caret;  // -1: no selection, the caret stays
      }
      keep_caret_visible(window, e);
      platform_window_redraw(window);
      return 0;
    }
    case platform_em_getrect:
      if (lparam != 0) *reinterpret_cast<platform_rect*>(lparam) = format_of(window, e);
      return 0;
    case platform_em_setrect:
      e->own_rectangle = lparam != 0;
      if (lparam != 0) e->format = *reinterpret_cast<const platform_rect*>(lparam);
      changed(window, e, false);
      return 0;
    case platform_em_setlimittext:
      e->limit = wparam == 0 ? platform_edit_default_limit
                             : int32_t(std::min<uintptr_t>(wparam, 0x7FFFFFFE));
      return 0;
    case platform_em_getlimittext:
      return e->limit;
    case platform_em_setreadonly:
      e->read_only = wparam != 0;
      restart_blink(window, e);
      return 1;
    case platform_em_inserttext:
      if (lparam != 0) insert(window, e, size_t(wparam), *reinterpret_cast<const std::string*>(lparam));
      return 0;
    case platform_em_getfirstvisibleline:
      return first_visible(e);
    case platform_em_getlinecount:
      return intptr_t(lines_of(window, e).size());
    case platform_wm_enable:
      platform_window_redraw(window);
      return 0;
    default:
      break;
  }
  return ui_control_default(window, message, wparam, lparam);
}

}  // namespace

const platform_window_class ui_edit_class{"edit", edit_procedure, 0};
