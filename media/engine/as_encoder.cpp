// media/engine/as_encoder.cpp: the audio encoder object: its parent algorithm, creation with
// its codec and packetiser, destruction, messages, the run and the raw run.
#include "media/engine/as_encoder.h"

#include <algorithm>
#include <cstring>

#include "audio/as_packetiser.h"
#include "audio/dtmf_gen.h"
#include "audio/g711enc_alg.h"
#include "audio/g7221enc_alg.h"
#include "media/base/alg.h"
#include "media/base/as_codec_commands.h"
#include "media/base/as_packetiser_commands.h"
#include "media/engine/astream_internal.h"
#include "media/engine/astream_run.h"
#include "media/base/tick_buffer.h"
#include "media/base/vs_mem.h"

// The parent's instance: its two records and where the scratch block lies while it is active.
struct as_enc_alg_instance {
  // Has to stay the first member: init and free receive an alg_instance pointer and cast it to
  // this type.
  alg_instance header;
  // Copies of the two records filled at init, kept so that enc_alg_free can hand back the same
  // blocks. The array size must match enc_alg_record_count.
  alg_mem_rec records[2];
  uint8_t* scratch;
  uint32_t scratch_bytes;
  uint32_t marker;
};

struct as_encoder {
  // Has to stay the first member: both run functions get an as_object pointer and cast it straight
  // to as_encoder.
  as_object header;
  as_audio_port::input in;
  as_packet_port::output out;
  uint8_t encoding;  // a tick was coded last run: the packetiser is reset when input stops
  // Fixed at creation. A raw encoder has no codec, packetiser, silence source or DTMF queue, so
  // code that touches those must test this first.
  uint8_t raw;
  uint32_t flags;
  int32_t rate;
  // Set by the RTP parameter message and written into the header of raw packets; the packetiser
  // gets its own copy of the parameters through its control.
  uint32_t ssrc;
  int32_t silence;
  as_silence_source_hooks silence_hooks;
  alg_handle codec;
  alg_handle parent;
  as_enc_alg_instance* parent_instance;  // refreshed each run
  alg_handle packetiser;
  uint8_t packet_ms;
  uint8_t option;
  dtmf_queue dtmf;
  as_encoder_report report;
  // A tick of the object's own for a run in which no tick record was free.
  tick_record own_tick;
  int16_t own_samples[tick_buffer_bytes / 2];
  // Raw mode: 4 spare bytes, the 12-byte header, then at most 320 bytes of samples.
  uint8_t raw_packet[4 + as_encoder_raw_header_bytes + tick_buffer_bytes];
};

namespace {

// --- Parent algorithm ---

constexpr int enc_alg_record_count = 2;
constexpr uint32_t enc_alg_alignment = 128;

// The instance must be record 0, since the algorithm standard places the instance object there.
// Record 1 is scratch, whose contents cannot be relied on once the parent is deactivated, so
// nothing that must last from run to run may live in it.
void enc_alg_fill(alg_mem_rec* records) {
  records[0] = {sizeof(as_enc_alg_instance), enc_alg_alignment, alg_space_internal,
                alg_attr_persistent, nullptr};
  records[1] = {as_enc_scratch_bytes, enc_alg_alignment, alg_space_external, alg_attr_scratch,
                nullptr};
}

int enc_alg_num_alloc() {
  return enc_alg_record_count;
}

int enc_alg_alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  enc_alg_fill(records);
  return enc_alg_record_count;
}

// By now the creator has filled in the base addresses, so the scratch address can be noted here;
// code_tick later reads it through parent_instance.
int enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*, const void*) {
  auto* self = reinterpret_cast<as_enc_alg_instance*>(instance);
  self->records[0] = records[0];
  self->records[1] = records[1];
  self->scratch = static_cast<uint8_t*>(records[1].base);
  self->scratch_bytes = records[1].size;
  self->marker = as_enc_marker;
  return 0;
}

int enc_alg_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* self = reinterpret_cast<as_enc_alg_instance*>(instance);
  records[0] = self->records[0];
  records[1] = self->records[1];
  return enc_alg_record_count;
}

int32_t enc_alg_control(alg_instance*, int32_t, void*) {
  return 0;
}

// --- Neighbours ---

