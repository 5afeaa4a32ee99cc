// audio/as_packetiser.cpp: the audio RTP packetiser algorithm, its host and the silence source.
#include "audio/as_packetiser.h"

#include <cstdio>
#include <cstring>

#include "audio/as_helpers.h"
#include "audio/audio_codec_flags.h"
#include "media/base/as_object.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"
#include "platform/random.h"
#include "video/codec/rtp_header.h"

namespace {

// Builds RTP packets from coded audio frames and supplies silent ticks. Commands reach the
// packetiser through packetiser_control: an add writes the RTP header with the first frame and
// appends payload, and a flush hands the packet out once it holds its target duration or is marked
// due, then clears the state for the next one. Advance moves the running timestamp between ticks,
// so it affects only packets started later. All packetiser state lives in one record and one byte
// buffer, both requested from the algorithm host. The host and silence functions at the end are
// thin entry points without state of their own.
constexpr int packetiser_record_count = 2;
constexpr uint32_t video_clock_rate = 90000;
// Initial sequence number, timestamp and SSRC lie in 0..32767.
constexpr uint32_t initial_value_mask = 0x7fff;

// Holds one packet at a time. While started is set, packet begins with a written header that fill
// includes and payload_bytes leaves out. timestamp runs on across packets, whereas
// packet_timestamp is fixed when the header is written.
struct packetiser {
  // Has to stay the first member: the commands cast the host's alg_instance pointer straight to
  // packetiser.
  alg_instance header;
  alg_mem_rec records[packetiser_record_count];
  as_object* owner;
  int32_t target_ms;
  uint8_t started;  // a packet is under construction (its header is written)
  uint8_t due;      // it goes out at the next flush whatever its duration
  uint32_t clock_rate;
  uint32_t timestamp_step;  // 0: command 4 advances 10 ms per tick
  int32_t payload_type;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t* packet;  // record 1 + headroom
  int32_t maximum;
  int32_t fill;  // header included
  int32_t milliseconds;
  int32_t payload_bytes;
  uint32_t packet_timestamp;
  int32_t error;
};

void fill_records(alg_mem_rec* records) {
  records[0] = {sizeof(packetiser), 128, alg_space_internal, alg_attr_persistent, nullptr};
  records[1] = {as_packetiser_buffer_bytes, 8, alg_space_internal, alg_attr_persistent, nullptr};
}

int packetiser_num_alloc() {
  return packetiser_record_count;
}

int packetiser_alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  fill_records(records);
  return packetiser_record_count;
}

int packetiser_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* self = reinterpret_cast<packetiser*>(instance);
  // The host gets back the records it passed to packetiser_init, bases included, which is why they
  // were copied into the instance.
  records[0] = self->records[0];
  records[1] = self->records[1];
  return packetiser_record_count;
}

int packetiser_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                    const void* argument) {
  auto* self = reinterpret_cast<packetiser*>(instance);
  const auto* params = static_cast<const as_packetiser_params*>(argument);
  // Sets every field except header, which is left as the host passed it in.
  self->records[0] = records[0];
  self->records[1] = records[1];
  self->owner = params->owner;
  self->payload_type = params->payload_type;
  self->clock_rate = audio_codec_clock_rate(params->codec_flags);
  self->timestamp_step = static_cast<uint32_t>(params->timestamp_step);
  self->target_ms = params->packet_ms;
  // The packet starts 128 bytes into record 1, so a full 1700-byte packet ends exactly at the
  // record's 1828 bytes and a prefix can be put in front without moving the packet.
  self->packet = static_cast<uint8_t*>(records[1].base) + as_packetiser_headroom;
  self->maximum = as_packetiser_packet_max;
  self->fill = 0;
  self->milliseconds = 0;
  self->payload_bytes = 0;
  self->started = 0;
  self->due = 0;
  self->error = as_packetiser_no_error;
  self->packet_timestamp = 0;
  // Starting in the lower half of the 16-bit range leaves at least 32768 increments before the
  // sequence number first wraps to 0.
  self->sequence = static_cast<uint16_t>(platform_random_u32() & initial_value_mask);
  self->timestamp = platform_random_u32() & initial_value_mask;
  self->ssrc = platform_random_u32() & initial_value_mask;
  return 1;
}

void start_packet(packetiser* self, int32_t frame_ms) {
  // Taken before the step is added, so the first packet carries the initial timestamp and the step
  // shows from the second packet on.
  self->packet_timestamp = self->timestamp;
  if (self->timestamp_step != 0) {
    self->timestamp += self->timestamp_step;
  } else if (self->clock_rate != video_clock_rate && frame_ms > 10) {
    // The frame began (ms - 10) before the tick it was finished on.
    const uint32_t back = ((8u * static_cast<uint32_t>(frame_ms) - 80u) * self->clock_rate) / 8000u;
    // Only this packet's stamp moves back; the running timestamp stays on the tick. A 30 ms frame
    // at a clock rate of 16000 gives (240 - 80) * 16000 / 8000 = 320 units, which is 20 ms.
    self->packet_timestamp -= back;
  }
  self->fill = rtp_write_header(self->payload_type, self->ssrc, self->packet_timestamp,
                                self->sequence, self->clock_rate == video_clock_rate, self->packet,
                                static_cast<size_t>(self->maximum));
  self->started = 1;
}

