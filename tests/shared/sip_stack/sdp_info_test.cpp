// The SDP tokenizer and its readers: lines and their refusals, the IPv4
// connection value, token splitting, the session-level finders, the m= readers
// and one media section's attributes, with every number from the peer checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "shared/misc/base64.h"
#include "shared/sip_stack/sdp_info.h"
#include "tests/shared/sip_stack/sdp_test_arena.h"
#include "tests/support/oracle_tool.h"

namespace {

// Feeds small hand-written SDP bodies to the tokenizer and the readers above it and checks both
// the values and the refusals. SdpTestArena parses a text into a list of typed items, which the
// session finders and media readers then search; Section goes one step further and parses a single
// media section into a description. Refusals are also visible in shared reject counters, which
// keep running from test to test, so the tests read a counter before the call and compare the
// difference.
struct TokenizeCase {
  const char* name;
  std::string text;
  int ok;
  uint32_t items;
};

TEST(SdpInfoParse, lines_split_into_items_and_bad_lines_fail_the_whole_body) {
  // Position decides in two of these cases: an empty line is skipped between lines but refused at
  // the very start, and a single byte with no line end is ignored at the end of the body.
  const TokenizeCase cases[] = {
      {"empty line skipped", "v=0\r\n\r\no=a 1 2 IN IP4 1.2.3.4\r\n", 1, 2},
      {"LF only", "v=0\ns=-\nt=0 0\n", 1, 3},
      {"no final line end", "v=0\r\ns=-", 1, 2},
      {"last lone byte ignored", "v=0\r\nx", 1, 1},
      {"empty value", "v=0\r\ni=\r\n", 1, 2},
      {"empty body", "", 1, 0},
      {"leading blank on first line", " v=0\r\n", 0, 0},
      {"leading blank on a later line", "v=0\r\n s=-\r\n", 0, 0},
      {"no equals sign", "v=0\r\nhello\r\n", 0, 0},
      {"control character type", "\x01=0\r\n", 0, 0},
      {"leading empty line", "\r\nv=0\r\n", 0, 0},
  };
  for (const TokenizeCase& c : cases) {
    SdpTestArena arena;
    const uint32_t bad_lines = sdp_reject_counters().bad_line.load();
    EXPECT_EQ(arena.parse(c.text), c.ok) << c.name;
    // A refused body leaves no items at all, even if its earlier lines were good: "v=0" followed
    // by "hello" gives 0, not 1.
    EXPECT_EQ(arena.info.count, c.items) << c.name;
    // The difference is taken because the counter is shared and may already hold refusals from
    // earlier cases. One bad body adds exactly one.
    EXPECT_EQ(sdp_reject_counters().bad_line.load() - bad_lines, c.ok ? 0u : 1u) << c.name;
  }
}

TEST(SdpInfoParse, items_keep_type_and_value_and_the_item_array_holds_pointers) {
  SdpTestArena arena(sdp_lines({"v=0", "o=- 7 8 IN IP4 10.0.0.1", "s=Talk"}));
  ASSERT_EQ(arena.info.count, 3u);
  // The items hold pointers, so the array must start at an aligned address even though it shares
  // the arena with text of any length.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.info.items) % alignof(sdp_info_item), 0u);
  EXPECT_EQ(arena.info.items[1].type, 'o');
  // The value starts after the equals sign, and its inner blanks are kept.
  EXPECT_STREQ(arena.info.items[1].value, "- 7 8 IN IP4 10.0.0.1");
  EXPECT_STREQ(arena.info.items[2].value, "Talk");
}

TEST(SdpInfoParse, a_body_larger_than_the_arena_fails_and_is_counted) {
  std::string body = "v=0\r\n";
  // One line is 11 + 40 + 2 = 53 bytes, so with the 5 bytes of "v=0" the body has 10605 bytes.
  for (int i = 0; i < 200; ++i) body += "a=x-filler:" + std::string(40, 'x') + "\r\n";
  SdpTestArena arena;
  const uint32_t exhausted = sdp_reject_counters().arena_exhausted.load();
  EXPECT_EQ(arena.parse(body), 0);
  // Running out of space is handled like a bad line: nothing parsed so far stays visible.
  EXPECT_EQ(arena.info.count, 0u);
  EXPECT_EQ(sdp_reject_counters().arena_exhausted.load(), exhausted + 1);
}

// address is the expected output for refused texts too, where it has to be 0.
struct ConnectionCase {
  const char* text;
  int ok;
  uint32_t address;
};

TEST(SdpParseIpv4Connection, accepts_dotted_quads_within_range_only) {
  // Numbers are read as decimal even with a leading zero, so 010 is 10 and not octal 8. A "/127"
  // suffix is accepted and left out of the address, and runs of blanks or tabs separate tokens,
  // but "INIP4" without a separator is refused.
  const ConnectionCase cases[] = {
      {"IN IP4 10.1.2.3", 1, 0x0A010203},
      {"  IN IP4 192.168.0.255", 1, 0xC0A800FF},
      {"IN  IP4\t1.2.3.4", 1, 0x01020304},
      {"IN IP4 0.0.0.0", 1, 0},
      {"IN IP4 224.2.1.1/127", 1, 0xE0020101},
      {"IN IP4 010.0.0.255", 1, 0x0A0000FF},
      {"IN IP4 010.0.0.256", 0, 0},
      {"IN IP4 1.2.3", 0, 0},
      {"IN IP4 1.2.3.4.5", 0, 0},
      {"IN IP4 1..3.4", 0, 0},
      {"IN IP6 ::1", 0, 0},
      {"INIP4 1.2.3.4", 0, 0},
      {"IN IP4 host.example", 0, 0},
      {"IN IP4 99999999999.1.1.1", 0, 0},
      {"", 0, 0},
  };
  for (const ConnectionCase& c : cases) {
    // Preset to a value that no case expects, which proves that the reader writes 0 on failure
    // instead of leaving the caller's variable alone.
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(sdp_parse_ipv4_connection(c.text, &address), c.ok) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
}

TEST(SdpSplitTokens, splits_on_runs_of_separators_and_reports_a_short_buffer) {
  char buffer[64];
  const char* tokens[8];
  // The separators are blank, semicolon and slash. A run of them, such as ";;" or " / ", counts as
  // one, and those at either end produce no empty token.
  ASSERT_EQ(sdp_split_tokens(buffer, sizeof buffer, tokens, 8, " a;;b / c ", " ;/", 3), 3);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b");
  EXPECT_STREQ(tokens[2], "c");
  // Reaching the token limit is no error: the third word is dropped and 2 is returned.
  EXPECT_EQ(sdp_split_blanks(buffer, sizeof buffer, tokens, 2, "one two three"), 2);
  EXPECT_STREQ(tokens[1], "two");
  // The buffer holds the tokens with their NULs, here 4 + 4 + 6 = 14 bytes. Eight are too few, and
  // -1 tells this apart from the 0 that a blank text gives.
  EXPECT_EQ(sdp_split_blanks(buffer, 8, tokens, 8, "one two three"), -1);
  EXPECT_EQ(sdp_split_blanks(buffer, sizeof buffer, tokens, 8, "   "), 0);
}

TEST(SdpTextToken, reads_origin_fields_and_refuses_what_does_not_fit) {
  // The double blank after the name must not shift the later fields: the session id is token 1,
  // the version token 2 and the address token 5.
  const char* origin = "alice  2890844526 2890842807 IN IP4 10.47.16.5";
  char buffer[16];
  ASSERT_EQ(sdp_origin_session_id(origin, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "2890844526");
  ASSERT_EQ(sdp_origin_version(origin, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "2890842807");
  ASSERT_EQ(sdp_origin_address(origin, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "10.47.16.5");
  // The origin has six tokens, 0 to 5, so index 6 does not exist.
  EXPECT_EQ(sdp_text_token(origin, 6, buffer, sizeof buffer), 0);
  // A ten-digit id in five bytes is refused outright; a shortened id would look like a different,
  // valid one.
  EXPECT_EQ(sdp_text_token(origin, 1, buffer, 5), 0);
}

// The i= and b= lines and the direction appear at session level and again under an m= line with
// other values, so a finder that looks in the wrong part returns a visibly wrong text. The IPv6 c=
// comes first to separate finding a connection line from reading its address.
const std::string kSessionBody = sdp_lines({
    "v=0", "o=- 1 2 IN IP4 10.0.0.1", "s=Meeting", "i=About it", "c=IN IP6 ::1",
    "c=IN IP4 10.0.0.9", "b=AS:512", "a=recvonly", "a=range:npt=0-", "a=keywds:one two",
    "t=0 0", "m=audio 4000 RTP/AVP 0 8", "i=voice", "b=AS:64", "m=video 4002 RTP/AVP 96",
    "i=camera|h264dec res=352x288", "a=sendonly",
});

TEST(SdpInfoReaders, session_finders_look_where_they_should) {
  SdpTestArena arena(kSessionBody);
  const SDP_INFO* info = &arena.info;
  EXPECT_STREQ(sdp_info_find_origin(info), "- 1 2 IN IP4 10.0.0.1");
  EXPECT_STREQ(sdp_info_find_session_name(info), "Meeting");
  EXPECT_STREQ(sdp_info_find_information(info), "About it");
  // The finder returns the first c= line whatever its address type, unlike the address reader
  // below, which passes over the IPv6 line.
  EXPECT_STREQ(sdp_info_find_connection(info), "IN IP6 ::1");
  EXPECT_STREQ(sdp_info_find_session_bandwidth(info), "AS:512");
  EXPECT_STREQ(sdp_info_find_range(info), "npt=0-");
  // Exactly enough room for "one two": seven characters and the NUL.
  char words[8];
  ASSERT_EQ(sdp_info_find_keywords(info, words, sizeof words), 1);
  EXPECT_STREQ(words, "one two");
  uint32_t address = 0;
  ASSERT_EQ(sdp_info_get_connection_address(info, &address), 1);
  EXPECT_EQ(address, 0x0A000009u) << "the first c= that is IPv4";
  // Starting from 9 shows that both outputs are really written, since a direction flag is only 0
  // or 1. The session's recvonly must win over the sendonly in the video section.
  uint8_t sends = 9, receives = 9;
  EXPECT_EQ(sdp_info_get_direction(info, &sends, &receives), 1);
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(receives, 1);
  // The media name matches without regard to case. A null name asks for the session's own i= line,
  // and a name that no section has gives a null pointer.
  EXPECT_STREQ(sdp_info_find_media_information(info, "VIDEO"), "camera|h264dec res=352x288");
  EXPECT_STREQ(sdp_info_find_media_information(info, "audio"), "voice");
  EXPECT_STREQ(sdp_info_find_media_information(info, nullptr), "About it");
  EXPECT_EQ(sdp_info_find_media_information(info, "content"), nullptr);
}

TEST(SdpInfoReaders, direction_defaults_to_both_ways_without_a_session_attribute) {
  // The inactive attribute belongs to the audio section and must not count as a session attribute.
  // The return value 0 says that none was found, yet both outputs are set to 1.
  SdpTestArena arena(sdp_lines({"v=0", "m=audio 1 RTP/AVP 0", "a=inactive"}));
  uint8_t sends = 0, receives = 0;
  EXPECT_EQ(sdp_info_get_direction(&arena.info, &sends, &receives), 0);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(receives, 1);
}

TEST(SdpInfoReaders, count_media_counts_m_lines_but_one_after_a_mux_attribute) {
  SdpTestArena plain(sdp_lines({"v=0", "m=audio 1 RTP/AVP 0", "m=video 2 RTP/AVP 31",
                                "m=application 3 TCP/BFCP *"}));
  EXPECT_EQ(sdp_info_count_media(&plain.info), 3u);
  // The mux attribute is recognised despite capitals and blanks, and three m= lines then count as
  // one. The m2t value further down does not have this effect, so both of its m= lines count.
  SdpTestArena muxed(sdp_lines({"v=0", "a= MUX : m2s ", "m=audio 1 RTP/AVP 0",
                                "m=video 2 RTP/AVP 31", "m=video 3 RTP/AVP 31"}));
  EXPECT_EQ(sdp_info_count_media(&muxed.info), 1u);
  SdpTestArena other(sdp_lines({"v=0", "a=mux:m2t", "m=audio 1 RTP/AVP 0", "m=video 2 RTP/AVP 31"}));
  EXPECT_EQ(sdp_info_count_media(&other.info), 2u);
}

TEST(SdpInfoReaders, media_line_tokens_need_four_tokens_and_room) {
  SdpTestArena arena(sdp_lines({"v=0", "m=audio 4000 RTP/AVP 0 300 8 abc 127 128",
                                "m=application 5000 TCP/BFCP *", "m=video 1 RTP/AVP"}));
  // Eight bytes fit "RTP/AVP" and its NUL exactly, while "application" with 11 characters does not
  // fit.
  char text[8];
  ASSERT_EQ(sdp_info_get_media_type(&arena.info, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "audio");
  ASSERT_EQ(sdp_info_get_media_transport(&arena.info, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "RTP/AVP");
  EXPECT_EQ(sdp_info_get_media_transport(&arena.info, 0, text, 7), 0) << "no room for the NUL";
  EXPECT_EQ(sdp_info_get_media_type(&arena.info, 1, text, sizeof text), 0) << "too long";
  EXPECT_EQ(sdp_info_get_media_type(&arena.info, 2, text, sizeof text), 0) << "three tokens";
  EXPECT_EQ(sdp_info_get_media_type(&arena.info, 3, text, sizeof text), 0) << "no such line";

  // Read just before the call under test, because the later format calls could add refusals of
  // their own.
  const uint32_t refused = sdp_reject_counters().payload_refused.load();
  uint8_t formats[8];
  // Of 0, 300, 8, abc, 127 and 128 the three numbers up to 127 are stored in order without gaps.
  // 300 and 128 are counted as refused; abc is skipped but not counted.
  ASSERT_EQ(sdp_info_get_media_formats(&arena.info, 0, formats, 8), 3u);
  EXPECT_EQ(formats[0], 0);
  EXPECT_EQ(formats[1], 8) << "300 is no payload number: refused, not cut to 44";
  EXPECT_EQ(formats[2], 127);
  EXPECT_EQ(sdp_reject_counters().payload_refused.load(), refused + 2);  // 300, 128
  EXPECT_EQ(sdp_info_get_media_formats(&arena.info, 1, formats, 8), 0u) << "'*' is no number";
  // With room for two the reader stops after 0 and 8 and returns the number stored, not the number
  // present.
  EXPECT_EQ(sdp_info_get_media_formats(&arena.info, 0, formats, 2), 2u);
}

// --- one media section -----------------------------------------------------------

struct Section {
  // Parses a body and then its media section n, counted from 0. The result is kept in found
  // instead of being asserted, so a test can also ask for a section that does not exist.
  SdpTestArena arena;
  sdp_media_description description{};
  int found = 0;
  // The arena is filled in the initialiser list, so the items exist by the time the constructor
  // body reads the section.
  Section(const std::string& body, uint32_t n) : arena(body) {
    found = sdp_info_parse_media(&description, &arena.info, n, 1, 1);
  }
};

TEST(SdpInfoParseMedia, reads_only_its_own_section) {
  // Section 1 is the video section, and its neighbours carry decoys: a session-level rtpmap and
  // connection, and the audio section's rtpmap and sendonly.
  Section section(sdp_lines({"v=0", "c=IN IP4 10.0.0.1", "a=rtpmap:0 PCMU/8000",
                             "m=audio 4000 RTP/AVP 0 8", "a=rtpmap:8 PCMA/8000", "a=sendonly",
                             "m=video 4002/2 RTP/AVP 31", "c=IN IP4 10.0.0.2", "b=AS:384",
                             "a=rtpmap:31 H261/90000"}),
                  1);
  ASSERT_EQ(section.found, 1);
  const sdp_media_description& d = section.description;
  EXPECT_EQ(d.media_kind, sdp_media_video);
  // Only the number before the slash in "4002/2" is the port.
  EXPECT_EQ(d.port, 4002);
  EXPECT_EQ(d.format_count, 1u);
  EXPECT_EQ(d.formats[0], 31u);
  ASSERT_EQ(d.rtpmap_count, 1u);
  EXPECT_STREQ(d.rtpmaps[0].encoding, "H261/90000");
  EXPECT_EQ(d.address, 0x0A000002u);
  // AS counts in kilobits per second and the description holds bits, so 384 becomes 384000.
  EXPECT_EQ(d.bandwidth, 384000u);
  EXPECT_EQ(d.peer_sends, 1) << "the other section's sendonly is not this one's";

  Section audio(sdp_lines({"v=0", "m=audio 4000 RTP/AVP 0 8", "a=rtpmap:8 PCMA/8000",
                           "a=sendonly", "m=video 4002 RTP/AVP 31"}),
                0);
  EXPECT_EQ(audio.description.peer_sends, 1);
  EXPECT_EQ(audio.description.peer_receives, 0);
  EXPECT_EQ(audio.description.address, 0u) << "no c= in the section";
  // The body has one media section with index 0, so index 1 is the first that must not be found.
  Section missing(sdp_lines({"v=0", "m=audio 4000 RTP/AVP 0"}), 1);
  EXPECT_EQ(missing.found, 0);
}

TEST(SdpInfoParseMedia, fmtp_pictures_count_only_intervals_from_1_to_32) {
  // The interval 40 lies outside 1 to 32, so the CUSTOM size is left out while the two sizes
  // before it stay.
  Section section(sdp_lines({"v=0", "m=video 4002 RTP/AVP 31",
                             "a=fmtp:31 CIF=2;QCIF=1;CUSTOM=800,600,40"}),
                  0);
  ASSERT_EQ(section.description.fmtp_count, 1u);
  const sdp_fmtp_entry& fmtp = section.description.fmtps[0];
  EXPECT_EQ(fmtp.payload_type, 31);
  ASSERT_EQ(fmtp.picture_count, 2u);
  EXPECT_EQ(fmtp.pictures[0].width, 352u);
  EXPECT_EQ(fmtp.pictures[0].height, 288u);
  EXPECT_EQ(fmtp.pictures[0].interval, 2u);
  EXPECT_EQ(fmtp.pictures[1].width, 176u);
  EXPECT_EQ(fmtp.pictures[1].interval, 1u);
}

TEST(SdpInfoParseMedia, fmtp_picture_names_limits_and_annexb) {
  // The H.263 line mixes blank, slash and semicolon as separators, and all three must split
  // parameters. Within one line the sizes keep their written order.
  Section section(
      sdp_lines({"v=0", "m=video 4002 RTP/AVP 34 96 18",
                 "a=fmtp:34 SQCIF=1 CIF4=3/QCIF=1;CUSTOM=0,600,2;CUSTOM=640,480,3;MaxBR=3840",
                 "a=fmtp:96 profile-level-id=42e01f;max-mbps=40500;max-mbps=1;max-smbps=8000;"
                 "max-fs=1620;bitrate=5;object=23",
                 "a=fmtp:18 annexb=no"}),
      0);
  const sdp_media_description& d = section.description;
  ASSERT_EQ(d.fmtp_count, 3u);
  const sdp_fmtp_entry& h263 = d.fmtps[0];
  ASSERT_EQ(h263.picture_count, 4u);
  EXPECT_EQ(h263.pictures[0].width, 128u);
  EXPECT_EQ(h263.pictures[1].width, 704u);
  EXPECT_EQ(h263.pictures[1].interval, 3u);
  EXPECT_EQ(h263.pictures[2].width, 176u);
  EXPECT_EQ(h263.pictures[3].width, 640u) << "the zero-width CUSTOM does not count";
  EXPECT_EQ(h263.pictures[3].interval, 3u);
  // MaxBR here and bitrate in the H.264 line fill the same field, and both numbers are stored
  // without scaling.
  EXPECT_EQ(h263.max_bit_rate, 3840u);
  const sdp_fmtp_entry& h264 = d.fmtps[1];
  EXPECT_STREQ(h264.profile_level_id, "42e01f");
  EXPECT_EQ(h264.profile_level_id_length, 6u);
  EXPECT_EQ(h264.max_mbps, 40500u) << "the first one counts";
  EXPECT_EQ(h264.max_smbps, 8000u);
  EXPECT_EQ(h264.max_fs, 1620u);
  EXPECT_EQ(h264.max_bit_rate, 5u);
  EXPECT_EQ(h264.object, 23);
  // annexb is 1 unless the line says otherwise, so this entry without the parameter has 1 and only
  // the "annexb=no" line below gives 0.
  EXPECT_EQ(h264.annexb, 1);
  EXPECT_EQ(d.fmtps[2].annexb, 0);
  // A missing object has its own marker value, so it cannot be taken for an object number that was
  // sent.
  EXPECT_EQ(d.fmtps[2].object, sdp_no_object);
}

TEST(SdpInfoParseMedia, bare_fmtp_names_without_a_value_set_nothing) {
  // The names are known, but none has an equals sign. The fields must keep their defaults: the
  // numbers stay 0, annexb stays 1 and object stays at its marker. The entry itself is still
  // counted.
  Section section(sdp_lines({"v=0", "m=video 4002 RTP/AVP 96",
                             "a=fmtp:96 bitrate;profile-level-id;object;annexb;max-fs;CIF"}),
                  0);
  ASSERT_EQ(section.description.fmtp_count, 1u);
  const sdp_fmtp_entry& fmtp = section.description.fmtps[0];
  EXPECT_EQ(fmtp.max_bit_rate, 0u);
  EXPECT_EQ(fmtp.profile_level_id_length, 0u);
  EXPECT_STREQ(fmtp.profile_level_id, "");
  EXPECT_EQ(fmtp.object, sdp_no_object);
  EXPECT_EQ(fmtp.annexb, 1);
  EXPECT_EQ(fmtp.max_fs, 0u);
  EXPECT_EQ(fmtp.picture_count, 0u);
}

TEST(SdpInfoParseMedia, profile_level_id_behind_a_long_parameter_is_still_read) {
  // This pushes profile-level-id about 165 characters into the parameters, far past the 64 that
  // the stored text keeps. It can only be found if the parameters are read from the full line and
  // not from the stored copy.
  const std::string sprop(120, 'Z');
  // The c_str() pointer belongs to a temporary string that lives until the end of this
  // declaration, long enough for sdp_lines to build the body from it.
  Section section(sdp_lines({"v=0", "m=video 4002 RTP/AVP 96",
                             ("a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" + sprop +
                              "; profile-level-id=42C00D")
                                 .c_str()}),
                  0);
  const sdp_fmtp_entry& fmtp = section.description.fmtps[0];
  EXPECT_EQ(std::strlen(fmtp.text), 64u) << "the stored copy is cut";
  EXPECT_STREQ(fmtp.profile_level_id, "42C00D");
}

TEST(SdpInfoParseMedia, payload_numbers_above_127_and_ports_above_65535_are_refused) {
  sdp_reject_stats& rejects = sdp_reject_counters();
  const uint32_t payloads = rejects.payload_refused.load();
  const uint32_t ports = rejects.port_refused.load();
  Section section(sdp_lines({"v=0", "m=audio 70000 RTP/AVP 0 300", "a=rtpmap:300 PCMA/8000",
                             "a=rtpmap:0 PCMU/8000", "a=fmtp:300 annexb=no", "a=rtcp:65536"}),
                  0);
  const sdp_media_description& d = section.description;
  EXPECT_EQ(d.port, 0) << "70000 is no port: the section is disabled, not moved to 4464";
  EXPECT_EQ(d.format_count, 1u);
  ASSERT_EQ(d.rtpmap_count, 1u) << "rtpmap 300 is not stored as 44";
  EXPECT_EQ(d.rtpmaps[0].payload_type, 0);
  EXPECT_EQ(d.fmtp_count, 0u);
  // 65536 cut to 16 bits would also be 0, so this value alone does not prove a refusal; the port
  // counter below does.
  EXPECT_EQ(d.rtcp_port, 0);
  // 300 is refused three times: in the m= line, the rtpmap and the fmtp.
  EXPECT_EQ(rejects.payload_refused.load(), payloads + 3);
  // The two refused ports are 70000 in the m= line and 65536 in a=rtcp.
  EXPECT_EQ(rejects.port_refused.load(), ports + 2);
}

TEST(SdpInfoParseMedia, crypto_with_lifetime_and_mki) {
  // 30 bytes 0x00..0x1D in Base64.
  const char* key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
  // After the key, "2^20" is the lifetime, of which the exponent 20 is stored, and "1:4" is the
  // MKI value 1 with a length of 4 bytes. The word after the blank is a session parameter and sets
  // only its own flag.
  const std::string line = std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:") + key +
                           "|2^20|1:4 UNENCRYPTED_SRTCP";
  Section section(sdp_lines({"v=0", "m=audio 4000 RTP/SAVP 0", line.c_str(),
                             "a=crypto:2 F8_128_HMAC_SHA1_80 inline:short",
                             "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:whatever"}),
                  0);
  const sdp_media_description& d = section.description;
  ASSERT_EQ(d.crypto_count, 3u) << "every crypto line counts, known suite or not";
  const sdp_crypto_line& first = d.crypto_lines[0];
  EXPECT_EQ(first.tag, 1u);
  EXPECT_EQ(first.suite, sdp_crypto_suite_aes_cm_128_hmac_sha1_32);
  EXPECT_EQ(first.key_present, 1);
  // The 30 decoded bytes are 16 of key followed by 14 of salt. Since byte i of the material has
  // the value i, the salt must start at 16.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(first.key[i], i);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(first.salt[i], 16 + i);
  EXPECT_EQ(first.lifetime_exponent, 20);
  EXPECT_EQ(first.mki_value, 1u);
  EXPECT_EQ(first.mki_length, 4);
  EXPECT_EQ(first.unencrypted_srtcp, 1);
  EXPECT_EQ(first.unencrypted_srtp, 0);
  EXPECT_EQ(first.unauthenticated_srtp, 0);
  // The suite is still recognised when the key is refused, so key_present has to be checked before
  // the key is used.
  EXPECT_EQ(d.crypto_lines[1].suite, sdp_crypto_suite_f8_128_hmac_sha1_80);
  EXPECT_EQ(d.crypto_lines[1].key_present, 0) << "a key that is not 40 characters is refused";
  EXPECT_EQ(d.crypto_lines[2].suite, sdp_crypto_suite_other);
}

TEST(SdpInfoParseMedia, random_keys_written_by_the_base64_tool_decode_back_exactly) {
  const unsigned seed = std::random_device{}();
  // The seed changes from run to run and is printed so that a failing run can be repeated with the
  // same keys.
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  for (int round = 0; round < 8; ++round) {
    uint8_t material[30];
    for (uint8_t& byte : material) byte = static_cast<uint8_t>(random());
    const std::string path = scratch.path() + "/key";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(material, 1, sizeof material, file), sizeof material);
    // Closing flushes the bytes to disk; the base64 tool opens the file by path and would
    // otherwise see an incomplete one.
    std::fclose(file);
    std::string encoded;
    // -w0 turns off line wrapping, and with it the final line end, so the output can go straight
    // into the crypto line.
    ASSERT_EQ(oracle_tool_run({"base64", "-w0", path}, &encoded), 0);
    // 30 bytes are ten groups of three, each written as four characters: 40 in total, with no
    // padding.
    ASSERT_EQ(encoded.size(), 40u) << encoded;
    const std::string line = "a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:" + encoded +
                             " UNAUTHENTICATED_SRTP";
    Section section(sdp_lines({"v=0", "m=audio 4000 RTP/SAVP 0", line.c_str()}), 0);
    const sdp_crypto_line& crypto = section.description.crypto_lines[0];
    ASSERT_EQ(crypto.key_present, 1) << encoded;
    EXPECT_EQ(std::memcmp(crypto.key, material, 16), 0) << "seed " << seed;
    // The salt is the tail of the material, from byte 16 on, and 14 bytes long.
    EXPECT_EQ(std::memcmp(crypto.salt, material + 16, 14), 0) << "seed " << seed;
    EXPECT_EQ(crypto.unauthenticated_srtp, 1);
    EXPECT_EQ(crypto.tag, 7u);
  }
}

TEST(SdpInfoParseMedia, floor_control_ids_read_at_full_width) {
  const uint32_t refused = sdp_reject_counters().number_refused.load();
  // The ids are chosen above 255, and the label above 65535, to show up any narrowing. A refused
  // user id does not block the valid one that follows it.
  Section section(sdp_lines({"v=0", "m=application 5000 TCP/BFCP *", "a=floorctrl:c-only s-only x c-s",
                             "a=confid:4321", "a=userid:70000", "a=userid:1234",
                             "a=floorid:300 mstrm:12", "a=floorid:0", "a=floorid:2",
                             "a=setup:passive", "a=connection:existing", "a=label:70000"}),
                  0);
  const sdp_media_description& d = section.description;
  EXPECT_EQ(d.media_kind, sdp_media_application);
  EXPECT_EQ(d.port, 5000);
  EXPECT_EQ(d.format_count, 0u);
  EXPECT_EQ(d.floor_control_c_only, 1);
  EXPECT_EQ(d.floor_control_s_only, 1);
  EXPECT_EQ(d.floor_control_c_s, 0) << "the list ends at the first unknown token";
  EXPECT_EQ(d.conference_id, 4321u) << "not cut to 225";
  EXPECT_EQ(d.user_id, 1234) << "70000 does not fit a user id and was refused";
  // "floorid:0" takes no slot, so floor 2 lands directly behind floor 300.
  ASSERT_EQ(d.floor_id_count, 2);
  EXPECT_EQ(d.floor_ids[0].floor_id, 300);
  EXPECT_EQ(d.floor_ids[0].media_stream, 12u);
  EXPECT_EQ(d.floor_ids[1].floor_id, 2);
  // A floor without an mstrm part has media stream 0.
  EXPECT_EQ(d.floor_ids[1].media_stream, 0u);
  EXPECT_EQ(d.setup, sdp_setup_passive);
  EXPECT_EQ(d.existing_connection, 1);
  EXPECT_EQ(d.label, 70000u);
  // Only the user id 70000 adds to this counter; the skipped floor id 0 does not.
  EXPECT_EQ(sdp_reject_counters().number_refused.load(), refused + 1);
}

TEST(SdpInfoParseMedia, rtcp_label_content_bandwidth_and_hold) {
  struct ContentCase {
    const char* value;
    uint32_t kind;
  };
  // MAIN in capitals shows that case does not matter, and an unknown value gives sdp_content_none
  // rather than a failed section.
  const ContentCase contents[] = {{"slides", sdp_content_slides}, {"speaker", sdp_content_speaker},
                                  {"sl", sdp_content_sl},         {"MAIN", sdp_content_main},
                                  {"alt", sdp_content_alt},       {"other", sdp_content_none}};
  for (const ContentCase& content : contents) {
    const std::string line = std::string("a=content:") + content.value;
    Section section(sdp_lines({"v=0", "m=video 4002 RTP/AVP 34", "c=IN IP4 0.0.0.0", "b=TIAS:64000",
                               "a=rtcp:4005 IN IP4 10.0.0.7", "a=label:11", line.c_str()}),
                    0);
    const sdp_media_description& d = section.description;
    EXPECT_EQ(d.content_kind, content.kind) << content.value;
    EXPECT_EQ(d.rtcp_port, 4005);
    // The address in a=rtcp is kept apart from the section's own address, which is on hold here.
    EXPECT_EQ(d.rtcp_address, 0x0A000007u);
    EXPECT_EQ(d.label, 11u);
    // TIAS is already in bits per second, so 64000 is kept as it is, where an AS value would be
    // multiplied by 1000.
    EXPECT_EQ(d.bandwidth, 64000u);
    EXPECT_EQ(d.address, 0u);
    EXPECT_EQ(d.address_held, 1) << "0.0.0.0 is hold, not 'no address'";
  }
}

TEST(SdpInfoParseMedia, entries_past_the_fixed_counts_are_dropped_and_counted) {
  std::string body = "v=0\r\nm=video 4002 RTP/AVP";
  // The numbers run from 96 to 125, all valid payload types, so an entry can be lost only through
  // the fixed count and not through the range check.
  for (int i = 0; i < 30; ++i) body += " " + std::to_string(96 + i);
  body += "\r\n";
  for (int i = 0; i < 30; ++i) body += "a=rtpmap:" + std::to_string(96 + i) + " H264/90000\r\n";
  const uint32_t dropped = sdp_reject_counters().entry_dropped.load();
  Section section(body, 0);
  EXPECT_EQ(section.description.format_count, 25u);
  EXPECT_EQ(section.description.rtpmap_count, 25u);
  // The two lists count their losses differently: the m= line adds 1 for its surplus formats
  // together, while the five rtpmap lines beyond the 25th add 1 each.
  EXPECT_EQ(sdp_reject_counters().entry_dropped.load(), dropped + 1 + 5);
}

TEST(SdpInfoDescribeStream, reads_a_streaming_source_programme) {
  SdpTestArena arena(sdp_lines({"v=0", "c=IN IP4 224.2.1.1/16", "a=control:rtsp://x/y",
                                "m=audio 5004 RTP/AVP 14", "m=video 5006 udp 32"}));
  // Declared without an initialiser, so the call has to fill in the fields that are checked.
  sdp_stream_description record;
  ASSERT_EQ(sdp_info_describe_stream(&record, &arena.info, 0), 1);
  EXPECT_EQ(record.mux_mode, 1u);
  EXPECT_EQ(record.address, 0xE0020101u);
  // The 16 comes from the "/16" behind the multicast address and is stored apart from it.
  EXPECT_EQ(record.ttl, 16u);
  EXPECT_STREQ(record.control, "rtsp://x/y");
  EXPECT_EQ(record.audio.present, 1);
  EXPECT_EQ(record.audio.port, 5004);
  // "RTP/AVP" gives transport 2, and the lower-case "udp" of the video line gives 1.
  EXPECT_EQ(record.audio.transport, 2u);
  EXPECT_EQ(record.audio.first_format, 14u);
  // The last argument picks the m= line: 0 is audio and 1 is video. There is no third line, so
  // index 2 returns 0.
  ASSERT_EQ(sdp_info_describe_stream(&record, &arena.info, 1), 1);
  EXPECT_EQ(record.video.transport, 1u);
  EXPECT_EQ(sdp_info_describe_stream(&record, &arena.info, 2), 0);
}

TEST(SdpInfoDump, prints_every_item) {
  SdpTestArena arena(sdp_lines({"v=0", "s=-"}));
  std::string text;
  // The sink reaches its string through the user pointer and appends by count, so the dump may
  // arrive in several pieces that need no NUL.
  sdp_info_dump(&arena.info, [](void* user, const char* bytes, size_t count) {
    static_cast<std::string*>(user)->append(bytes, count);
  }, &text);
  // Searches for a part of the text because something may stand before "has"; the items themselves
  // must follow in order, one on a line.
  EXPECT_NE(text.find("has 2 items:\nv=0\ns=-\n"), std::string::npos) << text;
}

}  // namespace
