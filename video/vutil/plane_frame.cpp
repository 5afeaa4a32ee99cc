// Rectangular frames of horizontal and vertical lines. Lines fill the thread's scratch
// buffer with their value once and copy it into each plane line, in pieces that fit it.
#include <algorithm>
#include <cstring>

#include "media/base/os.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scratch.h"

namespace {

// Applied by surface_draw_frame only; plane_draw_frame takes its line sizes as given.
constexpr int kLineWidthMax = 4;
constexpr int kPieceColumns = 1024;
// 512 lines of the widest line, 4 columns, make 2048 samples, exactly what v_line accepts. Raising
// this or the width limit alone would stop the process on tall frames.
constexpr int kPieceLines = 512;

}  // namespace

void h_line(uint8_t* plane, int stride, int width, int height, int x0, int x1, int y,
            int thickness, int value) {
  x0 = std::clamp(x0, 0, std::max(width, 0));
  x1 = std::clamp(x1, 0, std::max(width, 0));
  int first = std::max(y, 0);
  // The sum is made in 64 bits so that a large y plus thickness cannot wrap before it is cut to
  // the plane height.
  int end = std::min(static_cast<int64_t>(y) + thickness, static_cast<int64_t>(height));
  if (x1 <= x0 || end <= first) return;
  uint8_t* scratch = vutil_line_scratch();
  // A span of 1920 columns takes two rounds, 1024 and 896; each round finishes all its lines
  // before the scratch buffer is filled again.
  for (int piece = x0; piece < x1; piece += kPieceColumns) {
    int columns = std::min(kPieceColumns, x1 - piece);
    std::memset(scratch, value & 255, columns);
    for (int line = first; line < end; ++line)
      std::memcpy(plane + static_cast<ptrdiff_t>(line) * stride + piece, scratch, columns);
  }
}

void v_line(uint8_t* plane, int stride, int width, int height, int y0, int y1, int x,
            int line_width, int value) {
  // An empty plane must leave first: with a height of 0 the next clamp would have an upper bound
  // below its lower one, which std::clamp does not allow.
  if (width <= 0 || height <= 0) return;
  y0 = std::clamp(y0, 0, height - 1);
  y1 = std::clamp(y1, 0, height);
  int first = std::max(x, 0);
  int end = static_cast<int>(std::min(static_cast<int64_t>(x) + line_width, int64_t{width}));
  if (y1 <= y0 || end <= first) return;
  int columns = end - first;
  int lines = y1 - y0;
  // Checked after clamping, so only the visible part counts, and before the fill, which would
  // otherwise run past the scratch buffer.
  if (int64_t{columns} * lines > vutil_line_scratch_bytes)
    os_exitf("v_line too big %d %d\n", columns, lines);
  uint8_t* scratch = vutil_line_scratch();
  std::memset(scratch, value & 255, static_cast<size_t>(columns) * lines);
  for (int line = 0; line < lines; ++line)
    std::memcpy(plane + static_cast<ptrdiff_t>(y0 + line) * stride + first,
                scratch + static_cast<ptrdiff_t>(line) * columns, columns);
}

void plane_draw_frame(uint8_t* plane, int stride, int width, int height, int x0, int y0, int x1,
                      int y1, int value, int side_flags, int line_width, int line_height) {
  if (value == 0 || !plane) return;
  // Horizontal lines stop short of the vertical ones, which own the corners. With x0 10, x1 50 and
  // a line width of 2 they cover columns 12 to 47, between verticals at 10-11 and 48-49. Where a
  // side is switched off they run on to the box edge.
  int left = (side_flags & plane_frame_no_left) ? x0 : x0 + line_width;
  int right = (side_flags & plane_frame_no_right) ? x1 : x1 - line_width;
  if (!(side_flags & plane_frame_no_top))
    h_line(plane, stride, width, height, left, right, y0, line_height, value);
  if (!(side_flags & plane_frame_no_bottom))
    h_line(plane, stride, width, height, left, right, y1 - line_height, line_height, value);
  // Vertical lines are cut up to stay within v_line's limit: a box 1080 lines high is drawn as
  // 512, 512 and 56.
  for (int piece = y0; piece < y1; piece += kPieceLines) {
    int piece_end = std::min(piece + kPieceLines, y1);
    if (!(side_flags & plane_frame_no_left))
      v_line(plane, stride, width, height, piece, piece_end, x0, line_width, value);
    if (!(side_flags & plane_frame_no_right))
      v_line(plane, stride, width, height, piece, piece_end, x1 - line_width, line_width, value);
  }
}

void surface_draw_frame(surface* picture, int x0, int y0, int x1, int y1, uint32_t colour,
                        int line_width, int line_height) {
  if (!picture) return;
  line_width = std::min(line_width, kLineWidthMax);
  line_height = std::min(line_height, kLineWidthMax);
  // The same side flags go to all three planes, but each plane tests its own value: a colour whose
  // U byte is 0 leaves the U plane untouched.
  int sides = static_cast<int>(colour >> 24);
  plane_draw_frame(picture->y, picture->stride, picture->width, picture->height, x0, y0, x1, y1,
                   (colour >> 16) & 255, sides, line_width, line_height);
  // Rounding up keeps a one-pixel line visible in chroma: sizes 1 to 4 become 1, 1, 2 and 2.
  int chroma_width = (line_width + 1) / 2;
  int chroma_height = (line_height + 1) / 2;
  plane_draw_frame(picture->u, picture->chroma_stride, picture->width / 2, picture->height / 2,
                   x0 / 2, y0 / 2, x1 / 2, y1 / 2, (colour >> 8) & 255, sides, chroma_width,
                   chroma_height);
  plane_draw_frame(picture->v, picture->chroma_stride, picture->width / 2, picture->height / 2,
                   x0 / 2, y0 / 2, x1 / 2, y1 / 2, colour & 255, sides, chroma_width,
                   chroma_height);
  surface_debug_hook();
}
