// tests/audio/g7221_test.cpp: G.722.1 decoding and encoding against the published reference
// vectors (frame level, the codec tool and the algorithm instances), frame-error handling, the
// encoder's tick protocol, byte orders and framed mode, rate checks, the generated tables, and
// the band filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/adf.h"
#include "audio/g7221_decoder.h"
#include "audio/g7221_encoder.h"
#include "audio/g7221_file.h"
#include "audio/g7221_tables.h"
#include "audio/g7221dec_alg.h"
#include "audio/g7221enc_alg.h"
#include "media/base/alg.h"
#include "media/base/as_codec_commands.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"
#include "media/base/mmgr.h"
#include "media/base/tick_buffer.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"

namespace {

// Both paths are built when the program starts. vector_dir reads data_dir, so data_dir has to stay
// above it: namespace-scope objects of one source file are initialised in the order they are
// written.
const std::string data_dir = std::string(TB_SHARED_DIR) + "/data/g7221";
const std::string vector_dir = data_dir + "/vectors";

// One coding mode of the vectors. A frame lasts 20 ms, so it holds bit_rate / 50 bits, or bit_rate
// / 800 words of 16 bits: 24000 gives 30 words and 48000 gives 60. The same 20 ms are 320 samples
// at 16 kHz or 640 at 32 kHz.
struct mode {
  const char* name;  // as in the file names
  int32_t bit_rate;
  bool wide;
  int words() const { return bit_rate / 800; }
  int length() const { return wide ? 640 : 320; }
};
// Tests pick rows by position as well as looping over them: modes[2] has to stay the 24 kbit/s
// wide mode and modes[3] the 32 kbit/s wide one, because file names, flags and rates are written
// out beside those indexes. Add new rows at the end.
const mode modes[] = {{"24k_16000", 24000, false},
                      {"32k_16000", 32000, false},
                      {"24k_32000", 24000, true},
                      {"32k_32000", 32000, true},
                      {"48k_32000", 48000, true}};
// The decoder's list. The encoder tests have their own list without speech_biterr, and the
// packed-vector test looks for that name to decide when the error codes are compared too.
const char* const signals[] = {"sweep",  "noise",  "speech",       "silence",
                               "square", "levels", "speech_biterr"};

// A failed read is recorded but does not stop the test, so callers go on with whatever the vector
// then holds, and a comparison after it may fail as well. The first message names the path.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(g7221_file_read(path, &bytes)) << "missing test data: " << path;
  return bytes;
}

std::vector<int16_t> read_samples(const std::string& path) {
  return pcm16_samples(read_bytes(path));
}

// Empty when equal; otherwise the first differing frame and sample and the SNR against `want`.
std::string compare(const std::vector<int16_t>& got, const std::vector<int16_t>& want,
                    int frame_length) {
  // An empty string stands for equality so that callers can write EXPECT_EQ(compare(...), "") and
  // have the whole diagnosis printed when it fails.
  if (got == want) return "";
  std::ostringstream text;
  if (got.size() != want.size()) text << "length " << got.size() << " != " << want.size() << "; ";
  // Only the common length is searched for a difference. When one vector is the beginning of the
  // other, first reaches count and the text gives the lengths and the SNR but no position.
  const size_t count = std::min(got.size(), want.size());
  size_t first = 0;
  while (first < count && got[first] == want[first]) ++first;
  // The flat index becomes a frame and an offset inside it: with a frame length of 320, index 700
  // is reported as frame 2, sample 60.
  if (first < count)
    text << "first difference in frame " << first / frame_length << " sample "
         << first % frame_length << " (" << got[first] << " != " << want[first] << "), ";
  text << "SNR " << pcm16_snr_db(got, want) << " dB";
  return text.str();
}

// Cuts a stream into frames of m.words() words. With g192 set the file holds one word for each
// bit, otherwise the bits are packed; the decoding tests handle the result in the same way for
// both.
g7221_file_frames split(const std::string& path, const mode& m, bool g192) {
  g7221_file_frames frames;
  EXPECT_TRUE(g7221_file_split(read_bytes(path), m.words(), g192, &frames)) << path;
  return frames;
}

// "detected" frames of errors.txt for one file: frame -> code.
std::map<int, int> detected_frames(const std::string& file) {
  // The file is read as sections. A "file NAME" line opens one, and "detected" lines inside it
  // carry frame:code pairs, so "detected 12:1 40:1" under the wanted name yields {12: 1, 40: 1}.
  // If the name does not occur or the file cannot be opened, the map is empty.
  std::ifstream input(vector_dir + "/errors.txt");
  std::map<int, int> result;
  std::string line;
  bool in_file = false;
  while (std::getline(input, line)) {
    // The flag is worked out again at each "file " line, so the section ends at the next header.
    // The comparison takes the whole rest of the line, so a trailing blank would stop a name from
    // matching.
    if (line.rfind("file ", 0) == 0) in_file = line.substr(5) == file;
    if (in_file && line.rfind("detected", 0) == 0) {
      // Eight is the length of "detected"; the stream then skips the blanks between the pairs.
      std::istringstream fields(line.substr(8));
      std::string item;
      while (fields >> item) {
        const size_t colon = item.find(':');
        result[std::stoi(item.substr(0, colon))] = std::stoi(item.substr(colon + 1));
      }
    }
  }
  return result;
}

// --- Conformance, frame level ---

TEST(G7221Conformance, EveryPackedVectorDecodesBitExact) {
  for (const mode& m : modes) {
    for (const char* signal : signals) {
      const std::string stem = vector_dir + "/" + signal + "_" + m.name;
      const g7221_file_frames frames = split(stem + ".bit", m, false);
      std::vector<int16_t> errors;
      // One call decodes the whole file, carrying the decoder's state from frame to frame, and
      // errors receives one code per frame. A single wrong frame can therefore also disturb the
      // samples of the frame after it.
      const std::vector<int16_t> got = g7221_file_decode(frames, m.bit_rate, m.wide, &errors);
      const std::vector<int16_t> want = read_samples(stem + ".dec.pcm");
      EXPECT_EQ(compare(got, want, m.length()), "") << stem;
      if (std::string(signal) == "speech_biterr") {
        const std::map<int, int> want =
            detected_frames(std::string(signal) + "_" + m.name + ".bit");
        // Without this guard a missing errors.txt would give an empty map, and a decoder that
        // noticed no damage at all would match it.
        ASSERT_FALSE(want.empty());
        std::map<int, int> judged;
        // Frames with code 0 are left out because the list names only the detected ones. Comparing
        // maps then checks both which frames are judged in error and the code given to each.
        for (size_t frame = 0; frame < errors.size(); ++frame)
          if (errors[frame] != 0) judged[static_cast<int>(frame)] = errors[frame];
        EXPECT_EQ(judged, want) << stem;
      }
    }
  }
}

TEST(G7221Conformance, OneWordPerBitAndErasedFrames) {
  for (const mode& m : modes) {
    const std::string clean = vector_dir + "/speech_" + m.name;
    // The undamaged .g192 file is held to the same PCM as the packed .bit file, so a failure here
    // alone points at the reading of one-word-per-bit input, not at the decoding.
    EXPECT_EQ(compare(g7221_file_decode(split(clean + ".g192", m, true), m.bit_rate, m.wide),
                      read_samples(clean + ".dec.pcm"), m.length()),
              "")
        << clean;
    const std::string erasure = vector_dir + "/speech_erasure_" + m.name;
    const g7221_file_frames frames = split(erasure + ".g192", m, true);
    std::vector<int16_t> errors;
    // For the erasure file two results matter: the concealed samples have to match the reference
    // output, and the frames reported in errors have to be those listed for that file.
    EXPECT_EQ(compare(g7221_file_decode(frames, m.bit_rate, m.wide, &errors),
                      read_samples(erasure + ".dec.pcm"), m.length()),
              "")
        << erasure;
    std::map<int, int> judged;
    for (size_t frame = 0; frame < errors.size(); ++frame)
      if (errors[frame] != 0) judged[static_cast<int>(frame)] = errors[frame];
    EXPECT_EQ(judged, detected_frames("speech_erasure_" + std::string(m.name) + ".g192"));
  }
}

TEST(G7221Conformance, CodecToolDecodesFiles) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  for (const mode& m : modes) {
    // The same output file is written again by each run, so it has to be read and compared before
    // the tool is started for the next signal.
    const std::string out = scratch.path() + "/out.pcm";
    const std::string rate = std::to_string(m.bit_rate);
    const std::string fs = m.wide ? "32000" : "16000";
    for (const char* signal : signals) {
      const std::string stem = vector_dir + "/" + signal + "_" + m.name;
      // A non-zero exit status ends the test at once. Otherwise the output of the run before could
      // be read and compared with the wrong reference.
      ASSERT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/g7221_codec", "decode", "--rate", rate,
                                 "--fs", fs, stem + ".bit", out},
                                nullptr),
                0);
      EXPECT_EQ(compare(read_samples(out), read_samples(stem + ".dec.pcm"), m.length()), "")
          << stem;
    }
    ASSERT_EQ(
        oracle_tool_run({std::string(TB_BIN_DIR) + "/g7221_codec", "decode", "--rate", rate, "--fs",
                         fs, "--g192", vector_dir + "/speech_erasure_" + m.name + ".g192", out},
                        nullptr),
        0);
    EXPECT_EQ(
        compare(read_samples(out),
                read_samples(vector_dir + "/speech_erasure_" + m.name + ".dec.pcm"), m.length()),
        "");
  }
  // A file that is not whole frames.
  std::vector<uint8_t> cut = read_bytes(vector_dir + "/speech_24k_16000.bit");
  // A frame of this mode is 60 bytes, so taking one byte off the end leaves a last frame of 59.
  // The tool has to answer with exit status 2.
  cut.pop_back();
  oracle_write_file(scratch.path() + "/cut.bit", cut);
  EXPECT_EQ(
      oracle_tool_run({std::string(TB_BIN_DIR) + "/g7221_codec", "decode", "--rate", "24000",
                       "--fs", "16000", scratch.path() + "/cut.bit", scratch.path() + "/out.pcm"},
                      nullptr),
      2);
}

