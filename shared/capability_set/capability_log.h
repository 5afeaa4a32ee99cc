// shared/capability_set/capability_log.h: the "CAPABILITIES" log category and
// the counters of inputs the capability helpers reject.
// Threads: any; the counters are atomics.
#pragma once
#include <atomic>
#include <cstdint>

// Rejected inputs, counted where they are found so that tests can assert each drop.
struct capability_reject_stats {
  std::atomic<uint32_t> audio_config_short;          // AudioSpecificConfig cut short
  std::atomic<uint32_t> audio_config_bad_frequency;  // reserved sampling-frequency index
  std::atomic<uint32_t> compact_record_bad;          // compact record short or wrong version
};

capability_reject_stats& capability_reject_counters();

// The index of "CAPABILITIES", registered on first use; -1 while the log is not
// initialised (messages logged before log_output_init are dropped anyway).
int32_t capability_log_category();
