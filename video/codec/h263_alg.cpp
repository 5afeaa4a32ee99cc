// The H.263 encoder and decoder algorithm instances (see h263_alg.h).
#include "video/codec/h263_alg.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "platform/cpu.h"
#include "video/codec/h263_decoder.h"
#include "video/codec/h263_encoder.h"
#include "video/codec/h263_packetiser.h"
#include "video/codec/mpb.h"
#include "video/codec/picture_window.h"
#include "video/codec/plane_psnr.h"
#include "video/codec/rate_control.h"

namespace {

// Shorthands for the record tables in the two alloc functions: the memory space a record asks for,
// and whether its contents are kept for this instance or may be overwritten by another one between
// activations.
constexpr uint32_t kIn = alg_space_internal;
constexpr uint32_t kEx = alg_space_external;
constexpr uint32_t kKeep = alg_attr_persistent;
constexpr uint32_t kScratch = alg_attr_scratch;
constexpr uint32_t kExtraMaps = 0x10;  // buffer option / option word bit: three more arrays
// The encoder's work area beyond its frame buffer: the bit writer's staging.
constexpr uint32_t kEncoderStaging = 4096;
constexpr int32_t kEncoderFrameWidth = 896;
constexpr int32_t kEncoderFrameLines = 2;
constexpr int32_t kEncoderFrameFlags = 3;
constexpr int32_t kDecoderFrameWidth = 896;
constexpr int32_t kDecoderFrameLines = 11;
constexpr uint32_t kDecoderScratch = 14336;
constexpr uint32_t kDecoderTables = 768;  // packed tables; ours are laid out wider
// Compared with the padded area, strictly below. A 352x288 picture pads to 384 * 320 = 122880
// pixels and still counts as small, so its tables and maps are asked for in internal memory;
// 368x288 pads to 400 * 320 = 128000 and moves them to external memory.
constexpr int32_t kSmallDecoderArea = 123136;
constexpr uint32_t kMarkedFlag = 8;        // output flags of a document-camera marked stream
constexpr uint32_t kMarkedErrorSteps = 3;
constexpr uint32_t kMarkClearedFlag = 128;
// Compared with entries_of, strictly above: 352x288 gives exactly 480 entries, so its maps stay in
// internal memory and anything larger goes to external memory.
constexpr int32_t kExternalEntries = 480;

// Default creation words per table: flag 1, flag 0x200, a table the object does not use,
// flag 0x400.
constexpr h263_create_words kEncoderDefaults[h263enc_table_copies] = {
    {sizeof(h263_create_words), 352, 288, 1, 0, 0, 132, 147456, 0},
    {sizeof(h263_create_words), 352, 288, 2, 1, 1, 132, 147456, 1},
    {sizeof(h263_create_words), 352, 288, 2, 1, 1, 132, 147456, 1},
    {sizeof(h263_create_words), 352, 288, 1, 0, 0, 132, 147456, 1},
};
constexpr h263dec_params kDecoderDefault{sizeof(h263dec_params), 352, 288, 1, 0};

// Macroblock entries of a picture with its 16-pixel border, rounded to 8.
int32_t entries_of(int32_t width, int32_t height) {
  // The border adds 32 to each dimension, and dividing by 256 turns pixels into 16x16 macroblocks.
  // 176x144 gives 208 * 176 / 256 = 143, rounded up to 144.
  return ((width + 32) * (height + 32) / 256 + 7) / 8 * 8;
}

// --- Encoder ---

int32_t encoder_table_index(const ALG_Fxns* table) {
  // All copies carry the address of table 0 as their id, so only a table's own address tells them
  // apart. An address outside the array falls back to entry 2, whose default words equal those of
  // entry 1.
  for (int i = 0; i < h263enc_table_copies; ++i)
    if (table == &h263enc_tables[i]) return i;
  return 2;
}

// Both alloc and init resolve the words here. They must be given the same record, or the same
// table when there is no record, or the records will be sized for one picture format and the core
// laid out for another. The record's size field is not consulted.
h263_create_words words_of(const void* params, const ALG_Fxns* table) {
  return params ? *static_cast<const h263_create_words*>(params)
                : h263enc_default_words(table);
}

// A record's size: the given one, or more when the core's layout needs more.
uint32_t at_least(size_t given, size_t needed) {
  return uint32_t(std::max(given, needed));
}

uint8_t* base_of(const alg_mem_rec& record) {
  return static_cast<uint8_t*>(record.base);
}

// Positional: the order is that of h263_enc_memory, not of the record numbers. By the sizes alloc
// asks for, these are the work area, the picture maps, the kept maps, the activity map, the
// bitstream, the input copy and the multi-picture buffer. Record 0 is the instance itself, and
// record 4 is attached separately in encoder_of.
h263_enc_memory encoder_memory(const alg_mem_rec* r) {
  return {base_of(r[1]), base_of(r[6]), base_of(r[7]), base_of(r[8]),
          base_of(r[3]), base_of(r[2]), base_of(r[5])};
}

// The core, laid out over the records at init and again after command 16 released it.
h263_encoder* encoder_of(h263enc_instance* e) {
  // When the core refuses the words, e->encoder stays null, the caller gets null, and the next
  // call tries again with the same words. Callers therefore have to test the result each time.
  if (!e->encoder &&
      h263_encoder_init(&e->core, &e->words, platform_cpu_flags(), encoder_memory(e->records))) {
    e->encoder = &e->core;
    // Done with each layout, not just at creation, so that a core laid out again after command 16
    // also has the packet information.
    if (e->info) h263_enc_attach_packet_info(e->encoder, e->info, e->info_bytes);
  }
  return e->encoder;
}

// Hands out pointers into the instance's own records, so the caller frees nothing. Maps that lie
// in scratch record 6 hold their values only until another instance uses that memory.
int32_t encoder_maps(h263enc_instance* e, h263_mb_maps* maps) {
  const h263_encoder* c = encoder_of(e);
  if (!c) return 1;
  const int32_t s = c->grid_stride;
  *maps = {};
  // Each grid has a border row above and a border column to the left of the picture. Skipping one
  // row and one entry, s + 1, makes index 0 the top left macroblock, and the macroblock at row r,
  // column c is then at r * s + c.
  maps->quantiser = c->quantiser_map + s + 1;
  maps->quantiser_stride = s;
  maps->flags = c->mb_flag_map + s + 1;
  maps->flags_stride = s;
  maps->vectors = c->mv_map + s + 1;
  // An extra map the core does not have stays null and must not get the offset, since the caller
  // could no longer tell it from a real one.
  for (int k = 0; k < 3; ++k) maps->extra[k] = c->extra_maps[k] ? c->extra_maps[k] + s + 1 : nullptr;
  maps->vectors_stride = s;
  maps->groups = c->group_map + s + 1;
  maps->groups_stride = s;
  maps->columns = c->mb_columns;
  maps->rows = c->mb_rows;
  return 0;
}

// Always returns 1, whereas encoder_recon and encoder_psnr use 1 for failure. The two alignment
// checks only write to the log; the frame is taken either way.
int32_t encoder_input(h263enc_instance* e, const venc_input* in) {
  const surface* s = in->picture;
  if (s) {
    if (s->stride % 8) os_errorf("*** h.263 camera frame has bad stride\n");
    if (reinterpret_cast<uintptr_t>(s->y) % 8)
      os_errorf("*** h.263 camera frame has bad y-pointer (%x)\n",
                uint32_t(reinterpret_cast<uintptr_t>(s->y)));
  }
  // Only the pointer is kept. encoder_psnr reads the samples through it later, so the surface must
  // stay alive and unchanged until then. A null picture clears it, after which encoder_psnr
  // returns 1.
  e->input = s;
  if (h263_encoder* c = encoder_of(e)) h263_enc_set_input(c, s);
  return 1;
}

int32_t encoder_recon(h263enc_instance* e, venc_recon_info* out) {
  surface picture{};
  // Uses e->encoder rather than encoder_of: a query should not lay out a core, as a new one would
  // have no picture to show. On failure `out` is left untouched.
  if (!e->encoder || !h263_enc_reconstruction(e->encoder, &picture)) return 1;
  out->y = picture.y;
  out->u = picture.u;
  out->v = picture.v;
  out->luma_stride = picture.stride;
  out->chroma_stride = picture.chroma_stride;
  out->width = picture.width;
  out->height = picture.height;
  return 0;
}

int32_t encoder_psnr(h263enc_instance* e, venc_psnr* out) {
  surface picture{};
  const surface* in = e->input;
  if (!e->encoder || !in || !h263_enc_reconstruction(e->encoder, &picture)) return 1;
  // The reconstruction and the camera frame may differ in size, so only the area they share is
  // compared. Chroma planes have half the width and height, hence w / 2 and h / 2 with the chroma
  // strides.
  const int32_t w = std::min<int32_t>(picture.width, in->width);
  const int32_t h = std::min<int32_t>(picture.height, in->height);
  out->y = plane_psnr(picture.y, picture.stride, in->y, in->stride, w, h);
  out->u = plane_psnr(picture.u, picture.chroma_stride, in->u, in->chroma_stride, w / 2, h / 2);
  out->v = plane_psnr(picture.v, picture.chroma_stride, in->v, in->chroma_stride, w / 2, h / 2);
  return 0;
}

int32_t encoder_packetise(h263enc_instance* e, const venc_packet_sink* sink) {
  if (!e->encoder) return 1;
  os_hook_enter();
  int result = 0;
  // The variant was fixed by the creation words. A value other than 0, 1 or 2 leaves the result 0
  // and the sink uncalled.
  switch (e->words.packetiser_variant) {
    case 0:
      result = h263_packetise(&e->encoder->state, *sink);
      break;
    case 1:
      result = h263_packetise_last(&e->encoder->state, *sink);
      break;
    case 2:
      result = h263_packetise_raw(&e->encoder->state, *sink);
      break;
    default:
      break;
  }
  os_hook_enter();
  return result;
}

// Changes only the fields marked present and leaves the others as they were. The header lies in
// record 4, not in the core, so this works even while no core is laid out.
int32_t encoder_rtp(h263enc_instance* e, const venc_rtp_params* p) {
  if (!e->info) return 1;
  h263_packet_info_header& h = e->info->header;
  if (p->timestamp_present) h.timestamp = p->timestamp;
  if (p->ssrc_present) h.ssrc = p->ssrc;
  if (p->sequence_present) h.sequence = int32_t(p->sequence);
  if (p->payload_type_present) h.payload_type = int32_t(p->payload_type);
  return 0;
}

int32_t encoder_refresh(h263enc_instance* e, const venc_refresh* r) {
  e->refresh_weight = r->weight;
  if (h263_encoder* c = encoder_of(e)) {
    // The two weights must add up to 256, and the clamp keeps both in range for the 16-bit fields:
    // a weight of 64 gives 64 and 192, and 300 gives 256 and 0. Without it, 256 - 300 would wrap
    // to 65492.
    const int32_t w = std::clamp(r->weight, 0, 256);
    c->erc.w1 = uint16_t(w);
    c->erc.w2 = uint16_t(256 - w);
    c->rc.refresh_level = r->weight;
  }
  return 0;
}

// Both release the pictures; command 16 also leaves the core to be laid out again.
int32_t encoder_reset(h263enc_instance* e, bool release) {
  // Must come before the pointer is cleared. The pictures are on the heap and are reached through
  // the core, so clearing first would leave nothing to release them with.
  if (e->encoder) h263_encoder_reset(e->encoder);
  if (release) e->encoder = nullptr;
  e->refresh_weight = 0;
  return 1;
}

// --- Decoder ---

h263_dec_memory decoder_memory(const alg_mem_rec* r, const h263_dec_memory_sizes& sizes) {
  // Record 3 holds two areas: the frame buffer's header, rounded up to 16 bytes, and then the
  // multi-picture buffer's record. A header of 100 bytes puts the second area at offset 112.
  // h263dec_alg_alloc applies the same rounding when it sizes the record, so the two must change
  // together.
  const size_t header = (sizes.frame_header + 15) & ~size_t{15};
  return {base_of(r[3]), base_of(r[1]), base_of(r[3]) + header,
          base_of(r[4]), base_of(r[5]), base_of(r[6])};
}

// The core, laid out over the records at init and again after command 16 released it.
h263_decoder* decoder_of(h263dec_instance* d) {
  if (!d->decoder) {
    // Worked out again from the stored parameters, since decoder_memory needs the header size to
    // split record 3 just as h263dec_alg_alloc sized it.
    const h263_dec_memory_sizes sizes = h263_decoder_memory_needed(&d->params);
    h263_decoder_init(&d->core, &d->params, platform_cpu_flags(),
                      decoder_memory(d->records, sizes));
    d->decoder = &d->core;
  }
  return d->decoder;
}

// At least two thirds of the picture's macroblocks carry their intra bit.
bool count_mostly_intra(const h263_decoder* d) {
  int32_t intra = 0, count = 0;
  // Rows and columns start at 1 because entry 0 of each is the border.
  for (int32_t row = 1; row <= d->mb_rows; ++row)
    for (int32_t column = 1; column <= d->mb_columns; ++column) {
      ++count;
      if (d->state_map[row * d->map_stride + column] & h263_mv_flag_intra) ++intra;
    }
  // Whole-number form of intra / count >= 2 / 3. Of 99 macroblocks, 66 intra ones are enough (198
  // >= 198) and 65 are not (195 < 198). An empty picture gives false.
  return count > 0 && 3 * intra >= 2 * count;
}

int32_t decoder_maps(h263dec_instance* inst, h263_mb_maps* maps) {
  h263_decoder* d = decoder_of(inst);
  if (!d) return 1;
  const int32_t s = d->map_stride;
  *maps = {};
  // The offset skips the border row and column, as in encoder_maps. By the sizes alloc asks for,
  // the maps are in scratch record 5, so the pointers are good only until another instance uses
  // that memory.
  maps->quantiser = d->quantiser_map + s + 1;
  maps->quantiser_stride = s;
  maps->flags = reinterpret_cast<uint16_t*>(d->state_map) + s + 1;
  maps->flags_stride = s;
  maps->vectors = d->mv_map + s + 1;
  for (int k = 0; k < 3; ++k)
    maps->extra[k] =
        d->extra_maps[k] ? reinterpret_cast<uint16_t*>(d->extra_maps[k]) + s + 1 : nullptr;
  maps->vectors_stride = s;
  maps->groups = d->group_map + s + 1;
  maps->groups_stride = s;
  maps->columns = d->mb_columns;
  maps->rows = d->mb_rows;
  return 0;
}

int32_t decoder_output(h263dec_instance* inst, vdec_output_info* out) {
  h263_decoder* d = inst->decoder;
  surface picture{};
  // Needs a laid-out core, a picture since the last reset, and a picture the core can still give
  // out. If one is missing, the result is 1 and `out` is not written.
  if (!d || !inst->had_output || !h263_decoder_output(d, &picture)) return 1;
  const bool field_frame = d->field_frame != nullptr;
  out->y = picture.y;
  out->u = picture.u;
  out->v = picture.v;
  out->luma_stride = picture.stride;
  out->chroma_stride = picture.chroma_stride;
  out->width = picture.width;
  out->height = picture.height;
  uint32_t aspect = h263_pixel_aspect(d->pixel_aspect_code, d->epar[0], d->epar[1]);
  // A combined field frame reports twice the coded aspect: 12:11, stored as 71493, becomes 142986.
  if (field_frame) aspect *= 2;
  out->pixel_aspect = aspect;
  // Bit 1 is mostly intra, 4 a combined field frame and 2 its top-field flag, which is set only
  // together with 4. A mostly intra field frame with the top-field flag gives 1 + 4 + 2 = 7.
  uint32_t flags = inst->mostly_intra ? 1 : 0;
  if (field_frame) {
    flags |= 4;
    if (d->flags & h263_flag_top_field) flags |= 2;
  }
  // A marked stream reports how many headers went wrong (8, 16, 32, or 64 for three or
  // more), and the picture after the mark goes reports 128 once.
  if (inst->document_marked)
    flags |= kMarkedFlag << std::min(d->header_errors, kMarkedErrorSteps);
  else if (inst->document_cleared)
    flags |= kMarkClearedFlag;
  out->flags = flags;
  out->bits_consumed = uint32_t(bitstream_bits_read(&d->reader));
  // Rounded average of the quantisers. A sum of 990 over 99 macroblocks gives (990 + 49) / 100 =
  // 10. The + 1 keeps the divisor above zero when no macroblock has been counted.
  out->average = int32_t((d->quantiser_sum + d->mb_count / 2) / (d->mb_count + 1));
  return 0;
}

// The bookkeeping after the decode also runs when the picture failed, so the next output command
// describes the stream's current state. The core's own result is returned unchanged at the end.
int32_t decoder_decode(h263dec_instance* inst) {
  h263_decoder* d = decoder_of(inst);
  if (!d) return 1;
  dbg_trace1(0, " dec run");
  const int32_t result = h263_decode_picture(d);
  dbg_trace(result == 0 ? "h263 dec ok " : "h263 dec err");
  // A refused size returns before the maps are laid out for the picture: the flag stays the
  // last picture's.
  if (result != h263_dec_bad_size) inst->mostly_intra = count_mostly_intra(d);
  surface picture{};
  // Set whenever the core has a picture to give, even if this decode failed, and cleared only by
  // decoder_reset.
  if (h263_decoder_output(d, &picture)) inst->had_output = true;
  const bool marked = (d->flags & h263_flag_document_camera) != 0;
  // Has to be worked out before document_marked is overwritten, as it compares the previous
  // picture's mark with this one's. For marks on, on, off, off it is true for the third picture
  // alone.
  inst->document_cleared = inst->document_marked && !marked;
  inst->document_marked = marked;
  return result;
}

// Both release the pictures; command 16 also leaves the core to be laid out again.
int32_t decoder_reset(h263dec_instance* inst, bool release) {
  // As in encoder_reset, the core gives up its pictures before the pointer to it is dropped. The
  // flags below are cleared with them, so decoder_output returns 1 until a new picture has come.
  if (inst->decoder) h263_decoder_reset(inst->decoder);
  if (release) inst->decoder = nullptr;
  inst->had_output = false;
  inst->mostly_intra = false;
  inst->document_marked = inst->document_cleared = false;
  return 0;
}

}  // namespace

