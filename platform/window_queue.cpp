// The window system's message queues: one per window-owning thread, posted messages, sends
// from other threads, delayed posts, WM_PAINT made from invalidations, input turned into
// messages, and the headless backend's injected input.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/window_internal.h"

namespace {

struct Send {
  platform_message message;
  intptr_t result = 0;
  bool done = false;      // under the sender's queue lock
  window_queue* sender;
};

struct Timer {
  platform_message message;
  uint32_t id;
  uint64_t due_ms;
};

// Double clicks: a second press of the same button within this time and distance.
constexpr uint64_t double_click_ms = 500;
constexpr int32_t double_click_pixels = 4;

// Messages the window system sends itself (above the applications' range).
constexpr uint32_t internal_drag = 0xC001;   // wparam: the edge; lparam: platform_rect*
constexpr uint32_t internal_leave = 0xC002;  // the pointer left the window
constexpr uint32_t internal_focus = 0xC003;  // wparam: 1 focused
// Pointer input waiting for its hit test: the client message with this bit, lparam the
// client point and wparam the screen point (both packed as platform_make_lparam packs).
constexpr uint32_t internal_pointer = 0x10000;

bool framed_or_full_screen(const platform_window* window) {
  return platform_window_kind_is_framed(window->kind) ||
         window->kind == platform_window_kind::popup_full_screen;
}

}  // namespace

struct window_queue {
  std::mutex mutex;
  std::condition_variable idle_changed;
  int event_fd = -1;
  std::deque<platform_message> posted;
  std::deque<Send*> sends;
  std::vector<Timer> timers;
  std::vector<platform_window*> windows;
  bool quit = false;
  int32_t quit_code = 0;
  bool waiting = false;
  bool connection_lost = false;
  // The last press, for double clicks.
  platform_window* click_window = nullptr;
  platform_mouse_button click_button = platform_mouse_button::left;
  uint64_t click_ms = 0;
  platform_point click_point{0, 0};
  bool click_was_double = false;
  platform_window* focus = nullptr;  // the thread's keyboard focus (cleared as it goes)
};

namespace {

// The window registry: live windows and queues. Lock order: this -> a queue's lock.
struct Live {
  std::mutex mutex;
  std::unordered_set<platform_window*> windows;
};
Live& live() {
  static Live l;
  return l;
}

std::atomic<int32_t> saver_holds{0};
std::atomic<uint32_t> saver_resets{0};

void wake(window_queue* queue) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(queue->event_fd, &one, sizeof one);
}

void complete(Send* send, intptr_t result) {
  window_queue* sender = send->sender;
  std::lock_guard lock(sender->mutex);
  send->result = result;
  send->done = true;
  // Written under the sender's lock: the sender cannot return (and its record go) before.
  wake(sender);
}

// The calling thread's queue, made on first use; at thread end pending sends are answered 0.
struct QueueHolder {
  window_queue* queue;
  QueueHolder() : queue(new window_queue{}) {
    queue->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->event_fd < 0) std::abort();  // no queue can work without it
  }
  ~QueueHolder() {
    std::deque<Send*> sends;
    {
      std::lock_guard registry(live().mutex);
      std::lock_guard lock(queue->mutex);
      sends.swap(queue->sends);
      for (platform_window* window : queue->windows) live().windows.erase(window);
    }
    for (Send* send : sends) complete(send, 0);
    close(queue->event_fd);
    delete queue;
  }
};
thread_local std::unique_ptr<QueueHolder> thread_queue;

window_queue* my_queue() {
  if (!thread_queue) thread_queue = std::make_unique<QueueHolder>();
  return thread_queue->queue;
}

bool alive(platform_window* window) { return live().windows.count(window) != 0; }

intptr_t call_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  if (message == internal_drag) {
    auto* proposed = reinterpret_cast<platform_rect*>(lparam);
    window_size_by_edge(window, wparam, proposed);
    if (platform_window_move(window, *proposed)) return 1;
    return 0;
  }
  if (window->procedure == nullptr)
    return platform_window_default_procedure(window, message, wparam, lparam);
  return window->procedure(window, message, wparam, lparam);
}

