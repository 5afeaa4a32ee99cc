// Filter working memory: size functions, the five buffer kinds and their word copies.
#include "video/vutil/filter_memory.h"

#include <cstring>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"

namespace {

// Gives 32 for 32 and 64 for 33. Sizes of zero or less become 0, so a negative request cannot make
// a buffer smaller than its header.
int32_t round_up_32(int32_t n) { return n <= 0 ? 0 : (n + 31) & ~31; }

uint8_t* at(void* block, uint32_t offset) { return static_cast<uint8_t*>(block) + offset; }

// Rows as 32-bit words: the row length and both strides are taken rounded down to 4, so a
// row of fewer than 4 bytes copies nothing.
void copy_rows(uint8_t* destination, int32_t destination_stride, const uint8_t* source,
               int32_t source_stride, int32_t bytes_per_row, int32_t rows) {
  // A row of 10 bytes copies 8; the two left over are not written in the destination.
  int32_t length = bytes_per_row & ~3;
  if (length <= 0) return;
  // Strides are rounded separately from the length, so source and destination may be spaced
  // differently. The block copies pass stride 0 with a single row, where the stride plays no part.
  int32_t to = destination_stride & ~3, from = source_stride & ~3;
  for (int32_t r = 0; r < rows; ++r)
    std::memcpy(destination + static_cast<ptrdiff_t>(r) * to,
                source + static_cast<ptrdiff_t>(r) * from, static_cast<size_t>(length));
}

// Only the double buffer layout calls this; the three-plane, tracked and scroll inits accept the
// block as it comes.
void check_alignment(const void* block) {
  auto address = reinterpret_cast<uintptr_t>(block);
  if (address & 7) os_exitf("gdbs bad alignemt %x\n", block);
}

// Input and output buffers share this layout and differ only in how they are used. For n = 100 the
// halves start at 32 and 160, and double_buffer_size gives 288 for the whole block.
double_buffer* lay_out_double_buffer(int32_t n, void* block) {
  check_alignment(block);
  auto* buffer = static_cast<double_buffer*>(block);
  buffer->half_offset[0] = double_buffer_header_bytes;
  // The second half starts after the rounded size, while `size` keeps the requested value, which
  // the block transfers use as their length.
  buffer->half_offset[1] = double_buffer_header_bytes + static_cast<uint32_t>(round_up_32(n));
  buffer->size = n;
  buffer->index = 0;
  buffer->transfer = 0;
  buffer->pending = 0;
  return buffer;
}

// Masking the index lets callers pass index ^ 1 directly, and keeps the lookup inside the two
// offsets.
uint8_t* half(double_buffer* buffer, int32_t index) {
  return at(buffer, buffer->half_offset[index & 1]);
}

// Runs after the copy, because the copy still needs the old index. After the flip, the half just
// transferred is the one at index ^ 1, which is where double_buffer_get_other looks.
void finish_transfer(double_buffer* buffer) {
  buffer->transfer = 0;
  buffer->index ^= 1;
  buffer->pending = 1;
}

// The offset is worked out from `size` on each call, as this header stores none. For size 100 the
// halves start at 36 and 164, so changing `size` after init would move the second half.
uint8_t* tracked_half(tracked_buffer* buffer, int32_t index) {
  uint32_t offset = tracked_buffer_header_bytes +
                    (index & 1 ? static_cast<uint32_t>(round_up_32(buffer->size)) : 0);
  return at(buffer, offset);
}

void lay_out_scroll3(int32_t w, int32_t h, int32_t source_stride, void* block,
                     const uint8_t* source, int32_t user) {
  auto* buffer = static_cast<scroll3*>(block);
  buffer->width = w;
  buffer->rows = h;
  buffer->source_stride = source_stride;
  buffer->source = source;
  // The slots are packed with no rounding between them, which is what makes the working window
  // contiguous. For w = 16 and h = 4 they start at 64, 128, 192, 256, 320 and 384.
  buffer->slot_size = w * h;
  for (int k = 0; k < 6; ++k)
    buffer->slot_offset[k] = static_cast<uint32_t>(scroll3_header_bytes + k * w * h);
  // Starting at 2 makes the first advance wrap to slot 0.
  buffer->index = 2;
  buffer->counter = 0;
  buffer->transfer = 0;
  buffer->pending = 0;
  buffer->user = user;
}

}  // namespace

