// The crash log, written by hand with write(2) inside the fault handler, and its annotation.
#include "client/diag/stackwalk.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/base/klav_config.h"
#include "client/base/settings_folder.h"
#include "media/base/dbg.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/diag.h"
#include "shared/misc/log_output.h"

// POSIX leaves this declaration to the program. run_addr2line passes it on, so that the child runs
// with the client's own environment.
extern char** environ;

namespace {

// Shared by the crash log and the annotated printout. The columns name what write_backtrace puts
// in each row, so a change to the row format belongs here and in backtrace_annotate's sscanf too.
constexpr const char* kColumnHeader =
    "--# F V EIP------------- RetAddr--------- FramePtr-------- StackPtr--------";
constexpr size_t kAnnotateLineBytes = 1024;
constexpr size_t kSearchPathMax = 65535;

std::atomic<int32_t> stackwalk_category{-1};
// Set from diag_init at start-up. While it is false the crash log is still written, but without
// its "Backtrace:" block.
std::atomic<bool> available{false};
// An empty string means that no crash log can be written: write_file gives up at once.
// stackwalk_init fills it before any fault needs it.
char crash_log_path[config_path_bytes];

// The crash path's working memory: static, because the handler must not allocate, and the
// fault path runs once (the first crash ends the process).
diag_module crash_modules[diag_modules_max];
uintptr_t crash_frames[diag_backtrace_frames_max];

void log_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_output_verror(stackwalk_category.load(), format, arguments);
  va_end(arguments);
}

// --- Writing ---

// Days since 1970-01-01 to the civil date (the proleptic Gregorian calendar).
void civil_from_days(int64_t days, int* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of its counted year. For
  // 1970-01-01 the sum is 719468: era 4, day 135080 of that era, year 369 of it and day 306 of
  // that year.
  days += 719468;
  // An era is 400 years, or 146097 days. Division in C++ rounds towards zero, so negative days are
  // shifted first to round down and keep `of_era` in 0 to 146096.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t of_era = days - era * 146097;
  int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  int64_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, and 153 days make five months. Day 306 gives (1530 + 2) / 153 =
  // 10, which is January; the day is 306 - 306 + 1 = 1, and since January and February belong to
  // the next civil year, 369 + 1600 + 1 gives 1970.
  int64_t shifted_month = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  *year = static_cast<int>(year_of_era + era * 400 + (*month <= 2 ? 1 : 0));
}

// Formats the time by hand from UTC, because the C library's time functions are not safe to call
// in a signal handler. Second 3725 of a day comes out as 01:02:05, and the date follows as
// day/month/year.
void write_heading(diag_writer* out, const char* version, const char* thread_name) {
  diag_write_text(out, version);
  diag_write_text(out, "\n");
  int64_t seconds = platform_clock_utc_ms() / 1000;
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  int year = 0, month = 0, day = 0;
  civil_from_days(days, &year, &month, &day);
  diag_write_text(out, "Crash log (");
  diag_write_decimal(out, in_day / 3600, 2, '0');
  diag_write_text(out, ":");
  diag_write_decimal(out, in_day / 60 % 60, 2, '0');
  diag_write_text(out, ":");
  diag_write_decimal(out, in_day % 60, 2, '0');
  diag_write_text(out, " ");
  diag_write_decimal(out, day, 2, '0');
  diag_write_text(out, "/");
  diag_write_decimal(out, month, 2, '0');
  diag_write_text(out, "/");
  diag_write_decimal(out, year, 4, '0');
  diag_write_text(out, ")\n");
  diag_write_text(out, "Thread: ");
  diag_write_text(out, thread_name);
  diag_write_text(out, "\n");
  diag_writer_flush(out);
}

const char* access_words(diag_access access) {
  static const char* const kWords[] = {"Attempted to read from", "Attempted to write to",
                                       "Data Execution Prevention of"};
  // Indexed by the enum's value, so the order of the words must follow the order of diag_access.
  return kWords[static_cast<int>(access)];
}

