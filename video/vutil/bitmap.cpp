// Overlay bitmap slots and the scaled-copy cache (see bitmap.h).
#include "video/vutil/bitmap.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "media/base/custom_format.h"
#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "media/base/vs_base.h"
#include "video/vutil/font.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale.h"

namespace {

// Scales are 16.16 fixed point, so this is 1.0.
constexpr uint32_t unit_scale = 0x10000;
// Calls of bitmap_stats between two reported lines.
constexpr int stats_period = 1024;
constexpr int stats_line_bytes = 250;

// One array for both kinds of record: indices below bitmap_slot_count are the callers' slots,
// those from there to bitmap_record_count are scaled copies. Null until Bitmap_init has run, which
// the lookups below treat as nothing found.
bitmap_record* table = nullptr;
bitmap_statistics stats{};
// Supplies the stamps by which the least recently used copy is found. It may wrap, since ages are
// taken as unsigned differences.
uint32_t use_counter = 0;
uint32_t stats_calls = 0;

// Holds the engine mutex for a scope (none before vs_init: os_mutex ignores null).
class bitmap_lock {
 public:
  // The mutex pointer is kept in the object, so the destructor releases the very mutex that was
  // locked, even if vs_mutex() would return another by then.
  bitmap_lock() : mutex_(vs_mutex()) { os_mutex_lock(mutex_); }
  ~bitmap_lock() { os_mutex_unlock(mutex_); }
  bitmap_lock(const bitmap_lock&) = delete;
  bitmap_lock& operator=(const bitmap_lock&) = delete;

 private:
  os_mutex* mutex_;
};

// Either flag alone is enough.
bool is_opaque(uint32_t flags) {
  return (flags & (bitmap_opaque | bitmap_opaque_too)) != 0;
}

// The record when `index` is below `limit` and the record holds a picture, else null.
bitmap_record* used_record(int index, int limit) {
  if (!table || index < 0 || index >= limit) return nullptr;
  bitmap_record* record = &table[index];
  return record->picture ? record : nullptr;
}
bitmap_record* used_slot(int slot) {
  return used_record(slot, bitmap_slot_count);
}
// Accepts copies as well as slots, so an index returned by the scaling functions can be drawn,
// composed or written on like a slot.
bitmap_record* used_any(int index) {
  return used_record(index, bitmap_record_count);
}

// An opaque bitmap gets no alpha planes, and later calls go by the picture's own SURFACE_ALPHA
// flag. Callers must test for null.
surface* make_picture(int width, int height, uint32_t flags, const char* name) {
  return vs_surface_create_flags(width, height, is_opaque(flags) ? 0 : vs_surface_with_alpha, name);
}

// Keeps the totals in step with the table: the size is read before the picture goes. The record's
// flags and any scaled copies are left to the caller, who must hold the lock.
void free_slot_picture(bitmap_record* record) {
  if (!record->picture) return;
  stats.bitmaps -= 1;
  stats.bitmap_bytes -= int32_t(surface_byte_size(record->picture));
  vs_free(record->picture);
  record->picture = nullptr;
}

// Also works on a record that was claimed but never received a picture; the totals then stay as
// they are, since they count a copy only once its picture is in place.
void release_copy(bitmap_record* record) {
  if (record->picture) {
    stats.copies -= 1;
    stats.copy_bytes -= int32_t(surface_byte_size(record->picture));
    vs_free(record->picture);
  }
  record->picture = nullptr;
  record->source = bitmap_cache_free;
  record->flags = 0;
  record->stamp = 0;
}

// Frees every scaled copy made from the slot, so that the next request scales the new content
// rather than finding the old. The caller must hold the lock.
void drop_copies(int slot) {
  for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
    if (table[i].source == slot) release_copy(&table[i]);
  }
}

uint8_t* at(uint8_t* plane, int stride, int x, int y) {
  return plane + static_cast<ptrdiff_t>(y) * stride + x;
}

