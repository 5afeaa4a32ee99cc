/*
 * Checks a ring of debug records, the forms in which it can be dumped, and the debug print, hook
 * and flag functions, by comparing exact fields and exact text. Two helpers gather the dump
 * callbacks' output, and c_format builds the expected lines that contain a ring's address. The
 * list of registered rings, the hook and the flags outlive a single test, so the registration test
 * starts from whatever count it finds, and the hook and flag tests put their state back at the
 * end.
 */
#include "media/base/dbg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each callback call becomes one element, so the vector's size counts the calls. The lambda
// captures nothing, which lets it convert to a plain function pointer; the vector reaches it
// through the context argument.
std::vector<std::string> dump_of(const dbg_buffer* ring) {
  std::vector<std::string> lines;
  dbg_buffer_dump(
      ring,
      [](void* context, const char* text) {
        static_cast<std::vector<std::string>*>(context)->push_back(text);
      },
      &lines);
  return lines;
}

// Joins everything into one string, because the caller only searches it for a ring's address.
std::string all_dumps() {
  std::string text;
  dbg_buffer_dump_all(
      [](void* context, const char* line) { static_cast<std::string*>(context)->append(line); },
      &text);
  return text;
}

// The text glibc gives for a format: the expected lines are built with it, not with ours.
template <typename... Args>
std::string c_format(const char* format, Args... arguments) {
  // snprintf cuts anything beyond 255 characters, so an expected line has to stay shorter than
  // that.
  char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format, arguments...);
#pragma GCC diagnostic pop
  return text;
}

// Word 0 of a record holds the sequence number and word 1 the first argument. Write i = 32 wraps
// to slot 0 and leaves 32 and 132 there, while slot 1 still holds 1 and 101. The two counters are
// not wrapped to the ring size: both read 33 afterwards.
TEST(DbgBuffer, ring_of_32_wraps_and_the_33rd_record_carries_sequence_32) {
  dbg_buffer* ring = dbg_buffer_create(32);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->magic, 0x2DEAD456u);
  EXPECT_EQ(reinterpret_cast<const char*>(ring->records),
            reinterpret_cast<const char*>(ring) + sizeof(dbg_buffer));
  for (uint32_t i = 0; i < 33; ++i) dbg_buffer_write(ring, 100 + i, 0, 0);
  EXPECT_EQ(ring->records[0].word[0], 32u);
  EXPECT_EQ(ring->records[0].word[1], 132u);
  EXPECT_EQ(ring->records[1].word[0], 1u);
  EXPECT_EQ(ring->records[1].word[1], 101u);
  EXPECT_EQ(ring->records[31].word[0], 31u);
  EXPECT_EQ(ring->write_index, 33u);
  EXPECT_EQ(ring->sequence, 33u);
}

TEST(DbgBuffer, record_keeps_the_low_16_bits_of_the_sequence) {
  dbg_buffer* ring = dbg_buffer_create(1);
  ASSERT_NE(ring, nullptr);
  // This makes 0x10002 writes into a single slot, so only the last is left: sequence 0x10001,
  // stored as 1, beside the uncut argument 0x10001.
  for (uint32_t i = 0; i <= 0x10001; ++i) dbg_buffer_write(ring, i, 0, 0);
  EXPECT_EQ(ring->records[0].word[0], 1u);  // sequence 0x10001
  EXPECT_EQ(ring->records[0].word[1], 0x10001u);
}

TEST(DbgBuffer, dump_shows_every_record_in_storage_order) {
  dbg_buffer* ring = dbg_buffer_create(4);
  ASSERT_NE(ring, nullptr);
  for (int i = 0; i < 4; ++i) dbg_buffer_write(ring, 0, 0, 0);
  // The fifth record lands in slot 0: storage order, not age order.
  dbg_buffer_write(ring, 0x64636261u, 0x207E7D20u, 0x41u);
  // One header plus four records makes five elements; the header's leading newline is part of its
  // own element. Slot 0 now shows sequence 4, and slots 1 to 3 keep 1 to 3. Each word's text is
  // its bytes from the lowest up, so 0x64636261 reads "abcd".
  std::vector<std::string> lines = dump_of(ring);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], c_format("\ndbg_buffer at 0x%lX, 4 entries dbg_time=       0\n",
                               reinterpret_cast<unsigned long>(ring)));
  // "abcd", then blank, "}", "~" (outside 32..125), blank, then "A" and three zero bytes.
  EXPECT_EQ(lines[1], "        4 [64636261 207e7d20       41] abcd }. A...\n");
  EXPECT_EQ(lines[2], "        1 [       0        0        0] ............\n");
  EXPECT_EQ(lines[4], "        3 [       0        0        0] ............\n");
}

TEST(DbgBuffer, missing_ring_or_records_dump_as_one_line) {
  EXPECT_EQ(dump_of(nullptr), std::vector<std::string>{"*** no dbg_buffer?? 0 0?\n"});
  // Value-initialised, so its records pointer is null. The first number in the message is the
  // ring's address and the second stays 0.
  dbg_buffer broken{};
  EXPECT_EQ(dump_of(&broken),
            std::vector<std::string>{c_format("*** no dbg_buffer?? %lx 0?\n",
                                              reinterpret_cast<unsigned long>(&broken))});
}

