// platform/hotplug.cpp: the device watcher over inotify, with the simulated notifications of
// the headless backend.
#include "platform/hotplug.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/settings.h"

// Turns inotify events on the device root and its snd folder, plus simulated notifications, into
// callbacks on one waiting thread. Watching a class installs the root's watch, and for audio also
// that of snd if it exists. The wait polls the inotify descriptor and an eventfd, translates what
// it reads and calls back with no lock held. Quit and simulate change the watcher under the shared
// lock and then write to the eventfd to wake that thread.
struct platform_hotplug {
  int inotify_fd = -1;
  int wake_fd = -1;  // an eventfd: simulated notifications and quit
  std::string root;
  int root_watch = -1;
  int snd_watch = -1;
  int watch_count[platform_hotplug_class_count] = {0, 0};
  // Under the watchers' lock:
  bool quit = false;
  std::vector<platform_hotplug_class> simulated;
};

namespace {

constexpr uint32_t node_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

// The set top bit makes the result negative as an int32_t: EINVAL, 22, becomes 0x80070016.
int32_t errno_result(int error) {
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

struct watchers {
  platform_mutex mutex;
  std::vector<platform_hotplug*> open;
};

// Never destroyed: a watcher's thread may still wait while the process exits.
watchers& all() {
  static watchers* w = new watchers;
  return *w;
}

bool starts_with(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix;
}

void wake(platform_hotplug* watcher) {
  const uint64_t one = 1;
  // A full counter still wakes the waiter, which is all the write is for.
  static_cast<void>(!::write(watcher->wake_fd, &one, sizeof(one)));
}

int32_t watch_root(platform_hotplug* watcher) {
  if (watcher->root_watch >= 0) return 0;
  const int wd = inotify_add_watch(watcher->inotify_fd, watcher->root.c_str(),
                                   node_events | IN_ONLYDIR);
  if (wd < 0) return errno_result(errno);
  watcher->root_watch = wd;
  return 0;
}

// Watches <root>/snd when it exists; with `count_present`, every pcmC* entry already in it is
// one audio notification (udev made them together with the folder).
void watch_snd(platform_hotplug* watcher, bool count_present,
               std::vector<platform_hotplug_class>* notes) {
  if (watcher->snd_watch >= 0) return;
  const std::string snd = watcher->root + "/snd";
  const int wd = inotify_add_watch(watcher->inotify_fd, snd.c_str(), node_events | IN_ONLYDIR);
  if (wd < 0) return;  // not there yet: the root's watch sees it come
  watcher->snd_watch = wd;
  if (!count_present) return;
  // The folder is scanned after its watch is in place: a node made in between may be counted
  // twice, but is not missed.
  DIR* folder = opendir(snd.c_str());
  if (!folder) return;
  while (const dirent* entry = readdir(folder))
    if (starts_with(entry->d_name, "pcmC")) notes->push_back(platform_hotplug_class::audio);
  closedir(folder);
}

// An inotify watch follows the folder itself, not its name, so a folder that was moved away would
// keep reporting until its watch is removed.
void forget_snd(platform_hotplug* watcher) {
  if (watcher->snd_watch < 0) return;
  inotify_rm_watch(watcher->inotify_fd, watcher->snd_watch);
  watcher->snd_watch = -1;
}

bool watching(const platform_hotplug* watcher, platform_hotplug_class device_class) {
  return watcher->watch_count[static_cast<int>(device_class)] > 0;
}

// The notifications one inotify event makes.
void translate(platform_hotplug* watcher, const inotify_event* event,
               std::vector<platform_hotplug_class>* notes) {
  // Has to come first: the overflow event carries the descriptor -1, which would equal snd_watch
  // while no folder is watched.
  if (event->mask & IN_Q_OVERFLOW) {  // events were lost: anything may have changed
    for (int c = 0; c < platform_hotplug_class_count; ++c)
      if (watcher->watch_count[c] > 0) notes->push_back(static_cast<platform_hotplug_class>(c));
    return;
  }
  // The kernel drops this watch by itself, so only the number is cleared; that lets watch_snd add
  // a new one when the folder returns.
  if (event->wd == watcher->snd_watch && (event->mask & (IN_IGNORED | IN_DELETE_SELF))) {
    watcher->snd_watch = -1;
    return;
  }
  if (event->len == 0) return;
  const std::string_view name(event->name);
  if (event->wd == watcher->root_watch) {
    // Each event makes its own notification: a node that is created and then has its permissions
    // set gives two.
    if (starts_with(name, "video") && watching(watcher, platform_hotplug_class::video))
      notes->push_back(platform_hotplug_class::video);
    if (name == "snd" && watching(watcher, platform_hotplug_class::audio)) {
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) watch_snd(watcher, true, notes);
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) forget_snd(watcher);
    }
  } else if (event->wd == watcher->snd_watch) {
    if (starts_with(name, "pcmC") && watching(watcher, platform_hotplug_class::audio))
      notes->push_back(platform_hotplug_class::audio);
  }
}

}  // namespace

