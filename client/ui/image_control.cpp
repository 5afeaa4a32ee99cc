// Image buttons: placement from the anchor edges, hit testing, the hot and pressed states and
// the shared tooltip.
#include "client/ui/image_control.h"

#include <algorithm>
#include <iterator>

#include "client/base/klav_resources.h"
#include "platform/gfx.h"
#include "platform/window.h"

// Lays a row of buttons out from two window edges, turns mouse positions into button ids and
// paints each button from its picture strip. add_item fixes a button's distance from the edges
// when it is added, while item_origin reads the client size on every call, so hit testing and
// drawing follow a resized window. The mouse path is hover, press, release or leave, all sharing
// one hot index; press and release act on the button that hover last found. The two derived groups
// load their pictures from fixed tables, and their setup has to run before the row has any
// buttons.
ImageControl::ImageControl(bool from_left, bool from_top)
    : from_left_(from_left), from_top_(from_top) {}

// Seeds the layout directly. A later base setup overwrites the margins and spacing but keeps the
// cursor and largest height; reset_layout zeroes those two.
ImageControl::ImageControl(bool from_left, bool from_top, int32_t x_margin, int32_t y_offset,
                           int32_t layout_cursor, int32_t largest_height, int32_t spacing)
    : from_left_(from_left),
      from_top_(from_top),
      x_margin_(x_margin),
      y_offset_(y_offset),
      layout_cursor_(layout_cursor),
      largest_height_(largest_height),
      spacing_(spacing) {}

// Buttons already added keep the margins and spacing they were added with, so this comes before
// add_item.
void ImageControl::setup(platform_window* window, int32_t x_margin, int32_t y_offset,
                         int32_t spacing) {
  window_ = window;
  x_margin_ = x_margin;
  y_offset_ = y_offset;
  spacing_ = spacing;
}

void ImageControl::set_tooltip(image_control_tooltip* tooltip) {
  tooltip_ = tooltip;
}

// May reallocate the vector, so an item pointer from press or a reference from item() must not be
// kept across it.
void ImageControl::add_item(int32_t id, platform_bitmap* bitmap, uint32_t tooltip_id) {
  // A picture that did not load gives a button of no size: never hit, never drawn.
  const int32_t width = bitmap != nullptr ? platform_gfx_bitmap_width(bitmap) / 4 : 0;
  const int32_t height = bitmap != nullptr ? platform_gfx_bitmap_height(bitmap) : 0;
  ImageControlItem item{};
  item.id = id;
  // On a right-anchored row x is the distance from the right edge to the button's left side, hence
  // the added width. With margin 0, spacing 1 and 20-pixel buttons the first gets 21 and the
  // second 1 + 21 + 20 = 42, leaving one pixel between them.
  item.x = x_margin_ + spacing_ + layout_cursor_ + (from_left_ ? 0 : width);
  item.y = y_offset_ + (from_top_ ? 0 : height);
  item.width = width;
  item.height = height;
  item.state = image_item_normal;
  item.bitmap = bitmap;
  item.tooltip = tooltip_id;
  layout_cursor_ += spacing_ + width;
  largest_height_ = std::max(largest_height_, height);
  items_.push_back(item);
}

void ImageControl::item_origin(const ImageControlItem& item, int32_t* left, int32_t* top) const {
  const platform_rect client =
      window_ != nullptr ? platform_window_client_rectangle(window_) : platform_rect{0, 0, 0, 0};
  *left = from_left_ ? item.x : client.right - item.x;
  *top = from_top_ ? item.y : client.bottom - item.y;
}

int32_t ImageControl::hit_index(int32_t x, int32_t y) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    int32_t left = 0, top = 0;
    item_origin(items_[i], &left, &top);
    // The far edges are exclusive: a button at 10 of width 30 takes 10 to 39, and a width of 0
    // takes nothing. Disabled buttons are hit too.
    if (x >= left && x < left + items_[i].width && y >= top && y < top + items_[i].height)
      return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t ImageControl::hit_test(int32_t x, int32_t y) const {
  const int32_t index = hit_index(x, y);
  return index >= 0 ? items_[size_t(index)].id : -1;
}

