// client/ui/image_control.h: rows of image buttons drawn in a window's corners. Each button
// is a picture strip of four state images side by side (disabled, normal, hot, pressed),
// placed from two of the window's edges, hit-tested against the mouse and drawn with per-pixel
// alpha. A control tracks its hot and pressed button and sets the shared tooltip from the
// string table; its window's procedure owns the mouse events and acts on the ids returned.
// Threads: the thread of the control's window.
// Ownership: the derived controls own the pictures they load (release_bitmaps frees them);
// bitmaps given to add_item stay their giver's. The tooltip record is its window's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct platform_bitmap;
struct platform_dc;
struct platform_window;

constexpr int32_t image_control_tooltip_capacity = 81;  // 80 characters and the end

// The window's one tooltip, shared by its controls: the text of the hot button and whether it
// shows. `changed` (may be null) is called after every activation and deactivation; the
// window wires it to its tooltip window.
struct image_control_tooltip {
  char text[image_control_tooltip_capacity];
  bool active;
  void (*changed)(void* context, const image_control_tooltip* tooltip);
  void* context;
};

enum image_item_state : int32_t {
  image_item_disabled = 0,
  image_item_normal = 1,
  image_item_hot = 2,
  image_item_pressed = 3,
};

struct ImageControlItem {
  int32_t id;             // returned when the button is clicked
  int32_t x, y;           // from the control's anchor edges
  int32_t width, height;  // of one state image
  int32_t state;          // image_item_state: the strip's column
  platform_bitmap* bitmap;
  uint32_t tooltip;  // string table id
};

class ImageControl {
 public:
  ImageControl(bool from_left, bool from_top);
  ImageControl(bool from_left, bool from_top, int32_t x_margin, int32_t y_offset,
               int32_t layout_cursor, int32_t largest_height, int32_t spacing);

  // Binds the control to its window (whose client size places the buttons).
  void setup(platform_window* window, int32_t x_margin, int32_t y_offset, int32_t spacing);
  void set_tooltip(image_control_tooltip* tooltip);
  // Appends a button of a quarter of the strip's width, state normal.
  void add_item(int32_t id, platform_bitmap* bitmap, uint32_t tooltip_id);

  // The id of the first button holding the window point, or -1.
  int32_t hit_test(int32_t x, int32_t y) const;
  // Moves the hot state to the button under the point; true when the control must be redrawn.
  bool hover(int32_t x, int32_t y);
  // The hot button, pressed unless disabled; null when none is hot.
  const ImageControlItem* press();
  // The id of the hot button when it was pressed (it is hot again), else -1.
  int32_t release();
  // The mouse left the window: the hot button returns to normal; true when there was one.
  bool leave();
  // Blends every button's state image over `dc`, through `memory_dc` (whose selection it
  // restores).
  void draw(platform_dc* dc, platform_dc* memory_dc) const;
  // The plain control owns no bitmaps.
  void release_bitmaps() {}

  int32_t largest_height() const { return largest_height_; }
  // A button's top-left corner in window coordinates.
  void item_origin(const ImageControlItem& item, int32_t* left, int32_t* top) const;
  const std::vector<ImageControlItem>& items() const { return items_; }
  ImageControlItem& item(int32_t index) { return items_[size_t(index)]; }
  int32_t hot_index() const { return hot_; }

 protected:
  // Puts a new picture and tooltip into button `index`; a hot button's tooltip follows.
  void replace_image(int32_t index, platform_bitmap* bitmap, uint32_t tooltip_id);
  // The buttons keep their places but lose their pictures (the owner freed them).
  void forget_bitmaps() {
    for (ImageControlItem& item : items_) item.bitmap = nullptr;
  }
  // Starts the row again: no buttons, none hot, the cursor and largest height at 0.
  void reset_layout() {
    items_.clear();
    hot_ = -1;
    layout_cursor_ = 0;
    largest_height_ = 0;
  }

 private:
  int32_t hit_index(int32_t x, int32_t y) const;
  void show_tooltip(const ImageControlItem& item);
  void hide_tooltip();

  std::vector<ImageControlItem> items_;
  int32_t hot_ = -1;  // index into items_
  bool from_left_, from_top_;
  int32_t x_margin_ = 0, y_offset_ = 0, layout_cursor_ = 0, largest_height_ = 0, spacing_ = 0;
  platform_window* window_ = nullptr;
  image_control_tooltip* tooltip_ = nullptr;
};

// Close (0) and minimise (1), right to left from the top-right corner, 1 pixel apart.
class TopRightImageControl : public ImageControl {
 public:
  TopRightImageControl() : ImageControl(false, true) {}
  void setup(platform_window* window, int32_t x_margin, int32_t y_offset);
  void release_bitmaps();

 private:
  platform_bitmap* bitmaps_[2] = {};
};

// The call's buttons from the bottom-left corner, 4 pixels apart: full screen (0), next layout
// (1), next participant (2), send desktop (3), video mute (4), audio mute (5).
class BottomLeftImageControl : public ImageControl {
 public:
  BottomLeftImageControl() : ImageControl(true, false) {}
  void setup(platform_window* window, int32_t x_margin, int32_t y_offset);
  void set_audio_mute_image(bool audio_muted);
  void set_video_mute_image(bool video_muted);
  void release_bitmaps();

 private:
  // The six buttons' pictures, then the muted video and audio ones.
  platform_bitmap* bitmaps_[8] = {};
};
