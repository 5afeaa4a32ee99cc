// The echo canceller in whole calls: the client (klav, headless windows) calls mcu_peer, whose
// far end is a file of its own (--send-audio), and mcu_peer records what the client sends.
// First without a sound server: the client plays what mcu_peer sends, once or looped. Then,
// under the long label, through a private PulseAudio whose microphone hears the speaker
// across a room (tests/support/private_pulse.h: a module-loopback of 20-80 ms at 70%; the
// client through ALSA's pulse PCM, or on the server's own protocol with
// TB_PULSE_TEST_SOUND=pulse): the far
// end talks in words and phrases with pauses of 0.5-3 s (espeak-ng), and the echo in what the
// MCU records is measured against the same call with TB_ECHO_CANCEL=off; with the server
// stopped for 150 ms mid-call (every stream's buffer jumps), and with all cores but one busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/client/rtp_records.h"
#include "tests/support/child_process.h"
#include "tests/support/double_talk.h"
#include "tests/support/espeak_speech.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"
#include "tests/support/private_pulse.h"

namespace {

using samples_t = std::vector<int16_t>;

constexpr int kRate = 16'000;
// Bound of a call's waits: only a broken run reaches it.
constexpr int kBoundMs = 120'000;

// The far end of a conversation: words and short phrases, each followed by a pause of 0.5-3 s
// (a fixed draw), about 25 s in all, its peaks at -3 dBFS.
const samples_t& sparse_far_end() {
  static const samples_t made = [] {
    const char* texts[] = {"Hello",
                           "can you hear me",
                           "yes",
                           "the meeting starts at nine tomorrow",
                           "okay",
                           "thank you",
                           "we should look at the numbers again",
                           "right",
                           "see you then"};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pause_ms(500, 3'000);
    samples_t far(kRate / 2, 0);
    for (const char* text : texts) {
      const samples_t& words = espeak_speech("en-us", text, -3);
      far.insert(far.end(), words.begin(), words.end());
      far.insert(far.end(), static_cast<size_t>(pause_ms(random)) * kRate / 1000, 0);
    }
    return far;
  }();
  return made;
}

double power_db(const int16_t* x, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double(std::max<size_t>(count, 1)) + 1e-9);
}

// The audio of mcu_peer's records: the client's G.722.1 Annex C frames (24 kbit/s, one a
// packet, most significant byte first) decoded by tools/g7221_codec in their order, each frame's
// 640 samples placed by its RTP timestamp (a 32 kHz clock) from the first packet's, gaps silent;
// then 16 kHz samples (sox).
samples_t recorded_audio(const std::string& records, const std::string& dir) {
  constexpr size_t kFrameBytes = 60;
  constexpr size_t kFrameSamples = 640;
  std::vector<uint8_t> words;  // the packed layout: 16-bit little-endian words
  std::vector<uint32_t> places;
  uint32_t first = 0;
  for (const std::vector<uint8_t>& packet : rtp_records_read(records)) {
    if (packet.size() != 12 + kFrameBytes) continue;
    const uint32_t timestamp = uint32_t{packet[4]} << 24 | uint32_t{packet[5]} << 16 |
                               uint32_t{packet[6]} << 8 | packet[7];
    if (places.empty()) first = timestamp;
    const uint32_t at = timestamp - first;
    if (at > 600u * 32'000) continue;  // not of this call
    places.push_back(at);
    for (size_t i = 12; i < packet.size(); i += 2) {
      words.push_back(packet[i + 1]);
      words.push_back(packet[i]);
    }
  }
  if (places.empty()) return {};
  oracle_write_file(dir + "/heard.bit", words);
  const samples_t decoded =
      pcm16_tool_output({TB_BIN_DIR "/g7221_codec", "decode", "--rate", "24000", "--fs", "32000",
                         dir + "/heard.bit", dir + "/heard32.raw"},
                        dir + "/heard32.raw");
  samples_t placed(places.back() + kFrameSamples, 0);
  for (size_t frame = 0; frame < places.size() && (frame + 1) * kFrameSamples <= decoded.size();
       ++frame)
    std::copy_n(decoded.begin() + static_cast<long>(frame * kFrameSamples), kFrameSamples,
                placed.begin() + places[frame]);
  pcm16_write_file(dir + "/placed32.raw", placed);
  return pcm16_tool_output({"sox",    "-t",    "raw",
                            "-r",     "32000", "-e",
                            "signed", "-b",    "16",
                            "-c",     "1",     dir + "/placed32.raw",
                            "-t",     "raw",   "-r",
                            "16000",  "-e",    "signed",
                            "-b",     "16",    dir + "/heard.raw"},
                           dir + "/heard.raw");
}

struct call_options {
  const private_pulse* pulse = nullptr;  // null: the headless sound card
  bool echo_cancel = true;
  int call_ms = 16'000;
  bool once = false;            // the far end's file once, then silence
  int pause_server_at_ms = -1;  // after the call connects, the server stopped for 150 ms
  samples_t far_end;
  // A near talker in the room: played into it this long after the call connects, and what the
  // microphone hears recorded from the connection on (call_result::microphone).
  samples_t near_end;
  int near_at_ms = 3'000;
};

struct call_result {
  int exit_code = -1;
  std::string client_output;
  std::string mcu_events;
  samples_t heard;    // what the MCU received, 16 kHz
  samples_t speaker;  // what the headless speaker played, 16 kHz
  samples_t microphone;  // with a near talker: what the room's microphone heard, 16 kHz
};

std::string text_of(const std::string& path) {
  return oracle_read_text(path);
}

int calls_kept = 0;

// The client's lines that say what its canceller and sound layer did (the echo's steps and
// moves, the delays the stages stand on, the rings' resets and corrections): what a missed
// call prints, so that a miss says which of them cost it.
std::string canceller_lines(const std::string& output) {
  static const char* const kTold[] = {"Echo ", "RESET", "AUDIO: spk", "AUDIO: mic"};
  std::string lines;
  for (const std::string& line : oracle_output_lines(output))
    if (std::any_of(std::begin(kTold), std::end(kTold),
                    [&](const char* word) { return line.find(word) != std::string::npos; }))
      lines += line + "\n";
  return lines;
}

call_result run_call(const call_options& options) {
  call_result result;
  scratch_directory dir;
  const std::string far = dir.path() + "/far.raw";
  pcm16_write_file(far, options.far_end);
  const std::string client_udp = free_udp_port();
  std::vector<std::string> mcu_command = {
      "env",
      "TB_PORT_MAP=5082=" + client_udp,
      "sh",
      "-c",
      "exec \"$0\" \"$@\" >'" + dir.path() + "/mcu.jsonl' 2>'" + dir.path() + "/mcu.err'",
      TB_BIN_DIR "/mcu_peer",
      "--http-port",
      "0",
      "--udp-port",
      "0",
      "--mirror",
      "--record",
      dir.path(),
      "--send-audio",
      far,
      "--hangup-after",
      std::to_string(options.call_ms)};
  if (options.once) mcu_command.push_back("--send-once");
  ChildProcess mcu(mcu_command);
  std::string port;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string err = text_of(dir.path() + "/mcu.err");
        const size_t at = err.find("ready http=");
        if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
        port = err.substr(at + 11, err.find(' ', at + 11) - at - 11);
        return true;
      },
      kBoundMs));
  if (port.empty()) return result;
  ClientHome home("estimate_bandwidth = false\ntrace_logs = AUDIO\n");
  std::vector<std::string> environment = {
      "TB_PORT_MAP=80=" + port + ",5082=" + client_udp,
      options.echo_cancel ? "TB_ECHO_CANCEL=on" : "TB_ECHO_CANCEL=off"};
  if (options.pulse) {
    private_pulse::write_alsa_config((home.root() / "home").string());
    environment.push_back("TB_SOUND=" + private_pulse::backend_under_test());
    for (const std::string& word : options.pulse->client_environment()) environment.push_back(word);
  } else {
    environment.push_back("TB_SPEAKER_WAV=" + dir.path() + "/speaker.wav");
  }
  std::vector<std::string> client_command = {"timeout",
                                             std::to_string(kBoundMs / 1000),
                                             "sh",
                                             "-c",
                                             "\"$@\" >'" + dir.path() + "/client.out' 2>&1",
                                             "sh"};
  const std::vector<std::string> klav = home.command({"kwe:demo@127.0.0.1"}, environment);
  client_command.insert(client_command.end(), klav.begin(), klav.end());
  ChildProcess client(client_command);
  // What happens in the room while the call runs, timed from its connection.
  std::unique_ptr<ChildProcess> microphone, talker;
  if (options.pulse && (options.pause_server_at_ms >= 0 || !options.near_end.empty())) {
    EXPECT_TRUE(eventually(
        [&] {
          return text_of(dir.path() + "/mcu.jsonl").find("\"event\":\"call_connected\"") !=
                 std::string::npos;
        },
        kBoundMs));
    const auto connected = std::chrono::steady_clock::now();
    if (!options.near_end.empty()) {
      const std::string near = dir.path() + "/near.raw";
      pcm16_write_file(near, options.near_end);
      const std::vector<std::string> format = {"--format=s16le", "--rate=16000", "--channels=1"};
      std::vector<std::string> record = {
          "sh", "-c", "exec pacat --record --latency-msec=20 \"$@\" >'" + dir.path() + "/mic.raw'",
          "pacat", "-d", private_pulse::room_microphone()};
      record.insert(record.end(), format.begin(), format.end());
      microphone = std::make_unique<ChildProcess>(options.pulse->tool_command(record));
      std::this_thread::sleep_until(connected + std::chrono::milliseconds(options.near_at_ms));
      std::vector<std::string> play = {"pacat", "--playback", "-d", private_pulse::room_sink()};
      play.insert(play.end(), format.begin(), format.end());
      play.push_back(near);
      talker = std::make_unique<ChildProcess>(options.pulse->tool_command(play));
    }
    if (options.pause_server_at_ms >= 0) {
      std::this_thread::sleep_until(connected +
                                    std::chrono::milliseconds(options.pause_server_at_ms));
      options.pulse->pause_ms(150);
    }
  }
  result.exit_code = client.wait();
  if (microphone) {
    ::kill(microphone->pid(), SIGINT);
    static_cast<void>(microphone->wait());
    result.microphone = pcm16_read_file(dir.path() + "/mic.raw");
  }
  result.client_output = text_of(dir.path() + "/client.out");
  result.mcu_events = text_of(dir.path() + "/mcu.jsonl");
  result.heard = recorded_audio(dir.path() + "/audio.rtp", dir.path());
  // TB_ECHO_CALL_KEEP=DIR keeps each call's files (records, logs, what the MCU heard) there.
  if (const char* keep = std::getenv("TB_ECHO_CALL_KEEP"))
    static_cast<void>(oracle_tool_run(
        {"cp", "-r", dir.path(), std::string(keep) + "/call_" + std::to_string(++calls_kept)},
        nullptr));
  if (!options.pulse) {
    std::string error;
    EXPECT_TRUE(platform_audio_wav_read(dir.path() + "/speaker.wav", &result.speaker, &error))
        << error;
  }
  return result;
}

