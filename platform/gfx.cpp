// Drawing on device contexts in software: every operation walks the spans of its target
// rectangle that lie on the surface and inside the DC's clip region.
#include "platform/gfx.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/gfx_internal.h"
#include "platform/window_internal.h"

// The fields stay private to gfx.cpp; the PNG decoder reaches the rows through
// platform_gfx_bitmap_pixels. `pixels` holds exactly width x height entries from creation on and
// is not resized, so pointers into it last as long as the bitmap.
struct platform_bitmap {
  int32_t width, height;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, rows top-down, `width` apart
};

namespace {

// More than any window or picture of ours, little enough that a hostile header cannot make
// us ask for gigabytes.
constexpr int64_t bitmap_pixels_max = int64_t{1} << 25;

// A reversed rectangle counts as empty too, because intersect returns one when its inputs do not
// meet.
bool empty(platform_rect r) {
  return r.right <= r.left || r.bottom <= r.top;
}
// Disjoint inputs give a reversed result: {0, 0, 4, 4} with {6, 0, 9, 4} gives {6, 0, 4, 4}. Test
// it with empty before using its width or height.
platform_rect intersect(platform_rect a, platform_rect b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

// What a DC draws on. A window canvas keeps the top byte 0 (`colour_mask`).
struct surface_view {
  // Null means that there is nothing to draw on, as for a memory DC without a bitmap.
  uint32_t* pixels = nullptr;
  int32_t stride = 0, width = 0, height = 0;
  uint32_t colour_mask = 0xFFFFFFFFu;
  platform_window* window = nullptr;
};

// The view borrows pointers and sizes as they are now, so each operation takes a fresh one instead
// of keeping it across calls.
surface_view view_of(const platform_dc* dc) {
  surface_view view;
  if (dc->window != nullptr) {
    platform_window* window = dc->window;
    view.pixels = platform_window_pixels(window, &view.stride);
    view.width = window->width;
    view.height = window->height;
    view.colour_mask = 0x00FFFFFFu;
    view.window = window;
  } else if (dc->bitmap != nullptr) {
    view.pixels = dc->bitmap->pixels.data();
    view.stride = dc->bitmap->width;
    view.width = dc->bitmap->width;
    view.height = dc->bitmap->height;
  }
  return view;
}

// The row offset is computed as ptrdiff_t, so that y times stride is not a 32-bit product.
uint32_t* row_of(const surface_view& view, int32_t y) {
  return view.pixels + ptrdiff_t(y) * view.stride;
}

// Calls `draw(y, left, right)` for every span of `rectangle` on the surface and in the clip,
// then marks a window's drawn part dirty.
template <typename Draw>
void for_each_span(const platform_dc* dc, const surface_view& view, platform_rect rectangle,
                   Draw draw) {
  // Cutting to the surface here is what lets every `draw` index its row without checks of its own.
  rectangle = intersect(rectangle, {0, 0, view.width, view.height});
  if (empty(rectangle) || view.pixels == nullptr) return;
  for (int32_t y = rectangle.top; y < rectangle.bottom; ++y) {
    if (dc->clip == nullptr) {
      draw(y, rectangle.left, rectangle.right);
      continue;
    }
    const gfx_row* row = gfx_region_row(dc->clip.get(), y);
    // A null row lies above or below the clip region, so nothing of it may be drawn.
    if (row == nullptr) continue;
    for (const gfx_span& span : *row) {
      int32_t left = std::max(span.left, rectangle.left);
      int32_t right = std::min(span.right, rectangle.right);
      // A clip span beside the rectangle gives left >= right: span {0, 5} against columns 7 to 9
      // gives 7 and 5, and is skipped.
      if (left < right) draw(y, left, right);
    }
  }
  // Marks the whole rectangle within the surface, including pixels the clip held back: the dirty
  // area may be larger than what was drawn, but not smaller.
  if (view.window != nullptr) platform_window_invalidate(view.window, rectangle);
}

// Passes each span on as a rectangle one row high, so surface limits, clip and dirty marking apply
// as for any other drawing. `row` must not be changed meanwhile.
void fill_row_spans(platform_dc* dc, const surface_view& view, int32_t y, const gfx_row& row,
                    uint32_t colour) {
  for (const gfx_span& span : row)
    for_each_span(dc, view, {span.left, y, span.right, y + 1},
                  [&](int32_t yy, int32_t left, int32_t right) {
                    uint32_t* line = row_of(view, yy);
                    std::fill(line + left, line + right, colour);
                  });
}

// One rounding for the whole blend: s x c / 255 + d x (255 x 255 - a x c) / (255 x 255)
// for a per-pixel alpha a, with a x c replaced by 255 x c for a constant alone. Rounding the
// scaled source first and then the destination's share would let the errors add past 1.
uint32_t blend_pixel(uint32_t source, uint32_t destination, platform_blend blend) {
  // The common denominator of both shares. With a constant of 128 alone, s = 200 and d = 100, the
  // weight is 32640 and the sum 200 x 32640 + 100 x 32385 + 32512 = 9799012, which divided by
  // 65025 gives 150.
  constexpr uint32_t full = 255 * 255;
  const uint32_t constant = blend.constant_alpha;
  // The source's own alpha enters only here, in what the destination loses. The source channels
  // are already multiplied by it, and doing so again would darken them.
  const uint32_t weight =
      blend.format == platform_alpha_format::per_pixel ? (source >> 24) * constant : 255 * constant;
  uint32_t out = 0;
  // The alpha byte at shift 24 is blended by the same formula as the colours.
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t s = (source >> shift) & 255, d = (destination >> shift) & 255;
    // The sum is at most 2 x 255 x 255 x 255 + 32512, about 33 million, so 32 bits are enough.
    // Adding half of `full` rounds to nearest.
    const uint32_t value = (s * constant * 255 + d * (full - weight) + full / 2) / full;
    // A per-pixel source channel greater than its alpha can push the sum past 255; without the
    // limit it would carry into the next channel.
    out |= std::min<uint32_t>(255, value) << shift;
  }
  return out;
}

// Atomic because one thread may install an engine while another draws. Readers load it once into a
// local, so that the null check and the call see the same engine.
std::atomic<const platform_text_engine*> text_engine{nullptr};

// The window renderer the widened seam installs: the engine's drawing on the window canvas.
void engine_window_text(platform_window* window, int32_t x, int32_t y, uint32_t colour,
                        const char* text) {
  const platform_text_engine* engine = text_engine.load();
  // Removing an engine clears the pointer before the renderer is uninstalled, so this callback can
  // still be called with none.
  if (engine == nullptr) return;
  int32_t stride = 0;
  uint32_t* pixels = platform_window_pixels(window, &stride);
  // The engine's draw runs first, as an argument, and the rectangle it returns is the part marked
  // dirty.
  platform_window_invalidate(
      window, engine->draw(pixels, stride, window->width, window->height, x, y, colour, text));
}

}  // namespace

