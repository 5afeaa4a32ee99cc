// Floor control: the SIP side's record; the byte layer against RFC 4582
// vectors, round trips and tshark's BFCP dissector (through text2pcap); the
// stream reassembly; and bfcp_demo against the python3 client peer. The
// server's threads with a fake application are in the concurrency test.
#include "shared/bfcp/bfcp_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/shared/bfcp/bfcp_test_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"

namespace {

using namespace bfcp_test;

// Every field is given a nonzero value, so a field that the clear or copy test finds at zero was
// put there by the function under test. The record is zeroed whole first, padding included,
// because CopyCarriesEveryField compares whole records with memcmp.
bfcp_participant_info sample() {
  bfcp_participant_info info;
  std::memset(&info, 0, sizeof info);
  info.address = 0xC0A80A01;
  info.port = 5070;
  info.connect = 1;
  info.conference_id = 0x01020304;
  info.floor_id = 2;
  info.user_id = 0xBEEF;
  info.peer_kind = 1;
  return info;
}

TEST(BfcpParticipantInfo, ClearGivesARecordWithoutFloorControl) {
  bfcp_participant_info info = sample();
  bfcp_participant_info_clear(&info);
  EXPECT_EQ(info.address, 0u);
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(info.connect, 0);
  EXPECT_EQ(info.conference_id, 0u);  // no floor-control section is written for it
  EXPECT_EQ(info.floor_id, 0);
  EXPECT_EQ(info.user_id, 0);
  EXPECT_EQ(info.peer_kind, 0);
}

TEST(BfcpParticipantInfo, CopyCarriesEveryField) {
  const bfcp_participant_info source = sample();
  bfcp_participant_info copy;
  // The target starts as all zeros, so a field that the copy skipped would stay zero and differ
  // from the nonzero value in the source.
  std::memset(&copy, 0, sizeof copy);
  bfcp_participant_info_copy(&copy, &source);
  EXPECT_EQ(std::memcmp(&copy, &source, sizeof copy), 0);
}

// This holds only in a process where bfcp_init has not run. Once a server is listening,
// bfcp_get_port gives its service port, so a test that starts one must not share a process with
// this one.
TEST(BfcpParticipantInfo, PortIsZeroWhileNoServerRuns) {
  for (uint32_t address : {0u, 0x7F000001u, 0xC0A80A01u, 0xFFFFFFFFu})
    EXPECT_EQ(bfcp_get_port(address), 0) << address;
}

// --- Byte layer ---

bytes encode(const bfcp_attribute& attribute, uint8_t peer_kind = 0) {
  // The encoder reports its length in a byte, and one attribute takes at most 252 bytes, so 512
  // leaves room to spare. A refused attribute has length 0 and comes back as an empty vector,
  // which is what the tests check for.
  uint8_t buffer[512];
  const uint8_t length = bfcp_encode_attributes(buffer, sizeof buffer, &attribute, peer_kind);
  return bytes(buffer, buffer + length);
}

// Returns the whole encoded message, the 12-byte header included. Callers that want the attributes
// alone start at begin() + 12.
bytes body_of(const bfcp_queue_message& message) {
  uint8_t buffer[bfcp_send_max_bytes];
  const size_t length = bfcp_encode_message(buffer, sizeof buffer, &message);
  return bytes(buffer, buffer + length);
}

// The target must be a full bfcp_text: the parameter is a bare pointer, so its size is taken from
// the type. Clearing it first ends the text with a zero and leaves no stale characters behind it,
// which expect_same needs since it compares texts by their bytes. A longer value is cut to leave
// room for that zero.
void set_text(char32_t* text, const std::u32string& value) {
  std::memset(text, 0, sizeof(bfcp_text));
  std::memcpy(text, value.data(),
              std::min(value.size(), bfcp_text_characters - 1) * sizeof(char32_t));
}

TEST(BfcpCodec, HeaderVectors) {
  bfcp_message_header header{};
  // The version is the top three bits of the first byte: 0x3F is 001 11111, version 1 with all
  // five reserved bits set. The length field counts 4-byte words after the header, so 3 is read as
  // 12 bytes.
  uint8_t message[12] = {0x3F, 1, 0, 3, 0, 0, 0, 7, 0x12, 0x34, 0, 9};
  ASSERT_TRUE(bfcp_decode_header(message, sizeof message, &header));  // reserved bits ignored
  EXPECT_EQ(header.primitive, 1u);
  EXPECT_EQ(header.payload_length, 12u);  // 3 words
  EXPECT_EQ(header.conference_id, 7u);
  EXPECT_EQ(header.transaction_id, 0x1234);
  EXPECT_EQ(header.user_id, 9);
  // A primitive past 13, the last one known here, does not fail the decode. The header is accepted
  // and the primitive reported as 0.
  message[1] = 14;
  ASSERT_TRUE(bfcp_decode_header(message, sizeof message, &header));
  EXPECT_EQ(header.primitive, 0u);
  message[0] = 0x40;  // version 2
  EXPECT_FALSE(bfcp_decode_header(message, sizeof message, &header));
  // The version is made valid again, so that the next refusal can only come from the size, one
  // byte short of a header.
  message[0] = 0x20;
  EXPECT_FALSE(bfcp_decode_header(message, 11, &header));

  uint8_t written[12];
  // The payload length is held in bytes and written in words: 36 becomes 9. The numbers go out
  // high byte first, and the reserved bits of the first byte are written as zero.
  const bfcp_message_header out{bfcp_primitive_hello_ack, 36, 0x01020304, 0xABCD, 0x0102};
  ASSERT_TRUE(bfcp_encode_header(written, sizeof written, &out));
  EXPECT_EQ(bytes(written, written + 12), (bytes{0x20, 12, 0, 9, 1, 2, 3, 4, 0xAB, 0xCD, 1, 2}));
  EXPECT_FALSE(bfcp_encode_header(written, 11, &out));
}

TEST(BfcpCodec, SingleAttributeVectors) {
  // The first byte of an attribute is its type shifted left by one, so FLOOR-ID, type 2, gives
  // 0x04. The length byte counts these two header bytes as well as the value: 2 + 2 = 4.
  bfcp_attribute floor = fresh(bfcp_attribute_floor_id);
  floor.floor_id = 0x0102;
  EXPECT_EQ(encode(floor), (bytes{0x04, 0x04, 0x01, 0x02}));

  // One attribute as received and what the decoder should make of it. A used count of 0 means the
  // attribute was refused; the priority and status columns are then not looked at.
  struct Row {
    bytes wire;
    uint8_t used;
    uint32_t priority;
    uint32_t status;
  };
  // PRIORITY sits in the top three bits of its first value byte: 0x60 is 011 followed by zeros, so
  // 3, High. In REQUEST-STATUS the first value byte is the status and the second the queue
  // position. The rows for REQUEST-STATUS expect Normal although the wire holds no priority.
  const Row rows[] = {
      {{0x08, 0x04, 0xE0, 0x00}, 4, bfcp_priority_highest, 0},  // 7 read as Highest
      {{0x08, 0x04, 0x60, 0x00}, 4, bfcp_priority_high, 0},
      {{0x0A, 0x04, 0x09, 0x05}, 4, bfcp_priority_normal, 0},  // status 9 read as 0
      {{0x0A, 0x04, 0x02, 0x05}, 4, bfcp_priority_normal, bfcp_status_accepted},
      {{0x0A, 0x02, 0x02, 0x05}, 0, 0, 0},  // length 2: no value
      {{0x0A, 0x04, 0x02}, 0, 0, 0},        // claims more than there is
      {{0x00, 0x04, 0x00, 0x00}, 0, 0, 0},  // type 0
      {{0x0C, 0x03, 0x01, 0x00}, 0, 0, 0},  // ERROR-CODE is never read
      {{0x14, 0x04, 0x02, 0x04}, 0, 0, 0},  // nor the supported lists
      {{0x16, 0x04, 0x01, 0x02}, 0, 0, 0},
  };
  for (const Row& row : rows) {
    bfcp_attribute attribute = fresh(0);
    const uint8_t used = bfcp_decode_attribute(row.wire.data(), row.wire.size(), &attribute);
    EXPECT_EQ(used, row.used) << int{row.wire[0]};
    if (used == 0) continue;
    EXPECT_EQ(attribute.priority, row.priority);
    EXPECT_EQ(attribute.request_status, row.status);
  }
}

TEST(BfcpCodec, ErrorBodyAndHelloAckForms) {
  bfcp_queue_message error{};
  error.primitive = bfcp_primitive_error;
  error.error_code = 3;
  // ERROR-CODE has a single value byte, so its length is 3. The fourth byte is padding up to the
  // next word and is not counted in that length, yet it is part of the message: 12 + 4 = 16.
  const bytes error_bytes = body_of(error);
  ASSERT_EQ(error_bytes.size(), 16u);
  EXPECT_EQ(bytes(error_bytes.begin() + 12, error_bytes.end()), (bytes{0x0C, 0x03, 0x03, 0x00}));

  bfcp_queue_message hello{};
  hello.primitive = bfcp_primitive_hello_ack;
  // The primitives come first: length 15 is 2 + 13 one-byte entries, padded to 16. The attribute
  // list has length 20, 2 + 18 entries, each a type shifted left by one as in an attribute header.
  // Together they make 16 + 20 = 36 bytes.
  bytes expected = {0x16, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0x14, 20};
  for (uint8_t n = 1; n <= 18; ++n) expected.push_back(static_cast<uint8_t>(n << 1));
  const bytes standard = body_of(hello);
  ASSERT_EQ(standard.size(), 48u);
  EXPECT_EQ(standard[3], 9);  // 36 bytes of payload in words
  EXPECT_EQ(bytes(standard.begin() + 12, standard.end()), expected);

  hello.peer_kind = 1;
  // The peer-kind answer opens with a Normal priority (2 in the top three bits is 0x40). Its
  // attribute list has two bytes per entry, not shifted: 16 types and a closing zero pair make 34,
  // and with the header 36, 0x24. The primitive list holds 8 entries and two bytes of padding, so
  // the payload is 4 + 36 + 12 = 52.
  expected = {0x08, 0x04, 0x40, 0x00, 0x14, 0x24};
  for (uint8_t n = 1; n <= 16; ++n) {
    expected.push_back(0);
    expected.push_back(n);
  }
  expected.insert(expected.end(),
                  {0, 0, 0x16, 0x0A, 0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0C, 0x0D, 0, 0});
  const bytes peer = body_of(hello);
  ASSERT_EQ(peer.size(), 12u + 52u);
  EXPECT_EQ(bytes(peer.begin() + 12, peer.end()), expected);
}

// The peer-kind FloorRequestStatus and FloorStatus, byte for byte.
TEST(BfcpCodec, PeerKindStatusForms) {
  bfcp_queue_message message{};
  message.primitive = bfcp_primitive_floor_request_status;
  message.peer_kind = 1;
  message.floor_id = 5;
  message.floor_request_id = 9;
  message.request_status = bfcp_status_accepted;
  message.queue_position = 2;
  message.priority = bfcp_priority_high;  // the peer-kind form always says Normal
  message.beneficiary_id = 0x0203;
  bytes body = body_of(message);
  EXPECT_EQ(bytes(body.begin() + 12, body.end()),
            (bytes{0x04, 0x04, 0, 5, 0x08, 0x04, 0x40, 0, 0x0A, 0x04, 2, 2, 0x02, 0x04, 2, 3}));
  // The queue position in the message is still 2, but a granted request goes out with position 0.
  // A beneficiary of 0 leaves BENEFICIARY-ID out altogether.
  message.request_status = bfcp_status_granted;
  message.beneficiary_id = 0;
  body = body_of(message);
  EXPECT_EQ(bytes(body.begin() + 12, body.end()),
            (bytes{0x04, 0x04, 0, 5, 0x08, 0x04, 0x40, 0, 0x0A, 0x04, 3, 0}));

  // A FloorStatus takes its status from floor_granted and not from request_status, which still
  // says Granted here: 0 is written as 6, Released.
  message.primitive = bfcp_primitive_floor_status;
  message.floor_granted = 0;
  body = body_of(message);
  EXPECT_EQ(bytes(body.begin() + 12, body.end()),
            (bytes{0x04, 0x04, 0, 5, 0x08, 0x04, 0x40, 0, 0x0A, 0x04, 6, 0}));
  // Without a floor there is nothing to report, so the message is its header alone.
  message.floor_id = 0;
  EXPECT_EQ(body_of(message).size(), 12u);
}

TEST(BfcpCodec, TextLengthLimits) {
  // A length byte of 252 (250 value bytes) reads; 253 would pad to 256.
  for (const auto& [length_byte, readable] : {std::pair{252, true}, std::pair{253, false}}) {
    // The wire is 256 bytes long for both cases, so a refusal comes from the length byte and not
    // from missing data. 252 is also the largest multiple of four that a byte can count.
    bytes wire(256, 'a');
    wire[0] = bfcp_attribute_user_uri << 1;
    wire[1] = static_cast<uint8_t>(length_byte);
    bfcp_attribute attribute = fresh(0);
    EXPECT_EQ(bfcp_decode_attribute(wire.data(), wire.size(), &attribute) != 0, readable)
        << length_byte;
    if (readable) {  // a wire text over 63 characters keeps 63
      EXPECT_EQ(std::u32string(attribute.user_uri), std::u32string(63, U'a'));
    }
  }
  // 63 four-byte characters are 252 bytes: cut on a character boundary to 62.
  bfcp_attribute wide = fresh(bfcp_attribute_user_display_name);
  // The value may take 250 bytes, and 62 characters of four bytes take 248. With the header that
  // is 250, which is what the length byte says; two bytes of padding bring it to 252.
  set_text(wide.user_display_name, std::u32string(63, U'\U0001F600'));
  const bytes written = encode(wide);
  ASSERT_EQ(written.size(), 252u);
  EXPECT_EQ(written[1], 2 + 62 * 4);
  bfcp_attribute read = fresh(0);
  ASSERT_EQ(bfcp_decode_attribute(written.data(), written.size(), &read), 252);
  EXPECT_EQ(std::u32string(read.user_display_name), std::u32string(62, U'\U0001F600'));

  // The text is cut to the room left too, on a character boundary.
  uint8_t small[9];
  // One character needs 2 + 4 = 6 bytes, padded to 8. A second would need 10, more than the 9
  // there are.
  EXPECT_EQ(bfcp_encode_attributes(small, sizeof small, &wide, 0), 8);  // one character and padding
  bfcp_attribute empty = fresh(bfcp_attribute_status_info);
  // An empty text writes nothing at all, so a result of 0 from the encoder does not by itself tell
  // an empty text from an attribute that was refused.
  EXPECT_EQ(bfcp_encode_attributes(small, sizeof small, &empty, 0), 0);

  // A grouped value over 250 bytes fails rather than mis-encoding its length.
  bfcp_attribute group = fresh(bfcp_attribute_beneficiary_information);
  // The present mask has one bit per member, numbered by attribute type: bit 12 for the display
  // name, bit 13 for the URI.
  group.beneficiary_information.present =
      (1u << bfcp_attribute_user_display_name) | (1u << bfcp_attribute_user_uri);
  set_text(group.beneficiary_information.display_name, std::u32string(40, U'\u00E9'));
  set_text(group.beneficiary_information.uri, std::u32string(40, U'\u00E9'));
  // Each text is 40 characters of two bytes, so 80 bytes, 82 with its header and 84 padded. The
  // group adds its own 2-byte header and 2-byte id.
  EXPECT_EQ(encode(group).size(), 2u + 2 + 84 + 84);
  // Texts inside a group are cut to what the group's 250 bytes leave.
  set_text(group.beneficiary_information.display_name, std::u32string(63, U'\u00E9'));
  set_text(group.beneficiary_information.uri, std::u32string(63, U'\u00E9'));
  const bytes cut = encode(group);
  // The members share the room in order, and the first takes what it needs: 2 + 126 = 128 bytes.
  // Of the 250 value bytes the id has used 2, so 120 are left for the URI, whose header takes 2.
  // The remaining 118 bytes hold 59 characters.
  ASSERT_EQ(cut.size(), 252u);
  bfcp_attribute back = fresh(0);
  ASSERT_EQ(bfcp_decode_attribute(cut.data(), cut.size(), &back), 252);
  EXPECT_EQ(std::u32string(back.beneficiary_information.display_name),
            std::u32string(63, U'\u00E9'));
  EXPECT_EQ(std::u32string(back.beneficiary_information.uri), std::u32string(59, U'\u00E9'));
  // A member that cannot be cut and finds no room fails the group.
  bfcp_attribute floor_request = fresh(bfcp_attribute_floor_request_information);
  bfcp_floor_request_information& info = floor_request.floor_request_information;
  // Both URIs are long enough to fill the group. The beneficiary takes 4 + 128 = 132 bytes of the
  // 248 after the header and id, and the requester's URI is cut to 55 characters to fit the last
  // 116. PRIORITY needs 4 bytes more and cannot be shortened.
  info.present = (1u << bfcp_attribute_beneficiary_information) |
                 (1u << bfcp_attribute_requested_by_information) | (1u << bfcp_attribute_priority);
  info.beneficiary_information.present = info.requested_by_information.present =
      1u << bfcp_attribute_user_uri;
  set_text(info.beneficiary_information.uri, std::u32string(63, U'\u00E9'));
  set_text(info.requested_by_information.uri, std::u32string(63, U'\u00E9'));
  EXPECT_TRUE(encode(floor_request).empty());
  // With PRIORITY gone the same two texts are acceptable: 4 + 132 + 116 = 252, exactly full.
  info.present &= ~(1u << bfcp_attribute_priority);
  EXPECT_EQ(encode(floor_request).size(), 252u);
}

// A FLOOR-REQUEST-INFORMATION nested `depth` times in itself, innermost empty.
bytes nested_floor_request_information(int depth) {
  // The value of a group begins with a 2-byte id, here 1, and its members follow. Each level wraps
  // the value so far and adds 4 bytes, so the whole attribute has 4 + 4 * depth bytes: 244 at
  // depth 60. Depth 62 gives 252; beyond that the length no longer fits the attribute.
  bytes value = {0, 1};
  for (int level = 0; level < depth; ++level) {
    bytes outer = {static_cast<uint8_t>(bfcp_attribute_floor_request_information << 1),
                   static_cast<uint8_t>(value.size() + 2)};
    outer.insert(outer.end(), value.begin(), value.end());
    while (outer.size() % 4) outer.push_back(0);
    value = {0, 1};
    value.insert(value.end(), outer.begin(), outer.end());
  }
  bytes attribute = {static_cast<uint8_t>(bfcp_attribute_floor_request_information << 1),
                     static_cast<uint8_t>(value.size() + 2)};
  attribute.insert(attribute.end(), value.begin(), value.end());
  while (attribute.size() % 4) attribute.push_back(0);
  return attribute;
}

TEST(BfcpCodec, GroupsNestAtMostTwoDeep) {
  // BENEFICIARY-INFORMATION inside FLOOR-REQUEST-INFORMATION: two levels.
  bfcp_attribute two = fresh(bfcp_attribute_floor_request_information);
  two.floor_request_information.present = 1u << bfcp_attribute_beneficiary_information;
  two.floor_request_information.beneficiary_information.id = 4;
  const bytes wire = encode(two);
  bfcp_attribute read = fresh(0);
  EXPECT_EQ(bfcp_decode_attribute(wire.data(), wire.size(), &read), wire.size());
  EXPECT_EQ(read.floor_request_information.beneficiary_information.id, 4);

  // A group in a group it does not list is skipped; one level deeper fails.
  bytes once = nested_floor_request_information(1);
  read = fresh(0);
  EXPECT_EQ(bfcp_decode_attribute(once.data(), once.size(), &read), once.size());
  for (int depth : {2, 60}) {
    const bytes deep = nested_floor_request_information(depth);
    // The size is shown to be within the limit, so that the refusal below can only be due to the
    // nesting. Depth 60 must fail just as depth 2 does: how deep the decoder goes must not be set
    // by what the peer sends.
    ASSERT_LE(deep.size(), 252u);
    read = fresh(0);
    EXPECT_EQ(bfcp_decode_attribute(deep.data(), deep.size(), &read), 0) << depth;
  }
}

// The wire reads as type 17 (0x22 is 17 shifted left) with length 12: 2 for the header, 2 for the
// id, then two members of 4 bytes each.
TEST(BfcpCodec, GroupSkipsANestedTypeItDoesNotList) {
  // FLOOR-REQUEST-STATUS 7 holding FLOOR-ID (not listed) and REQUEST-STATUS Granted.
  const bytes wire = {0x22, 0x0C, 0, 7, 0x04, 0x04, 0, 9, 0x0A, 0x04, 3, 0};
  bfcp_attribute read = fresh(0);
  ASSERT_EQ(bfcp_decode_attribute(wire.data(), wire.size(), &read), 12);
  EXPECT_EQ(read.floor_request_status.id, 7);
  EXPECT_EQ(read.floor_request_status.request_status, bfcp_status_granted);
  // Only the member that was listed gets its bit. The FLOOR-ID passed over leaves no trace,
  // neither in the mask nor in the outer record's floor_id.
  EXPECT_EQ(read.floor_request_status.present, 1u << bfcp_attribute_request_status);
  EXPECT_EQ(read.floor_id, 0);
  // A nested read error fails the group.
  const bytes broken = {0x22, 0x08, 0, 7, 0x0A, 0x09, 3, 0};
  // The group itself is well formed with its length of 8, but the member inside claims 9 bytes
  // where 4 are left.
  EXPECT_EQ(bfcp_decode_attribute(broken.data(), broken.size(), &read), 0);
}

// Compares a decoded record with the one that was encoded. error_code is left out, since
// ERROR-CODE is written but never read.
void expect_same(const bfcp_attribute& a, const bfcp_attribute& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.beneficiary_id, b.beneficiary_id);
  EXPECT_EQ(a.floor_id, b.floor_id);
  EXPECT_EQ(a.floor_request_id, b.floor_request_id);
  EXPECT_EQ(a.priority, b.priority);
  EXPECT_EQ(a.request_status, b.request_status);
  EXPECT_EQ(a.queue_position, b.queue_position);
  // Texts and grouped records are plain values of fixed size: compare their bytes.
  const auto same = [](const void* x, const void* y, size_t n) {
    return std::memcmp(x, y, n) == 0;
  };
  // One comparison covers five texts, from error_info on. It relies on those five members standing
  // next to each other in bfcp_attribute; a member put between them would have to be allowed for
  // here.
  EXPECT_TRUE(same(a.error_info, b.error_info, sizeof(bfcp_text) * 5));
  EXPECT_TRUE(same(&a.beneficiary_information, &b.beneficiary_information,
                   sizeof a.beneficiary_information));
  EXPECT_TRUE(same(&a.requested_by_information, &b.requested_by_information,
                   sizeof a.requested_by_information));
  EXPECT_TRUE(
      same(&a.floor_request_status, &b.floor_request_status, sizeof a.floor_request_status));
  EXPECT_TRUE(
      same(&a.overall_request_status, &b.overall_request_status, sizeof a.overall_request_status));
  EXPECT_TRUE(same(&a.floor_request_information, &b.floor_request_information,
                   sizeof a.floor_request_information));
}

