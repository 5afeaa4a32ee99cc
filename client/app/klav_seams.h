// tools/klav/klav_seams.h: where the start-up and the main window reach the parts of the
// client that are built later: media control, the call road, the login window and the
// dialogs, and the crash log with its thread profiler. Each answers neutrally (and says so in
// the log where a user would have seen something) until its owner fills the body.
// Threads: as their callers (the main thread unless noted).
#pragma once
#include <cstdint>

#include "platform/crash_guard.h"
#include "platform/window.h"

struct config_settings;
struct TunnelOwnerOps;
struct SipCallbacks;
struct ThreadProfiler;

// --- Media control ---

// Media control (tools/klav/media_control.h): initialise it with its trace flags (bit 0 "AS_DECODER",
// bit 1 "VS_DECODER"); false when it cannot start.
bool klav_seam_init_media_control(uint32_t flags);
// Destroy every media object under the media mutex.
void klav_seam_destroy_all_media();
// The display, a child of the main window on a thread of its own, closed before its parent
// goes: a paint after that would find its parent's record freed.
void klav_seam_destroy_display();
// The main window's media messages (CM_VIDEO_RX_SIZE, CM_CONTENT_RX_SIZE, CM_CONNECT_AUDIO
// and the display's notice; CM_FAST_UPDATE goes through the window's actions); true when
// handled.
bool klav_seam_media_message(platform_window* main_window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam);

// --- The call road ---

// The tunnel owner's five call-ups and the SIP call-ups (tools/klav/klav_callbacks.h).
void klav_seam_fill_tunnel_owner(TunnelOwnerOps* ops);
void klav_seam_fill_sip_callbacks(SipCallbacks* callbacks);
// CM_CALL_ADDRESS on the main window: parse the link and connect (tools/klav/klav_call.h).
void klav_seam_call_address(platform_window* main_window, const char* address);

// --- Adaptive quality ---

// Starts the performance monitor (tools/klav/performance_monitor.h) with its low and high
// thresholds and the two quality steps; a monitor that cannot start is logged and the call
// runs without it.
void klav_seam_start_performance_monitoring(uint32_t low_threshold, uint32_t high_threshold);

// --- Bandwidth store ---

struct TunnelSocket;
// Loads the bandwidth store (at most 128 records) and looks up the gateway's hardware address
// for the tunnel's first send connection (tools/klav/bandwidth_store.h); the call's placement
// depends on neither. On a tunnel thread holding "&tunnel_socket_mutex": it only reads files.
void klav_seam_check_bandwidth_store(TunnelSocket* tunnel);

// --- Login window and dialogs ---

// The login window (tools/klav/login_window.h): its custom controls (false on failure); the
// window as a child of the main window at `area`, in its client coordinates (null without
// it); CM_CALL_ADDRESS and
// CM_SET_STATE sent to it (nothing without it); its closing when the call is up.
bool klav_seam_init_custom_controls();
platform_window* klav_seam_login_create(platform_window* main_window, platform_rect area);
void klav_seam_login_message(platform_window* login, uint32_t message, uintptr_t wparam,
                             intptr_t lparam);
void klav_seam_login_close(platform_window* login);
// The modal configuration dialog over the record (tools/klav/config_dialog.h).
void klav_seam_configuration_dialog(platform_window* owner, config_settings* settings);

// --- Crash log and thread profiler ---

// The stack-walk support ("STACKWALK", the unwinder, the crash log's path).
void klav_seam_stack_walk_init();
// Annotates a crash log (the "annot" option); the process then returns 0.
void klav_seam_annotate(const char* path);
// The thread profiler: create (5000 ms period), set its report mask, start, name the
// calling thread, report (the thread list), stop.
void klav_seam_profiler_create();
void klav_seam_profiler_set_mask(uint32_t mask);
void klav_seam_profiler_start();
void klav_seam_profiler_name_thread(const char* name);
void klav_seam_profiler_report();
void klav_seam_profiler_stop();
// The profiler made by klav_seam_profiler_create (null before); for status and tests.
ThreadProfiler* klav_seam_profiler_instance();
// These run inside the fault handler or the fatal path, so they are async-signal-safe:
// the crashing thread's name from the profiler's table (null: "<unknown thread>"), and the
// crash log written with the version text and that name, for a fault or for a fatal text.
const char* klav_seam_crash_thread_name();
void klav_seam_write_crash_log(const char* version, const char* thread_name,
                               const platform_crash_info* info);
void klav_seam_write_crash_text(const char* version, const char* thread_name, const char* text);
