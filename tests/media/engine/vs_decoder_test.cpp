// The video decoder object over a scripted packet receiver, the fake algorithm and a
// recording enhancement filter, stepped on the manual clock: creation records, intake,
// frame pulls, the quality estimate, repair requests and their back-off, crop and output,
// enhancement, reports and destroy.
#include "media/engine/vs_decoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "media/base/alg.h"
#include "media/base/media_event.h"
#include "media/base/vdec_commands.h"
#include "media/engine/vs_sink.h"
#include "tests/support/fake_alg.h"
#include "tests/support/media_fatal.h"
#include "tests/support/vstream_fixture.h"
#include "media/engine/vs_decoder_internal.h"
#include "video/codec/h263_alg.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_dec_alg.h"

namespace {

// A receiver whose frames, events and statistics the test scripts.
struct ScriptedRx {
  // The size the decoder is told to allocate for the receiver's state. The scripted receiver
  // stores nothing in that memory, so a small value is enough, and a huge one makes the allocation
  // fail.
  uint32_t memory_size = 64;
  int32_t created_kind = -1;
  std::deque<int32_t> frames;  // lengths of the frames get_frame hands out
  // Handed out one per query, in order; an empty queue answers 0, meaning no event.
  std::deque<int32_t> events;
  // Copied out whole at each query and left unchanged, so a value set once shows up in each later
  // report too.
  vpacket_rx_stats stats{};
  struct Added {
    // A copy of the packet, so that a test can compare it after the sender's buffer has gone.
    std::vector<uint8_t> bytes;
    int32_t arrival;
    uint8_t accept_any;
  };
  std::vector<Added> added;
  std::vector<int32_t> attempts;  // call numbers of get_frame
  int flushes = 0;
  int resets = 0;
  // Switched off for long runs that need no packet contents; added_count goes on counting either
  // way.
  bool log_added = true;
  int added_count = 0;
};
// The operation table below holds lambdas without captures, so they reach the running test's
// script through this pointer. It stays set until the decoders are destroyed, as destroying one
// still calls the flush operation.
ScriptedRx* rx = nullptr;

// The entries are matched by position, so they have to keep the order of the fields in
// vpacket_rx_ops. The decoder's own allocation is returned as the state pointer and is not written
// to; what the receiver would remember lives in `rx`.
const vpacket_rx_ops scripted_ops = {
    [](uint32_t* size) { *size = rx->memory_size; },
    [](void* memory, int32_t kind) {
      rx->created_kind = kind;
      return static_cast<vpacket_rx_state*>(memory);
    },
    [](vpacket_rx_state*) { ++rx->resets; },
    [](vpacket_rx_state*) { ++rx->flushes; },
    [](vpacket_rx_state*, const uint8_t* packet, int32_t length, int32_t arrival,
       uint8_t accept_any) {
      ++rx->added_count;
      if (rx->log_added)
        rx->added.push_back({std::vector<uint8_t>(packet, packet + length), arrival, accept_any});
    },
    [](vpacket_rx_state*, uint8_t* output, int32_t, int32_t* out_length, int32_t, int32_t call) {
      // Recorded before the queue is checked, so a pull that finds no frame counts as an attempt
      // too. Tests use this to tell a decoder that did not ask from one that got nothing.
      rx->attempts.push_back(call);
      if (rx->frames.empty()) return 0;
      *out_length = rx->frames.front();
      rx->frames.pop_front();
      // The bytes have no meaning, as the fake codec does not parse them. Nothing here compares
      // the length with the caller's buffer, so a queued length has to fit it.
      std::memset(output, 0xA5, static_cast<size_t>(*out_length));
      return 1;
    },
    [](vpacket_rx_state*, int32_t, int32_t) {},
    [](vpacket_rx_state*, vpacket_rx_stats* stats) { *stats = rx->stats; },
    [](vpacket_rx_state*, int32_t* event) {
      *event = 0;
      if (rx->events.empty()) return;
      *event = rx->events.front();
      rx->events.pop_front();
    },
    [] {},
};

// Enhancement filters that record their calls and fill the destination with `fill`, or
// refuse (returning 0) after filling it with the refusal marker.
struct FakeEnhance {
  struct Call {
    std::string kind;
    int src_w, src_h, dst_w, dst_h;
    // Kept only for comparing addresses: it tells whether a filter read the decoded picture itself
    // or the result of an earlier filter.
    const uint8_t* src_y;
  };
  std::vector<Call> calls;
  std::vector<int32_t> thresholds;
  // A refusing filter still writes to its destination before it returns 0. If the decoder went on
  // to use that destination, the 0xEE marker would appear in the output.
  bool refuse_upscale = false;
  bool refuse_postprocess = false;
  // Together with kDecodedFill these values tell from a single luma byte which stage made a
  // picture: 0x80 decoded, 0x30 post-processed, 0x60 upscaled, 0xEE refused.
  static constexpr uint8_t kPost = 0x30;
  static constexpr uint8_t kUp = 0x60;
  static constexpr uint8_t kRefused = 0xEE;
};
FakeEnhance* enh = nullptr;

void fill_luma(surface* s, uint8_t value) {
  // Writes `width` bytes in each row and steps by the stride, so padding at the end of a row and
  // the chroma planes stay as they were.
  for (int row = 0; row < s->height; ++row) std::memset(s->y + row * s->stride, value, s->width);
}

const vs_decoder_enhance_ops fake_enhance_ops = {
    [](int32_t index) {
      enh->thresholds.push_back(index);
      return index;
    },
    [](const surface* source, surface* destination, int32_t) {
      enh->calls.push_back({"post", source->width, source->height, destination->width,
                            destination->height, source->y});
      fill_luma(destination, enh->refuse_postprocess ? FakeEnhance::kRefused : FakeEnhance::kPost);
      return enh->refuse_postprocess ? 0 : 1;
    },
    [](const surface* source, surface* destination) {
      enh->calls.push_back({"up", source->width, source->height, destination->width,
                            destination->height, source->y});
      fill_luma(destination, enh->refuse_upscale ? FakeEnhance::kRefused : FakeEnhance::kUp);
      return enh->refuse_upscale ? 0 : 1;
    },
};

constexpr uint32_t kAllCodecs[] = {vs_decoder_h263, vs_decoder_h263_b, vs_decoder_h264};
constexpr uint8_t kDecodedFill = 0x80;

// Runs the real decoder between scripted neighbours: frames come from `scripted`, decode results
// and pictures from `codec` through control(), and enhancement from `fake_enh`. The replacements
// have to be in place before a decoder is created, and they are taken out only after the decoders
// are destroyed. The script is shared by all decoders of a test, so tests keep just one of them
// connected while frames are queued.
class VsDecoder : public VstreamStepped {
 protected:
  ScriptedRx scripted;
  FakeEnhance fake_enh;
  fake_alg codec;
  // The parameter record of the codec instance created last, as 32-bit words.
  std::vector<uint32_t> create_words;
  std::deque<int32_t> decode_results;  // command 8, then 0
  std::deque<uint32_t> info_bits;      // command 10's info bits, then `default_info`
  uint32_t default_info = 0;
  bool picture_available = true;
  int picture_width = 352;
  int picture_height = 288;
  uint32_t pixel_aspect = 0x10000;
  // Zero uses the picture's own chroma stride; another value is reported in its place without
  // changing the picture.
  int32_t chroma_stride_override = 0;
  std::vector<VsTestPicture> pictures;
  // Static because the callbacks that fill them capture nothing. They therefore outlive a test,
  // and SetUp empties them.
  static inline std::vector<std::pair<int32_t, vs_decoder_report>> reports;
  static inline std::vector<uint32_t> back_calls;
  // What make() created and TearDown will destroy. A test that destroys its decoder itself must
  // empty this list, or it would be destroyed twice.
  std::vector<vs_decoder*> decoders;
  vs_receiver* receiver = nullptr;

