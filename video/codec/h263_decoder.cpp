// video/codec/h263_decoder.cpp: the H.263 decoder's picture level: set-up, picture and group
// headers, the group loop with resynchronisation, reference handling and concealment (see
// h263_decoder.h). The macroblock layer is in h263_dec_mb.cpp.
#include "video/codec/h263_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "media/base/os.h"
#include "platform/cpu.h"
#include "media/base/vdec_commands.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "video/codec/error_concealment.h"
#include "video/codec/mpb.h"
#include "video/codec/picture_window.h"
#include "video/vutil/surface.h"

namespace {

// Runs the decoder above the macroblock layer: memory layout, header parsing, the loop over
// groups, and what happens to a picture before and after its macroblocks. A decoder is created or
// initialised, given data, asked for one picture at a time, and then asked for its output.
// Decoding reads the header, prepares the per-macroblock maps, finds the reference, takes a new
// picture, decodes its groups, conceals macroblocks still marked pending and extends the edges for
// the next prediction. The header fields persist between pictures, because a later header may
// leave out its size and options.
constexpr int32_t default_width = 352;
constexpr int32_t default_height = 288;
constexpr int32_t default_slots = 3;
constexpr int32_t min_width = 80;
constexpr int32_t min_height = 64;
constexpr int32_t border = 16;
constexpr int32_t resync_budget_bits = 79999;
// The frame buffer the picture window lives in (only its macroblock context is used).
constexpr int32_t fbuf_width = 896;
constexpr int32_t fbuf_height = 11;
constexpr int32_t fbuf_chroma_lines = 11;

int32_t align16(int32_t v) { return (v + 15) & ~15; }
// The stored size with a 16-pixel border on both sides: 176 becomes 208 and 144 becomes 176.
int32_t padded(int32_t v) { return align16(v) + 2 * border; }

struct format_size {
  uint16_t width;
  uint16_t height;
};
// Source formats 1..5 of PTYPE and OPPTYPE (sub-QCIF, QCIF, CIF, 4CIF, 16CIF).
constexpr format_size standard_formats[8] = {{0, 0},     {128, 96},   {176, 144}, {352, 288},
                                             {704, 576}, {1408, 1152}, {0, 0},    {0, 0}};

// OPPTYPE bits 14..4 (after the 3-bit source format), in order, and the option each gives.
constexpr uint32_t opptype_options[11] = {
    h263_dec_option_cpcf, h263_dec_option_umv, h263_dec_option_sac, h263_dec_option_ap,  h263_dec_option_aic, h263_dec_option_df,
    h263_dec_option_ss,   h263_dec_option_rps, h263_dec_option_isd, h263_dec_option_aiv, h263_dec_option_mq,
};

// The alignment must be a power of two, since the mask is built from alignment - 1.
uint8_t* align_up(uint8_t* p, uintptr_t alignment) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(alignment - 1));
}

void init_maps(h263_decoder* d) {
  // The maps have one extra entry on each side of the picture, so neighbour lookups need no edge
  // tests.
  const int stride = d->map_stride;
  const int rows = d->mb_rows + 2;
  const int entries = stride * rows;
  std::fill(d->mv_map, d->mv_map + entries, uint16_t{0});
  std::fill(d->quantiser_map, d->quantiser_map + entries, uint8_t{0});
  std::fill(d->group_map, d->group_map + entries, uint8_t{0xff});
  if (d->create_flags & h263_dec_create_extra_maps)
    for (uint16_t* map : d->extra_maps) std::fill(map, map + entries, uint16_t{0});
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < stride; ++column) {
      // A macroblock counts as pending until decode_group_rows overwrites its state, so those
      // never reached are found by the concealment. The last column has its own border flag,
      // except in the top and bottom rows.
      int16_t value = h263_state_pending;
      if (row == 0 || row == rows - 1 || column == 0) value = h263_state_border;
      else if (column == stride - 1) value = h263_state_right_border;
      d->state_map[row * stride + column] = value;
    }
}

