// The video encoder object: creation with its codec, destruction, the ports, the rate, annex
// and key-picture settings and the misc messages.
#include "media/engine/vs_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/base/console.h"
#include "media/base/media_clock.h"
#include "media/base/os.h"
#include "media/engine/vs_encoder_internal.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_request.h"
#include "media/engine/vstream_run.h"
#include "media/engine/vstream_seams.h"
#include "video/codec/rate_control.h"

namespace {

// Builds, configures and tears down encoder objects, each wrapped round one algorithm instance.
// Creation picks a codec row from the flags, creates the instance, fills the fields, sends the
// starting rate and annexes and registers the object last. Later settings take one of two paths:
// some go at once to the algorithm through vs_encoder_control, others are left in fields such as
// the request flags, the suspend state and the packet size for the encoder's run to act on. An
// object without an instance is marked broken, and the public rate, annex and message calls then
// return early. This switch is shared by all encoders.
uint8_t encoder_debug = 0;

// One row per codec bit, in the order the bits are tested.
struct codec_row {
  uint32_t flag;
  const ALG_Fxns* (*product_table)();
  bool h264;
  h263_create_words h263_words;  // the words after the size; width and height are set later
};

// The seam function takes a copy number while product_table takes no argument, so each H.263 row
// gets a small wrapper that fixes its number.
const ALG_Fxns* h263_copy_0() {
  return vs_seam_h263enc_alg(0);
}
const ALG_Fxns* h263_copy_1() {
  return vs_seam_h263enc_alg(1);
}
const ALG_Fxns* h263_copy_2() {
  return vs_seam_h263enc_alg(2);
}

// A row's position matters twice: codec_for takes the first row whose bit is set, so flags 0x300
// choose the 0x200 row over 0x100, and test_tables uses the same index.
const codec_row codec_rows[] = {
    {vs_encoder_h263,
     h263_copy_0,
     false,
     {sizeof(h263_create_words), 0, 0, 1, 0, 0, 132, 147456, 0}},
    {vs_encoder_h263_b,
     h263_copy_1,
     false,
     {sizeof(h263_create_words), 0, 0, 2, 1, 1, 132, 147456, 1}},
    {vs_encoder_h263_c,
     h263_copy_2,
     false,
     {sizeof(h263_create_words), 0, 0, 1, 0, 0, 132, 147456, 1}},
    {vs_encoder_h264, vs_seam_h264enc_alg, true, {}},
};
constexpr int codec_row_count = sizeof(codec_rows) / sizeof(codec_rows[0]);

// Runs parallel to codec_rows; a null entry means the product's table is used.
const ALG_Fxns* test_tables[codec_row_count] = {};

// Sets *index only on a match; without one it returns null and leaves *index as it was.
const codec_row* codec_for(uint32_t flags, int* index) {
  for (int i = 0; i < codec_row_count; ++i) {
    if (flags & codec_rows[i].flag) {
      *index = i;
      return &codec_rows[i];
    }
  }
  return nullptr;
}

void register_console_command() {
  console_register_command("dbgenc", &encoder_debug, console_toggle_variable,
                           "toggle encoder debug");
}

// What the algorithm's create record and the rate setting start from.
constexpr int32_t kStartRate = 384000;
constexpr int32_t kStartQualityCeiling = 12;
// One tick in the units of the picture-interval bounds: an interval of 2 ticks is written as 256.
constexpr int32_t kIntervalUnit = 128;
constexpr int32_t kStartMaxPacket = 1400;
constexpr int32_t kStartRefreshInterval = 120;
constexpr uint32_t kStartPrefixBase = 0x10000;
constexpr uint32_t kNoFrameNumber = 0xBEEFBEEF;
constexpr int32_t kMinPacket = 300;
constexpr int32_t kMaxPacket = 1780;

// Needs width and height already set, since the bucket cap and input size come from them. It
// clears the whole pacing record and sets the request class, so it must run before the starting
// rate is applied, or that rate would be lost.
void init_fields(vs_encoder* e, uint32_t flags) {
  e->packet_out[0] = {e, 0, nullptr, vs_encoder_fast_update};
  e->packet_out[1] = {e, 0, nullptr, vs_encoder_fast_update};
  e->frame_in = {vs_frame_input_disconnected_marker, e, 0, nullptr};
  e->recon_out = {vs_frame_output_disconnected_marker, e, vs_encoder_get_recon, nullptr, 0, 0};
  e->flags = flags;
  e->annexes = 0;
  // A key picture is pending from the start, so the first picture coded does not depend on an
  // earlier one.
  e->requests = vs_encoder_request_key;
  e->last_frame_number = kNoFrameNumber;
  e->frames_since_key = 0;
  e->report = {};
  e->max_packet_bytes = kStartMaxPacket;
  e->recon_valid = 0;
  e->recon = {};
  e->periodic_options = 0;
  e->refresh_interval = kStartRefreshInterval;
  e->refresh_is_key = 1;
  e->last_refresh_ms = vs_time_ms();
  e->prefix_base = kStartPrefixBase;
  e->prefix_word = 0;
  e->split_encode = 0;
  e->snapshot_request = 0;
  e->recon_surface = {};
  e->pacing = {};
  // Widened to 64 bits before multiplying; 352 by 288 gives a cap of 101376 bits.
  e->pacing.bucket_cap = int64_t{e->width} * e->height;
  e->pacing.last_send_ms = vs_tick_count() * 33;
  e->request_class = 1;
  e->input_size = vs_frame_size(e->width, e->height);
  e->sink = {};
}

// The reconstruction output is tested by its consumer count, the other ports by their connected
// mark. One link is enough to make vs_encoder_destroy refuse.
bool connected(const vs_encoder* e) {
  return e->frame_in.connected || e->recon_out.fan_out > 0 || e->packet_out[0].connected ||
         e->packet_out[1].connected;
}

// Copies the bytes because a payload need not be aligned. The index counts 4-byte words and
// nothing is checked here: index 3 reads bytes 12 to 15, so the caller must have tested for at
// least 16.
uint32_t payload_word(const void* payload, int index) {
  uint32_t word = 0;
  std::memcpy(&word, static_cast<const uint8_t*>(payload) + 4 * index, sizeof(word));
  return word;
}

}  // namespace

