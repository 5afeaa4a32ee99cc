// shared/http_stack/http_server.cpp: the server's operations, their threads,
// both accept paths, the traffic loop, keep-alive slots and the status page.
#include "shared/http_stack/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "shared/http_stack/http_compress.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"

// Null until http_server_state_create; the threads and HTTP_LOG use it unchecked, so the state
// must exist before either.
http_server_state* http_server = nullptr;

namespace {

constexpr uint16_t kListenPort = 80;
constexpr int kListenBacklog = 20;
constexpr uint32_t kQueueCapacity = 20;
constexpr uint32_t kReceivePiece = 256;
constexpr uint32_t kRecreateMs = 2000;
constexpr uint32_t kLingerMs = 2000;

#define HTTP_LOG(level, ...) log_output_print_typed(http_server->category, level, __VA_ARGS__)

// The number marks the last step an accept path reached; the status page shows it as
// server_status, which tells where a stuck server waits.
void set_listener_status(uint32_t status) { http_server->listener_status.store(status); }

// Fills the addresses of an accepted socket into the operation.
void fill_addresses(HTTP_SERVER_OPERATION* operation, platform_socket socket) {
  sockaddr_storage peer{}, local{};
  // Cleared first because operations are reused: when a lookup fails or the address is not IPv4,
  // the fields stay 0 instead of naming the previous peer.
  operation->peer_address = operation->local_address = 0;
  operation->peer_port = operation->local_port = 0;
  if (platform_socket_peer_address(socket, &peer) &&
      platform_socket_address_ipv4(peer, &operation->peer_address))
    operation->peer_port = platform_socket_address_port(peer);
  if (platform_socket_local_address(socket, &local) &&
      platform_socket_address_ipv4(local, &operation->local_address))
    operation->local_port = platform_socket_address_port(local);
}

// start_operation sets either the socket or the SSL connection, not both. With neither, as after
// http_server_relinquish_socket, the -1 makes process_traffic end the request.
long receive_piece(HTTP_SERVER_OPERATION* operation, char* buffer, size_t size) {
  if (operation->socket != platform_socket_none) return platform_socket_recv(operation->socket, buffer, size);
  if (operation->connection != nullptr) return ssl_socket_read(operation->connection, buffer, size);
  return -1;
}

// The socket beneath either kind of connection, needed to set time-outs on it; reads of an SSL
// connection must still go through receive_piece.
platform_socket receive_socket(HTTP_SERVER_OPERATION* operation) {
  if (operation->socket != platform_socket_none) return operation->socket;
  if (operation->connection != nullptr) return ssl_socket_get_socket(operation->connection);
  return platform_socket_none;
}

// Before a receive of a head that has begun: false once its deadline has
// passed, else the receive may wait only for what is left of it.
bool cut_to_head_deadline(HTTP_SERVER_OPERATION* operation, uint64_t head_started_ms) {
  const uint64_t deadline_ms = http_server->head_deadline_ms.load(std::memory_order_relaxed);
  const uint64_t elapsed_ms = platform_clock_ms() - head_started_ms;
  // Leaving here at equality keeps left_ms at 1 or more, so a time-out of 0 is not set. With a
  // deadline of 5000 ms and 4200 elapsed, the next receive may wait 800 ms, or the normal time-out
  // if that is shorter.
  if (elapsed_ms >= deadline_ms) return false;
  const uint64_t left_ms = deadline_ms - elapsed_ms;
  const platform_socket socket = receive_socket(operation);
  if (socket == platform_socket_none) return true;
  (void)platform_socket_set_receive_timeout_ms(
      socket, static_cast<uint32_t>(left_ms < http_server_receive_timeout_ms ? left_ms : http_server_receive_timeout_ms));
  // Tells http_server_head_done that the normal receive time-out has to be put back before the
  // body is read.
  operation->head_timeout_cut = 1;
  return true;
}

// Once an answer that ends the connection is out: what the peer still sends,
// up to `left` bytes, is read and dropped for at most kLingerMs, until the
// peer ends its side, before the caller closes.
void drop_incoming(platform_socket socket, uint64_t left) {
  (void)platform_socket_set_receive_timeout_ms(socket, kLingerMs);
  const uint64_t started_ms = platform_clock_ms();
  char piece[kReceivePiece];
  while (left > 0 && platform_clock_ms() - started_ms < kLingerMs) {
    const long received = platform_socket_recv(socket, piece, sizeof piece);
    if (received < 1) break;
    // Clamped so that the unsigned count cannot wrap: with 100 left and 256 received it becomes 0
    // and the loop ends.
    left -= static_cast<uint64_t>(received) < left ? static_cast<uint64_t>(received) : left;
  }
}

// After a refused body: the answer is out, so the send side is shut, and what
// the peer still sends of the declared body is dropped before the close.
void drop_refused_body(HTTP_SERVER_OPERATION* operation) {
  const platform_socket socket = operation->socket;
  // None for an SSL connection or a relinquished socket; then nothing is drained here.
  if (socket == platform_socket_none) return;
  (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::send);
  // With 5000 bytes declared and 1200 received, up to 3800 are dropped; the comparison keeps the
  // subtraction from wrapping when more came than was declared.
  drop_incoming(socket, operation->content_length > operation->content_received
                            ? operation->content_length - operation->content_received
                            : 0);
}

// Serves one request: resets the operation, feeds received pieces to the parser until the response
// is complete or the connection ends, then closes the handler. *peer_closed is set when no further
// request may be read from this connection; operation_thread then leaves its keep-alive loop.
void process_traffic(HTTP_SERVER_OPERATION* operation, bool* peer_closed) {
  http_server_request_begin(operation);
  // Until its head is over the operation reads one; while every operation is
  // in the middle of a head, new connections are refused rather than left
  // waiting.
  operation->reading_head = 1;
  // Done on the operation's own thread, so a slow peer holds up this operation and not the accept
  // path. The head's clock has not started yet.
  if (operation->connection != nullptr) (void)ssl_socket_handshake(operation->connection, nullptr);
  char piece[kReceivePiece];
  bool head_started = false;
  uint64_t head_started_ms = 0;
  while (!operation->response_complete) {
    // The whole head must come within the deadline counted from its first
    // byte, not merely each piece within the receive time-out.
    if (operation->reading_head && head_started && !cut_to_head_deadline(operation, head_started_ms)) {
      *peer_closed = true;
      HTTP_LOG(log_level_info, "%u: request head from %I:%u not complete within %u ms", operation->index,
               operation->peer_address, static_cast<uint32_t>(operation->peer_port),
               http_server->head_deadline_ms.load());
      break;
    }
    http_set_status(operation, 102);
    const long received = receive_piece(operation, piece, sizeof piece);
    http_set_status(operation, 103);
    // 0 is the peer's end of the stream, a negative value a failure or time-out; both end the
    // connection.
    if (received < 1) {
      *peer_closed = true;
      HTTP_LOG(log_level_debug, "%u: recv=%d", operation->index, static_cast<int32_t>(received));
      break;
    }
    // The clock starts with the first bytes, not with the wait for them, so a kept-alive
    // connection idle between requests is bound by the receive time-out and not by the head
    // deadline.
    if (!head_started) {
      head_started = true;
      head_started_ms = platform_clock_ms();
      if (operation->reading_head) {
        // The flag pairs this operation with its one count in heads_begun; http_server_head_done
        // subtracts only when it is set, which keeps the counter balanced.
        operation->head_begun = 1;
        http_server->heads_begun.fetch_add(1);
      }
    }
    operation->bytes_received.fetch_add(static_cast<uint64_t>(received), std::memory_order_relaxed);
    http_set_status(operation, 104);
    // The callbacks given to the parser in http_server_request_begin run inside this call, so the
    // handler, null until then, can be set when it returns.
    const int32_t consumed = header_parser_feed(operation->parser, piece, static_cast<uint32_t>(received));
    http_set_status(operation, 105);
    if (operation->handler != nullptr && operation->handler->stream_ops != nullptr) {
      // A stream handler takes what the parser left of this piece (all of it
      // when the parser took none) and then owns the connection's bytes.
      const uint32_t taken = consumed > 0 ? static_cast<uint32_t>(consumed) : 0;
      // With 256 bytes received and 200 consumed by the parser, the stream handler gets the last
      // 56. One that was not started gets nothing, and the loop ends all the same.
      if (operation->handler_started && taken < static_cast<uint32_t>(received))
        (void)operation->handler->stream_ops->data(operation->stream_context, operation, piece + taken,
                                                   static_cast<uint32_t>(received) - taken);
      break;
    }
    // A parser that takes less than the whole piece wants no more input, so the request ends here.
    if (consumed < received) break;
  }
  // Each way out of the loop comes through here, so a request cut off in the middle of its head
  // still leaves heads_begun. Otherwise the counter would creep up until connections were refused
  // with operations free.
  http_server_head_done(operation);
  http_server_request_end(operation);
  // The rest of a refused body would be read as the head of a next request, so the connection is
  // not reused.
  if (operation->body_refused) {
    drop_refused_body(operation);
    *peer_closed = true;
  }
}

// Resets what one request's handling may set for its response, so that nothing such as a cookie or
// an etag carries over to the next request on the same operation. holds_keep_alive_slot is left
// alone on purpose of the loop in operation_thread: a slot lasts across requests.
void clear_request_settings(HTTP_SERVER_OPERATION* operation) {
  operation->refresh[0] = '\0';
  operation->cache_control[0] = '\0';
  operation->no_store = 0;
  operation->cookie[0] = '\0';
  operation->etag[0] = '\0';
  operation->pragma[0] = '\0';
  operation->last_modified = 0;
  operation->handler_allows_keep_alive = 0;
  operation->filename[0] = '\0';
  operation->keep_alive_used = 0;
  operation->client_asked_keep_alive = 0;
  operation->utf8 = 0;
}

// The life of one operation: it sleeps until start_operation hands it a connection, serves
// requests while it holds a keep-alive slot, closes the connection and puts itself back on the
// free list. It owns the connection from the wake until the close, unless a handler relinquishes
// the socket.
void operation_thread(void* argument) {
  auto* operation = static_cast<HTTP_SERVER_OPERATION*>(argument);
  for (;;) {
    http_set_status(operation, 2);
    operation->wake.wait();
    operation->requests_on_connection = 0;
    operation->connection_start_s = platform_clock_ms() / 1000;
    bool peer_closed = false;
    do {
      http_set_status(operation, 3);
      // Operations are numbered from 1 and the status array from 0.
      http_server->status[operation->index - 1].activations.fetch_add(1, std::memory_order_relaxed);
      clear_request_settings(operation);
      ++operation->requests_on_connection;
      process_traffic(operation, &peer_closed);
      // A response that was not granted keep-alive gives back a slot held from an earlier request;
      // the loop's condition then fails and the connection is closed.
      if (!operation->keep_alive_used) http_server_release_keep_alive(operation);
    } while (operation->holds_keep_alive_slot && !peer_closed &&
             (operation->socket != platform_socket_none || operation->connection != nullptr));
    // For a connection that ended while its slot was still held; without a slot the call changes
    // nothing.
    http_server_release_keep_alive(operation);
    http_set_status(operation, 4);
    // A relinquished socket is already platform_socket_none here, so its new owner's socket is not
    // closed.
    if (operation->socket != platform_socket_none) (void)platform_socket_close(operation->socket);
    operation->socket = platform_socket_none;
    if (operation->connection != nullptr) ssl_socket_destroy(operation->connection);
    operation->connection = nullptr;
    http_set_status(operation, 5);
    // Read before the operation goes on the free list: from then on another thread may take it and
    // set from_queue for the next connection.
    const bool from_queue = operation->from_queue != 0;
    operation->from_queue = 0;
    // Appended before free_count is posted, as whoever passes that semaphore pops from the list at
    // once.
    list_append(&http_server->free_operations, &operation->node, operation);
    http_set_status(operation, 6);
    // The queue's slot is given back only once the operation is free again, so
    // that its worker never waits long for one.
    if (from_queue) socket_queue_complete(http_server->queue);
    (void)http_server->free_count.post();
    http_set_status(operation, 7);
  }
}

// Hands a connection to a free operation; the caller has waited for one.
void start_operation(HTTP_SERVER_OPERATION* operation, platform_socket socket, ssl_socket* connection,
                     bool from_queue) {
  // All fields are filled before the wake at the end; after it the operation's thread owns them,
  // and the caller must touch neither the operation nor the connection.
  operation->from_queue = from_queue ? 1 : 0;
  // For an SSL connection the plain socket stays out of the operation, so that reads cannot bypass
  // the encryption; it is used below just for the addresses and options.
  operation->socket = connection != nullptr ? platform_socket_none : socket;
  operation->connection = connection;
  fill_addresses(operation, socket);
  (void)platform_socket_set_receive_timeout_ms(socket, http_server_receive_timeout_ms);
  // A response goes out as a head and a body in two sends; without this the
  // body waits for the peer's delayed acknowledgement of the head (some 40 ms
  // per request on a kept-alive connection).
  int on = 1;
  (void)platform_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)operation->wake.post();
}

