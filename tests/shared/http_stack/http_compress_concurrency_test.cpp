// Response compression: the buffer pool (empty, exhausted, shared by threads)
// and http_compress_response's results, judged by zlib's inflater.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/http_stack/deflate_stream.h"
#include "shared/http_stack/http_compress.h"
#include "shared/misc/log_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"
#include "tests/support/zlib_inflate.h"

namespace {

using bytes = std::vector<uint8_t>;

// Repeats one line of table markup, which deflate shrinks well, so a page of 30000 bytes fits a
// buffer of 16384.
bytes page_text(size_t size) {
  static const char kLine[] = "<tr><td class=\"name\">stream</td><td>42 bytes</td></tr>\n";
  bytes out;
  while (out.size() < size) out.insert(out.end(), kLine, kLine + sizeof kLine - 1);
  // The loop appends whole lines and may overshoot. Cutting here gives exactly the asked size,
  // with the last line possibly broken off.
  out.resize(size);
  return out;
}

// Random bytes hardly compress, so the output is about as long as the page. That is how the tests
// below overflow a small buffer or fill several blocks. The same seed gives the same page.
bytes random_page(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  bytes out(size);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(generator());
  return out;
}

// Each test makes its own pool with http_compress_init, as sizes and counts differ. TearDown runs
// also after a failed ASSERT, so a pool does not carry over into the next test.
class HttpCompress : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    LogCapture::instance();
  }
  void TearDown() override { http_compress_shutdown(); }
};

TEST_F(HttpCompress, EmptyPoolGivesNoBufferAtOnce) {
  http_compress_init(0, 4096);
  EXPECT_EQ(http_compress_buffer_count(), 0u);
  // A pool of no buffers must answer null straight away. Waiting, as a take does when the buffers
  // are merely out, would never end here.
  EXPECT_EQ(http_compress_take_buffer(), nullptr);
}

TEST_F(HttpCompress, LogsThePoolItMade) {
  // Other tests make pools as well, so their lines are dropped first. The count of exactly one
  // then belongs to the init below.
  LogCapture::instance().clear();
  ASSERT_EQ(log_output_register_category("HTTP") >= 0, true);
  log_output_set_level_by_name("HTTP", log_level_trace);
  http_compress_init(3, 4096);
  EXPECT_EQ(LogCapture::instance().count_exact("compression initialised; 3 buffers x 4096 bytes"), 1u);
  // The level belongs to the category and not to this test, so it is put back to info for the
  // tests that follow.
  log_output_set_level_by_name("HTTP", log_level_info);
}

TEST_F(HttpCompress, EachFormInflatesBackToThePage) {
  // One buffer serves all the forms, so each round has to give it back before the next take, which
  // would otherwise wait for good.
  http_compress_init(1, 16384);
  const bytes page = page_text(30000);
  struct form_case {
    uint32_t form;
    int window_bits;  // zlib's for the form; 0: a zip archive, checked by its signature
  };
  // In zlib's convention 13 is a window of 8192 bytes, adding 16 asks for a gzip wrapper, and a
  // negative value means raw deflate without header or checksum.
  const form_case cases[] = {{http_compress_form_gzip, 16 + 13}, {http_compress_form_raw, -13}, {http_compress_form_zip, 0}};
  for (const form_case& c : cases) {
    SCOPED_TRACE(c.form);
    http_compress_buffer* buffer = http_compress_take_buffer();
    ASSERT_NE(buffer, nullptr);
    size_t produced = 0;
    EXPECT_EQ(http_compress_response(&produced, buffer, c.form, page.data(), page.size()), 1);
    EXPECT_GT(produced, 0u);
    EXPECT_LT(produced, 16384u);
    const uint8_t* data = http_compress_buffer_data(buffer);
    if (c.window_bits != 0) {
      bytes restored;
      EXPECT_TRUE(zlib_inflate(data, produced, c.window_bits, &restored));
      EXPECT_EQ(restored, page);
    } else {
      EXPECT_EQ(std::memcmp(data, "PK\x03\x04", 4), 0);
      // A zip local file header is 30 bytes long and the entry's name follows it, so the name
      // starts at offset 30.
      EXPECT_EQ(std::memcmp(data + 30, "noname", 6), 0);
    }
    http_compress_give_buffer(buffer);
  }
  http_compress_buffer* buffer = http_compress_take_buffer();
  // 77 is a marker. An unknown form returns 0 and must leave the count as it was, so the marker
  // has to survive the call.
  size_t produced = 77;
  EXPECT_EQ(http_compress_response(&produced, buffer, 3, page.data(), page.size()), 0);
  EXPECT_EQ(produced, 77u);
  http_compress_give_buffer(buffer);
}

