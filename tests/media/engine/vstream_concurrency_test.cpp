// The video engine with its real thread and frame tick while application threads create,
// connect, disconnect and destroy objects. Bounded in real time: 10 s (the soak's figure
// of merit is how much churn overlaps the run loop, not a timing).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "media/base/os.h"
#include "media/engine/vs_encoder.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "media/engine/vstream_run.h"
#include "platform/clock.h"
#include "tests/support/fake_alg.h"
#include "tests/support/vstream_fixture.h"

namespace {

// The soak churns until every count it checks has been reached (about what 10 s held
// unloaded), however slowly a loaded machine runs it; the deadline only ends a hung run.
constexpr uint64_t kSoakHangMs = 300'000;
constexpr uint64_t kSoakCreated = 500'000;  // objects made by the workers together
constexpr uint64_t kSoakRuns = 1'000'000;
constexpr uint64_t kSoakEngineReports = 500;  // one per 150 ticks
constexpr int kWorkers = 4;
constexpr size_t kObjectsPerWorker = 16;  // 64 at most: the table never fills
constexpr int64_t kBacklogTicks = 4;      // the ticker keeps at most this many pending

const int32_t kKinds[] = {vs_type_camera,  vs_type_scaleto, vs_type_compose,  vs_type_encoder,
                          vs_type_display, vs_type_decoder, vs_type_backdrop, vs_type_desktop};

struct SoakObject {
  vs_object header;
  vs_frame_port::output frame_out;
  vs_frame_port::input frame_in;
  vs_packet_port::output packet_out;
  vs_packet_port::input packet_in;
  uint32_t runs_seen;        // written by the engine thread under vsm
  uint32_t frames_consumed;  // the producer's counter the last run saw
};

std::atomic<uint64_t> object_runs{0};
std::atomic<uint64_t> engine_reports{0};
std::atomic<uint64_t> object_reports{0};
std::atomic<uint64_t> bad_reports{0};

// Runs on the engine thread with vsm held, like a kind's run: reads its source, produces,
// sheds load.
void soak_run(vs_object* header, int) {
  auto* object = reinterpret_cast<SoakObject*>(header);
  ++object->runs_seen;
  object_runs.fetch_add(1, std::memory_order_relaxed);
  if (object->frame_in.connected) {
    const vs_frame_port::output* source = object->frame_in.peer;
    auto* producer = static_cast<const SoakObject*>(source->owner);
    if (producer->header.valid != vs_object_valid) bad_reports.fetch_add(1);
    object->frames_consumed = source->frame_counter;
  }
  uint32_t percent = 0;
  if (vs_skip_decision(header, 0, &percent))
    ++header->skipped;
  else
    ++object->frame_out.frame_counter;
  if (percent < 25 || percent > 100) bad_reports.fetch_add(1);
}

void soak_profile(int32_t id, uint32_t, int32_t memory, int32_t record_size, uint32_t percent_run,
                  const vs_profile_record*) {
  if (id == 0 || id == static_cast<int32_t>(vs_pass_non_real_time)) {
    engine_reports.fetch_add(1, std::memory_order_relaxed);
    // At most 64 objects of one size each are registered at any time.
    if (memory < 0 || memory > kWorkers * int32_t{kObjectsPerWorker} * 4096)
      bad_reports.fetch_add(1);
  } else {
    object_reports.fetch_add(1, std::memory_order_relaxed);
    if (memory < record_size || percent_run > 100) bad_reports.fetch_add(1);
  }
}

class Worker {
 public:
  Worker(int index, uint32_t seed) : index_(index), random_(seed) {}

  // Steps until `enough` holds (checked every 64 steps) or the deadline passes.
  template <typename Enough>
  void run(uint64_t deadline_ms, Enough enough) {
    for (uint64_t steps = 0; steps % 64 != 0 || !enough(); ++steps) {
      if (steps % 64 == 0 && platform_clock_ms() > deadline_ms) {
        hung = true;
        break;
      }
      step();
    }
    for (SoakObject* object : objects_) disconnect_all(object);
    while (!objects_.empty()) destroy(objects_.back());
  }