// The studio-range weights of the RGB rows.
int rgb_luma(int r, int g, int b) {
  // The 4096 is 16 * 256, the offset of studio-range black. The weights add up to 220, so black
  // gives 16 and white (56100 + 4096) >> 8 = 235.
  return (66 * r + 129 * g + 25 * b + 4096) >> 8;
}
int rgb_u(int r, int g, int b) {
  // The weights cancel for any grey, leaving 0x8000 >> 8 = 128. Pure blue gives 61328 >> 8 = 239
  // and pure yellow 16, so the sum never goes negative before the shift.
  return (112 * b - 38 * r - 74 * g + 0x8000) >> 8;
}
int rgb_v(int r, int g, int b) {
  return (112 * r - 94 * g - 18 * b + 0x8000) >> 8;
}

// A pair's chroma-size value: stored on an even row, averaged with the stored one on an odd.
void store_pair(uint8_t* sample, int value, bool odd_row) {
  *sample = uint8_t(odd_row ? (*sample + value + 1) >> 1 : value);
}

int draw_text_codes(int index, int font_index, int x, int y, const uint16_t* codes, uint32_t colour,
                    uint32_t x_scale, uint32_t y_scale) {
  bitmap_lock lock;
  bitmap_record* record = used_any(index);
  font_record* font = font_slot(font_index);
  if (!record || !font) return 0;
  surface* picture = record->picture;
  // Clips to the whole picture. The two low bytes of the colour are passed separately, each moved
  // up by 16 bits: 0x80FF becomes 0x00FF0000 and 0x80000000.
  font_draw_text(font, codes, x, y, picture, 0, 0, picture->width, picture->height,
                 (colour & 0xFF) << 16, (colour & 0xFF00) << 16, x_scale, y_scale);
  return 1;
}

// Widens 1 .. font_draw_max_codes bytes to codes; 0 for other lengths.
int widen_text(const char* text, uint16_t (&codes)[font_draw_max_codes + 1]) {
  if (!text) return 0;
  const size_t length = std::strlen(text);
  if (length == 0 || length > size_t(font_draw_max_codes)) return 0;
  // Goes through uint8_t so that a char above 127 is not sign-extended: byte 0xE9 becomes code
  // 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < length; ++i) codes[i] = static_cast<uint8_t>(text[i]);
  codes[length] = 0;
  return 1;
}

// Looks at no more than font_draw_max_codes + 1 codes, so an unterminated text cannot make it run
// on. A result of font_draw_max_codes + 1 means too long, and the caller refuses it.
int text16_length(const uint16_t* text) {
  int length = 0;
  while (length <= font_draw_max_codes && text[length] != 0) ++length;
  return length;
}

