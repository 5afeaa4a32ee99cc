// H.264 decoder reconstruction: whole streams through build/bin/h264_decode against
// independent decoders. x264 Baseline streams of many settings equal ffmpeg's decode and
// x264's own reconstruction frame by frame; every shared conformance and slice-group stream
// equals its published hashes (frames before its first prediction from an older reference
// for the streams this one-frame buffer cannot follow); the tool's rewrites with
// non-reference P pictures equal ffmpeg's decode of the same bytes; lost fragments and
// slices conceal with the codes the decoder names and decode bit-exactly again from the next
// IDR picture. Direct cases pin the decoder's own rules. The alternative reconstruction mode is
// held against a python model written from its rules (tools/h264_alt_model.py) and, where
// it is switched off or cannot change a sample, against ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"
#include "video/h264/h264_alt.h"
#include "video/h264/h264_dec_picture.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string kTool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
const std::string kDecoder = std::string(TB_BIN_DIR) + "/h264_decode";
const std::string kData = std::string(TB_SHARED_DIR) + "/data/h264/";

struct decoded_frame {
  int index = -1;
  int result = -1;
  std::string md5;  // "-" without a picture
};

std::vector<decoded_frame> run_decoder(const std::string& lists, const std::string& size) {
  std::string text;
  EXPECT_EQ(oracle_tool_run({kDecoder, "--size", size, lists}, &text), 0);
  std::vector<decoded_frame> frames;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    decoded_frame f;
    std::istringstream words(line);
    // Diagnostics of the decoder share standard output; result lines start with the index.
    if (line.empty() || line[0] < '0' || line[0] > '9' || !(words >> f.index >> f.result >> f.md5)) continue;
    frames.push_back(f);
  }
  return frames;
}

// The hashes of framemd5 output (the last field of each non-comment line).
std::vector<std::string> framemd5_hashes(const std::string& text) {
  std::vector<std::string> hashes;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    hashes.push_back(line.substr(comma + 1 + (line[comma + 1] == ' ' ? 1 : 0)));
    while (!hashes.back().empty() && (hashes.back().back() == '\r' || hashes.back().back() == ' '))
      hashes.back().pop_back();
  }
  return hashes;
}

std::vector<std::string> ffmpeg_hashes(const std::string& annexb) {
  std::string text;
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", annexb, "-fps_mode",
                             "passthrough", "-f", "framemd5", "-"},
                            &text),
            0);
  return framemd5_hashes(text);
}

std::vector<std::string> our_hashes(const std::vector<decoded_frame>& frames) {
  std::vector<std::string> hashes;
  for (const decoded_frame& f : frames)
    if (f.md5 != "-") hashes.push_back(f.md5);
  return hashes;
}

void make_clip(const std::string& path, const std::string& size, int frames,
               const std::string& source = "testsrc2") {
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                             source + (source.find('=') == std::string::npos ? "=" : ":") + "size=" + size + ":rate=25", "-frames:v", std::to_string(frames), "-pix_fmt",
                             "yuv420p", "-f", "rawvideo", "-y", path},
                            nullptr),
            0);
}

// x264 Baseline with one reference; `dump` receives its reconstruction when given.
void x264_encode(const std::string& clip, const std::string& size, const std::vector<std::string>& options,
                 const std::string& out, const std::string& dump) {
  std::vector<std::string> args = {"x264", "--quiet", "--profile", "baseline", "--ref", "1", "--threads", "1",
                                   "--fps", "25", "--input-res", size, "-o", out};
  args.insert(args.end(), options.begin(), options.end());
  if (!dump.empty()) {
    args.push_back("--dump-yuv");
    args.push_back(dump);
  }
  args.push_back(clip);
  ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
}

void to_lists(const std::string& annexb, const std::string& lists) {
  ASSERT_EQ(oracle_tool_run({"python3", kTool, "annexb-to-lists", annexb, lists}, nullptr), 0);
}

struct x264_case {
  const char* size;
  int frames;
  std::vector<std::string> options;
};

TEST(H264DecodePictures, X264StreamsEqualFfmpegAndX264Reconstruction) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::vector<x264_case> cases = {
      {"176x144", 60, {"--preset", "ultrafast"}},
      {"176x144", 60, {"--preset", "superfast", "--no-deblock"}},
      {"352x288", 60, {"--preset", "veryfast", "--partitions", "all"}},
      {"352x288", 60, {"--constrained-intra", "--keyint", "20"}},
      {"352x288", 60, {"--intra-refresh", "--keyint", "16"}},
      {"352x288", 60, {"--slice-max-size", "600", "--deblock", "-3:-3"}},
      {"352x288", 60, {"--slices", "4", "--deblock", "6:6", "--crf", "12"}},
      {"176x144", 60, {"--deblock", "-6:-6", "--crf", "40"}},
      {"176x144", 60, {"--deblock", "3:3", "--sps-id", "7"}},
      {"640x368", 30, {"--preset", "veryfast", "--crf", "23"}},
      {"1280x720", 20, {"--preset", "superfast"}},
  };
  std::map<std::string, std::string> clips;
  int index = 0;
  for (const x264_case& c : cases) {
    std::string trace = c.size;
    for (const std::string& o : c.options) trace += " " + o;
    SCOPED_TRACE(trace);
    const std::string base = scratch.path() + "/x" + std::to_string(index++);
    std::string& clip = clips[std::string(c.size) + "/" + std::to_string(c.frames)];
    if (clip.empty()) {
      clip = base + ".yuv";
      make_clip(clip, c.size, c.frames);
    }
    x264_encode(clip, c.size, c.options, base + ".264", base + ".dump.yuv");
    to_lists(base + ".264", base + ".lists");
    const std::vector<decoded_frame> frames = run_decoder(base + ".lists", "1280x720");
    ASSERT_EQ(frames.size(), size_t(c.frames));
    for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0) << "frame " << f.index;
    const std::vector<std::string> ours = our_hashes(frames);
    EXPECT_EQ(ours, ffmpeg_hashes(base + ".264"));
    std::string dumped;
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                               c.size, "-i", base + ".dump.yuv", "-f", "framemd5", "-"},
                              &dumped),
              0);
    EXPECT_EQ(ours, framemd5_hashes(dumped));
  }
}

// A second encoder: OpenH264 in camera real-time mode with bitrate control, one reference
// frame, single and size-limited slices, one and two temporal layers (the upper layer's
// pictures are non-reference). Every frame equals ffmpeg's decode.
TEST(H264DecodePictures, OpenH264StreamsEqualFfmpeg) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string clip = scratch.path() + "/o.yuv";
  make_clip(clip, "352x288", 60);
  const std::vector<std::vector<std::string>> settings = {
      {}, {"--slice-size", "600"}, {"--temporal-layers", "2"}, {"--temporal-layers", "2", "--slice-size", "500"}};
  int non_reference_slices = 0;
  for (const std::vector<std::string>& options : settings) {
    std::string trace;
    for (const std::string& o : options) trace += o + " ";
    SCOPED_TRACE(trace);
    const std::string stream = scratch.path() + "/o.264", lists = scratch.path() + "/o.lists";
    std::vector<std::string> args = {std::string(TB_BIN_DIR) + "/oh264_encode", "--size", "352x288", "--bitrate",
                                     "400000"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(clip);
    args.push_back(stream);
    ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
    to_lists(stream, lists);
    const std::vector<decoded_frame> frames = run_decoder(lists, "352x288");
    ASSERT_EQ(frames.size(), 60u);
    for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0) << "frame " << f.index;
    EXPECT_EQ(our_hashes(frames), ffmpeg_hashes(stream));
    std::string parsed;
    ASSERT_EQ(oracle_tool_run({"python3", kTool, "parse", stream}, &parsed), 0);
    std::istringstream lines(parsed);
    for (std::string line; std::getline(lines, line);)
      non_reference_slices += line.find("\"first_mb_in_slice\"") != std::string::npos &&
                              line.find("\"nal_ref_idc\": 0") != std::string::npos;
  }
  std::printf("OpenH264 streams: %d slices with nal_ref_idc 0\n", non_reference_slices);
  EXPECT_GT(non_reference_slices, 0);
}

// One row of the shared streams' manifest.
struct manifest_row {
  std::string stream, kind, hashes;
  int frames = 0;
  int first_older_ref_frame = -1;  // -1: none
};

