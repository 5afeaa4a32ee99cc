// Status pages of the debug layer (and the list module's counters page). The
// expected texts are written out by hand from the page formats; thread ids are
// filled in from the threads themselves and times come from the manual clock.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "shared/misc/list.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "tests/support/runtime_start.h"

namespace {

// The pages cut the directories off, so this path appears as golden.cpp in the expected texts.
constexpr const char* kCreator = "/src/misc/golden.cpp";
constexpr const char* kHolderFile = "/src/misc/golden.cpp";
constexpr const char* kWaiterFile = "C:\\src\\waiter.cpp";  // base name after a backslash

// The watchdog's way of reading a page: a small buffer emptied at every line end.
std::string collected;
// A row may be printed in several calls, so the text stays in the buffer until a call leaves it
// ending in a newline. The buffer thus needs room for the longest line only, not for the page.
int32_t collect_lines(TextBuffer* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t result = text_buffer_vprintf(buffer, format, arguments);
  va_end(arguments);
  // The length is tested first, since an empty buffer has no last character to look at.
  if (buffer->length > 0 && buffer->data[buffer->length - 1] == '\n') {
    collected.append(buffer->data, static_cast<size_t>(buffer->length));
    buffer->length = 0;
  }
  return result;
}

// Returns the whole mutex status page as one string. A nonzero all also lists mutexes that are not
// locked, and a nonzero html selects the HTML form.
std::string page(int all, int html) {
  char storage[512];
  TextBuffer buffer = text_buffer_over(storage);
  collected.clear();
  debug_pthread_mutex_status_page(&buffer, collect_lines, all, html);
  // Picks up text after the last newline; when the page ends in a newline the length is 0 here and
  // nothing is added.
  collected.append(storage, static_cast<size_t>(buffer.length));
  return collected;
}

// Eight upper-case digits padded with zeros, as the pages print thread ids: 0x1A2B becomes
// 00001A2B.
std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Every number in the "&nbsp;..." statistics lines becomes "N".
std::string mask_statistics(const std::string& html) {
  // For example, "&nbsp;locker list len (max) = 2 (13)" becomes "&nbsp;locker list len (max) = N
  // (N)".
  std::string masked;
  bool in_statistics_line = false;
  for (size_t at = 0; at < html.size(); ++at) {
    // Only a "&nbsp;" at the start of a line counts. Table cells contain it too, but their times,
    // ids and line numbers must stay and be compared exactly.
    if (html.compare(at, 6, "&nbsp;") == 0 && (at == 0 || html[at - 1] == '\n'))
      in_statistics_line = true;
    if (html[at] == '\n') in_statistics_line = false;
    bool digit = html[at] >= '0' && html[at] <= '9';
    if (in_statistics_line && digit) {
      // A run of digits gives a single N, so the golden text does not depend on how long the
      // number is.
      if (masked.empty() || masked.back() != 'N') masked += 'N';
      continue;
    }
    masked += html[at];
  }
  return masked;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each test gets a newly registered mutex and a clock that moves only when told, which makes the
// times on the pages constants.
class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    platform_clock_use_manual(0x10000);
    ASSERT_EQ(debug_pthread_mutex_init(&mutex_, "&golden_mutex", kCreator, 10), 0);
  }
  // The mutex must be free by now, since destroying a held one ends the process. Tests therefore
  // unlock before they return or skip.
  void TearDown() override {
    EXPECT_EQ(debug_pthread_mutex_destroy(&mutex_, kCreator, 11), 0);
    platform_clock_use_real();
  }