// The top and bottom fields of a field-coded pair interleaved into the kept field frame.
void combine_fields(h263_decoder* d, int32_t id) {
  // The given id is taken as the bottom field and the one before it as the top, wrapping in 10
  // bits, so 0 pairs with 1023. If one of them is missing, the other stands in for both.
  const int32_t w = padded(d->width), h = padded(d->height);
  surface* bottom = mpb_lookup(d->buffer, w, h, id);
  surface* top = mpb_lookup(d->buffer, w, h, (id - 1) & 0x3ff);
  if (!top) top = bottom;
  if (!bottom) bottom = top;
  if (!top) return;
  // The frame is kept from pair to pair and replaced when the padded size has changed.
  if (d->field_frame && (d->field_frame->width != w || d->field_frame->height != 2 * h)) {
    vs_free(d->field_frame);
    d->field_frame = nullptr;
  }
  if (!d->field_frame) d->field_frame = vs_surface_create(w, 2 * h, "h263 field frame");
  if (d->field_frame) surface_field_combine(top, bottom, d->field_frame);
}

void free_field_frame(h263_decoder* d) {
  if (d->field_frame) vs_free(d->field_frame);
  d->field_frame = nullptr;
}

}  // namespace

namespace {

constexpr size_t round16(size_t bytes) {
  return (bytes + 15) & ~size_t{15};
}
constexpr size_t round8(size_t bytes) {
  return (bytes + 7) & ~size_t{7};
}

// The create record as the decoder takes it: the size within what it supports, in whole
// macroblocks, and 1..16 reference slots.
h263dec_params limited(const h263dec_params* params) {
  h263dec_params p{sizeof(h263dec_params), default_width, default_height, default_slots, 0};
  if (params) p = *params;
  // Clamped first, then rounded down to whole macroblocks: 100 becomes 96. The minimum sizes are
  // multiples of 16 themselves, so rounding cannot go below them, and the border still fits within
  // the surface limits.
  p.width = std::clamp(p.width, min_width, surface_width_max - 2 * border) & ~15;
  p.height = std::clamp(p.height, min_height, surface_height_max - 2 * border) & ~15;
  p.reference_slots = std::clamp(p.reference_slots, 1, 16);
  return p;
}

size_t map_entries_of(const h263dec_params& p) {
  // Counts the extra entry on each side: 352 x 288 gives (22 + 2) * (18 + 2) = 480.
  return size_t(p.width / 16 + 2) * size_t(p.height / 16 + 2);
}

}  // namespace

h263_dec_memory_sizes h263_decoder_memory_needed(const h263dec_params* params) {
  const h263dec_params p = limited(params);
  h263_dec_memory_sizes sizes{};
  int32_t fbuf_header = 0, fbuf_data = 0;
  fbuf_memreq(fbuf_width, fbuf_height, fbuf_chroma_lines, &fbuf_header, &fbuf_data, 0);
  sizes.frame_header = size_t(fbuf_header);
  sizes.frame_data = size_t(fbuf_data);
  size_t external = 0;
  mpb_memreq(padded(p.width), padded(p.height), p.reference_slots, &sizes.buffer, &external);
  sizes.tables = sizeof(h263_dec_tables);
  const size_t n = map_entries_of(p);
  // State and vectors (16 bits), quantiser and group (bytes), the three optional 16-bit maps.
  // Maps start on 8 bytes: 2 x round8(n) for a 16-bit map, round8(n) for a byte map.
  const size_t e = round8(n);
  // Must agree with the order and sizes in which h263_decoder_init hands out the maps. For 480
  // entries the four basic maps take 6 * 480 = 2880 bytes.
  sizes.maps = 6 * e + ((p.option_word & h263_dec_create_extra_maps) ? 6 * e : 0);
  sizes.jobs = size_t(h263_dec_max_jobs) * 6 * h263_block_values * sizeof(int16_t);
  return sizes;
}