bool vs_encoder_debug_enabled() {
  return encoder_debug != 0;
}

void vs_encoder_set_debug_for_tests(bool on) {
  encoder_debug = on ? 1 : 0;
}

// The flag is compared for equality, so a word with several bits matches no row. The table is read
// at creation; encoders that already exist keep their instance.
void vs_encoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table) {
  for (int i = 0; i < codec_row_count; ++i)
    if (codec_rows[i].flag == flag) test_tables[i] = table;
}

// Brackets each command with activate and deactivate, as the algorithm interface expects. Without
// an instance it returns -1, which lets creation send the starting rate even to a broken object.
int32_t vs_encoder_control(vs_encoder* e, int32_t command, void* record) {
  if (!e->alg) return -1;
  ALG_activate(e->alg);
  int32_t result = ALG_control(e->alg, command, record);
  ALG_deactivate(e->alg);
  return result;
}

vs_encoder* vs_encoder_create(int32_t id, int32_t width, int32_t height, uint32_t flags) {
  vs_encoder_debug_line(id, "vs_encoder create id=%x size=%dx%d flags=%x", id, width, height,
                        flags);
  auto* e = static_cast<vs_encoder*>(vs_crit_malloc(sizeof(vs_encoder)));
  if (!e) return nullptr;
  // Held to the end of creation, while the rate and annex functions called below take it again, so
  // the lock has to be re-entrant.
  vs_lock_guard guard;
  register_console_command();
  e->header.id = id;
  e->header.run = vs_encoder_run;
  // Rounds up to whole 16-pixel macroblocks: 180 becomes 192, while 176 stays as it is. Everything
  // below uses the rounded size.
  e->width = (width + 15) & ~15;
  e->height = (height + 15) & ~15;

  int index = 0;
  const codec_row* codec = codec_for(flags, &index);
  if (!codec) {
    vs_crit_free(e);
    os_exitf("Bad video codec flags %x\n", flags);
  }
  const ALG_Fxns* table = test_tables[index] ? test_tables[index] : codec->product_table();
  video_enc_params h264_params{sizeof(video_enc_params), e->width, e->height, 30, 0};
  // A copy, because the row is shared by all encoders and the size differs for each.
  h263_create_words h263_params = codec->h263_words;
  h263_params.width = e->width;
  h263_params.height = e->height;
  const void* params = codec->h264 ? static_cast<const void*>(&h264_params) : &h263_params;
  e->alg = 0;
  if (table) {
    e->header.memory += static_cast<int32_t>(alg_memtab_total_size(table, params));
    e->alg = ALG_create(table, 0, params);
  }
  // Must be set before the annex call below, which tests it, and before registration, after which
  // the run loop can see the object.
  e->header.broken = e->alg == 0;
  e->is_h264 = codec->h264;
  e->suspended = 0;
  e->resume_pending = 0;
  init_fields(e, flags);
  // Calls the body, not the public setter, so the pacing fields are filled even when the object is
  // broken.
  vs_encoder_set_rate_body(e, kStartRate, 1, kStartQualityCeiling, kIntervalUnit, kIntervalUnit);
  vs_encoder_set_annexes(e, 0);
  vs_register(&e->header, vs_type_encoder);
  return e;
}