alg_handle product_packetiser_create(as_packetiser_params* params, alg_handle parent) {
  return as_packetisation_buf_create(params, parent);
}

const as_encoder_services product_services = {
    product_packetiser_create, as_silence_source_get_tick, dtmf_queue_init, dtmf_queue_add,
    dtmf_queue_count,          dtmf_generate_tick,
};
// Read at the moment of each call, so a swapped table also affects encoders that already exist.
// Calls outside the table, such as destroying the silence source or releasing the DTMF queue, go
// directly to the product's modules.
const as_encoder_services* services = &product_services;

// One row per codec bit, in the order the bits are tested.
struct codec_row {
  uint32_t flag;
  const ALG_Fxns* product_table;
  int32_t payload_type;
  bool g7221;  // its create record carries the rate
};
// Order decides when several bits are set: flags with both the u-law and A-law bits pick the first
// row and payload type 0. Types 0 and 8 are the static RTP numbers of the two G.711 laws, while
// 102 lies in the dynamic range. Both G.711 rows share one table and differ through the flags
// passed in the create record.
const codec_row codec_rows[] = {
    {audio_codec_ulaw, &g711enc_alg, 0, false},
    {audio_codec_alaw, &g711enc_alg, 8, false},
    {audio_codec_g7221, &g7221enc_alg, 102, true},
};
constexpr int codec_row_count = sizeof(codec_rows) / sizeof(codec_rows[0]);
// Parallel to codec_rows by index; a null entry means the product's table is used.
const ALG_Fxns* test_tables[codec_row_count] = {};

const codec_row* codec_for(uint32_t flags, int* index) {
  for (int i = 0; i < codec_row_count; ++i) {
    if (flags & codec_rows[i].flag) {
      *index = i;
      return &codec_rows[i];
    }
  }
  return nullptr;
}

// --- Rate rules ---

struct rate_row {
  uint32_t flag;
  int32_t rate;
};
constexpr rate_row rate_rows[] = {
    {0x8000, 12000}, {0x4000, 16000}, {0x10, 24000}, {0x800, 48000}, {0x40, 5300}};
constexpr uint32_t wide_rate_flags = 0x30000;
constexpr rate_row wide_rate_rows[] = {
    {0x100000, 64000}, {0x200000, 128000}, {0x400000, 160000}, {0x800000, 192000}};
constexpr rate_row default_rate_rows[] = {{0x8, 32000}, {0x20, 6300}, {0x10000, 64000}};

// The loop does not stop at a match, so the last matching row wins: with 0x8000 and 0x4000 both
// set, rate_rows gives 16000, not 12000. Without a match the incoming rate passes through
// unchanged.
template <size_t N>
int32_t apply_rates(const rate_row (&rows)[N], uint32_t flags, int32_t rate) {
  for (const rate_row& row : rows)
    if (flags & row.flag) rate = row.rate;
  return rate;
}

// --- Pieces of create and destroy ---

// The packet time is a byte: a longer one is held at 255 ms rather than wrapped (256 would
// become 0, a packet per frame).
uint8_t packet_time_byte(int32_t packet_ms) {
  return static_cast<uint8_t>(std::clamp(packet_ms, 0, 255));
}

// With both step flags set, 0x201 wins because it is tested first.
constexpr int32_t step_for(uint32_t flags) {
  if (flags & as_encoder_flag_step_201) return 0x201;
  if (flags & as_encoder_flag_step_400) return 0x400;
  return 0;
}

void create_codec(as_encoder* e) {
  int index = 0;
  const codec_row* row = codec_for(e->flags, &index);
  if (!row) {
    as_log(e->header.id, 3, "create: no valid codec specified. flags = 0x%08x", e->flags);
    as_report_error(e->header.id, media_event_codec_failed);
    // Marking the object broken makes as_encoder_run return at once, yet creation carries on, so
    // the caller still gets an object that it has to destroy.
    e->header.broken = 1;
    return;
  }
  const ALG_Fxns* table = test_tables[index] ? test_tables[index] : row->product_table;
  g711enc_params g711{};
  g711.codec_flags = e->flags;
  g711.owner = &e->header;
  g7221enc_params g7221{};
  g7221.codec_flags = e->flags;
  g7221.bit_rate = e->rate;
  g7221.owner = &e->header;
  // The table receives an untyped pointer, so the record chosen here must be the type that the
  // row's algorithm expects. A test table put in a row gets the same record type as the product's.
  const void* params = row->g7221 ? static_cast<const void*>(&g7221) : &g711;
  e->header.memory += static_cast<int32_t>(alg_memtab_total_size(table, params));
  // 0 when memory was short: the object then runs without a codec and sends nothing.
  e->codec = ALG_create(table, e->parent, params);
}

