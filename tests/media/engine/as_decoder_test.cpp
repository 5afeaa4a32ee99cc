// The audio decoder object on the stepped engine and the headless sound device. The whole
// chain (microphone -> encoder -> transmitter -> receiver -> decoder -> speaker) carries a
// tone and in-band DTMF keys with the product's codecs, jitter buffer and playout buffer; an
// RTP stream that ffmpeg sends is decoded, also with packets lost, reordered and bunched; a
// least-squares sine fit judges what the speaker played. A scripted jitter buffer and fake
// codecs stand in where the object's own rules are under test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_alg.h"
// Then the rest.
#include "audio/as_packet_buf.h"
#include "audio/dtmf_detect.h"
#include "audio/vad_agc.h"
#include "devices/audio_headless.h"
#include "media/base/alg.h"
#include "media/base/as_codec_commands.h"
#include "media/engine/as_decoder.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/base/as_playout_commands.h"
#include "media/base/media_event.h"
#include "media/base/tick_buffer.h"
#include "platform/clock.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/oracle_tool.h"
#include "tools/pcap_writer.h"

namespace {

// --- Judging the played audio ---

// The least-squares fit of a sine of `hz` at `rate` to x[begin, end): the ratio of its power
// to the residual's, in dB.
double window_snr_db(const std::vector<int16_t>& x, size_t begin, size_t end, double hz,
                     double rate) {
  // Sums for the normal equations of a * sin + b * cos. Fitting both terms finds the amplitude at
  // any phase, so the caller need not know where in its period the window begins.
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t n = begin; n < end; ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x[n] * s;
    xc += x[n] * c;
  }
  // Solves the two equations by determinants. A window of a single sample makes det zero, so
  // callers pass windows that span many periods.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double signal = 0, noise = 0;
  for (size_t n = begin; n < end; ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    noise += (x[n] - fit) * (x[n] - fit);
  }
  // The floor under the noise keeps a perfect fit from dividing by zero.
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The fitted SNR of every 20 ms window from `from` on (the playout buffer may insert or drop
// samples between windows, which moves the phase), sorted.
std::vector<double> window_snrs(const std::vector<int16_t>& played, size_t from) {
  // 320 samples are 20 ms at 16 kHz, or 20 whole periods of the 1000 Hz tone. A shorter remainder
  // at the end is left out, and the ascending order lets callers take the median at size / 2 and
  // the lowest tenth at size / 10.
  std::vector<double> snrs;
  for (size_t begin = from; begin + 320 <= played.size(); begin += 320)
    snrs.push_back(window_snr_db(played, begin, begin + 320, 1000, 16000));
  std::sort(snrs.begin(), snrs.end());
  return snrs;
}

double rms(const std::vector<int16_t>& x, size_t from) {
  double power = 0;
  for (size_t i = from; i < x.size(); ++i) power += static_cast<double>(x[i]) * x[i];
  // With nothing from `from` on, the divisor is 1 and the result 0.
  return std::sqrt(power / static_cast<double>(std::max<size_t>(1, x.size() - from)));
}

// --- A scripted jitter buffer ---

struct ScriptedBuffer {
  // Whole RTP packets, header included, handed out first in, first out by s_extract.
  std::deque<std::vector<uint8_t>> packets;
  // Answers that the measuring functions below return unchanged; the tests set them before a tick.
  int32_t jitter = 0, packet_ms = 0, pending = 0, span = 0, stale = 0;
  int32_t ahead[10] = {};  // ms ahead from each start slot
  // Arguments of the skip, adjust and extract calls in the order received, so a test can check
  // both that a call was made and what it asked for.
  std::vector<int32_t> skips, adjusts, extract_skips;
  int resets = 0;
  // Depth of the lock, raised by s_lock and lowered by s_unlock. A measurement taken while it is 0
  // or less is counted in unlocked_measures, which tests expect to stay 0.
  int locked = 0;
  int unlocked_measures = 0;
  // Remembered at creation so that s_reset can report back to the decoder that owns the buffer.
  as_packet_buf_owner* owner = nullptr;
  // Read once: s_take_status clears it, so a test sets it again before each delivery it wants
  // refused.
  int32_t status = 0;
};
// Global because the service functions are plain function pointers and ignore the buffer they are
// given. Decoders alive at the same time would share this script.
ScriptedBuffer script;
as_packet_buf scripted_record;

int32_t s_memreq(const as_packet_buf_create_params*, int32_t* bytes) {
  *bytes = static_cast<int32_t>(sizeof(as_packet_buf));
  return *bytes;
}
// Stands in for s_memreq when a test wants creation to fail for lack of buffer memory.
int32_t s_memreq_none(const as_packet_buf_create_params*, int32_t* bytes) {
  *bytes = 0;
  return 0;
}
// Hands the caller's own memory back and writes nothing to it, which is why s_destroy has nothing
// to release.
as_packet_buf* s_create(const as_packet_buf_create_params* params, as_packet_buf* memory) {
  script.owner = params->owner;
  return memory;
}
void s_destroy(as_packet_buf*) {}
void s_reset(as_packet_buf*) {
  ++script.resets;
  // As the product's reset: the owner hears quality event 3.
  if (script.owner && script.owner->ops->quality_event)
    script.owner->ops->quality_event(script.owner, as_packet_buf_quality_reset);
}
void s_lock(as_packet_buf*) {
  ++script.locked;
}
void s_unlock(as_packet_buf*) {
  --script.locked;
}
// Echoes the first control word back as the result.
int32_t s_control(as_packet_buf*, const int32_t* words) {
  return words[0];
}
void s_add(as_packet_buf*, const uint8_t* packet, int32_t length, uint32_t, int32_t* status,
           int) {
  // Stores a copy, so the caller's packet need only live for the duration of the call.
  script.packets.emplace_back(packet, packet + length);
  *status = 1;
}
// Length 0 with result 1 means that there was no packet. The skip is recorded before that check,
// so each call leaves a trace even when the queue is empty.
int32_t s_extract(as_packet_buf*, uint8_t* out, int32_t size, int32_t* length, int32_t skip) {
  script.extract_skips.push_back(skip);
  *length = 0;
  if (script.packets.empty()) return 1;
  std::vector<uint8_t> packet = std::move(script.packets.front());
  script.packets.pop_front();
  // A packet larger than the caller's space has already left the queue and is lost.
  if (static_cast<int32_t>(packet.size()) > size) return 1;
  std::memcpy(out, packet.data(), packet.size());
  *length = static_cast<int32_t>(packet.size());
  return 1;
}
void s_stats(as_packet_buf*, as_packet_buf_stats* stats, int) {
  *stats = {};
  stats->packets_discarded = 0;
}
int32_t s_take_status(as_packet_buf*) {
  return std::exchange(script.status, 0);
}
const char* s_status_name(int32_t) {
  return "scripted";
}
// Passes the value through and notes whether the caller held the buffer's lock. The decoder has to
// take its measurements under the lock, or they could come from different states of the buffer.
int32_t measured(int32_t value) {
  if (script.locked <= 0) ++script.unlocked_measures;
  return value;
}
int32_t s_jitter(as_packet_buf*) {
  return measured(script.jitter);
}
int32_t s_packet_ms(as_packet_buf*) {
  return measured(script.packet_ms);
}
int32_t s_ahead(as_packet_buf*, int32_t start) {
  // Start slots outside the table answer 0, so a wrong index cannot read past the array.
  return measured(start >= 0 && start < 10 ? script.ahead[start] : 0);
}
int32_t s_stale(as_packet_buf*) {
  return measured(script.stale);
}
int32_t s_pending(as_packet_buf*) {
  return measured(script.pending);
}
int32_t s_span(as_packet_buf*) {
  return measured(script.span);
}
// Records the request and leaves the packet queue alone, so a test can ask for skips of packets it
// never queued.
void s_skip(as_packet_buf*, int32_t count) {
  script.skips.push_back(count);
}
void s_adjust(as_packet_buf*, int32_t keep) {
  script.adjusts.push_back(keep);
}

std::vector<vad_agc_control_record> agc_controls;
// Notes the record and still passes it on to the product's function, so the gain control behaves
// as usual while the test sees what it was told.
int32_t s_vad_control(vad_agc_state* state, const vad_agc_control_record* control) {
  agc_controls.push_back(*control);
  return vad_agc_control(state, control);
}
// One entry is used up per detector call; 0 in the queue, like an empty queue, means that no key
// is heard.
std::deque<char> detected_keys;
char s_detect(dtmf_detector*, const tick_record*, void*, size_t) {
  if (detected_keys.empty()) return 0;
  const char key = detected_keys.front();
  detected_keys.pop_front();
  return key;
}

// The initialiser is positional, so the order here must follow the fields of as_decoder_services.
// The jitter buffer and the detector are scripted; the debouncing and the gain processing are the
// product's.
as_decoder_services scripted_services() {
  return {s_memreq,      s_create,      s_destroy,     s_reset,        s_lock,
          s_unlock,      s_control,     s_add,         s_extract,      s_stats,
          s_take_status, s_status_name, s_jitter,      s_packet_ms,    s_ahead,
          s_stale,       s_pending,     s_span,        s_skip,         s_adjust,
          dtmf_detector_init, s_detect, dtmf_debounce, vad_agc_init,   vad_agc_process,
          s_vad_control};
}
// Global so that the table whose address is handed to the decoder outlives the body of the test.
as_decoder_services services_table;

// Builds the fixed 12-byte header of RTP version 2: 0x80, with 0x20 added for the padding flag,
// then payload type, sequence number in network order, a timestamp of 0 and a constant source
// identifier. The padding flag alone adds no bytes; the payload must already end in them.
std::vector<uint8_t> rtp_packet(uint8_t payload_type, uint16_t sequence,
                                const std::vector<uint8_t>& payload, bool padding = false) {
  std::vector<uint8_t> packet = {static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0)),
                                 payload_type,
                                 static_cast<uint8_t>(sequence >> 8),
                                 static_cast<uint8_t>(sequence),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0x12,
                                 0x34,
                                 0x56,
                                 0x78};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Filled by the callbacks that SetUp installs and emptied there before each test.
std::vector<as_decoder_report> reports;
std::vector<dtmf_event> dtmf_events;

// Fixture that joins the stepped engine to a fake codec. Tests pick their replacements with
// use_script and use_fake_codec before creating a decoder, drive it with tick or a direct feed,
// and then read what the fakes recorded.
class AsDecoderTest : public AstreamStepped {
 protected:
  void SetUp() override {
    AstreamStepped::SetUp();
    // The script is global, so a fresh value is needed to keep answers and records of an earlier
    // test out of this one.
    script = ScriptedBuffer{};
    agc_controls.clear();
    detected_keys.clear();
    reports.clear();
    dtmf_events.clear();
    as_set_decoder_stats_callback(
        [](int32_t, const as_decoder_report* report) { reports.push_back(*report); });
    as_set_dtmf_callback([](int32_t, const dtmf_event* event) { dtmf_events.push_back(*event); });
    // Plays the codec: a process call notes the payload and returns 160 samples on two subbands,
    // and a stats call reports lead_in_ as the samples to drop.
    codec_.on_control = [this](fake_alg_instance*, int32_t command, void* argument) {
      if (command == as_codec_cmd_process) {
        auto* record = static_cast<as_decode_record*>(argument);
        decoded_lengths_.push_back(record->length);
        decoded_payloads_.emplace_back(record->payload, record->payload + record->length);
        for (int i = 0; i < 160; ++i) {
          // The ramp goes on from call to call, so the value of a sample tells its position in the
          // output and a test can see how many were cut off the front.
          record->output->subband[0][i] = static_cast<int16_t>(ramp_ + i);
          record->output->subband[1][i] = static_cast<int16_t>(ramp_ + i);
        }
        ramp_ += 160;
        record->samples = 160;
        record->valid = 1;
        // By default consumed_ is larger than any payload here and one call finishes it. With
        // consumed_ = 10, a payload of 120 bytes leaves 110 after the first call.
        record->bytes_left = std::max(0, record->length - consumed_);
      } else if (command == as_codec_cmd_stats) {
        auto* stats = static_cast<as_decode_stats*>(argument);
        stats->decoded = 1;
        stats->lead_in = lead_in_;
      } else if (command == 3) {
        codec_command_3_ = true;
      }
      return 0;
    };
    codec_.on_init = [this](fake_alg_instance* instance) {
      uint32_t size = 0;
      // The parameter record begins with its own size. That many bytes are kept, though at most
      // 64, and the tests compare the count with sizeof the record they expect.
      std::memcpy(&size, instance->params, sizeof(size));
      const auto* bytes = static_cast<const uint8_t*>(instance->params);
      codec_params_.assign(bytes, bytes + std::min<uint32_t>(size, 64));
    };
  }
  void TearDown() override {
    // These hooks are set through free functions and so outlast the fixture. They are taken out
    // before the base class is torn down, so that the next test starts without them.
    as_decoder_set_services_for_tests(nullptr);
    for (uint32_t flag : {audio_codec_ulaw, audio_codec_alaw, audio_codec_g7221})
      as_decoder_set_codec_for_tests(flag, nullptr);
    as_decoder_set_playout_for_tests(nullptr);
    as_set_decoder_stats_callback(nullptr);
    as_set_dtmf_callback(nullptr);
    as_decoder_set_additional_delay(0);
    AstreamStepped::TearDown();
  }