// The accept path with a listening socket of its own, run when http_server_init has no manager or
// could not create the queue. It outlives socket failures: a listener that cannot be made or stops
// accepting is made again every kRecreateMs until it works.
void listener_thread(void*) {
  HTTP_LOG(log_level_trace, "http_server_thread_fn() starting");
  set_listener_status(1);
  bool deferred = false, torn_down = false;
  platform_socket listener = platform_socket_none;
  // Leaves listener at platform_socket_none when a step fails, with nothing left open, so callers
  // need to test only that.
  auto create = [&]() {
    listener = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
    if (listener == platform_socket_none) return;
    // Lets the port be bound again after a teardown while old connections on it are still in
    // TIME_WAIT.
    int on = 1;
    (void)platform_socket_set_option(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!platform_socket_bind(listener, platform_socket_address_any(platform_socket_family::ipv4, kListenPort)) ||
        !platform_socket_listen(listener, kListenBacklog)) {
      (void)platform_socket_close(listener);
      listener = platform_socket_none;
    }
  };
  create();
  if (listener == platform_socket_none) {
    set_listener_status(2);
    HTTP_LOG(log_level_warning, "deferring creation of server socket");
    deferred = true;
  } else {
    set_listener_status(3);
    HTTP_LOG(log_level_trace, "server socket allocated");
  }
  for (;;) {
    while (listener == platform_socket_none) {
      set_listener_status(5);
      HTTP_LOG(log_level_trace, "sleeping to recreate server socket");
      platform_sleep_ms(kRecreateMs);
      set_listener_status(6);
      create();
      if (listener != platform_socket_none) {
        set_listener_status(8);
        HTTP_LOG(log_level_trace, "server socket %s", torn_down ? "recreated" : "created");
        (void)deferred;
      }
    }
    set_listener_status(10);
    // An operation is reserved before the accept, so while all are busy new connections wait in
    // the kernel's backlog instead of being accepted and left idle. Each turn of the loop must use
    // this count or post it back.
    http_server->free_count.wait();
    set_listener_status(11);
    const platform_socket accepted = platform_socket_accept(listener, nullptr);
    HTTP_LOG(log_level_debug, "back from accept(), new_socket=%d", static_cast<int32_t>(accepted));
    // A failed accept discards the whole listener and not just this attempt. The count taken above
    // is posted back because no operation was used; without that, each failure would cost the
    // server one operation for good.
    if (accepted == platform_socket_none) {
      set_listener_status(13);
      HTTP_LOG(log_level_error, "tearing down server socket, error 0x%X",
               static_cast<uint32_t>(platform_socket_last_os_error()));
      (void)platform_socket_close(listener);
      listener = platform_socket_none;
      torn_down = true;
      set_listener_status(15);
      (void)http_server->free_count.post();
      continue;
    }
    (void)platform_socket_set_keepalive(accepted, true);
    set_listener_status(17);
    // Popping needs no wait: the count taken before the accept stands for one entry on the list.
    auto* operation = static_cast<HTTP_SERVER_OPERATION*>(list_pop_front(&http_server->free_operations));
    if (operation == nullptr) {
      set_listener_status(20);
      HTTP_LOG(log_level_error, "List empty after semaphore");
      (void)platform_socket_close(accepted);
      continue;
    }
    set_listener_status(18);
    start_operation(operation, accepted, nullptr, false);
  }
}