void create_packetiser(as_encoder* e) {
  int index = 0;
  const codec_row* row = codec_for(e->flags, &index);
  as_packetiser_params params{};
  params.owner = &e->header;
  // Type 0 without a row is just a filler: create_codec has already marked the object broken, so
  // no run will send with it.
  params.payload_type = row ? row->payload_type : 0;
  params.codec_flags = e->flags;
  params.timestamp_step = step_for(e->flags);
  params.mpeg = 0;
  params.reserved = 60;
  params.packet_ms = e->packet_ms;
  params.option = e->option;
  e->packetiser = services->packetiser_create(&params, e->parent);
  // Without a packetiser every run would drive handle 0: the object cannot work.
  if (!e->packetiser) e->header.broken = 1;
}

// Deletes what create made (the object itself stays).
void delete_algorithms(as_encoder* e) {
  // Raw encoders never had these made. For the others, the silence source and DTMF queue are
  // released without a test, so this may be called only after create has passed dtmf_init; codec
  // and packetiser may be 0 and are tested.
  if (!e->raw) {
    if (e->codec) ALG_delete(e->codec);
    as_silence_source_destroy(e->silence);
    if (e->packetiser) ALG_delete(e->packetiser);
    dtmf_queue_release(&e->dtmf);
  }
  // The parent goes last because the codec and the packetiser were created as its children.
  if (e->parent) ALG_delete(e->parent);
  e->codec = e->packetiser = e->parent = 0;
}

as_encoder_stats_fn stats_callback = nullptr;
as_dtmf_done_fn dtmf_done_callback = nullptr;

// Counters are cleared even when no callback is set, so they never run past one interval. The
// callback gets a pointer to the live report, which is zeroed as soon as it returns, so it must
// copy whatever it wants to keep.
void send_report(as_encoder* e) {
  if (stats_callback) stats_callback(e->header.id, &e->report);
  e->report = {};
}

void count_run(as_encoder* e) {
  if (++e->report.runs >= as_encoder_report_runs) send_report(e);
}

// --- Run ---

// The object's own tick, cleared, for a run without a free tick record.
tick_record* own_silent_tick(as_encoder* e) {
  // Cleared on every use, because the same buffer is also handed to the DTMF generator, which may
  // have left tone samples in it on an earlier run.
  std::memset(e->own_samples, 0, sizeof(e->own_samples));
  e->own_tick = {{nullptr, nullptr}, {e->own_samples, nullptr}, 1};
  return &e->own_tick;
}

// The input's tick, else a silent one; never null.
tick_record* input_tick(as_encoder* e) {
  // Three sources are tried in turn: the connected peer, the shared silence source, then the
  // object's own tick. A peer without a get_tick function counts as having no tick.
  as_audio_port::output* source = e->in.peer;
  tick_record* tick = source && source->get_tick ? source->get_tick(source->owner) : nullptr;
  if (!tick) tick = services->silence_tick(e->silence);
  return tick ? tick : own_silent_tick(e);
}

void release_tick(as_encoder* e, tick_record* tick) {
  // The own tick is part of the encoder and did not come from the tick buffers, so it must not be
  // released to them.
  if (tick == &e->own_tick) return;
  tick_buffer_unmap_data(tick);
  tick_buffer_release(tick);
}

// Compares the queue length before and after one tick. If 3 keys were pending and the generator
// answers 2, a key has finished and the callback is told that 2 remain; while a tone is still
// sounding the count stays the same and nothing is reported.
void generate_dtmf(as_encoder* e, tick_record* tick) {
  int32_t pending = services->dtmf_count(&e->dtmf);
  if (pending <= 0) return;
  int32_t now = services->dtmf_generate(&e->dtmf, &tick);
  if (now < pending && dtmf_done_callback) {
    as_dtmf_done done{now};
    dtmf_done_callback(e->header.id, &done);
  }
}

