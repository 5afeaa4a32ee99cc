// video/vutil/font.cpp: font records, the two loaders, the compressed offset table, lookups,
// saving, destroying and the slot table (see font.h).
#include "video/vutil/font.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "media/base/dbg.h"
#include "media/base/media_util.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/font_builtin.h"
#include "video/vutil/font_internal.h"
#include "video/vutil/glyph_codec.h"

namespace {

constexpr int font_plain_record_bytes = 24;  // six int32 before the coverage
// Offsets are stored in 24 bits with 0xFFFFFF meaning no glyph. Keeping the work area to 4 MiB
// keeps the offsets that load_plain writes well below that mark.
constexpr uint32_t font_work_limit = 0x400000;
// The 6-bit header fields could hold 63, but a cache entry cannot: a 31 x 31 glyph with 4 empty
// columns each side and 3 extra rows takes 39 x 34 = 1326 bytes, exactly font_cache_box_bytes.
// Raising this limit means enlarging the cache entry too.
constexpr int font_max_glyph_side = 31;
constexpr uint32_t font_max_chars = 32768;  // codes index the table as signed 16-bit values

// Set once by font_init. The allocations and frees for records, tables and glyph data all go
// through it, so it must be in place before the first load.
mmgr_fxns* font_memory = nullptr;
os_mutex* font_mutex = nullptr;
bool font_started = false;
// Kept apart from the slot table so that font_module_init can still find the built-in font when
// font_init has already run. font_destroy clears it when that font goes.
font_record* font_builtin = nullptr;
font_record* font_slots[font_slot_count] = {};

// These helpers read and write little-endian values byte by byte, so the packed tables need no
// alignment and the image format does not depend on the host's byte order.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put24(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 3; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Fields of the 5-byte glyph header: the 32-bit word's shift and width, sign-extended or not.
struct glyph_field {
  // Fields are 6 bits wide, hence the mask of 63 in field_value and shifts that step by 6. Bits 30
  // and 31 of the word stay zero.
  int shift;
  bool is_signed;
};
constexpr glyph_field field_x_offset = {0, true};
constexpr glyph_field field_line_height = {6, false};
constexpr glyph_field field_advance = {12, false};
constexpr glyph_field field_height = {18, false};
constexpr glyph_field field_width = {24, false};

int field_value(const uint8_t* header, glyph_field field) {
  // For a signed field the upper half of the range stands for negative numbers: a stored 61 comes
  // back as 61 - 64 = -3, a stored 31 stays 31.
  const int value = int((get32(header) >> field.shift) & 63);
  return field.is_signed && value >= 32 ? value - 64 : value;
}
int y_offset_value(const uint8_t* header) {
  const int value = header[4] & 63;
  return value >= 32 ? value - 64 : value;
}

// Values are masked to 6 bits without complaint, so range checks are the caller's business. Width
// 5, height 7, advance 6, line height 8 and x offset -1 pack to 0x051C623F; y offset -2 with mode
// 1 makes the fifth byte 0x7E.
void write_glyph_header(uint8_t* header, int width, int height, int x_offset, int y_offset,
                        int advance, int line_height, int mode) {
  put32(header, uint32_t(x_offset & 63) | uint32_t(line_height & 63) << 6 |
                    uint32_t(advance & 63) << 12 | uint32_t(height & 63) << 18 |
                    uint32_t(width & 63) << 24);
  header[4] = uint8_t((y_offset & 63) | (mode & 3) << 6);
}

void font_free(font_record* font) {
  // A prepared font's table and data pointers point into the record's own block, so freeing them
  // separately would hand the memory manager addresses it did not give out. A font from a plain
  // list has three separate blocks, and the record goes last because it holds the other two
  // pointers.
  if (font->one_block) {
    font_memory->free(font);
    return;
  }
  font_memory->free(font->offset_table);
  font_memory->free(font->glyph_data);
  font_memory->free(font);
}

// --- Prepared images ---

// Whether the code has a glyph in the table, and its offset; the table and its block records
// are known to lie inside the table's length (checked first).
bool table_entry(const font_record* font, uint32_t code, uint64_t& offset) {
  const uint8_t* table = font->offset_table;
  if (!font->offsets_compressed) {
    // The plain form is simply three bytes per code, indexed directly.
    offset = get24(table + 3 * code);
    return offset != font_no_glyph;
  }
  // The block form starts with a 3-byte position per 32 codes. Each block record there is a 4-byte
  // presence mask, a 3-byte base offset and a 2-byte step for each code present.
  const uint32_t position = get24(table + 3 * (code >> 5));
  if (position == font_no_glyph) return false;
  const uint32_t mask = get32(table + position);
  // The first code of a block owns the highest mask bit, so for code 35 (block 1, index 3) the bit
  // is 28.
  const int bit = 31 - int(code & 31);
  if (!(mask >> bit & 1)) return false;
  // The set bits above this one count the earlier codes present in the block, which is the index
  // of this code's step. The mask is widened to 64 bits because for the block's first code the
  // shift is by 32, which is undefined on a 32-bit value.
  const int above = std::popcount(uint64_t(mask) >> (bit + 1));
  offset = uint64_t(get24(table + position + 4)) + get16(table + position + 7 + 2 * above);
  return true;
}

// Why a prepared image cannot be used, or null. Everything a lookup, the glyph cache or a
// draw later trusts is checked here: the image holds its table and data, the table holds
// every code's entry and every block record, and every glyph (with the default) lies inside
// the data with at most 31 x 31 pixels.
const char* image_fault(const font_record& font, const uint8_t* image, int length) {
  // Summed in 64 bits because the two lengths come straight from the image and could wrap a 32-bit
  // sum to a small number that passes the test.
  const uint64_t need = uint64_t(font_header_bytes) + font.offset_table_length + font.data_length;
  if (length < font_header_bytes || need > uint64_t(length)) return "table and data past its end";
  if (font.char_count > font_max_chars) return "character count too large";
  const uint8_t* table = image + font_header_bytes;
  const uint8_t* data = table + font.offset_table_length;
  const uint32_t table_length = font.offset_table_length;
  if (font.offsets_compressed) {
    // Rounded up, so a last partial block counts as well: 70 codes need 3 blocks, and therefore 9
    // bytes of positions.
    const uint32_t blocks = (font.char_count + 31) / 32;
    if (uint64_t(3) * blocks > table_length) return "character count beyond the table";
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t position = get24(table + 3 * b);
      if (position == font_no_glyph) continue;
      // The 7 bytes of mask and base must be inside the table before the mask can be read. Only
      // then is the number of steps known, and the second test covers those.
      if (uint64_t(position) + 7 > table_length) return "block outside the table";
      const uint32_t mask = get32(table + position);
      if (uint64_t(position) + 7 + 2 * uint64_t(std::popcount(mask)) > table_length) {
        return "block outside the table";
      }
      // Lookups check the base before the mask: a block without codes needs a sound base too.
      if (get24(table + position + 4) > font.data_length) return "glyph offset past the data";
    }
  } else if (uint64_t(3) * font.char_count > table_length) {
    return "character count beyond the table";
  }
  // table_entry works on a record, so a copy is pointed at the table still lying in the image. The
  // const_cast is harmless because table_entry only reads through the pointer.
  font_record view = font;
  view.offset_table = const_cast<uint8_t*>(table);
  const auto glyph_fault = [&](uint64_t offset) -> const char* {
    if (offset + font_glyph_header_bytes > font.data_length) return "glyph offset past the data";
    const uint8_t* header = data + offset;
    if (field_value(header, field_width) > font_max_glyph_side ||
        field_value(header, field_height) > font_max_glyph_side) {
      return "glyph too large";
    }
    return nullptr;
  };
  // The default glyph is checked even when the table is empty, since lookups of missing codes end
  // there.
  if (const char* fault = glyph_fault(font.default_offset)) return fault;
  // The table's bounds have been established above, so table_entry can be used here without checks
  // of its own. Codes without a glyph are skipped, as they resolve to the default already checked.
  for (uint32_t code = 0; code < font.char_count; ++code) {
    uint64_t offset = 0;
    if (!table_entry(&view, code, offset)) continue;
    if (const char* fault = glyph_fault(offset)) return fault;
  }
  return nullptr;
}

