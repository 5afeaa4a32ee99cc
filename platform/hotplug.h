// platform/hotplug.h: the device watcher. It reports that a video capture node or a sound
// device node of the device root (TB_DEV_ROOT, default /dev) appeared, went, was renamed or
// changed its attributes (udev sets a node's permissions just after creating it), through
// inotify: "video*" entries of the root for the video class, "pcmC*" entries of <root>/snd for
// the audio class. When <root>/snd does not exist yet (no sound card), the root is watched
// for its creation; the pcmC* entries already in it then count as arrivals. Every open watcher
// also takes the notifications tests make (hotplug_simulate).
// Threads: one thread waits (platform_hotplug_wait) and receives the call-ups, without the
// watcher's lock; any thread may simulate or quit. Watch, unwatch and close on the waiting
// thread (or before it starts, after it ended).
// Ownership: a watcher is its opener's until platform_hotplug_close.
#pragma once
#include <cstdint>

struct platform_hotplug;

enum class platform_hotplug_class : uint8_t { video, audio };
constexpr int platform_hotplug_class_count = 2;

using platform_hotplug_fn = void (*)(void* context, platform_hotplug_class device_class);

// A watcher watching nothing yet; 0 or a negative result (0x80070000 | errno).
[[nodiscard]] int32_t platform_hotplug_open(platform_hotplug** out);
// Watches the class: counted, a class stays watched until unwatched as often. Negative when
// the device root cannot be watched.
[[nodiscard]] int32_t platform_hotplug_watch(platform_hotplug* watcher,
                                             platform_hotplug_class device_class);
void platform_hotplug_unwatch(platform_hotplug* watcher, platform_hotplug_class device_class);
// Waits for notifications and calls `callback` once per notification of a watched class.
// 1 after a wake, 0 once platform_hotplug_quit was called, negative on an error.
int32_t platform_hotplug_wait(platform_hotplug* watcher, platform_hotplug_fn callback,
                              void* context);
// Ends the current or next wait with 0 (any thread).
void platform_hotplug_quit(platform_hotplug* watcher);
void platform_hotplug_close(platform_hotplug* watcher);

// --- Headless ---

// A notification of `device_class` to every open watcher that watches it.
void hotplug_simulate(platform_hotplug_class device_class);
