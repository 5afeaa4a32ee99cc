// video/codec/h263_encoder.cpp: the H.263 encoder's picture, group and macroblock layers and
// its analysis pass (see h263_encoder.h).
#include "video/codec/h263_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/base/dbg.h"
#include "media/base/media_random.h"
#include "media/base/os.h"
#include "platform/cpu.h"
#include "video/codec/h263_dec_tables.h"
#include "video/codec/h263_headers.h"
#include "video/codec/h263_packetiser.h"
#include "video/codec/mpb.h"
#include "video/codec/picture_window.h"
#include "video/vutil/surface.h"

using namespace erc_refresh;

namespace {

// Luma samples added on each side of a padded picture; the chroma planes get half, 8 samples.
constexpr int32_t border = 16;
// A picture's id in the buffer is the picture counter modulo 1024, so 1024 becomes id 0 again.
constexpr int32_t id_mask = 1023;
// Handed to the quantisers as the largest level. The escape code in h263_enc_scan_blocks has 8
// bits for a signed level, and a magnitude of 127 fits there.
constexpr int level_limit = 127;
// Stored by the intra pass, which has no inter cost to record. It lies above the cost limits used
// for inter macroblocks, so a reader of the map never takes such a macroblock for a cheap one.
constexpr int mb_sad_none = 0x7fff;

int32_t align16(int32_t v) { return (v + 15) & ~15; }
// Rounds up to whole macroblocks and then adds both borders: 180 becomes 192 + 32 = 224.
int32_t padded(int32_t v) { return align16(v) + 2 * border; }
template <typename T>
T* align_up(T* p, uintptr_t a) {
  // Works only for an alignment that is a power of two: with 16, address 0x1003 becomes 0x1010 and
  // 0x1010 stays.
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

// Entry i is the block index read at scan step i, so step 2 reads index 8, the first value of the
// second row.
constexpr uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void put(h263_encoder* e, uint32_t bits, int length) { bitstream_out_bits(&e->state.writer, bits, length); }

uint32_t position(const h263_encoder* e) { return bitstream_out_position(&e->state.writer); }

// Does nothing while no packet-info buffer is attached, so the coding code can call it without a
// test.
void append_entry(h263_encoder* e, uint32_t word0, uint32_t word1) {
  if (e->state.packet_info) (void)h263_packet_info_append(e->state.packet_info, word0, word1);
}

// The input's planes at the macroblock (column, row).
plane_pointers source_at(const h263_encoder* e, int column, int row) {
  // Rows count from the top of the band, not of the picture: h263_encode_picture has already moved
  // these plane pointers down to the band's first row.
  const surface* in = e->state.input;
  return {in->y + 16 * row * in->stride + 16 * column, in->u + 8 * row * in->chroma_stride + 8 * column,
          in->v + 8 * row * in->chroma_stride + 8 * column, in->stride, in->chroma_stride};
}

// The new picture's planes at the padded position (x, y).
plane_pointers picture_at(const surface* p, int x, int y) {
  // Here x and y are luma samples that include the border. Macroblock (1, 0) of a whole picture is
  // at (32, 16), and its chroma at (16, 8).
  return {p->y + y * p->stride + x, p->u + (y / 2) * p->chroma_stride + x / 2,
          p->v + (y / 2) * p->chroma_stride + x / 2, p->stride, p->chroma_stride};
}

h263_reference reference_of(const surface* p) { return {p->y, p->u, p->v, p->stride, p->chroma_stride, p->width, p->height}; }

// Undoes index = (row + 1) * stride + column + 1, the form used throughout for the bordered grid.
// With 11 columns the stride is 13, and index 14 gives column 0, row 0.
int column_of(const h263_encoder* e, int index) { return index % e->grid_stride - 1; }
int row_of(const h263_encoder* e, int index) { return index / e->grid_stride - 1; }
// The padded picture's line of the band's macroblock row.
int line_of_row(const h263_encoder* e, int row) { return border + 16 * (e->band_row + row); }

// The rows of the new picture outside the band: the reference's when there is one (they stay
// what the receiver shows), else black.
void fill_outside_band(h263_encoder* e) {
  surface* p = e->picture;
  const surface* r = e->reference;
  const int first = line_of_row(e, 0), last = line_of_row(e, e->mb_rows);
  struct plane {
    uint8_t* to;
    const uint8_t* from;
    int stride, shift;
    uint8_t value;
  };
  // Without a reference the fill is luma 0 and chroma 128, where 128 is the colourless middle
  // value.
  const plane planes[3] = {{p->y, r ? r->y : nullptr, p->stride, 0, 0},
                           {p->u, r ? r->u : nullptr, p->chroma_stride, 1, 128},
                           {p->v, r ? r->v : nullptr, p->chroma_stride, 1, 128}};
  for (const plane& q : planes) {
    const int lines = p->height >> q.shift;
    for (int y = 0; y < lines; ++y) {
      if (y >= first >> q.shift && y < last >> q.shift) continue;
      uint8_t* out = q.to + ptrdiff_t(y) * q.stride;
      // Copies whole lines, side borders included, and steps the reference by the new picture's
      // stride. That holds because both pictures are requested from the buffer with the same
      // padded size.
      if (q.from) std::memcpy(out, q.from + ptrdiff_t(y) * q.stride, size_t(q.stride));
      else std::memset(out, q.value, size_t(q.stride));
    }
  }
}

// Leaves the border entries as mark_border set them, and leaves sad_map alone, so the costs of the
// analysis pass survive when a picture is turned intra afterwards.
void clear_interior(h263_encoder* e) {
  for (int row = 0; row < e->mb_rows; ++row)
    for (int column = 0; column < e->mb_columns; ++column) {
      const int index = (row + 1) * e->grid_stride + column + 1;
      e->mb_flag_map[index] = 0;
      e->mv_map[index] = 0;
    }
}

void mark_border(h263_encoder* e) {
  // The grid depends on the current width and on the number of rows in the band, so the border
  // moves within the maps and is marked again for each coded picture.
  const int rows = e->mb_rows + 2, stride = e->grid_stride;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < stride; ++column) {
      uint16_t& flag = e->mb_flag_map[row * stride + column];
      // The top and bottom rows win at the corners: the top right entry gets the plain border
      // flag, not the right border one.
      if (row == 0 || row == rows - 1 || column == 0) flag = h263_mb_flag_border;
      else if (column == stride - 1) flag = h263_mb_flag_right_border;
    }
}

}  // namespace

// --- Lifecycle ---

