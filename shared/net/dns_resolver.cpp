// The resolver's state, lookups, query slots, receive and retry threads.
#include "shared/net/dns_resolver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/semaphore.h"
#include "platform/socket.h"
#include "shared/net/dns_resolver_internal.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"

namespace {

// Only this many bytes of the resolver configuration are looked at; read_text_file reads once and
// drops the rest of a longer file.
constexpr size_t kResolvConfBytes = 16 * 1024;

// One caller waiting for a result. The records live in dns_state::requests and are never allocated
// singly: each sits on free_requests or on one slot's waiting list, and during its call-up on
// neither.
struct dns_request {
  ListNode link;
  dns_lookup_callback callback;
  void* user;
};

// A slot with waiting requests has a query outstanding under `query_id`; the
// id means nothing otherwise, so a late answer finds no slot.
struct dns_query_slot {
  // Also the slot's busy flag: slot_is_outstanding looks at nothing else, so popping the last
  // request ends the query as far as answers and resends are concerned.
  List waiting;
  uint64_t time_stamp_ms;  // timer_now when a caller last started or joined the query
  uint16_t query_id;
  char name[dns_name_max_length + 1];  // empty while the slot is free
  uint32_t query_type;
  uint64_t cache_expiry_ms;  // 0 when none
  // The accepted datagram is kept raw. A cache hit parses it again through dns_parse_answer, so
  // results are never stored in decoded form.
  uint8_t last_answer[dns_udp_message_bytes];
  size_t last_answer_length;
  // Set by retry_pass when it gives up; cleared by an accepted answer, a new query or a new owner
  // of the slot. cache_is_fresh refuses the slot while it is set.
  bool timed_out;
};

struct dns_counters {
  std::atomic<uint64_t> lookups_taken{0}, lookups_refused{0}, cache_hits{0}, queries_sent{0}, resends{0},
      send_failures{0}, answers_accepted{0}, timeouts{0}, dropped_empty{0}, dropped_oversize{0},
      dropped_wrong_source{0}, dropped_unknown_id{0}, dropped_not_response{0}, dropped_question_mismatch{0},
      dropped_malformed{0}, results_over_limit{0}, receive_errors{0}, retry_passes{0}, retry_next_pass_ms{0};
};

struct dns_state {
  // Guards the slots, their lists and the request records, and stays held during call-ups. It is
  // taken before transmit_buffer_mutex when both are needed.
  platform_mutex lookup_mutex;
  platform_mutex transmit_buffer_mutex;
  platform_condition retry_wake;  // waited on with lookup_mutex
  // Set last by init and cleared first by shutdown; lookups check it before
  // touching lookup_mutex, which is registered only between the two.
  std::atomic<bool> running{false};
  bool stopping = false;  // guarded by lookup_mutex, like the rest below
  platform_socket socket = platform_socket_none;
  platform_thread* receive_thread = nullptr;
  platform_thread* retry_thread = nullptr;
  // Bounds the callers waiting over all names: join_slot takes a record from here and
  // complete_slot puts it back after the call-up.
  List free_requests;
  dns_request requests[dns_request_records];
  dns_query_slot slots[dns_slot_count];
  uint8_t transmit_buffer[dns_query_max_bytes];  // guarded by transmit_buffer_mutex
  // The server the "hard-coded DNS Server" warning last named: it is logged
  // once per server, not for every query.
  uint64_t warned_server = 0;
  dns_counters counters;
};

// Never destroyed: threads and late call-ups may outlive static destructors.
dns_state& state() {
  static dns_state* instance = new dns_state;
  return *instance;
}

// (IPv4 << 16 | port) + 1 once set; 0 while nothing is configured.
std::atomic<uint64_t> configured_server{0};
// -1 until dns_resolver_init registers the category; atomic because any looking-up thread may log.
std::atomic<int32_t> network_category{-1};

// Address and port share one word so that a reader never sees a new address with an old port. The
// added 1 keeps 0 free for "not configured", even for address 0 and port 0. For 0x7F000001 and
// port 53 (0x35) the word is 0x7F0000010036.
uint64_t pack_server(uint32_t ipv4, uint16_t port) { return (uint64_t{ipv4} << 16 | port) + 1; }

struct server_address {
  uint32_t ipv4;
  uint16_t port;
};
// Undoes pack_server and needs a configured server: with 0 stored, the subtraction would wrap to
// all ones and give a meaningless address. dns_resolver_init and dns_resolver_get_server call
// choose_default_server first for that reason.
server_address current_server() {
  const uint64_t packed = configured_server.load(std::memory_order_acquire) - 1;
  return {static_cast<uint32_t>(packed >> 16), static_cast<uint16_t>(packed)};
}

// The type_identity_t keeps the format out of template argument deduction, so Args comes from the
// arguments alone and the format is then checked against those types.
template <typename... Args>
void dns_log(int32_t level, print_format<std::type_identity_t<Args>...> format, const Args&... arguments) {
  log_output_print_typed<Args...>(network_category.load(std::memory_order_relaxed), level, format, arguments...);
}

// Relaxed order is enough because the counters are tallies; no other data is published through
// them.
void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Holds the mutex to the end of the enclosing scope. The variable is named after the mutex, so
// both mutexes can be locked in one scope. It is a macro so that __FILE__ and __LINE__ name the
// place that locks.
#define DNS_LOCK(mutex) debug_pthread_scoped_lock lock_##mutex(&state().mutex, __FILE__, __LINE__)

bool slot_is_outstanding(dns_query_slot* slot) { return !list_is_empty(&slot->waiting); }

// An id no outstanding query uses, so that an answer names one slot at most.
uint16_t fresh_query_id() {
  // Call with lookup_mutex held. dns_lookup calls this after its request has joined the slot, so
  // the slot's own previous id counts as taken too, and a late answer to its last query cannot
  // match the new one.
  dns_state& s = state();
  for (;;) {
    const auto id = static_cast<uint16_t>(platform_random_u32());
    bool taken = false;
    for (dns_query_slot& slot : s.slots)
      if (slot_is_outstanding(&slot) && slot.query_id == id) taken = true;
    if (!taken) return id;
  }
}

// Each waiting request in turn: off the list, call-up, back to the free list.
void complete_slot(dns_query_slot* slot, int32_t result_count, const DnsResult* results) {
  // Call with lookup_mutex held. The list is read afresh on each turn because a call-up may look
  // up again and join this same slot. The record is returned only after the call-up, so a lookup
  // made inside one needs a second free record.
  while (auto* request = static_cast<dns_request*>(list_pop_front(&slot->waiting))) {
    request->callback(request->user, result_count, result_count > 0 ? results : nullptr);
    list_append(&state().free_requests, &request->link, request);
  }
}

void dns_send_query(dns_query_slot* slot);

bool read_text_file(const char* path, std::string* text) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char buffer[kResolvConfBytes];
  const size_t length = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  text->assign(buffer, length);
  return true;
}

