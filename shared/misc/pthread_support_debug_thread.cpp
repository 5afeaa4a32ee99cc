// Named debug threads: creation, the trampoline with its start hook and crash
// guard, the thread list and its statistics.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/thread.h"
#include "shared/misc/list.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/pthread_support_debug_internal.h"

// `file` is kept as the caller's pointer, not copied, so it must stay valid as long as the record
// does, as a __FILE__ literal would.
struct DebugThreadRecord {
  ListNode node;
  uint32_t thread_id;
  const char* file;
  unsigned line;
  char* name;  // a private copy, or null
};

namespace {

// Handed from the creator to the new thread, which frees it.
struct DebugThreadStart {
  platform_thread_function function;
  void* argument;
  const char* file;
  unsigned line;
  char* name;
};

struct thread_layer {
  platform_mutex mutex;  // "ThreadDebugMutex": guards everything below
  std::atomic<bool> initialised{false};
  List threads;  // DebugThreadRecord
  debug_pthread_thread_statistics counts{};
};

// Built on first use, which the language makes thread-safe, and never deleted, so threads that end
// during static destruction can still reach the mutex.
thread_layer& thread_state() {
  static thread_layer* instance = new thread_layer;
  return *instance;
}

std::atomic<debug_pthread_thread_start_hook> thread_start_hook{nullptr};
std::atomic<debug_pthread_crash_hook> crash_hook{nullptr};

// Null means either that there was no name or that memory ran out; create_thread tells the two
// apart by looking at `name` as well. The copy is freed with delete[].
char* copy_name(const char* name) {
  if (!name) return nullptr;
  size_t bytes = std::strlen(name) + 1;
  char* copy = new (std::nothrow) char[bytes];
  if (copy) std::memcpy(copy, name, bytes);
  return copy;
}

platform_crash_verdict filter_fault(void*, const platform_crash_info* info) {
  return debug_pthread_exception_filter(info);
}

constexpr platform_crash_guard kDebugThreadGuard = {filter_fault, nullptr,
                                                    debug_pthread_crash_exit_code};

// Counts the thread finished and drops its record when its function is left,
// by return or by the forced unwind of pthread_exit or a cancellation.
class thread_finish {
 public:
  explicit thread_finish(DebugThreadRecord* record) : record_(record) {}
  ~thread_finish() {
    thread_layer& layer = thread_state();
    {
      debug_pthread_scoped_lock guard(&layer.mutex, __FILE__, __LINE__);
      ++layer.counts.finished;
      // Unlinking under the mutex and freeing after it keeps the status page, which walks the list
      // under the same mutex, from meeting a freed record.
      if (record_) list_remove(&layer.threads, &record_->node);
    }
    // A thread without a record has still been counted as finished above, which balances its count
    // in `started`.
    if (!record_) return;
    delete[] record_->name;
    delete record_;
  }
  thread_finish(const thread_finish&) = delete;
  thread_finish& operator=(const thread_finish&) = delete;

 private:
  DebugThreadRecord* record_;
};

// Runs first on a created thread: takes over `start`, registers the thread, calls the start hook
// and then the function under the crash guard. The function and argument are copied out so that
// `start` can be freed before code that may never return here.
void debug_pthread_thread_main(void* raw) {
  auto* start = static_cast<DebugThreadStart*>(raw);
  platform_thread_function function = start->function;
  void* argument = start->argument;
  auto* record = new (std::nothrow)
      DebugThreadRecord{{}, platform_thread_current_id(), start->file, start->line, start->name};
  if (!record) delete[] start->name;  // the thread runs unrecorded
  delete start;

  thread_layer& layer = thread_state();
  {
    debug_pthread_scoped_lock guard(&layer.mutex, __FILE__, __LINE__);
    if (record) list_append(&layer.threads, &record->node, record);
    ++layer.counts.started;
    // A thread counts itself started before it can count itself finished, so the difference cannot
    // go below zero: 5 started and 3 finished give 2 active.
    uint32_t active = layer.counts.started - layer.counts.finished;
    if (active > layer.counts.max_active) layer.counts.max_active = active;
  }
  // Loaded once, so a hook cleared by another thread between the test and the call cannot become a
  // null call. It runs outside the mutex and gets a null name for an unnamed thread.
  debug_pthread_thread_start_hook hook = thread_start_hook.load();
  if (hook && record) hook(record->name);

  thread_finish finish(record);
  platform_crash_guard_run(&kDebugThreadGuard, function, argument);
}

// Returns 0 on success, 1 when memory for the start block or the name runs out, and EAGAIN when
// the platform starts no thread. Only the last is counted as a create failure.
int create_thread(platform_thread** thread, debug_pthread_thread_kind kind,
                  platform_thread_function function, void* argument, const char* file,
                  unsigned line, const char* name) {
  thread_layer& layer = thread_state();
  if (!layer.initialised.load()) {
    std::fputs("error: debug pthread not initialised!\n", stderr);
    std::fflush(stderr);
    _exit(1);
  }
  *thread = nullptr;
  auto* start = new (std::nothrow) DebugThreadStart{function, argument, file, line, nullptr};
  if (!start) return 1;
  start->name = copy_name(name);
  if (name && !start->name) {
    delete start;
    return 1;
  }
  bool started;
  if (kind == debug_pthread_thread_kind::joinable) {
    *thread = platform_thread_start(name, debug_pthread_thread_main, start);
    started = *thread != nullptr;
  } else {
    // `*thread` stays null for a detached thread, so the caller has nothing to join.
    started = platform_thread_start_detached(name, debug_pthread_thread_main, start);
  }
  // On success the new thread owns `start` and may already have freed it. On failure no thread
  // ran, so both blocks are still ours to free.
  if (started) return 0;
  delete[] start->name;
  delete start;
  debug_pthread_scoped_lock guard(&layer.mutex, __FILE__, __LINE__);
  ++layer.counts.create_failures;
  return EAGAIN;
}

}  // namespace