  void use_script() {
    services_table = scripted_services();
    as_decoder_set_services_for_tests(&services_table);
  }
  void use_fake_codec() {
    for (uint32_t flag : {audio_codec_ulaw, audio_codec_alaw, audio_codec_g7221})
      as_decoder_set_codec_for_tests(flag, codec_.fxns());
  }

  // One engine loop's device service and one real-time tick, 10 ms of the clock.
 public:
  // Public and static because run_chain, which is no member, drives the engine with it too. The
  // clock moves last, so the sound device and the tick see the same time.
  static void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      sound_service();
      as_run_tick(0);
      platform_clock_advance_ms(10);
    }
  }

 protected:
  fake_alg codec_;
  std::vector<int32_t> decoded_lengths_;
  std::vector<std::vector<uint8_t>> decoded_payloads_;  // as handed to codec command 1
  std::vector<uint8_t> codec_params_;
  int32_t consumed_ = 1 << 20;  // bytes the fake codec takes per call
  // Reported by the stats command; the decoder drops twice this number of samples after a skip.
  int16_t lead_in_ = 0;
  int16_t ramp_ = 0;
  bool codec_command_3_ = false;
};

// ============================== Creation ==============================

struct CreateCase {
  uint32_t flags;
  int32_t rate;
  bool g7221;
  // What the decoder must settle on when `rate` is 0 or given: 32000 for plain G.722.1, 12000 with
  // 0x8000 added, and the given 24000 in the fourth case.
  int32_t expected_rate;
};

