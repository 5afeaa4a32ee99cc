// media/engine/vs_encoder_internal.h: the video encoder object's record and what its sources
// share (vs_encoder.cpp: lifetime, settings and messages; vs_encoder_run.cpp: the run,
// picture coding, packet dispatch and pacing). Not for other modules.
#pragma once
#include <cstdint>

#include "media/base/alg.h"
#include "media/base/console.h"
#include "media/base/venc_commands.h"
#include "media/engine/vs_encoder.h"
#include "media/base/vs_object.h"
#include "media/engine/vstream_port.h"
#include "video/vutil/surface.h"

// The largest packet the codec may make, and the headroom in front of it for the prefix word
// and the non-real-time clock word.
constexpr int32_t vs_encoder_packet_bytes = 1920;
constexpr int32_t vs_encoder_word_bytes = 4;

struct vs_encoder {
  vs_object header;
  alg_handle alg;
  int32_t width;
  int32_t height;
  vs_packet_port::output packet_out[2];
  vs_frame_port::input frame_in;
  vs_frame_port::output recon_out;
  uint32_t flags;
  uint32_t annexes;
  uint32_t requests;
  uint32_t last_frame_number;
  uint32_t frames_since_key;
  vs_encoder_report report;
  uint32_t last_sequence;
  uint32_t last_timestamp;
  uint8_t is_h264;
  uint8_t suspended;
  uint8_t resume_pending;
  int32_t max_packet_bytes;
  uint8_t recon_valid;
  venc_recon_info recon;
  uint32_t periodic_options;
  int32_t refresh_interval;  // ticks
  int32_t refresh_is_key;
  uint32_t last_refresh_ms;
  uint32_t prefix_base;
  uint32_t prefix_word;  // of the picture being packetised
  uint8_t split_encode;
  uint32_t snapshot_request;
  uint32_t snapshot_argument;
  uint32_t snapshot_target;
  surface recon_surface;
  vs_encoder_pacing pacing;
  int32_t request_class;
  uint32_t input_size;
  venc_packet_sink sink;  // handed to the algorithm with every picture
};

// Rate setting and the debug switch (vs_encoder.cpp).
void vs_encoder_set_rate_body(vs_encoder* encoder, int32_t rate, int32_t mpi, int32_t qmax,
                              int32_t lower, int32_t upper);
// One command between ALG_activate and ALG_deactivate.
int32_t vs_encoder_control(vs_encoder* encoder, int32_t command, void* record);

// The run and its pieces (vs_encoder_run.cpp).
void vs_encoder_run(vs_object* object, int pass);
bool vs_encoder_encode_picture(vs_encoder* encoder, surface* picture, uint32_t options);
void vs_encoder_send_report(vs_encoder* encoder);
bool vs_encoder_get_recon(void* owner, surface** picture);

// The object's log lines: on the console while "dbgenc" is on.
template <typename... Args>
void vs_encoder_debug_line(int32_t id, custom_format_for<Args...> format,
                           const Args&... arguments) {
  if (vs_encoder_debug_enabled()) console_printf(id, format, arguments...);
}