// Builds the decoder inside areas supplied by the caller. They must be at least as large as
// h263_decoder_memory_needed reports for the same parameters, and must stay in place as long as
// the decoder is used, since it keeps pointers into them.
void h263_decoder_init(h263_decoder* d, const h263dec_params* params, uint32_t cpu_flags,
                       const h263_dec_memory& memory) {
  const h263dec_params p = limited(params);
  const h263_dec_memory_sizes sizes = h263_decoder_memory_needed(params);
  *d = h263_decoder{};
  d->max_width = p.width;
  d->max_height = p.height;
  d->slot_count = p.reference_slots;
  d->create_flags = p.option_word;
  d->map_entries = int32_t(map_entries_of(p));
  const size_t n = size_t(d->map_entries);
  std::memset(memory.maps, 0, sizes.maps);
  std::memset(memory.jobs, 0, sizes.jobs);
  d->job_blocks = reinterpret_cast<int16_t*>(memory.jobs);
  const size_t e = round8(n);
  // The 16-bit maps step by 2 * e and the byte maps by e; as e is a multiple of 8, each map keeps
  // the 8-byte alignment of the area.
  uint8_t* at = memory.maps;
  d->state_map = reinterpret_cast<int16_t*>(at);
  at += 2 * e;
  d->mv_map = reinterpret_cast<uint16_t*>(at);
  at += 2 * e;
  d->quantiser_map = at;
  at += e;
  d->group_map = at;
  at += e;
  if (d->create_flags & h263_dec_create_extra_maps)
    for (uint16_t*& map : d->extra_maps) {
      map = reinterpret_cast<uint16_t*>(at);
      at += 2 * e;
    }
  // The frame buffer's scratch batches would lie beyond its data area; the decoder never writes
  // them (the window moves its row onto the picture before any macroblock).
  d->frame_buffer = fbuf_create(fbuf_width, fbuf_height, fbuf_chroma_lines, memory.frame_header,
                                memory.frame_data, 0);
  d->window = &d->frame_buffer->context;
  // Made for the largest padded size; smaller pictures are requested by their own size later.
  d->buffer = mpb_create(padded(d->max_width), padded(d->max_height), d->slot_count, 255,
                         memory.buffer, nullptr, "h263dec");
  copy_dec_tables(memory.tables, sizes.tables);
  d->tables = reinterpret_cast<const h263_dec_tables*>(memory.tables);
  h263_core_init(&d->kernels, cpu_flags);
  h263_mc_kernel_table_init(&d->mc_groups, cpu_flags);
  d->mc_simd = (cpu_flags & platform_cpu_sse2) != 0;
  // A usable kernel set from the start; each picture replaces it according to its header.
  h263_set_rounding_type(&d->mc, &d->mc_groups, 0, d->mc_simd);
  d->reference_id = -1;
}

h263_decoder* h263_decoder_create(const h263dec_params* params, uint32_t cpu_flags) {
  auto* d = new (std::nothrow) h263_decoder{};
  if (!d) return nullptr;
  const h263_dec_memory_sizes sizes = h263_decoder_memory_needed(params);
  // The frame buffer's scratch batches follow its data area: the block gives them room.
  const size_t frame_data = sizes.frame_data + 2 * mb_scratch_bytes_per_mb * fbuf_batch;
  const size_t areas[6] = {sizes.frame_header, frame_data, sizes.buffer,
                           sizes.tables,       sizes.maps, sizes.jobs};
  // The 16 extra bytes cover what align_up may skip at the front of the block, at most 15.
  size_t bytes = 16;
  for (const size_t area : areas) bytes += round16(area);
  uint8_t* block = new (std::nothrow) uint8_t[bytes];
  if (!block) {
    delete d;
    return nullptr;
  }
  uint8_t* starts[6] = {};
  uint8_t* at = align_up(block, 16);
  // The order of areas here must match the order of the fields in h263_dec_memory, because the
  // starts are passed by position.
  for (int i = 0; i < 6; ++i) {
    starts[i] = at;
    at += round16(areas[i]);
  }
  h263_decoder_init(d, params, cpu_flags,
                    {starts[0], starts[1], starts[2], starts[3], starts[4], starts[5]});
  // Set after the initialisation, which overwrites the whole object and would lose the pointer.
  d->memory = block;
  return d;
}

void h263_decoder_destroy(h263_decoder* d) {
  if (!d) return;
  // The picture buffer's records lie inside the memory block, so its pictures are let go before
  // the block is deleted.
  if (d->buffer) mpb_reset(d->buffer);
  free_field_frame(d);
  delete[] d->memory;
  delete d;
}

// Forgets the stream but keeps memory, tables and kernels. With the size at 0, a first header that
// relies on an earlier one for its format is turned away by the size test in h263_decode_picture.
void h263_decoder_reset(h263_decoder* d) {
  d->tr = 0;
  d->options = 0;
  d->flags = 0;
  d->reference = nullptr;
  d->picture = nullptr;
  d->picture_counter = 0;
  d->header_errors = 0;
  d->quantiser_sum = 0;
  d->mb_count = 0;
  d->width = d->height = 0;
  d->picture_width = d->picture_height = 0;
  std::memset(d->codec.picture_pointers, 0, sizeof d->codec.picture_pointers);
  free_field_frame(d);
  mpb_reset(d->buffer);
}