// --- Frame errors ---

TEST(G7221FrameErrors, TailZeroRepeatsThenSilences) {
  // The 14 kHz mode, whose zero spectrum synthesises to exact silence.
  const mode& m = modes[2];
  // The speech file supplies a good frame with something in its spectrum; the silence file
  // supplies a frame that is easy to damage. Both belong to the same mode, so one decoder state
  // can take frames from either.
  const g7221_file_frames frames = split(vector_dir + "/speech_24k_32000.bit", m, false);
  const g7221_file_frames quiet = split(vector_dir + "/silence_24k_32000.bit", m, false);
  g7221_decoder_state state;
  g7221_decoder_init(&state, m.bit_rate, true, false);
  std::vector<int16_t> out(640);
  // Frame 40 starts at word 40 * 30 = 1200. It only has to be a sound frame with a spectrum that
  // is not all zero, which the two assertions below make sure of; if it were zero, repeating it
  // could not be told from silencing.
  g7221_decode_frame(&state, frames.words.data() + 40 * m.words(), m.words(), out.data());
  ASSERT_EQ(state.last_error, 0);
  // 560 is 28 regions of 20 coefficients, the part of the 640 that a wide frame can code. A copy
  // is needed because the next call works on the same array.
  const std::vector<int16_t> saved(state.coefficients, state.coefficients + 560);
  ASSERT_TRUE(std::any_of(saved.begin(), saved.end(), [](int16_t v) { return v != 0; }));
  // The silence frame ends in spare 1 bits; its last bit cleared makes it a frame in error.
  std::vector<int16_t> bad(quiet.words.begin(), quiet.words.begin() + m.words());
  bad.back() = static_cast<int16_t>(bad.back() & ~1);
  // First bad frame in a row: the decoder keeps the last good coefficients, so they have to equal
  // the saved copy although this frame's own bits describe silence.
  g7221_decode_frame(&state, bad.data(), m.words(), out.data());
  EXPECT_EQ(state.last_error, 1);
  EXPECT_EQ(std::vector<int16_t>(state.coefficients, state.coefficients + 560), saved);
  // Second bad frame in a row: the coefficients are now cleared, and all 640 are checked, not just
  // the 560 that were saved.
  g7221_decode_frame(&state, bad.data(), m.words(), out.data());
  EXPECT_TRUE(
      std::all_of(state.coefficients, state.coefficients + 640, [](int16_t v) { return v == 0; }));
  // The samples are checked one frame later than the coefficients. The transform overlaps
  // neighbouring frames, so the output of the second bad frame still carries the tail of the
  // repeated one; only with two zero spectra in succession is the output zero.
  g7221_decode_frame(&state, bad.data(), m.words(), out.data());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
}

// Bits of an envelope: first index 24, then a difference of +11 for every region.
std::vector<int16_t> rising_envelope_frame(const mode& m) {
  std::vector<int> bits;
  // Appends the low count bits of code with the most significant first, the order in which the
  // decoder reads them: put(6, 3) adds 1, 1, 0.
  auto put = [&bits](unsigned code, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back((code >> i) & 1);
  };
  // Five ones are the largest value the first field can hold, so the walk starts as high as the
  // format lets it.
  put(31, 5);
  const int regions = m.wide ? 28 : 14;
  // Region 0 has the absolute index written above, so differences start at region 1. Column 23 of
  // the code table is the +11 step, and the matching entry of the bits table says how long that
  // code is.
  for (int region = 1; region < regions; ++region)
    put(differential_region_power_codes[region][23], differential_region_power_bits[region][23]);
  // All words start as ones and only the zero bits are cleared, so the space after the envelope
  // stays filled with ones. Bit i sits in word i / 16, counted from the top: bit 18 is in word 1
  // under the mask 0x2000.
  std::vector<int16_t> words(m.words(), -1);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == 0) words[i / 16] = static_cast<int16_t>(words[i / 16] & ~(1 << (15 - i % 16)));
  return words;
}

TEST(G7221FrameErrors, EnvelopeWalkedOutOfRangeIsConcealedInsideTheTables) {
  // The walk passes 35 and goes on; ASan and UBSan watch every table read.
  for (const mode& m : {modes[0], modes[2]}) {
    // The indexes run 24, 35, 46 and so on, one step of 11 per region, so the range is left early
    // and the rest of the walk goes on from a value already too large. The narrow and the wide
    // mode are both run because their region counts differ, 14 and 28.
    g7221_decoder_state state;
    g7221_decoder_init(&state, m.bit_rate, m.wide, false);
    std::vector<int16_t> words = rising_envelope_frame(m);
    std::vector<int16_t> out(m.length());
    g7221_decode_frame(&state, words.data(), m.words(), out.data());
    // Only the bit of value 4 is tested, since other error bits may be set beside it. The decoder
    // is new and has no earlier spectrum to repeat, so concealment leaves zeros.
    EXPECT_NE(state.last_error & 4, 0) << m.name;
    EXPECT_TRUE(std::all_of(state.coefficients, state.coefficients + m.length(),
                            [](int16_t v) { return v == 0; }));
  }
}

TEST(G7221FrameErrors, FramedModeIgnoresRateAndCheckCodes) {
  // The first two bits and the last four of a framed frame are never read: any rate code and
  // any check code give the same decoding.
  const mode& m = modes[3];
  const g7221_file_frames frames = split(vector_dir + "/speech_32k_32000.bit", m, false);
  // Ten neighbouring frames from inside the speech are used. Each is decoded on its own, so they
  // serve as ten separate samples and not as a stream.
  for (int frame = 30; frame < 40; ++frame) {
    std::vector<int16_t> reference_out(640);
    int16_t reference_error = -1;
    // The two rate bits take the values 0 to 3, so both of them are seen set and clear. Variant 0
    // supplies the reference the other three are held to.
    for (unsigned variant = 0; variant < 4; ++variant) {
      std::vector<uint16_t> shifted(m.words());
      uint16_t pending = static_cast<uint16_t>(variant);  // the rate code
      // Makes room for two bits at the front by moving the whole frame right: each word gets the
      // last two bits of the word before it on top. With pending 3 and word 0x8001 the result is
      // 0xE000, and 1 is passed on to the next word. The last two bits of the frame are lost.
      for (int i = 0; i < m.words(); ++i) {
        const uint16_t word = static_cast<uint16_t>(frames.words[frame * m.words() + i]);
        shifted[i] = static_cast<uint16_t>((pending << 14) | (word >> 2));
        pending = word & 3;
      }
      // Multiplying by 5 gives the nibbles 0000, 0101, 1010 and 1111, so each of the four check
      // bits is seen both clear and set.
      shifted.back() =
          static_cast<uint16_t>((shifted.back() & ~0xf) | (variant * 5));  // the check code
      // A new state for each variant keeps the comparison to one frame; history left by the
      // variant before would change the output by itself.
      g7221_decoder_state state;
      g7221_decoder_init(&state, m.bit_rate, true, true);
      std::vector<int16_t> out(640);
      g7221_decode_frame(&state, reinterpret_cast<const int16_t*>(shifted.data()), m.words(),
                         out.data());
      if (variant == 0) {
        reference_out = out;
        reference_error = state.last_error;
      } else {
        // Equality with variant 0 is asked for, not a sound frame: the shift cuts off the end of
        // the original bits, so the frame may be judged in error, but then it has to be the same
        // error each time.
        EXPECT_EQ(out, reference_out) << frame;
        EXPECT_EQ(state.last_error, reference_error) << frame;
      }
    }
  }
}

// --- The algorithm instance ---

std::vector<int32_t> reported_codes;
// The callback is a plain function with no context argument, which is why the codes go to a
// namespace-scope vector. Both fixtures use it and clear it in SetUp; tests that expect a report
// for each row clear it again in their loops.
void record_error(int32_t, int32_t code) {
  reported_codes.push_back(code);
}