void log_packetiser_error(as_encoder* e, const char* where) {
  int32_t code = as_packetiser_error(e->packetiser);
  if (code != 0)
    as_log(e->header.id, 3, "encoder %s: packetisation buffer error: %u (%s)", where,
           static_cast<uint32_t>(code), as_packetiser_error_name(code));
}

// Codes one tick into the scratch block and adds the frame; leaves the packetiser active.
void code_tick(as_encoder* e, tick_record* tick, bool skip) {
  // Valid only while the parent is active and after the run has refreshed parent_instance.
  uint8_t* scratch = e->parent_instance->scratch;
  if (!scratch) {
    // Even without scratch the packetiser has to be left active, because dispatch uses it next and
    // is what deactivates it.
    ALG_activate(e->packetiser);
    ALG_control(e->packetiser, as_packetiser_cmd_close, nullptr);
    return;
  }
  as_encode_record record{};
  record.tick = tick;
  record.output = scratch;
  record.capacity_bytes = as_encoder_frame_capacity;
  record.skip = skip ? 1 : 0;
  if (e->codec) {
    // The codec is deactivated before the packetiser is activated, so the two children are never
    // active together here.
    ALG_activate(e->codec);
    ALG_control(e->codec, as_codec_cmd_process, &record);
    ALG_deactivate(e->codec);
    // These are 16-bit sums that would wrap at 65536; the regular clearing by send_report restarts
    // them.
    e->report.frames = static_cast<uint16_t>(e->report.frames + record.frames);
    e->report.frames_dropped =
        static_cast<uint16_t>(e->report.frames_dropped + record.frames_dropped);
  } else {
    // Clears the skip mark as well, so without a codec the packetiser is given an empty frame of 0
    // bytes and 0 ms with no end flag.
    record = {};
  }
  // A codec that claims more than its area holds is not believed.
  int32_t bytes = record.bytes_written;
  // Only the byte count is dropped. The frame's duration still goes to the packetiser.
  if (bytes < 0 || bytes > as_encoder_frame_capacity) bytes = 0;
  as_packetiser_frame frame{};
  frame.data = scratch;
  frame.bytes = bytes;
  frame.milliseconds = record.milliseconds;
  frame.close = record.reserved;
  // Taken from the record after the codec has run, not from the skip argument, so a change the
  // codec made to it carries through.
  frame.end = record.skip;
  ALG_activate(e->packetiser);
  ALG_control(e->packetiser, as_packetiser_cmd_add, &frame);
  log_packetiser_error(e, "encode");
}

// Expects the packetiser to be active on entry and deactivates it before returning, which is why
// the run has to activate it on every path. Packets leave during the flush command, through
// as_encoder_send_packet with this encoder as user.
void dispatch(as_encoder* e, bool skip, bool skip2) {
  struct as_packetiser_flush flush {};
  flush.user = e;
  flush.deliver = as_encoder_send_packet;
  flush.reserved = skip ? 1 : 0;
  flush.suppress = skip2 ? 1 : 0;
  // Read on every flush, so a new value from as_encoder_set_packet_ms takes effect at the next run
  // without rebuilding the packetiser.
  flush.next_target_ms = e->packet_ms;
  flush.prefix = (static_cast<uint32_t>(e->header.id) & as_object_non_real_time) ? 1 : 0;
  flush.prefix_value = as_engine_time_90k();
  ALG_control(e->packetiser, as_packetiser_cmd_flush, &flush);
  ALG_control(e->packetiser, as_packetiser_cmd_advance, nullptr);
  log_packetiser_error(e, "dispatch");
  ALG_deactivate(e->packetiser);
  if (flush.emitted > 0) {
    // Packets and bytes are summed over the interval, while sequence and timestamp simply keep the
    // latest values. A run that emits nothing leaves all four alone.
    e->report.packets_sent = static_cast<uint16_t>(e->report.packets_sent + flush.emitted);
    e->report.bytes_sent += static_cast<uint32_t>(flush.fill);
    e->report.sequence = flush.sequence;
    e->report.timestamp = flush.packet_timestamp;
  }
}