// The memory faults carry the accessed address; any other signal is an exception with its
// number as the code and si_code as its one parameter.
void write_fault(diag_writer* out, const diag_crash_record& record, bool have_details) {
  // `have_details` is false when the signal came without its siginfo. The access kind, the address
  // and the signal code are then left out, and only the instruction (and the signal number for
  // other signals) is printed.
  bool memory_fault = record.signal_number == SIGSEGV || record.signal_number == SIGBUS;
  if (memory_fault) {
    diag_write_text(out, "Access violation by instruction ");
    diag_write_hex(out, record.instruction, 16, true);
    diag_write_text(out, ". ");
    if (have_details) {
      diag_write_text(out, access_words(record.access));
      diag_write_text(out, " address ");
      diag_write_hex_prefixed(out, record.address);
      diag_write_text(out, ".");
    } else {
      diag_write_text(out, "No additional information.");
    }
  } else {
    diag_write_text(out, "Exception: ");
    diag_write_hex_prefixed(out, static_cast<uint64_t>(record.signal_number));
    diag_write_text(out, " at ");
    diag_write_hex(out, record.instruction, 16, true);
    diag_write_text(out, ".");
    if (have_details) {
      diag_write_text(out, " Parameters: ");
      diag_write_decimal(out, record.signal_code);
      diag_write_text(out, " ");
    }
  }
  diag_write_text(out, "\n");
  diag_writer_flush(out);
}

// Each row's return address is simply the next frame's address: frames 1010 and 2020 give rows
// "1010 2020" and "2020 0". That last zero is where backtrace_annotate stops. Frame and stack
// pointers are known only for the faulting frame, so later rows, and all rows of a stop without a
// fault, carry zeros there.
void write_backtrace(diag_writer* out, const diag_crash_record* record) {
  if (!available.load()) return;
  int count = diag_backtrace(record, crash_frames, diag_backtrace_frames_max);
  diag_write_text(out, "Backtrace:\n");
  diag_write_text(out, kColumnHeader);
  diag_write_text(out, "\n");
  for (int n = 0; n < count; ++n) {
    uintptr_t return_address = n + 1 < count ? crash_frames[n + 1] : 0;
    diag_write_decimal(out, n, 3);
    diag_write_text(out, " 0 0 ");
    diag_write_hex(out, crash_frames[n], 16, false);
    diag_write_text(out, " ");
    diag_write_hex(out, return_address, 16, false);
    diag_write_text(out, " ");
    diag_write_hex(out, n == 0 && record ? record->frame : 0, 16, false);
    diag_write_text(out, " ");
    diag_write_hex(out, n == 0 && record ? record->stack : 0, 16, false);
    diag_write_text(out, " \n");
  }
  diag_write_text(out, "\n");
  diag_writer_flush(out);
}

// One line for each module, base then path, and a blank line at the end. read_module_block depends
// on both: it matches addresses by these bases and takes the blank line as the end of the block,
// which keeps it out of the ring text that follows.
void write_modules(diag_writer* out) {
  int count = diag_read_modules(crash_modules, diag_modules_max);
  diag_write_text(out, "Modules:\n");
  for (int i = 0; i < count; ++i) {
    diag_write_hex(out, crash_modules[i].base, 16, false);
    diag_write_text(out, " ");
    diag_write_text(out, crash_modules[i].path);
    diag_write_text(out, "\n");
  }
  diag_write_text(out, "\n");
  diag_writer_flush(out);
}

// Callback for dbg_buffer_dump_all. `context` is the diag_writer on write_file's stack, so it is
// valid only during that call.
void write_ring_text(void* context, const char* text) {
  auto* out = static_cast<diag_writer*>(context);
  diag_write_text(out, text);
}

// The whole file; `record` null for a fatal stop without a fault, whose text is `text`.
// Whether the file was opened for it.
bool write_file(const diag_crash_record* record, bool have_details, const char* text,
                const char* version, const char* thread_name) {
  if (!crash_log_path[0]) return false;
  // The path was resolved at start-up; the open follows no link and never blocks.
  settings_folder_refusal refusal;
  int fd = settings_folder_open_resolved(crash_log_path, settings_folder_access::write, &refusal);
  if (fd < 0) return false;
  diag_writer out;
  diag_writer_start(&out, fd);
  // The order runs from what is cheapest to learn to what needs more work, and each part ends with
  // a flush, so a second fault while walking the stack or reading the modules does not take the
  // heading and the fault line with it.
  write_heading(&out, version, thread_name);
  if (record) {
    write_fault(&out, *record, have_details);
  } else {
    diag_write_text(&out, text);
    size_t length = std::strlen(text);
    // The backtrace heading must start a line of its own, since the annotation looks for
    // "Backtrace" at the start of a line; a text without a final newline gets one here.
    if (length == 0 || text[length - 1] != '\n') diag_write_text(&out, "\n");
    diag_writer_flush(&out);
  }
  write_backtrace(&out, record);
  write_modules(&out);
  dbg_buffer_dump_all(write_ring_text, &out);
  diag_write_text(&out, "\n");
  diag_writer_flush(&out);
  ::close(fd);
  return true;
}