// Gives the text member that belongs to an attribute type, as a pointer into the record passed in.
// Every type not named falls to user_uri, so it is only for the five text types.
char32_t* text_of(bfcp_attribute& attribute, uint32_t type) {
  switch (type) {
    case bfcp_attribute_error_info:
      return attribute.error_info;
    case bfcp_attribute_participant_provided_info:
      return attribute.participant_provided_info;
    case bfcp_attribute_status_info:
      return attribute.status_info;
    case bfcp_attribute_user_display_name:
      return attribute.user_display_name;
    default:
      return attribute.user_uri;
  }
}

TEST(BfcpCodec, RoundTripsEveryTypeTheServerReads) {
  // The text mixes characters of one, two, three and four bytes in UTF-8, so each encoded length
  // passes through both directions.
  const std::u32string multibyte = U"Ros\u00E9 \u6771\u4EAC \U0001F600 sip:r@example.org";
  std::vector<bfcp_attribute> records;
  // Each call starts from a fresh record, lets the caller fill in what the type needs and stores a
  // copy, so nothing carries over from one record to the next.
  auto add = [&](uint32_t type, auto fill) {
    bfcp_attribute attribute = fresh(type);
    fill(attribute);
    records.push_back(attribute);
  };
  add(bfcp_attribute_beneficiary_id, [](bfcp_attribute& a) { a.beneficiary_id = 0xFFFF; });
  add(bfcp_attribute_floor_id, [](bfcp_attribute& a) { a.floor_id = 1; });
  add(bfcp_attribute_floor_request_id, [](bfcp_attribute& a) { a.floor_request_id = 0x8001; });
  // Only 0 to 4 can make the round trip. A larger number does not come back as it was:
  // HeaderVectors' neighbour above reads 7 as Highest.
  for (uint32_t priority = 0; priority <= 4; ++priority)
    add(bfcp_attribute_priority, [&](bfcp_attribute& a) { a.priority = priority; });
  add(bfcp_attribute_request_status, [](bfcp_attribute& a) {
    a.request_status = bfcp_status_accepted;
    a.queue_position = 200;
  });
  for (uint32_t type : {7u, 8u, 9u, 12u, 13u})
    add(type, [&](bfcp_attribute& a) { set_text(text_of(a, type), multibyte); });
  for (uint32_t type : {14u, 16u})
    add(type, [&](bfcp_attribute& a) {
      bfcp_user_information& user =
          type == 14 ? a.beneficiary_information : a.requested_by_information;
      user.id = 33;
      user.present = 1u << bfcp_attribute_user_uri;
      set_text(user.uri, multibyte);
    });
  for (uint32_t type : {17u, 18u})
    add(type, [&](bfcp_attribute& a) {
      bfcp_status_information& status =
          type == 17 ? a.floor_request_status : a.overall_request_status;
      status.id = 2;
      // A member is written only if its bit is set. One that was filled in without its bit would
      // be lost on the wire, and the comparison with the record would fail.
      status.present = (1u << bfcp_attribute_request_status) | (1u << bfcp_attribute_status_info);
      status.request_status = bfcp_status_accepted;
      status.queue_position = 3;
      set_text(status.status_info, U"queued \u2013 wait");
    });
  add(bfcp_attribute_floor_request_information, [&](bfcp_attribute& a) {
    bfcp_floor_request_information& info = a.floor_request_information;
    info.floor_request_id = 77;
    // The bits stand for the overall status, floor status, beneficiary, requester, priority and
    // participant text. The floor status and the requester get an id but no members of their own,
    // so groups holding just their id are covered too.
    info.present = (1u << 18) | (1u << 17) | (1u << 14) | (1u << 16) | (1u << 4) | (1u << 8);
    info.overall_request_status.id = 77;
    info.overall_request_status.present = 1u << bfcp_attribute_request_status;
    info.overall_request_status.request_status = bfcp_status_granted;
    info.floor_request_status.id = 1;
    info.beneficiary_information.id = 5;
    info.beneficiary_information.present = 1u << bfcp_attribute_user_display_name;
    set_text(info.beneficiary_information.display_name, U"\u00C5sa");
    info.requested_by_information.id = 6;
    info.priority = bfcp_priority_low;
    set_text(info.participant_provided_info, U"\u00FCber");
  });
  for (const bfcp_attribute& record : records) {
    SCOPED_TRACE(bfcp_attribute_name(record.type));
    const bytes wire = encode(record);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.size() % 4, 0u);
    bfcp_attribute read = fresh(0);
    // The count must equal the whole wire, padding included, since a reader steps by it to the
    // next attribute.
    ASSERT_EQ(bfcp_decode_attribute(wire.data(), wire.size(), &read), wire.size());
    expect_same(read, record);
  }
  // The types written and never read, by their bytes.
  bfcp_attribute error = fresh(bfcp_attribute_error_code);
  error.error_code = 8;
  EXPECT_EQ(encode(error), (bytes{0x0C, 0x03, 0x08, 0x00}));
  EXPECT_EQ(encode(fresh(bfcp_attribute_supported_attributes), 1),
            (bytes{0x16, 0x0A, 0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0C, 0x0D, 0, 0}));
  EXPECT_EQ(encode(fresh(bfcp_attribute_supported_primitives)),
            (bytes{0x16, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0}));
}