void as_encoder_run(as_object* object, uint32_t) {
  auto* e = reinterpret_cast<as_encoder*>(object);
  // A broken encoder returns before count_run, so it sends no periodic statistics.
  if (object->broken || !e->packetiser) return;
  ALG_activate(e->parent);
  // Fetched again after each activation instead of being cached from creation, since the scratch
  // pointer is read through it.
  e->parent_instance = reinterpret_cast<as_enc_alg_instance*>(ALG_get_real_handle(e->parent));
  // Two separate decisions: the full one is counted and passed to the codec and the flush, the
  // quarter one only suppresses in the flush. The second is asked for even when the first already
  // says skip.
  bool skip = as_skip_decision(object, as_type_encoder, as_skip_full);
  if (skip) ++object->skipped;
  bool skip2 = as_skip_decision(object, as_type_encoder, as_skip_quarter);
  bool packetiser_active = false;
  // Three cases lead to dispatch: input connected codes a tick; input just lost closes the
  // packetiser once, guarded by encoding; input long gone just activates it. The flush therefore
  // runs every time, even with nothing new to code.
  if (e->in.connected) {
    tick_record* tick = input_tick(e);
    generate_dtmf(e, tick);
    code_tick(e, tick, skip);
    packetiser_active = true;
    // The tick can go back before dispatch, because from here on the work is on coded data in the
    // scratch block.
    release_tick(e, tick);
    e->encoding = 1;
  } else if (e->encoding) {
    ALG_activate(e->packetiser);
    packetiser_active = true;
    ALG_control(e->packetiser, as_packetiser_cmd_close, nullptr);
    e->encoding = 0;
  }
  if (!packetiser_active) ALG_activate(e->packetiser);
  dispatch(e, skip, skip2);
  count_run(e);
  ALG_deactivate(e->parent);
}

// Keeps the high byte and shifts it to unsigned: 0 becomes 128, 32767 becomes 127 + 128 = 255, and
// -32768 becomes 0.
uint8_t to_unsigned_8(int16_t sample) {
  return static_cast<uint8_t>((sample >> 8) + 128);  // -128..127 + 128 is always 0..255
}

void as_encoder_run_raw(as_object* object, uint32_t) {
  auto* e = reinterpret_cast<as_encoder*>(object);
  // The 4 bytes in front stay free as headroom for the receiver, which is told of them in the last
  // argument of deliver.
  uint8_t* header = e->raw_packet + 4;
  uint8_t* payload = header + as_encoder_raw_header_bytes;
  // Most significant byte first, as RTP requires: 0x12345678 is stored as 12 34 56 78. Written on
  // every run because an RTP parameter message can change the value.
  header[8] = static_cast<uint8_t>(e->ssrc >> 24);
  header[9] = static_cast<uint8_t>(e->ssrc >> 16);
  header[10] = static_cast<uint8_t>(e->ssrc >> 8);
  header[11] = static_cast<uint8_t>(e->ssrc);
  const bool wide = e->rate == as_encoder_raw_16bit_rate;
  // Wide mode copies the whole 16-bit tick; otherwise 160 samples shrink to one byte each, giving
  // a packet of 160 + 12 = 172 bytes.
  const int32_t bytes = wide ? static_cast<int32_t>(tick_buffer_bytes) : 160;
  as_audio_port::output* source = e->in.connected ? e->in.peer : nullptr;
  tick_record* tick = source && source->get_tick ? source->get_tick(source->owner) : nullptr;
  if (tick) {
    const int16_t* samples = tick_buffer_get_data(tick, 0);
    if (wide) {
      std::memcpy(payload, samples, tick_buffer_bytes);
    } else {
      for (int i = 0; i < 160; ++i) payload[i] = to_unsigned_8(samples[i]);
    }
    tick_buffer_unmap_data(tick);
    tick_buffer_release(tick);
  } else {
    std::memset(payload, 0x80, static_cast<size_t>(bytes));
  }
  // Sent on each run, with or without an input tick. The packet lies in the encoder's own buffer
  // and is overwritten next run, so the receiver must not keep the pointer.
  if (e->out.connected && e->out.peer && e->out.peer->deliver)
    e->out.peer->deliver(e->out.peer->user, header, bytes + as_encoder_raw_header_bytes,
                         as_encoder_raw_headroom);
  count_run(e);
}

