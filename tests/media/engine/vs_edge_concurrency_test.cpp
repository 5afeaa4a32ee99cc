// The edge objects' and the picture producers' destroys and the sink's fast-update request
// against connects and disconnects on another thread, and the camera's frame slot filled on one thread while the
// engine takes frames on another (TSan runs these).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "devices/camera_capture.h"
#include "media/base/os.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_compose.h"
#include "media/engine/vs_desktop.h"
#include "media/engine/vs_scaleto.h"
#include "media/engine/vs_sink.h"
#include "media/engine/vstream.h"
#include "platform/camera.h"
#include "platform/hotplug.h"
#include "platform/screen_capture.h"
#include "platform/settings.h"
#include "tests/support/eventually.h"
#include "tests/support/vstream_fixture.h"

namespace {

constexpr int kRounds = 200;

// Holds vsm for a scope, as the application's own checks must.
class VsmHeld {
 public:
  VsmHeld() { os_mutex_lock(vs_mutex()); }
  ~VsmHeld() { os_mutex_unlock(vs_mutex()); }
  VsmHeld(const VsmHeld&) = delete;
  VsmHeld& operator=(const VsmHeld&) = delete;
};

// One edge object and the peer a second thread connects to it and disconnects again.
struct DestroyCase {
  const char* what;
  std::function<vs_object*()> create;
  std::function<int()> destroy;
  std::function<int()> connect;  // the connect and disconnect results
  std::function<int()> disconnect;
  std::function<bool()> peer_connected;
};

class VsEdgeRace : public VstreamStepped {
 protected:
  void SetUp() override {
    VstreamStepped::SetUp();
    platform_settings_set(platform_setting::camera, "headless");
    camera_headless_reset();
    screen_capture_headless_reset();
  }
  void TearDown() override {
    camera_headless_reset();
    hotplug_reset_for_tests();
    platform_settings_set(platform_setting::camera, nullptr);
    screen_capture_headless_reset();
    VstreamStepped::TearDown();
  }

  // The connecting thread connects only while the object is in the table (checked under
  // vsm, so the check and the connect are one step); the destroying thread retries until
  // the destroy succeeds. A destroy that freed a connected object would leave the peer
  // connected to freed memory.
  void race(DestroyCase& c) {
    for (int round = 0; round < kRounds; ++round) {
      vs_object* object = c.create();
      std::atomic<bool> go{false};
      std::thread connector([&] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          {
            VsmHeld held;
            if (vs_object_slot(object) < 0) return;
            EXPECT_EQ(c.connect(), 1);
          }
          std::this_thread::yield();
          VsmHeld held;
          EXPECT_EQ(c.disconnect(), 1);
        }
      });
      go.store(true);
      int refusals = 0;
      while (c.destroy() == 0) {
        ++refusals;
        std::this_thread::yield();
      }
      connector.join();
      EXPECT_FALSE(c.peer_connected()) << c.what << " round " << round;
      static_cast<void>(refusals);
    }
  }
};

TEST_F(VsEdgeRace, destroys_never_free_a_connected_object) {
  camera_headless_add_device("Camera", 32, 16, 30);
  VsPacketConsumer* consumer = make_consumer(1);
  VsTestObject* producer = make_object(2, 4, nullptr);
  producer->packet_out.back_channel = [](void*, uint32_t) {};

  vs_camera* camera = nullptr;
  vs_sink* sink = nullptr;
  vs_receiver* receiver = nullptr;
  std::vector<DestroyCase> cases = {
      {"camera", [&] { return vs_camera_object(camera = vs_camera_create(3, 32, 16, nullptr)); },
       [&] { return vs_camera_destroy(camera); },
       [&] { return vs_frame_connect(vs_camera_get_output(camera), &consumer->frame_in); },
       [&] { return vs_frame_disconnect(vs_camera_get_output(camera), &consumer->frame_in); },
       [&] { return consumer->frame_in.connected != 0; }},
      {"sink", [&] { return vs_sink_object(sink = vs_sink_create(4, nullptr, nullptr)); },
       [&] { return vs_sink_destroy(sink); },
       [&] { return vs_packet_connect(&producer->packet_out, vs_sink_get_port(sink)); },
       [&] { return vs_packet_disconnect(&producer->packet_out, vs_sink_get_port(sink)); },
       [&] { return producer->packet_out.connected != 0; }},
      {"receiver",
       [&] { return vs_receiver_object(receiver = vs_receiver_create(5, nullptr, nullptr)); },
       [&] { return vs_receiver_destroy(receiver); },
       [&] { return vs_packet_connect(vs_receiver_get_output(receiver), &consumer->packet_in); },
       [&] { return vs_packet_disconnect(vs_receiver_get_output(receiver), &consumer->packet_in); },
       [&] { return consumer->packet_in.connected != 0; }},
  };
  for (DestroyCase& c : cases) {
    SCOPED_TRACE(c.what);
    race(c);
  }
}

