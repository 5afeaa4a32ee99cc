// The audio engine with its real thread: the device service without ticks, and application
// threads creating, connecting, disconnecting and destroying objects that pass tick records
// while the run loop runs them and reports to the profile call-up. Apart from the device
// service's real-time figure, each test bounds its work by counts; its deadline only ends a
// hung run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_device.h"
#include "audio/as_packet_buf.h"
#include "audio/dtmf_detect.h"
#include "audio/vad_agc.h"
#include "devices/audio_headless.h"
#include "media/engine/as_decoder.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"
#include "media/engine/astream_port.h"
#include "media/engine/astream_run.h"
#include "media/engine/media_timer.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"
#include "media/base/vs_mem.h"
#include "platform/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/late_wake_probe.h"

namespace {

// The one real-clock measure the engine thread has: without ticks it still services the
// devices once per 100 ms wait. A loaded machine may stretch a wait, hence the margin of one;
// a machine so loaded that a thread sleeping 100 ms at a time as the engine does came back
// more than 50 ms late in all during the same second may have cost the engine a second wait,
// and cannot show the lower bound, which is then not judged: the test says so and skips. The upper bound and the ticks are judged always.
TEST(AstreamThread, without_ticks_the_thread_services_the_device_every_100_ms) {
  platform_clock_use_real();
  audio_headless_reset();
  audio_device_set_table_for_tests(audio_headless_table());  // blocks straight from the source
  as_init();
  as_timer_clear_callback();
  platform_sleep_ms(200);  // ticks posted before the clear are used up by now
  uint64_t before = audio_headless_service_count();
  // A tick posted before the clear may still be taken late on a loaded machine
  // (at most that one); a running tick source would add about 100 in the window.
  const auto ticks_before = as_tick_count();
  LateWakeProbe probe(100);
  platform_sleep_ms(1000);
  uint64_t services = audio_headless_service_count() - before;
  const uint64_t late_ms = probe.stop();
  std::printf("%llu services in 1 s; a 100 ms sleeper came back %llu ms late in all\n",
              static_cast<unsigned long long>(services), static_cast<unsigned long long>(late_ms));
  EXPECT_LE(services, 11u);
  EXPECT_LE(as_tick_count() - ticks_before, 1u);
  as_reset_for_tests();
  if (late_ms > 50)
    GTEST_SKIP() << "the machine is too loaded to judge the lower bound: threads woke "
                 << late_ms << " ms late in all during the second measured (" << services
                 << " services)";
  EXPECT_GE(services, 9u);
}

// The soak churns until every count it checks has been reached, however slowly a loaded
// machine runs it; the deadline only ends a hung run (about 2 s unloaded).
constexpr uint64_t kSoakHangMs = 120'000;
constexpr uint64_t kSoakCreated = 20'000;  // objects made by the workers together
constexpr uint64_t kSoakRuns = 200'000;
constexpr uint64_t kSoakTicksRead = 5'000;
constexpr uint64_t kSoakEngineReports = 100;  // one per 500 ticks
constexpr int kWorkers = 4;
constexpr size_t kObjectsPerWorker = 16;
constexpr int64_t kBacklogTicks = 4;

const int32_t kKinds[] = {as_type_streamer, as_type_microphone, as_type_decoder,
                          as_type_mixer,    as_type_encoder,    as_type_speaker};
const uint32_t kCodecFlags[] = {0x4, 0x8, 0x1, 0x80000, 0x100};

struct SoakObject {
  as_object header;
  as_audio_port::output audio_out;
  as_audio_port::input audio_in;
  tick_record* current;  // a source's tick, held from one run to the next (as_mutex)
  int32_t kind;
};

std::atomic<uint64_t> object_runs{0};
std::atomic<uint64_t> ticks_read{0};
std::atomic<uint64_t> engine_reports{0};
std::atomic<uint64_t> object_reports{0};
std::atomic<uint64_t> bad{0};

// The output's get-tick: the source's current tick, attached, with a reference for the caller.
tick_record* soak_get_tick(as_object* owner) {
  auto* source = reinterpret_cast<SoakObject*>(owner);
  if (!source->current) return nullptr;
  tick_buffer_attach_data(source->current);
  return tick_buffer_add_ref(source->current);
}

// Runs on the engine thread with as_mutex held: sources make a tick, consumers read their
// source's tick, codecs shed load.
void soak_run(as_object* header, uint32_t) {
  auto* object = reinterpret_cast<SoakObject*>(header);
  object_runs.fetch_add(1, std::memory_order_relaxed);
  if (!os_mutex_held_by_caller(as_mutex())) bad.fetch_add(1);
  if (object->kind == as_type_streamer || object->kind == as_type_microphone) {
    tick_buffer_release(object->current);
    object->current = tick_buffer_get_free();
    if (object->current) {
      tick_buffer_map_data(object->current);
      int16_t* samples = tick_buffer_get_data(object->current, 0);
      for (int i = 0; i < 160; ++i) samples[i] = static_cast<int16_t>(header->id + i);
      tick_buffer_free_data(object->current);
    }
  }
  if (object->audio_in.connected) {
    as_audio_port::output* source = object->audio_in.peer;
    if (tick_record* tick = source->get_tick ? source->get_tick(source->owner) : nullptr) {
      const int16_t* samples = tick_buffer_get_data(tick, 0);
      if (samples[5] != static_cast<int16_t>(source->owner->id + 5)) bad.fetch_add(1);
      tick_buffer_unmap_data(tick);
      tick_buffer_release(tick);
      ticks_read.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (as_skip_decision(header, object->kind, as_skip_full)) ++header->skipped;
}

void soak_profile(int32_t id, uint32_t, int32_t memory, int32_t second, uint32_t percent_run) {
  if (id == 0 || id == static_cast<int32_t>(as_pass_non_real_time)) {
    engine_reports.fetch_add(1, std::memory_order_relaxed);
    if (os_mutex_held_by_caller(as_mutex())) bad.fetch_add(1);
    if (memory < 0 || memory > kWorkers * int32_t{kObjectsPerWorker} * 1000 || second != 0)
      bad.fetch_add(1);
  } else {
    object_reports.fetch_add(1, std::memory_order_relaxed);
    if (memory != 1000 || percent_run > 100) bad.fetch_add(1);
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
    while (!objects_.empty()) destroy(objects_.back());
  }

  std::atomic<uint64_t> created_so_far{0};
  bool hung = false;

  uint64_t created = 0;
  uint64_t destroyed = 0;
  uint64_t lost = 0;  // objects the table did not know

 private:
  size_t pick() { return std::uniform_int_distribution<size_t>(0, objects_.size() - 1)(random_); }
  template <typename T, size_t N>
  T choose(const T (&values)[N]) {
    return values[std::uniform_int_distribution<size_t>(0, N - 1)(random_)];
  }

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
    auto* object = static_cast<SoakObject*>(as_crit_malloc(sizeof(SoakObject)));
    object->kind = choose(kKinds);
    // Never id 0: the profile call-up's id 0 is the engine's own report, made without as_mutex;
    // an object of that id reporting under as_mutex (every 65536th of worker 0, when it lived
    // 300 runs) passed for the engine and failed the lock check now and then.
    media_object_header_init(&object->header,
                             ((index_ + 1) << 16) | static_cast<int32_t>(created & 0xFFFF),
                             soak_run);
    object->header.memory = 1000;
    object->audio_out = {&object->header, 0, soak_get_tick};
    object->audio_in = {&object->header, 0, nullptr};
    int registered = object->kind == as_type_encoder || object->kind == as_type_decoder
                         ? as_register_codec(&object->header, object->kind, choose(kCodecFlags))
                         : as_register(&object->header, object->kind);
    if (!registered || as_object_slot(&object->header) < 0) ++lost;
    objects_.push_back(object);
    ++created;
    created_so_far.store(created, std::memory_order_relaxed);
  }

  void connect(SoakObject* producer, SoakObject* consumer) {
    if (producer == consumer || consumer->audio_in.connected) return;
    (void)as_connect_audio(&producer->audio_out, &consumer->audio_in);
  }

  // Disconnects the object's input, and its output from every consumer of this worker.
  void disconnect_all(SoakObject* object) {
    if (object->audio_in.connected)
      (void)as_disconnect_audio(object->audio_in.peer, &object->audio_in);
    for (SoakObject* other : objects_)
      if (other->audio_in.peer == &object->audio_out)
        (void)as_disconnect_audio(&object->audio_out, &other->audio_in);
  }

  // As a kind's destroy: refused while connected; else deregistered and its tick released
  // under as_mutex, and freed after.
  void destroy(SoakObject* object) {
    disconnect_all(object);
    os_mutex_lock(as_mutex());
    if (object->audio_out.fan_out != 0 || object->audio_in.connected) {
      os_mutex_unlock(as_mutex());
      return;
    }
    as_deregister(&object->header);
    tick_buffer_release(object->current);
    os_mutex_unlock(as_mutex());
    std::erase(objects_, object);
    as_crit_free(object);
    ++destroyed;
  }

  int32_t index_;
  std::mt19937 random_;
  std::vector<SoakObject*> objects_;
};

uint32_t soak_seed() {
  if (const char* text = std::getenv("TB_ASTREAM_SOAK_SEED")) return std::strtoul(text, nullptr, 0);
  return std::random_device{}();
}

TEST(AstreamSoak, churning_objects_never_race_the_run_loop_the_tick_buffers_or_the_report) {
  uint32_t seed = soak_seed();
  std::printf("seed %u (TB_ASTREAM_SOAK_SEED=%u repeats it)\n", seed, seed);
  platform_clock_use_real();
  audio_headless_reset();
  audio_device_set_table_for_tests(audio_headless_table());  // blocks straight from the source
  as_init();
  as_timer_clear_callback();  // the ticker below drives the ticks, faster than 10 ms
  as_set_profile_callback(soak_profile);

  const uint64_t deadline_ms = platform_clock_ms() + kSoakHangMs;
  std::atomic<bool> stop_ticking{false};
  std::atomic<uint64_t> posted{0};
  as_set_tick_hook([] {});  // runs under as_mutex on the engine thread each tick
  std::thread ticker([&] {
    // Keeps a small backlog so that codecs shed load and engine reports (every 500 ticks)
    // fall while the workers destroy objects.
    while (!stop_ticking.load()) {
      uint64_t seen_services = audio_headless_service_count();
      if (posted.load() < seen_services + kBacklogTicks) {
        as_thread_tick();
        posted.fetch_add(1);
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
           ticks_read.load() >= kSoakTicksRead && engine_reports.load() >= kSoakEngineReports;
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
  EXPECT_EQ(as_object_count(), 0);
  EXPECT_EQ(created, destroyed);
  EXPECT_GE(created, kSoakCreated);
  EXPECT_GE(object_runs.load(), kSoakRuns);
  EXPECT_GE(ticks_read.load(), kSoakTicksRead);
  EXPECT_GE(engine_reports.load(), kSoakEngineReports);
  EXPECT_EQ(bad.load(), 0u);
  std::printf("%llu objects, %llu runs, %llu ticks read, %llu engine and %llu object reports\n",
              static_cast<unsigned long long>(created),
              static_cast<unsigned long long>(object_runs.load()),
              static_cast<unsigned long long>(ticks_read.load()),
              static_cast<unsigned long long>(engine_reports.load()),
              static_cast<unsigned long long>(object_reports.load()));
  {
    os_mutex_lock(as_mutex());
    EXPECT_EQ(tick_buffer_in_use(), 0);  // every reference given back
    EXPECT_EQ(tick_buffer_double_releases(), 0u);
    os_mutex_unlock(as_mutex());
  }
  as_reset_for_tests();
}

// The send chain on the running engine: microphone, encoder (the product's G.711 codec and
// packetiser) and transmitter, while the application thread sends the encoder messages and
// DTMF keys and changes its packet time. Every packet reaches the send function on the
// engine thread. Bounded in real time; a loaded machine only slows it.
std::atomic<uint64_t> packets_sent{0};
std::atomic<uint64_t> packets_elsewhere{0};

void count_packet(void*, const uint8_t* packet, int32_t length, uint32_t) {
  packets_sent.fetch_add(1);
  if (std::strcmp(os_thread_name(), "as_thread") != 0 || length < 12 || packet[0] != 0x80)
    packets_elsewhere.fetch_add(1);
}

TEST(AstreamThread, encoder_packets_reach_the_transmitter_on_the_engine_thread) {
  platform_clock_use_real();
  audio_headless_reset();
  audio_device_set_table_for_tests(audio_headless_table());  // blocks straight from the source
  audio_headless_capture_tone(1000, 8000);
  as_init();
  packets_sent = 0;
  packets_elsewhere = 0;
  as_microphone* microphone = as_microphone_create(1);
  as_encoder* encoder = as_encoder_create(2, 20, 0x2, 0);
  as_transmitter* transmitter = as_transmitter_create(3, nullptr, count_packet);
  ASSERT_EQ(
      as_connect_packet(as_encoder_get_output(encoder), as_transmitter_get_input(transmitter)), 1);
  ASSERT_EQ(as_connect_audio(as_microphone_get_output(microphone), as_encoder_get_input(encoder)),
            1);
  const uint32_t words[8] = {0, 0, 1, 0x12345678, 0, 0, 0, 0};
  const uint64_t deadline_ms = platform_clock_ms() + 20'000;
  for (int round = 0; packets_sent.load() < 40 && platform_clock_ms() < deadline_ms; ++round) {
    as_encoder_message(encoder, 2, words, 32);
    as_encoder_send_dtmf(encoder, "0123456789"[round % 10], 20, 10);
    as_encoder_set_packet_ms(encoder, round % 2 == 0 ? 20 : 40);
    platform_sleep_ms(5);
  }
  ASSERT_EQ(
      as_disconnect_audio(as_microphone_get_output(microphone), as_encoder_get_input(encoder)), 1);
  ASSERT_EQ(
      as_disconnect_packet(as_encoder_get_output(encoder), as_transmitter_get_input(transmitter)),
      1);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
  EXPECT_EQ(as_transmitter_destroy(transmitter), 1);
  EXPECT_EQ(as_microphone_destroy(microphone), 1);
  EXPECT_GE(packets_sent.load(), 40u);
  EXPECT_EQ(packets_elsewhere.load(), 0u);
  EXPECT_EQ(as_object_count(), 0);
  os_mutex_lock(as_mutex());
  EXPECT_EQ(tick_buffer_in_use(), 0);  // the microphone gave its tick back
  os_mutex_unlock(as_mutex());
  as_reset_for_tests();
}

// The decoder's intake on a network thread (new senders, refused packets) while the engine
// thread runs it and the application sends it messages: the SSRC lines arrive whole, the
// intake's flag reaches the next report, the speaker plays the tone. Run on the product's
// jitter buffer, and on a checking wrapper of it that takes no lock in its measurement calls
// (as the buffer's contract allows) and counts every call that overlaps an add and every
// measurement made without the decoder holding the buffer's lock pair.
std::mutex decoder_lines_mutex;
std::vector<std::string> decoder_lines;
std::atomic<uint32_t> decoder_reports{0};
std::atomic<uint32_t> flagged_intakes{0};     // since the last report
std::atomic<uint32_t> reports_with_flag{0};
std::atomic<uint32_t> flags_without_intake{0};

std::atomic<bool> adding{false};
std::atomic<uint32_t> adds{0};
std::atomic<uint32_t> overlapping_calls{0};
std::atomic<uint32_t> unlocked_measures{0};
std::atomic<uint32_t> measures{0};
thread_local int held = 0;

void check_call() {
  if (adding.load()) overlapping_calls.fetch_add(1);
}
int32_t measure(int32_t value) {
  check_call();
  measures.fetch_add(1);
  if (held <= 0) unlocked_measures.fetch_add(1);
  return value;
}
void w_lock(as_packet_buf* b) {
  as_packet_buf_lock(b);
  ++held;
}
void w_unlock(as_packet_buf* b) {
  --held;
  as_packet_buf_unlock(b);
}
void w_add(as_packet_buf* b, const uint8_t* packet, int32_t length, uint32_t arrival,
           int32_t* status, int force) {
  as_packet_buf_lock(b);  // the buffer's add is atomic; its measurements are not
  adding.store(true);
  std::this_thread::yield();  // widen the window a run outside the lock pair would hit
  as_packet_buf_add(b, packet, length, arrival, status, force);
  if (adds.fetch_add(1) % 50 == 49) {
    *status |= 1;
    flagged_intakes.fetch_add(1);
  }
  adding.store(false);
  as_packet_buf_unlock(b);
}
// Reset, extract and the statistics take the buffer's mutex themselves, and the decoder may
// call them outside its lock pair (it extracts so): an add may still be running when such a
// call begins, and the call then waits for the mutex. So the overlap is looked for where the
// buffer looks for its mutex, inside it (the mutex nests).
void w_reset(as_packet_buf* b) {
  as_packet_buf_lock(b);
  check_call();
  as_packet_buf_reset(b);
  as_packet_buf_unlock(b);
}
int32_t w_extract(as_packet_buf* b, uint8_t* out, int32_t size, int32_t* length, int32_t skip) {
  as_packet_buf_lock(b);
  check_call();
  const int32_t result = as_packet_buf_extract(b, out, size, length, skip);
  as_packet_buf_unlock(b);
  return result;
}
void w_stats(as_packet_buf* b, as_packet_buf_stats* stats, int clear) {
  as_packet_buf_lock(b);
  check_call();
  as_packet_buf_get_stats(b, stats, clear);
  as_packet_buf_unlock(b);
}
int32_t w_jitter(as_packet_buf* b) { return measure(as_packet_buf_jitter_ms(b)); }
int32_t w_packet_ms(as_packet_buf* b) { return measure(as_packet_buf_packet_ms(b)); }
int32_t w_ahead(as_packet_buf* b, int32_t start) {
  return measure(as_packet_buf_ms_ahead(b, start));
}
int32_t w_stale(as_packet_buf* b) { return measure(as_packet_buf_count_stale(b)); }
int32_t w_pending(as_packet_buf* b) { return measure(as_packet_buf_count_pending(b)); }
int32_t w_span(as_packet_buf* b) { return measure(as_packet_buf_seq_span(b)); }
void w_skip(as_packet_buf* b, int32_t count) {
  measure(0);
  as_packet_buf_skip(b, count);
}
void w_adjust(as_packet_buf* b, int32_t keep) {
  measure(0);
  as_yad_packet_adjust_offset(b, keep);
}

const as_decoder_services checking_services = {
    as_packet_buf_memreq,      as_packet_buf_create,      as_packet_buf_destroy,
    w_reset,                   w_lock,                    w_unlock,
    as_packet_buf_control,     w_add,                     w_extract,
    w_stats,                   as_packet_buf_take_status, as_packet_buf_status_name,
    w_jitter,                  w_packet_ms,               w_ahead,
    w_stale,                   w_pending,                 w_span,
    w_skip,                    w_adjust,                  dtmf_detector_init,
    dtmf_detect,               dtmf_debounce,             vad_agc_init,
    vad_agc_process,           vad_agc_control,
};

// `services` null: the product's table. The network thread sends `packets` packets at the
// stream's pace of one per 20 ms, a new sender from every 100th on, and the application's
// messages keep step with it; what the checks below count is waited for by count, however
// slowly a loaded machine runs the threads (the deadline only ends a hung run).
void run_decoder_under_traffic(int packets, const as_decoder_services* services) {
  constexpr int kHangMs = 120'000;  // the unloaded run takes packets x 20 ms; 3 s for 150
  constexpr int kPacketsPerSender = 100;
  const int senders_after_the_first = (packets - 1) / kPacketsPerSender;
  platform_clock_use_real();
  audio_headless_reset();
  audio_device_set_table_for_tests(audio_headless_table());  // blocks straight from the source
  audio_headless_capture_silence();
  as_init();
  as_decoder_set_services_for_tests(services);
  decoder_lines.clear();
  decoder_reports = 0;
  flagged_intakes = 0;
  reports_with_flag = 0;
  flags_without_intake = 0;
  adds = 0;
  overlapping_calls = 0;
  unlocked_measures = 0;
  measures = 0;
  as_set_trace_level(0);
  as_set_log_callback([](int32_t, int32_t, const char* text) {
    if (!std::strstr(text, "SSRC") && !std::strstr(text, "packet buffer error")) return;
    {
      std::lock_guard lock(decoder_lines_mutex);
      decoder_lines.emplace_back(text);
    }
    eventually_notify();
  });
  as_set_decoder_stats_callback([](int32_t, const as_decoder_report* report) {
    decoder_reports.fetch_add(1);
    if (report->flags & 1) {
      reports_with_flag.fetch_add(1);
      if (flagged_intakes.exchange(0) == 0) flags_without_intake.fetch_add(1);
    }
    eventually_notify();
  });
  as_receiver* receiver = as_receiver_create(1);
  as_decoder* decoder = as_decoder_create(2, 0x2, 0);
  as_speaker* speaker = as_speaker_create(3);
  ASSERT_EQ(as_connect_packet(as_receiver_get_output(receiver), as_decoder_get_input(decoder)), 1);
  ASSERT_EQ(as_connect_audio(as_decoder_get_output(decoder), as_speaker_get_input(speaker)), 1);
  std::atomic<int> sent{0};
  std::atomic<int> message_rounds{0};
  std::atomic<bool> network_hung{false};
  std::thread network([&] {
    uint8_t packet[12 + 160];
    uint16_t sequence = 100;
    uint32_t timestamp = 0, ssrc = 0x1000;
    for (int i = 0; i < packets; ++i) {
      // A round of the application's messages at least every five packets, so the intake
      // runs beside them however the two threads are scheduled.
      if (!eventually([&] { return message_rounds.load() >= i / 5; }, kHangMs)) {
        network_hung = true;
        break;
      }
      if (i % kPacketsPerSender == kPacketsPerSender - 1) ssrc += 1;  // a new sender
      packet[0] = 0x80;
      packet[1] = i % 7 == 3 ? 8 : 0;  // every seventh packet has the wrong payload type
      packet[2] = static_cast<uint8_t>(sequence >> 8);
      packet[3] = static_cast<uint8_t>(sequence);
      for (int b = 0; b < 4; ++b) {
        packet[4 + b] = static_cast<uint8_t>(timestamp >> (24 - 8 * b));
        packet[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
      }
      for (int k = 0; k < 160; ++k)  // a 1 kHz tone, mu-law
        packet[12 + k] = static_cast<uint8_t>(k % 8 < 4 ? 0x9F : 0x1F);
      as_receiver_deliver(receiver, packet, sizeof(packet), 0);
      ++sequence;
      timestamp += 160;
      sent.fetch_add(1);
      eventually_notify();
      platform_sleep_ms(20);
    }
  });
  auto count_ssrc_lines = [] {
    std::lock_guard lock(decoder_lines_mutex);
    return std::count_if(decoder_lines.begin(), decoder_lines.end(),
                         [](const std::string& line) { return line.rfind("a new SSRC", 0) == 0; });
  };
  auto tone_played = [] {
    const std::vector<int16_t> played = audio_headless_played_samples();
    return std::any_of(played.begin(), played.end(), [](int16_t v) { return v > 1000; });
  };
  // Everything checked below has happened: every sender after the first validated, two
  // reports (one per 100 runs of the decoder), and on the checking wrapper the measurements
  // and a flagged intake carried into a report.
  auto all_seen = [&] {
    if (sent.load() < packets) return false;
    if (count_ssrc_lines() < senders_after_the_first) return false;
    if (decoder_reports.load() < 2) return false;
    if (services && (measures.load() < 100 || reports_with_flag.load() < 1)) return false;
    return tone_played();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  for (int round = 0; !all_seen(); ++round) {
    if (network_hung.load() || std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "hung: " << sent.load() << " of " << packets << " packets sent, "
                    << count_ssrc_lines() << " SSRC lines, " << decoder_reports.load()
                    << " reports, " << measures.load() << " measures";
      break;
    }
    const int32_t extra = round % 3 * 10;
    as_decoder_message(decoder, 9, &extra, 4);
    const int32_t agc[2] = {round % 2 ? 1 : 2, 100};
    as_decoder_message(decoder, 3, agc, 8);
    message_rounds.fetch_add(1);
    eventually_notify();
    platform_sleep_ms(30);
  }
  message_rounds = packets;  // a network thread still waiting for a round goes on
  eventually_notify();
  network.join();
  ASSERT_EQ(as_disconnect_packet(as_receiver_get_output(receiver), as_decoder_get_input(decoder)),
            1);
  ASSERT_EQ(as_disconnect_audio(as_decoder_get_output(decoder), as_speaker_get_input(speaker)), 1);
  EXPECT_EQ(as_decoder_destroy(decoder), 1);
  EXPECT_EQ(as_receiver_destroy(receiver), 1);
  EXPECT_EQ(as_speaker_destroy(speaker), 1);
  as_set_decoder_stats_callback(nullptr);
  as_decoder_set_services_for_tests(nullptr);
  EXPECT_EQ(sent.load(), packets);
  std::lock_guard lock(decoder_lines_mutex);
  int ssrc_lines = 0;
  for (const std::string& line : decoder_lines) {
    unsigned now = 0, before = 0;
    if (line.rfind("a new SSRC", 0) != 0) continue;  // refusals name the SSRC too
    ASSERT_EQ(std::sscanf(line.c_str(), "a new SSRC has been validated; %u replaces %u", &now,
                          &before),
              2)
        << line;
    EXPECT_EQ(now, before + 1) << line;
    ++ssrc_lines;
  }
  EXPECT_GE(ssrc_lines, 1);
  EXPECT_EQ(ssrc_lines, senders_after_the_first);  // each new sender validated once
  EXPECT_GE(decoder_reports.load(), 2u);  // one per 100 runs
  if (services) {
    EXPECT_GE(adds.load(), 50u);
    EXPECT_GE(measures.load(), 100u);
    EXPECT_GE(reports_with_flag.load(), 1u);
    EXPECT_EQ(flags_without_intake.load(), 0u);
    EXPECT_EQ(overlapping_calls.load(), 0u);
    EXPECT_EQ(unlocked_measures.load(), 0u);
  }
  EXPECT_TRUE(tone_played());
  as_reset_for_tests();
}

struct TrafficCase {
  const char* name;
  const as_decoder_services* services;
};
const TrafficCase traffic_cases[] = {{"product buffer", nullptr},
                                     {"checking wrapper", &checking_services}};

TEST(AstreamThread, decoder_intake_on_a_network_thread_while_the_engine_runs_it) {
  for (const TrafficCase& c : traffic_cases) {
    SCOPED_TRACE(c.name);
    run_decoder_under_traffic(150, c.services);
  }
}

TEST(AstreamDecoderLong, thirty_seconds_of_intake_against_the_run_loop) {
  for (const TrafficCase& c : traffic_cases) {
    SCOPED_TRACE(c.name);
    run_decoder_under_traffic(1500, c.services);
  }
}

}  // namespace