// Each table is tried with a known number and with one outside it. Request statuses start at 1, so
// 0 has no name, while for priorities the first number without one is 5.
TEST(BfcpCodec, Names) {
  EXPECT_STREQ(bfcp_primitive_name(12), "HelloAck");
  EXPECT_STREQ(bfcp_primitive_name(14), "UNKNOWN");
  EXPECT_STREQ(bfcp_attribute_name(18), "OVERALL-REQUEST-STATUS");
  EXPECT_STREQ(bfcp_attribute_name(19), "UNKNOWN");
  EXPECT_STREQ(bfcp_priority_name(4), "Highest");
  EXPECT_STREQ(bfcp_priority_name(5), "UNKNOWN");
  EXPECT_STREQ(bfcp_request_status_name(7), "Revoked");
  EXPECT_STREQ(bfcp_request_status_name(0), "UNKNOWN");
  EXPECT_STREQ(bfcp_error_code_name(6), "Invalid Floor ID");
  EXPECT_STREQ(bfcp_error_code_name(10), "UNKNOWN");
}

// --- tshark as the judge of the standard forms ---

bool installed(const char* tool) {
  // The shell's own lookup answers with exit status 0 when the command exists. The name is put
  // into the command line as it stands, so it has to be a plain word.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(BfcpCodec, TsharkReadsTheStandardForms) {
  if (!installed("tshark") || !installed("text2pcap"))
    GTEST_SKIP() << "tshark or text2pcap missing";
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct Row {
    bfcp_queue_message message;
    // primitive, floor request ids (FLOOR-REQUEST-INFORMATION and its
    // OVERALL-REQUEST-STATUS), status, queue position, floor ids, error code
    const char* fields;
  };
  // Builds a message from positional values, with conference 1, transaction 5 and user 2
  // throughout. peer_kind stays 0, which selects the standard forms.
  auto make = [](uint32_t primitive, uint16_t request, uint32_t status, uint8_t position,
                 uint16_t floor, uint32_t error, uint8_t granted) {
    bfcp_queue_message m{};
    m.primitive = primitive;
    m.conference_id = 1;
    m.transaction_id = 5;
    m.user_id = 2;
    m.floor_request_id = request;
    m.request_status = status;
    m.queue_position = position;
    m.floor_id = floor;
    m.error_code = error;
    m.floor_granted = granted;
    m.priority = bfcp_priority_normal;
    return m;
  };
  // The expected text has six columns separated by tabs, an empty one where the message lacks the
  // field. A field that occurs twice is printed with a comma, as in 7,7. The FloorStatus row shows
  // status 3 although its request_status is 0, because floor_granted is 1.
  const Row rows[] = {
      {make(bfcp_primitive_hello_ack, 0, 0, 0, 0, 0, 0), "12\t\t\t\t\t"},
      {make(bfcp_primitive_floor_request_status, 7, bfcp_status_granted, 0, 1, 0, 0),
       "4\t7,7\t3\t0\t1\t"},
      {make(bfcp_primitive_floor_request_status, 8, bfcp_status_accepted, 2, 1, 0, 0),
       "4\t8,8\t2\t2\t1\t"},
      {make(bfcp_primitive_floor_status, 0, 0, 0, 1, 0, 1), "8\t0,0\t3\t0\t1,1\t"},
      {make(bfcp_primitive_error, 0, 0, 0, 0, 7, 0), "13\t\t\t\t\t7"},
  };
  // One capture, a packet per message, each starting at offset 0.
  const std::string text = scratch.path() + "/m.txt", pcap = scratch.path() + "/m.pcap";
  std::string expected;
  // Each message is dumped and appended in row order, so the packets in the capture line up with
  // the lines of the expected text. The -v keeps od from replacing repeated lines with an
  // asterisk, which would lose bytes of the message.
  for (size_t index = 0; index < std::size(rows); ++index) {
    const std::string bin = scratch.path() + "/m" + std::to_string(index) + ".bin";
    oracle_write_file(bin, body_of(rows[index].message));
    ASSERT_EQ(std::system(("od -Ax -tx1 -v " + bin + " >> " + text).c_str()), 0);
    expected += std::string(rows[index].fields) + "\n";
  }
  // text2pcap puts a made-up TCP header before each message. Port 3001 has to match the one in the
  // decode rule below, which tells tshark to read that port as BFCP.
  ASSERT_EQ(
      std::system(("text2pcap -q -T 3000,3001 " + text + " " + pcap + " 2>/dev/null").c_str()), 0);
  const std::vector<std::string> decode = {"tshark", "-r", pcap, "-d", "tcp.port==3001,bfcp"};
  std::vector<std::string> arguments = decode;
  arguments.insert(arguments.end(), {"-T", "fields"});
  for (const char* field : {"bfcp.primitive", "bfcp.floorrequest_id", "bfcp.request_status",
                            "bfcp.queue_pos", "bfcp.floor_id", "bfcp.error_code"})
    arguments.insert(arguments.end(), {"-e", field});
  std::string fields;
  ASSERT_EQ(oracle_tool_run(arguments, &fields), 0);
  EXPECT_EQ(fields, expected);
  arguments = decode;
  // The second run prints only packets that are malformed or carry a warning, so no output is the
  // good result. The exit status is checked first, because a tshark that failed to run might print
  // nothing either.
  arguments.insert(arguments.end(), {"-Y", "_ws.malformed || _ws.expert.severity >= warning"});
  std::string complaints;
  ASSERT_EQ(oracle_tool_run(arguments, &complaints), 0);
  EXPECT_EQ(complaints, "");
}