int vs_encoder_destroy(vs_encoder* e) {
  if (!e) return 0;
  vs_encoder_debug_line(e->header.id, "vs_encoder destroy id=%x", e->header.id);
  vs_lock_guard guard;
  // Command 16 resets the codec (its references and rate control), so it goes only to an
  // instance that is about to be deleted: a refused destroy leaves the encoder as it was.
  if (connected(e)) return 0;
  // Taken off the run loop's list before the instance is deleted, so no run can use a deleted
  // algorithm.
  vs_deregister(&e->header);
  if (e->alg) {
    (void)vs_encoder_control(e, venc_cmd_before_delete, nullptr);
    ALG_delete(e->alg);
  }
  vs_crit_free(e);
  return 1;
}

vs_frame_port::input* vs_encoder_get_input(vs_encoder* e) {
  return &e->frame_in;
}
vs_packet_port::output* vs_encoder_get_output(vs_encoder* e) {
  return &e->packet_out[0];
}
vs_packet_port::output* vs_encoder_get_packet_output(vs_encoder* e, int n) {
  return &e->packet_out[n == 0 ? 0 : 1];
}
vs_frame_port::output* vs_encoder_get_recon_output(vs_encoder* e) {
  return &e->recon_out;
}
vs_object* vs_encoder_object(vs_encoder* e) {
  return &e->header;
}

// The rate is passed as bits per tick at 30 ticks a second: 384000 becomes 12800. Both bounds are
// narrowed to 16 bits, so they must not exceed 65535; an interval of 511 ticks (65408) is the
// largest whole one that fits.
rc_params vs_encoder_rate_params(int32_t rate, int32_t mpi, int32_t qmax, int32_t lower,
                                 int32_t upper) {
  return rc_params{1, rate / 30, mpi, 12, 6, 1, qmax, 0, static_cast<uint16_t>(lower),
                   static_cast<uint16_t>(upper)};
}

// Starts a fresh pacing window with an empty bucket. The current rate returns to the base rate, so
// an increase or cut made by the adaptation is dropped; the bucket cap and last send time are
// kept.
void vs_encoder_set_rate_body(vs_encoder* e, int32_t rate, int32_t mpi, int32_t qmax, int32_t lower,
                              int32_t upper) {
  vs_lock_guard guard;
  vs_encoder_pacing& p = e->pacing;
  p.frames = 0;
  p.history = 0;
  p.key_requests = 0;
  p.bucket = 0;
  p.bits_sent = 0;
  p.rate = rate;
  p.base_rate = rate;
  // Whole ticks between pictures, at least 1: an upper bound of 256 gives 2, and 100 divides to 0
  // and is raised to 1.
  e->request_class = std::max(1, upper / kIntervalUnit);
  rc_params params = vs_encoder_rate_params(rate, mpi, qmax, lower, upper);
  (void)vs_encoder_control(e, venc_cmd_rate, &params);
}

// When the line is cut to fit, the result is still the length of the full line, so a value of
// `size` or more tells the caller it was cut.
int32_t vs_encoder_trace_line(char* out, size_t size, int32_t id, uint32_t time_ms,
                              const vs_encoder_report* report) {
  return std::snprintf(out, size, "vs encoder rprt 0x%08X: %u %u %u(%u)\n",
                       static_cast<uint32_t>(id), uint32_t{report->runs}, time_ms,
                       report->bytes_delivered, uint32_t{report->packets_delivered});
}

