// client/app/klav.h: the client's spine: the start-up that brings up logging, the single
// instance, the command line, the configuration, the timers, the main window and the media,
// network and signalling layers, and installs the call-ups through which the lower rooms
// reach the higher ones; the message loop and the shutdown; the crash filter.
// Threads: klav_run runs on the main thread and returns the exit code.
#pragma once
#include <cstdint>

#include "client/base/klav_ending.h"
#include "client/base/klav_state.h"
#include "platform/crash_guard.h"

// --- Dormant shutdown routines ---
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
