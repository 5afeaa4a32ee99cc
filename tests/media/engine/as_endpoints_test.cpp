// The audio engine's endpoint objects (receiver, transmitter, streamer, microphone, speaker,
// the device calls) and the audio encoder object, on the stepped engine and the headless sound
// device. Fake algorithms stand in for the codec and packetiser where the object's own
// handling is under test; the real G.711 codec and packetiser carry a tone to RTP packets
// that sox decodes, and sox makes the tone and the noise the chains play.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Before the packetiser's header, whose function as_packetiser_flush hides the record's name.
#include "tests/support/fake_alg.h"
// Then the rest.
#include "audio/as_packetiser.h"
#include "audio/dtmf_gen.h"
#include "audio/g7221_decoder.h"
#include "devices/audio_headless.h"
#include "devices/sound_layer.h"
#include "media/base/alg.h"
#include "media/base/as_codec_commands.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/base/as_packetiser_commands.h"
#include "media/engine/as_samples.h"
#include "media/base/media_event.h"
#include "media/base/tick_buffer.h"
#include "platform/audio_device.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/rtp_capture.h"

namespace {

// --- What the transmitter's send function saw ---

struct SentPacket {
  void* user;
  std::vector<uint8_t> bytes;
  uint32_t value;
  // Filled by record_send itself, so it names the thread that made the call; the encoder run test
  // compares it with the thread that steps the engine.
  std::thread::id thread;
};
// One log for all callers of record_send: transmitters, and any port whose deliver function is set
// to it. SetUp, send_chain and the raw encoder loop clear it, so counts taken from it are counts
// since the last clear.
std::vector<SentPacket> sent;
// Only the address matters: it shows that the user pointer given at creation comes back unchanged
// with each packet.
int transmitter_user = 0;

// Copies the bytes out during the call, so an entry stays as it was sent even when the sender
// builds its next packet in the same buffer.
void record_send(void* user, const uint8_t* packet, int32_t length, uint32_t value) {
  sent.push_back(
      {user, std::vector<uint8_t>(packet, packet + length), value, std::this_thread::get_id()});
}

// --- A source object whose get-tick gives a known ramp, or nothing ---

int16_t source_base = 0;
// The tick's first sample tells which call made it: with source_base at 0, the first call gives
// 0..159, the second 1..160, the third 2..161. A test can so prove that no tick was lost or taken
// twice. The caller gets the reference and has to release it. With the tick pool empty it returns
// null.
tick_record* ramp_tick(as_object*) {
  tick_record* tick = tick_buffer_get_free();
  if (!tick) return nullptr;
  tick_buffer_map_data(tick);
  int16_t* samples = tick_buffer_get_data(tick, 0);
  for (int i = 0; i < 160; ++i) samples[i] = static_cast<int16_t>(source_base + i);
  // Reached only when a record was free, so a call that returned null does not use up a number in
  // the sequence.
  ++source_base;
  return tick;
}
// A source that is connected but has nothing to give. That is a different case from no connection
// at all, and the speaker treats the two differently.
tick_record* no_tick(as_object*) {
  return nullptr;
}

// --- Fake packetiser through the encoder's services ---

fake_alg* packetiser_fake = nullptr;
// A copy of each creation request, taken before the refusal check, so a refused request is listed
// too.
std::vector<as_packetiser_params> packetiser_params;
bool packetiser_refused = false;

// Stands in for the packetiser's create function. The size is filled in before the copy is taken,
// so the recorded request and the one handed to ALG_create are the same. A return of 0 is how a
// failed creation looks to the encoder.
alg_handle fake_packetiser_create(as_packetiser_params* params, alg_handle parent) {
  params->size = sizeof(as_packetiser_params);
  packetiser_params.push_back(*params);
  if (packetiser_refused) return 0;
  return ALG_create(packetiser_fake->fxns(), parent, params);
}

// The fake DTMF generator: while keys are pending, it writes 0x1234 over the tick; each key
// lasts two ticks.
int32_t dtmf_pending = 0;
// Counts generated ticks over all keys, not per key. Its parity marks the end of a key, which
// works because each key takes exactly two ticks, so the next one starts on an even count. SetUp
// sets it back to 0.
int32_t dtmf_ticks = 0;
std::vector<char> dtmf_keys;
void fake_dtmf_init(dtmf_queue*, as_object*) {}
// The two numbers after the key are ignored: the fake's key length is fixed by fake_dtmf_generate.
bool fake_dtmf_add(dtmf_queue*, char key, int32_t, int32_t) {
  dtmf_keys.push_back(key);
  ++dtmf_pending;
  return true;
}
int32_t fake_dtmf_count(dtmf_queue*) {
  return dtmf_pending;
}
// Writes into the caller's tick and leaves the pointer alone. The return value is the number of
// keys still pending after this tick. With two keys queued, four calls return 2, 1, 1, 0, and the
// drops at the second and fourth call are where the encoder is expected to report a finished key.
int32_t fake_dtmf_generate(dtmf_queue*, tick_record** tick) {
  int16_t* samples = tick_buffer_get_data(*tick, 0);
  for (int i = 0; i < 160; ++i) samples[i] = 0x1234;
  if (++dtmf_ticks % 2 == 0) --dtmf_pending;
  return dtmf_pending;
}

// The initialiser is positional, so the order has to follow the fields of as_encoder_services. The
// silence source is the engine's own; only the packetiser and the DTMF functions are fakes.
const as_encoder_services fake_services = {
    fake_packetiser_create, as_silence_source_get_tick, fake_dtmf_init, fake_dtmf_add,
    fake_dtmf_count,        fake_dtmf_generate,
};

// What a fake codec saw of one command 1.
struct CodedTick {
  // Tells codec instances apart when several encoders share the one fake algorithm, as in the test
  // with two encoders on one microphone.
  uint32_t serial;
  std::vector<int16_t> samples;
  // The room in the output buffer, in bytes, that the encoder offered for this tick.
  int32_t capacity;
  uint8_t skip;  // what the object asked
};

// Copies of the reports, since the callback is handed only a pointer.
std::vector<as_encoder_report> reports;
std::vector<std::pair<int32_t, int32_t>> dtmf_done;
std::vector<std::tuple<int32_t, uint32_t, uint32_t>> streamer_done;

// The fixture for the endpoint tests. SetUp clears the file-level logs and teaches the two fake
// algorithms what to record, but does not install them: a test that calls use_fakes gets the
// fakes, and one that does not runs the real codec and packetiser. TearDown takes every hook out
// again.
class AsEdge : public AstreamStepped {
 protected:
  void SetUp() override {
    AstreamStepped::SetUp();
    sent.clear();
    source_base = 0;
    // fake_packetiser_create reaches the fixture's fake through this pointer, so it has to be set
    // before an encoder is created with the fake services.
    packetiser_fake = &packetiser_;
    packetiser_params.clear();
    packetiser_refused = false;
    dtmf_pending = 0;
    dtmf_ticks = 0;
    dtmf_keys.clear();
    reports.clear();
    dtmf_done.clear();
    streamer_done.clear();
    // These three lambdas capture nothing, so what they record lives at file scope and not in the
    // fixture, and has to be cleared by hand for each test.
    as_set_encoder_stats_callback(
        [](int32_t, const as_encoder_report* report) { reports.push_back(*report); });
    as_set_dtmf_done_callback(
        [](int32_t id, const as_dtmf_done* done) { dtmf_done.emplace_back(id, done->pending); });
    as_set_streamer_done_callback([](int32_t id, uint32_t flags, uint32_t value) {
      streamer_done.emplace_back(id, flags, value);
    });
    // The fake codec's answer to a process command: it keeps what it was given, then claims four
    // bytes, one frame of 10 ms and two dropped frames. The report totals follow from these: 97
    // coded ticks must give 97 frames and 194 dropped.
    codec_.on_control = [this](fake_alg_instance* instance, int32_t command, void* argument) {
      if (command != as_codec_cmd_process) return 0;
      auto* record = static_cast<as_encode_record*>(argument);
      const int16_t* samples = tick_buffer_get_data(record->tick, 0);
      // The 160 samples are copied because the tick record goes back to the pool after the run and
      // is filled again.
      coded_.push_back({instance->serial, std::vector<int16_t>(samples, samples + 160),
                        record->capacity_bytes, record->skip});
      // The output is the tick's first two samples, so four bytes are really there to match
      // bytes_written.
      std::memcpy(record->output, samples, 4);
      record->bytes_written = 4;
      record->milliseconds = 10;
      record->frames = 1;
      record->frames_dropped = 2;
      return 0;
    };
    // Each argument record is copied by its command's own type, because the encoder owns it only
    // for the length of the call. Commands not listed here still show up in packetiser_commands().
    packetiser_.on_record = [this](fake_alg_instance*, int32_t command, void* argument) {
      if (command == as_packetiser_cmd_add)
        frames_.push_back(*static_cast<as_packetiser_frame*>(argument));
      if (command == as_packetiser_cmd_flush)
        flushes_.push_back(*static_cast<struct as_packetiser_flush*>(argument));
      if (command == as_packetiser_cmd_rtp)
        rtp_.push_back(*static_cast<as_packetiser_rtp_params*>(argument));
    };
    // Both codec kinds run on this one fake, so the creation record is the evidence of which codec
    // the encoder chose. It is kept as raw bytes, and the test reads it as one type or the other
    // by its length.
    codec_.on_init = [this](fake_alg_instance* instance) {
      // The record's first word is its size.
      uint32_t size = 0;
      // The length is read from the record itself. The copy stops at 64 bytes, so a wrong size
      // word cannot make it read far past the record.
      std::memcpy(&size, instance->params, sizeof(size));
      const auto* bytes = static_cast<const uint8_t*>(instance->params);
      codec_params_.assign(bytes, bytes + std::min<uint32_t>(size, 64));
    };
  }
  // The services, codec table and callbacks are process-wide and would outlast this fixture, while
  // the fakes they point to are its members. They are therefore taken out before the base class
  // shuts the engine down and before the members are destroyed.
  void TearDown() override {
    as_encoder_set_services_for_tests(nullptr);
    for (uint32_t flag : {audio_codec_ulaw, audio_codec_alaw, audio_codec_g7221})
      as_encoder_set_codec_for_tests(flag, nullptr);
    as_set_encoder_stats_callback(nullptr);
    as_set_dtmf_done_callback(nullptr);
    as_set_streamer_done_callback(nullptr);
    AstreamStepped::TearDown();
  }