font_record* load_prepared(const uint8_t* image, int length) {
  if (length < font_header_bytes) {
    os_errorf("font image refused: table and data past its end\n");
    return nullptr;
  }
  font_record header{};
  font_header_read(&header, image);
  // Nothing is allocated until the image has passed, so a refusal has nothing to give back.
  if (const char* fault = image_fault(header, image, length)) {
    os_errorf("font image refused: %s\n", fault);
    return nullptr;
  }
  dbg_trace(" font RFM 1");
  const size_t bytes = sizeof(font_record) + header.offset_table_length + header.data_length;
  auto* block = static_cast<uint8_t*>(font_memory->alloc2(bytes));
  if (!block) os_exitf("Failed to allocate %d bytes of memory for font\n", int(bytes));
  dbg_trace(" font RFM 2");
  auto* font = reinterpret_cast<font_record*>(block);
  *font = header;
  // Must be set after the header copy, which leaves it 0. font_free relies on it to release a
  // single block.
  font->one_block = 1;
  dbg_trace(" font RFM 3");
  // Record, table and glyph data follow each other without padding, in the same order as in the
  // image. The table needs no alignment because it is read byte by byte.
  font->offset_table = block + sizeof(font_record);
  std::memcpy(font->offset_table, image + font_header_bytes, header.offset_table_length);
  dbg_trace(" font RFM 4");
  font->glyph_data = font->offset_table + header.offset_table_length;
  std::memcpy(font->glyph_data, image + font_header_bytes + header.offset_table_length,
              header.data_length);
  dbg_trace(" font RFM 5");
  font_check(font, "compressed load");
  dbg_trace(" font RFM 6");
  return font;
}