// Runs the sends queued for this thread; true when there was one.
bool run_sends(window_queue* queue) {
  bool ran = false;
  for (;;) {
    Send* send;
    {
      std::lock_guard registry(live().mutex);
      std::lock_guard lock(queue->mutex);
      if (queue->sends.empty()) return ran;
      send = queue->sends.front();
      queue->sends.pop_front();
      if (!alive(send->message.window)) {
        send->message.window = nullptr;
      }
    }
    ran = true;
    intptr_t result = 0;
    if (send->message.window != nullptr)
      result = call_procedure(send->message.window, send->message.message, send->message.wparam,
                              send->message.lparam);
    complete(send, result);
  }
}

void drain(window_queue* queue) {
  uint64_t count;
  [[maybe_unused]] ssize_t got = read(queue->event_fd, &count, sizeof count);
}

bool is_press(uint32_t message) {
  return message == platform_wm_lbuttondown || message == platform_wm_rbuttondown ||
         message == platform_wm_mbuttondown || message == platform_wm_lbuttondblclk ||
         message == platform_wm_rbuttondblclk || message == platform_wm_mbuttondblclk;
}

// The modal dialog or box `owner` (a top-level window of this thread) waits for; null: none.
platform_window* waited_for(const platform_window* owner) {
  window_queue* queue = my_queue();
  std::lock_guard lock(queue->mutex);
  for (platform_window* window : queue->windows)
    if (window->owner == owner && window->modal && window->visible && !window->disabled)
      return window;
  return nullptr;
}

// Turns input waiting on the window system into the message the window gets, on the window's
// thread as the message leaves the queue (no lock held): pointer input through WM_NCHITTEST
// (or to the window system's own move or size while it runs), the leave notice after the
// last input, a focus change that is one. False when nothing is left for the window.
bool resolve_input(platform_message* m) {
  platform_window* window = m->window;
  using area = platform_window::pointer_area;
  if (m->message == internal_focus) {
    bool focused = m->wparam != 0;
    if (window->active == focused) return false;
    window->active = focused;
    *m = platform_message{window, platform_wm_ncactivate, uintptr_t(focused), 0, 0};
    return true;
  }
  if (m->message == internal_leave) {
    // A move or size keeps the pointer: the leave is told once it ends.
    if (window->dragging) {
      window->leave_pending = true;
      return false;
    }
    area at = window->pointer_at;
    window->pointer_at = area::none;
    if (at == area::none) return false;
    *m = platform_message{
        window, at == area::client ? platform_wm_mouseleave : platform_wm_ncmouseleave, 0, 0, 0};
    return true;
  }
  uint32_t message = m->message & ~internal_pointer;
  // A window within a disabled top-level window of its thread takes no input either (a child
  // of another thread's window, as the video's, is that thread's to judge).
  platform_window* top = platform_window_top_level(window);
  if (window->disabled || (top->queue == window->queue && top->disabled)) {
    // A press on a window that waits for its modal dialog or box gives that one the focus (a
    // window manager that knows the box is modal does the same): the keys then reach it.
    platform_window* modal = is_press(message) ? waited_for(top) : nullptr;
    if (modal != nullptr) platform_window_set_foreground(modal);
    return false;
  }
  platform_point client{platform_lparam_x(m->lparam), platform_lparam_y(m->lparam)};
  auto screen_lparam = static_cast<intptr_t>(m->wparam);
  platform_point screen{platform_lparam_x(screen_lparam), platform_lparam_y(screen_lparam)};
  if (window->dragging) {
    window_drag_step(window, message, screen);
    return false;
  }
  if (!window_region_contains(window, client)) return false;
  intptr_t code = call_procedure(window, platform_wm_nchittest, 0, screen_lparam);
  if (code >= platform_ht_nowhere)
    call_procedure(window, platform_wm_setcursor, 0,
                   intptr_t((uint32_t(code) & 0xFFFF) | (message << 16)));
  if (code == platform_ht_client) {
    bool is_double = message == platform_wm_lbuttondblclk || message == platform_wm_rbuttondblclk ||
                     message == platform_wm_mbuttondblclk;
    if (is_double && (window->class_style & platform_class_double_clicks) == 0) message -= 2;
    *m = platform_message{window, message, 0, platform_make_lparam(client.x, client.y), 0};
    window->pointer_at = area::client;
    return true;
  }
  if (code < platform_ht_nowhere) return false;  // transparent or an error: nobody's input
  // The WM_NC* messages lie 0x160 below their client twins, in the same order.
  *m = platform_message{window, message - 0x160, uintptr_t(code), screen_lparam, 0};
  window->pointer_at = area::non_client;
  return true;
}

