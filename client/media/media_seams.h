// tools/klav/media_seams.h: where media control reaches the parts of the client that others
// build: the send path of the call (audio, video and content packets to the far end, and
// the fast-update requests it asks the far end for) and the receive-rate controller that
// reads the video decoder's reports (tools/klav/rx_rate_control.h).
// Threads: the send seams run on the engine threads (the audio engine thread for audio, the
// video engine thread for video and content) with the engine's lock held and without the
// media mutex: they must never take "&kwe_media_mutex" nor wait for a thread that does. The
// fast-update request runs on the video engine thread too (the receiver's back channel).
// The decoder report runs on the video engine thread.
#pragma once
#include <cstdint>

struct vs_decoder_report;

// The engine's sinks send here: the call road's send paths (tools/klav/klav_send.h) on the
// audio, video and content channels, and its fast-update request to the far end for its video
// (false) or content (true); a test's hooks take their place when set.
void klav_seam_send_audio_packet(const uint8_t* data, int32_t length);
void klav_seam_send_video_packet(const uint8_t* data, int32_t length);
void klav_seam_send_content_packet(const uint8_t* data, int32_t length);
void klav_seam_send_fast_update_request(bool content);
// on_decoder_report of the receive-rate controller; it posts the received sizes
// (CM_VIDEO_RX_SIZE for id 0x3001, CM_CONTENT_RX_SIZE for 0x3101).
void klav_seam_on_decoder_report(int32_t id, const vs_decoder_report* report);
// rx_rate_controller_init (maximum, start) as the video receive chain is built, with the
// current receive rate as both.
void klav_seam_rx_rate_controller_init(uint32_t maximum, uint32_t start);

// --- Tests only ---

// The send seams' bodies for a test far end (null puts the neutral ones back). Set while no
// chain exists.
struct media_send_hooks {
  void (*audio)(const uint8_t* data, int32_t length);
  void (*video)(const uint8_t* data, int32_t length);
  void (*content)(const uint8_t* data, int32_t length);
  void (*fast_update)(bool content);
};
void media_seams_set_send_hooks_for_tests(const media_send_hooks* hooks);
