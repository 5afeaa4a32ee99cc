// The video encoder object over the fake algorithm, stepped on the manual clock: creation
// records, key-picture control, picture coding, packet dispatch, pacing, messages, reports,
// destroy and the reconstruction output.
#include "media/engine/vs_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/base/alg.h"
#include "media/base/console.h"
#include "media/base/media_event.h"
#include "media/base/mmgr.h"
#include "media/base/venc_commands.h"
#include "platform/clock.h"
#include "tests/support/fake_alg.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/vstream_fixture.h"
#include "media/engine/vs_encoder_internal.h"
#include "video/codec/h263_alg.h"
#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_alg.h"

namespace {

constexpr uint32_t kCodecFlags[] = {vs_encoder_h263, vs_encoder_h263_b, vs_encoder_h263_c,
                                    vs_encoder_h264};

std::vector<std::string> console_lines;

struct Output {
  int32_t bits;
  bool key;
};

// One packet of `length` bytes: an RTP header (version 2, type 96, the sequence and
// timestamp given, marker as asked) and a payload of a running count.
std::vector<uint8_t> rtp_packet(uint16_t sequence, uint32_t timestamp, bool marker,
                                size_t length = 40) {
  std::vector<uint8_t> packet(length);
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(96 | (marker ? 0x80 : 0));
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(0x11 * (i + 1));
  for (size_t i = 12; i < length; ++i) packet[i] = static_cast<uint8_t>(i);
  return packet;
}

uint32_t be32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

class VsEncoder : public VstreamStepped {
 protected:
  fake_alg codec;
  std::deque<Output> outputs;
  Output default_output{8000, false};
  // Copies of the records of the commands, taken during the calls.
  std::vector<venc_options> options_seen;
  std::vector<rc_params> rates_seen;
  std::vector<surface> inputs_seen;
  std::vector<std::vector<uint8_t>> raw_seen[18];
  std::vector<uint32_t> create_words;
  venc_recon_info recon_answer{};
  std::vector<vs_encoder*> encoders;
  static inline std::vector<std::pair<int32_t, vs_encoder_report>> reports;

  void SetUp() override {
    VstreamStepped::SetUp();
    console_lines.clear();
    reports.clear();
    console_set_output_callback(
        [](int32_t, const char* text) { console_lines.emplace_back(text); });
    vs_set_encoder_stats_callback(
        [](int32_t id, const vs_encoder_report* report) { reports.emplace_back(id, *report); });
    for (uint32_t flag : kCodecFlags) vs_encoder_set_codec_for_tests(flag, codec.fxns());
    codec.on_init = [this](fake_alg_instance* instance) {
      const auto* words = static_cast<const uint32_t*>(instance->params);
      create_words.assign(words, words + words[0] / 4);
    };
    codec.on_record = [this](fake_alg_instance*, int32_t command, void* argument) {
      record(command, argument);
    };
  }
  void TearDown() override {
    for (vs_encoder* encoder : encoders) {
      // Whatever the test left connected is let go so that the object can be destroyed.
      vs_encoder_get_input(encoder)->connected = 0;
      vs_encoder_get_recon_output(encoder)->fan_out = 0;
      vs_encoder_get_packet_output(encoder, 0)->connected = 0;
      vs_encoder_get_packet_output(encoder, 1)->connected = 0;
      EXPECT_EQ(vs_encoder_destroy(encoder), 1);
    }
    for (uint32_t flag : kCodecFlags) vs_encoder_set_codec_for_tests(flag, nullptr);
    vs_encoder_set_debug_for_tests(false);
    vs_set_encoder_stats_callback(nullptr);
    console_set_output_callback(nullptr);
    VstreamStepped::TearDown();
  }

  void record(int32_t command, void* argument) {
    switch (command) {
      case venc_cmd_options:
        options_seen.push_back(*static_cast<venc_options*>(argument));
        break;
      case venc_cmd_rate:
        rates_seen.push_back(*static_cast<rc_params*>(argument));
        break;
      case venc_cmd_input:
        inputs_seen.push_back(*static_cast<venc_input*>(argument)->picture);
        break;
      case venc_cmd_output: {
        Output next = default_output;
        if (!outputs.empty()) {
          next = outputs.front();
          outputs.pop_front();
        }
        auto* info = static_cast<venc_output_info*>(argument);
        info->bits = next.bits;
        info->keyframe = next.key ? 1 : 0;
        break;
      }
      case venc_cmd_recon:
        *static_cast<venc_recon_info*>(argument) = recon_answer;
        break;
      case venc_cmd_rtp:
      case venc_cmd_refresh:
      case venc_cmd_codec_value: {
        size_t bytes = command == venc_cmd_rtp       ? sizeof(venc_rtp_params)
                       : command == venc_cmd_refresh ? sizeof(venc_refresh)
                                                     : 4;
        const auto* start = static_cast<const uint8_t*>(argument);
        raw_seen[command].emplace_back(start, start + bytes);
        break;
      }
      default:
        break;
    }
  }

  vs_encoder* create(uint32_t flags, int32_t width = 352, int32_t height = 288, int32_t id = 1) {
    vs_encoder* encoder = vs_encoder_create(id, width, height, flags);
    if (encoder) encoders.push_back(encoder);
    return encoder;
  }

  // The frame options of the pictures coded so far (command 2 with a packet sink).
  std::vector<uint32_t> picture_options() const {
    std::vector<uint32_t> found;
    for (const venc_options& options : options_seen)
      if (options.packet_sink) found.push_back(options.option_value);
    return found;
  }