TEST_F(VsEdgeRace, producer_destroys_never_free_a_connected_object) {
  VsPacketConsumer* consumer = make_consumer(1);
  vstream_desktop* desktop = nullptr;
  vs_backdrop* backdrop = nullptr;
  vs_scaleto* scaleto = nullptr;
  vs_compose* compose = nullptr;
  // The output's address without the desktop getter's counter step (which takes vsm and
  // writes the counter): taken once, right after creation.
  vs_frame_port::output* desktop_out = nullptr;
  std::vector<DestroyCase> cases = {
      {"desktop",
       [&] {
         desktop = vs_desktop_create(3);
         desktop_out = vs_desktop_get_output(desktop);
         return vs_desktop_object(desktop);
       },
       [&] { return vs_desktop_destroy(desktop); },
       [&] { return vs_frame_connect(desktop_out, &consumer->frame_in); },
       [&] { return vs_frame_disconnect(desktop_out, &consumer->frame_in); },
       [&] { return consumer->frame_in.connected != 0; }},
      {"backdrop",
       [&] { return vs_backdrop_object(backdrop = vs_backdrop_create(4, 64, 64, 2, 0x008080)); },
       [&] { return vs_backdrop_destroy(backdrop); },
       [&] { return vs_frame_connect(vs_backdrop_get_output(backdrop), &consumer->frame_in); },
       [&] { return vs_frame_disconnect(vs_backdrop_get_output(backdrop), &consumer->frame_in); },
       [&] { return consumer->frame_in.connected != 0; }},
      {"scaleto",
       [&] { return vs_scaleto_object(scaleto = vs_scaleto_create(5, 64, 64, 0)); },
       [&] { return vs_scaleto_destroy(scaleto); },
       [&] { return vs_frame_connect(vs_scaleto_get_output(scaleto), &consumer->frame_in); },
       [&] { return vs_frame_disconnect(vs_scaleto_get_output(scaleto), &consumer->frame_in); },
       [&] { return consumer->frame_in.connected != 0; }},
      {"compose",
       [&] { return vs_compose_object(compose = vs_compose_create(6, 64, 64)); },
       [&] { return vs_compose_destroy(compose); },
       [&] { return vs_frame_connect(vs_compose_get_output(compose), &consumer->frame_in); },
       [&] { return vs_frame_disconnect(vs_compose_get_output(compose), &consumer->frame_in); },
       [&] { return consumer->frame_in.connected != 0; }},
  };
  for (DestroyCase& c : cases) {
    SCOPED_TRACE(c.what);
    race(c);
  }
}

// Whether the producer's back channel may be called: set under vsm while it is connected.
bool back_channel_live = false;
std::atomic<int> back_channel_calls{0};

TEST_F(VsEdgeRace, sink_notify_never_calls_a_back_channel_that_is_gone) {
  VsTestObject* producer = make_object(1, 4, nullptr);
  producer->packet_out.back_channel = [](void*, uint32_t) {
    EXPECT_TRUE(back_channel_live);
    back_channel_calls.fetch_add(1);
  };
  vs_sink* sink = vs_sink_create(2, nullptr, nullptr);
  back_channel_live = false;
  back_channel_calls = 0;
  std::atomic<bool> stop{false};
  std::thread connector([&] {
    for (int round = 0; round < 4 * kRounds; ++round) {
      {
        VsmHeld held;
        ASSERT_EQ(vs_packet_connect(&producer->packet_out, vs_sink_get_port(sink)), 1);
        back_channel_live = true;
      }
      std::this_thread::yield();
      VsmHeld held;
      back_channel_live = false;
      ASSERT_EQ(vs_packet_disconnect(&producer->packet_out, vs_sink_get_port(sink)), 1);
    }
    stop.store(true);
  });
  while (!stop.load()) vs_sink_notify(sink, 0);
  connector.join();
  EXPECT_EQ(vs_sink_destroy(sink), 1);
}

