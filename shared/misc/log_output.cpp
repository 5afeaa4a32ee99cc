#include "shared/misc/log_output.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/string_search.h"
#include "shared/misc/text_buffer.h"

struct LogSink {
  ListNode node;
  log_output_sink_function function;
  void* user;
  int raw;  // 0 or 1
};

namespace {

// Every module logs while holding its own locks, so the log mutex comes last:
// its rank is above any other module's.
constexpr uint32_t kLogMutexRank = uint32_t{1} << 30;

// Raw texts take a piece only while length + piece stays below this, so they
// hold at most 254 bytes; plain texts stop at 255 characters.
constexpr size_t kRawLimit = log_output_line_bytes - 1;
constexpr size_t kPlainLimit = log_output_line_bytes - 1;

constexpr char kMarkup = '$';

struct log_output_state {
  platform_mutex mutex;  // "&log_output_mutex": guards everything below but `count`
  std::unique_ptr<LogCategory[]> categories;
  int32_t capacity = 0;
  // Published (release) after the new record is filled, so that the unlocked
  // filter never sees a half-written category.
  std::atomic<int32_t> count{0};
  log_output_level_callback level_callback = nullptr;
  void* level_user = nullptr;
  List sinks;         // LogSink, in order of addition
  bool busy = false;  // a message is being formatted and delivered
  // The time base: UTC and steady milliseconds of one moment.
  int64_t base_utc_ms = 0;
  uint64_t base_steady_ms = 0;
};

// Set once by log_output_init and never freed: threads that are never stopped
// (the timer thread) may log until the process ends.
std::atomic<log_output_state*> log_state{nullptr};

log_output_state* initialised_state() {
  return log_state.load(std::memory_order_acquire);
}

class log_mutex_guard {
 public:
  explicit log_mutex_guard(log_output_state& state) : state_(state) {
    debug_pthread_mutex_lock(&state_.mutex, __FILE__, __LINE__);
  }
  ~log_mutex_guard() { debug_pthread_mutex_unlock(&state_.mutex, __FILE__, __LINE__); }
  log_mutex_guard(const log_mutex_guard&) = delete;
  log_mutex_guard& operator=(const log_mutex_guard&) = delete;