// The text is loaded before the callback runs, so the callback reads the new button's string.
void ImageControl::show_tooltip(const ImageControlItem& item) {
  if (tooltip_ == nullptr) return;
  (void)klav_load_string(item.tooltip, tooltip_->text, image_control_tooltip_capacity);
  tooltip_->active = true;
  if (tooltip_->changed != nullptr) tooltip_->changed(tooltip_->context, tooltip_);
}

void ImageControl::hide_tooltip() {
  if (tooltip_ == nullptr) return;
  tooltip_->active = false;
  if (tooltip_->changed != nullptr) tooltip_->changed(tooltip_->context, tooltip_);
}

// Staying on the same button leaves a pressed state alone, whereas moving off resets it to normal,
// so a press dragged away yields no click. A disabled button becomes hot and shows its tooltip but
// keeps its disabled state.
bool ImageControl::hover(int32_t x, int32_t y) {
  const int32_t index = hit_index(x, y);
  if (index == hot_) return false;  // the same button, or still none
  if (hot_ >= 0) {
    hide_tooltip();
    ImageControlItem& old = items_[size_t(hot_)];
    if (old.state != image_item_disabled) old.state = image_item_normal;
  }
  hot_ = index;
  if (index < 0) return true;
  ImageControlItem& item = items_[size_t(index)];
  if (item.state == image_item_normal) item.state = image_item_hot;
  show_tooltip(item);
  return true;
}

// A disabled hot button is returned as well, so the caller must look at its state.
const ImageControlItem* ImageControl::press() {
  if (hot_ < 0) return nullptr;
  ImageControlItem& item = items_[size_t(hot_)];
  if (item.state != image_item_disabled) item.state = image_item_pressed;
  return &item;
}

int32_t ImageControl::release() {
  if (hot_ < 0 || items_[size_t(hot_)].state != image_item_pressed) return -1;
  ImageControlItem& item = items_[size_t(hot_)];
  item.state = image_item_hot;
  return item.id;
}

bool ImageControl::leave() {
  if (hot_ < 0) return false;
  ImageControlItem& item = items_[size_t(hot_)];
  if (item.state != image_item_disabled) item.state = image_item_normal;
  hot_ = -1;
  // The window's one tooltip would otherwise show the text of a button no longer under the
  // mouse when the mouse comes back over the frame.
  hide_tooltip();
  return true;
}

void ImageControl::draw(platform_dc* dc, platform_dc* memory_dc) const {
  for (const ImageControlItem& item : items_) {
    if (item.bitmap == nullptr || item.width <= 0) continue;
    int32_t left = 0, top = 0;
    item_origin(item, &left, &top);
    platform_bitmap* previous = platform_gfx_select_bitmap(memory_dc, item.bitmap);
    // The state is the column number: a pressed button (3) 30 pixels wide is copied from 90 to 120
    // in the strip.
    const int32_t column = item.state * item.width;
    (void)platform_gfx_alpha_blend(dc, {left, top, left + item.width, top + item.height}, memory_dc,
                                   {column, 0, column + item.width, item.height},
                                   {255, platform_alpha_format::per_pixel});
    (void)platform_gfx_select_bitmap(memory_dc, previous);
  }
}

// Position, size and state stay as they were, so the new strip needs the same dimensions as the
// one given to add_item.
void ImageControl::replace_image(int32_t index, platform_bitmap* bitmap, uint32_t tooltip_id) {
  if (index < 0 || size_t(index) >= items_.size()) return;
  ImageControlItem& item = items_[size_t(index)];
  item.bitmap = bitmap;
  item.tooltip = tooltip_id;
  // The button under the mouse changes its meaning: its tooltip says the new one at once.
  if (hot_ == index) show_tooltip(item);
}

