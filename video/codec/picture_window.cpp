// video/codec/picture_window.cpp: frame buffers, picture windows and their helpers (see
// picture_window.h).
#include "video/codec/picture_window.h"

#include <algorithm>
#include <cstring>

#include "media/base/os.h"
#include "video/vutil/filter_memory.h"
#include "video/vutil/surface.h"

namespace {

// Lays codec records over memory the caller supplies and turns pixel positions into plane
// addresses; nothing here allocates. For a frame buffer, fbuf_memreq gives the sizes and
// fbuf_create fills the header, including its macroblock context. A context must be initialised,
// then opened on a surface, before its current row entry can be moved; closing it takes that entry
// away. Windows and the motion helpers share one address calculation, so both see the same plane
// layout.
constexpr int32_t kFilterHalf = 256;
constexpr int32_t kScrollWidth = 208;
constexpr int32_t kScrollRows = 16;
constexpr int32_t kMotionBack = 32;
constexpr int32_t kMotionForward = 31;

// Chroma has half the resolution both ways: (48, 32) gives luma row 32, column 48 and chroma row
// 16, column 24. Odd positions round down to the same chroma sample. The position is not checked
// against the picture size.
void set_entry_planes(mb_row_entry* entry, const surface* picture, int32_t x, int32_t y) {
  entry->luma_stride = picture->stride;
  entry->luma = picture->y + y * picture->stride + x;
  entry->cb = picture->u + (y / 2) * picture->chroma_stride + x / 2;
  entry->cr = picture->v + (y / 2) * picture->chroma_stride + x / 2;
}

// Needs an open window, since it writes through the current entry.
void set_row(mb_context* c, int32_t x, int32_t y) {
  mb_row_entry* entry = c->current;
  entry->x = static_cast<int16_t>(x);
  entry->y = static_cast<int16_t>(y);
  // What is left up to the right edge: with x1 = 352, x = 336 gives 16, and any x beyond the edge
  // gives 0 instead of a negative width.
  entry->width = std::max(0, c->x1 - x);
  set_entry_planes(entry, c->window, x, y);
  c->row_available = 0;
}

void fill_pointers(const surface* picture, int32_t x, int32_t y, plane_pointers* out) {
  // A temporary entry lets the shared calculation serve here too; only its plane pointers are
  // used.
  mb_row_entry entry{};
  set_entry_planes(&entry, picture, x, y);
  out->luma = entry.luma;
  out->cb = entry.cb;
  out->cr = entry.cr;
  out->luma_stride = picture->stride;
  out->chroma_stride = picture->chroma_stride;
}

}  // namespace

void mb_context_init(mb_context* context, int16_t n, uint8_t* scratch) {
  // Clearing also leaves the ring without storage, so mb_ring_next returns null until a codec sets
  // it up, and leaves no current entry until a window is opened.
  std::memset(context, 0, sizeof *context);
  context->magic = mb_context_magic;
  context->batch = n;
  for (int i = 0; i < 2; ++i) {
    mb_row_entry* entry = &context->entries[i];
    // Each batch holds all luma, then all Cb, then all Cr. For n = 11, Cb starts at 2816, Cr at
    // 3520 and the second entry at 4224. A null scratch keeps all pointers null.
    uint8_t* base = scratch ? scratch + i * mb_scratch_bytes_per_mb * n : nullptr;
    entry->luma = base;
    entry->cb = base ? base + 256 * n : nullptr;
    entry->cr = base ? base + 320 * n : nullptr;
    entry->luma_stride = 0;
    entry->callback = picture_window_reposition;
    entry->user = context;
  }
}

// The storage must hold count x record_size bytes and outlive the ring.
void mb_ring_init(mb_ring* ring, uint8_t* storage, int32_t record_size, int32_t count) {
  ring->record_size = record_size;
  ring->count = count;
  ring->next = 0;
  ring->storage = storage;
}

void* mb_ring_next(mb_ring* ring) {
  if (ring->count <= 0 || !ring->storage) return nullptr;
  // Brings an index outside the ring back to the first record, so the address below stays within
  // storage.
  if (ring->next >= ring->count || ring->next < 0) ring->next = 0;
  uint8_t* record = ring->storage + static_cast<size_t>(ring->next) * static_cast<size_t>(ring->record_size);
  // next names the record to hand out on the following call; a ring of 2 yields records 0, 1, 0.
  ring->next = ring->next + 1 == ring->count ? 0 : ring->next + 1;
  return record;
}

void* mb_ring_next_cleared(mb_ring* ring) {
  void* record = mb_ring_next(ring);
  if (record) std::memset(record, 0, static_cast<size_t>(ring->record_size));
  return record;
}

void fbuf_memreq(int32_t width, int32_t height, int32_t chroma_lines, int32_t* header_size,
                 int32_t* data_size, int32_t flags) {
  // Adding 7 before masking rounds up to a multiple of 8: 10 x 10 without chroma lines takes 104
  // bytes.
  int32_t data = (width * height + chroma_lines * fbuf_chroma_stride + 7) & ~7;
  if (flags & fbuf_flag_filter_memory) {
    // The larger of the two sizes, not their sum, because frame data and filter memory occupy the
    // same bytes.
    data = std::max(data, double_buffer_size_traced(kFilterHalf) +
                              2 * scroll3_size(kScrollWidth, kScrollRows));
  }
  if (header_size) *header_size = static_cast<int32_t>((sizeof(fbuf) + 15) & ~size_t{15});
  if (data_size) *data_size = data;
}