// Shift as the keyboard message the thread last took had it.
thread_local bool shift_held = false;

bool is_key(uint32_t message) {
  return message == platform_wm_keydown || message == platform_wm_syskeydown ||
         message == platform_wm_char;
}

// A key for a top-level window goes to the focused window within it (the queue's lock held:
// the focus is cleared there as its window goes). False when the key goes nowhere.
bool route_key_locked(const window_queue* queue, platform_message* m) {
  platform_window* focus = queue->focus;
  if (focus != nullptr && focus != m->window && platform_window_top_level(focus) == m->window)
    m->window = focus;
  return !m->window->disabled;
}

bool waits_for_resolution(uint32_t message) {
  return (message & internal_pointer) != 0 || message == internal_leave ||
         message == internal_focus;
}

bool due_timer_locked(const window_queue* queue, uint64_t now) {
  for (const Timer& timer : queue->timers)
    if (timer.due_ms <= now) return true;
  return false;
}

bool paint_pending_locked(const window_queue* queue) {
  for (const platform_window* window : queue->windows)
    if (window->paint_needed) return true;
  return false;
}

// One step of the loop: a message, or false when there is none (after waiting when `wait`).
// `*quit` tells a WM_QUIT or a lost connection.
bool next_message(platform_message* out, bool wait, bool* quit) {
  window_queue* queue = my_queue();
  *quit = false;
  for (;;) {
    run_sends(queue);
    uint64_t next_due = UINT64_MAX;
    {
      std::unique_lock lock(queue->mutex);
      if (!queue->posted.empty()) {
        *out = queue->posted.front();
        queue->posted.pop_front();
        if (out->window != nullptr && is_key(out->message)) {
          shift_held = out->shift;
          if (!route_key_locked(queue, out)) continue;
        }
        if (waits_for_resolution(out->message)) {
          lock.unlock();
          if (!resolve_input(out)) continue;
        }
        return true;
      }
      if (queue->quit) {
        queue->quit = false;
        *out = platform_message{nullptr, platform_wm_quit, uintptr_t(queue->quit_code), 0, 0};
        *quit = true;
        return true;
      }
      if (queue->connection_lost) {
        *out = platform_message{nullptr, platform_wm_quit, 0, 0, 0};
        *quit = true;
        return true;
      }
      uint64_t now = platform_clock_ms();
      bool moved = false;
      for (auto it = queue->timers.begin(); it != queue->timers.end();) {
        if (it->due_ms <= now) {
          queue->posted.push_back(it->message);
          it = queue->timers.erase(it);
          moved = true;
        } else {
          next_due = std::min(next_due, it->due_ms);
          ++it;
        }
      }
      if (moved) continue;
      // WM_PAINT only when nothing else is queued; the background first where it was lost.
      platform_window* painted = nullptr;
      bool erase = false;
      for (platform_window* window : queue->windows) {
        if (window->paint_needed) {
          painted = window;
          erase = window->erase_needed;
          window->erase_needed = false;
          break;
        }
      }
      if (painted != nullptr) {
        lock.unlock();
        if (erase) {
          platform_dc* dc = platform_window_get_dc(painted);
          call_procedure(painted, platform_wm_erasebkgnd, reinterpret_cast<uintptr_t>(dc), 0);
          platform_dc_release(dc);
        }
        *out = platform_message{painted, platform_wm_paint, 0, 0, 0};
        return true;
      }
    }
    int x11_fd = window_x11_thread_fd();
    if (x11_fd >= 0) {
      if (!window_x11_pump()) {
        window_queue_connection_lost();
        continue;
      }
      next_due = std::min(next_due, window_x11_keep_awake(platform_clock_ms()));
      std::lock_guard lock(queue->mutex);
      if (!queue->posted.empty()) continue;
    }
    if (!wait) return false;
    {
      std::unique_lock lock(queue->mutex);
      if (!queue->posted.empty() || !queue->sends.empty() || queue->quit ||
          paint_pending_locked(queue) || due_timer_locked(queue, platform_clock_ms()))
        continue;
      // Events Xlib already read (during a present, say) would not wake the poll.
      if (x11_fd >= 0 && window_x11_events_queued()) continue;
      queue->waiting = true;
    }
    queue->idle_changed.notify_all();
    pollfd fds[2] = {{queue->event_fd, POLLIN, 0}, {x11_fd, POLLIN, 0}};
    int timeout_ms = -1;
    if (next_due != UINT64_MAX) {
      uint64_t slice_ns = platform_clock_wait_slice_ns(next_due);
      timeout_ms = static_cast<int>(std::min<uint64_t>((slice_ns + 999'999) / 1'000'000, 60'000));
    }
    poll(fds, x11_fd >= 0 ? 2 : 1, timeout_ms);
    drain(queue);
    {
      std::lock_guard lock(queue->mutex);
      queue->waiting = false;
    }
  }
}

// Queues a message for the window's thread under the registry lock; false when it is gone.
bool post_locked(platform_window* window, const platform_message& message) {
  if (!alive(window)) return false;
  window_queue* queue = window->queue;
  {
    std::lock_guard lock(queue->mutex);
    queue->posted.push_back(message);
  }
  wake(queue);
  return true;
}

}  // namespace