void add_frame(packetiser* self, const as_packetiser_frame* frame) {
  // Cleared on entry, so the error field describes the latest add, close or flush and not an older
  // refusal.
  self->error = as_packetiser_no_error;
  if (frame == nullptr) return;
  if (frame->close) {
    // A close without audio in the packet marks nothing, so it cannot force out a bare header.
    if (self->started && self->milliseconds > 0) self->due = 1;
    return;
  }
  if (frame->data == nullptr || frame->bytes <= 0 || frame->milliseconds <= 0) return;
  if (!self->started) start_packet(self, frame->milliseconds);
  // Compared against the room left so that no byte count can wrap the test.
  if (frame->bytes > self->maximum - self->fill) {
    std::printf("too small; size %d, fill %d, new %d, msec acc %d msec new %d\n", self->maximum,
                self->fill, frame->bytes, self->milliseconds, frame->milliseconds);
    std::fflush(stdout);
    self->error = as_packetiser_packet_buffer_too_small;
    // milliseconds does not yet include the refused frame here, so the packet becomes due only if
    // earlier frames had already put audio in it.
    if (self->milliseconds > 0) self->due = 1;
  } else {
    std::memcpy(self->packet + self->fill, frame->data, static_cast<size_t>(frame->bytes));
    self->fill += frame->bytes;
    self->payload_bytes += frame->bytes;
  }
  self->milliseconds += frame->milliseconds;
  if (frame->end && self->milliseconds > 0) self->due = 1;
}

void close_packet(packetiser* self) {
  if (self->milliseconds > 0) {
    // Twice the target passes the duration test of the next flush: with a target of 20 the count
    // becomes 40. The real duration is lost, but flush_packet does not report it.
    self->milliseconds = 2 * self->target_ms;
    // A target of 0 or less would leave the packet waiting: it is due now.
    self->due = self->started;
  } else {
    self->fill = 0;
    self->payload_bytes = 0;
    self->started = 0;
  }
  self->error = as_packetiser_no_error;
}

void write_u32_be(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

void flush_packet(packetiser* self, struct as_packetiser_flush* flush) {
  self->error = as_packetiser_no_error;
  flush->emitted = 0;
  // Returning here leaves the packet growing and also ignores next_target_ms; a new target is
  // adopted only when a packet is finished or discarded.
  if (self->milliseconds < self->target_ms && !self->due) return;
  // Only a started packet goes out: an empty flush uses no sequence number.
  if (!flush->suppress && self->started) {
    // The figures are copied out before the reset below and before the sequence number moves on,
    // so they describe the packet being delivered.
    flush->emitted = 1;
    flush->fill = self->fill;
    flush->payload_bytes = self->payload_bytes;
    flush->sequence = self->sequence;
    flush->packet_timestamp = self->packet_timestamp;
    uint8_t* start = self->packet;
    int32_t length = self->fill;
    int32_t headroom = as_packetiser_headroom;
    if (flush->prefix) {
      // The four prefix bytes go into the headroom right before the header. A 172-byte packet is
      // then delivered as 176 bytes with 124 bytes of headroom left.
      start -= as_packetiser_prefix_bytes;
      length += as_packetiser_prefix_bytes;
      headroom -= as_packetiser_prefix_bytes;
      write_u32_be(start, flush->prefix_value);
    }
    if (flush->deliver != nullptr && self->fill != 0)
      flush->deliver(flush->user, start, length, headroom);
    // Counted once per emitted packet, even with no delivery function set. A suppressed packet
    // skips this, so the receiver sees no gap in the numbering.
    ++self->sequence;
  }
  // Runs for suppressed packets too, which discards their audio. It must follow the delivery call,
  // as the next add reuses the same buffer.
  self->fill = 0;
  self->milliseconds = 0;
  self->payload_bytes = 0;
  self->started = 0;
  self->due = 0;
  self->target_ms = flush->next_target_ms;
}

void set_rtp_params(packetiser* self, const as_packetiser_rtp_params* params) {
  // A field is taken only when its present word is exactly 1. The header of a packet already
  // started has been written, so new values appear in the next header.
  if (params->payload_type_present == 1)
    self->payload_type = static_cast<int32_t>(params->payload_type);
  if (params->sequence_present == 1) self->sequence = static_cast<uint16_t>(params->sequence);
  if (params->ssrc_present == 1) self->ssrc = params->ssrc;
  if (params->timestamp_present == 1) self->timestamp = params->timestamp;
}

int32_t packetiser_control(alg_instance* instance, int32_t command, void* argument) {
  auto* self = reinterpret_cast<packetiser*>(instance);
  switch (command) {
    case as_packetiser_cmd_add:
      add_frame(self, static_cast<const as_packetiser_frame*>(argument));
      break;
    case as_packetiser_cmd_close:
      close_packet(self);
      break;
    case as_packetiser_cmd_flush:
      if (argument != nullptr)
        flush_packet(self, static_cast<struct as_packetiser_flush*>(argument));
      break;
    case as_packetiser_cmd_advance:
      // Ten milliseconds of clock: 160 units at a rate of 16000. With a non-zero step,
      // start_packet does the advancing, and doing both would count the time twice.
      if (self->timestamp_step == 0) self->timestamp += self->clock_rate * 80u / 8000u;
      break;
    case as_packetiser_cmd_rtp:
      if (argument != nullptr)
        set_rtp_params(self, static_cast<const as_packetiser_rtp_params*>(argument));
      break;
    default:
      break;
  }
  return 0;
}

const char* name_of(int32_t code, const char* const* names, int32_t count) {
  // The lower bound matters as much as the upper one, since codes are signed and a negative one
  // would index before the table.
  return code >= 0 && code < count ? names[code] : "unknown error";
}

}  // namespace