  struct Chain {
    vs_encoder* encoder;
    VsPictureSource* source;
    VsPacketConsumer* consumer;
    VsTestPicture picture;
  };
  // Source -> encoder -> consumer, the source handing a width x height picture whose frame
  // counter moves every run.
  Chain chain(uint32_t flags, int width = 352, int height = 288, int32_t id = 1) {
    // Built in place: the picture's planes must not move.
    return Chain{create(flags, width, height, id), make_source(id | 0x400),
                 make_consumer(id | 0x800), VsTestPicture(width, height)};
  }
  void connect(Chain& c) {
    c.source->picture = &c.picture.picture;
    EXPECT_EQ(vs_frame_connect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
    EXPECT_EQ(vs_packet_connect(vs_encoder_get_output(c.encoder), &c.consumer->packet_in), 1);
  }
  // Runs `ticks` ticks, the source offering a new picture before each.
  void run_pictures(Chain& c, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      ++c.source->out.frame_counter;
      run_ticks(1);
    }
  }
  size_t console_count(const std::string& part) const {
    size_t found = 0;
    for (const std::string& line : console_lines) found += line.find(part) != std::string::npos;
    return found;
  }
};

// --- 1. Creation ---

struct CreateCase {
  uint32_t flags;
  int32_t width, height;
  std::vector<uint32_t> words;
};

TEST_F(VsEncoder, each_codec_flag_gives_its_create_record) {
  const CreateCase cases[] = {
      {0x1, 352, 288, {36, 352, 288, 1, 0, 0, 132, 147456, 0}},
      {0x200, 176, 144, {36, 176, 144, 2, 1, 1, 132, 147456, 1}},
      {0x400, 352, 288, {36, 352, 288, 1, 0, 0, 132, 147456, 1}},
      {0x100, 350, 290, {20, 352, 304, 30, 0}},
      {0x301, 352, 288, {36, 352, 288, 1, 0, 0, 132, 147456, 0}},  // 1 wins
      {0x300, 352, 288, {36, 352, 288, 2, 1, 1, 132, 147456, 1}},  // 0x200 wins
      {0x900, 1280, 720, {20, 1280, 720, 30, 0}},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.flags);
    create_words.clear();
    ASSERT_NE(create(c.flags, c.width, c.height), nullptr);
    EXPECT_EQ(create_words, c.words);
  }
}

TEST_F(VsEncoder, creation_sets_the_start_rate_then_the_annexes) {
  vs_encoder* encoder = create(vs_encoder_h264);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(codec.controls(), (std::vector<int32_t>{venc_cmd_rate, venc_cmd_options}));
  ASSERT_EQ(rates_seen.size(), 1u);
  const rc_params& rate = rates_seen[0];
  EXPECT_EQ(std::vector<int32_t>({rate.enabled, rate.bits_per_frame, rate.max_picture_interval,
                                  rate.start_quantiser, rate.buffer_frames, rate.min_quantiser,
                                  rate.max_quantiser, rate.unused}),
            std::vector<int32_t>({1, 12800, 1, 12, 6, 1, 12, 0}));
  EXPECT_EQ(rate.interval_low, 128);
  EXPECT_EQ(rate.interval_high, 128);
  ASSERT_EQ(options_seen.size(), 1u);
  EXPECT_EQ(options_seen[0].annex_mask, 0u);
  EXPECT_EQ(options_seen[0].annex_value, 0u);
  EXPECT_EQ(options_seen[0].option_mask, 0xFFFFFFFFu);
  EXPECT_EQ(options_seen[0].option_value, 1u);
  EXPECT_EQ(options_seen[0].packet_sink, nullptr);
  EXPECT_EQ(vs_object_slot(vs_encoder_object(encoder)) >= 0, true);
  EXPECT_EQ(vs_encoder_request_flags_for_tests(encoder), vs_encoder_request_key);
  // The algorithm's memory is in the object's figure.
  EXPECT_GE(vs_encoder_object(encoder)->memory, static_cast<int32_t>(sizeof(fake_alg_instance)));
}

TEST_F(VsEncoder, a_flag_word_without_a_codec_is_fatal) {
  EXPECT_MEDIA_FATAL((void)vs_encoder_create(1, 352, 288, 0x800), "Bad video codec flags 800");
}

// A broken object: one event, and settings and messages reach no algorithm.
void expect_broken(vs_encoder* encoder, fake_alg& codec) {
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(vs_encoder_object(encoder)->broken, 1);
  size_t calls = codec.calls.size();
  vs_encoder_set_rate(encoder, 100000, 2, 20);
  vs_encoder_set_rate_ex(encoder, 100000, 2, 20, 64);
  vs_encoder_set_rate_full(encoder, 100000, 2, 20, 64, 512);
  vs_encoder_set_annexes(encoder, 7);
  uint32_t word = 500;
  vs_encoder_message(encoder, vs_encoder_msg_packet_size, &word, 4);
  vs_encoder_message(encoder, vs_encoder_msg_reset, nullptr, 0);
  vs_encoder_message(encoder, vs_encoder_msg_suspend, nullptr, 0);
  EXPECT_EQ(codec.calls.size(), calls);
  EXPECT_EQ(vs_encoder_pacing_for_tests(encoder)->base_rate, 384000);
  VstreamStepped::run_ticks(3);
  EXPECT_EQ(VstreamStepped::events, (std::vector<VsEvent>{{1, media_event_video_broken, 0}}));
}

TEST_F(VsEncoder, a_failed_algorithm_creation_gives_a_broken_object) {
  mmgr_fxns refusing = *get_default_mmgr();
  refusing.alloc = [](size_t) -> void* { return nullptr; };
  ALG_init(&refusing);
  vs_encoder* encoder = create(vs_encoder_h264);
  ALG_init(get_default_mmgr());
  expect_broken(encoder, codec);
}

