// The resolver's wire format against messages written out by hand from
// RFC 1035 4.1 (header, question, resource records, compression), RFC 2782
// (SRV data) and RFC 3596 (AAAA data), and its text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/net/dns_resolver.h"
#include "shared/net/dns_resolver_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes* bytes, std::initializer_list<uint8_t> more) { bytes->insert(bytes->end(), more); }
// High byte first, as DNS messages need: 0x1234 becomes 0x12, 0x34. Bits above the low 16 are
// dropped.
void append_u16(Bytes* bytes, uint32_t value) {
  append(bytes, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}
void append_u32(Bytes* bytes, uint32_t value) {
  append_u16(bytes, value >> 16);
  append_u16(bytes, value & 0xFFFF);
}
// Labels of a dotted text and the final zero.
void append_name(Bytes* bytes, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    bytes->push_back(static_cast<uint8_t>(end - start));
    bytes->insert(bytes->end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
    start = end + 1;
  }
  bytes->push_back(0);
}

// A response header and the question (name, type, class IN) at offset 12, so
// that a pointer 0xC00C names the question's name.
Bytes response(const std::string& name, uint32_t type, uint16_t answer_count, uint8_t response_code = 0) {
  // `answer_count` only fills the header field. Callers append the records themselves, which lets
  // a test make the count and the records disagree.
  Bytes bytes;
  append_u16(&bytes, 0xBEEF);
  append(&bytes, {0x81, static_cast<uint8_t>(0x80 | response_code)});  // QR RD, RA rcode
  append_u16(&bytes, 1);
  append_u16(&bytes, answer_count);
  append_u16(&bytes, 0);
  append_u16(&bytes, 0);
  append_name(&bytes, name);
  append_u16(&bytes, type);
  append_u16(&bytes, 1);
  return bytes;
}
// A record owned by the question's name (pointer 0xC00C).
void append_record(Bytes* bytes, uint32_t type, uint32_t ttl, const Bytes& data) {
  // The two top bits mark a pointer and the other 14 hold the offset, here 12, the size of the
  // header. This works only on a message begun by response().
  append(bytes, {0xC0, 0x0C});
  append_u16(bytes, type);
  append_u16(bytes, 1);
  append_u32(bytes, ttl);
  append_u16(bytes, static_cast<uint32_t>(data.size()));
  bytes->insert(bytes->end(), data.begin(), data.end());
}
// The target is written without compression; tests that need a pointer in it give the data bytes
// by hand.
Bytes srv_data(uint16_t priority, uint16_t weight, uint16_t port, const std::string& target) {
  Bytes data;
  append_u16(&data, priority);
  append_u16(&data, weight);
  append_u16(&data, port);
  append_name(&data, target);
  return data;
}

// The copy is gone when this returns, while callers go on to read the names in `answer`, so the
// parser must copy text and not keep pointers into the message.
dns_answer_status parse(const Bytes& message, const char* name, uint32_t type, dns_answer* answer) {
  // Exact-size copy, so that ASan sees any read past the end.
  std::vector<uint8_t> exact(message);
  return dns_answer_parse(std::span<const uint8_t>(exact.data(), exact.size()), name, type, answer);
}

// An IPv4 address sits in the last four of the 16 address bytes; the first twelve are not looked
// at.
std::string ipv4_text(const IpAddress& address) {
  return std::to_string(address.bytes[12]) + "." + std::to_string(address.bytes[13]) + "." +
         std::to_string(address.bytes[14]) + "." + std::to_string(address.bytes[15]);
}

TEST(DnsQuery, BuildsTheRfc1035Layout) {
  uint8_t buffer[dns_query_max_bytes];
  const size_t length = dns_build_query(buffer, sizeof buffer, 0x1234, "a.test", dns_type_srv);
  // ID, flags with only "recursion desired" set, one question and three zero counts make 12 bytes.
  // The name takes 8, then type 0x21 (33, SRV) and class 1 (IN) take 2 each: 24 in all.
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          1,    'a',  4,    't',  'e',  's',  't',  0,    0x00, 0x21, 0x00, 0x01};
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(Bytes(buffer, buffer + length), expected);
}

// The fault this pins: an empty label or a trailing dot put a zero byte inside
// the encoded name, ending it early on the wire.
TEST(DnsQuery, RefusesNamesThatWouldPutAZeroByteInside) {
  uint8_t buffer[dns_query_max_bytes];
  for (const char* name : {"a..b", ".a", "a.", ".", "", "a.test."})
    EXPECT_EQ(dns_build_query(buffer, sizeof buffer, 1, name, dns_type_a), 0u) << '"' << name << '"';
}