  // The fakes in place of the codecs and the packetiser.
  void use_fakes() {
    // Has to run before the encoder under test is created, since that is when the codec and
    // packetiser instances are made. All three codec bits get the same fake, whose functions tell
    // instances apart by serial.
    as_encoder_set_services_for_tests(&fake_services);
    for (uint32_t flag : {audio_codec_ulaw, audio_codec_alaw, audio_codec_g7221})
      as_encoder_set_codec_for_tests(flag, codec_.fxns());
  }

  // One engine loop's device service and one real-time tick.
  static void tick(int count = 1) {
    // The clock is not moved here. Tests that depend on time passing advance it themselves, as
    // ring_ticks does before every tick.
    for (int i = 0; i < count; ++i) {
      sound_service();
      as_run_tick(0);
    }
  }

  // A test object whose audio output is `get_tick`.
  static AsTestObject* source(as_audio_port::get_tick_fn get_tick) {
    // A null get_tick is accepted too: the refusal test uses such an object only for its packet
    // input.
    AsTestObject* object = make_object(900, as_type_515, nullptr);
    object->audio_out.get_tick = get_tick;
    return object;
  }

  // What ramp_tick gives on a call made while source_base is `base`; after SetUp, ramp(n) is the
  // tick of the call counted n from 0.
  static std::vector<int16_t> ramp(int base) {
    std::vector<int16_t> samples(160);
    for (int i = 0; i < 160; ++i) samples[i] = static_cast<int16_t>(base + i);
    return samples;
  }

  // The command numbers sent since the fake's call list was last cleared, in order and over all
  // its instances.
  std::vector<int32_t> packetiser_commands() const { return packetiser_.controls(); }

  fake_alg codec_;
  fake_alg packetiser_;
  std::vector<CodedTick> coded_;
  std::vector<as_packetiser_frame> frames_;
  std::vector<struct as_packetiser_flush> flushes_;
  std::vector<as_packetiser_rtp_params> rtp_;
  std::vector<uint8_t> codec_params_;
};

// The library reports three figures and only the first matters here. Tests take it before and
// after a failed creation to see that no algorithm instance is left behind.
int alg_in_use() {
  int in_use = 0, high = 0, maximum = 0;
  alg_usage_stats(&in_use, &high, &maximum);
  return in_use;
}

// ============================== Encoder: codecs and rates ==============================

struct CodecCase {
  // One row of the codec choice table. `rate` is what the caller asks for, with 0 meaning the
  // default for the flags; `expected_rate` is what must reach the codec and is read only for
  // G.722.1 rows.
  uint32_t flags;
  int32_t rate;
  bool g7221;
  int32_t payload_type;
  int32_t expected_rate;
};

// Each row creates one encoder and reads back what it handed to the codec and the packetiser. For
// example, 0x8 with rate 0 must give payload type 102 and 32000 bit/s, while 0x103008 with 24000
// keeps the caller's rate over the default its flags would give.
TEST_F(AsEdge, EncoderChoosesCodecPayloadTypeAndRateByFlags) {
  use_fakes();
  const CodecCase cases[] = {
      {0x2, 0, false, 0, 0},         {0x1, 0, false, 8, 0},
      {0x8, 0, true, 102, 32000},    {0x103008, 24000, true, 102, 24000},
      {0x8008, 0, true, 102, 12000}, {0x230008, 0, true, 102, 128000},
      {0x3, 0, false, 0, 0},  // bit 2 is tested before bit 1
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    // Emptied for each row, so a creation that never reaches the codec fails the size check and
    // does not pass on the previous row's record.
    codec_params_.clear();
    packetiser_params.clear();
    as_encoder* encoder = as_encoder_create(10, 0, c.flags, c.rate);
    ASSERT_NE(encoder, nullptr);
    EXPECT_FALSE(as_encoder_object(encoder)->broken);
    // The fake serves both codecs, so the record's length is what shows which one was picked. It
    // is asserted before the copy below, which would otherwise read past a shorter record.
    ASSERT_EQ(codec_params_.size(), c.g7221 ? sizeof(g7221enc_params) : sizeof(g711enc_params));
    if (c.g7221) {
      g7221enc_params params;
      std::memcpy(&params, codec_params_.data(), sizeof(params));
      EXPECT_EQ(params.size, sizeof(g7221enc_params));
      EXPECT_EQ(params.codec_flags, c.flags);
      EXPECT_EQ(params.bit_rate, c.expected_rate);
      EXPECT_EQ(params.owner, as_encoder_object(encoder));
    } else {
      g711enc_params params;
      std::memcpy(&params, codec_params_.data(), sizeof(params));
      EXPECT_EQ(params.size, sizeof(g711enc_params));
      EXPECT_EQ(params.codec_flags, c.flags);
      EXPECT_EQ(params.owner, as_encoder_object(encoder));
    }
    ASSERT_EQ(packetiser_params.size(), 1u);
    EXPECT_EQ(packetiser_params[0].payload_type, c.payload_type);
    EXPECT_EQ(packetiser_params[0].codec_flags, c.flags);
    EXPECT_EQ(packetiser_params[0].packet_ms, 20);  // 0 asked for
    EXPECT_EQ(packetiser_params[0].timestamp_step, 0);
    EXPECT_EQ(packetiser_params[0].owner, as_encoder_object(encoder));
    EXPECT_EQ(as_encoder_destroy(encoder), 1);
  }
  // Seven encoders were created and destroyed without one event for the client: these flag and
  // rate combinations are all valid.
  EXPECT_TRUE(events.empty());
}

// A rate of 0 asks for a default worked out from the flags, where a later rule overrides an
// earlier one; any other rate is passed through. For 0x10028, bit 0x8 gives 32000, 0x20 gives 6300
// and 0x10000 then gives 64000, which stands.
TEST_F(AsEdge, RateRulesAndTimestampSteps) {
  EXPECT_EQ(as_codec_bit_rate(0x8, 0), 32000);
  EXPECT_EQ(as_codec_bit_rate(0x20, 0), 6300);
  EXPECT_EQ(as_codec_bit_rate(0x10028, 0), 64000);     // the later default wins
  EXPECT_EQ(as_codec_bit_rate(0x8050, 0), 5300);       // 0x8000, 0x10, then 0x40 wins
  EXPECT_EQ(as_codec_bit_rate(0x800008, 7000), 7000);  // 0x800000 only with 0x30000
  EXPECT_EQ(as_codec_bit_rate(0x810008, 0), 192000);
  use_fakes();
  // The third pair has both step bits set: 0x1000000 gives 0x201 and 0x40000 gives 0x400, and the
  // first has to win.
  for (auto [flags, step] :
       {std::pair{0x1000008u, 0x201}, {0x40008u, 0x400}, {0x1040008u, 0x201}}) {
    packetiser_params.clear();
    as_encoder* encoder = as_encoder_create(11, 30, flags, 0);
    ASSERT_EQ(packetiser_params.size(), 1u);
    EXPECT_EQ(packetiser_params[0].timestamp_step, step) << std::hex << flags;
    EXPECT_EQ(packetiser_params[0].packet_ms, 30);
    EXPECT_EQ(as_encoder_destroy(encoder), 1);
  }
  // A packet time past the byte is held at 255 ms, not wrapped to 0.
  as_encoder* encoder = as_encoder_create(11, 256, 0x2, 0);
  // Both ways in are covered: 256 at creation would wrap to 0 in a byte, and 300 set later would
  // wrap to 44. The first shows in the packetiser's creation record, the second in the target of
  // the next flush.
  as_encoder_set_packet_ms(encoder, 300);
  {
    // The object is run by hand, without a whole tick. The engine lock must be held for that, and
    // the inner scope gives it back before the encoder is destroyed.
    AsLock lock;
    as_run_object(as_encoder_object(encoder), as_pass_real_time);
  }
  EXPECT_EQ(packetiser_params.back().packet_ms, 255);
  ASSERT_FALSE(flushes_.empty());
  EXPECT_EQ(flushes_.back().next_target_ms, 255);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// The flags hold a rate bit but no codec bit. Creation still returns an object, marked broken, so
// the caller has something to hold, connect and destroy.
TEST_F(AsEdge, EncoderWithoutCodecBitIsBrokenAndReportedOnce) {
  use_fakes();
  as_encoder* encoder = as_encoder_create(12, 20, 0x20, 0);
  ASSERT_NE(encoder, nullptr);
  EXPECT_TRUE(as_encoder_object(encoder)->broken);
  ASSERT_EQ(line_count("create: no valid codec specified. flags = 0x00000020"), 1u);
  for (const AsLine& line : lines)
    if (line.text.find("no valid codec") != std::string::npos) {
      EXPECT_EQ(line.level, 3);
    }
  // This event comes from the creation itself, before any tick has run. The broken report further
  // down is a separate one and comes from the run.
  EXPECT_EQ(event_count(media_event_codec_failed), 1u);
  EXPECT_EQ(codec_.count(fake_alg_event::init), 0);
  tick(3);
  // Three ticks but one event: a broken object reports itself on a run once and then stays quiet.
  EXPECT_EQ(event_count(media_event_audio_broken), 1u);
  EXPECT_TRUE(packetiser_commands().empty());
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// A packetiser that cannot be created leaves the encoder broken, not null. It must still accept a
// connection, code nothing, and give back whatever algorithm instances it had made.
TEST_F(AsEdge, EncoderWithoutPacketiserIsBrokenAndDestroysCleanly) {
  use_fakes();
  packetiser_refused = true;
  const int before = alg_in_use();
  as_encoder* encoder = as_encoder_create(13, 20, audio_codec_ulaw, 0);
  ASSERT_NE(encoder, nullptr);
  EXPECT_TRUE(as_encoder_object(encoder)->broken);
  AsTestObject* src = source(ramp_tick);
  // The broken encoder is connected to a source with real ticks, so the empty coded_ below shows
  // that it refuses to run, not that it had no input.
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  tick(4);
  EXPECT_EQ(event_count(media_event_audio_broken), 1u);
  EXPECT_TRUE(coded_.empty());
  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
  // Compared with the count taken before creation: a codec instance left behind by the half-built
  // encoder would show here.
  EXPECT_EQ(alg_in_use(), before);
}

// ============================== Encoder: the run ==============================

TEST_F(AsEdge, EncoderRunCodesPacketisesAndSends) {
  // The test follows one encoder through its life: coding with an input, idling without one, the
  // periodic report at 100 runs and the final report on destroy. The run counts are cumulative, so
  // adding or removing a tick anywhere shifts the later numbers.
  use_fakes();
  as_encoder* encoder = as_encoder_create(0x21, 20, audio_codec_ulaw, 0);
  as_transmitter* transmitter = as_transmitter_create(0x22, &transmitter_user, record_send);
  AsTestObject* src = source(ramp_tick);
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  ASSERT_EQ(
      as_connect_packet(as_encoder_get_output(encoder), as_transmitter_get_input(transmitter)), 1);
  // The only packet the fake will ever hand out here. Later runs still ask for one and get none,
  // which is why the report counts one packet and five bytes.
  packetiser_.queue_packet({0x80, 0x00, 1, 2, 3});
  platform_clock_advance_ms(50);
  tick();
  ASSERT_EQ(coded_.size(), 1u);
  EXPECT_EQ(coded_[0].samples, ramp(0));
  EXPECT_EQ(coded_[0].capacity, 1700);
  // One run with an input: add the coded frame (1), flush (3), then ask for a packet (4). Compare
  // the list after the disconnect, where a reset (2) takes the place of the add.
  EXPECT_EQ(packetiser_commands(), (std::vector<int32_t>{1, 3, 4}));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].bytes, 4);
  EXPECT_EQ(frames_[0].milliseconds, 10);
  ASSERT_EQ(flushes_.size(), 1u);
  EXPECT_EQ(flushes_[0].next_target_ms, 20);
  EXPECT_EQ(flushes_[0].prefix, 0);  // a real-time id
  // tick() does not move the clock, so the engine time read here is still the one the run put in
  // the flush record.
  EXPECT_EQ(flushes_[0].prefix_value, as_engine_time_90k());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, &transmitter_user);
  EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x80, 0x00, 1, 2, 3}));
  EXPECT_EQ(sent[0].value, 128u);
  EXPECT_EQ(sent[0].thread, std::this_thread::get_id());  // the thread that runs the engine
  tick(2);
  EXPECT_EQ(coded_.size(), 3u);
  // The third coded tick starts at 2, so each run took exactly one tick from the source.
  EXPECT_EQ(coded_[2].samples, ramp(2));

  // Disconnected: nothing is coded, and the packetiser is reset once.
  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  // Cleared so that the list below begins at the first run without an input.
  packetiser_.calls.clear();
  tick(3);
  EXPECT_EQ(coded_.size(), 3u);
  // Three runs without an input. The first resets the packetiser and the next two do not, yet
  // flush and the packet request go on in every run, so packets already under way can still leave.
  EXPECT_EQ(packetiser_commands(), (std::vector<int32_t>{2, 3, 4, 3, 4, 3, 4}));

  // The report every 100 runs: 6 so far.
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  // One, two and three runs have gone before, so these 94 bring the total to 100 and set off the
  // report.
  tick(94);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].runs, 100);
  EXPECT_EQ(reports[0].packets_sent, 1);
  EXPECT_EQ(reports[0].bytes_sent, 5u);
  // Three ticks coded before the disconnect and 94 after the reconnect. The three idle runs count
  // as runs but not as frames.
  EXPECT_EQ(reports[0].frames, 97);
  EXPECT_EQ(reports[0].frames_dropped, 194);
  // Sending the report starts the counts over, so each report covers its own stretch of runs.
  EXPECT_EQ(as_encoder_report_for_tests(encoder)->runs, 0);

  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  ASSERT_EQ(
      as_disconnect_packet(as_encoder_get_output(encoder), as_transmitter_get_input(transmitter)),
      1);
  tick();
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
  ASSERT_EQ(reports.size(), 2u);
  // The report sent on destroy carries 0xFFFF in place of a run count, which tells it from a
  // periodic one.
  EXPECT_EQ(reports[1].runs, 0xFFFF);
  EXPECT_EQ(as_transmitter_destroy(transmitter), 1);
}

