// shared/net/dns_resolver.h: asynchronous DNS client for the SIP stack. It
// sends A, AAAA and SRV queries over UDP to one configured name server, joins
// callers that ask for a name already being resolved, answers from a cache
// while the records' time to live lasts, resends unanswered queries every 5 s
// and gives up 60 s after the last caller joined. Every caller whose request
// was taken gets exactly one call-up with the results.
//
// Start-up: after the log, the list module and the debug layer
// (network_init calls dns_resolver_init). Tests and an orderly exit call
// dns_resolver_shutdown, which completes every waiting request with no results.
//
// Threads: any thread may look up. Two threads of the module: the receive
// thread "dns_lookup_thread_fn" (blocks on the socket with no lock held) and
// "retry_timer_thread_fn". A call-up runs on the thread that completed the
// query (the receive thread, the retry thread, or the caller's own thread for
// a cached answer, before dns_lookup returns) with "&lookup_mutex" held.
//
// Lock order: "&lookup_mutex" -> "&transmit_buffer_mutex" -> log mutex, and
// "&lookup_mutex" -> "&sip_stack_mutex": the SIP stack's completion takes
// "&sip_stack_mutex" inside its call-up, so NEVER call dns_lookup (or
// dns_lookup_sync) while holding "&sip_stack_mutex". A call-up may call
// dns_lookup again on its own thread, but must not wait for a lookup that
// another thread has to complete (dns_lookup_sync from a call-up deadlocks).
//
// Ownership: the results array handed to a call-up lives only during the call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/misc/ip_address.h"

// Record and query types (RFC 1035, RFC 3596, RFC 2782).
constexpr uint32_t dns_type_a = 1;
constexpr uint32_t dns_type_aaaa = 28;
constexpr uint32_t dns_type_srv = 33;

// Longest name text looked up (prefix, dot and name together), without a
// trailing dot; labels are 1 to 63 characters.
constexpr size_t dns_name_max_length = 255;
constexpr size_t dns_label_max_length = 63;
// Results one answer yields at most; further usable records are dropped and counted.
constexpr size_t dns_max_results = 15;
// Callers that may wait at once, over all names.
constexpr size_t dns_request_records = 128;
constexpr uint16_t dns_default_server_port = 53;
// Used when no name server can be read from /etc/resolv.conf.
constexpr uint32_t dns_fallback_server_ipv4 = 0x7F000001;  // 127.0.0.1
constexpr const char* dns_resolv_conf_path = "/etc/resolv.conf";

// Resends: a pass every dns_retry_interval_ms resends each query whose last
// join is more than dns_retry_interval_ms old, and fails it once that age
// passes dns_query_lifetime_ms.
constexpr uint64_t dns_retry_interval_ms = 5'000;
constexpr uint64_t dns_query_lifetime_ms = 60'000;

// Ranks of the module's debug mutexes. A mutex that call-ups take (the SIP
// stack's) must rank above dns_resolver_lookup_mutex_rank.
constexpr uint32_t dns_resolver_lookup_mutex_rank = 1u << 20;
constexpr uint32_t dns_resolver_transmit_mutex_rank = dns_resolver_lookup_mutex_rank + 1;

// One result, in an array sorted by ascending priority.
struct DnsResult {
  uint16_t priority;  // SRV fields; 0 for address records
  uint16_t weight;
  uint16_t port;
  char target[dns_name_max_length + 1];  // SRV target name; empty for address records
  IpAddress address;                     // A and AAAA records; zero for SRV
  uint32_t record_type;                  // dns_type_a, dns_type_aaaa or dns_type_srv
};

// (user value, number of results, results or null when there are none).
using dns_lookup_callback = void (*)(void* user, int32_t count, const DnsResult* results);

// --- Lifetime ---

// Creates the state, opens the resolver socket (IPv4, ephemeral port) and
// starts both threads. The server is the one set by dns_resolver_set_server,
// else the first IPv4 name server of /etc/resolv.conf, else
// dns_fallback_server_ipv4; port dns_default_server_port. True when running
// (also when it already was); false, with nothing left open, on failure.
[[nodiscard]] bool dns_resolver_init();
// Stops both threads, closes the socket and completes every waiting request
// with no results; dns_resolver_init may be called again afterwards. Must not
// be called from a call-up.
void dns_resolver_shutdown();

// The name server queries go to (host order) and the port. Answers are taken
// only from that address and port. May be called before or after init.
void dns_resolver_set_server(uint32_t ipv4, uint16_t port);
void dns_resolver_get_server(uint32_t* ipv4, uint16_t* port);
// The first "nameserver" line of a resolv.conf text whose address is IPv4 (the
// resolver socket is IPv4). False, output untouched, when there is none.
[[nodiscard]] bool dns_resolver_server_from_resolv_conf(const char* text, uint32_t* ipv4);

// --- Lookups ---

// Looks up `name` (one trailing dot is allowed and ignored), or `prefix`, a dot
// and `name` when a prefix is given, for a query type (dns_type_a,
// dns_type_aaaa, dns_type_srv). True when the request was taken: the callback
// will be called exactly once (maybe before this returns). False when refused,
// and the callback is not called: no name, an empty label, a label over 63
// characters, a text over dns_name_max_length, another query type, a null
// callback, no free slot in the name's bucket, no free request record, or the
// resolver not running. See the header comment on locks.
[[nodiscard]] bool dns_lookup(const char* name, const char* prefix, uint32_t query_type,
                              dns_lookup_callback callback, void* user);
// Blocks until the lookup completes and copies up to `maximum_results` into
// `results`: the number copied; 0 at once when the lookup is refused.
int32_t dns_lookup_sync(const char* name, const char* prefix, uint32_t query_type,
                        int32_t maximum_results, DnsResult* results);

// "host:port" (or a host alone, port 0). 1 when the text is usable: a dotted
// IPv4 host gives its address and host length 0; any other host gives the
// length of the host text (to be resolved) and a zero address. 0, outputs
// untouched, for: none, 256 characters or more, an empty host, an empty port
// or one with other than decimal digits or over 65535, and more than one colon
// (so bracketed IPv6 literals are not taken).
int parse_host_port(const char* text, size_t* host_length, IpAddress* address, uint16_t* port);

// --- Status ---

struct dns_resolver_statistics {
  uint64_t lookups_taken;
  uint64_t lookups_refused;
  uint64_t cache_hits;
  uint64_t queries_sent;  // first transmissions and resends
  uint64_t resends;
  uint64_t send_failures;
  uint64_t answers_accepted;
  uint64_t timeouts;
  // Datagrams dropped by the receive thread, by reason.
  uint64_t dropped_empty;
  uint64_t dropped_oversize;        // over 512 bytes (no TCP fall-back)
  uint64_t dropped_wrong_source;    // not from the server's address and port
  uint64_t dropped_unknown_id;      // no outstanding query has the id
  uint64_t dropped_not_response;    // QR bit clear
  uint64_t dropped_question_mismatch;
  uint64_t dropped_malformed;
  uint64_t results_over_limit;      // usable records past dns_max_results
  uint64_t receive_errors;          // failed reads the thread survived
  uint64_t retry_passes;
  // The platform-clock time the retry thread waits for next (updated after
  // each pass, with the pass's sends done): tests with the manual clock wait
  // for it to pass the time they set.
  uint64_t retry_next_pass_ms;
  uint32_t requests_in_use;  // request records held by waiting callers
  bool running;
};
dns_resolver_statistics dns_resolver_get_statistics();
