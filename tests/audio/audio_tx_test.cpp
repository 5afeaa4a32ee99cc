// Tests of the audio transmit tick: the RTP packetiser behind the algorithm host, the
// packetisation host and silence source, and the in-band DTMF generator. Packets are read
// back with the RTP header parser and the generated tones are compared with an independent
// python3 model and checked by Goertzel energy at the ITU-T Q.23 frequencies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/as_packetiser.h"
#include "audio/audio_codec_flags.h"
#include "audio/dtmf_gen.h"
#include "media/base/mmgr.h"
#include "media/base/tick_buffer.h"
#include "platform/random.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "video/codec/rtp_header.h"

#if __has_include(<spandsp.h>)
#include <spandsp.h>
#endif

namespace {

// The packet is copied inside the callback, so a test can still read it after the flush has
// returned and later packets have been built.
struct delivered {
  std::vector<uint8_t> bytes;  // the packet as delivered (prefix included)
  int32_t headroom;
};

// The user pointer is the fixture's out_ vector, so packets gather in delivery order and a test's
// index is the packet number.
void collect(void* user, uint8_t* packet, int32_t length, int32_t headroom) {
  static_cast<std::vector<delivered>*>(user)->push_back(
      {std::vector<uint8_t>(packet, packet + length), headroom});
}

// The random source returns `value` for every 32-bit draw.
void fixed_source(void* context, void* buffer, size_t length) {
  // The value is read through the pointer at each call, so a test may change seed_ after SetUp and
  // the next draw follows it.
  const uint32_t value = *static_cast<uint32_t*>(context);
  // The low byte goes first and the pattern repeats every four bytes: 0x12345678 fills a buffer
  // with 78 56 34 12 78 and so on.
  for (size_t i = 0; i < length; ++i)
    static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(value >> (8 * (i % 4)));
}

class Packetiser : public ::testing::Test {
 protected:
  // The source must be in place before create(), because the packetiser takes its first sequence
  // number, timestamp and SSRC from it.
  void SetUp() override {
    ALG_init(get_default_mmgr());
    platform_random_set_source(fixed_source, &seed_);
  }
  // The source is reset last but still within the fixture's life, since it holds the address of
  // seed_, which dies with the fixture.
  void TearDown() override {
    destroy();
    platform_random_set_source(nullptr, nullptr);
  }
  // Deletes the instance and forgets its packets (a table's next case creates another).
  void destroy() {
    // Zero means no instance, so TearDown may run again after a table test has already destroyed
    // its last one.
    if (handle_ != 0) {
      as_alg_deactivate(handle_);
      EXPECT_EQ(as_alg_delete(handle_), 1);
    }
    handle_ = 0;
    out_.clear();
  }
  // target_ms is also kept in target_ms_, because each flush hands the packetiser the target for
  // the next packet. The ASSERT below leaves only this helper on failure, not the calling test.
  void create(int32_t target_ms = 20, uint32_t flags = audio_codec_client_flags, int32_t step = 0) {
    target_ms_ = target_ms;
    as_packetiser_params params{};
    params.payload_type = 102;
    params.codec_flags = flags;
    params.timestamp_step = step;
    params.reserved = 60;
    params.packet_ms = target_ms;
    handle_ = as_packetisation_buf_create(&params, 0);
    ASSERT_NE(handle_, 0u);
    as_alg_activate(handle_);
  }
  // The buffer holds at least one byte, so that a frame of zero bytes still carries a valid data
  // pointer. Its content does not matter to the tests, only its length.
  void add(int32_t bytes, int32_t ms, uint8_t close = 0, uint8_t end = 0) {
    std::vector<uint8_t> data(static_cast<size_t>(bytes > 0 ? bytes : 1), 0x5a);
    as_packetiser_frame frame{};
    frame.data = data.data();
    frame.bytes = bytes;
    frame.milliseconds = ms;
    frame.close = close;
    frame.end = end;
    as_packetiser_add_frame(handle_, &frame);
  }
  // The word struct is needed because a function of the same name hides the type. The record works
  // both ways: the caller fills in the request, and the flush writes back emitted, fill and
  // payload_bytes, which the tests read from the returned copy.
  struct as_packetiser_flush flush(uint8_t suppress = 0, uint8_t prefix = 0,
                                   uint32_t prefix_value = 0) {
    struct as_packetiser_flush record {};
    record.user = &out_;
    record.deliver = collect;
    record.suppress = suppress;
    record.next_target_ms = target_ms_;
    record.prefix = prefix;
    record.prefix_value = prefix_value;
    as_packetiser_flush(handle_, &record);
    return record;
  }
  // One encoder tick: an optional frame, then flush and advance.
  void tick(int32_t bytes, int32_t ms) {
    // With zero bytes no frame is added, as when an encoder has no output yet. The frame must go
    // in before the advance, because its timestamp is that of the current tick.
    if (bytes > 0) add(bytes, ms);
    flush();
    as_packetiser_advance(handle_);
  }
  // skip steps over a prefix placed before the RTP header. A missing packet fails the check and
  // gives a zeroed header, so the test goes on without reading past the vector.
  rtp_header header(size_t index, size_t skip = 0) {
    rtp_header parsed{};
    EXPECT_LT(index, out_.size());
    if (index >= out_.size()) return parsed;
    const auto& bytes = out_[index].bytes;
    EXPECT_TRUE(rtp_header_parse(bytes.data() + skip, bytes.size() - skip, &parsed, nullptr));
    return parsed;
  }

