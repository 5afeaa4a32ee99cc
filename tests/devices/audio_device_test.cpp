#include "devices/audio_device.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "devices/audio_device_lists.h"
#include "devices/audio_headless.h"
#include "devices/sound_layer.h"
#include "devices/camera_capture.h"
#include "devices/voice_capture.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/alsa_home.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/oracle_tool.h"

namespace {

using AudioDevices = AstreamStepped;

using Block = std::vector<uint8_t>;

// Fetches the block that the latest sound_service call left. Fetching does not advance the source,
// so tests alternate one service with one fetch.
Block capture_block() {
  Block block(audio_block_bytes);
  audio_capture_block_get(block.data());
  return block;
}

// Returns void because ASSERT_NE needs that. A failed open leaves only this helper: the test is
// marked failed, but its next statement still runs.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// --- Device lists ---

TEST_F(AudioDevices, the_combined_list_holds_capture_devices_first) {
  audio_headless_set_devices({"Mic A", "Mic B"}, {"Speaker A"});
  struct Case {
    int32_t index;
    bool found;
    const char* name;
    int32_t capture;
    uint8_t default_capture;
    uint8_t default_playback;
  };
  // One index runs over both lists. With two capture devices, 0 and 1 are the microphones and 2 is
  // playback device 0, so 3 is already past the end, and -1 is refused as well.
  const Case cases[] = {
      {0, true, "Mic A", 1, 1, 0},  {1, true, "Mic B", 1, 0, 0},   {2, true, "Speaker A", 0, 0, 1},
      {3, false, nullptr, 0, 0, 0}, {-1, false, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    audio_device_info info{};
    ASSERT_EQ(audio_device_get_info(c.index, &info), c.found) << c.index;
    if (!c.found) continue;
    EXPECT_EQ(info.index, c.index);
    EXPECT_STREQ(info.name, c.name);
    // Compares pointers, not text: the name must point into the caller's own struct, so that it
    // does not depend on the list it was copied from.
    EXPECT_EQ(info.name, info.name_text);  // the copy's own name
    EXPECT_EQ(info.is_capture, c.capture);
    EXPECT_EQ(info.is_playback, 1 - c.capture);
    EXPECT_EQ(info.is_default_capture, c.default_capture);
    EXPECT_EQ(info.is_default_playback, c.default_playback);
  }
}

TEST_F(AudioDevices, names_are_cut_to_127_characters_and_never_read_as_formats) {
  std::string long_name(300, 'x');
  // The name is 7 + 300 = 307 characters long. The copy keeps the first 127, and the conversion
  // marks at its front must come through as plain text.
  audio_headless_set_devices({"%s%n%d " + long_name}, {});
  audio_device_info info{};
  ASSERT_TRUE(audio_device_get_info(0, &info));
  EXPECT_EQ(std::strlen(info.name), 127u);
  EXPECT_EQ(std::string(info.name).substr(0, 7), "%s%n%d ");
}

TEST_F(AudioDevices, a_negative_or_out_of_range_index_leaves_its_side_unchanged) {
  audio_headless_set_devices({"Mic A", "Mic B"}, {"Speaker A", "Speaker B"});
  // Index 3 minus the two capture devices is playback device 1, yet the chosen value is kept as
  // the combined index, 3.
  audio_choose_devices(1, 3);
  EXPECT_EQ(audio_headless_chosen_capture(), 1);
  EXPECT_EQ(audio_headless_chosen_playback(), 3);
  lines.clear();
  audio_choose_devices(-1, 2);
  EXPECT_EQ(audio_headless_chosen_capture(), 1);
  EXPECT_EQ(audio_headless_chosen_playback(), 2);
  // Only the output line appears: the side given -1 neither changes nor logs, while the other side
  // of the same call still takes effect.
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 1, "Chosen output device: 2 Speaker A (default)"}}));
  // A playback index inside the capture range, and indexes past the lists: nothing.
  lines.clear();
  // With two devices on each side, 4 is past both lists and 1 is a capture index given for
  // playback. In the next call, 2 is a playback index given for capture.
  audio_choose_devices(4, 1);
  audio_choose_devices(2, 4);
  EXPECT_EQ(audio_headless_chosen_capture(), 1);
  EXPECT_EQ(audio_headless_chosen_playback(), 2);
  EXPECT_TRUE(lines.empty());
  // The two sides are judged separately again: the capture index is accepted and logged although
  // the playback index is negative.
  audio_choose_devices(0, -5);
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 1, "Chosen input device: 0 Mic A (default)"}}));
}

// --- Paths and blocks ---

TEST_F(AudioDevices, paths_open_at_the_start_for_sides_that_have_devices) {
  EXPECT_FALSE(audio_capture_available());
  EXPECT_FALSE(audio_playback_available());
  audio_headless_set_devices({}, {"Speaker"});
  sound_layer_init_once();
  sound_layer_init_once();  // later calls do nothing
  EXPECT_FALSE(audio_capture_available());
  EXPECT_TRUE(audio_playback_available());
  // A device list set after the start opens the missing side at once, without a further start
  // call.
  audio_headless_set_devices({"Mic"}, {"Speaker"});
  EXPECT_TRUE(audio_capture_available());
}

TEST_F(AudioDevices, a_480_sample_raw_file_gives_three_exact_blocks_then_silence) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string path = scratch.path() + "/capture.raw";
  // 960 bytes are 480 samples of two bytes, which is three blocks of 320 bytes with nothing left
  // over.
  std::vector<uint8_t> bytes(960);
  // The byte pattern repeats after 256 bytes, which does not divide the 320-byte block. The blocks
  // therefore start with different bytes (11, 75 and 139), and a repeated or swapped block would
  // fail the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  write_file(path, bytes);
  ASSERT_TRUE(audio_headless_capture_file(path.c_str()));
  sound_layer_init_once();
  EXPECT_EQ(capture_block(), Block(audio_block_bytes, 0));  // nothing captured yet
  for (size_t block = 0; block < 3; ++block) {
    sound_service();
    EXPECT_EQ(capture_block(), Block(bytes.begin() + static_cast<ptrdiff_t>(block * 320),
                                     bytes.begin() + static_cast<ptrdiff_t>(block * 320 + 320)))
        << block;
  }
  // The fourth service finds the file used up and must replace the last block with silence, not
  // leave it standing.
  sound_service();
  EXPECT_EQ(capture_block(), Block(audio_block_bytes, 0));
}

// A WAV file written by python's own wave module, the oracle for the header walk.
TEST_F(AudioDevices, a_wav_file_from_another_writer_gives_its_samples) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string path = scratch.path() + "/capture.wav";
  std::string script =
      "import wave, struct, sys\n"
      "w = wave.open(sys.argv[1], 'wb')\n"
      "w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)\n"
      "w.writeframes(b''.join(struct.pack('<h', (i * 101) % 30000 - 15000) for i in range(200)))\n"
      "w.close()\n";
  ASSERT_EQ(oracle_tool_run({"python3", "-c", script, path}, nullptr), 0);
  ASSERT_TRUE(audio_headless_capture_file(path.c_str()));
  sound_layer_init_once();
  std::vector<int16_t> samples;
  // 200 samples fill one block and 40 samples of the second, so the remaining 120 samples of that
  // block must be zero.
  for (int block = 0; block < 2; ++block) {
    sound_service();
    Block bytes = capture_block();
    // Joins two bytes into a sample, low byte first. The shift works on an int, and the cast back
    // to 16 bits restores the sign of negative samples.
    for (size_t i = 0; i < 160; ++i)
      samples.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  // For i below 200 the product stays under 30000, so the remainder never wraps and the values
  // climb from -15000 to 5099 in steps of 101.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(samples[i], (i * 101) % 30000 - 15000) << i;
  for (int i = 200; i < 320; ++i) EXPECT_EQ(samples[i], 0) << i;  // the last block padded
}

// Head bytes for a WAV file: RIFF, then chunks as given.
std::vector<uint8_t> wav(const std::vector<std::vector<uint8_t>>& chunks) {
  // The RIFF size field stays 0 in these files. The accepted cases below thus also show that the
  // parser does not rely on it.
  std::vector<uint8_t> bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& chunk : chunks) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return bytes;
}
// The size is written as given, low byte first, and is not checked against the body, so a case can
// claim more bytes than it supplies. No pad byte is added either: a caller with an odd size puts
// it in the body.
std::vector<uint8_t> chunk(const char* id, uint32_t size, std::vector<uint8_t> body) {
  std::vector<uint8_t> bytes(id, id + 4);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}
