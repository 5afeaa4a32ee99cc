// tests/support/astream_fixture.h: an audio engine stepped by the test thread on the manual
// clock, with its log lines and events collected, the headless sound device reset, and small
// test objects to register. Each test starts the engine afresh (as_init in stepped mode) and
// resets it afterwards. AsLock holds as_mutex for a scope, as every caller of the tick buffers
// outside a run must. AstreamConsole adds the console with its output collected;
// AstreamCountingOver puts the engine's memory on the Counting allocator. Inline, because the
// test-support library is linked after the product libraries.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/audio_device.h"
#include "devices/audio_headless.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"
#include "media/engine/astream_port.h"
#include "media/engine/astream_run.h"
#include "media/base/console.h"
#include "media/base/media_clock.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/counting_mmgr.h"
#include "tests/support/media_manual_clock.h"

// Holds as_mutex for a scope.
class AsLock {
 public:
  AsLock() { os_mutex_lock(as_mutex()); }
  ~AsLock() { os_mutex_unlock(as_mutex()); }
  AsLock(const AsLock&) = delete;
  AsLock& operator=(const AsLock&) = delete;
};

struct AsLine {
  int32_t id;
  int32_t level;
  std::string text;
  bool operator==(const AsLine&) const = default;
};

struct AsEvent {
  int32_t id;
  int32_t code;
  bool operator==(const AsEvent&) const = default;
};

// A test object: the common header, then one port side of each kind.
struct AsTestObject {
  as_object header;
  as_audio_port::output audio_out;
  as_audio_port::input audio_in;
  as_packet_port::output packet_out;
  as_packet_port::input packet_in;
  uint32_t runs_seen;
};

class AstreamStepped : public ::testing::Test {
 public:
  static inline std::vector<AsLine> lines;
  static inline std::vector<AsEvent> events;
  // Objects made and not yet destroyed; freed after each test.
  static inline std::vector<AsTestObject*> live;

  // Lines that contain `part`.
  static size_t line_count(const std::string& part) {
    size_t found = 0;
    for (const AsLine& line : lines) found += line.text.find(part) != std::string::npos;
    return found;
  }
  static size_t event_count(int32_t code) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [code](const AsEvent& e) { return e.code == code; }));
  }

  // Allocates an object the way a kind's create does and registers it (with its codec flags
  // for encoders and decoders); the registration's result in `registered`.
  static AsTestObject* make_object(int32_t id, int32_t kind, as_run_fn run = count_run,
                                   uint32_t codec_flags = 0, int* registered = nullptr) {
    auto* object = static_cast<AsTestObject*>(as_crit_malloc(sizeof(AsTestObject)));
    media_object_header_init(&object->header, id, run);
    object->audio_out.owner = &object->header;
    object->audio_in.owner = &object->header;
    object->packet_out.owner = &object->header;
    object->packet_in.owner = &object->header;
    int result = kind == as_type_encoder || kind == as_type_decoder
                     ? as_register_codec(&object->header, kind, codec_flags)
                     : as_register(&object->header, kind);
    if (registered) *registered = result;
    live.push_back(object);
    return object;
  }
  static void destroy_object(AsTestObject* object) {
    as_deregister(&object->header);
    std::erase(live, object);
    as_crit_free(object);
  }
  static void count_run(as_object* object, uint32_t) {
    ++reinterpret_cast<AsTestObject*>(object)->runs_seen;
  }

  // Runs `ticks` real-time ticks at `load` on this thread.
  static void run_ticks(int ticks, uint32_t load = 0) {
    for (int i = 0; i < ticks; ++i) as_run_tick(load);
  }

 protected:
  void SetUp() override {
    media_manual_clock_start();
    lines.clear();
    events.clear();
    // The engine's tests run on the virtual sound card, whatever the machine has.
    platform_settings_set(platform_setting::sound, "headless");
    audio_headless_reset();
    // Blocks straight from the test's source, with no rings and no warm-up in between.
    audio_device_set_table_for_tests(audio_headless_table());
    as_set_log_callback([](int32_t id, int32_t level, const char* text) {
      lines.push_back({id, level, text});
    });
    as_set_error_callback([](int32_t id, int32_t code) { events.push_back({id, code}); });
    as_set_thread_mode_for_tests(as_thread_mode::stepped);
    as_init();
  }
  void TearDown() override {
    as_reset_for_tests();
    for (AsTestObject* object : live) as_crit_free(object);
    live.clear();
    audio_device_set_table_for_tests(nullptr);
    audio_headless_reset();
    platform_settings_set(platform_setting::sound, nullptr);
    media_manual_clock_stop();
  }
};