  void SetUp() override {
    VstreamStepped::SetUp();
    rx = &scripted;
    enh = &fake_enh;
    reports.clear();
    back_calls.clear();
    vs_set_decoder_stats_callback(
        [](int32_t id, const vs_decoder_report* report) { reports.emplace_back(id, *report); });
    vs_decoder_set_receiver_for_tests(&scripted_ops);
    vs_decoder_set_enhance_for_tests(&fake_enhance_ops);
    for (uint32_t flag : kAllCodecs) vs_decoder_set_codec_for_tests(flag, codec.fxns());
    codec.on_init = [this](fake_alg_instance* instance) {
      const auto* words = static_cast<const uint32_t*>(instance->params);
      // The first word of a record is its size in bytes, so 20 means five words to copy and 32
      // means eight.
      create_words.assign(words, words + words[0] / 4);
    };
    codec.on_control = [this](fake_alg_instance*, int32_t command, void* argument) {
      return control(command, argument);
    };
  }
  void TearDown() override {
    for (vs_decoder* d : decoders) {
      // Destroy refuses a decoder whose ports are still connected, so both sides are released
      // first. The consumers are searched by peer because a test may have moved one from decoder
      // to decoder.
      vs_packet_port::input* in = vs_decoder_get_input(d);
      if (in->connected) (void)vs_packet_disconnect(in->peer, in);
      for (auto& consumer : consumers)
        if (consumer->frame_in.peer == vs_decoder_get_output(d))
          (void)vs_frame_disconnect(vs_decoder_get_output(d), &consumer->frame_in);
      EXPECT_EQ(vs_decoder_destroy(d), 1);
    }
    // Comes after the loop, which has by then disconnected the receiver's output from whichever
    // decoder held it.
    if (receiver) EXPECT_EQ(vs_receiver_destroy(receiver), 1);
    vs_decoder_set_receiver_for_tests(nullptr);
    vs_decoder_set_enhance_for_tests(nullptr);
    for (uint32_t flag : kAllCodecs) vs_decoder_set_codec_for_tests(flag, nullptr);
    vs_set_decoder_stats_callback(nullptr);
    VstreamStepped::TearDown();
    rx = nullptr;
    enh = nullptr;
  }

  // Plays the codec's side of each command. Decode takes the next scripted result, or 0 for
  // success; output answers 0 with a described picture or 1 for none; other commands succeed
  // without effect.
  int32_t control(int32_t command, void* argument) {
    if (command == vdec_cmd_decode) {
      if (decode_results.empty()) return 0;
      int32_t result = decode_results.front();
      decode_results.pop_front();
      return result;
    }
    if (command == vdec_cmd_output) {
      if (!picture_available) return 1;
      auto* info = static_cast<vdec_output_info*>(argument);
      // A new picture is made only when the size changes. Pictures of the same size therefore
      // share one buffer, and pictures.back() is the one the decoder saw last.
      if (pictures.empty() || pictures.back().picture.width != picture_width ||
          pictures.back().picture.height != picture_height)
        pictures.emplace_back(picture_width, picture_height, kDecodedFill);
      VsTestPicture& p = pictures.back();
      info->y = p.picture.y;
      info->u = p.picture.u;
      info->v = p.picture.v;
      info->luma_stride = p.picture.stride;
      info->chroma_stride =
          chroma_stride_override ? chroma_stride_override : p.picture.chroma_stride;
      info->width = picture_width;
      info->height = picture_height;
      info->pixel_aspect = pixel_aspect;
      info->flags = default_info;
      // A queued value applies to one output command only, after which default_info is used again.
      // Setting info_bits to {1} thus marks just the next picture as intra.
      if (!info_bits.empty()) {
        info->flags = info_bits.front();
        info_bits.pop_front();
      }
      info->average = 7;
      return 0;
    }
    return 0;
  }

