// platform/cpu_idle.h: the processor's idle share, as a query that is opened once, then
// collected and read in turn. The value is the idle share between the last two collections,
// so after a single collection there is none yet (the status says so).
// Linux reads the "cpu " line of <root>/proc/stat: idle percent = delta(idle + iowait) x 100 /
// delta(user + nice + system + idle + iowait + irq + softirq + steal), integer division. The
// root folder is a parameter so that tests read copies of the file.
// Headless runs replace the file with a script (the TB_CPU_IDLE row of platform/settings.h,
// for example "25,25,2,2"): each collection after the first takes the next value and the last
// value repeats. A script that is set is used whatever the root.
// Results are 0 or an errno value. Threads: one query belongs to one thread at a time.
#pragma once
#include <cstdint>

struct platform_cpu_idle;  // defined in cpu_idle.cpp

// What the read's status says about the value.
enum platform_cpu_idle_status : uint32_t {
  platform_cpu_idle_valid = 0,
  platform_cpu_idle_one_sample = 1,   // fewer than two collections so far
  platform_cpu_idle_no_progress = 2,  // the counters did not move (or went back)
};

// The counter's name in logs.
constexpr const char* platform_cpu_idle_counter_path = "/proc/stat cpu idle";

// --- Lifetime ---

// Opens the query on <root>/proc/stat (null or "" for the real one), or on the script when
// one is set: ENOENT, EACCES... when the file does not open, EINVAL for a malformed script.
[[nodiscard]] int platform_cpu_idle_open(const char* root, platform_cpu_idle** query);
// Checks that the source has the "cpu " line (EINVAL when not, or the read's errno); its
// values are read by the collections.
[[nodiscard]] int platform_cpu_idle_add_counter(platform_cpu_idle* query);
void platform_cpu_idle_close(platform_cpu_idle* query);

// --- Operations ---

// Takes a sample of the counters: the file's read errno, or EINVAL for a missing or short
// "cpu " line; a failed collection keeps the earlier samples.
[[nodiscard]] int platform_cpu_idle_collect(platform_cpu_idle* query);
// The idle percentage (0-100) between the last two collections: 0 with a valid status, else
// ENODATA with `status` saying why (and `percent` 0).
[[nodiscard]] int platform_cpu_idle_read(platform_cpu_idle* query, uint32_t* percent,
                                         uint32_t* status);