// The socket queue's worker: runs with the queue's mutex held.
void new_socket_fn(void*, intptr_t secure, void* value) {
  // The queue carries one pointer-sized value: with secure set it is an ssl_socket, otherwise the
  // socket number itself, as the two on_connection functions packed it.
  ssl_socket* connection = secure ? static_cast<ssl_socket*>(value) : nullptr;
  const platform_socket socket =
      connection != nullptr ? ssl_socket_get_socket(connection)
                            : static_cast<platform_socket>(reinterpret_cast<intptr_t>(value));
  if (connection != nullptr)
    HTTP_LOG(log_level_debug, "new_socket_fn SSL %p", static_cast<const void*>(connection));
  else
    HTTP_LOG(log_level_debug, "new_socket_fn %u", static_cast<uint32_t>(socket));
  (void)platform_socket_set_keepalive(socket, true);
  set_listener_status(22);
  set_listener_status(23);
  // Blocks until an operation is on the free list, the same reservation listener_thread makes
  // before its accept.
  http_server->free_count.wait();
  set_listener_status(24);
  auto* operation = static_cast<HTTP_SERVER_OPERATION*>(list_pop_front(&http_server->free_operations));
  set_listener_status(25);
  // The connection belongs to this function until start_operation takes it, so it has to be ended
  // here, by destroy or close according to its kind.
  if (operation == nullptr) {
    set_listener_status(28);
    HTTP_LOG(log_level_error, "List empty after semaphore");
    if (connection != nullptr)
      ssl_socket_destroy(connection);
    else
      (void)platform_socket_close(socket);
    set_listener_status(29);
    return;
  }
  set_listener_status(26);
  start_operation(operation, socket, connection, true);
  set_listener_status(27);
}

