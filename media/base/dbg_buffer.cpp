// Trace rings: creation, registration, record writes and the dumps.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "platform/mutex.h"

namespace {

// Registered rings. Writers serialise on the mutex; dump_all reads the slots and the count
// without it, because it runs on the crash path where the mutex may be held.
platform_mutex registration_mutex;
// Slots fill from index 0 and are never cleared or reused, so a slot below the count always holds
// a ring that dump_all may read.
std::atomic<dbg_buffer*> registered[dbg_buffer_registered_max];
std::atomic<int> registered_count{0};

// atomic_ref needs a non-const object; the const_cast holds because the word is only loaded.
uint32_t load_word(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}

void store_word(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}

// Writers and dumps check this first: it keeps a null ring from being dereferenced and makes
// entries - 1 usable as an index mask.
bool has_records(const dbg_buffer* ring) {
  return ring && ring->records && ring->entries > 0;
}

// Words of a label of `length` characters, blank-padded (a longer label is cut).
void pack_label(const char* label, int length, uint32_t* words) {
  // Bounds `length` to 12; the trace calls pass 12, 8 or 4. Copying bytes rather than shifting
  // them keeps the label readable in a dump: "dec" at length 4 is stored as "dec" and one blank.
  char bytes[12];
  std::memset(bytes, ' ', sizeof bytes);
  int used = custom_strnlen(label, length);
  if (used > 0) std::memcpy(bytes, label, static_cast<size_t>(used));
  std::memcpy(words, bytes, static_cast<size_t>(length));
}

void write_to_own_ring(uint32_t word1, uint32_t word2, uint32_t word3) {
  if (dbg_buffer* ring = os_thread_ring()) dbg_buffer_write(ring, word1, word2, word3);
}

// Ends a record line: words 1 to 3 as 12 characters (bytes outside 32..125 as "."), then a
// newline.
void finish_record_line(char (&line)[dbg_line_bytes], const uint32_t (&words)[4]) {
  char bytes[12];
  std::memcpy(bytes, words + 1, sizeof bytes);
  // Stopping at 94 of the 96 bytes leaves room for the newline and the terminator, however long
  // the formatted part is.
  int length = custom_strnlen(line, dbg_line_bytes - 2);
  for (char byte : bytes) {
    auto value = static_cast<unsigned char>(byte);
    if (length < dbg_line_bytes - 2) line[length++] = value >= 32 && value <= 125 ? byte : '.';
  }
  line[length++] = '\n';
  line[length] = 0;
}

// Copies the record once, so the hex words and the characters of one line agree even if the owning
// thread overwrites the record meanwhile. `index` must be below the ring's entries.
void read_record(const dbg_buffer* ring, int index, uint32_t (&words)[4]) {
  for (int w = 0; w < 4; ++w) words[w] = load_word(ring->records[index].word[w]);
}

// The record line of dbg_buffer_dump.
void format_dump_line(const dbg_buffer* ring, int index, char (&line)[dbg_line_bytes]) {
  uint32_t words[4];
  read_record(ring, index, words);
  custom_snprintf(line, dbg_line_bytes, " %8x [%8x %8x %8x] ", words[0], words[1], words[2],
                  words[3]);
  finish_record_line(line, words);
}

// The record line of dbg_buffer_dump_lines and dbg_buffer_dump_file: numbered, word 0 in
// decimal.
void format_numbered_line(const dbg_buffer* ring, int index, char (&line)[dbg_line_bytes]) {
  uint32_t words[4];
  read_record(ring, index, words);
  custom_snprintf(line, dbg_line_bytes, "%2d) %8d [%8x %8x %8x] ", index, words[0], words[1],
                  words[2], words[3]);
  finish_record_line(line, words);
}

// The first line of dbg_buffer_dump_lines and dbg_buffer_dump_file.
void format_numbered_heading(const dbg_buffer* ring, char (&line)[dbg_line_bytes]) {
  if (has_records(ring))
    custom_snprintf(line, dbg_line_bytes, "dbg_buffer at %p, %d entries\n", ring, ring->entries);
  else
    custom_snprintf(line, dbg_line_bytes, "*** no dbg_buffer? %x %x?\n", ring, 0);
}

}  // namespace

dbg_buffer* dbg_buffer_create(int32_t entries) {
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4.
  // dbg_buffer_write depends on this to wrap its index with a mask.
  if (entries <= 0 || entries > dbg_buffer_entries_max || (entries & (entries - 1)) != 0) {
    os_errorf("dbg_buffer_create bad entries %d\n", entries);
    return nullptr;
  }
  // Header and records share one block, so a single os_aligned_free releases both.
  size_t bytes = sizeof(dbg_buffer) + static_cast<size_t>(entries) * sizeof(dbg_record);
  auto* block = static_cast<unsigned char*>(os_aligned_malloc(bytes));
  if (!block) {
    os_errorf("dbg_buffer_create failed\n");
    return nullptr;
  }
  std::memset(block, 0, bytes);
  auto* ring = reinterpret_cast<dbg_buffer*>(block);
  ring->records = reinterpret_cast<dbg_record*>(block + sizeof(dbg_buffer));
  ring->entries = entries;
  ring->magic = dbg_buffer_magic;

  // The ring is complete before it is published here, since a dump may read it as soon as the
  // count covers it.
  platform_lock_guard guard(registration_mutex);
  int count = registered_count.load(std::memory_order_relaxed);
  if (count < dbg_buffer_registered_max) {
    // The slot is stored before the count, both with release order, so a lock-free reader that
    // sees the new count also finds the ring and its filled header.
    registered[count].store(ring, std::memory_order_release);
    registered_count.store(count + 1, std::memory_order_release);
  }
  return ring;
}