// Where `part` best lies in `whole` from sample `from` on: 10 ms energies matched first, then
// the samples within a block of that; the correlation there (1: the same samples).
struct found_at {
  long at = -1;
  double correlation = 0;
};

double correlation_at(const samples_t& whole, long at, const samples_t& part) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < part.size() && at + static_cast<long>(i) < static_cast<long>(whole.size());
       ++i) {
    const double x = part[i];
    const double y = whole[static_cast<size_t>(at) + i];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xy / std::sqrt(xx * yy + 1e-9);
}

// Where `part` best lies in `whole` within `slack` of `around`, to the sample, wholly inside it.
found_at best_place(const samples_t& whole, const samples_t& part, long around, long slack) {
  found_at found;
  double best = -2;
  for (long at = std::max(0L, around - slack);
       at <= around + slack && at + static_cast<long>(part.size()) <= static_cast<long>(whole.size());
       ++at) {
    const double c = correlation_at(whole, at, part);
    if (c > best) {
      best = c;
      found = {at, c};
    }
  }
  return found;
}

found_at find_in(const samples_t& whole, const samples_t& part, long from = 0) {
  constexpr long kBlock = kRate / 100;
  auto energies = [](const samples_t& x, long start) {
    std::vector<double> e;
    for (long at = start; at + kBlock <= static_cast<long>(x.size()); at += kBlock)
      e.push_back(std::pow(10, power_db(x.data() + at, kBlock) / 20));
    return e;
  };
  const std::vector<double> w = energies(whole, from), p = energies(part, 0);
  found_at found;
  double best = -2;
  long coarse = -1;
  for (long lag = 0; lag + static_cast<long>(p.size()) <= static_cast<long>(w.size()); ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      xy += p[i] * w[static_cast<size_t>(lag) + i];
      xx += p[i] * p[i];
      yy += w[static_cast<size_t>(lag) + i] * w[static_cast<size_t>(lag) + i];
    }
    const double c = xy / std::sqrt(xx * yy + 1e-9);
    if (c > best) {
      best = c;
      coarse = lag;
    }
  }
  if (coarse < 0) return found;
  return best_place(whole, part, from + coarse * kBlock, kBlock);
}