// Runs creation far enough to capture the record that each codec receives. The same raw bytes are
// read as g7221dec_params or g711dec_params, and the size check in front of each copy shows that
// the right type was sent.
TEST_F(AsDecoderTest, CodecRecordAndRateByFlags) {
  use_fake_codec();
  for (const CreateCase& c : {CreateCase{audio_codec_ulaw, 0, false, 0},
                              CreateCase{audio_codec_alaw, 0, false, 0},
                              CreateCase{audio_codec_g7221, 0, true, 32000},
                              CreateCase{0x103008, 24000, true, 24000},
                              CreateCase{audio_codec_g7221 | 0x8000, 0, true, 12000}}) {
    SCOPED_TRACE(c.flags);
    codec_params_.clear();
    as_decoder* d = as_decoder_create(0x70, c.flags, c.rate);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(as_decoder_object(d)->broken);
    EXPECT_EQ(as_decoder_rate_for_tests(d), c.expected_rate);
    ASSERT_FALSE(codec_params_.empty());
    if (c.g7221) {
      g7221dec_params params{};
      ASSERT_EQ(codec_params_.size(), sizeof(params));
      std::memcpy(&params, codec_params_.data(), sizeof(params));
      EXPECT_EQ(params.codec_flags, c.flags);
      EXPECT_EQ(params.bit_rate, c.expected_rate);
      EXPECT_EQ(params.max_frames, 3);
    } else {
      g711dec_params params{};
      ASSERT_EQ(codec_params_.size(), sizeof(params));
      std::memcpy(&params, codec_params_.data(), sizeof(params));
      EXPECT_EQ(params.codec_flags, c.flags);
      EXPECT_EQ(params.max_payload_ms, 60);
    }
    as_packet_buf* jb = as_decoder_jitter_buffer_for_tests(d);
    ASSERT_NE(jb, nullptr);
    // 0 and 8 are the fixed RTP payload types of mu-law and A-law. G.722.1 has no fixed one and is
    // marked by 255.
    EXPECT_EQ(jb->payload_type, c.g7221 ? 255 : (c.flags & audio_codec_ulaw ? 0 : 8));
    EXPECT_EQ(as_decoder_destroy(d), 1);
  }
  EXPECT_EQ(line_count("decoder: create; new_decoder is"), 5u);
}

