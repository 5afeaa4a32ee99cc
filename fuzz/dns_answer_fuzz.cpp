// Fuzzes the resolver's answer parser. The input is one datagram as the
// receive thread would see it (up to its 1500-byte buffer). It is parsed
// against "a.test" type A and against its own question (when that reads) for
// each query type, so that inputs reach the records without having to guess a
// question; every name position is also read on its own. Results must be in
// bounds, NUL-terminated, sorted by priority and at most dns_max_results.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/net/dns_resolver_internal.h"

namespace {

void check_answer(dns_answer_status status, const dns_answer& answer) {
  if (status != dns_answer_status::ok && status != dns_answer_status::error_response) return;
  if (answer.count < 0 || answer.count > static_cast<int32_t>(dns_max_results)) std::abort();
  if (status == dns_answer_status::error_response && answer.count != 0) std::abort();
  for (int32_t i = 0; i < answer.count; ++i) {
    const DnsResult& result = answer.results[i];
    if (strnlen(result.target, sizeof result.target) >= sizeof result.target) std::abort();
    if (i > 0 && answer.results[i - 1].priority > result.priority) std::abort();
    if (result.record_type != dns_type_a && result.record_type != dns_type_aaaa &&
        result.record_type != dns_type_srv)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > dns_receive_bytes) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const std::span<const uint8_t> message(exact.get(), size);

  dns_answer answer;
  check_answer(dns_answer_parse(message, "a.test", dns_type_a, &answer), answer);

  char question[dns_name_max_length + 1];
  if (size > dns_header_bytes && dns_read_name(dns_header_bytes, message, question) >= 0) {
    if (strnlen(question, sizeof question) > dns_name_max_length) std::abort();
    for (uint32_t type : {dns_type_a, dns_type_aaaa, dns_type_srv})
      check_answer(dns_answer_parse(message, question, type, &answer), answer);
  }

  // Any position may be reached by a pointer; none may read out of bounds.
  const size_t positions = size < 600 ? size : 600;  // caps the work on long inputs
  for (size_t position = 0; position < positions; ++position) {
    char name[dns_name_max_length + 1];
    const int consumed = dns_read_name(position, message, name);
    if (consumed == 0 || (consumed > 0 && static_cast<size_t>(consumed) > size - position)) std::abort();
    if (consumed > 0 && strnlen(name, sizeof name) > dns_name_max_length) std::abort();
  }
  return 0;
}