// Drives the decoder algorithm through the ALG calls. A test creates an instance, passes payloads
// to decode() and then looks at the returned record and at low_ and high_, which hold the output
// of the latest call only.
class G7221Instance : public testing::Test {
 protected:
  void SetUp() override {
    ALG_init(get_default_mmgr());
    reported_codes.clear();
    as_set_error_callback(record_error);
    media_object_header_init(&owner_, 0x1005, nullptr);
  }
  void TearDown() override {
    // An ASSERT can leave a test with its instance still alive, so it is deleted here. Tests that
    // delete one themselves and do not create another set handle_ to 0, otherwise it would be
    // deleted twice.
    if (handle_ != 0) {
      ALG_delete(handle_);
      handle_ = 0;
    }
    as_set_error_callback(nullptr);
  }
  // Replaces handle_ without deleting what it held, so a test that creates a second instance has
  // to delete the first one before it. The default of three frames is the limit the payload length
  // tests count on.
  void create(uint32_t flags, int32_t rate, int32_t max_frames = 3) {
    g7221dec_params params;
    params.codec_flags = flags;
    params.bit_rate = rate;
    params.max_frames = max_frames;
    params.owner = &owner_;
    handle_ = ALG_create(&g7221dec_alg, 0, &params);
    ASSERT_NE(handle_, 0u);
  }
  // Runs command 1; the subband areas start as 0x5555 so untouched samples show.
  as_decode_record decode(std::vector<uint8_t> payload, int32_t capacity = 1024) {
    // Payload, bands and band pointers are members, so the addresses put in the record outlive
    // this call. The buffers hold 1024 samples, more than the 960 that three frames give to a
    // band.
    payload_ = std::move(payload);
    low_.assign(1024, 0x5555);
    high_.assign(1024, 0x5555);
    subbands_.subband[0] = low_.data();
    subbands_.subband[1] = high_.data();
    as_decode_record record;
    record.payload = payload_.data();
    record.length = static_cast<int32_t>(payload_.size());
    record.bytes_left = 0;
    record.output = &subbands_;
    record.capacity_samples = capacity;
    // Both results are preset: -1 is no possible sample count, so a call that leaves the field
    // alone cannot pass for a refusal, which writes 0.
    record.samples = -1;
    record.valid = 0;
    // The control call is bracketed by activate and deactivate, as it is in the other helpers of
    // both fixtures.
    ALG_activate(handle_);
    EXPECT_EQ(ALG_control(handle_, as_codec_cmd_process, &record), 0);
    ALG_deactivate(handle_);
    return record;
  }
  // Reading has a side effect: the decoded and refused counters start again from zero after it,
  // while last_payload_ms stays. A test that needs several fields has to keep the returned record
  // and not call this twice.
  as_decode_stats stats() {
    as_decode_stats result;
    ALG_activate(handle_);
    EXPECT_EQ(ALG_control(handle_, as_codec_cmd_stats, &result), 0);
    ALG_deactivate(handle_);
    return result;
  }

  // The creation parameters point at this object, so it is a member and lives until TearDown has
  // deleted the instance.
  as_object owner_;
  alg_handle handle_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<int16_t> low_;
  std::vector<int16_t> high_;
  as_subbands subbands_;
};

// Turns the low-byte-first words of the vector files into high-byte-first ones, and back again,
// since swapping twice restores the input. An odd last byte stays where it is: {1, 2, 3, 4, 5}
// becomes {2, 1, 4, 3, 5}.
std::vector<uint8_t> swapped_words(std::vector<uint8_t> bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

TEST_F(G7221Instance, PayloadsOfOneTwoAndThreeFramesMatchTheVectors) {
  struct variant {
    const mode* m;
    uint32_t flags;
    bool swap;
  };
  // In these rows the bit 0x1000 goes with the wide modes and 0x100000 with payloads whose words
  // have the high byte first. Modes 0 and 2 are run in both byte orders against the same
  // reference.
  const variant variants[] = {{&modes[0], 0x2008, false},
                              {&modes[0], 0x102008, true},
                              {&modes[2], 0x103008, true},
                              {&modes[2], 0x3008, false},
                              {&modes[4], 0x103008, true}};
  for (const variant& v : variants) {
    const std::string stem = vector_dir + "/speech_" + v.m->name;
    const std::vector<uint8_t> stream = read_bytes(stem + ".bit");
    const std::vector<int16_t> want_full = read_samples(stem + ".dec.pcm");
    std::vector<int16_t> want_low(want_full.size());
    std::vector<int16_t> want_high(want_full.size());
    if (v.m->wide) {
      // The instance returns a wide frame as two bands, but the reference is full-band PCM. The
      // expected bands are made by running the analysis filter over it, with one state for the
      // whole file because the filter remembers samples from frame to frame.
      adf_state filter;
      adf_state_init(&filter);
      std::vector<uint8_t> work(2048);
      for (size_t frame = 0; frame < want_full.size() / 640; ++frame)
        adf_analyse(&filter, want_full.data() + frame * 640, want_high.data() + frame * 320,
                    want_low.data() + frame * 320, 640, work.data(), 2048);
      // The vectors were sized for the narrow case. Each 640-sample frame leaves 320 samples per
      // band, so only the first half was filled.
      want_low.resize(want_full.size() / 2);
      want_high.resize(want_full.size() / 2);
    } else {
      want_low = want_full;
    }
    // The same stream is cut into payloads of one, two and three frames, each time with a new
    // instance. The joined output has to be equal for all three, so how frames are grouped must
    // not affect the decoder's state.
    for (int per_payload = 1; per_payload <= 3; ++per_payload) {
      create(v.flags, v.m->bit_rate);
      const size_t frame_bytes = static_cast<size_t>(v.m->words()) * 2;
      std::vector<int16_t> low;
      std::vector<int16_t> high;
      for (size_t offset = 0; offset < stream.size(); offset += frame_bytes * per_payload) {
        // Limits the last payload to the end of the stream. With 150 frames the groups of 1, 2 and
        // 3 come out even, but a vector of another length would leave a short last group.
        const size_t end = std::min(stream.size(), offset + frame_bytes * per_payload);
        std::vector<uint8_t> payload(stream.begin() + offset, stream.begin() + end);
        if (v.swap) payload = swapped_words(payload);
        const as_decode_record record = decode(payload);
        const int frames = static_cast<int>((end - offset) / frame_bytes);
        // The count is per band: a narrow frame is 320 samples in the low band, and a wide frame
        // of 640 becomes 320 in each. A three-frame payload therefore reports 960.
        ASSERT_EQ(record.samples, 320 * frames);
        ASSERT_EQ(record.valid, 1);
        low.insert(low.end(), low_.begin(), low_.begin() + record.samples);
        high.insert(high.end(), high_.begin(), high_.begin() + record.samples);
        // A narrow stream has no second band, and its buffer has to be left alone entirely; the
        // 0x5555 fill from decode() shows a single stray write.
        if (!v.m->wide)
          EXPECT_TRUE(
              std::all_of(high_.begin(), high_.end(), [](int16_t s) { return s == 0x5555; }));
      }
      EXPECT_EQ(compare(low, want_low, 320), "")
          << stem << " flags " << std::hex << v.flags << " per " << per_payload;
      if (v.m->wide) EXPECT_EQ(compare(high, want_high, 320), "") << stem << " high band";
      // The first reading of the counters on this instance, so it covers the whole file: 150
      // frames, however they were grouped into payloads.
      EXPECT_EQ(stats().decoded, 150);
      ALG_delete(handle_);
      handle_ = 0;
    }
  }
}

TEST_F(G7221Instance, PayloadLengthsAndCounters) {
  create(0x103008, 24000);
  const std::vector<uint8_t> stream =
      swapped_words(read_bytes(vector_dir + "/speech_24k_32000.bit"));
  struct row {
    size_t bytes;
    int32_t capacity;
    int32_t samples;
    int32_t valid;
    int32_t decoded;
    int32_t refused;
    int32_t ms;
  };
  // A frame is 60 bytes and at most three are accepted. 61 bytes decode as one frame and the odd
  // byte is ignored; 59 hold no frame and count as nothing. 240 bytes are four frames, all
  // refused. 180 bytes need room for 960 samples, so 959 refuses all three, and the duration still
  // says 60 ms.
  const row rows[] = {{60, 1024, 320, 1, 1, 0, 20}, {180, 1024, 960, 1, 3, 0, 60},
                      {61, 1024, 320, 1, 1, 0, 20}, {240, 1024, 0, 0, 0, 4, 80},
                      {59, 1024, 0, 0, 0, 0, 0},    {180, 959, 0, 0, 0, 3, 60},
                      {180, 960, 960, 1, 3, 0, 60}};
  for (const row& r : rows) {
    const as_decode_record record =
        decode(std::vector<uint8_t>(stream.begin(), stream.begin() + r.bytes), r.capacity);
    EXPECT_EQ(record.samples, r.samples) << r.bytes;
    EXPECT_EQ(record.valid, r.valid) << r.bytes;
    // Each row's counts stand alone because the two readings at the end of the row before have
    // cleared the counters.
    const as_decode_stats s = stats();
    EXPECT_EQ(s.decoded, r.decoded) << r.bytes;
    EXPECT_EQ(s.refused, r.refused) << r.bytes;
    EXPECT_EQ(s.last_payload_ms, r.ms) << r.bytes;
    EXPECT_EQ(s.lead_in, 0);
    const as_decode_stats cleared = stats();
    EXPECT_EQ(cleared.decoded, 0);
    EXPECT_EQ(cleared.refused, 0);
    EXPECT_EQ(cleared.last_payload_ms, r.ms);
  }
  int32_t result = -1;
  int32_t duration = 0;
  // Without an instance there is no bit rate to divide by: the answer is 20 ms for 180 bytes,
  // which the instance above reports as 60 ms. Both results start from other values, so the call
  // has to have written them.
  g7221dec_payload_ms(nullptr, stream.data(), 180, &result, &duration);
  EXPECT_EQ(duration, 20);
  EXPECT_EQ(result, 0);
}

TEST_F(G7221Instance, RatesThatCannotBeDecodedAreRefused) {
  struct row {
    uint32_t flags;
    int32_t rate;
  };
  // The flags matter as well as the number: 16000 is refused here with 0x3008, while the next test
  // has it accepted with 0x2008.
  const row rows[] = {{0x2008, 0},    {0x2008, 400},   {0x2008, 5300},
                      {0x2008, 9600}, {0x3008, 16000}, {0x3008, 19200}};
  for (const row& r : rows) {
    reported_codes.clear();
    create(r.flags, r.rate);
    // Creation still returns a usable handle for a bad rate. The problem shows as exactly one
    // reported code, and after that in payloads that are refused.
    EXPECT_EQ(reported_codes, std::vector<int32_t>{g7221dec_error_bad_rate}) << r.rate;
    const as_decode_record record = decode(std::vector<uint8_t>(120, 0xff));
    EXPECT_EQ(record.samples, 0);
    EXPECT_EQ(record.valid, 0);
    // The whole payload counts as one refusal here.
    EXPECT_EQ(stats().refused, 1);
    ALG_delete(handle_);
    handle_ = 0;
  }
}

TEST_F(G7221Instance, AcceptedLowRatesDecodeRandomFramesAndOddWordCounts) {
  struct row {
    uint32_t flags;
    int32_t rate;
  };
  const row rows[] = {{0x8, 10400}, {0x2008, 16000}, {0x3008, 20000}, {0x1008, 20000}};
  // A fixed seed makes the random payloads the same in each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (const row& r : rows) {
    create(r.flags, r.rate);
    EXPECT_TRUE(reported_codes.empty());
    // Bytes in 20 ms: 10400 bit/s gives 26, which is 13 words. That odd count is the reason the
    // rate is in the table.
    const size_t frame_bytes = static_cast<size_t>(r.rate) / 400;
    // The rounds go through payloads of one, two and three frames. Random bits may well be judged
    // in error, but a concealed frame still yields its 320 samples, so the count can be checked
    // exactly.
    for (int round = 0; round < 50; ++round) {
      std::vector<uint8_t> payload(frame_bytes * (1 + round % 3));
      for (uint8_t& byte : payload) byte = static_cast<uint8_t>(random());
      EXPECT_EQ(decode(payload).samples, static_cast<int32_t>(320 * (1 + round % 3)));
    }
    ALG_delete(handle_);
    handle_ = 0;
  }
  // 13 words a frame: one two-frame payload equals two one-frame payloads.
  std::vector<uint8_t> two(52);
  for (uint8_t& byte : two) byte = static_cast<uint8_t>(random());
  two[0] = 0x40;  // a sane first index
  // The second frame starts at byte 26, so it gets the same first byte as the first one.
  two[26] = 0x40;
  create(0x8, 10400);
  decode(two);
  // A copy is taken because the next decode() refills low_.
  const std::vector<int16_t> together(low_.begin(), low_.begin() + 640);
  ALG_delete(handle_);
  create(0x8, 10400);
  decode(std::vector<uint8_t>(two.begin(), two.begin() + 26));
  std::vector<int16_t> apart(low_.begin(), low_.begin() + 320);
  // The second half goes to the same instance as the first. Its output depends on the frame before
  // it, so a new instance here would not give the samples of the joined payload.
  decode(std::vector<uint8_t>(two.begin() + 26, two.end()));
  apart.insert(apart.end(), low_.begin(), low_.begin() + 320);
  EXPECT_EQ(together, apart);
}