void PrintTo(const manifest_row& row, std::ostream* out) { *out << row.stream << " (" << row.kind << ")"; }

std::vector<manifest_row> read_manifest() {
  std::ifstream file(kData + "manifest.tsv");
  std::vector<manifest_row> rows;
  std::string line;
  std::getline(file, line);  // header
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
    if (fields.size() < 17) continue;
    manifest_row row{fields[0], fields[1], fields[2], std::stoi(fields[3])};
    if (!fields[16].empty()) row.first_older_ref_frame = std::stoi(fields[16]);
    rows.push_back(row);
  }
  return rows;
}

class H264DecodeShared : public ::testing::TestWithParam<manifest_row> {};

// Streams whose units exceed the intake's 81920-byte reassembly buffer, the decoder's bound on
// a NAL unit (one slice per picture, most macroblocks I_PCM at 384 bytes each: about 106 KB):
// every frame fails to be taken in (29) and outputs nothing. The I_PCM decoding itself is held
// against ffmpeg on the stream tool's I_PCM streams.
const char* const kBeyondIntake = "conformance/CVPCMNL1_SVA_C.264";
// An explicit slice-group map of 396 units, above the 256 the parameter sets store: its PPS is
// invalid and every frame fails activation (2).
const char* const kMapTooLarge = "fmo/fmo_type6_cif_4groups_slices.264";

TEST_P(H264DecodeShared, FramesEqualTheirHashes) {
  const manifest_row& row = GetParam();
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string lists = scratch.path() + "/s.lists";
  // FU-A and STAP-A packets, so that units above a packet's 16-bit length get through.
  ASSERT_EQ(oracle_tool_run({"python3", kTool, "packetise", kData + row.stream, lists, "--mode", "stap-fu",
                             "--out", "lists"},
                            nullptr),
            0);
  const std::vector<decoded_frame> frames = run_decoder(lists, "1920x1088");
  if (row.stream == kBeyondIntake) {
    // Each picture's slice is beyond the buffer (so the refusal is the bound, nothing else).
    const bytes data = oracle_read_file(kData + row.stream);
    int beyond = 0;
    size_t start = 0;  // the unit after the last start code
    for (size_t i = 0; i + 3 <= data.size(); ++i) {
      const bool code = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
      if (!code && i + 3 < data.size()) continue;
      const size_t end = code ? i : data.size();
      const int type = start > 0 ? data[start] & 31 : 0;
      if ((type == 1 || type == 5) && end - start > size_t(h264_nal_buffer_bytes)) ++beyond;
      start = i + 3;
    }
    EXPECT_EQ(beyond, row.frames);
  }
  if (row.stream == kBeyondIntake || row.stream == kMapTooLarge) {
    ASSERT_EQ(frames.size(), size_t(row.frames));
    for (const decoded_frame& f : frames) {
      EXPECT_EQ(f.md5, "-");
      EXPECT_EQ(f.result, row.stream == kMapTooLarge ? h264_dec_error_pps_activation : h264_dec_error_next_nal);
    }
    return;
  }
  const std::vector<std::string> theirs = framemd5_hashes([&] {
    std::ifstream file(kData + row.hashes);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }());
  const std::vector<std::string> ours = our_hashes(frames);
  if (row.kind == "robust") {
    // Decodes to the end under the sanitizers; exact up to the first prediction from a
    // reference this buffer no longer holds.
    ASSERT_GE(row.first_older_ref_frame, 0);
    ASSERT_GE(ours.size(), size_t(row.first_older_ref_frame));
    for (int i = 0; i < row.first_older_ref_frame; ++i) EXPECT_EQ(ours[size_t(i)], theirs[size_t(i)]) << "frame " << i;
    return;
  }
  EXPECT_EQ(ours, theirs);
  for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0) << "frame " << f.index;
}

INSTANTIATE_TEST_SUITE_P(Manifest, H264DecodeShared, ::testing::ValuesIn(read_manifest()),
                         [](const ::testing::TestParamInfo<manifest_row>& info) {
                           std::string name = info.param.stream.substr(info.param.stream.find('/') + 1);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A unit above 65535 bytes cannot be one packet-list entry (16-bit length): the tool refuses
// it with a message and writes nothing, instead of failing with a traceback.
TEST(H264StreamTool, AnnexBToListsRefusesAUnitBeyondAnEntry) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string lists = scratch.path() + "/s.lists";
  std::string said;  // the tool's standard error, through the shell
  EXPECT_NE(oracle_tool_run({"sh", "-c", "python3 \"$0\" annexb-to-lists \"$1\" \"$2\" 2>&1", kTool,
                             kData + kBeyondIntake, lists},
                            &said),
            0);
  EXPECT_NE(said.find("does not fit a packet list entry"), std::string::npos) << said;
  EXPECT_EQ(said.find("Traceback"), std::string::npos) << said;
  EXPECT_TRUE(oracle_read_file(lists).empty());
}

// The stream tool's rewrites. Every other (or third) P picture made non-reference with its
// frame numbers renumbered: the reference frame stays in the buffer across the non-reference
// picture, equal to ffmpeg's decode of the same bytes. Each picture's slices shuffled
// (arbitrary slice order): equal to ffmpeg's decode of the stream in order.
TEST(H264DecodePictures, RewrittenStreams) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/n";
  make_clip(base + ".yuv", "352x288", 40);
  x264_encode(base + ".yuv", "352x288", {"--keyint", "20", "--slices", "3"}, base + ".264", "");
  // Shuffled streams are held against ffmpeg's decode of the same rewrite in slice order
  // (ffmpeg's decoder does not take arbitrary slice order).
  struct rewrite {
    std::vector<std::string> options;
    std::vector<std::string> in_order;
  };
  const std::vector<rewrite> rewrites = {
      {{"--non-reference", "2"}, {"--non-reference", "2"}},
      {{"--non-reference", "3"}, {"--non-reference", "3"}},
      {{"--shuffle-slices", "11"}, {}},
      {{"--non-reference", "2", "--shuffle-slices", "5"}, {"--non-reference", "2"}},
      {{"--non-reference", "2", "--marking", "long-term", "--reorder", "add"},
       {"--non-reference", "2", "--marking", "long-term", "--reorder", "add"}},
      {{"--non-reference", "2", "--marking", "reset", "--reorder", "subtract"},
       {"--non-reference", "2", "--marking", "reset", "--reorder", "subtract"}},
      {{"--non-reference", "3", "--marking", "convert", "--num-ref-frames", "2", "--reorder",
        "add"},
       {"--non-reference", "3", "--marking", "convert", "--num-ref-frames", "2", "--reorder",
        "add"}},
      {{"--non-reference", "3", "--long-term-idr", "--marking", "unmark", "--reorder", "subtract"},
       {"--non-reference", "3", "--long-term-idr", "--marking", "unmark", "--reorder",
        "subtract"}}};
  auto run_rewrite = [&](const std::vector<std::string>& options, const std::string& out) {
    std::vector<std::string> args = {"python3", kTool, "rewrite", base + ".264", out};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
  };
  for (const rewrite& r : rewrites) {
    std::string trace;
    for (const std::string& o : r.options) trace += o + " ";
    SCOPED_TRACE(trace);
    run_rewrite(r.options, base + ".r.264");
    run_rewrite(r.in_order, base + ".o.264");
    to_lists(base + ".r.264", base + ".r.lists");
    const std::vector<decoded_frame> frames = run_decoder(base + ".r.lists", "1280x720");
    ASSERT_EQ(frames.size(), 40u);
    for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0) << "frame " << f.index;
    EXPECT_EQ(our_hashes(frames), ffmpeg_hashes(base + ".o.264"));
  }
}

