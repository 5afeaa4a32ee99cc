// The video engine's edge objects, stepped on the manual clock: the sink over the real video
// encoder and the fake algorithm, the receiver delivering from a media thread with a trace
// ring, the display on the headless display module, and the camera on the headless capture
// layer fed from a Y4M file that ffmpeg makes and judges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "devices/camera_capture.h"
#include "media/base/console.h"
#include "media/base/dbg.h"
#include "media/base/media_event.h"
#include "media/base/os.h"
#include "media/base/venc_commands.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_display.h"
#include "media/engine/vs_encoder.h"
#include "media/engine/vs_sink.h"
#include "platform/camera.h"
#include "platform/clock.h"
#include "platform/semaphore.h"
#include "platform/settings.h"
#include "platform/window.h"
#include "platform/md5.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_alg.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/shown_pictures.h"
#include "tests/support/vstream_fixture.h"

namespace {

// --- Helpers ---

std::vector<uint8_t> rtp_packet(uint16_t sequence, size_t length) {
  // The first 12 bytes stand for the RTP header: byte 0 sets version 2, and the sequence number
  // goes high byte first into bytes 2 and 3. Bytes 4 to 11 stay zero from the vector's
  // construction. The body starts at sequence + 12 and counts up modulo 256, so two packets with
  // neighbouring numbers differ in every body byte. The header writes are unchecked, so length
  // must be at least 4.
  std::vector<uint8_t> packet(length);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  for (size_t i = 12; i < length; ++i) packet[i] = static_cast<uint8_t>(i + sequence);
  return packet;
}

std::string md5_hex(const std::vector<uint8_t>& bytes) {
  Md5Context context;
  md5_init(&context);
  md5_update(&context, bytes.data(), bytes.size());
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &context);
  // Lower-case hex, two digits a byte, is the form ffmpeg prints, so the texts can be compared
  // directly. The pair buffer needs its third byte for the terminator.
  std::string text;
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    text += pair;
  }
  return text;
}

// Y, U, V of a picture, packed.
std::vector<uint8_t> packed(const surface& picture) {
  // Copies row by row so that padding between the width and the stride stays out of the hash. The
  // order and the halved chroma match a raw yuv420p frame: 64x48 gives 3072 + 768 + 768 = 4608
  // bytes.
  std::vector<uint8_t> bytes;
  const auto add = [&](const uint8_t* plane, int stride, int width, int height) {
    for (int row = 0; row < height; ++row)
      bytes.insert(bytes.end(), plane + row * stride, plane + row * stride + width);
  };
  add(picture.y, picture.stride, picture.width, picture.height);
  add(picture.u, picture.chroma_stride, picture.width / 2, picture.height / 2);
  add(picture.v, picture.chroma_stride, picture.width / 2, picture.height / 2);
  return bytes;
}

// The hash column of `ffmpeg -i <file> -f framemd5 -`, in order.
std::vector<std::string> ffmpeg_frame_md5s(const std::string& file) {
  std::string output;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void. If ffmpeg fails, the caller goes on with whatever lines were printed and its own
  // comparison fails too.
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", file, "-f", "framemd5", "-"}, &output),
            0);
  std::vector<std::string> hashes;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Data lines are comma-separated columns with the hash last. The +2 steps over the final comma
    // and the space that follows it.
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// One media thread for the whole program (a process has at most 8), with a trace ring; the
// test thread hands it jobs and waits for each.
class MediaThread {
 public:
  static MediaThread& get() {
    // Created on first use and deliberately not deleted: the thread's loop has no exit, so the
    // object it works on must live until the process ends.
    static MediaThread* thread = new MediaThread();
    return *thread;
  }
  void run(std::function<void()> job) {
    // There is a single job slot, so only one caller may use this at a time. Blocking until done_
    // is posted is what lets jobs capture the caller's locals by reference.
    job_ = std::move(job);
    start_.post();
    done_.wait();
  }
  dbg_buffer* ring() const { return ring_; }
  // The labels of the records written since `from` (a write index), as 4- or 12-character
  // texts, with words 1 and 2 of each.
  struct Record {
    // The two labels are two readings of the same record: label4 is word 3 alone, label12 is words
    // 1 to 3 taken as one text. A record whose words 1 and 2 hold numbers has a meaningful label4
    // only, and one that is all text has a meaningful label12.
    uint32_t first, second;
    std::string label4, label12;
  };
  std::vector<Record> records_since(uint32_t from) const {
    std::vector<Record> found;
    // Comparing with != keeps the walk right when the 32-bit write index wraps. No lock is taken,
    // so call this after run() has returned, when the thread is idle again.
    for (uint32_t i = from; i != ring_->write_index; ++i) {
      // The mask turns a running index into a slot and needs a power-of-two ring: with 64 entries,
      // index 70 is slot 6. Records more than 64 back have been overwritten, so `from` must be
      // recent.
      const dbg_record& r = ring_->records[i & static_cast<uint32_t>(ring_->entries - 1)];
      found.push_back({r.word[1], r.word[2],
                       std::string(reinterpret_cast<const char*>(&r.word[3]), 4),
                       std::string(reinterpret_cast<const char*>(&r.word[1]), 12)});
    }
    return found;
  }

