// shared/net/dns_resolver_internal.h: the DNS wire format of the resolver
// (query building, name reading, answer parsing) and the bucket hash, shared by
// dns_resolver.cpp, its tests and the answer fuzzer. No state; any thread.
//
// Everything read from an answer is untrusted: every length is checked against
// the datagram, names follow at most dns_max_pointer_hops compression pointers,
// reserved label types (0x40, 0x80) are refused, decoded names are at most
// dns_name_max_length characters, and a label holding a NUL or a dot is
// refused (its text could not be told apart from other names).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/net/dns_resolver.h"

constexpr size_t dns_header_bytes = 12;
// The largest DNS message over UDP (RFC 1035 4.2.1); longer answers are dropped.
constexpr size_t dns_udp_message_bytes = 512;
// Receive buffer: an Ethernet MTU, so that an over-long answer is seen whole
// and dropped rather than read cut.
constexpr size_t dns_receive_bytes = 1500;
// A 255-character text encodes as 257 bytes (a length byte per label in place
// of each dot, one before the first label, and the final zero).
constexpr size_t dns_encoded_name_max_bytes = dns_name_max_length + 2;
constexpr size_t dns_query_max_bytes = dns_header_bytes + dns_encoded_name_max_bytes + 4;
constexpr int dns_max_pointer_hops = 16;
constexpr uint16_t dns_class_in = 1;

// Query slots: dns_slot_count / dns_bucket_slots buckets of dns_bucket_slots.
constexpr size_t dns_slot_count = 256;
constexpr size_t dns_bucket_slots = 16;

// The text hash: each byte (unsigned) shifted left by its position modulo 4,
// summed, modulo 4096.
uint32_t dns_name_hash(const char* text);
// The first slot number of the text's bucket (a multiple of dns_bucket_slots,
// below dns_slot_count).
size_t dns_bucket_first_slot(const char* text, uint32_t query_type);

// True when the text is one or more labels of 1 to 63 characters separated by
// single dots (no empty label, so no leading, trailing or double dot).
bool dns_name_is_valid(const char* text);

// Writes the query (header, question of `name` as labels, type, class IN) into
// `buffer`; returns its length, or 0 when the name is not valid, is longer
// than dns_name_max_length or the buffer is too small.
[[nodiscard]] size_t dns_build_query(uint8_t* buffer, size_t size, uint16_t id, const char* name,
                                     uint32_t query_type);

// Reads the name at `position` into `destination` (dns_name_max_length + 1
// bytes) as dotted text (the root name gives ""). Returns the bytes the name
// takes at its position (labels and the final zero, or labels and the two
// bytes of a pointer), or -1 when it is refused.
[[nodiscard]] int dns_read_name(size_t position, std::span<const uint8_t> message, char* destination);

enum class dns_answer_status : uint8_t {
  ok,                 // results (maybe none) for the question
  error_response,     // the server answered the question with a non-zero response code
  too_long,           // over dns_udp_message_bytes
  not_response,       // QR bit clear
  question_mismatch,  // not exactly one question, or not the name (case-insensitive), type and class asked
  malformed,          // a length, count, name or record that does not fit the datagram
};

struct dns_answer {
  DnsResult results[dns_max_results];
  int32_t count;
  // The smallest TTL of the answer records in seconds (a TTL with its top bit
  // set counts as 0); has_ttl is false when there were no answer records.
  bool has_ttl;
  uint32_t minimum_ttl_s;
  uint8_t response_code;
  uint32_t results_over_limit;
};

// Checks that `message` answers the question (`name`, `query_type`) and reads
// its answer records: A, AAAA and SRV ones become results, sorted by priority;
// others are skipped by their length. `answer` is filled for ok and
// error_response (no results then) and is undefined otherwise.
[[nodiscard]] dns_answer_status dns_answer_parse(std::span<const uint8_t> message, const char* name,
                                                 uint32_t query_type, dns_answer* answer);

// qsort-style order of two DnsResult: ascending priority.
int dns_compare_results(const void* first, const void* second);