// The record whose picture is the slot's at the size, made and scaled when missing (the
// size already checked).
int find_or_make_copy(int slot, int width, int height) {
  // Picked and claimed under the first lock, filled under the last. In between, the picture is
  // allocated and scaled with the mutex released, so other bitmap calls need not wait for the
  // scaling.
  bitmap_record* chosen = nullptr;
  uint32_t slot_flags = 0;
  surface* slot_picture = nullptr;
  {
    bitmap_lock lock;
    bitmap_record* source = used_slot(slot);
    if (!source) return -1;
    for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
      bitmap_record& copy = table[i];
      // A record can carry the slot's number while its picture is still being scaled; the null
      // test keeps such a record from counting as a hit.
      if (copy.source == slot && copy.picture && copy.picture->width == width &&
          copy.picture->height == height) {
        stats.hits += 1;
        // Renewing the stamp on a hit is what makes the eviction below go by last use rather than
        // by age of creation.
        copy.stamp = int32_t(use_counter++);
        return i;
      }
    }
    // Free records are used up before any copy is evicted.
    for (int i = bitmap_slot_count; i < bitmap_record_count && !chosen; ++i) {
      if (table[i].source == bitmap_cache_free) chosen = &table[i];
    }
    if (!chosen) {
      uint32_t oldest_age = 0;
      for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
        // The unsigned difference stays right when the counter wraps: with the counter at 5,
        // stamps 2 and 0xFFFFFFFE have ages 3 and 7, so the second is the older one.
        const uint32_t age = use_counter - uint32_t(table[i].stamp);
        // The first record is taken unconditionally, so a choice is made even if every age were 0.
        if (!chosen || age > oldest_age) {
          chosen = &table[i];
          oldest_age = age;
        }
      }
      release_copy(chosen);
    }
    slot_flags = source->flags;
    slot_picture = source->picture;
    // Claimed before the lock goes, so that no other request takes the same record.
    chosen->source = slot;
    chosen->flags = slot_flags;
    chosen->stamp = int32_t(use_counter++);
  }
  surface* picture = make_picture(width, height, slot_flags, "bmcache");
  if (!picture) {
    os_errorf("Bitmap create %dx%d failed\n", width, height);
    bitmap_lock lock;
    // Gives the claim back; otherwise the record would stay bound to the slot without ever holding
    // a picture.
    release_copy(chosen);
    return -1;
  }
  vutil_scale_surface(slot_picture, picture);
  bitmap_lock lock;
  // From here on the copy can be found by other requests, which is why the pointer is set only
  // after scaling is complete and under the lock.
  chosen->picture = picture;
  stats.copies += 1;
  stats.copy_bytes += int32_t(surface_byte_size(picture));
  // An index into the whole table, at or above bitmap_slot_count.
  return int(chosen - table);
}

}  // namespace

void Bitmap_init() {
  if (!table) {
    table = static_cast<bitmap_record*>(
        media_allocator()->alloc(sizeof(bitmap_record) * bitmap_record_count));
    if (!table) os_exitf("Bitmap_init memory allocation failed 1\n");
  } else {
    // A restarted engine (tests): the first table is reused, its pictures given back.
    for (int i = 0; i < bitmap_record_count; ++i) vs_free(table[i].picture);
  }
  std::memset(table, 0, sizeof(bitmap_record) * bitmap_record_count);
  // After the zeroing, source would read as slot 0 in every cache record, so the free mark has to
  // be set explicitly.
  for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
    table[i].source = bitmap_cache_free;
  }
  stats = {};
  use_counter = 0;
  stats_calls = 0;
}

int vs_bitmap_slot_set_size(int slot, int width, int height, uint32_t flags) {
  if (!table || slot < 0 || slot >= bitmap_slot_count) return 0;
  // A zero size counts as success and leaves the slot as it was, including any picture in it.
  if (width == 0 || height == 0) return 1;
  if (width < 0 || height < 0 || width % 8 != 0 || height % 8 != 0) {
    os_errorf(
        "vs_bitmap_slot_set_size (%d %d) : Bitmap widths and heights must be a "
        "multiple of 8!\n",
        width, height);
    return 0;
  }
  bitmap_lock lock;
  bitmap_record* record = &table[slot];
  // Made before the old picture is freed, because with bitmap_keep_picture the old content is
  // scaled into the new one. Both exist in memory for that moment.
  surface* picture = make_picture(width, height, flags, "bitmap");
  if (picture && (flags & bitmap_keep_picture) && record->picture) {
    vutil_scale_surface(record->picture, picture);
  }
  // Runs even when the new picture could not be made: a failed call leaves the slot empty, not
  // with its former picture.
  free_slot_picture(record);
  drop_copies(slot);
  record->flags = 0;
  if (!picture) {
    os_errorf("Bitmap create %dx%d failed\n", width, height);
    return 0;
  }
  record->picture = picture;
  // bitmap_keep_picture is an instruction for this one call and is not stored with the bitmap's
  // lasting flags.
  record->flags = flags & ~bitmap_keep_picture;
  stats.bitmaps += 1;
  stats.bitmap_bytes += int32_t(surface_byte_size(picture));
  return 1;
}

