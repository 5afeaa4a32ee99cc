// tests/client/media/media_control_harness.h: media control over the engines stepped by the
// test thread on the manual clock, with the headless devices: cameras fed by the tagged
// Y4M of tools/tagged_video.py, the virtual sound card, the headless display on a main
// window of the test's own. The send hooks collect the coded packets, which the test can
// feed back into the receive entries (a loopback far end) from another thread, outside
// the engine's lock. Inline, as the other fixtures.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/adapt/rx_rate_control.h"
#include "client/app/klav.h"
#include "client/base/klav_state.h"
#include "client/media/media_control.h"
#include "client/media/media_control_internal.h"
#include "client/media/media_hooks.h"
#include "devices/audio_device.h"
#include "devices/audio_device_lists.h"
#include "devices/sound_layer.h"
#include "media/base/media_clock.h"
#include "media/engine/astream.h"
#include "media/engine/astream_run.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_run.h"
#include "platform/audio_device.h"
#include "platform/camera.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"
#include "tests/client/rtp_records.h"
#include "tests/support/media_manual_clock.h"
#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/runtime_start.h"
#include "video/display_layer/display_layer.h"

// The packets the engine handed the send hooks, by stream.
struct media_sent {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> audio, video, content;
  std::vector<bool> fast_updates;
};

inline media_sent& media_sent_packets() {
  static media_sent sent;
  return sent;
}

inline void media_sent_clear() {
  media_sent& s = media_sent_packets();
  std::lock_guard lock(s.mutex);
  s.audio.clear();
  s.video.clear();
  s.content.clear();
  s.fast_updates.clear();
}

// The far end of the tests: the sends are collected; the decoder reports reach the real
// receive-rate controller, as in the program.
inline const media_hooks* media_collecting_hooks() {
  static const media_hooks hooks = {
      [](const uint8_t* data, int32_t length) {
        std::lock_guard lock(media_sent_packets().mutex);
        media_sent_packets().audio.emplace_back(data, data + length);
      },
      [](const uint8_t* data, int32_t length) {
        std::lock_guard lock(media_sent_packets().mutex);
        media_sent_packets().video.emplace_back(data, data + length);
      },
      [](const uint8_t* data, int32_t length) {
        std::lock_guard lock(media_sent_packets().mutex);
        media_sent_packets().content.emplace_back(data, data + length);
      },
      [](bool content) {
        std::lock_guard lock(media_sent_packets().mutex);
        media_sent_packets().fast_updates.push_back(content);
      },
      on_decoder_report,
      rx_rate_controller_init,
  };
  return &hooks;
}

inline std::vector<std::vector<uint8_t>> media_take_audio() {
  std::lock_guard lock(media_sent_packets().mutex);
  return std::exchange(media_sent_packets().audio, {});
}

// Takes the video packets sent so far.
inline std::vector<std::vector<uint8_t>> media_take_video() {
  std::lock_guard lock(media_sent_packets().mutex);
  return std::exchange(media_sent_packets().video, {});
}

inline std::vector<std::vector<uint8_t>> media_take_content() {
  std::lock_guard lock(media_sent_packets().mutex);
  return std::exchange(media_sent_packets().content, {});
}

// The tagged Y4M (written once per process).
inline std::string media_tagged_y4m(int width = 640, int height = 480, int frames = 60) {
  static std::string made[4];
  const int slot = width == 640 ? 0 : width == 512 ? 1 : 2;
  if (!made[slot].empty()) return made[slot];
  // One file per process: ctest runs the tests of one program in parallel processes.
  const std::string path = std::string(::testing::TempDir()) + "media_tagged_" +
                           std::to_string(::getpid()) + "_" +
                           std::to_string(width) + "x" + std::to_string(height) + ".y4m";
  EXPECT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py",
                             "write", path, "--size",
                             std::to_string(width) + "x" + std::to_string(height), "--frames",
                             std::to_string(frames)},
                            nullptr),
            0);
  made[slot] = path;
  return path;
}

