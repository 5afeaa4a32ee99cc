// The crash log written by crashing children (each in its own HOME and XDG_CONFIG_HOME), judged
// against nm and addr2line; and its annotation by build/bin/klav run as a new process.
#include "client/diag/stackwalk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/klav.h"
#include "client/base/klav_log.h"
#include "client/diag/klav_profiler.h"
#include "client/diag/thread_profiler.h"
#include "media/base/dbg.h"
#include "media/base/os.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/diag.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/client/app_log_sink_once.h"
#include "tests/client/crash_log_reader.h"
#include "tests/support/oracle_tool.h"

// The faulting functions: external and never inlined, so that nm lists each with its size.
extern "C" {
int crash_sink;
uintptr_t crash_target_address = 0x10;

__attribute__((noinline)) void crashlog_read_null(void*) {
  int* volatile nowhere = nullptr;
  crash_sink = *nowhere;
}

__attribute__((noinline)) void crashlog_write_0x10(void*) {
  auto* volatile target = reinterpret_cast<int*>(crash_target_address);
  *target = 1;
}

__attribute__((noinline)) void crashlog_divide_by_zero(void*) {
  volatile int zero = 0;
  crash_sink = 1 / zero;
}

__attribute__((noinline)) void crashlog_jump_to_data(void*) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memset(page, 0xC3, 4096);  // "ret" everywhere: only the missing execute right faults
  auto* volatile function = reinterpret_cast<void (*)()>(page);
  function();
  crash_sink = 2;
}
}

