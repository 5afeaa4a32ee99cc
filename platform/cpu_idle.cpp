// The idle-share query over /proc/stat or over a headless script.
#include "platform/cpu_idle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace {

// The "cpu " line's fields in the kernel's order; guest and guest_nice are counted inside
// user and nice already, so they are left out of the total.
enum stat_field : size_t { user, nice, system, idle, iowait, irq, softirq, steal, field_count };
constexpr size_t kRequiredFields = idle + 1;  // kernels before 2.6 stopped there
constexpr size_t kReadBytes = 4096;           // the "cpu " line is the file's first
constexpr uint32_t kMaxScriptValues = 4096;

struct sample {
  uint64_t idle = 0, total = 0;
};

// The script's values, or false when the text is not a comma list of 0-100.
bool parse_script(const std::string& text, std::vector<uint32_t>* values) {
  const char* cursor = text.c_str();
  while (*cursor) {
    if (*cursor < '0' || *cursor > '9') return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(cursor, &end, 10);
    if (value > 100 || values->size() >= kMaxScriptValues) return false;
    values->push_back(static_cast<uint32_t>(value));
    cursor = end;
    if (*cursor == ',') {
      ++cursor;
      if (!*cursor) return false;
    } else if (*cursor) {
      return false;
    }
  }
  return !values->empty();
}

// Reads the start of the file: 0 or an errno value.
int read_head(const std::string& path, char* buffer, size_t size, size_t* length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t filled = 0;
  while (filled + 1 < size) {
    ssize_t got = ::read(fd, buffer + filled, size - 1 - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[filled] = 0;
  *length = filled;
  return 0;
}

// The "cpu " line of the text, or null.
const char* find_cpu_line(const char* text) {
  const char* line = text;
  while (line && std::strncmp(line, "cpu ", 4) != 0) {
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return line;
}

// The "cpu " line's sums: 0, or EINVAL when the text has no such line with at least the
// fields up to idle.
int parse_cpu_line(const char* text, sample* out) {
  const char* line = find_cpu_line(text);
  if (!line) return EINVAL;
  const char* cursor = line + 4;
  uint64_t fields[field_count] = {};
  size_t count = 0;
  while (count < field_count) {
    while (*cursor == ' ') ++cursor;
    if (*cursor < '0' || *cursor > '9') break;
    char* end = nullptr;
    fields[count++] = std::strtoull(cursor, &end, 10);
    cursor = end;
  }
  if (count < kRequiredFields) return EINVAL;
  out->idle = fields[idle] + fields[iowait];
  out->total = 0;
  for (uint64_t value : fields) out->total += value;
  return 0;
}

}  // namespace

struct platform_cpu_idle {
  std::string path;
  bool scripted = false;
  std::vector<uint32_t> script;
  uint64_t collections = 0;
  sample previous, current;
};

int platform_cpu_idle_open(const char* root, platform_cpu_idle** query) {
  *query = nullptr;
  auto* made = new platform_cpu_idle;
  std::string script;
  if (platform_settings_text(platform_setting::cpu_idle, &script) && !script.empty()) {
    if (!parse_script(script, &made->script)) {
      delete made;
      return EINVAL;
    }
    made->scripted = true;
    *query = made;
    return 0;
  }
  made->path = std::string(root ? root : "") + "/proc/stat";
  int fd = ::open(made->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    delete made;
    return error;
  }
  ::close(fd);
  *query = made;
  return 0;
}

int platform_cpu_idle_add_counter(platform_cpu_idle* query) {
  if (query->scripted) return 0;
  char text[kReadBytes];
  size_t length = 0;
  if (int error = read_head(query->path, text, sizeof text, &length)) return error;
  return find_cpu_line(text) ? 0 : EINVAL;
}

void platform_cpu_idle_close(platform_cpu_idle* query) {
  delete query;
}

int platform_cpu_idle_collect(platform_cpu_idle* query) {
  if (query->scripted) {
    ++query->collections;
    return 0;
  }
  char text[kReadBytes];
  size_t length = 0;
  if (int error = read_head(query->path, text, sizeof text, &length)) return error;
  sample taken;
  if (int error = parse_cpu_line(text, &taken)) return error;
  query->previous = query->current;
  query->current = taken;
  ++query->collections;
  return 0;
}

int platform_cpu_idle_read(platform_cpu_idle* query, uint32_t* percent, uint32_t* status) {
  *percent = 0;
  if (query->collections < 2) {
    *status = platform_cpu_idle_one_sample;
    return ENODATA;
  }
  if (query->scripted) {
    uint64_t index = query->collections - 2;
    if (index >= query->script.size()) index = query->script.size() - 1;
    *percent = query->script[index];
    *status = platform_cpu_idle_valid;
    return 0;
  }
  const sample& a = query->previous;
  const sample& b = query->current;
  if (b.total <= a.total || b.idle < a.idle || b.idle - a.idle > b.total - a.total) {
    *status = platform_cpu_idle_no_progress;
    return ENODATA;
  }
  // In 128 bits: a fixture's counters may be as large as the field allows.
  *percent = static_cast<uint32_t>(static_cast<unsigned __int128>(b.idle - a.idle) * 100 /
                                   (b.total - a.total));
  *status = platform_cpu_idle_valid;
  return 0;
}