// The fault this pins: the transmit buffer had no room for the 257 bytes a
// 255-character text encodes to.
TEST(DnsQuery, LongestNameFitsTheTransmitBuffer) {
  const std::string label(63, 'x');
  // 4 * 63 characters and 3 dots make 255. Encoded, that is 4 * 64 bytes and the final zero, 257.
  const std::string name = label + "." + label + "." + label + "." + label;  // 255 characters
  ASSERT_TRUE(dns_name_is_valid(name.c_str()));
  std::vector<uint8_t> exact(dns_query_max_bytes);
  const size_t length = dns_build_query(exact.data(), exact.size(), 7, name.c_str(), dns_type_a);
  // Header 12, name 257, type and class 4: 273 bytes, which must equal the buffer constant
  // exactly. One byte less makes the builder return 0.
  EXPECT_EQ(length, dns_header_bytes + 257 + 4);
  EXPECT_EQ(length, exact.size());
  EXPECT_EQ(dns_build_query(exact.data(), exact.size() - 1, 7, name.c_str(), dns_type_a), 0u);
  const std::string too_long = label + "." + label + "." + label + "." + label.substr(1) + ".x";  // 256
  // The validity check accepts this name because its labels are all well formed; the limit on the
  // total length is enforced by the builder. A caller cannot rely on validity alone.
  ASSERT_TRUE(dns_name_is_valid(too_long.c_str()));
  EXPECT_EQ(dns_build_query(exact.data(), exact.size(), 7, too_long.c_str(), dns_type_a), 0u);
}

TEST(DnsName, Validity) {
  const std::string label63(63, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a.test", true},         {"a", true},        {label63 + ".test", true}, {label63 + "a.test", false},
      {"a..b", false},          {".a", false},      {"a.", false},             {"", false},
      {"_sip._tcp.a.test", true}, {"\xc3\xa9t\xc3\xa9.test", true},
  };
  // A label may have 63 bytes but not 64, and no label may be empty. Underscores and bytes above
  // 127 are accepted.
  for (const auto& c : cases) EXPECT_EQ(dns_name_is_valid(c.text.c_str()), c.valid) << c.text;
}

// `consumed` counts the bytes the name takes at `position` itself, not those reached through a
// pointer, because a parser continues right after them.
struct ReadNameCase {
  const char* what;
  Bytes message;
  size_t position;
  int consumed;  // -1: refused
  std::string text;
};