 private:
  MediaThread() : ring_(dbg_buffer_create(64)) {
    // Started in the constructor body, after all members are initialised, because the new thread
    // waits on start_ at once. The ring goes with the thread, so what a job traces lands there.
    os_thread_create("vrx_test", loop, this, 0, 0, ring_);
  }
  static void loop(void* raw) {
    auto* self = static_cast<MediaThread*>(raw);
    for (;;) {
      // The semaphores hand job_ back and forth: it is read only after start_ is posted and is
      // free to be replaced once done_ is posted.
      self->start_.wait();
      self->job_();
      self->done_.post();
    }
  }
  dbg_buffer* ring_;
  std::function<void()> job_;
  platform_semaphore start_{0};
  platform_semaphore done_{0};
};

// --- Sink ---

struct SinkDelivery {
  void* user;
  // A copy of the packet, so later comparisons don't depend on how long the sender keeps its
  // buffer.
  std::vector<uint8_t> bytes;
  uint32_t word1, word2;
  bool under_vsm;
};

// Shared by every test that uses record_sink and emptied in SetUp, so each test counts from zero.
std::vector<SinkDelivery> sink_deliveries;

void record_sink(void* user, const uint8_t* packet, int32_t length, uint32_t word1,
                 uint32_t word2) {
  sink_deliveries.push_back({user, std::vector<uint8_t>(packet, packet + length), word1, word2,
                             os_mutex_held_by_caller(vs_mutex())});
}

// Base of all the tests here. It puts the fake codec behind the H.264 encoder and the headless
// modules behind display and camera, and undoes both afterwards so that nothing leaks into the
// next test.
class VsEdge : public VstreamStepped {
 protected:
  fake_alg codec;
  std::vector<uint32_t> picture_options;  // the frame options of each coded picture
  // Carries the key request from a picture's options command to its output command, which arrives
  // later and doesn't repeat it.
  bool last_key = false;

  void SetUp() override {
    VstreamStepped::SetUp();
    sink_deliveries.clear();
    display_headless_reset();
    platform_settings_set(platform_setting::camera, "headless");
    camera_headless_reset();
    vs_encoder_set_codec_for_tests(vs_encoder_h264, codec.fxns());
    // Makes the fake codec obey key requests: the options command is noted, then the output
    // command reports a key picture exactly when the last noted options asked for one.
    codec.on_record = [this](fake_alg_instance*, int32_t command, void* argument) {
      if (command == venc_cmd_options) {
        const auto* options = static_cast<venc_options*>(argument);
        // Options without a packet sink are not counted as a coded picture, so picture_options
        // keeps one entry per picture.
        if (options->packet_sink) {
          picture_options.push_back(options->option_value);
          last_key = (options->option_value & vs_encoder_request_key) != 0;
        }
      } else if (command == venc_cmd_output) {
        auto* info = static_cast<venc_output_info*>(argument);
        // A fixed size for each picture; the tests here don't depend on the value.
        info->bits = 8000;
        info->keyframe = last_key ? 1 : 0;
      }
    };
  }
  void TearDown() override {
    // The codec is a member of this fixture, so the encoder must let go of it before the fixture
    // is destroyed.
    vs_encoder_set_codec_for_tests(vs_encoder_h264, nullptr);
    camera_headless_reset();
    hotplug_reset_for_tests();
    platform_settings_set(platform_setting::camera, nullptr);
    display_headless_reset();
    VstreamStepped::TearDown();
  }
};

TEST_F(VsEdge, sink_hands_every_encoder_packet_to_the_callback_in_order) {
  vs_encoder* encoder = vs_encoder_create(1, 176, 144, vs_encoder_h264);
  ASSERT_NE(encoder, nullptr);
  VsPictureSource* source = make_source(2);
  VsTestPicture picture(176, 144);
  source->picture = &picture.picture;
  int user_value = 0;
  vs_sink* sink = vs_sink_create(3, &user_value, record_sink);
  // The encoder's second output feeds a recording consumer: its words are the encoder's.
  VsPacketConsumer* witness = make_consumer(4);
  ASSERT_EQ(vs_frame_connect(&source->out, vs_encoder_get_input(encoder)), 1);
  ASSERT_EQ(vs_packet_connect(vs_encoder_get_output(encoder), vs_sink_get_port(sink)), 1);
  ASSERT_EQ(vs_packet_connect(vs_encoder_get_packet_output(encoder, 1), &witness->packet_in), 1);

  std::vector<std::vector<uint8_t>> sent;
  for (int tick = 0; tick < 3; ++tick) {
    // The three ticks queue 2, 3 and 4 packets, nine in all, with lengths from 40 to 340 bytes.
    // The running count serves as the sequence number, so a lost, doubled or swapped packet shows
    // up in the byte comparison.
    for (int i = 0; i < 2 + tick; ++i) {
      sent.push_back(rtp_packet(static_cast<uint16_t>(sent.size()), 40 + 100 * i));
      codec.queue_packet(sent.back());
    }
    // Consumers recognise a new picture by a changed counter. It moves after the packets are
    // queued, so they go out with this picture's encode.
    ++source->out.frame_counter;
    run_ticks(1);
  }
  // ASSERT on both sizes, because the loop below indexes both vectors up to sent.size().
  ASSERT_EQ(sink_deliveries.size(), sent.size());
  ASSERT_EQ(witness->deliveries.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink_deliveries[i].user, &user_value);
    EXPECT_EQ(sink_deliveries[i].bytes, sent[i]);
    // The words are made by the encoder, so they are checked against what the second output gave
    // the witness, not against constants.
    EXPECT_EQ(sink_deliveries[i].word1, witness->deliveries[i].figure);
    EXPECT_EQ(sink_deliveries[i].word2, witness->deliveries[i].timing);
    // The sink's callback runs with the engine mutex held by the calling thread.
    EXPECT_TRUE(sink_deliveries[i].under_vsm);
  }

  // A fast update through the sink makes the next picture a key picture.
  ASSERT_GE(picture_options.size(), 3u);
  // The picture before the request must lack the key bit, or finding it afterwards would prove
  // nothing about the sink.
  EXPECT_EQ(picture_options.back() & vs_encoder_request_key, 0u);
  vs_sink_notify(sink, 0);
  ++source->out.frame_counter;
  run_ticks(1);
  EXPECT_EQ(picture_options.back() & vs_encoder_request_key, vs_encoder_request_key);

  // A connected sink refuses to be destroyed: the call returns 0 and the object keeps its slot.
  // The connection has to be undone first, and then the same call returns 1.
  EXPECT_EQ(vs_sink_destroy(sink), 0);
  EXPECT_EQ(vs_object_slot(vs_sink_object(sink)) >= 0, true);
  ASSERT_EQ(vs_packet_disconnect(vs_encoder_get_output(encoder), vs_sink_get_port(sink)), 1);
  EXPECT_EQ(vs_sink_destroy(sink), 1);
  ASSERT_EQ(vs_packet_disconnect(vs_encoder_get_packet_output(encoder, 1), &witness->packet_in), 1);
  ASSERT_EQ(vs_frame_disconnect(&source->out, vs_encoder_get_input(encoder)), 1);
  EXPECT_EQ(vs_encoder_destroy(encoder), 1);
}

