// The opener, the connection state and the browser host. Linux has no browser control, so
// only the headless fake ever makes a browser.
#include "platform/help.h"

#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/thread.h"

// Starts xdg-open and collects its exit, judges from interface addresses whether the machine is on
// a network, and keeps a table of fake browsers that record what is done to them. The wait for
// xdg-open normally runs on a detached thread, which then calls the caller's exit function.
// source_mutex guards the replaceable address source, fake_mutex the browser table and its
// settings; both are released before a caller's function runs. The fake must be enabled before it
// yields a browser.
extern char** environ;

// Fake browsers live until the fake is switched off, so that tests can read a released one.
struct platform_browser {
  // The braces matter: the record's flags and counters have no initializers in their struct, so
  // this is what starts them at false and zero.
  platform_browser_fake_record record{};
  platform_browser_sink sink = nullptr;
  void* sink_context = nullptr;
};

namespace {

// --- Opener ---

// The opener to wait for, and who wants its exit status.
struct Opener {
  pid_t pid;
  platform_shell_exit_fn exited;
  void* context;
};

// Collects the opener's exit so that no zombie stays behind (xdg-open ends quickly), and
// tells its status.
void reap_child(void* argument) {
  std::unique_ptr<Opener> opener(static_cast<Opener*>(argument));
  int status = 0;
  pid_t reaped = -1;
  // A signal handler can interrupt waitpid; retrying on EINTR keeps the child from staying
  // unreaped.
  while ((reaped = waitpid(opener->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (opener->exited == nullptr) return;
  // The status starts at 0, which reads as a normal exit with 0, so a failed wait is told apart by
  // comparing the pid. An exit with 3 is passed on as 3; a child ended by a signal gives -1.
  opener->exited(opener->context,
                 reaped == opener->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// --- Connection state ---

std::mutex source_mutex;
platform_net_interface_source interface_source = nullptr;
void* interface_context = nullptr;

// Source and context are copied as a pair and called after the lock is released, so a source may
// itself call platform_net_set_interface_source. A call under way can outlast a replacement, so
// the old context must stay valid until it returns.
size_t read_interfaces(platform_socket_family family, sockaddr_storage* addresses, size_t capacity) {
  platform_net_interface_source source;
  void* context;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    source = interface_source;
    context = interface_context;
  }
  if (source) return source(context, family, addresses, capacity);
  return platform_socket_interface_addresses(family, addresses, capacity);
}

// --- Fake browser ---

struct fake_state {
  bool enabled = false;
  bool creatable = true;
  bool dialog_in_front = false;
  int32_t frame = 0;
  // Held by pointer so that the addresses handed to callers stay valid while the vector grows.
  std::vector<std::unique_ptr<platform_browser>> browsers;
};
std::mutex fake_mutex;
fake_state fake;

// Returns null unless the backend is headless and the fake is both enabled and creatable. The
// table keeps ownership of the object. A 640 by 480 window starts with the rectangle {0, 0, 640,
// 480}.
platform_browser* fake_create(bool is_window, int32_t width, int32_t height) {
  if (platform_window_backend() != platform_backend::headless) return nullptr;
  std::lock_guard<std::mutex> lock(fake_mutex);
  if (!fake.enabled || !fake.creatable) return nullptr;
  auto browser = std::make_unique<platform_browser>();
  browser->record.is_window = is_window;
  browser->record.window = {0, 0, width, height};
  fake.browsers.push_back(std::move(browser));
  return fake.browsers.back().get();
}

}  // namespace

platform_shell_open_result platform_shell_open_on(platform_backend backend, const char* target,
                                                  platform_shell_exit_fn exited, void* context) {
  // Tested before the target, so a null target on the headless backend still gives headless, not
  // failed.
  if (backend == platform_backend::headless) return platform_shell_open_result::headless;
  if (target == nullptr) return platform_shell_open_result::failed;
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
    return platform_shell_open_result::failed;
  auto* opener = new Opener{pid, exited, context};
  // When no thread can be started, the wait happens right here: the call blocks until xdg-open
  // ends, and exited runs on the caller's thread before the result is returned. Either way
  // reap_child frees the Opener.
  if (!platform_thread_start_detached("shell_open", reap_child, opener)) reap_child(opener);
  return platform_shell_open_result::spawned;
}

platform_shell_open_result platform_shell_open(const char* target) {
  return platform_shell_open_on(platform_window_backend(), target);
}

platform_shell_open_result platform_shell_open_watched(const char* target,
                                                       platform_shell_exit_fn exited,
                                                       void* context) {
  return platform_shell_open_on(platform_window_backend(), target, exited, context);
}

const char* platform_shell_open_result_name(platform_shell_open_result result) {
  // Indexed by the enumerator's value, so the order must follow the enum, and a new enumerator
  // needs its name here.
  static const char* const kNames[] = {"spawned", "headless", "failed"};
  return kNames[static_cast<size_t>(result)];
}

bool platform_net_address_is_routable(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    uint32_t host = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    if ((host >> 24) == 127) return false;            // 127.0.0.0/8
    if ((host >> 16) == 0xA9FE) return false;         // 169.254.0.0/16
    return host != 0;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a))
      return false;
    return true;
  }
  return false;
}

bool platform_net_connected_state() {
  for (platform_socket_family family : {platform_socket_family::ipv4, platform_socket_family::ipv6}) {
    sockaddr_storage addresses[32];
    // Clamped in case a source reports more than the capacity it was given, so that the loop stays
    // inside the array.
    size_t count = std::min(read_interfaces(family, addresses, 32), size_t{32});
    for (size_t i = 0; i < count; ++i)
      if (platform_net_address_is_routable(addresses[i])) return true;
  }
  return false;
}

void platform_net_set_interface_source(platform_net_interface_source source, void* context) {
  std::lock_guard<std::mutex> lock(source_mutex);
  interface_source = source;
  interface_context = context;
}

// --- Browser host ---

platform_browser* platform_browser_create_hidden() {
  return fake_create(false, 0, 0);
}

platform_browser* platform_browser_create_window(int32_t width, int32_t height) {
  return fake_create(true, width, height);
}

platform_browser* platform_browser_find_frame(const char* name) {
  // Browsers without a frame name hold an empty one, so without this test an empty name would
  // match the first of them.
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard<std::mutex> lock(fake_mutex);
  for (auto& browser : fake.browsers)
    if (!browser->record.released && browser->record.frame_name == name) return browser.get();
  return nullptr;
}

bool platform_browser_set_frame_name(platform_browser* browser, const char* name) {
  if (browser == nullptr || name == nullptr) return false;
  std::lock_guard<std::mutex> lock(fake_mutex);
  browser->record.frame_name = name;
  return true;
}

bool platform_browser_navigate(platform_browser* browser, const char* url, uint32_t flags,
                               const char* target_frame, const std::vector<uint8_t>& post_data,
                               const char* headers) {
  if (browser == nullptr || url == nullptr) return false;
  std::lock_guard<std::mutex> lock(fake_mutex);
  browser->record.navigations.push_back(
      {url, flags, target_frame ? target_frame : "", post_data, headers ? headers : ""});
  return true;
}

void platform_browser_connect(platform_browser* browser, platform_browser_sink sink,
                              void* context) {
  if (browser == nullptr) return;
  std::lock_guard<std::mutex> lock(fake_mutex);
  browser->sink = sink;
  browser->sink_context = context;
}

namespace {

// Runs the change under fake_mutex, which is not recursive, so a change must not call another
// function here that locks it.
template <typename Change>
void change_record(platform_browser* browser, Change change) {
  if (browser == nullptr) return;
  std::lock_guard<std::mutex> lock(fake_mutex);
  change(browser->record);
}

}  // namespace

void platform_browser_quit(platform_browser* browser) {
  change_record(browser, [](platform_browser_fake_record& r) { r.quit = true; });
}

// Only marks the record: the object stays in the table, still readable by tests, and
// platform_browser_find_frame passes over it from then on.
void platform_browser_release(platform_browser* browser) {
  change_record(browser, [](platform_browser_fake_record& r) { r.released = true; });
}

void platform_browser_show(platform_browser* browser, bool visible) {
  change_record(browser, [visible](platform_browser_fake_record& r) { r.visible = visible; });
}

void platform_browser_bring_to_foreground(platform_browser* browser) {
  change_record(browser, [](platform_browser_fake_record& r) { r.in_foreground = true; });
}

void platform_browser_go_back(platform_browser* browser) {
  change_record(browser, [](platform_browser_fake_record& r) { ++r.back_count; });
}

void platform_browser_go_forward(platform_browser* browser) {
  change_record(browser, [](platform_browser_fake_record& r) { ++r.forward_count; });
}

void platform_browser_print(platform_browser* browser) {
  change_record(browser, [](platform_browser_fake_record& r) { ++r.print_count; });
}

void platform_browser_set_title(platform_browser* browser, const char* title) {
  change_record(browser, [title](platform_browser_fake_record& r) { r.title = title ? title : ""; });
}

platform_rect platform_browser_window_rectangle(const platform_browser* browser) {
  if (browser == nullptr) return {};
  std::lock_guard<std::mutex> lock(fake_mutex);
  return browser->record.window;
}

// Grows the client area by the frame on each side: with a frame of 8, {100, 100, 500, 400} becomes
// {92, 92, 508, 408}. The browser is only tested for null, which counts as no frame.
platform_rect platform_browser_window_for_client(const platform_browser* browser,
                                                 platform_rect client) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  int32_t frame = browser ? fake.frame : 0;
  return {client.left - frame, client.top - frame, client.right + frame, client.bottom + frame};
}

