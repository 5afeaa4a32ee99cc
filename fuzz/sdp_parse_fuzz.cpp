// Fuzzes the SDP path from raw bytes: the tokenizer into a connection-sized
// arena, every session-level and m= reader, every media section through
// sdp_info_parse_media, and the answer parser into a remote capability set,
// which must go back to its pools. Outputs must stay within their documented
// ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/bfcp/bfcp_support.h"
#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/sip_stack/block_allocator.h"
#include "shared/sip_stack/sdp_info.h"
#include "shared/sip_stack/sdp_parse.h"

namespace {

// An input of exactly 16384 bytes still runs; a longer one returns before the arena or the runtime
// is touched.
constexpr size_t kMaximumInputBytes = 16384;
// More m= lines than any real body; a body of nothing but "m=" lines still
// ends in time.
constexpr uint32_t kMaximumSections = 64;

// Unlike assert, this still aborts in builds with NDEBUG, and the fuzzer records the abort as a
// failing input.
void require(bool condition) {
  if (!condition) std::abort();
}

// The count checks come first because the loops below use these counts as array bounds; a count
// that is too large has to abort before it is used as one.
void check_description(const sdp_media_description& d) {
  require(d.format_count <= sdp_max_formats);
  require(d.rtpmap_count <= sdp_max_rtpmaps);
  require(d.fmtp_count <= sdp_max_fmtps);
  require(d.crypto_count <= sdp_max_crypto_lines);
  require(d.floor_id_count <= sdp_max_floor_ids);
  require(d.media_kind <= sdp_media_other);
  require(d.content_kind <= sdp_content_alt);
  require(d.setup <= sdp_setup_holdconn);
  for (uint32_t i = 0; i < d.format_count; ++i) require(d.formats[i] <= sdp_max_payload_type);
  for (uint32_t i = 0; i < d.rtpmap_count; ++i) {
    require(d.rtpmaps[i].payload_type <= sdp_max_payload_type);
    // strnlen returns its limit when it finds no NUL, so a strictly smaller result proves that the
    // terminator lies inside the array.
    require(strnlen(d.rtpmaps[i].encoding, sdp_encoding_bytes) < sdp_encoding_bytes);
  }
  for (uint32_t i = 0; i < d.fmtp_count; ++i) {
    const sdp_fmtp_entry& fmtp = d.fmtps[i];
    require(fmtp.payload_type <= sdp_max_payload_type);
    require(fmtp.picture_count <= sdp_max_pictures);
    require(strnlen(fmtp.text, sdp_fmtp_text_bytes) < sdp_fmtp_text_bytes);
    // The stored length must match the text, so an empty text has to go with length 0.
    require(fmtp.profile_level_id_length == strlen(fmtp.profile_level_id));
    // Both ends are allowed: intervals 1 and 32 pass, 0 and 33 abort.
    for (uint32_t p = 0; p < fmtp.picture_count; ++p)
      require(fmtp.pictures[p].interval >= 1 && fmtp.pictures[p].interval <= 32);
  }
  for (uint32_t i = 0; i < d.crypto_count; ++i)
    require(d.crypto_lines[i].suite <= sdp_crypto_suite_f8_128_hmac_sha1_80);
}

// Most results are dropped here: for those readers the test is that they return without a crash or
// a sanitizer report, whatever the body holds.
void read_all(const SDP_INFO* info) {
  char text[64];
  (void)sdp_info_find_origin(info);
  (void)sdp_info_find_session_name(info);
  (void)sdp_info_find_information(info);
  (void)sdp_info_find_connection(info);
  (void)sdp_info_find_session_bandwidth(info);
  (void)sdp_info_find_range(info);
  (void)sdp_info_find_keywords(info, text, sizeof text);
  (void)sdp_info_find_media_information(info, nullptr);
  (void)sdp_info_find_media_information(info, "video");
  // Both start at 0, so the range check also holds if the reader leaves them unwritten.
  uint8_t sends = 0, receives = 0;
  (void)sdp_info_get_direction(info, &sends, &receives);
  require(sends <= 1 && receives <= 1);
  uint32_t address = 0;
  (void)sdp_info_get_connection_address(info, &address);
  if (const char* origin = sdp_info_find_origin(info)) {
    // The text is examined just when the reader reports success; after a refusal nothing is
    // assumed about the buffer.
    if (sdp_origin_address(origin, text, sizeof text)) require(strlen(text) < sizeof text);
  }
  const uint32_t sections = sdp_info_count_media(info);
  // One description serves all the sections, so each parse starts from whatever the one before
  // left in it.
  auto description = std::make_unique<sdp_media_description>();
  for (uint32_t n = 0; n < sections && n < kMaximumSections; ++n) {
    if (sdp_info_get_media_type(info, n, text, sizeof text)) require(strlen(text) < sizeof text);
    (void)sdp_info_get_media_transport(info, n, text, 17);
    uint8_t formats[sdp_max_formats];
    // The returned count must not exceed the capacity passed in, even when the m= line lists more
    // formats than that.
    require(sdp_info_get_media_formats(info, n, formats, sdp_max_formats) <= sdp_max_formats);
    if (sdp_info_parse_media(description.get(), info, n, 1, 1)) check_description(*description);
  }
  // Section 0 is asked for even when the body has no m= line, so the reader also meets an index
  // without a section.
  sdp_stream_description stream;
  (void)sdp_info_describe_stream(&stream, info, 0);
}

// The returned set is local to this function, so it is released on return, before the entry point
// compares the pool's counts.
void parse_answer(const SDP_INFO* info) {
  StreamAddresses addresses{};
  uint8_t camera_control = 0, telephone_event = 0;
  uint32_t close_reason = 0;
  sdp_media_directions directions;
  sdp_media_enable_all(&directions);
  sdp_crypto_set keys;
  sdp_crypto_set_init(&keys);
  bfcp_participant_info floor_control;
  bfcp_participant_info_clear(&floor_control);
  sdp_media_lines table;
  sdp_media_lines_init(&table);
  capability_set_ptr set = sdp_parse(info, &addresses, &camera_control, &telephone_event, 2000000,
                                     &close_reason, &directions, &keys, &floor_control, &table, false);
  require(table.count <= sdp_media_lines_max);
  require(camera_control <= 1 && telephone_event <= 1);
  // These three also run after a refusal, when the set is null, so the counters must accept a null
  // set and stay within the limit.
  require(capability_set_audio_count(set) <= sdp_parse_max_caps);
  require(capability_set_video_count(set) <= sdp_parse_max_caps);
  require(capability_set_extended_video_count(set) <= sdp_parse_max_caps);
  // A returned set requires a close reason of 0. The reverse is not checked: a refusal may leave
  // the reason at 0.
  require(!set || close_reason == 0);
}

// The runtime the capability sets stand on, and their pools at the client's sizes.
void start_once() {
  // A static local is initialised once, so the set-up runs for the first input and is kept for the
  // later ones in the same process.
  static bool started = [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    capability_set_init(16, 64, 256, 480, 480, 480);
    return true;
  }();
  (void)started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaximumInputBytes) return 0;
  // The arena outlives the input, so the reset below is what keeps one input's records from using
  // up the space of the next.
  static BLOCK_ALLOCATOR* allocator = block_allocator_create(
      block_allocator_connection_block_size, block_allocator_connection_total);
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(exact.get(), data, size);
  block_allocator_reset(allocator);
  SDP_INFO info;
  start_once();
  if (sdp_info_parse(&info, allocator, exact.get(), size)) {
    read_all(&info);
    parse_answer(&info);
  }
  // Every record the parse took is back in its pool.
  const capability_pool_state sets = capability_set_pool_state(capability_pool::sets);
  // This is checked for refused bodies too, so a set that leaks is noticed on the input that
  // leaked it.
  require(sets.free == sets.total);
  return 0;
}