uint32_t h263_pixel_aspect(int code, int par_width, int par_height) {
  // Each entry is the ratio times 65536 with the fraction cut off: 12:11 gives 786432 / 11 =
  // 71493, and 10:11 gives 655360 / 11 = 59578.
  static constexpr uint32_t kAspects[5] = {65536, 71493, 59578, 95325, 79437};
  // The product is formed in 32 bits, which holds for widths up to 65535.
  if (code == 15) return uint32_t(par_width) * 65536u / uint32_t(std::max(par_height, 1));
  if (code >= 1 && code <= 5) return kAspects[code - 1];
  return kAspects[1];
}

h263_create_words h263enc_default_words(const ALG_Fxns* table) {
  return kEncoderDefaults[encoder_table_index(table)];
}

int h263enc_alg_num_alloc() { return h263enc_record_count; }

int h263enc_alg_alloc(const void* params, const ALG_Fxns** parent, alg_mem_rec* records) {
  // Alloc only states sizes, spaces and attributes; the bases stay null until the host has
  // reserved the memory and calls init. `parent` is read to find the table whose default words
  // apply, and a null one means h263enc_alg.
  const h263_create_words words = words_of(params, parent ? *parent : &h263enc_alg);
  const int32_t e = entries_of(words.width, words.height);
  const int32_t padded_w = words.width + 32, padded_h = words.height + 32;
  size_t mpb_size = 0, mpb_external = 0;
  mpb_memreq(padded_w, padded_h, std::max(words.reference_slots, 1), &mpb_size, &mpb_external);
  int32_t frame_header = 0, frame_data = 0;
  fbuf_memreq(kEncoderFrameWidth, kEncoderFrameLines, kEncoderFrameLines, &frame_header,
              &frame_data, kEncoderFrameFlags);
  // The core's areas (all 0 for words it refuses): where a record must hold more than the
  // sizes above give (sizes that are not multiples of 16, the input copy), it is larger.
  h263_enc_memory_sizes core{};
  (void)h263_encoder_memory_needed(&words, &core);
  const uint32_t maps_space = e > kExternalEntries ? kEx : kIn;
  // Six bytes per macroblock entry, doubled when the three extra arrays are asked for: 480 entries
  // need 2880 or 5760 bytes.
  const size_t scratch_maps = size_t(6 * e) * ((words.buffer_option & kExtraMaps) ? 2 : 1);
  // Record 3 is kept: commands 11 and 12 read the bitstream after command 8, each in an
  // activation of its own, and another thread's instance may use the scratch areas between.
  const alg_mem_rec table[h263enc_record_count] = {
      {uint32_t(sizeof(h263enc_instance)), 8, kIn, kKeep, nullptr},
      {at_least(size_t(frame_data) + kEncoderStaging, core.work), 8, kIn, kScratch, nullptr},
      {at_least(mpb_external, core.input_copy), 8, kEx, kKeep, nullptr},
      {at_least(size_t(std::max(words.bitstream_bytes, 0)), core.output), 8, kEx, kKeep, nullptr},
      {uint32_t(h263_packet_info_size(words.width, words.height)), 8, kEx, kKeep, nullptr},
      {at_least(size_t(frame_header) + mpb_size, core.buffer), 8, kIn, kKeep, nullptr},
      {at_least(scratch_maps, core.picture_maps), 8, maps_space, kScratch, nullptr},
      {at_least(size_t(4 * e), core.kept_maps), 8, maps_space, kKeep, nullptr},
      {at_least(size_t(padded_w / 16 * 2 * (padded_h / 16)), core.activity), 8, maps_space, kKeep,
       nullptr},
  };
  // The caller's array must have room for as many records as h263enc_alg_num_alloc returns.
  std::copy(table, table + h263enc_record_count, records);
  return h263enc_record_count;
}

