// client/call/klav_call.h: placing the call: the address the main window receives, the
// resolution of the MCU and the tunnel's connection, the three start conditions, the
// bandwidth estimate that caps the call rates, the local capability set and its
// re-advertising during the call.
// Threads: the address and re-advertising on the main thread (re-advertising also on the
// performance monitor's); the two tunnel call-ups on tunnel threads with
// "&tunnel_socket_mutex" held, so that the call may be placed on such a thread: its failure
// path ends the process without waiting for the main thread. The far end's offer is
// answered on the SIP main thread.
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_set.h"

struct platform_window;

// The start conditions; the call is placed by whichever setter completes the three.
enum class klav_start_flag : uint32_t { tunnel_connected, bandwidth_known, sip_ready };

// The receive-resolution table (index 1 to 4), 4:3 or 16:9.
struct klav_picture_size {
  uint32_t width, height;
};
klav_picture_size klav_receive_size(uint32_t level, bool widescreen);

// CM_CALL_ADDRESS on the main window: parse the link, then resolve and connect; an invalid
// link leaves the login window saying so and the exit code at 1.
void klav_call_address(platform_window* main_window, const char* text);
// Resolve the MCU, connect the tunnel to its port 80, and place the call when the three
// start conditions hold already.
void resolve_and_connect();
// Sets one start condition; true when all three hold now. The setter that first finds all
// three set places the call, once per process.
bool klav_call_set_start_flag(klav_start_flag flag);

// TunnelOwnerOps slots 0 and 3.
int on_connection_up(void* user, uint32_t tcp_mode);
void on_bandwidth_estimate(void* user, uint32_t receive_estimate, uint32_t transmit_estimate);
// The dormant recheck: re-arms the application timer for another minute, nothing more.
void klav_call_bandwidth_recheck(void* context, struct Timer* timer);
// The stored estimates (bit/s), -1 until the estimate arrives, 0 for a failed test.
int64_t klav_call_transmit_estimate();
int64_t klav_call_receive_estimate();

void place_call(const char* target);
// The client's capabilities for receive level `level` (1 to 4) and frame interval `mpi`
// (1 to 4, 1/30 s): G.722.1 Annex C, the configured video codec, H.264 and H.263 content.
[[nodiscard]] capability_set_ptr build_local_capabilities(uint32_t level, uint32_t mpi);
// Re-advertise for (level, mpi) unless that pair is advertised already.
void update_local_capabilities(uint32_t level, uint32_t mpi);
// The far end made an offer (re-INVITE or UPDATE with SDP): the stack holds its answer until
// the local capabilities are given again, so give the advertised set, without an UPDATE.
void klav_call_answer_far_end_offer();
// The advertised (level, mpi), read together.
void klav_call_advertised(uint32_t* level, uint32_t* mpi);

// Tests: clear the start flags, the placing claim, the estimates and the advertised pair.
void klav_call_reset_for_tests();
// CM_CALL_ENDED on the main window: close the SIP connection, show the text of (class,
// detail) and destroy the window.
void klav_end_call(uint32_t reason_class, uint32_t detail);
