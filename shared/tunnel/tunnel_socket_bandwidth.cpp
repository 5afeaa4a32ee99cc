// shared/tunnel/tunnel_socket_bandwidth.cpp: the bandwidth test. Each end sends
// a burst of type-255 packets whose rate ramps up linearly, announces how much
// it sent and how fast it was going when it stopped ("calc_bw_"), and estimates
// the other direction from how much of the far end's burst arrived ("est_bw_").
// The burst runs on a thread of its own without the module mutex (each send
// takes it); counting runs on the thread that delivered the packet; the two
// timers' works run on the timer-work thread. The owner's bandwidth call-up
// runs with the mutex held.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/timer/timer.h"

namespace {

constexpr uint8_t test_fill_byte = 0x55;
constexpr uint32_t duration_field_bytes = 4;
// The calculation timer runs 1.2 times the far end's test duration.
constexpr uint64_t calculation_numerator = 6;
constexpr uint64_t calculation_denominator = 5;
// Square of the ramp's peak over its bytes per ms of T (1.2e6^2 / 75): the
// rate at a point of the ramp is sqrt(bytes so far x this / T).
constexpr uint64_t rate_factor = 19'200'000'000;

uint64_t integer_square_root(uint64_t value) {
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(value)));
  // The double's rounding may be one off either way.
  while (root > 0 && root * root > value) --root;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

uint32_t read_big_endian_u32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

// Caller holds the mutex.
void report_estimates(TunnelSocket* tunnel, uint32_t receive_bps, uint32_t transmit_bps) {
  if (tunnel->owner != nullptr && tunnel->owner->bandwidth != nullptr) {
    tunnel->owner->bandwidth(tunnel->user, receive_bps, transmit_bps);
  }
}

}  // namespace

// --- The ramp's arithmetic (64-bit throughout: T x 1,200,000 overflows 32 bits) ---

uint32_t tunnel_socket_clamp_test_duration(uint32_t announced_ms) {
  if (announced_ms < tunnel_socket_min_test_duration_ms) return tunnel_socket_min_test_duration_ms;
  if (announced_ms > tunnel_socket_max_test_duration_ms) return tunnel_socket_max_test_duration_ms;
  return announced_ms;
}

uint64_t tunnel_socket_burst_maximum_bytes(uint32_t duration_ms) {
  return static_cast<uint64_t>(duration_ms) * tunnel_socket_ramp_peak_bps / tunnel_socket_ramp_divisor;
}

uint64_t tunnel_socket_burst_allowed_bytes(uint64_t elapsed_ms, uint32_t duration_ms) {
  if (duration_ms == 0) return 0;
  if (elapsed_ms > duration_ms) elapsed_ms = duration_ms;  // the ramp ends at T
  return elapsed_ms * elapsed_ms * tunnel_socket_ramp_peak_bps /
         (static_cast<uint64_t>(duration_ms) * tunnel_socket_ramp_divisor);
}

uint32_t tunnel_socket_burst_bit_rate(uint32_t bytes_sent, uint32_t duration_ms) {
  if (duration_ms == 0) return 0;
  if (bytes_sent >= tunnel_socket_burst_maximum_bytes(duration_ms)) {
    return static_cast<uint32_t>(tunnel_socket_ramp_peak_bps);
  }
  // Exact in integers while the product fits in 64 bits (every clamped test does).
  const uint64_t rate =
      bytes_sent <= UINT64_MAX / rate_factor
          ? integer_square_root(static_cast<uint64_t>(bytes_sent) * rate_factor / duration_ms)
          : static_cast<uint64_t>(std::sqrt(static_cast<double>(bytes_sent) * static_cast<double>(rate_factor) /
                                            duration_ms));
  return static_cast<uint32_t>(rate < tunnel_socket_ramp_peak_bps ? rate : tunnel_socket_ramp_peak_bps);
}

uint32_t tunnel_socket_estimate_bandwidth(uint32_t announced_bytes, uint32_t bytes_received,
                                          uint32_t announced_bit_rate) {
  if (announced_bytes == 0) return 0;
  if (bytes_received > announced_bytes) bytes_received = announced_bytes;
  if (bytes_received == announced_bytes) return announced_bit_rate;
  if (bytes_received == 0) return 0;
  // The far end's rate rose linearly: losing the last (A - R) bytes means the
  // path gave out when the ramp stood at 1 - sqrt((A - R) / A) of its end.
  const double missing = static_cast<double>(announced_bytes - bytes_received) / announced_bytes;
  const double estimate = (1.0 - std::sqrt(missing)) * announced_bit_rate;
  return estimate >= announced_bit_rate ? announced_bit_rate : static_cast<uint32_t>(estimate);
}