// --- Encoding ---

const char* const encoder_signals[] = {"sweep", "noise", "speech", "silence", "square", "levels"};

// The frame-level encoder over a whole input file, as words in host order.
std::vector<int16_t> encode_file(const std::string& path, const mode& m) {
  std::vector<int16_t> words;
  EXPECT_TRUE(g7221_file_encode(read_bytes(path), m.bit_rate, m.wide, &words)) << path;
  return words;
}

// Puts the low byte first whatever the host's own order is: {0x34, 0x12} becomes 0x1234. An odd
// last byte is dropped.
std::vector<int16_t> words_of(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return words;
}

// Empty when equal; otherwise how many frames differ and the first differing frame and bit.
std::string compare_frames(const std::vector<int16_t>& got, const std::vector<int16_t>& want,
                           int words_per_frame) {
  if (got == want) return "";
  std::ostringstream text;
  if (got.size() != want.size()) text << "length " << got.size() << " != " << want.size() << "; ";
  const size_t count = std::min(got.size(), want.size());
  int frames = 0;
  long first_frame = -1;
  int first_bit = -1;
  // Counts differing frames over the whole frames that both streams have. If the streams differ in
  // length only, the text still shows the lengths, with 0 frames and -1 for the position.
  for (size_t frame = 0; frame < count / words_per_frame; ++frame) {
    bool differs = false;
    for (int w = 0; w < words_per_frame; ++w) {
      const size_t i = frame * words_per_frame + w;
      // The exclusive or leaves a 1 where the two words disagree. The cast drops the sign
      // extension, so the search below sees 16 bits only.
      const auto delta = static_cast<uint16_t>(got[i] ^ want[i]);
      if (delta == 0) continue;
      if (!differs && first_frame < 0) {
        first_frame = static_cast<long>(frame);
        for (int bit = 15; bit >= 0; --bit)
          if ((delta >> bit) & 1) {
            // Bits are numbered in transmission order, with the top bit of the first word as 0. If
            // bit 8 is the highest that differs in word 2, the result is 2 * 16 + 15 - 8 = 39.
            first_bit = w * 16 + 15 - bit;
            break;
          }
      }
      differs = true;
    }
    if (differs) ++frames;
  }
  text << frames << " frames differ, first frame " << first_frame << " bit " << first_bit;
  return text.str();
}

// Frames the decoder judges in error, from a fresh decoder.
std::vector<int> frames_in_error(const std::vector<int16_t>& words, const mode& m,
                                 bool framed = false, std::vector<int16_t>* samples = nullptr) {
  // One state runs through all the frames, so the samples are those of continuous decoding. The
  // caller has to pass the right framed setting, because it changes where in the frame the coded
  // bits lie.
  g7221_decoder_state state;
  g7221_decoder_init(&state, m.bit_rate, m.wide, framed);
  std::vector<int> bad;
  std::vector<int16_t> out(m.length());
  if (samples != nullptr) samples->clear();
  for (size_t frame = 0; frame < words.size() / m.words(); ++frame) {
    g7221_decode_frame(&state, words.data() + frame * m.words(), m.words(), out.data());
    // last_error describes the frame just decoded, so it has to be read before the next call.
    if (state.last_error != 0) bad.push_back(static_cast<int>(frame));
    if (samples != nullptr) samples->insert(samples->end(), out.begin(), out.end());
  }
  return bad;
}

TEST(G7221EncoderConformance, EveryInputEncodesBitExact) {
  for (const mode& m : modes) {
    for (const char* signal : encoder_signals) {
      const std::string stem = vector_dir + "/" + signal + "_" + m.name;
      const std::vector<int16_t> got = encode_file(stem + ".pcm", m);
      const std::string difference =
          compare_frames(got, words_of(read_bytes(stem + ".bit")), m.words());
      if (!difference.empty()) {
        // Progress shows while a file differs: our own stream must still be sound.
        std::vector<int16_t> decoded;
        // The stream is decoded again with its samples kept, so the message can tell a harmless
        // choice of other bits from a stream that sounds wrong.
        const std::vector<int> bad = frames_in_error(got, m, false, &decoded);
        std::printf("%s: %s; %zu frames judged in error; SNR of our stream %s\n", stem.c_str(),
                    difference.c_str(), bad.size(),
                    compare(decoded, read_samples(stem + ".dec.pcm"), m.length()).c_str());
      }
      EXPECT_EQ(difference, "") << stem;
      // Checked apart from the bit-exact comparison: while the streams differ, this still tells
      // whether the encoder's own frames can be decoded.
      EXPECT_TRUE(frames_in_error(got, m).empty()) << stem;
    }
  }
}

TEST(G7221EncoderConformance, CodecToolEncodesFiles) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_BIN_DIR) + "/g7221_codec";
  const std::string out = scratch.path() + "/out.bit";
  for (const mode& m : modes) {
    for (const char* signal : encoder_signals) {
      const std::string stem = vector_dir + "/" + signal + "_" + m.name;
      ASSERT_EQ(oracle_tool_run({tool, "encode", "--rate", std::to_string(m.bit_rate), "--fs",
                                 m.wide ? "32000" : "16000", stem + ".pcm", out},
                                nullptr),
                0);
      // Compares raw bytes, so the byte order the tool writes is checked along with the coded
      // bits.
      EXPECT_EQ(oracle_read_file(out), read_bytes(stem + ".bit")) << stem;
    }
  }
  // A short tail is refused; so is a rate the encoder cannot use.
  std::vector<uint8_t> cut = read_bytes(vector_dir + "/speech_24k_16000.pcm");
  // Two bytes are one sample, so the last frame is left with 319 of its 320. The tool answers an
  // input of the wrong length with status 2 and the unusable rate below with status 1.
  cut.resize(cut.size() - 2);
  oracle_write_file(scratch.path() + "/cut.pcm", cut);
  EXPECT_EQ(oracle_tool_run({tool, "encode", "--rate", "24000", "--fs", "16000",
                             scratch.path() + "/cut.pcm", out},
                            nullptr),
            2);
  EXPECT_EQ(oracle_tool_run({tool, "encode", "--rate", "9600", "--fs", "16000",
                             vector_dir + "/speech_24k_16000.pcm", out},
                            nullptr),
            1);
}