void choose_default_server() {
  // A server that is already set stays, whether it came from dns_resolver_set_server or from an
  // earlier start, so the configuration file is not read again after a restart.
  if (configured_server.load(std::memory_order_acquire) != 0) return;
  std::string text;
  uint32_t ipv4 = dns_fallback_server_ipv4;
  if (!read_text_file(dns_resolv_conf_path, &text) || !dns_resolver_server_from_resolv_conf(text.c_str(), &ipv4))
    ipv4 = dns_fallback_server_ipv4;
  uint64_t expected = 0;
  // The exchange succeeds only while the value is still 0, so a dns_resolver_set_server call made
  // during the file read wins over the default.
  configured_server.compare_exchange_strong(expected, pack_server(ipv4, dns_default_server_port));
}

// --- Slots ---

void take_slot(dns_query_slot* slot, const char* text, uint32_t query_type) {
  // Gives the slot a new owner and forgets the old answer. Use it only on an idle slot, since
  // waiting requests would otherwise be completed for another name. With a stamp of 0 the slot is
  // also the first choice for reuse if the caller then fails to join. Empty text marks the slot
  // free.
  slot->time_stamp_ms = 0;
  slot->cache_expiry_ms = 0;
  slot->timed_out = false;
  slot->last_answer_length = 0;
  std::snprintf(slot->name, sizeof slot->name, "%s", text);
  slot->query_type = query_type;
}