// Must run before the functions that lock the mutex. Later calls return at once, but the test and
// the store are separate steps, so the first call has to finish before another is made.
void debug_pthread_thread_init() {
  thread_layer& layer = thread_state();
  if (layer.initialised.load()) return;
  debug_pthread_mutex_init(&layer.mutex, "ThreadDebugMutex", __FILE__, __LINE__);
  list_init(&layer.threads, __FILE__, __LINE__);
  // Stored last: a create_thread that sees true finds the mutex and the list ready.
  layer.initialised.store(true);
}

int debug_pthread_create(platform_thread** thread, debug_pthread_thread_kind kind,
                         platform_thread_function function, void* argument, const char* file,
                         unsigned line, const char* name) {
  return create_thread(thread, kind, function, argument, file, line, name);
}

int debug_pthread_create_unnamed(platform_thread** thread, debug_pthread_thread_kind kind,
                                 platform_thread_function function, void* argument,
                                 const char* file, unsigned line) {
  return create_thread(thread, kind, function, argument, file, line, nullptr);
}

// Call it on the main thread, after debug_pthread_thread_init: it records the calling thread's id
// and uses the mutex and list unchecked. The counts are left alone, so the status page can list
// one more thread than it reports active.
void debug_pthread_register_main_thread(const char* file) {
  thread_layer& layer = thread_state();
  auto* record = new (std::nothrow)
      DebugThreadRecord{{}, platform_thread_current_id(), file, 0, copy_name("MAIN THREAD")};
  if (!record) return;
  debug_pthread_scoped_lock guard(&layer.mutex, __FILE__, __LINE__);
  list_push_front(&layer.threads, &record->node, record);
}

platform_crash_verdict debug_pthread_exception_filter(const platform_crash_info* info) {
  debug_pthread_crash_hook hook = crash_hook.load();
  return hook ? hook(info) : platform_crash_verdict::continue_search;
}

void debug_pthread_set_thread_start_hook(debug_pthread_thread_start_hook hook) {
  thread_start_hook.store(hook);
}

debug_pthread_crash_hook debug_pthread_set_crash_hook(debug_pthread_crash_hook hook) {
  return crash_hook.exchange(hook);
}

debug_pthread_thread_statistics debug_pthread_thread_counts() {
  thread_layer& layer = thread_state();
  debug_pthread_scoped_lock guard(&layer.mutex, __FILE__, __LINE__);
  return layer.counts;
}

// `print` is called with the mutex held, which keeps the records alive during the walk but also
// holds up threads that start or finish meanwhile.
void debug_pthread_thread_status_page(debug_pthread_thread_page_print print, void* argument,
                                      int html) {
  thread_layer& layer = thread_state();
  debug_pthread_scoped_lock guard(&layer.mutex, __FILE__, __LINE__);
  const debug_pthread_thread_statistics& counts = layer.counts;
  const char* line_end = html ? "<br>" : "";
  print(argument, "Threads started: %u, threads finished: %u, create failures: %u%s\n",
        counts.started, counts.finished, counts.create_failures, line_end);
  print(argument, "Threads active: %u, maximum threads active: %u%s\n",
        counts.started - counts.finished, counts.max_active, line_end);
  if (html)
    print(argument,
          "<table width=\"100%%\" cellspacing=\"0\" cellpadding=\"2\" class=\"bordered_table\">\n"
          "<tr class=\"headline\"><th>Thread id</th><th>Created by</th><th>CPU</th></tr>\n");
  // CPU times are not measured per thread: the column shows two zero times.
  char cpu[32];
  std::snprintf(cpu, sizeof cpu, "%f:%f", 0.0, 0.0);
  int row = 0;
  for (auto* record = static_cast<DebugThreadRecord*>(list_first(&layer.threads)); record;
       record = static_cast<DebugThreadRecord*>(list_next(&layer.threads, &record->node)), ++row) {
    const char* file = debug_layer_base_name(record->file);
    const char* name = record->name ? record->name : "";
    if (!html) {
      print(argument, "0x%08X %s:%u (%s) %s\r\n", record->thread_id, file, record->line, name, cpu);
      continue;
    }
    print(argument, "<tr class=\"%s\">", row % 2 == 0 ? "evenline" : "oddline");
    print(argument, "<td width=\"15%%\" align=\"center\">0x%08X</td>", record->thread_id);
    print(argument, "<td width=\"55%%\" align=\"left\">%a:%u (%a)</td>", file, record->line, name);
    print(argument, "<td width=\"30%%\" align=\"right\">%s</td>", cpu);
    print(argument, "</tr>\n");
  }
  if (html) print(argument, "</table>\n");
}