// --- Bitmaps ---

platform_bitmap* platform_gfx_bitmap_create(int32_t width, int32_t height) {
  // The side limit alone would admit 16384 x 16384, which is 2^28 pixels; the 64-bit product is
  // checked as well. 16384 x 2048 is exactly 2^25 and passes.
  if (width <= 0 || height <= 0 || width > platform_bitmap_side_max ||
      height > platform_bitmap_side_max || int64_t{width} * height > bitmap_pixels_max)
    return nullptr;
  auto* bitmap = new (std::nothrow) platform_bitmap{width, height, {}};
  if (bitmap == nullptr) return nullptr;
  // The nothrow new covers only the record. The vector's own allocation throws, and that is turned
  // into the same null result here.
  try {
    bitmap->pixels.assign(size_t(width) * size_t(height), 0);
  } catch (const std::bad_alloc&) {
    delete bitmap;
    return nullptr;
  }
  return bitmap;
}

// A DC keeps only a pointer to its bitmap, so select another one or null into it first; otherwise
// its next drawing would use freed memory.
void platform_gfx_bitmap_destroy(platform_bitmap* bitmap) {
  delete bitmap;
}
int32_t platform_gfx_bitmap_width(const platform_bitmap* bitmap) {
  return bitmap->width;
}
int32_t platform_gfx_bitmap_height(const platform_bitmap* bitmap) {
  return bitmap->height;
}
uint32_t* platform_gfx_bitmap_pixels(platform_bitmap* bitmap, int32_t* stride_pixels) {
  *stride_pixels = bitmap->width;
  return bitmap->pixels.data();
}