namespace {

namespace fs = std::filesystem;

constexpr int kRings = 2;
// The box names the crash log where it was written.
const char kCrashStderr[] =
    "box Error: The application has crashed and must close - see "
    "/.*/config/VELDMARK/Tallowbridge/crash\\.log for diagnostics";
const char kNoCrashLogStderr[] =
    "box Error: The application has crashed and must close - no crash log could be written";

std::string program_path() {
  return fs::canonical("/proc/self/exe").string();
}

// The program's base in the crash's process, from its Modules block.
uintptr_t program_base(const parsed_log& log) {
  for (const auto& [base, path] : log.modules)
    if (path == program_path()) return base;
  return 0;
}

// nm's address and size of a symbol of the test program.
bool nm_symbol(const std::string& name, uint64_t* address, uint64_t* size) {
  std::string output;
  if (oracle_tool_run({"nm", "-S", "--defined-only", program_path()}, &output) != 0) return false;
  for (const std::string& line : oracle_output_lines(output)) {
    char symbol[256];
    char kind = 0;
    unsigned long long value = 0, bytes = 0;
    if (std::sscanf(line.c_str(), "%llx %llx %c %255s", &value, &bytes, &kind, symbol) == 4 &&
        name == symbol) {
      *address = value;
      *size = bytes;
      return true;
    }
  }
  return false;
}

std::string hex16(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%016" PRIX64, value);
  return text;
}

class CrashLog : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Named by the test alone: the death test's child runs this again in its own process.
    home_ = fs::temp_directory_path() /
            (std::string("klav_crashlog_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path crash_log() const { return home_ / "config/VELDMARK/Tallowbridge/crash.log"; }

  // In the child: the runtime, the crash handling, the stack walk and the profiler as the
  // start-up makes them, two trace rings, and an own settings folder.
  void start_child() {
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(20);
    app_log_init_category();
    app_log_sink_add_once();
    if (!app_log_open((home_ / "klav_log.txt").c_str())) _exit(99);
    klav_install_crash_handling();
    klav_stack_walk_init();
    klav_profiler_create();
    debug_pthread_set_thread_start_hook(klav_profiler_name_thread);
    os_thread_named_callback.store(klav_profiler_name_thread);
    for (int ring = 0; ring < kRings; ++ring) {
      dbg_buffer* buffer = dbg_buffer_create(4);
      uint32_t label[3];
      std::memcpy(label, "ring-record ", 12);
      dbg_buffer_write(buffer, label[0], label[1], label[2]);
    }
  }

  std::string read_log() const { return oracle_read_text(crash_log()); }

  // What every crash log holds: the heading, a backtrace of at least three frames whose first
  // lies in `function` (by nm, against the program's base in the Modules block), the ring
  // sections.
  void expect_common_parts(const std::string& text, const char* function) {
    std::vector<std::string> lines = split_lines(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "Tallowbridge v1.0(1.2)");
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(Crash log \(\d\d:\d\d:\d\d \d\d/\d\d/\d{4}\))")))
        << lines[1];
    parsed_log log = parse_log(text);
    ASSERT_GE(log.frames.size(), 3u) << text;
    EXPECT_EQ(log.frames.back().return_address, 0u);
    for (size_t i = 0; i + 1 < log.frames.size(); ++i)
      EXPECT_EQ(log.frames[i].return_address, log.frames[i + 1].pc);
    uintptr_t base = program_base(log);
    ASSERT_NE(base, 0u) << "the Modules block names no " << program_path() << "\n" << text;
    uint64_t address = 0, size = 0;
    ASSERT_TRUE(nm_symbol(function, &address, &size));
    uint64_t offset = log.frames[0].pc - base;
    EXPECT_GE(offset, address) << function;
    EXPECT_LT(offset, address + size) << function;
    size_t rings = 0;
    for (size_t at = text.find("\ndbg_buffer at "); at != std::string::npos;
         at = text.find("\ndbg_buffer at ", at + 1))
      ++rings;
    EXPECT_EQ(rings, static_cast<size_t>(kRings)) << text;
    EXPECT_NE(text.find("ring-record"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  }

  // The faulting instruction, by the "Access violation" or "Exception" line, lies in
  // `function`.
  void expect_instruction_in(const std::string& text, const std::string& prefix,
                             const char* function) {
    size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    uint64_t instruction = std::stoull(text.substr(at + prefix.size(), 16), nullptr, 16);
    uint64_t address = 0, size = 0;
    ASSERT_TRUE(nm_symbol(function, &address, &size));
    uint64_t offset = instruction - program_base(parse_log(text));
    EXPECT_GE(offset, address);
    EXPECT_LT(offset, address + size);
  }

  fs::path home_;
};

void crash_on_named_thread(void (*function)(void*)) {
  platform_thread* thread = nullptr;
  (void)debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, function, nullptr,
                             __FILE__, __LINE__, "crash_thread_fn");
  platform_thread_join(thread);
  _exit(0);  // not reached
}

struct fault_row {
  const char* function;
  void (*body)(void*);
  const char* words;  // the fault's line after the instruction address
};

const fault_row kFaultRows[] = {
    {"crashlog_read_null", crashlog_read_null, ". Attempted to read from address 0.\n"},
    {"crashlog_write_0x10", crashlog_write_0x10, ". Attempted to write to address 0X10.\n"},
    {"crashlog_divide_by_zero", crashlog_divide_by_zero, ". Parameters: 1 \n"},
};

TEST_F(CrashLog, a_fault_on_a_named_thread_is_logged_with_its_kind_and_place) {
  for (const fault_row& row : kFaultRows) {
    SCOPED_TRACE(row.function);
    fs::remove(crash_log());
    EXPECT_EXIT((start_child(), crash_on_named_thread(row.body)), ::testing::ExitedWithCode(3),
                kCrashStderr);
    std::string text = read_log();
    EXPECT_NE(text.find("\nThread: crash_thread_fn\n"), std::string::npos) << text;
    bool memory = row.body != crashlog_divide_by_zero;
    std::string prefix = memory ? "Access violation by instruction " : "Exception: 0X8 at ";
    expect_instruction_in(text, prefix, row.function);
    EXPECT_NE(text.find(row.words), std::string::npos) << text;
    expect_common_parts(text, row.function);
  }
}

TEST_F(CrashLog, a_jump_into_data_is_an_execution_fault_with_its_caller_next) {
  EXPECT_EXIT((start_child(), crash_on_named_thread(crashlog_jump_to_data)),
              ::testing::ExitedWithCode(3), kCrashStderr);
  std::string text = read_log();
  size_t at = text.find("Access violation by instruction ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string instruction = text.substr(at + 32, 16);
  // The instruction is the page itself, and it is the accessed address too.
  uint64_t page = std::stoull(instruction, nullptr, 16);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Data Execution Prevention of address 0X%" PRIX64 ".",
                page);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  parsed_log log = parse_log(text);
  ASSERT_GE(log.frames.size(), 2u) << text;
  EXPECT_EQ(log.frames[0].pc, page);
  uint64_t address = 0, size = 0;
  ASSERT_TRUE(nm_symbol("crashlog_jump_to_data", &address, &size));
  uint64_t caller = log.frames[1].pc - program_base(log);
  EXPECT_GE(caller, address);
  EXPECT_LT(caller, address + size);
}

TEST_F(CrashLog, a_fault_on_a_platform_thread_reaches_the_crash_filter) {
  auto crash = [this] {
    start_child();
    platform_thread* thread = platform_thread_start("v4l2 capture", crashlog_write_0x10, nullptr);
    platform_thread_join(thread);
    _exit(0);
  };
  EXPECT_EXIT(crash(), ::testing::ExitedWithCode(3), kCrashStderr);
  std::string text = read_log();
  EXPECT_NE(text.find(". Attempted to write to address 0X10."), std::string::npos) << text;
  // The profiler never saw the thread: it has no name.
  EXPECT_NE(text.find("\nThread: <unknown thread>\n"), std::string::npos) << text;
  expect_common_parts(text, "crashlog_write_0x10");
}

void exit_on_media_thread(void*) {
  os_exitf("guard word %d damaged at %s", 3, "slice header");
}

TEST_F(CrashLog, an_os_exitf_on_a_media_thread_leaves_its_text) {
  auto crash = [this] {
    start_child();
    os_thread_create("media exit thread", exit_on_media_thread, nullptr, 0, 0, nullptr);
    for (;;) platform_sleep_ms(1000);
  };
  EXPECT_EXIT(crash(), ::testing::ExitedWithCode(3), kCrashStderr);
  std::string text = read_log();
  std::vector<std::string> lines = split_lines(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines[2], "Thread: media exit thread");
  EXPECT_EQ(lines[3], "guard word 3 damaged at slice header");
  EXPECT_EQ(lines[4], "Backtrace:");
  EXPECT_EQ(text.find("Access violation"), std::string::npos);
  EXPECT_GE(parse_log(text).frames.size(), 3u) << text;
}

platform_semaphore crash_thread_ready{0};
platform_semaphore go_crash{0};

// Posts once it runs (a thread named by its start hook has been named by then).
void wait_then_crash(void*) {
  (void)crash_thread_ready.post();
  go_crash.wait();
  crashlog_read_null(nullptr);
}

TEST_F(CrashLog, a_crash_while_the_log_and_the_thread_map_are_held_still_writes_it_all) {
  auto crash = [this] {
    start_child();
    platform_thread* thread = nullptr;
    // Named (which takes the map lock) before the locks are held.
    (void)debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, wait_then_crash,
                               nullptr, __FILE__, __LINE__, "crash_thread_fn");
    crash_thread_ready.wait();
    app_log_hold_for_tests(true);
    thread_profiler_hold_for_tests(klav_profiler_instance(), true);
    alarm(2);  // a crash path that waits on either lock dies by SIGALRM instead of exiting 3
    (void)go_crash.post();
    platform_thread_join(thread);
    _exit(0);
  };
  EXPECT_EXIT(crash(), ::testing::ExitedWithCode(3), kCrashStderr);
  std::string text = read_log();
  EXPECT_NE(text.find("\nThread: <unknown thread>\n"), std::string::npos) << text;
  EXPECT_NE(text.find(". Attempted to read from address 0.\n"), std::string::npos) << text;
  expect_common_parts(text, "crashlog_read_null");
}

// crash.log by the settings folder's rules: a FIFO or a link to another user's file is told at
// start-up and left as it is at the crash, which still ends with 3 (the open of a FIFO used to
// hang the crash path: the alarm turns that into a wrong exit) and whose box says that no
// crash log could be written; a link to the user's own file is written at its target, which
// the box names.
TEST_F(CrashLog, an_odd_crash_log_is_left_alone_and_a_link_to_our_file_is_written_through) {
  const fs::path own = home_ / "dotfiles/crash.log";
  const fs::path foreign = home_ / "foreign.log";
  struct row {
    const char* name;
    int kind;  // 0 a FIFO, 1 a link to another user's file, 2 a link to our own file
  };
  const row rows[] = {{"a FIFO", 0}, {"a link to another user's file", 1}, {"a link to our file", 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew on each pass: the death test's child runs this loop again up to its row.
    fs::remove_all(home_ / "config");
    fs::remove_all(own.parent_path());
    fs::create_directories(crash_log().parent_path());
    fs::create_directories(own.parent_path());
    std::ofstream(own) << "old text\n";
    std::ofstream(foreign) << "not ours\n";
    bool foreign_made = chown(foreign.c_str(), 65534, 65534) == 0;
    if (r.kind == 1 && !foreign_made) continue;  // only root can give a file away
    if (r.kind == 0) ASSERT_EQ(mkfifo(crash_log().c_str(), 0600), 0);
    if (r.kind == 1) fs::create_symlink(foreign, crash_log());
    if (r.kind == 2) fs::create_symlink(own, crash_log());
    auto crash = [this] {
      start_child();
      alarm(10);  // a crash path that hangs dies by SIGALRM instead of exiting 3
      crash_on_named_thread(crashlog_read_null);
    };
    // The box says where the crash log went: nowhere for a refused crash.log, the link's
    // target for one the user links to a file of theirs.
    const std::string box = r.kind == 2 ? "box Error: The application has crashed and must "
                                          "close - see " + own.string() + " for diagnostics"
                                        : kNoCrashLogStderr;
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(3), box);
    std::string app_log = oracle_read_text(home_ / "klav_log.txt");
    if (r.kind == 0) {
      EXPECT_EQ(fs::symlink_status(crash_log()).type(), fs::file_type::fifo);
      EXPECT_NE(app_log.find(crash_log().string() + " not used: not a regular file"), std::string::npos)
          << app_log;
    } else if (r.kind == 1) {
      EXPECT_EQ(oracle_read_text(foreign), "not ours\n");
      EXPECT_NE(app_log.find(crash_log().string() + " not used: a symbolic link"), std::string::npos)
          << app_log;
    } else {
      EXPECT_TRUE(fs::is_symlink(crash_log()));
      std::string text = oracle_read_text(own);
      EXPECT_EQ(text.rfind("Tallowbridge v1.0(1.2)\nCrash log (", 0), 0u) << text;
      expect_common_parts(text, "crashlog_read_null");
    }
  }
}

// --- Thread names from the profiler ---

TEST_F(CrashLog, a_thread_seen_by_a_sample_but_never_named_is_named_by_its_id) {
  fs::path id_file = home_ / "thread_id";
  auto crash = [this, &id_file] {
    start_child();
    platform_thread* thread = platform_thread_start("unnamed worker", wait_then_crash, nullptr);
    std::ofstream(id_file) << platform_thread_display_id(thread);
    ThreadProfiler* profiler = klav_profiler_instance();
    klav_profiler_start();
    for (int wait = 0; wait < 30000 && thread_profiler_samples(profiler) == 0; ++wait)
      platform_sleep_ms(1);
    (void)go_crash.post();
    platform_thread_join(thread);
    _exit(0);
  };
  EXPECT_EXIT(crash(), ::testing::ExitedWithCode(3), kCrashStderr);
  uint32_t id = static_cast<uint32_t>(std::stoul(oracle_read_text(id_file)));
  char expected[64];
  std::snprintf(expected, sizeof expected, "\nThread: thread %08X\n", id);
  EXPECT_NE(read_log().find(expected), std::string::npos) << read_log();
}

// --- Annotation by the program itself ---

struct annotation_run {
  int exit_code;
  std::string output;
};

class Annotation : public ::testing::Test {
 protected:
  annotation_run annotate(const std::string& crash_log_text) {
    std::string path = scratch_.path() + "/crash.log";
    oracle_write_file(path, std::vector<uint8_t>(crash_log_text.begin(), crash_log_text.end()));
    annotation_run run{};
    run.exit_code = oracle_tool_run(
        {"env", "HOME=" + scratch_.path(), "XDG_CONFIG_HOME=" + scratch_.path() + "/config",
         "XDG_RUNTIME_DIR=" + scratch_.path(), klav_, "-annot", path},
        &run.output);
    return run;
  }
  scratch_directory scratch_;
  std::string klav_ = fs::canonical(TB_BIN_DIR "/klav").string();
};

struct klav_function {
  std::string name;
  uint64_t address;
};

// Functions of klav by nm: the exported entry of the run and two of its annotation.
std::vector<klav_function> klav_functions(const std::string& klav) {
  std::string output;
  std::vector<klav_function> found;
  if (oracle_tool_run({"nm", "--defined-only", klav}, &output) != 0) return found;
  for (const std::string& wanted : {"main", "klav_run", "backtrace_annotate"}) {
    for (const std::string& line : oracle_output_lines(output)) {
      unsigned long long value = 0;
      char kind = 0;
      char symbol[512];
      if (std::sscanf(line.c_str(), "%llx %c %511s", &value, &kind, symbol) != 3) continue;
      std::string demangled = symbol;
      if ((kind == 'T' || kind == 't') &&
          (demangled == wanted ||
           demangled.rfind("_Z" + std::to_string(wanted.size()) + wanted, 0) == 0)) {
        found.push_back({wanted, value});
        break;
      }
    }
  }
  return found;
}

std::string frame_line(int number, uint64_t pc, uint64_t return_address) {
  char line[128];
  std::snprintf(line, sizeof line,
                "%3d 0 0 %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " \n", number,
                pc, return_address, uint64_t{0}, uint64_t{0});
  return line;
}

TEST_F(Annotation, every_frame_in_the_program_gets_the_function_addr2line_names) {
  ASSERT_FALSE(scratch_.path().empty());
  std::vector<klav_function> functions = klav_functions(klav_);
  ASSERT_EQ(functions.size(), 3u);
  // A base as address-space randomisation might have chosen it; the annotating process has
  // another.
  const uint64_t base = 0x5566aa000000;
  std::string text =
      "Tallowbridge v1.0(1.2)\nCrash log (10:00:00 01/01/2024)\nThread: x\n"
      "Backtrace:\n--# F V EIP\n";
  std::vector<uint64_t> offsets;
  for (const klav_function& function : functions) offsets.push_back(function.address + 4);
  for (size_t i = 0; i < offsets.size(); ++i)
    text += frame_line(static_cast<int>(i), base + offsets[i],
                       i + 1 < offsets.size() ? base + offsets[i + 1] : 0);
  text += frame_line(9, base + offsets[0], 0);  // after the last frame: never annotated
  text += "\nModules:\n";
  char module_line[4200];
  std::snprintf(module_line, sizeof module_line, "%016" PRIx64 " %s\n", base, klav_.c_str());
  text += module_line;
  annotation_run run = annotate(text);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (size_t i = 0; i < offsets.size(); ++i) {
    std::string function = addr2line_function(klav_, offsets[i]);
    ASSERT_FALSE(function.empty());
    EXPECT_NE(run.output.find(" in " + function + "\n"), std::string::npos) << function << "\n"
                                                                            << run.output;
  }
  // klav_run is exported (-rdynamic): the loader names it too, 4 bytes in.
  EXPECT_NE(run.output.find("\nklav_run +4 bytes\n    Decl: klav_run(char const*)\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find(frame_line(9, base + offsets[0], 0)), std::string::npos);
}

// A real crash log of this test program, read back by klav: the frames in this program are
// named by addr2line through the offsets klav computes from the Modules block.
class CrashThenAnnotate : public CrashLog {};

TEST_F(CrashThenAnnotate, the_faulting_function_is_named_in_the_annotation) {
  EXPECT_EXIT((start_child(), crash_on_named_thread(crashlog_read_null)),
              ::testing::ExitedWithCode(3), kCrashStderr);
  std::string text = read_log();
  ASSERT_FALSE(text.empty());
  scratch_directory scratch;
  std::string klav = fs::canonical(TB_BIN_DIR "/klav").string();
  std::string output;
  int exit_code = oracle_tool_run(
      {"env", "HOME=" + scratch.path(), "XDG_CONFIG_HOME=" + scratch.path() + "/config",
       "XDG_RUNTIME_DIR=" + scratch.path(), klav, "-annot", crash_log().string()},
      &output);
  EXPECT_EQ(exit_code, 0) << output;
  EXPECT_NE(output.find(" in crashlog_read_null\n"), std::string::npos) << output;
  // Every row of the log is echoed, down to the last frame's.
  parsed_log log = parse_log(text);
  char last[32];
  std::snprintf(last, sizeof last, "%016" PRIxPTR " 0000000000000000", log.frames.back().pc);
  EXPECT_NE(output.find(last), std::string::npos) << output;
}

struct file_row {
  const char* name;
  std::string body;
  std::vector<std::string> expected;
};

TEST_F(Annotation, files_without_a_proper_backtrace_end_cleanly) {
  const std::string percent = "  0 0 0 %s%n%x 100% done\n";
  const file_row rows[] = {
      {"no backtrace", "Tallowbridge v1.0(1.2)\nThread: x\n", {"Could  not find Backtrace"}},
      {"a percent line", "Backtrace:\nheader\n" + percent, {percent}},
      {"no closing frame",
       "Backtrace:\nheader\n" + frame_line(0, 0, 0x1234),
       {"(-nosymbols- PC == 0)"}},
  };
  for (const file_row& row : rows) {
    SCOPED_TRACE(row.name);
    annotation_run run = annotate(row.body);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const std::string& expected : row.expected)
      EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
  }
}

}  // namespace
