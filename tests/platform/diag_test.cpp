// The module map against the dynamic loader, thread times against getrusage, the handler's
// text writer, and the process-wide crash guard of platform threads.
#include "platform/diag.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/crash_guard.h"
#include "platform/semaphore.h"
#include "platform/thread.h"

// A function of the program itself whose address the module map test looks up; noinline keeps it a
// real function outside its callers.
extern "C" __attribute__((noinline)) int diag_test_marker(int value) {
  return value * 3 + 1;
}

namespace {

TEST(Diag, the_module_map_agrees_with_the_dynamic_loader) {
  static diag_module modules[diag_modules_max];
  int count = diag_read_modules(modules, diag_modules_max);
  ASSERT_GT(count, 0);
  auto address = reinterpret_cast<uintptr_t>(&diag_test_marker);
  const diag_module* program = diag_find_module(modules, count, address);
  ASSERT_NE(program, nullptr);
  // /proc/self/exe is a link to the running program. Resolving it gives the full path to compare
  // with the one in the map.
  EXPECT_EQ(std::string(program->path), std::filesystem::canonical("/proc/self/exe").string());
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&diag_test_marker), &info), 0);
  // dli_fbase is where the loader placed the start of the file, so base has to be the file's first
  // mapping and not the start of the code mapping that holds the marker.
  EXPECT_EQ(program->base, reinterpret_cast<uintptr_t>(info.dli_fbase));
  // One entry per file: the C library once, however many mappings it has.
  int libc_entries = 0;
  for (int i = 0; i < count; ++i)
    if (std::string(modules[i].path).find("/libc.so") != std::string::npos) ++libc_entries;
  EXPECT_EQ(libc_entries, 1);
}

// Work for one thread, shared with the test that starts it. The thread fills in id and rusage_us
// before it posts done, and the test reads them after waiting on done, so these plain fields need
// no lock. The test posts release to let the thread end, and must join it before this object goes
// away.
struct burner {
  platform_semaphore done{0};
  platform_semaphore release{0};
  uint32_t id = 0;
  uint64_t rusage_us = 0;
  static void body(void* argument) {
    auto* self = static_cast<burner*>(argument);
    self->id = platform_thread_current_id();
    // Burn a fixed amount of work: until getrusage counts 200 ms of this thread's time.
    rusage usage{};
    // volatile keeps the compiler from dropping additions whose result is not used.
    volatile uint64_t sink = 0;
    do {
      for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
      // RUSAGE_THREAD counts the calling thread alone, so work elsewhere in the process does not
      // end the loop early.
      getrusage(RUSAGE_THREAD, &usage);
    } while (usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
                 usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec <
             200000);
    // Reuses the reading that ended the loop, so the stored time is at least 200'000 us.
    self->rusage_us =
        static_cast<uint64_t>(usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
                              usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec);
    (void)self->done.post();
    // The thread blocks here and uses next to no processor time, so the figure it stored stays
    // comparable while the test asks for its time and looks it up in the list.
    self->release.wait();
  }
};

