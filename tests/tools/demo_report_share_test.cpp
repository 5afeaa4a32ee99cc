// tools/demo_report.py's Sharing line, and its Adaptive line for the encoder's re-creations a
// share's rates cause, on made-up run folders: mcu_peer's events, the client's standard error
// and a recorded content stream that x264 wrote and ffmpeg decodes (or cannot).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/demo_report_call.h"

namespace {

const std::string kStreamTool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";

// A few pictures of ffmpeg's test pattern as an H.264 Annex B stream; false when it fails.
bool encode_pictures(const std::string& size, const std::string& path) {
  return oracle_tool_run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "testsrc=size=" + size + ":rate=30", "-frames:v", "3", "-c:v",
                          "libx264", "-f", "h264", path},
                         nullptr) == 0;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The run folder of a row: `parent`/runN with its rec/; "" when it cannot be made.
std::string make_run(const std::string& parent, size_t number) {
  const std::string run = parent + "/run" + std::to_string(number);
  if (mkdir(run.c_str(), 0700) != 0 || mkdir((run + "/rec").c_str(), 0700) != 0) return "";
  return run;
}

// What a row's check printed against what it must say: its verdict, and a part of its figure.
void expect_line(const std::string& line, bool ok, const char* figure, const char* what) {
  EXPECT_EQ(line.substr(0, 4), ok ? "ok  " : "MISS") << what << ": " << line;
  EXPECT_NE(line.find(figure), std::string::npos) << what << ": " << line;
}

// mcu.jsonl as mcu_peer writes it: one JSON line per event (and per line of its log).
std::string mcu_events(const std::vector<const char*>& names) {
  std::string text = "{\"log\":\"mcu_peer started\"}\n{\"event\":\"call_connected\",\"connection\":1}\n";
  for (const char* name : names) {
    text += std::string("{\"event\":\"") + name + "\",\"connection\":1";
    if (std::string(name) == "content_channel") text += ",\"active\":1";
    text += "}\n";
  }
  return text;
}

// A records file (per packet a 2-byte big-endian length, then the packet) without its first
// packet: single NAL unit packets from x264 start with the sequence parameter set.
std::vector<uint8_t> without_first_packet(const std::vector<uint8_t>& records) {
  if (records.size() < 2) return {};
  const size_t first = 2 + (size_t(records[0]) << 8 | records[1]);
  return first < records.size() ? std::vector<uint8_t>(records.begin() + first, records.end())
                                : std::vector<uint8_t>{};
}

enum class Content { none, decodes, parameter_sets_lost };

struct ShareCase {
  const char* what;
  const char* token;  // the --token the demo gave mcu_peer, "" for a run without --share
  std::vector<const char*> events;
  const char* err;  // the client's standard error
  Content content;
  bool ok;
  const char* figure;  // a part of the line's figure
};

const char* const kRefusalBox = "box Error: Unable to share desktop\n";
const char* const kHeadlessDialog = "ui script: dialog 131: left open; closed\n";

const ShareCase kShareCases[] = {
    {"granted, content decodes, released", "grant",
     {"token_requested", "content_channel", "token_released"}, "", Content::decodes, true,
     "content packets decode to 3 pictures, released"},
    {"the token never released", "grant", {"token_requested", "content_channel"}, "",
     Content::decodes, false, "content channel opened, the token never released"},
    {"released before the content channel", "grant",
     {"token_requested", "token_released", "content_channel"}, "", Content::decodes, false,
     "the token never released"},
    {"granted, no content channel", "grant", {"token_requested"}, "", Content::none, false,
     "asked for the token, no content channel opened"},
    {"content recorded without its parameter sets", "grant",
     {"token_requested", "content_channel", "token_released"}, "", Content::parameter_sets_lost,
     false, "decode to 0 pictures"},
    {"no content recorded", "grant", {"token_requested", "content_channel", "token_released"}, "",
     Content::none, false, "0 content packets decode to 0 pictures"},
    {"a headless run's dialog ended at once", "grant",
     {"token_requested", "content_channel", "token_released"}, kHeadlessDialog, Content::none,
     true, "the dialog of a run without a user ended at once"},
    {"refused, the box shown", "refuse", {"token_requested"}, kRefusalBox, Content::none, true,
     "refused: \"Unable to share desktop\" shown"},
    {"refused, yet a content channel", "refuse", {"token_requested", "content_channel"},
     kRefusalBox, Content::decodes, false, "refused, yet a content channel was opened"},
    {"refused, no box shown", "refuse", {"token_requested"}, "", Content::none, false,
     "no content channel opened"},
    {"a run without --share", "", {}, "", Content::none, true, "no share"},
    {"--share, the client never asked", "grant", {}, "", Content::none, false,
     "the client never asked for it"},
};