// --- Plain glyph lists ---

struct plain_glyph {
  int32_t width, height, x_offset, y_offset, advance, line_height;
  const uint8_t* pixels;
};

// The caller makes sure that 24 bytes are left. The returned pixel pointer refers to the image
// itself, so it is valid only as long as the image is.
plain_glyph read_plain(const uint8_t* record) {
  plain_glyph glyph;
  int32_t fields[6];
  for (int i = 0; i < 6; ++i) fields[i] = int32_t(get32(record + 4 * i));
  glyph = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
           record + font_plain_record_bytes};
  return glyph;
}

// Replaces the plain table by its block form; the plain table stays when there is no memory.
// False, with the plain table kept, when two glyphs lie too far apart for the
// block form's 16-bit steps.
bool compress_offset_table(font_record* font) {
  const uint32_t blocks = (font->char_count + 31) / 32;
  // First pass: measure the block form, so that the new table can be allocated at its exact size.
  uint32_t used_blocks = 0, present = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    bool any = false;
    for (uint32_t code = 32 * b; code < font->char_count && code < 32 * b + 32; ++code) {
      if (get24(font->offset_table + 3 * code) != font_no_glyph) {
        any = true;
        ++present;
      }
    }
    used_blocks += any;
  }
  // For 70 codes that all have glyphs this is 3 x 3 + 7 x 3 + 2 x 70 = 170 bytes, against 210 in
  // the plain form. An empty block costs only its 3-byte position.
  const uint32_t length = 3 * blocks + 7 * used_blocks + 2 * present;
  auto* table = static_cast<uint8_t*>(font_memory->alloc(length ? length : 1));
  // Running out of memory is no failure here: offsets_compressed stays 0 and lookups go on reading
  // the plain table.
  if (!table) return true;
  uint32_t position = 3 * blocks, base = 0, last = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t mask = 0;
    for (uint32_t j = 0; j < 32 && 32 * b + j < font->char_count; ++j) {
      if (get24(font->offset_table + 3 * (32 * b + j)) != font_no_glyph) mask |= 1u << (31 - j);
    }
    if (!mask) {
      put24(table + 3 * b, font_no_glyph);
      continue;
    }
    put24(table + 3 * b, position);
    put32(table + position, mask);
    // The base is the offset of the last glyph in the nearest earlier block that has any, or 0 for
    // the first. Steps count from this base, not from the previous glyph: with base 980, glyphs at
    // 1000 and 1040 store 20 and 60.
    put24(table + position + 4, base);
    position += 7;
    for (uint32_t j = 0; j < 32; ++j) {
      if (!(mask >> (31 - j) & 1)) continue;
      last = get24(font->offset_table + 3 * (32 * b + j));
      const int64_t delta = int64_t(last) - int64_t(base);
      // Lookups add the step as an unsigned number. load_plain hands out offsets in rising order,
      // so the steps it leads to are not negative.
      if (delta < -32767 || delta > 32767) {
        os_errorf("font image refused: glyphs %d bytes apart, too far for the offset table\n",
                  int(delta));
        font_memory->free(table);
        return false;
      }
      table[position] = uint8_t(delta);
      table[position + 1] = uint8_t(uint32_t(delta) >> 8);
      position += 2;
    }
    base = last;
  }
  // Both passes must agree on which codes are present. A mismatch means the table was written to a
  // different size than was allocated, so the program stops.
  if (position != length) os_exitf("Length computation error %d %d\n", int(position), int(length));
  // The old table is the source of the pass above and is released only once the new one is
  // complete. The pointer, length and flag must change together, because lookups choose the table
  // form by the flag.
  font_memory->free(font->offset_table);
  font->offset_table = table;
  font->offset_table_length = length;
  font->offsets_compressed = 1;
  return true;
}

