// The video decoder object: creation with its codec and receiver, destruction, the ports,
// the messages and delay settings, and the packet intake.
#include "media/engine/vs_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "media/base/console.h"
#include "media/base/custom_format.h"
#include "media/base/os.h"
#include "media/engine/vs_decoder_internal.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_run.h"
#include "media/engine/vstream_seams.h"
#include "video/vutil/enhance.h"

namespace {

// Flipped by the "dbgpacket" console command and read through vs_decoder_debug_enabled; one flag
// shared by all decoders.
uint8_t packet_debug = 0;

// One row per codec bit, in the order the bits are tested.
struct codec_row {
  uint32_t flag;
  const ALG_Fxns* (*product_table)();
  // Picks which parameter record create_algorithm passes on; the two H.263 fields below are not
  // read when it is true.
  bool h264;
  int32_t reference_slots;  // H.263
  uint32_t option_word;     // H.263
  int32_t receiver_kind;    // video_payload_kind
};

// Binds the copy number so that the call fits the parameterless product_table pointer in
// codec_row.
const ALG_Fxns* h263_copy_0() {
  return vs_seam_h263dec_alg(0);
}
const ALG_Fxns* h263_copy_1() {
  return vs_seam_h263dec_alg(1);
}

// Order decides when several codec bits are set: vs_decoder_create takes the first row that
// matches, so H.263 wins over H.264.
const codec_row codec_rows[] = {
    {vs_decoder_h263, h263_copy_0, false, 1, 0, 2},
    {vs_decoder_h263_b, h263_copy_1, false, 2, 16384, 4},
    {vs_decoder_h264, vs_seam_h264dec_alg, true, 0, 0, 512},
};
constexpr int codec_row_count = sizeof(codec_rows) / sizeof(codec_rows[0]);

// Runs parallel to codec_rows; a null entry means the row's product table. It is consulted during
// creation, so a change does not touch decoders that already exist.
const ALG_Fxns* test_tables[codec_row_count] = {};
const vpacket_rx_ops* test_receiver = nullptr;
const vs_decoder_enhance_ops* test_enhance = nullptr;

int32_t product_set_threshold(int32_t index) {
  return enh_set_threshold(index);
}
const vs_decoder_enhance_ops product_enhance = {product_set_threshold, enh_postprocess_apply,
                                                enh_upscale_dispatch};

constexpr int32_t kH264MinWidth = 352;
constexpr int32_t kH264MinHeight = 288;
constexpr int32_t kH264Kept[3] = {81920, 1, 0};
constexpr int32_t kPrefixBytes = 4;

// exchange returns the previous value, so exactly one caller sees false and registers, even if two
// threads arrive together.
void register_console_command_once() {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  console_register_command("dbgpacket", &packet_debug, console_toggle_variable,
                           "toggle packet rx debug");
}

// Reads bytes 4*index to 4*index+3 in host byte order. memcpy is used because the payload need not
// be aligned; the caller must have checked that the length covers the word.
uint32_t payload_word(const void* payload, int index) {
  uint32_t word = 0;
  std::memcpy(&word, static_cast<const uint8_t*>(payload) + 4 * index, sizeof(word));
  return word;
}

bool connected(const vs_decoder* d) {
  return d->frame_out.fan_out > 0 || d->packet_in.connected;
}

// Fills both parameter records and passes the one the codec row selects. Without a table d->alg
// stays 0, which vs_decoder_create turns into a broken decoder.
void create_algorithm(vs_decoder* d, const codec_row& codec, const ALG_Fxns* table) {
  h263dec_params h263{};
  h263.width = d->width;
  h263.height = d->height;
  h263.reference_slots = codec.reference_slots;
  h263.option_word = codec.option_word;
  h264dec_params h264{};
  // H.264 is created for at least 352x288, so a 176x144 decoder still gets a 352x288 algorithm;
  // H.263 gets the decoder's own size.
  h264.width = std::max(d->width, kH264MinWidth);
  h264.height = std::max(d->height, kH264MinHeight);
  std::copy_n(kH264Kept, 3, h264.kept);
  const void* params = codec.h264 ? static_cast<const void*>(&h264) : &h263;
  d->alg = 0;
  if (!table) return;
  // The algorithm's memory is added to the object's count before ALG_create, so it is counted even
  // when creation fails.
  d->header.memory += static_cast<int32_t>(alg_memtab_total_size(table, params));
  d->alg = ALG_create(table, 0, params);
}

// Every early return leaves d->receiver null, which is how vs_decoder_create learns of the
// failure. The receiver lives inside receiver_memory, so that block must outlast it.
void create_receiver(vs_decoder* d, int32_t kind) {
  d->receiver_memory = nullptr;
  d->receiver = nullptr;
  if (!d->receiver_ops) return;
  uint32_t size = 0;
  d->receiver_ops->memreq(&size);
  // The allocator may take a pool lock, which the run holds while it takes packet_rx_mutex:
  // allocate first, then create the receiver under packet_rx_mutex alone.
  d->receiver_memory = vs_instrumented_malloc(&d->header, size);
  if (!d->receiver_memory) return;
  vs_packet_rx_guard rx_guard;
  d->receiver = d->receiver_ops->create(d->receiver_memory, kind);
}

// Crop rectangle: left, top, right, bottom.
void set_crop_full(int32_t* crop) {
  // The far edges are a fixed full-scale value, not the width and height in pixels, so the full
  // rectangle does not depend on the picture size.
  crop[0] = 0;
  crop[1] = 0;
  crop[2] = vs_decoder_full;
  crop[3] = vs_decoder_full;
}

}  // namespace