void vs_encoder_set_rate(vs_encoder* e, int32_t rate, int32_t mpi, int32_t qmax) {
  vs_encoder_set_rate_full(e, rate, mpi, qmax, mpi * kIntervalUnit, mpi * kIntervalUnit);
}

void vs_encoder_set_rate_ex(vs_encoder* e, int32_t rate, int32_t mpi, int32_t qmax, int32_t lower) {
  vs_encoder_set_rate_full(e, rate, mpi, qmax, lower, mpi * kIntervalUnit);
}

void vs_encoder_set_rate_full(vs_encoder* e, int32_t rate, int32_t mpi, int32_t qmax, int32_t lower,
                              int32_t upper) {
  if (e->header.broken) return;
  vs_encoder_set_rate_body(e, rate, mpi, qmax, lower, upper);
}

void vs_encoder_set_annexes(vs_encoder* e, uint32_t value) {
  if (e->header.broken) return;
  vs_lock_guard guard;
  e->annexes = value;
  venc_options options{0, value, 0xFFFFFFFFu, 1, 0, 0, nullptr, 0};
  (void)vs_encoder_control(e, venc_cmd_options, &options);
}

// Requests share one flag bit, so several before the next picture give one key picture, yet each
// adds to the count that the pacing reads.
void vs_encoder_insert_keyframe(vs_encoder* e) {
  vs_lock_guard guard;
  vs_encoder_debug_line(e->header.id, "vs_encoder_insert_keyframe");
  ++e->pacing.key_requests;
  if (e->frames_since_key > 2) e->requests |= vs_encoder_request_key;
}

// The owner is the encoder pointer that init_fields stored in both packet outputs. Unlike
// vs_encoder_insert_keyframe it does not look at how recent the last key picture was.
void vs_encoder_fast_update(void* owner, uint32_t) {
  auto* e = static_cast<vs_encoder*>(owner);
  vs_lock_guard guard;
  vs_encoder_debug_line(e->header.id, "Encoder has received fast update request");
  e->requests |= vs_encoder_request_key;
  ++e->pacing.key_requests;
}