TEST_F(VsEncoder, without_a_test_table_each_codec_gets_the_products_table) {
  const struct {
    uint32_t flag;
    const ALG_Fxns* table;
  } rows[] = {{vs_encoder_h263, &h263enc_tables[0]},
              {vs_encoder_h263_b, &h263enc_tables[1]},
              {vs_encoder_h263_c, &h263enc_tables[3]},
              {vs_encoder_h264, &h264enc_alg}};
  for (const auto& row : rows) {
    vs_encoder_set_codec_for_tests(row.flag, nullptr);
    vs_encoder* encoder = create(row.flag);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(vs_encoder_object(encoder)->broken, 0) << row.flag;
    EXPECT_EQ(get_real_alg_handle(encoder->alg)->fxns, row.table) << row.flag;
  }
  EXPECT_TRUE(codec.calls.empty());
}

// --- 2. Key pictures ---

TEST_F(VsEncoder, key_picture_requests_over_runs) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  // The first picture asks for a key picture; it is coded as one.
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  ASSERT_EQ(picture_options().size(), 1u);
  EXPECT_EQ(picture_options()[0] & 1, 1u);
  EXPECT_EQ(vs_encoder_request_flags_for_tests(c.encoder) & 1, 0u);

  struct Step {
    const char* what;
    int runs_before;  // runs after the key picture before the request
    bool far_end;
    bool honoured;
  };
  const Step steps[] = {
      {"application, 1 run after", 1, false, false}, {"application, 2 runs after", 2, false, false},
      {"application, 3 runs after", 3, false, true}, {"far end, at once", 0, true, true},
      {"far end, 1 run after", 1, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    outputs.clear();
    outputs.push_back({8000, true});  // a key picture to count from
    vs_encoder_insert_keyframe(c.encoder);
    vs_encoder_message(c.encoder, vs_encoder_msg_keyframe, nullptr, 0);
    c.consumer->back_channel(0);
    run_pictures(c, 1);
    ASSERT_EQ(vs_encoder_request_flags_for_tests(c.encoder) & 1, 0u);
    run_pictures(c, step.runs_before);
    uint32_t requests_before = vs_encoder_pacing_for_tests(c.encoder)->key_requests;
    if (step.far_end)
      c.consumer->back_channel(5);
    else
      vs_encoder_insert_keyframe(c.encoder);
    EXPECT_EQ(vs_encoder_pacing_for_tests(c.encoder)->key_requests, requests_before + 1);
    run_pictures(c, 1);
    EXPECT_EQ(picture_options().back() & 1, step.honoured ? 1u : 0u);
  }
}

TEST_F(VsEncoder, runs_without_a_key_picture_force_one) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  c.source->picture = nullptr;  // runs without pictures still count
  run_ticks(27000);
  EXPECT_EQ(vs_encoder_request_flags_for_tests(c.encoder) & 1, 0u);
  c.source->picture = &c.picture.picture;
  run_pictures(c, 1);  // the 27001st run since the key picture
  EXPECT_EQ(picture_options(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(VsEncoder, encode_and_packetisation_errors_ask_for_a_key_picture) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  vs_set_trace_level(0);
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  codec.script(venc_cmd_encode, {3});
  run_pictures(c, 1);
  EXPECT_EQ(vs_encoder_report_for_tests(c.encoder)->errors, 1);
  run_pictures(c, 1);
  EXPECT_EQ(picture_options().back() & 1, 1u);
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  codec.script(venc_cmd_packetise, {7});
  run_pictures(c, 1);
  EXPECT_EQ(line_count("encoder packetization error 7"), 1u);
  EXPECT_EQ(vs_encoder_report_for_tests(c.encoder)->errors, 2);
  run_pictures(c, 1);
  EXPECT_EQ(picture_options().back() & 1, 1u);
}

TEST_F(VsEncoder, the_refresh_timer_asks_for_key_or_refresh_pictures) {
  for (uint32_t key_flag : {1u, 0u}) {
    SCOPED_TRACE(key_flag);
    run_ticks(1);                         // engine time between ticks is the last tick's
    const uint32_t start = vs_time_ms();  // the timer starts at creation
    Chain c = chain(0x900, 352, 288, static_cast<int32_t>(2 + key_flag));
    connect(c);
    uint32_t words[4] = {120, key_flag, 0x10000, 0};
    vs_encoder_message(c.encoder, vs_encoder_msg_refresh_timer, words, 16);
    outputs.push_back({8000, true});
    run_pictures(c, 1);
    // The engine time at which each picture was coded.
    std::vector<uint32_t> times;
    codec.on_record = [&](fake_alg_instance*, int32_t command, void* argument) {
      if (command == venc_cmd_options && static_cast<venc_options*>(argument)->packet_sink)
        times.push_back(vs_time_ms() - start);
      record(command, argument);
    };
    options_seen.clear();
    run_pictures(c, 125);
    const uint32_t wanted = key_flag ? vs_encoder_request_key : vs_encoder_request_refresh;
    const std::vector<uint32_t> options = picture_options();
    ASSERT_EQ(options.size(), times.size());
    size_t first_late = 0;
    while (first_late < times.size() && times[first_late] <= 3960) ++first_late;
    ASSERT_LT(first_late, times.size());
    // A key request stays until a key picture is coded (the fake codes none here); a refresh
    // request goes with the picture it was asked for.
    for (size_t i = 0; i < options.size(); ++i) {
      bool asked = key_flag ? i >= first_late : i == first_late;
      EXPECT_EQ(options[i] & wanted, asked ? wanted : 0u) << i << " at " << times[i];
    }
    codec.on_record = [this](fake_alg_instance*, int32_t command, void* argument) {
      record(command, argument);
    };
    EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  }
}

// --- 3. Pictures ---

TEST_F(VsEncoder, interlaced_pictures_are_coded_as_two_fields) {
  struct FieldCase {
    int width, height;
    std::vector<Output> outputs;
    std::vector<uint32_t> options;
  };
  const FieldCase cases[] = {
      {352, 576, {{8000, false}, {8000, false}}, {0x280, 0xB00}},
      {352, 480, {{0, false}, {8000, false}}, {0x280, 0x302}},
      {640, 480, {{8000, false}}, {0}},
  };
  int32_t id = 1;
  for (const FieldCase& f : cases) {
    SCOPED_TRACE(f.height);
    Chain c = chain(vs_encoder_h264, f.width, f.height, id++);
    connect(c);
    outputs.push_back({8000, true});
    run_pictures(c, 1);  // the key picture first
    outputs.assign(f.outputs.begin(), f.outputs.end());
    options_seen.clear();
    inputs_seen.clear();
    run_pictures(c, 1);
    EXPECT_EQ(picture_options(), f.options);
    ASSERT_EQ(inputs_seen.size(), f.options.size());
    const surface& whole = c.picture.picture;
    if (f.options.size() == 2) {
      for (int field = 0; field < 2; ++field) {
        EXPECT_EQ(inputs_seen[field].height, whole.height / 2);
        EXPECT_EQ(inputs_seen[field].stride, whole.stride * 2);
        EXPECT_EQ(inputs_seen[field].chroma_stride, whole.chroma_stride * 2);
        EXPECT_EQ(inputs_seen[field].y, whole.y + field * whole.stride);
        EXPECT_EQ(inputs_seen[field].u, whole.u + field * whole.chroma_stride);
        EXPECT_EQ(inputs_seen[field].v, whole.v + field * whole.chroma_stride);
      }
    } else {
      EXPECT_EQ(inputs_seen[0].height, whole.height);
      EXPECT_EQ(inputs_seen[0].y, whole.y);
    }
    EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  }
}

TEST_F(VsEncoder, a_repeated_source_frame_sets_option_8) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  run_ticks(1);  // the same frame counter
  run_pictures(c, 1);
  EXPECT_EQ(picture_options(), (std::vector<uint32_t>{1, 8, 0}));
  // The encoder asks its source for its size in the request class.
  ASSERT_FALSE(c.source->requests.empty());
  EXPECT_EQ(c.source->requests.back().classes[1].current, vs_frame_size(352, 288));
}