TEST(DemoReportSharing, the_sharing_line_judges_the_token_exchange_and_the_content) {
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string coded = directory.path() + "/content.h264";
  const std::string packets = directory.path() + "/content.rtp";
  ASSERT_TRUE(encode_pictures("64x48", coded));
  ASSERT_EQ(oracle_tool_run({"python3", kStreamTool, "packetise", coded, packets}, nullptr), 0);
  const std::vector<uint8_t> decodable = oracle_read_file(packets);
  ASSERT_FALSE(decodable.empty());

  std::vector<std::string> runs;
  for (const ShareCase& row : kShareCases) {
    const std::string run = make_run(directory.path(), runs.size());
    ASSERT_FALSE(run.empty());
    runs.push_back(run);
    write_text(run + "/mcu.jsonl", mcu_events(row.events));
    write_text(run + "/klav.err", std::string("demo: the client's own lines\n") + row.err);
    if (*row.token) write_text(run + "/mcu.flags", std::string("--token\n") + row.token + "\n");
    if (row.content == Content::decodes) oracle_write_file(run + "/rec/content.rtp", decodable);
    if (row.content == Content::parameter_sets_lost)
      oracle_write_file(run + "/rec/content.rtp", without_first_packet(decodable));
  }
  const std::vector<std::string> lines =
      demo_report_check("demo_report.check_sharing(run)", runs);
  ASSERT_EQ(lines.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i)
    expect_line(lines[i], kShareCases[i].ok, kShareCases[i].figure, kShareCases[i].what);
}

struct AdaptiveCase {
  const char* what;
  bool size_changes;  // the recorded stream: 64x48, 32x32, 64x48 pictures; else 64x48 only
  std::vector<std::string> lines;
  bool ok;
  const char* figure;
};

const AdaptiveCase kAdaptiveCases[] = {
    {"a share's re-creations, down and back",
     true,
     {"1000: KLAV: Callback: Call connected",
      "4000: KLAV: Video encoder re-created at 32x32: rate 128, mpi 1",
      "9000: KLAV: Video encoder re-created at 64x48: rate 384, mpi 1"},
     true,
     "0 step(s) logged; stream sizes 64x48, 32x32, 64x48"},
    {"a size change nothing logged",
     true,
     {"1000: KLAV: Callback: Call connected"},
     false,
     "the log's sizes were 64x48"},
    {"re-created at the same size only",
     true,
     {"1000: KLAV: Callback: Call connected",
      "4000: KLAV: Video encoder re-created at 64x48: rate 128, mpi 2"},
     false,
     "the log's sizes were 64x48"},
    {"re-creations the stream never shows",
     false,
     {"1000: KLAV: Callback: Call connected",
      "4000: KLAV: Video encoder re-created at 32x32: rate 128, mpi 1",
      "9000: KLAV: Video encoder re-created at 64x48: rate 384, mpi 1"},
     false,
     "the log's sizes were 64x48, 32x32, 64x48"},
    // A headless share ends at once: its smaller encoder lives 17 ms, and a picture passes
    // through it or not.
    {"a share's brief size, a picture through it",
     true,
     {"1000: KLAV: Callback: Call connected",
      "7175: KLAV: Video encoder re-created at 32x32: rate 128, mpi 1",
      "7192: KLAV: Video encoder re-created at 64x48: rate 384, mpi 1"},
     true,
     "stream sizes 64x48, 32x32, 64x48"},
    {"a share's brief size, no picture through it",
     false,
     {"1000: KLAV: Callback: Call connected",
      "7175: KLAV: Video encoder re-created at 32x32: rate 128, mpi 1",
      "7192: KLAV: Video encoder re-created at 64x48: rate 384, mpi 1"},
     true,
     "stream sizes 64x48"},
    {"the ladder's step down, the share's end back up",
     true,
     {"1000: KLAV: Callback: Call connected",
      "2000: KLAV: Decreasing tx video resolution to 32x32",
      "3000: KLAV: Decreasing tx video frame rate to 15fps",
      "9000: KLAV: Video encoder re-created at 64x48: rate 384, mpi 2"},
     true,
     "2 step(s) logged; stream sizes 64x48, 32x32, 64x48; first degrade steps 1000 and 2000 ms"},
};