int vs_bitmap_slot_release(int slot) {
  bitmap_lock lock;
  bitmap_record* record = used_slot(slot);
  // Returns 0 for an empty slot, so a second release changes nothing and does not disturb the
  // totals.
  if (!record) return 0;
  free_slot_picture(record);
  record->flags = 0;
  return 1;
}

int vs_bitmap_slot_load_rows(int slot, int y, const uint8_t* luma0, const uint8_t* luma1,
                             const uint8_t* u, const uint8_t* v, int x, int width) {
  bitmap_lock lock;
  bitmap_record* record = used_slot(slot);
  if (!record) return 0;
  surface* picture = record->picture;
  // Two luma rows are written, so y may be at most height - 2. The chroma row is found by y / 2,
  // which both luma rows share when y is even.
  if (y < 0 || x < 0 || width < 0 || y + 2 > picture->height || x + width > picture->width) {
    return 0;
  }
  drop_copies(slot);
  // Luma and chroma counts are each rounded down to a multiple of 4, so a width that is not a
  // multiple of 8 loses some bytes: width 22 copies 20 luma and 8 chroma bytes, width 24 copies 24
  // and 12.
  const int luma_bytes = width & ~3;
  const int chroma_bytes = (width / 2) & ~3;
  std::memcpy(at(picture->y, picture->stride, x, y), luma0, size_t(luma_bytes));
  std::memcpy(at(picture->y, picture->stride, x, y + 1), luma1, size_t(luma_bytes));
  std::memcpy(at(picture->u, picture->chroma_stride, x / 2, y / 2), u, size_t(chroma_bytes));
  std::memcpy(at(picture->v, picture->chroma_stride, x / 2, y / 2), v, size_t(chroma_bytes));
  return 1;
}

int vs_bitmap_slot_load_rgb_row(int slot, int y, const uint8_t* pixels, int x, int count) {
  bitmap_lock lock;
  bitmap_record* record = used_slot(slot);
  if (!record) return 0;
  surface* picture = record->picture;
  // Pixels are handled in pairs that share one chroma sample, hence the even count.
  if (y < 0 || x < 0 || count < 0 || count % 2 != 0 || y >= picture->height ||
      x + count > picture->width) {
    return 0;
  }
  drop_copies(slot);
  // An odd row is averaged into the chroma its even row has stored, so the two rows of a pair must
  // be loaded even row first.
  const bool odd_row = (y & 1) != 0;
  const bool has_alpha = (picture->flags & SURFACE_ALPHA) != 0;
  uint8_t* luma = at(picture->y, picture->stride, x, y);
  uint8_t* u = at(picture->u, picture->chroma_stride, x / 2, y / 2);
  uint8_t* v = at(picture->v, picture->chroma_stride, x / 2, y / 2);
  uint8_t* alpha = has_alpha ? at(picture->alpha_y, picture->stride, x, y) : nullptr;
  uint8_t* alpha_uv =
      has_alpha ? at(picture->alpha_uv, picture->chroma_stride, x / 2, y / 2) : nullptr;
  for (int pair = 0; pair < count / 2; ++pair) {
    // Four bytes a pixel in the order blue, green, red, alpha, so a pair takes eight.
    const uint8_t* p0 = pixels + 8 * pair;
    const uint8_t* p1 = p0 + 4;
    luma[2 * pair] = uint8_t(rgb_luma(p0[2], p0[1], p0[0]));
    luma[2 * pair + 1] = uint8_t(rgb_luma(p1[2], p1[1], p1[0]));
    // Chroma is first averaged across the pair and then, by store_pair, down the two rows. An even
    // row's 100 followed by an odd row's 103 ends as (100 + 103 + 1) >> 1 = 102.
    const int pair_u = (rgb_u(p0[2], p0[1], p0[0]) + rgb_u(p1[2], p1[1], p1[0]) + 1) >> 1;
    const int pair_v = (rgb_v(p0[2], p0[1], p0[0]) + rgb_v(p1[2], p1[1], p1[0]) + 1) >> 1;
    store_pair(&u[pair], pair_u, odd_row);
    store_pair(&v[pair], pair_v, odd_row);
    if (has_alpha) {
      alpha[2 * pair] = p0[3];
      alpha[2 * pair + 1] = p1[3];
      store_pair(&alpha_uv[pair], (p0[3] + p1[3] + 1) >> 1, odd_row);
    }
  }
  os_cache_writeback(luma, size_t(count), 0);
  os_cache_writeback(u, size_t(count / 2), 0);
  os_cache_writeback(v, size_t(count / 2), 0);
  return 1;
}