// --- Stream reassembly ---

struct collected {
  // The messages are copied as they are delivered, because the storage behind the stream is used
  // again for later bytes while the test compares everything at the end.
  std::vector<bytes> messages;
  static void deliver(void* context, const uint8_t* message, uint32_t length) {
    static_cast<collected*>(context)->messages.emplace_back(message, message + length);
  }
};

TEST(BfcpStream, JoinsSplitAndCutsCoalescedMessages) {
  std::vector<uint8_t> storage(bfcp_message_max_bytes);
  bytes wire = floor_request_message(1, 1, 1);
  const bytes second = hello(2);
  wire.insert(wire.end(), second.begin(), second.end());
  // Pieces of 1 and 5 bytes split the 12-byte header, 13 ends just after it, and the full size
  // brings both messages in a single push. The outcome must be the same for all four.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{13}, wire.size()}) {
    bfcp_stream stream{storage.data(), 0};
    collected out;
    for (size_t offset = 0; offset < wire.size(); offset += piece)
      ASSERT_EQ(bfcp_stream_push(&stream, wire.data() + offset,
                                 std::min(piece, wire.size() - offset), collected::deliver, &out),
                bfcp_stream_result::ok);
    ASSERT_EQ(out.messages.size(), 2u) << piece;
    EXPECT_EQ(out.messages[0], floor_request_message(1, 1, 1));
    EXPECT_EQ(out.messages[1], second);
    // Once the last message is complete, nothing may be left in the buffer, or the next message
    // would be joined to leftover bytes.
    EXPECT_EQ(stream.used, 0u);
  }
}

