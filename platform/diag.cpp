// The fault record, backtrace, module map and thread times, read straight from the kernel's
// files so that the fault path needs neither the allocator nor a lock.
#include "platform/diag.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crash_guard.h"

namespace {

// Bits of the x86 page-fault error word.
constexpr uint64_t kFaultWrite = 0x2;
constexpr uint64_t kFaultInstructionFetch = 0x10;

std::atomic<bool> backtrace_loaded{false};

size_t text_length(const char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}

// Hexadecimal digits up to the first other character.
uintptr_t parse_hex(const char*& cursor) {
  uintptr_t value = 0;
  for (;; ++cursor) {
    char c = *cursor;
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return value;
    value = value << 4 | static_cast<uintptr_t>(digit);
  }
}

void skip_blanks(const char*& cursor) {
  while (*cursor == ' ' || *cursor == '\t') ++cursor;
}

void skip_word(const char*& cursor) {
  while (*cursor && *cursor != ' ' && *cursor != '\t') ++cursor;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void take_maps_line(const char* line, diag_module* modules, int capacity, int* count) {
  const char* cursor = line;
  uintptr_t start = parse_hex(cursor);
  if (*cursor++ != '-') return;
  uintptr_t end = parse_hex(cursor);
  skip_blanks(cursor);
  skip_word(cursor);  // permissions
  skip_blanks(cursor);
  uintptr_t offset = parse_hex(cursor);
  skip_blanks(cursor);
  skip_word(cursor);  // device
  skip_blanks(cursor);
  skip_word(cursor);  // inode
  skip_blanks(cursor);
  if (*cursor != '/') return;  // anonymous memory, the stack, the vDSO
  for (int i = *count - 1; i >= 0; --i) {
    if (std::strncmp(modules[i].path, cursor, diag_module_path_bytes - 1) == 0) {
      if (end > modules[i].end) modules[i].end = end;
      return;
    }
  }
  if (offset != 0 || *count >= capacity) return;
  diag_module& module = modules[(*count)++];
  module.base = start;
  module.end = end;
  size_t length = text_length(cursor);
  if (length >= diag_module_path_bytes) length = diag_module_path_bytes - 1;
  std::memcpy(module.path, cursor, length);
  module.path[length] = '\0';
}

// Reads a small file whole into `buffer` (NUL-terminated); false when it cannot be read.
bool read_small_file(const char* path, char* buffer, size_t bytes) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < bytes) {
    ssize_t got = ::read(fd, buffer + used, bytes - 1 - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used > 0;
}

}  // namespace

// --- Lifetime ---

bool diag_init() {
  void* frames[4];
  bool loaded = ::backtrace(frames, 4) > 0;
  backtrace_loaded.store(loaded);
  return loaded;
}

bool diag_backtrace_available() {
  return backtrace_loaded.load();
}

// --- The fault ---

void diag_read_crash(const platform_crash_info* info, diag_crash_record* record) {
  *record = {};
  record->signal_number = info->signal_number;
  if (const siginfo_t* signal_info = info->signal_info) {
    record->signal_code = signal_info->si_code;
    record->address = reinterpret_cast<uintptr_t>(signal_info->si_addr);
  }
  record->access = diag_access::read;
  const auto* context = static_cast<const ucontext_t*>(info->machine_context);
  if (!context) return;
  const greg_t* registers = context->uc_mcontext.gregs;
  record->instruction = static_cast<uintptr_t>(registers[REG_RIP]);
  record->frame = static_cast<uintptr_t>(registers[REG_RBP]);
  record->stack = static_cast<uintptr_t>(registers[REG_RSP]);
  auto error = static_cast<uint64_t>(registers[REG_ERR]);
  if (error & kFaultInstructionFetch)
    record->access = diag_access::execute;
  else if (error & kFaultWrite)
    record->access = diag_access::write;
}

int diag_backtrace(const diag_crash_record* record, uintptr_t* frames, int capacity) {
  if (!backtrace_loaded.load() || capacity <= 0) return 0;
  void* raw[diag_backtrace_frames_max];
  int count = ::backtrace(raw, diag_backtrace_frames_max);
  if (!record) {
    int used = count < capacity ? count : capacity;
    for (int i = 0; i < used; ++i) frames[i] = reinterpret_cast<uintptr_t>(raw[i]);
    return used;
  }
  // The unwinder passes the signal frame and reports the faulting instruction exactly: the
  // trace proper starts there.
  int first = -1;
  for (int i = 0; i < count && first < 0; ++i)
    if (reinterpret_cast<uintptr_t>(raw[i]) == record->instruction) first = i;
  int used = 0;
  if (first < 0) {
    // Not found (a jump to an address without unwind data ends the unwinder's walk before
    // it): the instruction itself, then what the handler's walk found past the signal.
    frames[used++] = record->instruction;
    first = count;
  }
  for (int i = first; i < count && used < capacity; ++i)
    frames[used++] = reinterpret_cast<uintptr_t>(raw[i]);
  // A call into memory that holds no code leaves its return address on top of the stack,
  // and the unwinder cannot step past the bad address to find it.
  if (record->access == diag_access::execute && used == 1 && record->stack && used < capacity)
    frames[used++] = *reinterpret_cast<const uintptr_t*>(record->stack);
  return used;
}

int diag_read_modules(diag_module* modules, int capacity) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  char block[4096];
  char line[512 + diag_module_path_bytes];
  size_t line_length = 0;
  bool line_too_long = false;
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = block[i];
      if (c != '\n') {
        if (line_length + 1 < sizeof line)
          line[line_length++] = c;
        else
          line_too_long = true;
        continue;
      }
      line[line_length] = '\0';
      if (!line_too_long) take_maps_line(line, modules, capacity, &count);
      line_length = 0;
      line_too_long = false;
    }
  }
  ::close(fd);
  return count;
}

