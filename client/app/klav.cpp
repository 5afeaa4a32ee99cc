// The client's start-up, message loop, shutdown and fatal exits.
#include "client/app/klav.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/app/klav_call_ups.h"
#include "client/base/klav_engine_log.h"
#include "client/base/klav_exit.h"
#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_platform.h"
#include "client/call/bandwidth_store.h"
#include "client/call/klav_call.h"
#include "client/call/klav_callbacks.h"
#include "client/diag/klav_profiler.h"
#include "client/diag/stackwalk.h"
#include "client/help/webhelp.h"
#include "client/media/media_control.h"
#include "client/ui/config_dialog.h"
#include "client/ui/login_window.h"
#include "client/ui/main_window.h"
#include "media/base/as_base.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/engine/astream.h"
#include "media/engine/vs_encoder.h"
#include "media/engine/vstream.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "platform/ui_font.h"
#include "platform/window.h"
#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/message_queue.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/net/network_support.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "video/vutil/font.h"
#include "video/display_layer/display_layer.h"

namespace {

constexpr const char* kLogFileName = "klav_log.txt";
constexpr const char* kHelpFile = "WebHelp/Tallowbridge.htm";
// The crash box: its start, then where the crash log went, or that none could be written.
constexpr const char* kCrashBoxText = "The application has crashed and must close - ";
constexpr int32_t kLogCategories = 20;
constexpr uint32_t kProfilerMask = 28;
constexpr uint32_t kProfilerMaskWithThreads = 30;


// --- Crash filter ---

// Runs inside the fault handler of whichever thread crashed, or on the fatal path: only
// async-signal-safe work. A fault has `info`; a fatal stop without one has its text.
// The screen saver needs nothing: the hold is this process's own and ends with it.
void log_crash(const platform_crash_info* info, const char* text) {
  app_log_crash_line("KLAV: CRASH! - attempting to write log");
  const char* name = klav_crash_thread_name();
  if (!name) name = "<unknown thread>";
  const bool written = info ? write_crash_log(info, klav_version_text, name)
                            : write_crash_log_text(text, klav_version_text, name);
  // The box names the file that was really written (a refused crash.log is not).
  const char* const box[] = {"box Error: ", kCrashBoxText,
                             written ? "see " : "no crash log could be written",
                             written ? stackwalk_crash_log_path() : "",
                             written ? " for diagnostics" : "", "\n"};
  for (const char* piece : box) (void)::write(STDERR_FILENO, piece, std::strlen(piece));
}

platform_crash_verdict crash_filter(const platform_crash_info* info) {
  log_crash(info, nullptr);
  _exit(klav_exit_crash);
}

// The media library's fatal stop (os_exitf): the same log with its text in place of the
// fault; the media layer then ends the process with the crash's exit code.
void fatal_text_hook(const char* text) {
  log_crash(nullptr, text);
}

platform_crash_verdict guard_filter(void*, const platform_crash_info* info) {
  return crash_filter(info);
}

const platform_crash_guard kCrashGuard = {guard_filter, nullptr, klav_exit_crash};

// --- Thread names ---

void on_thread_named(const char* name) {
  if (klav_trace_has("THREAD_NAMES"))
    app_log_trace("thread %x a.k.a pthread: %0X named %s", platform_thread_current_id(),
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                      reinterpret_cast<void*>(pthread_self()))),
                  name ? name : "");
  klav_profiler_name_thread(name);
}

// --- Stop signals ---

sigset_t stop_signals;

// SIGINT and SIGTERM close the main window as its close box would, each one that comes (a
// user's second Ctrl-C asks again); once the window has gone they end the process with its
// exit code, so a shutdown that hangs can still be stopped. They are taken here with sigwait,
// never in a handler.
void stop_signal_thread(void*) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&stop_signals, &signal_number) != 0) continue;
    platform_window* window = klav_state().main_window.load();
    if (window && platform_window_post(window, platform_wm_close, 0, 0)) continue;
    _exit(klav_exit_code());
  }
}

}  // namespace

void klav_take_stop_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (!platform_thread_start_detached("klav_stop_signals", stop_signal_thread, nullptr))
    std::fputs("klav: SIGINT and SIGTERM will end the process without closing the window\n",
               stderr);
}