TEST(BfcpStream, BadVersionOrOverlongLengthBreaksTheStream) {
  std::vector<uint8_t> storage(bfcp_message_max_bytes);
  struct Row {
    bytes wire;
    bfcp_stream_result result;
  };
  // The length field counts words: 0x4000 is 65536 bytes, too many with the header, while 0x3FFD
  // is 65524 and comes to exactly 65536 with it. Only the 12 header bytes are pushed, so a broken
  // stream is recognised before any payload arrives.
  const Row rows[] = {
      {{0x40, 11, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1}, bfcp_stream_result::bad_version},
      {{0x20, 1, 0x40, 0x00, 0, 0, 0, 1, 0, 1, 0, 1}, bfcp_stream_result::too_long},  // 65536 + 12
      {{0x20, 1, 0x3F, 0xFD, 0, 0, 0, 1, 0, 1, 0, 1}, bfcp_stream_result::ok},  // 65524 + 12: waits
  };
  for (const Row& row : rows) {
    bfcp_stream stream{storage.data(), 0};
    collected out;
    EXPECT_EQ(bfcp_stream_push(&stream, row.wire.data(), row.wire.size(), collected::deliver, &out),
              row.result);
    EXPECT_TRUE(out.messages.empty());
  }
}

// --- bfcp_demo against the python3 client ---

