// tests/support/fake_alg.h: a configurable algorithm for tests of the algorithm host and of
// the engine objects that drive codecs. A fake_alg is a function table whose memory records,
// control results and packet call-ups a test sets; it records every call the host makes.
//
//   fake_alg codec;                                  // one internal persistent instance record
//   codec.records.push_back(fake_record(4096, alg_space_external, alg_attr_scratch));
//   codec.script(venc_cmd_encode, {0, 2});          // then default_result
//   codec.queue_packet({0x80, 0x60, ...});           // sent by the next packet command
//   alg_handle h = ALG_create(codec.fxns(), 0, &params);
//
// Instances keep their bookkeeping (fake_alg_instance) in record 0, so it is saved and
// restored with the rest of their internal memory, as a codec's context would be.
// Packet call-ups: command 12 (venc_packet_sink) copies each queued packet into the sink's
// buffer (when it has one; a packet larger than packet_buffer_bytes is counted in
// refused_video and neither copied nor sent) and calls its send; command 3 (as_packetiser_flush) hands each
// queued packet to deliver with 128 bytes of headroom and reports the last one. Either empties
// the queue. A command 2 (venc_options) that asks for direct sending with a packet sink makes
// the instance send its queue during command 8 through that sink instead (as the H.264
// encoder's direct sink does), until a command 2 without it; honour_direct_sending = false
// keeps the packets for command 12 as a codec without a direct sink would.
// Threads: a fake is called on whatever thread drives its instances; its call log is not
// locked, so tests that run instances of one fake on several threads leave logging off.
// Ownership: a fake must outlive every instance created from it. Header-only because the
// test-support library is linked after the product libraries.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "media/base/alg.h"
#include "media/base/as_packetiser_commands.h"
#include "media/base/venc_commands.h"

inline alg_mem_rec fake_record(uint32_t size, uint32_t space, uint32_t attributes,
                               uint32_t alignment = 8) {
  return alg_mem_rec{size, alignment, space, attributes, nullptr};
}

// At the start of record 0 of every fake instance.
struct fake_alg_instance {
  alg_instance header;
  uint32_t serial;  // 1 for the fake's first instance, 2 for its second, ...
  int32_t record_count;
  alg_mem_rec records[alg_records_max + 1];  // as the host placed them
  const void* params;
  int32_t activations;  // counted in the instance's own (internal) memory
};

enum class fake_alg_event { alloc, init, activate, deactivate, control, free };

struct fake_alg_call {
  fake_alg_event event;
  uint32_t serial;  // 0 for alloc
  int32_t command;  // control only
  void* argument;   // control only
};

class fake_alg {
 public:
  static constexpr int slots = 16;

  fake_alg() {
    table_.implementationId = &table_;
    table_.algAlloc = alloc;
    table_.algControl = control;
    table_.algInit = init;
    table_.algActivate = activate;
    table_.algDeactivate = deactivate;
    table_.algFree = free_records;
    for (int i = 0; i < slots; ++i) {
      if (registry()[i]) continue;
      registry()[i] = this;
      slot_ = i;
      table_.algNumAlloc = num_alloc_entries()[i];
      return;
    }
    ADD_FAILURE() << "more than " << slots << " fake algorithms at once";
  }
  ~fake_alg() {
    if (slot_ >= 0) registry()[slot_] = nullptr;
  }
  fake_alg(const fake_alg&) = delete;
  fake_alg& operator=(const fake_alg&) = delete;

  const ALG_Fxns* fxns() const { return &table_; }

  // --- Configuration ---

  // What algAlloc fills, in order; record 0 must hold a fake_alg_instance.
  std::vector<alg_mem_rec> records = {
      fake_record(sizeof(fake_alg_instance), alg_space_internal, alg_attr_persistent)};
  // algNumAlloc's answer; by default the number of records.
  std::optional<int> num_alloc_answer;
  // Leaves algNumAlloc out of the table (the host then asks for 4 records).
  void drop_num_alloc() { table_.algNumAlloc = nullptr; }
  // Leaves algActivate and algDeactivate out of the table.
  void drop_activation_hooks() {
    table_.algActivate = nullptr;
    table_.algDeactivate = nullptr;
  }
  // algAlloc's result instead of the number of records filled.
  std::optional<int> alloc_result;
  // Turned off for instances driven from several threads.
  bool log_calls = true;