// The load figure passed to as_run_tick decides how much work the encoder sheds. What it asks the
// codec to skip in a run must be repeated to the packetiser in the same run's flush record, or the
// two would disagree about the audio left out.
TEST_F(AsEdge, LoadSheddingSkipBytesReachCodecAndPacketiser) {
  use_fakes();
  as_encoder* encoder = as_encoder_create(0x23, 20, audio_codec_ulaw, 0);
  AsTestObject* src = source(ramp_tick);
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  for (uint32_t load : {0u, 40u}) {
    SCOPED_TRACE(load);
    coded_.clear();
    flushes_.clear();
    // The object's counter runs for its whole life, so it is set to 0 to be comparable with the
    // sum over these 16 runs.
    as_encoder_object(encoder)->skipped = 0;
    // as_run_tick is called directly because tick() always passes a load of 0.
    for (int i = 0; i < 16; ++i) as_run_tick(load);
    ASSERT_EQ(coded_.size(), 16u);
    ASSERT_EQ(flushes_.size(), 16u);
    uint32_t skipped = 0, suppressed = 0;
    for (size_t run = 0; run < 16; ++run) {
      // coded_ and flushes_ each grow by one entry per run, which the size checks above establish,
      // so the same index means the same run in both.
      EXPECT_EQ(coded_[run].skip, flushes_[run].reserved) << run;
      skipped += flushes_[run].reserved;
      suppressed += flushes_[run].suppress;
    }
    EXPECT_EQ(as_encoder_object(encoder)->skipped, skipped);
    if (load == 0) {
      EXPECT_EQ(skipped + suppressed, 0u);
    } else {
      // At load 40 the 16 runs must add up to at least 8 of each kind. These are lower bounds, so
      // the exact pattern over the runs is left open.
      EXPECT_GE(skipped, 8u);
      EXPECT_GE(suppressed, 8u);
    }
  }
  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// The top bit of the id makes the object a non-real-time one. It is run in that pass directly, and
// its flush must ask for the prefix, where the real-time id of the run test had 0.
TEST_F(AsEdge, NonRealTimeEncoderAsksForThePrefix) {
  use_fakes();
  as_encoder* encoder = as_encoder_create(static_cast<int32_t>(0x80000031u), 20, 2, 0);
  {
    AsLock lock;
    as_run_object(as_encoder_object(encoder), as_pass_non_real_time);
  }
  ASSERT_EQ(flushes_.size(), 1u);
  EXPECT_EQ(flushes_[0].prefix, 1);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// ============================== Encoder: messages, DTMF, exhaustion ==============================

TEST_F(AsEdge, EncoderMessages) {
  use_fakes();
  as_encoder* encoder = as_encoder_create(0x40, 20, audio_codec_g7221, 0);
  // Eight words of four bytes, the 32 passed as the length. As the checks below show, word 2 comes
  // out as ssrc_present, word 3 as the SSRC and word 7 as the payload type.
  const uint32_t words[8] = {0, 0, 1, 0xCAFEF00D, 0, 0, 1, 96};
  as_encoder_message(encoder, 2, words, 32);
  ASSERT_EQ(rtp_.size(), 1u);
  EXPECT_EQ(rtp_[0].ssrc_present, 1u);
  EXPECT_EQ(rtp_[0].ssrc, 0xCAFEF00Du);
  EXPECT_EQ(rtp_[0].payload_type, 96u);
  // The same message at half the length is logged like the first but not passed on to the
  // packetiser: the record count stays at 1 while the line count goes to 2.
  as_encoder_message(encoder, 2, words, 16);
  EXPECT_EQ(rtp_.size(), 1u);
  EXPECT_EQ(line_count("encoder misc message 'set RTP params'"), 2u);
  as_encoder_message(encoder, 99, nullptr, 0);
  ASSERT_EQ(line_count("encoder misc message 0x63 not supported"), 1u);
  EXPECT_EQ(lines.back().level, 3);
  // Reset is known by name but answered with a "not supported" line, unlike 99, which is reported
  // by its number, 0x63.
  as_encoder_message(encoder, 1, nullptr, 0);
  EXPECT_EQ(line_count("encoder misc message 'reset' not supported"), 1u);
  const size_t before = lines.size();
  // These codes are accepted without a word: no line is written, not even the one for unsupported
  // messages.
  for (int32_t code : {7, 11, 13}) as_encoder_message(encoder, code, nullptr, 0);
  EXPECT_EQ(lines.size(), before);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// Two keys of two ticks each cover runs 0 to 3. The pending count drops after the second and the
// fourth run, so the callback sees 1 and then 0.
TEST_F(AsEdge, DtmfReplacesTicksWhilePendingAndReportsEachKey) {
  use_fakes();
  as_encoder* encoder = as_encoder_create(0x41, 20, audio_codec_ulaw, 0);
  AsTestObject* src = source(ramp_tick);
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  as_encoder_send_dtmf(encoder, '5', 100, 50);
  as_encoder_send_dtmf(encoder, '#', 100, 50);
  EXPECT_EQ(dtmf_keys, (std::vector<char>{'5', '#'}));
  tick(1);
  EXPECT_TRUE(dtmf_done.empty());  // the first key still sounds
  tick(5);
  ASSERT_EQ(coded_.size(), 6u);
  for (int run = 0; run < 4; ++run)
    EXPECT_EQ(coded_[run].samples, std::vector<int16_t>(160, 0x1234)) << run;
  // This is ramp(4) and not ramp(0): the source is still read under the tone, and its ticks are
  // thrown away, so it does not fall behind.
  EXPECT_EQ(coded_[4].samples, ramp(4));  // the source's own again
  EXPECT_EQ(dtmf_done, (std::vector<std::pair<int32_t, int32_t>>{{0x41, 1}, {0x41, 0}}));
  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// With the pool empty the source returns null and the encoder cannot get a record either, so it
// has to work on a tick of its own. The DTMF key checks that the tone can be written there, and
// the runs after it that the tone does not linger.
TEST_F(AsEdge, EncoderCodesSilenceWhenNoTickRecordIsFree) {
  use_fakes();
  as_encoder* encoder = as_encoder_create(0x42, 20, audio_codec_ulaw, 0);
  AsTestObject* src = source(ramp_tick);
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  std::vector<tick_record*> held;
  {
    // Calls on the tick pool are made under the engine lock. Here it also has to be released
    // before tick() runs the engine.
    AsLock lock;
    while (tick_record* record = tick_buffer_get_free()) held.push_back(record);
  }
  // The whole pool could be taken, so neither the encoder nor the source was holding a record
  // before the first run.
  ASSERT_EQ(held.size(), size_t{tick_buffer_records});
  as_encoder_send_dtmf(encoder, '1', 10, 0);
  tick(4);
  ASSERT_EQ(coded_.size(), 4u);
  EXPECT_EQ(coded_[0].samples, std::vector<int16_t>(160, 0x1234));  // the tone on its own tick
  EXPECT_EQ(coded_[1].samples, std::vector<int16_t>(160, 0x1234));
  // The key lasted two runs. The encoder's own tick still holds 0x1234 from the second one unless
  // it is zeroed before it is used as silence again.
  EXPECT_EQ(coded_[2].samples, std::vector<int16_t>(160, 0));  // cleared again
  EXPECT_EQ(coded_[3].samples, std::vector<int16_t>(160, 0));
  {
    AsLock lock;
    for (tick_record* record : held) tick_buffer_release(record);
    EXPECT_EQ(tick_buffer_in_use(), 0);
    // Releasing the held records empties the pool's count with no double release, so the encoder
    // did not hand its own tick back as if it had come from the pool.
    EXPECT_EQ(tick_buffer_double_releases(), 0u);
  }
  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(encoder)), 1);
  EXPECT_EQ(as_encoder_destroy(encoder), 1);
}

// A raw packet has a 12-byte header, with bytes 0 to 7 zero and the SSRC in 8 to 11, followed by
// one tick: 160 bytes at 8 bits, or 320 at 16 bits. Two encoders run side by side and one is
// destroyed midway, so a buffer shared between them would show as wrong data or a lost stream.
TEST_F(AsEdge, RawEncodersSendFromTheirOwnBuffers) {
  for (int32_t rate : {0, as_encoder_raw_16bit_rate}) {
    SCOPED_TRACE(rate);
    sent.clear();
    const uint32_t flags = as_encoder_flag_raw | audio_codec_ulaw;
    as_encoder* first = as_encoder_create(0x51, 20, flags, rate);
    as_encoder* second = as_encoder_create(0x52, 20, flags, rate);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    int user_a = 0, user_b = 0;
    as_transmitter* ta = as_transmitter_create(0x53, &user_a, record_send);
    as_transmitter* tb = as_transmitter_create(0x54, &user_b, record_send);
    ASSERT_EQ(as_connect_packet(as_encoder_get_output(first), as_transmitter_get_input(ta)), 1);
    ASSERT_EQ(as_connect_packet(as_encoder_get_output(second), as_transmitter_get_input(tb)), 1);
    AsTestObject* src = source(ramp_tick);
    // A ramp base away from zero gives the 8-bit samples a high byte different from that of
    // silence: 0x1000 comes out as 0x10 + 128 = 144, silence as 128.
    source_base = 0x1000;
    ASSERT_EQ(as_connect_audio(&src->audio_out, as_encoder_get_input(second)), 1);
    // Only the second encoder gets an SSRC.
    const uint32_t words[8] = {0, 0, 1, 0x11223344, 0, 0, 0, 0};
    as_encoder_message(second, 2, words, 32);
    tick();
    // The first encoder goes away after one tick while the second keeps sending. Its packet output
    // has to be disconnected first, or the destroy would be refused.
    ASSERT_EQ(as_disconnect_packet(as_encoder_get_output(first), as_transmitter_get_input(ta)), 1);
    EXPECT_EQ(as_encoder_destroy(first), 1);
    EXPECT_EQ(as_transmitter_destroy(ta), 1);
    tick(3);
    // 12 header bytes plus 160 samples of two bytes or of one.
    const size_t expected = rate == as_encoder_raw_16bit_rate ? 332 : 172;
    std::vector<SentPacket> of_second;
    for (const SentPacket& packet : sent) {
      EXPECT_EQ(packet.bytes.size(), expected);
      EXPECT_EQ(packet.value, 128u);
      EXPECT_EQ(std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + 8),
                std::vector<uint8_t>(8, 0));
      if (packet.user == &user_b) of_second.push_back(packet);
      // The first encoder had no input, so its packet carries silence. The byte is 0x80 at both
      // widths, as the check runs in both passes of the loop.
      if (packet.user == &user_a) {  // no input: the payload is 0x80
        EXPECT_TRUE(std::all_of(packet.bytes.begin() + 12, packet.bytes.end(),
                                [](uint8_t v) { return v == 0x80; }));
      }
    }
    // One tick with both encoders and three with the second alone.
    ASSERT_EQ(of_second.size(), 4u);
    for (size_t run = 0; run < of_second.size(); ++run) {
      const std::vector<uint8_t>& bytes = of_second[run].bytes;
      // The SSRC is sent most significant byte first: 0x11223344 appears as 11 22 33 44.
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
                (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
      const int16_t base = static_cast<int16_t>(0x1000 + run);
      for (int i = 0; i < 160; ++i) {
        const int16_t sample = static_cast<int16_t>(base + i);
        if (expected == 332) {
          int16_t got = 0;
          // The 16-bit samples are compared in the machine's own byte order, without a swap.
          std::memcpy(&got, &bytes[12 + 2 * i], 2);
          ASSERT_EQ(got, sample) << i;
        } else {
          // Only the high byte survives, shifted from signed to unsigned: 0x1005 gives 0x10 + 128
          // = 144.
          ASSERT_EQ(bytes[12 + i], static_cast<uint8_t>((sample >> 8) + 128)) << i;
        }
      }
    }
    ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_encoder_get_input(second)), 1);
    ASSERT_EQ(as_disconnect_packet(as_encoder_get_output(second), as_transmitter_get_input(tb)), 1);
    const size_t count = sent.size();
    tick();  // the output is no longer connected: nothing is sent
    EXPECT_EQ(sent.size(), count);
    EXPECT_EQ(as_encoder_destroy(second), 1);
    EXPECT_EQ(as_transmitter_destroy(tb), 1);
    // Each pass of the loop makes a new source, so this one is destroyed here and the object table
    // does not grow.
    destroy_object(src);
  }
}