namespace {

// --- Console ---

void open_console() {
  if (app_log_console()) return;
  app_log_set_console(true);
  if (::isatty(STDOUT_FILENO)) {
    std::fputs("\033]0;KLAV Debug window\007", stdout);
    std::fflush(stdout);
  }
}

// --- Media debug call-ups ---

uint32_t timer_time() {
  return static_cast<uint32_t>(timer_now());
}

void print_vs_profile(int32_t id, uint32_t mean_run_us, int32_t memory, int32_t record_size,
                      uint32_t percent_run, const vs_profile_record* profile) {
  char line[192];
  (void)vs_profile_trace_line(line, sizeof line, id, mean_run_us, timer_time(), memory,
                              record_size, percent_run, profile);
  std::fputs(line, stdout);
}

void print_vs_encoder(int32_t id, const vs_encoder_report* report) {
  char line[96];
  (void)vs_encoder_trace_line(line, sizeof line, id, timer_time(), report);
  std::fputs(line, stdout);
}

void print_as_profile(int32_t id, uint32_t mean_run_us, int32_t memory, int32_t second,
                      uint32_t percent_run) {
  std::printf("vs profile obj 0x%08X: %u %u %u %u %u\n", static_cast<uint32_t>(id), mean_run_us,
              timer_time(), static_cast<uint32_t>(memory), static_cast<uint32_t>(second),
              percent_run);
}

int32_t info_level(void*, const char*) {
  return log_level_info;
}

// --- Media, network and signalling ---

void initialise_media_network_sip() {
  klav_app& app = klav_state();
  vs_init();
  vs_set_trace_level(klav_trace_has("VIDEO") ? 0 : 1);
  vs_set_log_callback(klav_video_log);
  as_init();
  as_set_trace_level(klav_trace_has("AUDIO") ? 0 : 1);
  as_set_log_callback(klav_audio_log);

  if (!app.estimate_bandwidth) (void)klav_call_set_start_flag(klav_start_flag::bandwidth_known);

  // Bounded, so that media control's signed sizes taken from it never wrap.
  app.max_tx_width = config_max_tx_width(app.config.max_resolution);
  static_assert(config_max_resolution_limit * 3 / 4 <= INT32_MAX);
  app.max_tx_height = app.max_tx_width * 3 / 4;

  (void)network_init();
  msg_indication_queue_log_init();
  message_queue_init();

  app.udp_manager = udp_port_manager_create(2, log_output_register_category("UDP"));
  if (!app.udp_manager) fatal_exit(true, "failed to create UDP port manager");
  if (!udp_port_manager_configure_port(app.udp_manager, 3, app.udp_port, 0))
    app_log_error("Could not open the media UDP port %u", app.udp_port);

  capability_set_init(16, 64, 256, 480, 480, 480);

  app_log_info("UI init");
  uint32_t media_flags = (klav_trace_has("VS_DECODER") ? 2u : 0u) |
                         (klav_trace_has("AS_DECODER") ? 1u : 0u);
  if (!init_media_control(media_flags)) app_log_error("Media control did not start");

  static TunnelOwnerOps owner{};
  klav_callbacks_fill_tunnel_owner(&owner);
  if (!tunnel_socket_init(app.udp_manager, 1)) fatal_exit(true, "Failed to initialise the tunnel");
  if (klav_trace_has("NETWORK")) (void)log_output_set_level_by_name("NETWORK", log_level_debug);
  klav_set_tunnel(tunnel_socket_create(&owner, nullptr, "klav1"));

  SipStackConfig config{};
  klav_callbacks_fill_sip(&config.callbacks);
  app_log_info("initialise SIP");
  message_queue_init();
  config.numConnections = 5;
  config.numRegistrations = 2;
  config.numWorkerThreads = 4;
  config.userData = nullptr;
  config.tcpServiceManager = nullptr;
  config.udpPortManager = app.udp_manager;
  config.udpPort = 5060;
  config.sipsPort = 5061;
  config.sipPort = 5060;
  config.isFocus = nullptr;
  if (!sipStack().init(config)) fatal_exit(true, "Failed to inititialise SIP");
  if (klav_trace_has("SIP")) (void)log_output_set_level_by_name("SIP", log_level_debug);
  app_log_info("initialised SIP");
  (void)klav_call_set_start_flag(klav_start_flag::sip_ready);
}

// --- Start-up steps ---

// The UI text's engine, before any window, dialog or box of the start-up and for the whole
// run: the desktop's sans-serif face on a screen; the built-in 6x10 font where fontconfig
// finds none, and on the headless backend, whose pictures must be the same on every machine.
// What was chosen, for the log once it is open.
std::string install_text_engine() {
  const platform_text_engine* engine = nullptr;
  std::string told;
  if (platform_window_backend() == platform_backend::x11) {
    engine = platform_ui_font_engine();
    const platform_ui_font_choice choice = platform_ui_font_chosen();
    told = engine ? "UI font: " + choice.family + " (" + choice.file + ") at " +
                        std::to_string(platform_ui_font_pixels) + " pixels"
                  : "UI font: " + choice.failure + "; the built-in 6x10 font draws the text";
  } else {
    told = "UI font: the built-in 6x10 font (headless)";
  }
  if (!engine) {
    font_module_init();  // the built-in font in slot 0, before vs_init starts the rest
    engine = &display_layer_text_engine;
  }
  platform_window_set_text_renderer(engine);
  return told;
}

void start_runtime() {
  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  klav_install_crash_handling();
  log_output_init(kLogCategories);
  log_output_set_level_callback(info_level, nullptr);
  (void)app_log_init_category();
  log_output_add_sink(app_log_sink, nullptr, 0);
  klav_stack_walk_init();
  klav_profiler_create();
  debug_pthread_set_thread_start_hook(on_thread_named);
  os_thread_named_callback.store(on_thread_named);
  debug_pthread_register_main_thread(__FILE__);
  on_thread_named("kweMainThread");
  static const klav_watchdog_ops kWatchdog = {klav_profiler_report};
  if (!klav_watchdog_start(&kWatchdog)) app_log_error("Could not start the mutex watchdog");
}

void read_configuration(bool conf_option) {
  klav_app& app = klav_state();
  config_settings_init(&app.config);
  // A file that is there but could not be read holds the user's settings: the dialog's record
  // serves this run, and the file is kept for the next one.
  std::string unreadable;
  if (!config_read(&app.config, &unreadable) || conf_option) {
    (void)config_dialog_run(app.main_window, &app.config, config_dialog_real_sources());
    if (!unreadable.empty())
      app_log_error("unable to write config: %s: kept as it is", unreadable.c_str());
    else if (config_write(&app.config))
      app_log_info("wrote config");
    else
      app_log_error("unable to write config");
  }
}

void take_call_values() {
  klav_app& app = klav_state();
  config_settings& config = app.config;
  if (!config.trace_logs[0])
    std::snprintf(config.trace_logs, sizeof config.trace_logs, "%s", config_default_trace_logs);
  klav_settle_trace_words(config.trace_logs);
  if (klav_trace_has("KLAV")) (void)log_output_set_level_by_name("KLAV", log_level_debug);

  std::snprintf(app.display_name, sizeof app.display_name, "%s", config.display_name);
  if (!app.display_name[0]) default_display_name(app.display_name);
  if (config.bitrate_tx == 0) config.bitrate_tx = config_default_bitrate;
  if (config.bitrate_rx == 0) config.bitrate_rx = config_default_bitrate;
  app.tx_rate = static_cast<uint32_t>(config.bitrate_tx);
  app.rx_rate = static_cast<uint32_t>(config.bitrate_rx);

  if (config.register_protocol) {
    if (url_scheme_ensure_registered())
      app_log_info("Protocol registered ok");
    else
      app_log_error("Failed to ensure protocol registered");
  } else {
    app_log_info("Not checking protocol registration");
  }

  app.num_connections = config.num_connections ? config.num_connections
                                               : config_default_num_connections;
  app.udp_port = static_cast<uint16_t>(config.udp_port ? config.udp_port
                                                       : config_default_udp_port);
  app.estimate_bandwidth = config.estimate_bandwidth != config_tristate_false;
  app.max_rx_resolution = config.max_rx_resolution;
  if (app.max_rx_resolution < 1 || app.max_rx_resolution > 4)
    app.max_rx_resolution = config_default_max_rx_resolution;
}

void on_auto_close_timer(void*, Timer*) {
  app_log_warning("Automated close occuring");
  if (platform_window* window = klav_state().main_window)
    platform_window_post(window, platform_wm_close, 0, 0);
}

// Registers the class and makes the window; false after the box of the failure.
bool create_main_window() {
  klav_app& app = klav_state();
  platform_ui_class window_class{klav_main_window_class, main_window_procedure, 114, 0, 0};
  if (!platform_ui_register_class(window_class)) {
    show_error_box("Unable to register main window");
    return false;
  }
  platform_point size = main_window_creation_size(app.widescreen);
  app_log_write("create main window, %u by %u", size.x, size.y);
  platform_point origin = main_window_start_position(size.x, size.y);
  app.main_window = platform_ui_create_window(
      klav_main_window_class, platform_window_kind::popup, nullptr,
      {origin.x, origin.y, origin.x + size.x, origin.y + size.y}, klav_main_window_title,
      nullptr);
  if (!app.main_window) {
    show_error_box("Unable to create main window");
    return false;
  }
  app_log_write("main window created OK");
  app.tunnel_connected.store(false);
  app.bandwidth_known.store(false);
  app.sip_ready.store(false);
  if (klav_trace_has("VS_PROFILE")) vs_set_profile_callback(print_vs_profile);
  if (klav_trace_has("VS_ENCODER")) vs_set_encoder_stats_callback(print_vs_encoder);
  if (klav_trace_has("AS_PROFILE")) as_set_profile_callback(print_as_profile);
  klav_profiler_set_mask(klav_trace_has("THREAD_PROFILE") ? kProfilerMaskWithThreads
                                                              : kProfilerMask);
  klav_profiler_start();
  return true;
}

void start_ui_script() {
  for (uint32_t message = CM_CALL_ADDRESS; message <= CM_CONNECT_AUDIO; ++message)
    platform_ui_script_name_message(message, klav_message_name(message));
  if (!platform_ui_script_start(klav_state().main_window))
    app_log_warning("The UI script has lines that were not understood");
}

void hand_over_address() {
  klav_app& app = klav_state();
  if (app.options.has_address) {
    auto address = reinterpret_cast<intptr_t>(app.options.address);
    klav_login_send(CM_CALL_ADDRESS, 0, address);
    platform_window_send(app.main_window, CM_CALL_ADDRESS, 0, address);
  } else {
    klav_login_send(CM_SET_STATE, CLS_NEED_ADDRESS, 0);
  }
}

void arm_auto_close() {
  klav_app& app = klav_state();
  app_log_write("Setting auto close for %u seconds", app.options.close_seconds);
  app.close_timer = timer_create_simple();
  if (app.close_timer)
    timer_set(app.close_timer, timer_now() + uint64_t{app.options.close_seconds} * 1000,
              on_auto_close_timer, nullptr, __FILE__, __LINE__);
}

void run_message_loop() {
  platform_message message;
  while (platform_get_message(&message) > 0) {
    if (klav_state().loop_exit_flag) break;
    platform_translate_message(&message);
    platform_dispatch_message(&message);
  }
}

int shut_down() {
  destroy_all_media();
  platform_screen_saver_release();
  klav_exit_recover_at_shutdown();
  klav_profiler_stop();
  // Here, not at exit: main ends with _exit, which runs no exit handlers.
  webhelp_exit_cleanup();
  app_log_trace("ENDED ENDED ENDED ENDED ENDED");
  app_log_close();
  return klav_exit_code();
}

// The steps of the run; the result is the exit code.
int run_steps(const char* command_line) {
  klav_app& app = klav_state();
  const std::string text_engine = install_text_engine();
  char log_path[config_path_bytes];
  bool have_log_path = settings_file_path(log_path, sizeof log_path, kLogFileName, true);

  // The instance lock comes before the log: a second start must leave the running client's
  // log as it is.
  char lock_refusal[config_path_bytes + 128];
  int lock = klav_instance_lock_take(lock_refusal, sizeof lock_refusal);
  if (lock == -1) fatal_exit(true, "%s", call_end_message(call_end_already_running, 0, nullptr));
  if (lock < 0) {
    // The folder at fault, where the user reads: the log when it opens (the lock's folder may
    // be another), else standard error.
    if (have_log_path && app_log_open(log_path)) {
      app_log_set_start_clock(platform_clock_ms());
      app_log_write("KLAV: %s", lock_refusal);
    } else {
      std::fprintf(stderr, "klav: %s\n", lock_refusal);
    }
    fatal_exit(true, "Unknown mutex creation error");
  }
  klav_instance_lock_keep(lock);
  bool log_open = have_log_path && app_log_open(log_path);

  app_log_set_start_clock(platform_clock_ms());
  platform_screen_saver_hold();
  start_runtime();
  app_log_info("%s", text_engine.c_str());

  if (uint32_t fault = klav_scan_command_line(command_line, &app.options)) {
    char unused[call_end_message_bytes];
    fatal_exit(true, "%s", call_end_message(fault, 0, unused));
  }
  if (app.options.annot) {
    backtrace_annotate(app.options.address);
    return 0;
  }
  if (!app.options.no_debug && (app.options.debug || !log_open)) open_console();
  if (!log_open) std::fputs("ERROR: Could not open log file\n", stdout);

  if (!program_folder_file_path(app.help_path, sizeof app.help_path, kHelpFile))
    app.help_path[0] = '\0';
  read_configuration(app.options.conf);
  if (app.options.no_conference) return 0;
  if (!app.options.no_debug && app.config.debug_console_on == config_tristate_true)
    open_console();
  take_call_values();

  if (timer_init() != 0) fatal_exit(true, "Unable to start the timer service");
  app.shutdown_timer = timer_create_simple();
  app.app_timer = timer_create_simple();
  app.spare_timer = timer_create_simple();

  if (app.config.widescreen_display == config_tristate_true)
    app.widescreen = true;
  else if (app.config.widescreen_display == config_tristate_false)
    app.widescreen = false;
  else
    app.widescreen = detect_widescreen();

  if (!init_custom_controls()) {
    app_log_error("Could not initialise custom controls");
    show_error_box("Unable to initialise Program");
  }
  if (!create_main_window()) return 0;
  start_ui_script();

  app.os_generation = windows_major_version();
  app.sip_target[0] = '\0';
  initialise_media_network_sip();
  hand_over_address();
  if (app.options.close) arm_auto_close();
  run_message_loop();
  return shut_down();
}

struct run_call {
  const char* command_line;
  int exit_code;
};

void guarded_run(void* argument) {
  auto* call = static_cast<run_call*>(argument);
  call->exit_code = run_steps(call->command_line);
}

}  // namespace