  vs_decoder* make(uint32_t flags = vs_decoder_h263, int w = 352, int h = 288, int32_t id = 7) {
    vs_decoder* d = vs_decoder_create(id, w, h, flags);
    decoders.push_back(d);
    return d;
  }
  // Connects an O2 receiver whose back channel lands in back_calls.
  void connect(vs_decoder* d) {
    // The callback ignores its context and writes to the static back_calls, so requests from each
    // receiver of a test end up in the same list.
    receiver =
        vs_receiver_create(50, this, [](void*, uint32_t value) { back_calls.push_back(value); });
    ASSERT_EQ(vs_packet_connect(vs_receiver_get_output(receiver), vs_decoder_get_input(d)), 1);
  }
  // Disconnects the decoder's packet input (and, with `drop_receiver`, destroys the receiver).
  void unplug(vs_decoder* d, bool drop_receiver = false) {
    vs_packet_port::input* in = vs_decoder_get_input(d);
    // The peer is read from the input itself, so the helper works whichever receiver is attached.
    ASSERT_EQ(vs_packet_disconnect(in->peer, in), 1);
    if (!drop_receiver) return;
    ASSERT_EQ(vs_receiver_destroy(receiver), 1);
    // Cleared so that TearDown does not destroy the same receiver again.
    receiver = nullptr;
  }
  // Moves the receiver from one decoder's input to another's.
  void move_receiver(vs_decoder* from, vs_decoder* to) {
    // The receiver's output must be free before it can be connected to the other decoder's input.
    unplug(from);
    ASSERT_EQ(vs_packet_connect(vs_receiver_get_output(receiver), vs_decoder_get_input(to)), 1);
  }
  VsPacketConsumer* watch(vs_decoder* d) {
    VsPacketConsumer* consumer = make_consumer(60);
    EXPECT_EQ(vs_frame_connect(vs_decoder_get_output(d), &consumer->frame_in), 1);
    return consumer;
  }
  // The control commands sent after creation, without the 5 of settings.
  std::vector<int32_t> run_commands() const { return codec.controls(); }
  static int count_events(int32_t code) {
    int n = 0;
    for (const VsEvent& e : events) n += e.code == code;
    return n;
  }
  void frames(int count, int32_t length = 100) {
    for (int i = 0; i < count; ++i) scripted.frames.push_back(length);
  }
  static void message_words(vs_decoder* d, int32_t code, std::vector<int32_t> words) {
    // The message length is in bytes, four for each word.
    vs_decoder_message(d, code, words.data(), static_cast<int32_t>(words.size() * 4));
  }
};

// --- Create ---

struct CreateRow {
  uint32_t flags;
  int w, h;
  std::vector<uint32_t> words;
  int32_t kind;
};

TEST_F(VsDecoder, flags_choose_the_creation_record_and_receiver_kind) {
  // The first word is the record's size: 20 for five words, 32 for eight. Flag 0x100 gives 352 x
  // 288 whatever size was asked for. With both 0x100 and 0x200 set, the record and receiver kind
  // of 0x200 win, and there the width 1270 is rounded up to 1280, the next multiple of 16.
  const CreateRow rows[] = {
      {0x1, 352, 288, {20, 352, 288, 1, 0}, 2},
      {0x200, 176, 144, {20, 176, 144, 2, 16384}, 4},
      {0x100, 176, 144, {32, 352, 288, 81920, 1, 0, 0, 0}, 512},
      {0x300, 1270, 720, {20, 1280, 720, 2, 16384}, 4},
  };
  for (const CreateRow& row : rows) {
    SCOPED_TRACE(row.flags);
    // Without this, a row whose codec was not created would be compared with the record of the row
    // before.
    create_words.clear();
    vs_decoder* d = make(row.flags, row.w, row.h);
    EXPECT_EQ(create_words, row.words);
    EXPECT_EQ(scripted.created_kind, row.kind);
    EXPECT_EQ(vs_decoder_object(d)->broken, 0);
  }
}

TEST_F(VsDecoder, flags_without_a_codec_bit_are_fatal) {
  EXPECT_MEDIA_FATAL((void)vs_decoder_create(1, 352, 288, 0x800),
                     "Bad flags 800 in vs_decoder_create");
}

TEST_F(VsDecoder, missing_receiver_memory_breaks_the_object_and_the_run_reports_it_once) {
  // A request of nearly 4 GiB stands for memory that cannot be had. Creation must still return a
  // decoder, marked broken, and not fail outright.
  scripted.memory_size = 0xFFFFFFF0u;
  vs_decoder* d = make();
  EXPECT_EQ(vs_decoder_object(d)->broken, 1);
  connect(d);
  events.clear();
  // Three runs, one event: the object remembers that it has reported its state and stays quiet
  // afterwards.
  run_ticks(3);
  EXPECT_EQ(events, (std::vector<VsEvent>{{7, media_event_video_broken, 0}}));
}

TEST_F(VsDecoder, without_a_test_table_each_codec_gets_the_products_table) {
  const struct {
    uint32_t flag;
    const ALG_Fxns* table;
  } rows[] = {{vs_decoder_h263, &h263dec_tables[0]},
              {vs_decoder_h263_b, &h263dec_tables[1]},
              {vs_decoder_h264, &h264dec_alg}};
  for (const auto& row : rows) {
    // A null table takes the fake codec out, so creation falls back to the built-in choice.
    vs_decoder_set_codec_for_tests(row.flag, nullptr);
    vs_decoder* d = make(row.flag);
    EXPECT_EQ(vs_decoder_object(d)->broken, 0) << row.flag;
    // Comparing the table's address shows which implementation was chosen; the two H.263 flags
    // differ only in the entry of h263dec_tables.
    EXPECT_EQ(get_real_alg_handle(d->alg)->fxns, row.table) << row.flag;
  }
}

// --- Intake ---

TEST_F(VsDecoder, an_oversized_packet_is_dropped_counted_and_logged_rate_limited) {
  vs_decoder* d = make();
  // 1781 bytes is one more than the largest packet accepted, and 1780 below is the largest that
  // passes. Dropped packets still add to the totals, 5 x 1781 = 8905 bytes, but the five drops
  // give a single log line.
  std::vector<uint8_t> big(1781, 0x80);
  for (int i = 0; i < 5; ++i) vs_decoder_packet_rx(d, big.data(), 1781, 0, 0);
  EXPECT_TRUE(scripted.added.empty());
  vs_decoder_state s = vs_decoder_state_for_tests(d);
  EXPECT_EQ(s.bytes, 5u * 1781);
  EXPECT_EQ(s.packets, 5u);
  EXPECT_EQ(line_count("decoder packet rx bad length 1781"), 1u);
  std::vector<uint8_t> fits(1780, 0x80);
  vs_decoder_packet_rx(d, fits.data(), 1780, 0, 0);
  EXPECT_EQ(scripted.added.size(), 1u);
}

TEST_F(VsDecoder, a_prefix_without_its_bit_or_a_too_short_packet_is_dropped_uncounted) {
  vs_decoder* d = make(vs_decoder_h263 | vs_decoder_prefix);
  const uint8_t foreign[] = {0x00, 0x00, 0x12, 0x34, 0x80, 0x60};
  const uint8_t short_one[] = {0x00, 0x01, 0x00};
  vs_decoder_packet_rx(d, foreign, sizeof(foreign), 0, 0);
  vs_decoder_packet_rx(d, short_one, sizeof(short_one), 0, 0);
  EXPECT_TRUE(scripted.added.empty());
  EXPECT_EQ(vs_decoder_state_for_tests(d).packets, 0u);
  // The four prefix bytes are removed before the packet is passed on, so 7 bytes arrive at the
  // receiver as 3 and are counted as 3. The two packets above fail earlier, one on its prefix and
  // the other for being shorter than a prefix, and neither is counted.
  const uint8_t ours[] = {0x00, 0x01, 0x00, 0x05, 0x80, 0x60, 0x01};
  vs_decoder_packet_rx(d, ours, sizeof(ours), 0, 0);
  ASSERT_EQ(scripted.added.size(), 1u);
  EXPECT_EQ(scripted.added[0].bytes, (std::vector<uint8_t>{0x80, 0x60, 0x01}));
  EXPECT_EQ(vs_decoder_state_for_tests(d).bytes, 3u);
}

TEST_F(VsDecoder, accepted_packets_reach_the_receiver_with_the_90k_time_and_flag_0) {
  vs_decoder* real_time = make(vs_decoder_h263, 352, 288, 7);
  // The top bit of the id decides the clock: id 7 is stamped from the system time, and 0x80000007
  // from the separate nrt clock.
  vs_decoder* nrt = make(vs_decoder_h263, 352, 288, static_cast<int32_t>(0x80000007u));
  platform_clock_advance_ms(500);
  const uint8_t packet[] = {0x80, 0x60, 0x00, 0x01};
  vs_decoder_packet_rx(real_time, packet, sizeof(packet), 0, 0);
  vs_decoder_packet_rx(nrt, packet, sizeof(packet), 0, 0);
  ASSERT_EQ(scripted.added.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(scripted.added[0].arrival), vs_system_time_90k());
  EXPECT_EQ(static_cast<uint32_t>(scripted.added[1].arrival), vs_nrt_clock_90k());
  EXPECT_EQ(scripted.added[0].accept_any, 0);
}

// --- Frame pulls ---

TEST_F(VsDecoder, a_tick_pulls_at_most_four_frames_with_commands_9_2_8_10_each) {
  vs_decoder* d = make();
  connect(d);
  // One frame more than a tick may take. The fifth must stay queued for the next tick, and call
  // numbers 1 to 4 show that no fifth attempt was made.
  frames(5);
  codec.calls.clear();
  run_ticks(1);
  EXPECT_EQ(scripted.attempts, (std::vector<int32_t>{1, 2, 3, 4}));
  std::vector<int32_t> expected;
  // For each frame, 9 and 2 come before the decode command 8, and 10 then fetches the picture. The
  // sequence is repeated for each frame, not grouped by command.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {9, 2, 8, 10});
  EXPECT_EQ(run_commands(), expected);
  EXPECT_EQ(scripted.frames.size(), 1u);
}

// What one engine tick prints (os_errorf lines).
std::string stdout_of_one_tick() {
  testing::internal::CaptureStdout();
  VstreamStepped::run_ticks(1);
  return testing::internal::GetCapturedStdout();
}

TEST_F(VsDecoder, a_result_above_1000_or_receiver_event_14_breaks_the_object) {
  vs_decoder* d = make();
  connect(d);
  frames(2);
  // Only the first frame gets the fatal result. The single attempt checked below shows that the
  // run stops there and leaves the second frame in the queue.
  decode_results = {1001};
  EXPECT_NE(stdout_of_one_tick().find("VStream decoder object marked broken, error was 1001"),
            std::string::npos);
  EXPECT_EQ(vs_decoder_object(d)->broken, 1);
  EXPECT_EQ(scripted.attempts.size(), 1u);

  // A broken decoder stays broken, so the receiver event is tried on a fresh one. The event number
  // is printed in hexadecimal, 14 as e.
  vs_decoder* e = make(vs_decoder_h263, 352, 288, 8);
  move_receiver(d, e);
  scripted.events = {14};
  EXPECT_NE(stdout_of_one_tick().find("Marking decoder broken due to vpacket fatal error e"),
            std::string::npos);
  EXPECT_EQ(vs_decoder_object(e)->broken, 1);
}

TEST_F(VsDecoder, the_skip_option_pulls_nothing_on_every_sixth_tick) {
  vs_decoder* d = make();
  connect(d);
  int32_t skip = 1;
  vs_decoder_message(d, vs_decoder_msg_skip, &skip, 4);
  for (int tick = 0; tick < 12; ++tick) {
    scripted.attempts.clear();
    // Worked out before the tick runs, so 1 is added to get the number the coming tick will carry.
    // Numbers 5, 11, 17 and so on are skipped; twelve ticks in a row contain two of them. No
    // frames are queued, as an attempt is recorded even when it finds nothing.
    const bool skipped_tick = (vs_tick_count() + 1) % 6 == 5;
    run_ticks(1);
    EXPECT_EQ(scripted.attempts.empty(), skipped_tick) << "tick " << vs_tick_count();
  }
}

// --- Quality ---

TEST_F(VsDecoder, the_first_intra_picture_makes_the_quality_good_at_the_end_of_its_run) {
  vs_decoder* d = make();
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, -5);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality_state, 1);
  connect(d);
  run_ticks(1);
  EXPECT_EQ(count_events(vs_decoder_event_good), 0);
  frames(1);
  // Bit 0 marks an intra picture. It lifts the quality from -5 straight to the upper limit of 20,
  // without the slow count that other pictures need.
  info_bits = {1};
  run_ticks(1);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, 20);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality_state, 0);
  EXPECT_EQ(count_events(vs_decoder_event_good), 1);
}