namespace {

constexpr size_t round16(size_t bytes) {
  return (bytes + 15) & ~size_t{15};
}
constexpr size_t round8(size_t bytes) {
  return (bytes + 7) & ~size_t{7};
}

// The sizing functions below do no checks of their own and rely on these bounds. A null pointer is
// refused here too.
bool words_accepted(const h263_create_words* words) {
  return words && words->width >= 16 && words->height >= 16 && words->width <= 2048 &&
         words->height <= 1152 && words->bitstream_bytes >= 1024;
}

int32_t slots_of(const h263_create_words* words) {
  // A request for 0 slots gives 1, and one for 9 gives 4.
  return std::clamp<int32_t>(words->reference_slots, 1, 4);
}

// Entries of a map over the bordered macroblock grid of the largest picture.
size_t map_entries_of(const h263_create_words* words) {
  // For 176x144 this is (11 + 2) * (9 + 2) = 143 entries. Smaller pictures use the front of the
  // same maps with a shorter stride.
  return size_t(align16(words->width) / 16 + 2) * size_t(align16(words->height) / 16 + 2);
}

// Create flag 0x10 asks for three more per-macroblock maps; without it they do not exist.
size_t extra_map_count(const h263_create_words* words) {
  return (words->buffer_option & 0x10) ? 3 : 0;
}

// The work area: staging, the two prediction records, the coefficient record, the events.
constexpr size_t staging_offset = 0;
// Each offset is rounded up to 16, so the records are aligned to 16 bytes as long as the work area
// itself starts on such an address.
constexpr size_t predictions_offset = staging_offset + round16(bitstream_staging_bytes);
constexpr size_t coefficients_offset = predictions_offset + round16(2 * sizeof(mb_pred_record));
constexpr size_t events_offset = coefficients_offset + round16(sizeof(mb_coef_record));
constexpr size_t work_bytes = events_offset + round16(h263_enc_max_events * sizeof(uint32_t));

}  // namespace

// Refused words leave all sizes at zero. The sizes must agree with the way h263_encoder_init
// carves up the same areas, so a map added there needs its share here.
bool h263_encoder_memory_needed(const h263_create_words* words, h263_enc_memory_sizes* sizes) {
  *sizes = {};
  if (!words_accepted(words)) return false;
  const size_t n = map_entries_of(words);
  sizes->work = work_bytes;
  // Maps start on 8 bytes: 2 x round8(n) for a 16-bit map, round8(n) for a byte map.
  sizes->picture_maps = (3 + extra_map_count(words)) * 2 * round8(n);
  // Four byte maps: quantiser, group and the two sets of update counts.
  sizes->kept_maps = 4 * round8(n);
  // One 16-bit entry for each grid entry, 286 bytes at 176x144.
  sizes->activity = 2 * n;
  sizes->output = round16(size_t(words->bitstream_bytes));
  // A luma plane and two quarter-size chroma planes at the rounded-up size: 176x144 takes 38016
  // bytes.
  sizes->input_copy = size_t(align16(words->width)) * size_t(align16(words->height)) * 3 / 2;
  size_t external = 0;
  mpb_memreq(padded(words->width), padded(words->height), slots_of(words), &sizes->buffer,
             &external);
  return true;
}

bool h263_encoder_init(h263_encoder* e, const h263_create_words* words, uint32_t cpu_flags,
                       const h263_enc_memory& memory) {
  h263_enc_memory_sizes sizes{};
  // Refused words return before anything is written, so the encoder and the memory areas keep
  // their contents.
  if (!h263_encoder_memory_needed(words, &sizes)) return false;
  *e = h263_encoder{};
  e->state.create = *words;
  // Kept for h263_encoder_reset and for clearing the extra maps, both of which clear the maps at
  // the size of the largest picture, whatever size is being coded.
  e->map_entries = int32_t(map_entries_of(words));
  const size_t n = size_t(e->map_entries);
  std::memset(memory.work, 0, sizes.work);
  std::memset(memory.picture_maps, 0, sizes.picture_maps);
  std::memset(memory.kept_maps, 0, sizes.kept_maps);
  std::memset(memory.activity, 0, sizes.activity);
  e->staging = reinterpret_cast<uint32_t*>(memory.work + staging_offset);
  e->predictions = reinterpret_cast<mb_pred_record*>(memory.work + predictions_offset);
  e->coefficients = reinterpret_cast<mb_coef_record*>(memory.work + coefficients_offset);
  e->events = reinterpret_cast<uint32_t*>(memory.work + events_offset);
  uint8_t* p = memory.picture_maps;
  // Hands out the next 16-bit map and steps by exactly the amount h263_encoder_memory_needed
  // counted for it.
  auto take16 = [&](uint16_t*& map) {
    map = reinterpret_cast<uint16_t*>(p);
    p += 2 * round8(n);
  };
  take16(e->mb_flag_map);
  take16(e->mv_map);
  take16(e->sad_map);
  for (size_t m = 0; m < extra_map_count(words); ++m) take16(e->extra_maps[m]);
  p = memory.kept_maps;
  for (uint8_t** map :
       {&e->quantiser_map, &e->group_map, &e->update_counts[0], &e->update_counts[1]}) {
    *map = p;
    p += round8(n);
  }
  e->activity_map = reinterpret_cast<uint16_t*>(memory.activity);
  e->state.output = memory.output;
  e->aligned_input = memory.input_copy;
  e->buffer = mpb_create(padded(words->width), padded(words->height), slots_of(words), id_mask,
                         memory.buffer, nullptr, "h263enc");
  bitstream_out_attach(&e->state.writer, e->staging, bitstream_staging_bytes);
  h263_core_init(&e->kernels, cpu_flags);
  h263_mc_kernel_table_init(&e->mc_groups, cpu_flags);
  e->mc_simd = (cpu_flags & platform_cpu_sse2) != 0;
  h263_set_rounding_type(&e->mc, &e->mc_groups, 0, e->mc_simd);
  h263_sad_kernels_init(&e->sad, cpu_flags);
  erc_init(&e->erc, erc_grid(align16(words->width)), erc_grid(align16(words->height)), e->activity_map);
  // Drops the options whose macroblock syntax is not written, by the same rule as
  // h263_enc_set_options but without a message.
  e->state.option_word = words->annex_word & ~h263_options_header_only;
  // Two records are enough: one for the macroblock being coded and one for its successor, whose
  // prediction is prepared ahead. They swap roles at each macroblock.
  mb_ring_init(&e->prediction_ring, reinterpret_cast<uint8_t*>(e->predictions), sizeof e->predictions[0], 2);
  e->prediction = static_cast<mb_pred_record*>(mb_ring_next_cleared(&e->prediction_ring));
  e->next_prediction = static_cast<mb_pred_record*>(mb_ring_next_cleared(&e->prediction_ring));
  e->encode_speed = 50;
  // The reset clears maps through their pointers and resets the picture buffer, so it has to come
  // after all of those are set up.
  h263_encoder_reset(e);
  // A new encoder starts at the default refresh level; only a reset sets it to 0.
  erc_init(&e->erc, erc_grid(align16(words->width)), erc_grid(align16(words->height)), e->activity_map);
  return true;
}