  uint32_t seed_ = 0x12345678;  // each initial value is seed & 0x7fff = 0x5678
  alg_handle handle_ = 0;
  int32_t target_ms_ = 20;
  std::vector<delivered> out_;
};

// The encoder is stepped in 10 ms ticks and yields a 20 ms frame on every second one, so 20 ticks
// give 10 packets.
TEST_F(Packetiser, client_configuration_sends_one_20ms_frame_per_packet_640_apart) {
  create();
  for (int i = 0; i < 20; ++i) tick(i % 2 == 1 ? 60 : 0, 20);
  ASSERT_EQ(out_.size(), 10u);
  for (size_t i = 0; i < out_.size(); ++i) {
    // 72 is the 12-byte RTP header plus the 60 bytes of the frame.
    EXPECT_EQ(out_[i].bytes.size(), 72u);
    EXPECT_EQ(out_[i].headroom, 128);
    const rtp_header h = header(i);
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.marker, 0);
    EXPECT_EQ(h.ssrc, 0x5678u);
    // The cast to 16 bits matches the width of the RTP sequence field.
    EXPECT_EQ(h.sequence, static_cast<uint16_t>(0x5678 + i));
    // Added on tick 2i+1 (timestamp 0x5678 + (2i+1) x 320), moved back 10 ms (320).
    EXPECT_EQ(h.timestamp, 0x5678u + 640u * i);
  }
}

TEST_F(Packetiser, frames_per_packet_follow_the_target) {
  struct Case {
    int32_t frame_ms;
    size_t frames_per_packet;
  };
  for (const Case c : {Case{10, 2}, Case{20, 1}}) {
    SCOPED_TRACE(c.frame_ms);
    create(20);
    for (int i = 0; i < 4; ++i) {
      add(30, c.frame_ms);
      flush();
      as_packetiser_advance(handle_);
    }
    // Four 10 ms frames make two packets of 12 + 60 bytes, while four 20 ms frames make four
    // packets of 12 + 30.
    ASSERT_EQ(out_.size(), 4 / c.frames_per_packet);
    EXPECT_EQ(out_[0].bytes.size(), 12 + 30 * c.frames_per_packet);
    destroy();
  }
}

TEST_F(Packetiser, partial_packet_waits_until_closed) {
  create(20);
  // 19 ms is one short of the 20 ms target, so the first flush must hold the packet back. After
  // the close it goes out as 12 + 19 = 31 bytes.
  add(19, 19);
  EXPECT_EQ(flush().emitted, 0);
  as_packetiser_close(handle_);
  EXPECT_EQ(flush().emitted, 1);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].bytes.size(), 31u);
  // Close with nothing held sends nothing and uses no sequence number.
  as_packetiser_close(handle_);
  EXPECT_EQ(flush().emitted, 0);
  // The next real packet must carry the number right after the first one, which shows that the
  // empty close did not use one up.
  add(20, 20);
  flush();
  EXPECT_EQ(header(1).sequence, static_cast<uint16_t>(header(0).sequence + 1));
}

TEST_F(Packetiser, close_and_end_flags_make_the_held_packet_due) {
  // With a 40 ms target a single 10 ms frame is never due by its length, so only the flags can
  // cause the packets seen here.
  create(40);
  add(10, 10, 0, 1);  // end flag: due after this frame
  EXPECT_EQ(flush().emitted, 1);
  add(10, 10);
  add(0, 0, 1);  // close flag: due, the frame itself not stored
  const auto record = flush();
  EXPECT_EQ(record.emitted, 1);
  // Only the earlier 10 bytes count, since the closing frame adds nothing and the 12-byte header
  // is not part of payload_bytes.
  EXPECT_EQ(record.payload_bytes, 10);
}