struct BackChannelCall {
  void* owner;
  uint32_t value;
};
std::vector<BackChannelCall> back_channel_calls;

TEST_F(VsEdge, sink_notify_calls_the_back_channel_once_and_only_when_connected) {
  back_channel_calls.clear();
  VsTestObject* producer = make_object(1, 4, nullptr);
  // The back channel is a plain function pointer, so the lambda can't capture and records into the
  // file-level vector instead.
  producer->packet_out.back_channel = [](void* owner, uint32_t value) {
    back_channel_calls.push_back({owner, value});
  };
  vs_sink* sink = vs_sink_create(2, nullptr, record_sink);
  // With no producer connected, and with a null sink, notify must return quietly without calling
  // anything.
  vs_sink_notify(sink, 5);
  vs_sink_notify(nullptr, 5);
  EXPECT_TRUE(back_channel_calls.empty());
  ASSERT_EQ(vs_packet_connect(&producer->packet_out, vs_sink_get_port(sink)), 1);
  vs_sink_notify(sink, 0x12345678);
  ASSERT_EQ(back_channel_calls.size(), 1u);
  // The back channel is handed the producing object, not the sink that raised the request, and the
  // value passes through unchanged.
  EXPECT_EQ(back_channel_calls[0].owner, producer);
  EXPECT_EQ(back_channel_calls[0].value, 0x12345678u);
  ASSERT_EQ(vs_packet_disconnect(&producer->packet_out, vs_sink_get_port(sink)), 1);
  // Disconnecting must cut the way back as well: the count stays at 1.
  vs_sink_notify(sink, 1);
  EXPECT_EQ(back_channel_calls.size(), 1u);
  EXPECT_EQ(vs_sink_destroy(sink), 1);
}

// --- Receiver ---

struct ReceiverCallback {
  void* user;
  uint32_t value;
};
std::vector<ReceiverCallback> receiver_calls;

void record_receiver(void* user, uint32_t value) {
  receiver_calls.push_back({user, value});
}