// --- The test thread ---

void tunnel_socket_start_bandwidth_test(TunnelSocket* tunnel) {
  if (tunnel == nullptr) return;
  TUNNEL_LOCK();
  // A tunnel being destroyed starts nothing: the thread would only hold it.
  if (tunnel->bandwidth_thread_running == 0 && tunnel->destroy_requested == 0) {
    tunnel->bandwidth_thread_running = 1;
    if (!platform_thread_start_detached("tunnel_socket_bandwidth_test_thread_fn",
                                        tunnel_socket_bandwidth_test_thread_fn, tunnel)) {
      tunnel->bandwidth_thread_running = 0;
      tunnel_socket_log(log_level_error, "Tunnel socket %u: cannot start the bandwidth test thread", tunnel->id);
    }
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_bandwidth_test_thread_fn(void* argument) {
  auto* tunnel = static_cast<TunnelSocket*>(argument);
  tunnel_socket_module& module = tunnel_socket_state();
  TUNNEL_LOCK();
  const uint32_t number = module.statistics.threads_started++;
  TUNNEL_UNLOCK();
  const uint32_t thread_id = platform_thread_current_id();
  tunnel_socket_log(log_level_trace, "Starting bandwidth test thread %u (0x%X)", number, thread_id);
  tunnel_socket_start_bandwidth_exchange(tunnel);
  TUNNEL_LOCK();
  module.statistics.threads_finished++;
  tunnel->bandwidth_thread_running = 0;
  // A destroy that came meanwhile waited for this thread: it may free the record now.
  if (tunnel->destroy_requested != 0) tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_trace, "Ending bandwidth test thread %u (0x%X)", number, thread_id);
}

void tunnel_socket_start_bandwidth_exchange(TunnelSocket* tunnel) {
  TUNNEL_LOCK();
  tunnel->receive_estimate_known = 0;
  tunnel->transmit_estimate_known = 0;
  const bool closing = tunnel->closing.load() != 0;
  const bool has_fallback = tunnel->timers[tunnel_socket_timer_bandwidth_fallback].timer != nullptr;
  if (!closing && !has_fallback) {
    // Nothing could report a missing estimate later: report none now.
    report_estimates(tunnel, 0, 0);
  }
  TUNNEL_UNLOCK();
  // Closing: the owner has let the tunnel go, so there is nothing to report to.
  if (closing || !has_fallback) return;
  if (!tunnel_socket_run_bandwidth_test(tunnel)) return;
  tunnel_socket_set_timer(tunnel, tunnel_socket_timer_bandwidth_fallback,
                          timer_now() + tunnel_socket_fallback_estimate_ms,
                          tunnel_socket_fallback_estimate_timer);
}

bool tunnel_socket_run_bandwidth_test(TunnelSocket* tunnel) {
  TUNNEL_LOCK();
  const uint32_t duration_ms = tunnel->test_duration_ms;
  TUNNEL_UNLOCK();
  uint8_t payload[tunnel_socket_test_payload_bytes];
  std::memset(payload, test_fill_byte, sizeof(payload));
  for (uint32_t index = 0; index < duration_field_bytes; ++index) {
    payload[index] = static_cast<uint8_t>(duration_ms >> (8 * (duration_field_bytes - 1 - index)));
  }
  tunnel_socket_set_test_send_buffers(tunnel, 1);
  const uint64_t start_ms = timer_now();
  const uint64_t finish_ms = start_ms + duration_ms;
  uint64_t last_ms = start_ms;
  tunnel_socket_log(log_level_trace, "bandwidth test: st = %Lu, ct = %Lu, ttt = %u, ft = %Lu", start_ms,
                    timer_now(), duration_ms, finish_ms);
  const uint64_t maximum = tunnel_socket_burst_maximum_bytes(duration_ms);
  uint64_t sent = 0;
  bool blocked = false;
  bool closed = false;
  while (sent < maximum && last_ms <= finish_ms && !blocked && !closed) {
    if (tunnel->closing.load() != 0) {
      closed = true;
      break;
    }
    const uint64_t now_ms = timer_now();
    if (now_ms <= last_ms) {
      // Yield the processor until the next millisecond tick.
      platform_clock_sleep_until_ms(platform_clock_ms() + 1);
      continue;
    }
    const uint64_t allowed = tunnel_socket_burst_allowed_bytes(now_ms - start_ms, duration_ms);
    // At most one packet per millisecond that passed: a thread that woke late
    // catches up with the ramp rather than falling behind it.
    uint64_t ticks = now_ms - last_ms;
    last_ms = now_ms;
    for (; ticks > 0 && sent < allowed && sent < maximum; --ticks) {
      if (tunnel_socket_send_packet(tunnel, payload, sizeof(payload), MUX_ID_BANDWIDTH_TEST, 1, 0, 0, 0) == 0) {
        (tunnel->closing.load() != 0 ? closed : blocked) = true;
        break;
      }
      sent += sizeof(payload);
    }
  }
  tunnel_socket_set_test_send_buffers(tunnel, 0);
  if (closed) return false;
  const auto bytes_sent = static_cast<uint32_t>(sent);
  const uint32_t bit_rate = tunnel_socket_burst_bit_rate(bytes_sent, duration_ms);
  TUNNEL_LOCK();
  tunnel->bandwidth_bytes_sent = bytes_sent;
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_trace, "bandwidth test finished: ft = %Lu, ct = %Lu, bs = %u, max_bitrate = %u",
                    finish_ms, timer_now(), bytes_sent, bit_rate);
  (void)tunnel_socket_send_measure(tunnel, bit_rate);
  return true;
}