TEST_F(VsEdgeRace, frames_arrive_on_one_thread_while_the_engine_takes_them) {
  const int device = camera_headless_add_device("Pattern", 32, 16, 30);
  ASSERT_TRUE(camera_headless_set_source(device, camera_headless_source::pattern, nullptr));
  vs_camera* camera = vs_camera_create(1, 32, 16, nullptr);
  ASSERT_FALSE(vs_camera_is_broken(camera));
  VsPacketConsumer* consumer = make_consumer(2);
  ASSERT_EQ(vs_frame_connect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  ASSERT_TRUE(camera_headless_step(device));  // a frame before the first run
  std::atomic<bool> stop{false};
  std::thread streaming([&] {
    while (!stop.load()) {
      ASSERT_TRUE(camera_headless_step(device));
      std::this_thread::yield();
    }
  });
  constexpr int ticks = 4 * kRounds;
  for (int tick = 0; tick < ticks; ++tick) {
    run_ticks(1);
    std::this_thread::yield();
  }
  stop.store(true);
  streaming.join();
  // Every run offered a picture; frames that came between two runs replaced each other.
  ASSERT_EQ(consumer->pictures.size(), static_cast<size_t>(ticks));
  const uint32_t counter = vs_camera_get_output(camera)->frame_counter;
  EXPECT_GE(counter, 1u);
  EXPECT_LE(counter, static_cast<uint32_t>(ticks));
  // The last picture is whole: the moving ramp rises by one along a line.
  const surface& last = consumer->pictures.back();
  for (int column = 1; column < 32; ++column)
    EXPECT_EQ(static_cast<uint8_t>(last.y[column] - last.y[column - 1]), 1) << column;
  ASSERT_EQ(vs_frame_disconnect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  EXPECT_EQ(vs_camera_destroy(camera), 1);
}

TEST_F(VsEdgeRace, a_streaming_thread_delivers_a_frame_per_interval_of_the_clock) {
  const int device = camera_headless_add_device("Streaming", 32, 16, 10);  // 100 ms a frame
  ASSERT_TRUE(camera_headless_set_source(device, camera_headless_source::pattern, nullptr));
  vs_camera* camera = vs_camera_create(1, 32, 16, nullptr);
  VsPacketConsumer* consumer = make_consumer(2);
  ASSERT_EQ(vs_frame_connect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  ASSERT_TRUE(camera_headless_start_streaming(device));
  EXPECT_FALSE(camera_headless_start_streaming(device));
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    platform_clock_advance_ms(100);
    // The engine takes the frame once the thread has put it into the slot.
    ASSERT_TRUE(eventually([&] {
      run_ticks(1);
      return vs_camera_get_output(camera)->frame_counter == frame;
    }));
    EXPECT_EQ(consumer->pictures.back().y[0], static_cast<uint8_t>(frame - 1));
  }
  // Without the clock moving, no further frame comes.
  run_ticks(3);
  EXPECT_EQ(vs_camera_get_output(camera)->frame_counter, 3u);
  ASSERT_EQ(vs_frame_disconnect(vs_camera_get_output(camera), &consumer->frame_in), 1);
  // The close stops and joins the thread.
  EXPECT_EQ(vs_camera_destroy(camera), 1);
}

// Hot-plug records are appended on one thread while the notifier's thread walks them.
TEST_F(VsEdgeRace, hotplug_registrations_race_the_notifier_walking_the_records) {
  static std::atomic<int> first{0};
  static std::atomic<int> later{0};
  first = 0;
  later = 0;
  vs_camera_register_hotplug(
      [](void*) {
        ++first;
        eventually_notify();
      },
      nullptr);
  std::thread registering([] {
    for (int i = 0; i < kRounds; ++i) vs_camera_register_hotplug([](void*) { ++later; }, nullptr);
  });
  for (int i = 0; i < kRounds; ++i) hotplug_simulate(platform_hotplug_class::video);
  registering.join();
  EXPECT_TRUE(eventually([] { return first.load() == kRounds; }));
  // One more notification after every registration reaches each record once more.
  hotplug_simulate(platform_hotplug_class::video);
  EXPECT_TRUE(eventually([] { return first.load() == kRounds + 1; }));
  hotplug_stop();
  EXPECT_EQ(first.load(), kRounds + 1);
  EXPECT_GE(later.load(), kRounds);
}

}  // namespace