// Allocates the encoder and one zeroed block that holds all seven memory areas. Returns null for
// refused words or when either allocation fails, with nothing left allocated.
h263_encoder* h263_encoder_create(const h263_create_words* words, uint32_t cpu_flags) {
  h263_enc_memory_sizes sizes{};
  if (!h263_encoder_memory_needed(words, &sizes)) return nullptr;
  h263_encoder* e = new (std::nothrow) h263_encoder{};
  if (!e) return nullptr;
  const size_t areas[7] = {sizes.work,   sizes.picture_maps, sizes.kept_maps, sizes.activity,
                           sizes.output, sizes.input_copy,   sizes.buffer};
  // The extra 16 bytes cover the up to 15 that are lost when the start of the block is aligned.
  size_t bytes = 16;
  for (const size_t area : areas) bytes += round16(area);
  uint8_t* block = new (std::nothrow) uint8_t[bytes]();
  if (!block) {
    delete e;
    return nullptr;
  }
  uint8_t* starts[7] = {};
  uint8_t* p = align_up(block, 16);
  // Each area starts on 16 bytes, because the first start is aligned and each step is a multiple
  // of 16.
  for (int i = 0; i < 7; ++i) {
    starts[i] = p;
    p += round16(areas[i]);
  }
  // The order of the starts follows the sizes in `areas`; the two lists must change together.
  const h263_enc_memory memory{starts[0], starts[1], starts[2], starts[3],
                               starts[4], starts[5], starts[6]};
  (void)h263_encoder_init(e, words, cpu_flags, memory);
  // Set only after the init, which overwrites the whole encoder. It holds the address that new
  // returned, not the aligned one, because delete[] needs the former.
  e->memory = block;
  return e;
}

void h263_encoder_destroy(h263_encoder* e) {
  if (!e) return;
  // The picture buffer was created inside the memory block, so it is reset before the block is
  // freed.
  if (e->buffer) mpb_reset(e->buffer);
  delete[] e->memory;
  delete e;
}

void h263_encoder_reset(h263_encoder* e) {
  // Large enough that an intra request is not held back by the minimum distance
  // h263_encode_picture keeps between requested intra pictures.
  e->since_intra = 200;
  // No real picture is 0x0, so the next one counts as a size change and is coded intra.
  e->previous_width = e->previous_height = 0;
  e->state.picture_counter = 0;
  e->state.rounding_type = 0;
  erc_set_level(&e->erc, 0);
  e->erc.level = 0;
  if (e->buffer) mpb_reset(e->buffer);
  // -1 stands for no reference; ids of coded pictures are 0 to 1023.
  e->reference_id = -1;
  // Both point at pictures of the buffer that was just reset. Until another picture is started,
  // h263_enc_reconstruction returns false.
  e->picture = e->reference = nullptr;
  rc_init(&e->rc, 30);
  h263_enc_state_clear_headers(&e->state);
  e->document_marks = 0;
  std::memset(e->update_counts[0], 0, size_t(e->map_entries));
  std::memset(e->update_counts[1], 0, size_t(e->map_entries));
  std::memset(e->activity_map, 0, 2 * size_t(e->map_entries));
}

void h263_enc_set_options(h263_encoder* e, uint32_t option_mask, uint32_t options, uint32_t frame_mask,
                          uint32_t frame_options) {
  // Bits outside the mask keep their value: a word of 0x5 with mask 0x4 and options 0 becomes 0x1.
  uint32_t word = (option_mask & options) | (~option_mask & e->state.option_word);
  if (word & h263_options_header_only) {
    // These bits would announce annexes whose macroblock syntax this encoder does not write.
    os_errorf("h.263 encoder: options 0x%x not supported, ignored\n", word & h263_options_header_only);
    word &= ~h263_options_header_only;
  }
  e->state.option_word = word;
  // Unlike the option word, these last for one coded picture: h263_encode_picture clears them at
  // its end. A picture that returns early leaves them set for the next call.
  e->state.frame_options = (frame_mask & frame_options) | (~frame_mask & e->state.frame_options);
}

void h263_enc_attach_packet_info(h263_encoder* e, h263_packet_info* info, int32_t bytes) {
  e->state.packet_info = info;
  // The size is forced to 0 along with a null buffer. Whether it is large enough is checked for
  // each picture, since the need depends on the picture's size.
  e->state.packet_info_bytes = info ? bytes : 0;
}

// Only the pointer is kept, so the surface and its planes must stay valid until
// h263_encode_picture has returned.
void h263_enc_set_input(h263_encoder* e, const surface* input) { e->state.input = input; }

// Gives a view into the encoder's own picture, not a copy, with the planes moved past the border.
// The next encode or reset replaces or drops that picture.
bool h263_enc_reconstruction(const h263_encoder* e, surface* out) {
  const surface* p = e->picture;
  if (!p) return false;
  *out = *p;
  out->y = p->y + border * p->stride + border;
  out->u = p->u + (border / 2) * p->chroma_stride + border / 2;
  out->v = p->v + (border / 2) * p->chroma_stride + border / 2;
  out->width = static_cast<int16_t>(e->previous_width);
  out->height = static_cast<int16_t>(e->previous_height);
  return true;
}

// An intra band is sent with the inter picture type, so the picture type alone would miss it.
bool h263_enc_key_picture(const h263_encoder* e) { return e->state.picture_type == 0 || e->band_intra; }

// 288 lines give one macroblock row to a group, 576 give two and 1152 give four.
int h263_enc_group_rows(int lines) { return lines <= 400 ? 1 : lines <= 800 ? 2 : 4; }

bool h263_enc_band_rows(uint16_t band, int mb_rows, int group_rows, bool compact, int* first, int* rows) {
  const int first_line = (band >> 8) * 4, lines = (band & 0xff) * 4;
  // A band must begin a group: its first group header then places it where it was taken from.
  if (band == 0 || compact || lines == 0 || first_line % (16 * group_rows) != 0) return false;
  const int row = first_line / 16;
  if (row >= mb_rows) return false;
  *first = row;
  *rows = std::min((lines + 15) / 16, mb_rows - row);
  return true;
}

uint32_t h263_enc_packet_info_word(const h263_encoder* e) {
  // The picture type must be settled before this is called. Format code 2, inter, with the 0x4
  // option set gives 0x400000 + 0x100000 + 0x80000 = 0x580000.
  uint32_t word = static_cast<uint32_t>(h263_source_format_code(&e->state)) << 21;
  if (e->state.picture_type != 0) word |= 1u << 20;
  if (e->state.option_word & h263_option_umv) word |= 0x80000;
  if (e->state.option_word & h263_option_packet_a) word |= 0x20000;
  return word;
}

// --- Analysis pass ---

void h263_enc_intra_mb_decision(void* user, int index, int, int cost, int, uint16_t) {
  h263_encoder* e = static_cast<h263_encoder*>(user);
  e->mb_flag_map[index] = h263_mb_flag_intra;
  // A random start spreads the later forced intra updates. With equal counts, macroblocks coded
  // intra together would reach the limit in h263_enc_inter_mb_decision together.
  e->update_count[index] = static_cast<uint8_t>(media_random_bits(6));
  e->sad_map[index] = mb_sad_none;
  e->mv_map[index] = 0;
  erc_activity_intra(&e->erc, index, static_cast<uint16_t>(std::min(cost, 0xffff)));
}