int32_t platform_hotplug_open(platform_hotplug** out) {
  if (!out) return errno_result(EINVAL);
  *out = nullptr;
  auto* watcher = new platform_hotplug;
  watcher->root = platform_settings_dev_root();
  watcher->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher->inotify_fd < 0) {
    const int32_t result = errno_result(errno);
    delete watcher;
    return result;
  }
  watcher->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (watcher->wake_fd < 0) {
    // Taken before close and delete, which may overwrite errno.
    const int32_t result = errno_result(errno);
    close(watcher->inotify_fd);
    delete watcher;
    return result;
  }
  {
    platform_lock_guard guard(all().mutex);
    all().open.push_back(watcher);
  }
  *out = watcher;
  return 0;
}

// The count goes up last, so a failed root watch leaves nothing to undo. A missing snd folder is
// no failure, and nodes already present are not reported as arrivals.
int32_t platform_hotplug_watch(platform_hotplug* watcher, platform_hotplug_class device_class) {
  if (!watcher) return errno_result(EINVAL);
  const int32_t result = watch_root(watcher);
  if (result < 0) return result;
  if (device_class == platform_hotplug_class::audio) {
    std::vector<platform_hotplug_class> none;
    watch_snd(watcher, false, &none);
  }
  platform_lock_guard guard(all().mutex);  // hotplug_simulate reads the counts
  ++watcher->watch_count[static_cast<int>(device_class)];
  return 0;
}

void platform_hotplug_unwatch(platform_hotplug* watcher, platform_hotplug_class device_class) {
  if (!watcher) return;
  {
    platform_lock_guard guard(all().mutex);
    int& count = watcher->watch_count[static_cast<int>(device_class)];
    if (count == 0) return;
    --count;
  }
  // The counts can be read without the lock because only this thread changes them. The root's
  // watch stays while either class needs it: audio relies on it to see snd appear.
  if (!watching(watcher, platform_hotplug_class::audio)) forget_snd(watcher);
  if (!watching(watcher, platform_hotplug_class::audio) &&
      !watching(watcher, platform_hotplug_class::video) && watcher->root_watch >= 0) {
    inotify_rm_watch(watcher->inotify_fd, watcher->root_watch);
    watcher->root_watch = -1;
  }
}

int32_t platform_hotplug_wait(platform_hotplug* watcher, platform_hotplug_fn callback,
                              void* context) {
  if (!watcher) return errno_result(EINVAL);
  pollfd fds[2] = {{watcher->inotify_fd, POLLIN, 0}, {watcher->wake_fd, POLLIN, 0}};
  {
    platform_lock_guard guard(all().mutex);
    // A quit arriving after this check is not lost: it writes to wake_fd, so poll returns at once.
    if (watcher->quit) return 0;
  }
  // An interrupted poll is not an error: the reads below do not block, and the call may end with 1
  // without any callback.
  if (poll(fds, 2, -1) < 0 && errno != EINTR) return errno_result(errno);
  std::vector<platform_hotplug_class> notes;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = read(watcher->inotify_fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      translate(watcher, event, &notes);
      // The length includes the padding after the name, so it leads exactly to the next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  uint64_t wakes;
  // One read resets the counter, so several wakes merge into one. It must come before the queue is
  // taken: in the other order, a simulation arriving in between would lose its wake and stay
  // queued.
  static_cast<void>(!read(watcher->wake_fd, &wakes, sizeof(wakes)));
  {
    platform_lock_guard guard(all().mutex);
    // Notifications gathered so far are dropped on quit. The flag is never cleared, so later waits
    // return 0 as well.
    if (watcher->quit) return 0;
    notes.insert(notes.end(), watcher->simulated.begin(), watcher->simulated.end());
    watcher->simulated.clear();
  }
  if (callback)
    for (platform_hotplug_class note : notes) callback(context, note);
  return 1;
}

void platform_hotplug_quit(platform_hotplug* watcher) {
  if (!watcher) return;
  platform_lock_guard guard(all().mutex);
  watcher->quit = true;
  wake(watcher);
}

void platform_hotplug_close(platform_hotplug* watcher) {
  if (!watcher) return;
  {
    // Leaving the list first, under the lock, keeps hotplug_simulate from reaching a watcher whose
    // descriptors are closed.
    platform_lock_guard guard(all().mutex);
    std::erase(all().open, watcher);
  }
  close(watcher->inotify_fd);
  close(watcher->wake_fd);
  delete watcher;
}

void hotplug_simulate(platform_hotplug_class device_class) {
  platform_lock_guard guard(all().mutex);
  for (platform_hotplug* watcher : all().open) {
    // A class not watched now is skipped, so nothing is kept for a later watch.
    if (!watching(watcher, device_class)) continue;
    watcher->simulated.push_back(device_class);
    wake(watcher);
  }
}