// ============================== Encoder with the real codec and packetiser
// ==============================

// The least-squares fit of a sine of `hz` at `rate`: the ratio of its power to the residual's,
// in dB.
double sine_snr_db(const std::vector<double>& x, double hz, double rate) {
  // Fitting a sine and a cosine together leaves the phase free, so the caller need not know where
  // in the tone the samples begin. These sums are the terms of the two-by-two normal equations for
  // the weights a and b.
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x[n] * s;
    xc += x[n] * c;
  }
  // The sums are solved by Cramer's rule. Over many periods ss and cc are each near half the
  // sample count and sc is near 0, so the determinant is far from zero.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double signal = 0, noise = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    noise += (x[n] - fit) * (x[n] - fit);
  }
  // The floor keeps a perfect fit from dividing by zero. An empty input gives minus infinity,
  // which fails any lower limit. A result of 30 dB means the residual has a thousandth of the
  // tone's power.
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The send chain with the product's codec, packetiser, silence source and DTMF generator:
// microphone (the headless tone) -> encoder -> transmitter, whose send function pushes each
// packet into a receiver, whose output hands it to a collecting input. Returns the packets
// that arrived, after `ticks` ticks; `keys` are queued as in-band DTMF first.
std::vector<std::vector<uint8_t>> send_chain(uint32_t flags, int32_t rate, int ticks,
                                             const char* keys = "") {
  // The log is shared with the rest of the tests, so packets from an earlier call have to go
  // first.
  sent.clear();
  {
    // The chain lives in this inner scope, so it is taken down before the packets are collected,
    // and the next call starts from a fresh one.
    AsSendChain chain(flags, rate);
    AsTestObject* collector = AstreamStepped::make_object(0x65, as_type_515, nullptr);
    // The collector is a plain test object whose packet input uses the same logging function as
    // the transmitters do elsewhere.
    collector->packet_in.deliver = record_send;
    EXPECT_EQ(as_connect_packet(as_receiver_get_output(chain.far_end), &collector->packet_in), 1);
    chain.send_dtmf(keys, 100, 50);
    for (int i = 0; i < ticks; ++i) {
      sound_service();
      as_run_tick(0);
    }
    EXPECT_EQ(as_disconnect_packet(as_receiver_get_output(chain.far_end), &collector->packet_in),
              1);
    // Destroyed before the chain leaves scope, and after the disconnect, so that neither side is
    // left with a port that points to the other.
    AstreamStepped::destroy_object(collector);
  }
  std::vector<std::vector<uint8_t>> packets;
  // The bytes are moved, not copied, which leaves the entries of `sent` empty. Callers have to
  // work with the returned packets.
  for (SentPacket& packet : sent) packets.push_back(std::move(packet.bytes));
  return packets;
}