// The slot for (text, type) in the text's bucket: its own, a free one, or the
// idle one joined longest ago; null when every other slot has a query out.
dns_query_slot* dns_find_slot(const char* text, uint32_t query_type) {
  dns_state& s = state();
  const size_t first = dns_bucket_first_slot(text, query_type);
  dns_query_slot* candidate = nullptr;
  // Idle slots stamped no later than now qualify, so that a slot touched in
  // the same millisecond (or under a stopped test clock) is still reusable.
  uint64_t oldest_ms = timer_now();
  for (size_t i = 0; i < dns_bucket_slots; ++i) {
    dns_query_slot* slot = &s.slots[first + i];
    // Slots are filled from the front of the bucket and become free again only when the whole
    // resolver is released or started. No slot after a free one can therefore hold the name, and
    // the search may stop here.
    if (slot->name[0] == '\0') {
      dns_log(log_level_trace, "Brand new query");
      take_slot(slot, text, query_type);
      return slot;
    }
    // The comparison is case-sensitive, so two spellings of one name get separate queries and
    // cache entries. A match is returned whether it is waiting, cached or expired; dns_lookup
    // tells these apart.
    if (slot->query_type == query_type && std::strcmp(slot->name, text) == 0) {
      dns_log(log_level_trace, "Existing query");
      return slot;
    }
    if (slot_is_outstanding(slot)) {
      // A slot with callers waiting is never a candidate, however old it is.
      dns_log(log_level_debug, "Found a current query '%s'", slot->name);
    } else if (slot->time_stamp_ms <= oldest_ms && (candidate == nullptr || slot->time_stamp_ms < oldest_ms)) {
      dns_log(log_level_debug, "Found an new oldest query %Lu '%s'", slot->time_stamp_ms, slot->name);
      // With the clock at 9000 and idle stamps 4000, 2000, 2000 and 7000, the candidate moves from
      // the first slot to the second and stays there: an equal stamp does not replace it.
      oldest_ms = slot->time_stamp_ms;
      candidate = slot;
    } else {
      dns_log(log_level_debug, "Found an old (but not oldest) query '%s'", slot->name);
    }
  }
  if (candidate == nullptr) {
    dns_log(log_level_trace, "No free slots in bucket");
    return nullptr;
  }
  // Overwriting waits until the whole bucket has been searched, because the name may sit in a slot
  // after the candidate. The old owner's answer is lost even if its time to live has not run out.
  dns_log(log_level_trace, "Overwriting old query '%s'", candidate->name);
  take_slot(candidate, text, query_type);
  return candidate;
}

void dns_send_query(dns_query_slot* slot) {
  dns_state& s = state();
  dns_log(log_level_trace, "Sending query 0x%04x for name %s", uint32_t{slot->query_id}, slot->name);
  // The server is read anew for each transmission, so after dns_resolver_set_server the resends of
  // a waiting query go to the new server. Its answers are then expected from there, as
  // handle_datagram compares with the current server too.
  const server_address server = current_server();
  DNS_LOCK(transmit_buffer_mutex);
  const size_t length =
      dns_build_query(s.transmit_buffer, sizeof s.transmit_buffer, slot->query_id, slot->name, slot->query_type);
  const uint64_t packed = pack_server(server.ipv4, server.port);
  if (s.warned_server != packed) {
    s.warned_server = packed;
    dns_log(log_level_warning, "DNS resolver not recommended on Windows; using hard-coded DNS Server %I",
            server.ipv4);
  }
  if (length == 0 ||
      network_send_to(s.socket, s.transmit_buffer, length, server.ipv4, server.port) != static_cast<long>(length)) {
    count(s.counters.send_failures);
    dns_log(log_level_warning, "Query 0x%04x for %s could not be sent: %s", uint32_t{slot->query_id}, slot->name,
            platform_socket_error_name(platform_socket_last_error()));
    // The requests stay on the slot after a failed send. The callers are not told; retry_pass
    // sends the query again or times it out later.
    return;
  }
  count(s.counters.queries_sent);
}

// Parses the slot's stored answer and completes every waiting request with its
// results. With `update_expiry` the answer is a new one: the cache lasts for
// its smallest TTL from now (none without records or for an error answer).
void dns_parse_answer(dns_query_slot* slot, bool update_expiry) {
  // Call with lookup_mutex held. The decoded results live in this stack frame, which is why a
  // call-up may use the array only until it returns.
  dns_answer answer;
  const dns_answer_status status = dns_answer_parse(
      std::span<const uint8_t>(slot->last_answer, slot->last_answer_length), slot->name, slot->query_type, &answer);
  // Stored answers were checked when they came, so anything but ok here is
  // an error answer; it completes with no results like one.
  const bool usable = status == dns_answer_status::ok;
  if (update_expiry) {
    // Set before the call-ups, so a call-up that asks for the same name again already finds the
    // fresh cache. At clock 10,000 a smallest TTL of 30 s gives 40,000. A TTL of 0 gives the
    // current time, which cache_is_fresh already takes as expired. Cache hits skip this step and
    // so do not prolong the entry.
    slot->cache_expiry_ms = usable && answer.has_ttl ? timer_now() + uint64_t{answer.minimum_ttl_s} * 1000 : 0;
    if (usable && answer.results_over_limit > 0) {
      state().counters.results_over_limit.fetch_add(answer.results_over_limit, std::memory_order_relaxed);
      dns_log(log_level_warning, "Answer for %s has %u records past the first %u; dropped", slot->name,
              answer.results_over_limit, static_cast<uint32_t>(dns_max_results));
    }
  }
  complete_slot(slot, usable ? answer.count : 0, answer.results);
}

bool cache_is_fresh(const dns_query_slot* slot) {
  return !slot->timed_out && slot->cache_expiry_ms != 0 && timer_now() < slot->cache_expiry_ms;
}