// Header rewrites that keep the pictures: adaptive marking in place of the sliding window
// (operations 1 to 6; with num_ref_frames raised to 2 where two frames stay marked), list 0
// reordering that names the same reference (by subtraction, by an addition that wraps
// MaxPicNum, by long-term number), redundant slices whose slice QP differs (a decoder that
// used them would change the picture), moved and repeated parameter-set ids (up to the
// largest, 31 and 255, wrapping to 0), and slice-group PPSs of map types 0 and 2 to 6 whose
// map holds the whole picture in group 0. Every frame we decode equals ffmpeg's decode of the
// stream before the rewrite; where ffmpeg reads the rewrite (it keeps no slice groups and
// takes a redundant slice as a new picture), its decode of it equals that too. The tool's own
// parse of each rewrite shows the syntax the row is about.
TEST(H264DecodePictures, RewritesThatKeepThePictures) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/k";
  make_clip(base + ".yuv", "176x144", 40);
  x264_encode(base + ".yuv", "176x144", {"--keyint", "20", "--slices", "3"}, base + ".264", "");
  const std::vector<std::string> reference = ffmpeg_hashes(base + ".264");
  ASSERT_EQ(reference.size(), 40u);
  struct rewrite {
    std::vector<std::string> options;
    const char* shows;  // text of the tool's parse that the rewrite must produce
    bool ffmpeg_reads;
  };
  const std::vector<rewrite> rewrites = {
      {{"--marking", "unmark"}, "\"memory_management_control_operations\": [1, 0]", true},
      {{"--marking", "long-term", "--reorder", "subtract"},
       "\"memory_management_control_operations\": [1, 4, 6, 0]",
       true},
      {{"--long-term-idr", "--marking", "long-term", "--reorder", "add"},
       "\"reordering_l0\": [[2, 0]]",
       true},
      {{"--long-term-idr", "--marking", "unmark"},
       "\"memory_management_control_operations\": [2, 0]",
       true},
      {{"--reorder", "add"}, "\"reordering_l0\": [[1, 14]]", true},
      // Two reference frames: a long-term IDR picture beside the sliding window's short-term
      // one, and operation 3 making the previous picture long-term.
      {{"--long-term-idr", "--num-ref-frames", "2", "--reorder", "add"},
       "\"max_dec_frame_buffering\": 2,",
       true},
      {{"--marking", "convert", "--num-ref-frames", "2", "--reorder", "subtract"},
       "\"memory_management_control_operations\": [4, 3, 0]",
       true},
      {{"--long-term-idr", "--marking", "convert", "--num-ref-frames", "2", "--reorder", "add"},
       "\"mmco_arguments\": [[3, 0, 0]]",
       true},
      // Operation 5: the picture counts as frame_num 0 for the next one's reordering.
      {{"--marking", "reset", "--reorder", "subtract"},
       "\"memory_management_control_operations\": [5, 0]",
       true},
      {{"--long-term-idr", "--num-ref-frames", "2", "--marking", "reset", "--reorder", "add"},
       "\"memory_management_control_operations\": [5, 0]",
       true},
      {{"--reorder", "subtract"}, "\"reordering_l0\": [[0, 0]]", true},
      {{"--sps-id-offset", "31", "--pps-id-offset", "255", "--pps-copies", "4"},
       "\"pic_parameter_set_id\": 2,",
       true},
      {{"--redundant", "1"}, "\"redundant_pic_cnt\": 1,", false},
      {{"--redundant", "127", "--marking", "long-term"}, "\"redundant_pic_cnt\": 127,", false},
      {{"--slice-groups", "0", "--groups", "3"}, "\"run_length_minus1\": [98, 0, 1]", false},
      {{"--slice-groups", "2", "--groups", "8"}, "\"slice_group_map_type\": 2,", false},
      {{"--slice-groups", "3", "--change-direction", "1", "--change-rate", "5"},
       "\"slice_group_change_cycle\": 20,",
       false},
      {{"--slice-groups", "4", "--change-rate", "2"}, "\"slice_group_change_cycle\": 50,", false},
      {{"--slice-groups", "5", "--change-direction", "1"},
       "\"slice_group_change_cycle\": 99,",
       false},
      {{"--slice-groups", "6", "--groups", "5"}, "\"slice_group_map_type\": 6,", false},
  };
  for (const rewrite& r : rewrites) {
    std::string trace;
    for (const std::string& o : r.options) trace += o + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"python3", kTool, "rewrite", base + ".264", base + ".r.264"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
    std::string parsed;
    ASSERT_EQ(oracle_tool_run({"python3", kTool, "parse", base + ".r.264"}, &parsed), 0);
    EXPECT_NE(parsed.find(r.shows), std::string::npos);
    to_lists(base + ".r.264", base + ".r.lists");
    const std::vector<decoded_frame> frames = run_decoder(base + ".r.lists", "1280x720");
    ASSERT_EQ(frames.size(), 40u);
    for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0) << "frame " << f.index;
    EXPECT_EQ(our_hashes(frames), reference);
    if (r.ffmpeg_reads) {
      EXPECT_EQ(ffmpeg_hashes(base + ".r.264"), reference);
    }
  }
}

// Real slice groups: the stream tool's P stream of random-vector, P_Skip and I_PCM macroblocks
// (the kinds whose decode does not depend on their neighbours' samples) re-cut by the rewriter
// into slice groups of map types 0 to 6 (random runs, rectangles and ids; types 3 to 5 with a
// change cycle that moves from picture to picture), each group's macroblocks in slices of a
// few macroblocks, some in a shuffled order, every vector re-predicted from the new slices'
// neighbours (P_Skip where that gives the vector). ffmpeg does not take slice groups: our
// decode of each re-cut stream equals ffmpeg's decode of the stream before the re-cut, which
// has one slice per picture; and it does so at two picture sizes, with and without the loop
// filter.
TEST(H264DecodePictures, SliceGroupRecutsEqualTheOriginal) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct source {
    const char* size;
    const char* seed;
    bool deblock;
  };
  const source sources[] = {{"176x144", "3", true}, {"256x160", "4", false}};
  struct recut {
    int source;
    std::vector<std::string> options;
  };
  const std::vector<recut> recuts = {
      {0, {"--slice-groups", "0", "--groups", "3", "--slice-mbs", "9"}},
      {1, {"--slice-groups", "0", "--groups", "8", "--slice-mbs", "4", "--shuffle-slices", "1"}},
      {0, {"--slice-groups", "1", "--groups", "4"}},
      {1, {"--slice-groups", "1", "--groups", "2", "--slice-mbs", "6"}},
      {0, {"--slice-groups", "2", "--groups", "5", "--slice-mbs", "7", "--shuffle-slices", "2"}},
      {1, {"--slice-groups", "2", "--groups", "3"}},
      {0, {"--slice-groups", "3", "--change-rate", "3", "--slice-mbs", "10"}},
      {1,
       {"--slice-groups", "3", "--change-direction", "1", "--change-rate", "17", "--shuffle-slices",
        "3"}},
      {0,
       {"--slice-groups", "4", "--change-direction", "1", "--change-rate", "2", "--slice-mbs",
        "8"}},
      {1, {"--slice-groups", "4", "--change-rate", "20"}},
      {0, {"--slice-groups", "5", "--change-rate", "5", "--slice-mbs", "11"}},
      {1,
       {"--slice-groups", "5", "--change-direction", "1", "--change-rate", "9", "--shuffle-slices",
        "4"}},
      {0, {"--slice-groups", "6", "--groups", "8", "--slice-mbs", "5", "--shuffle-slices", "5"}},
      {1, {"--slice-groups", "6", "--groups", "3"}},
  };
  constexpr int kFrames = 6;
  std::vector<std::vector<std::string>> references;
  for (size_t i = 0; i < std::size(sources); ++i) {
    const std::string base = scratch.path() + "/o" + std::to_string(i);
    make_clip(base + ".yuv", sources[i].size, kFrames, "mandelbrot");
    std::vector<std::string> args = {"python3",       kTool,    "p-stream",      "--size",
                                     sources[i].size, "--seed", sources[i].seed, "--mix",
                                     "--range",       "48",     base + ".yuv",   base + ".264",
                                     base + ".json"};
    if (sources[i].deblock) args.push_back("--deblock");
    ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
    references.push_back(ffmpeg_hashes(base + ".264"));
    ASSERT_EQ(references.back().size(), size_t(kFrames));
  }
  std::vector<std::string> to_lists_args = {"python3", kTool, "annexb-to-lists"};
  for (size_t r = 0; r < recuts.size(); ++r) {
    std::vector<std::string> args = {
        "python3",
        kTool,
        "rewrite",
        scratch.path() + "/o" + std::to_string(recuts[r].source) + ".264",
        scratch.path() + "/r" + std::to_string(r) + ".264",
        "--recut",
        std::to_string(10 + r)};
    args.insert(args.end(), recuts[r].options.begin(), recuts[r].options.end());
    ASSERT_EQ(oracle_tool_run(args, nullptr), 0) << r;
    to_lists_args.push_back(scratch.path() + "/r" + std::to_string(r) + ".264");
  }
  // The maps the rewrites chose, from the tool's model: more than one group in a picture.
  std::vector<std::string> maps_args = to_lists_args;
  maps_args[2] = "picture-maps";
  maps_args.push_back(scratch.path() + "/maps.txt");
  ASSERT_EQ(oracle_tool_run(maps_args, nullptr), 0);
  to_lists_args.push_back(scratch.path() + "/r.lists");
  ASSERT_EQ(oracle_tool_run(to_lists_args, nullptr), 0);
  std::ifstream maps(scratch.path() + "/maps.txt");
  std::vector<std::string> map_lines;
  for (std::string line; std::getline(maps, line);) map_lines.push_back(line);
  ASSERT_EQ(map_lines.size(), recuts.size() * kFrames);
  // One decoder over every re-cut stream in turn (each starts with its parameter sets and an
  // IDR picture), created for the larger size.
  const std::vector<decoded_frame> frames = run_decoder(scratch.path() + "/r.lists", "256x160");
  ASSERT_EQ(frames.size(), recuts.size() * kFrames);
  for (size_t r = 0; r < recuts.size(); ++r) {
    std::string trace;
    for (const std::string& o : recuts[r].options) trace += o + " ";
    SCOPED_TRACE(trace);
    int split_pictures = 0;
    for (int i = 0; i < kFrames; ++i) {
      const decoded_frame& f = frames[r * kFrames + size_t(i)];
      const std::string& map = map_lines[r * kFrames + size_t(i)];
      split_pictures += map.find_first_not_of(map[0]) != std::string::npos;
      EXPECT_EQ(f.result, 0) << "frame " << i;
      EXPECT_EQ(f.md5, references[size_t(recuts[r].source)][size_t(i)]) << "frame " << i;
    }
    EXPECT_GE(split_pictures, kFrames - 2);
  }
}