// --- The far end mcu_peer sends ---

// How much of `far` the speaker played from `at` on: the share of the file's voiced 100 ms
// pieces found at a correlation of 0.9 or more, each within 150 ms of where the one before it
// was found. A real-time call on a loaded machine may conceal a late frame, move its buffer or
// fall behind its speaker (a gap of silence), and what follows stays that much later; a wrong or
// missing pass matches none of its pieces. `where` gets each voiced piece's offset in ms, or
// "-" for one not found.
double share_played(const samples_t& speaker, long at, const samples_t& far,
                    std::string* where = nullptr) {
  constexpr long kPiece = kRate / 10;
  constexpr long kStep = kRate * 3 / 20;
  constexpr double kVoicedDb = 60;  // a piece's RMS of 1000, 30 dB under full scale
  int voiced = 0, found = 0;
  long drift = 0;
  for (long piece = 0; piece + kPiece <= static_cast<long>(far.size()); piece += kPiece) {
    if (power_db(far.data() + piece, kPiece) < kVoicedDb) continue;
    ++voiced;
    const samples_t part(far.begin() + piece, far.begin() + piece + kPiece);
    const found_at best = best_place(speaker, part, at + piece + drift, kStep);
    const bool heard = best.correlation >= 0.9;
    if (heard) {
      ++found;
      drift = best.at - at - piece;
    }
    if (where) *where += heard ? " " + std::to_string(drift * 1000 / kRate) : " -";
  }
  return voiced == 0 ? 0 : double(found) / voiced;
}