uint32_t low_word(const void* address) {
  // Trace words are 32 bits wide, so on a 64-bit platform an address can only be compared by its
  // lower half.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

TEST_F(VsEdge, receiver_delivers_on_a_media_thread_with_its_trace_records) {
  MediaThread& thread = MediaThread::get();
  receiver_calls.clear();
  int user_value = 0;
  vs_receiver* receiver = vs_receiver_create(1, &user_value, record_receiver);
  const std::vector<uint8_t> packet = rtp_packet(9, 60);

  // A null receiver: nothing, not even a record.
  uint32_t from = thread.ring()->write_index;
  // Deliveries that are checked for trace records go through the media thread, since its ring is
  // the one being read. `from` is taken anew before each job so that only that job's records are
  // seen.
  thread.run([&] { vs_receiver_deliver(nullptr, packet.data(), 60, 0); });
  EXPECT_TRUE(thread.records_since(from).empty());

  // Not connected: dropped, with "vrNC".
  from = thread.ring()->write_index;
  thread.run([&] { vs_receiver_deliver(receiver, packet.data(), 60, 0); });
  auto records = thread.records_since(from);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label4, "vrNC");
  // For a dropped packet, word 1 identifies the receiver and word 2 the packet's length.
  EXPECT_EQ(records[0].first, low_word(receiver));
  EXPECT_EQ(records[0].second, 60u);

  // Connected: (owner, packet, length, word, 0) between "vrx " and "vrx ok".
  VsPacketConsumer* consumer = make_consumer(2);
  ASSERT_EQ(vs_packet_connect(vs_receiver_get_output(receiver), &consumer->packet_in), 1);
  from = thread.ring()->write_index;
  thread.run([&] { vs_receiver_deliver(receiver, packet.data(), 60, 0x77); });
  records = thread.records_since(from);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label4, "vrx ");
  // For a delivered packet, word 1 is the consumer's deliver function instead of the receiver;
  // word 2 is still the length.
  EXPECT_EQ(records[0].first, low_word(reinterpret_cast<const void*>(consumer->packet_in.deliver)));
  EXPECT_EQ(records[0].second, 60u);
  EXPECT_EQ(records[1].label12, "vrx ok      ");
  ASSERT_EQ(consumer->deliveries.size(), 1u);
  EXPECT_EQ(consumer->deliveries[0].bytes, packet);
  EXPECT_EQ(consumer->deliveries[0].figure, 0x77u);
  // The receiver takes only one word from its caller and passes 0 as the second.
  EXPECT_EQ(consumer->deliveries[0].timing, 0u);
  // The delivery happened between the two records: a deliver that writes its own record
  // would land between them.
  consumer->packet_in.deliver = [](void* owner, const uint8_t*, int32_t, uint32_t, uint32_t) {
    // Labels are padded with spaces to 12 characters, so this 10-character text reads back with
    // two spaces at its end.
    dbg_trace("in deliver");
    static_cast<VsPacketConsumer*>(owner)->runs_seen = 1;
  };
  from = thread.ring()->write_index;
  thread.run([&] { vs_receiver_deliver(receiver, packet.data(), 60, 0); });
  records = thread.records_since(from);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].label4, "vrx ");
  EXPECT_EQ(records[1].label12, "in deliver  ");
  EXPECT_EQ(records[2].label12, "vrx ok      ");

  // The back channel reaches the application as (user, value).
  consumer->back_channel(42);
  ASSERT_EQ(receiver_calls.size(), 1u);
  EXPECT_EQ(receiver_calls[0].user, &user_value);
  EXPECT_EQ(receiver_calls[0].value, 42u);

  EXPECT_EQ(vs_receiver_destroy(receiver), 0);
  ASSERT_EQ(vs_packet_disconnect(vs_receiver_get_output(receiver), &consumer->packet_in), 1);
  EXPECT_EQ(vs_receiver_destroy(receiver), 1);

  // Without a callback the back channel does nothing.
  vs_receiver* quiet = vs_receiver_create(3, &user_value, nullptr);
  // Calls the back channel directly, with no connection needed. The count stays at the 1 left by
  // the consumer's call above.
  vs_receiver_back_channel(quiet, 1);
  EXPECT_EQ(receiver_calls.size(), 1u);
  EXPECT_EQ(vs_receiver_destroy(quiet), 1);
}

TEST_F(VsEdge, receiver_into_sink_carries_packets_and_fast_updates) {
  receiver_calls.clear();
  int receiver_user = 0, sink_user = 0;
  vs_receiver* receiver = vs_receiver_create(1, &receiver_user, record_receiver);
  vs_sink* sink = vs_sink_create(2, &sink_user, record_sink);
  ASSERT_EQ(vs_packet_connect(vs_receiver_get_output(receiver), vs_sink_get_port(sink)), 1);
  const std::vector<uint8_t> packet = rtp_packet(3, 100);
  // Delivered from the test thread, since no trace records are looked at here. The word 5 must
  // come out as word1, with 0 as word2.
  vs_receiver_deliver(receiver, packet.data(), 100, 5);
  ASSERT_EQ(sink_deliveries.size(), 1u);
  EXPECT_EQ(sink_deliveries[0].user, &sink_user);
  EXPECT_EQ(sink_deliveries[0].bytes, packet);
  EXPECT_EQ(sink_deliveries[0].word1, 5u);
  EXPECT_EQ(sink_deliveries[0].word2, 0u);
  // The opposite direction over the same connection: the sink's notify becomes the receiver's
  // callback, and each end sees its own user pointer.
  vs_sink_notify(sink, 7);
  ASSERT_EQ(receiver_calls.size(), 1u);
  EXPECT_EQ(receiver_calls[0].user, &receiver_user);
  EXPECT_EQ(receiver_calls[0].value, 7u);
  ASSERT_EQ(vs_packet_disconnect(vs_receiver_get_output(receiver), vs_sink_get_port(sink)), 1);
  EXPECT_EQ(vs_sink_destroy(sink), 1);
  EXPECT_EQ(vs_receiver_destroy(receiver), 1);
}