void h263_decoder_start(h263_decoder* d, const uint8_t* data, int32_t length) {
  bitstream_init(&d->reader, data, length);
}

bool h263_dec_seek_start_code(h263_decoder* d, int bits) {
  for (int i = 0;; ++i) {
    const uint32_t lookahead = d->reader.lookahead;
    // This range means sixteen zero bits followed by a one at the top of the lookahead. The search
    // skips up to the given number of bits, enough for the stuffing before an aligned start code.
    if (lookahead >= 0x8000 && lookahead <= 0xffff) return true;
    if (i >= bits) return false;
    bitstream_skip(&d->reader, 1);
  }
}

uint16_t h263_dec_psupp_flags(const uint8_t* psupp, int32_t bytes) {
  uint16_t flags = 0;
  // Function records: type in the upper four bits, data length in the lower four. The walk
  // stops at the bytes kept, whatever a record's length claims.
  for (int32_t i = 0; i < bytes; i += 1 + (psupp[i] & 15)) {
    // Records of another type, without data, or whose first data byte was not kept are passed
    // over. The bytes 0xe1 0x0a are type 14 with length 1 and mark 10, a top field.
    if ((psupp[i] >> 4) != 14 || (psupp[i] & 15) == 0 || i + 1 >= bytes) continue;
    const int mark = psupp[i + 1] & 15;
    if (mark == 10) flags |= h263_flag_top_field;
    if (mark == 11) flags |= h263_flag_bottom_field;
  }
  return flags;
}

void h263_dec_read_bcm(h263_decoder* d) {
  bitstream_reader* r = &d->reader;
  // BCI: "1" a back-channel message follows, "01" none.
  if (bitstream_read(r, 1) == 0) {
    bitstream_skip(r, 1);
    return;
  }
  bitstream_skip(r, 2 + 1 + 10);                   // BT, URF, TR
  if (bitstream_read(r, 1)) bitstream_skip(r, 4);  // ELNUMI, ELNUM
  if (bitstream_read(r, 1)) bitstream_skip(r, 2);  // BCPM, BSBI
  bitstream_skip(r, 1 + 5 + 1 + 10);               // BEPB1, GN/MBA, BEPB2, RTR
}