// --- Packet lists, for the loss cases -------------------------------------------------------

struct list_entry {
  bytes packet;  // the RTP packet
};

std::vector<std::vector<list_entry>> read_lists(const bytes& data) {
  std::vector<std::vector<list_entry>> lists(1);
  size_t p = 0;
  while (p + 4 <= data.size()) {
    const size_t length = size_t{data[p]} << 8 | data[p + 1];
    if (length == 0xFFFF) {
      lists.emplace_back();
      p += 4;
      continue;
    }
    lists.back().push_back({bytes(data.begin() + long(p + 4), data.begin() + long(p + 4 + length))});
    p += (4 + length + 3) & ~size_t{3};
  }
  if (lists.back().empty()) lists.pop_back();
  return lists;
}

bytes write_lists(const std::vector<std::vector<list_entry>>& lists) {
  bytes out;
  for (const auto& list : lists) {
    for (const list_entry& e : list) {
      out.push_back(uint8_t(e.packet.size() >> 8));
      out.push_back(uint8_t(e.packet.size()));
      out.push_back(0xBE);
      out.push_back(0xEF);
      out.insert(out.end(), e.packet.begin(), e.packet.end());
      while (out.size() % 4) out.push_back(0);
    }
    for (uint8_t b : {0xFF, 0xFF, 0xBE, 0xEF}) out.push_back(b);
  }
  return out;
}

int payload_type(const list_entry& e) { return e.packet.size() > 12 ? e.packet[12] & 0x1F : -1; }
bool fu_end(const list_entry& e) { return payload_type(e) == 28 && e.packet.size() > 13 && (e.packet[13] & 0x40); }

// A lost last FU-A fragment ends the frame at the list end without error 29: the slices before
// it are kept, the rest is concealed with 35, and the picture is output. Random slice losses
// conceal with 35, give a picture for every frame that started one, and the decode is
// bit-exact again from the next IDR picture.
TEST(H264DecodePictures, LossesConcealAndRecoverAtTheNextIdrPicture) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/l";
  make_clip(base + ".yuv", "352x288", 40);
  x264_encode(base + ".yuv", "352x288", {"--keyint", "10", "--slices", "8"}, base + ".264", "");
  ASSERT_EQ(oracle_tool_run({"python3", kTool, "packetise", base + ".264", base + ".lists", "--mode", "stap-fu",
                             "--fu-threshold", "300", "--fu-piece", "200", "--out", "lists"},
                            nullptr),
            0);
  const std::vector<std::string> reference = ffmpeg_hashes(base + ".264");
  ASSERT_EQ(reference.size(), 40u);
  const auto lists = read_lists(oracle_read_file(base + ".lists"));
  ASSERT_EQ(lists.size(), 40u);
  // Frame 3 loses the end fragment of its last fragmented slice; frames 12 and 13 lose slices
  // (single packets or fragments) at random; frame 10 is the IDR picture that recovers.
  std::mt19937 random(1234);
  auto damaged = lists;
  auto& frame3 = damaged[3];
  int last_end = -1;
  for (size_t i = 0; i < frame3.size(); ++i)
    if (fu_end(frame3[i])) last_end = int(i);
  ASSERT_GE(last_end, 0);
  frame3.erase(frame3.begin() + last_end);
  for (int f : {22, 23}) {
    auto& list = damaged[size_t(f)];
    for (int drops = 0; drops < 2 && list.size() > 2; ++drops) {
      std::uniform_int_distribution<size_t> pick(1, list.size() - 1);
      list.erase(list.begin() + long(pick(random)));
    }
  }
  oracle_write_file(base + ".d.lists", write_lists(damaged));
  const std::vector<decoded_frame> frames = run_decoder(base + ".d.lists", "1280x720");
  ASSERT_EQ(frames.size(), 40u);
  for (const decoded_frame& f : frames) {
    SCOPED_TRACE(f.index);
    EXPECT_NE(f.md5, "-");  // every frame started a picture
    if (f.index < 3 || (f.index >= 10 && f.index < 22) || f.index >= 30) {
      EXPECT_EQ(f.result, 0);
      EXPECT_EQ(f.md5, reference[size_t(f.index)]);
    }
  }
  EXPECT_EQ(frames[3].result, h264_dec_error_concealed);
  EXPECT_NE(frames[3].md5, reference[3]);
  EXPECT_TRUE(frames[22].result == h264_dec_error_concealed || frames[22].result == h264_dec_error_next_nal);
}

// --- Direct cases --------------------------------------------------------------------------------

TEST(H264DecodeRules, ChromaQuantiserTable) {
  struct row {
    int qp, offset, expected;
  };
  // Table 8-15 with qPI limited to 0..51: QP 51 with offset 12 gives 39.
  for (const row& r : {row{51, 12, 39}, row{29, 0, 29}, row{30, 0, 29}, row{39, 0, 35}, row{51, 0, 39},
                       row{0, -12, 0}, row{40, -2, 35}}) {
    EXPECT_EQ(h264_dec_chroma_qp(r.qp, r.offset), r.expected) << r.qp << " " << r.offset;
  }
}

// Lists of SPS and PPS alone decode no picture and keep the output record of the picture before.
TEST(H264DecodeRules, ParameterSetsOnlyListDecodesNoPicture) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/p";
  make_clip(base + ".yuv", "176x144", 2);
  x264_encode(base + ".yuv", "176x144", {}, base + ".264", "");
  to_lists(base + ".264", base + ".lists");
  auto lists = read_lists(oracle_read_file(base + ".lists"));
  ASSERT_EQ(lists.size(), 2u);
  // A list of the first list's SPS and PPS packets between the two pictures.
  std::vector<list_entry> sets;
  for (const list_entry& e : lists[0])
    if (payload_type(e) == 7 || payload_type(e) == 8) sets.push_back(e);
  ASSERT_EQ(sets.size(), 2u);
  lists.insert(lists.begin() + 1, sets);
  const bytes data = write_lists(lists);
  auto decoder = std::make_unique<h264_decoder>();
  h264_decoder_init(decoder.get(), 176, 144, 0);
  std::vector<int> results;
  std::vector<bool> outputs;
  std::vector<const uint8_t*> planes;
  size_t offset = 0;
  for (const auto& list : lists) {
    const bytes one = write_lists({list});
    results.push_back(h264_decode_access_unit(decoder.get(), one.data(), int32_t(one.size())));
    outputs.push_back(decoder->has_output);
    planes.push_back(decoder->output.y);
    offset += one.size();
  }
  EXPECT_EQ(offset, data.size());
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(outputs, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(planes[1], planes[0]);  // the record still shows the first picture
  EXPECT_EQ(decoder->stats.pictures_output, 2u);
}