TEST_F(HttpCompress, PageThatDoesNotFitIsCutAtTheBufferAndReported) {
  constexpr size_t kSize = 1000;
  http_compress_init(1, kSize);  // an exact-size heap block: a write past it fails under ASan
  const bytes page = random_page(5000, 9);
  http_compress_buffer* buffer = http_compress_take_buffer();
  ASSERT_NE(buffer, nullptr);
  size_t produced = 0;
  EXPECT_EQ(http_compress_response(&produced, buffer, http_compress_form_gzip, page.data(), page.size()), 0);
  // The count covers what the stream produced, not what was stored, which is why it can exceed the
  // 1000 bytes of the buffer.
  EXPECT_GT(produced, kSize);
  // What fitted is the head of the stream the page makes on its own.
  bytes whole;
  // Compresses the same page through the stream directly, collecting the output in a vector that
  // grows. This gives the full stream to compare the length and the stored start with.
  DeflateStream* stream = deflate_stream_create(
      [](void* user, const uint8_t* data, size_t length) {
        static_cast<bytes*>(user)->insert(static_cast<bytes*>(user)->end(), data, data + length);
      },
      &whole, nullptr, deflate_stream_gzip);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(deflate_stream_write(stream, page.data(), page.size(), nullptr), deflate_stream_ok);
  ASSERT_EQ(deflate_stream_close(stream), deflate_stream_ok);
  EXPECT_EQ(produced, whole.size());
  // Pieces come 2048 bytes at a time: the 10-byte header and nothing after it fitted.
  EXPECT_EQ(std::memcmp(http_compress_buffer_data(buffer), whole.data(), 10), 0);
  http_compress_give_buffer(buffer);
}

TEST_F(HttpCompress, FailedEntryIsNotSentAsATruncatedPage) {
  http_compress_init(1, 1 << 20);
  const bytes page = random_page(200000, 10);  // several blocks; the third fails
  struct countdown {
    // The hook tests the value before it is lowered: the calls see 2, 1 and then 0, and only the
    // one that sees 0 reports an error. Later calls see negative numbers and pass.
    std::atomic<int> left{2};
  } state;
  deflate_stream_set_fault_hook(
      [](void* context) -> const char* {
        return static_cast<countdown*>(context)->left-- == 0 ? "bad d_code" : nullptr;
      },
      &state);
  http_compress_buffer* buffer = http_compress_take_buffer();
  size_t produced = 0;
  const int result = http_compress_response(&produced, buffer, http_compress_form_gzip, page.data(), page.size());
  // The hook holds a pointer to the local state, so it is removed as soon as the call is over and
  // before the checks.
  deflate_stream_set_fault_hook(nullptr, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_GT(produced, 0u);  // output was made and fitted: only the entry's result tells
  // The buffer of 1,048,576 bytes is far larger than the page of 200000, so lack of room cannot be
  // the reason for the result 0.
  EXPECT_LT(produced, size_t{1} << 20);
  http_compress_give_buffer(buffer);
}

TEST_F(HttpCompress, ThirdTakeWaitsUntilABufferIsGivenBack) {
  http_compress_init(2, 8192);
  http_compress_buffer* first = http_compress_take_buffer();
  http_compress_buffer* second = http_compress_take_buffer();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::atomic<bool> given{false};
  std::atomic<bool> early{false};
  http_compress_buffer* third = nullptr;
  std::thread taker([&] {
    third = http_compress_take_buffer();
    // A take that returns while given is still false got a buffer although both were out.
    early = !given.load();
  });
  // The flag is set before the buffer goes back. The other way round, a taker that waited
  // correctly could wake, read false and be counted as early.
  given = true;
  http_compress_give_buffer(second);
  taker.join();
  EXPECT_FALSE(early.load()) << "a take returned while both buffers were out";
  // Only the second buffer was returned, so the waiting take must get that one. Reading third here
  // needs no lock, because the join above comes after the thread's write.
  EXPECT_EQ(third, second);
  http_compress_give_buffer(first);
  http_compress_give_buffer(third);
}

TEST_F(HttpCompress, ThreadsShareTwoBuffersForThreePagesEach) {
  http_compress_init(2, 32768);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // The lengths differ for each thread and round, for example 20000 + 1000 * 2 + 1 = 22001
        // for the last thread's second page. A result that landed in another thread's buffer would
        // not compare equal.
        const bytes page = page_text(20000 + 1000 * t + round);
        http_compress_buffer* buffer = http_compress_take_buffer();
        size_t produced = 0;
        bytes restored;
        if (http_compress_response(&produced, buffer, http_compress_form_gzip, page.data(), page.size()) != 1 ||
            !zlib_inflate(http_compress_buffer_data(buffer), produced, 16 + 13, &restored) || restored != page)
          ++failures;
        // Given back only after the inflater has read the data, since another thread may take the
        // buffer and overwrite it from here on.
        http_compress_give_buffer(buffer);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
