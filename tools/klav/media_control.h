// tools/klav/media_control.h: the client's media control: the call's audio, video and content
// chains in the media engine, the display with its layouts, the rate split between video and
// content, the transmit format, mute and the desktop source. Every operation here takes the
// media mutex "&kwe_media_mutex" for its whole work (lock order: "&kwe_media_mutex" before the
// engine's "vsm"); the engine's send call-ups never take it.
// Threads: the main thread, the SIP main thread, the tunnel's and the UDP port manager's
// threads (packet entries), the performance monitor.
#pragma once
#include <cstddef>
#include <cstdint>

struct platform_window;

// --- Start and end ---

// The media mutex, the media timer and the decoder report call-ups (flag bit 0: audio decoder
// reports printed, bit 1: video decoder reports printed); false when it cannot start.
bool init_media_control(uint32_t trace_flags);
// The six chains, in the order audio transmit, video transmit, content transmit, audio
// receive, video receive, content receive (the display objects stay).
void destroy_all_media();

// --- Chains (each returns at once with true when its chain already exists) ---

constexpr size_t media_device_name_bytes = 256;
// `input_name` in: the configured microphone ("" the default); out: the device used, or
// "None: None available" / "None: Creation failed". True when a microphone is connected or
// waiting for its start delay.
bool create_audio_transmit(char* input_name, uint8_t payload_type, uint32_t start_delay_ms);
bool create_audio_receive();
// `codec`: the configuration's codec index (0, 1 H.264; 2 H.263+).
bool create_video_receive(uint32_t codec);
bool create_content_receive();
// `camera_name` in: the configured camera ("" the default); out: the device used or a "None:"
// text. True when a camera feeds the chain.
bool create_video_transmit(char* camera_name, uint32_t codec, uint8_t payload_type);
bool create_content_transmit(uint8_t payload_type);
void destroy_audio_transmit();
void destroy_video_transmit();
void destroy_content_transmit();
void destroy_audio_receive();
void destroy_video_receive();
void destroy_content_receive();
// Which decoder the content chain has (for the far end's codec switch): its codec index.
uint32_t content_receive_codec();
bool content_receive_exists();
// CM_CONNECT_AUDIO: the microphone joins the audio encoder after the start delay.
void connect_audio_microphone();

// --- Packets ---

// Receive entries (any network thread).
void audio_rx_packet(const uint8_t* data, uint32_t length);
void video_rx_packet(const uint8_t* data, uint32_t length);
void content_rx_packet(const uint8_t* data, uint32_t length);
// CM_FAST_UPDATE and the far end's video fast-update request; the content encoder's own.
void request_video_key_frame();
void request_content_key_frame();

// --- Devices ---

struct media_camera_entry {
  void* device;
  char name[media_device_name_bytes];
};
struct media_audio_input_entry {
  char name[media_device_name_bytes];
};
int32_t enumerate_cameras(media_camera_entry* list, int32_t maximum);
int32_t list_audio_inputs(media_audio_input_entry* list, int32_t maximum);

// --- Display and layouts ---

bool create_display(platform_window* main_window, int32_t width, int32_t height);
void set_layout(uint32_t layout);
void next_layout();
void on_video_rx_size(int32_t width, int32_t height);
void on_content_rx_size(int32_t width, int32_t height);
void set_content_rx_enabled(bool enabled);
void set_display_rect(int32_t width, int32_t height, int32_t x, int32_t y);

// --- Rates and format ---

uint32_t content_share();
uint32_t video_share();
// The call's total transmit rate (from the negotiated rate) that the shares split.
void set_total_tx_rate(uint32_t rate);
void set_video_rate(uint32_t rate);  // 0: the full video share
void set_content_rate(uint32_t rate);
void set_tx_size(int32_t width, int32_t height);
void set_tx_mpi(uint32_t mpi);
void apply_rate_format();

// --- Mute and the desktop ---

void set_audio_mute(bool muted);
void set_video_mute(bool muted);
void set_content_source(bool on);