// Builds the 16-byte plain format body. Only the low byte of channels, block align and bits is
// stored, so those values must stay below 256. For 1 channel, 16000 Hz and 16 bits, the block
// align is 2 and the byte rate 32000.
std::vector<uint8_t> fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> body(16, 0);
  body[0] = static_cast<uint8_t>(tag);
  body[1] = static_cast<uint8_t>(tag >> 8);
  body[2] = static_cast<uint8_t>(channels);
  const uint32_t align = channels * bits / 8u;
  for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<uint8_t>(rate >> (8 * i));
  for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>((rate * align) >> (8 * i));
  body[12] = static_cast<uint8_t>(align);
  body[14] = static_cast<uint8_t>(bits);
  return chunk("fmt ", 16, body);
}
// WAVE_FORMAT_EXTENSIBLE: the plain head, then the extension with `sub_tag` as sub-format.
std::vector<uint8_t> fmt_extensible(uint16_t sub_tag) {
  // The tag 0xFFFE says that the real format is in the sub-format field, so the parser has to look
  // further than the first two bytes.
  std::vector<uint8_t> head = fmt(0xFFFE, 1, 16000, 16);
  // Drops the 8 bytes of chunk id and size to get the bare body. With the 24 extension bytes it
  // becomes the 40 bytes announced below; the 22 at the start of the extension counts what follows
  // its own two bytes.
  std::vector<uint8_t> body(head.begin() + 8, head.end());
  const std::vector<uint8_t> extension = {
      22,   0, 16, 0,    4, 0,    0,    0,   static_cast<uint8_t>(sub_tag), 0, 0, 0, 0, 0, 0x10, 0,
      0x80, 0, 0,  0xAA, 0, 0x38, 0x9B, 0x71};
  body.insert(body.end(), extension.begin(), extension.end());
  return chunk("fmt ", 40, body);
}

TEST_F(AudioDevices, wav_files_of_other_formats_or_broken_chunks_are_refused) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // null: accepted with the samples 1 and 2
  };
  const std::vector<uint8_t> four{1, 0, 2, 0};
  const std::vector<uint8_t> good_fmt = fmt(1, 1, 16000, 16);
  std::vector<uint8_t> wrong_align = good_fmt;
  // Skips the 8-byte chunk header and 12 body bytes to reach the block align, which should be 2
  // for mono 16-bit. The other fields stay right, so this lie alone must cause the refusal.
  wrong_align[8 + 12] = 4;
  // Only the data chunk may claim more than the file holds; a LIST or format chunk that does so is
  // refused. A chunk of odd size is followed by one pad byte that its size does not count, and 5
  // data bytes give two samples, with the fifth byte left out.
  const Case cases[] = {
      {"good", wav({good_fmt, chunk("data", 4, four)}), nullptr},
      {"data claims more than the file: taken to its end",
       wav({good_fmt, chunk("data", 0xFFFFFFFFu, four)}), nullptr},
      {"odd chunk padded", wav({chunk("LIST", 1, {7, 0}), good_fmt, chunk("data", 4, four)}),
       nullptr},
      {"a half sample at the end is left out", wav({good_fmt, chunk("data", 5, {1, 0, 2, 0, 9})}),
       nullptr},
      {"extensible PCM", wav({fmt_extensible(1), chunk("data", 4, four)}), nullptr},
      {"extensible float", wav({fmt_extensible(3), chunk("data", 4, four)}),
       "not 16 kHz mono 16-bit PCM"},
      {"stereo", wav({fmt(1, 2, 16000, 16), chunk("data", 4, four)}), "not 16 kHz mono 16-bit PCM"},
      {"8 kHz", wav({fmt(1, 1, 8000, 16), chunk("data", 4, four)}), "not 16 kHz mono 16-bit PCM"},
      {"8 bits", wav({fmt(1, 1, 16000, 8), chunk("data", 4, four)}), "not 16 kHz mono 16-bit PCM"},
      {"block align lies", wav({wrong_align, chunk("data", 4, four)}),
       "not 16 kHz mono 16-bit PCM"},
      {"not PCM", wav({fmt(3, 1, 16000, 16), chunk("data", 4, four)}),
       "not 16 kHz mono 16-bit PCM"},
      {"data before fmt", wav({chunk("data", 4, four), good_fmt}), "data before the format chunk"},
      {"no data", wav({good_fmt}), "no data chunk"},
      {"empty data", wav({good_fmt, chunk("data", 0, {})}), "no samples"},
      {"short fmt", wav({chunk("fmt ", 8, std::vector<uint8_t>(8, 0))}), "format chunk cut short"},
      {"fmt claims more than the file", wav({chunk("fmt ", 40, std::vector<uint8_t>(16, 0))}),
       "format chunk cut short"},
      {"chunk past the end", wav({chunk("LIST", 0x7FFFFFFF, {1, 2, 3})}),
       "chunk runs past the end of the file"},
      {"head only", wav({}), "no format chunk"},
      {"cut inside the head", {'R', 'I', 'F', 'F', 0, 0}, "not a WAV file (no RIFF/WAVE head)"},
      {"not RIFF",
       {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "not a WAV file (no RIFF/WAVE head)"},
  };
  // The error text doubles as the switch: null means the parse must succeed with the samples 1 and
  // 2, and any other value must match the parser's message exactly.
  for (const Case& c : cases) {
    std::vector<int16_t> samples;
    std::string error;
    const bool parsed = platform_audio_wav_parse(c.bytes.data(), c.bytes.size(), &samples, &error);
    EXPECT_EQ(parsed, c.error == nullptr) << c.name;
    if (c.error)
      EXPECT_EQ(error, c.error) << c.name;
    else
      EXPECT_EQ(samples, (std::vector<int16_t>{1, 2})) << c.name;
    // The headless body's file source takes the same decision.
    std::string path = scratch.path() + "/case.wav";
    write_file(path, c.bytes);
    // Goes back to silence between cases, so that the file of the case before is not still the
    // source when this one is tried.
    audio_headless_capture_silence();
    // Leaves out the two cases without a RIFF head. The file source accepts headless files as raw
    // samples, as the 480-sample test shows, so its answer need not match that of the WAV parser
    // there.
    if (c.bytes.size() >= 12 && c.bytes[3] == 'F')
      EXPECT_EQ(audio_headless_capture_file(path.c_str()), c.error == nullptr) << c.name;
  }
  std::vector<int16_t> samples;
  std::string error;
  // A file that cannot be opened is reported in the same way as a malformed one: false and a text,
  // with no crash and no samples needed.
  EXPECT_FALSE(platform_audio_wav_read(scratch.path() + "/missing.wav", &samples, &error));
  EXPECT_EQ(error, "cannot be opened");
  EXPECT_FALSE(audio_headless_capture_file((scratch.path() + "/missing.wav").c_str()));
}

// The samples 0..n-1 of a pattern every writer below is given, as little-endian bytes.
int16_t pattern_sample(size_t i) {
  // Values lie between -30000 and 30000, so the cast loses nothing. Since 7919 and 60001 share no
  // factor, the first 60001 values all differ, and a shifted or missing sample is noticed. For
  // example, i = 0 gives -30000, i = 1 gives -22081 and i = 8 wraps to -26649.
  return static_cast<int16_t>((i * 7919) % 60001 - 30000);
}