int32_t h263_dec_read_picture_header(h263_decoder* d) {
  bitstream_reader* r = &d->reader;
  if (!h263_dec_seek_start_code(d, 15)) return h263_dec_no_start_code;
  // The 17-bit start code followed by group number 0; another number here would be a group header
  // and not a picture.
  if (bitstream_peek(r, 22) != 0x20) return h263_dec_no_start_code;
  bitstream_skip(r, 22);
  uint32_t tr = bitstream_read(r, 8);
  // The first two bits must be 1 and 0. The low three give the format, where 7 announces the
  // extended header.
  const uint32_t ptype = bitstream_read(r, 8);
  d->pixel_aspect_code = 2;  // the standard formats' 12:11
  if ((ptype >> 6) != 2) return h263_dec_bad_ptype;
  uint16_t flags = 0;
  if (ptype & 0x20) flags |= h263_flag_split_screen;
  if (ptype & 0x10) flags |= h263_flag_document_camera;
  if (ptype & 0x08) flags |= h263_flag_freeze_release;
  int format = ptype & 7;
  if (format == 0 || format == 6) return h263_dec_forbidden_format;
  uint32_t options = 0;
  if (format != 7) {
    const uint32_t more = bitstream_read(r, 5);
    d->coding_type = static_cast<uint8_t>(more >> 4);
    if (more & 8) options |= h263_dec_option_umv;
    if (more & 4) options |= h263_dec_option_sac;
    if (more & 2) options |= h263_dec_option_ap;
    if (more & 1) options |= h263_dec_option_pb;
    d->rounding_type = 0;
    d->width = standard_formats[format].width;
    d->height = standard_formats[format].height;
  } else {
    const uint32_t ufep = bitstream_read(r, 3);
    bool custom = false;
    if (ufep == 1) {
      const uint32_t opptype = bitstream_read(r, 18);
      // The low four bits of the field are fixed at 1000 and serve as a check that the header is
      // being read in step.
      if ((opptype & 15) != 8) return h263_dec_bad_opptype;
      format = static_cast<int>(opptype >> 15);
      if (format == 0 || format == 7) return h263_dec_forbidden_format;
      for (int i = 0; i < 11; ++i)
        if (opptype & (1u << (14 - i))) options |= opptype_options[i];
      custom = format == 6;
      if (!custom) {
        d->width = standard_formats[format].width;
        d->height = standard_formats[format].height;
      }
    } else {
      // The options and the format stay those of the last picture with the full set.
      options = d->options & ~h263_dec_option_plusptype;
      flags |= d->flags & (h263_flag_custom_format | h263_flag_clock_30);
    }
    options |= h263_dec_option_plusptype;
    if (custom) flags |= h263_flag_custom_format;
    const uint32_t mpptype = bitstream_read(r, 9);
    if ((mpptype & 7) != 1) return h263_dec_bad_mpptype;
    d->coding_type = static_cast<uint8_t>(mpptype >> 6);
    if (mpptype & 0x20) options |= h263_dec_option_rpr;
    if (mpptype & 0x10) options |= h263_dec_option_rru;
    d->rounding_type = static_cast<uint8_t>((mpptype >> 3) & 1);
    if (bitstream_read(r, 1)) return h263_dec_bad_opptype;  // CPM
    if (custom) {
      // Four bits of aspect, nine of width, one skipped and nine of height. A width field of 43
      // gives (43 + 1) * 4 = 176, a height field of 36 gives 144.
      const uint32_t cpfmt = bitstream_read(r, 23);
      const uint32_t aspect = cpfmt >> 19;
      const uint32_t pwi = (cpfmt >> 10) & 0x1ff;
      const uint32_t phi = cpfmt & 0x1ff;
      if (aspect == 0 && (pwi >> 4) == 0) return h263_dec_bad_custom_format;
      d->pixel_aspect_code = static_cast<uint8_t>(aspect);
      d->width = static_cast<uint16_t>((pwi + 1) * 4);
      d->height = static_cast<uint16_t>(phi * 4);
      if (aspect == 15) {
        d->epar[0] = static_cast<uint8_t>(bitstream_read(r, 8));
        d->epar[1] = static_cast<uint8_t>(bitstream_read(r, 8));
      }
    }
    if (options & h263_dec_option_cpcf) {
      if (ufep == 1) {
        const uint32_t cpcfc = bitstream_read(r, 8);
        if ((cpcfc & 0x7f) == 30) flags |= h263_flag_clock_30;
      }
      // Two more high bits widen the reference number to ten: ETR 1 with TR 5 gives 261.
      tr |= bitstream_read(r, 2) << 8;  // ETR
      mpb_set_id_mask(d->buffer, 0xff);
    }
    if ((options & h263_dec_option_umv) == h263_dec_option_umv && ufep == 1 && bitstream_read(r, 1) == 0)
      bitstream_skip(r, 1);  // UUI "01"
    if ((options & h263_dec_option_ss) == h263_dec_option_ss && ufep == 1) bitstream_skip(r, 2);  // SSS
    // Skipped if an unsupported option is set, since that picture is refused at the end whatever
    // follows.
    if ((options & h263_dec_option_rps) && !(options & h263_dec_options_unsupported)) {
      if (ufep == 1) bitstream_skip(r, 3);  // RPSMF
      if (bitstream_read(r, 1)) d->trp = static_cast<uint16_t>(bitstream_read(r, 10));
      h263_dec_read_bcm(d);
    }
  }
  const uint32_t quantiser = bitstream_read(r, 5);
  // In the short header the CPM bit comes after the quantiser; the extended form has already read
  // it above.
  if (!(options & h263_dec_option_plusptype) && bitstream_read(r, 1)) {
    flags |= h263_flag_cpm;
    bitstream_skip(r, 2);  // PSBI
  }
  d->psupp_bytes = 0;
  while (bitstream_read(r, 1)) {  // PEI
    const uint8_t byte = static_cast<uint8_t>(bitstream_read(r, 8));
    // Bytes beyond the kept size land in the last place and the count stops there, so a long run
    // of them cannot overrun the array.
    d->psupp[std::min(d->psupp_bytes, h263_dec_psupp_kept - 1)] = byte;
    d->psupp_bytes = std::min(d->psupp_bytes + 1, h263_dec_psupp_kept);
  }
  flags |= h263_dec_psupp_flags(d->psupp, d->psupp_bytes);
  // These fields are stored here and not while parsing, so an earlier error leaves those of the
  // last picture. Size, coding type and rounding type, however, are written as soon as they are
  // read.
  d->tr = static_cast<uint16_t>(tr);
  d->options = options;
  d->flags = flags;
  d->quantiser = static_cast<uint16_t>(quantiser);
  // Coding options with their own macroblock syntax, and picture types other than I and P, are
  // refused rather than decoded into garbage.
  if ((options & h263_dec_options_unsupported) || d->coding_type > 1) return h263_dec_unsupported;
  if (quantiser == 0) return h263_dec_bad_quantiser;
  return 0;
}