void tunnel_socket_set_send_buffer(platform_socket socket, int small) {
  // The kernel's SO_SNDBUF also holds every byte still waiting for its
  // acknowledgement, with the bookkeeping of each packet: at 1500 it refuses
  // writes while an unshaped loopback path waits for a delayed ACK. What the
  // test needs is that bytes the path has not taken yet stay few, which is
  // what the not-sent limit bounds (0 gives back the system's default).
  const int buffer_bytes = tunnel_socket_send_buffer_bytes;
  const int unsent_bytes = small != 0 ? tunnel_socket_test_send_buffer_bytes : 0;
  if (!platform_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes)) ||
      !platform_socket_set_option(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_bytes, sizeof(unsent_bytes))) {
    tunnel_socket_log(log_level_error, "Failed to set socket buffer size for bw test. Err: %u",
                      static_cast<uint32_t>(platform_socket_last_os_error()));
  }
}

void tunnel_socket_set_test_send_buffers(TunnelSocket* tunnel, int small) {
  const uint32_t wanted = small != 0 ? 1 : 0;
  TUNNEL_LOCK();
  if (tunnel->mode == tunnel_socket_mode_tcp && tunnel->small_send_buffers != wanted) {
    for (TunnelSendConnection& connection : tunnel->send) {
      const platform_socket socket = connection.socket.load();
      if (socket != platform_socket_none) tunnel_socket_set_send_buffer(socket, small);
    }
    tunnel->small_send_buffers = wanted;
  }
  TUNNEL_UNLOCK();
}

// --- The far end's burst ---

void tunnel_socket_count_test_data(TunnelSocket* tunnel, const uint8_t* payload, uint32_t length) {
  TUNNEL_LOCK();
  tunnel_socket_state().statistics.bandwidth_test_packets++;
  if (length < duration_field_bytes || tunnel->calculation_timer_expired != 0 || tunnel->closing.load() != 0) {
    TUNNEL_UNLOCK();
    return;
  }
  if (tunnel->test_bytes_received == 0) {
    const uint32_t announced_ms = read_big_endian_u32(payload);
    const uint32_t duration_ms = tunnel_socket_clamp_test_duration(announced_ms);
    if (duration_ms != announced_ms) {
      tunnel_socket_log(log_level_warning, "Tunnel socket %u: far end's bandwidth test of %u ms taken as %u ms",
                        tunnel->id, announced_ms, duration_ms);
    }
    const uint64_t now_ms = timer_now();
    const uint64_t expiry_ms = now_ms + duration_ms * calculation_numerator / calculation_denominator;
    tunnel_socket_log(log_level_trace, "bandwidth calculation timer: t = %Lu, et = %Lu.", now_ms, expiry_ms);
    tunnel_socket_set_timer(tunnel, tunnel_socket_timer_bandwidth_calculation, expiry_ms,
                            tunnel_socket_bandwidth_timer_expired);
    if (tunnel->bandwidth_thread_running == 0) {
      // The far end started: our burst mirrors its length so that both overlap.
      tunnel->test_duration_ms = duration_ms;
      tunnel_socket_start_bandwidth_test(tunnel);
    }
  }
  // Saturating: a far end that never stops must not wrap the count to little.
  tunnel->test_bytes_received =
      length > UINT32_MAX - tunnel->test_bytes_received ? UINT32_MAX : tunnel->test_bytes_received + length;
  TUNNEL_UNLOCK();
}