TEST_F(VsEdge, receiver_debug_lines_follow_the_dbgvs_flag) {
  // Static so that the captureless callback can reach it, and cleared because it outlives a single
  // run of the test.
  static std::vector<std::string> console;
  console.clear();
  console_set_output_callback([](int32_t, const char* text) { console.emplace_back(text); });
  // The engine registers its commands at start, so the table must exist before.
  console_init();
  // The engine is started a second time so that its commands are registered with the table in
  // place. The stepped mode is chosen between reset and init, before the engine runs.
  vs_reset_for_tests();
  vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
  vs_init();
  vs_receiver* quiet = vs_receiver_create(0x11, nullptr, nullptr);
  EXPECT_EQ(vs_receiver_destroy(quiet), 1);
  // With the flag off, which is how the engine starts, a create and destroy pair prints nothing.
  EXPECT_TRUE(console.empty());
  ASSERT_EQ(console_execute("dbgvs"), 1);
  // Drops whatever the command itself printed, so that the two lines counted below come from the
  // receiver alone.
  console.clear();
  vs_receiver* loud = vs_receiver_create(0x11, nullptr, nullptr);
  EXPECT_EQ(vs_receiver_destroy(loud), 1);
  ASSERT_EQ(console.size(), 2u);
  // rfind with position 0 is a starts-with test. The id is printed in hexadecimal, so 0x11 shows
  // as 11 and not 17; the pointer after p= varies and is left out.
  EXPECT_EQ(console[0].rfind("vs_receiver_create id=11 p=", 0), 0u) << console[0];
  EXPECT_EQ(console[1].rfind("vs_receiver_destroy id=11 p=", 0), 0u) << console[1];
  console_shutdown();
  console_set_output_callback(nullptr);
}

// --- Display ---

class VsDisplayTest : public VsEdge {
 protected:
  VsPictureSource* source = nullptr;
  // 0x40 is the luma the pictures start with; tests change single samples to tell one frame from
  // another.
  VsTestPicture picture{64, 48, 0x40};
  vs_display* display = nullptr;
  shown_pictures painted;

  // A tick after the paint interval has passed, then its paint.
  static void tick_and_paint() {
    // The clock moves before the tick, so that the display already finds its interval over when it
    // runs.
    platform_clock_advance_ms(display_paint_interval_ms + 5);
    run_ticks(1);
    // Waits for the paint to finish, so that counts and pictures read afterwards are final.
    display_headless_settle();
  }

  void connect(int32_t id = 1, int width = 64, int height = 48) {
    display = vs_display_create(id, width, height, "far end", nullptr);
    // The window's first exposure painted before the first frame, not over it.
    display_headless_settle();
    source = make_source(0x100);
    source->picture = &picture.picture;
    // A failed ASSERT here leaves only this helper; the calling test would still go on.
    ASSERT_EQ(vs_frame_connect(&source->out, vs_display_get_input(display)), 1);
  }
};

TEST_F(VsDisplayTest, shows_each_new_frame_once_and_asks_for_its_size_every_run) {
  // The display is 80x60 while the picture is 64x48, so the sizes requested below can only have
  // come from the display.
  connect(1, 80, 60);
  source->out.frame_counter = 1;
  tick_and_paint();
  tick_and_paint();  // the same counter again: nothing new
  // Changes the source's own buffer after the first frame was shown. If the display kept a pointer
  // and not a copy, the first recorded picture would now read 0x99 as well.
  picture.picture.y[0] = 0x99;
  source->out.frame_counter = 2;
  tick_and_paint();
  const auto shown = painted.pictures();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(display_headless_painted().count, 2u);
  EXPECT_EQ(shown[0][0], 0x40);
  EXPECT_EQ(shown[1][0], 0x99);  // a copy taken when shown
  // Three ticks give three requests but two paints: the size is asked for on each run, new frame
  // or not. Only class 1 carries a size and the others stay 0.
  ASSERT_EQ(source->requests.size(), 3u);
  for (const vs_frame_request& request : source->requests) {
    for (int c = 0; c < vs_frame_class_count; ++c)
      EXPECT_EQ(request.classes[c].current, c == 1 ? vs_frame_size(80, 60) : 0u) << c;
  }
  EXPECT_EQ(vs_display_destroy(display), 1);
}

TEST_F(VsDisplayTest, a_picture_skipped_under_load_is_never_shown) {
  connect();
  // Load level 1 skips tick phases 0 and 8; the counter moves only before those ticks.
  int new_pictures = 0;
  // 32 ticks are two full rounds of the 16 phases, so phases 0 and 8 each come up twice wherever
  // the count starts: four skipped pictures.
  for (int tick = 0; tick < 32; ++tick) {
    const uint32_t phase = (vs_tick_count() + 1) & 15;  // the tick about to run
    const bool skipped_phase = (load_skip_masks[1] >> phase) & 1;
    if (skipped_phase) {
      ++source->out.frame_counter;
      ++new_pictures;
    }
    // The second argument is the load level, which selects load_skip_masks[1].
    run_ticks(1, 1);
  }
  EXPECT_EQ(new_pictures, 4);
  // The display does run on the other 28 ticks, with the counter already moved, and must still
  // show nothing. A picture that fell on a skipped tick counts as used up, not as late.
  EXPECT_EQ(display_headless_painted().count, 0u);
  EXPECT_EQ(vs_display_object(display)->skipped, 4u);
  EXPECT_EQ(source->pictures_handed, 0);
  EXPECT_EQ(vs_display_destroy(display), 1);
}