bool dbg_buffer_destroy(dbg_buffer* ring) {
  if (!ring) return false;
  {
    // A registered ring is refused because dump_all takes no lock and could still be reading it
    // after the free.
    platform_lock_guard guard(registration_mutex);
    int count = registered_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
      if (registered[i].load(std::memory_order_relaxed) == ring) return false;
  }
  os_aligned_free(ring);
  return true;
}

int dbg_buffer_registered_count() {
  return registered_count.load(std::memory_order_acquire);
}

void dbg_buffer_write(dbg_buffer* ring, uint32_t word1, uint32_t word2, uint32_t word3) {
  if (!has_records(ring)) return;
  // Only the owning thread writes, so reading the indexes back needs no ordering.
  uint32_t write_index = load_word(ring->write_index);
  uint32_t sequence = load_word(ring->sequence);
  // The mask wraps the index: with 8 entries, write_index 9 lands in slot 1. Overflow of the
  // 32-bit index is harmless, as 2^32 is a multiple of every allowed size.
  dbg_record& record = ring->records[write_index & static_cast<uint32_t>(ring->entries - 1)];
  store_word(record.word[0], static_cast<uint32_t>(dbg_time) << 16 | (sequence & 0xFFFFu));
  store_word(record.word[1], word1);
  store_word(record.word[2], word2);
  store_word(record.word[3], word3);
  store_word(ring->write_index, write_index + 1);
  store_word(ring->sequence, sequence + 1);
}

void dbg_trace(const char* label) {
  uint32_t words[3];
  pack_label(label, 12, words);
  write_to_own_ring(words[0], words[1], words[2]);
}

// The value comes first, so its four bytes also lead the character column of a dump, ahead of the
// label.
void dbg_trace1(uint32_t value, const char* label) {
  uint32_t words[2];
  pack_label(label, 8, words);
  write_to_own_ring(value, words[0], words[1]);
}

void dbg_trace2(uint32_t first, uint32_t second, const char* label) {
  uint32_t word;
  pack_label(label, 4, &word);
  write_to_own_ring(first, second, word);
}

void dbg_trace3(uint32_t first, uint32_t second, uint32_t third) {
  write_to_own_ring(first, second, third);
}

void dbg_buffer_dump_all(dbg_text_fn callback, void* context) {
  // The count is read once; a ring registered during the dump is left out.
  int count = std::min(registered_count.load(std::memory_order_acquire), dbg_buffer_registered_max);
  for (int i = 0; i < count; ++i)
    dbg_buffer_dump(registered[i].load(std::memory_order_acquire), callback, context);
}

void dbg_buffer_dump(const dbg_buffer* ring, dbg_text_fn callback, void* context) {
  if (!callback) return;
  // One buffer serves every line, so the callback must use or copy the text before it returns.
  char line[dbg_line_bytes];
  if (!has_records(ring)) {
    custom_snprintf(line, sizeof line, "*** no dbg_buffer?? %x %x?\n", ring, 0);
    callback(context, line);
    return;
  }
  custom_snprintf(line, sizeof line, "\ndbg_buffer at %p, %d entries dbg_time=%8x\n", ring,
                  ring->entries, dbg_time);
  callback(context, line);
  // The sequence numbers in word 0 reveal the age: 4 entries after 6 writes read 4, 5, 2, 3, so
  // the oldest record is at index 2.
  for (int index = 0; index < ring->entries; ++index) {
    format_dump_line(ring, index, line);
    callback(context, line);
  }
}

int dbg_buffer_dump_lines(const dbg_buffer* ring, dbg_line* lines, int line_count) {
  if (!lines || line_count < 1) return 0;
  int written = 0;
  format_numbered_heading(ring, lines[written++].text);
  if (!has_records(ring)) return written;
  // A full dump needs entries + 2 lines. With 8 entries and room for 5, the result is the heading
  // and records 0 to 3, without the closing empty line.
  for (int index = 0; index < ring->entries && written < line_count; ++index)
    format_numbered_line(ring, index, lines[written++].text);
  if (written < line_count) lines[written++].text[0] = 0;
  return written;
}

void dbg_buffer_dump_file(const dbg_buffer* ring, FILE* file) {
  if (!file) return;
  char line[dbg_line_bytes];
  format_numbered_heading(ring, line);
  std::fputs(line, file);
  if (has_records(ring)) {
    for (int index = 0; index < ring->entries; ++index) {
      format_numbered_line(ring, index, line);
      // fputs writes the line uninterpreted, so a "%" inside a label stays plain text.
      std::fputs(line, file);
    }
    std::fputs("\n", file);
  }
  std::fflush(file);
}