  // The test thread holds the mutex since 0x10000; a second thread asks for it
  // at 0x10234 and waits.
  void hold_while_another_waits() {
    ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kHolderFile, 100), 0);
    holder_ = platform_thread_current_id();
    // The clock moves before the waiter starts, so its request is stamped 0x10000 + 0x234 =
    // 0x10234 however late the thread gets to run.
    platform_clock_advance_ms(0x234);
    waiter_ = platform_thread_start(
        "waiter",
        [](void* raw) {
          auto* self = static_cast<StatusPage*>(raw);
          // Stored before the lock call, so the id is known by the time the request shows up as
          // pending.
          self->waiter_id_ = platform_thread_current_id();
          debug_pthread_mutex_lock(&self->mutex_, kWaiterFile, 200);
          debug_pthread_mutex_unlock(&self->mutex_, kWaiterFile, 201);
        },
        this);
    ASSERT_NE(waiter_, nullptr);
    debug_pthread_mutex_state state{};
    // A started thread need not have reached its lock call yet. Only a nonzero pending_count
    // proves that the page will contain the waiter's row.
    do {
      platform_thread_yield();
      ASSERT_TRUE(debug_pthread_mutex_query(&mutex_, &state));
    } while (state.pending_count == 0);
  }
  // The unlock has to come before the join: the waiter cannot end until it has had the mutex.
  void release_the_waiter() {
    EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kHolderFile, 101), 0);
    platform_thread_join(waiter_);
  }
  // Puts the real thread ids into a golden text, as they are known only at run time.
  std::string with_ids(const std::string& golden) {
    return replace_all(replace_all(golden, "<HOLDER>", hex8(holder_)), "<WAITER>",
                       hex8(waiter_id_.load()));
  }

  platform_mutex mutex_;
  platform_thread* waiter_ = nullptr;
  uint32_t holder_ = 0;
  // Atomic because the waiter's thread writes it while the test thread is running.
  std::atomic<uint32_t> waiter_id_{0};
};

TEST_F(StatusPage, text_page_of_a_held_and_awaited_mutex) {
  hold_while_another_waits();
  // The page is taken while the other thread is still blocked, but compared only after the
  // release, so a mismatch leaves no thread behind.
  std::string text = page(0, 0);
  release_the_waiter();
  // Rows are sorted by thread id and the golden text has the holder first, so it fits only if the
  // thread started later has the higher id.
  if (waiter_id_.load() < holder_) GTEST_SKIP() << "thread ids wrapped: rows would swap";
  // The lock count is 2 with one holder because a waiting request counts as well. The first table
  // keeps the ampersand of the registered name, the second drops it.
  const std::string golden =
      "<HOLDER> 0000000000010000 &golden_mutex (locked)  golden.cpp:100\r\n"
      "<WAITER> 0000000000010234 &golden_mutex  waiter.cpp:200\r\n"
      "\r\n"
      "golden.cpp:10 - mutex \"golden_mutex\", lock_count=2, locked_by=golden.cpp:100\r\n"
      " locked at time 0000000000010000, thread <HOLDER>\r\n"
      " time=0000000000010234 <WAITER> : waiter.cpp:200\r\n";
  EXPECT_EQ(text, with_ids(golden));
}

TEST_F(StatusPage, html_page_of_a_held_and_awaited_mutex) {
  hold_while_another_waits();
  std::string html = page(0, 1);
  release_the_waiter();
  if (waiter_id_.load() < holder_) GTEST_SKIP() << "thread ids wrapped: rows would swap";
  // The statistics depend on what ran before in this process.
  html = mask_statistics(html);
  // Same scene as the text page. The row classes alternate between evenline and oddline, and the
  // locked mutex has its name, creator and count in red.
  const std::string golden =
      "<b>Mutex statistics</b><br>\n"
      "&nbsp;num_mutex_lock = N<br>\n"
      "&nbsp;number of active mutexes (max) = N (N)<br>\n"
      "&nbsp;locker list len (max) = N (N)<br>\n"
      "<br>\n"
      "<br>\n"
      "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"2\" class=\"bordered_table\">\n"
      "<tr class=\"headline\"><th>Thread</th><th></th><th>Time</th><th>Mutex</th>"
      "<th>Locked by / Lock attempted by</th></tr>\n"
      "<tr class=\"evenline\"><td align=\"right\"><HOLDER></td><td></td>"
      "<td>0000000000010000</td><td>&golden_mutex (locked)</td><td>golden.cpp:100</td></tr>\n"
      "<tr class=\"oddline\"><td align=\"right\"><WAITER></td><td></td>"
      "<td>0000000000010234</td><td>&golden_mutex</td><td>waiter.cpp:200</td></tr>\n"
      "</table>\n<br>\n<br>\n"
      "<table cellspacing=\"0\" cellpadding=\"2\" class=\"bordered_table\">\n"
      "<tr class=\"headline\"><th>Name</th><th>Created by</th><th>Lock count</th>"
      "<th>Last locked by</th></tr>\n"
      "<tr class=\"evenline\"><td><font color=\"red\"><b>golden_mutex</b></font></td>"
      "<td><font color=\"red\"><b>golden.cpp:10</b></font></td>"
      "<td><font color=\"red\"><b>2</b></font></td>"
      "<td>time=0000000000010000&nbsp;<HOLDER>&nbsp;golden.cpp:100"
      "<br>&nbsp;&nbsp;time=0000000000010234&nbsp;<WAITER>&nbsp;:&nbsp;waiter.cpp:200</td></tr>\n"
      "</table>\n";
  EXPECT_EQ(html, with_ids(golden));
}

