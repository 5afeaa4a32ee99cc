// tests/support/vstream_fixture.h: a video engine stepped by the test thread on the manual
// clock, with its log lines and events collected, and small test objects to register. Each
// test starts the engine afresh (vs_init in stepped mode) and resets it afterwards. Inline,
// because the test-support library is linked after the product libraries.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "media/base/media_clock.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "media/engine/vstream_request.h"
#include "media/engine/vstream_run.h"
#include "platform/clock.h"
#include "tests/support/media_manual_clock.h"
#include "video/vutil/surface.h"

struct VsLine {
  int32_t id;
  int32_t level;
  std::string text;
  bool operator==(const VsLine&) const = default;
};

struct VsEvent {
  int32_t id;
  int32_t code;
  int32_t value;
  bool operator==(const VsEvent&) const = default;
};

// A test object: the common header, then one port of each kind.
struct VsTestObject {
  vs_object header;
  vs_frame_port::output frame_out;
  vs_frame_port::input frame_in;
  vs_packet_port::output packet_out;
  vs_packet_port::input packet_in;
  uint32_t runs_seen;
};

// A picture with its own planes (stride = width), every sample `fill`.
struct VsTestPicture {
  std::vector<uint8_t> block;
  surface picture{};
  VsTestPicture(int width, int height, uint8_t fill = 0x80)
      : block(static_cast<size_t>(width) * height * 3 / 2 + 64, fill) {
    surface_init_contiguous(&picture, width, height, block.data(), width);
  }
  // A copy would point into the original's planes; a move keeps them.
  VsTestPicture(const VsTestPicture&) = delete;
  VsTestPicture& operator=(const VsTestPicture&) = delete;
  VsTestPicture(VsTestPicture&&) = default;
};

// Kind 4 (first in both run orders; no object of the product has it): a picture source
// whose frame output hands `picture` (none while it is null) with the frame counter the
// test sets, and records every frame request it receives.
struct VsPictureSource {
  static constexpr int32_t kind = 4;
  vs_object header{};
  vs_frame_port::output out{};
  surface* picture = nullptr;
  std::vector<vs_frame_request> requests;
  int pictures_handed = 0;
};

static_assert(std::is_standard_layout_v<VsPictureSource>);

// Kind 23 (last in the real-time run order; no object of the product has it): a consumer
// whose frame input, when connected, sends `request` upstream each run (when
// `send_request`) and takes and records the run's picture; whose packet input records every
// delivery; and which can call its packet output's back channel.
struct VsPacketConsumer {
  static constexpr int32_t kind = 23;
  struct Delivery {
    std::vector<uint8_t> bytes;
    uint32_t figure;
    uint32_t timing;
  };
  vs_object header{};
  vs_frame_port::input frame_in{};
  vs_packet_port::input packet_in{};
  bool send_request = false;
  vs_frame_request request{};
  std::vector<surface> pictures;  // the records the runs received
  int runs_seen = 0;
  std::vector<Delivery> deliveries;

  void back_channel(uint32_t value) {
    vs_packet_port::output* output = packet_in.peer;
    ASSERT_TRUE(output && output->back_channel) << "no back channel on the packet input";
    output->back_channel(output->owner, value);
  }
};

static_assert(std::is_standard_layout_v<VsPacketConsumer>);

class VstreamStepped : public ::testing::Test {
 public:
  static inline std::vector<VsLine> lines;
  static inline std::mutex lines_mutex;
  static inline std::vector<VsEvent> events;
  // Objects made and not yet destroyed; freed after each test.
  static inline std::vector<VsTestObject*> live;

  // Lines that contain `part`.
  static size_t line_count(const std::string& part) {
    size_t found = 0;
    std::lock_guard lock(lines_mutex);
    for (const VsLine& line : lines) found += line.text.find(part) != std::string::npos;
    return found;
  }