// Puts a request on the slot's waiting list; false when no record is free.
bool join_slot(dns_query_slot* slot, dns_lookup_callback callback, void* user) {
  // Call with lookup_mutex held. Joining makes the slot outstanding and restarts the age that
  // retry_pass measures, so a late joiner puts off both the next resend and the timeout for
  // everyone on the slot.
  auto* request = static_cast<dns_request*>(list_pop_front(&state().free_requests));
  if (request == nullptr) return false;
  request->callback = callback;
  request->user = user;
  list_append(&slot->waiting, &request->link, request);
  slot->time_stamp_ms = timer_now();
  return true;
}

// --- Receive thread ---

// Takes one datagram the socket delivered, under lookup_mutex.
void handle_datagram(const uint8_t* data, size_t length, uint32_t source_ipv4, uint16_t source_port) {
  dns_state& s = state();
  const std::span<const uint8_t> message(data, length);
  const server_address server = current_server();
  // Checked before the id and before taking the lock, so stray datagrams do not hold up lookups.
  if (source_ipv4 != server.ipv4 || source_port != server.port) {
    count(s.counters.dropped_wrong_source);
    dns_log(log_level_debug, "DNS answer from an address other than the server's dropped");
    return;
  }
  if (length < dns_header_bytes) {
    count(s.counters.dropped_malformed);
    return;
  }
  // The id is the first two bytes, high byte first: 0x12 then 0x34 gives 0x1234.
  const auto id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  DNS_LOCK(lookup_mutex);
  dns_query_slot* slot = nullptr;
  // Only slots with waiting requests are compared, since idle slots keep the id of a finished
  // query. fresh_query_id keeps outstanding ids distinct, so at most one slot matches.
  for (dns_query_slot& candidate : s.slots)
    if (slot_is_outstanding(&candidate) && candidate.query_id == id) slot = &candidate;
  if (slot == nullptr) {
    count(s.counters.dropped_unknown_id);
    dns_log(log_level_debug, "DNS answer 0x%04x matches no outstanding query; dropped", uint32_t{id});
    return;
  }
  dns_answer answer;
  // The datagram is checked before it is copied, so a rejected one leaves the stored answer alone.
  // Every rejection leaves the query outstanding: the right answer may still come, and otherwise
  // retry_pass resends or times out.
  switch (dns_answer_parse(message, slot->name, slot->query_type, &answer)) {
    case dns_answer_status::ok:
    // An error answer from the server is accepted like a good one: it ends the wait at once with
    // no results, and dns_parse_answer leaves it uncached.
    case dns_answer_status::error_response:
      break;
    case dns_answer_status::too_long:
      count(s.counters.dropped_oversize);
      return;
    case dns_answer_status::not_response:
      count(s.counters.dropped_not_response);
      return;
    case dns_answer_status::question_mismatch:
      count(s.counters.dropped_question_mismatch);
      dns_log(log_level_debug, "DNS answer 0x%04x is not for %s; dropped", uint32_t{id}, slot->name);
      return;
    case dns_answer_status::malformed:
      count(s.counters.dropped_malformed);
      dns_log(log_level_warning, "Malformed DNS answer 0x%04x for %s dropped", uint32_t{id}, slot->name);
      return;
  }
  count(s.counters.answers_accepted);
  // The copy relies on dns_lookup_thread_fn having dropped anything longer than last_answer can
  // hold.
  std::memcpy(slot->last_answer, data, length);
  slot->last_answer_length = length;
  slot->timed_out = false;
  dns_parse_answer(slot, true);
}

void dns_lookup_thread_fn(void*) {
  dns_state& s = state();
  uint8_t buffer[dns_receive_bytes];
  for (;;) {
    uint32_t source_ipv4 = 0;
    uint16_t source_port = 0;
    const long received = network_recv_from(s.socket, buffer, sizeof buffer, &source_ipv4, &source_port);
    if (received < 0) {
      const platform_socket_error error = platform_socket_last_error();
      // This is the thread's only way out. Shutdown closes the socket and then joins the thread,
      // so treating these errors like the others would keep that join waiting.
      if (error == platform_socket_error::closed || error == platform_socket_error::not_a_socket) return;
      if (error == platform_socket_error::message_too_long) {
        count(s.counters.dropped_oversize);
        continue;
      }
      // Anything else (an ICMP error reported on the socket, a lack of buffer
      // space) concerns one datagram: the thread must outlive it, or every
      // later lookup would only time out.
      const uint64_t errors = s.counters.receive_errors.fetch_add(1, std::memory_order_relaxed);
      if ((errors & (errors + 1)) == 0)  // 1st, 2nd, 4th, ... so a storm cannot flood the log
        dns_log(log_level_warning, "DNS receive failed (%s); still listening",
                platform_socket_error_name(error));
      continue;
    }
    if (received == 0) {
      count(s.counters.dropped_empty);
      continue;
    }
    // last_answer holds dns_udp_message_bytes, and handle_datagram copies the full length without
    // a check of its own.
    if (static_cast<size_t>(received) > dns_udp_message_bytes) {
      count(s.counters.dropped_oversize);
      dns_log(log_level_warning, "DNS answer of %u bytes is over %u; dropped", static_cast<uint32_t>(received),
              static_cast<uint32_t>(dns_udp_message_bytes));
      continue;
    }
    handle_datagram(buffer, static_cast<size_t>(received), source_ipv4, source_port);
  }
}