  // Results of `command`, one per call, then default_result.
  void script(int32_t command, std::initializer_list<int32_t> results) {
    scripted_[command].insert(scripted_[command].end(), results);
  }
  int32_t default_result = 0;
  // Runs first on every control call; its result is returned.
  std::function<int32_t(fake_alg_instance*, int32_t command, void* argument)> on_control;
  // Runs on every control call before the fake's own handling, which it leaves as it is:
  // a test reads (or copies) the command's record here, while it is still valid.
  std::function<void(fake_alg_instance*, int32_t command, void* argument)> on_record;
  // Whether command 2's direct sending is honoured.
  bool honour_direct_sending = true;
  // Runs at the end of algInit and of algActivate.
  std::function<void(fake_alg_instance*)> on_init;
  std::function<void(fake_alg_instance*)> on_activate;

  void queue_packet(std::vector<uint8_t> packet) { packets_.push_back(std::move(packet)); }
  // Queued video packets that the sink's buffer could not take.
  int32_t refused_video = 0;

  // --- Observation ---

  std::vector<fake_alg_call> calls;
  int count(fake_alg_event event) const {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const fake_alg_call& c) { return c.event == event; }));
  }
  // The commands of the control calls, in order.
  std::vector<int32_t> controls() const {
    std::vector<int32_t> commands;
    for (const fake_alg_call& call : calls)
      if (call.event == fake_alg_event::control) commands.push_back(call.command);
    return commands;
  }
  // The instance of a created handle (its memory is the instance's only while it is active).
  static fake_alg_instance* instance(alg_handle handle) {
    return reinterpret_cast<fake_alg_instance*>(get_real_alg_handle(handle));
  }
  // Record `index` as the host placed it.
  static alg_mem_rec placed(alg_handle handle, int index) {
    return instance(handle)->records[index];
  }

 private:
  using registry_type = std::array<fake_alg*, slots>;
  static registry_type& registry() {
    static registry_type table{};
    return table;
  }
  static fake_alg* of(const ALG_Fxns* fxns) {
    for (fake_alg* fake : registry())
      if (fake && fake->fxns() == fxns) return fake;
    ADD_FAILURE() << "call on an unknown fake algorithm";
    return nullptr;
  }
  template <int I>
  static int num_alloc_at() {
    fake_alg* fake = registry()[I];
    return fake->num_alloc_answer.value_or(static_cast<int>(fake->records.size()));
  }
  template <int... I>
  static constexpr std::array<int (*)(), slots> make_entries(std::integer_sequence<int, I...>) {
    return {&num_alloc_at<I>...};
  }
  static const std::array<int (*)(), slots>& num_alloc_entries() {
    static constexpr auto entries = make_entries(std::make_integer_sequence<int, slots>{});
    return entries;
  }

  void log(fake_alg_event event, uint32_t serial, int32_t command = 0, void* argument = nullptr) {
    if (log_calls) calls.push_back({event, serial, command, argument});
  }

  static int alloc(const void*, const ALG_Fxns** parent_fxns, alg_mem_rec* out) {
    fake_alg* fake = of(*parent_fxns);
    if (!fake) return 0;
    fake->log(fake_alg_event::alloc, 0);
    // The host's table has room for alg_records_max + 1 records.
    size_t count = std::min(fake->records.size(), size_t{alg_records_max + 1});
    std::copy_n(fake->records.begin(), count, out);
    return fake->alloc_result.value_or(static_cast<int>(count));
  }

  static int init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                  const void* params) {
    fake_alg* fake = of(instance->fxns);
    if (!fake) return -1;
    if (records[0].size < sizeof(fake_alg_instance)) {
      ADD_FAILURE() << "fake_alg: record 0 holds no fake_alg_instance";
      return -1;
    }
    auto* state = reinterpret_cast<fake_alg_instance*>(instance);
    state->serial = ++fake->serial_;
    state->record_count = static_cast<int32_t>(fake->records.size());
    std::copy_n(records, std::min<size_t>(fake->records.size(), alg_records_max + 1),
                state->records);
    state->params = params;
    state->activations = 0;
    fake->log(fake_alg_event::init, state->serial);
    if (fake->on_init) fake->on_init(state);
    return 0;
  }

  static void activate(alg_instance* instance) {
    fake_alg* fake = of(instance->fxns);
    auto* state = reinterpret_cast<fake_alg_instance*>(instance);
    ++state->activations;
    fake->log(fake_alg_event::activate, state->serial);
    if (fake->on_activate) fake->on_activate(state);
  }

  static void deactivate(alg_instance* instance) {
    fake_alg* fake = of(instance->fxns);
    fake->log(fake_alg_event::deactivate, reinterpret_cast<fake_alg_instance*>(instance)->serial);
  }

  // Present so that a test can see the host never calls it.
  static int free_records(alg_instance* instance, alg_mem_rec*) {
    fake_alg* fake = of(instance->fxns);
    fake->log(fake_alg_event::free, reinterpret_cast<fake_alg_instance*>(instance)->serial);
    return 0;
  }

  static int32_t control(alg_instance* instance, int32_t command, void* argument) {
    fake_alg* fake = of(instance->fxns);
    auto* state = reinterpret_cast<fake_alg_instance*>(instance);
    fake->log(fake_alg_event::control, state->serial, command, argument);
    if (fake->on_record) fake->on_record(state, command, argument);
    if (fake->on_control) return fake->on_control(state, command, argument);
    if (command == venc_cmd_options && argument) {
      const auto* options = static_cast<const venc_options*>(argument);
      fake->direct_sink_.reset();
      if (fake->honour_direct_sending && options->direct_sending && options->packet_sink)
        fake->direct_sink_ = *options->packet_sink;
    }
    if (command == venc_cmd_encode && fake->direct_sink_) fake->send_video(&*fake->direct_sink_);
    if (command == venc_cmd_packetise && argument)
      fake->send_video(static_cast<venc_packet_sink*>(argument));
    if (command == as_packetiser_cmd_flush && argument)
      fake->send_audio(static_cast<as_packetiser_flush*>(argument));
    auto scripted = fake->scripted_.find(command);
    if (scripted == fake->scripted_.end() || scripted->second.empty()) return fake->default_result;
    int32_t result = scripted->second.front();
    scripted->second.pop_front();
    return result;
  }

  void send_video(venc_packet_sink* sink) {
    for (std::vector<uint8_t>& packet : packets_) {
      uint8_t* bytes = packet.data();
      if (sink->packet_buffer && packet.size() > size_t(std::max(sink->packet_buffer_bytes, 0))) {
        ++refused_video;  // not copied, not sent
        continue;
      }
      if (sink->packet_buffer) {
        std::memcpy(sink->packet_buffer, packet.data(), packet.size());
        bytes = sink->packet_buffer;
      }
      uint32_t scratch = 0;
      if (sink->send) sink->send(sink->user, bytes, static_cast<int32_t>(packet.size()), &scratch);
    }
    packets_.clear();
  }

  void send_audio(as_packetiser_flush* flush) {
    constexpr int32_t kHeadroom = 128;
    flush->emitted = 0;
    for (std::vector<uint8_t>& packet : packets_) {
      std::vector<uint8_t> framed(kHeadroom + packet.size());
      std::copy(packet.begin(), packet.end(), framed.begin() + kHeadroom);
      auto length = static_cast<int32_t>(packet.size());
      if (flush->deliver) flush->deliver(flush->user, framed.data() + kHeadroom, length, kHeadroom);
      flush->emitted = 1;
      flush->fill = length;
    }
    packets_.clear();
  }

  ALG_Fxns table_{};
  int slot_ = -1;
  uint32_t serial_ = 0;
  std::map<int32_t, std::deque<int32_t>> scripted_;
  std::vector<std::vector<uint8_t>> packets_;
  std::optional<venc_packet_sink> direct_sink_;
};