bool vs_decoder_debug_enabled() {
  return packet_debug != 0;
}
void vs_decoder_set_debug_for_tests(bool on) {
  packet_debug = on ? 1 : 0;
}
void vs_decoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table) {
  // Compares for equality rather than testing bits, so a combination of codec flags sets nothing.
  // A null table brings the product table back.
  for (int i = 0; i < codec_row_count; ++i)
    if (codec_rows[i].flag == flag) test_tables[i] = table;
}
void vs_decoder_set_receiver_for_tests(const vpacket_rx_ops* ops) {
  test_receiver = ops;
}
void vs_decoder_set_enhance_for_tests(const vs_decoder_enhance_ops* ops) {
  test_enhance = ops;
}

// Brackets the command with activate and deactivate, and returns -1 when there is no algorithm.
// The callers in this file hold vsm.
int32_t vs_decoder_control(vs_decoder* d, int32_t command, void* record) {
  if (!d->alg) return -1;
  ALG_activate(d->alg);
  int32_t result = ALG_control(d->alg, command, record);
  ALG_deactivate(d->alg);
  return result;
}

// The object's id carries the non-real-time bit, which selects the clock, so packet times follow
// the same clock as the object they belong to.
uint32_t vs_decoder_time_90k(const vs_decoder* d) {
  return (static_cast<uint32_t>(d->header.id) & vs_object_non_real_time) ? vs_nrt_clock_90k()
                                                                         : vs_system_time_90k();
}

void vs_decoder_clear_report(vs_decoder* d) {
  vs_decoder_report& r = d->report;
  r.runs = 0;
  r.errors = 0;
  r.decoded = 0;
  r.bytes = 0;
  r.dropped = 0;
  r.packets = 0;
  r.mean_offset = 0;
  r.jitter = 0;
  r.width = 0;
  r.height = 0;
  r.flags = 0;
  r.delay = 0;
  // The aspect gets its own "none" value, since 0 is not used for that here. Report fields not
  // listed above keep their values; creation zeroes the whole report first.
  r.aspect = vs_decoder_no_aspect;
  d->format_changed = 0;
}

// Shared by creation and the reset message. Pause, hold, delay settings and the enhancement switch
// are not touched, so they survive a reset.
void vs_decoder_reset_fields(vs_decoder* d) {
  d->quality = -5;
  d->bit_rate = 512000;
  d->macroblock_rate = 11800;
  d->repair_need = 10;
  d->back_off = 30;
  d->hold_off = 0;
  d->requests = 0;
  d->intra_pictures = 0;
  d->picture_valid = 0;
  d->first_report_sent = 0;
  d->skip_option = 0;
  set_crop_full(d->crop);
  set_crop_full(d->crop_target);
}

void vs_decoder_free_enhanced(vs_decoder* d) {
  if (!d->enhanced) return;
  vs_free(d->enhanced);
  d->enhanced = nullptr;
}

