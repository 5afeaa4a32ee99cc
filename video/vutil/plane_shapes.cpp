// Rounded-corner and half-disc masks, their clipped painters and the constant-alpha bar.
// Each painter builds one colour line and a mask in a block of the picture code's internal
// pool and blits the colour line through the mask.
#include <algorithm>
#include <cstring>

#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/plane_draw.h"

namespace {

// A block of the internal pool, taken under its lock and given back (and the lock released)
// when the painter is done.
class mask_block {
 public:
  // The lock is taken before the allocation and held until the destructor, so it covers the
  // painter's whole mask building and blit. A failed allocation leaves data() null, which each
  // painter tests before drawing.
  explicit mask_block(size_t bytes) : table_(media_allocator()) {
    table_->int_lock(1);
    block_ = static_cast<uint8_t*>(table_->int_alloc(bytes));
  }
  ~mask_block() {
    // Runs on the failure path too: the lock is released even when there is no block to give back.
    if (block_) table_->int_free(block_);
    table_->int_lock(0);
  }
  mask_block(const mask_block&) = delete;
  mask_block& operator=(const mask_block&) = delete;
  uint8_t* data() const { return block_; }

 private:
  mmgr_fxns* table_;
  uint8_t* block_ = nullptr;
};

// The bit mask also gives 0 to 3 for negative x, where % would give a negative remainder. x = -5
// yields 3, so x - 3 = -8 is the multiple of 4 at or below it.
int floor_mod4(int x) {
  return x & 3;
}

// Blits `colour` (one line repeated) through `mask` for a box at (x, y) of w x rows into the
// plane clipped to the clip rectangle.
void blit_box(uint8_t* plane, int stride, const uint8_t* colour, const uint8_t* mask,
              int mask_stride, int x, int y, int w, int rows, int clip_x0, int clip_y0,
              int clip_x1, int clip_y1) {
  // Clamping the origin to 0 keeps the destination pointer from starting before the plane. The box
  // is then passed relative to that origin and may start at a negative position. The right and
  // lower limits are not checked against the plane, whose size is unknown here.
  int origin_x = std::max(clip_x0, 0);
  int origin_y = std::max(clip_y0, 0);
  render_clipped_blit(colour, 0, mask, mask_stride, w, rows,
                      plane + static_cast<ptrdiff_t>(origin_y) * stride + origin_x, stride,
                      clip_x1 - origin_x, clip_y1 - origin_y, 0, 0, w, rows, x - origin_x,
                      y - origin_y);
}

void half_disc_mask(uint8_t* mask, int stride, int width, int diameter, int max_alpha,
                    bool right) {
  int d2 = diameter * diameter;
  for (int k = 0; k < diameter; ++k) {
    int dy = static_cast<int16_t>(2 * k - diameter);
    uint8_t* line = mask + static_cast<ptrdiff_t>(k) * stride;
    for (int j = 0; j < width; ++j) {
      int dx = right ? 2 * j : 2 * (width - j);
      line[j] = static_cast<uint8_t>(std::clamp(3 * (d2 - dy * dy - dx * dx), 0, max_alpha));
    }
  }
}

}  // namespace

// Paints outside the arc: alpha is 0 within radius 256 of the origin corner and rises beyond it.
// Unflipped, the colour gathers at the lower right; the flips move it left or up. In a 4 x 4 mask
// the last pixel has fx = fy = 191, so g = 7426 / 64 = 116 before the max_alpha limit.
void render_left_semicircle(uint8_t* mask, int stride, int width, int rows, int max_alpha,
                            int flip_x, int flip_y) {
  if (width % 4 != 0) os_exitf("Bad width %d in render_left_semicircle", width);
  if (width <= 0 || rows <= 0) return;
  for (int i = 0; i < rows; ++i) {
    int ey = flip_y ? rows - i : i;
    int fy = static_cast<int16_t>(ey * 255 / rows);
    uint8_t* line = mask + static_cast<ptrdiff_t>(i) * stride;
    for (int j = 0; j < width; ++j) {
      int ex = flip_x ? width - j : j;
      int fx = static_cast<int16_t>(ex * 255 / width);
      int g = (fx * fx + fy * fy - 65536) / 64;
      line[j] = static_cast<uint8_t>(g <= 0 ? 0 : std::min(g, max_alpha));
    }
  }
}