int vs_bitmap_slot_fill(int slot, int x, int y, int width, int height, uint32_t colour) {
  // Misalignment is treated as a programming error and goes to os_exitf, before the lock is taken;
  // an area outside the picture merely returns 0.
  if (x % 8 != 0 || width % 8 != 0) {
    os_exitf("Bitmap fill : bad source-x or width w=%d srcx=%d\n", width, x);
  }
  bitmap_lock lock;
  bitmap_record* record = used_slot(slot);
  if (!record) return 0;
  surface* picture = record->picture;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > picture->width ||
      y + height > picture->height) {
    return 0;
  }
  const int stride = picture->stride;
  const int chroma_stride = picture->chroma_stride;
  // The colour holds alpha, Y, U and V from the top byte down, and each shift brings the wanted
  // one to the low byte. 0xFF108080 is opaque black: alpha 255, Y 16, U and V 128.
  plane_fill(colour >> 16, at(picture->y, stride, x, y), stride, width, height);
  plane_fill(colour >> 8, at(picture->u, chroma_stride, x / 2, y / 2), chroma_stride, width / 2,
             height / 2);
  plane_fill(colour, at(picture->v, chroma_stride, x / 2, y / 2), chroma_stride, width / 2,
             height / 2);
  if (picture->flags & SURFACE_ALPHA) {
    plane_fill(colour >> 24, at(picture->alpha_y, stride, x, y), stride, width, height);
    plane_fill(colour >> 24, at(picture->alpha_uv, chroma_stride, x / 2, y / 2), chroma_stride,
               width / 2, height / 2);
  }
  return 0;
}

int vs_bitmap_slot_copy_rect(int source, int sx, int sy, int width, int height, int destination,
                             int dx, int dy) {
  bitmap_lock lock;
  bitmap_record* from = used_any(source);
  bitmap_record* to = used_any(destination);
  if (!from || !to) return 0;
  const surface* s = from->picture;
  surface* d = to->picture;
  // Both plane sizes go along with the rectangle, luma first. Only Y, U and V are copied; the
  // destination's alpha planes are not touched.
  plane_copy_rect(s->y, s->stride, s->width, s->height, d->y, d->stride, d->width, d->height, sx,
                  sy, width, height, dx, dy);
  // U and V take the same geometry at half size. Halving drops the remainder, so an odd offset of
  // 5 starts at chroma column 2.
  for (const auto& [source_plane, destination_plane] :
       {std::pair{s->u, d->u}, std::pair{s->v, d->v}}) {
    plane_copy_rect(source_plane, s->chroma_stride, s->width / 2, s->height / 2, destination_plane,
                    d->chroma_stride, d->width / 2, d->height / 2, sx / 2, sy / 2, width / 2,
                    height / 2, dx / 2, dy / 2);
  }
  return 1;
}

