// tools/klav/klav.h: the client's spine: the start-up that brings up logging, the single
// instance, the command line, the configuration, the timers, the main window and the media,
// network and signalling layers; the message loop and the shutdown; the fatal exits; and the
// process-wide state the other parts of the client share.
// Threads: klav_run runs on the main thread and returns the exit code. fatal_exit may be
// called on any thread. The state below is written at start-up on the main thread; the
// fields that other threads change say so.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "platform/crash_guard.h"
#include "tools/klav/klav_command_line.h"
#include "tools/klav/klav_config.h"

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

// --- Ending ---

// Formats the text (1024 bytes at most), shows it in a box ("Error" with a warning icon and
// exit code 1, or "Info" and 0), releases the single-instance lock, asks the main window's
// thread to destroy it, closes the login window ("destroy login wnd"), prints "exit: %s",
// flushes the log and ends the process. Never returns and never waits for the main thread.
[[noreturn]] void fatal_exit(bool error, const char* format, ...);
// Log the text at Error or Info and show it in a box owned by the main window; return when
// the box is closed.
void show_error_box(const char* text);
void show_info_box(const char* text);
// CM_CALL_ENDED on the main window: close the SIP connection, show the text of (class,
// detail) and destroy the window.
void klav_end_call(uint32_t reason_class, uint32_t detail);

// Present for an orderly hang-up with a deadline, not called by the client: asks the SIP
// stack to close the connection and arms the shutdown timer for 1500 ms, after which the
// process ends through fatal_exit ("Initiating hard shutdown").
void hangup_with_deadline();
// Present, not called: destroys every media object and ends the message loop at its next
// message.
void stop_media_and_loop();

// --- Crashes ---

// Every thread's fault goes to one filter: it writes "CRASH! - attempting to write log" and
// the crash log, puts the box text on standard error and ends the process with exit code 3,
// all async-signal-safe. This hands it to the debug threads' and the media threads' guards;
// the main thread runs under klav_crash_guard().
void klav_install_crash_handling();
const platform_crash_guard* klav_crash_guard();

// --- Start-up ---

// Ignores SIGPIPE and blocks SIGINT and SIGTERM for every thread started after it, and starts
// the thread that takes them: each closes the main window (WM_CLOSE), or ends the process
// with its exit code once the window has gone. The main thread, before any other starts
// (klav_run calls it).
void klav_take_stop_signals();

// The whole run for one command line (the words after the program's name joined by single
// blanks); the process exit code.
int klav_run(const char* command_line);