TEST_F(Packetiser, full_packet_goes_whole_and_one_byte_more_is_refused) {
  create(1000);
  // 12 header bytes plus 1688 make exactly 1700, the full size of the packet buffer, so this frame
  // still fits.
  add(1688, 10);
  testing::internal::CaptureStdout();
  add(1, 10);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "too small; size 1700, fill 1700, new 1, msec acc 10 msec new 10\n");
  EXPECT_EQ(as_packetiser_last_error(handle_), as_packetiser_packet_buffer_too_small);
  // The refusal shows up in the last error but not here, so a caller has to ask for the right one
  // of the two.
  EXPECT_EQ(as_packetiser_error(handle_), 0);
  // Only 10 ms of the 1000 ms target is held, so it is not the time that makes this packet due.
  // The refused byte has left the fill at 1700.
  const auto record = flush();
  EXPECT_EQ(record.emitted, 1);
  EXPECT_EQ(record.fill, 1700);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].bytes.size(), 1700u);
  // A byte count near the top of the range cannot wrap the size test.
  testing::internal::CaptureStdout();
  as_packetiser_frame huge{};
  uint8_t byte = 0;
  huge.data = &byte;
  // In signed 32-bit arithmetic 12 + 0x7fffffff would wrap to a negative number and pass a plain
  // size comparison. Only one byte stands behind the pointer, so the frame must be refused before
  // anything is copied.
  huge.bytes = 0x7fffffff;
  huge.milliseconds = 10;
  as_packetiser_add_frame(handle_, &huge);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("too small"), std::string::npos);
  EXPECT_EQ(as_packetiser_last_error(handle_), 1);
}

TEST_F(Packetiser, sequence_wraps_and_rtp_params_need_present_word_1) {
  create(10);
  as_packetiser_rtp_params params{};
  params.sequence_present = 1;
  params.sequence = 65535;
  // A present word of 2 is not taken as true: the first packet keeps its initial SSRC 0x5678, and
  // only the value 1 in the second command changes it.
  params.ssrc_present = 2;
  params.ssrc = 0xdeadbeef;
  params.payload_type_present = 1;
  params.payload_type = 9;
  params.timestamp_present = 1;
  params.timestamp = 1000;
  as_packetiser_set_rtp_params(handle_, &params);
  add(10, 10);
  flush();
  params.ssrc_present = 1;
  as_packetiser_set_rtp_params(handle_, &params);
  // The block is cleared before the second packet is built, yet that packet carries the values
  // set, so the command does not rely on the caller's block afterwards.
  params = {};
  add(10, 10);
  flush();
  EXPECT_EQ(header(0).sequence, 65535);
  EXPECT_EQ(header(0).ssrc, 0x5678u);
  EXPECT_EQ(header(0).payload_type, 9);
  // A 10 ms frame starts on its own tick, so unlike a 20 ms frame it is not moved back and the
  // timestamp set appears unchanged.
  EXPECT_EQ(header(0).timestamp, 1000u);
  EXPECT_EQ(header(1).sequence, 65535);  // set again by the second command
  EXPECT_EQ(header(1).ssrc, 0xdeadbeefu);
}

TEST_F(Packetiser, suppressed_flush_uses_no_sequence_number) {
  create(10);
  add(10, 10);
  // The argument sets suppress: the packet is due, but nothing reaches collect. The next packet
  // must then still carry the first number, 0x5678, and not 0x5679.
  EXPECT_EQ(flush(1).emitted, 0);
  EXPECT_TRUE(out_.empty());
  add(10, 10);
  flush();
  EXPECT_EQ(header(0).sequence, 0x5678);
}