TEST_F(VsDisplayTest, title_aspect_and_window_calls) {
  const std::string long_title(200, 't');
  struct AspectCase {
    uint32_t id;
    int32_t aspect;
  };
  // The aspect is taken from the low 16 bits of the id only when the high half is 0x3EEF. 0x3EEE,
  // one below, and a bare 341 both give 0.
  for (AspectCase c :
       {AspectCase{0x3EEF0000u + 341, 341}, AspectCase{0x3EEE0000u + 341, 0}, AspectCase{341, 0}}) {
    SCOPED_TRACE(c.id);
    platform_window* parent_window = platform_window_create(
        platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "parent");
    ASSERT_NE(parent_window, nullptr);
    // The display receives the address of this variable, not the window itself, so it must stay
    // alive until the display is destroyed.
    void* parent_handle = parent_window;
    vs_display* d =
        vs_display_create(static_cast<int32_t>(c.id), 320, 240, long_title.c_str(), &parent_handle);
    ASSERT_FALSE(vs_display_is_broken(d));
    const display_headless_info info = display_headless_current();
    EXPECT_EQ(info.aspect, c.aspect);
    // The title is cut to 127 characters; the 200 given here are well over that.
    EXPECT_EQ(info.title, long_title.substr(0, 127));
    EXPECT_EQ(info.parent, &parent_handle);
    EXPECT_NE(vs_display_get_window(d), nullptr);
    EXPECT_EQ(vs_display_configure(d, 10, 20, 640, 480), 1);
    EXPECT_EQ(display_headless_current().window_width, 640);
    // The default mouse handler does nothing; the application's replaces it.
    EXPECT_TRUE(display_headless_fire_mouse(1, 2, true, true));
    // Static because the captureless callbacks below add to it, and set back to 0 for each case.
    static int mouse_calls;
    mouse_calls = 0;
    vs_display_set_callback(d, reinterpret_cast<void*>(0xBEEF),
                            [](void* user, int32_t x, int32_t, int32_t, int32_t, int32_t) {
                              EXPECT_EQ(user, reinterpret_cast<void*>(0xBEEF));
                              mouse_calls += x;
                            });
    // 160 of the 640 pixels the window was moved to: a quarter, 16384 in 1/65536.
    EXPECT_TRUE(display_headless_fire_mouse(160, 0, true, true));
    EXPECT_EQ(mouse_calls, 16384);
    // Unlike the mouse, a key with no callback set is reported as not handled. Once a callback is
    // set, the same key returns true.
    EXPECT_FALSE(display_headless_fire_key(platform_vk_up, 0));
    vs_display_set_key_callback(d, nullptr, [](void*, int32_t key) { mouse_calls += key; });
    EXPECT_TRUE(display_headless_fire_key(platform_vk_up, 0));
    // The callback gets the display's own key code, translated from the platform's. It is added to
    // the mouse total, so both handlers are checked by one sum.
    EXPECT_EQ(mouse_calls, 16384 + display_key_up);
    // The display goes before the parent window it was created in.
    EXPECT_EQ(vs_display_destroy(d), 1);
    EXPECT_FALSE(display_headless_current().open);
    platform_window_destroy(parent_window);
  }
}

TEST_F(VsDisplayTest, a_refused_window_gives_a_broken_display_reported_once) {
  // Has to be set before the create call, which is where the window is opened.
  display_headless_refuse(true);
  vs_display* d = vs_display_create(7, 64, 48, "none", nullptr);
  // A refused window still yields an object. It can be connected, run and destroyed like any
  // other, but it has no window and configure returns 0.
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(vs_display_is_broken(d));
  EXPECT_TRUE(vs_display_is_broken(nullptr));
  EXPECT_EQ(vs_display_get_window(d), nullptr);
  EXPECT_EQ(vs_display_configure(d, 0, 0, 1, 1), 0);
  VsPictureSource* s = make_source(8);
  s->picture = &picture.picture;
  ASSERT_EQ(vs_frame_connect(&s->out, vs_display_get_input(d)), 1);
  for (int tick = 0; tick < 3; ++tick) {
    ++s->out.frame_counter;
    run_ticks(1);
  }
  // Three ticks with new pictures give one event, not three, and the source is never even asked
  // for a frame size.
  EXPECT_EQ(events, (std::vector<VsEvent>{{7, 0x4011, 0}}));
  EXPECT_TRUE(s->requests.empty());
  EXPECT_EQ(display_headless_painted().count, 0u);
  EXPECT_EQ(vs_display_destroy(d), 1);
  // Destroying the display also released its connected input, broken or not.
  EXPECT_EQ(s->out.fan_out, 0);
}

TEST_F(VsDisplayTest, destroy_disconnects_a_connected_input_and_leaves_a_free_one_alone) {
  connect();
  EXPECT_EQ(source->out.fan_out, 1);
  EXPECT_EQ(vs_display_destroy(display), 1);
  // Unlike the sink and the receiver, a display doesn't refuse while connected: it disconnects its
  // input itself.
  EXPECT_EQ(source->out.fan_out, 0);
  EXPECT_EQ(line_count("disconnect failed"), 0u);
  // With nothing connected, destroy must not attempt a disconnect, which would show up as a logged
  // failure.
  vs_display* unconnected = vs_display_create(2, 64, 48, "", nullptr);
  EXPECT_EQ(vs_display_destroy(unconnected), 1);
  EXPECT_EQ(line_count("disconnect failed"), 0u);
  EXPECT_EQ(vs_display_destroy(nullptr), 1);
}