int h263enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                     const void* params) {
  // Saved first because the placement new below value-initialises the whole instance, including
  // the table pointer the host has put there.
  const ALG_Fxns* fxns = instance->fxns;
  auto* e = new (instance) h263enc_instance();
  e->alg.fxns = fxns;
  e->words = words_of(params, fxns);
  e->words.size = sizeof(h263_create_words);
  // Kept in the instance because encoder_of needs the bases each time it lays out the core, and
  // h263enc_alg_free hands the same records back.
  std::copy(records, records + h263enc_record_count, e->records);
  e->info = static_cast<h263_packet_info*>(records[4].base);
  e->info_bytes = int32_t(records[4].size);
  e->encoder = nullptr;
  // Needs the words, the records and the info pointer set above. Refused words leave no core while
  // the return value stays the same, so they show only in later commands, such as
  // h263_enc_no_input from an encode.
  if (h263_encoder* c = encoder_of(e)) {
    c->encode_speed = 50;
    // Takes the core's output pointer, which exists only once the core is laid out.
    if (e->info) rtp_timing_init(e->info, size_t(e->info_bytes), 0, c->state.output);
  }
  return h263enc_record_count;
}

int32_t h263enc_alg_control(alg_instance* instance, int32_t command, void* argument) {
  // The cast works because `alg` is the first member of h263enc_instance.
  auto* e = reinterpret_cast<h263enc_instance*>(instance);
  // Return values differ by command. Maps, recon, psnr, rtp, refresh and the codec value give 0 on
  // success; reset, options, rate, input and output give 1, which is also the answer to an unknown
  // command; encode and packetise pass on the core's result.
  switch (command) {
    case venc_cmd_maps:
      return encoder_maps(e, static_cast<h263_mb_maps*>(argument));
    case venc_cmd_reset:
      return encoder_reset(e, false);
    case venc_cmd_before_delete:
      return encoder_reset(e, true);
    case venc_cmd_options: {
      const auto* o = static_cast<const venc_options*>(argument);
      h263_encoder* c = encoder_of(e);
      if (!c) return 1;
      // The options go straight into the core and are not kept in the instance, so they have to be
      // sent again after command 16.
      h263_enc_set_options(c, o->annex_mask, o->annex_value, o->option_mask, o->option_value);
      if (o->load_present) c->encode_speed = uint8_t(o->load);
      return 1;
    }
    case venc_cmd_rate:
      if (h263_encoder* c = encoder_of(e)) rc_configure(&c->rc, static_cast<rc_params*>(argument));
      return 1;
    case venc_cmd_input:
      return encoder_input(e, static_cast<const venc_input*>(argument));
    case venc_cmd_recon:
      return encoder_recon(e, static_cast<venc_recon_info*>(argument));
    case venc_cmd_encode: {
      h263_encoder* c = encoder_of(e);
      if (!c) return h263_enc_no_input;
      dbg_trace("h263 enc run");
      const int32_t result = h263_encode_picture(c);
      dbg_trace("h263 enc ok ");
      return result;
    }
    case venc_cmd_output: {
      auto* out = static_cast<venc_output_info*>(argument);
      // Reads the existing core without laying one out; with none, the command reports no bits, a
      // null pointer and no keyframe. `packets` is a pointer to the core's output, not a copy.
      const h263_encoder* c = e->encoder;
      out->bits = c ? int32_t(bitstream_out_bit_count(&c->state.writer)) : 0;
      out->packets = c ? c->state.output : nullptr;
      out->keyframe = c && (c->state.picture_type == 0 || c->keyframe) ? 1 : 0;
      return 1;
    }
    case venc_cmd_packetise:
      return encoder_packetise(e, static_cast<const venc_packet_sink*>(argument));
    case venc_cmd_psnr:
      return encoder_psnr(e, static_cast<venc_psnr*>(argument));
    case venc_cmd_rtp:
      return encoder_rtp(e, static_cast<const venc_rtp_params*>(argument));
    case venc_cmd_refresh:
      return encoder_refresh(e, static_cast<const venc_refresh*>(argument));
    case venc_cmd_codec_value:
      e->codec_word = *static_cast<const uint32_t*>(argument);
      if (h263_encoder* c = encoder_of(e)) c->peer_kind = int32_t(e->codec_word);
      return 0;
    default:
      return 1;
  }
}