// A decoder that cannot be completed is still returned, marked as broken. Ticks and deliveries
// must tolerate it, it is reported once however many ticks follow, and it can be destroyed in the
// ordinary way.
TEST_F(AsDecoderTest, MissingPartsMakeABrokenObjectReportedOnce) {
  struct BrokenCase {
    const char* name;
    uint32_t flags;
    int32_t event;
    const char* line;
  };
  fake_alg failing;
  // External memory beyond what the host can keep: ALG_create answers 0.
  for (int i = 0; i < 2; ++i)
    failing.records.push_back(fake_record(0xC0000000u, alg_space_external, alg_attr_persistent));
  for (const BrokenCase& c :
       {BrokenCase{"no codec", 0x10, media_event_codec_failed, "no valid codec specified"},
        BrokenCase{"no buffer memory", audio_codec_ulaw, media_event_memory,
                   "create: failed to create packet buffer memory"},
        BrokenCase{"codec not made", audio_codec_ulaw, 0, nullptr},
        BrokenCase{"playout not made", audio_codec_ulaw, 0, nullptr}}) {
    SCOPED_TRACE(c.name);
    // Events and lines are counted per case, so what the previous case left has to go first.
    events.clear();
    lines.clear();
    services_table = scripted_services();
    // The table is rebuilt at the top of the loop, so this replacement lasts for one case.
    if (std::string(c.name) == "no buffer memory") services_table.jb_memreq = s_memreq_none;
    as_decoder_set_services_for_tests(&services_table);
    as_decoder_set_codec_for_tests(audio_codec_ulaw,
                                   std::string(c.name) == "codec not made" ? failing.fxns()
                                                                           : nullptr);
    as_decoder_set_playout_for_tests(std::string(c.name) == "playout not made" ? failing.fxns()
                                                                                : nullptr);
    as_decoder* d = as_decoder_create(0x71, c.flags, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(as_decoder_object(d)->broken);
    if (c.event) EXPECT_EQ(event_count(c.event), 1u);
    if (c.line) EXPECT_EQ(line_count(c.line), 1u);
    tick(3);
    EXPECT_EQ(event_count(media_event_audio_broken), 1u);
    // 172 is the 12-byte header plus 160 bytes of payload. The temporary vector lives until the
    // end of the statement, which covers the call.
    as_decoder_deliver(d, rtp_packet(0, 1, std::vector<uint8_t>(160, 0xFF)).data(), 172);
    EXPECT_EQ(as_decoder_destroy(d), 1);
  }
}

// Destruction is refused while the input is connected, and it must leave the decoder working: the
// packets and ticks that follow go through the same object.
TEST_F(AsDecoderTest, DestroyRefusedWhileConnectedThenReleasesEverything) {
  as_receiver* receiver = as_receiver_create(0x72);
  as_decoder* d = as_decoder_create(0x73, audio_codec_ulaw, 0);
  ASSERT_EQ(as_connect_packet(as_receiver_get_output(receiver), as_decoder_get_input(d)), 1);
  EXPECT_EQ(as_decoder_destroy(d), 0);
  EXPECT_EQ(line_count("destroy: input is still connected - decoder not destroyed"), 1u);
  EXPECT_EQ(event_count(media_event_destroy_connected), 1u);
  for (uint16_t seq = 0; seq < 6; ++seq) {
    const std::vector<uint8_t> packet = rtp_packet(0, seq, std::vector<uint8_t>(160, 0xFF));
    as_receiver_deliver(receiver, packet.data(), static_cast<int32_t>(packet.size()), 0);
  }
  tick(5);
  ASSERT_EQ(as_disconnect_packet(as_receiver_get_output(receiver), as_decoder_get_input(d)), 1);
  int in_use = 0, high = 0, maximum = 0;
  // Read after the disconnection and just before the destruction, so the difference comes from the
  // decoder alone and not from the receiver, which is still alive.
  alg_usage_stats(&in_use, &high, &maximum);
  EXPECT_EQ(as_decoder_destroy(d), 1);
  int after = 0;
  alg_usage_stats(&after, &high, &maximum);
  EXPECT_EQ(after, in_use - 3);  // parent, codec, playout
  EXPECT_EQ(as_receiver_destroy(receiver), 1);
  AsLock lock;
  // Buffers that travel between the objects must have been handed back by now; a count above 0
  // would be a leak along the path.
  EXPECT_EQ(tick_buffer_in_use(), 0);
}

TEST_F(AsDecoderTest, DestroyResetsThePlayoutBufferBeforeDeletingIt) {
  use_script();
  fake_alg playout;
  as_decoder_set_playout_for_tests(playout.fxns());
  as_decoder* d = as_decoder_create(0x74, audio_codec_ulaw, 0);
  ASSERT_EQ(as_decoder_destroy(d), 1);
  ASSERT_FALSE(playout.controls().empty());
  // The fake lists its control calls in order, so the reset being the last one means that nothing
  // else was asked of the playout buffer afterwards.
  EXPECT_EQ(playout.controls().back(), as_playout_cmd_reset);
}

// ============================== Feed ==============================

struct FeedCase {
  const char* name;
  // Given to the jitter buffer script as it stands, so a case can hold a header that no real
  // buffer would pass on.
  std::vector<uint8_t> packet;
  std::vector<int32_t> decoded;  // payload lengths the codec saw
  uint16_t discarded;            // report word 5
  uint8_t noise_level;
};

// Of the ten payload bytes in padded_3 the last says 3, which leaves 7. A padding count of 0, or
// one that takes the whole payload, makes the packet a discard. Comfort noise sets a level and
// reaches no codec.
TEST_F(AsDecoderTest, FeedParsesPaddingComfortNoiseAndBadHeaders) {
  use_script();
  use_fake_codec();
  std::vector<uint8_t> padded_3 = rtp_packet(0, 1, {1, 2, 3, 4, 5, 6, 7, 0, 0, 3}, true);
  std::vector<uint8_t> padded_0 = rtp_packet(0, 1, {1, 2, 3, 0}, true);
  std::vector<uint8_t> padded_all = rtp_packet(0, 1, {1, 2, 3, 4}, true);
  std::vector<uint8_t> bad_version = rtp_packet(0, 1, {1, 2, 3});
  // Sets the version bits to 1 where RTP requires 2.
  bad_version[0] = 0x40;
  const std::vector<FeedCase> cases = {
      {"plain", rtp_packet(0, 1, std::vector<uint8_t>(160, 0xFF)), {160}, 0, 0xFF},
      {"padding 3", padded_3, {7}, 0, 0xFF},
      {"padding 0", padded_0, {}, 1, 0xFF},
      {"padding all", padded_all, {}, 1, 0xFF},
      {"comfort noise", rtp_packet(13, 1, {0x9A}), {}, 0, 0x1A},
      {"comfort noise 19", rtp_packet(19, 1, {0x85, 1, 2}), {}, 0, 0x05},
      {"empty comfort noise", rtp_packet(13, 1, {}), {}, 1, 0xFF},
      {"bad version", bad_version, {}, 1, 0xFF},
      {"short", {0x80, 0, 0}, {}, 1, 0xFF},
  };
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_lengths_.clear();
    // A new decoder per case starts with a discard count of 0 and a noise level of 0xFF, the value
    // expected wherever no comfort noise came in: 0x9A yields 0x1A, without the top bit.
    as_decoder* d = as_decoder_create(0x75, audio_codec_ulaw, 0);
    script.packets.push_back(c.packet);
    {
      // The feed normally runs inside the tick, which holds the engine lock; a direct call has to
      // take it itself.
      AsLock lock;
      as_decoder_feed_for_tests(d, 0, 0);
    }
    EXPECT_EQ(decoded_lengths_, c.decoded);
    EXPECT_EQ(as_decoder_report_for_tests(d)->packets_discarded, c.discarded);
    EXPECT_EQ(as_decoder_noise_level_for_tests(d), c.noise_level);
    EXPECT_EQ(as_decoder_destroy(d), 1);
  }
}