 private:
  log_output_state& state_;
};

// A name as it is stored: cut to 31 characters, so that a long name registered
// twice finds its first record.
size_t stored_name_length(const char* name) {
  return strnlen(name, log_output_name_bytes - 1);
}

int32_t find_category(log_output_state& state, const char* name, size_t name_length) {
  int32_t count = state.count.load(std::memory_order_acquire);
  for (int32_t index = 0; index < count; ++index)
    if (string_equals_nocase(state.categories[index].name, std::string_view(name, name_length)))
      return index;
  return -1;
}

LogCategory* registered_category(log_output_state& state, int32_t index) {
  if (index < 0 || index >= state.count.load(std::memory_order_acquire)) return nullptr;
  return &state.categories[index];
}

// An index that is not registered (-1 included) is never filtered.
bool passes_filter(log_output_state& state, int32_t index, int32_t level) {
  const LogCategory* category = registered_category(state, index);
  if (category == nullptr) return true;
  return level <= category->level.load(std::memory_order_relaxed) &&
         category->enabled.load(std::memory_order_relaxed) != 0;
}

int32_t callback_level(log_output_state& state, const char* name) {
  return state.level_callback ? state.level_callback(state.level_user, name) : log_level_info;
}

void take_time_base(log_output_state& state) {
  state.base_utc_ms = platform_clock_utc_ms();
  state.base_steady_ms = platform_clock_ms();
}

// Stamps follow the steady clock from the pairing, so a wall-clock step does
// not reorder the lines of a running log.
int64_t timestamp_now(const log_output_state& state) {
  return state.base_utc_ms + static_cast<int64_t>(platform_clock_ms() - state.base_steady_ms);
}

// The two texts of one message, filled from the print engine's pieces.
struct log_line {
  bool want_raw;
  bool want_plain;
  char raw[log_output_line_bytes];
  size_t raw_length;
  char plain[log_output_line_bytes];
  size_t plain_length;
  bool inside_markup;
  uint32_t markup_seen;  // characters inside the open markup section
};

// Raw: whole pieces only, so a conversion is never cut in half; a later,
// shorter piece may still fit.
void append_raw(log_line& line, const char* bytes, size_t count) {
  if (line.raw_length + count >= kRawLimit) return;
  std::memcpy(line.raw + line.raw_length, bytes, count);
  line.raw_length += count;
}

// Plain: character by character. Until the first character is stored, "$"
// opens a markup section that runs to the next "$" and is not stored; "$$"
// stores one "$". After that "$" is ordinary text.
void append_plain(log_line& line, const char* bytes, size_t count) {
  for (size_t i = 0; i < count && line.plain_length < kPlainLimit; ++i) {
    char c = bytes[i];
    if (line.plain_length == 0) {
      if (line.inside_markup) {
        if (c != kMarkup) {
          ++line.markup_seen;
          continue;
        }
        line.inside_markup = false;
        if (line.markup_seen > 0) continue;
      } else if (c == kMarkup) {
        line.inside_markup = true;
        line.markup_seen = 0;
        continue;
      }
    }
    line.plain[line.plain_length++] = c;
  }
}

void log_line_sink(void* user, const char* bytes, size_t count) {
  auto& line = *static_cast<log_line*>(user);
  if (line.want_raw) append_raw(line, bytes, count);
  if (line.want_plain) append_plain(line, bytes, count);
}

// Formats through `format_into` and delivers to every sink. Caller checked the
// filter.
template <typename Format>
void deliver(log_output_state& state, int32_t category, int32_t level, Format format_into) {
  log_mutex_guard guard(state);
  // A sink that logs would recurse into itself: its message is dropped.
  if (state.busy) return;
  state.busy = true;
  const int64_t timestamp_ms = timestamp_now(state);

  log_line line{};
  // The sink list changes only under this mutex, so it may be walked here.
  for (auto* sink = static_cast<LogSink*>(list_first(&state.sinks)); sink;
       sink = static_cast<LogSink*>(list_next(&state.sinks, &sink->node)))
    (sink->raw ? line.want_raw : line.want_plain) = true;

  format_into(&line);
  line.raw[line.raw_length] = '\0';
  line.plain[line.plain_length] = '\0';

  for (auto* sink = static_cast<LogSink*>(list_first(&state.sinks)); sink;
       sink = static_cast<LogSink*>(list_next(&state.sinks, &sink->node)))
    sink->function(sink->user, category, level, timestamp_ms, sink->raw ? line.raw : line.plain);
  state.busy = false;
}

constexpr const char* kLevelNames[] = {"Error", "Warning", "Info", "Trace", "Debug"};

}  // namespace

// --- Lifetime ---

void log_output_init(int32_t capacity) {
  if (initialised_state() != nullptr) return;
  auto* state = new (std::nothrow) log_output_state;
  if (state == nullptr) return;
  if (capacity > 0) {
    state->categories.reset(new (std::nothrow) LogCategory[static_cast<size_t>(capacity)]);
    if (state->categories) state->capacity = capacity;
  }
  list_init(&state->sinks, __FILE__, __LINE__);
  take_time_base(*state);
  // Registered before it is published: a thread that sees the state may lock.
  debug_pthread_mutex_attributes attributes{kLogMutexRank};
  debug_pthread_mutex_init_attr(&state->mutex, &attributes, "&log_output_mutex", __FILE__,
                                __LINE__);
  log_output_state* expected = nullptr;
  if (!log_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    // Another thread initialised first.
    debug_pthread_mutex_destroy(&state->mutex, __FILE__, __LINE__);
    list_destroy(&state->sinks);
    delete state;
  }
}

void log_output_set_level_callback(log_output_level_callback callback, void* user) {
  log_output_state* state = initialised_state();
  if (state == nullptr) return;
  log_mutex_guard guard(*state);
  state->level_callback = callback;
  state->level_user = user;
}