// --- Retry thread ---

void retry_pass() {
  dns_state& s = state();
  // Call with lookup_mutex held. One time serves the whole pass, so all slots are judged alike.
  const uint64_t now = timer_now();
  for (size_t number = 0; number < dns_slot_count; ++number) {
    dns_query_slot* slot = &s.slots[number];
    // Ages count from the last join, not from the last send. An age of exactly 5,000 ms is left
    // alone, 5,001 to 60,000 is resent on each pass, and 60,001 times out.
    if (!slot_is_outstanding(slot) || now - slot->time_stamp_ms <= dns_retry_interval_ms) continue;
    if (now - slot->time_stamp_ms <= dns_query_lifetime_ms) {
      dns_log(log_level_trace, "Timed resending of query in slot 0x%x", static_cast<uint32_t>(number));
      count(s.counters.resends);
      // The resend keeps its query id, so an answer to any earlier transmission still completes
      // the query.
      dns_send_query(slot);
    } else {
      dns_log(log_level_warning, "Query 0x%04x timed out", uint32_t{slot->query_id});
      count(s.counters.timeouts);
      // Set before the call-ups, which may look up the same name again and must not take the slot
      // for a usable cache entry.
      slot->timed_out = true;
      complete_slot(slot, 0, nullptr);
    }
  }
}

void retry_timer_thread_fn(void*) {
  dns_state& s = state();
  // Held for the thread's whole life except while the condition wait releases it, so retry_pass
  // and its call-ups run with the lock they need.
  DNS_LOCK(lookup_mutex);
  uint64_t next_pass_ms = platform_clock_ms() + dns_retry_interval_ms;
  while (!s.stopping) {
    s.counters.retry_next_pass_ms.store(next_pass_ms, std::memory_order_release);
    (void)debug_pthread_cond_timedwait(&s.retry_wake, &s.lookup_mutex, next_pass_ms, __FILE__, __LINE__);
    // Tested again after the wait, so a shutdown does not start one more pass.
    if (s.stopping) break;
    const uint64_t now_ms = platform_clock_ms();
    // The wait may end before the deadline. The same deadline is then waited for again, so early
    // wake-ups neither run nor delay a pass.
    if (now_ms < next_pass_ms) continue;
    retry_pass();
    count(s.counters.retry_passes);
    // Adding to the old deadline keeps the passes from drifting: one due at 5,000 that runs at
    // 5,003 is followed by one at 10,000. If the thread wakes only at 17,000, 10,000 is already
    // past and the next pass is at 22,000, so missed passes are not made up in a burst.
    next_pass_ms += dns_retry_interval_ms;
    if (next_pass_ms <= now_ms) next_pass_ms = now_ms + dns_retry_interval_ms;
  }
}

// Lives on the stack of dns_lookup_sync, which stays in its frame until the call-up has posted
// `done`.
struct sync_lookup {
  platform_semaphore done;
  int32_t maximum_results;
  DnsResult* results;
  int32_t copied = 0;
};

void dns_lookup_sync_callback(void* user, int32_t result_count, const DnsResult* results) {
  auto* lookup = static_cast<sync_lookup*>(user);
  const int32_t copied = result_count < lookup->maximum_results ? result_count : lookup->maximum_results;
  if (copied > 0) std::memcpy(lookup->results, results, sizeof(DnsResult) * static_cast<size_t>(copied));
  // Stored before the post, because the waiting thread reads it, and may leave the frame that
  // holds it, as soon as the semaphore lets it go.
  lookup->copied = copied > 0 ? copied : 0;
  (void)lookup->done.post();
}

// Frees what init made (threads already joined, nothing waiting).
void release_state() {
  dns_state& s = state();
  for (dns_query_slot& slot : s.slots) {
    list_destroy(&slot.waiting);
    slot.name[0] = '\0';
  }
  // By now complete_slot has returned every record, so this empties the list before it is
  // destroyed. The records are part of dns_state and nothing is deallocated.
  while (list_pop_front(&s.free_requests) != nullptr) {
  }
  list_destroy(&s.free_requests);
  if (s.socket != platform_socket_none) platform_socket_close(s.socket);
  s.socket = platform_socket_none;
  debug_pthread_mutex_destroy(&s.transmit_buffer_mutex, __FILE__, __LINE__);
  debug_pthread_mutex_destroy(&s.lookup_mutex, __FILE__, __LINE__);
}