TEST_F(AsDecoderTest, FeedStopsAtTenChunksAndDropsTheLeadInAfterASkip) {
  use_script();
  use_fake_codec();
  fake_alg playout;
  std::vector<as_playout_put> puts;
  std::vector<int16_t> first_samples;
  // The copied record keeps only a pointer to the channels, so the first sample of each is read
  // during the call, while they still hold this chunk.
  playout.on_control = [&](fake_alg_instance*, int32_t command, void* argument) {
    if (command == as_playout_cmd_put) {
      auto* put = static_cast<as_playout_put*>(argument);
      puts.push_back(*put);
      first_samples.push_back(put->channels->subband[0][0]);
      first_samples.push_back(put->channels->subband[1][0]);
    }
    return 0;
  };
  as_decoder_set_playout_for_tests(playout.fxns());
  consumed_ = 10;  // a 120-byte payload needs 12 calls
  as_decoder* d = as_decoder_create(0x76, audio_codec_ulaw, 0);
  script.packets.push_back(rtp_packet(0, 1, std::vector<uint8_t>(120, 0xFF)));
  {
    AsLock lock;
    as_decoder_feed_for_tests(d, 0, 0);
  }
  // Twelve calls would be needed, but the feed stops after ten. At 10 ms a chunk that is the 100
  // ms expected in feed_ms.
  EXPECT_EQ(decoded_lengths_.size(), 10u);
  EXPECT_EQ(puts.size(), 10u);
  EXPECT_EQ(as_decoder_report_for_tests(d)->feed_ms, 100u);
  // With a skip, the first chunk loses 2 x 30 lead-in samples on both channels.
  puts.clear();
  first_samples.clear();
  consumed_ = 1 << 20;
  lead_in_ = 30;
  // Restarting the ramp at 0 makes the first sample that is kept equal to the number of samples
  // dropped.
  ramp_ = 0;
  script.packets.push_back(rtp_packet(0, 2, std::vector<uint8_t>(160, 0xFF)));
  {
    AsLock lock;
    as_decoder_feed_for_tests(d, 0, 2);
  }
  ASSERT_EQ(puts.size(), 1u);
  // 160 samples less the 60 of the lead-in.
  EXPECT_EQ(puts[0].count, 100);
  EXPECT_EQ(puts[0].channel_mask, 1u);
  EXPECT_EQ(first_samples, (std::vector<int16_t>{60, 60}));
  EXPECT_EQ(script.extract_skips.back(), 2);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

// ============================== Playout control ==============================

struct DiscardCase {
  int32_t pending;
  int32_t extra_delay;
  // Empty when no skip call at all is expected, which is not the same as a call with 0.
  std::vector<int32_t> skips;
};

// With 20 ms packets three may stay, so 4 pending gives a skip of 1 and 10 gives 7. An extra delay
// of 40 ms makes room for the fourth packet, and nothing is skipped.
TEST_F(AsDecoderTest, FirstRunDiscardsWhatIsBeyondTheTargetDelay) {
  use_script();
  use_fake_codec();
  for (const DiscardCase& c : {DiscardCase{4, 0, {1}}, DiscardCase{3, 0, {}},
                               DiscardCase{4, 40, {}}, DiscardCase{10, 0, {7}}}) {
    SCOPED_TRACE(c.pending);
    lines.clear();
    script.skips.clear();
    script.packet_ms = 20;
    script.pending = c.pending;
    as_decoder* d = as_decoder_create(0x77, audio_codec_ulaw, 0);
    const int32_t extra = c.extra_delay;
    // Sent before the first tick, because the discard happens on the first run of a decoder and
    // uses the delay known by then.
    as_decoder_message(d, as_decoder_msg_extra_delay, &extra, 4);
    tick();
    EXPECT_EQ(script.skips, c.skips);
    if (!c.skips.empty())
      EXPECT_EQ(line_count("as_yad discard " + std::to_string(c.skips[0]) +
                           " packets due to initial buffering"),
                1u);
    EXPECT_EQ(script.unlocked_measures, 0);
    EXPECT_EQ(as_decoder_destroy(d), 1);
  }
}

// packet_ms stays 0 in the script, so a conversion from milliseconds to packets would divide by
// zero. The decoder must go through its ticks without asking for a skip.
TEST_F(AsDecoderTest, NegativeDelayWithNoPacketLengthDividesNothing) {
  use_script();
  as_decoder* d = as_decoder_create(0x78, audio_codec_ulaw, 0);
  const int32_t extra = -100;
  as_decoder_message(d, as_decoder_msg_extra_delay, &extra, 4);
  const int64_t wrong_size = 40;
  as_decoder_message(d, as_decoder_msg_extra_delay, &wrong_size, 8);  // ignored
  script.pending = 3;  // D = 0 with P = 0
  tick(2);
  EXPECT_TRUE(script.skips.empty());
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

TEST_F(AsDecoderTest, FarBehindKeepsOnlyTheNewestPackets) {
  use_script();
  as_decoder* d = as_decoder_create(0x79, audio_codec_ulaw, 0);
  script.packet_ms = 20;
  script.span = 70;  // E = 1400 > L + 1000 = 1200
  tick();
  ASSERT_FALSE(script.adjusts.empty());
  // 200 ms of target and 900 ms on top make 1100 ms, which is 55 packets of 20 ms to keep out of
  // 70.
  EXPECT_EQ(script.adjusts[0], (200 + 900) / 20);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

TEST_F(AsDecoderTest, LongSynthesisResetsTheBufferAndScoresOnce) {
  use_script();
  fake_alg playout;
  playout.on_control = [](fake_alg_instance*, int32_t command, void* argument) {
    // Claims that the whole 10 ms tick of 160 samples was synthesised, as if no speech had arrived
    // at all.
    if (command == as_playout_cmd_get) static_cast<as_playout_get*>(argument)->synthesised = 160;
    return 0;
  };
  as_decoder_set_playout_for_tests(playout.fxns());
  as_decoder* d = as_decoder_create(0x7A, audio_codec_ulaw, 0);
  script.packet_ms = 20;
  // 200 ticks are 2000 ms of unbroken synthesis, which is still allowed; the tick after them goes
  // over the limit.
  tick(200);
  EXPECT_EQ(script.resets, 0);
  const int32_t before = as_decoder_quality_for_tests(d);
  tick();
  EXPECT_EQ(script.resets, 1);
  // The 50 points are the score of quality event 3, which s_reset raises through the owner, and
  // -100 is the floor of the score.
  EXPECT_EQ(as_decoder_quality_for_tests(d), std::max(-100, before - 50));
  EXPECT_EQ(script.unlocked_measures, 0);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

// The control model of tools/test_peers, written from the rules and not from this code, and
// the object agree tick by tick on feeds, skips, keeps, adjustments, resets and offsets while
// the scripted buffers answer at random.
TEST_F(AsDecoderTest, PlayoutControlAgreesWithTheIndependentModel) {
  use_script();
  fake_alg playout;
  // Holds two answers per tick, the level before the feed and the level after it. The last one is
  // repeated, so further questions in the same tick get the later level.
  std::deque<int32_t> buffered;
  int32_t synthesized = 0, left = 0, asked = 0;
  playout.log_calls = false;
  playout.on_control = [&](fake_alg_instance*, int32_t command, void* argument) {
    if (command == as_playout_cmd_buffered) {
      static_cast<as_playout_buffered*>(argument)->samples = buffered.empty() ? 0 : buffered.front();
      if (buffered.size() > 1) buffered.pop_front();
    } else if (command == as_playout_cmd_get) {
      auto* get = static_cast<as_playout_get*>(argument);
      // On entry the field holds the correction the decoder asks for and on return the part that
      // is left over; both go into the comparison.
      asked = get->offset_adjustment;
      get->offset_adjustment = left;
      get->synthesised = static_cast<int16_t>(synthesized);
    }
    return 0;
  };
  as_decoder_set_playout_for_tests(playout.fxns());
  as_decoder_set_additional_delay(20);
  as_decoder* d = as_decoder_create(0x7F, audio_codec_ulaw, 0);
  const int32_t extra = 30;
  as_decoder_message(d, as_decoder_msg_extra_delay, &extra, 4);
  // The seed is fixed, and the drawn numbers are written out for the model, so both sides see the
  // same input even where the library's distributions differ.
  std::mt19937 random(12345);
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::ostringstream input, expected_by_code;
  // The first line gives the model the two delays set above: 20 for all decoders and 30 for this
  // one.
  input << "20 30\n";
  int synth_percent = 0;
  for (int t = 0; t < 10000; ++t) {
    // The share of synthesised ticks changes every 300 ticks. At 99 percent the unbroken runs can
    // grow long enough for a reset; at 0 and 2 percent ordinary playout is exercised.
    if (t % 300 == 0) synth_percent = std::vector<int>{0, 2, 50, 99}[pick(0, 3)];
    script.jitter = pick(0, 300);
    // About one tick in 13 reports no packet length, so the branches that must not divide are
    // reached as well.
    script.packet_ms = pick(0, 12) == 0 ? 0 : 10 * pick(1, 6);
    script.pending = pick(0, 40);
    script.span = pick(0, 20) == 0 ? pick(0, 140) : pick(0, 40);
    script.stale = pick(0, 3) == 0 ? pick(1, 5) : 0;
    for (int32_t& a : script.ahead) a = pick(0, 2) == 0 ? 0 : pick(0, 80);
    const int32_t before = pick(0, 700), after = pick(0, 700);
    buffered = {before, after};
    synthesized = pick(0, 99) < synth_percent ? pick(1, 160) : 0;
    left = pick(0, 4) == 0 ? pick(-20, 20) : 0;
    // A line holds 19 numbers: five measurements, the ten ahead values, the two buffer levels, the
    // synthesised samples and the leftover correction. The model reads them in this order.
    input << script.jitter << ' ' << script.packet_ms << ' ' << script.pending << ' '
          << script.span << ' ' << script.stale;
    for (int32_t a : script.ahead) input << ' ' << a;
    input << ' ' << before << ' ' << after << ' ' << synthesized << ' ' << left << '\n';
    // The sizes before the tick show afterwards whether a call was made. The result line has -1
    // for no call, because 0 is a possible argument.
    const size_t feeds = script.extract_skips.size(), skips = script.skips.size(),
                 keeps = script.adjusts.size();
    const int resets = script.resets;
    tick();
    expected_by_code << (script.extract_skips.size() > feeds ? script.extract_skips.back() : -1)
                     << ' ' << (script.skips.size() > skips ? script.skips.back() : -1) << ' '
                     << (script.adjusts.size() > keeps ? script.adjusts.back() : -1) << ' '
                     << asked << ' ' << script.resets - resets << ' '
                     << as_decoder_playout_offset_for_tests(d) << '\n';
  }
  EXPECT_EQ(script.unlocked_measures, 0);
  EXPECT_EQ(as_decoder_destroy(d), 1);
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string in = dir.path() + "/ticks.txt", out = dir.path() + "/model.txt";
  const std::string text = input.str();
  oracle_write_file(in, std::vector<uint8_t>(text.begin(), text.end()));
  std::string model;
  // The model runs once over the whole recording and not tick by tick, so one process start is
  // enough. The file is read through a shell redirection.
  ASSERT_EQ(oracle_tool_run({"sh", "-c",
                             std::string("python3 ") + TB_SOURCE_DIR +
                                 "/tools/test_peers/playout_control_model.py < " + in},
                            &model),
            0);
  std::istringstream ours(expected_by_code.str()), theirs(model);
  std::string a, b;
  int line = 0, feeds = 0;
  while (std::getline(ours, a)) {
    ASSERT_TRUE(std::getline(theirs, b)) << line;
    ASSERT_EQ(a, b) << "tick " << line;
    // The first field is the skip of the feed; a line that does not begin with -1 is a tick in
    // which packets were extracted.
    feeds += a.rfind("-1 ", 0) != 0;
    ++line;
  }
  EXPECT_EQ(line, 10000);
  EXPECT_GT(feeds, 100);  // the random answers reach the feeding branches
}

// ============================== Quality, messages, DTMF ==============================

TEST_F(AsDecoderTest, QualityEventsScoreAndRaiseGoodAndPoorOnce) {
  use_script();
  as_decoder* d = as_decoder_create(0x7B, audio_codec_ulaw, 0);
  tick();  // clamps -1000 to -100
  ASSERT_EQ(as_decoder_quality_for_tests(d), -100);
  // Points per event code, with the code as index. They add up to -71, so the score passes -100 on
  // the way down: events add without a limit and the next tick applies the floor.
  const int32_t scores[] = {0, 2, -6, -50, -6, -6, -2, -1, -1, -1, 0};
  for (int32_t code = 0; code <= 10; ++code) {
    const int32_t before = as_decoder_quality_for_tests(d);
    as_decoder_quality_event(d, code);
    EXPECT_EQ(as_decoder_quality_for_tests(d) - before, scores[code]) << code;
  }
  tick();
  EXPECT_EQ(as_decoder_quality_for_tests(d), -100);
  for (int i = 0; i < 56; ++i) as_decoder_quality_event(d, 1);  // -100 + 112 = 12... then 11
  as_decoder_quality_event(d, 9);
  ASSERT_EQ(as_decoder_quality_for_tests(d), 11);
  // Clears what the start of the test raised, so the counts below belong to the climb to 11 and
  // the fall after it.
  events.clear();
  tick(101);
  EXPECT_EQ(event_count(media_event_quality_good), 1u);
  tick(150);
  // The score stays good for another 150 ticks and the event is not raised again; it marks the
  // change, not the state.
  EXPECT_EQ(event_count(media_event_quality_good), 1u);
  // Three events of -50 take the score far below zero, and the opposite event must then appear
  // once.
  for (int i = 0; i < 3; ++i) as_decoder_quality_event(d, 3);
  tick(102);
  EXPECT_EQ(event_count(media_event_quality_poor), 1u);
  int16_t history[16];
  // Starts at 5 so that the 0 expected below must have been written by the call.
  int32_t count = 5, quality = 0;
  as_decoder_quality_history(d, history, 16, &count, &quality);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(quality, -100);
  EXPECT_EQ(as_decoder_history_empty(d), 0);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

TEST_F(AsDecoderTest, MessagesAndTheirLines) {
  use_script();
  use_fake_codec();
  as_set_trace_level(0);  // the message lines are of level 0
  as_decoder* d = as_decoder_create(0x7C, audio_codec_ulaw, 0);
  // The first word selects the meaning: 2 sets the gain to the second word and leaves enable at 0,
  // while 1 switches the control on and ignores the 77.
  const int32_t agc_level[2] = {2, 500};
  as_decoder_message(d, as_decoder_msg_agc, agc_level, 8);
  const int32_t agc_on[2] = {1, 77};
  as_decoder_message(d, as_decoder_msg_agc, agc_on, 8);
  ASSERT_EQ(agc_controls.size(), 2u);
  EXPECT_EQ(agc_controls[0].gain, 500);
  EXPECT_EQ(agc_controls[0].enable, 0);
  EXPECT_EQ(agc_controls[1].gain, 0);
  EXPECT_EQ(agc_controls[1].enable, 1);
  const uint8_t codec_record[15] = {1, 2, 3};
  // One byte short of the 15 that the message needs, so nothing may reach the codec.
  as_decoder_message(d, as_decoder_msg_codec, codec_record, 14);
  EXPECT_FALSE(codec_command_3_);
  as_decoder_message(d, as_decoder_msg_codec, codec_record, 15);
  EXPECT_TRUE(codec_command_3_);
  as_decoder_message(d, as_decoder_msg_reset, nullptr, 0);
  as_decoder_message(d, 0x63, nullptr, 0);
  as_decoder_message(d, 7, nullptr, 0);
  EXPECT_EQ(line_count("decoder misc message 'reset' not supported"), 1u);
  EXPECT_EQ(line_count("decoder misc message 0x63 not supported"), 1u);
  EXPECT_EQ(line_count("decoder misc message 'agc control'"), 2u);
  // The reset and 0x63 account for both lines, so message 7 passes without one.
  EXPECT_EQ(line_count("not supported"), 2u);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

TEST_F(AsDecoderTest, MutedRepeatedKeyClearsTheTickAndEventsReachTheCallback) {
  use_script();
  // The detector is scripted but the debouncing is the product's, so six ticks of the same key
  // have to come out as a single start and a single end. A log line goes with each of the two.
  as_decoder* d = as_decoder_create(0x7D, audio_codec_ulaw, 0);
  const int32_t mute = 1;
  as_decoder_message(d, as_decoder_msg_dtmf, &mute, 4);
  // The scripted detector hears '5' for six ticks, then nothing.
  detected_keys = {'5', '5', '5', '5', '5', '5', 0, 0, 0, 0, 0, 0};
  tick(12);
  ASSERT_EQ(dtmf_events.size(), 2u);
  EXPECT_EQ(dtmf_events[0].key, '5');
  EXPECT_EQ(dtmf_events[0].kind, dtmf_tone_start);
  EXPECT_EQ(dtmf_events[1].kind, dtmf_tone_end);
  EXPECT_EQ(line_count("Detected DTMF '5'"), 2u);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

TEST_F(AsDecoderTest, RefusedPacketsAreCountedAndTheirLineRateLimited) {
  use_script();
  as_decoder* d = as_decoder_create(0x7E, audio_codec_ulaw, 0);
  const std::vector<uint8_t> packet = rtp_packet(0, 1, std::vector<uint8_t>(160, 0xFF));
  for (int i = 0; i < 50; ++i) {
    // Set again in each round, since reading the status clears it.
    script.status = as_packet_buf_bad_payload_type;
    as_decoder_deliver(d, packet.data(), static_cast<int32_t>(packet.size()));
  }
  EXPECT_EQ(as_decoder_refusals_for_tests(d), 50u);
  // The clock stands still during the 50 deliveries, so one line is allowed. When 1100 ms have
  // passed the next refusal is logged again, along with the 49 that were held back.
  EXPECT_EQ(line_count("decoder deliver: packet buffer error: 8 (scripted)"), 1u);
  platform_clock_advance_ms(1100);
  script.status = as_packet_buf_bad_payload_type;
  as_decoder_deliver(d, packet.data(), static_cast<int32_t>(packet.size()));
  EXPECT_EQ(line_count("decoder deliver: packet buffer error: 8 (scripted)"), 2u);
  EXPECT_EQ(line_count("49 packet buffer errors not logged"), 1u);
  // The intake's status bit arrives in the next report.
  tick(100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].flags & 1u, 1u);
  tick(100);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].flags & 1u, 0u);
  EXPECT_EQ(as_decoder_destroy(d), 1);
}

// ============================== The whole chain ==============================

struct ChainResult {
  std::vector<int16_t> played;
  std::vector<char> keys;
};

// microphone (the headless source) -> encoder -> transmitter, whose send function pushes each
// packet into a receiver -> decoder -> speaker, for `ticks` ticks.
ChainResult run_chain(uint32_t flags, int32_t rate, int ticks, const char* keys = "") {
  std::vector<char> heard;
  {
    AsSendChain chain(flags, rate);
    as_decoder* decoder = as_decoder_create(0x65, flags, rate);
    as_speaker* speaker = as_speaker_create(0x66);
    EXPECT_FALSE(as_decoder_object(decoder)->broken);
    EXPECT_EQ(
        as_connect_packet(as_receiver_get_output(chain.far_end), as_decoder_get_input(decoder)),
        1);
    EXPECT_EQ(as_connect_audio(as_decoder_get_output(decoder), as_speaker_get_input(speaker)),
              1);
    // The keys are queued before the first tick and go out while the ticks run; an empty string
    // sends none.
    chain.send_dtmf(keys, 100, 100);
    AsDecoderTest::tick(ticks);
    // Connections go first, because a decoder refuses to be destroyed while its input is
    // connected.
    EXPECT_EQ(
        as_disconnect_packet(as_receiver_get_output(chain.far_end), as_decoder_get_input(decoder)),
        1);
    EXPECT_EQ(as_disconnect_audio(as_decoder_get_output(decoder), as_speaker_get_input(speaker)),
              1);
    EXPECT_EQ(as_decoder_destroy(decoder), 1);
    EXPECT_EQ(as_speaker_destroy(speaker), 1);
  }
  return {audio_headless_played_samples(), heard};
}

struct ChainCase {
  const char* name;
  uint32_t flags;
  int32_t rate;
  // The least median SNR accepted. G.722.1 gets a lower bound than the two G.711 laws.
  double median_db;
};

TEST_F(AsDecoderTest, ToneThroughTheWholeChainReachesTheSpeaker) {
  for (const ChainCase& c : {ChainCase{"mu-law", audio_codec_ulaw, 0, 25},
                             ChainCase{"a-law", audio_codec_alaw, 0, 25},
                             ChainCase{"g722.1", 0x103008, 24000, 20}}) {
    SCOPED_TRACE(c.name);
    // Discards the samples of the previous case; the size check below relies on the count starting
    // from 0.
    audio_headless_reset();
    audio_headless_capture_tone(1000, 8000);
    const ChainResult result = run_chain(c.flags, c.rate, 300);
    // 300 ticks of 160 samples, 3 s at 16 kHz. The first 16000 samples are left out of the
    // judgement, so start-up does not count and 100 windows remain.
    ASSERT_EQ(result.played.size(), 300u * 160u);
    const std::vector<double> snrs = window_snrs(result.played, 16000);
    ASSERT_FALSE(snrs.empty());
    const double median = snrs[snrs.size() / 2];
    EXPECT_GT(median, c.median_db);
    // The lowest tenth may be up to 10 dB under the median bound, which leaves room for windows
    // where the playout buffer inserted or dropped samples but not for long faults.
    EXPECT_GT(snrs[snrs.size() / 10], c.median_db - 10);
    // A sine of amplitude 8000 has an RMS of about 5657. The SNR alone would also accept a tone
    // that is far too quiet.
    EXPECT_NEAR(rms(result.played, 16000), 8000 / std::sqrt(2.0), 2500);
    AsLock lock;
    EXPECT_EQ(tick_buffer_in_use(), 0);
  }
}

TEST_F(AsDecoderTest, InBandDtmfKeysAreDetectedThroughTheChain) {
  // Without a microphone signal, the keys sent are the only tones in the chain.
  audio_headless_capture_silence();
  (void)run_chain(audio_codec_ulaw, 0, 200, "159#");
  // Takes the start events alone, so a key that is held counts once, and the string also checks
  // the order.
  std::string started;
  for (const dtmf_event& event : dtmf_events)
    if (event.kind == dtmf_tone_start) started += event.key;
  EXPECT_EQ(started, "159#");
}

// ============================== An independent sender ==============================

// The datagrams ffmpeg sends: a 1000 Hz sine at 8 kHz in 20 ms G.711 packets.
std::vector<std::vector<uint8_t>> ffmpeg_stream(const char* codec, double seconds) {
  const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(socket_fd, 0);
  int buffer = 4 << 20;
  // The datagrams wait in the socket until ffmpeg has ended, so the queue has to hold the whole
  // stream; the default size may be too small for that.
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one and getsockname tells
  // which. Binding before ffmpeg starts keeps the first packets from being lost.
  EXPECT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string url = "rtp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::string output;
  // Frames of 160 samples at 8000 Hz make packets of 20 ms. The call returns when ffmpeg has
  // finished, so what it sent is already queued on the loopback socket.
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "sine=frequency=1000:sample_rate=8000:samples_per_frame=160",
                             "-t", std::to_string(seconds), "-c:a", codec, "-f", "rtp", url},
                            &output),
            0);
  std::vector<std::vector<uint8_t>> packets;
  uint8_t datagram[2048];
  for (;;) {
    // Does not wait: an empty queue gives -1 and ends the loop, since no sender is left.
    const ssize_t got = recv(socket_fd, datagram, sizeof(datagram), MSG_DONTWAIT);
    if (got <= 0) break;
    packets.emplace_back(datagram, datagram + got);
  }
  close(socket_fd);
  return packets;
}

// Lower case without separators, the form to which the tshark output below is reduced.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// What the feed hands the codec is what tshark's RTP dissector calls the payload, packet by
// packet, for the datagrams ffmpeg sent (written to a capture as they were received).
TEST_F(AsDecoderTest, FfmpegPayloadsReachTheCodecAsTsharkDissectsThem) {
  const std::vector<std::vector<uint8_t>> stream = ffmpeg_stream("pcm_mulaw", 2);
  // Two seconds at 20 ms are about 100 packets; the bound leaves some room but catches a sender
  // that failed early.
  ASSERT_GE(stream.size(), 90u);
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string capture = directory.path() + "/cap.pcap";
  const uint16_t port = 40000;
  {
    // The writer goes out of scope at the end of this block, so the capture is complete before
    // tshark opens it.
    PcapWriter pcap(capture);
    ASSERT_TRUE(pcap.ok());
    for (size_t i = 0; i < stream.size(); ++i)
      pcap.write_at(40002, port, stream[i], 1'700'000'000'000'000ull + i * 20'000);
  }
  use_script();
  use_fake_codec();
  as_decoder* d = as_decoder_create(0x77, audio_codec_ulaw, 0);
  // Queues one packet and feeds once, round by round. The fake codec takes a whole payload per
  // call, so decoded_payloads_ gets one entry per packet, in the order of the capture.
  for (const std::vector<uint8_t>& packet : stream) {
    script.packets.push_back(packet);
    AsLock lock;
    as_decoder_feed_for_tests(d, 0, 0);
  }
  EXPECT_EQ(as_decoder_destroy(d), 1);
  std::string fields;
  // The -d option names the port's protocol, because tshark cannot tell RTP from the port number.
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", capture, "-d", "udp.port==" + std::to_string(port) +
                                                                 ",rtp",
                             "-T", "fields", "-e", "rtp.payload"},
                            &fields),
            0);
  std::vector<std::string> dissected;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    // Removes separators and line endings, so that only the hex digits are compared.
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](char c) { return c == ':' || c == '\r' || c == ' '; }),
               line.end());
    if (!line.empty()) dissected.push_back(line);
  }
  std::vector<std::string> fed;
  for (const std::vector<uint8_t>& payload : decoded_payloads_) fed.push_back(hex(payload));
  // Empty lines were dropped above; this check makes sure that no packet went missing with them
  // before the lists are compared one by one.
  ASSERT_EQ(dissected.size(), stream.size());
  EXPECT_EQ(fed, dissected);
}