// Refused connections are closed by a thread of their own once the peer has
// had its answer: closing at once, with the request the peer sends meanwhile
// unread, resets the connection, and a reset can overtake the answer. That
// thread lets the request in and drops it, for at most kLingerMs a
// connection; when it has kRefusedCapacity waiting, the next is closed at once.
constexpr uint32_t kRefusedCapacity = 32;

// A ring of sockets passed from refuse_when_all_read_heads to refused_thread. The oldest is at
// read_index and the next free place is count steps after it; a socket in the ring belongs to
// refused_thread, which closes it.
struct refused_sockets {
  platform_mutex mutex;  // "&refused_mutex": the ring below
  platform_semaphore wake{0};
  platform_socket ring[kRefusedCapacity] = {};
  uint32_t count = 0;
  uint32_t read_index = 0;
};
refused_sockets* refused = nullptr;

void refused_thread(void*) {
  for (;;) {
    // Posted once for each socket queued, after the ring's lock has been released.
    refused->wake.wait();
    platform_socket socket = platform_socket_none;
    {
      debug_pthread_scoped_lock lock(&refused->mutex, __FILE__, __LINE__);
      if (refused->count == 0) continue;
      socket = refused->ring[refused->read_index];
      // Wraps at the end of the ring: after index 31 comes 0.
      refused->read_index = (refused->read_index + 1) % kRefusedCapacity;
      --refused->count;
    }
    // Outside the lock, because this can wait for seconds while the refusal needs the mutex and
    // must not be held up. With UINT64_MAX no byte count ends the drain in practice; the time or
    // the peer does.
    drop_incoming(socket, UINT64_MAX);
    (void)platform_socket_close(socket);
  }
}

