// The process-wide state: the application record, the trace words and the client's tunnel.
#include "client/base/klav_state.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/window.h"

namespace {

klav_app app_record;

// The trace words, a copy of the configuration's settled once at start-up: threads name
// themselves (and look for THREAD_NAMES) from the runtime's start on, while the main thread
// is still reading the configuration into app_record.config.
char trace_words[config_trace_logs_bytes];
std::atomic<bool> trace_words_settled{false};
std::once_flag trace_words_once;
std::atomic<TunnelSocket*> tunnel{nullptr};

}  // namespace

klav_app& klav_state() {
  return app_record;
}

void klav_settle_trace_words(const char* words) {
  std::call_once(trace_words_once, [words] {
    std::snprintf(trace_words, sizeof trace_words, "%s", words != nullptr ? words : "");
    trace_words_settled.store(true, std::memory_order_release);
  });
}

bool klav_trace_has(const char* word) {
  return trace_words_settled.load(std::memory_order_acquire) && std::strstr(trace_words, word) != nullptr;
}

TunnelSocket* klav_tunnel() {
  return tunnel.load();
}

TunnelSocket* klav_claim_tunnel() {
  return tunnel.exchange(nullptr);
}

void klav_set_tunnel(TunnelSocket* created) {
  tunnel.store(created);
}

void klav_login_send(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (platform_window* login = app_record.login_window)
    platform_window_send(login, message, wparam, lparam);
}
