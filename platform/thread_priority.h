// platform/thread_priority.h: raising the calling thread to time-critical priority.
// Time-critical threads (media ticks, audio) run under the real-time FIFO policy, which
// puts them ahead of every normal thread. The system may refuse it to an unprivileged
// process; callers then go on at normal priority.
// Threads: any thread, for itself.
#pragma once

enum class platform_priority_result { raised, not_permitted, failed };

[[nodiscard]] platform_priority_result platform_thread_raise_to_time_critical();