// The socket queue's refusal, asked about a connection that would wait for an
// operation: while every operation is in the middle of a head, it gets 503 at
// once. Waiting would serve it only once some peer finished or gave up its
// head, and peers that drip heads could put that off for their whole
// deadline. (Operations idle on a kept-alive connection, waiting for a next
// request, are not reading a head: connections still wait for them.)
int refuse_when_all_read_heads(void*, intptr_t secure, void* value) {
  // Returning 0 leaves the connection to the queue, and 1 means it has been dealt with here and
  // must not be used again. With 4 operations, 3 begun heads let it wait and 4 refuse it.
  if (http_server->heads_begun.load() < http_server->maximum_requests) return 0;
  http_server->refused_busy.fetch_add(1);
  if (secure) {
    HTTP_LOG(log_level_warning, "every operation reads a head: secure connection refused");
    // The handshake is left to process_traffic, so no answer can be sent yet without waiting for
    // the peer; the connection ends without the 503.
    ssl_socket_destroy(static_cast<ssl_socket*>(value));
    return 1;
  }
  const auto socket = static_cast<platform_socket>(reinterpret_cast<intptr_t>(value));
  HTTP_LOG(log_level_warning, "every operation reads a head: connection %u refused", static_cast<uint32_t>(socket));
  // Content-Length counts the 11 characters of the text and its line end, 13 in all. The send
  // below uses sizeof less 1 to leave out the terminating zero.
  static constexpr char kAnswer[] =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: 13\r\n\r\nServer busy\r\n";
  // Nothing here waits (the manager's thread calls in): the answer goes into
  // the new connection's empty send buffer, and the end follows it.
  (void)platform_socket_send_now(socket, kAnswer, sizeof kAnswer - 1);
  (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::send);
  // Decides who closes the socket: refused_thread if it found a place in the ring, otherwise this
  // function.
  bool queued = false;
  if (refused != nullptr) {
    debug_pthread_scoped_lock lock(&refused->mutex, __FILE__, __LINE__);
    if (refused->count < kRefusedCapacity) {
      // With read_index 30 and count 5 the place is 35 % 32 = 3.
      refused->ring[(refused->read_index + refused->count) % kRefusedCapacity] = socket;
      ++refused->count;
      queued = true;
    }
  }
  if (queued)
    (void)refused->wake.post();
  else
    (void)platform_socket_close(socket);
  return 1;
}

int http_server_on_connection(void*, platform_socket socket) {
  HTTP_LOG(log_level_debug, "new connection %u", static_cast<uint32_t>(socket));
  // The socket number travels inside the pointer, with 0 as the secure flag; new_socket_fn casts
  // it back.
  return socket_queue_push(http_server->queue, 0, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
}

int http_server_on_ssl_connection(void*, ssl_socket* connection, uint32_t secure) {
  HTTP_LOG(log_level_debug, "new ssl connection %p", static_cast<const void*>(connection));
  HTTP_LOG(log_level_debug, "should be a ssl connection - it happens to be a %s connection",
           secure ? "ssl" : "non-ssl");
  // The flag is 1 whatever `secure` says, because it tells new_socket_fn and the refusal that the
  // value is an ssl_socket pointer; `secure` itself goes only into the log.
  return socket_queue_push(http_server->queue, 1, connection);
}

}  // namespace

