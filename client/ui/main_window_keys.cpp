// The main window's keys: DTMF, full screen, far-end camera control, the next layout, and
// the debug keys that test the crash log, the watchdog and the quality settings.
#include "client/base/klav_ending.h"
#include "client/base/klav_log.h"
#include "client/base/klav_state.h"
#include "client/call/klav_send.h"
#include "client/ui/main_window_actions.h"
#include "client/ui/main_window_internal.h"
#include "platform/clock.h"
#include "shared/misc/pthread_support_debug.h"

namespace {

// Far-end camera control directions.
constexpr uint8_t kNone = 0, kFirst = 1, kSecond = 2;
// One step keeps the 4:3 shape: 640x480 becomes 576x432 or 704x528.
constexpr int32_t kTxStepWidth = 64, kTxStepHeight = 48;
// Both ends are allowed values; a step that would pass one is refused.
constexpr uint32_t kLowestLevel = 1, kHighestLevel = 4;
constexpr uint32_t kLowestMpi = 1, kHighestMpi = 4;

// True for the messages a held key goes on sending. The three handlers test it first, so that
// holding F11, for example, switches full screen once and does not flicker.
bool repeated(intptr_t lparam) {
  return (lparam & platform_key_repeat_bit) != 0;
}

// --- Keys for everyone ---

void leave_full_screen() {
  // The toggle flips the state, so without this test Escape would enter full screen from a normal
  // window.
  if (main_window_state_get().full_screen) main_window_toggle_full_screen();
}

struct camera_key {
  uint32_t key;
  uint8_t pan, tilt, zoom;
};

// Each row moves one axis and leaves the other two at kNone. Plus and minus appear twice because
// the numeric keypad has its own key codes.
const camera_key kCameraKeys[] = {
    {platform_vk_left, kFirst, kNone, kNone},      {platform_vk_up, kNone, kFirst, kNone},
    {platform_vk_right, kSecond, kNone, kNone},    {platform_vk_down, kNone, kSecond, kNone},
    {platform_vk_add, kNone, kNone, kFirst},       {platform_vk_oem_plus, kNone, kNone, kFirst},
    {platform_vk_subtract, kNone, kNone, kSecond}, {platform_vk_oem_minus, kNone, kNone, kSecond},
};

struct plain_key {
  uint32_t key;
  void (*action)();
};

// Return sends the same digit as a typed '#' does in main_window_on_char.
const plain_key kPlainKeys[] = {
    {platform_vk_return, [] { send_dtmf_digit('#'); }},
    {platform_vk_f11, main_window_toggle_full_screen},
    {platform_vk_escape, leave_full_screen},
};

// --- Debug keys ---

void crash_thread_fn(void*) {
  // Logged first, because nothing after the store below runs. The volatile pointer keeps the
  // compiler from dropping that store.
  app_log_error("Manual crash");
  volatile int* nowhere = nullptr;
  *nowhere = 0;
}

// Shared by the two threads below; start_deadlock initialises them before it starts either.
platform_mutex deadlock_mutex1;
platform_mutex deadlock_mutex2;

// The two threads take the two mutexes in opposite orders and block each other at once; the
// watchdog then reports them.
void mutex_deadlock1_fn(void*) {
  debug_pthread_mutex_lock(&deadlock_mutex1, __FILE__, __LINE__);
  // The first pass waits 100 ms while holding deadlock_mutex1, which gives the other thread time
  // to take deadlock_mutex2. This thread never gives deadlock_mutex1 back, so the other one blocks
  // on it for good.
  for (uint32_t wait_ms = 100;; wait_ms = 10) {
    platform_sleep_ms(wait_ms);
    debug_pthread_mutex_lock(&deadlock_mutex2, __FILE__, __LINE__);
    platform_sleep_ms(100);
    debug_pthread_mutex_unlock(&deadlock_mutex2, __FILE__, __LINE__);
  }
}

void mutex_deadlock2_fn(void*) {
  debug_pthread_mutex_lock(&deadlock_mutex2, __FILE__, __LINE__);
  // deadlock_mutex2 is held from here on. If this thread gets deadlock_mutex1 first, it returns it
  // after 100 ms and sleeps 10 ms, a gap in which the first thread can take it.
  for (;;) {
    debug_pthread_mutex_lock(&deadlock_mutex1, __FILE__, __LINE__);
    platform_sleep_ms(100);
    debug_pthread_mutex_unlock(&deadlock_mutex1, __FILE__, __LINE__);
    platform_sleep_ms(10);
  }
}

// The thread is detached, so nobody joins it and the handle is dropped. A failed start is only
// logged.
void start_debug_thread(platform_thread_function function, const char* name) {
  platform_thread* thread = nullptr;
  if (debug_pthread_create(&thread, debug_pthread_thread_kind::detached, function, nullptr,
                           __FILE__, __LINE__, name) != 0)
    app_log_error("Could not start %s", name);
}

void start_deadlock() {
  // Home can be pressed again while earlier threads still hold the mutexes, so they are
  // initialised only once. Each press still starts two more threads. A plain bool is enough
  // because keys arrive on the main thread.
  static bool made = false;
  if (!made) {
    debug_pthread_mutex_init(&deadlock_mutex1, "&deadlock_mutex1", __FILE__, __LINE__);
    debug_pthread_mutex_init(&deadlock_mutex2, "&deadlock_mutex2", __FILE__, __LINE__);
    made = true;
  }
  start_debug_thread(mutex_deadlock1_fn, "mutex_deadlock1_fn");
  start_debug_thread(mutex_deadlock2_fn, "mutex_deadlock2_fn");
}

// The window sized to the received picture plus the frame.
void size_to_received_video() {
  main_window_state& s = main_window_state_get();
  // Sizes of zero or less mean there is no received picture to fit, and a full-screen window keeps
  // its size.
  if (s.full_screen || s.video_rx_width <= 0 || s.video_rx_height <= 0) return;
  const platform_point size =
      main_window_size_for_video(s.metrics, s.video_rx_width, s.video_rx_height);
  // The top-left corner stays where it is; only the right and bottom edges move.
  const platform_rect now = platform_window_rectangle(s.window);
  (void)platform_window_move(s.window, {now.left, now.top, now.left + size.x, now.top + size.y});
}

void step_tx_size(int32_t direction) {
  const main_window_actions& actions = main_window_actions_get();
  const media_tx_format format = actions.read_tx_format();
  int32_t width = format.width, height = format.height;
  if (direction < 0) {
    // From a width of 64 another step down would leave no picture, so the size stays as it is.
    if (width <= kTxStepWidth) return;
    width -= kTxStepWidth;
    height -= kTxStepHeight;
  } else {
    if (width >= int32_t(klav_state().max_tx_width)) return;
    width += kTxStepWidth;
    height += kTxStepHeight;
  }
  actions.set_tx_size(width, height);
  app_log_info(direction < 0 ? "Resolution reduced to: %ux%u" : "Resolution increased to: %ux%u",
               uint32_t(width), uint32_t(height));
}

// The level and the mpi are advertised as a pair, so both are read, the level is changed and the
// mpi is passed back as it was. At level 1 a step down returns before anything is traced or sent.
void step_advertised_level(int32_t direction) {
  const main_window_actions& actions = main_window_actions_get();
  uint32_t level = 0, mpi = 0;
  actions.advertised(&level, &mpi);
  if (direction < 0 ? level <= kLowestLevel : level >= kHighestLevel) return;
  level = direction < 0 ? level - 1 : level + 1;
  app_log_trace(direction < 0 ? "VK_F5: decreasing advertised_rx_resolution to %u"
                              : "VK_F5: increasing advertised_rx_resolution to %u",
                level);
  actions.update_local_capabilities(level, mpi);
}

void step_advertised_mpi(int32_t direction) {
  const main_window_actions& actions = main_window_actions_get();
  uint32_t level = 0, mpi = 0;
  actions.advertised(&level, &mpi);
  const char* before = direction < 0 ? "VK_F9: before mpi: %u" : "VK_F10: before mpi: %u";
  const char* after = direction < 0 ? "VK_F9: after mpi: %u" : "VK_F10: after mpi: %u";
  app_log_trace(before, mpi);
  // At a bound both traces are still written but no update is sent: a step up from 4 logs 4 twice.
  const bool steps = direction < 0 ? mpi > kLowestMpi : mpi < kHighestMpi;
  if (steps) mpi = direction < 0 ? mpi - 1 : mpi + 1;
  app_log_trace(after, mpi);
  if (steps) actions.update_local_capabilities(level, mpi);
}

// Works on the format being sent, where step_advertised_mpi changes what is advertised to the
// other side. The bounds are the same, 1 to 4.
void step_tx_mpi(int32_t direction) {
  const main_window_actions& actions = main_window_actions_get();
  const uint32_t mpi = actions.read_tx_format().mpi;
  if (direction < 0 ? mpi <= kLowestMpi : mpi >= kHighestMpi) return;
  actions.set_tx_mpi(direction < 0 ? mpi - 1 : mpi + 1);
}

struct debug_key {
  uint32_t key;
  bool needs_call_up;
  void (*action)();
};

// Letters are given in upper case because WM_KEYDOWN carries key codes, not characters; Shift
// makes no difference. Rows marked false also work without a call.
const debug_key kDebugKeys[] = {
    {'D', false, [] { main_window_actions_get().write_tunnel_status(); }},
    {'I', false, [] { show_info_box("This is an info message"); }},
    {'T', false, [] { main_window_actions_get().profiler_report(); }},
    {platform_vk_end, true, [] { start_debug_thread(crash_thread_fn, "crash_thread_fn"); }},
    {platform_vk_home, true, start_deadlock},
    {'A', true, [] { app_log_info("Audio dump."); }},
    {platform_vk_f1, true, size_to_received_video},
    {platform_vk_f2, true, [] { step_tx_size(-1); }},
    {platform_vk_f3, true, [] { step_tx_size(+1); }},
    {platform_vk_f5, true, [] { step_advertised_level(-1); }},
    {platform_vk_f6, true, [] { step_advertised_level(+1); }},
    {platform_vk_f7, true, [] { step_advertised_mpi(-1); }},
    {platform_vk_f8, true, [] { step_advertised_mpi(+1); }},
    {platform_vk_f9, true, [] { step_tx_mpi(-1); }},
    {platform_vk_f12, true, [] { step_tx_mpi(+1); }},
};

bool debug_controls_on() {
  // Any value other than true, so also one that was never set, leaves the debug keys off.
  return klav_state().config.debug_controls_on == config_tristate_true;
}

}  // namespace