// --- Crashes ---

void klav_install_crash_handling() {
  debug_pthread_set_crash_hook(crash_filter);
  os_set_thread_crash_filter(guard_filter);
  os_set_crash_hook(fatal_text_hook);
  platform_thread_set_crash_guard(&kCrashGuard);
}

const platform_crash_guard* klav_crash_guard() {
  return &kCrashGuard;
}

// --- Dormant shutdown routines ---

namespace {

std::atomic<bool> shutdown_deadline_armed{false};
std::atomic<bool> media_stopped{false};

void on_shutdown_deadline(void*, Timer*) {
  fatal_exit(true, "Initiating hard shutdown");
}

}  // namespace

void hangup_with_deadline() {
  klav_app& app = klav_state();
  app_log_write("Hangup");
  int32_t connection = app.connection_handle.load();
  if (connection != -1)
    (void)sipStack().closeConnection(static_cast<ConnectionHandle>(connection), 2);
  if (shutdown_deadline_armed.load()) return;
  if (!app.shutdown_timer)
    fatal_exit(true, "Shutdown timer does not exist - hard shutdown now");
  app_log_write("Initiating shutdown timer");
  shutdown_deadline_armed.store(true);
  timer_set(app.shutdown_timer, timer_now() + 1500, on_shutdown_deadline, nullptr, __FILE__,
            __LINE__);
}

void stop_media_and_loop() {
  media_stopped.store(true);
  destroy_all_media();
  klav_state().loop_exit_flag = true;
}

// --- Start-up ---

int klav_run(const char* command_line) {
  klav_state().connection_handle.store(-1);
  klav_install_call_ups();
  klav_take_stop_signals();
  run_call call{command_line, 0};
  platform_crash_guard_run(&kCrashGuard, guarded_run, &call);
  return call.exit_code;
}