TEST_F(VsDecoder, without_intra_pictures_the_eleventh_clean_picture_makes_it_good) {
  vs_decoder* d = make();
  connect(d);
  // Each clean picture adds 1 to the starting -5. The tenth brings it to 5, which is not yet good,
  // and the eleventh to 6, which raises the event.
  for (int i = 1; i <= 11; ++i) {
    frames(1);
    run_ticks(1);
    EXPECT_EQ(count_events(vs_decoder_event_good), i == 11 ? 1 : 0) << i;
  }
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, 6);
}

TEST_F(VsDecoder, a_decode_error_counts_minus_5_and_asks_for_a_repair) {
  vs_decoder* d = make();
  connect(d);
  frames(1);
  info_bits = {1};
  run_ticks(1);  // intra: good, repair need 0
  ASSERT_EQ(vs_decoder_state_for_tests(d).repair_need, 0);
  frames(1);
  decode_results = {3};
  run_ticks(1);
  // The failed picture takes 5 from 20 and earns no point for a clean decode, hence 15.
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, 15);
  EXPECT_EQ(vs_decoder_state_for_tests(d).repair_need, 1);
}

TEST_F(VsDecoder, reset_raises_degraded_unless_already_degraded) {
  vs_decoder* d = make();
  connect(d);
  // A new decoder starts out degraded, so this first reset changes nothing that listeners know of
  // and raises no event. The receiver is reset all the same.
  vs_decoder_message(d, vs_decoder_msg_reset, nullptr, 0);
  EXPECT_EQ(count_events(vs_decoder_event_degraded), 0);
  EXPECT_EQ(scripted.resets, 1);
  frames(1);
  info_bits = {1};
  run_ticks(1);
  // The intra picture has made the quality good in between, so this reset is a real change: one
  // event, the quality back at -5, and a repair need of 10.
  vs_decoder_message(d, vs_decoder_msg_reset, nullptr, 0);
  EXPECT_EQ(count_events(vs_decoder_event_degraded), 1);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, -5);
  EXPECT_EQ(vs_decoder_state_for_tests(d).repair_need, 10);
}