// --- The main window's groups ---

namespace {

struct button_row {
  uint32_t picture;
  uint32_t tooltip;
};

// A row's index is also the button's id and its slot in bitmaps_, so reordering rows changes the
// ids the window receives.
constexpr button_row kTopRightButtons[] = {
    {klav_picture_close, klav_string_close},
    {klav_picture_minimise, klav_string_minimise},
};

constexpr button_row kBottomLeftButtons[] = {
    {klav_picture_full_screen, klav_string_full_screen},
    {klav_picture_next_layout, klav_string_next_layout},
    {klav_picture_next_participant, klav_string_next_participant},
    {klav_picture_send_desktop, klav_string_send_desktop},
    {klav_picture_video, klav_string_mute_video},
    {klav_picture_audio, klav_string_mute_audio},
};
// These index the table above, the items and bitmaps_ alike, and must move with the rows.
constexpr int32_t kVideoButton = 4, kAudioButton = 5;
// The slots after the six button pictures; another row would shift both.
constexpr int32_t kVideoMutedBitmap = 6, kAudioMutedBitmap = 7;

// Nulling each slot keeps a repeated release from destroying the same bitmap twice.
void release_all(platform_bitmap** bitmaps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    platform_gfx_bitmap_destroy(bitmaps[i]);
    bitmaps[i] = nullptr;
  }
}

}  // namespace

void TopRightImageControl::setup(platform_window* window, int32_t x_margin, int32_t y_offset) {
  // A second setup starts over rather than adding a second row over the first.
  release_bitmaps();
  ImageControl::setup(window, x_margin, y_offset, 1);
  reset_layout();
  for (size_t i = 0; i < std::size(kTopRightButtons); ++i) {
    bitmaps_[i] = load_png_bitmap(kTopRightButtons[i].picture);
    add_item(static_cast<int32_t>(i), bitmaps_[i], kTopRightButtons[i].tooltip);
  }
}

void TopRightImageControl::release_bitmaps() {
  // The items drop their pointers before the bitmaps go, so a later draw skips them.
  forget_bitmaps();
  release_all(bitmaps_, std::size(bitmaps_));
}

void BottomLeftImageControl::setup(platform_window* window, int32_t x_margin, int32_t y_offset) {
  release_bitmaps();
  ImageControl::setup(window, x_margin, y_offset, 4);
  reset_layout();
  for (size_t i = 0; i < std::size(kBottomLeftButtons); ++i) {
    bitmaps_[i] = load_png_bitmap(kBottomLeftButtons[i].picture);
    add_item(static_cast<int32_t>(i), bitmaps_[i], kBottomLeftButtons[i].tooltip);
  }
  // Loaded up front without an item of their own, so switching mute only swaps pointers.
  bitmaps_[kVideoMutedBitmap] = load_png_bitmap(klav_picture_video_muted);
  bitmaps_[kAudioMutedBitmap] = load_png_bitmap(klav_picture_audio_muted);
}

// The tooltip names what a click would do: while muted it offers unmute. Before setup there is no
// such item and replace_image returns at once.
void BottomLeftImageControl::set_audio_mute_image(bool audio_muted) {
  replace_image(kAudioButton, bitmaps_[audio_muted ? kAudioMutedBitmap : kAudioButton],
                audio_muted ? klav_string_unmute_audio : klav_string_mute_audio);
}

void BottomLeftImageControl::set_video_mute_image(bool video_muted) {
  replace_image(kVideoButton, bitmaps_[video_muted ? kVideoMutedBitmap : kVideoButton],
                video_muted ? klav_string_unmute_video : klav_string_mute_video);
}

void BottomLeftImageControl::release_bitmaps() {
  forget_bitmaps();
  release_all(bitmaps_, std::size(bitmaps_));
}