// WAV files that other programs wrote, whole, truncated and with the sizes a writer to a pipe
// leaves: ffmpeg and sox (to a file and to a pipe) and python3's wave module.
TEST_F(AudioDevices, wav_files_of_other_writers_parse_to_their_samples) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  constexpr size_t kSamples = 1000;
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < kSamples; ++i) {
    // The low byte goes first, as the writers are told to expect. Sample 0 is -30000, or 0x8AD0 in
    // 16 bits, and becomes the bytes D0 8A.
    raw.push_back(static_cast<uint8_t>(pattern_sample(i) & 0xFF));
    raw.push_back(static_cast<uint8_t>((pattern_sample(i) >> 8) & 0xFF));
  }
  write_file(dir + "/in.raw", raw);
  const std::string in = dir + "/in.raw";
  // In each command the output path must stay the last argument, because the loop below finds the
  // file to read through writer.back(). In the sh entry the two paths arrive as $0 and $1, so they
  // need no quoting inside the script text.
  const std::vector<std::vector<std::string>> writers = {
      {"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", in,
       dir + "/ffmpeg.wav"},
      {"sh", "-c", "ffmpeg -v error -f s16le -ar 16000 -ac 1 -i \"$0\" -f wav - | cat > \"$1\"", in,
       dir + "/ffmpeg_pipe.wav"},
      {"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", in,
       dir + "/sox.wav"},
      {"python3", "-c",
       "import wave, sys\n"
       "w = wave.open(sys.argv[2], 'wb')\n"
       "w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)\n"
       "w.writeframes(open(sys.argv[1], 'rb').read()); w.close()\n",
       in, dir + "/python.wav"},
  };
  for (const std::vector<std::string>& writer : writers) {
    ASSERT_EQ(oracle_tool_run(writer, nullptr), 0) << writer[0];
    const std::string path = writer.back();
    std::vector<int16_t> samples;
    std::string error;
    ASSERT_TRUE(platform_audio_wav_read(path, &samples, &error)) << path << ": " << error;
    ASSERT_EQ(samples.size(), kSamples) << path;
    for (size_t i = 0; i < kSamples; ++i) ASSERT_EQ(samples[i], pattern_sample(i)) << path << i;
    // Cut short: inside the head it is refused, inside the samples the whole ones are kept.
    const std::vector<uint8_t> bytes = oracle_read_file(path);
    // Counts back from the end of the file instead of assuming a 44-byte head, since writers may
    // put extra chunks in front. This relies on the samples being the last thing in the file.
    const size_t data_start = bytes.size() - 2 * kSamples;
    // The first two cuts fall in the head: at 20 bytes, and inside the data chunk's own 8-byte
    // header. The third leaves 301 data bytes, which is 150 samples and a half. The last removes
    // exactly one sample and leaves 999.
    for (size_t cut : {size_t{20}, data_start - 4, data_start + 301, bytes.size() - 2}) {
      samples.clear();
      const bool parsed = platform_audio_wav_parse(bytes.data(), cut, &samples, &error);
      if (cut <= data_start) {
        EXPECT_FALSE(parsed) << path << " cut at " << cut;
        continue;
      }
      ASSERT_TRUE(parsed) << path << " cut at " << cut << ": " << error;
      // Integer division drops the half sample: 301 / 2 is 150. The data chunk still claims its
      // full size here, so the parser must go by the bytes that are present.
      ASSERT_EQ(samples.size(), (cut - data_start) / 2) << path;
      for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], pattern_sample(i));
    }
  }
  // The writer to a pipe could not go back: its sizes say 0xFFFFFFFF.
  const std::vector<uint8_t> piped = oracle_read_file(dir + "/ffmpeg_pipe.wav");
  ASSERT_GE(piped.size(), 8u);
  // The AND of the four size bytes is 0xFF only if each of them is 0xFF. This confirms that the
  // pipe case above really tested unfinished sizes and not a head that was filled in later.
  EXPECT_EQ(piped[4] & piped[5] & piped[6] & piped[7], 0xFF);
}

TEST_F(AudioDevices, a_tone_keeps_its_phase_across_blocks) {
  audio_headless_capture_tone(1000, 10000);
  sound_layer_init_once();
  std::vector<int16_t> samples;
  for (int block = 0; block < 3; ++block) {
    sound_service();
    Block bytes = capture_block();
    for (size_t i = 0; i < 160; ++i)
      samples.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  // 1000 Hz at 16000 samples a second is 16 samples a period, so sample 4 is the peak, 10000. One
  // running index covers the three blocks, and the tolerance of 0.5 leaves room for rounding to
  // the nearest integer only.
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_NEAR(samples[i], 10000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000), 0.5)
        << i;
}

TEST_F(AudioDevices, played_blocks_are_recorded_in_order) {
  Block first(audio_block_bytes, 0x11);
  audio_playback_block_put(first.data());  // not started: no path, nothing played
  EXPECT_EQ(audio_headless_played_count(), 0u);
  sound_layer_init_once();
  Block second(audio_block_bytes);
  // The bytes count upwards and wrap after 255, so this block differs from the constant first one,
  // and a swap of the two would show.
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i);
  audio_playback_block_put(first.data());
  audio_playback_block_put(second.data());
  ASSERT_EQ(audio_headless_played_count(), 2u);
  Block out(audio_block_bytes);
  ASSERT_TRUE(audio_headless_played_block(0, out.data()));
  EXPECT_EQ(out, first);
  ASSERT_TRUE(audio_headless_played_block(1, out.data()));
  EXPECT_EQ(out, second);
  // Two blocks were played, so index 2 is refused. The block put before the start does not count
  // and did not move the numbering.
  EXPECT_FALSE(audio_headless_played_block(2, out.data()));
  std::vector<int16_t> samples = audio_headless_played_samples();
  ASSERT_EQ(samples.size(), 320u);
  // Sample 160 is the first of the second block. Its bytes are 0 and 1, which read low byte first
  // give 0x0100.
  EXPECT_EQ(samples[160], 0x0100);
}

// --- The table ---

int replaced_services = 0;
TEST_F(AudioDevices, a_replaced_table_receives_every_call) {
  // A static copy of the headless table: the layer keeps the pointer it is given, and the copy
  // must outlive this call. Entries that are not replaced keep their headless behaviour.
  static AudioDevice device = *audio_headless_table();
  // The lambda captures nothing, so it can stand as a plain function pointer. That is why the
  // counter lives outside the test.
  device.service = [] { ++replaced_services; };
  device.capture_available = [] { return true; };
  audio_device_set_table_for_tests(&device);
  EXPECT_EQ(audio_device_table(), &device);
  sound_service();
  EXPECT_EQ(replaced_services, 1);
  EXPECT_TRUE(audio_capture_available());
  // The headless body must not have seen the service call: a count here would mean the call went
  // round the replaced table.
  EXPECT_EQ(audio_headless_service_count(), 0u);
  // Null puts the layer's own table back. Without this, later tests in the same process would
  // still call the replaced entries.
  audio_device_set_table_for_tests(nullptr);
  EXPECT_EQ(audio_device_table(), sound_layer_table());
}

}  // namespace

// ============================== Device lists, matching, voice capture
// ==============================

// The virtual card with two capture and two playback devices, every log level collected.
class SoundDevices : public AstreamStepped {
 protected:
  // The base fixture is set up first, since the trace level and the card's devices are laid over
  // what it prepares. Level 0 lets the lowest lines through, which many tests below count.
  void SetUp() override {
    AstreamStepped::SetUp();
    as_set_trace_level(0);
    platform_audio_virtual_set_devices(platform_audio_virtual_default_devices(2));
  }
  // Clears the forced failure step and the generation setting before the base fixture goes down.
  // Both are process-wide, so a leftover would make creation fail, or change how devices are
  // listed, in a later test.
  void TearDown() override {
    voice_fail_step_for_tests(voice_step::none);
    platform_settings_set(platform_setting::os_generation, nullptr);
    AstreamStepped::TearDown();
  }
  // Matches whole lines, not parts, so trailing spaces, tabs and line breaks in the expected text
  // count. The default level of -1 accepts a line of any level.
  static int count(const std::string& text, int32_t level = -1) {
    int found = 0;
    for (const AsLine& line : lines)
      if (line.text == text && (level < 0 || line.level == level)) ++found;
    return found;
  }
  // Asks for index 0, 1, 2 and so on until one is refused. The queries also refill stale lists, so
  // tests call this to trigger an enumeration as well as to read names.
  static std::vector<std::string> names() {
    std::vector<std::string> listed;
    audio_device_info info{};
    for (int32_t index = 0; audio_device_get_info(index, &info); ++index)
      listed.push_back(info.name);
    return listed;
  }
  // The card's own order alternates: 0 microphone, 1 speaker, 2 second microphone, 3 second
  // speaker. The combined list puts captures first, so combined index 1 is device 2 here, and
  // combined index 2 is device 1.
  static platform_guid virtual_guid(size_t device) {
    return platform_audio_virtual_devices()[device].guid;
  }
};

TEST_F(SoundDevices, two_pairs_are_numbered_capture_first_and_copies_own_their_names) {
  struct Case {
    int32_t index;
    const char* name;
    int32_t capture;
    uint8_t default_capture;
    uint8_t default_playback;
  };
  const Case cases[] = {{0, "Virtual Microphone", 1, 1, 0},
                        {1, "Virtual Microphone 2", 1, 0, 0},
                        {2, "Virtual Speaker", 0, 0, 1},
                        {3, "Virtual Speaker 2", 0, 0, 0}};
  // Pins the size of the struct, so that a changed field or alignment stops the build instead of
  // silently altering the layout.
  static_assert(sizeof(audio_device_info) == 160);
  for (const Case& c : cases) {
    audio_device_info info;
    // Fills the struct with a non-zero pattern first, so a field that the call fails to write
    // would show as 0xA5 bytes and not pass as a zero.
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_TRUE(audio_device_get_info(c.index, &info)) << c.index;
    EXPECT_EQ(info.index, c.index);
    EXPECT_EQ(info.name, info.name_text);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.is_capture, c.capture);
    EXPECT_EQ(info.is_playback, 1 - c.capture);
    EXPECT_EQ(info.is_default_capture, c.default_capture);
    EXPECT_EQ(info.is_default_playback, c.default_playback);
  }
  audio_device_info info{};
  EXPECT_FALSE(audio_device_get_info(4, &info));
  EXPECT_FALSE(audio_device_get_info(-1, &info));
  EXPECT_EQ(count("Audio input device: Virtual Microphone (default)", 1), 1);
  // The trailing space belongs to the line: the default mark follows it for a default device, and
  // nothing follows it for the others. The comparison is exact, so the space must stay.
  EXPECT_EQ(count("Audio input device: Virtual Microphone 2 ", 1), 1);
  EXPECT_EQ(count("Audio output device: Virtual Speaker (default)", 1), 1);
}