TEST(DemoReportAdaptive, a_shares_encoder_re_creations_explain_its_size_changes) {
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string full = directory.path() + "/full.h264";
  const std::string small = directory.path() + "/small.h264";
  ASSERT_TRUE(encode_pictures("64x48", full));
  ASSERT_TRUE(encode_pictures("32x32", small));
  const std::vector<uint8_t> full_bytes = oracle_read_file(full);
  const std::vector<uint8_t> small_bytes = oracle_read_file(small);
  std::vector<uint8_t> changing = full_bytes;
  changing.insert(changing.end(), small_bytes.begin(), small_bytes.end());
  changing.insert(changing.end(), full_bytes.begin(), full_bytes.end());

  std::vector<std::string> runs;
  for (const AdaptiveCase& row : kAdaptiveCases) {
    const std::string run = make_run(directory.path(), runs.size());
    ASSERT_FALSE(run.empty());
    runs.push_back(run);
    std::string log;
    for (const std::string& line : row.lines) log += line + "\n";
    write_text(run + "/log.txt", log);
    oracle_write_file(run + "/video.h264", row.size_changes ? changing : full_bytes);
  }
  const std::vector<std::string> lines = demo_report_check(
      "demo_report.check_adaptive(run, open(run + '/log.txt').read().splitlines(), "
      "(run + '/video.h264', 'h264'))",
      runs);
  ASSERT_EQ(lines.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i)
    expect_line(lines[i], kAdaptiveCases[i].ok, kAdaptiveCases[i].figure, kAdaptiveCases[i].what);
}

// The Video in line's steps over the tags of the matching shown pictures ("-" a picture whose
// tag was not read: while the desktop is sent the video goes out at 320x240, too small for its
// tag): a step counts only between tags read one after the other, a run of unread ones is a
// gap, never a step back.
struct TagStepsCase {
  const char* tags;    // a python list, "-" for None
  const char* counts;  // steps back, repeats, gaps
  const char* what;
};
constexpr TagStepsCase kTagStepsCases[] = {
    {"[1, 2, 3, 5]", "0 0 0", "rising"},
    {"[58, 59, 0, 1]", "0 0 0", "rising through the wrap at 60"},
    {"[7, 7, 8]", "0 1 0", "a camera picture sent twice"},
    {"[10, 4, 5]", "1 0 0", "a step back"},
    {"[10, 11, -, -, -, 2, 3]", "0 0 1", "a share's gap: the tag after it is lower"},
    {"[10, -, 40, -, 12]", "0 0 2", "two gaps, each tag across them far off"},
    {"[-, -, 30, 31]", "0 0 1", "the video starting small"},
    {"[20, -, 21, 15]", "1 0 1", "a step back after a gap still counts"},
};

TEST(DemoReportVideoIn, a_gap_of_unread_tags_is_reported_as_a_gap_not_a_step_back) {
  std::string table;
  for (const TagStepsCase& row : kTagStepsCases) table += std::string(row.tags) + ";";
  const std::vector<std::string> lines = demo_report_call(
      "for row in sys.argv[2].split(';')[:-1]:\n"
      "    print('%d %d %d' % demo_report.tag_steps(eval(row.replace('-,', 'None,'))))",
      {table});
  ASSERT_EQ(lines.size(), std::size(kTagStepsCases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], kTagStepsCases[i].counts) << kTagStepsCases[i].what;
}

}  // namespace
