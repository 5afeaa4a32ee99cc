// tests/support/vstream_fixture.h: a video engine stepped by the test thread on the manual
// clock, with its log lines and events collected, and small test objects to register. Each
// test starts the engine afresh (vs_init in stepped mode) and resets it afterwards. Inline,
// because the test-support library is linked after the product libraries.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "media/engine/media_clock.h"
#include "media/engine/vs_log.h"
#include "media/engine/vs_mem.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "media/engine/vstream_run.h"
#include "platform/clock.h"
#include "tests/support/media_manual_clock.h"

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

class VstreamStepped : public ::testing::Test {
 public:
  static inline std::vector<VsLine> lines;
  static inline std::vector<VsEvent> events;
  // Objects made and not yet destroyed; freed after each test.
  static inline std::vector<VsTestObject*> live;

  // Lines that contain `part`.
  static size_t line_count(const std::string& part) {
    size_t found = 0;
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

  // Runs `ticks` real-time ticks at `load_level` on this thread.
  static void run_ticks(int ticks, uint32_t load_level = 0) {
    for (int i = 0; i < ticks; ++i) vs_run(load_level);
  }

 protected:
  void SetUp() override {
    media_manual_clock_start();
    lines.clear();
    events.clear();
    vs_set_log_callback([](int32_t id, int32_t level, const char* text) {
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
    vs_set_log_callback(nullptr);
    vs_set_error_callback(nullptr);
    vs_set_trace_level(vs_trace_level_initial);
    media_manual_clock_stop();
  }
};