int32_t log_output_register_category(const char* name) {
  log_output_state* state = initialised_state();
  if (state == nullptr || name == nullptr) return -1;
  log_mutex_guard guard(*state);
  const size_t length = stored_name_length(name);
  int32_t index = find_category(*state, name, length);
  if (index >= 0) return index;
  index = state->count.load(std::memory_order_relaxed);
  if (index >= state->capacity) return -1;
  LogCategory& category = state->categories[index];
  std::memcpy(category.name, name, length);
  category.name[length] = '\0';
  category.level.store(callback_level(*state, category.name), std::memory_order_relaxed);
  category.enabled_callback.store(nullptr, std::memory_order_relaxed);
  category.enabled.store(1, std::memory_order_relaxed);
  state->count.store(index + 1, std::memory_order_release);
  return index;
}

void log_output_add_sink(log_output_sink_function function, void* user, int raw) {
  log_output_state* state = initialised_state();
  if (state == nullptr || function == nullptr) return;
  auto* sink = new (std::nothrow) LogSink{{}, function, user, raw != 0 ? 1 : 0};
  if (sink == nullptr) return;
  log_mutex_guard guard(*state);
  list_append(&state->sinks, &sink->node, sink);
}

// --- Categories ---

int32_t log_output_find_category(const char* name) {
  log_output_state* state = initialised_state();
  if (state == nullptr || name == nullptr) return -1;
  return find_category(*state, name, stored_name_length(name));
}

LogCategory* log_output_get_category(int32_t index) {
  log_output_state* state = initialised_state();
  return state ? registered_category(*state, index) : nullptr;
}

int32_t log_output_get_level(int32_t index) {
  const LogCategory* category = log_output_get_category(index);
  return category ? category->level.load(std::memory_order_relaxed) : log_level_trace;
}

int32_t log_output_is_enabled(int32_t index) {
  const LogCategory* category = log_output_get_category(index);
  return category ? category->enabled.load(std::memory_order_relaxed) : 0;
}

int log_output_set_level_by_name(const char* name, int32_t level) {
  return name ? log_output_set_level_by_name_len(name, std::strlen(name), level) : 0;
}

int log_output_set_level_by_name_len(const char* name, size_t name_length, int32_t level) {
  log_output_state* state = initialised_state();
  if (state == nullptr || name == nullptr) return 0;
  log_mutex_guard guard(*state);
  LogCategory* category = registered_category(*state, find_category(*state, name, name_length));
  if (category == nullptr) return 0;
  return category->level.exchange(level, std::memory_order_relaxed) != level ? 1 : 0;
}

void log_output_requery_level(const char* name) {
  log_output_state* state = initialised_state();
  if (state == nullptr || name == nullptr) return;
  log_mutex_guard guard(*state);
  LogCategory* category =
      registered_category(*state, find_category(*state, name, stored_name_length(name)));
  if (category == nullptr || state->level_callback == nullptr) return;
  category->level.store(callback_level(*state, category->name), std::memory_order_relaxed);
}

void log_output_set_enable_callback(int32_t index, log_output_enabled_callback callback) {
  log_output_state* state = initialised_state();
  if (state == nullptr || index < 0) return;
  log_mutex_guard guard(*state);
  if (index >= state->capacity) return;
  LogCategory& category = state->categories[index];
  category.enabled_callback.store(callback, std::memory_order_relaxed);
  if (callback != nullptr) category.enabled.store(callback(), std::memory_order_relaxed);
}

void log_output_refresh_enabled() {
  log_output_state* state = initialised_state();
  if (state == nullptr) return;
  log_mutex_guard guard(*state);
  int32_t count = state->count.load(std::memory_order_relaxed);
  for (int32_t index = 0; index < count; ++index) {
    LogCategory& category = state->categories[index];
    log_output_enabled_callback callback = category.enabled_callback.load();
    if (callback != nullptr) category.enabled.store(callback(), std::memory_order_relaxed);
  }
}

const char* log_output_level_name(int32_t level) {
  constexpr int32_t count = sizeof kLevelNames / sizeof kLevelNames[0];
  return level >= 0 && level < count ? kLevelNames[level] : "<unknown>";
}

// --- Messages ---