TEST(G7221Encoder, ExtremeInputsEncodeToFramesWithoutError) {
  struct row {
    const char* name;
    const mode* m;
    std::vector<int16_t> samples;
  };
  // Twenty narrow frames each for the tone and the alternating signal, twenty wide ones for the
  // square. Run in a wide mode, the alternating signal makes ten frames.
  std::vector<int16_t> tone(320 * 20), square(640 * 20), alternating(320 * 20);
  for (size_t n = 0; n < tone.size(); ++n)
    tone[n] = static_cast<int16_t>(std::lround(32.77 * std::sin(2 * M_PI * 1000.0 * n / 16000)));
  // Half a period is 53 samples, which does not divide the frame of 640, so the edges fall at
  // different places from frame to frame.
  for (size_t n = 0; n < square.size(); ++n) square[n] = (n / 53) % 2 ? -32768 : 32767;
  // Swings over the full range at each sample, the highest frequency the sampling rate can carry.
  for (size_t n = 0; n < alternating.size(); ++n) alternating[n] = n % 2 ? -32768 : 32767;
  const row rows[] = {
      {"-60 dBFS tone", &modes[0], tone},      {"-60 dBFS tone", &modes[1], tone},
      {"square", &modes[2], square},           {"square", &modes[4], square},
      {"alternating", &modes[0], alternating}, {"alternating", &modes[3], alternating}};
  for (const row& r : rows) {
    const mode& m = *r.m;
    g7221_encoder_state state;
    g7221_encoder_init(&state, m.bit_rate, m.wide, false);
    // Whole frames times words per frame; the division comes first. The tone in mode 0 gives 6400
    // / 320 * 30 = 600 words.
    std::vector<int16_t> words(r.samples.size() / m.length() * m.words());
    std::vector<int16_t> shifts;
    for (size_t frame = 0; frame < r.samples.size() / m.length(); ++frame) {
      g7221_encode_frame(&state, r.samples.data() + frame * m.length(),
                         words.data() + frame * m.words(), m.words());
      // Taken after each frame, since the state holds the value of the latest one only. The checks
      // below look at the last frame, when the signal has long filled the transform.
      shifts.push_back(state.shift);
    }
    EXPECT_TRUE(frames_in_error(words, m).empty()) << r.name << " " << m.name;
    // The quiet tone has to be scaled up before coding, which shows as a positive shift;
    // full-scale input must not be. Without this a wrong sign could still give frames that decode
    // without error.
    if (std::string(r.name) == "-60 dBFS tone") {
      EXPECT_GT(shifts.back(), 0) << m.name;
    } else {
      EXPECT_LE(shifts.back(), 0) << r.name << " " << m.name;
    }
  }
  // 14 kHz silence decodes to zeros.
  std::vector<int16_t> decoded;
  // Only the samples matter here, so the returned list of frames is not used.
  frames_in_error(encode_file(vector_dir + "/silence_24k_32000.pcm", modes[2]), modes[2], false,
                  &decoded);
  EXPECT_TRUE(std::all_of(decoded.begin(), decoded.end(), [](int16_t v) { return v == 0; }));
}

TEST(G7221Encoder, CheckCodeAgreesWithAnIndependentImplementation) {
  std::mt19937 random(5);
  std::string frames_hex;
  std::vector<int> ours;
  // Frame sizes in bytes: those of the three standard rates, and 26 for a frame with an odd number
  // of words.
  for (int count : {60, 80, 120, 26}) {
    for (int round = 0; round < 5; ++round) {
      std::vector<uint8_t> bytes(count);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
      // The first frame of each size is all ones, so the weight of each covered position enters
      // the result; a random frame leaves some out.
      if (round == 0) std::fill(bytes.begin(), bytes.end(), 0xff);
      char hex[3];
      for (uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        frames_hex += hex;
      }
      frames_hex += " ";
      ours.push_back(g7221_frame_check_bits(bytes.data(), count));
    }
  }
  // The rule as written, bit by bit, in another language.
  const std::string script =
      "import sys\n"
      "out = []\n"
      "for frame in sys.argv[1].split():\n"
      "    data = bytes.fromhex(frame)\n"
      "    bits = [(b >> (7 - i)) & 1 for b in data for i in range(8)][:len(data) * 8 - 4]\n"
      "    weight, result = 1, 0\n"
      "    for position, bit in enumerate(bits):\n"
      "        if bit:\n"
      "            result ^= weight\n"
      "        weight -= 1\n"
      "        if weight == 0:\n"
      "            weight = 15\n"
      "        if position % 16 == 15:\n"
      "            weight += 2\n"
      "            if weight > 15:\n"
      "                weight -= 15\n"
      "    out.append(str(result))\n"
      "print(' '.join(out))\n";
  std::string output;
  // In the script the weight counts down from 1 with 15 following, and gains 2 after each 16 bits.
  // Position 0 has weight 1, position 1 has 15, and position 15 is back at 1. The next step gives
  // 15, then 17, which wraps to 2 for position 16. The last four bits, the place of the code
  // itself, are left out.
  ASSERT_EQ(oracle_tool_run({"python3", "-c", script, frames_hex}, &output), 0);
  std::ostringstream want;
  for (size_t i = 0; i < ours.size(); ++i) want << (i ? " " : "") << ours[i];
  // Python's print ends the line, so the newline belongs to the expected text.
  EXPECT_EQ(output, want.str() + "\n");
}

TEST(G7221EncoderDeathTest, WordCountThatDoesNotMatchTheRateStops) {
  g7221_encoder_state state;
  // At 24000 bit/s a frame is 480 bits, or 30 words. The call passes 40 words, or 640 bits, and
  // the message has to name the given size first and the required one second.
  g7221_encoder_init(&state, 24000, false, false);
  std::vector<int16_t> samples(320), words(40);
  EXPECT_MEDIA_FATAL(g7221_encode_frame(&state, samples.data(), words.data(), 40),
                     "g722.1 encoder error 640 480");
}

// The encoder instance, fed tick by tick.
class G7221EncoderInstance : public testing::Test {
 protected:
  void SetUp() override {
    ALG_init(get_default_mmgr());
    reported_codes.clear();
    as_set_error_callback(record_error);
    media_object_header_init(&owner_, 0x1004, nullptr);
  }
  void TearDown() override {
    destroy();
    as_set_error_callback(nullptr);
  }
  // Deletes the instance held before, so a test can call this again and again for new settings.
  // The decoder's fixture leaves that to its tests.
  void create(uint32_t flags, int32_t rate) {
    destroy();
    g7221enc_params params;
    params.codec_flags = flags;
    params.bit_rate = rate;
    params.owner = &owner_;
    handle_ = ALG_create(&g7221enc_alg, 0, &params);
    ASSERT_NE(handle_, 0u);
  }
  void destroy() {
    if (handle_ != 0) ALG_delete(handle_);
    handle_ = 0;
  }
  // One tick of 160 samples per subband; `high` empty for a tick without subband 1. The
  // output starts as 0xA5 so that untouched bytes show.
  as_encode_record tick(const int16_t* low, const int16_t* high, uint8_t skip = 0,
                        int32_t capacity = 1700, bool null_output = false) {
    // The band buffers are refilled on each tick. If the second frame half needs samples of the
    // first, the instance has to have kept them itself.
    low_.assign(low, low + 160);
    high_.assign(high != nullptr ? high : low, (high != nullptr ? high : low) + 160);
    tick_.handle[0] = tick_.handle[1] = nullptr;
    tick_.data[0] = low_.data();
    // A null pointer is what marks the second band as missing. high_ is filled with the low band
    // in that case, but its address is not passed on.
    tick_.data[1] = high != nullptr ? high_.data() : nullptr;
    tick_.references = 1;
    // The buffer has 1700 bytes whatever capacity is announced, so a test can announce less and
    // still look past the limit without leaving the buffer.
    output_.assign(1700, 0xA5);
    as_encode_record record;
    record.tick = &tick_;
    record.output = null_output ? nullptr : output_.data();
    record.capacity_bytes = capacity;
    // None of these can be -1 after a proper call, so a field that process did not write stands
    // out.
    record.bytes_written = record.milliseconds = record.frames = record.frames_dropped = -1;
    record.reserved = 0;
    // The skip byte works both ways: the caller's request goes in, and after the call it tells
    // whether a frame was skipped.
    record.skip = skip;
    ALG_activate(handle_);
    EXPECT_EQ(ALG_control(handle_, as_codec_cmd_process, &record), 0);
    ALG_deactivate(handle_);
    return record;
  }
  // Feeds a 16 kHz file in ticks and returns the frames' bytes end to end.
  std::vector<uint8_t> encode_ticks(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> stream;
    for (size_t offset = 0; offset + 160 <= samples.size(); offset += 160) {
      const as_encode_record record = tick(samples.data() + offset, nullptr);
      // A frame is 320 samples and a tick brings 160, so bytes are expected on the ticks with an
      // odd index only. On the others 0 bytes are reported and the insert adds nothing.
      const bool second = (offset / 160) % 2 == 1;
      EXPECT_EQ(record.bytes_written > 0, second) << offset;
      stream.insert(stream.end(), output_.begin(), output_.begin() + record.bytes_written);
    }
    return stream;
  }

  as_object owner_;
  alg_handle handle_ = 0;
  tick_record tick_;
  std::vector<int16_t> low_;
  std::vector<int16_t> high_;
  std::vector<uint8_t> output_;
};