TEST_F(VsEncoder, suspend_and_resume) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  vs_encoder_message(c.encoder, vs_encoder_msg_suspend, nullptr, 0);
  outputs.assign(3, {0, false});
  run_pictures(c, 3);
  vs_encoder_message(c.encoder, vs_encoder_msg_resume, nullptr, 0);
  outputs.push_back({0, false});  // the run after resume: still suspended
  outputs.push_back({0, false});  // no packets: the marker stays
  outputs.push_back({8000, false});
  run_pictures(c, 4);
  EXPECT_EQ(picture_options(), (std::vector<uint32_t>{1, 0x2002, 0x2002, 0x2002, 0x2002, 4, 4, 0}));
}

TEST_F(VsEncoder, an_invalid_picture_is_not_coded) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  c.picture.picture.y = nullptr;
  testing::internal::CaptureStdout();
  run_pictures(c, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Encoder surface validation failed"), std::string::npos);
  for (int32_t command : codec.controls()) EXPECT_NE(command, venc_cmd_input);
}

// --- 4. Dispatch ---

TEST_F(VsEncoder, prefix_words_go_before_each_packet) {
  Chain c = chain(0x900);
  connect(c);
  const std::vector<uint8_t> packets[] = {rtp_packet(1, 3003, false), rtp_packet(2, 3003, false),
                                          rtp_packet(3, 3003, true, 1400)};
  for (const auto& packet : packets) codec.queue_packet(packet);
  outputs.push_back({8000, true});
  run_pictures(c, 1);
  ASSERT_EQ(c.consumer->deliveries.size(), 3u);
  const uint32_t prefixes[] = {0x10007, 0x10003, 0x1000B};
  for (int i = 0; i < 3; ++i) {
    const auto& d = c.consumer->deliveries[i];
    ASSERT_EQ(d.bytes.size(), packets[i].size() + 4);
    EXPECT_EQ(be32(d.bytes.data()), prefixes[i]);
    EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), d.bytes.begin() + 4));
    EXPECT_EQ(d.figure, 124u);
  }
  // The codec was told where to write and how much room it has.
  const venc_options& last = options_seen.back();
  ASSERT_NE(last.packet_sink, nullptr);
  EXPECT_EQ(last.direct_sending, 0);
  EXPECT_EQ(last.packet_sink->max_packet_bytes, 1400);
  EXPECT_EQ(last.packet_sink->packet_buffer_bytes, 1916);
  const vs_encoder_report* report = vs_encoder_report_for_tests(c.encoder);
  EXPECT_EQ(report->packets_delivered, 3);
  EXPECT_EQ(report->bytes_delivered, 40u + 40 + 1400 + 12);
}

