// client/media/media_hooks.h: where media control reaches the rooms above it: the call road's
// send paths (audio, video and content packets to the far end, and the fast-update requests it
// asks the far end for) and the receive-rate controller that reads the video decoder's reports.
// Media control sits below both, so they are a table the program fills at start-up
// (client/app/klav_call_ups.h) and a test fills with its own far end.
// Threads: the send hooks run on the engine threads (the audio engine thread for audio, the
// video engine thread for video and content) with the engine's lock held and without the
// media mutex: they must never take "&kwe_media_mutex" nor wait for a thread that does. The
// fast-update request runs on the video engine thread too (the receiver's back channel).
// The decoder report runs on the video engine thread. The table is installed while no chain
// exists.
#pragma once
#include <cstdint>

struct vs_decoder_report;

struct media_hooks {
  // The engine's sinks send here, on the audio, video and content channels, and the
  // fast-update request to the far end for its video (false) or content (true).
  void (*audio)(const uint8_t* data, int32_t length);
  void (*video)(const uint8_t* data, int32_t length);
  void (*content)(const uint8_t* data, int32_t length);
  void (*fast_update)(bool content);
  // The video decoder's reports (the controller posts the received sizes: CM_VIDEO_RX_SIZE for
  // id 0x3001, CM_CONTENT_RX_SIZE for 0x3101), and the controller's start as the video receive
  // chain is built, with the current receive rate as both.
  void (*decoder_report)(int32_t id, const vs_decoder_report* report);
  void (*rx_rate_controller_init)(uint32_t maximum, uint32_t start);
};

// Installs the table (null: none; a missing entry drops the packet or report).
void media_hooks_install(const media_hooks* hooks);

// Media control's side: each calls the installed entry, when there is one.
void media_hook_send_audio(const uint8_t* data, int32_t length);
void media_hook_send_video(const uint8_t* data, int32_t length);
void media_hook_send_content(const uint8_t* data, int32_t length);
void media_hook_send_fast_update(bool content);
void media_hook_decoder_report(int32_t id, const vs_decoder_report* report);
void media_hook_rx_rate_controller_init(uint32_t maximum, uint32_t start);