TEST_F(G7221EncoderInstance, TicksOf7kHzSpeechGiveTheVectorsInBothByteOrders) {
  for (const mode* m : {&modes[0], &modes[1]}) {
    const std::string stem = vector_dir + "/speech_" + m->name;
    const std::vector<int16_t> samples = read_samples(stem + ".pcm");
    const std::vector<uint8_t> want = read_bytes(stem + ".bit");
    // Each byte order gets a new instance, since the encoder's history from the first pass would
    // change the first frame of the second. The vector files have the low byte first, which is
    // what 0x2008 writes; with 0x8 the same words come out swapped.
    create(0x2008, m->bit_rate);
    EXPECT_EQ(encode_ticks(samples), want) << stem;
    create(0x8, m->bit_rate);
    EXPECT_EQ(encode_ticks(samples), swapped_words(want)) << stem;
    EXPECT_TRUE(reported_codes.empty());
  }
}

TEST_F(G7221EncoderInstance, TickProtocol) {
  const std::vector<int16_t> samples = read_samples(vector_dir + "/speech_24k_16000.pcm");
  // Starts one second into the file, at 16000 samples a second.
  const int16_t* speech = samples.data() + 16000;
  struct row {
    uint32_t flags;
    int32_t rate;
    int32_t bytes;
  };
  // The expected size is rate / 400 bytes: 60, 80 and 120. The last row is a wide mode fed without
  // its second band, which must not alter the protocol.
  for (const row& r : {row{0x2008, 24000, 60}, row{0x2008, 32000, 80}, row{0x103008, 48000, 120}}) {
    create(r.flags, r.rate);
    as_encode_record first = tick(speech, nullptr, 1);  // the skip byte of a first tick is ignored
    EXPECT_EQ(first.bytes_written, 0);
    EXPECT_EQ(first.milliseconds, 0);
    EXPECT_EQ(first.frames, 0);
    EXPECT_EQ(first.frames_dropped, 0);
    EXPECT_EQ(first.skip, 0);
    as_encode_record second = tick(speech + 160, nullptr);
    EXPECT_EQ(second.bytes_written, r.bytes);
    EXPECT_EQ(second.milliseconds, 20);
    EXPECT_EQ(second.frames, 1);
    EXPECT_EQ(second.frames_dropped, 0);
    EXPECT_EQ(second.skip, 0);
    EXPECT_EQ(output_[r.bytes], 0xA5);  // nothing past the frame
  }
  // Refusals of a second tick: skip byte, capacity one byte short, no output buffer. Each
  // drops the held half; the next tick starts a new frame.
  g7221_encoder_state reference;
  g7221_encoder_init(&reference, 24000, false, false);
  std::vector<int16_t> want(30);
  for (int refusal = 0; refusal < 3; ++refusal) {
    create(0x2008, 24000);
    tick(speech, nullptr);
    // The three refusals by number: 0 sets the skip byte, 1 announces 59 bytes for a frame of 60,
    // 2 passes no output buffer. Each differs from a good second tick in that one point.
    const as_encode_record refused =
        tick(speech + 160, nullptr, refusal == 0 ? 1 : 0, refusal == 1 ? 59 : 1700, refusal == 2);
    EXPECT_EQ(refused.bytes_written, 0) << refusal;
    EXPECT_EQ(refused.milliseconds, 0);
    EXPECT_EQ(refused.frames, 0);
    EXPECT_EQ(refused.frames_dropped, 1);
    // The flag is set in all three cases, also where the caller passed 0, so a caller can see the
    // loss without knowing its cause.
    EXPECT_EQ(refused.skip, 1);
    EXPECT_EQ(output_[0], 0xA5);
    // No bytes here shows that the held half is gone. Had it been kept, this tick would have
    // completed a frame.
    EXPECT_EQ(tick(speech + 320, nullptr).bytes_written, 0);
    EXPECT_EQ(tick(speech + 480, nullptr).bytes_written, 60);
    // The refused frame never reached the encoder: this is a fresh encoder's first frame.
    g7221_encoder_init(&reference, 24000, false, false);
    // The reference gets the 320 samples after the refused frame as its very first input. Equal
    // words mean that the refused samples left no trace in the instance's encoder.
    g7221_encode_frame(&reference, speech + 320, want.data(), 30);
    EXPECT_EQ(words_of(std::vector<uint8_t>(output_.begin(), output_.begin() + 60)), want);
  }
}

TEST_F(G7221EncoderInstance, FourteenKilohertzFramesMergeBothSubbands) {
  // Subbands of 32 kHz speech by the analysis filter.
  const std::vector<int16_t> wide = read_samples(vector_dir + "/speech_24k_32000.pcm");
  // The filter takes 640 samples and gives 320 per band, with the high band as its first output
  // argument. The state is kept over all frames so that the bands join without a break.
  adf_state analysis;
  adf_state_init(&analysis);
  std::vector<uint8_t> work(2048);
  std::vector<int16_t> low(wide.size() / 2), high(wide.size() / 2);
  for (size_t frame = 0; frame < wide.size() / 640; ++frame)
    adf_analyse(&analysis, wide.data() + frame * 640, high.data() + frame * 320,
                low.data() + frame * 320, 640, work.data(), 2048);
  // The instance's frames against the frame encoder on the same merge; ticks 2k + 1 of frames
  // 3 to 5 have no subband 1, ticks 2k of frames 6 to 8 neither.
  create(0x103008, 24000);
  // This filter and the reference encoder both have memory, so they have to be called once for
  // each frame, in step with the instance, also for frames that lack part of a band.
  adf_state synthesis;
  adf_state_init(&synthesis);
  g7221_encoder_state reference;
  g7221_encoder_init(&reference, 24000, true, false);
  std::vector<int16_t> band0(320), band1(320), merged(640), want(30);
  for (int frame = 0; frame < 40; ++frame) {
    const int16_t* tick_low[2] = {low.data() + frame * 320, low.data() + frame * 320 + 160};
    const int16_t* tick_high[2] = {high.data() + frame * 320, high.data() + frame * 320 + 160};
    if (frame >= 3 && frame <= 5) tick_high[1] = nullptr;
    if (frame >= 6 && frame <= 8) tick_high[0] = nullptr;
    for (int half = 0; half < 2; ++half) {
      std::copy(tick_low[half], tick_low[half] + 160, band0.begin() + 160 * half);
      // A missing tick of the high band stands for 160 zeros, and only in its own half: in frame 3
      // samples 160 to 319 are cleared, in frame 6 samples 0 to 159.
      if (tick_high[half] != nullptr)
        std::copy(tick_high[half], tick_high[half] + 160, band1.begin() + 160 * half);
      else
        std::fill(band1.begin() + 160 * half, band1.begin() + 160 * (half + 1), 0);
    }
    adf_synthesise(&synthesis, band1.data(), band0.data(), merged.data(), 320, work.data(), 2048);
    g7221_encode_frame(&reference, merged.data(), want.data(), 30);
    EXPECT_EQ(tick(tick_low[0], tick_high[0]).bytes_written, 0);
    const as_encode_record record = tick(tick_low[1], tick_high[1]);
    ASSERT_EQ(record.bytes_written, 60);
    // Most significant byte first.
    EXPECT_EQ(words_of(swapped_words(std::vector<uint8_t>(output_.begin(), output_.begin() + 60))),
              want)
        << frame;
  }
}

TEST_F(G7221EncoderInstance, WithoutSubbandOneTheHighBandIsQuiet) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string wav = scratch.path() + "/speech.wav";
  const std::string raw = scratch.path() + "/speech.raw";
  ASSERT_EQ(oracle_tool_run({"espeak-ng", "-w", wav, "Seven brown foxes jumped over the lazy dog."},
                            nullptr),
            0)
      << "espeak-ng is needed (scripts/install-deps)";
  ASSERT_EQ(oracle_tool_run({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                             "signed-integer", "-t", "raw", raw},
                            nullptr),
            0)
      << "sox is needed (scripts/install-deps)";
  const std::vector<int16_t> speech = read_samples(raw);
  // Asks for at least one second of speech, so that an empty or very short recording cannot pass
  // as a quiet band.
  ASSERT_GE(speech.size(), 16000u);
  // The instance's merged frames, split again.
  g7221enc_params params;
  params.codec_flags = 0x103008;
  params.bit_rate = 24000;
  params.owner = &owner_;
  // The instance is set up directly and not through ALG_create, because the test has to read its
  // merged field after each frame. Its buffers are supplied by the test and have to stay alive as
  // long as it is used.
  g7221enc_instance instance;
  std::vector<uint8_t> buffers(g7221enc_buffer_bytes);
  g7221enc_init_in_place(&instance, buffers.data(), &params);
  adf_state analysis;
  adf_state_init(&analysis);
  std::vector<uint8_t> work(2048);
  std::vector<int16_t> low(320), high(320);
  std::vector<uint8_t> out(1700);
  double low_energy = 0, high_energy = 0;
  tick_record record_tick{};
  for (size_t offset = 0; offset + 320 <= speech.size(); offset += 320) {
    for (int half = 0; half < 2; ++half) {
      std::vector<int16_t> samples(speech.begin() + offset + 160 * half,
                                   speech.begin() + offset + 160 * (half + 1));
      record_tick.data[0] = samples.data();
      record_tick.data[1] = nullptr;
      as_encode_record record;
      record.tick = &record_tick;
      record.output = out.data();
      record.capacity_bytes = 1700;
      record.skip = 0;
      g7221enc_process(&instance, &record);
      ASSERT_EQ(record.bytes_written, half == 0 ? 0 : 60);
    }
    // The merged frame is complete only after the second half has been processed, hence the place
    // after the inner loop.
    adf_analyse(&analysis, instance.merged, high.data(), low.data(), 640, work.data(), 2048);
    for (int n = 0; n < 320; ++n) {
      // The sums are kept as double because squares of 16-bit samples over a whole recording would
      // soon overflow 32 bits.
      low_energy += double(low[n]) * low[n];
      high_energy += double(high[n]) * high[n];
    }
  }
  ASSERT_GT(low_energy, 0);
  // The low band has to be at least 35 dB stronger. The floor of 1.0 keeps the division defined
  // when the high band is exactly zero.
  EXPECT_GE(10 * std::log10(low_energy / std::max(high_energy, 1.0)), 35.0);
}