int32_t h263_dec_read_gob_header(h263_decoder* d, int expected) {
  bitstream_reader* r = &d->reader;
  // Sixteen zero bits do not come next, so the group has no header. Nothing has been read, and the
  // caller goes on with the macroblocks.
  if (r->lookahead >> 16) return h263_dec_no_group_header;
  if (!h263_dec_seek_start_code(d, 7)) return h263_dec_bad_group;
  // The five bits behind the start code's one at bit 15 are the group number. It is compared
  // before anything is skipped past the start code.
  const uint32_t group = (r->lookahead >> 10) & 31;
  if (static_cast<int>(group) != expected) return h263_dec_bad_group;
  bitstream_skip(r, 22);
  if (d->flags & h263_flag_cpm) bitstream_skip(r, 2);  // GSBI
  bitstream_skip(r, 2);                                // GFID
  const uint32_t quantiser = bitstream_read(r, 5);
  if (quantiser == 0) return h263_dec_bad_quantiser;
  d->quantiser = static_cast<uint16_t>(quantiser);
  if (d->options & h263_dec_option_rps) {
    if (bitstream_read(r, 1)) bitstream_skip(r, (d->options & h263_dec_option_cpcf) ? 10 : 8);  // TRI, TR
    if (bitstream_read(r, 1)) d->trp = static_cast<uint16_t>(bitstream_read(r, 10));     // TRPI, TRP
    h263_dec_read_bcm(d);
  }
  // A new segment begins only where a header was present. Vectors from the row above then count as
  // another group in the prediction; without a header they do not.
  ++d->group_segment;
  return 0;
}

namespace {

// Looks for the next usable group header (number 2 or more, inside the picture) within the
// budget; true with the reader at its start code.
bool resynchronise(h263_decoder* d, int rows_per_group, int* group) {
  bitstream_reader* r = &d->reader;
  // Limits the search to what is left of the data and to a fixed number of bits, so damaged input
  // cannot hold it up for long.
  const int32_t budget = std::min(bitstream_bits_left(r) - 1, resync_budget_bits);
  for (int32_t i = 0;; ++i) {
    const uint32_t lookahead = r->lookahead;
    if ((lookahead >> 16) == 0 && lookahead != 0) {
      const int zeros = std::countl_zero(lookahead);
      // The one bit and the five number bits must both fit in the 32-bit lookahead: 26 + 1 + 5 =
      // 32.
      if (zeros <= 26) {
        const int number = static_cast<int>((lookahead << (zeros + 1)) >> 27);
        const int first_row = (number - 1) * rows_per_group;
        if (first_row > 0 && first_row < d->mb_rows) {
          *group = number;
          return true;
        }
      }
    }
    if (i >= budget) return false;
    bitstream_skip(r, 1);
  }
}

int32_t decode_group_rows(h263_decoder* d, int group, int rows_per_group) {
  const int stride = d->map_stride;
  // The last group may have fewer rows than the others, so the end is cut at the picture's last
  // row.
  const int last_row = std::min<int>(d->mb_rows, (group + 1) * rows_per_group);
  d->group_number = static_cast<int16_t>(group);
  for (int row = group * rows_per_group; row < last_row; ++row)
    for (int column = 0; column < d->mb_columns; ++column) {
      // The shift by one row and one column passes over the border entries: with 11 columns the
      // stride is 13 and the first macroblock has index 14. The positions below move by 16 pixels
      // for the surface border.
      const int index = (row + 1) * stride + column + 1;
      d->mb_index = static_cast<int16_t>(index);
      d->mb_x = static_cast<int16_t>(16 * (column + 1));
      d->mb_y = static_cast<int16_t>(16 * (row + 1));
      d->quantiser_sum += d->quantiser;
      ++d->mb_count;
      d->mb_flags = 0;
      const int32_t error = d->coding_type ? h263_dec_inter_mb(d) : h263_dec_intra_mb(d);
      // On an error the macroblock stays pending, so the concealment treats it like one that was
      // never reached.
      d->state_map[index] = static_cast<int16_t>(d->mb_flags | (error ? h263_state_pending : 0));
      // Stored after decoding, so it includes the macroblock's own quantiser change, while the sum
      // above takes the value from before it.
      d->quantiser_map[index] = static_cast<uint8_t>(d->quantiser);
      d->group_map[index] = static_cast<uint8_t>(d->group_segment);
      if (error) {
        d->mv_map[index] = 0;
        return error;
      }
    }
  return 0;
}

}  // namespace

