// client/base/klav_ending.h: how the client ends when it must: the single-instance lock,
// the fatal exit with its box, and the error and info boxes every room shows.
// Threads: fatal_exit may be called on any thread; the boxes on the thread that shows them.
#pragma once
#include <cstddef>
#include <cstdint>

struct platform_window;

// Formats the text (1024 bytes at most), shows it in a box ("Error" with a warning icon and
// exit code 1, or "Info" and 0), releases the single-instance lock, asks the main window's
// thread to destroy it, closes the login window ("destroy login wnd"), prints "exit: %s",
// flushes the log and ends the process. Never returns and never waits for the main thread.
[[noreturn]] void fatal_exit(bool error, const char* format, ...);
// The guard under which fatal_exit reaches the main window: `use` runs under it with the
// window, or with null once the window is going. Media control owns it (the display is made
// under it); the program installs it at start-up, and until then the window is used
// unguarded. The guard is held only to raise the window and to ask it to close, never while
// the box waits for its user.
using klav_window_use = void (*)(platform_window* window, void* context);
using klav_window_guard = void (*)(klav_window_use use, void* context);
void klav_ending_set_window_guard(klav_window_guard guard);
// fatal_exit's box without the end: the main window raised, the box ("Error" or "Info") shown
// with no lock held, owned by the window when the window is the calling thread's own, then
// the single-instance lock released and the window asked to close. Returns when the box is
// closed.
void klav_fatal_box(const char* text, bool error);
// Every box of this module goes through `shower` (platform_message_box's shape); null puts
// platform_message_box back. For tests.
using klav_box_shower = int32_t (*)(platform_window* owner, const char* text, const char* title,
                                    uint32_t flags);
void klav_ending_set_box_for_tests(klav_box_shower shower);
// Log the text at Error or Info and show it in a box owned by the main window; return when
// the box is closed.
void show_error_box(const char* text);
void show_info_box(const char* text);

// --- Single instance ---

// Takes the session's instance lock, "klavMutex1.lock" in $XDG_RUNTIME_DIR, else in the
// settings folder (made, checked and tightened first): its descriptor, -1 when another client
// holds it, -2 when the lock file cannot be made or is refused, with `refusal` saying which
// folder or file and why (the box's words name nothing a user can act on). The file is opened
// following no symbolic link, and must be this user's with one link; a refused one is left
// as it is. The kernel releases the lock when the process ends however it ends.
int klav_instance_lock_take(char* refusal, size_t refusal_bytes);
// Keeps the taken lock's descriptor for klav_instance_lock_release (fatal_exit releases it).
void klav_instance_lock_keep(int fd);
void klav_instance_lock_release();