TEST_F(G7221EncoderInstance, FramedModeCarriesRateCodeAndCheckCode) {
  const std::vector<int16_t> wide = read_samples(vector_dir + "/speech_32k_32000.pcm");
  adf_state analysis;
  adf_state_init(&analysis);
  std::vector<uint8_t> work(2048);
  std::vector<int16_t> low(wide.size() / 2), high(wide.size() / 2);
  for (size_t frame = 0; frame < wide.size() / 640; ++frame)
    adf_analyse(&analysis, wide.data() + frame * 640, high.data() + frame * 320,
                low.data() + frame * 320, 640, work.data(), 2048);
  // Framed mode is the wide flag 0x1000 without 0x2000, as against the 0x3008 used elsewhere.
  create(0x1008, 32000);
  std::string frames_hex;
  std::vector<int> check_codes;
  std::vector<int16_t> stream;
  for (size_t frame = 0; frame < 150; ++frame) {
    // The first half gives no bytes; a mistake in it would show in the check of the second tick's
    // size.
    tick(low.data() + frame * 320, high.data() + frame * 320);
    const as_encode_record record =
        tick(low.data() + frame * 320 + 160, high.data() + frame * 320 + 160);
    ASSERT_EQ(record.bytes_written, 80);
    const std::vector<uint8_t> bytes(output_.begin(), output_.begin() + 80);
    EXPECT_EQ(bytes[0] >> 6, 2) << frame;  // the bits 1 and 0
    char hex[3];
    for (uint8_t byte : bytes) {
      std::snprintf(hex, sizeof hex, "%02x", byte);
      frames_hex += hex;
    }
    frames_hex += " ";
    // The code fills the last four bits of the frame, so in an 80-byte frame it is the low half of
    // byte 79.
    check_codes.push_back(bytes[79] & 0xf);
    // The frame arrives with the high byte of each word first, while words_of expects the low one,
    // so the bytes are swapped before they are joined for the decoder.
    const std::vector<int16_t> words = words_of(swapped_words(bytes));
    stream.insert(stream.end(), words.begin(), words.end());
  }
  // The check code of the last four bits, by an independent implementation over the first
  // 2 x 40 x 8 - 4 bits.
  const std::string script =
      "import sys\n"
      "out = []\n"
      "for frame in sys.argv[1].split():\n"
      "    value = int(frame, 16)\n"
      "    count = len(frame) * 4 - 4\n"
      "    weight, result = 1, 0\n"
      "    for position in range(count):\n"
      "        if (value >> (len(frame) * 4 - 1 - position)) & 1:\n"
      "            result ^= weight\n"
      "        weight = weight - 1 or 15\n"
      "        if position % 16 == 15:\n"
      "            weight = weight + 2 - 15 if weight + 2 > 15 else weight + 2\n"
      "    out.append(str(result))\n"
      "print(' '.join(out))\n";
  std::string output;
  // This script treats a frame as one large number: 80 bytes are 160 hex digits, or 640 bits, of
  // which the first 636 are weighed. The expression "weight - 1 or 15" turns a 0 into 15, which
  // gives the same sequence of weights as the check code test above.
  ASSERT_EQ(oracle_tool_run({"python3", "-c", script, frames_hex}, &output), 0);
  std::ostringstream want;
  for (size_t i = 0; i < check_codes.size(); ++i) want << (i ? " " : "") << check_codes[i];
  EXPECT_EQ(output, want.str() + "\n");
  // The frames decode in framed mode with none in error.
  EXPECT_TRUE(frames_in_error(stream, modes[3], true).empty());
}

TEST_F(G7221EncoderInstance, RatesThatCannotBeEncodedAreRefused) {
  const std::vector<int16_t> samples(160, 1000);
  struct row {
    uint32_t flags;
    int32_t rate;
  };
  for (const row& r : {row{0x2008, 0}, row{0x2008, 5300}, row{0x2008, 9600}, row{0x3008, 16000},
                       row{0x3008, 19200}}) {
    reported_codes.clear();
    // As with the decoder, the instance is created in spite of the bad rate and the code is
    // reported once.
    create(r.flags, r.rate);
    EXPECT_EQ(reported_codes, std::vector<int32_t>{g7221enc_error_bad_rate}) << r.rate;
    // Three frames are tried to show that the refusal lasts. The protocol itself goes on as usual:
    // the first tick of each pair reports nothing, the second reports one dropped frame and leaves
    // the buffer alone.
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(tick(samples.data(), samples.data()).bytes_written, 0);
      const as_encode_record record = tick(samples.data(), samples.data());
      EXPECT_EQ(record.bytes_written, 0) << r.rate;
      EXPECT_EQ(record.frames_dropped, 1);
      EXPECT_EQ(record.skip, 1);
      EXPECT_EQ(output_[0], 0xA5);
    }
  }
}

TEST_F(G7221EncoderInstance, AcceptedRatesEncodeSoundFramesInWireOrder) {
  const std::vector<int16_t> speech16 = read_samples(vector_dir + "/speech_24k_16000.pcm");
  const std::vector<int16_t> speech32 = read_samples(vector_dir + "/speech_24k_32000.pcm");
  adf_state analysis;
  adf_state_init(&analysis);
  std::vector<uint8_t> work(2048);
  std::vector<int16_t> low(speech32.size() / 2), high(speech32.size() / 2);
  for (size_t frame = 0; frame < speech32.size() / 640; ++frame)
    adf_analyse(&analysis, speech32.data() + frame * 640, high.data() + frame * 320,
                low.data() + frame * 320, 640, work.data(), 2048);
  struct row {
    uint32_t flags;
    int32_t rate;
    bool sound;  // no frame in error
  };
  // The lowest accepted rates; and rates far above the standard's, where every region can
  // reach category 0 (run for the sanitizers: there even the last control value can leave a
  // frame longer than its bits, which the decoder may then judge in error).
  for (const row& r : {row{0x8, 10400, true}, row{0x8, 12000, true}, row{0x2008, 16000, true},
                       row{0x3008, 20000, true}, row{0x1008, 20000, true},
                       row{0x2008, 64000, false}, row{0x103008, 96000, false}}) {
    // The flag 0x1000 selects the wide mode, and a wide mode without 0x2000 is framed. The narrow
    // rows with 0x8 also lack 0x2000 but are not framed, so both bits are needed for the decision.
    const bool wide = (r.flags & 0x1000) != 0;
    const bool framed = wide && (r.flags & 0x2000) == 0;
    const bool swap = (r.flags & 0x2000) == 0;
    create(r.flags, r.rate);
    EXPECT_TRUE(reported_codes.empty()) << r.rate;
    // A mode made up for this row, so that words() and the helpers can be used with rates that
    // have no vectors: 10400 gives 13 words, 96000 gives 120. The name is not used.
    const mode m = {"", r.rate, wide};
    g7221_encoder_state reference;
    // Set up for narrow frames only; wide rows do not use it, because their input would first have
    // to be merged from two bands.
    g7221_encoder_init(&reference, r.rate, false, false);
    std::vector<int16_t> want(m.words());
    std::vector<int16_t> stream;
    // t counts ticks of 160 samples and moves by two, one frame at a time. The condition on t + 1
    // makes sure that the second half exists too.
    for (size_t t = 0; t + 1 < (wide ? low.size() : speech16.size()) / 160; t += 2) {
      const int16_t* source = wide ? low.data() : speech16.data();
      tick(source + t * 160, wide ? high.data() + t * 160 : nullptr);
      const as_encode_record record =
          tick(source + (t + 1) * 160, wide ? high.data() + (t + 1) * 160 : nullptr);
      ASSERT_EQ(record.bytes_written, 2 * m.words());
      std::vector<uint8_t> bytes(output_.begin(), output_.begin() + record.bytes_written);
      if (swap) bytes = swapped_words(bytes);
      const std::vector<int16_t> words = words_of(bytes);
      stream.insert(stream.end(), words.begin(), words.end());
      if (!wide) {
        // Every word, the last of an odd count included, in the frame encoder's order.
        g7221_encode_frame(&reference, source + t * 160, want.data(), m.words());
        EXPECT_EQ(words, want) << r.rate << " frame " << t / 2;
      }
    }
    // Rows marked as not sound are still checked for the size of each frame, and the narrow one
    // also word by word against the frame encoder.
    if (r.sound) {
      EXPECT_TRUE(frames_in_error(stream, m, framed).empty())
          << std::hex << r.flags << std::dec << " " << r.rate;
    }
  }
}

// --- Generated tables ---

