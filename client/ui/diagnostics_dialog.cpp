// The diagnostics dialog: its template, its fields, the refresh posted from the timer thread
// and read on the main thread, and the log view.
#include "client/ui/diagnostics_dialog.h"

#include <array>
#include <cstdio>
#include <iterator>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_platform.h"
#include "client/base/klav_state.h"
#include "client/call/klav_call.h"
#include "platform/ui.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"

namespace {

using kind = platform_dialog_control_kind;

struct FieldRow {
  const char* label;
  int32_t id;  // -1: a fixed text
  const char* text;
};
constexpr FieldRow kFields[] = {
    {"Tallowbridge Version:", -1, "1.0(1.2)"},
    {"Connection mode:", diagnostics_connection_mode, ""},
    {"Bandwidth estimated:", diagnostics_estimated, ""},
    {"Outgoing bandwidth:", diagnostics_outgoing_bandwidth, ""},
    {"Incoming bandwidth:", diagnostics_incoming_bandwidth, ""},
    {"Display name:", diagnostics_display_name, ""},
    {"Audio input:", diagnostics_audio_input, ""},
    {"Video input:", diagnostics_video_input, ""},
    {"Outgoing video resolution:", diagnostics_outgoing_resolution, ""},
    {"Incoming video resolution:", diagnostics_incoming_resolution, ""},
    {"Outgoing bit rate:", diagnostics_outgoing_rate, ""},
    {"Incoming bit rate:", diagnostics_incoming_rate, ""},
};
constexpr int32_t kRowHeight = 18, kWidth = 420, kLogTop = 12 + kRowHeight * 12 + 8;
constexpr int32_t kLogHeight = 200, kButtonTop = kLogTop + kLogHeight + 8, kButtonHeight = 23;
// The fields, their labels, the log view, and "Close": with no window manager to draw a frame
// the dialog has no close box, and the button (Cancel, as Escape and a frame's close box) is
// how the user's pointer closes it.
constexpr size_t kControlCount = std::size(kFields) * 2 + 2;

constexpr std::array<platform_dialog_control, kControlCount> make_controls() {
  std::array<platform_dialog_control, kControlCount> controls{};
  for (size_t i = 0; i < std::size(kFields); ++i) {
    int32_t top = 12 + kRowHeight * int32_t(i);
    controls[2 * i] = {kind::static_text, -1, kFields[i].label, {10, top, 190, top + 16}, 0, 0};
    controls[2 * i + 1] = {kind::static_text, kFields[i].id, kFields[i].text,
                           {200, top, kWidth - 10, top + 16}, 0, 0};
  }
  controls[kControlCount - 2] = {kind::edit, diagnostics_log_view, "",
                                 {10, kLogTop, kWidth - 10, kLogTop + kLogHeight},
                                 platform_dialog_read_only | platform_dialog_multi_line, 0};
  controls[kControlCount - 1] = {kind::button, platform_id_cancel, "Close",
                                 {kWidth - 85, kButtonTop, kWidth - 10, kButtonTop + kButtonHeight},
                                 0, 0};
  return controls;
}
constexpr auto kControls = make_controls();
constexpr platform_dialog_template kTemplate{diagnostics_dialog_id, "Diagnostics", kWidth,
                                             kButtonTop + kButtonHeight + 10, kControls.data(),
                                             int32_t(kControls.size()), 0};

// The one dialog and its meters (main thread only).
struct State {
  platform_dialog* dialog = nullptr;
  const diagnostics_sources* sources = nullptr;
  uint64_t last_refresh_ms = 0;
  size_t view_bytes = 0;  // of the log view: the log's diagnostics text up to here
  uint32_t refreshes = 0;
};
State state;

void set_text(platform_dialog* dialog, int32_t id, const std::string& text) {
  (void)platform_dialog_set_item_text(dialog, id, text.c_str());
}

std::string rate_text(uint32_t kbps) { return std::to_string(kbps) + " kbit/s"; }

void refresh(platform_dialog* dialog) {
  const diagnostics_sources& sources = *state.sources;
  ++state.refreshes;
  bool udp = false;
  bool tunnel = sources.tunnel(&udp);
  int32_t width = 0, height = 0;
  if (!sources.transmit_size(&width, &height)) width = height = 0;
  set_text(dialog, diagnostics_outgoing_resolution,
           diagnostics_size_text(tunnel, width, height));
  sources.receive_size(&width, &height);
  set_text(dialog, diagnostics_incoming_resolution,
           diagnostics_size_text(tunnel, width, height));
  media_counters bits = sources.read_counters(true);
  uint64_t now = sources.now_ms();
  uint64_t elapsed = now >= state.last_refresh_ms ? now - state.last_refresh_ms : 0;
  state.last_refresh_ms = now;
  uint32_t sent = 0, received = 0;
  if (tunnel) {
    sent = diagnostics_rate_kbps(bits.audio_tx_bits + bits.video_tx_bits + bits.content_tx_bits,
                                 elapsed);
    received = diagnostics_rate_kbps(
        bits.audio_rx_bits + bits.video_rx_bits + bits.content_rx_bits, elapsed);
  }
  set_text(dialog, diagnostics_outgoing_rate, rate_text(sent));
  set_text(dialog, diagnostics_incoming_rate, rate_text(received));
}

void fill(platform_dialog* dialog) {
  const diagnostics_sources& sources = *state.sources;
  const klav_app& app = klav_state();
  bool udp = false;
  bool tunnel = sources.tunnel(&udp);
  set_text(dialog, diagnostics_connection_mode, !tunnel || udp ? "UDP" : "TCP");
  int64_t transmit = sources.transmit_estimate(), receive = sources.receive_estimate();
  set_text(dialog, diagnostics_estimated, transmit >= 0 && receive >= 0 ? "Yes" : "No");
  set_text(dialog, diagnostics_outgoing_bandwidth, diagnostics_estimate_text(transmit));
  set_text(dialog, diagnostics_incoming_bandwidth, diagnostics_estimate_text(receive));
  set_text(dialog, diagnostics_display_name, app.display_name);
  set_text(dialog, diagnostics_audio_input,
           app.config.audio_input[0] ? app.config.audio_input : "Default input");
  set_text(dialog, diagnostics_video_input,
           app.config.video_input[0] ? app.config.video_input : "Default input");
  refresh(dialog);
}

// The log writer posts each line's slice (offset, length) as it adds it to its text; the view
// takes the text up to the slice's end. Lines added between the view's first read and the
// window's registration are thus never lost nor doubled, and a slice past the text is cut.
void append_log(platform_dialog* dialog, uintptr_t offset, intptr_t length) {
  if (length < 0) return;
  int32_t text_length = 0;
  const char* text = app_log_diag_text(&text_length);
  size_t end = std::min<size_t>(offset + size_t(length), size_t(text_length));
  if (end <= state.view_bytes) return;
  (void)platform_dialog_insert_text(dialog, diagnostics_log_view, state.view_bytes,
                                    text + state.view_bytes, end - state.view_bytes);
  state.view_bytes = end;
}

void init(platform_dialog* dialog, void*) {
  platform_rect area = platform_dialog_rectangle(dialog);
  platform_dialog_move(dialog, centred_position(area.right - area.left, area.bottom - area.top));
  state.dialog = dialog;
  state.view_bytes = 0;
  state.last_refresh_ms = state.sources->now_ms();
  // The window first, then the text so far: a line in between comes by its post.
  app_log_set_diagnostics_window(platform_dialog_window(dialog));
  append_log(dialog, 0, app_log_diag_bytes);
  fill(dialog);
  if (Timer* timer = state.sources->refresh_timer())
    timer_set(timer, timer_now() + diagnostics_refresh_ms, diagnostics_refresh_callup,
              platform_dialog_window(dialog), __FILE__, __LINE__);
}

intptr_t message(platform_dialog* dialog, void* context, uint32_t number, uintptr_t wparam,
                 intptr_t lparam) {
  if (number == diagnostics_refresh_message) {
    refresh(dialog);
    return 0;
  }
  if (number == CM_LOG_APPEND) {
    append_log(dialog, wparam, lparam);
    return 0;
  }
  return platform_dialog_no_message(dialog, context, number, wparam, lparam);
}

void destroyed(platform_dialog* dialog, void*) {
  if (state.dialog != dialog) return;
  app_log_set_diagnostics_window(nullptr);
  // Once cleared the call-up is not running; a post it made before finds the window gone.
  if (Timer* timer = state.sources->refresh_timer()) timer_clear(timer, __FILE__, __LINE__);
  state.dialog = nullptr;
}

constexpr platform_dialog_procedures kProcedures{init, platform_dialog_no_command, message,
                                                 destroyed};

// --- The client's sources ---

bool real_tunnel(bool* media_over_udp) {
  TunnelSocket* tunnel = klav_tunnel();
  if (tunnel == nullptr) return false;
  *media_over_udp = tunnel_socket_is_udp_mode(tunnel) != 0;
  return true;
}

bool real_transmit_size(int32_t* width, int32_t* height) {
  if (!media_control_running()) return false;
  media_tx_format format = media_read_tx_format();
  *width = format.width;
  *height = format.height;
  return format.camera;
}

Timer* real_refresh_timer() { return klav_state().app_timer; }

constexpr diagnostics_sources kRealSources{real_tunnel,
                                           klav_call_transmit_estimate,
                                           klav_call_receive_estimate,
                                           real_transmit_size,
                                           media_read_video_rx_size,
                                           media_read_counters,
                                           timer_now,
                                           real_refresh_timer};

}  // namespace