// Builds the shared state without starting a thread; http_server_init adds the operations and the
// accept path. The compression buffers get the page size, so a compressed page must come out
// smaller than page_size to be usable.
void http_server_state_create(uint32_t maximum_requests, uint32_t compression_buffers, uint32_t page_size,
                              uint32_t content_size) {
  // Must come first, with the category right after it: HTTP_LOG reads both.
  http_server = new http_server_state;
  http_server->category = log_output_register_category("HTTP");
  http_compress_init(compression_buffers, page_size);
  HTTP_LOG(log_level_debug, "http_server_init(%u, %u, %u)", maximum_requests, page_size, content_size);
  http_server->maximum_requests = maximum_requests;
  http_server->page_size = page_size;
  http_server->content_size = content_size;
  http_server->status = new http_status_entry[maximum_requests ? maximum_requests : 1];
  // The closing parentheses set the pointers to null, so the entry of an operation that could not
  // be created stays null.
  http_server->operations = new HTTP_SERVER_OPERATION*[maximum_requests ? maximum_requests : 1]();
  list_init(&http_server->handlers, __FILE__, __LINE__);
  (void)debug_pthread_mutex_init(&http_server->handler_mutex, "&resource_handler_mutex", __FILE__, __LINE__);
  (void)debug_pthread_mutex_init(&http_server->keep_alive_mutex, "&keep_alive_state_mutex", __FILE__, __LINE__);
  list_init(&http_server->free_operations, __FILE__, __LINE__);
}

// Makes an operation with its page, content buffer and parser, or returns null with nothing left
// allocated. It is neither on the free list nor has a thread yet; http_server_init does both.
HTTP_SERVER_OPERATION* http_server_operation_create(uint32_t index) {
  auto* operation = new (std::nothrow) HTTP_SERVER_OPERATION{};
  if (operation == nullptr) return nullptr;
  operation->index = index;
  operation->socket = platform_socket_none;
  operation->page_size = http_server->page_size;
  operation->content_size = http_server->content_size;
  // At least 1 byte, since malloc(0) may return null and would look like a failure below.
  operation->page = static_cast<char*>(std::malloc(operation->page_size ? operation->page_size : 1));
  operation->content = static_cast<char*>(std::malloc(operation->content_size ? operation->content_size : 1));
  operation->parser = header_parser_create(http_server_head_lines, operation->head, sizeof operation->head);
  // One test covers the three allocations: free accepts null, so whichever succeeded are released,
  // while the parser needs its own check.
  if (operation->page == nullptr || operation->content == nullptr || operation->parser == nullptr) {
    std::free(operation->page);
    std::free(operation->content);
    if (operation->parser != nullptr) header_parser_free(operation->parser);
    delete operation;
    return nullptr;
  }
  multipart_reader_reset(&operation->multipart);
  return operation;
}

// Resets what belongs to parsing and answering one request, while clear_request_settings resets
// the response's settings. Both must run before a request's first piece is fed, or the parser and
// the loop in process_traffic would start from the last request's state.
void http_server_request_begin(HTTP_SERVER_OPERATION* operation) {
  // Static, so that the table is still there when the parser calls through it after this function
  // has returned.
  static const header_parser_callbacks kCallbacks = {http_server_headers_complete, http_server_content_data};
  operation->response_complete = 0;
  operation->handler = nullptr;
  operation->handler_started = 0;
  operation->content_length_known = 0;
  operation->chunked_header_sent = 0;
  operation->headers = nullptr;
  operation->header_count = 0;
  operation->body_refused = 0;
  http_set_status(operation, 100);
  header_parser_reset(operation->parser, &kCallbacks, operation);
  http_set_status(operation, 101);
  HTTP_LOG(log_level_debug, "%u: process_traffic started", operation->index);
}

// Closes the handler that process_traffic left open. The kinds are tested in a fixed order, page,
// form, stream, and one branch runs; form and stream handlers are finished only if they were
// started.
void http_server_request_end(HTTP_SERVER_OPERATION* operation) {
  HTTP_LOG(log_level_debug, "%u: process_traffic finished", operation->index);
  http_set_status(operation, 106);
  ResourceHandler* handler = operation->handler;
  // Null when the request ended before a handler was chosen, for instance when the peer went away
  // in the middle of its head.
  if (handler == nullptr) return;
  http_set_status(operation, 107);
  if (handler->page_handler != nullptr) {
    // A body over the content size had its answer with the head.
    http_set_status(operation, 108);
  } else if (handler->form_callbacks != nullptr) {
    http_set_status(operation, 111);
    if (operation->handler_started) multipart_reader_finalise(&operation->multipart);
  } else if (handler->stream_ops != nullptr) {
    if (operation->handler_started) handler->stream_ops->close(operation->stream_context, operation);
  }
}