const ALG_Fxns as_packetiser_alg = {
    &as_packetiser_alg, nullptr,         packetiser_alloc, packetiser_control,   nullptr,
    packetiser_free,    packetiser_init, nullptr,          packetiser_num_alloc,
};

int32_t as_packetiser_last_error(alg_handle handle) {
  return reinterpret_cast<const packetiser*>(ALG_get_real_handle(handle))->error;
}

alg_handle as_packetisation_buf_create(as_packetiser_params* params, alg_handle parent) {
  // Written before the record is passed to the memory sizing and to ALG_create.
  params->size = sizeof(as_packetiser_params);
  if (params->mpeg) os_exitf("as_packetisation buf create : mpeg not supported!\n");
  if (params->owner != nullptr)
    params->owner->memory +=
        static_cast<int32_t>(alg_memtab_total_size(&as_packetiser_alg, params));
  return ALG_create(&as_packetiser_alg, parent, params);
}

int as_alg_delete(alg_handle handle) {
  ALG_delete(handle);
  return 1;
}
void as_alg_activate(alg_handle handle) {
  ALG_activate(handle);
}
void as_alg_deactivate(alg_handle handle) {
  ALG_deactivate(handle);
}
int32_t as_packetiser_add_frame(alg_handle handle, as_packetiser_frame* frame) {
  return ALG_control(handle, as_packetiser_cmd_add, frame);
}
int32_t as_packetiser_close(alg_handle handle) {
  return ALG_control(handle, as_packetiser_cmd_close, nullptr);
}
int32_t as_packetiser_flush(alg_handle handle, struct as_packetiser_flush* flush) {
  return ALG_control(handle, as_packetiser_cmd_flush, flush);
}
int32_t as_packetiser_advance(alg_handle handle) {
  return ALG_control(handle, as_packetiser_cmd_advance, nullptr);
}
int32_t as_packetiser_set_rtp_params(alg_handle handle, as_packetiser_rtp_params* params) {
  return ALG_control(handle, as_packetiser_cmd_rtp, params);
}

int32_t as_packetiser_error(alg_handle) {
  return 0;
}

const char* as_packetiser_error_name(int32_t code) {
  static const char* const names[] = {"no error", "packet buffer too small",
                                      "return buffer too small"};
  return name_of(code, names, 3);
}

int32_t as_silence_source_create(as_silence_source_hooks* hooks) {
  hooks->size = sizeof(as_silence_source_hooks);
  return 0;
}

tick_record* as_silence_source_get_tick(int32_t) {
  tick_record* tick = tick_buffer_get_free();
  if (tick == nullptr) return nullptr;
  // Mapping comes before the clear, which writes through the tick's data pointer. Only data[0] is
  // cleared; other channels keep what they held.
  tick_buffer_map_data(tick);
  block16_clear(tick->data[0], tick_buffer_bytes);
  return tick;
}

void as_silence_source_release_tick(int32_t, tick_record*) {}

void as_silence_source_get_info(int32_t, int32_t* first, int32_t* second) {
  if (first != nullptr) *first = 0;
  if (second != nullptr) *second = 0;
}

int32_t as_silence_source_error(int32_t) {
  return 0;
}

const char* as_silence_source_error_name(int32_t code) {
  static const char* const names[] = {"no error"};
  return name_of(code, names, 1);
}

int as_silence_source_destroy(int32_t) {
  return 1;
}