// --- Annotation ---

// The name without its parameter list: the first "(" outside template brackets that does
// not open "(anonymous namespace)".
std::string name_only(const std::string& declaration) {
  int depth = 0;
  for (size_t i = 0; i < declaration.size(); ++i) {
    char c = declaration[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0 && declaration.compare(i, 20, "(anonymous namespace)") != 0)
      return declaration.substr(0, i);
  }
  return declaration;
}

std::string demangled(const char* symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  // A name that is not a mangled C++ name, such as "main", makes the demangler fail and is
  // returned as it is. On success the text comes from malloc, hence the copy and the free.
  if (status != 0 || !text) return symbol;
  std::string result(text);
  std::free(text);
  return result;
}

bool program_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string folders(path);
  size_t start = 0;
  // "<=" lets the search step past the last folder: in "/usr/bin:/bin" the entries start at 0 and
  // 9, and the next start, 14, is beyond the size of 13. Empty entries are skipped.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// addr2line's two lines (function, "file:line") for an offset into a file.
bool run_addr2line(const std::string& image, uintptr_t offset, std::string* function,
                   std::string* place) {
  int pipe_ends[2];
  // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes on its
  // standard output does not carry the flag and stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  char offset_text[32];
  std::snprintf(offset_text, sizeof offset_text, "0x%" PRIxPTR, offset);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  // The arguments go straight to the program with no shell between, so spaces or quotes in the
  // image path need no escaping.
  const char* arguments[] = {"addr2line", "-f", "-C", "-e", image.c_str(), offset_text, nullptr};
  pid_t child = -1;
  int result = ::posix_spawnp(&child, "addr2line", &actions, nullptr,
                              const_cast<char* const*>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  if (result == 0) {
    char block[512];
    ssize_t got;
    // Reads to the end before waiting: a child blocked on a full pipe would never exit. The end is
    // seen only because our own write end was closed above.
    while ((got = ::read(pipe_ends[0], block, sizeof block)) > 0)
      output.append(block, static_cast<size_t>(got));
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(pipe_ends[0]);
  // Success is judged by the output, not the exit status: at least one full line must have come.
  // "main\n/src/a.cpp:12\n" gives the function "main" and the place "/src/a.cpp:12".
  size_t first_end = output.find('\n');
  if (result != 0 || first_end == std::string::npos) return false;
  *function = output.substr(0, first_end);
  size_t second_end = output.find('\n', first_end + 1);
  *place =
      output.substr(first_end + 1, second_end == std::string::npos ? std::string::npos
                                                                   : second_end - first_end - 1);
  return true;
}

struct crash_module {
  uintptr_t base;
  std::string path;
};

// The crash log's "Modules:" block.
std::vector<crash_module> read_module_block(const std::vector<std::string>& lines) {
  std::vector<crash_module> modules;
  bool inside = false;
  for (const std::string& line : lines) {
    if (!inside) {
      inside = line.rfind("Modules:", 0) == 0;
      continue;
    }
    uintptr_t base = 0;
    int used = 0;
    // "%n" tells where the path begins, so a path with spaces is kept whole. A blank line yields
    // no number and ends the block.
    if (std::sscanf(line.c_str(), "%" SCNxPTR " %n", &base, &used) < 1 || used == 0) break;
    std::string path = line.substr(static_cast<size_t>(used));
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    modules.push_back({base, path});
  }
  return modules;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names one address from the crash log with the help of this process's own modules. The crashed
// process may have had them at other addresses, so the address is first turned into an offset in
// its module, then applied to the module of the same path here.
void annotate_frame(uintptr_t pc, const std::vector<crash_module>& crashed,
                    const std::vector<stackwalk_module>& own, bool have_addr2line) {
  const crash_module* module = nullptr;
  // The log gives no module sizes, so the highest base not above the address wins: with bases 1000
  // and 5000, address 5200 belongs to the second at offset 200. An address past that module's end
  // is still counted as in it.
  for (const crash_module& candidate : crashed)
    if (candidate.base <= pc && (!module || candidate.base > module->base)) module = &candidate;
  if (!module) {
    std::printf("    Mod:  -unknown-, address %016" PRIxPTR " is in no listed module\n", pc);
    return;
  }
  uintptr_t offset = pc - module->base;
  const stackwalk_module* mine = nullptr;
  for (const stackwalk_module& candidate : own)
    if (candidate.image_path == module->path) mine = &candidate;
  Dl_info info{};
  // The size test keeps a differing, shorter build of the module from sending dladdr into whatever
  // is mapped behind it. dladdr may also find the module but no symbol, which leaves dli_sname
  // null.
  if (mine && offset < mine->size &&
      ::dladdr(reinterpret_cast<void*>(mine->base + offset), &info) && info.dli_sname) {
    std::string declaration = demangled(info.dli_sname);
    std::printf("%s", name_only(declaration).c_str());
    auto displacement =
        static_cast<long>(mine->base + offset - reinterpret_cast<uintptr_t>(info.dli_saddr));
    if (displacement != 0) std::printf(" %+ld bytes", displacement);
    std::printf("\n    Decl: %s\n", declaration.c_str());
  } else {
    std::printf("-nosymbols-\n");
  }
  std::string function, place;
  if (have_addr2line && run_addr2line(module->path, offset, &function, &place))
    std::printf("    Line: %s in %s\n", place.c_str(), function.c_str());
  std::printf("    Mod:  %s[%s], base: %016" PRIxPTR "h, offset: %" PRIxPTR "\n",
              base_name(module->path).c_str(), module->path.c_str(), module->base, offset);
  std::printf("    Sym:  type: %s, file: %s\n", mine ? "-exported-" : "-nosymbols-",
              mine ? mine->image_path.c_str() : "");
}

// The search path, as a symbol handler would be given it: the working folder, the
// program's folder and three environment variables. The loader needs none of it, so it is
// only logged.
std::string symbol_search_path() {
  std::string path;
  char buffer[65536];
  if (::getcwd(buffer, sizeof buffer)) path += std::string(buffer) + ";";
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length > 0) {
    // readlink writes no terminator, so the length it returns is what bounds the string.
    std::string program(buffer, static_cast<size_t>(length));
    size_t cut = program.find_last_of("\\/:");
    if (cut != std::string::npos) {
      if (program[cut] == ':') ++cut;
      path += program.substr(0, cut) + ";";
    }
  }
  for (const char* name : {"_NT_SYMBOL_PATH", "_NT_ALTERNATE_SYMBOL_PATH", "SYSTEMROOT"})
    if (const char* value = std::getenv(name)) path += std::string(value) + ";";
  if (!path.empty()) path.pop_back();
  if (path.size() > kSearchPathMax) path.resize(kSearchPathMax);
  return path;
}

// Called by dl_iterate_phdr once for each loaded object. A nonzero result would end the walk, so
// objects that are passed over also return 0.
int add_loaded_module(dl_phdr_info* info, size_t, void* context) {
  auto* modules = static_cast<std::vector<stackwalk_module>*>(context);
  uintptr_t lowest = UINTPTR_MAX, highest = 0;
  bool has_start = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (header.p_offset == 0) {
      // The segment that maps the start of the file gives the base, rounded down to its alignment:
      // 400040 with alignment 1000 (both hex) becomes 400000. An alignment of 0 leaves the address
      // unchanged.
      lowest = start & ~static_cast<uintptr_t>(header.p_align ? header.p_align - 1 : 0);
      has_start = true;
    }
    if (start + header.p_memsz > highest) highest = start + header.p_memsz;
  }
  if (!has_start) return 0;
  std::string path = info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {  // the program itself
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return 0;
    path.assign(buffer, static_cast<size_t>(length));
  }
  if (path[0] != '/') return 0;  // the vDSO
  // annotate_frame compares paths as plain strings, so links are resolved here. If that fails, the
  // path stays as the loader gave it.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  modules->push_back({path, base_name(path), lowest, highest - lowest});
  return 0;
}

}  // namespace