void tunnel_socket_bandwidth_timer_expired(uint32_t tunnel_id) {
  tunnel_socket_log(log_level_trace, "bandwidth calculation timer expired");
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel != nullptr) {
    tunnel->calculation_timer_expired = 1;
    tunnel_socket_compute_estimate(tunnel);
  }
  TUNNEL_UNLOCK();
}

// --- Estimates ---

void tunnel_socket_measure_received(TunnelSocket* tunnel, uint32_t bytes, uint32_t bits_per_second) {
  TUNNEL_LOCK();
  tunnel->announced_bit_rate = bits_per_second;
  tunnel->announced_bytes = bytes;
  tunnel_socket_compute_estimate(tunnel);
  TUNNEL_UNLOCK();
}

void tunnel_socket_compute_estimate(TunnelSocket* tunnel) {
  TUNNEL_LOCK();
  // Made already (by the fall-back, when the far end's burst came late): the
  // owner has been told once and is not told again.
  if (tunnel->close_reason != 0 || tunnel->calculation_timer_expired == 0 || tunnel->announced_bytes == 0 ||
      tunnel->announced_bit_rate == 0 || tunnel->receive_estimate_known != 0) {
    TUNNEL_UNLOCK();
    return;
  }
  const uint32_t announced = tunnel->announced_bytes;
  const uint32_t bit_rate = tunnel->announced_bit_rate;
  const uint32_t received = tunnel->test_bytes_received < announced ? tunnel->test_bytes_received : announced;
  // Never above the announced rate: the estimate holds itself to it.
  const uint32_t estimate = tunnel_socket_estimate_bandwidth(announced, received, bit_rate);
  if (received != announced && received != 0) {
    tunnel_socket_log(log_level_trace, "bw est: %d/%d : %d", static_cast<int32_t>(received),
                      static_cast<int32_t>(announced), static_cast<int32_t>(estimate));
  }
  tunnel->receive_estimate = estimate;
  tunnel->receive_estimate_known = 1;
  (void)tunnel_socket_send_estimate(tunnel);
  if (tunnel->transmit_estimate_known != 0 && tunnel->close_reason == 0) {
    report_estimates(tunnel, tunnel->receive_estimate, tunnel->transmit_estimate);
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_bandwidth_estimate_received(TunnelSocket* tunnel, uint32_t bits_per_second) {
  TUNNEL_LOCK();
  tunnel->transmit_estimate = bits_per_second;
  tunnel->transmit_estimate_known = 1;
  if (tunnel->receive_estimate_known != 0) {
    report_estimates(tunnel, tunnel->receive_estimate, tunnel->transmit_estimate);
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_fallback_estimate_timer(uint32_t tunnel_id) {
  tunnel_socket_log(log_level_trace, "bandwidth fall-back timer expired");
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel != nullptr && tunnel->close_reason == 0 &&
      (tunnel->receive_estimate_known == 0 || tunnel->transmit_estimate_known == 0)) {
    tunnel_socket_log(log_level_warning, "WARNING: Using fall back bandwidth estimation");
    const uint32_t receive_bps = tunnel->receive_estimate_known != 0 ? tunnel->receive_estimate : 0;
    const uint32_t transmit_bps = tunnel->transmit_estimate_known != 0 ? tunnel->transmit_estimate : 0;
    // Set before the call-up, so that texts arriving later change nothing.
    tunnel->receive_estimate_known = 1;
    tunnel->transmit_estimate_known = 1;
    report_estimates(tunnel, receive_bps, transmit_bps);
  }
  TUNNEL_UNLOCK();
}