// --- Windows and their queues ---

void window_queue_attach(platform_window* window) {
  window_queue* queue = my_queue();
  std::lock_guard registry(live().mutex);
  std::lock_guard lock(queue->mutex);
  window->queue = queue;
  queue->windows.push_back(window);
  live().windows.insert(window);
}

void window_queue_detach(platform_window* window) {
  window_queue* queue = window->queue;
  if (queue == nullptr) return;
  std::deque<Send*> orphans;
  {
    std::lock_guard registry(live().mutex);
    live().windows.erase(window);
    std::lock_guard lock(queue->mutex);
    std::erase(queue->windows, window);
    std::erase_if(queue->posted, [&](const platform_message& m) { return m.window == window; });
    std::erase_if(queue->timers, [&](const Timer& t) { return t.message.window == window; });
    for (auto it = queue->sends.begin(); it != queue->sends.end();) {
      if ((*it)->message.window == window) {
        orphans.push_back(*it);
        it = queue->sends.erase(it);
      } else {
        ++it;
      }
    }
    if (queue->click_window == window) queue->click_window = nullptr;
    if (queue->focus == window) queue->focus = nullptr;
  }
  for (Send* send : orphans) complete(send, 0);
  queue->idle_changed.notify_all();
}

void window_queue_button(platform_window* window, platform_mouse_button button, bool down,
                         platform_point client, platform_point screen) {
  std::lock_guard registry(live().mutex);
  if (!alive(window)) return;
  window_queue* queue = window->queue;
  constexpr uint32_t bases[] = {platform_wm_lbuttondown, platform_wm_rbuttondown,
                                platform_wm_mbuttondown};
  uint32_t base = bases[static_cast<size_t>(button)];
  uint32_t message = down ? base : base + 1;
  if (down) {
    std::lock_guard lock(queue->mutex);
    uint64_t now = platform_clock_ms();
    // Decided for every window here; a class without double clicks gets a plain press in
    // its client area (resolve_input), while its caption and borders always take them.
    bool is_double = !queue->click_was_double && queue->click_window == window &&
                     queue->click_button == button && now - queue->click_ms <= double_click_ms &&
                     std::abs(screen.x - queue->click_point.x) <= double_click_pixels &&
                     std::abs(screen.y - queue->click_point.y) <= double_click_pixels;
    if (is_double) message = base + 2;
    queue->click_window = window;
    queue->click_button = button;
    queue->click_ms = now;
    queue->click_point = screen;
    queue->click_was_double = is_double;
  }
  post_locked(window, {window, message | internal_pointer,
                       uintptr_t(platform_make_lparam(screen.x, screen.y)),
                       platform_make_lparam(client.x, client.y), 0});
}

