// The single-instance lock, the fatal exit and the boxes.
#include "client/base/klav_ending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/base/klav_config.h"
#include "client/base/klav_exit.h"
#include "client/base/klav_log.h"
#include "client/base/klav_state.h"
#include "client/base/settings_folder.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "shared/misc/print_engine.h"

namespace {

constexpr const char* kInstanceLockName = "klavMutex1.lock";
constexpr size_t kFatalTextBytes = 1024;

std::atomic<int> instance_lock_fd{-1};
std::atomic<klav_window_guard> window_guard{nullptr};
std::atomic<klav_box_shower> box_shower{platform_message_box};

int32_t show_box_to(platform_window* owner, const char* text, bool error) {
  const uint32_t flags = platform_mb_setforeground |
                         (error ? platform_mb_iconwarning : platform_mb_iconinformation);
  return box_shower.load()(owner, text, error ? "Error" : "Info", flags);
}

int32_t show_box(const char* text, bool error) {
  return show_box_to(klav_state().main_window, text, error);
}

}  // namespace

// --- Single instance ---

// The lock lives beside the session's other runtime files, else in the settings folder; it
// is released by the kernel when the process ends however it ends.
int klav_instance_lock_take(char* refusal, size_t refusal_bytes) {
  char path[config_path_bytes];
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0]) {
    if (print_to_buffer(path, sizeof path, "%s/%s", runtime, kInstanceLockName) >=
        static_cast<int32_t>(sizeof path))
      path[0] = '\0';
  } else if (!settings_file_path(path, sizeof path, kInstanceLockName, true)) {
    // The folders were made, checked and tightened first; one refused is named there.
    path[0] = '\0';
  }
  if (!path[0]) {
    std::snprintf(refusal, refusal_bytes, "no folder for the instance lock %s", kInstanceLockName);
    return -2;
  }
  // By the settings folder's rules, and stricter: no link is followed at all (one planted
  // there would have the client create or lock a file elsewhere), and only this user's own
  // file with one link is used. A refused file is left as it is.
  settings_folder_refusal refused = settings_folder_refusal::none;
  int fd = settings_folder_open_resolved(path, settings_folder_access::write, &refused);
  if (fd < 0) {
    const int error = errno;
    const char* slash = std::strrchr(path, '/');
    const int folder_length = slash ? static_cast<int>(slash - path) : 0;
    if (refused == settings_folder_refusal::failed)
      std::snprintf(refusal, refusal_bytes,
                    "cannot create the instance lock %s in the folder %.*s: %s", kInstanceLockName,
                    folder_length, path, std::strerror(error));
    else
      std::snprintf(refusal, refusal_bytes, "the instance lock %s not used: %s", path,
                    refused == settings_folder_refusal::foreign_link
                        ? "a symbolic link (not followed)"
                        : settings_folder_refusal_text(refused));
    return -2;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void klav_instance_lock_keep(int fd) {
  instance_lock_fd.store(fd);
}

void klav_instance_lock_release() {
  int fd = instance_lock_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// --- Ending ---

void klav_ending_set_window_guard(klav_window_guard guard) {
  window_guard.store(guard);
}

void klav_ending_set_box_for_tests(klav_box_shower shower) {
  box_shower.store(shower != nullptr ? shower : platform_message_box);
}

void klav_fatal_box(const char* text, bool error) {
  // The guard is held only to reach the window, never while the box waits for its user:
  // the media threads take the same lock, and a box left open would stall them and the
  // watchdog would report the hold. The window is handed over raised; the box is owned by
  // it only when it is this thread's own, since then nothing can destroy it while the box
  // runs (and a box cannot be modal over another thread's window anyway).
  struct hand_over {
    platform_window* owner;
  } taken{nullptr};
  const klav_window_use take = [](platform_window* window, void* context) {
    if (!window) return;
    platform_window_raise(window);
    if (platform_window_is_mine(window)) static_cast<hand_over*>(context)->owner = window;
  };
  // The window belongs to the main thread, which may be busy or waiting for this one: it is
  // asked to close, not waited for; the guard gives the window that is there now, or none.
  const klav_window_use close = [](platform_window* window, void*) {
    if (window) platform_window_post(window, platform_wm_close, 0, 0);
  };
  const klav_window_guard guard = window_guard.load();
  const auto under_guard = [guard](klav_window_use use, void* context) {
    if (guard)
      guard(use, context);
    else
      use(klav_state().main_window.load(), context);
  };
  under_guard(take, &taken);
  show_box_to(taken.owner, text, error);
  klav_instance_lock_release();
  under_guard(close, nullptr);
}

void fatal_exit(bool error, const char* format, ...) {
  char text[kFatalTextBytes];
  va_list arguments;
  va_start(arguments, format);
  vprint_to_buffer(text, sizeof text, format, arguments);
  va_end(arguments);
  // The main thread is not held while the box waits (no lock is): should it end the run
  // meanwhile (its window closed), the run still ends as an error.
  if (error) klav_exit_note_error();
  klav_fatal_box(text, error);
  klav_app& app = klav_state();
  if (app.login_window) {
    app_log_write("destroy login wnd");
    platform_window_post(app.login_window, platform_wm_close, 0, 0);
  }
  std::printf("exit: %s\n", text);
  std::fflush(stdout);
  app_log_close();
  _exit(error ? klav_exit_error : klav_exit_normal);
}

void show_error_box(const char* text) {
  app_log_error("%s", text);
  show_box(text, true);
}

void show_info_box(const char* text) {
  app_log_info("%s", text);
  show_box(text, false);
}
