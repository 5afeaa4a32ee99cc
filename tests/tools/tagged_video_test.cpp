// tools/tagged_video.py against ffprobe and ffmpeg: the media tests trust its pictures and
// its tag reader, so both are held to what outside tools see in the files it writes and to
// tags that survive a real low-rate encode.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

namespace {

const std::string kTool = std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py";

// The tags the tool reads from a file, -1 for a picture it cannot read; empty when it fails.
std::vector<int> read_tags(const std::string& path) {
  std::string output;
  if (oracle_tool_run({"python3", kTool, "tags", path}, &output) != 0) return {};
  std::vector<int> tags;
  for (const std::string& line : oracle_output_lines(output)) tags.push_back(std::stoi(line));
  return tags;
}

std::vector<int> counting_to(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(i);
  return values;
}

// ffprobe's "width,height,pictures" after decoding every picture.
std::string probe(const std::string& path) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=width,height,nb_read_frames", "-of",
                             "csv=p=0", path},
                            &output),
            0);
  const std::vector<std::string> lines = oracle_output_lines(output);
  return lines.empty() ? "" : lines[0];
}

// The MD5s ffmpeg gives the decoded pictures, one per picture.
std::vector<std::string> picture_digests(const std::string& path) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"}, &output),
            0);
  std::vector<std::string> digests;
  for (const std::string& line : oracle_output_lines(output)) {
    if (line[0] == '#') continue;
    digests.push_back(line.substr(line.rfind(',') + 1));
  }
  return digests;
}

struct WriteCase {
  const char* name;
  std::vector<std::string> options;
  int width, height, frames;
};

class TaggedVideoTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TaggedVideoTest, OutsideToolsSeeDistinctPicturesWhoseTagsSurviveAnEncode) {
  const WriteCase& c = GetParam();
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string written = directory.path() + "/tagged.y4m";
  std::vector<std::string> command = {"python3", kTool, "write", written};
  command.insert(command.end(), c.options.begin(), c.options.end());
  ASSERT_EQ(oracle_tool_run(command, nullptr), 0);

  EXPECT_EQ(probe(written), std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                                std::to_string(c.frames));
  const std::vector<std::string> digests = picture_digests(written);
  EXPECT_EQ(digests.size(), size_t(c.frames));
  EXPECT_EQ(std::set<std::string>(digests.begin(), digests.end()).size(), size_t(c.frames));
  EXPECT_EQ(read_tags(written), counting_to(c.frames));

  // A low-rate encode blurs the pattern but must leave every tag readable, as the media
  // tests read them from pictures that crossed a real codec.
  const std::string coded = directory.path() + "/coded.mp4";
  const std::string decoded = directory.path() + "/decoded.y4m";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", written, "-c:v", "libx264", "-b:v",
                             "300k", coded},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-i", coded, decoded}, nullptr), 0);
  EXPECT_EQ(read_tags(decoded), counting_to(c.frames));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TaggedVideoTest,
    ::testing::Values(WriteCase{"defaults", {}, 640, 480, 60},
                      WriteCase{"small", {"--size", "512x64", "--frames", "7"}, 512, 64, 7},
                      WriteCase{"wide", {"--size", "1024x768", "--frames", "3"}, 1024, 768, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A picture without tag blocks reads as -1 rather than as some tag.
TEST(TaggedVideoTags, PicturesWithoutBlocksReadAsUnreadable) {
  scratch_directory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string grey = directory.path() + "/grey.y4m";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "color=c=gray:size=640x480:rate=30", "-frames:v", "2", "-pix_fmt",
                             "yuv420p", grey},
                            nullptr),
            0);
  EXPECT_EQ(read_tags(grey), (std::vector<int>{-1, -1}));
}

}  // namespace