bool window_queue_release_waiting(const platform_window* window) {
  std::lock_guard lock(window->queue->mutex);
  return std::any_of(window->queue->posted.begin(), window->queue->posted.end(),
                     [&](const platform_message& m) {
                       return m.window == window &&
                              m.message == (platform_wm_lbuttonup | internal_pointer);
                     });
}

void window_queue_pointer(platform_window* window, platform_point client, platform_point screen) {
  std::lock_guard registry(live().mutex);
  if (!alive(window)) return;
  platform_message motion{window, platform_wm_mousemove | internal_pointer,
                          uintptr_t(platform_make_lparam(screen.x, screen.y)),
                          platform_make_lparam(client.x, client.y), 0};
  {
    // Motion not yet taken is replaced by newer motion: only where the pointer is now counts.
    std::lock_guard lock(window->queue->mutex);
    auto& posted = window->queue->posted;
    if (!posted.empty() && posted.back().window == window &&
        posted.back().message == motion.message) {
      posted.back() = motion;
      return;
    }
  }
  post_locked(window, motion);
}

void window_queue_leave(platform_window* window) {
  std::lock_guard registry(live().mutex);
  post_locked(window, {window, internal_leave, 0, 0, 0});
}

void window_queue_focus(platform_window* window, bool focused) {
  std::lock_guard registry(live().mutex);
  post_locked(window, {window, internal_focus, uintptr_t(focused), 0, 0});
}

void window_queue_key(platform_window* window, uint32_t key, uint32_t character, bool alt,
                      platform_key_press press, bool shift) {
  intptr_t lparam = 1;  // the repeat count
  if (alt) lparam |= platform_key_alt_bit;
  if (press == platform_key_press::repeat) lparam |= platform_key_repeat_bit;
  std::lock_guard registry(live().mutex);
  post_locked(window, {window, alt ? platform_wm_syskeydown : platform_wm_keydown, key, lparam,
                       alt ? 0 : character, shift});
}

void window_queue_input(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam, uint32_t character) {
  std::lock_guard registry(live().mutex);
  post_locked(window, {window, message, wparam, lparam, character});
}

void window_queue_connection_lost() {
  window_queue* queue = my_queue();
  std::lock_guard lock(queue->mutex);
  queue->connection_lost = true;
}

void window_queue_broadcast(uint32_t message, uintptr_t wparam) {
  std::lock_guard registry(live().mutex);
  for (platform_window* window : live().windows)
    if (framed_or_full_screen(window)) post_locked(window, {window, message, wparam, 0, 0});
}

void window_queue_broadcast_mine(uint32_t message, uintptr_t wparam) {
  window_queue* queue = my_queue();
  std::lock_guard registry(live().mutex);
  std::vector<platform_window*> windows;
  {
    std::lock_guard lock(queue->mutex);
    windows = queue->windows;
  }
  for (platform_window* window : windows)
    if (framed_or_full_screen(window)) post_locked(window, {window, message, wparam, 0, 0});
}

void window_queue_redraw_erased(platform_window* window) {
  window_queue* queue = window->queue;
  {
    std::lock_guard lock(queue->mutex);
    window->paint_needed = true;
    window->erase_needed = true;
  }
  wake(queue);
}

// --- Public calls ---

void platform_window_set_user_data(platform_window* window, void* data) {
  window->user_data = data;
}
void* platform_window_user_data(const platform_window* window) { return window->user_data; }
const char* platform_window_title(const platform_window* window) { return window->title.c_str(); }

