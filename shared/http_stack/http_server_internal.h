// shared/http_stack/http_server_internal.h: the request operation and the
// module state shared by the server's source files.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/mutex.h"
#include "platform/semaphore.h"
#include "shared/http_stack/http_server.h"
#include "shared/misc/header_parser.h"
#include "shared/misc/list.h"

struct platform_thread;
struct ssl_socket;
struct SocketQueue;

struct ResourceHandler {
  ListNode node;
  char* prefix;
  uint32_t prefix_length;
  int prefix_match;
  http_page_handler page_handler;
  void* page_user;
  const MultipartFormCallbacks* form_callbacks;
  void* form_user;
  const HttpStreamOps* stream_ops;
  void* stream_user;
};

struct HTTP_SERVER_OPERATION {
  ListNode node;
  uint32_t index;
  platform_socket socket;
  ssl_socket* connection;
  uint32_t peer_address;
  uint16_t peer_port;
  uint32_t local_address;
  uint16_t local_port;
  HeaderParser* parser;
  platform_thread* thread;
  platform_semaphore wake{0};
  uint32_t version;
  uint32_t method;
  const char* path;
  uint32_t path_length;
  const char* query;
  uint32_t query_length;
  time_t last_modified;
  char refresh[128];
  char cache_control[32];
  uint32_t no_store;
  char cookie[256];
  char etag[64];
  char pragma[64];
  char head[http_server_head_bytes];
  char* page;
  uint32_t page_size;
  char* content;
  uint32_t content_size;
  uint32_t content_stored;
  uint32_t content_length_known;
  uint32_t content_length;
  uint32_t content_received;
  MultipartReader multipart;
  void* stream_context;
  ResourceHandler* handler;
  uint32_t response_complete;
  uint32_t handler_started;
  uint32_t slow_threshold_ms;
  uint32_t utf8;
  uint32_t from_queue;
  uint32_t chunked_header_sent;
  char chunked_content_type[256];
  uint32_t handler_allows_keep_alive;
  uint32_t holds_keep_alive_slot;
  uint32_t keep_alive_used;
  uint32_t requests_on_connection;
  uint64_t connection_start_s;
  uint32_t client_asked_keep_alive;
  char filename[128];
  uint32_t client_is_msie;
  // The head table while the head is handled; the body bytes that came with it.
  const HeaderText* headers;
  uint32_t header_count;
  const char* early_body;
  uint32_t early_body_length;
  // While the operation reads a head its receive time-out is cut to what is
  // left of the head's deadline; from the head's first byte to its end the
  // operation counts in the server's heads_begun.
  uint32_t reading_head;
  uint32_t head_timeout_cut;
  uint32_t head_begun;
  // The body was refused with the head: what the peer still sends of it is
  // let in and dropped before the close (a close with bytes unread would
  // reset the connection and could lose the answer on its way).
  uint32_t body_refused;
  // Bytes read from the connection since start-up (status and tests).
  std::atomic<uint64_t> bytes_received{0};
};

struct http_status_entry {
  std::atomic<uint32_t> status{0};
  std::atomic<uint32_t> activations{0};
};

struct http_server_state {
  int32_t category = -1;
  uint32_t maximum_requests = 0;
  uint32_t page_size = 0;
  uint32_t content_size = 0;
  std::atomic<uint32_t> succeeded{0};
  std::atomic<uint32_t> failed{0};
  std::atomic<uint32_t> aborted{0};
  std::atomic<uint32_t> listener_status{0};
  http_status_entry* status = nullptr;
  HTTP_SERVER_OPERATION** operations = nullptr;
  List free_operations;
  platform_semaphore free_count{0};
  List handlers;
  platform_mutex handler_mutex;
  uint32_t keep_alive_slots = 0;
  platform_mutex keep_alive_mutex;
  SocketQueue* queue = nullptr;
  std::atomic<uint32_t> head_deadline_ms{http_server_receive_timeout_ms};
  // Operations that have the first bytes of a head and not yet its end.
  std::atomic<uint32_t> heads_begun{0};
  std::atomic<uint32_t> refused_busy{0};
  http_server_page_hook page_hook = nullptr;
  void* page_hook_user = nullptr;
};

extern http_server_state* http_server;

inline void http_set_status(HTTP_SERVER_OPERATION* operation, uint32_t status) {
  http_server->status[operation->index - 1].status.store(status, std::memory_order_relaxed);
}

// The module state without operations or threads (init, and the fuzz target
// that drives an operation's parser itself).
void http_server_state_create(uint32_t maximum_requests, uint32_t compression_buffers, uint32_t page_size,
                              uint32_t content_size);
// An operation record with its buffers and parser, without a thread; null when
// memory runs out.
HTTP_SERVER_OPERATION* http_server_operation_create(uint32_t index);

// The steps of one request around its reads: the reset before them, and
// after them the form's finalisation or the stream's close.
void http_server_request_begin(HTTP_SERVER_OPERATION* operation);
void http_server_request_end(HTTP_SERVER_OPERATION* operation);

// The head is over (handled, refused or abandoned): the operation no longer
// counts as reading one, and its receive time-out is whole again, before any
// handler sees (or takes) the socket.
void http_server_head_done(HTTP_SERVER_OPERATION* operation);

// Request side (http_server_request.cpp): the header parser's call-ups.
int http_server_headers_complete(void* user);
int http_server_content_data(void* user, const char* data, uint32_t length);
// Response side.
int http_server_send_too_big(HTTP_SERVER_OPERATION* operation);
bool http_server_keep_alive_allowed(HTTP_SERVER_OPERATION* operation);
bool http_server_grant_keep_alive(HTTP_SERVER_OPERATION* operation);
void http_server_release_keep_alive(HTTP_SERVER_OPERATION* operation);
// The first header of that name (case ignored), or null.
const char* http_server_find_header_ignoring_case(HTTP_SERVER_OPERATION* operation, const char* name);
// The "HTTP" log category, also for the parsers used without a server.
int32_t http_log_category();
// Case-insensitive containment and equality.
bool http_contains_ignoring_case(const char* text, const char* word);
bool http_equals_ignoring_case(const char* text, const char* word);