TEST_F(VsEncoder, packets_without_prefix_arrive_unchanged_on_both_outputs) {
  struct PathCase {
    const char* what;
    bool direct;
  };
  for (PathCase path : {PathCase{"command 12", false}, PathCase{"direct sink", true}}) {
    SCOPED_TRACE(path.what);
    codec.honour_direct_sending = path.direct;
    Chain c = chain(vs_encoder_h264, 352, 288, path.direct ? 2 : 1);
    connect(c);
    VsPacketConsumer* second = make_consumer(0x77);
    ASSERT_EQ(vs_packet_connect(vs_encoder_get_packet_output(c.encoder, 1), &second->packet_in), 1);
    const std::vector<uint8_t> packets[] = {rtp_packet(7, 90, false), rtp_packet(8, 90, true, 900)};
    for (const auto& packet : packets) codec.queue_packet(packet);
    // How many packets had arrived when the encoder asked for its output (after command 8,
    // before command 12).
    size_t delivered_by_output = 99;
    codec.on_record = [&](fake_alg_instance*, int32_t command, void* argument) {
      if (command == venc_cmd_output) delivered_by_output = c.consumer->deliveries.size();
      record(command, argument);
    };
    run_pictures(c, 1);
    EXPECT_EQ(delivered_by_output, path.direct ? 2u : 0u);
    EXPECT_EQ(options_seen.back().direct_sending, 1);
    for (VsPacketConsumer* consumer : {c.consumer, second}) {
      ASSERT_EQ(consumer->deliveries.size(), 2u);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(consumer->deliveries[i].bytes, packets[i]);
        EXPECT_EQ(consumer->deliveries[i].figure, 128u);
      }
    }
    codec.on_record = [this](fake_alg_instance*, int32_t command, void* argument) {
      record(command, argument);
    };
    EXPECT_EQ(vs_packet_disconnect(vs_encoder_get_packet_output(c.encoder, 1), &second->packet_in),
              1);
    EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  }
}

TEST_F(VsEncoder, split_mode_zeroes_the_rtp_timestamp_only) {
  for (uint32_t flags : {0x100u, 0x900u}) {
    SCOPED_TRACE(flags);
    Chain c = chain(flags, 352, 288, static_cast<int32_t>(flags));
    connect(c);
    c.picture.picture.band = 0x0408;
    const std::vector<uint8_t> packet = rtp_packet(0x1234, 0xA1B2C3D4, true, 64);
    codec.queue_packet(packet);
    run_pictures(c, 1);
    ASSERT_EQ(c.consumer->deliveries.size(), 1u);
    std::vector<uint8_t> expected = packet;
    std::memset(expected.data() + 4, 0, 4);
    const auto& bytes = c.consumer->deliveries[0].bytes;
    size_t offset = flags & vs_encoder_prefix ? 4 : 0;
    ASSERT_EQ(bytes.size(), expected.size() + offset);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + offset));
    if (offset) {
      EXPECT_EQ(be32(bytes.data()), 0x1000Cu);  // first packet, marker
    }
    EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  }
}

TEST_F(VsEncoder, a_non_real_time_encoder_puts_the_clock_word_in_front) {
  for (uint32_t flags : {0x100u, 0x900u}) {
    SCOPED_TRACE(flags);
    const auto id = static_cast<int32_t>(0x80000000u | flags);
    Chain c = chain(flags, 352, 288, id);
    connect(c);
    const std::vector<uint8_t> packet = rtp_packet(5, 77, true, 1400);
    codec.queue_packet(packet);
    run_ticks(3);  // the real-time pass never runs it
    EXPECT_TRUE(c.consumer->deliveries.empty());
    vs_nrt_run_until(0, 3 * 3003, 1);
    ++c.source->out.frame_counter;
    for (int steps = 0; steps < 100 && c.consumer->deliveries.empty() && vs_run_nrt(); ++steps) {
    }
    ASSERT_EQ(c.consumer->deliveries.size(), 1u);
    const auto& d = c.consumer->deliveries[0];
    size_t offset = flags & vs_encoder_prefix ? 8 : 4;
    ASSERT_EQ(d.bytes.size(), packet.size() + offset);
    EXPECT_EQ(be32(d.bytes.data()), 0u);  // the non-real-time clock restarted at 0
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), d.bytes.begin() + offset));
    EXPECT_EQ(d.figure, flags & vs_encoder_prefix ? 120u : 124u);
    while (vs_run_nrt()) {
    }
    EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  }
}

TEST_F(VsEncoder, a_packet_that_is_not_plain_rtp_is_fatal_under_the_checked_flags) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  std::vector<uint8_t> packet = rtp_packet(1, 2, true);
  packet[0] = 0x90;
  codec.queue_packet(packet);
  // The engine's formatter pads "%2.2x" with blanks.
  EXPECT_MEDIA_FATAL(run_pictures(c, 1), "Generated bad packet 90 e0  0  1");
}

// --- 5. Pacing ---

TEST_F(VsEncoder, pacing_delay_follows_the_bucket) {
  struct PaceCase {
    int64_t bucket;
    uint32_t delay;
  };
  const PaceCase cases[] = {{50000, 115}, {5600, 0}, {0, 0}, {5601, 0}, {1000000, 2048}};
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.bucket);
    vs_encoder_pacing pacing{};
    pacing.rate = 384000;
    pacing.bucket = c.bucket;
    pacing.bucket_cap = 2539520;
    pacing.last_send_ms = 0;
    EXPECT_EQ(vs_encoder_pace(&pacing, 1000, 100), 1000 + c.delay);
    EXPECT_EQ(pacing.bucket, std::min<int64_t>(c.bucket + 800, 2539520));
  }
  // Send times never go backwards.
  vs_encoder_pacing pacing{};
  pacing.rate = 384000;
  pacing.bucket = 50000;
  pacing.bucket_cap = 50000;
  EXPECT_EQ(vs_encoder_pace(&pacing, 1000, 100), 1115u);
  pacing.bucket = 0;
  EXPECT_EQ(vs_encoder_pace(&pacing, 1010, 100), 1115u);
  EXPECT_EQ(vs_encoder_pace(&pacing, 1200, 100), 1200u);
}

TEST_F(VsEncoder, pacing_of_the_largest_pictures_does_not_overflow) {
  // A full 1984 x 1280 bucket at a high rate: 32-bit arithmetic would wrap here.
  vs_encoder_pacing pacing{};
  pacing.rate = 20000000;
  pacing.base_rate = 20000000;
  pacing.bucket = 1984 * 1280;
  pacing.bucket_cap = 1984 * 1280;
  EXPECT_EQ(vs_encoder_pace(&pacing, 0, 10), (2539520LL * 1000 - 5600000) / 20000000);
  vs_encoder_rate_update(&pacing);
  EXPECT_EQ(pacing.bucket, 2539520 - 20000000LL * 36 / 1024);
}