TEST_F(StatusPage, without_locks_the_tables_are_empty) {
  // The blank line that closes the lock table is all that remains; without the all flag the
  // fixture's free mutex is not listed.
  EXPECT_EQ(page(0, 0), "\r\n");
  std::string html = page(0, 1);
  EXPECT_NE(html.find("<tr class=\"evenline\"><td colspan=\"5\">&nbsp;<b>No current locks</b>"
                      "</td></tr>\n</table>\n<br>\n<br>\n"),
            std::string::npos)
      << html;
  // The 15 characters are the length of the expected ending. The "No current locks" row closes its
  // table the same way, but line breaks follow it, so this ending belongs to the mutex table.
  EXPECT_EQ(html.substr(html.size() - 15), "</tr>\n</table>\n") << html;  // header row only
}

TEST_F(StatusPage, current_locks_sort_by_thread_then_by_age) {
  platform_mutex second;
  // Registered after the fixture's mutex but locked before it: the collection
  // order (registration) and the age order differ.
  ASSERT_EQ(debug_pthread_mutex_init(&second, "&second", kCreator, 20), 0);
  // Locked at 0x10000, one millisecond before the fixture's mutex, so sorting by age must put this
  // one first.
  ASSERT_EQ(debug_pthread_mutex_lock(&second, kHolderFile, 21), 0);
  platform_clock_advance_ms(1);
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kHolderFile, 22), 0);
  char storage[512];
  TextBuffer buffer = text_buffer_over(storage);
  // Without a line writer nothing empties the buffer, so the storage has to hold the complete
  // table.
  debug_pthread_current_locks_page(&buffer, nullptr, 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kHolderFile, 23), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&second, kHolderFile, 24), 0);
  EXPECT_EQ(debug_pthread_mutex_destroy(&second, kCreator, 25), 0);
  // The second row belongs to the same thread, so its id is left blank: eight spaces for the
  // digits and one for the separator.
  EXPECT_EQ(std::string(storage),
            hex8(platform_thread_current_id()) +
                " 0000000000010000 &second (locked)  golden.cpp:21\r\n"
                "         0000000000010001 &golden_mutex (locked)  golden.cpp:22\r\n"
                "\r\n");
}

TEST_F(StatusPage, all_flag_lists_every_mutex_and_the_bucket_lengths) {
  std::string text = page(1, 0);
  EXPECT_NE(text.find("golden.cpp:10 - mutex \"golden_mutex\", lock_count=0, locked_by=:0\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" - mutex \"ThreadDebugMutex\", lock_count=0"), std::string::npos);
  const std::string title = "Mutex hash list lengths:\r\n";
  size_t at = text.find(title);
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  // "0-n, 1-n, ..., 78-n": each bucket in order, with its length.
  const char* cursor = text.c_str() + at + title.size();
  uint32_t total = 0;
  // For "0-2, 1-0" the first strtol reads 0 and stops at the dash, the count 2 is read behind it,
  // and the cursor then stands on the comma that the next round checks.
  for (int bucket = 0; bucket < 79; ++bucket) {
    if (bucket > 0) {
      ASSERT_EQ(std::string(cursor, 2), ", ") << bucket;
      cursor += 2;
    }
    char* end = nullptr;
    ASSERT_EQ(std::strtol(cursor, &end, 10), bucket);
    ASSERT_EQ(*end, '-');
    // Reading starts one past the dash, which strtoul would otherwise take for a minus sign.
    total += static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
    cursor = end;
  }
  // Nothing but the line end may follow bucket 78, so a further bucket would fail here.
  EXPECT_STREQ(cursor, "\r\n");
  // Each registered mutex sits in exactly one bucket, so the lengths add up to the active count.
  // This needs the set of mutexes to stay the same between printing the page and reading the
  // counter.
  EXPECT_EQ(total, debug_pthread_mutex_statistics().active_mutexes);
}