// tshark's reading of the packets' RTP fields: one payload type and SSRC, sequence numbers
// one apart and timestamps `step` apart.
void expect_rtp_stream(const std::vector<std::vector<uint8_t>>& packets, int payload_type,
                       uint32_t step, const std::string& directory) {
  const std::string text = directory + "/rtp.txt", capture = directory + "/rtp.pcap";
  ASSERT_TRUE(rtp_write_hex_dump(text, packets));
  // text2pcap wraps each dumped packet in a UDP datagram on port 5004, since tshark reads capture
  // files and not bare RTP.
  ASSERT_EQ(oracle_tool_run({"text2pcap", "-q", "-u", "5004,5004", text, capture}, nullptr), 0);
  std::string fields;
  // The -d option names the protocol outright: a UDP port alone does not tell tshark that the
  // payload is RTP. A failed run stops here, before any row is parsed.
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", capture, "-d", "udp.port==5004,rtp", "-T", "fields",
                             "-e", "rtp.version", "-e", "rtp.p_type", "-e", "rtp.seq", "-e",
                             "rtp.timestamp", "-e", "rtp.ssrc"},
                            &fields),
            0);
  std::istringstream rows(fields);
  std::vector<std::vector<uint64_t>> table;
  for (std::string row; std::getline(rows, row);) {
    std::istringstream columns(row);
    std::vector<uint64_t> values;
    for (std::string column; std::getline(columns, column, '\t');)
      values.push_back(std::stoull(column, nullptr, 0));
    if (values.size() == 5) table.push_back(values);
  }
  // Rows without exactly five fields were left out above, so a packet that tshark could not read
  // as RTP makes the count fall short here.
  ASSERT_EQ(table.size(), packets.size()) << fields;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i][0], 2u);
    EXPECT_EQ(table[i][1], static_cast<uint64_t>(payload_type));
    if (i == 0) continue;
    // Sequence numbers have 16 bits, so the difference is masked: a step from 65535 to 0 still
    // counts as 1. The timestamps below are treated the same way at 32 bits.
    EXPECT_EQ((table[i][2] - table[i - 1][2]) & 0xffff, 1u) << i;
    EXPECT_EQ((table[i][3] - table[i - 1][3]) & 0xffffffff, step) << i;
    EXPECT_EQ(table[i][4], table[0][4]);
  }
}

// Drops the fixed 12-byte RTP header and joins the rest, which is right only for packets with no
// extension or contributing sources. A packet shorter than 12 bytes must not be passed in.
std::vector<uint8_t> payloads(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t>& packet : packets)
    joined.insert(joined.end(), packet.begin() + 12, packet.end());
  return joined;
}

// One row per G.711 law: the encoder's flag, sox's name for the encoding and the RTP payload type
// expected.
struct G711Case {
  uint32_t flags;
  const char* sox_encoding;
  uint8_t payload_type;
};

// A hundred ticks of 10 ms make 50 packets of 20 ms. At 8000 one-byte samples a second, each
// carries 160 bytes and moves the timestamp by 160. The payload is decoded by sox and not by the
// engine's own decoder, so an error shared by coder and decoder could not hide.
TEST_F(AsEdge, ToneThroughG711ChainDecodedBySoxAndJudgedByTshark) {
  for (const G711Case& c :
       {G711Case{audio_codec_ulaw, "mu-law", 0}, {audio_codec_alaw, "a-law", 8}}) {
    SCOPED_TRACE(c.sox_encoding);
    audio_headless_capture_tone(1000, 8000);
    const std::vector<std::vector<uint8_t>> packets = send_chain(c.flags, 0, 100);
    ASSERT_EQ(packets.size(), 50u);
    for (const std::vector<uint8_t>& packet : packets) ASSERT_EQ(packet.size(), 12u + 160u);
    scratch_directory dir;
    ASSERT_FALSE(dir.path().empty());
    expect_rtp_stream(packets, c.payload_type, 160, dir.path());
    const std::vector<uint8_t> payload = payloads(packets);
    const std::string in = dir.path() + "/in.raw", out = dir.path() + "/out.raw";
    oracle_write_file(in, payload);
    // The files have no header, so the encoding, width, rate and channel count all have to be
    // spelled out for sox.
    ASSERT_EQ(oracle_tool_run({"sox", "-t", "raw", "-e", c.sox_encoding, "-b", "8", "-r", "8000",
                               "-c", "1", in, "-t", "raw", "-e", "signed-integer", "-b", "16", out},
                              nullptr),
              0);
    const std::vector<uint8_t> decoded = oracle_read_file(out);
    // Each coded byte becomes one 16-bit sample; any other size means sox resampled or dropped
    // something.
    ASSERT_EQ(decoded.size(), payload.size() * 2);
    std::vector<double> x;
    // Starts at byte 800, which is sample 400 or 50 ms in. The two bytes are put together low byte
    // first.
    for (size_t i = 800; i + 1 < decoded.size(); i += 2)  // past the converter's start
      x.push_back(static_cast<int16_t>(decoded[i] | decoded[i + 1] << 8));
    EXPECT_GT(sine_snr_db(x, 1000, 8000), 30.0);
    double power = 0;
    for (double v : x) power += v * v;
    // The fit above does not look at loudness, so the level is checked apart: a sine with a peak
    // of 8000 has an RMS of about 5657, and 800 either way is allowed.
    EXPECT_NEAR(std::sqrt(power / static_cast<double>(x.size())), 8000 / std::sqrt(2.0), 800);
  }
}

// The rate asked for must carry through the whole chain. The packets are checked for size and
// timing first, then decoded, since a wrong byte order or variant could still give packets of the
// right size.
TEST_F(AsEdge, G7221ChainSendsItsFramesAtTheClientsRate) {
  audio_headless_capture_tone(1000, 8000);
  const std::vector<std::vector<uint8_t>> packets = send_chain(0x103008, 24000, 100);
  ASSERT_EQ(packets.size(), 50u);
  // 24000 bit/s: 60 bytes per 20 ms frame; a 32 kHz clock: 640 per packet.
  for (const std::vector<uint8_t>& packet : packets) ASSERT_EQ(packet.size(), 12u + 60u);
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  expect_rtp_stream(packets, 102, 640, dir.path());
  // The 14 kHz variant's frames, most significant byte first, decode to the tone at 32 kHz.
  const std::vector<uint8_t> payload = payloads(packets);
  g7221_decoder_state decoder{};
  g7221_decoder_init(&decoder, 24000, true, false);
  std::vector<double> x;
  // Each packet holds one frame, so frame n starts at byte n * 60 of the joined payload.
  for (size_t frame = 0; frame < packets.size(); ++frame) {
    int16_t words[30];
    for (int i = 0; i < 30; ++i)
      words[i] =
          static_cast<int16_t>(payload[frame * 60 + 2 * i] << 8 | payload[frame * 60 + 2 * i + 1]);
    int16_t samples[640];
    g7221_decode_frame(&decoder, words, 30, samples);
    // The first five frames are left out, which leaves 45 of 640 samples, 28800 in all, for the
    // fit. The decoder still has to be fed all of them in order, because it carries state from
    // frame to frame.
    if (frame >= 5) x.insert(x.end(), samples, samples + 640);  // past the filters' start
  }
  EXPECT_GT(sine_snr_db(x, 1000, 32000), 30.0);  // about 40 dB seen
}