TEST_F(Packetiser, prefix_puts_four_big_endian_bytes_before_the_packet) {
  create(10);
  add(10, 10);
  const auto record = flush(0, 1, 0x01020304);
  // The fill counts only 12 + 10 bytes, while 26 are delivered. The four prefix bytes come out of
  // the headroom, which drops from 128 to 124.
  EXPECT_EQ(record.fill, 22);
  ASSERT_EQ(out_.size(), 1u);
  ASSERT_EQ(out_[0].bytes.size(), 26u);
  EXPECT_EQ(out_[0].headroom, 124);
  EXPECT_EQ(std::vector<uint8_t>(out_[0].bytes.begin(), out_[0].bytes.begin() + 4),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(header(0, 4).sequence, 0x5678);
}

TEST_F(Packetiser, timestamp_step_advances_per_packet_and_advance_does_nothing) {
  // A step other than zero replaces the clock. The first packet has exactly 0x5678, so the 20 ms
  // frame is not moved back either.
  create(20, audio_codec_client_flags, 513);
  for (int i = 0; i < 3; ++i) {
    add(10, 20);
    flush();
    // Five advances on the 32000 Hz clock would add 1600 to the timestamp if they counted.
    for (int j = 0; j < 5; ++j) as_packetiser_advance(handle_);
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(header(i).timestamp, 0x5678u + 513u * i);
}

TEST_F(Packetiser, marker_only_at_90000_and_clock_from_the_codec_flags) {
  struct Case {
    uint32_t flags;
    uint32_t advance;  // command 4: 10 ms of clock
    uint32_t back;     // a 20 ms frame starts 10 ms before its tick
    uint8_t marker;
  };
  const Case cases[] = {
      {audio_codec_ulaw, 80, 80, 0},
      {audio_codec_client_flags, 320, 320, 0},
      {0x80000, 900, 0, 1},  // 90000 Hz: marked, not moved back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    create(20, c.flags);
    // One tick passes before the frame is added, so both terms show. For ulaw 0x5678 + 80 - 80
    // gives the initial value again, while the 90000 Hz case ends 900 above it.
    as_packetiser_advance(handle_);
    add(160, 20);
    flush();
    EXPECT_EQ(header(0).timestamp, 0x5678u + c.advance - c.back);
    EXPECT_EQ(header(0).marker, c.marker);
    destroy();
  }
}

TEST_F(Packetiser, initial_values_come_from_the_random_source_in_0_to_32767) {
  // All bits set would give 0xffffffff unmasked, so the expected 0x7fff shows that only the low 15
  // bits are kept.
  seed_ = 0xffffffff;
  create(10);
  add(10, 10);
  flush();
  EXPECT_EQ(header(0).sequence, 0x7fff);
  EXPECT_EQ(header(0).ssrc, 0x7fffu);
}

// Three processes with the real random source: their SSRCs are not all equal.
TEST(PacketiserProcesses, ssrcs_of_separate_processes_differ) {
  std::vector<uint32_t> ssrcs;
  for (int i = 0; i < 3; ++i) {
    const std::string path = testing::TempDir() + "ssrc" + std::to_string(i);
    // A file left from an earlier run would hide a child that wrote nothing, so it is removed
    // first.
    std::remove(path.c_str());
    // The statement runs in a child process, whose variables the parent cannot see, so the SSRC
    // comes back through a file. No fixture is used, so the fixed source is not installed.
    EXPECT_EXIT(
        {
          ALG_init(get_default_mmgr());
          as_packetiser_params params{};
          params.codec_flags = audio_codec_client_flags;
          params.packet_ms = 10;
          const alg_handle handle = as_packetisation_buf_create(&params, 0);
          as_alg_activate(handle);
          uint32_t ssrc = 0;
          as_packetiser_frame frame{};
          uint8_t byte = 0;
          frame.data = &byte;
          frame.bytes = 1;
          frame.milliseconds = 10;
          as_packetiser_add_frame(handle, &frame);
          struct as_packetiser_flush record {};
          record.user = &ssrc;
          record.deliver = [](void* user, uint8_t* packet, int32_t, int32_t) {
            *static_cast<uint32_t*>(user) = rtp_packet_ssrc(packet);
          };
          as_packetiser_flush(handle, &record);
          FILE* file = std::fopen(path.c_str(), "w");
          std::fprintf(file, "%u", ssrc);
          std::fclose(file);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    uint32_t ssrc = 0;
    EXPECT_EQ(std::fscanf(file, "%u", &ssrc), 1);
    std::fclose(file);
    EXPECT_LE(ssrc, 32767u);
    ssrcs.push_back(ssrc);
  }
  // Values from a range of 32768 may coincide by chance, so two equal ones are accepted and only
  // three equal ones fail.
  EXPECT_FALSE(ssrcs[0] == ssrcs[1] && ssrcs[1] == ssrcs[2]);
}

// --- Host and silence source ---

TEST(PacketisationHost, mpeg_byte_is_fatal) {
  as_packetiser_params params{};
  params.mpeg = 1;
  // This option ends in a fatal error with this message, not in a zero handle that the caller
  // could test.
  EXPECT_MEDIA_FATAL((void)as_packetisation_buf_create(&params, 0),
                     "as_packetisation buf create : mpeg not supported!");
}

TEST(PacketisationHost, owner_memory_grows_and_error_names) {
  ALG_init(get_default_mmgr());
  as_object owner{};
  owner.memory = 100;
  as_packetiser_params params{};
  // The size is left at zero on purpose: create fills it in, as the check below shows.
  params.size = 0;
  params.owner = &owner;
  params.codec_flags = audio_codec_client_flags;
  params.packet_ms = 20;
  const alg_handle handle = as_packetisation_buf_create(&params, 0);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(params.size, sizeof(as_packetiser_params));
  EXPECT_EQ(owner.memory,
            static_cast<int32_t>(100 + alg_memtab_total_size(&as_packetiser_alg, &params)));
  // The 128 bytes of headroom and the 1700-byte packet buffer alone make 1828, and the instance's
  // own state comes on top.
  EXPECT_GT(owner.memory, 100 + 1828);
  EXPECT_EQ(as_alg_delete(handle), 1);
  EXPECT_STREQ(as_packetiser_error_name(0), "no error");
  EXPECT_STREQ(as_packetiser_error_name(1), "packet buffer too small");
  EXPECT_STREQ(as_packetiser_error_name(2), "return buffer too small");
  // Codes past the table and negative ones must both give the fallback text and not index outside
  // the names.
  EXPECT_STREQ(as_packetiser_error_name(7), "unknown error");
  EXPECT_STREQ(as_packetiser_error_name(-1), "unknown error");
  EXPECT_STREQ(as_silence_source_error_name(0), "no error");
  EXPECT_STREQ(as_silence_source_error_name(1), "unknown error");
}

using SilenceSource = AstreamStepped;

TEST_F(SilenceSource, gives_cleared_ticks_and_null_when_none_is_free) {
  as_silence_source_hooks hooks{};
  const int32_t handle = as_silence_source_create(&hooks);
  // Zero is a valid handle here, unlike for the packetiser, where it means that creation failed.
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(hooks.size, sizeof(as_silence_source_hooks));
  // The lock is held to the end of the test, over all the tick buffer calls that follow.
  AsLock lock;
  // Dirty a record first, so that the cleared one is seen to be cleared.
  tick_record* dirty = tick_buffer_get_free();
  ASSERT_NE(dirty, nullptr);
  tick_buffer_map_data(dirty);
  std::memset(dirty->data[0], 0x7f, tick_buffer_bytes);
  // The data is given back before its record, and generate() below keeps the same order.
  tick_buffer_free_data(dirty);
  tick_buffer_release(dirty);
  std::vector<tick_record*> taken;
  for (;;) {
    tick_record* tick = as_silence_source_get_tick(handle);
    if (tick == nullptr) break;
    for (int i = 0; i < 160; ++i) ASSERT_EQ(tick->data[0][i], 0) << i;
    // The data goes back at once while the record is kept, so the loop ends when the records run
    // out.
    tick_buffer_free_data(tick);
    taken.push_back(tick);
  }
  // The full count is reached only because the dirtied record was released before the loop.
  EXPECT_EQ(taken.size(), static_cast<size_t>(tick_buffer_records));
  for (tick_record* tick : taken) tick_buffer_release(tick);
  // Starting from 5 shows that the call really writes both values.
  int32_t first = 5;
  int32_t second = 5;
  as_silence_source_get_info(handle, &first, &second);
  EXPECT_EQ(first + second, 0);
  EXPECT_EQ(as_silence_source_destroy(handle), 1);
}

// --- DTMF generator ---

class Dtmf : public AstreamStepped {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since generate() depends on the tick buffers.
    AstreamStepped::SetUp();
    dtmf_queue_init(&queue_, nullptr);
  }
  // Generates one tick into a silent tick; returns its samples and the count.
  std::vector<int16_t> generate(int32_t* count = nullptr) {
    AsLock lock;
    tick_record* tick = nullptr;
    const int32_t left = dtmf_generate_tick(&queue_, &tick);
    if (count) *count = left;
    // When the generator gives no tick, these zeros are returned, so a gap and an idle queue look
    // the same to the caller. Only the count tells them apart.
    std::vector<int16_t> samples(160, 0);
    if (tick != nullptr) {
      // The vector has room for 160 samples of two bytes, so tick_buffer_bytes must not exceed
      // 320.
      std::memcpy(samples.data(), tick->data[0], tick_buffer_bytes);
      tick_buffer_free_data(tick);
      tick_buffer_release(tick);
    }
    return samples;
  }
  static bool silent(const std::vector<int16_t>& samples) {
    for (int16_t s : samples)
      if (s != 0) return false;
    return true;
  }
  // Goertzel power of `hz` over 16 kHz samples, normalised by their count squared.
  static double power(const std::vector<int16_t>& samples, double hz) {
    // The recurrence needs only this one coefficient per frequency. Dividing by the count squared
    // makes the result independent of the length: a sine of amplitude A gives about A squared over
    // 4.
    const double k = 2 * std::cos(2 * M_PI * hz / 16000);
    double s1 = 0;
    double s2 = 0;
    for (int16_t x : samples) {
      const double s = x + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const double n = static_cast<double>(samples.size());
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
  }
  dtmf_queue queue_;
};

TEST_F(Dtmf, key_5_plays_ten_tone_ticks_five_gap_ticks_then_the_next_key) {
  ASSERT_TRUE(dtmf_queue_add(&queue_, '5', 100, 50));
  ASSERT_TRUE(dtmf_queue_add(&queue_, '1', 10, 0));
  // Ten ticks are joined to 1600 samples, which resolve 10 Hz at 16 kHz. Frequencies such as 1336
  // do not fall on that grid and leak a little, so the test below asks for a factor of 100 and not
  // for zero.
  std::vector<int16_t> tone;
  for (int i = 0; i < 10; ++i) {
    const auto tick = generate();
    EXPECT_FALSE(silent(tick)) << i;
    tone.insert(tone.end(), tick.begin(), tick.end());
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(silent(generate())) << i;
  int32_t count = 0;
  const auto next = generate(&count);
  EXPECT_FALSE(silent(next));
  EXPECT_EQ(count, 0);  // gap 0: the queue empties after the tone's last tick
  EXPECT_TRUE(silent(generate()));
  // Energy at 770 and 1336 Hz, none at the other key frequencies.
  for (double hz : {697.0, 852.0, 941.0, 1209.0, 1477.0, 1633.0})
    EXPECT_LT(power(tone, hz), power(tone, 770) / 100) << hz;
  // The row and column tones have the same level, here within a tenth in power.
  EXPECT_NEAR(power(tone, 1336) / power(tone, 770), 1.0, 0.1);
}

TEST_F(Dtmf, every_key_peaks_between_16000_and_16383) {
  for (char key : std::string("0123456789ABCD*#")) {
    SCOPED_TRACE(key);
    dtmf_queue_init(&queue_, nullptr);
    ASSERT_TRUE(dtmf_queue_add(&queue_, key, 100, 0));
    int peak = 0;
    for (int i = 0; i < 10; ++i)
      for (int16_t s : generate()) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GE(peak, 16000);
    // Two sines of at most 32767 are added and divided by 4: 65534 / 4 truncates to 16383, so no
    // key can go above it.
    EXPECT_LE(peak, 16383);
  }
}

TEST_F(Dtmf, queue_table) {
  struct Case {
    const char* name;
    char key;
    int32_t tone_ms;
    int32_t gap_ms;
    bool queued;
    int tone_ticks;
    int gap_ticks;
  };
  // Times are rounded up to whole 10 ms ticks: 95 becomes 100 and gives 10 ticks, 41 becomes 50
  // and gives 5. A time of 40000 is held to 32760, which is 3276 ticks.
  const Case cases[] = {
      {"tone 0", '1', 0, 50, false, 0, 0},
      {"lower case", 'a', 100, 50, false, 0, 0},
      {"rounded up", '1', 95, 41, true, 10, 5},
      {"pause", ',', 20, 0, true, 2, 0},
      {"held to 32760", '#', 40000, 40000, true, 3276, 3276},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtmf_queue_init(&queue_, nullptr);
    ASSERT_EQ(dtmf_queue_add(&queue_, c.key, c.tone_ms, c.gap_ms), c.queued);
    if (!c.queued) {
      EXPECT_EQ(queue_.state, dtmf_idle);
      continue;
    }
    int ticks = 0;
    // The count starts at 1 only to enter the loop. It reaches 0 together with the last tick, not
    // one tick later, so ticks needs no correction.
    int32_t count = 1;
    // The longest case takes 6552 ticks, so the limit is reached only if the queue never empties.
    while (count > 0 && ticks < 10000) {
      (void)generate(&count);
      ++ticks;
    }
    EXPECT_EQ(ticks, c.tone_ticks + c.gap_ticks);
  }
  // A 33rd key is dropped while 32 wait.
  dtmf_queue_init(&queue_, nullptr);
  // No tick is generated between the adds, so all 32 keys are still waiting when the next one
  // arrives.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(dtmf_queue_add(&queue_, '1', 10, 0));
  EXPECT_FALSE(dtmf_queue_add(&queue_, '2', 10, 0));
  EXPECT_EQ(dtmf_queue_count(&queue_), 32);
}

// An independent model of the generator (sine table, interpolation, phase accumulators)
// written in python3 produces the same samples.
TEST_F(Dtmf, samples_equal_an_independent_python_model) {
  const std::string keys = "0123456789ABCD*#";
  // All 16 keys fit into the queue's 32 places, so they can be added before the first tick.
  for (char key : keys) ASSERT_TRUE(dtmf_queue_add(&queue_, key, 100, 50));
  std::vector<int16_t> ours;
  int32_t count = 1;
  while (count > 0) {
    const auto tick = generate(&count);
    ours.insert(ours.end(), tick.begin(), tick.end());
  }
  // The model builds the sine table from its defining rule (32768 sin(pi i / 128) truncated,
  // entry 64 = 32767, four tuned entries) and does its own interpolation and phases.
  const std::string model = R"PY(
import math, struct, sys
table = [int(32768 * math.sin(math.pi * i / 128)) for i in range(128)]
table[64] = 32767
table[36], table[43], table[111], table[118] = 25329, 28510, 13279, 7962
def sine(a):
    a &= 0xffff
    n = (a >> 8) & 127
    f = a & 255
    v = ((256 - f) * table[n] + f * table[(n + 1) & 127] + 127) >> 8
    v = -v if a & 0x8000 else v
    return ((v + 32768) & 0xffff) - 32768
rows = {'1':697,'2':697,'3':697,'A':697,'4':770,'5':770,'6':770,'B':770,
        '7':852,'8':852,'9':852,'C':852,'*':941,'0':941,'#':941,'D':941}
cols = {'1':1209,'4':1209,'7':1209,'*':1209,'2':1336,'5':1336,'8':1336,'0':1336,
        '3':1477,'6':1477,'9':1477,'#':1477,'A':1633,'B':1633,'C':1633,'D':1633}
out = []
for key in sys.argv[1]:
    r = c = 0
    for i in range(160 * 10):
        s = sine(r * 65536 // 16000) + sine(c * 65536 // 16000)
        out.append(int(s / 4))
        r = (r + rows[key]) % 16000
        c = (c + cols[key]) % 16000
    out.extend([0] * 800)
sys.stdout.buffer.write(struct.pack('<%dh' % len(out), *out))
)PY";
  const std::string path = testing::TempDir() + "dtmf_model.py";
  FILE* file = std::fopen(path.c_str(), "w");
  std::fputs(model.c_str(), file);
  std::fclose(file);
  // The quotes keep the shell from expanding the * in the key string.
  FILE* pipe = popen(("python3 " + path + " '" + keys + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // One extra place lets a model output that is too long show up as a wrong count. Without it the
  // read would stop at our length and hide the surplus.
  std::vector<int16_t> theirs(ours.size() + 1);
  // The script packs little-endian samples and they are read here as they are, so the comparison
  // needs a little-endian host.
  const size_t read = std::fread(theirs.data(), 2, theirs.size(), pipe);
  pclose(pipe);
  ASSERT_EQ(read, ours.size());
  theirs.resize(read);
  size_t differing = 0;
  // Differences are counted so that a mismatch gives one failure and not thousands.
  for (size_t i = 0; i < read; ++i) differing += ours[i] != theirs[i];
  EXPECT_EQ(differing, 0u);
}

// --- Outside oracles on the demo's output ---

const std::string demo = std::string(TB_BIN_DIR) + "/audio_tx_demo";

TEST(AudioTxOracles, client_stream_as_tshark_reads_it) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string pcap = scratch.path() + "/t.pcap";
  ASSERT_EQ(oracle_tool_run({demo, "--pcap", pcap}, nullptr), 0);
  std::string fields;
  // The -d option makes tshark decode UDP port 5004 as RTP, without which the rtp fields could
  // stay empty.
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-T", "fields", "-e",
                             "rtp.p_type", "-e", "rtp.seq", "-e", "rtp.timestamp", "-e",
                             "rtp.marker", "-e", "udp.length"},
                            &fields),
            0);
  const auto rows = oracle_output_lines(fields);
  ASSERT_EQ(rows.size(), 500u);
  // A value of -1 marks that there is no earlier packet, so the first row is only recorded.
  long previous_seq = -1;
  long previous_ts = -1;
  for (const std::string& row : rows) {
    unsigned type = 0;
    long seq = 0;
    long ts = 0;
    unsigned marker = 9;
    unsigned length = 0;
    ASSERT_EQ(std::sscanf(row.c_str(), "%u %ld %ld %u %u", &type, &seq, &ts, &marker, &length), 5)
        << row;
    EXPECT_EQ(type, 102u);
    EXPECT_EQ(marker, 0u);
    // The UDP length includes its own 8-byte header: 8 + 12 + 60 = 80.
    EXPECT_EQ(length, 80u);
    if (previous_seq >= 0) {
      EXPECT_EQ(seq, (previous_seq + 1) % 65536) << row;
      // Unlike the sequence, the timestamp is compared without a wrap. The stream adds 499 x 640 =
      // 319360 in all, so it must start at least that far below the 32-bit limit.
      EXPECT_EQ(ts, previous_ts + 640) << row;
    }
    previous_seq = seq;
    previous_ts = ts;
  }
  std::string streams;
  ASSERT_EQ(
      oracle_tool_run({"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-q", "-z", "rtp,streams"},
                      &streams),
      0);
  const auto table = oracle_output_lines(streams);
  // Without this flag a table with no matching row would pass unchecked.
  bool found = false;
  for (const std::string& row : table) {
    if (row.find("RTPType-102") == std::string::npos) continue;
    found = true;
    // The match includes the spacing of tshark's columns, so a changed table layout fails here
    // even when the stream is right.
    EXPECT_NE(row.find(" 500     0 (0.0%)"), std::string::npos) << row;
    // Minimum, mean and maximum delta all 20 ms.
    EXPECT_NE(row.find("20.000          20.000          20.000"), std::string::npos) << row;
  }
  EXPECT_TRUE(found) << streams;
}

constexpr const char* all_keys = "0123456789ABCD*#";

TEST(AudioTxOracles, dtmf_keys_as_multimon_ng_and_spandsp_hear_them) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string raw = scratch.path() + "/g.raw";
  ASSERT_EQ(oracle_tool_run(
                {demo, "--dtmf", all_keys, "--tone", "100", "--gap", "50", "--raw", raw}, nullptr),
            0);
  // 16 keys of 15 ticks of 160 samples.
  EXPECT_EQ(oracle_read_file(raw).size(), 16u * 15 * 320);
  // multimon-ng expects raw input at 22050 Hz, so the 16 kHz output is resampled first.
  const std::string raw22 = scratch.path() + "/g22.raw";
  ASSERT_EQ(oracle_tool_run({"sox", "-t",     "raw", "-r", "16000", "-e",  "signed", "-b",
                             "16",  "-c",     "1",   raw,  "-t",    "raw", "-r",     "22050",
                             "-e",  "signed", "-b",  "16", "-c",    "1",   raw22},
                            nullptr),
            0);
  std::string heard;
  ASSERT_EQ(oracle_tool_run({"multimon-ng", "-q", "-t", "raw", "-a", "DTMF", raw22}, &heard), 0);
  std::string keys;
  // Other output lines are skipped. In a line such as "DTMF: 5" the key is the character at index
  // 6.
  for (const std::string& row : oracle_output_lines(heard))
    if (row.rfind("DTMF: ", 0) == 0 && row.size() > 6) keys += row[6];
  EXPECT_EQ(keys, all_keys) << heard;

#if __has_include(<spandsp.h>)
  // The spandsp receiver works on 8000 Hz samples, so it needs its own resampled copy. This part
  // is built only where the header is present.
  const std::string raw8 = scratch.path() + "/g8.raw";
  ASSERT_EQ(oracle_tool_run({"sox", "-t",     "raw", "-r", "16000", "-e",  "signed", "-b",
                             "16",  "-c",     "1",   raw,  "-t",    "raw", "-r",     "8000",
                             "-e",  "signed", "-b",  "16", "-c",    "1",   raw8},
                            nullptr),
            0);
  const std::vector<uint8_t> bytes = oracle_read_file(raw8);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  std::string received;
  dtmf_rx_state_t* receiver = dtmf_rx_init(
      nullptr,
      [](void* user, const char* digits, int count) {
        static_cast<std::string*>(user)->append(digits, static_cast<size_t>(count));
      },
      &received);
  ASSERT_NE(receiver, nullptr);
  dtmf_rx(receiver, samples.data(), static_cast<int>(samples.size()));
  // 800 samples are 100 ms at 8000 Hz. They go in before the receiver is freed, so that it can
  // finish the last key.
  const int16_t silence[800] = {};
  dtmf_rx(receiver, silence, 800);
  dtmf_rx_free(receiver);
  EXPECT_EQ(received, all_keys);
#endif
}

}  // namespace