TEST_F(VsDecoder, connection_and_info_bit_7_raise_their_events) {
  vs_decoder* d = make();
  run_ticks(2);
  EXPECT_EQ(count_events(vs_decoder_event_connected), 0);
  connect(d);
  // Two runs with the connection give one event, since it marks the change and not the state.
  run_ticks(2);
  EXPECT_EQ(count_events(vs_decoder_event_connected), 1);
  frames(1);
  info_bits = {0x80};
  run_ticks(1);
  EXPECT_EQ(count_events(vs_decoder_event_picture_bit7), 1);
}

TEST_F(VsDecoder, quality_is_limited_to_minus_50_and_20) {
  vs_decoder* d = make();
  // From -5 the sum would be -105 and is held at -50. Adding 100 to that gives 50, held at 20,
  // which also counts as good.
  vs_decoder_update_quality(d, -100);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, -50);
  vs_decoder_update_quality(d, 100);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality, 20);
  EXPECT_EQ(vs_decoder_state_for_tests(d).quality_state, 0);
}

// --- Repair requests ---

TEST_F(VsDecoder, repair_requests_go_through_the_receiver_back_channel_spaced_by_the_back_off) {
  vs_decoder* d = make();
  connect(d);
  run_ticks(1);
  // A new decoder has no picture to build on, so its first run already asks for a repair. With a
  // back-off of 30 the next request falls on run 31, which leaves runs 2 to 30 silent.
  EXPECT_EQ(back_calls, (std::vector<uint32_t>{0}));
  run_ticks(29);
  EXPECT_EQ(back_calls.size(), 1u);
  run_ticks(1);
  EXPECT_EQ(back_calls.size(), 2u);
}

TEST_F(VsDecoder, the_back_off_doubles_after_8_requests_without_intra_pictures_up_to_600) {
  vs_decoder* d = make();
  std::vector<int32_t> seen;
  // Nothing repairs the picture, so every run whose hold-off has ended asks again.
  connect(d);
  int32_t last = -1;
  // Allows eight requests at each spacing: 240 runs at 30, 480 at 60, and so on up to 480.
  // Doubling 480 would give 960, which is held at 600, and the last 600 x 9 runs show that it does
  // not grow further.
  for (int tick = 0; tick < 30 * 8 + 60 * 8 + 120 * 8 + 240 * 8 + 480 * 8 + 600 * 9; ++tick) {
    run_ticks(1);
    int32_t back_off = vs_decoder_state_for_tests(d).back_off;
    if (back_off != last) seen.push_back(back_off);
    last = back_off;
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{30, 60, 120, 240, 480, 600}));
}

struct HalvingRow {
  int32_t bytes_per_run;  // with one 352 x 288 decode per run: 11880 macroblocks a second
  std::vector<int32_t> back_offs;
};

TEST_F(VsDecoder, six_intra_pictures_per_8_requests_halve_the_back_off_down_to_the_floor) {
  // A 352 x 288 picture has 22 x 18 = 396 macroblocks. 495 bytes are 3960 bits, or 10 bits for
  // each, and 1485 bytes are 30 bits. In the first row half of 60 would be 30, but the floor of 45
  // holds it.
  const HalvingRow rows[] = {
      {0, {60, 45}},         // under 5 bits per macroblock: floor 45
      {495, {60, 30}},       // 10 bits: floor 30
      {1485, {60, 30, 15}},  // 30 bits: floor 15
  };
  scripted.log_added = false;
  for (const HalvingRow& row : rows) {
    SCOPED_TRACE(row.bytes_per_run);
    vs_decoder* d = make();
    connect(d);
    // At least one byte, so that the row with 0 bytes still has a valid buffer; feed() sends
    // nothing for that row.
    std::vector<uint8_t> packet(static_cast<size_t>(std::max(row.bytes_per_run, 1)), 0x80);
    auto feed = [&] {
      if (row.bytes_per_run) vs_decoder_packet_rx(d, packet.data(), row.bytes_per_run, 0, 0);
    };
    // Eight requests with no picture double the back-off to 60.
    for (int tick = 0; tick < 240; ++tick) {
      // 240 runs are eight requests spaced 30 apart, none of them with an intra picture, which
      // takes the back-off from 30 to 60.
      feed();
      run_ticks(1);
    }
    std::vector<int32_t> seen{vs_decoder_state_for_tests(d).back_off};
    // Every run an intra picture that decodes with an error: the repair stays pending and
    // each request comes with many intra pictures.
    for (int tick = 0; tick < 60 * 8 + 30 * 8 + 20; ++tick) {
      feed();
      frames(1);
      // Result 2 is an error, which keeps the repair pending, while the info bit still counts the
      // picture as intra. With one such picture in each run, a spacing of 60 brings far more than
      // the six needed.
      decode_results.push_back(2);
      info_bits.push_back(1);
      run_ticks(1);
      if (vs_decoder_state_for_tests(d).back_off != seen.back())
        seen.push_back(vs_decoder_state_for_tests(d).back_off);
    }
    EXPECT_EQ(seen, row.back_offs);
    // The receiver is dropped as well, because connect() makes a new one for the next row.
    unplug(d, true);
  }
}

