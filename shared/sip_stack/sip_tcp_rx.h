// shared/sip_stack/sip_tcp_rx.h: the stack's TCP and TLS receive connections.
// Each accepted connection gets a thread of its own that assembles messages
// from its byte stream and posts each complete one to the SIP main thread as
// MSG_TCP_PDU_RX_NOOBJ. A connection is named everywhere by its handle (a
// process-wide counter), never by its socket. Dialogs and registrations that
// send over a connection count themselves as its users; the clean-up pass
// shuts down connections nobody uses and nothing moved on for more than a
// minute. Every send on a connection goes through sip_tcp_rx_send, which never
// waits. A peer cannot pin the stack: streams hold at most N assembly objects,
// a message must be complete 32 s after its first byte, and a reader waits
// at most 2 s for an object before it gives its connection up.
// Threads: startTcpRxThread on listen threads (or the TCP service manager's);
// usage counts, socket look-ups and clean-up on the SIP main thread; sends on
// any thread; the list and every record's counters are guarded by the
// module's "&mutex".
// Lifetime: a record lives while its thread runs or while a user still counts
// on it, whichever is longer, so a receiver pointer held by a counted user
// never dangles (its socket is then gone: sip_tcp_rx_socket gives -1).
// Lock order: "&mutex" -> log mutex; nothing is posted or called out with it held.
#pragma once
#include <cstdint>

class SipStack;

constexpr uint32_t sip_tcp_rx_buffer_bytes = 8192;
// A connection unused for longer than this is shut down by the clean-up pass:
// no dialog counts on it and no message went either way on it.
constexpr uint64_t sip_tcp_rx_idle_limit_ms = 60'000;
// A message not complete this long after its first byte (timer F's span)
// shuts its connection: a peer that trickles or stalls must not hold an
// assembly object for ever.
constexpr uint64_t sip_tcp_rx_message_limit_ms = 32'000;
// The stack's simultaneous TCP and TLS connections: a listen thread closes
// what it accepts beyond this at once.
constexpr uint32_t sip_tcp_rx_max_connections = 64;
// How long a reader waits for a free assembly object (TCP holds at most N of
// the 2N) before it gives the connection up.
constexpr uint64_t sip_tcp_rx_object_wait_ms = 2'000;

// One TCP or TLS receive connection (defined in sip_tcp_rx.cpp).
struct SipTcpReceiver;
using TcpRxThread = SipTcpReceiver;

// Makes the module's mutex and empties the list; once per process is enough,
// later calls do nothing.
void initTcpRxThreadList();
// Starts a receive thread for an accepted socket (which it then owns: on
// failure the socket is left to the caller). The thread's handle, or 0.
[[nodiscard]] uint32_t startTcpRxThread(int socket, uint32_t tls, SipStack* stack);
// A dialog or registration starts or stops sending over the connection.
void incTCPThreadUsage(uint32_t handle);
void decTCPThreadUsage(uint32_t handle);
// Shuts down connections unused for longer than sip_tcp_rx_idle_limit_ms.
void reapIdleTcpThreads();

// The record of a handle, counted as used by the caller (incTCPThreadUsage in
// the same step, so the record cannot go in between), or null.
SipTcpReceiver* sip_tcp_rx_acquire(uint32_t handle);
// A running connection of `stack` whose far end is `address`:`port` (host
// order) and whose TLS flag is `tls`, whichever side opened it, counted as
// used by the caller as above; null when there is none.
SipTcpReceiver* sip_tcp_rx_acquire_open_to(const SipStack* stack, uint32_t address, uint16_t port,
                                           uint32_t tls);
uint32_t sip_tcp_rx_handle(const SipTcpReceiver* receiver);
// The socket of a running connection, or -1.
int sip_tcp_rx_socket(uint32_t handle);

// The one way the stack sends on a TCP or TLS connection, from any thread.
// It never waits: the message goes out whole into the socket's send buffer at
// once, or not at all as far as the caller is concerned. A peer that stops
// reading must not hold up the SIP main thread, and a message half sent would
// leave the stream out of step, so on any failure (unknown or ended
// connection, buffer full, short send, socket error) it logs the error
// "Failed to send SIP message: %s" with `summary` (the status or method text),
// counts it, shuts the connection down (its reader ends, its record goes once
// no user counts on it) and returns false. Callers log nothing more for the
// failure. A whole send counts as traffic: the connection is not idle then.
[[nodiscard]] bool sip_tcp_rx_send(uint32_t handle, const char* bytes, uint32_t length,
                                   const char* summary);
// Sends that failed since the process started (tests).
uint64_t sip_tcp_rx_send_failures();
// Threads still running for `stack`.
uint32_t sip_tcp_rx_running(const SipStack* stack);
// Shuts down every connection of `stack` and waits until their threads have
// ended (the stack's shutdown). Records users still count on stay.
void sip_tcp_rx_stop_all(const SipStack* stack);
