// Neutral bodies until media control is built: nothing is created and packets are dropped.
#include "tools/klav/media_control.h"

// Answers the media control interface without keeping any state: creating or starting something
// reports false, counts and shares are 0, and packets, sizes, rates and mute settings are accepted
// and ignored. Calls may therefore come in any order and from any thread.
bool init_media_control(uint32_t) {
  return false;
}

void destroy_all_media() {}

// The name buffer is left as the caller filled it, so after a false result it does not name a
// device in use.
bool create_audio_transmit(char*, uint8_t, uint32_t) {
  return false;
}

bool create_audio_receive() {
  return false;
}

bool create_video_receive(uint32_t) {
  return false;
}

bool create_content_receive() {
  return false;
}

bool create_video_transmit(char*, uint32_t, uint8_t) {
  return false;
}

bool create_content_transmit(uint8_t) {
  return false;
}

void destroy_audio_transmit() {}

void destroy_video_transmit() {}

void destroy_content_transmit() {}

void destroy_audio_receive() {}

void destroy_video_receive() {}

void destroy_content_receive() {}

// 0 is also a valid codec index, so only content_receive_exists tells whether there is a chain.
uint32_t content_receive_codec() {
  return 0;
}

bool content_receive_exists() {
  return false;
}

void connect_audio_microphone() {}

void audio_rx_packet(const uint8_t*, uint32_t) {}

void video_rx_packet(const uint8_t*, uint32_t) {}

void content_rx_packet(const uint8_t*, uint32_t) {}

void request_video_key_frame() {}

void request_content_key_frame() {}

// Nothing is written to the list; the count of 0 tells the caller to read no entry.
int32_t enumerate_cameras(media_camera_entry*, int32_t) {
  return 0;
}

int32_t list_audio_inputs(media_audio_input_entry*, int32_t) {
  return 0;
}

bool create_display(platform_window*, int32_t, int32_t) {
  return false;
}

void set_layout(uint32_t) {}

void next_layout() {}

void on_video_rx_size(int32_t, int32_t) {}

void on_content_rx_size(int32_t, int32_t) {}

void set_content_rx_enabled(bool) {}

void set_display_rect(int32_t, int32_t, int32_t, int32_t) {}

uint32_t content_share() {
  return 0;
}

uint32_t video_share() {
  return 0;
}

void set_total_tx_rate(uint32_t) {}

void set_video_rate(uint32_t) {}

void set_content_rate(uint32_t) {}

void set_tx_size(int32_t, int32_t) {}

void set_tx_mpi(uint32_t) {}

void apply_rate_format() {}

void set_audio_mute(bool) {}

void set_video_mute(bool) {}

void set_content_source(bool) {}