// A still picture: x264's P pictures are each one skip run over the whole picture, which
// decodes every macroblock after the slice data has ended.
TEST(H264DecodeRules, SkipRunOverThePicture) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/s";
  make_clip(base + ".yuv", "176x144", 8, "color=c=0x406080");
  x264_encode(base + ".yuv", "176x144", {}, base + ".264", "");
  to_lists(base + ".264", base + ".lists");
  const std::vector<decoded_frame> frames = run_decoder(base + ".lists", "176x144");
  ASSERT_EQ(frames.size(), 8u);
  for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0);
  EXPECT_EQ(our_hashes(frames), ffmpeg_hashes(base + ".264"));
}

// I_PCM macroblocks written by the stream tool: an IDR picture of them, then P pictures of
// alternating P_Skip and I_PCM macroblocks. The loop filter takes I_PCM at QP 0 (with the
// running QP of 26 the edges beside the skipped macroblocks would be filtered).
TEST(H264DecodeRules, PcmMacroblocksEqualFfmpeg) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/pcm";
  make_clip(base + ".yuv", "176x144", 4);
  ASSERT_EQ(oracle_tool_run({"python3", kTool, "pcm-stream", base + ".yuv", base + ".264", "--size", "176x144"},
                            nullptr),
            0);
  to_lists(base + ".264", base + ".lists");
  const std::vector<decoded_frame> frames = run_decoder(base + ".lists", "176x144");
  ASSERT_EQ(frames.size(), 4u);
  for (const decoded_frame& f : frames) EXPECT_EQ(f.result, 0);
  const std::vector<std::string> ours = our_hashes(frames);
  EXPECT_EQ(ours, ffmpeg_hashes(base + ".264"));
  EXPECT_NE(ours[0], ours[1]);
}

// More than 32 units before the first slice: the slice arrives in the second pass, may not
// start a picture and fails with error 5; the next frame decodes again.
TEST(H264DecodeRules, SliceAfterAFullPassStartsNoPicture) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/u";
  make_clip(base + ".yuv", "176x144", 2);
  x264_encode(base + ".yuv", "176x144", {"--keyint", "1"}, base + ".264", "");
  to_lists(base + ".264", base + ".lists");
  auto lists = read_lists(oracle_read_file(base + ".lists"));
  ASSERT_EQ(lists.size(), 2u);
  bytes delimiter(12, 0);
  delimiter.push_back(0x09);  // access unit delimiter
  delimiter.push_back(0xF0);
  for (int i = 0; i < 33; ++i) lists[0].insert(lists[0].begin(), list_entry{delimiter});
  oracle_write_file(base + ".u.lists", write_lists(lists));
  const std::vector<decoded_frame> frames = run_decoder(base + ".u.lists", "176x144");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].result, h264_dec_error_no_window);
  EXPECT_EQ(frames[0].md5, "-");
  EXPECT_EQ(frames[1].result, 0);
  EXPECT_EQ(frames[1].md5, ffmpeg_hashes(base + ".264")[1]);
}

// --- Alternative reconstruction mode --------------------------------------------------------

const std::string kAltModel = std::string(TB_SOURCE_DIR) + "/tools/h264_alt_model.py";

// A padded plane whose centre sample row `y` is addressed by at(y).
struct alt_patch {
  static constexpr int stride = 16;
  uint8_t samples[16 * 16] = {};
  uint8_t* at(int y, int x = 0) { return samples + (8 + y) * stride + 8 + x; }
};

// The per-sample table and chroma rounding at the values worked out by hand.
TEST(H264AltKernels, PerSampleValues) {
  struct row_case {
    int index;
    int taps[6];  // p[-2] .. p[3] along the row (horizontal entries) or column (vertical)
    bool vertical;
    int expected;
  };
  const row_case cases[] = {
      {2, {100, 100, 100, 100, 100, 100}, false, 100},
      {2, {16, 0, 100, 100, 0, 0}, false, 125},  // the standard's +16 rounding gives 126
      {8, {0, 0, 100, 100, 0, 0}, true, 125},    // p[-s] = 0, p[0] = p[s] = 100, p[2s] = 0
  };
  for (const row_case& c : cases) {
    alt_patch patch;
    for (int k = 0; k < 6; ++k) *(c.vertical ? patch.at(k - 2) : patch.at(0, k - 2)) = uint8_t(c.taps[k]);
    EXPECT_EQ(h264dec_pixel_table[c.index](patch.at(0), alt_patch::stride), c.expected) << c.index;
  }
  alt_patch patch;
  *patch.at(0) = 10;
  *patch.at(0, 1) = 21;
  *patch.at(1) = 30;
  EXPECT_EQ(h264dec_pixel_table[10](patch.at(0), alt_patch::stride), 25);
  *patch.at(0) = 200;  // (2, 2) reads no centre sample
  EXPECT_EQ(h264dec_pixel_table[10](patch.at(0), alt_patch::stride), 25);
  // Chroma: x = 1 with r odd is x' = 2, quarter fraction 1: avg(G, (G + H) >> 1); with r even
  // the fraction is 0, a copy.
  alt_patch chroma;
  for (int y = -8; y < 8; ++y) *chroma.at(y, 1) = 100;
  uint8_t out[4] = {};
  h264_alt_chroma_block(1, chroma.at(0), alt_patch::stride, 1, 0, out, 2, 2, 2);
  EXPECT_EQ(out[0], 25);
  h264_alt_chroma_block(2, chroma.at(0), alt_patch::stride, 1, 0, out, 2, 2, 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 100);
}

// The whole-block, four-block and 2x2 chroma forms equal the per-block kernel at each block's
// own vector, in both planes.
TEST(H264AltKernels, ChromaFormsEqualTheBlockKernel) {
  std::mt19937 random(3);
  bytes cb(48 * 48), cr(48 * 48);
  for (uint8_t& v : cb) v = uint8_t(random());
  for (uint8_t& v : cr) v = uint8_t(random());
  const uint8_t* at_cb = cb.data() + 20 * 48 + 20;
  const uint8_t* at_cr = cr.data() + 20 * 48 + 20;
  auto expected = [&](uint32_t r, const uint8_t* plane, const std::vector<std::array<int, 5>>& blocks) {
    bytes out(64);
    for (const auto& b : blocks)  // x, y, size, vector x, vector y
      h264_alt_chroma_block(r, plane + b[1] * 48 + b[0], 48, b[3], b[4], out.data() + b[1] * 8 + b[0], 8, b[2], b[2]);
    return out;
  };
  for (uint32_t r : {0u, 1u}) {
    bytes out_cb(64), out_cr(64);
    const h264_chroma_planes planes{at_cb, at_cr, 48, out_cb.data(), out_cr.data(), 8};
    h264_alt_chroma_mc_8x8(r, planes, mv_word_xy::make(-13, 22));
    EXPECT_EQ(out_cb, expected(r, at_cb, {{0, 0, 8, -13, 22}}));
    EXPECT_EQ(out_cr, expected(r, at_cr, {{0, 0, 8, -13, 22}}));
    const mv_word_xy four[4] = {mv_word_xy::make(1, 2), mv_word_xy::make(-3, 5), mv_word_xy::make(7, -7),
                                mv_word_xy::make(-9, -1)};
    h264_alt_chroma_mc_4x4(r, planes, four);
    std::vector<std::array<int, 5>> blocks;
    for (int b = 0; b < 4; ++b) blocks.push_back({4 * (b & 1), 4 * (b >> 1), 4, four[b].x(), four[b].y()});
    EXPECT_EQ(out_cb, expected(r, at_cb, blocks));
    EXPECT_EQ(out_cr, expected(r, at_cr, blocks));
    mv_word_native words[4 * 6];
    blocks.clear();
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col) {
        const int x = int(random() % 31) - 15, y = int(random() % 31) - 15;
        words[row * 6 + col] = mv_word_native::make(x, y, 0);
        blocks.push_back({2 * col, 2 * row, 2, x, y});
      }
    h264_alt_chroma_mc_2x2(r, planes, words, 6);
    EXPECT_EQ(out_cb, expected(r, at_cb, blocks));
    EXPECT_EQ(out_cr, expected(r, at_cr, blocks));
  }
}