// The send half of the chain tests: microphone (the headless source) -> encoder (20 ms
// packets) -> transmitter, whose send function pushes each packet into the receiver
// `far_end`. Connected on construction; the test connects far_end's output and must
// disconnect it again before the chain is destroyed. One chain at a time.
class AsSendChain {
 public:
  AsSendChain(uint32_t flags, int32_t rate)
      : microphone(as_microphone_create(0x61)),
        encoder(as_encoder_create(0x62, 20, flags, rate)),
        transmitter(as_transmitter_create(0x63, nullptr, forward)),
        far_end(as_receiver_create(0x64)) {
    current_ = far_end;
    EXPECT_FALSE(as_microphone_is_broken(microphone));
    EXPECT_FALSE(as_encoder_object(encoder)->broken);
    EXPECT_EQ(as_connect_audio(as_microphone_get_output(microphone), as_encoder_get_input(encoder)),
              1);
    EXPECT_EQ(
        as_connect_packet(as_encoder_get_output(encoder), as_transmitter_get_input(transmitter)),
        1);
  }
  ~AsSendChain() {
    EXPECT_EQ(
        as_disconnect_audio(as_microphone_get_output(microphone), as_encoder_get_input(encoder)),
        1);
    EXPECT_EQ(
        as_disconnect_packet(as_encoder_get_output(encoder), as_transmitter_get_input(transmitter)),
        1);
    EXPECT_EQ(as_encoder_destroy(encoder), 1);
    EXPECT_EQ(as_transmitter_destroy(transmitter), 1);
    EXPECT_EQ(as_receiver_destroy(far_end), 1);
    EXPECT_EQ(as_microphone_destroy(microphone), 1);
    current_ = nullptr;
  }
  AsSendChain(const AsSendChain&) = delete;
  AsSendChain& operator=(const AsSendChain&) = delete;

  // Queues `keys` as in-band DTMF.
  void send_dtmf(const char* keys, int32_t on_ms, int32_t off_ms) {
    for (const char* key = keys; *key; ++key) as_encoder_send_dtmf(encoder, *key, on_ms, off_ms);
  }

  as_microphone* const microphone;
  as_encoder* const encoder;
  as_transmitter* const transmitter;
  as_receiver* const far_end;

 private:
  static void forward(void*, const uint8_t* packet, int32_t length, uint32_t) {
    as_receiver_deliver(current_, packet, length, 0);
  }
  static inline as_receiver* current_ = nullptr;
};

// The stepped engine with the console's command table and its output collected.
class AstreamConsole : public AstreamStepped {
 public:
  static inline std::vector<std::string> printed;

 protected:
  void SetUp() override {
    console_init();
    printed.clear();
    console_set_output_callback([](int32_t, const char* text) { printed.push_back(text); });
    AstreamStepped::SetUp();
  }
  void TearDown() override {
    AstreamStepped::TearDown();
    console_set_output_callback(nullptr);
    console_shutdown();
  }
};

// An engine fixture whose allocator is Counting's table, set before as_init so that the
// engine's own memory (tick buffers, heaps, sample slots) comes from it and goes back to it.
template <typename Engine>
class AstreamCountingOver : public Engine {
 protected:
  void SetUp() override {
    table_ = Counting::table();
    Counting::clear();
    as_mem_set_allocator(&table_);
    Engine::SetUp();
  }
  mmgr_fxns table_{};
};
using AstreamCounting = AstreamCountingOver<AstreamStepped>;