// The microphone gives silence, so the tones come from the keys alone. Together, 1, 5, 9 and # use
// all four row frequencies and three of the column frequencies of the DTMF keypad.
TEST_F(AsEdge, InBandDtmfHeardByMultimonThroughTheChain) {
  audio_headless_capture_silence();
  const char* keys = "159#";
  const std::vector<std::vector<uint8_t>> packets = send_chain(audio_codec_ulaw, 0, 100, keys);
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string in = dir.path() + "/in.raw", out = dir.path() + "/out.raw";
  oracle_write_file(in, payloads(packets));
  // Besides decoding the mu-law, sox converts the rate to 22050 Hz, which is what multimon-ng
  // takes for raw input.
  ASSERT_EQ(oracle_tool_run(
                {"sox", "-t", "raw", "-e", "mu-law",         "-b", "8",  "-r", "8000",  "-c", "1",
                 in,    "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", "22050", out},
                nullptr),
            0);
  std::string heard;
  ASSERT_EQ(oracle_tool_run({"multimon-ng", "-q", "-t", "raw", "-a", "DTMF", out}, &heard), 0);
  std::string got;
  std::istringstream rows(heard);
  // multimon-ng writes one line per key in the form "DTMF: 5", so the key is the seventh
  // character. Other lines are passed over, and the length check keeps the index inside the row.
  for (std::string row; std::getline(rows, row);)
    if (row.rfind("DTMF: ", 0) == 0 && row.size() > 6) got += row[6];
  EXPECT_EQ(got, keys) << heard;
}

// ============================== Streamer ==============================

class AsStreamer : public AsEdge {
 protected:
  // The streamer's tick of this run, as a consumer takes it; empty when it offers none.
  static std::vector<int16_t> offered(as_streamer* streamer) {
    // Does what a connected consumer does, in its order: fetch under the lock, read, unmap,
    // release. Leaving out the release would keep a record out of the pool and fail the in-use
    // checks. It does not run the engine, so it is called once after each tick().
    AsLock lock;
    as_audio_port::output* out = as_streamer_get_output(streamer);
    tick_record* tick = out->get_tick(out->owner);
    if (!tick) return {};
    const int16_t* data = tick_buffer_get_data(tick, 0);
    std::vector<int16_t> samples(data, data + 160);
    tick_buffer_unmap_data(tick);
    tick_buffer_release(tick);
    return samples;
  }
  static std::vector<int16_t> slot_samples() {
    // The values run from 1000 to 2197 and are never zero, so sample data cannot be mistaken for
    // the padding of the last tick.
    std::vector<int16_t> samples(400);
    for (int i = 0; i < 400; ++i) samples[i] = static_cast<int16_t>(1000 + 3 * i);
    return samples;
  }
  void SetUp() override {
    // The base fixture comes first because it brings up the engine; slot 1 is then filled with 400
    // samples for each test.
    AsEdge::SetUp();
    const std::vector<int16_t> samples = slot_samples();
    ASSERT_EQ(as_samples_set_slot(1, 400, 0), 1);
    ASSERT_EQ(as_samples_write(1, 0, 400, samples.data()), 1);
  }
};

// 400 samples are two full ticks and 80 samples over. The last tick is filled up with 80 zeros, in
// the loop as well: the sound starts again on a tick of its own and not in the middle of the
// third.
TEST_F(AsStreamer, FourHundredSamplesPlayAsThreeTicks) {
  for (uint32_t flags : {0u, as_sample_play_loop}) {
    SCOPED_TRACE(flags);
    streamer_done.clear();
    as_streamer* streamer = as_streamer_create(0x70);
    ASSERT_NE(streamer, nullptr);
    as_streamer_play(streamer, 1, flags, 0x99);
    const std::vector<int16_t> all = slot_samples();
    std::vector<int16_t> third(all.begin() + 320, all.end());
    third.resize(160, 0);
    const std::vector<std::vector<int16_t>> expected = {
        {all.begin(), all.begin() + 160}, {all.begin() + 160, all.begin() + 320}, third};
    // Seven runs go past the end twice when looping. Played once, runs 0 to 2 give ticks and the
    // rest none; looped, run 3 must match run 0 again and run 6 likewise.
    for (int run = 0; run < 7; ++run) {
      tick();
      const std::vector<int16_t> got = offered(streamer);
      if (flags == 0 && run >= 3) {
        EXPECT_TRUE(got.empty()) << run;
      } else {
        EXPECT_EQ(got, expected[run % 3]) << run;
      }
      // The done callback comes in the same run as the last tick, not one later. Once: none up to
      // run 1, then one for good. Looped: one after run 2 and two after run 5.
      const size_t ends = flags == 0 ? (run >= 2 ? 1 : 0) : (run + 1) / 3;
      EXPECT_EQ(streamer_done.size(), ends) << run;
    }
    ASSERT_FALSE(streamer_done.empty());
    // The callback gives back the flags and the caller's value from the play call, so the client
    // can tell which sound ended.
    EXPECT_EQ(streamer_done[0], std::make_tuple(0x70, flags, 0x99u));
    as_streamer_stop(streamer);
    tick();
    EXPECT_TRUE(offered(streamer).empty());
    EXPECT_EQ(as_streamer_destroy(streamer), 1);
    // The lock lasts to the end of this pass of the loop, so it is released before the next
    // streamer is created.
    AsLock lock;
    EXPECT_EQ(tick_buffer_in_use(), 0);
  }
}

// A slot marked silent has no samples to play. Playing it is accepted, but it offers no tick, and
// no done callback follows either.
TEST_F(AsStreamer, SilentSlotZeroOffersNoTicks) {
  ASSERT_EQ(as_samples_set_slot(0, 0, as_sample_flag_silent), 1);
  as_streamer* streamer = as_streamer_create(0x71);
  as_streamer_play(streamer, 0, 0, 0);
  for (int run = 0; run < 3; ++run) {
    tick();
    EXPECT_TRUE(offered(streamer).empty());
  }
  EXPECT_TRUE(streamer_done.empty());
  EXPECT_EQ(as_streamer_destroy(streamer), 1);
}

// ============================== Chains on the headless device ==============================

std::vector<int16_t> to_samples(const std::vector<uint8_t>& bytes) {
  // An odd byte at the end would be dropped by the division. The bytes are taken in the machine's
  // own order, the one sox uses for raw output unless told otherwise.
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// One second at 16000 Hz is 16000 samples, or 100 ticks of 160. The 105 ticks run leave five more,
// in which the streamer has ended and the speaker, still connected, must play silence.
TEST_F(AsEdge, StreamerToSpeakerPlaysSoxToneSampleForSample) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tone = dir.path() + "/tone.raw";
  ASSERT_EQ(oracle_tool_run({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", "-e",
                             "signed-integer", tone, "synth", "1", "sine", "1000"},
                            nullptr),
            0);
  const std::vector<int16_t> expected = to_samples(oracle_read_file(tone));
  ASSERT_EQ(expected.size(), 16000u);
  (void)as_samples_load_auto(1, tone.c_str());
  // The slot itself is examined, not the loader's return value, which is dropped above.
  ASSERT_TRUE(as_samples_slot(1)->valid);
  ASSERT_EQ(as_samples_slot(1)->length, 16000u);
  as_streamer* streamer = as_streamer_create(0x80);
  as_speaker* speaker = as_speaker_create(0x81);
  ASSERT_FALSE(as_speaker_is_broken(speaker));
  ASSERT_EQ(as_connect_audio(as_streamer_get_output(streamer), as_speaker_get_input(speaker)), 1);
  as_streamer_play(streamer, 1, 0, 0);
  tick(105);
  const std::vector<int16_t> played = audio_headless_played_samples();
  ASSERT_EQ(played.size(), 105u * 160u);
  // The comparison starts at the very first played sample: on the headless device the chain adds
  // no delay and no resampling.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
  EXPECT_TRUE(std::all_of(played.begin() + 16000, played.end(), [](int16_t s) { return s == 0; }));
  ASSERT_EQ(as_disconnect_audio(as_streamer_get_output(streamer), as_speaker_get_input(speaker)),
            1);
  EXPECT_EQ(as_streamer_destroy(streamer), 1);
  EXPECT_EQ(as_speaker_destroy(speaker), 1);
}

// Half a second of noise fills 50 of the 60 ticks. Noise does not repeat, so a lost, doubled or
// swapped block could not match by chance as it might with a tone.
TEST_F(AsEdge, MicrophoneToSpeakerPlaysTheCaptureFile) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string noise = dir.path() + "/noise.raw";
  ASSERT_EQ(oracle_tool_run({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", "-e",
                             "signed-integer", noise, "synth", "0.5", "whitenoise", "vol", "0.5"},
                            nullptr),
            0);
  const std::vector<int16_t> expected = to_samples(oracle_read_file(noise));
  ASSERT_EQ(expected.size(), 8000u);
  ASSERT_TRUE(audio_headless_capture_file(noise.c_str()));
  as_microphone* microphone = as_microphone_create(0x82);
  as_speaker* speaker = as_speaker_create(0x83);
  ASSERT_EQ(as_connect_audio(as_microphone_get_output(microphone), as_speaker_get_input(speaker)),
            1);
  tick(60);
  std::vector<int16_t> played = audio_headless_played_samples();
  // How many silent samples come before the capture is left open, so both sequences are lined up
  // at their first non-zero sample. The noise file may itself begin with a zero, so it gets the
  // same treatment.
  const auto first = std::find_if(played.begin(), played.end(), [](int16_t s) { return s != 0; });
  const auto lead =
      std::find_if(expected.begin(), expected.end(), [](int16_t s) { return s != 0; });
  // std::equal below takes only a start for the played side, so this makes sure that enough
  // samples follow to compare against.
  ASSERT_GE(played.end() - first, expected.end() - lead);
  EXPECT_TRUE(std::equal(lead, expected.end(), first));
  ASSERT_EQ(
      as_disconnect_audio(as_microphone_get_output(microphone), as_speaker_get_input(speaker)), 1);
  EXPECT_EQ(as_microphone_destroy(microphone), 1);
  EXPECT_EQ(as_speaker_destroy(speaker), 1);
  AsLock lock;
  // The microphone keeps a reference to its current tick while it lives; after the destroys none
  // may be left.
  EXPECT_EQ(tick_buffer_in_use(), 0);
}