bool query_type_is_supported(uint32_t query_type) {
  return query_type == dns_type_a || query_type == dns_type_aaaa || query_type == dns_type_srv;
}

// The text to look up, from the caller's name (one trailing dot dropped) and
// prefix; false when they are refused.
bool compose_lookup_text(const char* name, const char* prefix, char (&text)[dns_name_max_length + 1]) {
  if (name == nullptr || *name == '\0') return false;
  // The limit is two over the maximum: a name of 255 characters plus a trailing dot measures 256
  // and passes once the dot is dropped, while anything longer measures 257 and stays over the
  // limit.
  size_t name_length = strnlen(name, dns_name_max_length + 2);
  if (name[name_length - 1] == '.') --name_length;
  const size_t prefix_length = prefix != nullptr ? strnlen(prefix, dns_name_max_length + 1) : 0;
  // Prefix "_sip._udp" with name "host.example." gives 9 + 1 + 12 = 22 characters,
  // "_sip._udp.host.example". An empty prefix is not the same as null: it still adds its dot, and
  // the text starts with one.
  const size_t total = prefix != nullptr ? prefix_length + 1 + name_length : name_length;
  // Refuses a name that was only a dot, and a text that snprintf would otherwise cut short and so
  // turn into a different name.
  if (name_length == 0 || total > dns_name_max_length) return false;
  if (prefix != nullptr)
    std::snprintf(text, sizeof text, "%s.%.*s", prefix, static_cast<int>(name_length), name);
  else
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(name_length), name);
  // Checking the whole text checks the name and the prefix, and the dot between.
  return dns_name_is_valid(text);
}

}  // namespace

// --- Public interface ---

bool dns_resolver_init() {
  dns_state& s = state();
  if (s.running.load(std::memory_order_acquire)) return true;
  network_category.store(log_output_register_category("NETWORK"), std::memory_order_relaxed);
  debug_pthread_mutex_attributes lookup_rank{dns_resolver_lookup_mutex_rank};
  debug_pthread_mutex_attributes transmit_rank{dns_resolver_transmit_mutex_rank};
  debug_pthread_mutex_init_attr(&s.lookup_mutex, &lookup_rank, "&lookup_mutex", __FILE__, __LINE__);
  debug_pthread_mutex_init_attr(&s.transmit_buffer_mutex, &transmit_rank, "&transmit_buffer_mutex", __FILE__,
                                __LINE__);
  list_init(&s.free_requests, __FILE__, __LINE__);
  for (dns_request& request : s.requests) list_append(&s.free_requests, &request.link, &request);
  for (dns_query_slot& slot : s.slots) {
    list_init(&slot.waiting, __FILE__, __LINE__);
    take_slot(&slot, "", 0);
  }
  s.warned_server = 0;
  s.stopping = false;
  // Statistics count from this start; no thread of the module runs yet.
  std::destroy_at(&s.counters);
  std::construct_at(&s.counters);
  // Must come before the threads start, because current_server needs a configured value.
  choose_default_server();

  s.socket = network_udp_socket_any();
  if (s.socket == platform_socket_none) {
    dns_log(log_level_error, "DNS resolver socket could not be opened: %s",
            platform_socket_error_name(platform_socket_last_error()));
    release_state();
    return false;
  }
  // A look at the socket makes the socket layer's wake descriptor for it now
  // rather than when the receive thread first blocks, so that everything the
  // resolver holds is open when init returns (callers count descriptors).
  platform_socket_poll_entry look{s.socket, platform_socket_readable, 0};
  (void)platform_socket_poll(&look, 1, 0);
  if (debug_pthread_create(&s.receive_thread, debug_pthread_thread_kind::joinable, dns_lookup_thread_fn, nullptr,
                           __FILE__, __LINE__, "dns_lookup_thread_fn") != 0) {
    release_state();
    return false;
  }
  if (debug_pthread_create(&s.retry_thread, debug_pthread_thread_kind::joinable, retry_timer_thread_fn, nullptr,
                           __FILE__, __LINE__, "retry_timer_thread_fn") != 0) {
    platform_socket_close(s.socket);
    platform_thread_join(s.receive_thread);
    s.receive_thread = nullptr;
    release_state();
    return false;
  }
  // Published last, with release order, so a lookup that sees true also sees the lists and mutexes
  // set up above.
  s.running.store(true, std::memory_order_release);
  return true;
}