// Copies instead of casting, so the payload needs no alignment. The index is not checked: the
// caller must have verified the length first.
uint32_t payload_word(const void* payload, int index) {
  uint32_t word = 0;
  std::memcpy(&word, static_cast<const uint8_t*>(payload) + 4 * index, sizeof(word));
  return word;
}

}  // namespace

const ALG_Fxns as_enc_alg = {
    &as_enc_alg,  nullptr,      enc_alg_alloc, enc_alg_control,   nullptr,
    enc_alg_free, enc_alg_init, nullptr,       enc_alg_num_alloc,
};

// The stages run in this order: fixed rates override the caller's, wide flags may then override
// those, and defaults fill in only a rate that is still 0. With 0x10000 and rate 0 the result is
// 64000; adding 0x200000 makes it 128000. With 0x8, a given rate of 24000 is kept, while 0 becomes
// 32000.
int32_t as_codec_bit_rate(uint32_t flags, int32_t rate) {
  rate = apply_rates(rate_rows, flags, rate);
  if (flags & wide_rate_flags) rate = apply_rates(wide_rate_rows, flags, rate);
  if (rate == 0) rate = apply_rates(default_rate_rows, flags, rate);
  return rate;
}

// --- Lifetime ---

as_encoder* as_encoder_create(int32_t id, int32_t packet_ms, uint32_t flags, int32_t rate) {
  as_log(id, 1, "encoder: create; flags = %x", flags);
  as_lock_guard guard;
  auto* e = static_cast<as_encoder*>(as_crit_malloc(sizeof(as_encoder)));
  media_object_header_init(&e->header, id, nullptr);
  e->header.memory = static_cast<int32_t>(sizeof(as_encoder));
  // Settled first, because it selects the run function and decides whether any of the coding parts
  // below are made.
  e->raw = (flags & as_encoder_flag_raw) ? 1 : 0;
  e->header.run = e->raw ? as_encoder_run_raw : as_encoder_run;
  e->flags = flags;
  e->rate = as_codec_bit_rate(flags, rate);
  e->in = {&e->header, 0, nullptr};
  e->out = {&e->header, 0, nullptr};
  // Here 0 asks for the default, whereas as_encoder_set_packet_ms stores a 0 as it is.
  e->packet_ms = packet_time_byte(packet_ms == 0 ? as_encoder_default_packet_ms : packet_ms);
  e->option = 0;
  std::memset(e->raw_packet, 0, sizeof(e->raw_packet));
  e->parent = ALG_create(&as_enc_alg, 0, nullptr);
  if (!e->parent) os_exitf("could not create encoder parent alg\n");
  e->header.memory += static_cast<int32_t>(alg_memtab_total_size(&as_enc_alg, nullptr));
  if (!e->raw) {
    create_codec(e);
    e->silence_hooks.owner = &e->header;
    e->silence = as_silence_source_create(&e->silence_hooks);
    create_packetiser(e);
    services->dtmf_init(&e->dtmf, &e->header);
  }
  // Registration comes last, when everything that delete_algorithms releases exists. If it is
  // refused, all of it is undone and the caller gets null.
  if (!as_register_codec(&e->header, as_type_encoder, flags)) {
    delete_algorithms(e);
    as_crit_free(e);
    return nullptr;
  }
  as_log(id, 1, "encoder: create; new_encoder is %p", static_cast<const void*>(e));
  return e;
}

as_encoder* as_encoder_create_norate(int32_t id, int32_t packet_ms, uint32_t flags) {
  return as_encoder_create(id, packet_ms, flags, 0);
}

int as_encoder_destroy(as_encoder* e) {
  if (!e) return 0;
  as_log(e->header.id, 1, "encoder: destroy");
  as_lock_guard guard;
  // A refusal leaves the encoder untouched, so the caller can disconnect both ports and call
  // again. Null also returns 0.
  if (e->in.connected || e->out.connected) {
    if (e->in.connected)
      as_log_text(e->header.id, 3, "destroy: input is still connected - encoder not destroyed");
    if (e->out.connected)
      as_log_text(e->header.id, 3, "destroy: output is still connected - encoder not destroyed");
    as_report_error(e->header.id, media_event_destroy_connected);
    return 0;
  }
  // The special run count marks this report as the last one. It goes out before deregistering,
  // while the object is whole, and the callback runs with the lock held.
  e->report.runs = as_encoder_final_report;
  send_report(e);
  as_deregister(&e->header);
  delete_algorithms(e);
  as_crit_free(e);
  return 1;
}