int32_t h263_dec_picture_layers(h263_decoder* d) {
  // Taller pictures put more rows in a group: 576 lines are 36 macroblock rows, two to a group,
  // which makes 18 groups.
  const int rows_per_group = d->height <= 400 ? 1 : d->height <= 800 ? 2 : 4;
  const int groups = (d->mb_rows + rows_per_group - 1) / rows_per_group;
  picture_window_open(d->window, border, border, border + 16 * d->mb_columns, border + 16 * d->mb_rows, d->picture,
                      d->reference);
  d->job_count = 0;
  d->group_segment = 0;
  int32_t result = 0;
  // A refused picture decodes no macroblock: everything is concealed.
  if (d->header_error == h263_dec_unsupported) {
    picture_window_close(d->window);
    return result;
  }
  int group = 0;
  while (group < groups) {
    int32_t error = 0;
    if (group == 0) {
      // The first group has no header of its own and takes the result of the picture header. If
      // that failed, the group is given up and the search below looks for a later one.
      error = d->header_error;
    } else {
      error = h263_dec_read_gob_header(d, group);
      if (error == h263_dec_no_group_header) error = 0;
    }
    if (error == 0) error = decode_group_rows(d, group, rows_per_group);
    // Runs after a failed group as well, so macroblocks parsed before the error are painted. It
    // must come before the window is closed.
    h263_dec_flush_jobs(d);
    if (error == 0) {
      ++group;
      continue;
    }
    if (result == 0) result = error;
    // With the group starting in the last row, there is no later one to look for.
    if (group * rows_per_group >= d->mb_rows - 1) break;
    if (!resynchronise(d, rows_per_group, &group)) break;
    // The search tests number - 1 against the rows, so it can return a group just past the end:
    // with 9 rows, number 9 passes there and is stopped here.
    if (group * rows_per_group >= d->mb_rows) break;
  }
  picture_window_close(d->window);
  return result;
}