int http_server_init(TcpServiceManager* manager, uint32_t maximum_requests, uint32_t compression_buffers,
                     uint32_t page_size, uint32_t content_size) {
  // A repeated call changes nothing and succeeds only with a manager.
  if (http_server != nullptr) return manager != nullptr ? 0 : -1;  // one server per process
  http_server_state_create(maximum_requests, compression_buffers, page_size, content_size);
  // Counting down with appends leaves the highest index at the front: for 3 operations the list is
  // 3, 2, 1, and number 3 gets the first connection. A maximum of 0 creates none.
  for (uint32_t index = maximum_requests; index >= 1; --index) {
    HTTP_SERVER_OPERATION* operation = http_server_operation_create(index);
    if (operation == nullptr) {
      HTTP_LOG(log_level_error, "no memory for operation %u", index);
      // A failure is not fatal: the server goes on with fewer operations, and as free_count is not
      // posted for this one, no connection waits for it.
      continue;
    }
    http_server->operations[index - 1] = operation;
    // The thread may run before the operation is on the list, because it first waits for
    // start_operation's wake.
    if (debug_pthread_create(&operation->thread, debug_pthread_thread_kind::detached, operation_thread, operation,
                             __FILE__, __LINE__, "new_op_thread_fn") != 0) {
      HTTP_LOG(log_level_error, "no thread for operation %u", index);
      continue;
    }
    list_append(&http_server->free_operations, &operation->node, operation);
    (void)http_server->free_count.post();
  }
  if (manager != nullptr) {
    http_server->queue = socket_queue_create(kQueueCapacity, new_socket_fn, nullptr, maximum_requests);
    if (http_server->queue != nullptr) {
      // Made before its thread starts and before the refusal is registered, as both use it.
      refused = new refused_sockets;
      (void)debug_pthread_mutex_init(&refused->mutex, "&refused_mutex", __FILE__, __LINE__);
      platform_thread* closer = nullptr;
      if (debug_pthread_create(&closer, debug_pthread_thread_kind::detached, refused_thread, nullptr, __FILE__,
                               __LINE__, "refused_thread") != 0)
        HTTP_LOG(log_level_error, "no thread for refused connections: they are closed at once");
      else
        socket_queue_set_refusal(http_server->queue, refuse_when_all_read_heads, nullptr);
      (void)tcp_service_manager_register_socket_handler(manager, 0, http_server_on_connection, nullptr);
      return tcp_service_manager_register_ssl_handler(manager, 11, http_server_on_ssl_connection, nullptr);
    }
  }
  // Reached without a manager, and also when the queue could not be created: the server then
  // listens by itself.
  platform_thread* thread = nullptr;
  return debug_pthread_create(&thread, debug_pthread_thread_kind::detached, listener_thread, nullptr, __FILE__,
                              __LINE__, "http_server_thread_fn");
}

// Ends the reading of a head: the operation leaves heads_begun and the receive time-out goes back
// to normal for the body. Each flag is cleared when acted on, so a second call for the same
// request does nothing more.
void http_server_head_done(HTTP_SERVER_OPERATION* operation) {
  operation->reading_head = 0;
  if (operation->head_begun) {
    operation->head_begun = 0;
    http_server->heads_begun.fetch_sub(1);
  }
  if (operation->head_timeout_cut) {
    operation->head_timeout_cut = 0;
    const platform_socket socket = receive_socket(operation);
    if (socket != platform_socket_none)
      (void)platform_socket_set_receive_timeout_ms(socket, http_server_receive_timeout_ms);
  }
}

void http_server_set_head_deadline_ms(uint32_t deadline_ms) {
  // Takes effect with the next receive, even for a head under way, since cut_to_head_deadline
  // loads it each time. With 0, a head not finished by its first piece is given up.
  if (http_server != nullptr) http_server->head_deadline_ms.store(deadline_ms);
}

// Passes the socket to the caller, who must close it. The operation then has no connection:
// operation_thread closes nothing, reads no further request and goes back to the free list. For an
// SSL connection the result is platform_socket_none and the connection stays with the operation.
platform_socket http_server_relinquish_socket(HTTP_SERVER_OPERATION* operation) {
  const platform_socket socket = operation->socket;
  operation->socket = platform_socket_none;
  HTTP_LOG(log_level_trace, "%u : socket %u relinquished by HTTP server", operation->index,
           static_cast<uint32_t>(socket));
  return socket;
}