// --- Ports and settings ---

as_audio_port::input* as_encoder_get_input(as_encoder* e) {
  return e ? &e->in : nullptr;
}

as_packet_port::output* as_encoder_get_output(as_encoder* e) {
  return e ? &e->out : nullptr;
}

void as_encoder_message(as_encoder* e, int32_t code, const void* payload, int32_t length) {
  if (!e) return;
  as_lock_guard guard;
  const int32_t id = e->header.id;
  switch (code) {
    case as_codec_msg_reset:
      as_log_text(id, 3, "encoder misc message 'reset' not supported");
      return;
    case as_codec_msg_rtp_params: {
      as_log_text(id, 1, "encoder misc message 'set RTP params'");
      // The length must match exactly; a payload of any other size is dropped without a log entry,
      // and this check is what makes the word reads below valid.
      if (!payload || length != static_cast<int32_t>(sizeof(as_packetiser_rtp_params))) return;
      as_packetiser_rtp_params params{};
      std::memcpy(&params, payload, sizeof(params));
      if (!e->raw && e->packetiser) {
        // The parent is activated before its child and deactivated after it, the same nesting as
        // in the run.
        ALG_activate(e->parent);
        ALG_activate(e->packetiser);
        ALG_control(e->packetiser, as_packetiser_cmd_rtp, &params);
        ALG_deactivate(e->packetiser);
        ALG_deactivate(e->parent);
      }
      // Word 2 tells whether word 3 holds an SSRC: with words 2 and 3 being 1 and 0x1234 the value
      // becomes 0x1234, with any other word 2 the old one stays. This happens in raw mode too,
      // where it is the message's only effect.
      if (payload_word(payload, 2) == 1) e->ssrc = payload_word(payload, 3);
      return;
    }
    case as_codec_msg_ignored_7:
    case as_codec_msg_ignored_11:
    case as_codec_msg_ignored_13:
      return;
    default:
      as_log(id, 3, "encoder misc message 0x%x not supported", static_cast<uint32_t>(code));
  }
}

void as_encoder_set_packet_ms(as_encoder* e, int32_t packet_ms) {
  if (!e) return;
  as_lock_guard guard;
  e->packet_ms = packet_time_byte(packet_ms);
}

void as_encoder_send_dtmf(as_encoder* e, char key, int32_t tone_ms, int32_t gap_ms) {
  // Raw encoders are turned away because their DTMF queue was never initialised.
  if (!e || e->raw) return;
  as_lock_guard guard;
  services->dtmf_add(&e->dtmf, key, tone_ms, gap_ms);
}

void as_set_encoder_stats_callback(as_encoder_stats_fn callback) {
  stats_callback = callback;
}

void as_set_dtmf_done_callback(as_dtmf_done_fn callback) {
  dtmf_done_callback = callback;
}

// Called back from within the packetiser's flush. Without a connected output the packet is dropped
// here, yet it still counts as sent in the report, which relies on the packetiser's own figures.
void as_encoder_send_packet(void* encoder, uint8_t* packet, int32_t length, int32_t figure) {
  auto* e = static_cast<as_encoder*>(encoder);
  if (!e || !e->out.connected || !e->out.peer || !e->out.peer->deliver) return;
  e->out.peer->deliver(e->out.peer->user, packet, length, static_cast<uint32_t>(figure));
}

as_object* as_encoder_object(as_encoder* e) {
  return e ? &e->header : nullptr;
}

// --- Tests only ---

void as_encoder_set_services_for_tests(const as_encoder_services* table) {
  services = table ? table : &product_services;
}

// The flag must equal a row's bit exactly; a combination of bits matches no row and changes
// nothing. Tables are looked up at creation, so existing encoders keep theirs.
void as_encoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table) {
  for (int i = 0; i < codec_row_count; ++i)
    if (codec_rows[i].flag == flag) test_tables[i] = table;
}

const as_encoder_report* as_encoder_report_for_tests(as_encoder* e) {
  return &e->report;
}

int32_t as_encoder_rate_for_tests(as_encoder* e) {
  return e->rate;
}

alg_handle as_encoder_packetiser_for_tests(as_encoder* e) {
  return e->packetiser;
}