void main_window_on_key_down(platform_window*, uint32_t key, intptr_t lparam) {
  if (repeated(lparam)) return;
  // The tables are searched in order and the first match ends the search, so a key added to an
  // earlier table hides the same key in a later one. The debug table is reached only with debug
  // controls on.
  for (const plain_key& row : kPlainKeys)
    if (row.key == key) return row.action();
  for (const camera_key& row : kCameraKeys)
    if (row.key == key) return send_fecc_message(row.pan, row.tilt, row.zoom, kNone);
  if (!debug_controls_on()) return;
  const bool call_up = main_window_state_get().call_up.load();
  for (const debug_key& row : kDebugKeys)
    if (row.key == key && (call_up || !row.needs_call_up)) return row.action();
}

void main_window_on_char(platform_window*, uint32_t character, intptr_t lparam) {
  if (repeated(lparam)) return;
  constexpr uint32_t kPoundSign = 0xA3;
  // Digits are taken from characters and not from key codes, so the keyboard layout and Shift have
  // already been applied, which matters for '*' and '#'.
  if ((character >= '0' && character <= '9') || character == '*' || character == '#')
    return send_dtmf_digit(static_cast<char>(character));
  // On a British keyboard Shift+3 types the pound sign where an American one types '#'.
  if (character == kPoundSign) return send_dtmf_digit('#');
  if (character == 'F' || character == 'f') return main_window_toggle_full_screen();
  if (character == 'L' || character == 'l') main_window_actions_get().next_layout();
}

void main_window_on_sys_key_down(uint32_t key, intptr_t lparam) {
  if (repeated(lparam)) return;
  // Return with Alt held comes as a system key, so it switches full screen here and does not reach
  // the Return row of kPlainKeys, which would send a '#'.
  if (key == platform_vk_return) main_window_toggle_full_screen();
}