TEST_F(VsDisplayTest, shown_pictures_written_as_y4m_read_back_by_ffmpeg) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/shown.y4m";
  // Set before connect(), which creates the display, so that the file covers it from the start.
  display_headless_set_file(file);
  connect(1, 64, 48);
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    // A slope that changes with i makes the five frames distinct: row 2, column 5 of frame 3 is 6
    // + 15 = 21. Larger sums wrap at 256, so 141 + 252 = 393 is stored as 137.
    for (int row = 0; row < 48; ++row)
      for (int column = 0; column < 64; ++column)
        picture.picture.y[row * picture.picture.stride + column] =
            static_cast<uint8_t>(row * 3 + column * i);
    // One more chroma sample is set per frame and earlier ones are kept, so the U plane is part of
    // what the hashes check.
    picture.picture.u[i] = static_cast<uint8_t>(i * 40);
    // Hashed before the next round overwrites the same buffer.
    expected.push_back(md5_hex(packed(picture.picture)));
    ++source->out.frame_counter;
    tick_and_paint();
  }
  // The display is closed before ffmpeg reads the file, so the writing is over by then.
  EXPECT_EQ(vs_display_destroy(display), 1);
  EXPECT_EQ(ffmpeg_frame_md5s(file), expected);
}

// --- Camera ---

class VsCameraTest : public VsEdge {
 protected:
  static std::vector<std::string> entry_names;
};
std::vector<std::string> VsCameraTest::entry_names;