void dns_resolver_shutdown() {
  dns_state& s = state();
  {
    if (!s.running.load(std::memory_order_acquire)) return;
    DNS_LOCK(lookup_mutex);
    s.running.store(false, std::memory_order_release);
    // Changed under lookup_mutex, so the retry thread is either waiting and gets the broadcast, or
    // sees the flag before it waits. Set without the lock, the flag could fall between its test
    // and its wait.
    s.stopping = true;
    s.retry_wake.broadcast();
  }
  platform_socket_close(s.socket);  // ends the receive thread's read
  // lookup_mutex is not held here: either thread may need it to finish its current work, and
  // joining with it held would deadlock.
  platform_thread_join(s.receive_thread);
  platform_thread_join(s.retry_thread);
  s.receive_thread = s.retry_thread = nullptr;
  {
    DNS_LOCK(lookup_mutex);
    // Runs after both threads have ended, so nothing else completes these requests. A call-up that
    // looks up again is refused because `running` is already false.
    for (dns_query_slot& slot : s.slots) complete_slot(&slot, 0, nullptr);
  }
  release_state();
}

void dns_resolver_set_server(uint32_t ipv4, uint16_t port) {
  configured_server.store(pack_server(ipv4, port), std::memory_order_release);
}

void dns_resolver_get_server(uint32_t* ipv4, uint16_t* port) {
  choose_default_server();
  const server_address server = current_server();
  if (ipv4 != nullptr) *ipv4 = server.ipv4;
  if (port != nullptr) *port = server.port;
}

bool dns_resolver_server_from_resolv_conf(const char* text, uint32_t* ipv4) {
  if (text == nullptr) return false;
  constexpr std::string_view kKeyword = "nameserver";
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    // The keyword must be followed by a blank, so a longer word that begins with it is not taken,
    // nor is a line with the keyword alone.
    if (!line.starts_with(kKeyword) || line.size() == kKeyword.size() || !blank(line[kKeyword.size()])) continue;
    line.remove_prefix(kKeyword.size());
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    size_t length = 0;
    while (length < line.size() && !blank(line[length]) && line[length] != '#' && line[length] != ';') ++length;
    char address_text[INET6_ADDRSTRLEN] = {};
    // Leaves at least one byte of the zeroed buffer as the terminator inet_pton needs.
    if (length == 0 || length >= sizeof address_text) continue;
    std::memcpy(address_text, line.data(), length);
    in_addr address{};
    // An IPv6 or misspelt address is skipped and the search goes on, so an IPv4 server on a later
    // line is still found.
    if (inet_pton(AF_INET, address_text, &address) != 1) continue;
    *ipv4 = ntohl(address.s_addr);
    return true;
  }
  return false;
}

bool dns_lookup(const char* name, const char* prefix, uint32_t query_type, dns_lookup_callback callback,
                void* user) {
  dns_state& s = state();
  char text[dns_name_max_length + 1];
  // Arguments are checked before `running` and without the lock. compose_lookup_text also fills
  // `text`, which serves as the key for the slot search below.
  if (callback == nullptr || !query_type_is_supported(query_type) || !compose_lookup_text(name, prefix, text)) {
    count(s.counters.lookups_refused);
    return false;
  }
  if (!s.running.load(std::memory_order_acquire)) {
    count(s.counters.lookups_refused);
    return false;
  }
  DNS_LOCK(lookup_mutex);
  // `running` is tested again because a shutdown may have cleared it while this thread waited for
  // the lock. Relaxed order is enough, as shutdown clears it with the same lock held.
  dns_query_slot* slot = s.running.load(std::memory_order_relaxed) ? dns_find_slot(text, query_type) : nullptr;
  if (slot == nullptr) {
    dns_log(log_level_warning, "Too many pending DNS queries");
    count(s.counters.lookups_refused);
    return false;
  }
  enum class next_step { wait, answer_from_cache, send_query };
  next_step step;
  // The step is chosen before join_slot, because joining makes any slot look outstanding; decided
  // afterwards, every lookup would wait and no query would be sent.
  if (slot_is_outstanding(slot)) {
    dns_log(log_level_debug, "Existing query waiting for response");
    step = next_step::wait;
  } else if (cache_is_fresh(slot)) {
    dns_log(log_level_debug, "Cached query");
    step = next_step::answer_from_cache;
  } else {
    dns_log(log_level_debug, "New query");
    step = next_step::send_query;
  }
  if (!join_slot(slot, callback, user)) {
    dns_log(log_level_warning, "Too many pending DNS queries");
    count(s.counters.lookups_refused);
    return false;
  }
  count(s.counters.lookups_taken);
  switch (step) {
    case next_step::wait:
      break;
    case next_step::answer_from_cache:
      count(s.counters.cache_hits);
      // The slot was idle, so the caller's request is the only one on it, and its call-up runs
      // here before dns_lookup returns.
      dns_parse_answer(slot, false);
      break;
    case next_step::send_query:
      // The id is stored before the send, so the answer, which needs lookup_mutex to be handled,
      // finds the slot.
      slot->query_id = fresh_query_id();
      slot->timed_out = false;
      dns_send_query(slot);
      break;
  }
  return true;
}

