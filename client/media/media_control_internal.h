// client/media/media_control_internal.h: the state media control's sources share: the media
// objects of the six chains and the display, the chain flags, the rates and the transmit
// format, and the small helpers that connect and disconnect ports only where both sides
// exist. Everything here is read and written under "&kwe_media_mutex" except the atomics,
// which the engine's threads (send call-ups) and the network threads (packet entries) read.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/media/media_control.h"
#include "media/base/as_object.h"
#include "media/engine/vstream_port.h"
#include "platform/mutex.h"

struct Timer;
struct as_microphone;
struct as_encoder;
struct as_transmitter;
struct as_streamer;
struct as_receiver;
struct as_decoder;
struct as_speaker;
struct vs_camera;
struct vs_scaleto;
struct vs_encoder;
struct vs_sink;
struct vs_backdrop;
struct vstream_desktop;
struct vs_receiver;
struct vs_decoder;
struct vs_display;
struct vs_compose;

// Object identifiers. The engine keeps audio and video objects in separate tables, so 0x4001
// names the audio receiver and also the display's background.
enum media_object_id : int32_t {
  media_id_microphone = 0x1001,
  media_id_audio_encoder = 0x1002,
  media_id_audio_transmitter = 0x1003,
  media_id_streamer = 0x100A,
  media_id_audio_receiver = 0x4001,
  media_id_audio_decoder = 0x4002,
  media_id_speaker = 0x4003,
  media_id_camera = 0x2001,
  media_id_tx_scaler = 0x2002,
  media_id_video_encoder = 0x2003,
  media_id_video_sink = 0x2004,
  media_id_still_picture = 0x2005,
  media_id_desktop = 0x8001,
  media_id_content_tx_scaler = 0x2102,
  media_id_content_encoder = 0x2103,
  media_id_content_sink = 0x2104,
  media_id_video_receiver = 0x3000,
  media_id_video_decoder = 0x3001,
  media_id_content_receiver = 0x3100,
  media_id_content_decoder = 0x3101,
  media_id_video_scaler = 0x3002,
  media_id_compose = 0x3003,
  media_id_display = 0x3005,
  media_id_self_view_scaler = 0x3010,
  media_id_content_scaler = 0x3011,
  media_id_background = 0x4001,
};

// Compose inputs.
constexpr int32_t media_input_background = 0;
constexpr int32_t media_input_video = 8;
constexpr int32_t media_input_self_view = 9;
constexpr int32_t media_input_content = 10;

// What feeds the display object.
enum media_display_kind : uint32_t {
  media_kind_none = 0,
  media_kind_compose = 1,
  media_kind_video = 2,
  media_kind_content = 3,
  media_kind_camera = 4,
};

constexpr uint32_t media_codec_h264 = 256;
constexpr uint32_t media_codec_h263_plus = 512;
constexpr uint32_t media_audio_codec_flags = 0x103008;
constexpr int32_t media_audio_bit_rate = 24000;
constexpr uint8_t media_audio_payload_type = 102;
constexpr int32_t media_still_width = 128, media_still_height = 96;
constexpr int32_t media_backdrop_mode = 2;
constexpr uint32_t media_backdrop_colour = 0x8080;
constexpr int32_t media_content_width = 1024, media_content_height = 768;
constexpr int32_t media_video_qmax = 16;
constexpr int32_t media_content_create_qmax = 20;
// The context value the display's and the receivers' call-ups are given.
inline void* media_context() { return reinterpret_cast<void*>(uintptr_t{0xBEEF}); }

struct media_state {
  platform_mutex mutex;  // "&kwe_media_mutex"
  std::atomic<bool> initialised{false};  // read by threads that take the main window's guard
  bool headless_camera_added = false;     // the settings' camera file, listed once
  Timer* timer = nullptr;
  // The target of posts (the timer thread and the display's window thread read it); forgotten
  // with the client's main window.
  std::atomic<platform_window*> main_window{nullptr};
  platform_window* display_parent = nullptr;  // the display object keeps its address

