// The debug layer's mutex status page and its current-locks table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "shared/misc/generic_quicksort.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/pthread_support_debug_internal.h"

namespace {

// The table has a fixed capacity, so collecting entries needs no allocation while the layer's lock
// is held. Entries past the limit are dropped before sorting, so a truncated table shows the first
// 100 met in registration order of the mutexes, not the 100 oldest.
constexpr int kMaxCurrentLocks = 100;

// One row of the current-locks table: a holder, or a lock call still waiting.
struct current_lock {
  uint32_t thread;
  // The number of the lock call. It orders the rows of one thread, so two calls made within the
  // same millisecond still sort in call order.
  uint32_t sequence;
  // For a holder, the time its outermost lock was granted; for a waiter, the time of its request.
  uint64_t time_ms;
  const char* name;
  bool holder;
  const char* file;
  unsigned line;
  // Filled in by add_entry, so callers pass 0. It travels with the entry during the sort and
  // therefore keeps the collection order, not the current index.
  int position;  // in the collection, the last tie-breaker
};

struct current_locks {
  current_lock entries[kMaxCurrentLocks];
  int count = 0;
};

// Returns false without storing anything once the table is full, which collect takes as the signal
// to stop altogether.
bool add_entry(current_locks& locks, const current_lock& entry) {
  if (locks.count == kMaxCurrentLocks) return false;
  locks.entries[locks.count] = entry;
  locks.entries[locks.count].position = locks.count;
  ++locks.count;
  return true;
}

// Caller holds the layer's lock.
void collect(debug_layer& layer, current_locks& locks) {
  for (auto* record = static_cast<DebugMutexRecord*>(list_first(&layer.all_mutexes)); record;
       record = static_cast<DebugMutexRecord*>(list_next(&layer.all_mutexes, &record->all_node))) {
    // The lock count covers waiting calls as well as the holder, so zero means the mutex
    // contributes no row at all. A thread inside a condition wait gave its count back and does not
    // appear on that account.
    if (record->lock_count == 0) continue;
    // Only a granted lock has a holder; the lock count alone also counts waiters.
    if (record->hold_count > 0 &&
        !add_entry(locks, {record->locker_thread, record->locker_sequence, record->locker_time_ms,
                           record->name, true, record->locker_file, record->locker_line, 0}))
      return;
    // Waiters follow their mutex's holder, oldest first. A full table ends the whole collection,
    // not just this mutex, since no later entry could be stored either.
    for (auto* entry = static_cast<DebugPendingLocker*>(list_first(&record->pending)); entry;
         entry = static_cast<DebugPendingLocker*>(list_next(&record->pending, &entry->node)))
      if (!add_entry(locks, {entry->thread, entry->sequence, entry->request_time_ms, record->name,
                             false, entry->file, entry->line, 0}))
        return;
  }
}

// Orders by thread first, then by age. print_current_locks depends on this grouping: it compares a
// row only with the one before it to decide whether the thread changed.
int compare_locks(void* base, int i, int j) {
  const current_lock* entries = static_cast<current_locks*>(base)->entries;
  const current_lock& a = entries[i];
  const current_lock& b = entries[j];
  if (a.thread != b.thread) return a.thread < b.thread ? -1 : 1;
  // Signed difference: the sequence counter may wrap between the two calls.
  int32_t age = static_cast<int32_t>(a.sequence - b.sequence);
  // Example across a wrap: a.sequence 0xFFFFFFFF and b.sequence 1 differ by 0xFFFFFFFE, which is
  // -2 as a signed value, so a counts as older and comes first. A plain comparison would put it
  // last.
  if (age != 0) return age < 0 ? -1 : 1;
  // Positions are unique and lie between 0 and 99, so the subtraction cannot overflow and gives 0
  // only when an entry is compared with itself.
  return a.position - b.position;
}

// The sort works on indexes and passes `base` through untouched; it is the current_locks object
// here, not its array, and must be cast back to that type as in compare_locks.
void swap_locks(void* base, int i, int j) {
  current_lock* entries = static_cast<current_locks*>(base)->entries;
  current_lock held = entries[i];
  entries[i] = entries[j];
  entries[j] = held;
}

// The caller chooses what is striped: the current-locks table passes a thread group number, the
// mutex table a row index.
const char* row_class(int row) {
  return row % 2 == 0 ? "evenline" : "oddline";
}

// Sorts the copied entries and prints the table.
void print_current_locks(TextBuffer* buffer, debug_pthread_page_print print, int html,
                         current_locks& locks) {
  // The bounds are the first and last index, so an empty collection gives the range 0 to -1, with
  // nothing to sort.
  generic_quicksort(&locks, 0, locks.count - 1, compare_locks, swap_locks);
  if (html) {
    print(buffer,
          "<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"2\" class=\"bordered_table\">\n"
          "<tr class=\"headline\"><th>Thread</th><th></th><th>Time</th><th>Mutex</th>"
          "<th>Locked by / Lock attempted by</th></tr>\n");
    if (locks.count == 0)
      print(buffer,
            "<tr class=\"evenline\"><td colspan=\"5\">&nbsp;<b>No current locks</b></td></tr>\n");
  }
  // Counts threads, not rows, so that all rows of one thread share a stripe. The first row raises
  // it to 0; rows of threads A, A, B get groups 0, 0, 1 and so even, even, odd.
  int group = -1;
  for (int index = 0; index < locks.count; ++index) {
    const current_lock& entry = locks.entries[index];
    bool same_thread = index > 0 && locks.entries[index - 1].thread == entry.thread;
    if (!same_thread) ++group;
    const char* suffix = entry.holder ? " (locked)" : "";
    const char* file = debug_layer_base_name(entry.file);
    if (html) {
      print(buffer, "<tr class=\"%s\">", row_class(group));
      if (same_thread)
        print(buffer, "<td align=\"right\">&nbsp;</td>");
      else
        print(buffer, "<td align=\"right\">%08X</td>", entry.thread);
      print(buffer, "<td></td>");
      print(buffer, "<td>%016LX</td>", entry.time_ms);
      print(buffer, "<td>%s%s</td>", entry.name, suffix);
      print(buffer, "<td>%s:%u</td>", file, entry.line);
      print(buffer, "</tr>\n");
    } else {
      // Nine blanks take the place of the eight hex digits and the space, which keeps the columns
      // aligned under a thread shown only once.
      if (same_thread)
        print(buffer, "         ");
      else
        print(buffer, "%08X ", entry.thread);
      print(buffer, "%016LX ", entry.time_ms);
      print(buffer, "%s%s ", entry.name, suffix);
      print(buffer, " %s:%u", file, entry.line);
      print(buffer, "\r\n");
    }
  }
  print(buffer, html ? "</table>\n<br>\n<br>\n" : "\r\n");
}

// What the mutex page shows, copied under the layer's lock so that it prints with the lock
// released: `print` may log, and logging locks a debug mutex whose holder needs the layer's
// lock to unlock it.
struct pending_row {
  uint64_t time_ms;
  uint32_t thread;
  const char* file;
  unsigned line;
};

// Holds pointers to the name and file texts, not copies. They are read after the layer's lock is
// released, when the mutex may already be unregistered, which is why registered texts should be
// literals or __FILE__.
struct mutex_row {
  const char* name;
  const char* created_file;
  unsigned created_line;
  uint32_t lock_count;
  const char* locker_file;
  unsigned locker_line;
  uint32_t locker_thread;
  uint64_t locker_time_ms;
  // The waiters of all rows share one array, each row owning a consecutive slice. Rows with 2, 0
  // and 3 waiters get first_pending 0, 2 and 2, and the array holds 5 entries.
  size_t first_pending;  // into mutex_page::pending
  size_t pending_count;
};

struct mutex_page {
  debug_pthread_statistics statistics{};
  current_locks locks;
  std::unique_ptr<mutex_row[]> rows;
  size_t row_count = 0;
  std::unique_ptr<pending_row[]> pending;
  size_t pending_count = 0;
  uint32_t bucket_lengths[debug_layer_bucket_count] = {};
};

// Both passes of copy_rows use this one test. If they chose differently, the second pass could
// write beyond the arrays sized by the first.
bool shown(const DebugMutexRecord& record, int all) {
  return all || record.lock_count != 0;
}

// Caller holds the layer's lock. One row per shown mutex, with its pending lockers (one per
// lock call in progress, so at most one per thread). When the arrays cannot be had, the page
// goes without its mutex rows rather than print from the live records.
void copy_rows(debug_layer& layer, int all, mutex_page& page) {
  // The first pass only counts, so that both arrays can be allocated at their exact size. The lock
  // must stay held until the second pass ends, or a new mutex or waiter could make the counts too
  // small.
  size_t rows = 0;
  size_t pending = 0;
  for (auto* record = static_cast<DebugMutexRecord*>(list_first(&layer.all_mutexes)); record;
       record = static_cast<DebugMutexRecord*>(list_next(&layer.all_mutexes, &record->all_node))) {
    if (!shown(*record, all)) continue;
    ++rows;
    pending += static_cast<size_t>(record->pending.count);
  }
  // The nothrow form turns a failed allocation into a null pointer, tested below, instead of an
  // exception. At least one element is requested even when there is nothing to show.
  page.rows.reset(new (std::nothrow) mutex_row[rows == 0 ? 1 : rows]);
  page.pending.reset(new (std::nothrow) pending_row[pending == 0 ? 1 : pending]);
  // row_count is still 0 here, so the page's row loop does nothing, while the statistics, the
  // current locks and the bucket lengths are printed as usual.
  if (!page.rows || !page.pending) return;
  for (auto* record = static_cast<DebugMutexRecord*>(list_first(&layer.all_mutexes)); record;
       record = static_cast<DebugMutexRecord*>(list_next(&layer.all_mutexes, &record->all_node))) {
    if (!shown(*record, all)) continue;
    mutex_row& row = page.rows[page.row_count++];
    // first_pending takes the running total before this mutex's waiters are added, which marks the
    // start of its slice; the loop below advances the total and the row's own count together.
    row = {record->name,          record->created_file,
           record->created_line,  record->lock_count,
           record->locker_file,   record->locker_line,
           record->locker_thread, record->locker_time_ms,
           page.pending_count,    0};
    for (auto* entry = static_cast<const DebugPendingLocker*>(list_first(&record->pending)); entry;
         entry =
             static_cast<const DebugPendingLocker*>(list_next(&record->pending, &entry->node))) {
      page.pending[page.pending_count++] = {entry->request_time_ms, entry->thread, entry->file,
                                            entry->line};
      ++row.pending_count;
    }
  }
}

// Takes the layer's lock for the copy only.
void copy_page(int all, mutex_page& page) {
  // Everything is copied under a single hold of the lock, so the counters, both tables and the
  // bucket lengths describe the same moment.
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  page.statistics = debug_layer_statistics(layer);
  collect(layer, page.locks);
  copy_rows(layer, all, page);
  for (int bucket = 0; bucket < debug_layer_bucket_count; ++bucket)
    page.bucket_lengths[bucket] = static_cast<uint32_t>(layer.buckets[bucket].count);
}

// The "locker list" figures count the pending-locker entries kept for reuse, not the lock calls
// now waiting.
void print_statistics(TextBuffer* buffer, debug_pthread_page_print print,
                      const debug_pthread_statistics& statistics) {
  print(buffer, "<b>Mutex statistics</b><br>\n");
  print(buffer, "&nbsp;num_mutex_lock = %u<br>\n", statistics.lock_calls);
  print(buffer, "&nbsp;number of active mutexes (max) = %u (%u)<br>\n", statistics.active_mutexes,
        statistics.max_active_mutexes);
  print(buffer, "&nbsp;locker list len (max) = %u (%u)<br>\n", statistics.free_lockers,
        statistics.max_free_lockers);
  print(buffer, "<br>\n");
  print(buffer, "<br>\n");
}

void print_mutex_row_html(TextBuffer* buffer, debug_pthread_page_print print,
                          const mutex_page& page, const mutex_row& record, int row) {
  const char* bare_name = debug_layer_bare_name(record.name);
  const char* created = debug_layer_base_name(record.created_file);
  // Red marks a nonzero lock count, which waiting calls also raise. Without `all`, only such
  // mutexes were copied, so every row is red; plain rows appear only with `all`.
  if (record.lock_count != 0)
    print(buffer,
          "<tr class=\"%s\"><td><font color=\"red\"><b>%s</b></font></td>"
          "<td><font color=\"red\"><b>%a:%u</b></font></td>"
          "<td><font color=\"red\"><b>%u</b></font></td>",
          row_class(row), bare_name, created, record.created_line, record.lock_count);
  else
    print(buffer, "<tr class=\"%s\"><td>%s</td><td>%a:%u</td><td>%u</td>", row_class(row),
          bare_name, created, record.created_line, record.lock_count);
  print(buffer, "<td>");
  // The last locker stays recorded after the unlock, so this text alone does not mean that the
  // mutex is held now.
  if (record.locker_file)
    print(buffer, "time=%016LX&nbsp;%08X&nbsp;%a:%u", record.locker_time_ms, record.locker_thread,
          debug_layer_base_name(record.locker_file), record.locker_line);
  for (size_t index = 0; index < record.pending_count; ++index) {
    // `index` counts within the row's slice: with first_pending 2 and pending_count 3, the loop
    // reads elements 2, 3 and 4 of the shared array.
    const pending_row& entry = page.pending[record.first_pending + index];
    print(buffer, "<br>&nbsp;&nbsp;time=%016LX&nbsp;%08X&nbsp;:&nbsp;%a:%u", entry.time_ms,
          entry.thread, debug_layer_base_name(entry.file), entry.line);
  }
  print(buffer, "</td></tr>\n");
}

void print_mutex_row_text(TextBuffer* buffer, debug_pthread_page_print print,
                          const mutex_page& page, const mutex_row& record) {
  print(buffer, "%s:%u - mutex \"%s\", lock_count=%u, locked_by=%s:%u\r\n",
        debug_layer_base_name(record.created_file), record.created_line,
        debug_layer_bare_name(record.name), record.lock_count,
        debug_layer_base_name(record.locker_file), record.locker_line);
  if (record.locker_file)
    print(buffer, " locked at time %016LX, thread %08X\r\n", record.locker_time_ms,
          record.locker_thread);
  for (size_t index = 0; index < record.pending_count; ++index) {
    const pending_row& entry = page.pending[record.first_pending + index];
    print(buffer, " time=%016LX %08X : %s:%u\r\n", entry.time_ms, entry.thread,
          debug_layer_base_name(entry.file), entry.line);
  }
}

void print_bucket_lengths(TextBuffer* buffer, debug_pthread_page_print print, int html,
                          const mutex_page& page) {
  print(buffer,
        html ? "<br>\n<br>\n<b>Mutex hash list lengths</b><br>\n" : "Mutex hash list lengths:\r\n");
  // Writes "bucket-length" pairs, the separator coming before every pair but the first: lengths 2,
  // 0 and 1 begin the list as "0-2, 1-0, 2-1".
  for (int bucket = 0; bucket < debug_layer_bucket_count; ++bucket)
    print(buffer, bucket == 0 ? "%u-%u" : ", %u-%u", static_cast<uint32_t>(bucket),
          page.bucket_lengths[bucket]);
  print(buffer, html ? "<br>\n" : "\r\n");
}

}  // namespace