// A plain list the loader cannot hold: what it had taken is given back, and
// the caller gets no font.
font_record* refuse_plain(font_record* font, uint8_t* work, const char* reason) {
  os_errorf("font image refused: %s\n", reason);
  // The work area may already be gone, in which case the caller passes null. The record was zeroed
  // when it was made, so its null pointers show which blocks were not yet allocated.
  if (work) font_memory->free(work);
  if (font->offset_table) font_memory->free(font->offset_table);
  if (font->glyph_data) font_memory->free(font->glyph_data);
  font_memory->free(font);
  return nullptr;
}

font_record* load_plain(const uint8_t* image, int compress, int length) {
  dbg_trace(" do compress");
  // Count pass over the records that lie wholly inside the list.
  uint32_t char_count = 0, with_pixels = 0, records = 0;
  // The position is 64-bit so that adding a record's size cannot overflow before it is compared
  // with the length.
  for (int64_t at = 0; at + font_plain_record_bytes <= length; ++records) {
    const plain_glyph glyph = read_plain(image + at);
    // Tested before the multiplication, as two negative sides would give a positive pixel count.
    if (glyph.width < 0 || glyph.height < 0) {
      os_errorf("font image refused: character %d has size %d %d\n", int(records), glyph.width,
                glyph.height);
      return nullptr;
    }
    // Multiplied in 64 bits, since 65536 x 65536 would not fit an int. The second pass may use
    // plain int because the records it visits have passed the length test below.
    const int64_t pixels = int64_t(glyph.width) * glyph.height;
    // A record whose pixels run past the end finishes the list, and the glyphs before it are kept.
    if (at + font_plain_record_bytes + pixels > length) break;
    if (records >= font_max_chars) break;
    if (pixels > 0) {
      // The count ends at the last code that has pixels: with glyphs at 33 and 65 and empty
      // records up to 90, char_count is 66 and the rest are dropped.
      char_count = records + 1;
      ++with_pixels;
    }
    at += font_plain_record_bytes + pixels;
  }
  // Without a glyph there is no default glyph either: every lookup would read past the data.
  if (with_pixels == 0) {
    os_errorf("font image refused: no glyphs\n");
    return nullptr;
  }
  // The budget is 256 bytes for each glyph with pixels, capped at 4 MiB, which is reached at 16384
  // glyphs.
  uint64_t work_size = uint64_t(with_pixels) * 256;
  if (work_size > font_work_limit) work_size = font_work_limit;
  auto* font = static_cast<font_record*>(font_memory->alloc(sizeof(font_record)));
  auto* work = static_cast<uint8_t*>(font_memory->alloc(work_size ? work_size : 1));
  if (!font || !work) os_exitf("Failed to allocated uncompressed font memory (1)\n");
  *font = font_record{};
  font->magic = font_magic;
  font->cached = 1;
  font->compression = compress ? GLYPH_CHOOSE : GLYPH_RAW;
  font->memo_char = -1;
  font->marker1 = font_marker1;
  font->marker2 = font_marker2;
  font->char_count = char_count;
  font->offset_table_length = 3 * char_count;
  font->offset_table = static_cast<uint8_t*>(font_memory->alloc(char_count ? 3 * char_count : 1));
  if (!font->offset_table) os_exitf("Failed to allocated font offset table\n");

  uint32_t used = 0, done = 0;
  int64_t at = 0;
  for (uint32_t code = 0; code < char_count; ++code, ++done) {
    const plain_glyph glyph = read_plain(image + at);
    const int pixels = glyph.width * glyph.height;
    at += font_plain_record_bytes + pixels;
    // An empty record normally means no glyph, but the space keeps a header of its own, because
    // its advance matters even without pixels.
    if (pixels == 0 && code != 32) {
      put24(font->offset_table + 3 * code, font_no_glyph);
      continue;
    }
    // The glyphs are compressed into a work area of a bounded size: a list
    // whose glyphs outgrow it is refused, not cut.
    if (used + font_glyph_header_bytes > work_size) return refuse_plain(font, work, "glyphs outgrow the work area");
    uint8_t* header = work + used;
    int mode = font->compression;
    const int stream = glyph_compress(glyph.pixels, glyph.width, glyph.width, glyph.height,
                                      header + font_glyph_header_bytes,
                                      int(work_size - used - font_glyph_header_bytes), mode);
    if (stream < 0) return refuse_plain(font, work, "glyphs outgrow the work area");
    // The mode is tested after the compressor has run, since the header has just two bits for it.
    if (mode < 0 || mode > 3) os_exitf("cannot represent font compression %d", mode);
    write_glyph_header(header, glyph.width, glyph.height, glyph.x_offset, glyph.y_offset,
                       glyph.advance, glyph.line_height, mode);
    // Fields that do not fit their 6 bits would come back as other metrics: not sensible.
    const bool sensible = glyph.width <= font_max_glyph_side &&
                          glyph.height <= font_max_glyph_side && glyph.advance >= 0 &&
                          glyph.advance <= 63 && glyph.line_height >= 0 &&
                          glyph.line_height <= 63 && glyph.x_offset >= -32 &&
                          glyph.x_offset <= 31 && glyph.y_offset >= -32 && glyph.y_offset <= 31;
    if (!sensible) {
      os_errorf("Font character %d has non-sensible size %d %d\n", int(code), glyph.width,
                glyph.height);
      // The character keeps its table entry and its stream, but reads back as a 0 x 0 glyph with
      // no advance. Only the header is cleared, so the offsets of later glyphs are unaffected.
      std::memset(header, 0, font_glyph_header_bytes);
    }
    // Offsets are relative to the start of the work area and stay valid because the whole used
    // part is copied unchanged into glyph_data.
    put24(font->offset_table + 3 * code, used);
    used += font_glyph_header_bytes + uint32_t(stream);
  }
  if (done < char_count) os_exitf("Font compression internal error 7\n");
  // An area filled to the last byte is refused too: with a budget of 256 bytes, at most 255 can be
  // used.
  if (work_size > 0 && used >= work_size) return refuse_plain(font, work, "glyphs outgrow the work area");
  font->data_length = used;
  font->glyph_data = static_cast<uint8_t*>(font_memory->alloc(used ? used : 1));
  if (!font->glyph_data) os_exitf("Failed to allocate font dest buf\n");
  std::memcpy(font->glyph_data, work, used);
  font_memory->free(work);

  // Offset 0 is the first glyph: a list without '?' falls back to it.
  font->default_offset = 0;
  // The lookup returns the current default for a missing code, so the 0 set just before is what
  // remains when the list has no '?'. The table must still be complete at this point, in either
  // form.
  font->default_offset = font_glyph_offset(font, '?');
  // With more than 32 codes the space is sure to have its own entry, so the write below cannot
  // alter the default glyph by way of a missing code.
  if (char_count > 32) {
    uint8_t* space = font->glyph_data + font_glyph_offset(font, 32);
    if (field_value(space, field_advance) == 0) {
      const uint8_t* i_glyph = font->glyph_data + font_glyph_offset(font, 'i');
      // A space without advance would leave words touching, so it takes the spacing of 'i', or of
      // the default glyph when there is no 'i'. It becomes a 0 x 0 glyph with mode 0.
      write_glyph_header(space, 0, 0, field_value(i_glyph, field_x_offset), 0,
                         field_value(i_glyph, field_advance),
                         field_value(i_glyph, field_line_height), 0);
      // Copies the y offset bits as they are, leaving out the mode of 'i' in the top two bits.
      space[4] = i_glyph[4] & 63;
    }
  }
  // The work area has been freed by now, hence the null. refuse_plain still releases the table,
  // the data and the record.
  if (!compress_offset_table(font)) return refuse_plain(font, nullptr, "offset table cannot be compressed");
  // The lookups above left a code in the memo. A font leaves either loader with the memo empty.
  font->memo_char = -1;
  return font_check(font, "uncompressed load");
}