// Lock order: vsm, then the pools (the algorithm, the allocator) and packet_rx_mutex one
// after the other, never nested, so that no path nests packet_rx_mutex outside a pool lock
// against the run's pools -> packet_rx_mutex.
vs_decoder* vs_decoder_create(int32_t id, int32_t width, int32_t height, uint32_t flags) {
  vs_lock_guard guard;
  auto* d = static_cast<vs_decoder*>(vs_crit_malloc(sizeof(vs_decoder)));
  if (!d) return nullptr;
  d->header.id = id;
  d->header.run = vs_decoder_run;
  // Rounds up to whole 16-pixel macroblocks: 360 becomes (360 + 15) & ~15 = 368, while 176 stays
  // 176.
  d->width = (width + 15) & ~15;
  d->height = (height + 15) & ~15;
  d->flags = flags;
  int index = -1;
  for (int i = 0; i < codec_row_count && index < 0; ++i)
    if (flags & codec_rows[i].flag) index = i;
  if (index < 0) {
    vs_crit_free(d);
    // The code below relies on os_exitf not returning, because index is still -1 here.
    os_exitf("Bad flags %x in vs_decoder_create\n", flags);
  }
  const codec_row& codec = codec_rows[index];
  create_algorithm(d, codec, test_tables[index] ? test_tables[index] : codec.product_table());
  d->receiver_ops = test_receiver ? test_receiver : vpacket_rx_get_ops();
  d->enhance_ops = test_enhance ? test_enhance : &product_enhance;
  create_receiver(d, codec.receiver_kind);
  // A decoder without an algorithm or receiver is still returned, so a non-null result does not
  // mean it can decode. Messages, options and packets are then ignored, and destroy copes with the
  // null parts.
  d->header.broken = d->alg == 0 || d->receiver == nullptr;

  // The decoder itself is stored as the port's owner and comes back as the void* argument of
  // vs_decoder_packet_rx.
  d->packet_in = {d, 0, vs_decoder_packet_rx, nullptr};
  d->frame_out = {vs_frame_output_disconnected_marker, d, vs_decoder_get_frame, nullptr, 0, 0};
  d->report = {};
  vs_decoder_clear_report(d);
  d->intake_bytes = 0;
  d->intake_packets = 0;
  d->picture = {};
  d->no_frame_runs = 0;
  d->output_ready = 0;
  d->paused = 0;
  d->hold_count = 0;
  d->runs_since_intra = 0;
  d->delay_mode = vpacket_rx_delay_adaptive;
  d->delay_value = 0;
  d->quality_state = 1;
  d->snapshot_size = 0;
  d->snapshot_argument = 0;
  d->snapshot_target = 0;
  d->first_run_seen = 0;
  d->format_hash = 0;
  d->enhancement_on = 0;
  d->enhancement_active = 0;
  d->aspect_scale = vs_decoder_aspect_unit;
  d->enhancement_threshold = 0;
  d->enhanced = nullptr;
  d->output = {};
  vs_decoder_reset_fields(d);
  // Registered last, with the fields filled in; the failure exits above therefore have nothing to
  // deregister.
  vs_register(&d->header, vs_type_decoder);
  register_console_command_once();
  return d;
}

// Returns 1 when the decoder was freed, and 0 for null or while either port is connected; after a
// refusal the caller still owns it.
int vs_decoder_destroy(vs_decoder* d) {
  if (!d) return 0;
  vs_lock_guard guard;
  // Command 16 drops the decoder's reference pictures and the enhanced picture may still be
  // handed out, so a refused destroy must leave both alone.
  if (connected(d)) return 0;
  // Has to come while the algorithm still exists; ALG_delete follows further down.
  if (d->alg) (void)vs_decoder_control(d, vdec_cmd_before_delete, nullptr);
  vs_decoder_free_enhanced(d);
  vs_deregister(&d->header);
  if (d->receiver) {
    vs_packet_rx_guard rx_guard;
    // The flush comes before the receiver's memory is freed, and the guard's scope ends first, so
    // the allocator is not called with packet_rx_mutex held.
    d->receiver_ops->flush(d->receiver);
  }
  // Tests the memory, not the receiver: when the receiver's create failed, the block exists
  // without a receiver and must still be freed.
  if (d->receiver_memory) vs_instrumented_free(d->receiver_memory);
  if (d->alg) ALG_delete(d->alg);
  vs_crit_free(d);
  return 1;
}

// The port is a member of the decoder, so the pointer is valid no longer than the decoder itself.
vs_packet_port::input* vs_decoder_get_input(vs_decoder* d) {
  return &d->packet_in;
}
vs_frame_port::output* vs_decoder_get_output(vs_decoder* d) {
  return &d->frame_out;
}
vs_object* vs_decoder_object(vs_decoder* d) {
  return &d->header;
}