// The same chains on the sound device layer over the virtual card: rings, warm-up and delay
// control between the objects and the card, the clock moving 10 ms a tick.
class AsEdgeOnRings : public AsEdge {
 protected:
  // The base SetUp comes first and leaves the headless device table in place. Passing null puts
  // the real sound layer back, and the reset makes it start over on that table. The recorder sink
  // keeps what the card plays.
  void SetUp() override {
    AsEdge::SetUp();
    audio_device_set_table_for_tests(nullptr);
    sound_reset_for_tests();
    platform_audio_virtual_set_sink(platform_audio_virtual_sink::recorder);
  }
  // The sound layer is reset and the generation setting removed before the base class shuts down,
  // so neither reaches the next test.
  void TearDown() override {
    sound_reset_for_tests();
    platform_settings_set(platform_setting::os_generation, nullptr);
    AsEdge::TearDown();
  }
  static void ring_ticks(int count) {
    for (int i = 0; i < count; ++i) {
      // The clock moves before the tick because the virtual card's positions follow it; without
      // this the rings would see no time pass.
      platform_clock_advance_ms(10);
      tick();
    }
  }
  // The test signals count 1, 2, ... 32000, 1, ...: the longest stretch of the recording in
  // which every sample follows its predecessor.
  static int16_t successor(int16_t value) { return static_cast<int16_t>(value % 32000 + 1); }
  // `run` counts matching pairs, so a stretch of n samples gives n - 1 and one is added back. A
  // recording with no stretch at all still returns 1 when it has two samples or more.
  static size_t longest_in_order(const std::vector<int16_t>& recorded) {
    size_t best = 0, run = 0;
    for (size_t i = 1; i < recorded.size(); ++i) {
      // The test on zero matters: successor(0) is 1, so without it the silence before a signal
      // would count as the first sample of the stretch.
      run = recorded[i - 1] > 0 && recorded[i] == successor(recorded[i - 1]) ? run + 1 : 0;
      best = std::max(best, run + 1);
    }
    return best;
  }
};

// The tone counts 1 to 16000, so every sample has one place and silence cannot be taken for part
// of it. A dropped, repeated or swapped block breaks the unbroken match that the search asks for.
TEST_F(AsEdgeOnRings, StreamerToSpeakerPlaysEveryBlockOnceAfterTheReset) {
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i + 1);
  ASSERT_EQ(as_samples_set_slot(1, 16000, 0), 1);
  ASSERT_EQ(as_samples_write(1, 0, 16000, tone.data()), 1);
  as_streamer* streamer = as_streamer_create(0x80);
  as_speaker* speaker = as_speaker_create(0x81);
  ASSERT_FALSE(as_speaker_is_broken(speaker));
  ASSERT_EQ(as_connect_audio(as_streamer_get_output(streamer), as_speaker_get_input(speaker)), 1);
  ring_ticks(150);  // warm-up, then the reset
  as_streamer_play(streamer, 1, 0, 0);
  // The sound takes 100 ticks; the other 30 give the rings time to pass its end on to the card.
  ring_ticks(130);
  const std::vector<int16_t> played = platform_audio_virtual_recorded();
  const auto first = std::search(played.begin(), played.end(), tone.begin(), tone.end());
  ASSERT_NE(first, played.end());
  EXPECT_EQ(longest_in_order(played), tone.size());
  ASSERT_EQ(as_disconnect_audio(as_streamer_get_output(streamer), as_speaker_get_input(speaker)),
            1);
  EXPECT_EQ(as_streamer_destroy(streamer), 1);
  EXPECT_EQ(as_speaker_destroy(speaker), 1);
}

// Runs the same capture under two values of the platform generation setting, since the sound path
// may depend on it. Every pass starts from a reset layer and card, and the sink has to be set
// again after the card's reset.
TEST_F(AsEdgeOnRings, MicrophoneToSpeakerCarriesTheCaptureInOrderAtBothGenerations) {
  for (const char* generation : {"6", "5"}) {
    SCOPED_TRACE(generation);
    sound_reset_for_tests();
    platform_audio_virtual_reset();
    platform_audio_virtual_set_sink(platform_audio_virtual_sink::recorder);
    platform_settings_set(platform_setting::os_generation, generation);
    audio_device_info info{};
    static_cast<void>(as_audio_device_get(0, &info));  // the lists filled, as the client does
    // 400 ticks of samples for a run of 330, so the pushed source does not run dry before the end.
    std::vector<int16_t> sequence(400 * 160);
    for (size_t i = 0; i < sequence.size(); ++i) sequence[i] = static_cast<int16_t>(i % 32000 + 1);
    platform_audio_virtual_push(sequence.data(), sequence.size());
    platform_audio_virtual_set_source(platform_audio_virtual_source::pushed, 160);
    as_microphone* microphone = as_microphone_create(0x82);
    as_speaker* speaker = as_speaker_create(0x83);
    ASSERT_FALSE(as_microphone_is_broken(microphone));
    ASSERT_EQ(
        as_connect_audio(as_microphone_get_output(microphone), as_speaker_get_input(speaker)), 1);
    ring_ticks(150 + 180);
    // From the reset on, 180 ticks of capture reach the speaker in order; before it the
    // positions stand still and blocks repeat.
    EXPECT_GE(longest_in_order(platform_audio_virtual_recorded()), 170u * 160u);
    ASSERT_EQ(
        as_disconnect_audio(as_microphone_get_output(microphone), as_speaker_get_input(speaker)),
        1);
    EXPECT_EQ(as_microphone_destroy(microphone), 1);
    EXPECT_EQ(as_speaker_destroy(speaker), 1);
  }
}

// A microphone with two consumers must give both the same tick of a run, not one tick each in
// turn. Each encoder takes and returns its own reference.
TEST_F(AsEdge, TwoEncodersOnOneMicrophoneSeeTheSameTick) {
  use_fakes();
  audio_headless_capture_tone(440, 12000);
  as_microphone* microphone = as_microphone_create(0x84);
  as_encoder* a = as_encoder_create(0x85, 20, audio_codec_ulaw, 0);
  as_encoder* b = as_encoder_create(0x86, 20, audio_codec_ulaw, 0);
  ASSERT_EQ(as_connect_audio(as_microphone_get_output(microphone), as_encoder_get_input(a)), 1);
  ASSERT_EQ(as_connect_audio(as_microphone_get_output(microphone), as_encoder_get_input(b)), 1);
  for (int run = 0; run < 3; ++run) {
    coded_.clear();
    tick();
    ASSERT_EQ(coded_.size(), 2u);
    EXPECT_NE(coded_[0].serial, coded_[1].serial);
    EXPECT_EQ(coded_[0].samples, coded_[1].samples);
    // Two silent ticks would also be equal, so the tone must be seen for the comparison above to
    // mean anything.
    EXPECT_NE(coded_[0].samples, std::vector<int16_t>(160, 0));
    AsLock lock;
    EXPECT_EQ(tick_buffer_in_use(), 1);  // the microphone's own reference only
  }
  ASSERT_EQ(as_disconnect_audio(as_microphone_get_output(microphone), as_encoder_get_input(a)), 1);
  ASSERT_EQ(as_disconnect_audio(as_microphone_get_output(microphone), as_encoder_get_input(b)), 1);
  EXPECT_EQ(as_encoder_destroy(a), 1);
  EXPECT_EQ(as_encoder_destroy(b), 1);
  EXPECT_EQ(as_microphone_destroy(microphone), 1);
}