int h263enc_alg_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* e = reinterpret_cast<const h263enc_instance*>(instance);
  // Returns the records with their bases and sizes so that the host can free them. The instance
  // itself lies in record 0, so the copy must be finished before that is freed. The heap pictures
  // are not touched here; command 16 must have released them.
  std::copy(e->records, e->records + h263enc_record_count, records);
  return h263enc_record_count;
}

int h263dec_alg_num_alloc() { return h263dec_record_count; }

int h263dec_alg_alloc(const void* params, const ALG_Fxns**, alg_mem_rec* records) {
  const h263dec_params p =
      params ? *static_cast<const h263dec_params*>(params) : kDecoderDefault;
  const int32_t padded_w = p.width + 32, padded_h = p.height + 32;
  const int32_t e = entries_of(p.width, p.height);
  // Decides the space of records 4 and 5 together.
  const bool small = padded_w * padded_h < kSmallDecoderArea;
  size_t mpb_size = 0, mpb_external = 0;
  mpb_memreq(padded_w, padded_h, std::max(p.reference_slots, 1), &mpb_size, &mpb_external);
  int32_t frame_header = 0, frame_data = 0;
  fbuf_memreq(kDecoderFrameWidth, kDecoderFrameLines, kDecoderFrameLines, &frame_header,
              &frame_data, 0);
  // The core's areas: where a record must hold more than the sizes above give (its tables,
  // sizes that are not multiples of 16), it is larger.
  const h263_dec_memory_sizes core = h263_decoder_memory_needed(&p);
  // Record 3 has to hold both areas as decoder_memory places them, so the sum is what must fit,
  // including the rounding of the header.
  const size_t header_and_buffer = ((core.frame_header + 15) & ~size_t{15}) + core.buffer;
  const alg_mem_rec table[h263dec_record_count] = {
      {uint32_t(sizeof(h263dec_instance)), 8, kIn, kKeep, nullptr},
      {at_least(size_t(frame_data), core.frame_data), 8, kIn, kScratch, nullptr},
      {uint32_t(mpb_external), 8, kEx, kKeep, nullptr},
      {at_least(mpb_size + size_t(frame_header), header_and_buffer), 8, kIn, kKeep, nullptr},
      {at_least(kDecoderTables, core.tables), 8, small ? kIn : kEx, kKeep, nullptr},
      {at_least(size_t(6 * e * ((p.option_word & kExtraMaps) ? 2 : 1)), core.maps), 8,
       small ? kIn : kEx, kScratch, nullptr},
      {at_least(kDecoderScratch, core.jobs), 8, kIn, kScratch, nullptr},
  };
  std::copy(table, table + h263dec_record_count, records);
  return h263dec_record_count;
}

