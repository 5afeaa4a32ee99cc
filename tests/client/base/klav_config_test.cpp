// The settings file: the reader's rules over a table of files, the range check of every
// number, lines as long as the writer writes and longer, a read-only and an unreadable file,
// the writer's exact output, write-then-read as a fixed point at every text length, files
// with CR LF, CR and a byte-order mark, whole numbers, the summary of many warnings, and
// where the settings folder is made (and with which mode).
#include "client/base/klav_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/base/klav_log.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/runtime_start.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

// Every field, one "name=value" a line, so that a mismatch names the field.
std::string describe(const config_settings& s) {
  char text[4096];
  std::snprintf(text, sizeof text,
                "display_name=%s\nregister_protocol=%u\nbitrate_tx=%d\nbitrate_rx=%d\n"
                "video_input=%s\naudio_input=%s\nnum_connections=%d\nattempt_udp=%d\n"
                "udp_port=%d\nmax_resolution=%u\nmax_rx_resolution=%u\n"
                "performance_auto_adaption=%d\nestimate_bandwidth=%d\nwidescreen_display=%d\n"
                "trace_logs=%s\ndebug_controls_on=%d\ndebug_console_on=%d\ncodec=%u\n",
                s.display_name, s.register_protocol, s.bitrate_tx, s.bitrate_rx, s.video_input,
                s.audio_input, s.num_connections, s.attempt_udp, s.udp_port, s.max_resolution,
                s.max_rx_resolution, s.performance_auto_adaption, s.estimate_bandwidth,
                s.widescreen_display, s.trace_logs, s.debug_controls_on, s.debug_console_on,
                s.codec);
  return text;
}

std::string read_text(const fs::path& path) {
  std::vector<uint8_t> bytes = oracle_read_file(path.string());
  return std::string(bytes.begin(), bytes.end());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  oracle_write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

class KlavConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    runtime_start_for_tests();  // the log output's mutex needs the runtime
    LogCapture::instance();
    app_log_init_category();
    LogCapture::instance().clear();
  }

  fs::path config_home() const { return fs::path(scratch_.path()) / "config"; }
  fs::path conf_path() const { return config_home() / "VELDMARK/Tallowbridge/klav.conf"; }

  // The application's lines at Warning or more severe, in order.
  std::vector<std::string> warnings() {
    return LogCapture::instance().texts(log_level_warning, app_log_category());
  }

  scratch_directory scratch_;
  ScopedVariable home_{"HOME", (scratch_.path() + "/home").c_str()};
  ScopedVariable config_{"XDG_CONFIG_HOME", (scratch_.path() + "/config").c_str()};
};

struct ReadCase {
  const char* name;
  std::string file_text;
  std::function<void(config_settings*)> expected;  // applied to the initial record
  std::vector<std::string> warnings;
};

const std::string full_name(256, 'n');         // a name at its full size
const std::string full_trace_logs(511, 'y');   // trace_logs at its full size
// "udp_port = 6000" and blanks: a line of exactly the limit, and one character more.
const std::string line_at_limit = "udp_port = 6000" + std::string(config_line_limit - 15, ' ');
const std::string line_past_limit = line_at_limit + " ";