// --- Input and output double buffers ---

int32_t double_buffer_size(int32_t n) { return 2 * round_up_32(n) + double_buffer_header_bytes; }

int32_t double_buffer_size_traced(int32_t n) {
  int32_t size = double_buffer_size(n);
  uint32_t label;
  // Copies the four letters without the terminating zero, so the label fills one 32-bit word in
  // the byte order of the machine.
  std::memcpy(&label, "gdbr", 4);
  // A thread without a trace ring skips the record and still gets the size.
  if (dbg_buffer* ring = os_thread_ring()) dbg_buffer_write(ring, 32, static_cast<uint32_t>(size), label);
  return size;
}

double_buffer* double_buffer_init(int32_t n, void* block) { return lay_out_double_buffer(n, block); }

double_buffer* double_buffer_out_init(int32_t n, void* block) {
  return lay_out_double_buffer(n, block);
}

void double_buffer_page_in(double_buffer* buffer, const uint8_t* source, int32_t bytes_per_row,
                           int32_t rows, int32_t source_stride) {
  // Passing bytes_per_row as the destination stride packs the rows. With 10 bytes per row they
  // land 8 bytes apart, so a reader must step by the rounded value.
  copy_rows(half(buffer, buffer->index), bytes_per_row, source, source_stride, bytes_per_row, rows);
  finish_transfer(buffer);
}

void double_buffer_page_in_alt(double_buffer* buffer, const uint8_t* source,
                               int32_t bytes_per_row, int32_t rows, int32_t source_stride) {
  double_buffer_page_in(buffer, source, bytes_per_row, rows, source_stride);
}

void double_buffer_page_in_block(double_buffer* buffer, const uint8_t* source) {
  // The whole half moves as one row, so `source` must be contiguous and supply size bytes rounded
  // down to 4.
  copy_rows(half(buffer, buffer->index), 0, source, 0, buffer->size, 1);
  finish_transfer(buffer);
}

// Does not flip the index, so repeated calls return the same half until the next page-in. That
// page-in writes into the opposite half, and the one after it overwrites the half returned here.
uint8_t* double_buffer_get_other(double_buffer* buffer, uint8_t** result) {
  buffer->pending = 0;
  uint8_t* other = half(buffer, buffer->index ^ 1);
  if (result) *result = other;
  return other;
}

void double_buffer_wait(double_buffer* buffer) { buffer->pending = 0; }

// Used on the output side: fill this half, then page it out. Page-out flips the index, so the
// pointer must be fetched again for the next strip.
uint8_t* double_buffer_get_current(double_buffer* buffer, uint8_t** result) {
  buffer->pending = 0;
  uint8_t* current = half(buffer, buffer->index);
  if (result) *result = current;
  return current;
}

void double_buffer_page_out(double_buffer* buffer, uint8_t* destination, int32_t bytes_per_row,
                            int32_t rows, int32_t destination_stride) {
  // The half is read as packed rows of bytes_per_row, so the producer must have written it with
  // that spacing, and a width that is a multiple of 4 is needed for the two to agree.
  copy_rows(destination, destination_stride, half(buffer, buffer->index), bytes_per_row,
            bytes_per_row, rows);
  finish_transfer(buffer);
}

void double_buffer_page_out_block(double_buffer* buffer, uint8_t* destination) {
  copy_rows(destination, 0, half(buffer, buffer->index), 0, buffer->size, 1);
  finish_transfer(buffer);
}

void double_buffer_out_wait(double_buffer* buffer) { buffer->pending = 0; }