// The luma loop filter on a macroblock edge: activity at the limit or clip 0 change nothing;
// below the limit each line moves by d and d / 2 with the edge's own sample choice.
TEST(H264AltKernels, LumaLoopFilter) {
  // One vertical edge at column 4 of a 16-wide block: p2 p1 p0 | q0 q1 q2 = 20 30 30 | 50 40 10.
  const uint8_t line[8] = {0, 20, 30, 30, 50, 40, 10, 0};
  struct filter_case {
    int clip, limit;
    bool changed;
  };
  // Activity: |50 - 80 + 10| + |30 - 30| on lines 2 and 5 = 40.
  const filter_case cases[] = {{100, 40, false}, {0, 100, false}, {100, 41, true}};
  for (const filter_case& c : cases) {
    uint8_t block[16 * 16];
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) block[y * 16 + x] = x < 8 ? line[x] : 0;
    const bool on[2] = {true, false};
    h264_alt_loop_filter_luma_v(true, block, 16, 1, c.clip, c.limit, on);
    for (int y = 0; y < 8; ++y) {
      const uint8_t expected[8] = {0, 20, uint8_t(c.changed ? 39 : 30), uint8_t(c.changed ? 48 : 30),
                                   uint8_t(c.changed ? 32 : 50), uint8_t(c.changed ? 31 : 40), 10, 0};
      EXPECT_EQ(std::vector<uint8_t>(block + y * 16, block + y * 16 + 8), std::vector<uint8_t>(expected, expected + 8))
          << c.clip << " " << c.limit << " line " << y;
    }
    for (int y = 8; y < 16; ++y) EXPECT_EQ(block[y * 16 + 3], 30) << "half 1 is off";
  }
  for (int i = 0; i < 52; ++i) {
    EXPECT_EQ(h264_alt_clip_table_raised[i] != h264_alt_clip_table[i], i < 16) << i;
    EXPECT_EQ(h264_alt_limit_table[i] == 0, i < 16) << i;
  }
  EXPECT_EQ(h264_alt_clip_table[14], 0);  // QP 14 without offsets filters nothing
}

// Every luma quarter-sample and chroma eighth-sample vector of -7..7 (both chroma roundings)
// over a random plane equals the model.
TEST(H264AltKernels, PredictionEqualsModel) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::mt19937 random(7);
  bytes plane(64 * 64);
  for (uint8_t& v : plane) v = uint8_t(random());
  {
    std::ofstream f(scratch.path() + "/plane", std::ios::binary);
    f.write(reinterpret_cast<const char*>(plane.data()), std::streamsize(plane.size()));
  }
  ASSERT_EQ(oracle_tool_run({"python3", kAltModel, "mc", scratch.path() + "/plane", scratch.path() + "/out"}, nullptr),
            0);
  const bytes expected = oracle_read_file(scratch.path() + "/out");
  bytes ours;
  const uint8_t* block = plane.data() + 24 * 64 + 24;
  uint8_t out[64];
  for (int y = -7; y <= 7; ++y)
    for (int x = -7; x <= 7; ++x) {
      h264_mc_pixel_loop(block, 64, x, y, out, 8, 8, 8);
      ours.insert(ours.end(), out, out + 64);
    }
  for (uint32_t r : {0u, 1u})
    for (int y = -7; y <= 7; ++y)
      for (int x = -7; x <= 7; ++x) {
        h264_alt_chroma_block(r, block, 64, x, y, out, 8, 8, 8);
        ours.insert(ours.end(), out, out + 64);
      }
  ASSERT_EQ(ours.size(), expected.size());
  for (size_t i = 0; i < ours.size(); i += 64)
    ASSERT_EQ(bytes(ours.begin() + long(i), ours.begin() + long(i + 64)),
              bytes(expected.begin() + long(i), expected.begin() + long(i + 64)))
        << "block " << i / 64;
}

// The SEI unit: payloadType 5, size 17, our UUID, then the flag byte (switch in bit 6).
bytes alt_sei_payload(bool on, int changed_byte = -1) {
  bytes unit = {0x05, 0x11};
  for (int i = 0; i < 16; ++i) unit.push_back(uint8_t(h264_alt_sei_uuid[i] ^ (i == changed_byte ? 1 : 0)));
  unit.push_back(on ? 0x40 : 0x00);
  unit.push_back(0x80);
  return unit;
}

// Reads stay inside the unit: sizes past it, 255-chains running off its end and truncated
// UUIDs switch nothing and count a drop; other types, short sizes and foreign UUIDs are
// ignored; the switch bit sets both flags and clears them again.
TEST(H264AltSei, SwitchAndBounds) {
  struct sei_case {
    const char* name;
    bytes unit;
    bool start_on;
    bool switched;
    bool on_after;
    bool dropped;
  };
  bytes truncated = alt_sei_payload(true);
  truncated.resize(10);
  bytes long_size = alt_sei_payload(true);
  long_size[1] = 0x13;  // one past the stop-bit byte
  bytes chain_type(40, 0xFF);
  bytes huge_size = {0x05, 0xFF, 0xFF, 0xFF, 0x10};
  bytes type_260 = alt_sei_payload(true);
  type_260.insert(type_260.begin(), 0xFF);  // 255 + 5
  bytes short_size = alt_sei_payload(true);
  short_size[1] = 16;
  const sei_case cases[] = {
      {"on", alt_sei_payload(true), false, true, true, false},
      {"off", alt_sei_payload(false), true, true, false, false},
      {"uuid byte 0 differs", alt_sei_payload(true, 0), false, false, false, false},
      {"uuid byte 15 differs", alt_sei_payload(true, 15), false, false, false, false},
      {"type 260", type_260, false, false, false, false},
      {"size without the flag byte", short_size, false, false, false, false},
      {"size past the unit", long_size, false, false, false, true},
      {"truncated uuid", truncated, false, false, false, true},
      {"type chain to the end", chain_type, false, false, false, true},
      {"size chain to the end", huge_size, false, false, false, true},
      {"empty", bytes{}, true, false, true, true},
  };
  for (const sei_case& c : cases) {
    auto decoder = std::make_unique<h264_decoder>();
    h264_decoder_init(decoder.get(), 176, 144, 0);
    h264_decoder_set_alternative(decoder.get(), c.start_on, false);
    h264dec_context& context = decoder->context;
    std::copy(c.unit.begin(), c.unit.end(), context.nal.buffer);
    context.nal.length = int32_t(c.unit.size());
    context.nal.nal_unit_type = 6;
    EXPECT_EQ(h264_dec_read_sei(decoder.get()), c.switched) << c.name;
    EXPECT_EQ(decoder->alt_prediction, c.on_after) << c.name;
    EXPECT_EQ(decoder->alt_filter, c.on_after) << c.name;
    EXPECT_EQ(decoder->sei_messages_dropped, c.dropped ? 1u : 0u) << c.name;
    EXPECT_FALSE(context.reader.overrun) << c.name;
    EXPECT_EQ(context.first_error, 0) << c.name;
  }
}

bytes read_or_empty(const std::string& path) { return oracle_read_file(path); }

// Decodes lists with our tool into I420 bytes.
bytes decode_yuv(const std::string& lists, const std::string& size, const std::vector<std::string>& flags,
                 const std::string& out) {
  std::vector<std::string> args = {kDecoder, "--size", size};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"--yuv", out, lists});
  EXPECT_EQ(oracle_tool_run(args, nullptr), 0);
  return read_or_empty(out);
}