int32_t dns_lookup_sync(const char* name, const char* prefix, uint32_t query_type, int32_t maximum_results,
                        DnsResult* results) {
  sync_lookup lookup;
  // Without a usable output array the limit is 0: the call still waits for the lookup to complete,
  // then copies nothing and returns 0.
  lookup.maximum_results = results != nullptr && maximum_results > 0 ? maximum_results : 0;
  lookup.results = results;
  if (!dns_lookup(name, prefix, query_type, dns_lookup_sync_callback, &lookup)) return 0;
  lookup.done.wait();
  return lookup.copied;
}

int parse_host_port(const char* text, size_t* host_length, IpAddress* address, uint16_t* port) {
  constexpr size_t kTextLimit = 256;
  if (text == nullptr) return 0;
  const size_t length = strnlen(text, kTextLimit);
  // A text that passes has at most 255 characters, so the host and its terminator fit in
  // host_text.
  if (length >= kTextLimit) return 0;
  const std::string_view whole(text, length);
  const size_t colon = whole.rfind(':');
  // The first and last colon must be the same one. A colon at position 0 means an empty host.
  if (colon == 0 || (colon != std::string_view::npos && whole.find(':') != colon)) return 0;
  const std::string_view host = whole.substr(0, colon);
  uint32_t port_value = 0;
  if (colon != std::string_view::npos) {
    const std::string_view digits = whole.substr(colon + 1);
    // Five digits at most keep the sum under 100,000, well within 32 bits. Leading zeros count as
    // digits: "00080" is port 80, while "000080" is refused.
    if (digits.empty() || digits.size() > 5) return 0;
    for (char digit : digits) {
      if (digit < '0' || digit > '9') return 0;
      port_value = port_value * 10 + static_cast<uint32_t>(digit - '0');
    }
    if (port_value > 65535) return 0;
  }
  if (host.empty()) return 0;
  char host_text[kTextLimit];
  std::memcpy(host_text, host.data(), host.size());
  host_text[host.size()] = '\0';
  in_addr ipv4{};
  IpAddress parsed{};
  size_t parsed_host_length = host.size();
  if (inet_pton(AF_INET, host_text, &ipv4) == 1) {
    ip_address_from_ipv4(&parsed, ntohl(ipv4.s_addr));
    parsed_host_length = 0;
  }
  *host_length = parsed_host_length;
  *address = parsed;
  *port = static_cast<uint16_t>(port_value);
  return 1;
}

dns_resolver_statistics dns_resolver_get_statistics() {
  dns_state& s = state();
  const dns_counters& c = s.counters;
  // Each counter is read on its own, so the figures are not one consistent snapshot. Acquire order
  // pairs with the retry thread's release store of retry_next_pass_ms: whoever sees the new time
  // also sees the effects of the pass before it.
  const auto read = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_acquire); };
  dns_resolver_statistics statistics{};
  statistics.lookups_taken = read(c.lookups_taken);
  statistics.lookups_refused = read(c.lookups_refused);
  statistics.cache_hits = read(c.cache_hits);
  statistics.queries_sent = read(c.queries_sent);
  statistics.resends = read(c.resends);
  statistics.send_failures = read(c.send_failures);
  statistics.answers_accepted = read(c.answers_accepted);
  statistics.timeouts = read(c.timeouts);
  statistics.dropped_empty = read(c.dropped_empty);
  statistics.dropped_oversize = read(c.dropped_oversize);
  statistics.dropped_wrong_source = read(c.dropped_wrong_source);
  statistics.dropped_unknown_id = read(c.dropped_unknown_id);
  statistics.dropped_not_response = read(c.dropped_not_response);
  statistics.dropped_question_mismatch = read(c.dropped_question_mismatch);
  statistics.dropped_malformed = read(c.dropped_malformed);
  statistics.results_over_limit = read(c.results_over_limit);
  statistics.receive_errors = read(c.receive_errors);
  statistics.retry_passes = read(c.retry_passes);
  statistics.retry_next_pass_ms = read(c.retry_next_pass_ms);
  statistics.running = s.running.load(std::memory_order_acquire);
  if (statistics.running) {
    DNS_LOCK(lookup_mutex);
    // Needs the lock, which exists only while the resolver runs; otherwise the figure stays 0. A
    // record whose call-up is in progress is not yet back on the free list and counts as in use.
    statistics.requests_in_use = static_cast<uint32_t>(dns_request_records - static_cast<size_t>(s.free_requests.count));
  }
  return statistics;
}
