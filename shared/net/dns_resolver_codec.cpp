// The resolver's DNS wire format (RFC 1035 4.1, RFC 2782, RFC 3596).
#include <cstdlib>
#include <cstring>

#include "shared/net/dns_resolver_internal.h"
#include "shared/misc/string_search.h"

namespace {

// Turns a name and a type into a DNS query and a received datagram into a dns_answer.
// dns_build_query and dns_name_is_valid share for_each_label, so a name is accepted by the same
// walk that encodes it. dns_answer_parse checks the header and the echoed question, then lets a
// record_reader step through the answer section. Both read names with dns_read_name, whose return
// value says how far to move on. Nothing is kept between calls; within one parse the state is the
// reader's position and the answer being filled.
constexpr uint8_t kPointerMask = 0xC0;
constexpr uint8_t kRecursionDesired = 0x01;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kResponseCodeMask = 0x0F;
// Type, class, TTL and data length after a record's owner name.
constexpr size_t kRecordFixedBytes = 10;
// Priority, weight and port before an SRV target.
constexpr size_t kSrvFixedBytes = 6;
constexpr size_t kIpv4Bytes = 4;
constexpr size_t kIpv6Bytes = 16;

// The caller must have checked that at + 1 lies inside the message, as span indexing does not
// check. Bytes 01 02 give 0x0102, 258.
uint16_t read_u16(std::span<const uint8_t> message, size_t at) {
  return static_cast<uint16_t>(message[at] << 8 | message[at + 1]);
}
uint32_t read_u32(std::span<const uint8_t> message, size_t at) {
  // The high half is widened before the shift; as a uint16_t it would be promoted to int and could
  // be shifted into the sign bit.
  return uint32_t{read_u16(message, at)} << 16 | read_u16(message, at + 2);
}
void write_u16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// Visits the labels of a dotted text; false as soon as one is empty or over
// dns_label_max_length, or the text is empty.
template <typename Visit>
bool for_each_label(const char* text, Visit visit) {
  if (text == nullptr || *text == '\0') return false;
  const char* label = text;
  for (;;) {
    const char* end = std::strchr(label, '.');
    const size_t length = end != nullptr ? static_cast<size_t>(end - label) : std::strlen(label);
    // This also catches a trailing dot: after "a." the next label starts at the terminator and has
    // length 0.
    if (length == 0 || length > dns_label_max_length) return false;
    visit(label, length);
    if (end == nullptr) return true;
    label = end + 1;
  }
}

// The TTL of RFC 2181 8: a value with the top bit set is taken as 0.
uint32_t usable_ttl(uint32_t ttl) { return ttl & 0x8000'0000u ? 0 : ttl; }

struct record_reader {
  std::span<const uint8_t> message;
  size_t position;
  dns_answer* answer;

  // Records past the table's end are counted, not kept.
  bool take_result(const DnsResult& result) {
    if (answer->count == static_cast<int32_t>(dns_max_results))
      ++answer->results_over_limit;
    else
      answer->results[answer->count++] = result;
    return true;
  }

  // Reads one answer record; false when it does not fit the message.
  bool read_record() {
    char owner[dns_name_max_length + 1];
    const int owner_bytes = dns_read_name(position, message, owner);
    if (owner_bytes < 0) return false;
    position += static_cast<size_t>(owner_bytes);
    // The subtraction cannot wrap, because dns_read_name only counts bytes that lie inside the
    // message.
    if (message.size() - position < kRecordFixedBytes) return false;
    const uint16_t type = read_u16(message, position);
    const uint16_t record_class = read_u16(message, position + 2);
    const uint32_t ttl = usable_ttl(read_u32(message, position + 4));
    const uint16_t data_length = read_u16(message, position + 8);
    position += kRecordFixedBytes;
    if (message.size() - position < data_length) return false;
    const size_t data = position;
    // Moving on before the data is interpreted leaves the reader at the next record even when this
    // one is skipped.
    position += data_length;

    // The TTL counts before the class and type are looked at, so a skipped record can still
    // shorten the result: TTLs of 300 and 60 give 60.
    if (!answer->has_ttl || ttl < answer->minimum_ttl_s) answer->minimum_ttl_s = ttl;
    answer->has_ttl = true;
    if (record_class != dns_class_in) return true;

    DnsResult result{};
    result.record_type = type;
    switch (type) {
      case dns_type_a:
        if (data_length != kIpv4Bytes) return false;
        // An IPv4 address goes into bytes 12 to 15; the twelve before it stay zero from the
        // initialisation.
        std::memcpy(result.address.bytes + kIpv6Bytes - kIpv4Bytes, &message[data], kIpv4Bytes);
        return take_result(result);
      case dns_type_aaaa:
        if (data_length != kIpv6Bytes) return false;
        std::memcpy(result.address.bytes, &message[data], kIpv6Bytes);
        return take_result(result);
      case dns_type_srv: {
        // The shortest target is the root name, a single zero byte, hence the + 1.
        if (data_length < kSrvFixedBytes + 1) return false;
        result.priority = read_u16(message, data);
        result.weight = read_u16(message, data + 2);
        result.port = read_u16(message, data + 4);
        // The target may use pointers, but its own bytes must fill the record
        // exactly: a name running past the data length is another record's.
        const int target_bytes =
            dns_read_name(data + kSrvFixedBytes, message.first(data + data_length), result.target);
        if (target_bytes < 0 || static_cast<size_t>(target_bytes) != data_length - kSrvFixedBytes)
          return false;
        return take_result(result);
      }
      default:
        return true;
    }
  }
};

}  // namespace

uint32_t dns_name_hash(const char* text) {
  uint32_t hash = 0;
  for (size_t position = 0; text[position] != '\0'; ++position)
    hash += uint32_t{static_cast<unsigned char>(text[position])} << (position % 4);
  return hash % 4096;
}

// All bases are multiples of 16, so only the low four bits of hash plus type choose the bucket.
// "ab" hashes to 97 + (98 << 1) = 293; with type 1 that is 294 * 16 = 4704, and 4704 % 256 gives
// slot 96.
size_t dns_bucket_first_slot(const char* text, uint32_t query_type) {
  const uint32_t base = ((dns_name_hash(text) + query_type) * dns_bucket_slots) % 65536;
  return base % dns_slot_count;
}

bool dns_name_is_valid(const char* text) {
  return for_each_label(text, [](const char*, size_t) {});
}

size_t dns_build_query(uint8_t* buffer, size_t size, uint16_t id, const char* name, uint32_t query_type) {
  if (name == nullptr || std::strlen(name) > dns_name_max_length || !dns_name_is_valid(name)) return 0;
  // Encoding adds two bytes to the text: "a.bc" becomes 1 a 2 b c 0, six bytes, so its query needs
  // 12 + 6 + 4 = 22.
  if (size < dns_header_bytes + std::strlen(name) + 2 + 4) return 0;
  // Zeroing first leaves the remaining flags and the other three section counts at 0.
  std::memset(buffer, 0, dns_header_bytes);
  write_u16(buffer, id);
  buffer[2] = kRecursionDesired;
  write_u16(buffer + 4, 1);  // one question
  size_t length = dns_header_bytes;
  (void)for_each_label(name, [&](const char* label, size_t label_length) {
    buffer[length++] = static_cast<uint8_t>(label_length);
    std::memcpy(buffer + length, label, label_length);
    length += label_length;
  });
  buffer[length++] = 0;
  write_u16(buffer + length, query_type);
  write_u16(buffer + length + 2, dns_class_in);
  return length + 4;
}

// The cursor follows pointers while consumed stays fixed at the first one. For 3 w w w C0 0C the
// result is 6, though reading goes on at offset 12.
int dns_read_name(size_t position, std::span<const uint8_t> message, char* destination) {
  size_t cursor = position;
  size_t text_length = 0;
  int consumed = -1;  // known at the first pointer or at the final zero
  int hops = 0;
  for (;;) {
    if (cursor >= message.size()) return -1;
    const uint8_t length_byte = message[cursor];
    if (length_byte == 0) {
      if (consumed < 0) consumed = static_cast<int>(cursor + 1 - position);
      break;
    }
    const uint8_t kind = length_byte & kPointerMask;
    if (kind == kPointerMask) {
      // The hop limit is what ends a loop of pointers, since a pointer may lead forwards,
      // backwards or to itself.
      if (cursor + 1 >= message.size() || ++hops > dns_max_pointer_hops) return -1;
      if (consumed < 0) consumed = static_cast<int>(cursor + 2 - position);
      // The low six bits and the next byte form the offset: C1 05 gives 261. The top of the loop
      // checks it against the message size.
      cursor = size_t{static_cast<uint8_t>(length_byte & ~kPointerMask)} << 8 | message[cursor + 1];
      continue;
    }
    if (kind != 0) return -1;  // 0x40 and 0x80: reserved label types
    const size_t label_length = length_byte;
    if (message.size() - cursor - 1 < label_length) return -1;
    const size_t separator = text_length == 0 ? 0 : 1;
    // Checked before anything is written, which keeps the last byte of the destination for the
    // terminator.
    if (text_length + separator + label_length > dns_name_max_length) return -1;
    const uint8_t* label = &message[cursor + 1];
    if (std::memchr(label, '\0', label_length) != nullptr || std::memchr(label, '.', label_length) != nullptr)
      return -1;
    if (separator != 0) destination[text_length++] = '.';
    std::memcpy(destination + text_length, label, label_length);
    text_length += label_length;
    cursor += 1 + label_length;
  }
  destination[text_length] = '\0';
  return consumed;
}

dns_answer_status dns_answer_parse(std::span<const uint8_t> message, const char* name, uint32_t query_type,
                                   dns_answer* answer) {
  // The two size checks come first because the header fields below are read without further
  // checks.
  if (message.size() > dns_udp_message_bytes) return dns_answer_status::too_long;
  if (message.size() < dns_header_bytes) return dns_answer_status::malformed;
  if ((message[2] & kResponseBit) == 0) return dns_answer_status::not_response;
  if (read_u16(message, 4) != 1) return dns_answer_status::question_mismatch;

  char question[dns_name_max_length + 1];
  const int question_bytes = dns_read_name(dns_header_bytes, message, question);
  if (question_bytes < 0) return dns_answer_status::malformed;
  size_t position = dns_header_bytes + static_cast<size_t>(question_bytes);
  if (message.size() - position < 4) return dns_answer_status::malformed;
  // Names compare case-insensitively in ASCII only (RFC 4343).
  if (!string_equals_nocase(question, name) || read_u16(message, position) != query_type ||
      read_u16(message, position + 2) != dns_class_in)
    return dns_answer_status::question_mismatch;
  position += 4;

  *answer = dns_answer{};
  answer->response_code = message[3] & kResponseCodeMask;
  // The answer was reset just above, so an error response carries a code and zero results.
  if (answer->response_code != 0) return dns_answer_status::error_response;

  record_reader reader{message, position, answer};
  const uint16_t answer_count = read_u16(message, 6);
  // The count comes from the sender, but each record takes at least 11 bytes or fails, so the
  // datagram's size bounds the loop.
  for (uint16_t record = 0; record < answer_count; ++record)
    if (!reader.read_record()) return dns_answer_status::malformed;
  // qsort promises no order among equal priorities, and A and AAAA results all have priority 0.
  std::qsort(answer->results, static_cast<size_t>(answer->count), sizeof(DnsResult), dns_compare_results);
  return dns_answer_status::ok;
}

int dns_compare_results(const void* first, const void* second) {
  const auto* a = static_cast<const DnsResult*>(first);
  const auto* b = static_cast<const DnsResult*>(second);
  // The difference of the two comparisons is -1, 0 or 1; weight plays no part in the order.
  return (a->priority > b->priority) - (a->priority < b->priority);
}