TEST_F(VsCameraTest, frames_from_a_y4m_file_reach_the_consumer_with_ffmpeg_hashes) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/cam.y4m";
  ASSERT_EQ(
      oracle_tool_run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=30",
                       "-frames:v", "30", "-pix_fmt", "yuv420p", file},
                      nullptr),
      0);
  // The reference hashes come from decoding the very file the camera will read, so the encoder
  // settings don't matter as long as the pixels agree.
  const std::vector<std::string> expected = ffmpeg_frame_md5s(file);
  ASSERT_EQ(expected.size(), 30u);

  const int device = camera_headless_add_device("Test camera", 352, 288, 30);
  ASSERT_TRUE(camera_headless_set_source(device, camera_headless_source::y4m_file, file.c_str()));
  vs_camera* camera = vs_camera_create(1, 352, 288, nullptr);
  ASSERT_FALSE(vs_camera_is_broken(camera));
  EXPECT_TRUE(camera_headless_is_open(device));
  VsPacketConsumer* consumer = make_consumer(2);

  // No consumer: no frame is taken, the counter stays.
  ASSERT_TRUE(camera_headless_push(device, nullptr) == false);
  ASSERT_TRUE(camera_headless_step(device));
  run_ticks(2);
  // A frame was stepped and two ticks ran, yet the counter is still 0: the camera takes frames
  // only for a connected consumer.
  EXPECT_EQ(vs_camera_get_output(camera)->frame_counter, 0u);
  surface* none = nullptr;
  EXPECT_FALSE(vs_camera_get_frame(camera, &none));

  ASSERT_EQ(vs_frame_connect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  // The frame stepped before the connect is the first the camera takes: restart the file.
  ASSERT_TRUE(camera_headless_set_source(device, camera_headless_source::y4m_file, file.c_str()));
  std::vector<std::string> taken;
  for (int i = 0; i < 30; ++i) {
    // One step, then one tick. The camera holds a single waiting frame, so a second step before
    // the tick would replace the first.
    ASSERT_TRUE(camera_headless_step(device));
    run_ticks(1);
    ASSERT_EQ(consumer->pictures.size(), static_cast<size_t>(i + 1));
    // Hashed at once, because the consumer keeps surface descriptors and not copies of the pixels.
    taken.push_back(md5_hex(packed(consumer->pictures.back())));
  }
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(vs_camera_get_output(camera)->frame_counter, 30u);

  // Two runs without a new frame offer the same picture and counter.
  run_ticks(2);
  ASSERT_EQ(consumer->pictures.size(), 32u);
  // Compares plane addresses: indexes 29 and 31 must point to the same buffer, so the old picture
  // is offered again and not copied.
  EXPECT_EQ(consumer->pictures[31].y, consumer->pictures[29].y);
  EXPECT_EQ(md5_hex(packed(consumer->pictures[31])), expected[29]);
  EXPECT_EQ(vs_camera_get_output(camera)->frame_counter, 30u);

  // Refused while the consumer is connected; the device is closed only by the second call, after
  // the disconnect.
  EXPECT_EQ(vs_camera_destroy(camera), 0);
  ASSERT_EQ(vs_frame_disconnect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  EXPECT_EQ(vs_camera_destroy(camera), 1);
  EXPECT_FALSE(camera_headless_is_open(device));
}

TEST_F(VsCameraTest, a_frame_waiting_in_the_slot_is_replaced_by_the_next) {
  const int device = camera_headless_add_device("Pattern", 32, 16, 15);
  ASSERT_TRUE(camera_headless_set_source(device, camera_headless_source::pattern, nullptr));
  vs_camera* camera = vs_camera_create_default(1, 32, 16);
  VsPacketConsumer* consumer = make_consumer(2);
  ASSERT_EQ(vs_frame_connect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  // Three steps with no tick between them. Frames 0 and 1 are overwritten while waiting, and the
  // tick finds only frame 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(camera_headless_step(device));
  run_ticks(1);
  ASSERT_EQ(consumer->pictures.size(), 1u);
  EXPECT_EQ(consumer->pictures[0].y[0], 2);  // the third frame of the moving ramp
  // The counter counts frames taken by the camera, not frames the device produced: 1 and not 3.
  EXPECT_EQ(vs_camera_get_output(camera)->frame_counter, 1u);
  ASSERT_EQ(vs_frame_disconnect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  EXPECT_EQ(vs_camera_destroy(camera), 1);
}

TEST_F(VsCameraTest, a_refused_open_gives_a_broken_camera_reported_once) {
  const int device = camera_headless_add_device("Busy", 32, 16, 30);
  // The refusal must be in place before the create call, which opens the device.
  camera_headless_set_refuse(device, true);
  vs_camera* camera = vs_camera_create(5, 32, 16, nullptr);
  EXPECT_TRUE(vs_camera_is_broken(camera));
  EXPECT_TRUE(vs_camera_is_broken(nullptr));
  VsPacketConsumer* consumer = make_consumer(2);
  ASSERT_EQ(vs_frame_connect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  run_ticks(3);
  // Three ticks report the failure once, under the camera's id 5.
  EXPECT_EQ(events, (std::vector<VsEvent>{{5, 0x4011, 0}}));
  EXPECT_EQ(vs_camera_get_pan(camera), 0);
  vs_camera_set_pan(camera, 3);  // no capture: nothing to move
  EXPECT_EQ(vs_camera_get_pan(camera), 0);
  ASSERT_EQ(vs_frame_disconnect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  EXPECT_EQ(vs_camera_destroy(camera), 1);
  // No device at all is the same.
  camera_headless_reset();
  vs_camera* missing = vs_camera_create_mode(6, 32, 16, 2);
  EXPECT_TRUE(vs_camera_is_broken(missing));
  EXPECT_EQ(vs_camera_destroy(missing), 1);
}

TEST_F(VsCameraTest, device_entries_names_formats_and_controls) {
  // Hot-plug call-ups run on the notifier's thread: the count is read under a lock.
  static std::mutex hotplug_mutex;
  // Static because the captureless callback needs it. It keeps its value between runs of the test,
  // hence the reset on the next line.
  static int hotplug = 0;
  hotplug = 0;
  const auto hotplug_count = [] {
    std::lock_guard<std::mutex> lock(hotplug_mutex);
    return hotplug;
  };
  // The registration is left in place at the end of the test; hotplug_reset_for_tests in TearDown
  // clears it.
  vs_camera_register_hotplug(
      [](void*) {
        {
          std::lock_guard<std::mutex> lock(hotplug_mutex);
          ++hotplug;
        }
        // Called after the lock is released, so that a woken waiter can take the mutex at once to
        // read the count.
        eventually_notify();
      },
      nullptr);
  camera_headless_add_device("Front camera", 640, 480, 30);
  camera_headless_add_device("Document camera", 1280, 720, 15);
  // The notices arrive on another thread, so the count is waited for and not read straight away.
  // Two added devices make two calls.
  EXPECT_TRUE(eventually([&] { return hotplug_count() == 2; }));

  // Static for the same reason as the counter. The entries belong to this test and are freed at
  // its end.
  static std::vector<vs_camera_entry> entries;
  entries.clear();
  vs_camera_enumerate([](vs_camera_entry entry, void*) { entries.push_back(entry); }, nullptr);
  ASSERT_EQ(entries.size(), 2u);
  char name[64];
  vs_camera_get_device_name(entries[0], name, sizeof(name));
  EXPECT_STREQ(name, "Front camera");
  vs_camera_get_device_name(entries[1], name, sizeof(name));
  EXPECT_STREQ(name, "Document camera");
  int32_t width = 0, height = 0, rate = 0;
  ASSERT_TRUE(vs_camera_get_formats(entries[1], &width, &height, &rate));
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(rate, 2);  // the capability's frame interval, 66.7 ms, in 33 ms units

  // Opening by entry takes that device; its controls round-trip.
  vs_camera* camera = vs_camera_create(1, 1280, 720, entries[1]);
  ASSERT_FALSE(vs_camera_is_broken(camera));
  // Device 0 staying closed shows that the entry was followed and the first device was not simply
  // taken.
  EXPECT_FALSE(camera_headless_is_open(0));
  EXPECT_TRUE(camera_headless_is_open(1));
  vs_camera_set_pan(camera, -20);
  vs_camera_set_tilt(camera, 7);
  vs_camera_set_zoom(camera, 300);
  EXPECT_EQ(vs_camera_get_pan(camera), -20);
  EXPECT_EQ(vs_camera_get_tilt(camera), 7);
  EXPECT_EQ(vs_camera_get_zoom(camera), 300);
  // No property frame on this platform: the capture module's not-implemented result.
  EXPECT_EQ(vs_camera_show_properties(camera), static_cast<int>(0x80004001u));
  // A second camera on the same device is refused.
  vs_camera* twice = vs_camera_create_ex(2, 1280, 720, entries[1], 1);
  EXPECT_TRUE(vs_camera_is_broken(twice));
  EXPECT_EQ(vs_camera_destroy(twice), 1);
  EXPECT_EQ(vs_camera_destroy(camera), 1);

  // A removal counts as a hot-plug change too, which brings the count from 2 to 3.
  camera_headless_remove_device(0);
  EXPECT_TRUE(eventually([&] { return hotplug_count() == 3; }));
  // The entry outlives its device: the query fails and returns false, but the entry must still be
  // freed with the other.
  EXPECT_FALSE(vs_camera_get_formats(entries[0], &width, &height, &rate));
  for (vs_camera_entry entry : entries) vs_camera_free_device_list(entry);  // ASan: no leak
}

}  // namespace