int32_t h263_decode_picture(h263_decoder* d) {
  bitstream_reader* r = &d->reader;
  d->error = 0;
  d->decoding = 1;
  if (bitstream_words_used(r) > bitstream_refill_words) (void)bitstream_refill(r);
  // Taken before the new picture exists, while the buffer's current picture is still the previous
  // one.
  d->reference_id = mpb_current_id(d->buffer);
  d->header_error = h263_dec_read_picture_header(d);
  // Every picture installs its rounding type's kernel group before any macroblock is predicted.
  h263_set_rounding_type(&d->mc, &d->mc_groups, d->rounding_type, d->mc_simd);
  d->error = d->header_error;
  if (d->header_error) {
    // Without a header that can be relied on, the reference number moves on by one, wrapping from
    // 1023 to 0.
    d->tr = static_cast<uint16_t>((d->tr + 1) & 0x3ff);
    ++d->header_errors;
  }
  // The maps were laid out for the largest size, so this test must come before they are filled.
  if (d->width < min_width || d->width > d->max_width || d->height < min_height || d->height > d->max_height) {
    d->decoding = 0;
    return h263_dec_bad_size;
  }
  d->mb_columns = static_cast<uint16_t>((d->width + 15) / 16);
  d->mb_rows = static_cast<uint16_t>((d->height + 15) / 16);
  d->map_stride = static_cast<uint16_t>(d->mb_columns + 2);
  init_maps(d);
  const int32_t id = (d->create_flags & h263_dec_create_ids_by_tr) ? d->tr : int32_t(d->picture_counter & 0x3ff);
  // A repair changes ids in the buffer, so the reference's id is read again.
  if (mpb_fix_repeated_id(d->buffer, id)) d->reference_id = mpb_current_id(d->buffer);
  const int32_t w = padded(d->width), h = padded(d->height);
  surface* reference = nullptr;
  if (d->coding_type != 0) {
    reference = mpb_lookup(d->buffer, w, h, d->reference_id);
    // For field pictures the search goes back in steps of two, up to 16, which stays on ids of the
    // same parity.
    if (!reference && (d->flags & (h263_flag_top_field | h263_flag_bottom_field)))
      for (int back = 2; back <= 16 && !reference; back += 2)
        reference = mpb_lookup(d->buffer, w, h, (d->reference_id - back) & 0x3ff);
    // A P picture without its reference is still decoded, against a cleared surface, and the error
    // is reported at the end.
    if (!reference) {
      if (d->error == 0) d->error = h263_dec_reference_missing;
      reference = mpb_get_or_create(d->buffer, w, h, d->reference_id);
      if (reference) surface_clear(reference);
    }
  }
  // The reference is passed along so that the buffer does not reuse its slot for the new picture.
  surface* picture = mpb_new_picture_keep(d->buffer, w, h, id, reference);
  if (!picture || (d->coding_type != 0 && !reference)) {
    if (picture) mpb_release_picture(d->buffer, picture);
    d->decoding = 0;
    return h263_dec_no_picture;
  }
  d->reference = reference;
  d->picture = picture;
  // Kept apart from width and height, which a header can change even if its picture is then
  // refused; the output uses these.
  d->picture_width = d->width;
  d->picture_height = d->height;
  d->codec.picture_pointers[0] = picture;
  d->codec.picture_pointers[1] = reference;
  ++d->picture_counter;
  d->quantiser_sum = 0;
  d->mb_count = 0;
  const int32_t layers = h263_dec_picture_layers(d);
  if (d->error == 0) d->error = layers;
  // Starts at the first real macroblock and steps two bytes at a time through the high byte of
  // each little-endian state, where the damage mask applies.
  const erc::damage_map damage{reinterpret_cast<uint8_t*>(d->state_map + d->map_stride + 1) + 1, 2,
                               2 * d->map_stride, h263_damage_mask};
  erc::erc_conceal_h263(damage, border, border, reference, picture, d->coding_type == 0);
  // After the concealment, so that the border repeats the repaired pixels; later pictures predict
  // from it.
  h263_extend_edges(picture, d->width, d->height);
  if (d->flags & (h263_flag_top_field | h263_flag_bottom_field)) {
    // A top field arriving with the toggle at 0 waits for its partner and sets the toggle to 1.
    // The bottom field that follows combines the pair and sets it back to 0.
    if (!((d->flags & h263_flag_top_field) && !d->field_toggle)) combine_fields(d, id);
    d->field_toggle = (d->flags & h263_flag_top_field) ? 1 : 0;
  } else {
    free_field_frame(d);
  }
  d->codec.picture_pointers[2] = d->field_frame;
  // With reference selection a later picture may ask for an older one, so the reference is held;
  // otherwise it goes back to the buffer at once.
  if (!(d->options & h263_dec_option_rps) && reference) {
    mpb_release_picture(d->buffer, reference);
    d->reference = nullptr;
    d->codec.picture_pointers[1] = nullptr;
  }
  d->decoding = 0;
  return d->error;
}

bool h263_decoder_output(h263_decoder* d, surface* out) {
  const surface* p = d->field_frame ? d->field_frame : d->picture;
  if (!p || d->picture_width == 0) return false;
  // Interleaving two bordered fields doubles the border rows, so the picture starts at row 32 and
  // not 16. The side border stays 16.
  const int rows_border = d->field_frame ? 2 * border : border;
  // The result points into the decoder's own surface past its border and copies no pixels, so it
  // must not be used once that surface is reused or freed.
  std::memset(out, 0, sizeof *out);
  out->width = static_cast<int16_t>(d->picture_width);
  out->height = static_cast<int16_t>(d->field_frame ? 2 * d->picture_height : d->picture_height);
  out->stride = p->stride;
  out->chroma_stride = p->chroma_stride;
  out->y = p->y + rows_border * p->stride + border;
  out->u = p->u + (rows_border / 2) * p->chroma_stride + border / 2;
  out->v = p->v + (rows_border / 2) * p->chroma_stride + border / 2;
  return true;
}