struct NetworkCase {
  const char* name;
  int drop_every;     // 0: none
  bool swap_pairs;    // every fifth pair arrives in the wrong order
  int burst;          // packets delivered together every burst x 2 ticks
  // Lower for the lossy case, where one packet in seven has to be concealed and cannot be decoded.
  double median_db;
};

TEST_F(AsDecoderTest, FfmpegStreamDecodesThroughLossReorderAndJitter) {
  const std::vector<std::vector<uint8_t>> stream = ffmpeg_stream("pcm_mulaw", 3);
  ASSERT_GE(stream.size(), 140u);
  // 20 ms of 8 kHz mu-law is 160 bytes, behind a 12-byte header without extensions. The delivery
  // schedule below depends on that packet length.
  for (const std::vector<uint8_t>& packet : stream) ASSERT_EQ(packet.size(), 12u + 160u);
  for (const NetworkCase& c : {NetworkCase{"clean", 0, false, 1, 25},
                               NetworkCase{"reordered", 0, true, 1, 25},
                               NetworkCase{"bunched", 0, false, 3, 25},
                               NetworkCase{"lossy", 7, false, 1, 15}}) {
    SCOPED_TRACE(c.name);
    audio_headless_reset();
    std::vector<std::vector<uint8_t>> order;
    // With drop_every 7 the packets 3, 10, 17 and so on are missing, so the first ones still
    // arrive.
    for (size_t i = 0; i < stream.size(); ++i)
      if (c.drop_every == 0 || i % c.drop_every != 3) order.push_back(stream[i]);
    if (c.swap_pairs)
      for (size_t i = 10; i + 1 < order.size(); i += 10) std::swap(order[i], order[i + 1]);
    as_receiver* receiver = as_receiver_create(0x90);
    as_decoder* decoder = as_decoder_create(0x91, audio_codec_ulaw, 0);
    as_speaker* speaker = as_speaker_create(0x92);
    ASSERT_EQ(as_connect_packet(as_receiver_get_output(receiver), as_decoder_get_input(decoder)),
              1);
    ASSERT_EQ(as_connect_audio(as_decoder_get_output(decoder), as_speaker_get_input(speaker)), 1);
    size_t next = 0;
    int ticks = 0;
    while (next < order.size()) {
      // A packet lasts two ticks. With burst 3, three packets come together every six ticks, so
      // the average rate equals that of the sender and only the spacing changes.
      if (ticks % (2 * c.burst) == 0)
        for (int k = 0; k < c.burst && next < order.size(); ++k, ++next)
          as_receiver_deliver(receiver, order[next].data(),
                              static_cast<int32_t>(order[next].size()), 0);
      tick();
      ++ticks;
    }
    // Lets the packets still held in the jitter and playout buffers reach the speaker.
    tick(10);
    const std::vector<int16_t> played = audio_headless_played_samples();
    // Leaves out the first half second, while the buffers are filling.
    const std::vector<double> snrs = window_snrs(played, 8000);
    // Guards the percentiles below against a run that played too little to judge.
    ASSERT_GT(snrs.size(), 50u);
    EXPECT_GT(snrs[snrs.size() / 2], c.median_db);
    ASSERT_EQ(as_disconnect_packet(as_receiver_get_output(receiver),
                                   as_decoder_get_input(decoder)),
              1);
    ASSERT_EQ(as_disconnect_audio(as_decoder_get_output(decoder), as_speaker_get_input(speaker)),
              1);
    EXPECT_EQ(as_decoder_destroy(decoder), 1);
    EXPECT_EQ(as_receiver_destroy(receiver), 1);
    EXPECT_EQ(as_speaker_destroy(speaker), 1);
  }
}

}  // namespace
