// A stand-in for the call road's service table: it records what the road asks of the SIP
// stack, the tunnel, media control and the main window, answers as each test says, and
// catches the client's log lines.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/klav_log.h"
#include "client/call/klav_services.h"
#include "shared/capability_set/capability_set.h"
#include "shared/misc/log_output.h"
#include "tests/support/runtime_start.h"

namespace klav_stub {

// Lets a test run call code against a table of small lambdas in place of the real services.
// install() empties the one shared record, restores the default answers and puts table() in place;
// a test then changes any answers it needs, runs the code and inspects what was recorded. Most
// lambdas write a line of text through note(), while posts, sends, error boxes and capability sets
// go into typed lists of their own. Since services may be called from several threads, the lists
// are guarded by mutexes that are not recursive, so a lambda must not call note() while it holds
// the record's main mutex.
struct fatal_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct posted {
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// One call of set_local_capabilities. These calls leave no text in recorder::calls, so
// count_calls() doesn't see them.
struct capabilities_given {
  capability_set_ptr set;
  uint32_t transmit_rate, receive_rate;
  // In the order audio, video, fecc, content.
  uint16_t ports[4];
  uint8_t camera_control, send_update;
  // True when the local set and the answer are the same object; two separate sets with equal
  // contents give false.
  bool same_set_twice;
};

struct sent_packet {
  uint32_t tunnel_id;
  uint8_t mux_id;
  int media;
  bool as_stream;  // by tunnel_socket_send_by_id, not as control
  std::string bytes;
};

// Both what was recorded and the answers the table gives. A new field needs its default restored
// in install() too, or one test's value leaks into the next.
struct recorder {
  std::mutex mutex;
  // The capability records take the capability lock, under which the library may log: they
  // have a mutex of their own, which the log catcher never takes.
  std::mutex capabilities_mutex;
  std::vector<std::string> calls;
  std::vector<posted> posts;
  std::vector<capabilities_given> capabilities;
  std::vector<sent_packet> sends;
  std::vector<std::string> boxes;
  std::vector<std::string> logs;
  std::set<uint32_t> failing_sends;  // 1-based numbers of sends that fail
  uint32_t send_count = 0;
  // Atomic because new_connection raises it without taking the mutex.
  std::atomic<uint32_t> connections{0};
  ConnectionHandle next_connection = 7;
  uint32_t resolved = 0x7F000001;
  int connect_result = 1;
  uint32_t content_codec = 0;
  bool display_made = true;
  uint64_t now = 5000;
  // The set passed to the latest connect, guarded by capabilities_mutex like the capabilities
  // list.
  capability_set_ptr connected_with;
};

// Built on first use and, being inline, one instance for all the source files of a program that
// include this header.
inline recorder& record() {
  static recorder instance;
  return instance;
}

// Formats before locking, so the mutex is held only for the append. Text beyond 511 characters is
// cut, which can shorten a long tunneled message.
inline void note(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard lock(record().mutex);
  record().calls.emplace_back(text);
}

// Runs on whichever thread delivers the log line and takes the record's mutex, so nothing may log
// while holding that mutex.
inline int catch_log(void*, int32_t, int32_t, int64_t, const char* text) {
  std::lock_guard lock(record().mutex);
  record().logs.emplace_back(text);
  return 0;
}

// Both tunnel send entries end here and share one count. With failing_sends holding 2, the first
// send is recorded, the second returns 0 and leaves no packet, and the third is number 3 and
// succeeds.
inline uint32_t send(uint32_t id, const void* data, uint32_t length, uint8_t mux, int media,
                     bool as_stream) {
  recorder& r = record();
  std::lock_guard lock(r.mutex);
  uint32_t number = ++r.send_count;
  if (r.failing_sends.count(number)) return 0;
  // Copied by length, so zero bytes inside a packet survive and the caller may reuse its buffer.
  r.sends.push_back({id, mux, media, as_stream,
                     std::string(static_cast<const char*>(data), length)});
  return length;
}

inline const klav_services& table() {
  static const klav_services services = [] {
    // Starts from the real table, so an entry not replaced below keeps its real behaviour.
    klav_services s = klav_services_real();
    s.new_connection = [](uint32_t transport, uint32_t mode) {
      record().connections++;
      note("newConnection %u %u", transport, mode);
      // The same handle for each call until a test changes it; connections tells how many were
      // asked for.
      return record().next_connection;
    };
    s.set_local_identity = [](ConnectionHandle h, const char* display, const char* uri,
                              const char* device, const char* user, const char* password,
                              uint8_t tls, uint8_t focus) {
      note("setLocalIdentity %u '%s' '%s' '%s' '%s' '%s' %u %u", h, display, uri, device, user,
           password, tls, focus);
      return true;
    };
    s.connect = [](ConnectionHandle h, RegistrationHandle registration, const char* proxy,
                   const char* user, const char* password, const char* destination,
                   const char* to, uint32_t tx, uint32_t rx, const capability_set_ptr& caps,
                   uint8_t camera, uint16_t audio, uint16_t video, uint16_t fecc,
                   uint16_t content, uint32_t media_address) {
      // The text says only whether a capability set was given; the set itself is kept in
      // connected_with.
      note("connect %u %u '%s' '%s' '%s' '%s' '%s' %u %u %s %u %u %u %u %u %u", h, registration,
           proxy, user, password, destination, to, tx, rx, caps ? "set" : "none", camera, audio,
           video, fecc, content, media_address);
      // note() has released its mutex by now, so the two locks are not held together.
      std::lock_guard lock(record().capabilities_mutex);
      record().connected_with = caps;
      return true;
    };
    s.set_local_capabilities = [](ConnectionHandle, const capability_set_ptr& local,
                                  const capability_set_ptr& answer, uint8_t camera, uint32_t tx,
                                  uint32_t rx, uint16_t audio, uint16_t video, uint16_t fecc,
                                  uint16_t content, uint32_t, uint8_t send_update) {
      std::lock_guard lock(record().capabilities_mutex);
      // Keeps a reference to the local set, so a test can examine it after the call has returned.
      record().capabilities.push_back({local, tx, rx, {audio, video, fecc, content}, camera,
                                       send_update, local.get() == answer.get()});
      return true;
    };
    s.send_dtmf = [](ConnectionHandle h, uint8_t digit, uint32_t duration) {
      note("sendDtmf %u %c %u", h, digit, duration);
      return true;
    };
    s.send_flow_control = [](ConnectionHandle h, uint8_t content, uint8_t restrict,
                             uint32_t rate) {
      note("sendFlowControl %u %u %u %u", h, content, restrict, rate);
      return true;
    };
    s.request_token = [](ConnectionHandle, uint8_t value) {
      note("requestH239Token %u", value);
      return true;
    };
    s.release_token = [](ConnectionHandle) {
      note("releaseH239Token");
      return true;
    };
    s.grant_token = [](ConnectionHandle, uint8_t granted) {
      note("grantH239Token %u", granted);
      return true;
    };
    s.set_content_channel = [](ConnectionHandle, uint8_t active) {
      note("setH239LogicalChannel %u", active);
      return true;
    };
    s.tunneled_control_message = [](ConnectionHandle h, const char* data, uint32_t length,
                                    uint32_t a, uint16_t b, uint32_t c, uint16_t d) {
      // The data comes with a length and need not end in a zero, hence the bounded format.
      note("tunneledControlMessage %u %.*s %u %u %u %u", h, static_cast<int>(length), data, a, b,
           c, d);
      return true;
    };
    s.resolve_host = [](const char* host) {
      note("resolve %s", host);
      return record().resolved;
    };
    s.tunnel_connect = [](TunnelSocket*, uint32_t address, uint16_t port, int udp,
                          uint32_t send_count, uint32_t receive_count) {
      note("tunnel_connect %08x %u %d %u %u", address, port, udp, send_count, receive_count);
      return record().connect_result;
    };
    s.tunnel_start_bandwidth_test = [](TunnelSocket*) { note("start_bandwidth_test"); };
    s.tunnel_teardown = [](TunnelSocket*, uint32_t reason, const char*, unsigned) {
      note("teardown %u", reason);
    };
    // One fixed id for any socket, so packets sent with the id obtained here show 77 in
    // sent_packet::tunnel_id.
    s.tunnel_id = [](TunnelSocket*) { return 77u; };
    s.tunnel_send_by_id = [](uint32_t id, const void* data, uint32_t length, uint8_t mux,
                             int media, uint32_t) { return send(id, data, length, mux, media, true); };
    s.tunnel_send_control_by_id = [](uint32_t id, const void* data, uint32_t length, uint8_t mux,
                                     int media) {
      return send(id, data, length, mux, media, false);
    };
    s.tunnel_status_page = [](TextBuffer*, int) { note("status_page"); };
    s.create_audio_transmit = [](char* name, uint8_t payload, uint32_t delay) {
      note("create_audio_transmit '%s' %u %u", name, payload, delay);
      return true;
    };
    s.create_audio_receive = [] {
      note("create_audio_receive");
      return true;
    };
    s.create_video_receive = [](uint32_t codec) {
      note("create_video_receive %u", codec);
      return true;
    };
    s.create_content_receive = [] {
      note("create_content_receive");
      return true;
    };
    s.create_video_transmit = [](char* name, uint32_t codec, uint8_t payload) {
      note("create_video_transmit '%s' %u %u", name, codec, payload);
      return true;
    };
    s.create_content_transmit = [](uint8_t payload) {
      note("create_content_transmit %u", payload);
      return true;
    };
    s.destroy_audio_transmit = [] { note("destroy_audio_transmit"); };
    s.destroy_video_transmit = [] { note("destroy_video_transmit"); };
    s.destroy_content_transmit = [] { note("destroy_content_transmit"); };
    s.destroy_content_receive = [] { note("destroy_content_receive"); };
    s.content_receive_codec = [] {
      std::lock_guard lock(record().mutex);
      return record().content_codec;
    };
    // Only what it is told: which decoder the chain builds is the road's to say.
    s.set_content_receive_codec = [](uint32_t codec) {
      // Must come before the lock: note() takes the same mutex and would deadlock under it.
      note("set_content_receive_codec %u", codec);
      std::lock_guard lock(record().mutex);
      record().content_codec = codec;
    };
    s.create_display = [](platform_window*, int32_t width, int32_t height) {
      note("create_display %d %d", width, height);
      return record().display_made;
    };
    // The media entries note only the packet's length; its bytes are not kept.
    s.audio_rx_packet = [](const uint8_t*, uint32_t length) { note("audio_rx %u", length); };
    s.video_rx_packet = [](const uint8_t*, uint32_t length) { note("video_rx %u", length); };
    s.content_rx_packet = [](const uint8_t*, uint32_t length) { note("content_rx %u", length); };
    s.request_video_key_frame = [] { note("video_key_frame"); };
    s.request_content_key_frame = [] { note("content_key_frame"); };
    s.set_total_tx_rate = [](uint32_t rate) { note("set_total_tx_rate %u", rate); };
    s.set_video_rate = [](uint32_t rate) { note("set_video_rate %u", rate); };
    s.set_content_rate = [](uint32_t rate) { note("set_content_rate %u", rate); };
    s.set_content_rx_enabled = [](bool on) { note("set_content_rx_enabled %d", on ? 1 : 0); };
    s.set_content_source = [](bool on) { note("set_content_source %d", on ? 1 : 0); };
    s.post_main = [](uint32_t message, uintptr_t wparam, intptr_t lparam) {
      std::lock_guard lock(record().mutex);
      record().posts.push_back({message, wparam, lparam});
      return true;
    };
    s.error_box = [](const char* text) {
      std::lock_guard lock(record().mutex);
      record().boxes.emplace_back(text);
    };
    // Throwing keeps control from returning to the code that called fatal, and lets a test expect
    // the failure instead of ending the process.
    s.fatal = [](const char* text) { throw fatal_error(text); };
    s.start_performance_monitoring = [](uint32_t low, uint32_t high) {
      note("start_performance_monitoring %u %u", low, high);
    };
    // Time stands still at 5000 unless a test moves record().now.
    s.now_ms = [] {
      std::lock_guard lock(record().mutex);
      return record().now;
    };
    return s;
  }();
  return services;
}

// Puts the stand-in in place with a fresh record, and catches the client's log once.
inline void install() {
  // A static initialiser runs once per process. Adding the sink on each install would record each
  // log line several times.
  static bool logging = [] {
    runtime_start_for_tests();
    log_output_init(20);
    log_output_add_sink(catch_log, nullptr, 0);
    capability_set_init(16, 64, 256, 480, 480, 480);
    return true;
  }();
  (void)logging;
  // Registered again each time: a suite that resets the client's log drops its category.
  (void)app_log_init_category();
  recorder& r = record();
  {
    // This lock ends with its block, before the main mutex is taken. Dropping the last reference
    // to a set may log, and catch_log needs the main mutex, so clearing the sets under it could
    // deadlock.
    std::lock_guard lock(r.capabilities_mutex);
    r.capabilities.clear();
    r.connected_with = capability_set_null();
  }
  // Held to the end of the function, so other threads see the old record or the fresh one, not a
  // half-cleared mix.
  std::lock_guard lock(r.mutex);
  r.calls.clear();
  r.posts.clear();
  r.sends.clear();
  r.boxes.clear();
  r.logs.clear();
  r.failing_sends.clear();
  r.send_count = 0;
  r.connections = 0;
  r.next_connection = 7;
  r.resolved = 0x7F000001;
  r.connect_result = 1;
  r.content_codec = 0;
  r.display_made = true;
  r.now = 5000;
  klav_services_replace(&table());
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
inline std::vector<std::string> calls() {
  std::lock_guard lock(record().mutex);
  return record().calls;
}

inline std::vector<std::string> logs() {
  std::lock_guard lock(record().mutex);
  return record().logs;
}

// Matches anywhere in a line, so a test need not know what the log puts before the message.
inline bool logged(const std::string& text) {
  for (const std::string& line : logs())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Matches only at the start of a call: "connect" counts "connect 7 ..." but not "tunnel_connect
// ...". A shared beginning counts together, so "destroy_content" takes in both the transmit and
// the receive call.
inline size_t count_calls(const std::string& prefix) {
  size_t count = 0;
  for (const std::string& call : calls())
    if (call.rfind(prefix, 0) == 0) ++count;
  return count;
}

}  // namespace klav_stub