// Two cases without sound data: an unconnected speaker hands nothing to the device, while a
// connected one whose source returns no tick still plays a block of zeros per run, so the device
// is kept fed.
TEST_F(AsEdge, SpeakerPlaysSilenceForNoTickAndNothingUnconnected) {
  as_speaker* speaker = as_speaker_create(0x87);
  tick(2);
  EXPECT_EQ(audio_headless_played_count(), 0u);
  AsTestObject* src = source(no_tick);
  ASSERT_EQ(as_connect_audio(&src->audio_out, as_speaker_get_input(speaker)), 1);
  tick(2);
  ASSERT_EQ(audio_headless_played_count(), 2u);
  uint8_t block[audio_block_bytes];
  // Index 1 is the second of the two blocks.
  ASSERT_TRUE(audio_headless_played_block(1, block));
  EXPECT_TRUE(std::all_of(block, block + audio_block_bytes, [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(as_disconnect_audio(&src->audio_out, as_speaker_get_input(speaker)), 1);
  EXPECT_EQ(as_speaker_destroy(speaker), 1);
}

// Each half offers one direction only. An object whose device is missing is created all the same,
// but broken, and the client hears of it once, from the run.
TEST_F(AsEdge, MissingDevicePathMakesBrokenObjectsReportedOnce) {
  audio_headless_set_devices({}, {"Only Speaker"});
  as_microphone* microphone = as_microphone_create(0x88);
  as_speaker* speaker = as_speaker_create(0x89);
  EXPECT_TRUE(as_microphone_is_broken(microphone));
  EXPECT_FALSE(as_speaker_is_broken(speaker));
  // The device list is changed while the first speaker exists. The sound layer is initialised
  // again so that it reads the new list, in which the next speaker finds no playback device.
  audio_headless_reset();
  audio_headless_set_devices({"Only Microphone"}, {});
  sound_layer_init_once();
  as_speaker* mute = as_speaker_create(0x8a);
  EXPECT_TRUE(as_speaker_is_broken(mute));
  // A null pointer counts as broken, so a caller can make the one check after a creation that may
  // have failed.
  EXPECT_TRUE(as_microphone_is_broken(nullptr));
  EXPECT_TRUE(as_speaker_is_broken(nullptr));
  tick(3);
  // Three ticks but one event for each broken object. The first speaker, 0x89, is not listed: it
  // was created while a playback device was there.
  EXPECT_EQ(events, (std::vector<AsEvent>{{0x88, media_event_audio_broken},
                                          {0x8a, media_event_audio_broken}}));
  EXPECT_EQ(as_microphone_destroy(microphone), 1);
  EXPECT_EQ(as_speaker_destroy(speaker), 1);
  EXPECT_EQ(as_speaker_destroy(mute), 1);
}

// ============================== Devices ==============================

TEST_F(AsEdge, DeviceListAndSelection) {
  // Capture and playback devices share one index, capture first: 0 is "Mic", 1 and 2 are the two
  // speakers.
  audio_headless_set_devices({"Mic"}, {"Left", "Right"});
  sound_layer_init_once();
  const char* names[] = {"Mic", "Left", "Right"};
  for (int32_t index = 0; index < 3; ++index) {
    audio_device_info info{};
    ASSERT_TRUE(as_audio_device_get(index, &info)) << index;
    EXPECT_STREQ(info.name, names[index]);
    EXPECT_EQ(info.is_capture, index == 0 ? 1 : 0);
  }
  audio_device_info info{};
  // One past the last device returns false, which is how a caller walking the list finds its end.
  EXPECT_FALSE(as_audio_device_get(3, &info));
  // The playback choice is an index into the combined list, so 2 means "Right", and not a third
  // speaker. The -1 for capture is passed on as it is.
  as_audio_device_select(-1, 2);
  EXPECT_EQ(audio_headless_chosen_capture(), -1);
  EXPECT_EQ(audio_headless_chosen_playback(), 2);
}

// ============================== Receiver, transmitter, destroys ==============================

TEST_F(AsEdge, ReceiverDropsUnconnectedAndDeliversConnected) {
  // A packet with no consumer is dropped without a line or an event, since packets may well arrive
  // before the chain is connected. Once connected, the receiver passes it on inside the deliver
  // call: no tick is run in this test.
  as_receiver* receiver = as_receiver_create(0x90);
  const uint8_t packet[] = {0x80, 0x66, 0, 1};
  const size_t before = lines.size();
  as_receiver_deliver(receiver, packet, 4, 0);
  EXPECT_EQ(lines.size(), before);
  EXPECT_TRUE(events.empty());
  int user = 0;
  as_transmitter* consumer = as_transmitter_create(0x91, &user, record_send);
  ASSERT_EQ(as_connect_packet(as_receiver_get_output(receiver), as_transmitter_get_input(consumer)),
            1);
  as_receiver_deliver(receiver, packet, 4, 7);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, &user);
  EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(packet, packet + 4));
  // The value given to deliver goes through unchanged, here 7 where an encoder's own packets carry
  // 128.
  EXPECT_EQ(sent[0].value, 7u);
  ASSERT_EQ(
      as_disconnect_packet(as_receiver_get_output(receiver), as_transmitter_get_input(consumer)),
      1);
  EXPECT_EQ(as_receiver_destroy(receiver), 1);
  EXPECT_EQ(as_transmitter_destroy(consumer), 1);
}

// Every kind of endpoint is connected, and each destroy must return 0, log its reason and raise
// one event while leaving the object in working order. After the disconnects the same calls must
// return 1.
TEST_F(AsEdge, ConnectedObjectsRefuseDestroy) {
  use_fakes();
  as_receiver* receiver = as_receiver_create(0xA1);
  as_transmitter* transmitter = as_transmitter_create(0xA2, nullptr, record_send);
  as_streamer* streamer = as_streamer_create(0xA3);
  as_microphone* microphone = as_microphone_create(0xA4);
  as_speaker* speaker = as_speaker_create(0xA5);
  as_encoder* encoder = as_encoder_create(0xA6, 20, audio_codec_ulaw, 0);
  ASSERT_EQ(
      as_connect_packet(as_receiver_get_output(receiver), as_transmitter_get_input(transmitter)),
      1);
  ASSERT_EQ(as_connect_audio(as_streamer_get_output(streamer), as_speaker_get_input(speaker)), 1);
  ASSERT_EQ(as_connect_audio(as_microphone_get_output(microphone), as_encoder_get_input(encoder)),
            1);
  AsTestObject* sink = source(nullptr);
  // The sink has no deliver function. No packet is queued on the fake packetiser, so the encoder
  // has nothing to hand over in the tick below.
  sink->packet_in.deliver = nullptr;
  ASSERT_EQ(as_connect_packet(as_encoder_get_output(encoder), &sink->packet_in), 1);
  lines.clear();
  events.clear();
  // One row per object. The destroy functions take different pointer types, so each is wrapped in
  // a lambda without captures that takes void*, which lets all six share a table and be called
  // again after the disconnects.
  struct Refusal {
    int (*destroy)(void*);
    void* object;
    int32_t id;
    std::vector<std::string> texts;
  };
  const Refusal refusals[] = {
      {[](void* o) { return as_receiver_destroy(static_cast<as_receiver*>(o)); },
       receiver,
       0xA1,
       {"destroy: output is still connected - receiver not destroyed"}},
      {[](void* o) { return as_transmitter_destroy(static_cast<as_transmitter*>(o)); },
       transmitter,
       0xA2,
       {"destroy: input is still connected - transmitter not destroyed"}},
      {[](void* o) { return as_streamer_destroy(static_cast<as_streamer*>(o)); },
       streamer,
       0xA3,
       {"destroy: output is still connected - streamer not destroyed"}},
      {[](void* o) { return as_microphone_destroy(static_cast<as_microphone*>(o)); },
       microphone,
       0xA4,
       {"destroy: output still connected - microphone not destroyed"}},
      {[](void* o) { return as_speaker_destroy(static_cast<as_speaker*>(o)); },
       speaker,
       0xA5,
       {"destroy: input is still connected - speaker not destroyed"}},
      {[](void* o) { return as_encoder_destroy(static_cast<as_encoder*>(o)); },
       encoder,
       0xA6,
       {"destroy: input is still connected - encoder not destroyed",
        "destroy: output is still connected - encoder not destroyed"}},
  };
  for (const Refusal& r : refusals) {
    // Cleared for every row, so the lines and events checked belong to this one destroy.
    lines.clear();
    events.clear();
    EXPECT_EQ(r.destroy(r.object), 0) << r.id;
    std::vector<AsLine> level3;
    for (const AsLine& line : lines)
      if (line.level == 3) level3.push_back(line);
    // The encoder is connected on both sides and has to log both reasons, input first. It still
    // raises a single event, like the objects with one reason.
    ASSERT_EQ(level3.size(), r.texts.size()) << r.id;
    for (size_t i = 0; i < r.texts.size(); ++i) EXPECT_EQ(level3[i], (AsLine{r.id, 3, r.texts[i]}));
    EXPECT_EQ(events, (std::vector<AsEvent>{{r.id, media_event_destroy_connected}}));
  }
  EXPECT_TRUE(reports.empty());  // a refused destroy sends no final report
  tick();                        // everything still works
  ASSERT_EQ(
      as_disconnect_packet(as_receiver_get_output(receiver), as_transmitter_get_input(transmitter)),
      1);
  ASSERT_EQ(as_disconnect_audio(as_streamer_get_output(streamer), as_speaker_get_input(speaker)),
            1);
  ASSERT_EQ(
      as_disconnect_audio(as_microphone_get_output(microphone), as_encoder_get_input(encoder)), 1);
  ASSERT_EQ(as_disconnect_packet(as_encoder_get_output(encoder), &sink->packet_in), 1);
  // The table is used again from the start; with every port disconnected the same destroys must
  // now succeed.
  for (const Refusal& r : refusals) EXPECT_EQ(r.destroy(r.object), 1) << r.id;
  // Only the encoder reports, and only now that it is really destroyed.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].runs, 0xFFFF);
}

// With no free place in the object table, creation returns null and not a broken object. Whatever
// was made before the registration failed has to be undone.
TEST_F(AsEdge, FullObjectTableRefusesEveryRegisteredKind) {
  use_fakes();
  while (as_object_count() < as_object_max) make_object(1, as_type_515, nullptr);
  // Taken once the table is full, so a codec or packetiser left over from a refused encoder would
  // raise the later count.
  const int algorithms = alg_in_use();
  lines.clear();
  EXPECT_EQ(as_streamer_create(0xB1), nullptr);
  EXPECT_EQ(as_microphone_create(0xB2), nullptr);
  EXPECT_EQ(as_speaker_create(0xB3), nullptr);
  EXPECT_EQ(as_encoder_create(0xB4, 20, audio_codec_ulaw, 0), nullptr);
  EXPECT_EQ(as_encoder_create(0xB5, 20, as_encoder_flag_raw, 0), nullptr);
  EXPECT_EQ(alg_in_use(), algorithms);
  // One line for each of the five refused creations, the raw encoder included.
  EXPECT_EQ(line_count("astream object table full"), 5u);
  // Receiver and transmitter are never registered.
  as_receiver* receiver = as_receiver_create(0xB6);
  // Both can still be created with the table full, and destroyed again as usual.
  as_transmitter* transmitter = as_transmitter_create(0xB7, nullptr, record_send);
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(transmitter, nullptr);
  EXPECT_EQ(as_receiver_destroy(receiver), 1);
  EXPECT_EQ(as_transmitter_destroy(transmitter), 1);
}

}  // namespace