TEST_F(SoundDevices, a_200_character_description_arrives_as_its_first_127) {
  // 4 characters and 196 more make 200, of which the first 127 must arrive unchanged, conversion
  // marks included.
  std::string name = "%s%n" + std::string(196, 'd');
  platform_audio_virtual_set_devices(
      {{name, platform_audio_direction::capture,
        platform_audio_guid_of_name(platform_audio_direction::capture, "x"), false, ""}});
  audio_device_info info{};
  ASSERT_TRUE(audio_device_get_info(0, &info));
  EXPECT_EQ(std::string(info.name), name.substr(0, 127));
}

TEST_F(SoundDevices, choosing_sets_the_guids_of_each_side_and_out_of_range_indexes_change_nothing) {
  const platform_guid second_mic = virtual_guid(2), first_speaker = virtual_guid(1),
                      second_speaker = virtual_guid(3);
  // Until something is chosen, each side holds the alias for the default voice device, not the
  // GUID of a particular device.
  EXPECT_EQ(audio_chosen_capture_guid(), platform_audio_default_voice_capture);
  EXPECT_EQ(audio_chosen_playback_guid(), platform_audio_default_voice_playback);
  audio_choose_devices(1, 3);
  EXPECT_EQ(audio_chosen_capture_guid(), second_mic);
  EXPECT_EQ(audio_chosen_playback_guid(), second_speaker);
  audio_choose_devices(0, 2);  // capture device 0 and playback device 0
  // Choosing the default device by its index stores that device's own GUID. The alias from the
  // start does not come back.
  EXPECT_EQ(audio_chosen_capture_guid(), virtual_guid(0));
  EXPECT_EQ(audio_chosen_playback_guid(), first_speaker);
  EXPECT_EQ(count("Chosen input device: 0 Virtual Microphone (default)", 1), 1);
  EXPECT_EQ(count("Chosen output device: 2 Virtual Speaker (default)", 1), 1);
  lines.clear();
  audio_choose_devices(-1, 1);  // a playback index inside the capture range
  audio_choose_devices(4, 4);
  EXPECT_EQ(audio_chosen_capture_guid(), virtual_guid(0));
  EXPECT_EQ(audio_chosen_playback_guid(), first_speaker);
  // Searches inside each line instead of counting exact texts, so no wording of a choice line can
  // slip through for these refused indexes.
  for (const AsLine& line : lines)
    EXPECT_EQ(line.text.find("Chosen"), std::string::npos) << line.text;
}

TEST_F(SoundDevices, a_hotplug_event_refills_both_lists_and_older_copies_stay_readable) {
  ASSERT_EQ(names().size(), 4u);
  // The copy has an allocation of its own, apart from the lists, so its name can be read again
  // after the lists have been refilled.
  auto copy = std::make_unique<audio_device_info>();
  ASSERT_TRUE(audio_device_get_info(3, copy.get()));
  lines.clear();
  EXPECT_EQ(names().size(), 4u);  // no event: nothing enumerated
  EXPECT_EQ(count("Enumerating microphone devices"), 0);
  platform_audio_virtual_set_devices(platform_audio_virtual_default_devices(1));
  EXPECT_EQ(names().size(), 4u);  // removed, but no event yet
  // Sends the event directly on this thread, so the lists are already stale when the next query
  // comes, and no waiting is needed.
  hotplug_dispatch(hotplug_category_audio);
  EXPECT_EQ(names(), (std::vector<std::string>{"Virtual Microphone", "Virtual Speaker"}));
  EXPECT_EQ(count("Enumerating microphone devices", 0), 1);
  EXPECT_EQ(count("Enumerating speaker devices", 0), 1);
  // The device has gone from the card and from the list by now. The name is still readable because
  // it points into the copy's own buffer.
  EXPECT_STREQ(copy->name, "Virtual Speaker 2");
  // Plugged back with the card's own event, through the notifier's thread: the lists refill
  // once it has cleared their flags (bounded, for a loaded machine).
  platform_audio_virtual_set_devices(platform_audio_virtual_default_devices(2),
                                     platform_audio_event::send);
  // Uses the real steady clock, not the stepped one, because the notifier's thread runs in real
  // time and advancing the test clock would not move it on.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (names().size() != 4 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(names().size(), 4u);
  // The video class leaves the lists alone.
  lines.clear();
  // The lists are kept unless their own event marks them, so the query after a video event must
  // log no new enumeration.
  hotplug_dispatch(hotplug_category_video);
  static_cast<void>(names());
  EXPECT_EQ(count("Enumerating speaker devices"), 0);
}

TEST_F(SoundDevices, generation_5_probes_every_device_and_leaves_out_those_that_do_not_open) {
  std::vector<platform_audio_virtual_device> devices = platform_audio_virtual_default_devices(2);
  devices[2].probe_fails = true;  // "Virtual Microphone 2"
  platform_audio_virtual_set_devices(devices);
  // The setting has to be in place before the first query, because the lists are filled then and
  // kept. The failing device is dropped from the list and leaves one hr line.
  platform_settings_set(platform_setting::os_generation, "5");
  EXPECT_EQ(names(), (std::vector<std::string>{"Virtual Microphone", "Virtual Speaker",
                                               "Virtual Speaker 2"}));
  EXPECT_EQ(count("hr=88780078", 0), 1);
  char guid[40];
  voice_guid_format(devices[0].guid, guid);
  // The expected line holds the name twice, the GUID, and the marks of the primary device after a
  // line break. The playback line checked next ends at its last tab, without a GUID.
  EXPECT_EQ(
      count(std::string("audio capture device\t\"Virtual Microphone\"\t\"Virtual Microphone\"\t") +
                guid + "\n (primary) (primary voice)",
            0),
      1);
  EXPECT_EQ(count("audio playback device\t\"Virtual Speaker 2\"\t\"Virtual Speaker 2\"\t", 0), 1);
  // Generation 6 does not probe the listed devices one by one: the endpoints are the active ones.
  platform_settings_set(platform_setting::os_generation, "6");
  lines.clear();
  // Changing the generation does not refill the lists by itself. Without this mark the next query
  // would return the old ones and prove nothing about generation 6.
  audio_device_lists_mark_stale();
  // There are still three names: the device that does not open is not among the active endpoints
  // either, so it is left out here without a probe and without an hr line.
  EXPECT_EQ(names().size(), 3u);
  EXPECT_EQ(count("hr=88780078"), 0);
}

TEST_F(SoundDevices, device_selection_matches_aliases_and_chosen_devices_to_endpoint_indexes) {
  struct Case {
    platform_guid capture, render;
    const char* indices_line;
    const char* word_line;
  };
  // Indexes count within one direction, so the second speaker, device 3 of the card, is render 1.
  // The word holds render in its upper 16 bits and capture in its lower: capture 0 with render 1
  // gives 00010000, and 1 with 1 gives 00010001.
  const Case cases[] = {
      {platform_audio_default_voice_capture, platform_audio_default_voice_playback,
       "Device indices: capture=0 render=0", "Device indices are 00000000"},
      {virtual_guid(2), virtual_guid(3), "Device indices: capture=1 render=1",
       "Device indices are 00010001"},
      {platform_audio_default_voice_capture, virtual_guid(3), "Device indices: capture=0 render=1",
       "Device indices are 00010000"},
  };
  for (const Case& c : cases) {
    lines.clear();
    VoiceCapture* capture = voice_capture_create(c.capture, c.render);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(count(c.indices_line, 0), 1) << c.indices_line;
    EXPECT_EQ(count(c.word_line, 0), 1) << c.word_line;
    EXPECT_EQ(count("Finished initialisation", 1), 1);
    voice_capture_release(capture);
  }
}