  uint64_t created = 0;
  uint64_t destroyed = 0;
  uint64_t lost = 0;  // registered objects the table did not know
  std::atomic<uint64_t> created_so_far{0};
  bool hung = false;
  uint64_t refusals = 0;

 private:
  size_t pick() { return std::uniform_int_distribution<size_t>(0, objects_.size() - 1)(random_); }

  void step() {
    switch (std::uniform_int_distribution<int>(0, 5)(random_)) {
      case 0:
      case 1:
        if (objects_.size() < kObjectsPerWorker) create();
        break;
      case 2:
        if (objects_.size() >= 2) connect(objects_[pick()], objects_[pick()]);
        break;
      case 3:
        if (!objects_.empty()) disconnect_all(objects_[pick()]);
        break;
      default:
        if (!objects_.empty()) destroy(objects_[pick()]);
        break;
    }
  }

  void create() {
    auto* object = static_cast<SoakObject*>(vs_crit_malloc(sizeof(SoakObject)));
    int32_t kind = kKinds[std::uniform_int_distribution<size_t>(0, std::size(kKinds) - 1)(random_)];
    os_mutex_lock(vs_mutex());
    object->header.id = (index_ << 16) | static_cast<int32_t>(created & 0xFFFF);
    object->header.run = soak_run;
    object->frame_out.owner = object;
    object->frame_in.owner = object;
    object->packet_out.owner = object;
    object->packet_in.owner = object;
    vs_register(&object->header, kind);
    os_mutex_unlock(vs_mutex());
    if (vs_object_slot(&object->header) < 0) ++lost;
    objects_.push_back(object);
    ++created;
    created_so_far.store(created, std::memory_order_relaxed);
  }

  void connect(SoakObject* producer, SoakObject* consumer) {
    if (producer == consumer) return;
    if (!vs_frame_connect(&producer->frame_out, &consumer->frame_in)) ++refusals;
    if (!vs_packet_connect(&producer->packet_out, &consumer->packet_in)) ++refusals;
  }

  // Disconnects the object's inputs, and its outputs from every consumer of this worker.
  void disconnect_all(SoakObject* object) {
    if (object->frame_in.connected)
      (void)vs_frame_disconnect(object->frame_in.peer, &object->frame_in);
    if (object->packet_in.connected)
      (void)vs_packet_disconnect(object->packet_in.peer, &object->packet_in);
    for (SoakObject* other : objects_) {
      if (other->frame_in.peer == &object->frame_out)
        (void)vs_frame_disconnect(&object->frame_out, &other->frame_in);
      if (other->packet_in.peer == &object->packet_out)
        (void)vs_packet_disconnect(&object->packet_out, &other->packet_in);
    }
  }

  // As a kind's destroy: refused while a port is connected, else deregistered under vsm and
  // freed after.
  void destroy(SoakObject* object) {
    os_mutex_lock(vs_mutex());
    bool connected = object->frame_out.fan_out != 0 || object->frame_in.connected ||
                     object->packet_out.connected || object->packet_in.connected;
    if (connected) {
      os_mutex_unlock(vs_mutex());
      disconnect_all(object);
      return;
    }
    if (vs_object_slot(&object->header) < 0) ++lost;
    vs_deregister(&object->header);
    os_mutex_unlock(vs_mutex());
    std::erase(objects_, object);
    vs_crit_free(object);
    ++destroyed;
  }