bytes ffmpeg_yuv(const std::string& annexb, const std::string& out, bool unfiltered) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-threads", "1"};
  if (unfiltered) args.insert(args.end(), {"-skip_loop_filter", "all"});
  args.insert(args.end(), {"-i", annexb, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", out});
  EXPECT_EQ(oracle_tool_run(args, nullptr), 0);
  return read_or_empty(out);
}

// Packet lists with an SEI packet (the RTP header of the list's first packet) placed before
// entry `position` of list `index`.
void insert_sei(std::vector<std::vector<list_entry>>* lists, size_t index, size_t position, const bytes& payload) {
  list_entry e;
  e.packet.assign((*lists)[index][0].packet.begin(), (*lists)[index][0].packet.begin() + 12);
  e.packet.push_back(0x06);
  e.packet.insert(e.packet.end(), payload.begin(), payload.end());
  (*lists)[index].insert((*lists)[index].begin() + long(position), e);
}

void write_bytes(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Intra-only x264 streams at one QP (CAVLC, default deblocking): with the mode on, through the
// creation record or the SEI, our decode equals the model's filter over ffmpeg's unfiltered
// decode. At QP 10 x264 disables deblocking unless offsets lift it (3:3 here); the threshold
// flags then raise the chroma clip from 0 to 1. At QP 14 nothing is filtered.
TEST(H264AltDecode, IntraLoopFilterEqualsModel) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/a";
  make_clip(base + ".yuv", "176x144", 1);
  struct filter_case {
    int qp;
    int offset;  // both offset_div2 values
    bool threshold;
    bool by_sei;
    bool filtered;
  };
  const filter_case cases[] = {{10, 3, false, false, true}, {10, 3, true, false, true}, {14, 0, false, true, false},
                               {16, 0, false, false, true}, {25, 0, true, true, true},  {34, 0, false, false, true},
                               {43, -2, false, true, true}, {51, 0, true, false, true}};
  for (const filter_case& c : cases) {
    const std::string q = base + std::to_string(c.qp) + (c.threshold ? "t" : "");
    const std::string offset = std::to_string(c.offset);
    x264_encode(base + ".yuv", "176x144",
                {"--keyint", "1", "--qp", std::to_string(c.qp), "--ipratio", "1", "--aq-mode", "0", "--deblock",
                 offset + ":" + offset},
                q + ".264", "");
    to_lists(q + ".264", q + ".lists");
    std::vector<std::string> flags;
    if (c.by_sei) {
      auto lists = read_lists(oracle_read_file(q + ".lists"));
      insert_sei(&lists, 0, 0, alt_sei_payload(true));
      write_bytes(q + ".lists", write_lists(lists));
    } else {
      flags.push_back("--alternative");
    }
    if (c.threshold) flags.push_back("--threshold");
    const bytes ours = decode_yuv(q + ".lists", "176x144", flags, q + ".ours.yuv");
    ffmpeg_yuv(q + ".264", q + ".raw.yuv", true);
    ASSERT_EQ(oracle_tool_run({"python3", kAltModel, "intra-filter", "--size", "176x144", "--qp", std::to_string(c.qp),
                               "--flags", c.threshold ? "11" : "00", "--offsets", offset, offset, q + ".raw.yuv",
                               q + ".model.yuv"},
                              nullptr),
              0);
    const bytes model = oracle_read_file(q + ".model.yuv");
    ASSERT_EQ(ours.size(), model.size()) << c.qp;
    EXPECT_TRUE(ours == model) << "qp " << c.qp << " threshold " << c.threshold;
    EXPECT_EQ(model != oracle_read_file(q + ".raw.yuv"), c.filtered) << c.qp;
  }
}

// Switching: our SEI before the first picture changes the decode (P pictures with sub-sample
// vectors, deblocking on) until a second SEI with the bit clear before the IDR picture at
// frame 6 brings back ffmpeg's decode from there on; an SEI whose UUID differs in one byte
// (and x264's own user-data SEI) switches nothing. A switch before the third slice of a
// picture leaves the slices before it standard. Intra pictures without deblocking cannot be
// changed by the mode and equal ffmpeg.
TEST(H264AltDecode, SeiSwitchesTheMode) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/s";
  const int frame_bytes = 176 * 144 * 3 / 2;
  make_clip(base + ".yuv", "176x144", 12);
  x264_encode(base + ".yuv", "176x144", {"--keyint", "6", "--min-keyint", "6", "--scenecut", "0"}, base + ".264", "");
  to_lists(base + ".264", base + ".lists");
  const bytes reference = ffmpeg_yuv(base + ".264", base + ".ff.yuv", false);
  ASSERT_EQ(reference.size(), size_t(12 * frame_bytes));
  auto frame_equal = [&](const bytes& ours, int frame) {
    return ours.size() == reference.size() &&
           std::equal(ours.begin() + long(frame) * frame_bytes, ours.begin() + long(frame + 1) * frame_bytes,
                      reference.begin() + long(frame) * frame_bytes);
  };
  const auto lists = read_lists(oracle_read_file(base + ".lists"));
  ASSERT_EQ(lists.size(), 12u);
  {
    auto switched = lists;
    insert_sei(&switched, 0, 0, alt_sei_payload(true));
    insert_sei(&switched, 6, 0, alt_sei_payload(false));
    write_bytes(base + ".on.lists", write_lists(switched));
    const bytes ours = decode_yuv(base + ".on.lists", "176x144", {}, base + ".on.yuv");
    for (int f = 0; f < 6; ++f) EXPECT_FALSE(frame_equal(ours, f)) << f;
    for (int f = 6; f < 12; ++f) EXPECT_TRUE(frame_equal(ours, f)) << f;
  }
  for (const int changed : {0, 7, 15}) {
    auto foreign = lists;
    insert_sei(&foreign, 0, 0, alt_sei_payload(true, changed));
    write_bytes(base + ".f.lists", write_lists(foreign));
    const bytes ours = decode_yuv(base + ".f.lists", "176x144", {}, base + ".f.yuv");
    for (int f = 0; f < 12; ++f) EXPECT_TRUE(frame_equal(ours, f)) << "byte " << changed << " frame " << f;
  }
  // Four slices per picture, no deblocking: a switch before slice 2 of frame 3.
  const std::string sliced = base + ".sl";
  x264_encode(base + ".yuv", "176x144", {"--slices", "4", "--no-deblock"}, sliced + ".264", "");
  to_lists(sliced + ".264", sliced + ".lists");
  const bytes sliced_reference = ffmpeg_yuv(sliced + ".264", sliced + ".ff.yuv", false);
  auto sliced_lists = read_lists(oracle_read_file(sliced + ".lists"));
  ASSERT_EQ(sliced_lists.size(), 12u);
  size_t slice_position = 0, slices = 0;
  for (size_t i = 0; i < sliced_lists[3].size() && slices < 3; ++i)
    if (payload_type(sliced_lists[3][i]) == 1 && ++slices == 3) slice_position = i;
  ASSERT_EQ(slices, 3u);
  insert_sei(&sliced_lists, 3, slice_position, alt_sei_payload(true));
  write_bytes(sliced + ".on.lists", write_lists(sliced_lists));
  const bytes ours = decode_yuv(sliced + ".on.lists", "176x144", {}, sliced + ".on.yuv");
  ASSERT_EQ(ours.size(), sliced_reference.size());
  auto range_equal = [&](size_t from, size_t to) {
    return std::equal(ours.begin() + long(from), ours.begin() + long(to), sliced_reference.begin() + long(from));
  };
  EXPECT_TRUE(range_equal(0, size_t(3) * frame_bytes));
  // Slices 0 and 1 cover at least the first two macroblock rows (99 macroblocks in 4 slices).
  EXPECT_TRUE(range_equal(size_t(3) * frame_bytes, size_t(3) * frame_bytes + 176 * 32));
  EXPECT_FALSE(range_equal(size_t(3) * frame_bytes, size_t(4) * frame_bytes));
  // Intra pictures without deblocking: the mode cannot change a sample.
  const std::string intra = base + ".i";
  x264_encode(base + ".yuv", "176x144", {"--keyint", "1", "--no-deblock"}, intra + ".264", "");
  to_lists(intra + ".264", intra + ".lists");
  EXPECT_EQ(decode_yuv(intra + ".lists", "176x144", {"--alternative"}, intra + ".ours.yuv"),
            ffmpeg_yuv(intra + ".264", intra + ".ff.yuv", false));
}