// --- Lifetime ---

int stackwalk_init() {
  // Registered first, because log_error uses it; until then the category is -1.
  stackwalk_category.store(log_output_register_category("STACKWALK"));
  // The fault handler cannot follow links or log: the file's place is settled here, and a
  // crash.log the settings folder's rules refuse is told now.
  std::string target;
  // The size check leaves room for the terminator that the copy includes. A refused path only
  // empties crash_log_path; the result of this function still tells about backtraces alone, 0 when
  // they are available and 1 when not.
  if (!settings_file_path(crash_log_path, sizeof crash_log_path, stackwalk_crash_log_name, true) ||
      !settings_folder_resolve(crash_log_path, &target) || target.size() >= sizeof crash_log_path)
    crash_log_path[0] = '\0';
  else
    std::memcpy(crash_log_path, target.c_str(), target.size() + 1);
  bool loaded = diag_init();
  available.store(loaded);
  return loaded ? 0 : 1;
}

bool stackwalk_available() {
  return available.load();
}

void stackwalk_release() {}

const char* stackwalk_crash_log_path() {
  return crash_log_path;
}

// --- The crash log ---

bool write_crash_log(const platform_crash_info* info, const char* version,
                     const char* thread_name) {
  diag_crash_record record;
  diag_read_crash(info, &record);
  // Without siginfo the record's access, address and code mean nothing, so write_file is told to
  // leave them out.
  return write_file(&record, info->signal_info != nullptr, nullptr, version, thread_name);
}

