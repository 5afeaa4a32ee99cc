// media/engine/vs_decoder_internal.h: the video decoder object's record and what its sources
// share (vs_decoder.cpp: lifetime, settings, messages and intake; vs_decoder_run.cpp: the
// run, quality, repair requests, enhancement and the picture fetch). Not for other modules.
#pragma once
#include <atomic>
#include <cstdint>

#include "media/base/alg.h"
#include "media/base/os.h"
#include "media/base/vdec_commands.h"
#include "media/engine/vs_decoder.h"
#include "media/base/vs_object.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "video/codec/vpacket_rx.h"
#include "video/vutil/surface.h"

struct vs_decoder {
  vs_object header;
  alg_handle alg;
  int32_t width;  // creation size, rounded up to 16
  int32_t height;
  uint32_t flags;
  void* receiver_memory;
  vpacket_rx_state* receiver;
  const vpacket_rx_ops* receiver_ops;
  const vs_decoder_enhance_ops* enhance_ops;
  vs_packet_port::input packet_in;
  vs_frame_port::output frame_out;
  uint32_t skip_option;
  vs_decoder_report report;
  uint32_t intake_bytes;    // atomic (std::atomic_ref): added by network threads
  uint32_t intake_packets;  // atomic
  vdec_output_info picture;
  int32_t no_frame_runs;
  uint8_t picture_valid;
  uint8_t output_ready;
  uint8_t paused;
  uint8_t hold_count;
  int32_t repair_need;
  int32_t hold_off;
  int32_t back_off;
  int32_t requests;
  int32_t intra_pictures;
  int32_t runs_since_intra;
  int32_t bit_rate;
  int32_t macroblock_rate;
  int32_t delay_mode;
  int32_t delay_value;
  int32_t quality;
  int32_t quality_state;
  uint32_t snapshot_size;
  uint32_t snapshot_argument;
  uint32_t snapshot_target;
  int32_t crop[4];  // left, top, right, bottom, 16.16 fractions of the picture
  int32_t crop_target[4];
  uint8_t first_run_seen;
  uint8_t first_report_sent;
  uint8_t format_changed;
  uint32_t format_hash;
  uint8_t enhancement_on;
  uint8_t enhancement_active;
  int32_t aspect_scale;  // 256, or 128 after a horizontal-only upscale
  int32_t enhancement_threshold;
  surface* enhanced;
  surface output;
};

// packet_rx_mutex for a scope.
class vs_packet_rx_guard {
 public:
  vs_packet_rx_guard() : mutex_(vs_packet_rx_mutex()) { os_mutex_lock(mutex_); }
  ~vs_packet_rx_guard() { os_mutex_unlock(mutex_); }
  vs_packet_rx_guard(const vs_packet_rx_guard&) = delete;
  vs_packet_rx_guard& operator=(const vs_packet_rx_guard&) = delete;

 private:
  os_mutex* mutex_;
};

constexpr int32_t vs_decoder_full = 0x10000;  // 1.0 in 16.16
constexpr int32_t vs_decoder_aspect_unit = 256;

// The broken flag: the intake reads it on network threads while a run may set it.
inline void vs_decoder_mark_broken(vs_decoder* d) {
  std::atomic_ref<uint8_t>(d->header.broken).store(1);
}
inline bool vs_decoder_broken(vs_decoder* d) {
  return std::atomic_ref<uint8_t>(d->header.broken).load() != 0;
}

// One command between ALG_activate and ALG_deactivate.
int32_t vs_decoder_control(vs_decoder* decoder, int32_t command, void* record);
// 90 kHz time: the non-real-time clock for an id with bit 31, else the media clock.
uint32_t vs_decoder_time_90k(const vs_decoder* decoder);
// The report fields a report starts over with, and the restart values of the quality, rate
// and repair state (message 3 and creation).
void vs_decoder_clear_report(vs_decoder* decoder);
void vs_decoder_reset_fields(vs_decoder* decoder);
void vs_decoder_free_enhanced(vs_decoder* decoder);

void vs_decoder_run(vs_object* object, int pass);