// --- Device contexts ---

platform_dc* platform_gfx_memory_dc() {
  return new platform_dc{nullptr};
}

platform_bitmap* platform_gfx_select_bitmap(platform_dc* dc, platform_bitmap* bitmap) {
  // Null also stands for "no bitmap before", so the result alone does not tell a refused window DC
  // from an empty memory DC.
  if (dc->window != nullptr) return nullptr;
  platform_bitmap* previous = dc->bitmap;
  dc->bitmap = bitmap;
  return previous;
}

void platform_gfx_select_clip(platform_dc* dc, const platform_region* region) {
  // The DC holds its own copy, so the caller may change or destroy `region` afterwards without
  // moving the clip.
  dc->clip.reset(region != nullptr ? platform_gfx_region_copy(region) : nullptr);
}

platform_point platform_gfx_dc_size(const platform_dc* dc) {
  surface_view view = view_of(dc);
  return {view.width, view.height};
}

// --- Drawing ---

void platform_gfx_fill_rectangle(platform_dc* dc, platform_rect rectangle, platform_brush brush) {
  surface_view view = view_of(dc);
  // The top byte is cleared for bitmaps as well as windows, so filled bitmap pixels have alpha 0,
  // which matters if the bitmap is later the source of a per_pixel blend.
  const uint32_t colour = brush.colour & 0x00FFFFFFu;
  for_each_span(dc, view, rectangle, [&](int32_t y, int32_t left, int32_t right) {
    uint32_t* line = row_of(view, y);
    std::fill(line + left, line + right, colour);
  });
}

void platform_gfx_fill_region(platform_dc* dc, const platform_region* region,
                              platform_brush brush) {
  surface_view view = view_of(dc);
  for (size_t i = 0; i < region->rows.size(); ++i)
    fill_row_spans(dc, view, region->top + static_cast<int32_t>(i), region->rows[i],
                   brush.colour & 0x00FFFFFFu);
}

void platform_gfx_frame_region(platform_dc* dc, const platform_region* region,
                               platform_brush brush) {
  surface_view view = view_of(dc);
  // Stands in for the missing neighbour of the first and last rows, so that those rows belong to
  // the outline in full.
  const gfx_row none;
  for (size_t i = 0; i < region->rows.size(); ++i) {
    const int32_t y = region->top + static_cast<int32_t>(i);
    const gfx_row& row = region->rows[i];
    const gfx_row* above = gfx_region_row(region, y - 1);
    const gfx_row* below = gfx_region_row(region, y + 1);
    // Pixels whose upper or lower neighbour is outside, then each span's two ends (spans
    // never touch, so the pixel beside an end is outside).
    gfx_row open_above, open_below, outline;
    gfx_row_combine(row, above ? *above : none, platform_region_combine::difference, &open_above);
    gfx_row_combine(row, below ? *below : none, platform_region_combine::difference, &open_below);
    gfx_row_combine(open_above, open_below, platform_region_combine::unite, &outline);
    // For a rectangle with columns 2 to 6 (right exclusive), a middle row has nothing open above
    // or below, and only the ends {2, 3} and {5, 6} are drawn.
    gfx_row ends;
    for (const gfx_span& span : row) {
      ends.push_back({span.left, span.left + 1});
      // A span one pixel wide has a single end; pushing it twice would break the rule that spans
      // are disjoint.
      if (span.right - 1 > span.left) ends.push_back({span.right - 1, span.right});
    }
    // `outline` may be input and output at once, because gfx_row_combine builds its result apart
    // and swaps it in last.
    gfx_row_combine(outline, ends, platform_region_combine::unite, &outline);
    fill_row_spans(dc, view, y, outline, brush.colour & 0x00FFFFFFu);
  }
}

