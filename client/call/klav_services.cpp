// The real table: each entry is the service itself, with the arguments the client never
// varies (no keys, no floor-control participant) filled in here.
#include "client/call/klav_services.h"

#include <atomic>

#include "client/base/klav_ending.h"
#include "client/base/klav_state.h"
#include "client/call/klav_call_ups.h"
#include "client/media/media_control.h"
#include "platform/window.h"
#include "shared/net/network_support.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"

namespace {

// The table holds plain function pointers, which cannot point at the stack's member functions, so
// this wrapper and those below stand between. Each asks sipStack() when it is called, not when the
// table is built.
ConnectionHandle new_connection(uint32_t transport, uint32_t mode) {
  return sipStack().newConnection(transport, mode);
}

bool set_local_identity(ConnectionHandle connection, const char* display_name,
                        const char* local_uri, const char* device_name, const char* user_name,
                        const char* password, uint8_t tls_option, uint8_t focus) {
  return sipStack().setLocalIdentity(connection, display_name, local_uri, device_name,
                                     user_name, password, tls_option, focus);
}

bool connect(ConnectionHandle connection, RegistrationHandle registration, const char* proxy_uri,
             const char* user_name, const char* password, const char* destination_uri,
             const char* to_uri, uint32_t transmit_rate, uint32_t receive_rate,
             const capability_set_ptr& capabilities, uint8_t camera_control, uint16_t audio_port,
             uint16_t video_port, uint16_t camera_control_port, uint16_t content_port,
             uint32_t media_address) {
  // The two nulls sit between camera control and the audio port. Many neighbouring arguments share
  // a type, so a swapped pair of ports or rates would compile without a word; check the order
  // against the stack's declaration when either changes.
  return sipStack().connect(connection, registration, proxy_uri, user_name, password,
                            destination_uri, to_uri, transmit_rate, receive_rate, capabilities,
                            camera_control, nullptr, nullptr, audio_port, video_port,
                            camera_control_port, content_port, media_address);
}

bool set_local_capabilities(ConnectionHandle connection, const capability_set_ptr& local,
                            const capability_set_ptr& answer, uint8_t camera_control,
                            uint32_t transmit_rate, uint32_t receive_rate, uint16_t audio_port,
                            uint16_t video_port, uint16_t camera_control_port,
                            uint16_t content_port, uint32_t media_address, uint8_t send_update) {
  // The order differs from connect: here the nulls come before the two rates, there after them.
  return sipStack().setLocalCapabilities(connection, local, answer, camera_control, nullptr,
                                         nullptr, transmit_rate, receive_rate, audio_port,
                                         video_port, camera_control_port, content_port,
                                         media_address, send_update);
}

bool send_dtmf(ConnectionHandle connection, uint8_t digit, uint32_t duration_ms) {
  return sipStack().sendDtmf(connection, digit, duration_ms);
}

bool send_flow_control(ConnectionHandle connection, uint8_t content, uint8_t restrict,
                       uint32_t rate) {
  return sipStack().sendFlowControl(connection, content, restrict, rate);
}

bool request_token(ConnectionHandle connection, uint8_t value) {
  return sipStack().requestH239Token(connection, value);
}

// Used both when the user stops sharing and when a grant arrives after the user has given up
// waiting for it.
bool release_token(ConnectionHandle connection) {
  return sipStack().releaseH239Token(connection);
}

// on_presentation_token_request calls this after it has detached the desktop source and let go of
// the token mutex.
bool grant_token(ConnectionHandle connection, uint8_t granted) {
  return sipStack().grantH239Token(connection, granted);
}

// Called with 1 when our token request is granted, before the command that starts sharing is
// posted.
bool set_content_channel(ConnectionHandle connection, uint8_t active) {
  return sipStack().setH239LogicalChannel(connection, active);
}

// The window is read once, so that the pointer tested is the pointer used. With no main window the
// message is not kept for later: the result is false, and callers that ignore it lose the message.
bool post_main(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  platform_window* window = klav_state().main_window;
  return window && platform_window_post(window, message, wparam, lparam);
}

// The text goes in as an argument, never as the format, so a "%" inside it is printed as it
// stands.
void fatal(const char* text) {
  fatal_exit(true, "%s", text);
}

// Filled by position, so the entries must follow the field order of klav_services exactly.
// Swapping two of the same type, such as destroy_audio_transmit and destroy_video_transmit, would
// compile and call the wrong service.
const klav_services kReal = {
    new_connection,
    set_local_identity,
    connect,
    set_local_capabilities,
    send_dtmf,
    send_flow_control,
    request_token,
    release_token,
    grant_token,
    set_content_channel,
    tunneledControlMessage,
    network_resolve_host,
    tunnel_socket_connect,
    tunnel_socket_start_bandwidth_test,
    tunnel_socket_teardown,
    tunnel_socket_id,
    tunnel_socket_send_by_id,
    tunnel_socket_send_control_by_id,
    tunnel_socket_status_page,
    create_audio_transmit,
    create_audio_receive,
    create_video_receive,
    create_content_receive,
    create_video_transmit,
    create_content_transmit,
    destroy_audio_transmit,
    destroy_video_transmit,
    destroy_content_transmit,
    destroy_content_receive,
    content_receive_codec,
    set_content_receive_codec,
    create_display,
    audio_rx_packet,
    video_rx_packet,
    content_rx_packet,
    request_video_key_frame,
    request_content_key_frame,
    set_total_tx_rate,
    set_video_rate,
    set_content_rate,
    set_content_rx_enabled,
    set_content_source,
    post_main,
    show_error_box,
    fatal,
    klav_call_up_start_performance_monitoring,
    timer_now,
};

// Never null: it starts at the real table, and klav_services_replace turns null into that table.
// klav_services_get relies on this and dereferences without a test.
std::atomic<const klav_services*> current{&kReal};

}  // namespace

const klav_services& klav_services_get() {
  return *current.load(std::memory_order_acquire);
}

// Keeps the pointer, not a copy, so the table must outlive its use. The release store pairs with
// the acquire load in klav_services_get: a thread that sees the new pointer also sees the entries
// written before it. A reference obtained earlier still names the old table.
void klav_services_replace(const klav_services* table) {
  current.store(table ? table : &kReal, std::memory_order_release);
}

// Gives the real table even while another is in use, so a test can copy it and change single
// entries.
const klav_services& klav_services_real() {
  return kReal;
}