// The operation keeps the socket, so the caller must not close it; for an SSL connection this is
// platform_socket_none.
platform_socket http_server_get_socket(HTTP_SERVER_OPERATION* operation) { return operation->socket; }

// Holds for the current request only, as clear_request_settings withdraws it before the next; the
// client must have asked for keep-alive too.
void http_server_allow_keep_alive(HTTP_SERVER_OPERATION* operation) { operation->handler_allows_keep_alive = 1; }

uint32_t http_server_keep_alive_count() {
  debug_pthread_scoped_lock lock(&http_server->keep_alive_mutex, __FILE__, __LINE__);
  return http_server->keep_alive_slots;
}

void http_server_set_page_hook(http_server_page_hook hook, void* user) {
  // Needs the state to exist, unlike http_server_set_head_deadline_ms, which ignores a call made
  // too early.
  http_server->page_hook = hook;
  http_server->page_hook_user = user;
}

bool http_server_keep_alive_allowed(HTTP_SERVER_OPERATION* operation) {
  // The current request is already counted in requests_on_connection: if the limit were 100, the
  // answer to the 99th could still keep the connection and the 100th would end it. The age is in
  // whole seconds, counted from the wake of the operation.
  return operation->handler_allows_keep_alive && operation->client_asked_keep_alive &&
         operation->requests_on_connection < http_server_keep_alive_requests &&
         platform_clock_ms() / 1000 - operation->connection_start_s < http_server_keep_alive_seconds;
}

bool http_server_grant_keep_alive(HTTP_SERVER_OPERATION* operation) {
  debug_pthread_scoped_lock lock(&http_server->keep_alive_mutex, __FILE__, __LINE__);
  // A slot held since an earlier request on this connection is used again without being counted
  // twice.
  bool granted = operation->holds_keep_alive_slot != 0;
  if (!granted && http_server->keep_alive_slots < http_server_keep_alive_slots) {
    ++http_server->keep_alive_slots;
    operation->holds_keep_alive_slot = 1;
    granted = true;
  }
  // Set anew for each request, because clear_request_settings cleared it; left at 0, it makes
  // operation_thread give the slot back after this request.
  if (granted) operation->keep_alive_used = 1;
  HTTP_LOG(log_level_trace, "%s keep alive thread, threads = %u", granted ? "granted" : "refused",
           http_server->keep_alive_slots);
  return granted;
}

void http_server_release_keep_alive(HTTP_SERVER_OPERATION* operation) {
  debug_pthread_scoped_lock lock(&http_server->keep_alive_mutex, __FILE__, __LINE__);
  // Makes repeated calls harmless: operation_thread calls this on several paths, and an unmatched
  // decrement would wrap the unsigned counter.
  if (!operation->holds_keep_alive_slot) return;
  operation->holds_keep_alive_slot = 0;
  --http_server->keep_alive_slots;
  HTTP_LOG(log_level_debug, "Release keep alive thread, threads = %u", http_server->keep_alive_slots);
}

void http_server_status_page(TextBuffer* buffer, int html) {
  // Before the state exists the buffer is left as it is. The counters are loaded one by one while
  // requests run, so the figures of one page need not belong to the same instant.
  if (http_server == nullptr) return;
  const char* end = html ? "<br>\n" : "\r\n";
  const uint32_t n = http_server->maximum_requests;
  const uint32_t record = sizeof(HTTP_SERVER_OPERATION);
  (void)text_buffer_print_typed(buffer, "max_simultaneous_requests=%u%s", n, end);
  (void)text_buffer_print_typed(buffer, "sizeof(HTTP_SERVER_OPERATION)=%u, page_size=%u, content_size=%u%s", record,
                                http_server->page_size, http_server->content_size, end);
  (void)text_buffer_print_typed(buffer, "memory allocated = %u x (%u + %u + %u) = %u%s", n, record,
                                http_server->page_size, http_server->content_size,
                                n * (record + http_server->page_size + http_server->content_size), end);
  (void)text_buffer_print_typed(buffer, "requests succeeded=%u, requests failed=%u, connections aborted=%u%s",
                                http_server->succeeded.load(), http_server->failed.load(),
                                http_server->aborted.load(), end);
  (void)text_buffer_print_typed(buffer, "server_status=%u%s", http_server->listener_status.load(), end);
  (void)text_buffer_print_typed(buffer, "current kept alive connections = %u%s", http_server_keep_alive_count(),
                                end);
  for (uint32_t i = 0; i < n; ++i)
    (void)text_buffer_print_typed(buffer, "%u : status=%u, activations=%u%s", i, http_server->status[i].status.load(),
                                  http_server->status[i].activations.load(), end);
}