const diagnostics_sources& diagnostics_real_sources() {
  return kRealSources;
}

std::string diagnostics_estimate_text(int64_t estimate) {
  if (estimate < 0) return "-";
  if (estimate == 0) return "Estimation failed";
  return rate_text(static_cast<uint32_t>(estimate / 1000));
}

std::string diagnostics_size_text(bool tunnel, int32_t width, int32_t height) {
  if (!tunnel || width <= 0 || height <= 0) return "-";
  return std::to_string(width) + " x " + std::to_string(height);
}

uint32_t diagnostics_rate_kbps(uint64_t bits, uint64_t elapsed_ms) {
  return elapsed_ms == 0 ? 0 : static_cast<uint32_t>(bits / elapsed_ms);
}

platform_dialog* diagnostics_dialog_open(platform_window* owner,
                                         const diagnostics_sources& sources) {
  if (state.dialog != nullptr) return state.dialog;
  state.sources = &sources;
  (void)platform_dialog_create_modeless(kTemplate, owner, kProcedures, nullptr);
  return state.dialog;  // null when it could not be made, or its script closed it
}

platform_dialog* diagnostics_dialog() {
  return state.dialog;
}

void diagnostics_dialog_close() {
  platform_dialog_destroy(state.dialog);
}

void diagnostics_refresh_callup(void* context, Timer* timer) {
  // The timer thread: the fields are the main thread's. A dialog that is gone takes no post,
  // and the timer then stops.
  auto* window = static_cast<platform_window*>(context);
  if (!platform_window_post(window, diagnostics_refresh_message, 0, 0)) return;
  timer_set(timer, timer_now() + diagnostics_refresh_ms, diagnostics_refresh_callup, window,
            __FILE__, __LINE__);
}

uint32_t diagnostics_refreshes_for_tests() {
  return state.refreshes;
}