// --- Three-plane double buffer ---

int32_t yuv_double_buffer_size(int32_t w, int32_t h) {
  // Two halves of w x h luma plus two quarter-size chroma planes come to 3 x w x h. For 16 x 8
  // that is 2 x (128 + 32 + 32) = 384 bytes plus the header.
  return 3 * w * h + yuv_double_buffer_header_bytes;
}

yuv_double_buffer* yuv_double_buffer_init(int32_t w, int32_t h, void* block, const uint8_t* y,
                                          const uint8_t* u, const uint8_t* v) {
  auto* buffer = static_cast<yuv_double_buffer*>(block);
  // Only the plane pointers are kept, so the source planes must stay valid for as long as page-ins
  // are made.
  buffer->source[0] = y;
  buffer->source[1] = u;
  buffer->source[2] = v;
  buffer->luma_size = w * h;
  buffer->chroma_size = w * h / 4;
  buffer->index = 0;
  buffer->transfer = 0;
  buffer->pending = 0;
  return buffer;
}

namespace {

// Plane p (0 Y, 1 U, 2 V) of half `index`: Y0, U0, V0, Y1, U1, V1 after the header.
uint8_t* yuv_half(yuv_double_buffer* buffer, int32_t index, int plane) {
  // One set is a luma plane and two chroma planes. For 16 x 8 a set is 192 bytes, so V of half 1
  // starts at 64 + 192 + 128 + 32 = 416.
  uint32_t set = static_cast<uint32_t>(buffer->luma_size + 2 * buffer->chroma_size);
  uint32_t offset = yuv_double_buffer_header_bytes + static_cast<uint32_t>(index & 1) * set;
  if (plane >= 1) offset += static_cast<uint32_t>(buffer->luma_size);
  if (plane == 2) offset += static_cast<uint32_t>(buffer->chroma_size);
  return at(buffer, offset);
}

}  // namespace

void yuv_double_buffer_page_in(yuv_double_buffer* buffer, int32_t bytes_per_row, int32_t rows,
                               int32_t luma_offset, int32_t luma_stride, int32_t chroma_offset,
                               int32_t chroma_stride) {
  copy_rows(yuv_half(buffer, buffer->index, 0), bytes_per_row, buffer->source[0] + luma_offset,
            luma_stride, bytes_per_row, rows);
  // Chroma rows are rounded down to 4 after halving, so bytes_per_row should be a multiple of 8: a
  // luma row of 12 copies whole, but its 6 chroma bytes shrink to 4.
  for (int plane = 1; plane <= 2; ++plane)
    copy_rows(yuv_half(buffer, buffer->index, plane), bytes_per_row / 2,
              buffer->source[plane] + chroma_offset, chroma_stride, bytes_per_row / 2, rows / 2);
  buffer->transfer = 0;
  buffer->index ^= 1;
  buffer->pending = 1;
}

void yuv_double_buffer_get_other(yuv_double_buffer* buffer, uint8_t** y, uint8_t** u,
                                 uint8_t** v) {
  buffer->pending = 0;
  // All three pointers come from the same half, so the planes belong to one page-in. The three
  // result arguments must not be null.
  int32_t other = buffer->index ^ 1;
  *y = yuv_half(buffer, other, 0);
  *u = yuv_half(buffer, other, 1);
  *v = yuv_half(buffer, other, 2);
}

// --- Tracked double buffer ---

int32_t tracked_buffer_size(int32_t n) { return 2 * round_up_32(n) + tracked_buffer_header_bytes; }

// Before any fill or get, both indices name half 0.
tracked_buffer* tracked_buffer_init(int32_t n, void* block) {
  auto* buffer = static_cast<tracked_buffer*>(block);
  buffer->size = n;
  buffer->fill_index = 0;
  buffer->read_index = 0;
  buffer->flag[0] = buffer->flag[1] = 0;
  return buffer;
}