void h263_enc_inter_mb_decision(void* user, int index, int type, int cost, int zero_cost, uint16_t vector) {
  h263_encoder* e = static_cast<h263_encoder*>(user);
  // A macroblock goes without an intra update for at most this many counts. The create word can
  // lower the limit that the tuning value gives but not raise it.
  const int limit = std::min(4 * rc_tuning.forced_update_factor.load(std::memory_order_relaxed),
                             e->state.create.core_word);
  const int activity = erc_mb_activity(&e->erc, index);
  const bool refresh = activity >= e->erc.threshold;
  // Three independent reasons make a macroblock intra: the search chose it, its update count
  // reached the limit, or its activity reached the refresh threshold.
  const bool intra = type == 1 || e->update_count[index] >= limit || refresh;
  if (intra) {
    e->mb_flag_map[index] = refresh ? h263_mb_flag_intra | h263_mb_flag_refresh : h263_mb_flag_intra;
    // Restarts the count at a small random value, smaller than after an intra picture, so the next
    // forced update is further off but still staggered.
    e->update_count[index] = static_cast<uint8_t>(media_random_bits(3));
  } else {
    e->mb_flag_map[index] = h263_mb_flag_inter;
  }
  e->sad_map[index] = static_cast<uint16_t>(std::clamp(cost, 0, 0xffff));
  // Stored for intra macroblocks as well; mb_flag_map is what tells whether the vector is used.
  e->mv_map[index] = vector;
  const h263_mv mv = h263_unpack_mv(vector);
  erc_activity_inter(&e->erc, index, intra, zero_cost, mv.x, mv.y);
}

int32_t h263_enc_keyframe_check(h263_encoder* e, int* keyframe) {
  // Comes before the search, because the inter decision callback compares each macroblock's
  // activity with this threshold.
  erc_activity_threshold(&e->erc, e->erc.level);
  const surface* in = e->state.input;
  h263_search_picture picture{};
  picture.source = in->y;
  picture.source_stride = in->stride;
  picture.mb_columns = e->mb_columns;
  picture.mb_rows = e->mb_rows;
  picture.grid_stride = e->grid_stride;
  picture.width = e->state.width;
  // The lines from the top of the band to the bottom of the whole picture: 144 lines with the band
  // at row 3 leave 96.
  picture.height = e->state.height - 16 * e->band_row;
  if (e->state.picture_type != 0 && e->reference) {
    // The reference pointer skips the border and the rows above the band, so it lines up with the
    // source, whose planes already start at the band.
    picture.reference = e->reference->y + line_of_row(e, 0) * e->reference->stride + border;
    picture.reference_stride = e->reference->stride;
    uint32_t flags = h263_search_half_pel | h263_search_intra_test;
    // The band's rows are the search's picture: above a band below the top lie rows this
    // picture does not code, which the receiver may hold differently.
    if ((e->state.option_word & 0x2) && e->band_row == 0) flags |= h263_search_border;
    h263_me_inter_pass(&e->sad, &picture, h263_enc_inter_mb_decision, e, flags);
  } else {
    h263_me_intra_pass(&e->sad, &picture, h263_enc_intra_mb_decision, e);
  }
  // The keyframe check: many intra macroblocks or a high mean cost make the picture intra.
  if (e->state.frame_options & h263_frame_keyframe_check) {
    int64_t sum = 0;
    int intra = 0;
    for (int row = 0; row < e->mb_rows; ++row)
      for (int column = 0; column < e->mb_columns; ++column) {
        const int index = (row + 1) * e->grid_stride + column + 1;
        sum += e->sad_map[index];
        if (e->mb_flag_map[index] & h263_mb_flag_intra) ++intra;
      }
    const int count = e->mb_columns * e->mb_rows;
    // With 99 macroblocks 99 / 4 is 24, so 25 intra ones are enough. The mean is an integer
    // division, so it has to reach 2501. After an intra pass the first test always holds, as all
    // macroblocks are intra.
    if (intra > count / 4 || sum / count > 2500) *keyframe = 1;
  }
  return 0;
}

// --- Macroblock layer ---

int h263_enc_adapt_qp(int qp, int target, int sad, int next_sad, bool intra) {
  // The floor keeps costly macroblocks from getting a very fine quantiser: an inter cost up to
  // 2000 allows 1, or 2 if the next one costs over 7500; higher costs allow 2, 3 and finally 4.
  // Intra macroblocks have a floor of 4.
  int floor = 4;
  if (!intra) {
    if (sad <= 2000) floor = next_sad <= 7500 ? 1 : 2;
    else if (sad <= 4500) floor = 2;
    else if (sad <= 7500) floor = 3;
  }
  // DQUANT can express steps of 1 or 2 only. The result lies between the old quantiser and the
  // floored target, so it stays in 1..31 if both do.
  const int delta = std::clamp(std::max(floor, target) - qp, -2, 2);
  // A step of -1 is not worth its bits and is dropped: qp 10 with target 9 stays 10, while target
  // 6 gives 8 and target 11 gives 11.
  return delta == 0 || delta == -1 ? qp : qp + delta;
}

// Joins the two codes, MCBPC first. The types are 0 inter, 2 four vectors and 3 intra, and with a
// quantiser change 1, 5 and 4. The low two bits of the pattern are the chroma blocks, the upper
// four the luma blocks.
h263_code h263_vlc_mcbpc_cbpy(uint16_t flags, uint8_t pattern) {
  const bool q = flags & h263_mb_flag_dquant;
  int type = 3 + q;
  bool intra = true;
  if (flags & h263_mb_flag_four_vectors) type = q ? 5 : 2, intra = false;
  else if (flags & h263_mb_flag_inter) type = q ? 1 : 0, intra = false;
  const h263_code m = h263_code_mcbpc(0, type, pattern & 3);
  const int luma = pattern >> 2;
  // CBPY has opposite meanings for intra and inter macroblocks, so intra looks up the complement:
  // luma pattern 12 uses entry 3.
  const h263_code c = h263_code_cbpy(intra ? 15 - luma : luma);
  return {(m.bits << c.length) | c.bits, static_cast<uint8_t>(m.length + c.length)};
}

h263_code h263_vlc_mcbpc_cbpy_intra(uint16_t flags, uint8_t pattern) {
  // Uses the MCBPC table for intra pictures, where the types are 3 and, with a quantiser change,
  // 4.
  const h263_code m = h263_code_mcbpc(1, (flags & h263_mb_flag_dquant) ? 4 : 3, pattern & 3);
  const h263_code c = h263_code_cbpy(15 - (pattern >> 2));
  return {(m.bits << c.length) | c.bits, static_cast<uint8_t>(m.length + c.length)};
}