int h263dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                     const void* params) {
  const ALG_Fxns* fxns = instance->fxns;
  auto* inst = new (instance) h263dec_instance();
  inst->alg.fxns = fxns;
  // Both tables carry one id, so the first default is always the one chosen.
  inst->params = params ? *static_cast<const h263dec_params*>(params) : kDecoderDefault;
  inst->params.size = sizeof(h263dec_params);
  // Must come before decoder_of, which takes the bases from these records and the sizes from
  // inst->params.
  std::copy(records, records + h263dec_record_count, inst->records);
  (void)decoder_of(inst);
  return h263dec_record_count;
}

int32_t h263dec_alg_control(alg_instance* instance, int32_t command, void* argument) {
  auto* inst = reinterpret_cast<h263dec_instance*>(instance);
  // Here 0 is success and 1 means failure or an unknown command, while decode returns the core's
  // own result.
  switch (command) {
    case vdec_cmd_maps:
      return decoder_maps(inst, static_cast<h263_mb_maps*>(argument));
    case vdec_cmd_reset:
      return decoder_reset(inst, false);
    case vdec_cmd_before_delete:
      return decoder_reset(inst, true);
    case vdec_cmd_prepare:
      return 0;
    case vdec_cmd_option:
      inst->option_byte = *static_cast<const uint8_t*>(argument);
      return 0;
    case vdec_cmd_decode:
      return decoder_decode(inst);
    case vdec_cmd_input: {
      const auto* in = static_cast<const vdec_input*>(argument);
      h263_decoder* d = decoder_of(inst);
      if (!d) return 1;
      // Gives the core the bitstream for the decode command that follows, which takes no argument
      // of its own.
      h263_decoder_start(d, in->data, in->length);
      return 0;
    }
    case vdec_cmd_output:
      return decoder_output(inst, static_cast<vdec_output_info*>(argument));
    case vdec_cmd_codec_value:
      inst->codec_word = *static_cast<const uint32_t*>(argument);
      return 0;
    default:
      return 1;
  }
}