void vs_decoder_set_option(vs_decoder* d, uint8_t value) {
  if (d->header.broken) return;
  vs_lock_guard guard;
  (void)vs_decoder_control(d, vdec_cmd_option, &value);
}

// 40 selects the minimum mode with a value of 40, and 0 goes back to adaptive. The setting is just
// stored here. vs_decoder_message calls this with vsm already held, so the guard has to nest on
// one thread.
void vs_decoder_set_min_delay(vs_decoder* d, int32_t ms) {
  vs_lock_guard guard;
  if (!d->receiver) return;
  d->delay_mode = ms ? vpacket_rx_delay_minimum : vpacket_rx_delay_adaptive;
  d->delay_value = ms;
}

void vs_decoder_set_fixed_delay(vs_decoder* d, int on, int32_t value) {
  vs_lock_guard guard;
  // Shares its two fields with vs_decoder_set_min_delay, so the later call wins. Switching off
  // selects adaptive but still stores the value.
  d->delay_mode = on ? vpacket_rx_delay_fixed : vpacket_rx_delay_adaptive;
  d->delay_value = value;
}

namespace {

void reset(vs_decoder* d) {
  // The event is sent just when the state really changes, so repeated resets do not repeat it.
  if (d->quality_state != 1) {
    d->quality_state = 1;
    vs_report_error(d->header.id, vs_decoder_event_degraded, 0);
  }
  vs_decoder_reset_fields(d);
  (void)vs_decoder_control(d, vdec_cmd_reset, nullptr);
  // Taken after the control command, which may use the algorithm's pool; the lock order forbids
  // nesting that inside packet_rx_mutex.
  vs_packet_rx_guard rx_guard;
  if (d->receiver) d->receiver_ops->reset_state(d->receiver);
}

// A crop target outside the picture or empty would hand out a rectangle outside it.
void set_crop_target(vs_decoder* d, const void* payload) {
  // 64-bit sums keep x + width from overflowing 32 bits. For example x = -100 with width 300 gives
  // edges -100 and 200, and the clamp then moves the left edge to 0.
  int64_t x = static_cast<int32_t>(payload_word(payload, 0));
  int64_t y = static_cast<int32_t>(payload_word(payload, 1));
  int64_t target[4] = {x, y, x + static_cast<int32_t>(payload_word(payload, 2)),
                       y + static_cast<int32_t>(payload_word(payload, 3))};
  int32_t clamped[4];
  for (int i = 0; i < 4; ++i)
    clamped[i] = static_cast<int32_t>(std::clamp<int64_t>(target[i], 0, vs_decoder_full));
  // Also catches a negative size and a rectangle wholly outside, whose opposite edges clamp to the
  // same value. The previous target then stays.
  if (clamped[2] <= clamped[0] || clamped[3] <= clamped[1]) return;
  std::copy_n(clamped, 4, d->crop_target);
}

}  // namespace

// The payload is a row of 32-bit words and length is in bytes. Unknown codes and payloads of the
// wrong length are dropped silently.
void vs_decoder_message(vs_decoder* d, int32_t code, const void* payload, int32_t length) {
  if (d->header.broken) return;
  vs_lock_guard guard;
  const bool has = payload != nullptr;
  switch (code) {
    case vs_decoder_msg_option_on:
    case vs_decoder_msg_option_off: {
      uint8_t value = code == vs_decoder_msg_option_on ? 1 : 0;
      (void)vs_decoder_control(d, vdec_cmd_option, &value);
      break;
    }
    case vs_decoder_msg_reset:
      reset(d);
      break;
    case vs_decoder_msg_pause:
      d->paused = 1;
      break;
    case vs_decoder_msg_resume:
      d->paused = 0;
      break;
    case vs_decoder_msg_skip:
      if (has && length >= 4) d->skip_option = payload_word(payload, 0);
      break;
    case vs_decoder_msg_snapshot:
      if (!has || length < 16) break;
      // Packs word 1 into the upper half and the low 16 bits of word 2 into the lower: 640 and 480
      // give 0x028001E0.
      d->snapshot_size = (payload_word(payload, 1) << 16) | (payload_word(payload, 2) & 0xFFFF);
      d->snapshot_argument = payload_word(payload, 3);
      d->snapshot_target = payload_word(payload, 0);
      break;
    case vs_decoder_msg_crop:
      if (has && length >= 16) set_crop_target(d, payload);
      break;
    case vs_decoder_msg_receiver_noop:
      if (has && length >= 4) {
        vs_packet_rx_guard rx_guard;
        // receiver_ops cannot be null here: a decoder without a receiver is marked broken at
        // creation and has returned above.
        d->receiver_ops->noop();
      }
      break;
    case vs_decoder_msg_hold:
      // Set rather than incremented, so several hold messages before a run count as one.
      d->hold_count = 1;
      break;
    case vs_decoder_msg_min_delay:
      if (has && length >= 4)
        vs_decoder_set_min_delay(d, static_cast<int32_t>(payload_word(payload, 0)));
      break;
    case vs_decoder_msg_codec_value: {
      // Needs exactly four bytes, unlike the delay and skip messages, which accept longer
      // payloads.
      if (!has || length != 4) break;
      uint32_t value = payload_word(payload, 0);
      (void)vs_decoder_control(d, vdec_cmd_codec_value, &value);
      break;
    }
    case vs_decoder_msg_enhance:
      if (has && length == 4) d->enhancement_on = payload_word(payload, 0) != 0;
      break;
    default:
      break;
  }
}