TEST(G7221Tables, GeneratedSourceIsCurrent) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Runs the generator on the reference data into an empty directory, so the files compared below
  // are known to come from this run. If the script or its data changes, the sources in audio/ have
  // to be generated again.
  ASSERT_EQ(oracle_tool_run(
                {"python3", std::string(TB_SOURCE_DIR) + "/tools/g7221_tables/g7221_tables.py",
                 data_dir, scratch.path()},
                nullptr),
            0);
  for (const char* name : {"g7221_tables.h", "g7221_tables.cpp"}) {
    const std::vector<uint8_t> fresh = oracle_read_file(scratch.path() + "/" + name);
    // Without this, a file that is missing in both places could compare equal as two empty
    // vectors.
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh, oracle_read_file(std::string(TB_SOURCE_DIR) + "/audio/" + name)) << name;
  }
}

// --- Band filters ---

TEST(AdfTables, SumsOfTheBuiltTables) {
  adf_state state;
  adf_state_init(&state);
  const adf_tables& t = adf_coefficients();
  int low = 0, high = 0, even = 0, odd = 0;
  // Even and odd taps of the synthesis filter are summed apart because each set produces every
  // second output sample. If their sums differed, a constant would come out as two alternating
  // values.
  for (int j = 0; j < 32; ++j) {
    low += t.analysis_low[j];
    high += t.analysis_high[j];
    (j % 2 ? odd : even) += t.synthesis_low[j];
  }
  // 4096 stands for a gain of 1, since the filters shift their sums right by 12 bits. The low band
  // thus passes a constant unchanged, and the sum of 0 keeps it out of the high band.
  EXPECT_EQ(low, 4096);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(even, 4096);
  EXPECT_EQ(odd, 4096);
}

TEST(AdfFilters, ConstantInputGoesToTheLowBand) {
  adf_state state;
  adf_state_init(&state);
  std::vector<int16_t> input(640, 1000), low(320), high(320);
  std::vector<uint8_t> work(2048);
  adf_analyse(&state, input.data(), high.data(), low.data(), 640, work.data(), 2048);
  // The filter has 32 taps and moves on two inputs per output, so the first 16 outputs still see
  // zeros from the empty history. From output 16 on all taps see 1000, and 1000 * 4096 >> 12 is
  // 1000 again.
  for (int n = 16; n < 320; ++n) {
    EXPECT_EQ(low[n], 1000) << n;
    EXPECT_EQ(high[n], 0) << n;
  }
}

TEST(AdfFilters, AnalysisThenSynthesisReturnsTheInputDelayed) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/tones.raw";
  // The tones at 1000 and 3100 Hz fall in the low band and the one at 12000 Hz in the high band,
  // above 8000 Hz, so both paths have to work for the input to come back. The remix adds the three
  // channels into one.
  ASSERT_EQ(oracle_tool_run({"sox",   "-n",    "-r",   "32000", "-c",
                             "1",     "-b",    "16",   "-e",    "signed-integer",
                             "-t",    "raw",   path,   "synth", "0.5",
                             "sine",  "1000",  "sine", "3100",  "sine",
                             "12000", "remix", "1-3",  "vol",   "0.3"},
                            nullptr),
            0)
      << "sox is needed (scripts/install-deps)";
  std::vector<int16_t> input = read_samples(path);
  // Cuts the input to whole frames of 640, since the loop below handles nothing smaller.
  input.resize(input.size() / 640 * 640);
  ASSERT_GE(input.size(), 6400u);
  adf_state analysis, synthesis;
  adf_state_init(&analysis);
  adf_state_init(&synthesis);
  std::vector<uint8_t> work(2048);
  std::vector<int16_t> output(input.size()), low(320), high(320);
  for (size_t offset = 0; offset < input.size(); offset += 640) {
    // Each filter keeps its own state from frame to frame. The work area is only scratch space, so
    // the two can share it in turn.
    adf_analyse(&analysis, input.data() + offset, high.data(), low.data(), 640, work.data(), 2048);
    adf_synthesise(&synthesis, high.data(), low.data(), output.data() + offset, 320, work.data(),
                   2048);
  }
  // The output is the input 65 samples late; the first 1000 are the filters' start.
  const std::vector<int16_t> delayed(input.begin() + 1000 - 65, input.end() - 65);
  // Output sample 1000 is held against input sample 935. A minimum SNR is asked for and not
  // equality, because both filters round their results to 16 bits.
  EXPECT_GE(pcm16_snr_db(std::vector<int16_t>(output.begin() + 1000, output.end()), delayed), 42.0);
}

TEST(AdfFilters, FullScaleSquareSaturatesWithoutWrapping) {
  // Every output equals its exact (64-bit) sum clamped to 16 bits, and some do clip.
  adf_state analysis, synthesis;
  adf_state_init(&analysis);
  adf_state_init(&synthesis);
  const adf_tables& t = adf_coefficients();
  std::vector<uint8_t> work(2048);
  std::vector<int16_t> input(640), low(320), high(320), output(640);
  // A square wave with 40 samples between its edges. Near the edges the filter overshoots, and at
  // full scale the overshoot no longer fits in 16 bits.
  for (int n = 0; n < 640; ++n) input[n] = (n / 40) % 2 ? -32768 : 32767;
  adf_analyse(&analysis, input.data(), high.data(), low.data(), 640, work.data(), 2048);
  auto clamp16 = [](int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
  };
  // A new filter state acts like 32 zeros before the first sample, so the model puts them in front
  // of the input.
  std::vector<int16_t> x(32, 0);
  x.insert(x.end(), input.begin(), input.end());
  int clipped = 0;
  for (int n = 0; n < 320; ++n) {
    int64_t sum = 0;
    for (int i = 0; i < 32; ++i) sum += int64_t{x[2 * n + i]} * t.analysis_low[i];
    // The sum is shifted first and clamped after, the order the filter has to follow; clamping
    // before the shift would give other values.
    EXPECT_EQ(low[n], clamp16(sum >> 12)) << n;
    // Counts the sums that really go out of range. Without the check that there are some, the test
    // would also pass with an input that never reaches the limit.
    if (sum >> 12 > 32767 || sum >> 12 < -32768) ++clipped;
  }
  EXPECT_GT(clipped, 0);
  // Synthesis of a full-scale low band with a full-scale high band.
  std::vector<int16_t> a(32, 0), b(32, 0), band_low(320), band_high(320);
  // The high band changes sign twice as often as the low one and starts with the opposite sign, so
  // the two add up in different ways over the frame.
  for (int n = 0; n < 320; ++n) {
    band_low[n] = (n / 20) % 2 ? -32768 : 32767;
    band_high[n] = (n / 10) % 2 ? 32767 : -32768;
  }
  adf_synthesise(&synthesis, band_high.data(), band_low.data(), output.data(), 320, work.data(),
                 2048);
  a.insert(a.end(), band_low.begin(), band_low.end());
  b.insert(b.end(), band_high.begin(), band_high.end());
  clipped = 0;
  // Each step i gives two outputs: the even taps make sample 2i - 2 from a[i - 1] onward, the odd
  // ones sample 2i - 1 from one position later. With 32 zeros in front, the first band sample,
  // a[32], is first reached at i = 17, so the synthesis runs 16 band samples late.
  for (int i = 1; i <= 320; ++i) {
    int64_t even = 0, odd = 0;
    for (int k = 0; k < 16; ++k) {
      even += int64_t{t.synthesis_low[2 * k]} * a[i - 1 + k] +
              int64_t{t.synthesis_high[2 * k]} * b[i - 1 + k];
      odd += int64_t{t.synthesis_low[2 * k + 1]} * a[i + k] +
             int64_t{t.synthesis_high[2 * k + 1]} * b[i + k];
    }
    EXPECT_EQ(output[2 * i - 2], clamp16(even >> 12)) << i;
    EXPECT_EQ(output[2 * i - 1], clamp16(odd >> 12)) << i;
    if (even >> 12 > 32767 || even >> 12 < -32768) ++clipped;
  }
  EXPECT_GT(clipped, 0);
}

TEST(AdfFiltersDeathTest, WorkAreasOneByteShortStop) {
  adf_state state;
  adf_state_init(&state);
  std::vector<int16_t> input(640), a(640), b(640);
  std::vector<uint8_t> work(4096);
  // The work vector really has 4096 bytes; only the size passed in is too small, by one byte. The
  // check therefore has to stop on the announced size, and its message names the needed size
  // before the given one.
  EXPECT_MEDIA_FATAL(adf_analyse(&state, input.data(), a.data(), b.data(), 640, work.data(), 1471),
                     "Insufficient temp memory in adf_analyse 1472 1471");
  EXPECT_MEDIA_FATAL(
      adf_synthesise(&state, a.data(), b.data(), input.data(), 320, work.data(), 1535),
      "Not enough memory in adf_synthesise 1536 1535");
}

TEST(G7221DecoderDeathTest, WordCountThatDoesNotMatchTheRateStops) {
  g7221_decoder_state state;
  g7221_decoder_init(&state, 24000, false, false);
  std::vector<int16_t> words(40), out(320);
  // A frame at 24000 bit/s has 30 words, and 40 are passed. The output buffer has the right size,
  // so the word count is the only reason to stop.
  EXPECT_MEDIA_FATAL(g7221_decode_frame(&state, words.data(), 40, out.data()),
                     "g722.1 decoder error, wrong number of encoded words passed in!");
}

}  // namespace