TEST_F(SoundDevices, two_endpoints_with_one_guid_fail_the_match_and_creation_goes_on) {
  std::vector<platform_audio_virtual_device> devices = platform_audio_virtual_default_devices(2);
  // Gives both microphones one GUID, so the capture side can no longer be matched to a single
  // endpoint, while the render side still can.
  devices[2].guid = devices[0].guid;
  platform_audio_virtual_set_devices(devices);
  VoiceCapture* capture = voice_capture_create(platform_audio_default_voice_capture,
                                                          platform_audio_default_voice_playback);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(count("GUID matches", 0), 3);  // two capture endpoints and the render one
  // The failed match is logged at level 3 but does not end the creation, which still returned a
  // usable object above.
  EXPECT_EQ(count("Failed to get device indices", 3), 1);
  voice_capture_release(capture);
}

TEST_F(SoundDevices, an_endpoint_guid_text_that_does_not_convert_is_in_neither_list) {
  std::vector<platform_audio_virtual_device> devices = platform_audio_virtual_default_devices(2);
  devices[3].guid_text = "{bogus}";  // "Virtual Speaker 2"
  platform_audio_virtual_set_devices(devices);
  EXPECT_EQ(names(), (std::vector<std::string>{"Virtual Microphone", "Virtual Microphone 2",
                                               "Virtual Speaker"}));
  EXPECT_EQ(count("CLSIDFromString failed 800401f3", 3), 1);
  lines.clear();
  int32_t index = -1;
  // Device 1 is the first speaker, hence index 0 among the render endpoints. The broken endpoint
  // comes after it, yet its error is logged again: the search goes on after a match, which is also
  // how a duplicate GUID gets noticed.
  EXPECT_TRUE(voice_find_endpoint_index(devices[1].guid, &index, voice_data_flow::eRender));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(count("CLSIDFromString failed 800401f3", 3), 1);
  EXPECT_EQ(count("GUID matches"), 1);
}

TEST_F(SoundDevices, each_failing_creation_step_logs_its_line_and_gives_null) {
  struct Case {
    voice_step step;
    const char* line;
  };
  const Case cases[] = {
      {voice_step::record, "Failed to create VistaAudioCapture object"},
      {voice_step::area, "Failed to allocate output buffer"},
      {voice_step::stand_in, "CoCreateInstance CWMAudioAEC failed 8007000e"},
      {voice_step::output_type, "Set output type failed 80070057"},
      {voice_step::streaming_resources, "Allocate streaming resources failed 88780078"},
      {voice_step::sample_buffer, "Failed to create IMediaBuffer"},
  };
  for (const Case& c : cases) {
    lines.clear();
    // Arms one step per case, and setting the next step replaces it. The fixture's teardown puts
    // it back to none.
    voice_fail_step_for_tests(c.step);
    EXPECT_EQ(voice_capture_create(platform_audio_default_voice_capture,
                                         platform_audio_default_voice_playback),
              nullptr)
        << c.line;
    EXPECT_EQ(count(c.line, 3), 1) << c.line;
    // The closing line must be missing as well: a creation that logged the error and still ran to
    // its end would be caught here.
    EXPECT_EQ(count("Finished initialisation"), 0) << c.line;
  }
  // Leaks of any step show in AddressSanitizer's report at exit.
}

TEST_F(SoundDevices, the_sample_buffer_answers_two_interfaces_and_counts_references) {
  std::vector<uint8_t> area(64);
  SampleBuffer* buffer = sample_buffer_create(area.data(), 64);
  ASSERT_NE(buffer, nullptr);
  void* out = nullptr;
  EXPECT_EQ(buffer->ops->QueryInterface(buffer, IID_IUnknown, &out), 0);
  EXPECT_EQ(out, buffer);
  EXPECT_EQ(buffer->ops->QueryInterface(buffer, IID_IMediaBuffer, &out), 0);
  const platform_guid other = {
      0x59eff8b9, 0x938c, 0x4a26, {0x82, 0xf2, 0x95, 0xcb, 0x84, 0xcd, 0xc8, 0x38}};
  // Starts from a non-null pointer, so the null checked below must have been written by the
  // refused call. That call takes no reference, which the count after it confirms.
  out = buffer;
  EXPECT_EQ(buffer->ops->QueryInterface(buffer, other, &out), voice_e_nointerface);
  EXPECT_EQ(out, nullptr);
  // One reference comes from the creation, one from each of the two successful queries and one
  // from this call, which makes 4.
  EXPECT_EQ(buffer->ops->AddRef(buffer), 4u);
  uint32_t max_length = 0;
  EXPECT_EQ(buffer->ops->GetMaxLength(buffer, &max_length), 0);
  EXPECT_EQ(max_length, 64u);
  EXPECT_EQ(buffer->ops->SetLength(buffer, 10), 0);
  // 65 is one more than the maximum of 64. The refusal must leave the length at 10, as read back
  // below.
  EXPECT_NE(buffer->ops->SetLength(buffer, 65), 0);
  uint32_t length = 0;
  // Passes null for the buffer pointer: a caller may ask for the length alone.
  EXPECT_EQ(buffer->ops->GetBufferAndLength(buffer, nullptr, &length), 0);
  EXPECT_EQ(length, 10u);
  for (uint32_t left : {3u, 2u, 1u}) EXPECT_EQ(buffer->ops->Release(buffer), left);
  EXPECT_EQ(buffer->ops->Release(buffer), 0u);  // freed: a leak or a second free shows in ASan
}

// Reads of the voice capture against the virtual card's pushed source, one tick at a time.
class VoiceCaptureSource : public SoundDevices {
 protected:
  // The card and its devices must be there before the capture is created, as creation looks up its
  // endpoints. A failed assertion here keeps the test body from running.
  void SetUp() override {
    SoundDevices::SetUp();
    capture = voice_capture_create(platform_audio_default_voice_capture,
                                         platform_audio_default_voice_playback);
    ASSERT_NE(capture, nullptr);
  }
  // Releases the capture first, while the card it reads from is still set up, and only then lets
  // the base fixtures take their state down.
  void TearDown() override {
    voice_capture_release(capture);
    SoundDevices::TearDown();
  }
  // Gives consecutive values, so a sample's value tells its position and a gap, repeat or shift
  // becomes visible. The run must stay within 16 bits.
  static std::vector<int16_t> ramp(int16_t first, size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
      samples[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    return samples;
  }
  VoiceCapture* capture = nullptr;
};

TEST_F(VoiceCaptureSource, a_read_takes_what_waits_up_to_the_request_and_keeps_the_rest_at_the_start) {
  struct Case {
    uint32_t delivered;
    int32_t expected;
  };
  // 100 samples are fewer than the 160 asked for, so the read returns 100. Of 500 it returns 160
  // and keeps 340.
  const Case cases[] = {{100, 100}, {500, 160}};
  int16_t first = 1;
  for (const Case& c : cases) {
    platform_audio_virtual_set_source(platform_audio_virtual_source::pushed, c.delivered);
    const std::vector<int16_t> sent = ramp(first, c.delivered);
    // The second case starts at 1001, so samples left over from the first case could not be
    // mistaken for its own.
    first = static_cast<int16_t>(first + 1000);
    platform_audio_virtual_push(sent.data(), sent.size());
    platform_clock_advance_ms(10);
    // The filler -7 occurs in neither ramp, so it shows that the read leaves the part of the
    // buffer after the returned count untouched.
    std::vector<int16_t> read(160, -7);
    ASSERT_EQ(voice_capture_read(capture, read.data(), 160), c.expected);
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + c.expected, sent.begin()));
    EXPECT_TRUE(
        std::all_of(read.begin() + c.expected, read.end(), [](int16_t v) { return v == -7; }));
    const uint32_t kept = c.delivered - static_cast<uint32_t>(c.expected);
    // The buffer's length is in bytes: 340 kept samples are 680. The next lines check that they
    // have moved to the front of the area, in their old order.
    ASSERT_EQ(capture->output.buffer->length, kept * 2);
    const auto* area = reinterpret_cast<const int16_t*>(capture->area);
    EXPECT_TRUE(std::equal(area, area + kept, sent.begin() + c.expected));
    // Empty it for the next case.
    std::vector<int16_t> rest(kept + 1);
    EXPECT_EQ(voice_capture_read(capture, rest.data(), static_cast<int32_t>(rest.size())),
              static_cast<int32_t>(kept));
  }
  std::vector<int16_t> none(160);
  EXPECT_EQ(voice_capture_read(capture, none.data(), 160), 0);  // nothing new
}

