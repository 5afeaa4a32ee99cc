// The client's thread profiler and the crash path's reading of it.
#include "client/diag/klav_profiler.h"

#include <atomic>
#include <cstdarg>

#include "client/base/klav_log.h"
#include "client/diag/stackwalk.h"
#include "client/diag/thread_profiler.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"

namespace {

std::atomic<ThreadProfiler*> profiler{nullptr};
std::atomic<uint32_t> profiler_mask{28};
// The crash path copies the name here: one crash ends the process.
char crash_thread_name[thread_profiler_name_bytes];

// The client's report call-up: errors always (at Error on "KLAV"); other classes when they
// share a bit with the mask, at Error when they carry the error bit too.
void thread_profiler_report(void*, uint32_t report_class, const char* format, va_list arguments) {
  if (!thread_profiler_report_passes(profiler_mask.load(), report_class)) return;
  if (report_class & thread_profiler_class_error)
    log_output_verror(app_log_category(), format, arguments);
  else
    app_log_vwrite(format, arguments);
}

}  // namespace

void klav_stack_walk_init() {
  if (stackwalk_init() != 0) log_output_printf(log_output_find_category("STACKWALK"),
                                               log_level_error, "backtraces are not available");
}

void klav_profiler_create() {
  if (profiler.load()) return;
  profiler.store(thread_profiler_create(thread_profiler_period_ms, nullptr,
                                        thread_profiler_report, 0));
}

void klav_profiler_set_mask(uint32_t mask) {
  profiler_mask.store(mask);
}

void klav_profiler_start() {
  if (ThreadProfiler* running = profiler.load()) start_thread_profiler(running);
}

void klav_profiler_name_thread(const char* name) {
  if (ThreadProfiler* running = profiler.load())
    thread_profiler_set_current_thread_name(running, name);
}

void klav_profiler_report() {
  if (ThreadProfiler* running = profiler.load()) thread_profiler_dump(running);
}

void klav_profiler_stop() {
  if (ThreadProfiler* running = profiler.load()) stop_thread_profiler(running);
}

ThreadProfiler* klav_profiler_instance() {
  return profiler.load();
}

const char* klav_crash_thread_name() {
  ThreadProfiler* running = profiler.load();
  if (!running ||
      !thread_profiler_crash_name(running, platform_thread_current_id(), crash_thread_name))
    return nullptr;
  return crash_thread_name;
}