bool slot_valid(int slot) { return slot >= 0 && slot < font_slot_count; }

void require_started() {
  if (!font_started) os_exitf("font module used before font_init\n");
}

}  // namespace

mmgr_fxns* font_memory_manager() { return font_memory; }
os_mutex* font_lock_mutex() {
  return font_mutex;
}

void font_module_init() {
  for (font_record*& slot : font_slots) slot = nullptr;
  font_record* font = font_init(media_allocator());
  // font_init gives null when it has run before, and the built-in font made then is used instead.
  font_slots[0] = font ? font : font_builtin;
}

font_record* font_init(mmgr_fxns* memory) {
  if (font_started) return nullptr;
  // Set first because the font_load call below refuses to run before the module counts as started.
  font_started = true;
  font_memory = memory;
  font_mem_alloc();
  // The mutex has to exist before the built-in font is loaded, since font_load locks it. The
  // memory manager is set earlier still, as the loaders allocate from it.
  font_mutex = os_mutex_create("font mutex");
  font_builtin = font_load(font_builtin_glyphs, 1, font_builtin_glyphs_bytes);
  return font_builtin;
}

font_record* font_load(const uint8_t* image, int compress, int length) {
  require_started();
  // Four bytes are the least needed to read the magic word that selects the loader.
  if (!image || length < 4) {
    os_errorf("font image refused: %d bytes\n", length);
    return nullptr;
  }
  os_mutex_lock(font_mutex);
  // The two formats cannot be confused: read as the width of a first plain record, the magic word
  // is negative, which load_plain refuses. The compress argument has no effect on a prepared
  // image.
  font_record* font = get32(image) == font_magic ? load_prepared(image, length)
                                                 : load_plain(image, compress, length);
  os_mutex_unlock(font_mutex);
  return font;
}