const ReadCase read_cases[] = {
    {"empty file: initial values", "", [](config_settings*) {}, {}},
    {"mixed-case key, blanks around '=' and after the value",
     "  \tDisplay_NAME \t=   Ann Smith  \t \r\n",
     [](config_settings* s) { std::strcpy(s->display_name, "Ann Smith"); }, {}},
    {"texts in the reader's key order", "audio_input = Mic 1\nvideo_input = Cam 2\n",
     [](config_settings* s) {
       std::strcpy(s->audio_input, "Mic 1");
       std::strcpy(s->video_input, "Cam 2");
     },
     {}},
    {"codec names compare case-sensitively", "codec = h264\n", [](config_settings*) {},
     {"Could not find codec h264. Using default (H264)"}},
    {"codec H264", "codec = H264\n", [](config_settings* s) { s->codec = 1; }, {}},
    {"codec H263p", "codec = H263p\n", [](config_settings* s) { s->codec = 2; }, {}},
    {"a key followed by more letters is another word", "codecs = H263p\ncodec2 = H263p\n",
     [](config_settings*) {}, {}},
    {"tri-states: yes in any case, no, 1, a trailing blank",
     "attempt_udp = YeS\nestimate_bandwidth = no\nwidescreen_display = 1\n"
     "debug_console_on = true \ndebug_controls_on = FALSE\nperformance_auto_adaption = TRUE\n",
     [](config_settings* s) {
       s->attempt_udp = config_tristate_true;
       s->estimate_bandwidth = config_tristate_false;
       s->debug_controls_on = config_tristate_false;
       s->performance_auto_adaption = config_tristate_true;
     },
     {}},
    {"register_protocol: a value beginning with no", "register_protocol = NOthing\n",
     [](config_settings* s) { s->register_protocol = 0; }, {}},
    {"register_protocol: 0 is true again", "register_protocol = false\nregister_protocol = 0\n",
     [](config_settings*) {}, {}},
    {"integers: read whole, anything else is refused with its key and the default",
     "bitrate_tx = 500000\nbitrate_tx = abc\nbitrate_rx =  +384000kbit/s\nudp_port = +6000\t\n",
     [](config_settings* s) { s->udp_port = 6000; },
     {"bitrate_tx = abc is not a whole number: using the default (768000)",
      "bitrate_rx = +384000kbit/s is not a whole number: using the default (768000)"}},
    {"a rate below the floor is taken as the floor", "bitrate_tx = 1\nbitrate_rx = 63999\n",
     [](config_settings* s) {
       s->bitrate_tx = config_lowest_bitrate;
       s->bitrate_rx = config_lowest_bitrate;
     },
     {"bitrate_tx 1 is less than 64000: using 64000",
      "bitrate_rx 63999 is less than 64000: using 64000"}},
    {"resolutions in range are stored as given", "max_resolution = 100\nmax_rx_resolution = 3\n",
     [](config_settings* s) {
       s->max_resolution = 100;
       s->max_rx_resolution = 3;
     },
     {}},
    {"a receive level above 4 is taken as 4", "max_rx_resolution = 9\n",
     [](config_settings* s) { s->max_rx_resolution = 4; },
     {"max_rx_resolution 9 is more than 4: using 4"}},
    {"numbers of any length are refused past 32 bits", "bitrate_tx = 99999999999999999999\n",
     [](config_settings*) {},
     {"bitrate_tx 99999999999999999999 out of range: using the default"}},
    {"no '=', an empty value, an unknown key", "display_name\ndisplay_name =  \t\nfoo = bar\n",
     [](config_settings*) {}, {}},
    {"trace_logs keeps its text whole", "trace_logs = SIP VIDEO  \n",
     [](config_settings* s) { std::strcpy(s->trace_logs, "SIP VIDEO  "); }, {}},
    {"the last line needs no newline", "udp_port = 6000", [](config_settings* s) { s->udp_port = 6000; },
     {}},
    {"a NUL ends the line's text", std::string("display_name = A\0B\nudp_port = 7\n", 32),
     [](config_settings* s) {
       std::strcpy(s->display_name, "A");
       s->udp_port = 7;
     },
     {}},
    {"texts at their full size are read whole",
     "display_name = " + full_name + "\ntrace_logs = " + full_trace_logs + "\nudp_port = 6000\n",
     [](config_settings* s) {
       std::strcpy(s->display_name, full_name.c_str());
       std::strcpy(s->trace_logs, full_trace_logs.c_str());
       s->udp_port = 6000;
     },
     {}},
    {"a name longer than its field is not taken", "display_name = " + full_name + "n\n",
     [](config_settings*) {}, {}},
    {"a line of the limit is read", line_at_limit + "\n", [](config_settings* s) { s->udp_port = 6000; },
     {}},
    // Not a line the writer writes: skipped whole, and the reading goes on.
    {"a longer line is skipped and the next lines are read",
     "num_connections = 3\n" + line_past_limit + "\ndisplay_name = After\n",
     [](config_settings* s) {
       s->num_connections = 3;
       std::strcpy(s->display_name, "After");
     },
     {"klav.conf line 2 has more than 1023 characters: skipped"}},
    // Out of range: the default instead, with a warning; 0 and the limits pass silently.
    {"udp_port above 65535", "udp_port = 70000\n", [](config_settings*) {},
     {"udp_port 70000 out of range: using the default"}},
    {"udp_port negative", "udp_port = -1\n", [](config_settings*) {},
     {"udp_port -1 out of range: using the default"}},
    {"num_connections above 10", "num_connections = 11\n", [](config_settings*) {},
     {"num_connections 11 out of range: using the default"}},
    {"negative bit rates", "bitrate_tx = -5\nbitrate_rx = -99999999999\n",
     [](config_settings*) {},
     {"bitrate_tx -5 out of range: using the default",
      "bitrate_rx -99999999999 out of range: using the default"}},
    {"limits and 0 are in range",
     "udp_port = 65535\nnum_connections = 10\nbitrate_tx = 0\nbitrate_rx = 64000\n",
     [](config_settings* s) {
       s->udp_port = 65535;
       s->num_connections = 10;
       s->bitrate_rx = config_lowest_bitrate;
     },
     {}},
    {"lower limits", "udp_port = 1\nnum_connections = 1\nnum_connections = 0\n",
     [](config_settings* s) { s->udp_port = 1; }, {}},
};