// Works in two passes over each block, because the code of an event depends on whether it is the
// last one: the first pass collects run and level pairs, the second writes them. The event list is
// reused from its start for each block.
int32_t h263_enc_scan_blocks(h263_encoder* e, const mb_coef_record* record, bool intra) {
  for (int n = 0; n < record->count; ++n) {
    const int16_t* block = record->blocks + n * h263_block_values;
    int events = 0;
    int run = 0;
    // An intra block's first value is its DC, which h263_enc_write_intra_blocks has already
    // written as a fixed 8-bit field.
    for (int i = intra ? 1 : 0; i < 64; ++i) {
      const uint16_t level = static_cast<uint16_t>(block[zigzag[i]]);
      // Levels are sign and magnitude, not two's complement, so a value with just the sign bit set
      // still counts as zero.
      if ((level & 0x7fff) == 0) {
        ++run;
        continue;
      }
      e->events[events++] = (static_cast<uint32_t>(run) << 16) | level;
      run = 0;
    }
    // The pattern already sent promises coefficients for each block in the record, so an empty one
    // cannot be written and ends the coding with an error.
    if (events == 0) return h263_enc_empty_block;
    for (int k = 0; k < events; ++k) {
      const int last = k == events - 1;
      const int ev_run = static_cast<int>(e->events[k] >> 16);
      const uint16_t level = static_cast<uint16_t>(e->events[k] & 0xffff);
      const int magnitude = level & 0x7fff;
      const int sign = (level & h263_level_sign) ? 1 : 0;
      const h263_code code = h263_code_tcoef(last, ev_run, magnitude);
      if (code.length) {
        // A length of 0 means the table has no code for this event; otherwise the sign follows the
        // code as its last bit.
        put(e, (code.bits << 1) | static_cast<uint32_t>(sign), code.length + 1);
      } else {
        const int value = sign ? -magnitude : magnitude;
        put(e, 0b0000011, 7);
        // After the 7-bit escape come last (1 bit), run (6 bits) and the level as 8-bit two's
        // complement. Last, run 3, level -5 gives 0x4000 + 0x300 + 0xfb = 0x43fb.
        put(e, static_cast<uint32_t>((last << 14) | (ev_run << 8) | (value & 0xff)), 15);
      }
    }
  }
  return 0;
}

// The record keeps whole blocks only for those with a pattern bit, packed without gaps; the DC
// values of the others are in dc_list. `next` and `uncoded` walk the two lists while b runs over
// the six blocks.
int32_t h263_enc_write_intra_blocks(h263_encoder* e) {
  mb_coef_record* rec = e->coefficients;
  const int16_t* next = rec->blocks;
  int uncoded = 0;
  for (int b = 0; b < 6; ++b) {
    if (rec->pattern & (0x20 >> b)) {
      const int dc = next[0];
      // H.263 does not allow the DC code 128, and 255 is sent in its place.
      put(e, dc == 128 ? 255u : static_cast<uint32_t>(dc), 8);
      // A record of one block lets the shared scan write this block's coefficients directly behind
      // its own DC.
      mb_coef_record one{};
      one.count = 1;
      std::memcpy(one.blocks, next, sizeof(int16_t) * h263_block_values);
      if (const int32_t error = h263_enc_scan_blocks(e, &one, true)) return error;
      if (!bitstream_out(&e->state.writer, false)) return h263_enc_output_full;
      next += h263_block_values;
    } else {
      const int dc = rec->dc_list[uncoded++];
      put(e, dc == 128 ? 255u : static_cast<uint32_t>(dc), 8);
    }
  }
  // From here the record is turned into the samples a decoder would get. It overwrites the levels
  // in place, so it must follow the writing.
  h263_dequantise_blocks_intra(rec, e->state.qp);
  h263_idct_blocks(&e->kernels, rec->blocks, rec->count);
  const plane_pointers out = picture_at(e->picture, e->mb_x, e->mb_y);
  h263_write_intra_mb(&out, rec);
  return 0;
}

int32_t h263_enc_write_inter_mb_data(h263_encoder* e) {
  const int index = e->mb_index;
  // Intra macroblocks inside an inter picture carry no vector, so the difference is written for
  // inter ones alone.
  if (e->mb_flag_map[index] & h263_mb_flag_inter) {
    const h263_mv mvd =
        h263_enc_predict_mv(e->mb_flag_map, e->group_map, e->mv_map, index, e->grid_stride, e->state.group_count);
    for (const int d : {mvd.x, mvd.y}) {
      // The components are differences modulo 64, 0 to 63, with the upper half standing for
      // negative values: 63 is coded as -1 and 32 as -32.
      const h263_code code = h263_code_mvd(d < 32 ? d : d - 64);
      put(e, code.bits, code.length);
    }
  }
  mb_coef_record* rec = e->coefficients;
  if (rec->pattern) {
    if (const int32_t error = h263_enc_scan_blocks(e, rec, false)) return error;
    h263_dequantise_blocks(rec, e->state.qp);
    h263_idct_mb(&e->kernels, rec->blocks, rec->count, 0);
  }
  const plane_pointers out = picture_at(e->picture, e->mb_x, e->mb_y);
  // The prediction is already in the picture, put there by h263_enc_code_p_mb, and the residual is
  // added on top of it.
  h263_add_residual_mb(&out, rec);
  // Moves the macroblock one step nearer its forced intra update. Stopping at 255 keeps the byte
  // from wrapping to 0.
  if (e->update_count[index] < 255) ++e->update_count[index];
  return 0;
}

namespace {

void put_dquant(h263_encoder* e, int change) {
  // Indexed by change + 2. The middle entry is a filler, since a change of 0 sends no DQUANT.
  static constexpr uint32_t codes[5] = {0b01, 0b00, 0, 0b10, 0b11};  // -2, -1, -, +1, +2
  put(e, codes[change + 2], 2);
}

}  // namespace

namespace {
// Forms a pending prediction record against the picture's reference.
void finish_prediction(h263_encoder* e, mb_pred_record* record) {
  // The first picture and those after a size change have no reference and so nothing to form.
  if (!e->reference) return;
  const h263_reference reference = reference_of(e->reference);
  h263_reconstruct_mb_if_needed(&e->mc, &reference, record);
}
}  // namespace

void h263_enc_prefetch_next_mb(h263_encoder* e, int next_index) {
  mb_pred_record* next = e->next_prediction;
  // The record is reused from an earlier macroblock. Marking it empty first means that each early
  // return below leaves no stale prediction behind.
  next->mode = h263_pred_empty;
  // A negative index says that there is no next macroblock, as after the last one of the picture.
  if (next_index < 0 || !e->reference) return;
  const uint16_t flag = e->mb_flag_map[next_index];
  // This flag is set while a macroblock itself is being coded, so finding it on one still ahead
  // means the maps or the index are wrong.
  if (flag & h263_mb_flag_not_coded) os_exitf("ncod not allowed\n");
  if (!(flag & h263_mb_flag_inter) || (flag & h263_mb_flag_intra)) return;
  // Taken now, formed when the macroblock is coded (or finished if coding stops before it).
  h263_predict_mb_filtered(next, border + 16 * column_of(e, next_index), line_of_row(e, row_of(e, next_index)),
                           h263_unpack_mv(e->mv_map[next_index]), false);
}