TEST_F(VsEncoder, the_pacing_rate_adapts_per_window) {
  vs_encoder_pacing pacing{};
  pacing.rate = pacing.base_rate = 400000;
  // A window with a key-picture request lowers the rate, not below the base.
  pacing.rate = 800000;
  pacing.key_requests = 1;
  for (uint32_t i = 0; i < vs_encoder_pacing_window_runs; ++i) vs_encoder_rate_update(&pacing);
  EXPECT_EQ(pacing.rate, 600000);
  EXPECT_EQ(pacing.history, 1u);
  EXPECT_EQ(pacing.frames, 0u);
  // Two quiet windows that used the rate raise it by 1/128.
  for (int window = 0; window < 2; ++window) {
    pacing.bits_sent = 300000;
    for (uint32_t i = 0; i < vs_encoder_pacing_window_runs; ++i) vs_encoder_rate_update(&pacing);
  }
  EXPECT_EQ(pacing.rate, 600000 * 129 / 128);
  EXPECT_EQ(pacing.bits_sent, 0);
}

// The object's timing words over a random trace of packet sizes, key-picture requests, rate
// settings and engine time, against a python model of the pacing written on its own
// (tools/test_peers/encoder_pacing_oracle.py). The largest pictures and rates up to 20 Mbit/s
// take the bucket and the rate arithmetic past 32 bits.
TEST_F(VsEncoder, pacing_agrees_with_the_python_model_over_a_random_trace) {
  constexpr int kRuns = 10000;
  struct TraceCase {
    int width, height, max_packets;
    int32_t max_rate;
  };
  for (TraceCase t : {TraceCase{352, 288, 5, 2000000}, TraceCase{1984, 1280, 12, 20000000}}) {
    SCOPED_TRACE(t.width);
    const uint32_t seed = 0x5EED0000u + static_cast<uint32_t>(t.width);
    std::mt19937 random(seed);
    std::ostringstream trace;
    trace << "I " << vs_tick_count() * 33 << "\n";
    Chain c = chain(vs_encoder_h264, t.width, t.height, t.width);
    trace << "R 384000\n";  // the rate every encoder starts with
    connect(c);
    uint32_t packetise_ms = 0;
    codec.on_record = [&](fake_alg_instance*, int32_t command, void* argument) {
      // Engine time moves inside the run too, so that send times can meet later ticks.
      if (command == venc_cmd_encode) platform_clock_advance_ms(random() % 40);
      if (command == venc_cmd_packetise) packetise_ms = vs_time_ms();
      record(command, argument);
    };
    std::vector<int32_t> lengths;
    std::vector<uint32_t> seen;
    int delayed = 0;
    int64_t largest_bucket = 0;
    for (int run = 0; run < kRuns; ++run) {
      if (random() % 500 == 0) {
        auto rate = static_cast<int32_t>(32000 + random() % static_cast<uint32_t>(t.max_rate));
        vs_encoder_set_rate(c.encoder, rate, 1, 12);
        trace << "R " << rate << "\n";
      }
      if (random() % 40 == 0) {
        if (random() % 2)
          vs_encoder_insert_keyframe(c.encoder);
        else
          c.consumer->back_channel(0);
        trace << "K\n";
      }
      lengths.clear();
      const uint32_t packets = random() % static_cast<uint32_t>(t.max_packets + 1);
      for (uint32_t i = 0; i < packets; ++i) {
        lengths.push_back(static_cast<int32_t>(12 + random() % 1389));
        codec.queue_packet(rtp_packet(static_cast<uint16_t>(run), 0, i + 1 == packets,
                                      static_cast<size_t>(lengths.back())));
      }
      run_pictures(c, 1);
      trace << "U\nC " << t.width << " " << t.height << "\n";
      for (int32_t length : lengths)
        trace << "P " << packetise_ms << " " << length << " " << length << "\n";
      for (const auto& delivery : c.consumer->deliveries) {
        seen.push_back(delivery.timing);
        delayed += (delivery.timing & 0xFFFF) != (packetise_ms & 0xFFFF);
      }
      c.consumer->deliveries.clear();
      largest_bucket = std::max(largest_bucket, vs_encoder_pacing_for_tests(c.encoder)->bucket);
    }
    codec.on_record = [this](fake_alg_instance*, int32_t command, void* argument) {
      record(command, argument);
    };

    scratch_directory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string trace_path = scratch.path() + "/trace.txt";
    std::ofstream(trace_path) << trace.str();
    std::string output;
    ASSERT_EQ(
        oracle_tool_run(
            {"python3", std::string(TB_SOURCE_DIR) + "/tools/test_peers/encoder_pacing_oracle.py",
             trace_path},
            &output),
        0);
    std::istringstream answers(output);
    std::vector<uint32_t> expected;
    for (uint32_t word = 0; answers >> word;) expected.push_back(word);
    ASSERT_GT(seen.size(), static_cast<size_t>(kRuns));
    EXPECT_EQ(seen, expected) << "seed " << seed;
    // The trace held packets that waited as well as packets that went at once.
    EXPECT_GT(delayed, kRuns / 10);
    EXPECT_LT(delayed, static_cast<int>(seen.size()) * 9 / 10);
    // Above this, bucket x 1000 no longer fits 32 bits.
    if (t.width == 1984) {
      EXPECT_GT(largest_bucket, INT32_MAX / 1000);
    }
    EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  }
}

// --- 6. Messages ---

