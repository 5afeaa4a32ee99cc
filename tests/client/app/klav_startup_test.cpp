// The client program started as a user starts it, each run in a home of its own on the
// headless backend: the command line's outcomes and exit codes, the log's header, the
// configuration dialog's turn, the automatic close, the hand-over of the address, the single
// instance, SIGTERM closing the window, a klav.conf that cannot be read kept as it is, and
// one of many faulty lines summarised.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/client_home.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string output;
};

Outcome run_client(const ClientHome& home, const std::vector<std::string>& arguments) {
  ChildProcess child(home.command(arguments));
  std::string output = child.read_all();
  return {child.wait(), output};
}

// Reads lines until one holds `text`; false when the output ends (a run of empty reads) or
// the read bound passes first.
bool wait_for_line(ChildProcess& child, const std::string& text, std::string* seen) {
  int empty_reads = 0;
  while (empty_reads < 50) {
    std::string line = child.read_line();
    if (child.timed_out()) return false;
    empty_reads = line.empty() ? empty_reads + 1 : 0;
    *seen += line + "\n";
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ClientStart, no_conference_ends_with_0_after_writing_the_log_header) {
  ClientHome home;
  std::time_t before = std::time(nullptr);
  Outcome outcome = run_client(home, {"-no-conference"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  std::string log = oracle_read_text(home.log_path());
  ASSERT_EQ(log.rfind("Tallowbridge v1.0(1.2)\nApplication log (", 0), 0u) << log;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + log.find("log (") + 5, "%d:%d:%d %d/%d/%d)", &hour, &minute,
                        &second, &day, &month, &year),
            6);
  std::tm stamp{};
  stamp.tm_hour = hour;
  stamp.tm_min = minute;
  stamp.tm_sec = second;
  stamp.tm_mday = day;
  stamp.tm_mon = month - 1;
  stamp.tm_year = year - 1900;
  std::time_t written = timegm(&stamp);
  EXPECT_LE(std::abs(std::difftime(written, before)), 2.0);
  // No configuration file yet: the dialog came (proposing the last rate for the rates of 0),
  // then the record was written.
  EXPECT_NE(log.find("KLAV: Dovi default_idx=6"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: wrote config"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(home.config_path()));
}

TEST(ClientStart, command_line_faults_end_with_1_and_their_box) {
  struct Row {
    std::vector<std::string> arguments;
    const char* text;
  };
  const Row rows[] = {
      {{"-bogus"}, "Error in command line.\\nTallowbridge must close"},
      {{"-con"}, "Error in command line.\\nTallowbridge must close"},
      {{std::string(513, 'a')}, "The conference address is too long."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments[0].substr(0, 20));
    ClientHome home;
    Outcome outcome = run_client(home, row.arguments);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(std::string("box Error: ") + row.text), std::string::npos)
        << outcome.output;
    std::string exit_line = std::string("exit: ") + row.text;
    size_t escaped = exit_line.find("\\n");
    if (escaped != std::string::npos) exit_line.replace(escaped, 2, "\n");
    EXPECT_NE(outcome.output.find(exit_line), std::string::npos) << outcome.output;
  }
}

TEST(ClientStart, debug_and_annot_together_end_with_0) {
  ClientHome home;
  Outcome outcome = run_client(home, {"-debug-annot", "x"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
}

TEST(ClientStart, close_as_the_last_word_closes_after_its_seconds) {
  ClientHome home;
  Outcome outcome = run_client(home, {"-close2"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  std::string log = oracle_read_text(home.log_path());
  EXPECT_NE(log.find("Setting auto close for 2 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: Automated close occuring"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: WM_CLOSE fired"), std::string::npos) << log;
  // The close timer fired no earlier than its 2 s.
  size_t at = log.find("KLAV: Automated close occuring");
  size_t line_start = log.rfind('\n', at) + 1;
  EXPECT_GE(std::stoul(log.substr(line_start)), 2000u);
}

TEST(ClientStart, help_from_the_menu_opens_a_private_stub_page_for_the_local_help) {
  ClientHome home;
  ChildProcess child(home.command({"-close2"}, {"TB_UI_SCRIPT=command 10 at 1000"}));
  std::string output = child.read_all();
  EXPECT_EQ(child.wait(), 0) << output;
  fs::path stub = home.runtime_path() / "robohelp_csh.htm";
  std::string page = (fs::canonical(TB_BIN_DIR) / "WebHelp" / "Tallowbridge.htm").string();
  EXPECT_EQ(oracle_read_text(stub),
            "<html>\r\n<script language=\"Javascript\">\r\n<!--\r\ndocument.location=\"file://" + page +
                "#<cmd=toc\";\r\n//-->\r\n</script>\r\n</html>");
  std::string log = oracle_read_text(home.log_path());
  // The headless backend starts no opener but says what it would have opened.
  EXPECT_NE(log.find("KLAV: shell_open: " + stub.string() + "\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(page));
}

// Without a usable runtime folder the stub goes to a private folder under /tmp; the exit
// takes that folder with it instead of leaving one behind for every run.
TEST(ClientStart, without_a_runtime_folder_the_help_stubs_own_folder_goes_at_exit) {
  ClientHome home;
  ChildProcess child(home.command({"-close2"}, {"TB_UI_SCRIPT=command 10 at 1000", "XDG_RUNTIME_DIR="}));
  std::string output = child.read_all();
  EXPECT_EQ(child.wait(), 0) << output;
  std::string log = oracle_read_text(home.log_path());
  const std::string marker = "KLAV: shell_open: ";
  size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  at += marker.size();
  fs::path stub = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(stub.filename(), "robohelp_csh.htm");
  EXPECT_EQ(stub.parent_path().string().rfind("/tmp/tallowbridge-help-", 0), 0u) << stub;
  EXPECT_FALSE(fs::exists(stub.parent_path())) << stub;
}

TEST(ClientStart, conf_with_an_address_asks_for_the_dialog_and_hands_the_address_over) {
  ClientHome home;
  Outcome outcome = run_client(home, {"-close1", "-confdemo@h"});
  // The main window parses the address and resolves its host, which does not exist.
  EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
  std::string log = oracle_read_text(home.log_path());
  EXPECT_NE(log.find("KLAV: Dovi default_idx=6"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: Login Win: CM_CALL_ADDRESS"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: Remote address parsed as : \"demo@h\""), std::string::npos) << log;
  EXPECT_NE(outcome.output.find("exit: Unable to resolve address h"), std::string::npos)
      << outcome.output;
}

TEST(ClientStart, an_address_of_512_characters_is_handed_over) {
  ClientHome home;
  std::string address = std::string(510, 'b') + "@h";
  Outcome outcome = run_client(home, {"-close1", address});
  // 512 characters are a valid address; its host does not exist.
  EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
  std::string log = oracle_read_text(home.log_path());
  // The log line is cut at 510 bytes; the address reached the window whole (its start shows).
  EXPECT_NE(log.find("KLAV: Remote address parsed as : \"bbbbbbbbbb"), std::string::npos) << log;
  EXPECT_NE(outcome.output.find("exit: Unable to resolve address h"), std::string::npos)
      << outcome.output;
}

TEST(ClientStart, an_empty_line_asks_for_an_address_and_sigterm_closes_the_window) {
  ClientHome home;
  ChildProcess child(home.command({}));
  std::string seen;
  ASSERT_TRUE(wait_for_line(child, "Login Win: CM_SET_STATE 1", &seen)) << seen;
  ::kill(child.pid(), SIGTERM);
  seen += child.read_all();
  EXPECT_EQ(child.wait(), 0) << seen;
  EXPECT_NE(seen.find("WM_CLOSE fired"), std::string::npos) << seen;
}

TEST(ClientStart, a_second_instance_ends_with_1_and_leaves_the_first_ones_log) {
  ClientHome home;
  ChildProcess first(home.command({}));
  std::string seen;
  ASSERT_TRUE(wait_for_line(first, "Login Win: CM_SET_STATE 1", &seen)) << seen;

  Outcome second = run_client(home, {"-no-conference"});
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("exit: Tallowbridge is already running on your PC."),
            std::string::npos)
      << second.output;
  std::string log = oracle_read_text(home.log_path());
  EXPECT_NE(log.find("Login Win: CM_SET_STATE 1"), std::string::npos) << log;

  // A killed first instance leaves no lock behind.
  ::kill(first.pid(), SIGKILL);
  first.wait();
  Outcome third = run_client(home, {"-no-conference"});
  EXPECT_EQ(third.exit_code, 0) << third.output;
}

// A folder that refuses the lock file: the box keeps its words, and the log (standard error
// when the log cannot open either) names the folder and the system's reason. A regular file
// stands where the folder should be, which nobody, root included, can write into.
TEST(ClientStart, a_lock_folder_that_cannot_be_written_is_named_beside_the_box) {
  ClientHome home;
  const fs::path root = home.runtime_path().parent_path();
  const std::string blocker = (root / "not_a_folder").string();
  std::ofstream(blocker) << "a file";
  struct Row {
    std::vector<std::string> environment;
    std::string named;  // the words that name the folder and the reason
    bool log_opens;
  };
  const Row rows[] = {
      {{"XDG_RUNTIME_DIR=" + blocker}, "in the folder " + blocker + ": Not a directory", true},
      // Without a runtime folder the lock goes to the settings folder, as the log does; the
      // settings folder's own check names it.
      {{"XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=" + blocker},
       "Settings folder " + blocker + "/VELDMARK: Not a directory", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.named);
    fs::remove(home.log_path());
    ChildProcess child(home.command({"-no-conference"}, row.environment));
    const std::string output = child.read_all();
    EXPECT_EQ(child.wait(), 1) << output;
    EXPECT_NE(output.find("exit: Unknown mutex creation error"), std::string::npos) << output;
    const std::string& named = row.named;
    EXPECT_NE(output.find(named), std::string::npos) << output;
    EXPECT_EQ(fs::exists(home.log_path()), row.log_opens);
    if (row.log_opens)
      EXPECT_NE(oracle_read_text(home.log_path()).find(named), std::string::npos);
  }
}

// A klav.conf of 87,000 faulty lines (just under the reader's 1 MiB) spends a few of the log's
// lines, not all 10,000 of them: the first five warnings and the count of the rest.
TEST(ClientStart, a_klav_conf_of_87000_faulty_lines_leaves_the_log_its_room) {
  std::string settings;
  for (int i = 0; i < 87'000; ++i) settings += "udp_port=-1\n";
  ClientHome home(settings.c_str());
  const Outcome outcome = run_client(home, {"-no-conference"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output.substr(0, 2000);
  const std::string log = oracle_read_text(home.log_path());
  size_t lines = 0, warnings = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    ++lines;
    warnings += line.find("KLAV: udp_port -1 out of range: using the default") != std::string::npos;
  }
  EXPECT_EQ(warnings, 5u);
  EXPECT_NE(log.find("KLAV: klav.conf udp_port warnings ... 86,995 more like this in "),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_LT(lines, 100u);
}

// `command` where root's override of file modes does not reach: as root, in a user
// namespace of its own that maps its user 1000 to root outside, so that the files are still
// its own but, once the client starts as that user, with no capability over them. Empty when
// no such namespace can be made here.
std::vector<std::string> without_mode_override(std::vector<std::string> command) {
  if (geteuid() != 0) return command;
  const std::vector<std::string> prefix = {"unshare", "--user", "--map-user=1000"};
  std::vector<std::string> probe = prefix;
  probe.push_back("true");
  if (oracle_tool_run(probe, nullptr) != 0) return {};
  command.insert(command.begin(), prefix.begin(), prefix.end());
  return command;
}

// A klav.conf the user cannot read (mode 000) holds their settings: the start-up shows the
// dialog as for a missing file, but does not write over the file, and the log says why. The
// file keeps its bytes and its mode.
TEST(ClientStart, a_klav_conf_that_cannot_be_read_is_kept_as_it_is) {
  const std::string settings = "display_name = Mine\nudp_port = 6000\n";
  ClientHome home(settings.c_str());
  ASSERT_EQ(::chmod(home.config_path().c_str(), 0), 0);
  const std::vector<std::string> command = without_mode_override(home.command({"-no-conference"}));
  if (command.empty()) GTEST_SKIP() << "no user namespace can be made here, and root reads mode 000";
  ChildProcess child(command);
  const std::string output = child.read_all();
  EXPECT_EQ(child.wait(), 0) << output;
  EXPECT_EQ(oracle_read_text(home.config_path()), settings);
  struct stat info{};
  ASSERT_EQ(::stat(home.config_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0u);
  const std::string log = oracle_read_text(home.log_path());
  const std::string path = home.config_path().string();
  EXPECT_NE(log.find("KLAV: " + path + " not used: Permission denied"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: Dovi default_idx=6"), std::string::npos) << log;  // the dialog came
  EXPECT_NE(log.find("KLAV: unable to write config: " + path +
                     " could not be read (Permission denied): kept as it is"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrote config"), std::string::npos) << log;
}

}  // namespace