intptr_t platform_window_default_procedure(platform_window* window, uint32_t message,
                                           uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case platform_wm_close:
      platform_window_destroy(window);
      return 0;
    case platform_wm_paint:
      platform_window_validate(window);
      return 0;
    case platform_wm_nchittest:
      return platform_ht_client;
    case platform_wm_settext:
      window->title = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
      if (platform_window_kind_is_framed(window->kind)) window_ops_of(window).set_title(window);
      return 1;
    case platform_wm_gettextlength:
      return static_cast<intptr_t>(window->title.size());
    case platform_wm_gettext: {
      if (wparam == 0 || lparam == 0) return 0;
      size_t count = std::min<size_t>(wparam - 1, window->title.size());
      auto* out = reinterpret_cast<char*>(lparam);
      window->title.copy(out, count);
      out[count] = '\0';
      return static_cast<intptr_t>(count);
    }
    case platform_wm_setcursor:
    case platform_wm_nclbuttondown:
    case platform_wm_nclbuttondblclk:
    case platform_wm_syscommand:
      return window_default_pointer(window, message, wparam, lparam);
    default:
      return 0;
  }
}

bool platform_window_post(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  std::lock_guard registry(live().mutex);
  return post_locked(window, {window, message, wparam, lparam, 0});
}

intptr_t platform_window_send(platform_window* window, uint32_t message, uintptr_t wparam,
                              intptr_t lparam) {
  window_queue* mine = my_queue();
  Send send{{window, message, wparam, lparam, 0}, 0, false, mine};
  bool direct;
  {
    std::lock_guard registry(live().mutex);
    if (!alive(window)) return 0;
    direct = window->queue == mine;
    if (!direct) {
      std::lock_guard lock(window->queue->mutex);
      window->queue->sends.push_back(&send);
      wake(window->queue);
    }
  }
  // Once queued, the window may go at any time: only the send record is read from here on.
  if (direct) return call_procedure(window, message, wparam, lparam);
  for (;;) {
    // Sends made to this thread meanwhile run here, so that two threads sending to each other
    // both go on.
    run_sends(mine);
    {
      std::lock_guard lock(mine->mutex);
      if (send.done) return send.result;
      if (!mine->sends.empty()) continue;
    }
    pollfd fd{mine->event_fd, POLLIN, 0};
    poll(&fd, 1, -1);
    drain(mine);
  }
}

int32_t platform_get_message(platform_message* message) {
  bool quit = false;
  next_message(message, true, &quit);
  return quit ? 0 : 1;
}

bool platform_peek_message(platform_message* message) {
  bool quit = false;
  return next_message(message, false, &quit);
}

bool platform_translate_message(const platform_message* message) {
  if (message->message != platform_wm_keydown || message->character == 0 ||
      message->window == nullptr)
    return false;
  platform_message typed{message->window, platform_wm_char, message->character, message->lparam,
                         0, message->shift};
  // The character comes next, before input queued meanwhile: the thread that took the key
  // puts it at the head of its own queue.
  std::lock_guard registry(live().mutex);
  if (!alive(typed.window)) return false;
  window_queue* queue = typed.window->queue;
  if (queue != my_queue()) return post_locked(typed.window, typed);
  {
    std::lock_guard lock(queue->mutex);
    queue->posted.push_front(typed);
  }
  wake(queue);
  return true;
}

intptr_t platform_dispatch_message(const platform_message* message) {
  if (message->window == nullptr) return 0;
  {
    // A window destroyed while the message was on its way gets nothing.
    std::lock_guard registry(live().mutex);
    if (!alive(message->window)) return 0;
  }
  return call_procedure(message->window, message->message, message->wparam, message->lparam);
}

bool platform_shift_held() { return shift_held; }

void platform_post_quit_message(int32_t code) {
  window_queue* queue = my_queue();
  std::lock_guard lock(queue->mutex);
  queue->quit = true;
  queue->quit_code = code;
}

bool platform_window_post_delayed(platform_window* window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam, uint32_t delay_ms, uint32_t timer_id) {
  std::lock_guard registry(live().mutex);
  if (!alive(window)) return false;
  window_queue* queue = window->queue;
  {
    std::lock_guard lock(queue->mutex);
    std::erase_if(queue->timers, [&](const Timer& t) {
      return t.message.window == window && t.id == timer_id;
    });
    queue->timers.push_back(
        {{window, message, wparam, lparam, 0}, timer_id, platform_clock_ms() + delay_ms});
  }
  wake(queue);
  return true;
}