// A card clock three times faster than the tick: the wait stays bounded, the oldest go.
TEST_F(VoiceCaptureSource, a_fast_source_never_leaves_more_than_960_samples_waiting) {
  platform_audio_virtual_set_source(platform_audio_virtual_source::pushed, 480);
  // 24,000 consecutive values from -20000 to 3999, which fit 16 bits without a wrap, so each value
  // names one position.
  const std::vector<int16_t> sent = ramp(-20000, 480 * 50);
  platform_audio_virtual_push(sent.data(), sent.size());
  // Model: everything sent, then 160 read per tick, and what exceeds 960 dropped oldest first.
  size_t waiting = 0, dropped = 0, next = 0;
  std::vector<int16_t> read(160);
  for (int tick = 0; tick < 50; ++tick) {
    platform_clock_advance_ms(10);
    waiting += 480;
    if (waiting > 960) {
      dropped += waiting - 960;
      next += waiting - 960;
      waiting = 960;
    }
    ASSERT_EQ(voice_capture_read(capture, read.data(), 160), 160) << tick;
    EXPECT_TRUE(std::equal(read.begin(), read.end(), sent.begin() + static_cast<ptrdiff_t>(next)))
        << tick;
    next += 160;
    waiting -= 160;
    ASSERT_LE(capture->output.buffer->length, 960u * 2);
    ASSERT_EQ(capture->output.buffer->length, waiting * 2);
  }
  EXPECT_EQ(platform_voice_capture_dropped(capture->dmo), dropped);
  EXPECT_GT(dropped, 0u);
}

// The card's WAV source, looped or ending in silence, read tick by tick.
TEST_F(VoiceCaptureSource, a_wav_source_loops_or_ends_in_silence) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::vector<uint8_t> data;
  // Sample i is 0x1000 + i + 1. The low byte runs from 1 to 200 and so never overflows, and no
  // sample is zero, which keeps the data apart from the silence after its end.
  for (int i = 0; i < 200; ++i) {
    data.push_back(static_cast<uint8_t>(i + 1));
    data.push_back(static_cast<uint8_t>(0x10));
  }
  const std::string path = scratch.path() + "/mic.wav";
  oracle_write_file(path, wav({fmt(1, 1, 16000, 16), chunk("data", 400, data)}));
  struct Case {
    platform_audio_wav_end end;
    bool loops;
  };
  for (const Case& c :
       {Case{platform_audio_wav_end::loop, true}, Case{platform_audio_wav_end::end, false}}) {
    // Setting the file again starts it from its first sample, so the second case does not depend
    // on where the first one stopped.
    ASSERT_TRUE(platform_audio_virtual_set_wav(path, c.end));
    std::vector<int16_t> got;
    for (int tick = 0; tick < 3; ++tick) {
      platform_clock_advance_ms(10);
      std::vector<int16_t> block(160);
      ASSERT_EQ(voice_capture_read(capture, block.data(), 160), 160);
      got.insert(got.end(), block.begin(), block.end());
    }
    // 480 samples are read from a file of 200. Looped, the file starts over at 200 and 400;
    // otherwise everything from 200 on is zero, and reads still return full blocks.
    for (size_t i = 0; i < got.size(); ++i) {
      const bool inside = c.loops || i < 200;
      ASSERT_EQ(got[i], inside ? 0x1000 + static_cast<int16_t>(i % 200 + 1) : 0)
          << (c.loops ? "loop " : "end ") << i;
    }
  }
  // A refused file leaves the source as it was.
  oracle_write_file(path, wav({fmt(1, 2, 16000, 16), chunk("data", 400, data)}));
  std::string error;
  EXPECT_FALSE(platform_audio_virtual_set_wav(path, platform_audio_wav_end::loop, &error));
  EXPECT_EQ(error, "not 16 kHz mono 16-bit PCM");
}

// TB_MIC_WAV is the product's source, looped; a bad file is said on stderr and the microphone
// then does not open.
TEST_F(SoundDevices, the_settings_wav_file_feeds_the_microphone_and_a_bad_one_stops_it_opening) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::vector<uint8_t> data;
  for (int i = 0; i < 240; ++i) {
    data.push_back(static_cast<uint8_t>(i));
    data.push_back(static_cast<uint8_t>(0x20));
  }
  const std::string good = scratch.path() + "/good.wav";
  const std::string truncated = scratch.path() + "/truncated.wav";
  std::vector<uint8_t> bytes = wav({fmt(1, 1, 16000, 16), chunk("data", 480, data)});
  oracle_write_file(good, bytes);
  // 30 bytes are the 12-byte head, the 8-byte chunk header and 10 of the 16 format bytes, hence
  // the complaint about a cut format chunk.
  oracle_write_file(truncated, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 30));
  struct Case {
    std::string path;
    const char* complaint;  // null: the file is good
  };
  const Case cases[] = {{good, nullptr},
                        {truncated, "format chunk cut short"},
                        {scratch.path() + "/missing.wav", "cannot be opened"}};
  for (const Case& c : cases) {
    // The setting must be in place before the reset, and stderr must already be captured by then,
    // because the complaint is expected from the calls between the two capture lines.
    platform_settings_set(platform_setting::mic_wav, c.path.c_str());
    testing::internal::CaptureStderr();
    platform_audio_virtual_reset();
    platform_audio_virtual_set_devices(platform_audio_virtual_default_devices(2));
    const std::string said = testing::internal::GetCapturedStderr();
    lines.clear();
    VoiceCapture* capture = voice_capture_create(platform_audio_default_voice_capture,
                                                            platform_audio_default_voice_playback);
    if (c.complaint) {
      EXPECT_EQ(said, "platform: TB_MIC_WAV=\"" + c.path + "\": " + c.complaint + "\n");
      // A bad file leads to no capture at all, not to a silent microphone. Creation gets as far as
      // its streaming resources and reports the failure there.
      EXPECT_EQ(capture, nullptr) << c.path;
      EXPECT_EQ(count("Allocate streaming resources failed 8007000d", 3), 1) << c.path;
      continue;
    }
    EXPECT_EQ(said, "");
    ASSERT_NE(capture, nullptr);
    std::vector<int16_t> got(320);
    // 20 ms are 320 samples, more than the 240 in the file, so sample 240 must be the file's first
    // one again, 0x2000.
    platform_clock_advance_ms(20);
    ASSERT_EQ(voice_capture_read(capture, got.data(), 320), 320);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], 0x2000 + static_cast<int16_t>(i % 240)) << i;  // looped
    voice_capture_release(capture);
  }
  // Clears the setting before the reset, so the card forgets the path and later tests start
  // without this file.
  platform_settings_set(platform_setting::mic_wav, nullptr);
  platform_audio_virtual_reset();
}

// What the speaker played comes back as the microphone after the delay.
TEST_F(VoiceCaptureSource, the_speaker_source_gives_back_what_was_played_after_its_delay) {
  // At 16 samples per millisecond, 30 ms of delay are 480 samples, or three ticks of 160.
  platform_audio_virtual_set_speaker_delay(30);  // 480 samples
  const std::vector<int16_t> played = ramp(1, 1600);
  std::vector<int16_t> got;
  for (size_t tick = 0; tick < 10; ++tick) {
    platform_audio_virtual_speaker_play(played.data() + tick * 160, 160);
    platform_clock_advance_ms(10);
    std::vector<int16_t> block(160, -1);
    ASSERT_EQ(voice_capture_read(capture, block.data(), 160), 160) << tick;
    got.insert(got.end(), block.begin(), block.end());
  }
  // The first 480 samples are silence, since nothing had been played long enough ago. The other
  // 1120 of the 1600 read are the start of what was played, which leaves 480 played samples still
  // on their way.
  std::vector<int16_t> expected(480, 0);
  expected.insert(expected.end(), played.begin(), played.begin() + 1120);
  EXPECT_EQ(got, expected);
  // The headless body's played blocks reach the same speaker.
  sound_layer_init_once();
  Block block(audio_block_bytes);
  // Even bytes are the low halves and odd bytes the high ones, so sample k of the block is 0x3000
  // + k, clearly apart from the earlier ramp.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 2 ? 0x30 : i / 2);
  audio_playback_block_put(block.data());
  got.assign(640, -1);
  // 40 ms bring 640 samples: the 480 still on their way, then the 160 of the block just played.
  platform_clock_advance_ms(40);
  ASSERT_EQ(voice_capture_read(capture, got.data(), 640), 640);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 480, played.begin() + 1120));
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(got[480 + i], 0x3000 + static_cast<int16_t>(i));
}

// ============================== ALSA ==============================

