// client/media/media_control.h: the client's media control: the call's audio, video and content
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
// Whether init_media_control has run.
bool media_control_running();
// The six chains, in the order audio transmit, video transmit, content transmit, audio
// receive, video receive, content receive (the display objects stay).
void destroy_all_media();
// The main window's media messages (CM_VIDEO_RX_SIZE, CM_CONTENT_RX_SIZE, CM_CONNECT_AUDIO
// and the display's notice; CM_FAST_UPDATE goes through the window's actions); true when
// handled. The main thread.
bool media_control_message(uint32_t message, uintptr_t wparam, intptr_t lparam);
// The start delay of the microphone for the OS generation: 1500 ms before generation 6
// (whose capture needs time to settle), else none.
uint32_t audio_start_delay_ms(int32_t os_generation);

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
// The codec index the next create_content_receive builds its decoder for (2: H.263+, any
// other: H.264); the call road sets it when the far end switches its content codec.
void set_content_receive_codec(uint32_t codec);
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
// Logs "Start camera enumeration", each name found and "End camera enumeration". The
// listed device handles are the caller's: media_free_camera_list gives them back. The device
// lists need no running media control (the first start's configuration dialog lists before
// it starts; the headless camera of the settings is added by whichever comes first).
int32_t enumerate_cameras(media_camera_entry* list, int32_t maximum);
void media_free_camera_list(media_camera_entry* list, int32_t count);
int32_t list_audio_inputs(media_audio_input_entry* list, int32_t maximum);

// --- The main window's guard ---

// "&kwe_media_mutex" guards the main window's record too: display creation holds it while the
// display's thread makes its window a child of the main window, and the window's destruction
// forgets the window under it before the record is freed. A thread other than the main one
// that uses the window (raises it, reads its state) does so inside `use`, which runs under
// the guard with the window, or with null once the window is going. `use` is short: it never
// waits for a user (a box) or for the main thread, as the media threads need the same lock. Before media control
// starts only the main thread can end the window, and `use` runs unguarded. A post needs no
// guard (the window system refuses a post to a gone window), and most posts come from the
// engine's threads under "vsm", which ranks below the guard.
using media_main_window_use = void (*)(platform_window* window, void* context);
void media_use_main_window(media_main_window_use use, void* context);
// The main window's destruction (main thread), before its record is freed: the window is
// forgotten under the guard, so that no display is made on it and no other thread holds it.
void media_forget_main_window();

// --- Display and layouts ---

// False, logged, without a display when `main_window` is not (or no longer) the client's main
// window: a call whose window went while its media were being built gets no display.
bool create_display(platform_window* main_window, int32_t width, int32_t height);
void set_layout(uint32_t layout);
void next_layout();
void on_video_rx_size(int32_t width, int32_t height);
void on_content_rx_size(int32_t width, int32_t height);
void set_content_rx_enabled(bool enabled);
void set_display_rect(int32_t width, int32_t height, int32_t x, int32_t y);
// The display's mouse call-up (context 0xBEEF), on the display's window thread: it takes no
// lock and only posts to the main window (a left double click: WM_COMMAND 1, the full-screen
// toggle; a right-button release: WM_NCRBUTTONUP with wParam 1 at the screen point).
void on_display_event(void* context, int32_t x, int32_t y, int32_t left, int32_t down,
                      int32_t double_click);
// The main window tells whether it is full screen (where the menu of a right click opens).
void media_set_full_screen(bool on);
// Disconnects and destroys the display objects (create_display does it first itself).
void destroy_display();
// The display window's handle (the main window forwards WM_SETTINGCHANGE and
// WM_DISPLAYCHANGE to it); null without a display.
void* media_display_window();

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
// What adaptive quality reads of the transmit side, in one hold of the mutex: whether a
// camera feeds the video chain, the transmit picture and interval, and the video rate.
struct media_tx_format {
  bool camera;
  int32_t width, height;
  uint32_t mpi, video_rate;
};
media_tx_format media_read_tx_format();

// --- Mute and the desktop ---

void set_audio_mute(bool muted);
void set_video_mute(bool muted);
void set_content_source(bool on);

// --- Dormant: built, not called by the client ---

// A W/4 x H/4 self view at (0.7W, 0.7H) over the composed picture.
void set_picture_in_picture(bool enabled);
struct media_picture_shape {
  int32_t width, height;
  uint32_t pixel_aspect;  // 16.16, 0 meaning 1.0
};
// Fits `source` into `target` at the target's pixel aspect: scaled by the smaller of the two
// axis ratios (the larger with `fill`); the width rounded up to a multiple of 8 and the
// height to a multiple of 4.
void media_aspect_fit(const media_picture_shape& source, media_picture_shape* target, bool fill);

// --- Diagnostics ---

// Bits sent and received per stream since the last reset, and the received video packets.
struct media_counters {
  uint64_t audio_tx_bits, audio_rx_bits;
  uint64_t video_tx_bits, video_rx_bits;
  uint64_t content_tx_bits, content_rx_bits;
  uint64_t video_rx_packets;
};
media_counters media_read_counters(bool reset);
// The received video picture's size; 0 x 0 before the first picture or without media control.
void media_read_video_rx_size(int32_t* width, int32_t* height);

// --- Tests only ---

struct media_placement {
  int32_t x, y, width, height;
  uint32_t alpha;
  int32_t layer, flags;
};
// What media control last configured and holds: the display's feed and layout, the compose
// inputs 0, 8, 9 and 10, the sizes, the rates and the chain flags.
struct media_control_snapshot {
  uint32_t display_kind, layout;
  bool display_exists;
  int32_t display_width, display_height;
  media_placement background, video, self_view, content;
  uint32_t tx_rate, video_rate, content_rate, tx_mpi;
  int32_t tx_width, tx_height;
  bool audio_tx_up, audio_rx_up, video_tx_up, video_rx_up, content_tx_up, content_rx_up;
  bool content_source_on, audio_delay_pending, audio_muted, video_muted;
  uint32_t encoder_generation;  // video encoders created since init
};
media_control_snapshot media_control_snapshot_for_tests();
// Destroys the chains and the display and forgets the mutex and the timer, so that
// init_media_control can run again.
void media_control_shutdown_for_tests();