font_record* font_load_memory(const uint8_t* image, int compress, int length) {
  return font_load(image, compress, length);
}

font_record* font_load_file(const char* path, int compress) {
  size_t length = 0;
  uint8_t* image = media_load_file(path, &length);
  if (!image) return nullptr;
  // The loaders take the length as an int, so a larger file is turned away before the conversion.
  if (length == 0 || length > 0x7fffffff) {
    media_free_file(image);
    return nullptr;
  }
  dbg_printf("len=%d\n", int(length));
  font_record* font = font_load(image, compress, int(length));
  // Both loaders copy what they need, so the file's bytes can be released whether or not a font
  // came out.
  media_free_file(image);
  return font;
}

int font_save(font_record* font, const char* path) {
  // Checked before the file is opened, so a damaged record stops the program without truncating an
  // existing file.
  font_check(font, "save");
  FILE* file = std::fopen(path, "wb");
  if (!file) os_exitf("font_save : failed to open output %s\n", path);
  uint8_t header[font_header_bytes];
  font_get_header(font, header);
  // Header, table and data are written in the order load_prepared expects. The table goes out in
  // whatever form it has, and the header's flag records which one.
  std::fwrite(header, 1, sizeof header, file);
  std::fwrite(font->offset_table, 1, font->offset_table_length, file);
  std::fwrite(font->glyph_data, 1, font->data_length, file);
  return std::fclose(file);
}