// ALSA under a private configuration: "default" an asym of file PCMs, two PCMs with hint
// descriptions and a hw PCM of a card that does not exist; alsa-utils' aplay -L and python3's
// uuid module are the oracles.
class AlsaDevices : public SoundDevices {
 protected:
  void SetUp() override {
    SoundDevices::SetUp();
    ASSERT_FALSE(scratch.path().empty());
    home = scratch.path();
    // 1600 samples are exactly ten reads of 160, which lets the clock-paced test compare the whole
    // file.
    std::vector<uint8_t> infile(2 * 1600);
    for (size_t i = 0; i < infile.size(); ++i) infile[i] = static_cast<uint8_t>(i * 29 + 3);
    oracle_write_file(home + "/in.raw", infile);
    input = infile;
    // The default PCM plays into one file and captures from another, with a null PCM beneath.
    // tb_missing names a card that should not exist, so it has a description but cannot be opened.
    const std::string config =
        "pcm.!default {\n"
        "  type asym\n"
        "  playback.pcm { type file slave.pcm \"null\" file \"" +
        home +
        "/out.raw\" format \"raw\" }\n"
        "  capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
        home +
        "/in.raw\" format \"raw\" }\n"
        "  hint.description \"Private route\"\n"
        "}\n"
        "pcm.tb_one { type plug slave.pcm \"null\" hint { show on description \"First test "
        "device\" } }\n"
        "pcm.tb_two { type plug slave.pcm \"null\" hint { show on description \"Second test "
        "device\" } }\n"
        "pcm.tb_missing { type hw card 7 hint { show on description \"Card that is not there\" } "
        "}\n";
    // The configuration is entered before the settings choose ALSA and the lists are marked, so
    // the next query enumerates these PCMs and not those of the machine.
    alsa_home.enter(home, config);
    platform_settings_set(platform_setting::sound, "alsa");
    platform_settings_set(platform_setting::alsa_pcms, "tb_one,tb_two,tb_missing");
    audio_device_lists_mark_stale();
  }
  void TearDown() override {
    platform_settings_set(platform_setting::alsa_pcms, nullptr);
    platform_settings_set(platform_setting::alsa_clock_paced, nullptr);
    alsa_home.leave();
    SoundDevices::TearDown();
  }
  // aplay -L: name lines, then the description indented.
  std::map<std::string, std::string> aplay_descriptions() {
    std::string output;
    // HOME is passed to the child explicitly, so aplay reads the same private configuration and
    // its answer can be compared with the lists.
    EXPECT_EQ(oracle_tool_run({"env", "HOME=" + home, "aplay", "-L"}, &output), 0);
    std::map<std::string, std::string> described;
    std::string name;
    for (const std::string& line : oracle_output_lines(output)) {
      if (line.empty()) continue;
      // A line starting in the first column names a PCM, and an indented one belongs to the name
      // before it. Several description lines are joined with one space, to match the single-line
      // name in the list.
      if (line[0] != ' ') {
        name = line;
      } else if (!name.empty()) {
        described[name] +=
            (described[name].empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
      }
    }
    return described;
  }
  // python3's uuid3 of each text in the product's namespace, one run for all.
  std::map<std::string, std::string> python_uuids(const std::vector<std::string>& texts) {
    // The texts are passed as arguments and printed one per line in the same order, so results are
    // matched to texts by position below.
    std::vector<std::string> arguments = {
        "python3", "-c",
        "import uuid,sys\n"
        "n = uuid.uuid3(uuid.NAMESPACE_DNS, 'audio.tallowbridge.invalid')\n"
        "for t in sys.argv[1:]: print(uuid.uuid3(n, t))\n"};
    arguments.insert(arguments.end(), texts.begin(), texts.end());
    std::string output;
    EXPECT_EQ(oracle_tool_run(arguments, &output), 0);
    std::vector<std::string> printed = oracle_output_lines(output);
    std::map<std::string, std::string> uuids;
    // Stops at the shorter of the two lists, so a run that printed too little leaves entries out
    // instead of reading past the end.
    for (size_t i = 0; i < texts.size() && i < printed.size(); ++i) uuids[texts[i]] = printed[i];
    return uuids;
  }
  static std::string guid_string(const platform_guid& guid) {
    // The text has no braces, as its comparison with python's output shows: 36 characters and the
    // terminator fit into 40.
    char text[40];
    voice_guid_format(guid, text);
    return text;
  }
  scratch_directory scratch;
  private_alsa_home alsa_home;
  std::string home;
  // The bytes written to in.raw, kept so that a test can compare what it captured with them.
  std::vector<uint8_t> input;
};

TEST_F(AlsaDevices, both_lists_hold_default_then_the_named_pcms_as_aplay_describes_them) {
  // Real cards would add their own devices and shift the indexes, so the fixed numbering below
  // holds only on a machine without them.
  if (std::FILE* cards = std::fopen("/proc/asound/cards", "r")) {
    std::fclose(cards);
    GTEST_SKIP() << "this machine has sound cards: their devices would join the lists";
  }
  std::map<std::string, std::string> described = aplay_descriptions();
  const std::vector<std::string> pcms = {"default", "tb_one", "tb_two"};
  std::map<std::string, std::string> uuid =
      python_uuids({"capture/default", "capture/tb_one", "capture/tb_two", "playback/default",
                    "playback/tb_one", "playback/tb_two"});
  // Three capture entries come first, then three for playback in the same PCM order, so index 4 is
  // tb_one for playback. The GUID depends on direction and PCM name together, which gives one PCM
  // two different GUIDs.
  for (int32_t index = 0; index < 6; ++index) {
    audio_device_info info{};
    ASSERT_TRUE(audio_device_get_info(index, &info)) << index;
    const bool capture = index < 3;
    const std::string& pcm = pcms[static_cast<size_t>(index % 3)];
    EXPECT_EQ(info.is_capture, capture ? 1 : 0);
    EXPECT_EQ(std::string(info.name), described[pcm]) << pcm;
    EXPECT_EQ(capture ? info.is_default_capture : info.is_default_playback, pcm == "default");
    platform_guid guid{};
    ASSERT_TRUE(audio_device_lists_guid(index, &guid));
    EXPECT_EQ(guid_string(guid), uuid[(capture ? "capture/" : "playback/") + pcm]);
  }
  audio_device_info info{};
  EXPECT_FALSE(audio_device_get_info(6, &info));  // tb_missing is no active endpoint

  // Generation 5 lists by the plain enumeration and probes: the hw PCM goes with its line.
  platform_settings_set(platform_setting::os_generation, "5");
  audio_device_lists_mark_stale();
  lines.clear();
  // This query is the one that refills the lists under the new generation, so the probe lines
  // counted below come from it.
  EXPECT_TRUE(audio_device_get_info(5, &info));
  EXPECT_FALSE(audio_device_get_info(6, &info));
  int hr_lines = 0;
  // Counts lines that begin with the prefix: rfind with position 0 can only match at the very
  // start.
  for (const AsLine& line : lines) hr_lines += line.text.rfind("hr=8878", 0) == 0;
  EXPECT_EQ(hr_lines, 2);  // once per direction

  // sound_check in a child with the same configuration prints the same entries.
  std::string output;
  ASSERT_EQ(oracle_tool_run(
                {"env", "HOME=" + home, "TB_SOUND=alsa", "TB_ALSA_PCMS=tb_one,tb_two,tb_missing",
                 std::string(TB_BIN_DIR) + "/sound_check", "--list"},
                &output),
            0);
  std::vector<std::string> printed;
  // Entries start with their index, so lines that begin with anything but a digit are other output
  // and are passed over.
  for (const std::string& line : oracle_output_lines(output))
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) printed.push_back(line);
  ASSERT_EQ(printed.size(), 6u) << output;
  // An entry is the index, the direction, the default flag, the GUID and the description,
  // separated by spaces.
  EXPECT_EQ(printed[0], "0 capture 1 " + uuid["capture/default"] + " " + described["default"]);
  EXPECT_EQ(printed[5], "5 playback 0 " + uuid["playback/tb_two"] + " " + described["tb_two"]);
}

TEST_F(AlsaDevices, clock_paced_capture_delivers_the_infile_in_consecutive_periods) {
  // Names the PCM whose reads follow the stepped clock. It has to be set before the capture is
  // created, and no thread or real waiting is then involved.
  platform_settings_set(platform_setting::alsa_clock_paced, "default");
  VoiceCapture* capture = voice_capture_create(platform_audio_default_voice_capture,
                                                          platform_audio_default_voice_playback);
  ASSERT_NE(capture, nullptr);
  std::vector<uint8_t> got;
  std::vector<int16_t> block(160);
  EXPECT_EQ(voice_capture_read(capture, block.data(), 160), 0);  // no time has passed
  for (int tick = 0; tick < 10; ++tick) {
    platform_clock_advance_ms(10);
    ASSERT_EQ(voice_capture_read(capture, block.data(), 160), 160) << tick;
    // Compares raw bytes, so that a shift by a single byte would show and not just one by whole
    // samples.
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    got.insert(got.end(), bytes, bytes + 320);
  }
  EXPECT_EQ(got, input);
  voice_capture_release(capture);
}