TEST_F(KlavConfigTest, ReadsEachFileOfTheTable) {
  for (const ReadCase& row : read_cases) {
    SCOPED_TRACE(row.name);
    write_text(conf_path(), row.file_text);
    LogCapture::instance().clear();
    config_settings read, expected;
    config_settings_init(&read);
    config_settings_init(&expected);
    row.expected(&expected);
    ASSERT_TRUE(config_read(&read));
    EXPECT_EQ(describe(read), describe(expected));
    EXPECT_EQ(warnings(), row.warnings);
  }
}

TEST_F(KlavConfigTest, MissingFileIsNotRead) {
  config_settings settings;
  config_settings_init(&settings);
  EXPECT_FALSE(config_read(&settings));
  EXPECT_FALSE(fs::exists(conf_path().parent_path()));  // reading makes no folders
}

// Runs `check` in a child that owns the settings folders and klav.conf and has no rights
// beyond an owner's: as root, the child gives the files to another user and becomes that
// user (root reads and writes whatever the mode says). True when `check` held.
bool as_owner_without_root(const fs::path& conf, const fs::path& scratch,
                           const std::function<bool()>& check) {
  for (fs::path folder = conf.parent_path(); folder != scratch.parent_path();
       folder = folder.parent_path())
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    constexpr uid_t other = 65534;
    for (const fs::path& owned : {conf.parent_path().parent_path(), conf.parent_path(), conf})
      if (geteuid() == 0 && lchown(owned.c_str(), other, other) != 0 && errno != ENOENT) _exit(3);
    if (geteuid() == 0 && (setgid(other) != 0 || setuid(other) != 0)) _exit(3);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opening for update failed on a file the user may not write; the settings were then lost
// and the configuration dialog came up.
TEST_F(KlavConfigTest, ReadsReadOnlyFile) {
  write_text(conf_path(), "udp_port = 6000\ndisplay_name = Reader\n");
  ASSERT_EQ(chmod(conf_path().c_str(), 0444), 0);
  EXPECT_TRUE(as_owner_without_root(conf_path(), scratch_.path(), [&] {
    if (access(conf_path().c_str(), W_OK) == 0) return false;  // still writable: no test
    config_settings settings;
    config_settings_init(&settings);
    return config_read(&settings) && settings.udp_port == 6000 &&
           std::strcmp(settings.display_name, "Reader") == 0;
  }));
}

// A klav.conf that is there but cannot be read holds settings that must not be replaced:
// the reader says why, and says nothing for a file that is simply missing.
TEST_F(KlavConfigTest, AFileThatIsThereButCannotBeReadIsToldApartFromAMissingOne) {
  config_settings settings;
  config_settings_init(&settings);
  std::string unreadable;
  EXPECT_FALSE(config_read(&settings, &unreadable));
  EXPECT_EQ(unreadable, "");

  fs::create_directories(conf_path());  // a folder where the file should be
  EXPECT_FALSE(config_read(&settings, &unreadable));
  EXPECT_EQ(unreadable, conf_path().string() + " could not be read (not a regular file)");
  fs::remove(conf_path());

  write_text(conf_path(), "udp_port = 6000\n");
  ASSERT_EQ(chmod(conf_path().c_str(), 0), 0);
  EXPECT_TRUE(as_owner_without_root(conf_path(), scratch_.path(), [&] {
    std::string reason;
    config_settings read;
    config_settings_init(&read);
    return !config_read(&read, &reason) && read.udp_port == 0 &&
           reason == conf_path().string() + " could not be read (Permission denied)";
  }));
}

TEST_F(KlavConfigTest, InitialRecordWritesOneLineAndMakesPrivateFolders) {
  config_settings settings;
  config_settings_init(&settings);
  ASSERT_TRUE(config_write(&settings));
  EXPECT_EQ(read_text(conf_path()), "register_protocol = true\n\n");
  for (const char* folder : {"VELDMARK", "VELDMARK/Tallowbridge"}) {
    struct stat info{};
    ASSERT_EQ(stat((config_home() / folder).c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Folders that exist are no error.
  settings.udp_port = 6000;
  ASSERT_TRUE(config_write(&settings));
  EXPECT_EQ(read_text(conf_path()), "register_protocol = true\nudp_port = 6000\n\n");
}

TEST_F(KlavConfigTest, WritesEveryKeyInTheWritersOrder) {
  config_settings s;
  config_settings_init(&s);
  std::strcpy(s.display_name, "Ann");
  s.register_protocol = 0;
  s.bitrate_tx = 1;
  s.bitrate_rx = -2;
  std::strcpy(s.video_input, "Cam");
  std::strcpy(s.audio_input, "Mic");
  s.num_connections = 3;
  s.udp_port = 4;
  s.attempt_udp = config_tristate_true;
  s.estimate_bandwidth = config_tristate_false;
  s.max_resolution = 4294967295u;
  s.max_rx_resolution = 6;
  s.widescreen_display = config_tristate_true;
  std::strcpy(s.trace_logs, "SIP");
  s.debug_console_on = config_tristate_false;
  s.debug_controls_on = config_tristate_true;
  s.performance_auto_adaption = config_tristate_false;
  s.codec = 2;
  ASSERT_TRUE(config_write(&s));
  EXPECT_EQ(read_text(conf_path()),
            "display_name = Ann\nregister_protocol = false\nbitrate_tx = 1\nbitrate_rx = -2\n"
            "video_input = Cam\naudio_input = Mic\nnum_connections = 3\nudp_port = 4\n"
            "attempt_udp = true\nestimate_bandwidth = false\nmax_resolution = -1\n"
            "max_rx_resolution = 6\nwidescreen_display = true\ntrace_logs = SIP\n"
            "debug_console_on = false\ndebug_controls_on = true\n"
            "performance_auto_adaption = false\ncodec = H263p\n\n");
}

TEST_F(KlavConfigTest, UnwritableFileIsReported) {
  fs::create_directories(conf_path());  // a folder where the file should be
  config_settings settings;
  config_settings_init(&settings);
  EXPECT_FALSE(config_write(&settings));
}

// Every numeric key below, at and above its range: a refused value leaves the default (0)
// with a warning naming the key, 0 and text that is no number mean the default silently.
// Only 2^31 - 1 differs by key: a bit rate takes it, a port or a count refuses it, and the
// unsigned keys take their largest value instead.
// Every numeric key: how its field is read, what 2147483647 gives, what 0 stands for and the
// lowest value it takes as written.
struct NumberKey {
  const char* key;
  int64_t (*field)(const config_settings&);
  int64_t at_int32_max;  // what 2147483647 gives
  int64_t built_in;
  int64_t lowest;
  int64_t twelve;  // what 12 gives: itself, the key's nearer limit, or 0 (refused)
};
const NumberKey number_keys[] = {
    {"bitrate_tx", [](const config_settings& s) { return int64_t(s.bitrate_tx); }, INT32_MAX,
     768000, 64000, 64000},
    {"bitrate_rx", [](const config_settings& s) { return int64_t(s.bitrate_rx); }, INT32_MAX,
     768000, 64000, 64000},
    {"num_connections", [](const config_settings& s) { return int64_t(s.num_connections); }, 0,
     2, 1, 0},
    {"udp_port", [](const config_settings& s) { return int64_t(s.udp_port); }, 0, 5082, 1, 12},
    {"max_resolution", [](const config_settings& s) { return int64_t(s.max_resolution); }, 1600,
     2, 1, 12},
    {"max_rx_resolution", [](const config_settings& s) { return int64_t(s.max_rx_resolution); },
     4, 4, 1, 4},
};

TEST_F(KlavConfigTest, EveryNumberIsCheckedAgainstItsKeysRange) {
  for (const NumberKey& key : number_keys) {
    const std::string name = key.key;
    const std::string refused = " out of range: using the default";
    struct Value {
      const char* text;
      int64_t stored;
      std::string warning;  // empty: none
    };
    const std::string at_max_warning =
        key.at_int32_max == INT32_MAX ? ""
        : key.at_int32_max == 0
            ? name + " 2147483647" + refused
            : name + " 2147483647 is more than " + std::to_string(key.at_int32_max) +
                  ": using " + std::to_string(key.at_int32_max);
    const Value values[] = {
        {"-1", 0, name + " -1" + refused},
        {"0", 0, ""},
        {"2147483647", key.at_int32_max, at_max_warning},
        {"2147483648", 0, name + " 2147483648" + refused},
        {"4294967296", 0, name + " 4294967296" + refused},
        {"many", 0, name + " = many is not a whole number: using the default (" +
                        std::to_string(key.built_in) + ")"},
    };
    for (const Value& value : values) {
      SCOPED_TRACE(name + " = " + value.text);
      write_text(conf_path(), name + " = " + value.text + "\n");
      LogCapture::instance().clear();
      config_settings read;
      config_settings_init(&read);
      ASSERT_TRUE(config_read(&read));
      EXPECT_EQ(key.field(read), value.stored);
      EXPECT_EQ(warnings(), value.warning.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{value.warning});
      // What start-up makes of it stays a size media control can take.
      EXPECT_LE(config_max_tx_width(read.max_resolution), config_max_resolution_limit);
    }
  }
}

// A number is read whole: blanks around it, a sign and a tab are fine; anything after the
// digits refuses the value, naming the key, what was written and the default, and the field
// keeps the built-in value (0), never the leading digits.
TEST_F(KlavConfigTest, EveryNumericKeyReadsWholeNumbersAndRefusesTheRest) {
  for (const NumberKey& key : number_keys) {
    const std::string name = key.key;
    const int64_t clamped = key.twelve;
    const std::pair<const char*, const char*> twelves[] = {{" 12 ", "12"}, {"+12", "+12"},
                                                           {"12\t", "12"}};
    for (const auto& [written, as_logged] : twelves) {
      SCOPED_TRACE(name + " = '" + written + "'");
      const std::string clamp_warning =
          clamped == 12  ? ""
          : clamped == 0 ? name + " " + as_logged + " out of range: using the default"
                         : name + " " + as_logged + " is " + (clamped > 12 ? "less" : "more") +
                               " than " + std::to_string(clamped) + ": using " +
                               std::to_string(clamped);
      LogCapture::instance().clear();
      config_settings read;
      config_settings_init(&read);
      config_read_text(&read, name + " =" + written + "\n");
      EXPECT_EQ(key.field(read), clamped);
      EXPECT_EQ(warnings(), clamp_warning.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{clamp_warning});
    }
    for (const char* written : {"1e9", "0x10", "640k", "12abc", "- 12", "12 13"}) {
      SCOPED_TRACE(name + " = '" + written + "'");
      LogCapture::instance().clear();
      config_settings read;
      config_settings_init(&read);
      config_read_text(&read, name + " = " + std::to_string(key.lowest) + "\n" + name + " = " +
                                  written + "\r\n");
      EXPECT_EQ(key.field(read), 0);
      EXPECT_EQ(warnings(), std::vector<std::string>{name + " = " + written +
                                                     " is not a whole number: using the default (" +
                                                     std::to_string(key.built_in) + ")"});
    }
  }
}

// The same settings however the file ends its lines and whether it begins with a byte-order
// mark: a klav.conf from a Windows editor loses nothing.
TEST_F(KlavConfigTest, LineEndsAndAByteOrderMarkReadToTheSameSettings) {
  config_settings expected;
  config_settings_init(&expected);
  std::strcpy(expected.display_name, "Ann Smith");
  expected.bitrate_tx = 512000;
  expected.attempt_udp = config_tristate_false;
  expected.estimate_bandwidth = config_tristate_true;
  expected.codec = 2;
  std::strcpy(expected.trace_logs, "KLAV SIP");
  expected.udp_port = 6000;
  // The first key is the one a mark would hide; the last line has no line end.
  const std::vector<std::string> lines = {
      "udp_port = 6000",     "display_name = Ann Smith", "bitrate_tx = 512000",
      "attempt_udp = false", "estimate_bandwidth = yes", "", "trace_logs = KLAV SIP",
      "codec = H263p"};
  const std::string mark = "\xEF\xBB\xBF";
  for (const std::string& line_end : {"\n", "\r\n", "\r"}) {
    for (const std::string& start : {std::string(), mark}) {
      std::string text = start;
      for (size_t i = 0; i < lines.size(); ++i)
        text += lines[i] + (i + 1 < lines.size() ? line_end : "");
      SCOPED_TRACE(testing::PrintToString(text));
      write_text(conf_path(), text);
      LogCapture::instance().clear();
      config_settings read;
      config_settings_init(&read);
      ASSERT_TRUE(config_read(&read));
      EXPECT_EQ(describe(read), describe(expected));
      EXPECT_TRUE(warnings().empty());
    }
  }
}

// 87,000 faulty lines give each key's first few warnings and one line with the count of the
// rest, not 87,000 lines: the log keeps its room for the call.
TEST_F(KlavConfigTest, ThousandsOfFaultyLinesAreSummarisedByKey) {
  std::string text;
  for (int i = 0; i < 87000; ++i) text += i % 2 ? "udp_port=-1\n" : "codec = h264\n";
  text += "udp_port = 6000\n";
  LogCapture::instance().clear();
  config_settings read;
  config_settings_init(&read);
  config_read_text(&read, text);
  EXPECT_EQ(read.udp_port, 6000);
  const std::vector<std::string> lines = warnings();
  const size_t first = log_summary_first_lines;
  ASSERT_EQ(lines.size(), 2 * (first + 1)) << testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "udp_port -1 out of range: using the default"),
            long(first));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Could not find codec h264. Using default (H264)"),
            long(first));
  const std::string more = " ... " + std::string(first == 5 ? "43,495" : "?") +
                           " more like this in under 1 s";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "klav.conf udp_port warnings" + more), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "klav.conf codec warnings" + more), 1);
  // A second reading starts its own count.
  LogCapture::instance().clear();
  config_read_text(&read, "udp_port=-1\n");
  EXPECT_EQ(warnings(), std::vector<std::string>{"udp_port -1 out of range: using the default"});
}