void platform_gfx_bit_blit(platform_dc* destination, int32_t x, int32_t y, int32_t width,
                           int32_t height, const platform_dc* source, int32_t source_x,
                           int32_t source_y) {
  surface_view to = view_of(destination);
  surface_view from = view_of(source);
  if (from.pixels == nullptr || width <= 0 || height <= 0) return;
  // The part of the target whose source lies on the source surface.
  platform_rect target = intersect(
      {x, y, x + width, y + height},
      {x - source_x, y - source_y, x - source_x + from.width, y - source_y + from.height});
  if (empty(target)) return;
  // A blit within one surface reads a copy, so that overlapping rows are not read changed.
  std::vector<uint32_t> copy;
  // Equal pixel pointers mean one surface, even when reached through two different DCs.
  if (from.pixels == to.pixels) {
    // The whole surface is copied, stride included, so the view's stride and source coordinates
    // stay valid once its pointer is switched.
    copy.assign(from.pixels, from.pixels + ptrdiff_t(from.height) * from.stride);
    from.pixels = copy.data();
  }
  for_each_span(destination, to, target, [&](int32_t yy, int32_t left, int32_t right) {
    // `in` points at the source of column `left`, not of column x. With x = 10, source_x = 3 and a
    // span starting at 12, it starts at source column 5.
    const uint32_t* in = row_of(from, yy - y + source_y) + (left - x + source_x);
    uint32_t* out = row_of(to, yy);
    // The mask clears the top byte on a window canvas; between bitmaps all 32 bits, alpha
    // included, are copied.
    for (int32_t xx = left; xx < right; ++xx) out[xx] = in[xx - left] & to.colour_mask;
  });
}

bool platform_gfx_alpha_blend(platform_dc* destination, platform_rect target,
                              const platform_dc* source, platform_rect source_rectangle,
                              platform_blend blend) {
  surface_view to = view_of(destination);
  surface_view from = view_of(source);
  if (empty(target) || empty(source_rectangle) || from.pixels == nullptr) return false;
  // Unlike the target, which is cut to its surface, the source must fit whole: trimming it would
  // change the stretch.
  if (source_rectangle.left < 0 || source_rectangle.top < 0 ||
      source_rectangle.right > from.width || source_rectangle.bottom > from.height)
    return false;
  // Kept in 64 bits because the scaling below multiplies an offset in the target by a size in the
  // source.
  const int64_t target_width = target.right - target.left;
  const int64_t target_height = target.bottom - target.top;
  const int64_t source_width = source_rectangle.right - source_rectangle.left;
  const int64_t source_height = source_rectangle.bottom - source_rectangle.top;
  for_each_span(destination, to, target, [&](int32_t y, int32_t left, int32_t right) {
    // The source pixel under each target pixel's centre.
    const int64_t v = (2 * int64_t{y - target.top} + 1) * source_height / (2 * target_height);
    // Stretching 2 source rows over 4 target rows gives v = 2/8, 6/8, 10/8, 14/8, that is 0, 0, 1,
    // 1. As 2 x offset + 1 stays below 2 x target_height, v stays below source_height.
    const uint32_t* in = row_of(from, source_rectangle.top + static_cast<int32_t>(v));
    uint32_t* out = row_of(to, y);
    for (int32_t x = left; x < right; ++x) {
      // Measured from target.left and not from the span's start, so that clipping does not shift
      // the picture.
      const int64_t u = (2 * int64_t{x - target.left} + 1) * source_width / (2 * target_width);
      out[x] = blend_pixel(in[source_rectangle.left + u], out[x], blend) & to.colour_mask;
    }
  });
  return true;
}