// A capture device that is not clock-paced is read by its own thread. "default" captures from
// a named pipe the test writes (a file PCM's infile), so the test decides when each period
// exists; writes of whole periods under PIPE_BUF reach the thread whole.
class AlsaCaptureThread : public AlsaDevices {
 protected:
  void SetUp() override {
    AlsaDevices::SetUp();
    const std::string fifo = home + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, the pipe has both ends from the start. Opening it does not
    // block, and its reader sees no end of file while this descriptor stays open.
    writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // the PCM's opens then never wait
    ASSERT_GE(writer, 0);
    const std::string config =
        "pcm.!default {\n"
        "  type asym\n"
        "  playback.pcm \"null\"\n"
        "  capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
        fifo + "\" format \"raw\" }\n}\n";
    // Replaces the configuration entered by the base fixture, so the capture created below reads
    // from the pipe and not from in.raw.
    alsa_home.enter(home, config);
    platform_settings_set(platform_setting::alsa_pcms, nullptr);
    capture = voice_capture_create(platform_audio_default_voice_capture,
                                         platform_audio_default_voice_playback);
    ASSERT_NE(capture, nullptr);
  }
  void TearDown() override {
    if (writer >= 0) close(writer);  // first: a thread waiting on the pipe goes on
    voice_capture_release(capture);
    // Takes back a failure that no read has picked up, so it does not strike the next test's
    // capture.
    platform_audio_alsa_fail_next_read_for_tests(0);
    AlsaDevices::TearDown();
  }
  // Sample i of the stream: its own position, so every sample says where it came from.
  static int16_t at(size_t i) { return static_cast<int16_t>(i % 30000 + 1); }
  void send(size_t first, size_t count) {
    for (size_t done = 0; done < count;) {
      // 1920 samples are 3,840 bytes, under the 4,096 of PIPE_BUF on Linux, so each write goes in
      // whole. Sending 4000 samples takes writes of 1920, 1920 and 160.
      const size_t run = std::min<size_t>(count - done, 12 * 160);  // 3,840 bytes
      std::vector<int16_t> samples(run);
      for (size_t i = 0; i < run; ++i) samples[i] = at(first + done + i);
      ASSERT_EQ(write(writer, samples.data(), run * 2), static_cast<ssize_t>(run * 2));
      done += run;
    }
  }
  // Reads every 2 ms until `until` says stop (bounded, for a loaded machine).
  template <typename Until>
  std::vector<int16_t> collect(Until until) {
    std::vector<int16_t> got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is checked before each read, so the last read may bring more than was asked
    // for. Tests that compare exactly therefore send exactly the count they collect. The limit
    // uses real time, as the capture thread does.
    while (!until(got) && std::chrono::steady_clock::now() < give_up) {
      std::vector<int16_t> block(160);
      const int32_t n = voice_capture_read(capture, block.data(), 160);
      got.insert(got.end(), block.begin(), block.begin() + n);
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
  std::vector<int16_t> collect_count(size_t count) {
    return collect([count](const std::vector<int16_t>& got) { return got.size() >= count; });
  }
  static std::vector<int16_t> run(size_t first, size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = at(first + i);
    return samples;
  }
  int writer = -1;
  VoiceCapture* capture = nullptr;
};

TEST_F(AlsaCaptureThread, periods_arrive_in_order_and_a_reader_who_lags_loses_the_oldest) {
  send(0, 800);  // under the bound: everything arrives
  EXPECT_EQ(collect_count(800), run(0, 800));
  EXPECT_EQ(platform_voice_capture_dropped(capture->dmo), 0u);
  // 4,000 more while nobody reads: the pipe empties into the thread's queue, which keeps the
  // newest 960 and counts the rest.
  send(800, 4000);
  // Starts at 1 so that the loop runs at least once. FIONREAD gives the bytes still in the pipe,
  // and zero means that the thread has taken everything.
  int waiting = 1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting > 0 && std::chrono::steady_clock::now() < give_up) {
    ASSERT_EQ(ioctl(writer, FIONREAD, &waiting), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Waits for the newest sample instead of a count, since it is not known beforehand how many will
  // be dropped. The newest one survives because the oldest go first.
  const std::vector<int16_t> got =
      collect([](const std::vector<int16_t>& g) { return !g.empty() && g.back() == at(4799); });
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), at(4799));
  // Every sample after the one before it; the gaps are the drops, and they were counted.
  size_t gaps = static_cast<size_t>(got.front() - at(800));
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GT(got[i], got[i - 1]) << i;
    gaps += static_cast<size_t>(got[i] - got[i - 1] - 1);
  }
  const uint64_t dropped = platform_voice_capture_dropped(capture->dmo);
  EXPECT_EQ(gaps, dropped);
  EXPECT_EQ(got.size() + dropped, 4000u);
  // The queue holds 960 and one period of 160 may arrive after the first read has made room, so at
  // least 4000 - 960 - 160 = 2880 must be gone.
  EXPECT_GE(dropped, 4000u - 960 - 160);  // at most one period was still on its way
}

TEST_F(AlsaCaptureThread, an_overrun_is_recovered_and_a_vanished_device_is_reported_once) {
  send(0, 320);
  EXPECT_EQ(collect_count(320), run(0, 320));
  // -EPIPE is how ALSA reports an overrun. The failure waits until a read takes it, and the 480
  // samples sent next must still arrive without a gap.
  platform_audio_alsa_fail_next_read_for_tests(-EPIPE);
  send(320, 480);
  EXPECT_EQ(collect_count(480), run(320, 480));
  EXPECT_EQ(platform_audio_alsa_pending_failure_for_tests(), 0);  // the thread took it
  platform_audio_alsa_fail_next_read_for_tests(-ENODEV);
  send(800, 160);  // wakes the thread: it delivers this period, then finds the device gone
  // Clears the log before any read that could report the loss, so the one line counted below comes
  // from the collecting loop.
  lines.clear();
  // Keeps reading until the error line appears. The samples returned must still be the full period
  // sent before the device went, so the error does not swallow data already captured.
  EXPECT_EQ(collect([this](const std::vector<int16_t>&) {
              return count("ProcessOutput failed 88780013", 3) == 1;
            }),
            run(800, 160));
  EXPECT_EQ(count("ProcessOutput failed 88780013", 3), 1);
  std::vector<int16_t> block(160);
  send(960, 160);  // nobody reads the device any more
  // Further reads return 0 and add no second line: the loss is reported once, not on every tick.
  for (int read = 0; read < 3; ++read) EXPECT_EQ(voice_capture_read(capture, block.data(), 160), 0);
  EXPECT_EQ(count("ProcessOutput failed 88780013", 3), 1);
  EXPECT_EQ(platform_voice_capture_dropped(capture->dmo), 0u);
}

TEST_F(AlsaDevices, without_a_sound_server_or_card_the_lists_are_empty_and_creation_stops) {
  if (std::FILE* cards = std::fopen("/proc/asound/cards", "r")) {
    std::fclose(cards);
    GTEST_SKIP() << "this machine has sound cards";
  }
  scratch_directory empty;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copies the value, since the pointer from getenv may no longer be valid after the setenv calls
  // below.
  const std::string saved_runtime = runtime ? runtime : "";
  setenv("HOME", empty.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);  // no sound server to find
  // Drops ALSA's cached configuration. Otherwise the PCMs of the private home would still be
  // known, although HOME now points to an empty directory.
  snd_config_update_free_global();
  platform_settings_set(platform_setting::alsa_pcms, nullptr);
  audio_device_lists_mark_stale();
  audio_device_info info{};
  EXPECT_FALSE(audio_device_get_info(0, &info));
  lines.clear();
  EXPECT_EQ(voice_capture_create(platform_audio_default_voice_capture,
                                       platform_audio_default_voice_playback),
            nullptr);
  // As with the duplicate GUID, the failed index match alone does not end the creation. It goes on
  // to the streaming resources, and that failure gives the null.
  EXPECT_EQ(count("Failed to get device indices", 3), 1);
  EXPECT_EQ(count("Allocate streaming resources failed 88890004", 3), 1);
  // Puts the variable back as it was. One that was unset is removed again and not left as an empty
  // string, which other code could read differently.
  if (runtime)
    setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}