// A short far end (2 s of silence, three words, a second of silence: 4.5 s; the client may not
// play the first packets of a call) in a call of 14 s: once, the client's speaker plays it and
// then silence; looped, it plays it again right after, three whole passes in the call.
struct FarEndRow {
  const char* name;
  bool once;
};

const FarEndRow kFarEndRows[] = {{"once", true}, {"looped", false}};

class McuPeerFarEnd : public ::testing::TestWithParam<FarEndRow> {};

TEST_P(McuPeerFarEnd, the_client_plays_the_file_mcu_peer_sends) {
  const FarEndRow& row = GetParam();
  call_options options;
  options.call_ms = 14'000;
  options.once = row.once;
  options.far_end.assign(2 * kRate, 0);
  const samples_t& words = espeak_speech("en-us", "one two three", -3);
  options.far_end.insert(options.far_end.end(), words.begin(), words.end());
  options.far_end.resize(options.far_end.size() + kRate, 0);
  const samples_t& far = options.far_end;
  const call_result call = run_call(options);
  ASSERT_EQ(call.exit_code, 0) << call.client_output;
  ASSERT_NE(call.mcu_events.find("\"event\":\"far_end_audio\""), std::string::npos);
  EXPECT_EQ(call.mcu_events.find("\"event\":\"far_end_audio_done\"") != std::string::npos,
            row.once);
  const found_at first = find_in(call.speaker, far);
  std::string first_pieces;
  const double first_share = share_played(call.speaker, first.at, far, &first_pieces);
  std::printf("McuPeerFarEnd %s: the file at %.2f s of the speaker, correlation %.3f, %.0f%% of "
              "its voiced pieces\n",
              row.name, double(first.at) / kRate, first.correlation, 100 * first_share);
  // A transform codec at 24 kbit/s keeps the waveform well, not to the sample; a loaded
  // machine may cost a piece or two.
  EXPECT_GE(first_share, 0.8) << "each voiced piece's offset in ms:" << first_pieces;
  const auto length = static_cast<long>(far.size());
  const auto played = static_cast<long>(call.speaker.size());
  const long after = first.at + length;
  const double far_db = power_db(far.data(), far.size());
  if (row.once) {
    ASSERT_LT(after + kRate, played);
    const double next_db = power_db(call.speaker.data() + after,
                                    static_cast<size_t>(std::min(length, played - after)));
    EXPECT_LT(next_db, far_db - 50) << "the speaker went on after the file's end";
    return;
  }
  // Looped: a pass next to the one found (after it or before it) lies one file's length away.
  // Loaded, the client may move its playout between passes by a few frames, or lose a word of
  // one pass: the better of the two neighbours inside the call counts.
  double again_share = -1;
  std::string pieces;
  for (const long next : {after, first.at - length}) {
    if (next < 0 || next + length > played) continue;
    const found_at again = best_place(call.speaker, far, next, kRate / 5);
    std::string where;
    const double share = share_played(call.speaker, again.at, far, &where);
    std::printf("McuPeerFarEnd %s: again at %.2f s, correlation %.3f, %.0f%% of its voiced "
                "pieces\n",
                row.name, double(again.at) / kRate, again.correlation, 100 * share);
    pieces += " |" + where;
    again_share = std::max(again_share, share);
  }
  ASSERT_GE(again_share, 0) << "the speaker played less than two passes";
  EXPECT_GE(again_share, 0.8) << "each voiced piece's offset in ms, each neighbour:" << pieces;
}