TEST_F(StatusPage, long_lock_report_names_the_mutex_without_ampersands) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kWaiterFile, 30), 0);
  // The manual clock makes the age exact: 6007 ms is over the limit of 5000 and prints as 6.007s.
  platform_clock_advance_ms(6007);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(debug_pthread_report_long_locks(5000, 1));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kWaiterFile, 31), 0);
  char thread[32];
  // The report prints the id without leading zeros, unlike the pages, so hex8 would not match
  // here.
  std::snprintf(thread, sizeof thread, "0x%X", platform_thread_current_id());
  EXPECT_EQ(printed, std::string("mutex \"golden_mutex\" locked for 6.007s in thread ") + thread +
                         " by waiter.cpp:30\n");
}

std::string thread_page_text;
// The thread page hands its writer an opaque argument instead of a TextBuffer; here it must point
// to a std::string. Each call is formatted in a local buffer of 512 bytes and then appended, so
// that size limits one call and not the page.
int32_t append_to_string(void* argument, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  int32_t result = vprint_to_buffer(line, sizeof line, format, arguments);
  va_end(arguments);
  static_cast<std::string*>(argument)->append(line);
  return result;
}

TEST(ThreadStatusPage, lists_counts_and_the_running_threads) {
  runtime_start_for_tests();
  debug_pthread_register_main_thread("/src/app/main.cpp");
  std::string text;
  debug_pthread_thread_status_page(append_to_string, &text, 0);
  // Read after the page was printed, so the numbers agree only if no thread starts or ends in
  // between.
  debug_pthread_thread_statistics counts = debug_pthread_thread_counts();
  char expected[512];
  // The active count is worked out here as started minus finished, which also checks that the
  // page's own figure fits the two totals.
  std::snprintf(expected, sizeof expected,
                "Threads started: %u, threads finished: %u, create failures: %u\n"
                "Threads active: %u, maximum threads active: %u\n"
                "0x%08X main.cpp:0 (MAIN THREAD) 0.000000:0.000000\r\n",
                counts.started, counts.finished, counts.create_failures,
                counts.started - counts.finished, counts.max_active, platform_thread_current_id());
  EXPECT_EQ(text, expected);
  std::string html;
  debug_pthread_thread_status_page(append_to_string, &html, 1);
  EXPECT_NE(html.find("<tr class=\"evenline\"><td width=\"15%\" align=\"center\">0x" +
                      hex8(platform_thread_current_id()) +
                      "</td><td width=\"55%\" align=\"left\">main.cpp:0 (MAIN THREAD)</td>"
                      "<td width=\"30%\" align=\"right\">0.000000:0.000000</td></tr>\n</table>\n"),
            std::string::npos)
      << html;
}

TEST(ListStatisticsPage, prints_the_three_counters) {
  list_module_init();
  // The counters belong to the whole process and depend on earlier tests, so the expected texts
  // are built from a snapshot and not from fixed numbers.
  list_module_statistics counts = list_statistics();
  char storage[256];
  TextBuffer text = text_buffer_over(storage);
  list_statistics_page(&text, 0);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "\nlists created: %d\nlists destroyed: %d\nlists in use: %d\n\n", counts.created,
                counts.destroyed, counts.in_use);
  EXPECT_STREQ(storage, expected);
  // A new buffer over the same storage starts at its beginning, so the HTML form overwrites the
  // text form and the comparison sees only the later page.
  TextBuffer html = text_buffer_over(storage);
  list_statistics_page(&html, 1);
  std::snprintf(expected, sizeof expected,
                "lists created: %d<br>lists destroyed: %d<br>lists in use: %d<br>", counts.created,
                counts.destroyed, counts.in_use);
  EXPECT_STREQ(storage, expected);
}

}  // namespace