// --- Crop and output ---

TEST_F(VsDecoder, the_crop_glides_toward_its_target_and_advances_the_frame_counter) {
  vs_decoder* d = make();
  // The message gives left, top, width and height as fractions of 0x10000, while the decoder
  // stores edges: the right edge becomes 0x4000 + 0x8000 = 0xC000.
  message_words(d, vs_decoder_msg_crop, {0x4000, 0x4000, 0x8000, 0x8000});
  const uint32_t counter = vs_decoder_get_output(d)->frame_counter;
  run_ticks(1);  // the crop moves even while unconnected
  vs_decoder_state s = vs_decoder_state_for_tests(d);
  // A run keeps 245/256 of the old value and adds 11/256 of the target, rounded with 128. From 0
  // toward 0x4000 this is (11 x 16384 + 128) / 256 = 704. The right edge starts at 0x10000 and
  // moves down to 64832.
  EXPECT_EQ(s.crop[0], 704);
  EXPECT_EQ(s.crop[1], 704);
  EXPECT_EQ(s.crop[2], (245 * 0x10000 + 11 * 0xC000 + 128) / 256);
  EXPECT_EQ(vs_decoder_get_output(d)->frame_counter, counter + 1);
  run_ticks(400);
  // While the crop moves, the frame counter advances even though no picture was decoded. Once the
  // crop has settled the counter must stand still, or consumers would keep taking an unchanged
  // view as new.
  const uint32_t settled = vs_decoder_get_output(d)->frame_counter;
  run_ticks(5);
  EXPECT_EQ(vs_decoder_get_output(d)->frame_counter, settled);
}

TEST_F(VsDecoder, a_crop_outside_the_picture_is_clamped_and_an_empty_one_ignored) {
  vs_decoder* d = make();
  message_words(d, vs_decoder_msg_crop, {-0x8000, 0x8000, 0x20000, 0x20000});
  vs_decoder_state s = vs_decoder_state_for_tests(d);
  EXPECT_EQ(s.crop_target[0], 0);
  EXPECT_EQ(s.crop_target[1], 0x8000);
  EXPECT_EQ(s.crop_target[2], 0x10000);
  EXPECT_EQ(s.crop_target[3], 0x10000);
  // A width of 0 makes the rectangle empty, and then the message is ignored as a whole: the top
  // edge stays 0x8000 and does not take the 0x4000 sent here.
  message_words(d, vs_decoder_msg_crop, {0x4000, 0x4000, 0, 0x1000});
  EXPECT_EQ(vs_decoder_state_for_tests(d).crop_target[1], 0x8000);
}

TEST_F(VsDecoder, the_output_rectangle_has_even_edges_inside_the_picture) {
  // The size and the crop fractions are chosen so that edges fall on odd or fractional positions.
  // The crop also glides during the 200 runs, which puts many different rectangles through the
  // rounding.
  picture_width = 350;
  picture_height = 286;
  vs_decoder* d = make();
  connect(d);
  VsPacketConsumer* consumer = watch(d);
  message_words(d, vs_decoder_msg_crop, {0x3333, 0x1111, 0x7777, 0xEEEF});
  for (int i = 0; i < 200; ++i) {
    frames(1);
    // The intra picture comes first so that output starts at once and the gliding positions are
    // offered too, without 30 runs of waiting.
    info_bits.push_back(i == 0 ? 1 : 0);
    run_ticks(1);
  }
  ASSERT_FALSE(consumer->pictures.empty());
  for (const surface& p : consumer->pictures) {
    const surface& base = pictures.back().picture;
    (void)base;
    EXPECT_EQ(p.width % 2, 0);
    EXPECT_EQ(p.height % 2, 0);
    EXPECT_GT(p.width, 0);
    EXPECT_LE(p.width, 350);
    EXPECT_LE(p.height, 286);
  }
  // The last view lies inside its picture: its offset plus its extent.
  const surface& last = consumer->pictures.back();
  const surface& source = pictures.back().picture;
  // A view points into the decoded picture, so dividing its offset by the stride gives the top
  // row, and the remainder gives the left column.
  const ptrdiff_t offset = last.y - source.y;
  const ptrdiff_t top = offset / source.stride;
  const ptrdiff_t left = offset % source.stride;
  EXPECT_EQ(left % 2, 0);
  EXPECT_EQ(top % 2, 0);
  EXPECT_LE(left + last.width, 350);
  EXPECT_LE(top + last.height, 286);
  // Chroma has half the resolution in both directions. Even luma edges are what make these halves
  // exact; an odd edge would shift the colours against the luma.
  EXPECT_EQ(last.u - source.u, left / 2 + source.chroma_stride * (top / 2));
}

TEST_F(VsDecoder, no_picture_is_offered_before_a_valid_picture_and_30_runs_or_an_intra) {
  vs_decoder* d = make();
  connect(d);
  VsPacketConsumer* consumer = watch(d);
  // More than 30 runs, so the waiting time is over, and only the missing picture holds the output
  // back.
  run_ticks(35);
  EXPECT_TRUE(consumer->pictures.empty());  // ready, but no picture
  vs_decoder* e = make(vs_decoder_h263, 352, 288, 8);
  ASSERT_EQ(vs_frame_disconnect(vs_decoder_get_output(d), &consumer->frame_in), 1);
  move_receiver(d, e);
  ASSERT_EQ(vs_frame_connect(vs_decoder_get_output(e), &consumer->frame_in), 1);
  // The opposite case on a fresh decoder: pictures are there, but five runs are too few and none
  // of them is intra. The intra picture that follows opens the output in its own run.
  for (int i = 0; i < 5; ++i) {
    frames(1);
    run_ticks(1);
  }
  EXPECT_TRUE(consumer->pictures.empty());  // valid, not ready
  frames(1);
  info_bits = {1};
  run_ticks(1);
  EXPECT_EQ(consumer->pictures.size(), 1u);
}