INSTANTIATE_TEST_SUITE_P(Files, McuPeerFarEnd, ::testing::ValuesIn(kFarEndRows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Through a sound server, on the real clock ---

// What the MCU received in one call, from its third second to a second before its end (the
// call's own end is ragged): its level in dB. The near end is silent throughout, so all of it
// is far-end-only: the far end's words and the pauses between them, where the echo's tail and
// whatever the canceller lets through between words sit.
struct heard_level {
  double level_db = 0;
  size_t seconds = 0;
};

heard_level heard_from(const call_result& call, double from_s) {
  const auto from = static_cast<size_t>(from_s * kRate);
  if (call.heard.size() < from + 2 * kRate) return {};
  const size_t to = call.heard.size() - kRate;
  return {power_db(call.heard.data() + from, to - from), (to - from) / kRate};
}

constexpr int kLiveCallMs = 16'000;
constexpr double kFromS = 3;
constexpr double kLiveMinDb = 25;
constexpr double kLoadedMinDb = 20;
// The jump: the server stopped for 150 ms this long after the call connects; the echo is
// measured from 2 s after it (and half a second more for where the MCU's record starts
// against the call's connection).
constexpr int kPauseAtMs = 7'000;
constexpr double kAfterPauseS = kPauseAtMs / 1000.0 + 2.5;

struct LiveRow {
  const char* name;
  int room_ms;
  int repeats;
};

const LiveRow kLiveRows[] = {
    {"room_20_ms", 20, 1}, {"room_40_ms", 40, 1}, {"room_60_ms", 60, 10}, {"room_80_ms", 80, 1}};

void PrintTo(const LiveRow& row, std::ostream* out) {
  *out << row.name;
}

// Calls of a room: one with the canceller off, then `repeats` with it; each of these at least
// `min_db` below the first over the stretch measured (from `from_s`).
void expect_calls_cancelled(const LiveRow& row, const char* label, double min_db,
                            int pause_at_ms = -1, double from_s = kFromS,
                            int call_ms = kLiveCallMs) {
  private_pulse pulse(private_pulse::microphone::room, row.room_ms);
  if (!pulse.ready()) GTEST_SKIP() << pulse.skip_reason();
  call_options options;
  options.pulse = &pulse;
  options.call_ms = call_ms;
  options.far_end = sparse_far_end();
  options.pause_server_at_ms = pause_at_ms;
  options.echo_cancel = false;
  const call_result off = run_call(options);
  ASSERT_EQ(off.exit_code, 0) << off.client_output;
  EXPECT_NE(off.client_output.find("Echo cancellation off: TB_ECHO_CANCEL=off"), std::string::npos);
  const heard_level without = heard_from(off, from_s);
  ASSERT_GE(without.seconds, 5u) << "the MCU heard too little";
  EXPECT_GT(without.level_db, 40) << "the microphone did not hear the speaker";
  options.echo_cancel = true;
  int met = 0;
  for (int call = 0; call < row.repeats; ++call) {
    const call_result on = run_call(options);
    ASSERT_EQ(on.exit_code, 0) << on.client_output;
    EXPECT_NE(on.client_output.find("Echo canceller started"), std::string::npos);
    const heard_level with = heard_from(on, from_s);
    const double down = without.level_db - with.level_db;
    met += down >= min_db;
    std::printf(
        "%s %s (%s): call %d: %.1f dB without the canceller, %.1f dB with it over %zu s: "
        "%.1f dB down (the room held %d ms after it)\n",
        label, row.name, private_pulse::backend_under_test().c_str(), call, without.level_db,
        with.level_db, with.seconds, down, pulse.room_latency_ms());
    EXPECT_GE(down, min_db) << "call " << call << ": what the client did:\n"
                            << canceller_lines(on.client_output);
    EXPECT_GE(with.seconds, 5u) << "the MCU heard too little";
    // Around a jump, how far down the echo is second by second: how soon it is followed.
    if (pause_at_ms >= 0) {
      std::string seconds;
      for (size_t second = static_cast<size_t>(pause_at_ms / 1000);
           (second + 1) * kRate <= std::min(on.heard.size(), off.heard.size()); ++second) {
        char figure[16];
        std::snprintf(figure, sizeof figure, " %.0f",
                      power_db(off.heard.data() + second * kRate, kRate) -
                          power_db(on.heard.data() + second * kRate, kRate));
        seconds += figure;
      }
      std::printf("%s call %d: dB down second by second from %d s:%s\n", label, call,
                  pause_at_ms / 1000, seconds.c_str());
    }
  }
  std::printf("%s %s: %d of %d calls at %.0f dB or more\n", label, row.name, met, row.repeats,
              min_db);
}

class EchoCallPulseLong : public ::testing::TestWithParam<LiveRow> {};

TEST_P(EchoCallPulseLong, the_mcu_hears_the_echo_25_db_down) {
  expect_calls_cancelled(GetParam(), "EchoCallPulseLong", kLiveMinDb);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoCallPulseLong, ::testing::ValuesIn(kLiveRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The server stopped for 150 ms seven seconds into each call of 20 s: both streams' buffers
// jump. From two seconds after the jump the echo is 25 dB down again, ten calls of ten (60 ms
// room).
TEST(EchoCallJumpLong, two_seconds_after_the_server_stops_the_echo_is_25_db_down_again) {
  expect_calls_cancelled({"room_60_ms", 60, 10}, "EchoCallJumpLong", kLiveMinDb, kPauseAtMs,
                         kAfterPauseS, 20'000);
}

// All cores but one busy (stress-ng --cpu, bounded in time) through every call of the rooms.
class EchoCallLoadLong : public ::testing::TestWithParam<LiveRow> {};

TEST_P(EchoCallLoadLong, on_a_loaded_machine_the_mcu_hears_the_echo_20_db_down) {
  std::string found;
  if (oracle_tool_run({"sh", "-c", "command -v stress-ng"}, &found) != 0)
    GTEST_SKIP() << "stress-ng is not installed (scripts/install-deps installs it)";
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency() - 1);
  const int seconds = (GetParam().repeats + 1) * 60;
  ChildProcess load({"stress-ng", "--cpu", std::to_string(cores), "--timeout",
                     std::to_string(seconds) + "s", "--quiet"});
  expect_calls_cancelled(GetParam(), "EchoCallLoadLong", kLoadedMinDb);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoCallLoadLong, ::testing::ValuesIn(kLiveRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- Double talk in a live call ---

// The near talker: phrases of another voice with short pauses, about 10 s, talking over the far
// end's words now and then as people do. Each phrase's place in the file, to find it again in
// what the microphone and the MCU heard.
struct near_talk {
  samples_t samples;
  std::vector<std::pair<size_t, size_t>> phrases;  // start, length
};

const near_talk& near_talker() {
  static const near_talk made = [] {
    const char* texts[] = {"I think we can do that", "let me check my calendar first",
                           "no, the second one", "we sent the report on Friday",
                           "that sounds good to me"};
    std::mt19937 random(5);
    std::uniform_int_distribution<int> pause_ms(300, 1'200);
    near_talk talk;
    for (const char* text : texts) {
      const samples_t& words = espeak_speech("en-gb-x-rp", text, -6);
      talk.phrases.emplace_back(talk.samples.size(), words.size());
      talk.samples.insert(talk.samples.end(), words.begin(), words.end());
      talk.samples.insert(talk.samples.end(), static_cast<size_t>(pause_ms(random)) * kRate / 1000,
                          0);
    }
    return talk;
  }();
  return made;
}

// The near talker's phrases as the microphone and the MCU heard them, each aligned on its own
// (a control's correction moves what the MCU hears by a block), laid out in the near file's
// time; the near talker scaled as it sits at the microphone (the echo does not correlate with
// it). Then double_talk_measure: the share of double-talk blocks cut, the SNRs.
struct live_double_talk {
  double_talk_figures figures;
  double near_gain = 0;  // the near file's level at the microphone
  bool found = false;
};

live_double_talk measure_double_talk(const call_result& call, const near_talk& talk) {
  live_double_talk result;
  const samples_t& near = talk.samples;
  const found_at at_mic = find_in(call.microphone, near);
  const found_at at_mcu = find_in(call.heard, near);
  if (at_mic.at < 0 || at_mcu.at < 0) return result;
  samples_t mic(near.size(), 0), out(near.size(), 0);
  double cross = 0, power = 0;
  for (const auto& [start, length] : talk.phrases) {
    const samples_t phrase(near.begin() + static_cast<long>(start),
                           near.begin() + static_cast<long>(start + length));
    const long in_mic =
        best_place(call.microphone, phrase, at_mic.at + static_cast<long>(start), kRate / 20).at;
    const long in_mcu =
        best_place(call.heard, phrase, at_mcu.at + static_cast<long>(start), kRate / 10).at;
    if (in_mic < 0 || in_mcu < 0) return result;
    for (size_t i = 0; i < length; ++i) {
      mic[start + i] = call.microphone[static_cast<size_t>(in_mic) + i];
      out[start + i] = call.heard[static_cast<size_t>(in_mcu) + i];
      cross += double(mic[start + i]) * near[start + i];
      power += double(near[start + i]) * near[start + i];
    }
  }
  result.near_gain = cross / (power + 1e-9);
  samples_t scaled(near.size());
  for (size_t i = 0; i < near.size(); ++i)
    scaled[i] = static_cast<int16_t>(std::clamp(std::lround(near[i] * result.near_gain),
                                                -32768L, 32767L));
  result.figures = double_talk_measure(mic.data(), scaled.data(), out.data(), near.size(), 16);
  result.found = true;
  return result;
}

// Ten calls in the 60 ms room, the near talker 5-7 dB above the echo at the microphone while
// the far end talks its sparse words: in nine of ten at most a quarter of the double-talk
// blocks have the near talker more than 10 dB down in what the MCU received, and its SNR there
// is not below the microphone's.
TEST(EchoCallDoubleTalkLong, the_mcu_hears_the_near_talker_through_the_far_ends_words) {
  constexpr int kCalls = 10;
  private_pulse pulse(private_pulse::microphone::room, 60);
  if (!pulse.ready()) GTEST_SKIP() << pulse.skip_reason();
  call_options options;
  options.pulse = &pulse;
  options.call_ms = kLiveCallMs;
  options.far_end = sparse_far_end();
  options.near_end = near_talker().samples;
  int kept = 0;
  for (int call = 0; call < kCalls; ++call) {
    const call_result on = run_call(options);
    ASSERT_EQ(on.exit_code, 0) << on.client_output;
    const live_double_talk talk = measure_double_talk(on, near_talker());
    ASSERT_TRUE(talk.found) << "the near talker was not found in what was heard";
    const double_talk_figures& f = talk.figures;
    std::printf("EchoCallDoubleTalkLong (%s): call %d: %d double-talk blocks, %.0f%% cut, SNR "
                "%.1f dB at the microphone, %.1f dB at the MCU (near talker at %.2f)\n",
                private_pulse::backend_under_test().c_str(), call, f.blocks, 100 * f.cut_share,
                f.mic_snr_db, f.out_snr_db, talk.near_gain);
    EXPECT_GE(f.blocks, 100) << "too little double talk to judge";
    // The condition the test claims: the near talker 5-7 dB above the echo, give or take.
    EXPECT_GE(f.mic_snr_db, 4.0);
    EXPECT_LE(f.mic_snr_db, 8.0);
    kept += f.cut_share <= 0.25 && f.out_snr_db >= f.mic_snr_db;
  }
  std::printf("EchoCallDoubleTalkLong: %d of %d calls kept the near talker\n", kept, kCalls);
  EXPECT_GE(kept, kCalls - 1);
}