const diag_module* diag_find_module(const diag_module* modules, int count, uintptr_t address) {
  for (int i = 0; i < count; ++i)
    if (address >= modules[i].base && address < modules[i].end) return &modules[i];
  return nullptr;
}

// --- Threads ---

int diag_thread_ids(uint32_t* ids, int capacity) {
  DIR* folder = ::opendir("/proc/self/task");
  if (!folder) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (count < capacity)
      ids[count++] = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
  }
  ::closedir(folder);
  return count;
}

bool diag_thread_time_us(uint32_t thread_id, uint64_t* time_us) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", thread_id);
  char text[1024];
  if (!read_small_file(path, text, sizeof text)) return false;
  // The name in parentheses may hold anything, parentheses too: the fields follow the last.
  const char* cursor = std::strrchr(text, ')');
  if (!cursor) return false;
  ++cursor;
  // Fields 14 and 15 (utime, stime); the state after the name is field 3.
  uint64_t ticks[2] = {};
  for (int field = 3; field <= 15; ++field) {
    skip_blanks(cursor);
    if (!*cursor) return false;
    if (field >= 14) ticks[field - 14] = std::strtoull(cursor, nullptr, 10);
    skip_word(cursor);
  }
  static const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK);
  uint64_t per_second = kTicksPerSecond > 0 ? static_cast<uint64_t>(kTicksPerSecond) : 100;
  *time_us = (ticks[0] + ticks[1]) * 1000000 / per_second;
  return true;
}

bool diag_thread_alive(uint32_t thread_id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u", thread_id);
  return ::access(path, F_OK) == 0;
}

// --- Text for handlers ---

void diag_writer_start(diag_writer* writer, int fd) {
  writer->fd = fd;
  writer->used = 0;
}

void diag_writer_flush(diag_writer* writer) {
  const char* bytes = writer->buffer;
  size_t left = static_cast<size_t>(writer->used);
  while (left > 0 && writer->fd >= 0) {
    ssize_t written = ::write(writer->fd, bytes, left);
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  writer->used = 0;
}

void diag_write_bytes(diag_writer* writer, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (writer->used == static_cast<int>(sizeof writer->buffer)) diag_writer_flush(writer);
    writer->buffer[writer->used++] = bytes[i];
  }
}

void diag_write_text(diag_writer* writer, const char* text) {
  diag_write_bytes(writer, text, text_length(text));
}

void diag_write_hex(diag_writer* writer, uint64_t value, int digits, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[16];
  if (digits < 1) digits = 1;
  if (digits > 16) digits = 16;
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = alphabet[value & 0xF];
    value >>= 4;
  }
  diag_write_bytes(writer, text, static_cast<size_t>(digits));
}

void diag_write_hex_prefixed(diag_writer* writer, uint64_t value) {
  if (value == 0) {
    diag_write_text(writer, "0");
    return;
  }
  int digits = 0;
  for (uint64_t rest = value; rest; rest >>= 4) ++digits;
  diag_write_text(writer, "0X");
  diag_write_hex(writer, value, digits, true);
}

void diag_write_decimal(diag_writer* writer, int64_t value, int width, char fill) {
  char text[24];
  int length = 0;
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    text[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative) text[length++] = '-';
  for (int pad = length; pad < width; ++pad) diag_write_bytes(writer, &fill, 1);
  for (int i = length - 1; i >= 0; --i) diag_write_bytes(writer, &text[i], 1);
}