void platform_browser_move(platform_browser* browser, platform_rect window_rectangle) {
  change_record(browser, [window_rectangle](platform_browser_fake_record& r) { r.window = window_rectangle; });
}

bool platform_browser_dialog_in_front() {
  std::lock_guard<std::mutex> lock(fake_mutex);
  return fake.enabled && fake.dialog_in_front;
}

// Replacing the whole state destroys the browsers, so pointers handed out earlier dangle, even
// when the fake was already on. It also resets the creatable, dialog and frame settings, so set
// those after this call.
void platform_browser_fake_enable(bool on) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  fake = fake_state{};
  fake.enabled = on;
}

void platform_browser_fake_set_creatable(bool creatable) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  fake.creatable = creatable;
}

void platform_browser_fake_set_dialog_in_front(bool in_front) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  fake.dialog_in_front = in_front;
}

void platform_browser_fake_set_frame(int32_t pixels) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  fake.frame = pixels;
}

// Unlike fake_create, this checks neither the backend nor the creatable setting, so a frame can be
// found while creation is set to fail.
platform_browser* platform_browser_fake_add_frame(const char* name) {
  std::lock_guard<std::mutex> lock(fake_mutex);
  if (!fake.enabled) return nullptr;
  auto browser = std::make_unique<platform_browser>();
  browser->record.frame_name = name ? name : "";
  fake.browsers.push_back(std::move(browser));
  return fake.browsers.back().get();
}

platform_browser_fake_record platform_browser_fake_state(const platform_browser* browser) {
  if (browser == nullptr) return {};
  std::lock_guard<std::mutex> lock(fake_mutex);
  return browser->record;
}

std::vector<platform_browser*> platform_browser_fake_browsers() {
  std::lock_guard<std::mutex> lock(fake_mutex);
  std::vector<platform_browser*> out;
  for (auto& browser : fake.browsers) out.push_back(browser.get());
  return out;
}

// Sink and context are copied under the lock and called after it is released, because a sink that
// navigates or connects again takes fake_mutex itself.
void platform_browser_fake_fire(platform_browser* browser, int32_t event,
                                platform_browser_event_args* args) {
  if (browser == nullptr) return;
  platform_browser_sink sink;
  void* context;
  {
    std::lock_guard<std::mutex> lock(fake_mutex);
    sink = browser->sink;
    context = browser->sink_context;
  }
  if (sink) sink(context, browser, event, args);
}