class MediaControlTest : public ::testing::Test {
 protected:
  static intptr_t main_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                                 intptr_t lparam) {
    {
      std::lock_guard lock(posted_mutex());
      posted().push_back(message);
      posted_lparams().push_back(lparam);
    }
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  static std::mutex& posted_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<uint32_t>& posted() {
    static std::vector<uint32_t> messages;
    return messages;
  }
  // Each message's lparam, beside posted().
  static std::vector<intptr_t>& posted_lparams() {
    static std::vector<intptr_t> lparams;
    return lparams;
  }
  // The lparam the main window last got with `message` (under the posted mutex).
  intptr_t last_lparam(uint32_t message) {
    std::lock_guard lock(posted_mutex());
    for (size_t i = posted().size(); i-- > 0;)
      if (posted()[i] == message) return posted_lparams()[i];
    return -1;
  }
  // Runs the main window's queued messages; the count of `message` seen so far.
  size_t pump(uint32_t message) {
    message_pump_drain(message_pump_keys::as_queued);
    std::lock_guard lock(posted_mutex());
    return size_t(std::count(posted().begin(), posted().end(), message));
  }

  void SetUp() override {
    media_manual_clock_start();
    platform_settings_set(platform_setting::platform, "headless");
    platform_settings_set(platform_setting::camera, "headless");
    platform_settings_set(platform_setting::sound, "headless");
    platform_settings_set(platform_setting::camera_y4m, nullptr);
    // The setting only counts before the backend is first chosen: another suite of the
    // program may have chosen it already.
    if (platform_window_backend() != platform_backend::headless)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    runtime_start_for_tests();
    // The log before the timers, as the client starts them: a timer service started first
    // has no category, and its trace lines pass every filter for the rest of the program.
    log_output_init(log_output_default_capacity);
    static const bool timers = timer_init() == 0;
    ASSERT_TRUE(timers);
    camera_headless_reset();
    display_headless_reset();
    sound_reset_for_tests();
    audio_device_lists_reset_for_tests();
    platform_audio_virtual_set_devices(platform_audio_virtual_default_devices(1));
    media_sent_clear();
    media_hooks_install(media_collecting_hooks());
    vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
    vs_init();
    as_set_thread_mode_for_tests(as_thread_mode::stepped);
    as_init();
    klav_app& app = klav_state();
    app.max_tx_width = 640;
    app.max_tx_height = 480;
    app.tx_rate = 768000;
    app.rx_rate = 768000;
    static const platform_window_class main_class{"MediaControlTestMain", main_procedure, 0};
    main_window_ = platform_window_create_with(&main_class, platform_window_kind::top_level,
                                               nullptr, {0, 0, 816, 694}, "main", nullptr);
    ASSERT_NE(main_window_, nullptr);
    app.main_window = main_window_;
    {
      std::lock_guard lock(posted_mutex());
      posted().clear();
      posted_lparams().clear();
    }
    ASSERT_TRUE(init_media_control(0));
  }

  void TearDown() override {
    media_control_shutdown_for_tests();
    media_hooks_install(nullptr);
    vs_reset_for_tests();
    as_reset_for_tests();
    camera_headless_reset();
    sound_reset_for_tests();
    platform_window_destroy(main_window_);
    klav_state().main_window = nullptr;
    platform_ui_script_reset();  // a dialog of the test may have read the (empty) rules
    platform_settings_set(platform_setting::camera_y4m, nullptr);
    platform_settings_set(platform_setting::platform, nullptr);
    platform_settings_set(platform_setting::camera, nullptr);
    platform_settings_set(platform_setting::sound, nullptr);
    media_manual_clock_stop();
  }

  // A headless camera fed by the tagged Y4M; its index.
  int add_camera(const char* name = "Test Camera", int width = 640, int height = 480) {
    const int index = camera_headless_add_device(name, width, height, 30);
    EXPECT_TRUE(camera_headless_set_source(index, camera_headless_source::y4m_file,
                                           media_tagged_y4m(width, height).c_str()));
    return index;
  }

  // The chains as the call's start builds them (audio transmit, audio receive, video
  // receive, content receive, video transmit, content transmit, display).
  void build_call(uint32_t codec = 0, bool content_receive = true) {
    char microphone[media_device_name_bytes] = "";
    char camera[media_device_name_bytes] = "";
    (void)create_audio_transmit(microphone, 102, 0);
    EXPECT_TRUE(create_audio_receive());
    EXPECT_TRUE(create_video_receive(codec));
    if (content_receive) EXPECT_TRUE(create_content_receive());
    (void)create_video_transmit(camera, codec, kVideoPayloadType);
    EXPECT_TRUE(create_content_transmit(kContentPayloadType));
    EXPECT_TRUE(create_display(main_window_, 640, 480));
  }

  // One frame tick: the camera's next picture, the engine's run, the sent video packets fed
  // back (from another thread, outside the engine's lock) and a second run that decodes and
  // shows them; the display's window thread has painted when this returns.
  void loop_tick(int camera_index, void (*entry)(const uint8_t*, uint32_t) = video_rx_packet) {
    if (camera_index >= 0) camera_headless_step(camera_index);
    vs_run(0);
    std::vector<std::vector<uint8_t>> packets = media_take_video();
    std::thread far_end([&] {
      for (const std::vector<uint8_t>& packet : packets)
        entry(packet.data(), uint32_t(packet.size()));
    });
    far_end.join();
    platform_clock_advance_ms(34);
    vs_run(0);
    display_headless_settle();
  }

  // One 10 ms audio tick as the engine thread's loop makes it: the sound card's rings move
  // with the platform clock, the device service moves their blocks (as_run_tick alone does
  // not: the thread's loop calls the service before each run), then the engine's run. The
  // audio packets it sent go back into the receive entry from another thread, as the network
  // delivers them; the next tick decodes and plays them.
  static void audio_loop_tick() {
    platform_clock_advance_ms(10);
    sound_service();
    as_run_tick(0);
    std::vector<std::vector<uint8_t>> packets = media_take_audio();
    std::thread far_end([&] {
      for (const std::vector<uint8_t>& packet : packets)
        audio_rx_packet(packet.data(), uint32_t(packet.size()));
    });
    far_end.join();
  }

  static constexpr uint8_t kVideoPayloadType = 109;
  static constexpr uint8_t kContentPayloadType = 107;
  platform_window* main_window_ = nullptr;
};