  // Allocates and registers an object the way a kind's create does.
  static VsTestObject* make_object(int32_t id, int32_t kind, vs_run_fn run = count_run) {
    auto* object = static_cast<VsTestObject*>(vs_crit_malloc(sizeof(VsTestObject)));
    object->header.id = id;
    object->header.run = run;
    object->frame_out.owner = object;
    object->frame_in.owner = object;
    object->packet_out.owner = object;
    object->packet_in.owner = object;
    vs_register(&object->header, kind);
    live.push_back(object);
    return object;
  }
  static void destroy_object(VsTestObject* object) {
    vs_deregister(&object->header);
    std::erase(live, object);
    vs_crit_free(object);
  }
  static void count_run(vs_object* object, int) {
    ++reinterpret_cast<VsTestObject*>(object)->runs_seen;
  }

  // A picture source or consumer, registered under its kind; freed after the test.
  static inline std::vector<std::unique_ptr<VsPictureSource>> sources;
  static inline std::vector<std::unique_ptr<VsPacketConsumer>> consumers;

  static VsPictureSource* make_source(int32_t id) {
    auto* source = sources.emplace_back(std::make_unique<VsPictureSource>()).get();
    source->header.id = id;
    source->header.valid = vs_object_valid;
    source->out.marker = vs_frame_output_disconnected_marker;
    source->out.owner = source;
    source->out.get_picture = [](void* owner, surface** picture) {
      auto* self = static_cast<VsPictureSource*>(owner);
      *picture = self->picture;
      self->pictures_handed += self->picture != nullptr;
      return self->picture != nullptr;
    };
    source->out.request = [](void* owner, const vs_frame_request* request) {
      static_cast<VsPictureSource*>(owner)->requests.push_back(*request);
    };
    vs_register(&source->header, VsPictureSource::kind);
    return source;
  }

  static VsPacketConsumer* make_consumer(int32_t id) {
    auto* consumer = consumers.emplace_back(std::make_unique<VsPacketConsumer>()).get();
    consumer->header.id = id;
    consumer->header.valid = vs_object_valid;
    consumer->header.run = [](vs_object* object, int) {
      auto* self = reinterpret_cast<VsPacketConsumer*>(object);
      ++self->runs_seen;
      vs_frame_port::output* output = self->frame_in.peer;
      if (!self->frame_in.connected || !output) return;
      if (self->send_request && output->request) output->request(output->owner, &self->request);
      surface* picture = nullptr;
      if (output->get_picture && output->get_picture(output->owner, &picture) && picture)
        self->pictures.push_back(*picture);
    };
    consumer->frame_in.marker = vs_frame_input_disconnected_marker;
    consumer->frame_in.owner = consumer;
    consumer->packet_in.owner = consumer;
    consumer->packet_in.deliver = [](void* owner, const uint8_t* packet, int32_t length,
                                     uint32_t figure, uint32_t timing) {
      static_cast<VsPacketConsumer*>(owner)->deliveries.push_back(
          {std::vector<uint8_t>(packet, packet + length), figure, timing});
    };
    vs_register(&consumer->header, VsPacketConsumer::kind);
    return consumer;
  }

  // Runs `ticks` real-time ticks at `load_level` on this thread.
  static void run_ticks(int ticks, uint32_t load_level = 0) {
    for (int i = 0; i < ticks; ++i) vs_run(load_level);
  }

 protected:
  void SetUp() override {
    media_manual_clock_start();
    lines.clear();
    events.clear();
    // Display window threads log too.
    vs_set_log_callback([](int32_t id, int32_t level, const char* text) {
      std::lock_guard lock(lines_mutex);
      lines.push_back({id, level, text});
    });
    vs_set_error_callback([](int32_t id, int32_t code, int32_t value) {
      events.push_back({id, code, value});
    });
    vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
    vs_init();
  }
  void TearDown() override {
    vs_reset_for_tests();
    for (VsTestObject* object : live) vs_crit_free(object);
    live.clear();
    sources.clear();
    consumers.clear();
    vs_set_log_callback(nullptr);
    vs_set_error_callback(nullptr);
    vs_set_trace_level(vs_trace_level_initial);
    media_manual_clock_stop();
  }
};