TEST(Diag, a_threads_time_agrees_with_getrusage_and_it_is_listed_while_alive) {
  burner work;
  platform_thread* thread = platform_thread_start("burner", burner::body, &work);
  work.done.wait();
  uint64_t time_us = 0;
  ASSERT_TRUE(diag_thread_time_us(work.id, &time_us));
  // At 100 ticks a second this is 10'000 us, so two ticks allow 20'000 us against a measured time
  // of at least 200'000.
  long tick_us = 1000000 / sysconf(_SC_CLK_TCK);
  // Clock ticks against microseconds: within two ticks of each other.
  EXPECT_LE(time_us, work.rusage_us + 2 * static_cast<uint64_t>(tick_us));
  // The allowance is added on this side because subtracting it from an unsigned time could wrap.
  EXPECT_GE(time_us + 2 * static_cast<uint64_t>(tick_us), work.rusage_us);
  uint32_t ids[1024];
  int count = diag_thread_ids(ids, 1024);
  EXPECT_NE(std::find(ids, ids + count, work.id), ids + count);
  EXPECT_NE(std::find(ids, ids + count, platform_thread_current_id()), ids + count);
  EXPECT_TRUE(diag_thread_alive(work.id));
  (void)work.release.post();
  platform_thread_join(thread);
  bool gone = false;
  // The kernel may still list a thread for a moment after it has been joined, so this polls once a
  // millisecond, 30000 times at most, before giving up.
  for (int wait = 0; wait < 30000 && !gone; ++wait) {
    gone = !diag_thread_alive(work.id);
    if (!gone) usleep(1000);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(diag_thread_time_us(work.id, &time_us));
}

struct text_row {
  const char* name;
  void (*write)(diag_writer*);
  const char* expected;
};

TEST(Diag, the_writer_formats_as_the_printf_conversions_it_stands_for) {
  // Zero is written without the 0X prefix, as printf does with its # flag. A width pads on the
  // left, with spaces unless another character is given.
  const text_row rows[] = {
      {"%016lx", [](diag_writer* w) { diag_write_hex(w, 0x55aa1234, 16, false); },
       "0000000055aa1234"},
      {"%016lX", [](diag_writer* w) { diag_write_hex(w, 0xabcdef, 16, true); }, "0000000000ABCDEF"},
      {"0X prefix", [](diag_writer* w) { diag_write_hex_prefixed(w, 0x10); }, "0X10"},
      {"zero", [](diag_writer* w) { diag_write_hex_prefixed(w, 0); }, "0"},
      {"%3d", [](diag_writer* w) { diag_write_decimal(w, 7, 3); }, "  7"},
      {"%.2d", [](diag_writer* w) { diag_write_decimal(w, 5, 2, '0'); }, "05"},
      {"negative", [](diag_writer* w) { diag_write_decimal(w, -42); }, "-42"},
  };
  for (const text_row& row : rows) {
    SCOPED_TRACE(row.name);
    // The writer sends its text to a file descriptor, so a pipe catches it. These short texts fit
    // in the pipe's buffer, and the write does not block although nobody is reading yet.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    diag_writer writer;
    diag_writer_start(&writer, ends[1]);
    row.write(&writer);
    diag_writer_flush(&writer);
    // The write end has to be closed before the read: had the writer produced nothing, the read
    // would otherwise wait for ever instead of returning 0.
    close(ends[1]);
    char text[64] = {};
    ssize_t got = read(ends[0], text, sizeof text - 1);
    close(ends[0]);
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0), row.expected);
  }
}

// --- The process-wide guard of platform threads ---

platform_crash_verdict report_access(void*, const platform_crash_info* info) {
  diag_crash_record record;
  diag_read_crash(info, &record);
  // Indexed by the numeric value of record.access, so the order of the words has to follow the
  // enum.
  static const char* const kKinds[] = {"read", "write", "execute"};
  char line[96];
  int length = std::snprintf(line, sizeof line, "guarded %s at %#lx\n",
                             kKinds[static_cast<int>(record.access)],
                             static_cast<unsigned long>(record.address));
  (void)write(STDERR_FILENO, line, static_cast<size_t>(length));
  return platform_crash_verdict::execute_handler;
}

// The 7 is the exit code by which the death test knows that this guard ended the process.
const platform_crash_guard kGuard = {report_access, nullptr, 7};

// Address 0x20 lies in the first page, which Linux normally leaves unmapped, so the store faults;
// volatile keeps it from being optimised away.
void write_to_0x20(void*) {
  *reinterpret_cast<volatile int*>(uintptr_t{0x20}) = 1;
}

TEST(PlatformThreadGuard, a_fault_on_a_started_thread_reaches_the_process_guard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the death test's child process, so the guard it installs does not stay behind in this
  // one. If the fault did not end the process, the _exit(0) after the join would, and the check
  // for code 7 would fail.
  auto crash = [] {
    platform_thread_set_crash_guard(&kGuard);
    platform_thread* thread = platform_thread_start("alsa ring", write_to_0x20, nullptr);
    platform_thread_join(thread);
    _exit(0);
  };
  EXPECT_EXIT(crash(), ::testing::ExitedWithCode(7), "guarded write at 0x20");
}

}  // namespace