void debug_pthread_current_locks_page(TextBuffer* buffer, debug_pthread_page_print print,
                                      int html) {
  if (!print) print = text_buffer_printf;
  current_locks locks;
  {
    // The inner block ends the guard's life before printing starts, leaving `print` free to lock
    // debug mutexes itself.
    debug_layer& layer = debug_layer_state();
    platform_lock_guard guard(layer.lock);
    collect(layer, locks);
  }
  print_current_locks(buffer, print, html, locks);
}

// Copies first, then prints only from `page`, so a slow `print` does not hold up threads that lock
// or unlock meanwhile. `all` decides both which mutexes get a row and whether the bucket lengths
// follow.
void debug_pthread_mutex_status_page(TextBuffer* buffer, debug_pthread_page_print print, int all,
                                     int html) {
  if (!print) print = text_buffer_printf;
  mutex_page page;
  copy_page(all, page);
  if (html) print_statistics(buffer, print, page.statistics);
  print_current_locks(buffer, print, html, page.locks);
  if (html)
    print(buffer,
          "<table cellspacing=\"0\" cellpadding=\"2\" class=\"bordered_table\">\n"
          "<tr class=\"headline\"><th>Name</th><th>Created by</th><th>Lock count</th>"
          "<th>Last locked by</th></tr>\n");
  for (size_t row = 0; row < page.row_count; ++row) {
    if (html)
      print_mutex_row_html(buffer, print, page, page.rows[row], static_cast<int>(row));
    else
      print_mutex_row_text(buffer, print, page, page.rows[row]);
  }
  if (html) print(buffer, "</table>\n");
  if (all) print_bucket_lengths(buffer, print, html, page);
}