void platform_window_redraw(platform_window* window) {
  window_queue* queue = window->queue;
  {
    std::lock_guard lock(queue->mutex);
    window->paint_needed = true;
  }
  wake(queue);
}

void platform_window_validate(platform_window* window) {
  std::lock_guard lock(window->queue->mutex);
  window->paint_needed = false;
}

bool platform_window_exists(const platform_window* window) {
  std::lock_guard registry(live().mutex);
  return alive(const_cast<platform_window*>(window));
}

void platform_window_raise(platform_window* window) {
  if (window->x11 != nullptr) window_x11_raise(window);
}

void platform_window_set_foreground(platform_window* window) {
  if (window->x11 != nullptr) window_x11_set_foreground(window);
}

bool platform_window_is_mine(const platform_window* window) {
  return thread_queue != nullptr && window->queue == thread_queue->queue;
}

bool platform_window_wait_idle(const platform_window* window) {
  window_queue* queue;
  {
    std::lock_guard registry(live().mutex);
    if (!alive(const_cast<platform_window*>(window))) return false;
    queue = window->queue;
  }
  // The queue outlives this wait: its thread still owns the window just found alive, and a
  // thread ends its loop only after its windows are gone, which the predicate sees.
  std::unique_lock lock(queue->mutex);
  queue->idle_changed.wait(lock, [&] {
    return queue->windows.empty() ||
           (queue->waiting && queue->posted.empty() && queue->sends.empty() && !queue->quit &&
            !paint_pending_locked(queue) && !due_timer_locked(queue, platform_clock_ms()));
  });
  return true;
}

// --- Text ---

namespace {
std::atomic<platform_text_renderer> text_renderer{nullptr};
}  // namespace

void platform_window_set_text_renderer(platform_text_renderer renderer) {
  text_renderer.store(renderer);
}

void platform_dc_text(platform_dc* dc, int32_t x, int32_t y, uint32_t colour, const char* text) {
  platform_window* window = dc->window;
  if (text == nullptr) text = "";
  {
    std::lock_guard lock(window->text_mutex);
    if (window->text_calls.size() >= platform_text_record_capacity)
      window->text_calls.erase(window->text_calls.begin());
    window->text_calls.push_back({x, y, colour & 0xFFFFFF, text});
  }
  if (platform_text_renderer renderer = text_renderer.load()) renderer(window, x, y, colour, text);
}

std::vector<platform_text_call> platform_window_text_calls(const platform_window* window) {
  auto* w = const_cast<platform_window*>(window);
  std::lock_guard lock(w->text_mutex);
  return w->text_calls;
}

// --- Screen saver ---

void platform_screen_saver_hold() { saver_holds.fetch_add(1); }
void platform_screen_saver_release() {
  int32_t holds = saver_holds.load();
  while (holds > 0 && !saver_holds.compare_exchange_weak(holds, holds - 1)) {
  }
}
int32_t platform_screen_saver_holds() { return saver_holds.load(); }
uint32_t platform_screen_saver_resets() { return saver_resets.load(); }
void window_screen_saver_reset_counted() { saver_resets.fetch_add(1); }

// --- Headless input ---

void platform_window_headless_button(platform_window* window, platform_mouse_button button,
                                     bool down, int32_t x, int32_t y) {
  window_queue_button(window, button, down, {x, y},
                      platform_window_client_to_screen(window, {x, y}));
}

void platform_window_headless_pointer(platform_window* window, int32_t x, int32_t y) {
  window_queue_pointer(window, {x, y}, platform_window_client_to_screen(window, {x, y}));
}

void platform_window_headless_leave(platform_window* window) { window_queue_leave(window); }

void platform_window_headless_focus(platform_window* window, bool focused) {
  window_queue_focus(window, focused);
}