TEST_F(VsEncoder, packet_size_messages_are_clamped) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  struct SizeCase {
    uint32_t words[2];
    int32_t length;
    int32_t expected;
  };
  const SizeCase cases[] = {
      {{100, 0}, 4, 300}, {{5000, 0}, 4, 1780}, {{1000, 0}, 8, 1780}, {{1000, 0}, 4, 1000}};
  for (const SizeCase& s : cases) {
    vs_encoder_message(c.encoder, vs_encoder_msg_packet_size, s.words, s.length);
    run_pictures(c, 1);
    EXPECT_EQ(options_seen.back().packet_sink->max_packet_bytes, s.expected);
  }
}

TEST_F(VsEncoder, codec_messages_reach_the_algorithm) {
  vs_encoder* encoder = create(vs_encoder_h264);
  uint32_t rtp[8] = {1, 2, 0, 4, 1, 96, 1, 0xABCD};
  vs_encoder_message(encoder, vs_encoder_msg_rtp_params, rtp, 32);
  vs_encoder_message(encoder, vs_encoder_msg_rtp_params, rtp, 28);  // ignored
  ASSERT_EQ(raw_seen[venc_cmd_rtp].size(), 1u);
  EXPECT_EQ(std::memcmp(raw_seen[venc_cmd_rtp][0].data(), rtp, 32), 0);

  uint32_t refresh = 9;
  vs_encoder_message(encoder, vs_encoder_msg_refresh, &refresh, 4);
  uint32_t timer[4] = {60, 0, 0x20000, 0};
  vs_encoder_message(encoder, vs_encoder_msg_refresh_timer, timer, 16);
  ASSERT_EQ(raw_seen[venc_cmd_refresh].size(), 2u);
  venc_refresh first;
  venc_refresh second;
  std::memcpy(&first, raw_seen[venc_cmd_refresh][0].data(), sizeof(first));
  std::memcpy(&second, raw_seen[venc_cmd_refresh][1].data(), sizeof(second));
  EXPECT_EQ(std::vector<int32_t>({first.weight, first.unused[0], first.unused[1]}),
            std::vector<int32_t>({9, 10, 0}));
  EXPECT_EQ(std::vector<int32_t>({second.weight, second.unused[0], second.unused[1]}),
            std::vector<int32_t>({4, 0, 0}));

  uint32_t value = 11;
  vs_encoder_message(encoder, vs_encoder_msg_codec_value, &value, 4);
  ASSERT_EQ(raw_seen[venc_cmd_codec_value].size(), 1u);
  EXPECT_EQ(raw_seen[venc_cmd_codec_value][0], (std::vector<uint8_t>{11, 0, 0, 0}));

  size_t calls = codec.calls.size();
  vs_encoder_message(encoder, 13, &value, 4);
  vs_encoder_message(encoder, 16, &value, 4);
  EXPECT_EQ(codec.calls.size(), calls);
  vs_encoder_message(encoder, vs_encoder_msg_reset, nullptr, 0);
  EXPECT_EQ(codec.controls().back(), venc_cmd_reset);
}

TEST_F(VsEncoder, tunables_message_replaces_nonzero_values) {
  vs_encoder* encoder = create(vs_encoder_h264);
  uint32_t words[5] = {0, 11, 0, 0, 0};
  vs_encoder_message(encoder, vs_encoder_msg_tunables, words, 20);
  EXPECT_EQ(std::vector<int32_t>({rc_tuning.intra_budget_base, rc_tuning.size_cap_factor,
                                  rc_tuning.buffer_depth_frames, rc_tuning.credit_cap_frames,
                                  rc_tuning.forced_update_factor}),
            std::vector<int32_t>({4, 11, 3, 6, 33}));
  uint32_t back[5] = {0, 10, 0, 0, 0};
  vs_encoder_message(encoder, vs_encoder_msg_tunables, back, 16);  // ignored
  EXPECT_EQ(rc_tuning.size_cap_factor.load(), 11);
  vs_encoder_message(encoder, vs_encoder_msg_tunables, back, 20);
  EXPECT_EQ(rc_tuning.size_cap_factor.load(), 10);
}

TEST_F(VsEncoder, a_message_to_a_freed_object_is_fatal) {
  vs_encoder* encoder = create(vs_encoder_h264);
  vs_encoder_object(encoder)->valid = 0;
  EXPECT_MEDIA_FATAL(vs_encoder_message(encoder, vs_encoder_msg_keyframe, nullptr, 0),
                     "Encoder misc message object invalid");
  vs_encoder_object(encoder)->valid = vs_object_valid;
}

TEST_F(VsEncoder, log_lines_need_the_debug_switch) {
  vs_encoder* encoder = create(vs_encoder_h264, 352, 288, 0x42);
  vs_encoder_message(encoder, vs_encoder_msg_suspend, nullptr, 0);
  EXPECT_EQ(console_count("SUSPEND"), 0u);
  vs_encoder_set_debug_for_tests(true);
  vs_encoder_message(encoder, vs_encoder_msg_suspend, nullptr, 0);
  vs_encoder_message(encoder, vs_encoder_msg_resume, nullptr, 0);
  EXPECT_EQ(console_count("Encoder 42 SUSPEND"), 1u);
  EXPECT_EQ(console_count("Encoder 42 RESUME"), 1u);
}

TEST_F(VsEncoder, the_dbgenc_command_toggles_the_debug_switch) {
  console_init();
  vs_encoder* encoder = create(vs_encoder_h264);
  ASSERT_NE(encoder, nullptr);
  EXPECT_FALSE(vs_encoder_debug_enabled());
  EXPECT_EQ(console_execute("dbgenc"), 1);
  EXPECT_TRUE(vs_encoder_debug_enabled());
  EXPECT_EQ(console_execute("dbgenc"), 1);
  EXPECT_FALSE(vs_encoder_debug_enabled());
  console_shutdown();
}

// --- 7. Reports ---