void render_clipped_semicircle(uint8_t* plane, int x, int y, int w, int h, int stride,
                               int clip_x0, int clip_y0, int clip_x1, int clip_y1, int max_alpha,
                               int value, int flip_x, int flip_y) {
  if (max_alpha == 0) return;
  if (w % 4 != 0) {
    // Widening must not move the side that carries the colour. Unflipped that is the right edge,
    // so x moves left: x = 6, w = 10 becomes x = 4, w = 12, still ending at 16.
    int added = 4 - (w & 3);
    w += added;
    if (!flip_x) x -= added;
  }
  if (int offset = floor_mod4(x); offset != 0) {
    x -= offset;
    w += offset;
    if (w % 4 != 0) os_exitf("render_clipped_semicircle bad width %d\n", w);
  }
  int rows = h + 1;
  if (w <= 0 || rows <= 0) return;
  mask_block block(static_cast<size_t>(w) + static_cast<size_t>(w) * rows);
  if (!block.data()) return;
  uint8_t* colour = block.data();
  std::memset(colour, value & 255, w);
  uint8_t* mask = colour + w;
  render_left_semicircle(mask, w, w, rows, max_alpha, flip_x, flip_y);
  blit_box(plane, stride, colour, mask, w, x, y - 1, w, rows, clip_x0, clip_y0, clip_x1, clip_y1);
}

void half_disc_mask_left(uint8_t* mask, int stride, int width, int diameter, int max_alpha) {
  half_disc_mask(mask, stride, width, diameter, max_alpha, false);
}

void half_disc_mask_right(uint8_t* mask, int stride, int width, int diameter, int max_alpha) {
  half_disc_mask(mask, stride, width, diameter, max_alpha, true);
}

void render_clipped_half_disc(uint8_t* plane, int x, int y, int w, int h, int stride,
                              int clip_x0, int clip_y0, int clip_x1, int clip_y1, int max_alpha,
                              int value, int right) {
  if (max_alpha == 0) return;
  int offset = floor_mod4(x);
  int line = (offset + w + 3) & ~3;
  int rows = h + 1;
  if (w <= 0 || line <= 0 || rows <= 0) return;
  mask_block block(static_cast<size_t>(line) + static_cast<size_t>(line) * rows);
  if (!block.data()) return;
  uint8_t* colour = block.data();
  std::memset(colour, value & 255, line);
  uint8_t* mask = colour + line;
  // half_disc_mask writes just the w columns after `offset`; the padding columns must be 0 or they
  // would be painted.
  std::memset(mask, 0, static_cast<size_t>(line) * rows);
  half_disc_mask(mask + offset, line, w, rows, max_alpha, right != 0);
  blit_box(plane, stride, colour, mask, line, x - offset, y - 1, line, rows, clip_x0, clip_y0,
           clip_x1, clip_y1);
}

void render_clipped_bar(uint8_t* plane, int x, int y, int w, int h, int stride, int clip_x0,
                        int clip_y0, int clip_x1, int clip_y1, int value, int alpha) {
  if (alpha == 0) return;
  int offset = floor_mod4(x);
  int line = (w + offset + 3) & ~3;
  if (w <= 0 || h <= 0) return;
  // One colour line and one mask line serve all rows, since the blit gets mask stride 0; the block
  // size does not depend on h. With x = 5, w = 3 the mask is 0 followed by three alpha bytes.
  mask_block block(2 * static_cast<size_t>(line));
  if (!block.data()) return;
  uint8_t* colour = block.data();
  std::memset(colour, value & 255, line);
  uint8_t* mask = colour + line;
  std::memset(mask, 0, line);
  std::memset(mask + offset, alpha & 255, w);
  blit_box(plane, stride, colour, mask, 0, x - offset, y, line, h, clip_x0, clip_y0, clip_x1,
           clip_y1);
}