bool write_crash_log_text(const char* text, const char* version, const char* thread_name) {
  return write_file(nullptr, false, text ? text : "", version, thread_name);
}

// --- Annotation ---

std::vector<stackwalk_module> process_module_list(uint32_t process_id) {
  std::vector<stackwalk_module> modules;
  // Knows only this process, named by 0 or by its own id; another id gives an empty list.
  if (process_id != 0 && process_id != static_cast<uint32_t>(::getpid())) return modules;
  ::dl_iterate_phdr(add_loaded_module, &modules);
  if (!modules.empty()) return modules;
  // Used only when the loader's walk found nothing. The array is static, so calls that get this
  // far must not overlap.
  static diag_module mapped[diag_modules_max];
  int count = diag_read_modules(mapped, diag_modules_max);
  for (int i = 0; i < count; ++i)
    modules.push_back({mapped[i].path, base_name(mapped[i].path), mapped[i].base,
                       mapped[i].end - mapped[i].base});
  return modules;
}

void backtrace_annotate(const char* path) {
  FILE* file = std::fopen(path ? path : "", "r");
  if (!file) {
    log_error("Could not open file %s", path ? path : "");
    return;
  }
  std::vector<std::string> lines;
  char line[kAnnotateLineBytes];
  bool found = false;
  while (std::fgets(line, sizeof line, file)) {
    if (!found) {
      found = std::strncmp(line, "Backtrace", 9) == 0;
      // The row under "Backtrace" is the column header and is thrown away. Everything after it is
      // kept, since the same lines also hold the "Modules:" block that read_module_block looks
      // for.
      if (found && !std::fgets(line, sizeof line, file)) break;  // the column header
      continue;
    }
    lines.emplace_back(line);
  }
  std::fclose(file);
  if (!found) {
    log_error("Could  not find Backtrace");
    return;
  }
  log_error("Symbol search path: %s", symbol_search_path().c_str());
  std::vector<crash_module> crashed = read_module_block(lines);
  std::vector<stackwalk_module> own = process_module_list(0);
  bool have_addr2line = program_on_path("addr2line");

  std::printf("%s Symbol\n", kColumnHeader);
  for (const std::string& row : lines) {
    std::fputs(row.c_str(), stdout);
    int number = 0, far = 0, virtual_flag = 0;
    uintptr_t pc = 0, return_address = 0, frame = 0, stack = 0;
    // All seven columns must be there. The blank line after the last frame has none, so the loop
    // ends before it reaches the module lines.
    if (std::sscanf(row.c_str(), " %d %d %d %" SCNxPTR " %" SCNxPTR " %" SCNxPTR " %" SCNxPTR,
                    &number, &far, &virtual_flag, &pc, &return_address, &frame, &stack) < 7)
      break;
    if (pc != 0)
      annotate_frame(pc, crashed, own, have_addr2line);
    else
      std::printf("(-nosymbols- PC == 0)\n");
    // Each frame as it is named: addr2line takes seconds on a large program, and whoever
    // reads the annotation (a person, a pipe) sees it come rather than wait for the end.
    std::fflush(stdout);
    if (return_address == 0) break;
  }
  std::fflush(stdout);
}