  // Audio transmit.
  as_microphone* microphone = nullptr;
  as_encoder* audio_encoder = nullptr;
  as_transmitter* audio_transmitter = nullptr;
  as_streamer* streamer = nullptr;
  // Audio receive.
  as_receiver* audio_receiver = nullptr;
  as_decoder* audio_decoder = nullptr;
  as_speaker* speaker = nullptr;
  // Video transmit.
  vs_camera* camera = nullptr;
  vs_scaleto* tx_scaler = nullptr;
  vs_encoder* video_encoder = nullptr;
  vs_sink* video_sink = nullptr;
  vs_backdrop* still_picture = nullptr;
  uint32_t video_codec_tag = 0;
  uint8_t video_payload_type = 0;
  // Content transmit.
  vstream_desktop* desktop = nullptr;
  vs_scaleto* content_tx_scaler = nullptr;
  vs_encoder* content_encoder = nullptr;
  vs_sink* content_sink = nullptr;
  // Video and content receive.
  vs_receiver* video_receiver = nullptr;
  vs_decoder* video_decoder = nullptr;
  vs_receiver* content_receiver = nullptr;
  vs_decoder* content_decoder = nullptr;
  // Display.
  vs_display* display = nullptr;
  vs_backdrop* background = nullptr;
  vs_compose* compose = nullptr;
  vs_scaleto* video_scaler = nullptr;
  vs_scaleto* self_view_scaler = nullptr;
  vs_scaleto* content_scaler = nullptr;
  uint32_t display_kind = media_kind_none;
  uint32_t layout = 0;
  int32_t display_width = 0, display_height = 0;
  int32_t video_rx_width = 0, video_rx_height = 0;
  int32_t content_rx_width = 0, content_rx_height = 0;
  bool content_rx_enabled = false;
  // The display's place in the main window's client area, as the window's layout gave it: its
  // video area, or the picture within the bars in full screen. One word, read by the display's
  // thread to place a right click's menu (X11 coordinates are 16-bit).
  struct alignas(8) display_place {
    int16_t x, y;
    uint16_t width, height;
  };
  std::atomic<display_place> place{display_place{}};
  std::atomic<bool> full_screen{false};  // the main window's (the place above says as much)
  media_placement placed[4] = {};  // background, video, self view, content
  bool picture_in_picture = false;

  // Rates (bit/s) and the transmit format.
  uint32_t tx_rate = 0;
  uint32_t audio_rate = 24000;
  uint32_t content_rate = 128000;
  uint32_t video_rate = 0;
  int32_t tx_width = 640, tx_height = 480;
  uint32_t tx_mpi = 1;
  uint32_t encoder_generation = 0;

  // Chain flags; those the packet entries and the send call-ups read are atomics.
  std::atomic<bool> audio_tx_up{false}, audio_rx_up{false}, video_tx_up{false};
  std::atomic<bool> video_rx_up{false}, content_tx_up{false}, content_rx_up{false};
  std::atomic<bool> content_source_on{false};
  bool audio_delay_pending = true;
  bool audio_muted = false, video_muted = false;
  bool content_h263 = false;

  std::atomic<uint64_t> audio_tx_bits{0}, audio_rx_bits{0}, video_tx_bits{0}, video_rx_bits{0};
  std::atomic<uint64_t> content_tx_bits{0}, content_rx_bits{0}, video_rx_packets{0};
};

media_state& media();

// Holds "&kwe_media_mutex" for a scope (the debug layer's bookkeeping: the watchdog sees
// long holds).
class media_lock {
 public:
  explicit media_lock(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
  ~media_lock();
  media_lock(const media_lock&) = delete;
  media_lock& operator=(const media_lock&) = delete;

 private:
  const char* file_;
  unsigned line_;
};

// --- Ports: each acts only where both sides exist and the link is (or is not) there ---

void media_link_frames(vs_frame_port::output* output, vs_frame_port::input* input);
void media_unlink_frames(vs_frame_port::output* output, vs_frame_port::input* input);
void media_link_packets(vs_packet_port::output* output, vs_packet_port::input* input);
void media_unlink_packets(vs_packet_port::output* output, vs_packet_port::input* input);
void media_link_audio(as_audio_port::output* output, as_audio_port::input* input);
void media_unlink_audio(as_audio_port::output* output, as_audio_port::input* input);
// Disconnects whatever feeds the frame input.
void media_unlink_frame_input(vs_frame_port::input* input);

// --- Shared steps ---

// The codec tag of a configuration codec index; 0 (logged) for an unknown index.
uint32_t media_codec_tag(uint32_t codec);
// The 32-byte RTP parameter record with the payload type.
void media_rtp_record(uint8_t payload_type, uint32_t record[8]);
// The transmit size capped by the largest transmit picture (0: no cap).
void media_cap_tx_size(int32_t* width, int32_t* height);
// Posts to the main window (none: dropped).
void media_post(uint32_t message, uintptr_t wparam, intptr_t lparam);
// The display's input, the compose's inputs and the scalers: where a source goes for the
// present display kind. Each connects or disconnects one source's feed into the display.
void media_display_attach_video();
void media_display_attach_content();
void media_display_attach_camera();
void media_display_detach_video();
void media_display_detach_content();
void media_display_detach_camera();
// After a chain came or went: lays out again while the display has no feed.
void media_display_sources_changed();

// --- Call-ups the chains install (engine threads; they never take the media mutex) ---

void audio_tx_sink(void* user, const uint8_t* packet, int32_t length, uint32_t value);
void video_tx_sink(void* owner, const uint8_t* packet, int32_t length, uint32_t word1,
                         uint32_t word2);
void content_tx_sink(void* owner, const uint8_t* packet, int32_t length, uint32_t word1,
                           uint32_t word2);
void media_video_fast_update(void* user, uint32_t value);
void media_content_fast_update(void* user, uint32_t value);