TEST_F(VsDecoder, a_luma_stride_not_twice_the_chroma_stride_is_fatal) {
  vs_decoder* d = make();
  connect(d);
  // For a luma stride of 352 the chroma stride has to be 176. No consumer is connected, so the run
  // passes, and the check is first met when the test fetches the frame itself.
  chroma_stride_override = 100;
  frames(1);
  info_bits = {1};
  run_ticks(1);
  surface* picture = nullptr;
  EXPECT_MEDIA_FATAL((void)vs_decoder_get_frame(d, &picture),
                     "bad vs_decoder get frame strides flags=1 s1=352 s2=100 op_w=352 h=288");
}

TEST_F(VsDecoder, hold_count_marks_fetches_and_state_bits_are_copied) {
  vs_decoder* d = make();
  connect(d);
  frames(1);
  info_bits = {1 | 0x10 | 0x20 | 4};
  run_ticks(1);
  surface* picture = nullptr;
  ASSERT_TRUE(vs_decoder_get_frame(d, &picture));
  // The decoder reported 0x35 for this picture; within the mask only 0x10 and 4 may show.
  EXPECT_EQ(picture->flags & (surface_state_bits | SURFACE_INTERLACED), 0x10 | 4);
  frames(1);
  // A second picture without those bits shows that the flags are taken anew from each picture and
  // do not pile up.
  info_bits = {1};
  run_ticks(1);
  vs_decoder_message(d, vs_decoder_msg_hold, nullptr, 0);
  int marked = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(vs_decoder_get_frame(d, &picture));
    EXPECT_EQ(picture->flags & surface_state_bits, 0);
    // Counts the marks among the first 15 fetches after the hold message; a total of 15 means that
    // each of them carried it.
    marked += (picture->flags & surface_decoder_marker) != 0 && i < 15;
  }
  EXPECT_EQ(marked, 15);
}

// --- Enhancement ---

struct EnhanceRow {
  uint32_t flags;
  int w, h;
  std::vector<std::string> calls;  // kinds in order
  int out_w, out_h;                // the enhanced picture (0: none)
  // Scale of the pixel aspect in 256ths. 256 leaves it alone; 128 halves it, as when the width is
  // doubled but the height is not.
  int32_t aspect_scale;
};

TEST_F(VsDecoder, enhancement_follows_the_size_table) {
  // The size decides the factor: 352 x 288 doubles both ways, 800 x 576 grows by one half to 1200
  // x 864, 352 x 576 doubles only in width, and 1280 x 720 is left alone. The codec decides the
  // steps: the H.263 rows are post-processed before the upscale, the H.264 rows are not.
  const EnhanceRow rows[] = {
      {vs_decoder_h263, 352, 288, {"post", "up"}, 704, 576, 256},
      {vs_decoder_h264, 1280, 720, {}, 0, 0, 256},
      {vs_decoder_h264, 800, 576, {"up"}, 1200, 864, 256},
      {vs_decoder_h263, 352, 576, {"post", "up"}, 704, 576, 128},
      {vs_decoder_h264, 352, 288, {"up"}, 704, 576, 256},
  };
  for (const EnhanceRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    picture_width = row.w;
    picture_height = row.h;
    fake_enh.calls.clear();
    vs_decoder* d = make(row.flags, row.w, row.h);
    connect(d);
    int32_t on = 1;
    vs_decoder_message(d, vs_decoder_msg_enhance, &on, 4);
    frames(1);
    // Marked as intra so that the output is ready in this same run and the fetch below can
    // succeed.
    info_bits = {1};
    run_ticks(1);
    std::vector<std::string> kinds;
    for (const auto& c : fake_enh.calls) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, row.calls);
    vs_decoder_state s = vs_decoder_state_for_tests(d);
    if (row.out_w) {
      ASSERT_NE(s.enhanced, nullptr);
      EXPECT_EQ(s.enhanced->width, row.out_w);
      EXPECT_EQ(s.enhanced->height, row.out_h);
      surface* picture = nullptr;
      ASSERT_TRUE(vs_decoder_get_frame(d, &picture));
      EXPECT_EQ(picture->width, row.out_w);
      // The first pixel shows that the fetched picture is the upscaler's result, not the decoded
      // or the post-processed one.
      EXPECT_EQ(picture->y[0], FakeEnhance::kUp);
    } else {
      EXPECT_EQ(s.enhanced, nullptr);
    }
    EXPECT_EQ(s.aspect_scale, row.aspect_scale);
    // Without a post-processing step the upscaler must read the decoded picture directly, so the
    // addresses have to match.
    if (!row.calls.empty() && row.calls.front() == "up")
      EXPECT_EQ(fake_enh.calls[0].src_y, pictures.back().picture.y);  // the decoded picture
    unplug(d, true);
  }
}

TEST_F(VsDecoder, the_report_carries_the_enhanced_size_and_the_decoded_fields_the_decoded_one) {
  picture_width = 352;
  picture_height = 576;
  pixel_aspect = 0x20000;
  vs_decoder* d = make(vs_decoder_h263, 352, 576);
  connect(d);
  int32_t on = 1;
  vs_decoder_message(d, vs_decoder_msg_enhance, &on, 4);
  scripted.stats.flags = 8;  // the receiver's bad-marker flag
  frames(1);
  info_bits = {1};
  run_ticks(1);  // decodes, enhances
  // Drops whatever the first run reported, so that the counts below start at the next run.
  reports.clear();
  frames(1);
  info_bits = {4};  // a new picture: report flags 0x12
  run_ticks(1);     // its report: the first valid picture; then re-enhanced
  ASSERT_EQ(reports.size(), 1u);
  // The report of this run was made before this run's enhancement, with the enhanced
  // picture of the previous one freed by the new picture: decoded values.
  EXPECT_EQ(reports[0].second.decoded_width, 352u);
  // No new picture arrives in these runs, so the enhanced picture stays in place and the next
  // regular report, due after 121 runs, describes it.
  for (int i = 0; i < 121; ++i) run_ticks(1);
  ASSERT_EQ(reports.size(), 2u);
  const vs_decoder_report& r = reports[1].second;
  EXPECT_EQ(r.width, 704u);
  EXPECT_EQ(r.height, 576u);
  // The width was doubled and the height kept, so the pixel aspect is halved from 0x20000 to
  // 0x10000. The decoded fields keep the values from before the enhancement.
  EXPECT_EQ(r.aspect, 0x10000u);
  EXPECT_EQ(r.decoded_width, 352u);
  EXPECT_EQ(r.decoded_height, 576u);
  EXPECT_EQ(r.decoded_aspect, 0x20000u);
  EXPECT_EQ(r.flags, 0x10u | 8u);  // info bit 2's 0x12 without the bit the upscale clears
}