// Works on all six blocks. The quantiser leaves the coded block pattern in the record, which is
// why the header code can only be built after it.
int32_t h263_enc_code_i_mb(h263_encoder* e) {
  const plane_pointers src = source_at(e, column_of(e, e->mb_index), row_of(e, e->mb_index));
  mb_coef_record* rec = e->coefficients;
  h263_enc_load_intra_mb(&src, rec);
  h263_fdct_blocks(&e->kernels, rec->blocks, 6);
  h263_enc_quantise_intra_mb(&e->kernels, rec, e->state.qp, level_limit);
  const h263_code code = h263_vlc_mcbpc_cbpy_intra(0, rec->pattern);
  put(e, code.bits, code.length);
  return h263_enc_write_intra_blocks(e);
}

int32_t h263_enc_code_p_mb(h263_encoder* e) {
  const int index = e->mb_index;
  uint16_t& flag = e->mb_flag_map[index];
  if (flag & h263_mb_flag_not_coded) {
    // A COD bit of 1 is all that is sent for a macroblock that is not coded.
    put(e, 1, 1);
    return 0;
  }
  const bool intra = flag & h263_mb_flag_intra;
  // At the last column it steps over two border entries to the next row: with 11 columns and
  // stride 13, index 24 is followed by 27.
  const int next_index = index + 1 + ((index % e->grid_stride) == e->mb_columns ? 2 : 0);
  const bool has_next = row_of(e, next_index) < e->mb_rows;
  const int sad = e->sad_map[index];
  // The last macroblock has no successor and uses its own cost for both.
  const int next_sad = has_next ? e->sad_map[next_index] : sad;
  const int qp = h263_enc_adapt_qp(e->state.qp, e->rc.quantiser, sad, next_sad, intra);
  const int change = qp - e->state.qp;
  if (change != 0) {
    flag |= h263_mb_flag_dquant;
    // Stays in force for the macroblocks that follow, as it does at the decoder, until another
    // change or a group header.
    e->state.qp = qp;
  }
  const plane_pointers src = source_at(e, column_of(e, index), row_of(e, index));
  mb_coef_record* rec = e->coefficients;
  if (intra) {
    h263_enc_load_intra_mb(&src, rec);
  } else {
    int threshold = 25 * qp;
    // Matters for quantisers 1 and 2 alone, where 25 * qp is 25 or 50: with an odd update count
    // the threshold is raised to 60.
    if (threshold < 60 && (e->update_count[index] & 1)) threshold = 60;
    h263_enc_inter_mb_residual(&src, e->prediction, sad, threshold, rec);
    const plane_pointers out = picture_at(e->picture, e->mb_x, e->mb_y);
    h263_write_prediction_mb(&out, e->prediction);
  }
  h263_fdct_blocks(&e->kernels, rec->blocks, rec->count);
  if (intra) h263_enc_quantise_intra_mb(&e->kernels, rec, qp, level_limit);
  else h263_enc_quantise_inter_mb(&e->kernels, rec, qp, level_limit);
  // With no coefficients and a zero vector the macroblock is just a copy and costs one bit. One
  // that changes the quantiser must still be sent, or the decoder would go on with the old value.
  if (!intra && rec->pattern == 0 && !(flag & (h263_mb_flag_dquant | h263_mb_flag_four_vectors)) &&
      e->mv_map[index] == 0) {
    // `flag` refers to the map entry, so this also tells h263_enc_code_gobs that the macroblock
    // was dropped.
    flag = h263_mb_flag_not_coded;
    put(e, 1, 1);
    return 0;
  }
  const h263_code code = h263_vlc_mcbpc_cbpy(flag, rec->pattern);
  // The added length puts a zero bit before the code without changing its value.
  put(e, code.bits, code.length + 1);  // COD = 0 in front
  if (flag & h263_mb_flag_dquant) put_dquant(e, change);
  return intra ? h263_enc_write_intra_blocks(e) : h263_enc_write_inter_mb_data(e);
}

int32_t h263_enc_code_gobs(h263_encoder* e) {
  h263_enc_state* s = &e->state;
  const bool variant2 = s->create.packetiser_variant == 2;
  // Groups span the rows the decoder counts for the whole picture's height, also in a band.
  const int k = h263_enc_group_rows(s->height);
  s->group_count = 0;
  const bool inter = s->picture_type != 0;
  {
    const int first = e->grid_stride + 1;
    if (e->mb_flag_map[first] & h263_mb_flag_not_coded) os_exitf("ncod not allowed\n");
    e->next_prediction->mode = h263_pred_empty;
    // Prepares the first macroblock's prediction, because the loop starts each macroblock by
    // taking over what was prepared for it.
    if (inter) h263_enc_prefetch_next_mb(e, first);
  }
  for (int r = 0; r < e->mb_rows; r += k) {
    const int group = variant2 ? 0 : (e->band_row + r) / k;
    // The picture's first group follows the picture header and has none of its own. A band lower
    // down has no picture header, so its first group does get one. The compact syntax writes none
    // at all.
    if (!variant2 && (r > 0 || e->band_row > 0)) {
      append_entry(e, position(e) | h263_entry_start, 0);
      // A group restarts from the rate control's quantiser. It is set before the header is
      // written, since the header is written from this state.
      s->qp = e->rc.quantiser;
      h263_enc_write_gob_header(s, group);
    }
    int n = 0;
    for (int row = r; row < std::min(r + k, e->mb_rows); ++row)
      for (int column = 0; column < e->mb_columns; ++column, ++n) {
        // Group times 16384, macroblock number in the group times 32, plus the quantiser: group 3,
        // macroblock 5, quantiser 10 gives 49322. The quantiser is the one in force before this
        // macroblock's own change.
        append_entry(e, position(e), static_cast<uint32_t>(group * 16384 + n * 32 + s->qp));
        const int index = (row + 1) * e->grid_stride + column + 1;
        e->mb_index = index;
        e->mb_x = border + 16 * column;
        e->mb_y = line_of_row(e, row);
        // Must be set before the macroblock is coded, because the vector prediction is given this
        // map together with the current group count.
        e->group_map[index] = static_cast<uint8_t>(s->group_count);
        // Takes over the prepared prediction, forms it, and then starts the one for the following
        // macroblock in the other record of the ring.
        e->prediction = e->next_prediction;
        e->next_prediction = static_cast<mb_pred_record*>(mb_ring_next(&e->prediction_ring));
        finish_prediction(e, e->prediction);
        const bool last = row == e->mb_rows - 1 && column == e->mb_columns - 1;
        if (inter) h263_enc_prefetch_next_mb(e, last ? -1 : index + (column == e->mb_columns - 1 ? 3 : 1));
        const int32_t error = inter ? h263_enc_code_p_mb(e) : h263_enc_code_i_mb(e);
        if (inter && (e->mb_flag_map[index] & h263_mb_flag_not_coded)) {
          // Not coded: the reference's macroblock is the reconstruction.
          const plane_pointers out = picture_at(e->picture, e->mb_x, e->mb_y);
          h263_write_prediction_mb(&out, e->prediction);
          // A macroblock that is not coded ages at a quarter of the rate: it counts when the low
          // two bits of column and picture counter agree. At counter 5 those are columns 1, 5, 9
          // and so on.
          if (((static_cast<uint32_t>(column) ^ s->picture_counter) & 3) == 0 && e->update_count[index] < 255)
            ++e->update_count[index];
        }
        e->quantiser_map[index] = static_cast<uint8_t>(s->qp);
        ++e->rc.macroblocks_coded;
        e->rc.quantiser_sum += s->qp;
        // Rate control looks at the bits spent after macroblocks 3, 7, 11 and so on. Its quantiser
        // is read by the next inter macroblock or group header.
        if ((e->rc.macroblocks_coded & 3) == 3) rc_choose_qp(&e->rc, static_cast<int32_t>(position(e)));
        // A coding error is reported ahead of a full buffer, and the output call is then not made.
        const int32_t result = error ? error : (bitstream_out(&s->writer, false) ? 0 : h263_enc_output_full);
        if (result) {
          os_errorf("h263 enc err x=%d y=%d err %d\n", column, row, result);
          finish_prediction(e, e->next_prediction);
          return result;
        }
      }
  }
  return 0;
}