// --- Text ---

void platform_window_set_text_renderer(const platform_text_engine* engine) {
  // Stored before the renderer is installed, so that its first call already finds the engine.
  text_engine.store(engine);
  // Not a recursion: the argument is a function pointer, which selects the overload that takes a
  // window renderer.
  platform_window_set_text_renderer(engine != nullptr ? engine_window_text : nullptr);
}

const platform_text_engine* platform_window_text_engine() {
  return text_engine.load();
}

void platform_gfx_text(platform_dc* dc, int32_t x, int32_t y, uint32_t colour, const char* text) {
  if (dc->window != nullptr) {
    platform_dc_text(dc, x, y, colour, text);
    return;
  }
  const platform_text_engine* engine = text_engine.load();
  // The engine can draw into a bitmap only, so a memory DC without one draws no text.
  if (engine == nullptr || dc->bitmap == nullptr || text == nullptr) return;
  platform_bitmap* bitmap = dc->bitmap;
  (void)engine->draw(bitmap->pixels.data(), bitmap->width, bitmap->width, bitmap->height, x, y,
                     colour & 0x00FFFFFFu, text);
}

void platform_gfx_draw_text(platform_dc* dc, platform_rect rectangle, uint32_t colour,
                            const char* text, uint32_t placement) {
  platform_point size{0, 0};
  // Without a measurement the size counts as 0 x 0, and the placement still gives a defined point.
  if (text == nullptr || !platform_gfx_text_extent(text, &size)) size = {0, 0};
  int32_t x = rectangle.left, y = rectangle.top;
  const int32_t width = rectangle.right - rectangle.left;
  // For a width of 100 and text 30 wide, x moves by 35. Text 130 wide moves by -15 and sticks out
  // equally on both sides.
  if (placement & platform_text_center) x += (width - size.x) / 2;
  // Assigns instead of adding, so right wins when both bits are set.
  if (placement & platform_text_right) x = rectangle.right - size.x;
  if (placement & platform_text_vertical_center)
    y += (rectangle.bottom - rectangle.top - size.y) / 2;
  platform_gfx_text(dc, x, y, colour, text);
}

bool platform_gfx_text_extent(const char* text, platform_point* size) {
  const platform_text_engine* engine = text_engine.load();
  if (engine == nullptr || text == nullptr) return false;
  *size = engine->extent(text);
  return true;
}

bool platform_gfx_text_metrics(platform_text_metrics* metrics) {
  const platform_text_engine* engine = text_engine.load();
  if (engine == nullptr) return false;
  *metrics = engine->metrics();
  return true;
}

// --- Arithmetic ---

int32_t platform_gfx_mul_div(int32_t number, int32_t numerator, int32_t denominator) {
  if (denominator == 0) return -1;
  const int64_t product = int64_t{number} * numerator;
  // Division truncates towards zero, so the remainder decides whether to go one step further out.
  int64_t quotient = product / denominator;
  // 7 x 1 / 2 gives 3 remainder 1, and twice 1 reaches 2, so the result is 4. For -1 x 1 / 2 the
  // quotient is 0 and has no sign, so the step's direction comes from the product and the
  // denominator: -1.
  const int64_t remainder = product % denominator;
  // Half away from zero: the remainder carries the product's sign.
  if (2 * (remainder < 0 ? -remainder : remainder) >=
      (denominator < 0 ? -int64_t{denominator} : int64_t{denominator}))
    quotient += (product < 0) == (denominator < 0) ? 1 : -1;
  // -1 is also a possible true result, so callers cannot take it alone as proof of failure.
  if (quotient > INT32_MAX || quotient < INT32_MIN) return -1;
  return static_cast<int32_t>(quotient);
}