TEST_F(VsDecoder, a_refused_upscale_never_reaches_the_output) {
  for (uint32_t flags : {vs_decoder_h263, vs_decoder_h264}) {
    SCOPED_TRACE(flags);
    fake_enh.refuse_upscale = true;
    vs_decoder* d = make(flags);
    connect(d);
    int32_t on = 1;
    vs_decoder_message(d, vs_decoder_msg_enhance, &on, 4);
    frames(1);
    info_bits = {1};
    run_ticks(1);
    surface* picture = nullptr;
    ASSERT_TRUE(vs_decoder_get_frame(d, &picture));
    EXPECT_EQ(picture->width, 352);
    // The output falls back to the last stage that worked: the post-processed picture for H.263,
    // the decoded one for H.264, which has no such step. The refused buffer's 0xEE must not
    // appear, and the aspect scale must stay at 256, as no upscale took place.
    EXPECT_EQ(picture->y[0], flags == vs_decoder_h263 ? FakeEnhance::kPost : kDecodedFill);
    EXPECT_EQ(vs_decoder_state_for_tests(d).aspect_scale, 256);
    unplug(d, true);
  }
}

// --- Reports and destroy ---

TEST_F(VsDecoder, reports_come_at_run_121_or_for_the_first_picture_or_a_format_change) {
  vs_decoder* d = make();
  connect(d);
  run_ticks(120);
  EXPECT_TRUE(reports.empty());
  run_ticks(1);
  ASSERT_EQ(reports.size(), 1u);
  // The count covers the runs since the last report, including the one that makes it. With no
  // picture yet, the aspect field holds a value reserved for that.
  EXPECT_EQ(reports[0].second.runs, 121);
  EXPECT_EQ(reports[0].second.aspect, vs_decoder_no_aspect);

  vs_decoder* e = make(vs_decoder_h263, 352, 288, 8);
  move_receiver(d, e);
  reports.clear();
  run_ticks(3);
  frames(1);
  run_ticks(1);  // the first valid picture: reported on the next run
  EXPECT_TRUE(reports.empty());
  run_ticks(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 8);
  // Three empty runs, the run with the picture and the run that reports it make 5.
  EXPECT_EQ(reports[0].second.runs, 5);
  EXPECT_EQ(reports[0].second.width, 352u);
  // A new size, once the runs reach 6.
  picture_width = 176;
  picture_height = 144;
  frames(1);
  // The count restarted with the last report, so this is run 1. The changed size is held back
  // through run 5 and goes out on run 6, which keeps quick format changes from causing a report
  // each.
  run_ticks(1);
  run_ticks(4);
  EXPECT_EQ(reports.size(), 1u);
  run_ticks(1);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].second.runs, 6);
  EXPECT_EQ(reports[1].second.width, 176u);
}

TEST_F(VsDecoder, the_macroblock_rate_at_1280x720_is_108000_without_overflow) {
  picture_width = 1280;
  picture_height = 720;
  vs_decoder* d = make(vs_decoder_h264, 1280, 720);
  connect(d);
  scripted.stats.dropped = 3;
  std::vector<uint8_t> packet(1000, 0x80);
  // 400 runs hold three full periods of 121, so the rates checked below come from complete
  // periods.
  for (int i = 0; i < 400; ++i) {
    frames(1);
    vs_decoder_packet_rx(d, packet.data(), 1000, 0, 0);
    run_ticks(1);
  }
  ASSERT_GE(reports.size(), 3u);
  // 1280 x 720 is 80 x 45 = 3600 macroblocks, and at 30 pictures a second this gives 108000. The
  // bit rate follows in the same way: 1000 bytes x 8 x 30 = 240000.
  EXPECT_EQ(vs_decoder_state_for_tests(d).macroblock_rate, 108000);
  EXPECT_EQ(vs_decoder_state_for_tests(d).bit_rate, 1000 * 240);
  EXPECT_EQ(reports.back().second.dropped, 3);
  vs_decoder_report r = reports.back().second;
  uint16_t at_10 = 0;
  // Reads the record by byte offset, not by field name. It pins the dropped count to the 16 bits
  // at offset 10, so moving that field in the struct makes the test fail.
  std::memcpy(&at_10, reinterpret_cast<const uint8_t*>(&r) + 10, 2);
  EXPECT_EQ(at_10, 3);
}

TEST_F(VsDecoder, a_refused_destroy_leaves_the_decoder_and_its_picture_alone) {
  vs_decoder* d = make();
  connect(d);
  VsPacketConsumer* consumer = watch(d);
  int32_t on = 1;
  vs_decoder_message(d, vs_decoder_msg_enhance, &on, 4);
  frames(1);
  info_bits = {1};
  run_ticks(1);
  // Only the input is released. The consumer still holds the output, and that alone must be enough
  // for destroy to refuse.
  unplug(d);
  codec.calls.clear();
  EXPECT_EQ(vs_decoder_destroy(d), 0);
  // No command reached the codec, so the refusal was decided before anything was torn down. The
  // fetch below confirms that the enhanced picture is still there.
  EXPECT_TRUE(codec.controls().empty());
  surface* picture = nullptr;
  ASSERT_TRUE(vs_decoder_get_frame(d, &picture));
  EXPECT_EQ(picture->y[0], FakeEnhance::kUp);
  ASSERT_EQ(vs_frame_disconnect(vs_decoder_get_output(d), &consumer->frame_in), 1);
  EXPECT_EQ(vs_decoder_destroy(d), 1);
  // Once the output is free, destroy tells the codec first and flushes the receiver once. This
  // count also shows that the refused attempt did not flush.
  EXPECT_EQ(codec.controls(), (std::vector<int32_t>{vdec_cmd_before_delete}));
  EXPECT_EQ(scripted.flushes, 1);
  // The decoder is gone, so TearDown must not find it in the list.
  decoders.clear();
}

}  // namespace