TEST_F(VsEncoder, reports_every_150_connected_runs_and_a_final_one) {
  Chain c = chain(vs_encoder_h264, 352, 288, 9);
  run_ticks(10);  // unconnected runs do not count
  connect(c);
  default_output = {8000, false};
  for (int i = 0; i < 149; ++i) {
    codec.queue_packet(rtp_packet(static_cast<uint16_t>(i), 0, true, 100));
    run_pictures(c, 1);
  }
  EXPECT_TRUE(reports.empty());
  codec.script(venc_cmd_encode, {1});
  run_pictures(c, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 9);
  const vs_encoder_report& r = reports[0].second;
  EXPECT_EQ(r.runs, 150);
  EXPECT_EQ(r.packets_delivered, 149);
  EXPECT_EQ(r.bytes_delivered, 14900u);
  EXPECT_EQ(r.pictures_coded, 149);
  EXPECT_EQ(r.errors, 0);
  // The line the client prints for it (VS_ENCODER): runs, the client's time, bytes(packets).
  char line[96];
  vs_encoder_trace_line(line, sizeof line, 9, 123456, &r);
  EXPECT_STREQ(line, "vs encoder rprt 0x00000009: 150 123456 14900(149)\n");
  // The 150th run's own picture belongs to the next period.
  EXPECT_EQ(vs_encoder_report_for_tests(c.encoder)->errors, 1);
  EXPECT_EQ(vs_encoder_report_for_tests(c.encoder)->runs, 0);
  vs_encoder_message(c.encoder, vs_encoder_msg_final_report, nullptr, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].second.runs, 0xFFFF);
  EXPECT_EQ(reports[1].second.errors, 1);
  run_pictures(c, 1);
  EXPECT_EQ(picture_options().back() & 0x2002, 0x2002u);
}

// --- 8. Destroy and reconstruction ---

TEST_F(VsEncoder, destroy_is_refused_while_connected_without_resetting_the_codec) {
  Chain c = chain(vs_encoder_h264);
  connect(c);
  EXPECT_EQ(vs_encoder_destroy(c.encoder), 0);
  run_pictures(c, 1);
  EXPECT_EQ(picture_options().size(), 1u);
  for (int32_t command : codec.controls()) EXPECT_NE(command, venc_cmd_before_delete);

  int in_use = 0, high_water = 0, maximum = 0;
  alg_usage_stats(&in_use, &high_water, &maximum);
  const int before = in_use;
  EXPECT_EQ(vs_frame_disconnect(&c.source->out, vs_encoder_get_input(c.encoder)), 1);
  EXPECT_EQ(vs_encoder_destroy(c.encoder), 0);  // packet output 1 still connected
  EXPECT_EQ(vs_packet_disconnect(vs_encoder_get_output(c.encoder), &c.consumer->packet_in), 1);
  EXPECT_EQ(vs_encoder_destroy(c.encoder), 1);
  std::erase(encoders, c.encoder);
  EXPECT_EQ(codec.controls().back(), venc_cmd_before_delete);
  alg_usage_stats(&in_use, &high_water, &maximum);
  EXPECT_EQ(in_use, before - 1);
}

TEST_F(VsEncoder, the_reconstruction_follows_pictures_with_packets) {
  Chain c = chain(vs_encoder_h264, 176, 144);
  connect(c);
  VsPacketConsumer* viewer = make_consumer(0x99);
  ASSERT_EQ(vs_frame_connect(vs_encoder_get_recon_output(c.encoder), &viewer->frame_in), 1);
  VsTestPicture planes(176, 144);
  recon_answer = {0, planes.picture.y, planes.picture.u, planes.picture.v, 208, 77, 176, 144};

  outputs.push_back({0, false});  // no packets: no command 7
  run_pictures(c, 1);
  EXPECT_TRUE(viewer->pictures.empty());
  codec.script(venc_cmd_recon, {1});  // command 7 answered without a picture
  run_pictures(c, 1);
  EXPECT_TRUE(viewer->pictures.empty());
  run_pictures(c, 1);
  ASSERT_EQ(viewer->pictures.size(), 1u);
  const surface& seen = viewer->pictures[0];
  EXPECT_EQ(seen.width, 176);
  EXPECT_EQ(seen.height, 144);
  EXPECT_EQ(seen.stride, 208);
  EXPECT_EQ(seen.chroma_stride, 104);
  EXPECT_EQ(seen.y, planes.picture.y);
  EXPECT_EQ(seen.u, planes.picture.u);
  EXPECT_EQ(seen.v, planes.picture.v);
  EXPECT_EQ(vs_encoder_get_recon_output(c.encoder)->frame_counter, 3u);
  EXPECT_EQ(vs_encoder_destroy(c.encoder), 0);  // the reconstruction has a consumer
  EXPECT_EQ(vs_frame_disconnect(vs_encoder_get_recon_output(c.encoder), &viewer->frame_in), 1);
}

TEST_F(VsEncoder, split_halves) {
  uint32_t first[3] = {9, 9, 9}, second[3] = {9, 9, 9}, starts[2] = {}, sizes[2] = {};
  EXPECT_EQ(vs_encoder_split_halves(0, 5, 100, 1, first, starts, second, sizes), 0);
  EXPECT_EQ(first[0], 9u);
  EXPECT_EQ(vs_encoder_split_halves(0, 5, 101, 3, first, starts, second, sizes), 2);
  EXPECT_EQ(std::vector<uint32_t>(first, first + 3), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(std::vector<uint32_t>(second, second + 3), (std::vector<uint32_t>{5, 0, 0}));
  EXPECT_EQ(std::vector<uint32_t>(starts, starts + 2), (std::vector<uint32_t>{0, 50}));
  EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 2), (std::vector<uint32_t>{50, 50}));
}

}  // namespace