// Payloads of the wrong length, or missing where one is needed, are dropped silently, as are
// unknown codes. The lock is held throughout, also while a command runs in the algorithm.
void vs_encoder_message(vs_encoder* e, int32_t code, const void* payload, int32_t length) {
  if (e->header.broken) return;
  vs_lock_guard guard;
  if (e->header.valid != vs_object_valid)
    os_exitf("Encoder misc message object invalid (%x)\n", e->header.valid);
  const int32_t id = e->header.id;
  const bool has = payload != nullptr;
  switch (code) {
    case vs_encoder_msg_keyframe:
      vs_encoder_debug_line(id, "Encoder insert keyframe");
      vs_encoder_insert_keyframe(e);
      break;
    case vs_encoder_msg_suspend:
      vs_encoder_debug_line(id, "Encoder %x SUSPEND", id);
      e->suspended = 1;
      // Cancels a resume that no run has acted on yet, so that it cannot undo this later suspend.
      e->resume_pending = 0;
      break;
    case vs_encoder_msg_resume:
      vs_encoder_debug_line(id, "Encoder %x RESUME", id);
      // `suspended` is left set here; the run ends the suspension when it finds this mark.
      e->resume_pending = 1;
      break;
    case vs_encoder_msg_reset:
      vs_encoder_debug_line(id, "Encoder %x RESET", id);
      (void)vs_encoder_control(e, venc_cmd_reset, nullptr);
      break;
    case vs_encoder_msg_packet_size:
      if (!has || length != 4) break;
      // The word is read as signed and then limited: 100 becomes 300, 2000 becomes 1780, and
      // 0xFFFFFFFF, being -1, becomes 300.
      e->max_packet_bytes =
          std::clamp(static_cast<int32_t>(payload_word(payload, 0)), kMinPacket, kMaxPacket);
      break;
    case vs_encoder_msg_rtp_params: {
      if (!has || length != static_cast<int32_t>(sizeof(venc_rtp_params))) break;
      venc_rtp_params params;
      std::memcpy(&params, payload, sizeof(params));
      (void)vs_encoder_control(e, venc_cmd_rtp, &params);
      break;
    }
    case vs_encoder_msg_tunables: {
      if (!has || length != 4 * rc_tunables_replace_count) break;
      // The payload words follow this order. The tunables lie outside the encoder object, so one
      // message changes them for all encoders that read them. The list must have as many entries
      // as rc_tunables_replace_count, or the loop would store through a null pointer.
      std::atomic<int32_t>* values[rc_tunables_replace_count] = {
          &rc_tuning.intra_budget_base, &rc_tuning.size_cap_factor, &rc_tuning.buffer_depth_frames,
          &rc_tuning.credit_cap_frames, &rc_tuning.forced_update_factor};
      for (int i = 0; i < rc_tunables_replace_count; ++i) {
        auto value = static_cast<int32_t>(payload_word(payload, i));
        if (value != 0) values[i]->store(value);
      }
      break;
    }
    case vs_encoder_msg_refresh: {
      if (!has || length < 4) break;
      venc_refresh refresh{static_cast<int32_t>(payload_word(payload, 0)), {10, 0}};
      (void)vs_encoder_control(e, venc_cmd_refresh, &refresh);
      break;
    }
    case vs_encoder_msg_final_report:
      e->suspended = 1;
      e->resume_pending = 0;
      vs_encoder_debug_line(id, "Encoder %x Final report\n", id);
      // The marker has to be in place before the report is sent, as it is what tells the receiver
      // that this report is the last.
      e->report.runs = vs_encoder_final_report_runs;
      vs_encoder_send_report(e);
      break;
    case vs_encoder_msg_periodic:
      if (!has || length < 4) break;
      e->periodic_options = payload_word(payload, 0);
      break;
    case vs_encoder_msg_refresh_timer: {
      // Asks for four words although three are read; a 12-byte payload is ignored.
      if (!has || length < 16) break;
      e->refresh_interval = static_cast<int32_t>(payload_word(payload, 0));
      e->refresh_is_key = static_cast<int32_t>(payload_word(payload, 1));
      e->prefix_base = payload_word(payload, 2);
      venc_refresh refresh{4, {0, 0}};
      (void)vs_encoder_control(e, venc_cmd_refresh, &refresh);
      break;
    }
    case vs_encoder_msg_snapshot:
      if (!has || length < 16) break;
      // Packs width into the high half and height into the low half: 640 by 360 gives 0x02800168.
      // Each must fit in 16 bits.
      e->snapshot_request = (payload_word(payload, 1) << 16) | (payload_word(payload, 2) & 0xFFFF);
      e->snapshot_argument = payload_word(payload, 3);
      e->snapshot_target = payload_word(payload, 0);
      break;
    case vs_encoder_msg_codec_value: {
      if (!has || length != 4) break;
      uint32_t value = payload_word(payload, 0);
      (void)vs_encoder_control(e, venc_cmd_codec_value, &value);
      break;
    }
    default:
      break;
  }
}

// `first` and `second` must have room for `count` entries, while two are enough for `starts` and
// `sizes`. A size of 1000 gives starts 0 and 500 and sizes 500 and 500. With a count below 2 no
// table is touched.
int vs_encoder_split_halves(uint32_t, uint32_t value, uint32_t size, int32_t count, uint32_t* first,
                            uint32_t* starts, uint32_t* second, uint32_t* sizes) {
  if (count < 2) return 0;
  std::fill_n(first, count, 0u);
  std::fill_n(second, count, 0u);
  second[0] = value;
  starts[0] = 0;
  starts[1] = size / 2;
  sizes[0] = size / 2;
  sizes[1] = size / 2;
  return 2;
}

// Points at the live record, so a test can change the pacing in place; the pointer ends with the
// encoder.
vs_encoder_pacing* vs_encoder_pacing_for_tests(vs_encoder* e) {
  return &e->pacing;
}
const vs_encoder_report* vs_encoder_report_for_tests(vs_encoder* e) {
  return &e->report;
}
uint32_t vs_encoder_request_flags_for_tests(vs_encoder* e) {
  return e->requests;
}