// The largest transmit picture's width: 1 and 2 as multiples of 320, more as a width in
// steps of 64 between 64 and the limit; no value wraps into a size of its own.
TEST_F(KlavConfigTest, TransmitWidthStaysWithinItsLimits) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0, 640},       {1, 320},       {2, 640},       {3, 64},          {100, 64},
      {700, 640},     {1600, 1600},   {1663, 1600},   {1664, 1600},     {2147483647u, 1600},
      {4294967232u, 1600}, {4294967295u, 1600},
  };
  for (const auto& [resolution, width] : rows)
    EXPECT_EQ(config_max_tx_width(resolution), width) << resolution;
}

// A character that survives the trip: not a line end, and not NUL.
char random_character(std::mt19937& random) {
  std::uniform_int_distribution<int> pick(1, 255);
  char c;
  do c = static_cast<char>(pick(random));
  while (c == '\n' || c == '\r');
  return c;
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `length` characters that the file keeps as they are: no blank first (the reader steps over
// blanks before a value) and, unless `keep_trailing`, none last.
void random_text(std::mt19937& random, char* field, size_t length, bool keep_trailing) {
  for (size_t i = 0; i < length; ++i) {
    char c = random_character(random);
    while ((i == 0 || (i + 1 == length && !keep_trailing)) && blank(c)) c = random_character(random);
    field[i] = c;
  }
  field[length] = '\0';
}

uint32_t test_seed() {
  if (const char* given = std::getenv("TB_SEED")) return uint32_t(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

// A record of random values, each number in its key's range (half of them 0, which is left
// out of the file), the names `name_length` characters long and trace_logs `trace_length`.
config_settings random_record(std::mt19937& random, size_t name_length, size_t trace_length) {
  auto pick = [&](int64_t lowest, int64_t highest) {
    int64_t value = std::uniform_int_distribution<int64_t>(lowest, highest)(random);
    return std::uniform_int_distribution<int>(0, 1)(random) != 0 ? value : 0;
  };
  auto tristate = [&] { return config_tristate(std::uniform_int_distribution<int>(0, 2)(random)); };
  config_settings s;
  config_settings_init(&s);
  random_text(random, s.display_name, name_length, false);
  s.register_protocol = uint8_t(pick(0, 1));
  s.bitrate_tx = int32_t(pick(config_lowest_bitrate, 2147483647));
  s.bitrate_rx = int32_t(pick(config_lowest_bitrate, 2147483647));
  random_text(random, s.video_input, (name_length + 85) % config_text_bytes, false);
  random_text(random, s.audio_input, (name_length + 171) % config_text_bytes, false);
  s.num_connections = int32_t(pick(1, 10));
  s.attempt_udp = tristate();
  s.udp_port = int32_t(pick(1, 65535));
  s.max_resolution = uint32_t(pick(1, config_max_resolution_limit));
  s.max_rx_resolution = uint32_t(pick(1, config_max_rx_resolution_limit));
  s.performance_auto_adaption = tristate();
  s.estimate_bandwidth = tristate();
  s.widescreen_display = tristate();
  random_text(random, s.trace_logs, trace_length, true);
  s.debug_controls_on = tristate();
  s.debug_console_on = tristate();
  s.codec = uint32_t(pick(0, 2));
  return s;
}

// Whatever the writer writes, the reader reads back: every text at every length up to its
// full size (256 characters for the names, 511 for trace_logs), each number anywhere in its
// range. Every length goes through the text; a sample of them, the full sizes among them,
// through the file itself (each write is synced, which costs).
TEST_F(KlavConfigTest, WriteThenReadIsAFixedPointAtEveryTextLength) {
  uint32_t seed = test_seed();
  std::printf("seed %u (set TB_SEED to repeat)\n", seed);
  std::mt19937 random(seed);
  for (size_t length = 0; length < config_trace_logs_bytes; ++length) {
    const config_settings s = random_record(random, length % config_text_bytes, length);
    config_settings read;
    config_settings_init(&read);
    if (length % 32 == 0 || length == config_text_bytes - 1 || length == config_trace_logs_bytes - 1) {
      ASSERT_TRUE(config_write(&s));
      ASSERT_TRUE(config_read(&read));
    } else {
      config_read_text(&read, config_write_text(&s));
    }
    ASSERT_TRUE(config_settings_equal(read, s))
        << "length " << length << ", seed " << seed << "\n" << describe(read) << "\n" << describe(s);
  }
  EXPECT_TRUE(warnings().empty());
}

// A CR LF file read and written back reads to the same settings; the writer writes LF only.
TEST_F(KlavConfigTest, ACrLfFileWrittenBackKeepsEverySetting) {
  std::mt19937 random(test_seed());
  const config_settings s = random_record(random, 40, 60);
  std::string text = config_write_text(&s);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_text(conf_path(), "\xEF\xBB\xBF" + crlf);
  config_settings first;
  config_settings_init(&first);
  ASSERT_TRUE(config_read(&first));
  ASSERT_TRUE(config_settings_equal(first, s)) << describe(first) << "\n" << describe(s);
  ASSERT_TRUE(config_write(&first));
  const std::string written = read_text(conf_path());
  EXPECT_EQ(written, text);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  config_settings second;
  config_settings_init(&second);
  ASSERT_TRUE(config_read(&second));
  EXPECT_TRUE(config_settings_equal(second, s)) << describe(second) << "\n" << describe(s);
}

// A line of 10,000 characters in the middle of a written file is skipped; every key after
// it still takes effect.
TEST_F(KlavConfigTest, ALineOfTenThousandCharactersKeepsEveryKeyAfterIt) {
  uint32_t seed = test_seed();
  std::printf("seed %u (set TB_SEED to repeat)\n", seed);
  std::mt19937 random(seed);
  config_settings s = random_record(random, 256, 511);
  s.udp_port = 6001;
  s.register_protocol = 0;
  s.codec = 2;
  std::string text = config_write_text(&s);
  size_t middle = 0;
  for (int line = 0; line < 5; ++line) middle = text.find('\n', middle) + 1;
  const std::string long_line = "display_name = " + std::string(10000 - 15, 'z') + "\n";
  text.insert(middle, long_line);
  write_text(conf_path(), text);
  config_settings read;
  config_settings_init(&read);
  ASSERT_TRUE(config_read(&read));
  EXPECT_TRUE(config_settings_equal(read, s)) << "seed " << seed << "\n"
                                              << describe(read) << "\n" << describe(s);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"klav.conf line 6 has more than 1023 characters: skipped"});
}

struct FolderCase {
  const char* name;
  const char* xdg_config_home;  // null: unset
  const char* home;             // relative to the scratch folder; null: unset
  const char* expected;         // relative to the scratch folder; null: no path
  const char* message;          // the logged reason when there is no path
};

const std::string long_folder = "/" + std::string(480, 'f');

TEST_F(KlavConfigTest, ChoosesTheSettingsFolder) {
  const std::string scratch = scratch_.path();
  const std::string config = scratch + "/config";
  const FolderCase cases[] = {
      {"XDG_CONFIG_HOME set", config.c_str(), "home", "config/VELDMARK/Tallowbridge/klav.conf",
       nullptr},
      {"XDG_CONFIG_HOME unset: ~/.config", nullptr, "home",
       "home/.config/VELDMARK/Tallowbridge/klav.conf", nullptr},
      {"a relative XDG_CONFIG_HOME is ignored", "relative/config", "home",
       "home/.config/VELDMARK/Tallowbridge/klav.conf", nullptr},
      {"neither", nullptr, nullptr, nullptr, "Unable to get path to application data"},
      {"longer than the buffer", long_folder.c_str(), "home", nullptr, "Path too long for config"},
  };
  for (const FolderCase& row : cases) {
    SCOPED_TRACE(row.name);
    config_.set(row.xdg_config_home);
    home_.set(row.home != nullptr ? (scratch + "/" + row.home).c_str() : nullptr);
    LogCapture::instance().clear();
    char path[config_path_bytes];
    std::memset(path, 'z', sizeof path);
    bool made = settings_file_path(path, sizeof path, "klav.conf", true);
    if (row.expected == nullptr) {
      EXPECT_FALSE(made);
      EXPECT_STREQ(path, "");
      EXPECT_EQ(warnings(), std::vector<std::string>{row.message});
      continue;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(std::string(path), scratch + "/" + row.expected);
    EXPECT_TRUE(warnings().empty());
    struct stat info{};
    ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST_F(KlavConfigTest, FitsThePathToTheBufferExactly) {
  const std::string expected = config_home().string() + "/VELDMARK/Tallowbridge/klav.conf";
  std::vector<char> buffer(expected.size() + 1);
  ASSERT_TRUE(settings_file_path(buffer.data(), buffer.size(), "klav.conf", false));
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_FALSE(settings_file_path(buffer.data(), buffer.size() - 1, "klav.conf", false));
  EXPECT_STREQ(buffer.data(), "");
  EXPECT_EQ(warnings(), std::vector<std::string>{"Path too long for config"});
}

TEST_F(KlavConfigTest, ProgramFolderPathIsBesideTheProgram) {
  char path[config_path_bytes];
  ASSERT_TRUE(program_folder_file_path(path, sizeof path, "klav.conf"));
  EXPECT_EQ(fs::path(path), fs::read_symlink("/proc/self/exe").parent_path() / "klav.conf");
  char small[8];
  EXPECT_FALSE(program_folder_file_path(small, sizeof small, "klav.conf"));
  EXPECT_STREQ(small, "");
  EXPECT_EQ(warnings(), std::vector<std::string>{"Path too long for config"});
}

}  // namespace