TEST(DbgBuffer, dump_lines_numbers_the_records_and_ends_with_an_empty_line) {
  dbg_buffer* ring = dbg_buffer_create(2);
  ASSERT_NE(ring, nullptr);
  dbg_buffer_write(ring, 0x6E757273u, 0x20202020u, 7);  // "srun", blanks, 7
  dbg_line lines[6];
  // Four lines: the header, two records and the closing empty one. Slot 1 was never written and
  // still prints as zeros, so a new ring has to start cleared.
  ASSERT_EQ(dbg_buffer_dump_lines(ring, lines, 6), 4);
  EXPECT_STREQ(
      lines[0].text,
      c_format("dbg_buffer at 0x%lX, 2 entries\n", reinterpret_cast<unsigned long>(ring)).c_str());
  EXPECT_STREQ(lines[1].text, " 0)        0 [6e757273 20202020        7] srun    ....\n");
  EXPECT_STREQ(lines[2].text, " 1)        0 [       0        0        0] ............\n");
  EXPECT_STREQ(lines[3].text, "");
  // Fewer lines than the dump has: only what fits.
  EXPECT_EQ(dbg_buffer_dump_lines(ring, lines, 2), 2);
  EXPECT_EQ(dbg_buffer_dump_lines(nullptr, lines, 6), 1);
  EXPECT_STREQ(lines[0].text, "*** no dbg_buffer? 0 0?\n");
}

TEST(DbgBuffer, dump_file_writes_the_numbered_lines_and_flushes) {
  dbg_buffer* ring = dbg_buffer_create(2);
  ASSERT_NE(ring, nullptr);
  dbg_buffer_write(ring, 1, 2, 3);
  dbg_buffer_write(ring, 4, 5, 6);
  dbg_buffer_write(ring, 7, 8, 9);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  dbg_buffer_dump_file(ring, file);
  // C requires a repositioning call or a flush between writing to and reading from the same
  // stream; rewind does that and goes back to the start.
  std::rewind(file);
  std::string text;
  // c is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  // The third write, sequence 2, replaced sequence 0 in slot 0, so the newer record is printed
  // first.
  EXPECT_EQ(text,
            c_format("dbg_buffer at 0x%lX, 2 entries\n", reinterpret_cast<unsigned long>(ring)) +
                " 0)        2 [       7        8        9] ............\n"
                " 1)        1 [       4        5        6] ............\n"
                "\n");
}

TEST(DbgBuffer, at_most_8_rings_are_registered_and_the_ninth_still_works) {
  std::vector<dbg_buffer*> rings;
  // Tops the registry up from the current count, because rings from earlier tests may still be in
  // it. How many are added here depends on which tests ran before.
  while (dbg_buffer_registered_count() < dbg_buffer_registered_max) {
    rings.push_back(dbg_buffer_create(4));
    ASSERT_NE(rings.back(), nullptr);
  }
  dbg_buffer* extra = dbg_buffer_create(4);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(dbg_buffer_registered_count(), dbg_buffer_registered_max);
  dbg_buffer_write(extra, 1, 2, 3);
  EXPECT_EQ(extra->records[0].word[1], 1u);
  std::string address = c_format("0x%lX", reinterpret_cast<unsigned long>(extra));
  EXPECT_EQ(all_dumps().find(address), std::string::npos);
  EXPECT_TRUE(dbg_buffer_destroy(extra));
  // The list is empty when the registry was already full on entry, and then there is no ring of
  // this test's own to try.
  if (!rings.empty()) {
    EXPECT_FALSE(dbg_buffer_destroy(rings.back()));  // registered: stays
  }
}

TEST(DbgBuffer, entries_must_be_a_power_of_two) {
  const int32_t kBad[] = {0, -4, 3, 48, dbg_buffer_entries_max * 2};
  for (int32_t entries : kBad) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbg_buffer_create(entries), nullptr) << entries;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** os_errorf: [thread Unknown] dbg_buffer_create bad entries " +
                  std::to_string(entries) + "\n\n");
  }
}

TEST(DbgPrint, prints_the_text_as_it_is_cut_to_240_characters) {
  testing::internal::CaptureStdout();
  dbg_printf("H.264 dec err %d\n", -3);
  dbg_console_printf("%s", std::string(300, 'b').c_str());
  // 236 characters and three dots make 239, which with the terminating zero fills 240 bytes. Each
  // call is cut on its own, so the first text comes out whole.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "H.264 dec err -3\n" + std::string(236, 'b') + "...");
}

// A global, because the hook receives only a level and a text and has no context pointer to carry
// a target.
std::string hook_seen;
void record_hook(int level, const char* text) {
  hook_seen += std::to_string(level) + ":" + text;
}

TEST(DbgPrint, hook_is_called_only_when_set) {
  hook_seen.clear();
  dbg_hook_call(1, "before");
  dbg_set_hook(record_hook);
  dbg_hook_call(2, "bitmap stats");
  dbg_set_hook(nullptr);
  dbg_hook_call(3, "after");
  EXPECT_EQ(hook_seen, "2:bitmap stats");
}

TEST(DbgPrint, flags_start_clear_and_can_be_set) {
  EXPECT_FALSE(dbg_print_enabled());
  EXPECT_FALSE(dbg_flag2());
  dbg_set_print_enable(1);
  dbg_set_flag2(1);
  EXPECT_TRUE(dbg_print_enabled());
  EXPECT_TRUE(dbg_flag2());
  // Clears the flags again, since a later run in the same process expects them to start clear.
  dbg_set_print_enable(0);
  dbg_set_flag2(0);
}

}  // namespace