void tracked_buffer_page_in_block(tracked_buffer* buffer, const uint8_t* source) {
  copy_rows(tracked_half(buffer, buffer->fill_index), 0, source, 0, buffer->size, 1);
  buffer->flag[buffer->fill_index & 1] = 0;
  // The flip relies on the index being 0 or 1. The read index is left alone, so a half already
  // handed out keeps its place until the next get.
  buffer->fill_index = 1 - buffer->fill_index;
}

void tracked_buffer_page_in(tracked_buffer* buffer, const uint8_t* source, int32_t bytes_per_row,
                            int32_t rows, int32_t source_stride) {
  copy_rows(tracked_half(buffer, buffer->fill_index), bytes_per_row, source, source_stride,
            bytes_per_row, rows);
  buffer->flag[buffer->fill_index & 1] = 0;
  buffer->fill_index = 1 - buffer->fill_index;
}

uint8_t* tracked_buffer_get(tracked_buffer* buffer, uint8_t** result) {
  // Selects the half filled last and remembers it for the page-out functions. One more fill leaves
  // this half alone, but a second one overwrites it.
  buffer->read_index = 1 - buffer->fill_index;
  buffer->flag[buffer->read_index & 1] = 0;
  uint8_t* read = tracked_half(buffer, buffer->read_index);
  if (result) *result = read;
  return read;
}

void tracked_buffer_page_out_block(tracked_buffer* buffer, uint8_t* destination) {
  // Copies the half chosen by the last tracked_buffer_get, even if a newer one has been filled
  // since; repeating the call copies the same half again.
  copy_rows(destination, 0, tracked_half(buffer, buffer->read_index), 0, buffer->size, 1);
  buffer->flag[buffer->read_index & 1] = 0;
}

void tracked_buffer_page_out(tracked_buffer* buffer, uint8_t* destination, int32_t bytes_per_row,
                             int32_t rows, int32_t destination_stride) {
  copy_rows(destination, destination_stride, tracked_half(buffer, buffer->read_index),
            bytes_per_row, bytes_per_row, rows);
  buffer->flag[buffer->read_index & 1] = 0;
}

int32_t tracked_buffer_reset(tracked_buffer* buffer) {
  // The fill and read indices and the data stay as they are, so this does not restart the buffer.
  buffer->flag[0] = buffer->flag[1] = 0;
  return 0;
}

// --- Scroll buffer ---

int32_t scroll3_size(int32_t w, int32_t h) { return 6 * w * h + scroll3_header_bytes; }

void scroll3_init(int32_t w, int32_t h, int32_t source_stride, void* block,
                  const uint8_t* source) {
  lay_out_scroll3(w, h, source_stride, block, source, 0);
}

void scroll3_init_user(int32_t w, int32_t h, int32_t source_stride, void* block,
                       const uint8_t* source, int32_t user) {
  lay_out_scroll3(w, h, source_stride, block, source, user);
}

void scroll3_check(const scroll3* buffer, const char* name) {
  // The size is checked first because the expected slot offsets below are computed from it.
  if (buffer->slot_size != buffer->width * buffer->rows) os_exitf("Scroll3 check failed %s\n", name);
  for (int k = 0; k < 6; ++k)
    if (buffer->slot_offset[k] != static_cast<uint32_t>(scroll3_header_bytes + k * buffer->slot_size))
      os_exitf("scroll3 check2 failed %s\n", name);
}

// k is not checked and must be 0 to 5, as it indexes the offset table directly.
uint8_t* scroll3_slot(scroll3* buffer, int32_t k) { return at(buffer, buffer->slot_offset[k]); }