// Blends the whole source picture at (x, y) of the destination. The alpha argument takes effect
// only when the destination has alpha planes; the other branch works from the source's own alpha
// alone.
int vs_bitmap_compose(int source, int destination, int x, int y, int alpha) {
  bitmap_lock lock;
  bitmap_record* from = used_any(source);
  bitmap_record* to = used_any(destination);
  if (!from || !to) return 0;
  const surface* s = from->picture;
  surface* d = to->picture;
  const uint8_t* alpha_y = s->alpha_y;
  const uint8_t* alpha_uv = s->alpha_uv;
  int alpha_stride = s->stride;
  int alpha_uv_stride = s->chroma_stride;
  mmgr_fxns* pool = media_allocator();
  uint8_t* solid = nullptr;
  if (!(s->flags & SURFACE_ALPHA)) {
    // One opaque row repeated (stride 0) for every luma and chroma row.
    pool->int_lock(1);
    // One row as wide as the luma plane is long enough for the chroma rows too, which are half as
    // wide. The pool stays locked from before this allocation until the row is freed, so each way
    // out has to unlock it.
    solid = static_cast<uint8_t*>(pool->int_alloc(size_t(s->width)));
    if (!solid) {
      pool->int_lock(0);
      return 0;
    }
    std::memset(solid, 255, size_t(s->width));
    alpha_y = alpha_uv = solid;
    alpha_stride = alpha_uv_stride = 0;
  }
  const int hw = s->width / 2;
  const int hh = s->height / 2;
  // A destination without alpha is simply blended onto. One with alpha needs the other routines,
  // which also receive its alpha planes.
  if (!(d->flags & SURFACE_ALPHA)) {
    render_clipped_blit(s->y, s->stride, alpha_y, alpha_stride, s->width, s->height, d->y,
                        d->stride, d->width, d->height, 0, 0, s->width, s->height, x, y);
    for (const auto& [source_plane, destination_plane] :
         {std::pair{s->u, d->u}, std::pair{s->v, d->v}}) {
      render_clipped_blit(source_plane, s->chroma_stride, alpha_uv, alpha_uv_stride, hw, hh,
                          destination_plane, d->chroma_stride, d->width / 2, d->height / 2, 0, 0,
                          hw, hh, x / 2, y / 2);
    }
  } else {
    render_clipped_over(s->y, s->stride, alpha_y, alpha_stride, s->width, s->height, d->y,
                        d->stride, d->alpha_y, d->stride, d->width, d->height, alpha, 0, 0,
                        s->width, s->height, x, y);
    render_clipped_over_chroma(s->u, s->v, s->chroma_stride, alpha_uv, alpha_uv_stride, hw, hh,
                               d->u, d->v, d->chroma_stride, d->alpha_uv, d->chroma_stride,
                               d->width / 2, d->height / 2, alpha, 0, 0, hw, hh, x / 2, y / 2);
  }
  // Frees the row before unlocking the pool, and only if it was taken; with a source that has
  // alpha the pool was never locked.
  if (solid) {
    pool->int_free(solid);
    pool->int_lock(0);
  }
  return 1;
}

int vs_bitmap_slot_draw_text(int record, int font_index, int x, int y, const char* text,
                             uint32_t colour, uint32_t x_scale, uint32_t y_scale) {
  // One element more than the longest text, for the closing zero.
  uint16_t codes[font_draw_max_codes + 1];
  if (!widen_text(text, codes)) return 0;
  return draw_text_codes(record, font_index, x, y, codes, colour, x_scale, y_scale);
}

int vs_bitmap_slot_draw_text_unscaled(int record, int font_index, int x, int y, const char* text,
                                      uint32_t colour) {
  return vs_bitmap_slot_draw_text(record, font_index, x, y, text, colour, unit_scale, unit_scale);
}

int vs_bitmap_slot_draw_text16(int record, int font_index, int x, int y, const uint16_t* text,
                               uint32_t colour, uint32_t x_scale, uint32_t y_scale) {
  if (!text) return 0;
  const int length = text16_length(text);
  // The caller's array is passed on without a copy, so it must end in a zero within this limit.
  if (length == 0 || length > font_draw_max_codes) return 0;
  return draw_text_codes(record, font_index, x, y, text, colour, x_scale, y_scale);
}

int vs_bitmap_slot_draw_text16_unscaled(int record, int font_index, int x, int y,
                                        const uint16_t* text, uint32_t colour) {
  return vs_bitmap_slot_draw_text16(record, font_index, x, y, text, colour, unit_scale, unit_scale);
}