// The stream tool's P pictures (an I_PCM IDR picture, then 16x16 macroblocks with random
// vectors up to 40 samples, past the 32-sample border, and no coefficients; frame_num odd and
// even): without the SEI the decode equals ffmpeg's (the streams are sound); with our SEI
// before the first P picture (placed in the lists, or in the byte stream by the tool) it
// equals the model frame by frame, deblocking off and on (the filter's halves chosen by
// vector differences).
TEST(H264AltDecode, PredictionStreamsEqualModel) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/p";
  make_clip(base + ".yuv", "176x144", 5);
  for (const bool deblock : {false, true}) {
    const std::string q = base + (deblock ? "d" : "n");
    std::vector<std::string> args = {"python3", kTool, "p-stream", "--size", "176x144", "--seed", deblock ? "2" : "1"};
    if (deblock) args.push_back("--deblock");
    args.insert(args.end(), {base + ".yuv", q + ".264", q + ".json"});
    ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
    to_lists(q + ".264", q + ".lists");
    EXPECT_EQ(decode_yuv(q + ".lists", "176x144", {}, q + ".std.yuv"), ffmpeg_yuv(q + ".264", q + ".ff.yuv", false))
        << deblock;
    auto lists = read_lists(oracle_read_file(q + ".lists"));
    ASSERT_EQ(lists.size(), 5u);
    insert_sei(&lists, 1, 0, alt_sei_payload(true));
    write_bytes(q + ".alt.lists", write_lists(lists));
    const bytes ours = decode_yuv(q + ".alt.lists", "176x144", {}, q + ".alt.yuv");
    std::vector<std::string> model_args = {"python3", kAltModel, "p-pictures", "--size", "176x144"};
    if (deblock) model_args.push_back("--deblock");
    model_args.insert(model_args.end(), {base + ".yuv", q + ".json", q + ".model.yuv"});
    ASSERT_EQ(oracle_tool_run(model_args, nullptr), 0);
    const bytes model = oracle_read_file(q + ".model.yuv");
    const size_t frame_bytes = 176 * 144 * 3 / 2;
    ASSERT_EQ(ours.size(), 5 * frame_bytes);
    ASSERT_EQ(model.size(), ours.size());
    for (size_t f = 0; f < 5; ++f)
      EXPECT_TRUE(std::equal(ours.begin() + long(f * frame_bytes), ours.begin() + long((f + 1) * frame_bytes),
                             model.begin() + long(f * frame_bytes)))
          << "deblock " << deblock << " frame " << f;
    // The tool's own SEI writer: the same message in the byte stream, which ffmpeg ignores.
    ASSERT_EQ(oracle_tool_run({"python3", kTool, "sei", "--bit", "1", "--before", "1", q + ".264", q + ".sei.264"},
                              nullptr),
              0);
    to_lists(q + ".sei.264", q + ".sei.lists");
    EXPECT_TRUE(decode_yuv(q + ".sei.lists", "176x144", {}, q + ".sei.yuv") == model) << deblock;
    EXPECT_EQ(ffmpeg_yuv(q + ".sei.264", q + ".sei.ff.yuv", false), oracle_read_file(q + ".ff.yuv")) << deblock;
  }
}

// The filter over x264 P pictures (every macroblock kind, partitions down to 4x4, coefficients,
// intra macroblocks in P pictures, offsets, several slices): each picture just before its
// filter (the decoder's before-filter call) goes through the model's filter with the
// macroblocks' kinds, QPs, coded blocks and vectors, and the result equals our filtered
// picture. The unfiltered pictures come from our own prediction in the mode, which the model
// holds separately (PredictionStreamsEqualModel); here the filter's decisions are on trial.
struct unfiltered_capture {
  bytes pictures;
  bytes info;  // per macroblock: its mb_info record, then its 16 vector words
};

// Appends a picture's three planes as I420.
void append_i420(bytes* out, const uint8_t* const planes[3], int stride, int chroma_stride,
                 int width, int height) {
  for (int k = 0; k < 3; ++k) {
    const int w = k ? width / 2 : width, h = k ? height / 2 : height;
    const int s = k ? chroma_stride : stride;
    for (int y = 0; y < h; ++y) out->insert(out->end(), planes[k] + y * s, planes[k] + y * s + w);
  }
}

void capture_unfiltered(void* user, const h264_decoder* d) {
  auto* out = static_cast<unfiltered_capture*>(user);
  const storable_picture* p = d->current;
  const uint8_t* const planes[3] = {p->y, p->u, p->v};
  append_i420(&out->pictures, planes, p->stride, p->chroma_stride, p->width, p->height);
  for (int32_t i = 0; i < d->sets.pic_size_in_mbs; ++i) {
    const auto* record = reinterpret_cast<const uint8_t*>(&d->mbs[i]);
    out->info.insert(out->info.end(), record, record + sizeof(mb_info));
    const auto* words = reinterpret_cast<const uint8_t*>(d->mb_vectors.get() + size_t(i) * 16);
    out->info.insert(out->info.end(), words, words + 16 * sizeof(uint32_t));
  }
}

TEST(H264AltDecode, X264PictureFilterEqualsModel) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string base = scratch.path() + "/f";
  const int frames = 10, frame_bytes = 176 * 144 * 3 / 2;
  make_clip(base + ".yuv", "176x144", frames);
  struct filter_case {
    std::vector<std::string> options;
    int offset_a, offset_b;
    bool threshold;
    bool by_sei;
  };
  const filter_case cases[] = {
      {{"--preset", "veryfast", "--partitions", "all", "--crf", "26"}, 0, 0, false, false},
      {{"--partitions", "all", "--deblock", "2:-1", "--crf", "32", "--keyint", "5"}, 2, -1, true, false},
      {{"--slices", "4", "--constrained-intra", "--deblock", "-2:3", "--crf", "20"}, -2, 3, false, true},
  };
  int index = 0;
  for (const filter_case& c : cases) {
    SCOPED_TRACE(index);
    const std::string q = base + std::to_string(index++);
    std::vector<std::string> options = c.options;
    if (std::find(options.begin(), options.end(), "--deblock") == options.end())
      options.insert(options.end(), {"--deblock", "0:0"});
    x264_encode(base + ".yuv", "176x144", options, q + ".264", "");
    to_lists(q + ".264", q + ".lists");
    auto lists = read_lists(oracle_read_file(q + ".lists"));
    ASSERT_EQ(lists.size(), size_t(frames));
    if (c.by_sei) insert_sei(&lists, 0, 0, alt_sei_payload(true));
    auto decoder = std::make_unique<h264_decoder>();
    h264_decoder_init(decoder.get(), 176, 144, 0);
    if (!c.by_sei) h264_decoder_set_alternative(decoder.get(), true, c.threshold);
    unfiltered_capture capture;
    decoder->before_loop_filter = &capture_unfiltered;
    decoder->before_loop_filter_user = &capture;
    bytes ours;
    for (const auto& list : lists) {
      const bytes one = write_lists({list});
      ASSERT_EQ(h264_decode_access_unit(decoder.get(), one.data(), int32_t(one.size())), 0);
      ASSERT_TRUE(decoder->has_output);
      const h264dec_output& o = decoder->output;
      const uint8_t* const planes[3] = {o.y, o.u, o.v};
      append_i420(&ours, planes, o.stride, o.chroma_stride, 176, 144);
    }
    ASSERT_EQ(capture.pictures.size(), size_t(frames) * frame_bytes);
    oracle_write_file(q + ".raw.yuv", capture.pictures);
    oracle_write_file(q + ".info", capture.info);
    ASSERT_EQ(oracle_tool_run({"python3", kAltModel, "mb-filter", "--size", "176x144", "--flags",
                               c.threshold ? "11" : "00", "--offsets", std::to_string(c.offset_a),
                               std::to_string(c.offset_b), q + ".raw.yuv", q + ".info", q + ".model.yuv"},
                              nullptr),
              0);
    const bytes model = oracle_read_file(q + ".model.yuv");
    ASSERT_EQ(model.size(), ours.size());
    for (int f = 0; f < frames; ++f) {
      const auto from = long(f) * frame_bytes, to = long(f + 1) * frame_bytes;
      EXPECT_TRUE(std::equal(ours.begin() + from, ours.begin() + to, model.begin() + from))
          << "frame " << f;
      // The filter did change the picture, so the comparison says something.
      EXPECT_FALSE(std::equal(ours.begin() + from, ours.begin() + to,
                              capture.pictures.begin() + from))
          << "frame " << f;
    }
  }
}

}  // namespace