TEST(BfcpDemo, PythonClientsAgainstTheDemo) {
  if (!installed("python3")) GTEST_SKIP() << "python3 missing";
  const uint16_t port = loopback_tcp_free_port();
  ASSERT_NE(port, 0);
  // The exec makes the demo take the place of the shell, so the child process held here is the
  // demo itself.
  ChildProcess demo(
      {"/bin/sh", "-c",
       std::string("exec ") + TB_BIN_DIR + "/bfcp_demo --port " + std::to_string(port) + " 2>&1"});
  // The client is started only after the demo has said it is ready, or it could try to connect
  // before anything listens.
  ASSERT_EQ(demo.read_line(), "ready " + std::to_string(port));
  ChildProcess client({"python3", test_peer_script("bfcp_client.py"), std::to_string(port)});
  // The ids follow the order of the requests: the denied one used up 2, so the request after the
  // release gets 3. That request is granted because user1 has given the floor back.
  EXPECT_EQ(client.read_all(),
            "hello HelloAck tid=1\n"
            "hello HelloAck tid=2\n"
            "user1 FloorRequestStatus tid=3 id=1 Granted\n"
            "user2 FloorRequestStatus tid=4 id=2 Denied\n"
            "user1 FloorRequestStatus tid=5 id=1 Released\n"
            "user2 split FloorRequestStatus tid=6 id=3 Granted\n"
            "user2 joined FloorRequestStatus tid=7 id=3 Granted\n"
            "user2 joined HelloAck tid=8\n"
            "other FloorStatus tid=10\n"
            "user2 after other FloorRequestStatus tid=11 id=3 Granted\n");
  // The exit status is checked as well, since a client that failed after printing its last line
  // would still have produced the right text.
  EXPECT_EQ(client.wait(), 0);
}

}  // namespace