// --- Picture layer ---

int32_t h263_encode_picture(h263_encoder* e) {
  h263_enc_state* s = &e->state;
  const surface* given = s->input;
  dbg_trace1(s->picture_counter, "263e#0");
  // Every return reports this picture's bits: a refused picture none, not the last one's again.
  bitstream_out_init(&s->writer, s->output, s->create.bitstream_bytes);
  if (!given) return h263_enc_no_input;
  bool changed = false;
  // Field marks switch the Annex N fields on; switching them either way is a state change.
  if (s->frame_options & (h263_frame_first_field | h263_frame_second_field)) {
    // Turning the option on or off counts as a state change and leads to an intra picture;
    // consecutive field pictures do not trigger it again.
    changed |= !(s->option_word & h263_option_rps);
    s->option_word |= h263_option_rps;
    s->frame_options |= h263_frame_state_changed;
  } else {
    changed |= (s->option_word & h263_option_rps) != 0;
    s->option_word &= ~h263_option_rps;
  }
  bool second_field_intra = false;
  // A count of 0 means the picture just before this one was intra. Its second field is then coded
  // intra as well.
  if ((s->frame_options & h263_frame_second_field) && e->since_intra == 0) {
    s->frame_options |= h263_frame_intra_request;
    second_field_intra = true;
  }
  if (given->width > s->create.width || given->height > s->create.height || given->width < 16 ||
      given->height < 16)
    return h263_enc_too_large;
  e->coded_input = *given;
  e->coded_input.band = 0;
  if ((given->width & 15) || (given->height & 15)) {
    // The macroblocks beyond the picture read replicated edge samples, as a decoder's crop drops.
    const int w = align16(given->width), h = align16(given->height);
    // The three planes lie one after the other in the copy. At 192x144 they start at 0, 27648 and
    // 34560.
    uint8_t* planes[3] = {e->aligned_input, e->aligned_input + w * h, e->aligned_input + w * h * 5 / 4};
    const uint8_t* from[3] = {given->y, given->u, given->v};
    const int strides[3] = {given->stride, given->chroma_stride, given->chroma_stride};
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane ? 1 : 0;
      const int pw = w >> shift, ph = h >> shift, gw = given->width >> shift, gh = given->height >> shift;
      for (int y = 0; y < ph; ++y) {
        // Lines below the picture repeat its last line, and the samples to the right repeat the
        // last one of each line: a width of 180 gets 12 more.
        const uint8_t* row = from[plane] + std::min(y, gh - 1) * strides[plane];
        uint8_t* out = planes[plane] + y * pw;
        std::memcpy(out, row, size_t(gw));
        std::memset(out + gw, row[gw - 1], size_t(pw - gw));
      }
    }
    e->coded_input.y = planes[0];
    e->coded_input.u = planes[1];
    e->coded_input.v = planes[2];
    e->coded_input.stride = static_cast<int16_t>(w);
    e->coded_input.chroma_stride = static_cast<int16_t>(w / 2);
  }
  // A band is coded only where its first group header places it: a band not starting on a group
  // (or in the compact syntax, which has no groups) would land lines off at the decoder, so the
  // whole picture is coded instead.
  const int picture_rows = align16(given->height) / 16;
  int band_rows = picture_rows;
  e->band_row = 0;
  e->band_coded = h263_enc_band_rows(given->band, picture_rows, h263_enc_group_rows(given->height),
                                     s->create.packetiser_variant == 2, &e->band_row, &band_rows);
  if (e->band_coded) {
    // Just the plane pointers move; s->width and s->height stay those of the whole picture, which
    // the headers and the group size depend on.
    e->coded_input.y += ptrdiff_t(16) * e->band_row * e->coded_input.stride;
    e->coded_input.u += ptrdiff_t(8) * e->band_row * e->coded_input.chroma_stride;
    e->coded_input.v += ptrdiff_t(8) * e->band_row * e->coded_input.chroma_stride;
  }
  if (given->band != 0) {
    // A band picture is never skipped by rate control.
    s->frame_options |= h263_frame_state_changed;
    s->frame_options &= ~0xAu;
  }
  // The state now points at the encoder's own description of the input. Each return below has to
  // put the caller's surface back.
  s->input = &e->coded_input;
  if (given->width != e->previous_width || given->height != e->previous_height) changed = true;
  if (changed) s->frame_options |= h263_frame_state_changed;
  const uint8_t marks = (given->flags & h263_document_marks) != 0;
  if (marks != e->document_marks) {
    // Switching document marks on or off restarts the numbering, and counter 0 always makes the
    // picture intra.
    s->picture_counter = 0;
    s->frame_options |= h263_frame_intra_request;
    e->document_marks = marks;
  }
  s->width = given->width;
  s->height = given->height;
  e->mb_columns = align16(s->width) / 16;
  e->mb_rows = band_rows;
  e->grid_stride = e->mb_columns + 2;
  if (s->create.buffer_option & 0x10)
    for (uint16_t* map : e->extra_maps) std::memset(map, 0, 2 * size_t(e->map_entries));
  // A custom size needs the PLUSPTYPE header (or the compact header, which codes any size);
  // without it nothing decodable can be written.
  // The custom format counts sizes in steps of 4: another size would be decoded at a size the
  // encoder's reference does not have.
  const bool compact = s->create.packetiser_variant == 2;
  // Format code 7 is the custom size.
  if (h263_source_format_code(s) == 7 && !compact &&
      (!(s->option_word & h263_option_plusptype) || (s->width & 3) || (s->height & 3))) {
    s->input = given;
    return h263_enc_custom_size;
  }
  if (rc_skip_decision(&e->rc, s->frame_options)) {
    // The counter moves on although nothing is written, so the next picture's TR shows the gap.
    // The reference stays the last coded picture.
    ++s->picture_counter;
    s->input = given;
    return h263_enc_ok;
  }
  // Kept apart from `changed`, which may be set by an option alone; only a new size makes the old
  // reference unusable.
  const bool size_changed = given->width != e->previous_width || given->height != e->previous_height;
  e->previous_width = s->width;
  e->previous_height = s->height;
  erc_set_camera_frame(&e->erc, e->grid_stride, e->mb_rows + 2);
  mark_border(e);
  // With the extended header the rounding type alternates between coded pictures, which keeps
  // rounding errors from building up in one direction; without it the type is 0.
  s->rounding_type = (s->option_word & h263_option_plusptype) ? 1 - s->rounding_type : 0;
  if (e->peer_kind == 7) s->rounding_type = 0;
  // Prediction must round the way the header tells the decoder to, or the two pictures drift
  // apart.
  h263_set_rounding_type(&e->mc, &e->mc_groups, s->rounding_type, e->mc_simd);
  const int32_t w = padded(s->width), h = padded(s->height);
  e->reference = e->reference_id >= 0 && !size_changed ? mpb_lookup(e->buffer, w, h, e->reference_id) : nullptr;
  s->reference_tr = e->reference_id >= 0 ? e->reference_id & 0x3ff : 0;
  const int32_t id = static_cast<int32_t>(s->picture_counter & id_mask);
  // The reference is passed along so that the new picture does not take its place.
  e->picture = mpb_new_picture_keep(e->buffer, w, h, id, e->reference);
  if (!e->picture) {
    s->input = given;
    return h263_enc_no_picture;
  }
  if (e->band_coded) fill_outside_band(e);
  // Second fields have update counts of their own. The choice is made before the analysis pass,
  // which reads and writes the counts through this pointer.
  e->update_count = e->update_counts[(s->frame_options & h263_frame_second_field) ? 1 : 0];
  if ((s->frame_options & h263_frame_activity_from_difference) && e->reference)
    erc_activity_from_difference(&e->erc, s->input->y, s->input->stride,
                                 e->reference->y + ptrdiff_t(16) * e->band_row * e->reference->stride,
                                 e->reference->stride, 1);

  // Picture type.
  // Field pictures always carry frame option 0x800 (so rate control never skips one); only a
  // real change of the coding state requires an intra picture.
  const bool required = changed || s->picture_counter == 0;
  // A request is honoured only after some distance from the last intra picture: at refresh level 0
  // the count must be at least 5. Otherwise repeated requests could make picture after picture
  // intra.
  const bool honoured = (s->frame_options & h263_frame_intra_request) &&
                        !(s->frame_options & h263_frame_second_field) && e->since_intra > e->erc.level + 4;
  if (e->since_intra < 254) ++e->since_intra;
  bool intra = required || honoured || second_field_intra || !e->reference;
  if (intra) {
    // A second field following an intra first field does not restart the count, which goes on from
    // the first field.
    if (!second_field_intra) e->since_intra = 0;
  }
  clear_interior(e);
  // Set before the analysis, which picks its intra or inter pass by it.
  s->picture_type = intra ? 0 : 1;

  int keyframe = 0;
  dbg_trace("263e#1      ");
  if (const int32_t error = h263_enc_keyframe_check(e, &keyframe))
    os_errorf("h.263 encoder motionestimation error %d\n", error);
  dbg_trace("263e#15     ");
  // The analysis can still turn an inter picture intra, so the headers and the packet-info word
  // must wait until after this point.
  if (keyframe && !intra) {
    intra = true;
    e->since_intra = 0;
    s->picture_type = 0;
  }
  // A band continues a picture whose type its top band's header announced, inter once there is
  // a reference: an intra band goes out as an inter picture of intra macroblocks.
  e->band_intra = intra && e->reference && given->band != 0;
  if (e->band_intra) s->picture_type = 1;
  if (keyframe || e->band_intra) {
    clear_interior(e);
    for (int row = 0; row < e->mb_rows; ++row)
      for (int column = 0; column < e->mb_columns; ++column) {
        const int index = (row + 1) * e->grid_stride + column + 1;
        e->mb_flag_map[index] = h263_mb_flag_intra;
        // Keeps the low three bits, so 45 becomes 5. The counts restart near zero but remain
        // spread.
        e->update_count[index] &= 7;
      }
  }
  dbg_trace("263e#2      ");

  if (s->packet_info) {
    if (h263_packet_info_size(align16(s->width), align16(s->height)) > size_t(s->packet_info_bytes)) {
      s->input = given;
      return h263_enc_packet_info_small;
    }
    rtp_timestamp_step_tr(s->packet_info, static_cast<int>(s->picture_counter & 0xff), h263_enc_packet_info_word(e),
                          (s->frame_options & (h263_frame_first_field | h263_frame_second_field)) ? 1 : 0);
  }
  rc_frame_target(&e->rc, 0, 0, e->mb_columns * e->mb_rows, static_cast<int32_t>(position(e)), intra);
  // The syntax has five bits for the quantiser and does not allow 0.
  s->qp = std::clamp(e->rc.quantiser, 1, 31);

  // A band lower down starts with its group header instead, written by h263_enc_code_gobs.
  if (e->band_row == 0) {
    append_entry(e, position(e) | h263_entry_start, 0);
    if (s->create.packetiser_variant == 2) {
      h263_enc_write_short_picture_header(s);
    } else if (const int error = h263_enc_write_picture_header(s)) {
      os_errorf("h.263 encoder phdr error %d\n", error);
    }
  }
  int32_t result = h263_enc_ok;
  dbg_trace("263e#3      ");
  if (!bitstream_out(&s->writer, false)) {
    result = h263_enc_output_full;
  } else if (const int32_t error = h263_enc_code_gobs(e)) {
    os_errorf("h.263 encoder gob error %d\n", error);
    result = error;
  }
  dbg_trace("263e#4      ");
  // Aligned before the position is taken, so the end entry includes the stuffing bits.
  bitstream_out_align(&s->writer);
  append_entry(e, position(e) | h263_entry_end, 0);
  // An earlier error is kept, as it says more than the failed finish. A writer that has failed
  // overrides it in the next test.
  if (!bitstream_out_finish(&s->writer) && result == h263_enc_ok) result = h263_enc_output_full;
  if (s->writer.failed) result = h263_enc_output_full;

  rc_frame_done_h263(&e->rc, static_cast<int32_t>(bitstream_out_bit_count(&s->writer)));
  s->frame_options = 0;
  // The next picture's vectors may point past the picture's edge, and the prediction then reads
  // this border.
  h263_extend_edges(e->picture, s->width, s->height);
  // The old reference is let go only now, since the macroblocks were predicted from it up to this
  // point. The new picture takes its place by id and is looked up at the next call.
  if (e->reference) mpb_release_picture(e->buffer, e->reference);
  e->reference = nullptr;
  e->reference_id = id;
  ++s->picture_counter;
  s->input = given;
  dbg_trace("263e#5      ");
  return result;
}