void platform_window_headless_key(platform_window* window, uint32_t key, uint32_t character) {
  window_queue_key(window, key, character, false, platform_key_press::first);
}

void platform_window_headless_shift_key(platform_window* window, uint32_t key,
                                        uint32_t character) {
  window_queue_key(window, key, character, false, platform_key_press::first, true);
}

void platform_window_headless_key_with(platform_window* window, uint32_t key,
                                       uint32_t character, bool alt, platform_key_press press) {
  window_queue_key(window, key, character, alt, press);
}

platform_rect platform_window_headless_drag(platform_window* window, uintptr_t edge,
                                            platform_rect proposed) {
  platform_rect rectangle = proposed;
  platform_window_send(window, internal_drag, edge, reinterpret_cast<intptr_t>(&rectangle));
  return rectangle;
}

// --- Focus, procedures, text and enabling ---

platform_window* platform_window_top_level(platform_window* window) {
  while (window != nullptr && window->kind == platform_window_kind::child) window = window->parent;
  return window;
}

platform_window* platform_window_focus() {
  window_queue* queue = my_queue();
  std::lock_guard lock(queue->mutex);
  return queue->focus;
}

platform_window* platform_window_set_focus(platform_window* window) {
  window_queue* queue = my_queue();
  if (window != nullptr && (window->queue != queue || window->disabled)) return nullptr;
  platform_window* old;
  {
    std::lock_guard lock(queue->mutex);
    old = queue->focus;
    if (old == window) return old;
    queue->focus = window;
  }
  if (old != nullptr && platform_window_exists(old))
    call_procedure(old, platform_wm_killfocus, reinterpret_cast<uintptr_t>(window), 0);
  // The loser's procedure may have moved the focus on, or destroyed the new window.
  if (window != nullptr && platform_window_focus() == window)
    call_procedure(window, platform_wm_setfocus, reinterpret_cast<uintptr_t>(old), 0);
  return old;
}

platform_window_procedure platform_window_set_procedure(platform_window* window,
                                                        platform_window_procedure procedure) {
  platform_window_procedure old = window->procedure;
  window->procedure = procedure;
  return old != nullptr ? old : platform_window_default_procedure;
}

bool platform_window_enable(platform_window* window, bool enable) {
  bool was = !window->disabled;
  if (was == enable) return was;
  window->disabled = !enable;
  if (!enable) {
    // The focus leaves a disabled window and whatever lies within it.
    platform_window* focus = platform_window_focus();
    for (platform_window* w = focus; w != nullptr; w = w->parent)
      if (w == window) {
        platform_window_set_focus(nullptr);
        break;
      }
  }
  platform_window_send(window, platform_wm_enable, enable ? 1 : 0, 0);
  return was;
}

bool platform_window_enabled(const platform_window* window) { return !window->disabled; }

bool platform_window_set_text(platform_window* window, const char* text) {
  return platform_window_send(window, platform_wm_settext, 0,
                              reinterpret_cast<intptr_t>(text != nullptr ? text : "")) != 0;
}

std::string platform_window_text(platform_window* window) {
  intptr_t length = platform_window_send(window, platform_wm_gettextlength, 0, 0);
  if (length <= 0) return {};
  std::string text(size_t(length) + 1, '\0');
  intptr_t got = platform_window_send(window, platform_wm_gettext, text.size(),
                                      reinterpret_cast<intptr_t>(text.data()));
  text.resize(size_t(std::clamp<intptr_t>(got, 0, length)));
  return text;
}

void platform_window_set_id(platform_window* window, int32_t id) { window->id = id; }
int32_t platform_window_id(const platform_window* window) { return window->id; }

void platform_window_set_class_data(platform_window* window, void* data) {
  window->class_data = data;
}
void* platform_window_class_data(const platform_window* window) { return window->class_data; }

std::vector<platform_window*> platform_window_children(const platform_window* window) {
  std::vector<platform_window*> children;
  window_queue* queue = window->queue;
  std::lock_guard lock(queue->mutex);
  for (platform_window* w : queue->windows)
    if (w->parent == window) children.push_back(w);
  return children;
}