void log_output_vprintf(int32_t category, int32_t level, const char* format, va_list arguments) {
  log_output_state* state = initialised_state();
  if (state == nullptr || !passes_filter(*state, category, level)) return;
  va_list copy;
  va_copy(copy, arguments);
  deliver(*state, category, level,
          [&](log_line* line) { vprint_to_sink(log_line_sink, line, format, copy); });
  va_end(copy);
}

void log_output_printf(int32_t category, int32_t level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_output_vprintf(category, level, format, arguments);
  va_end(arguments);
}

void log_output_verror(int32_t category, const char* format, va_list arguments) {
  log_output_vprintf(category, log_level_error, format, arguments);
}

void log_output_vwarning(int32_t category, const char* format, va_list arguments) {
  log_output_vprintf(category, log_level_warning, format, arguments);
}

void log_output_vinfo(int32_t category, const char* format, va_list arguments) {
  log_output_vprintf(category, log_level_info, format, arguments);
}

void log_output_vtrace(int32_t category, const char* format, va_list arguments) {
  log_output_vprintf(category, log_level_trace, format, arguments);
}

void log_output_run(int32_t category, int32_t level, const char* format,
                    print_argument_source* arguments) {
  log_output_state* state = initialised_state();
  if (state == nullptr || !passes_filter(*state, category, level)) return;
  deliver(*state, category, level,
          [&](log_line* line) { print_engine_run(log_line_sink, line, format, arguments); });
}

void log_output_hex_dump(int32_t category, int32_t level, const void* bytes, size_t count) {
  log_output_state* state = initialised_state();
  if (state == nullptr || bytes == nullptr || !passes_filter(*state, category, level)) return;
  const auto* data = static_cast<const unsigned char*>(bytes);
  // The lines of one dump stay together.
  log_mutex_guard guard(*state);
  for (size_t offset = 0; offset < count; offset += log_output_hex_dump_columns) {
    char text[log_output_hex_dump_line_length + 1];
    TextBuffer line = text_buffer_over(text);
    const size_t in_line =
        count - offset < log_output_hex_dump_columns ? count - offset : log_output_hex_dump_columns;
    text_buffer_printf(&line, "%08X ", static_cast<uint32_t>(offset));
    for (size_t column = 0; column < log_output_hex_dump_columns; ++column) {
      if (column < in_line)
        text_buffer_printf(&line, "%02X ", static_cast<unsigned>(data[offset + column]));
      else
        text_buffer_puts(&line, "   ");
    }
    text_buffer_puts(&line, " ");
    for (size_t column = 0; column < log_output_hex_dump_columns; ++column) {
      char shown = ' ';
      if (column < in_line) {
        unsigned char byte = data[offset + column];
        // "$" would open markup in a plain sink.
        shown = byte >= 0x20 && byte <= 0x7E && byte != kMarkup ? static_cast<char>(byte) : '.';
      }
      text_buffer_append(&line, &shown, 1);
    }
    log_output_printf(category, level, "%s", text);
  }
}

void log_output_lock() {
  log_output_state* state = initialised_state();
  if (state != nullptr) debug_pthread_mutex_lock(&state->mutex, __FILE__, __LINE__);
}

void log_output_unlock() {
  log_output_state* state = initialised_state();
  if (state != nullptr) debug_pthread_mutex_unlock(&state->mutex, __FILE__, __LINE__);
}

// --- Time ---

void log_output_reset_time_base() {
  log_output_state* state = initialised_state();
  if (state == nullptr) return;
  log_mutex_guard guard(*state);
  take_time_base(*state);
}

void log_output_split_timestamp(int64_t timestamp_ms, struct tm* fields, uint32_t* milliseconds) {
  // Floor division, so that stamps before 1970 split into a proper second and
  // a millisecond count from 0 to 999.
  int64_t seconds = timestamp_ms / 1000;
  int64_t remainder = timestamp_ms % 1000;
  if (remainder < 0) {
    remainder += 1000;
    --seconds;
  }
  if (milliseconds != nullptr) *milliseconds = static_cast<uint32_t>(remainder);
  if (fields != nullptr) {
    const time_t whole = static_cast<time_t>(seconds);
    if (gmtime_r(&whole, fields) == nullptr) *fields = tm{};
  }
}