fbuf* fbuf_create(int32_t width, int32_t height, int32_t chroma_lines, void* header,
                  uint8_t* data, int32_t flags) {
  if (reinterpret_cast<uintptr_t>(header) & 15) os_exitf("bad fbuf alignment %x!\n", header);
  auto* f = static_cast<fbuf*>(header);
  std::memset(f, 0, sizeof *f);
  f->width = static_cast<uint16_t>(width);
  f->height = static_cast<uint16_t>(height);
  f->chroma_stride = fbuf_chroma_stride;
  f->chroma_lines = static_cast<uint16_t>(chroma_lines);
  f->data = data;
  f->luma = data;
  // Chroma follows the last luma byte directly, without rounding in between.
  f->chroma = data + width * height;
  // Pass the flags that were used for sizing, or data_size will not describe the area the caller
  // provided.
  fbuf_memreq(width, height, chroma_lines, nullptr, &f->data_size, flags);
  f->flags = flags;
  mb_context_init(&f->context, fbuf_batch, f->chroma + chroma_lines * fbuf_chroma_stride);
  return f;
}

void picture_window_open(mb_context* context, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         surface* window, surface* second) {
  context->x0 = static_cast<int16_t>(x0);
  context->y0 = static_cast<int16_t>(y0);
  context->x1 = static_cast<int16_t>(x1);
  context->y1 = static_cast<int16_t>(y1);
  context->window = window;
  context->second = second;
  context->entry_index = 0;
  context->row_available = 0;
  // Has to come before set_row, which writes through this pointer.
  context->current = &context->entries[0];
  // The sizes compared are those of the whole pictures, not of the rectangle; on a mismatch the
  // window keeps its own content.
  if (second && second->width == window->width && second->height == window->height) {
    surface_yuv420_copy(second, x0, y0, x1 - x0, y1 - y0, window);
  }
  set_row(context, x0, y0);
}

int picture_window_reposition(mb_context* context, int32_t x, int32_t y) {
  set_row(context, x, y);
  return 1;
}

void picture_window_close(mb_context* context) {
  context->row_available = 0;
  // Moving the row after this would write through null; the window has to be opened again first.
  context->current = nullptr;
}

// Only stores the borrowed pointer, so closing has nothing to undo and the holder keeps its value.
void ref_window_open(surface** out, surface* picture) { *out = picture; }

void ref_window_close(surface**) {}

void picture_rect_init(picture_rect* rect, surface* picture, int16_t x0, int16_t y0,
                       int16_t width, int16_t height) {
  rect->picture = picture;
  rect->zero = 0;
  rect->x0 = x0;
  rect->y0 = y0;
  rect->width = width;
  rect->height = height;
}

void picture_plane_pointers(surface* const* holder, int32_t x, int32_t y, plane_pointers* out) {
  fill_pointers(*holder, x, y, out);
}

// For a 176 x 144 rectangle at (0, 0), position (160, 40) gives a lowest vector of (-32, -32) and
// a highest of (15, 31): the right edge limits x, the constants the rest.
void motion_window(const picture_rect* rect, int32_t x, int32_t y, plane_pointers* out,
                   uint32_t* lowest, uint32_t* highest) {
  fill_pointers(rect->picture, x, y, out);
  *lowest = motion_pack(-std::min(x, kMotionBack), -std::min(y, kMotionBack));
  *highest = motion_pack(std::min(rect->x0 + rect->width - x - 1, kMotionForward),
                         std::min(rect->y0 + rect->height - y - 1, kMotionForward));
}

// Two bytes per pixel: 352 x 288 takes 202752.
int32_t picture_bytes_422(int32_t width, int32_t height) { return width * 2 * height; }

void mb_row_buffer_init(mb_row_buffer* record, int16_t width, int16_t border, int16_t rows,
                        uint8_t* base) {
  std::memset(record, 0, sizeof *record);
  record->width = width;
  record->border = border;
  record->rows = rows;
  // Width 11 and border 16 give a stride of 208; with one row, luma takes 208 x 18 = 3744 bytes
  // and chroma starts at 5616.
  const int32_t stride = 16 * width + 2 * border;
  const int32_t luma = stride * (2 * rows + 16);
  record->luma_stride = static_cast<int16_t>(stride);
  record->luma_size = static_cast<int16_t>(luma);
  record->base = base;
  record->chroma = base + 3 * luma / 2;
}

// The stubs ignore their arguments, so null may be passed for any of them.
int32_t codec_stub_zero() { return 0; }
int32_t codec_stub_zero_1(void*) { return 0; }
int32_t codec_stub_zero_3(void*, void*, void*) { return 0; }
int32_t codec_stub_zero_4(void*, void*, void*, void*) { return 0; }
void codec_stub_noop() {}