void vs_decoder_packet_rx(void* owner, const uint8_t* packet, int32_t length, uint32_t, uint32_t) {
  auto* d = static_cast<vs_decoder*>(owner);
  // Read before the mutex is taken, so time spent waiting for the receiver does not shift the
  // packet's arrival time.
  const uint32_t time = vs_decoder_time_90k(d);
  if (vs_decoder_broken(d) || !packet || length < 0) return;
  if (d->flags & vs_decoder_prefix) {
    // Too short to hold the prefix, or a prefix not of ours: not a packet, not counted.
    if (length < kPrefixBytes) return;
    // The prefix is big-endian: bytes 80 00 00 01 in hex give 0x80000001. One shared bit with
    // vs_decoder_prefix_base is enough to accept it.
    uint32_t prefix = (uint32_t{packet[0]} << 24) | (uint32_t{packet[1]} << 16) |
                      (uint32_t{packet[2]} << 8) | packet[3];
    if (!(prefix & vs_decoder_prefix_base)) return;
    packet += kPrefixBytes;
    length -= kPrefixBytes;
  }
  // This path does not take vsm, so the counters are updated atomically. Prefix bytes are left
  // out, but packets refused below for their length are counted. A packet of just the prefix
  // counts as one packet of 0 bytes.
  std::atomic_ref<uint32_t>(d->intake_bytes).fetch_add(static_cast<uint32_t>(length));
  std::atomic_ref<uint32_t>(d->intake_packets).fetch_add(1);
  if (length > vpacket_rx_packet_bytes_max) {
    char text[96];
    custom_snprintf(text, sizeof(text), "decoder packet rx bad length %d buf=%x", length,
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(packet)));
    vs_log_error_throttled(text);
    return;
  }
  // Guards the receiver against the run, which uses it under the same mutex.
  vs_packet_rx_guard rx_guard;
  if (d->receiver)
    d->receiver_ops->add_packet(d->receiver, packet, length, static_cast<int32_t>(time), 0);
}

// Takes no lock, and reads just the two intake counters atomically. The enhanced picture is given
// as a pointer, not a copy, so it dangles once the decoder frees that picture.
vs_decoder_state vs_decoder_state_for_tests(vs_decoder* d) {
  vs_decoder_state s{};
  s.quality = d->quality;
  s.quality_state = d->quality_state;
  s.repair_need = d->repair_need;
  s.hold_off = d->hold_off;
  s.back_off = d->back_off;
  s.requests = d->requests;
  s.intra_pictures = d->intra_pictures;
  s.bit_rate = d->bit_rate;
  s.macroblock_rate = d->macroblock_rate;
  std::copy_n(d->crop, 4, s.crop);
  std::copy_n(d->crop_target, 4, s.crop_target);
  s.picture_valid = d->picture_valid;
  s.output_ready = d->output_ready;
  s.bytes = std::atomic_ref<uint32_t>(d->intake_bytes).load();
  s.packets = std::atomic_ref<uint32_t>(d->intake_packets).load();
  s.aspect_scale = d->aspect_scale;
  s.enhanced = d->enhanced;
  return s;
}

// The values last until a reset message, which puts back 512000 and 11800.
void vs_decoder_set_rates_for_tests(vs_decoder* d, int32_t bit_rate, int32_t macroblock_rate) {
  d->bit_rate = bit_rate;
  d->macroblock_rate = macroblock_rate;
}
