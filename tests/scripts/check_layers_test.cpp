// scripts/check-layers on the real tree and on small fixture trees: an include into a higher
// layer, a circle between two folders of one layer, and an include of test code are named
// with their file and line; a clean tree passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string output;
};

// The root is the script's only argument, so a test picks what is judged by the tree it passes.
// Output is read to its end before the exit code is collected, and both come back together so that
// a failed expectation can print what the script said.
Outcome run_check(const std::string& root) {
  ChildProcess child({"python3", std::string(TB_SOURCE_DIR) + "/scripts/check-layers", root});
  std::string output = child.read_all();
  return {child.wait(), output};
}

// Missing parent folders are made first, and an existing file is replaced. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the checker's
// process starts.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A tree of three layers: low, then mid_a and mid_b as peers, then high.
class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run side by side out of each other's trees.
    root_ = fs::temp_directory_path() /
            ("check_layers_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an aborted run under the same name would add its files to the result;
    // removing a path that does not exist is no error.
    fs::remove_all(root_);
    // One line is one layer, and names sharing a line are peers. The whole-line and trailing
    // comments make the checker's parsing of them part of each fixture test.
    write_file(root_ / "cmake/layers.txt",
               "# lowest first\nlow   # the floor\nmid_a mid_b\nhigh\n");
    write_file(root_ / "low/base.h", "#pragma once\n#include <cstdint>\n");
    write_file(root_ / "mid_a/a.h", "#pragma once\n#include \"low/base.h\"\n");
    // An include between peers is allowed in one direction; this is the only one here, mid_b to
    // mid_a, and the circle test adds the way back.
    write_file(root_ / "mid_b/b.cpp", "#include \"mid_a/a.h\"\n#include \"low/base.h\"\n");
    // Here mid_b/b.h does not exist, yet the clean-tree test expects a pass. The bare "beside.h"
    // names no folder and must pass too.
    write_file(root_ / "high/tool/main.cpp",
               "#include \"mid_b/b.h\"\n#include \"mid_a/a.h\"\n#include \"beside.h\"\n");
    write_file(root_ / "high/tool/beside.h", "#pragma once\n");
    // Test code may include product code; the opposite direction is what gets reported.
    write_file(root_ / "tests/support/helper.h", "#pragma once\n#include \"high/tool/beside.h\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(CheckLayers, the_source_tree_is_clean) {
  Outcome outcome = run_check(TB_SOURCE_DIR);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");
}

TEST_F(FixtureTree, a_tree_that_includes_downward_only_passes) {
  Outcome outcome = run_check(root_.string());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
}

TEST_F(FixtureTree, an_include_into_a_higher_layer_is_named_with_its_line) {
  // The first include is legal and the second is not, so the expected ":2" proves that the
  // offending line is counted.
  write_file(root_ / "low/base.cpp", "#include \"low/base.h\"\n#include \"mid_a/a.h\"\n");
  Outcome outcome = run_check(root_.string());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.output.find("low/base.cpp:2: includes mid_a/a.h from a higher layer"),
            std::string::npos)
      << outcome.output;
}

TEST_F(FixtureTree, a_subfolder_takes_its_parents_layer) {
  // The table has no entry for mid_a/deep; it ranks as mid_a, below high, which makes this include
  // an upward one.
  write_file(root_ / "mid_a/deep/x.cpp", "#include \"high/tool/beside.h\"\n");
  Outcome outcome = run_check(root_.string());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.output.find("mid_a/deep/x.cpp:1: includes high/tool/beside.h"),
            std::string::npos)
      << outcome.output;
}

TEST_F(FixtureTree, a_circle_between_peers_of_one_layer_is_named) {
  write_file(root_ / "mid_a/a.cpp", "#include \"mid_b/b.h\"\n");
  write_file(root_ / "mid_b/b.h", "#pragma once\n");
  Outcome outcome = run_check(root_.string());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.output.find("circle between folders of one layer"), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("mid_a/a.cpp:1"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("mid_b/b.cpp:1"), std::string::npos) << outcome.output;
}

TEST_F(FixtureTree, product_code_that_includes_test_code_is_named) {
  write_file(root_ / "high/tool/peer.cpp", "#include \"tests/support/helper.h\"\n");
  Outcome outcome = run_check(root_.string());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.output.find("high/tool/peer.cpp:1: includes test code"), std::string::npos)
      << outcome.output;
}

TEST_F(FixtureTree, a_folder_missing_from_the_table_is_named) {
  write_file(root_ / "stray/s.h", "#pragma once\n");
  write_file(root_ / "high/tool/uses_stray.cpp", "#include \"stray/s.h\"\n");
  Outcome outcome = run_check(root_.string());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.output.find("whose folder is in no layer"), std::string::npos)
      << outcome.output;
}

// The client's rooms are layers of the real table: a lower room reaching into the window code
// is named like any other upward include.
TEST(CheckLayers, a_lower_client_room_that_includes_the_window_code_is_named) {
  const fs::path root = fs::temp_directory_path() /
                        ("check_layers_rooms_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "cmake");
  // The real table is used, so moving a client folder in it can change this test's result.
  fs::copy_file(fs::path(TB_SOURCE_DIR) / "cmake/layers.txt", root / "cmake/layers.txt");
  write_file(root / "client/ui/main_window.h", "#pragma once\n");
  write_file(root / "client/app/klav.cpp", "#include \"client/ui/main_window.h\"\n");
  // The tree passes before any lower file is added, so each failure below comes from the file just
  // written.
  EXPECT_EQ(run_check(root.string()).exit_code, 0);
  for (const char* lower : {"client/base/klav_state.cpp", "client/media/media_display.cpp",
                            "client/call/klav_send.cpp", "client/adapt/quality_ladder.cpp"}) {
    write_file(root / lower, "#include \"client/ui/main_window.h\"\n");
    Outcome outcome = run_check(root.string());
    EXPECT_EQ(outcome.exit_code, 1) << lower;
    EXPECT_NE(outcome.output.find(std::string(lower) +
                                  ":1: includes client/ui/main_window.h from a higher layer"),
              std::string::npos)
        << outcome.output;
    // Only one offending file exists per round; a leftover would make the next round's exit code 1
    // by itself.
    fs::remove(root / lower);
  }
  fs::remove_all(root);
}

}  // namespace
