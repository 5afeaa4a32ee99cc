// shared/sip_stack/sip_log.h: the "SIP" log category every SIP module logs
// under, and the counters of received text the SIP helpers refuse.
// Threads: any; the counters are atomics.
#pragma once
#include <atomic>
#include <cstdint>

// Refused or cut input, counted where it is found so that tests can assert each
// drop. Counts only grow; tests read differences.
struct sip_reject_stats {
  std::atomic<uint32_t> line_too_long;         // a header line or fold that did not fit
  std::atomic<uint32_t> uri_refused;           // URI text or one of its parts too long or malformed
  std::atomic<uint32_t> parameter_dropped;     // URI parameter over its size, or past the eighth
  std::atomic<uint32_t> name_addr_refused;     // name-addr malformed, empty or too long
  std::atomic<uint32_t> via_refused;           // Via sent-protocol or sent-by unusable
  std::atomic<uint32_t> cseq_refused;          // CSeq without number or with an over-long method
  std::atomic<uint32_t> date_refused;          // a date text that is not a SIP date
  std::atomic<uint32_t> info_body_refused;     // an INFO body its parser rejected
};

sip_reject_stats& sip_reject_counters();

// The index of "SIP", registered on first use; -1 while the log is not
// initialised (messages logged before log_output_init are dropped anyway).
int32_t sip_log_category();