// Draws a bitmap with its corner at (x, y) of the target, restricted to the window from left, top
// up to but not including right, bottom. The index may be a slot or a scaled copy. A negative left
// or top is pulled to 0, whereas a window reaching beyond the right or bottom goes to os_exitf.
int render_clipped_bitmap(surface* target, int index, int x, int y, uint32_t flags, int left,
                          int top, int right, int bottom) {
  bitmap_lock lock;
  bitmap_record* record = used_any(index);
  if (!record || !target) return 0;
  const surface* bitmap = record->picture;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right > target->width || bottom > target->height) {
    os_exitf("render_clipped_bitmap w=%d h=%d left=%d right=%d top=%d bottom=%d\n",
             int(target->width), int(target->height), left, right, top, bottom);
  }
  // Horizontal positions and sizes must be multiples of 8; vertical ones are not restricted here.
  if (x % 8 != 0 || bitmap->width % 8 != 0 || left % 8 != 0 || right % 8 != 0) {
    os_exitf("render_clipped_bitmap i=%d x=%d y=%d w=%d h=%d left=%d right=%d\n", index, x, y,
             int(bitmap->width), int(bitmap->height), left, right);
  }
  const int width = right - left;
  const int height = bottom - top;
  // The window is passed on as if it were a whole target of its own, so positions become relative
  // to its corner: x = 16 with left = 24 gives -8, and the bitmap's first eight columns fall
  // outside.
  const int dx = x - left;
  const int dy = y - top;
  const int stride = target->stride;
  const int chroma_stride = target->chroma_stride;
  uint8_t* luma = at(target->y, stride, left, top);
  uint8_t* u = at(target->u, chroma_stride, left / 2, top / 2);
  uint8_t* v = at(target->v, chroma_stride, left / 2, top / 2);
  const int hw = bitmap->width / 2;
  const int hh = bitmap->height / 2;
  // A plain copy is enough if the record or the caller declares the bitmap opaque, and is the only
  // choice if the picture has no alpha planes.
  if (is_opaque(record->flags | flags) || !(bitmap->flags & SURFACE_ALPHA)) {
    plane_copy_rect(bitmap->y, bitmap->stride, bitmap->width, bitmap->height, luma, stride, width,
                    height, 0, 0, bitmap->width, bitmap->height, dx, dy);
    plane_copy_rect(bitmap->u, bitmap->chroma_stride, hw, hh, u, chroma_stride, width / 2,
                    height / 2, 0, 0, hw, hh, dx / 2, dy / 2);
    plane_copy_rect(bitmap->v, bitmap->chroma_stride, hw, hh, v, chroma_stride, width / 2,
                    height / 2, 0, 0, hw, hh, dx / 2, dy / 2);
    return 1;
  }
  render_clipped_blit(bitmap->y, bitmap->stride, bitmap->alpha_y, bitmap->stride, bitmap->width,
                      bitmap->height, luma, stride, width, height, 0, 0, bitmap->width,
                      bitmap->height, dx, dy);
  render_clipped_blit_chroma(bitmap->u, bitmap->chroma_stride, bitmap->alpha_uv,
                             bitmap->chroma_stride, hw, hh, u, chroma_stride, width / 2, height / 2,
                             0, 0, hw, hh, dx / 2, dy / 2);
  render_clipped_blit_chroma(bitmap->v, bitmap->chroma_stride, bitmap->alpha_uv,
                             bitmap->chroma_stride, hw, hh, v, chroma_stride, width / 2, height / 2,
                             0, 0, hw, hh, dx / 2, dy / 2);
  return 1;
}

int render_bitmap(surface* target, int record, int x, int y, uint32_t flags) {
  // Checked here as well as in the called function, because the target's size is read for the
  // arguments.
  if (!target) return 0;
  return render_clipped_bitmap(target, record, x, y, flags, 0, 0, target->width, target->height);
}