int h263dec_alg_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* inst = reinterpret_cast<const h263dec_instance*>(instance);
  std::copy(inst->records, inst->records + h263dec_record_count, records);
  return h263dec_record_count;
}

// The first field is the same address in all four entries, so the copies count as one
// implementation. They also share their functions; an entry's position, found by
// encoder_table_index, is what selects its default words.
const ALG_Fxns h263enc_tables[h263enc_table_copies] = {
    {&h263enc_tables[0], nullptr, h263enc_alg_alloc, h263enc_alg_control, nullptr,
     h263enc_alg_free, h263enc_alg_init, nullptr, h263enc_alg_num_alloc},
    {&h263enc_tables[0], nullptr, h263enc_alg_alloc, h263enc_alg_control, nullptr,
     h263enc_alg_free, h263enc_alg_init, nullptr, h263enc_alg_num_alloc},
    {&h263enc_tables[0], nullptr, h263enc_alg_alloc, h263enc_alg_control, nullptr,
     h263enc_alg_free, h263enc_alg_init, nullptr, h263enc_alg_num_alloc},
    {&h263enc_tables[0], nullptr, h263enc_alg_alloc, h263enc_alg_control, nullptr,
     h263enc_alg_free, h263enc_alg_init, nullptr, h263enc_alg_num_alloc},
};
// A reference rather than a copy, so its address equals that of entry 0 and encoder_table_index
// finds it.
const ALG_Fxns& h263enc_alg = h263enc_tables[0];

const ALG_Fxns h263dec_tables[2] = {
    {&h263dec_tables[0], nullptr, h263dec_alg_alloc, h263dec_alg_control, nullptr,
     h263dec_alg_free, h263dec_alg_init, nullptr, h263dec_alg_num_alloc},
    {&h263dec_tables[0], nullptr, h263dec_alg_alloc, h263dec_alg_control, nullptr,
     h263dec_alg_free, h263dec_alg_init, nullptr, h263dec_alg_num_alloc},
};
const ALG_Fxns& h263dec_alg = h263dec_tables[0];
