// client/base/klav_state.h: the process-wide state the rooms of the client share: the one
// application record, the trace words, and the client's tunnel.
// Threads: the record is written at start-up on the main thread; the fields that other
// threads change say so. The trace words and the tunnel are for any thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/base/klav_command_line.h"
#include "client/base/klav_config.h"

struct platform_window;
struct TunnelSocket;
struct Timer;
struct UdpPortManager;

constexpr const char* klav_version_text = "Tallowbridge v1.0(1.2)";
constexpr const char* klav_main_window_class = "KlavWindowClass";
constexpr const char* klav_main_window_title = "VELDMARK Tallowbridge";
constexpr uint32_t klav_default_rate = 768000;
constexpr uint16_t klav_local_audio_port = 1000;
constexpr uint16_t klav_local_video_port = 1002;
constexpr uint16_t klav_local_content_port = 1004;
constexpr uint16_t klav_local_fecc_port = 1006;

struct klav_app {
  klav_command_line options;
  config_settings config;
  bool widescreen;
  int32_t os_generation;
  char display_name[257];
  char help_path[1024];
  uint32_t tx_rate, rx_rate;                    // the call rates (bit/s)
  int32_t num_connections;                      // tunnel send connections
  uint16_t udp_port;                            // the media UDP port (service 3)
  bool estimate_bandwidth;
  uint32_t max_tx_width, max_tx_height;         // the largest transmit picture
  uint32_t max_rx_resolution;                   // 1..4
  // Set on the main thread at start-up and cleared there, under media control's guard, before
  // the window's record is freed (media_forget_main_window); other threads read it under
  // that guard (media_use_main_window), or only to post, which a gone window refuses.
  std::atomic<platform_window*> main_window;
  platform_window* login_window;
  Timer* shutdown_timer;
  Timer* app_timer;
  Timer* spare_timer;
  Timer* close_timer;
  UdpPortManager* udp_manager;
  // The call's start conditions (set by the start-up, the tunnel's and the estimate's
  // threads).
  std::atomic<bool> tunnel_connected, bandwidth_known, sip_ready;
  bool loop_exit_flag;
  char sip_target[513];
  char mcu_host[513];
  std::atomic<uint32_t> mcu_address;            // IPv4, host order; 0 until resolved
  std::atomic<int32_t> connection_handle;       // -1 when none
};

// The one application record.
klav_app& klav_state();
// Whether `word` appears in the trace words (case-sensitive, anywhere); false until they are
// settled. Any thread.
bool klav_trace_has(const char* word);
// Settles the trace words (start-up: the configuration's trace_logs once read), for every
// thread at once; later calls change nothing.
void klav_settle_trace_words(const char* words);

// --- The tunnel ---

// The client's tunnel, null once claimed. A claim reads and forgets it in one step, so that
// the first of the main window's destruction, the SIP stack's and the tunnel's own ends tears
// it down, and the others find none.
TunnelSocket* klav_tunnel();
TunnelSocket* klav_claim_tunnel();
void klav_set_tunnel(TunnelSocket* tunnel);

// --- The login window ---

// Sends a message to the login window, when there is one (it goes with the call's start).
void klav_login_send(uint32_t message, uintptr_t wparam, intptr_t lparam);