void font_destroy(font_record* font) {
  // Null is accepted so that the slot loaders can call this on an empty slot.
  if (!font) return;
  os_mutex_lock(font_mutex);
  if (font == font_builtin) font_builtin = nullptr;
  // Cache entries are keyed by the font's address. They must go before the memory does, or a later
  // font placed at the same address would find the old font's glyphs.
  font_cache_purge(font);
  font_free(font);
  os_mutex_unlock(font_mutex);
}

font_record* font_check(font_record* font, const char* label) {
  // The two markers lie on either side of the offset_table pointer in the record, so a stray write
  // running across that pointer is likely to change one of them.
  if (!font || font->marker1 != font_marker1 || font->marker2 != font_marker2 ||
      !font->offset_table) {
    // The arguments test the font again because a null font also ends here. Pointers are cut to 32
    // bits to suit %x.
    os_exitf("font check fail: (%s) %x (os=%x nc=%d marker=%x,%x, otl=%d)\n", label,
             uint32_t(reinterpret_cast<uintptr_t>(font)),
             font ? uint32_t(reinterpret_cast<uintptr_t>(font->offset_table)) : 0u,
             font ? int(font->char_count) : 0, font ? font->marker1 : 0u,
             font ? font->marker2 : 0u, font ? int(font->offset_table_length) : 0);
  }
  return font;
}

uint32_t font_glyph_offset(font_record* font, int code) {
  font_check(font, "font offset");
  // An empty memo holds -1: a negative code must not find it.
  if (code < 0) return font->default_offset;
  // Runs of questions about one code, such as its width, height and advance in turn, cost a single
  // table search.
  if (code == font->memo_char) return uint32_t(font->memo_offset);
  uint32_t result = font->default_offset;
  if (code >= 0 && uint32_t(code) < font->char_count) {
    if (font->marker1 != font_marker1) os_exitf("Bad font marker1 %x %x\n", uint32_t(reinterpret_cast<uintptr_t>(font)), font->marker1);
    if (font->marker2 != font_marker2) os_exitf("Bad font marker2 %x %x\n", uint32_t(reinterpret_cast<uintptr_t>(font)), font->marker2);
    const uint8_t* table = font->offset_table;
    if (!font->offsets_compressed) {
      const uint32_t entry = get24(table + 3 * code);
      if (entry != font_no_glyph) result = entry;
    } else {
      // For 'A' (65) this is block 2, whose position is at byte 6. Its mask bit is 30, and if '@'
      // (64) is present too, the step for 'A' is the second one, at position + 9.
      const uint32_t position = get24(table + 3 * (code >> 5));
      if (position != font_no_glyph) {
        const uint32_t mask = get32(table + position);
        const uint32_t base = get24(table + position + 4);
        // The base is tested even if the code turns out to be absent, which is why image_fault
        // checks the base of blocks with an empty mask as well.
        if (base > font->data_length) {
          os_exitf("Bad font offset base 0x%x / 0x%x\n", base, font->data_length);
        }
        const int bit = 31 - (code & 31);
        if (mask >> bit & 1) {
          const int above = std::popcount(uint64_t(mask) >> (bit + 1));
          const uint32_t delta = get16(table + position + 7 + 2 * above);
          if (base + delta > font->data_length) {
            os_exitf("Bad font offset 0x%x+0x%x / 0x%x\n", base, delta, font->data_length);
          }
          result = base + delta;
        }
      }
    }
  }
  // Missing codes are remembered too, with the default offset. This write makes a lookup change
  // the record, so even callers that only read metrics need the font mutex.
  font->memo_char = code;
  font->memo_offset = int32_t(result);
  return result;
}