std::vector<ReadNameCase> read_name_cases() {
  std::vector<ReadNameCase> cases;
  Bytes plain;
  append_name(&plain, "www.example.com");
  cases.push_back({"labels", plain, 0, 17, "www.example.com"});
  // The root name is a success with empty text, so callers must tell it from a refusal by the
  // return value.
  cases.push_back({"root", {0}, 0, 1, ""});
  // "foo" then a pointer to "example.com" at offset 4 (RFC 1035 4.1.4's example shape).
  Bytes compressed;
  append_name(&compressed, "www.example.com");
  append(&compressed, {3, 'f', 'o', 'o', 0xC0, 0x04});
  // Position 17 is just after the first name. "foo" takes 4 bytes and the pointer 2, hence 6;
  // offset 4 is the length byte of "example".
  cases.push_back({"label then pointer", compressed, 17, 6, "foo.example.com"});
  cases.push_back({"pointer to itself", {0xC0, 0x00}, 0, -1, ""});
  cases.push_back({"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}, 0, -1, ""});
  // Each round of this loop adds another "a", so it differs from the pure pointer loops above,
  // which add no text.
  cases.push_back({"label then loop back to it", {1, 'a', 0xC0, 0x00}, 0, -1, ""});
  cases.push_back({"pointer past the end", {0xC0, 0x09}, 0, -1, ""});
  cases.push_back({"pointer cut after its first byte", {0xC0}, 0, -1, ""});
  cases.push_back({"label cut", {5, 'a', 'b'}, 0, -1, ""});
  cases.push_back({"no final zero", {1, 'a'}, 0, -1, ""});
  // The top two bits of a length byte select its kind: 00 is a label and 11 a pointer. Taken as
  // plain lengths, 0x41 and 0x81 would be 65 and 129, over the limit of 63.
  cases.push_back({"reserved type 0x40", {0x41, 'a', 0}, 0, -1, ""});
  cases.push_back({"reserved type 0x80", {0x81, 'a', 0}, 0, -1, ""});
  // A zero would end the C string early, and a dot would make one label read as two, so neither
  // can be shown in dotted text.
  cases.push_back({"NUL inside a label", {3, 'a', 0, 'b', 0}, 0, -1, ""});
  cases.push_back({"dot inside a label", {3, 'a', '.', 'b', 0}, 0, -1, ""});

  // A chain of pointers: 16 hops are followed, 17 refused.
  for (int hops : {16, 17}) {
    Bytes chain = {1, 'z', 0};  // the name at offset 0
    size_t previous = 0;
    for (int hop = 0; hop < hops; ++hop) {
      // The first pointer, at offset 3, leads to "z" at offset 0, and each later one leads to the
      // pointer before it. Reading starts at the last, so `hops` pointers are followed in all.
      const size_t here = chain.size();
      append(&chain, {static_cast<uint8_t>(0xC0 | previous >> 8), static_cast<uint8_t>(previous)});
      previous = here;
    }
    // Only the pointer at the start counts as consumed, 2 bytes, however long the chain behind it
    // is.
    cases.push_back({hops == 16 ? "16 pointer hops" : "17 pointer hops", chain, previous, hops == 16 ? 2 : -1,
                     hops == 16 ? "z" : ""});
  }

  // Names built from pointers to earlier labels: 255 characters are taken,
  // 256 refused. Each piece is a label and a pointer to the previous piece.
  const std::vector<size_t> label_lists[] = {{63, 63, 63, 63}, {63, 63, 63, 62, 1}};
  for (const std::vector<size_t>& labels : label_lists) {
    Bytes built = {0};  // the root name at offset 0
    size_t previous = 0;
    std::string text;
    for (size_t label : labels) {
      const size_t here = built.size();
      // The name is built from its end: the first piece points at the root, and each new label
      // goes in front of `text`. Reading must therefore start at the last piece.
      built.push_back(static_cast<uint8_t>(label));
      built.insert(built.end(), label, 'k');
      append(&built, {static_cast<uint8_t>(0xC0 | previous >> 8), static_cast<uint8_t>(previous)});
      text = std::string(label, 'k') + (text.empty() ? "" : "." + text);
      previous = here;
    }
    const bool fits = text.size() == 255;
    // Guards the table itself: a changed label list must still give one of the two lengths.
    EXPECT_EQ(text.size(), fits ? 255u : 256u);
    // At the starting position lie a length byte, the last label and a 2-byte pointer: 63 + 3 =
    // 66.
    cases.push_back({fits ? "255 characters through pointers" : "256 characters through pointers", built, previous,
                     fits ? static_cast<int>(labels.back()) + 3 : -1, fits ? text : ""});
  }
  return cases;
}

TEST(DnsName, ReadsLabelsAndPointersWithinBounds) {
  for (const ReadNameCase& c : read_name_cases()) {
    // A vector of the exact size lets a memory checker notice a read past the message.
    std::vector<uint8_t> exact(c.message);
    char text[dns_name_max_length + 1] = "unchanged";
    const int consumed = dns_read_name(c.position, std::span<const uint8_t>(exact.data(), exact.size()), text);
    EXPECT_EQ(consumed, c.consumed) << c.what;
    // What a refused name leaves in `text` is not pinned.
    if (c.consumed >= 0) {
      EXPECT_EQ(std::string(text), c.text) << c.what;
    }
  }
}

// The fault this pins: the hash summed signed bytes, so names with bytes above
// 127 gave a negative bucket and a slot index before the table.
TEST(DnsSlots, HighBytesGiveABucketInsideTheTable) {
  for (size_t length = 1; length <= dns_name_max_length; ++length) {
    const std::string name(length, '\xff');
    for (uint32_t type : {dns_type_a, dns_type_aaaa, dns_type_srv}) {
      const size_t first = dns_bucket_first_slot(name.c_str(), type);
      EXPECT_LT(first, dns_slot_count) << length;
      // The result must be the first slot of a bucket, so that the slots searched from it stay
      // within that bucket.
      EXPECT_EQ(first % dns_bucket_slots, 0u) << length;
    }
  }
  // Worked by hand: 0xFF << 0, 1, 2, 3 = 255 + 510 + 1020 + 2040.
  EXPECT_EQ(dns_name_hash("\xff\xff\xff\xff"), 3825u);
  // 'a' = 97; (97 + 1) * 16 = 1568; 1568 mod 256 = 32.
  EXPECT_EQ(dns_bucket_first_slot("a", dns_type_a), 32u);
  // Sum wraps modulo 4096: 17 bytes of 0xFF = 255 * (5 * 1 + 4 * 2 + 4 * 4 + 4 * 8) = 15555; mod 4096 = 3267.
  EXPECT_EQ(dns_name_hash(std::string(17, '\xff').c_str()), 3267u);
}

TEST(DnsAnswer, AddressAndSrvRecordsBecomeResultsSortedByPriority) {
  // The answers come out of priority order and mix types: an A record counts as a result even
  // though the question asks for SRV. The header counts 4 records, but the TXT record gives no
  // result, so 3 remain.
  Bytes message = response("_sip._tcp.a.test", dns_type_srv, 4);
  append_record(&message, dns_type_srv, 300, srv_data(20, 5, 5064, "c.test"));
  append_record(&message, dns_type_a, 60, {10, 1, 2, 3});
  append_record(&message, dns_type_srv, 30, srv_data(5, 7, 5062, "b.test"));
  append_record(&message, 16, 10, {3, 'x', 'y', 'z'});  // TXT: skipped by its length, TTL still counts
  dns_answer answer;
  ASSERT_EQ(parse(message, "_sip._tcp.a.test", dns_type_srv, &answer), dns_answer_status::ok);
  ASSERT_EQ(answer.count, 3);
  EXPECT_EQ(answer.results[0].record_type, dns_type_a);  // an address record has priority 0
  EXPECT_EQ(answer.results[0].priority, 0);
  EXPECT_EQ(ipv4_text(answer.results[0].address), "10.1.2.3");
  EXPECT_STREQ(answer.results[0].target, "");
  EXPECT_EQ(answer.results[1].priority, 5);
  EXPECT_EQ(answer.results[1].weight, 7);
  EXPECT_EQ(answer.results[1].port, 5062);
  EXPECT_STREQ(answer.results[1].target, "b.test");
  EXPECT_EQ(answer.results[2].priority, 20);
  EXPECT_STREQ(answer.results[2].target, "c.test");
  EXPECT_TRUE(answer.has_ttl);
  // The smallest of 300, 60, 30 and 10, the last of which belongs to the skipped record.
  EXPECT_EQ(answer.minimum_ttl_s, 10u);
}

TEST(DnsAnswer, AaaaRecordAndCompressedSrvTarget) {
  Bytes message = response("_sip._udp.Example.COM", dns_type_aaaa, 1);
  append_record(&message, dns_type_aaaa, 0x8000'0000, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  dns_answer answer;
  // The question is matched without regard to ASCII case.
  ASSERT_EQ(parse(message, "_sip._udp.example.com", dns_type_aaaa, &answer), dns_answer_status::ok);
  ASSERT_EQ(answer.count, 1);
  EXPECT_EQ(answer.results[0].address.bytes[0], 0xfd);
  EXPECT_EQ(answer.results[0].address.bytes[15], 1);
  EXPECT_EQ(answer.minimum_ttl_s, 0u);  // a TTL with its top bit set counts as 0

  // An SRV target "sip" + pointer to "Example.COM" (offset 12, then 5 bytes each for _sip and _udp).
  Bytes srv = response("_sip._udp.Example.COM", dns_type_srv, 1);
  append_record(&srv, dns_type_srv, 30, {0, 1, 0, 2, 0x13, 0xC4, 3, 's', 'i', 'p', 0xC0, 12 + 10});
  // `answer` still holds the AAAA result here, so the count of 1 below also shows that parsing
  // starts afresh.
  ASSERT_EQ(parse(srv, "_sip._udp.Example.COM", dns_type_srv, &answer), dns_answer_status::ok);
  ASSERT_EQ(answer.count, 1);
  // The name keeps the letter case of the message; only the matching of the question ignores case.
  EXPECT_STREQ(answer.results[0].target, "sip.Example.COM");
  EXPECT_EQ(answer.results[0].port, 5060);
}

TEST(DnsAnswer, AtMostFifteenResults) {
  // 24 bytes of header and question and 17 records of 16 bytes make 296, well within one UDP
  // message, so only the limit on results is met.
  Bytes message = response("a.test", dns_type_a, 17);
  for (uint8_t i = 0; i < 17; ++i) append_record(&message, dns_type_a, 30, {10, 0, 0, i});
  dns_answer answer;
  ASSERT_EQ(parse(message, "a.test", dns_type_a, &answer), dns_answer_status::ok);
  EXPECT_EQ(answer.count, 15);
  // Records beyond the limit are counted and left out, and the status stays ok: 17 - 15 = 2.
  EXPECT_EQ(answer.results_over_limit, 2u);
}

TEST(DnsAnswer, RefusalsByKind) {
  dns_answer answer;
  // 40 bytes: header 12, question 12 and one record of 16. The cases below are edits of this
  // message or small messages of their own, so it is first shown to parse.
  Bytes good = response("a.test", dns_type_a, 1);
  append_record(&good, dns_type_a, 30, {10, 1, 2, 3});
  ASSERT_EQ(parse(good, "a.test", dns_type_a, &answer), dns_answer_status::ok);

  struct Case {
    const char* what;
    Bytes message;
    dns_answer_status status;
  };
  std::vector<Case> cases;
  Bytes query = good;
  // The QR flag is the top bit of byte 2; clearing it turns the answer into a query.
  query[2] &= 0x7F;
  cases.push_back({"QR clear", query, dns_answer_status::not_response});
  // The message itself is unchanged; the loop below asks for "b.test" in this one case, which it
  // finds by its label.
  cases.push_back({"other name", good, dns_answer_status::question_mismatch});
  Bytes other_type = response("a.test", dns_type_aaaa, 0);
  cases.push_back({"other type", other_type, dns_answer_status::question_mismatch});
  Bytes two_questions = good;
  // Byte 5 is the low byte of the question count, and byte 7, used below, that of the answer
  // count.
  two_questions[5] = 2;
  cases.push_back({"two questions", two_questions, dns_answer_status::question_mismatch});
  Bytes more_counted = good;
  more_counted[7] = 2;  // two answers counted, one present
  cases.push_back({"count larger than the records", more_counted, dns_answer_status::malformed});
  // 5 and 11 end within the header, 20 right after the question's name, 39 within the address, and
  // 35 between the two bytes of the record's data length.
  for (size_t cut : {size_t{5}, size_t{11}, size_t{20}, good.size() - 1, good.size() - 5})
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(cut)),
                     dns_answer_status::malformed});
  Bytes long_a = response("a.test", dns_type_a, 1);
  append_record(&long_a, dns_type_a, 30, {10, 1, 2, 3, 4});
  cases.push_back({"A record of 5 bytes", long_a, dns_answer_status::malformed});
  Bytes srv_overrun = response("a.test", dns_type_a, 1);
  Bytes data = srv_data(1, 1, 1, "b.test");
  // The data now ends in 4 't' 'e' 's'. With the bytes 4 and 0 added after the record, a reader
  // bounded only by the message would take "tes\x04" as the label and 0 as the end. The refusal
  // shows that the record's own length is the bound.
  data.resize(data.size() - 2);  // the data length stops inside the target
  append_record(&srv_overrun, dns_type_srv, 30, data);
  srv_overrun.insert(srv_overrun.end(), {4, 0});  // bytes after it that would complete a name
  cases.push_back({"SRV target past its data length", srv_overrun, dns_answer_status::malformed});
  Bytes loop = response("a.test", dns_type_a, 1);
  // The size is taken before the insertion, so it is the offset of the pointer itself.
  loop.insert(loop.end(), {0xC0, static_cast<uint8_t>(loop.size())});  // owner name points at itself
  append_u16(&loop, dns_type_a);
  cases.push_back({"owner name loop", loop, dns_answer_status::malformed});
  Bytes oversize = good;
  oversize.resize(dns_udp_message_bytes + 1);
  cases.push_back({"513 bytes", oversize, dns_answer_status::too_long});
  cases.push_back({"empty", {}, dns_answer_status::malformed});

  for (const Case& c : cases) {
    const char* name = std::string(c.what) == "other name" ? "b.test" : "a.test";
    // `answer` is shared by all cases, so the status must not depend on what an earlier case left
    // in it.
    EXPECT_EQ(parse(c.message, name, dns_type_a, &answer), c.status) << c.what;
  }
  Bytes padded = good;
  padded.resize(dns_udp_message_bytes);  // 512 bytes with trailing padding: still an answer
  EXPECT_EQ(parse(padded, "a.test", dns_type_a, &answer), dns_answer_status::ok);
}