// From the initial index 2, the first loading advance puts strip 0 in slot 3 and returns slot 1.
// The second puts strip 1 in slot 4, moves slot 3 to slot 0 and returns slot 2. A loaded strip
// therefore reaches the working window one advance later.
uint8_t* scroll3_advance(scroll3* buffer, int32_t load) {
  int32_t current = buffer->index;
  int32_t next = current + 1 == 3 ? 0 : current + 1;
  // Held in a local because buffer->pending still describes the previous load, which is tested and
  // completed below.
  uint8_t pending = 0;
  if (load) {
    // Uses the same rounded stride as copy_rows, so strips join without a gap: counter 2, 4 rows
    // and a stride of 70 start at 2 x 4 x 68 = 544. The source height is not known here, so the
    // caller must stop passing `load` after the last strip.
    const uint8_t* strip = buffer->source + static_cast<ptrdiff_t>(buffer->counter) *
                                                buffer->rows * (buffer->source_stride & ~3);
    copy_rows(scroll3_slot(buffer, next + 3), buffer->width, strip, buffer->source_stride,
              buffer->width, buffer->rows);
    pending = 1;
  }
  if (buffer->pending) {
    uint8_t* landing = scroll3_slot(buffer, current + 3);
    media_hook_nop(landing, static_cast<size_t>(buffer->slot_size));
    // Moves whole 8-byte units, so the slot size should be a multiple of 8; a slot of 20 bytes
    // would move only 16.
    words64_copy(landing, scroll3_slot(buffer, current), buffer->slot_size / 8);
  }
  buffer->transfer = 0;
  buffer->pending = pending;
  buffer->index = static_cast<int8_t>(next);
  // Advances count whether or not they load, so a strip passed over with load = 0 is not fetched
  // by a later advance.
  buffer->counter += 1;
  return scroll3_slot(buffer, next) + buffer->slot_size;
}

void scroll3_flush(scroll3* buffer) {
  // A second flush in a row does nothing, because the first cleared the flag.
  if (!buffer->pending) return;
  buffer->pending = 0;
  if (buffer->index == 1)
    words64_copy(scroll3_slot(buffer, 3), scroll3_slot(buffer, 0), buffer->slot_size / 8);
  else if (buffer->index == 2)
    words64_copy(scroll3_slot(buffer, 4), scroll3_slot(buffer, 1), buffer->slot_size / 8);
}

// --- Copies and safe blocks ---

void words64_copy(const void* source, void* destination, int32_t count) {
  if (count <= 0) return;
  auto* from = static_cast<const uint8_t*>(source);
  auto* to = static_cast<uint8_t*>(destination);
  size_t length = static_cast<size_t>(count) * 8;
  // memcpy is only defined for areas that do not overlap, so it is used just when one area ends at
  // or before the start of the other.
  if (to + length <= from || from + length <= to) {
    std::memcpy(to, from, length);
    return;
  }
  // Copying forward lets written units be read again: with the destination 8 bytes after the
  // source, units A B C and a count of 2 become A A A. A single memmove over the whole length
  // would give A A B.
  for (size_t k = 0; k < length; k += 8) std::memmove(to + k, from + k, 8);
}

uint8_t* safe_page_in(const uint8_t* source, int32_t n) {
  mmgr_fxns* manager = get_default_mmgr();
  os_cache_writeback(source, static_cast<size_t>(n > 0 ? n : 0), 1);
  // The block must go back through safe_page_out, or be freed by the caller through the same
  // manager. Negative sizes ask for 0 bytes.
  auto* block = static_cast<uint8_t*>(manager->data_alloc(static_cast<size_t>(n > 0 ? n : 0)));
  if (!block) os_exitf("safe page in failed; size=%d\n", n);
  // With n = 10 only 8 bytes are copied, and this copy does not write the last two of the block.
  copy_rows(block, 0, source, 0, n, 1);
  return block;
}

void safe_page_out(uint8_t* block, uint8_t* destination, int32_t n) {
  // Returns before the free, so in this case the block still belongs to the caller.
  if (destination == block) return;
  os_cache_writeback(destination, static_cast<size_t>(n > 0 ? n : 0), 1);
  copy_rows(destination, 0, block, 0, n, 1);
  // Frees through the default manager looked up again here, so it must still be the one that
  // safe_page_in allocated from.
  get_default_mmgr()->data_free(block);
}