int vs_get_scale_bitmap(int slot, int width, int height) {
  bitmap_record* source = nullptr;
  {
    bitmap_lock lock;
    source = used_slot(slot);
    if (!source) return -1;
    stats.requests += 1;
    // A request for the slot's own size is answered with the slot itself and counts as a hit; no
    // copy is made. It is decided before the size checks below.
    if (source->picture->width == width && source->picture->height == height) {
      stats.hits += 1;
      return slot;
    }
  }
  if (width < 1 || width > surface_width_max || height < 1 || height > surface_height_max) {
    os_exitf("vs_get_scale_bitmap bad size index=%d %d x %d\n", slot, width, height);
  }
  // Chroma is half size each way, so these multiples leave it whole: at least four columns and two
  // rows at a time.
  if (width % 8 != 0 || height % 4 != 0) {
    os_exitf("Bad scaled bitmap size %d x %d\n", width, height);
  }
  // The lock above has ended with its scope; the function takes it again and looks the slot up
  // anew, so a slot emptied in between still gives -1.
  return find_or_make_copy(slot, width, height);
}

int vs_bitmap_get_scaled(int slot, uint32_t x_scale, uint32_t y_scale) {
  int width = 0, height = 0;
  {
    bitmap_lock lock;
    bitmap_record* source = used_slot(slot);
    if (!source) return -1;
    width = source->picture->width;
    height = source->picture->height;
  }
  // Rounds the scaled width to the nearest multiple of 8 and the height to the nearest multiple of
  // 4, as vs_get_scale_bitmap demands. At scale 0xC000 (0.75) a side of 72 becomes 54: as a width
  // 58 & ~7 = 56, as a height 56 & ~3 = 56. A scaled width below 4 rounds to 0 and fails the range
  // check there.
  const int scaled_width = int(((int64_t(x_scale) * width) / 65536 + 4) & ~int64_t(7));
  const int scaled_height = int(((int64_t(y_scale) * height) / 65536 + 2) & ~int64_t(3));
  // Scales close to 1.0 often round back to the slot's own size. This return bypasses
  // vs_get_scale_bitmap, so it appears neither in the requests nor in the hits.
  if (scaled_width == width && scaled_height == height) return slot;
  return vs_get_scale_bitmap(slot, scaled_width, scaled_height);
}

void bitmap_stats() {
  if (stats_calls == 0) {
    // The hit figures start with the ticks; the bitmap and copy figures describe what the
    // table holds, so they are counted again rather than zeroed (zeroing them would drive
    // them negative as pictures made before the first tick are freed).
    stats = {};
    for (int i = 0; table && i < bitmap_record_count; ++i) {
      if (!table[i].picture) continue;
      const auto bytes = int32_t(surface_byte_size(table[i].picture));
      if (i < bitmap_slot_count) {
        stats.bitmaps += 1;
        stats.bitmap_bytes += bytes;
      } else {
        stats.copies += 1;
        stats.copy_bytes += bytes;
      }
    }
  }
  stats_calls += 1;
  if (stats_calls % stats_period != 0) return;
  char line[stats_line_bytes];
  // Hit rate in per cent: 300 hits in 400 requests give 75. The product is formed in 64 bits so
  // that a large count cannot overflow, and a divisor of at least 1 covers the time before the
  // first request.
  const int ratio = int(int64_t(stats.hits) * 100 / (stats.requests > 1 ? stats.requests : 1));
  custom_snprintf(line, int(sizeof line), "#bm=%d mem=%d #cmb=%d mem=%d hr %d,%d,%d",
                  int(stats.bitmaps), int(stats.bitmap_bytes), int(stats.copies),
                  int(stats.copy_bytes), int(stats.hits), int(stats.requests), ratio);
  dbg_hook_call(1, line);
}

// A valid index gives its record even if it is empty, so the caller must check the picture. The
// pointer leads into the live table, whose contents change with later calls.
const bitmap_record* bitmap_record_at(int index) {
  if (!table || index < 0 || index >= bitmap_record_count) return nullptr;
  return &table[index];
}

// Returns a copy by value, which later calls do not alter.
bitmap_statistics bitmap_get_statistics() {
  return stats;
}