TEST(DnsAnswer, ErrorResponseCodeGivesNoResults) {
  // The message is well formed and repeats the question, so the refusal comes from the response
  // code alone, which is handed on in the answer.
  Bytes message = response("missing.test", dns_type_a, 0, 3);  // NXDOMAIN
  dns_answer answer;
  ASSERT_EQ(parse(message, "missing.test", dns_type_a, &answer), dns_answer_status::error_response);
  EXPECT_EQ(answer.count, 0);
  EXPECT_EQ(answer.response_code, 3);
}

TEST(DnsResolverText, ParseHostPort) {
  // A `host_length` above 0 means the text holds a name still to be resolved and the address is
  // zero; 0 means the address was given as numbers. A missing port is reported as 0, whereas an
  // empty, signed, non-digit or too large one refuses the whole text. IPv6 text is refused with or
  // without brackets.
  struct Case {
    std::string text;
    int result;
    size_t host_length;
    std::string address;  // dotted IPv4, or "" for zero
    uint16_t port;
  } cases[] = {
      {"10.1.2.3:5060", 1, 0, "10.1.2.3", 5060},
      {"sip.example.com:5061", 1, 15, "", 5061},
      {"sip.example.com", 1, 15, "", 0},
      {"10.1.2.3", 1, 0, "10.1.2.3", 0},
      {"host:99999", 0, 0, "", 0},
      {"host:65535", 1, 4, "", 65535},
      {"host:65536", 0, 0, "", 0},
      {"host:", 0, 0, "", 0},
      {":5060", 0, 0, "", 0},
      {"host:50a0", 0, 0, "", 0},
      {"host:+50", 0, 0, "", 0},
      {"[fd00::1]:5060", 0, 0, "", 0},
      {"fd00::1", 0, 0, "", 0},
      {"10.1..3:5060", 1, 7, "", 5060},  // not a dotted address: a name to resolve
      {std::string(255, 'h'), 1, 255, "", 0},
      {std::string(256, 'h'), 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    size_t host_length = 777;
    IpAddress address{};
    // A byte that is not zero, so that the check for a zero address proves the parser cleared it
    // for names.
    address.bytes[0] = 0xAA;
    uint16_t port = 7;
    EXPECT_EQ(parse_host_port(c.text.c_str(), &host_length, &address, &port), c.result) << c.text;
    if (c.result == 0) {
      // On refusal the length and port must keep their marker values; the address is not checked.
      EXPECT_EQ(host_length, 777u) << c.text;  // outputs untouched
      EXPECT_EQ(port, 7) << c.text;
      continue;
    }
    EXPECT_EQ(host_length, c.host_length) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(c.address.empty() ? std::string() : ipv4_text(address), c.address) << c.text;
    if (c.address.empty()) {
      EXPECT_TRUE(ip_address_is_zero(address)) << c.text;
    }
  }
  size_t host_length = 0;
  IpAddress address{};
  uint16_t port = 0;
  EXPECT_EQ(parse_host_port(nullptr, &host_length, &address, &port), 0);
}

TEST(DnsResolverText, ServerFromResolvConf) {
  struct Case {
    const char* text;
    bool found;
    uint32_t ipv4;
  } cases[] = {
      {"nameserver 10.255.255.53\n", true, 0x0AFFFF35},
      {"# comment\nsearch example.com\n  nameserver\t192.0.2.1 # main\nnameserver 192.0.2.2\n", true, 0xC0000201},
      {"nameserver fd00::53\nnameserver 192.0.2.9\n", true, 0xC0000209},
      {"nameservers 192.0.2.1\n", false, 0},
      {"; nameserver 192.0.2.1\n", false, 0},
      {"nameserver\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // A marker that must survive when no server is found.
    uint32_t ipv4 = 1;
    EXPECT_EQ(dns_resolver_server_from_resolv_conf(c.text, &ipv4), c.found) << c.text;
    EXPECT_EQ(ipv4, c.found ? c.ipv4 : 1u) << c.text;
  }
}

TEST(DnsResolverText, CompareResultsOrdersByPriority) {
  DnsResult low{}, high{};
  low.priority = 1;
  // The widest gap matters: 1 - 65535 = -65534 would wrap to 2 in 16 bits and reverse the order,
  // so the difference needs a wider type.
  high.priority = 65535;
  EXPECT_LT(dns_compare_results(&low, &high), 0);
  EXPECT_GT(dns_compare_results(&high, &low), 0);
  EXPECT_EQ(dns_compare_results(&low, &low), 0);
}

}  // namespace