  int32_t index_;
  std::mt19937 random_;
  std::vector<SoakObject*> objects_;
};

uint32_t soak_seed() {
  if (const char* text = std::getenv("TB_VSTREAM_SOAK_SEED")) return std::strtoul(text, nullptr, 0);
  return std::random_device{}();
}

// Also pins the engine report that summed the table without vsm while a destroy freed a record.
TEST(VstreamSoak, churning_objects_never_race_the_run_loop_or_the_engine_report) {
  uint32_t seed = soak_seed();
  std::printf("seed %u (TB_VSTREAM_SOAK_SEED=%u repeats it)\n", seed, seed);
  vs_init();
  vs_set_profile_callback(soak_profile);

  const uint64_t deadline_ms = platform_clock_ms() + kSoakHangMs;
  std::atomic<bool> stop_ticking{false};
  // Ticks as fast as the engine takes them, keeping a small backlog, so that engine reports
  // (every 150 ticks) fall while the workers destroy objects.
  std::thread ticker([&] {
    int64_t posted = 0;
    while (!stop_ticking.load()) {
      if (posted - int64_t{vs_tick_count()} < kBacklogTicks) {
        vs_thread_tick();
        ++posted;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::deque<Worker> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(i, seed + static_cast<uint32_t>(i));
  auto enough = [&workers] {
    uint64_t made = 0;
    for (const Worker& worker : workers) made += worker.created_so_far.load();
    return made >= kSoakCreated && object_runs.load() >= kSoakRuns &&
           engine_reports.load() >= kSoakEngineReports;
  };
  std::vector<std::thread> threads;
  for (Worker& worker : workers)
    threads.emplace_back([&worker, deadline_ms, &enough] { worker.run(deadline_ms, enough); });
  for (std::thread& thread : threads) thread.join();
  stop_ticking.store(true);
  ticker.join();

  uint64_t created = 0;
  uint64_t destroyed = 0;
  for (const Worker& worker : workers) {
    EXPECT_FALSE(worker.hung) << "the counts below were not reached in " << kSoakHangMs << " ms";
    EXPECT_EQ(worker.lost, 0u);
    created += worker.created;
    destroyed += worker.destroyed;
  }
  EXPECT_EQ(vs_object_count(), 0);
  EXPECT_EQ(created, destroyed);
  EXPECT_GE(created, kSoakCreated);
  EXPECT_GE(object_runs.load(), kSoakRuns);
  EXPECT_GE(engine_reports.load(), kSoakEngineReports);
  EXPECT_EQ(bad_reports.load(), 0u);
  std::printf("%llu objects, %llu runs, %llu ticks, %llu engine and %llu object reports\n",
              static_cast<unsigned long long>(created),
              static_cast<unsigned long long>(object_runs.load()),
              static_cast<unsigned long long>(vs_tick_count()),
              static_cast<unsigned long long>(engine_reports.load()),
              static_cast<unsigned long long>(object_reports.load()));

  vs_reset_for_tests();
  vs_set_profile_callback(nullptr);
}

// Far-end and application key-picture requests come from other threads while the engine
// codes pictures: every request takes vsm, so none races the run (TSan) and none is lost.
class VsEncoderRequests : public VstreamStepped {};

TEST_F(VsEncoderRequests, key_picture_requests_from_other_threads) {
  fake_alg codec;
  vs_encoder_set_codec_for_tests(vs_encoder_h264, codec.fxns());
  vs_encoder* encoder = vs_encoder_create(1, 176, 144, vs_encoder_h264);
  ASSERT_NE(encoder, nullptr);
  VsPictureSource* source = make_source(2);
  VsPacketConsumer* consumer = make_consumer(3);
  VsTestPicture picture(176, 144);
  source->picture = &picture.picture;
  ASSERT_EQ(vs_frame_connect(&source->out, vs_encoder_get_input(encoder)), 1);
  ASSERT_EQ(vs_packet_connect(vs_encoder_get_output(encoder), &consumer->packet_in), 1);

  constexpr int kRequests = 2000;
  std::thread far_end([consumer] {
    for (int i = 0; i < kRequests; ++i) consumer->back_channel(static_cast<uint32_t>(i));
  });
  std::thread application([encoder] {
    for (int i = 0; i < kRequests; ++i) vs_encoder_insert_keyframe(encoder);
  });
  for (int tick = 0; tick < 500; ++tick) {
    ++source->out.frame_counter;
    run_ticks(1);
  }
  far_end.join();
  application.join();
  // Every run coded its picture.
  const std::vector<int32_t> commands = codec.controls();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), venc_cmd_input), 500);

  ASSERT_EQ(vs_frame_disconnect(&source->out, vs_encoder_get_input(encoder)), 1);
  ASSERT_EQ(vs_packet_disconnect(vs_encoder_get_output(encoder), &consumer->packet_in), 1);
  EXPECT_EQ(vs_encoder_destroy(encoder), 1);
  vs_encoder_set_codec_for_tests(vs_encoder_h264, nullptr);
}

}  // namespace