namespace {
const uint8_t* glyph_header(font_record* font, int code) {
  // The pointer leads into the font's own data and ends with the font. For a missing code it is
  // the default glyph's header, so the accessors below report that glyph's metrics.
  return font->glyph_data + font_glyph_offset(font, code);
}
}  // namespace

int font_glyph_width(font_record* font, int code) { return field_value(glyph_header(font, code), field_width); }
int font_glyph_height(font_record* font, int code) { return field_value(glyph_header(font, code), field_height); }
int font_glyph_x_offset(font_record* font, int code) { return field_value(glyph_header(font, code), field_x_offset); }
int font_glyph_y_offset(font_record* font, int code) { return y_offset_value(glyph_header(font, code)); }
int font_glyph_advance(font_record* font, int code) { return field_value(glyph_header(font, code), field_advance); }
int font_glyph_line_height(font_record* font, int code) { return field_value(glyph_header(font, code), field_line_height); }
// The mode is in the top two bits of the fifth byte, above the y offset.
int font_glyph_mode(font_record* font, int code) { return glyph_header(font, code)[4] >> 6; }
int font_is_cached(font_record* font) { return font->cached; }

int font_header_read(font_record* font, const uint8_t* image) {
  // On a wrong magic word the record is left untouched. The caller must have made sure that the
  // image holds the whole header.
  if (get32(image) != font_magic) return 0;
  *font = font_record{};
  font->magic = font_magic;
  font->reserved = get32(image + 4);
  font->char_count = get32(image + 8);
  font->data_length = get32(image + 12);
  font->compression = int32_t(get32(image + 16));
  // Any nonzero word becomes 1, since a plain conversion to the 8-bit field would turn a value
  // such as 256 into 0.
  font->cached = get32(image + 20) != 0;
  font->default_offset = get32(image + 24);
  font->offset_table_length = get32(image + 28);
  font->offsets_compressed = get32(image + 32) != 0;
  font->memo_char = -1;
  font->marker1 = font_marker1;
  font->marker2 = font_marker2;
  return font_header_bytes;
}

int font_get_header(font_record* font, uint8_t* header) {
  // The fields fill only the first 36 bytes. Clearing the whole header first keeps stray stack
  // contents out of the saved file.
  std::memset(header, 0, font_header_bytes);
  put32(header, font_magic);
  put32(header + 4, font->reserved);
  put32(header + 8, font->char_count);
  put32(header + 12, font->data_length);
  put32(header + 16, uint32_t(font->compression));
  put32(header + 20, font->cached);
  put32(header + 24, font->default_offset);
  put32(header + 28, font->offset_table_length);
  put32(header + 32, font->offsets_compressed);
  return font_header_bytes;
}

font_record* font_slot(int slot) { return slot_valid(slot) ? font_slots[slot] : nullptr; }

int font_load_file_slot(const char* path, int slot, int compress) {
  if (!slot_valid(slot)) return 0;
  // The old font goes before the new one is read, so a failed load leaves the slot empty and does
  // not bring the old font back.
  font_destroy(font_slots[slot]);
  font_slots[slot] = font_load_file(path, compress);
  return font_slots[slot] != nullptr;
}

int font_load_memory_slot(const uint8_t* image, int slot, int compress, int length) {
  if (!slot_valid(slot)) return 0;
  dbg_trace1(uint32_t(slot), "fdestroy");
  font_destroy(font_slots[slot]);
  dbg_trace1(uint32_t(slot), "fontldfm");
  // Until this assignment the slot still holds the destroyed font's address, so nothing else may
  // use the slot while it is being loaded.
  font_slots[slot] = font_load_memory(image, compress, length);
  return font_slots[slot] != nullptr;
}

int font_save_slot(const char* path, int slot) {
  if (!slot_valid(slot) || !font_slots[slot]) return 0;
  return font_save(font_slots[slot], path);
}
