// shared/http_stack/http_server.h: the embedded HTTP/1.0 and HTTP/1.1 server.
//
// A fixed pool of request operations, each with its own thread, head buffer,
// page buffer and content buffer, all allocated by http_server_init: serving a
// request allocates nothing. Connections come either through a TCP service
// manager (service 0 plain, service 11 secure, handed over through a socket
// queue) or through the server's own listener on port 80. What a request gets
// is decided by resource handlers registered for path prefixes; they answer
// with the response functions below and read the request through the
// accessors, the cookie and form-field functions and the authentication
// helpers. Log category "HTTP".
//
// Threads: one per operation, the own listener, the socket queue's worker, the
// closer of refused connections.
// Handlers run on the operation's thread, several at once. Registration and
// lookup hold "&resource_handler_mutex"; keep-alive slots are counted under
// "&keep_alive_state_mutex". Counters and status values are plain stores read
// by the status page without a lock.
// Lock order: "&resource_handler_mutex" -> log mutex; "&keep_alive_state_mutex"
// -> log mutex; the socket queue's mutex -> the free list's mutex.
// Lifetime: one server per process, never torn down.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/socket.h"

struct HTTP_SERVER_OPERATION;  // defined in http_server_internal.h
struct TcpServiceManager;
struct TextBuffer;
struct ResourceHandler;

// Method codes (http_server_get_method).
constexpr uint32_t http_method_unknown = 0;
constexpr uint32_t http_method_get = 1;
constexpr uint32_t http_method_post = 2;  // also "ST"
constexpr uint32_t http_method_head = 3;
constexpr uint32_t http_method_put = 4;
constexpr uint32_t http_method_delete = 5;
constexpr uint32_t http_method_trace = 6;
constexpr uint32_t http_method_connect = 7;
constexpr uint32_t http_method_options = 8;

// Fixed limits of the protocol handling.
constexpr uint32_t http_server_receive_timeout_ms = 65000;
constexpr uint32_t http_server_keep_alive_slots = 3;
constexpr uint32_t http_server_keep_alive_requests = 32;
constexpr uint32_t http_server_keep_alive_seconds = 60;
constexpr uint32_t http_server_head_bytes = 4096;
constexpr uint32_t http_server_head_lines = 20;

// --- Server ---

// With a manager: 1 when the service 11 handler was registered (the service 0
// one is registered first). Without one: 0 when the listener thread started.
int http_server_init(TcpServiceManager* manager, uint32_t maximum_requests, uint32_t compression_buffers,
                     uint32_t page_size, uint32_t content_size);
// The plain socket, forgotten by the operation so that the request's end does
// not close it.
platform_socket http_server_relinquish_socket(HTTP_SERVER_OPERATION* operation);
platform_socket http_server_get_socket(HTTP_SERVER_OPERATION* operation);
void http_server_allow_keep_alive(HTTP_SERVER_OPERATION* operation);
uint32_t http_server_keep_alive_count();
using http_server_page_hook = void (*)(void* user, const char* path, uint32_t path_length, const char* data,
                                       uint32_t length);
void http_server_set_page_hook(http_server_page_hook hook, void* user);
// The time a request head may take from its first byte to its end (default
// http_server_receive_timeout_ms): a peer that drips a head byte by byte
// keeps its operation no longer than this. Tests shorten it.
void http_server_set_head_deadline_ms(uint32_t deadline_ms);
// Line ends "<br>\n" with html, else "\r\n".
void http_server_status_page(TextBuffer* buffer, int html);

// --- Handlers and the request (valid while the operation serves it) ---

using http_page_handler = int (*)(void* user, HTTP_SERVER_OPERATION* operation);

// A form handler gets a multipart/form-data body item by item.
struct MultipartFormCallbacks {
  void* (*form_begin)(void* user, HTTP_SERVER_OPERATION* operation, uint32_t content_length);
  void* (*item_begin)(void* form, HTTP_SERVER_OPERATION* operation, const char* name);
  void (*item_data)(void* form, HTTP_SERVER_OPERATION* operation, void* item, const char* data,
                    uint32_t length);
  void (*item_end)(void* form, HTTP_SERVER_OPERATION* operation, void* item, uint32_t aborted);
  void (*form_end)(void* form, HTTP_SERVER_OPERATION* operation, uint32_t aborted);
};

struct HttpStreamOps {
  void* (*open)(void* user, HTTP_SERVER_OPERATION* operation);
  int (*data)(void* stream, HTTP_SERVER_OPERATION* operation, const char* data, uint32_t length);
  void (*close)(void* stream, HTTP_SERVER_OPERATION* operation);
};

// Null when memory runs out. Exact-match handlers go first in the lookup.
ResourceHandler* http_server_add_resource_handler(const char* prefix, int prefix_match, http_page_handler handler,
                                                  void* user);
ResourceHandler* http_server_add_form_handler(const char* prefix, int prefix_match,
                                              const MultipartFormCallbacks* callbacks, void* user);
ResourceHandler* http_server_add_stream_handler(const char* prefix, int prefix_match, const HttpStreamOps* ops,
                                                void* user);

uint32_t http_server_get_method(HTTP_SERVER_OPERATION* operation);
// The method code of a request line's first word (exact, with case).
uint32_t http_server_method_code(const char* word);
// Without leading slashes; not NUL-terminated at its length.
const char* http_server_get_url(HTTP_SERVER_OPERATION* operation, uint32_t* length);
const char* http_server_get_query(HTTP_SERVER_OPERATION* operation, uint32_t* length);
void http_server_get_peer(HTTP_SERVER_OPERATION* operation, uint32_t* address, uint16_t* port);
void http_server_get_local(HTTP_SERVER_OPERATION* operation, uint32_t* address, uint16_t* port);
const char* http_server_get_header(HTTP_SERVER_OPERATION* operation, const char* name);
// The value of the first request header called `name`, in any case; null when none.
const char* http_server_find_item(HTTP_SERVER_OPERATION* operation, const char* name);
const char* http_server_get_host(HTTP_SERVER_OPERATION* operation);
const char* http_server_get_form_content(HTTP_SERVER_OPERATION* operation, uint32_t* length);
// The body bytes that came with the end of the head; only during the head's
// handling (an open or page-handler call made from it).
const char* http_server_get_content(HTTP_SERVER_OPERATION* operation, uint32_t* length);
int http_server_is_utf8(HTTP_SERVER_OPERATION* operation);
void http_server_set_utf8(HTTP_SERVER_OPERATION* operation);
// HTTP version x 100 (110, 100; 0 without one).
uint32_t http_server_get_version(HTTP_SERVER_OPERATION* operation);

// --- Responses ---

long http_server_send(HTTP_SERVER_OPERATION* operation, const void* data, size_t length);
// The 200 answer; length -1: no Content-Length and no body.
int http_server_generate_page(HTTP_SERVER_OPERATION* operation, const char* content_type, const char* data,
                              int32_t length);
int http_server_send_response(HTTP_SERVER_OPERATION* operation, uint32_t code, const char* reason,
                              const char* body, uint32_t body_length);
int http_server_send_busy(HTTP_SERVER_OPERATION* operation, const char* body, uint32_t body_length);
int http_server_send_not_implemented(HTTP_SERVER_OPERATION* operation);
int http_server_send_continue(HTTP_SERVER_OPERATION* operation);
int http_server_send_not_modified(HTTP_SERVER_OPERATION* operation);
int http_server_send_redirect(HTTP_SERVER_OPERATION* operation, const char* target);
int http_server_send_basic_challenge(HTTP_SERVER_OPERATION* operation, const char* realm, const char* body,
                                     uint32_t body_length);
int http_server_send_digest_challenge(HTTP_SERVER_OPERATION* operation, const char* realm, const char* nonce,
                                      const char* opaque, const char* body, uint32_t body_length);
void http_server_begin_chunked(HTTP_SERVER_OPERATION* operation, const char* content_type);
[[nodiscard]] int http_server_send_chunk(HTTP_SERVER_OPERATION* operation, const char* data, uint32_t length);
[[nodiscard]] int http_server_end_chunked(HTTP_SERVER_OPERATION* operation);
int http_server_send_page(HTTP_SERVER_OPERATION* operation, const char* data, int32_t length);
char* http_server_get_page_buffer(HTTP_SERVER_OPERATION* operation, uint32_t* size);
void http_server_page_text_buffer(HTTP_SERVER_OPERATION* operation, TextBuffer* buffer);

int http_server_set_refresh(HTTP_SERVER_OPERATION* operation, const char* text);
int http_server_set_cache_control(HTTP_SERVER_OPERATION* operation, const char* text);
int http_server_set_no_store(HTTP_SERVER_OPERATION* operation);
int http_server_set_cookie(HTTP_SERVER_OPERATION* operation, const char* name, const char* value);
int http_server_set_pragma(HTTP_SERVER_OPERATION* operation, const char* text);
int http_server_set_etag(HTTP_SERVER_OPERATION* operation, const char* text);
int http_server_set_etag_number(HTTP_SERVER_OPERATION* operation, uint32_t number);
const char* http_server_set_filename(HTTP_SERVER_OPERATION* operation, const char* name);
int http_server_set_slow_threshold(HTTP_SERVER_OPERATION* operation, uint32_t milliseconds);

int http_server_not_modified_since(HTTP_SERVER_OPERATION* operation, time_t modified);
int http_server_get_if_none_match(HTTP_SERVER_OPERATION* operation, char* buffer, size_t size);
int http_server_get_pragma(HTTP_SERVER_OPERATION* operation, const char* directive, char* buffer, size_t size);
bool http_server_accepts_encoding(HTTP_SERVER_OPERATION* operation, const char* coding);
// Whether a comma list (Accept-Encoding, Pragma) holds `name` as a piece: each
// piece form-decoded ("+" a blank), not trimmed; with `value` (may be null) the
// text after "=" of the matching piece, empty when none or too long.
bool http_server_list_has(const char* list, const char* name, bool name_before_equals, char* value,
                          size_t size);
void http_format_date(char* buffer, size_t size, time_t time);
// 1 and the UTC time of an HTTP date (RFC 1123 form, any case of month); 0 when
// it does not parse or the year is before 1900.
[[nodiscard]] int http_parse_date(const char* text, time_t* time);

// --- Cookies and form fields ---

int http_server_get_cookie(HTTP_SERVER_OPERATION* operation, const char* name, char* buffer, size_t size);
// The cookie lookup over a Cookie header's value.
int http_cookie_find(const char* header, const char* name, char* buffer, size_t size);
int read_item_value(char* buffer, size_t size, const char* header_value, const char* item_name);

int http_form_get(char* buffer, size_t size, const char* text, size_t length, const char* name);
int http_form_get_plus(char* buffer, size_t size, const char* text, size_t length, const char* name);
// 0 copied; 1 missing (or empty when asked); 2 too long.
int http_form_find(char* buffer, size_t size, const char* text, size_t length, const char* name,
                   int empty_is_missing);
// The decoded value read as UTF-8 into code points ending in 0: 1 found; 0
// missing, bad escape, unfinished UTF-8 or full array.
int http_form_get_ucs4(char32_t* array, size_t capacity, const char* text, size_t length, const char* name);
int http_form_get_ucs4_plus(char32_t* array, size_t capacity, const char* text, size_t length, const char* name);
// 1 missing or empty and optional; 3 a code point of 256 or above with
// latin1_only; else 0 (a missing field leaves an empty array).
int http_form_get_ucs4_strict(char32_t* array, size_t capacity, const char* text, size_t length, const char* name,
                              int optional, int latin1_only);
// Code points and Latin-1 bytes: 1 missing or empty and optional; 3 not
// Latin-1; 2 too long; else 0.
int http_form_get_latin1_strict(char32_t* array, size_t capacity, char* buffer, size_t size, const char* text,
                                size_t length, const char* name, int optional);
// Latin-1 bytes of the value read as UTF-8: 0; 1 missing (or empty when
// asked); 2 too long; 3 invalid characters; the buffer is emptied unless 0.
int http_form_get_latin1(char* buffer, size_t size, const char* text, size_t length, const char* name,
                         int empty_is_missing);
using http_form_pair_fn = void (*)(void* user, const char* name, uint32_t name_length, const char* value,
                                   uint32_t value_length);
void http_form_for_each(char* buffer, size_t size, const char* text, size_t length, http_form_pair_fn callback,
                        void* user);
void http_form_for_each_plus(char* buffer, size_t size, const char* text, size_t length,
                             http_form_pair_fn callback, void* user);
// Decoded length, or -1 when it does not fit or the text ends inside an escape.
[[nodiscard]] long http_form_decode(char* buffer, size_t size, const char* text, size_t length, int plus);

// --- Multipart form reader ---

constexpr uint32_t multipart_line_bytes = 512;
constexpr uint32_t multipart_name_bytes = 128;

struct MultipartReader {
  uint32_t state;  // 0 part head, 2 item data, 3 behind a delimiter, 4 finished
  char line[multipart_line_bytes];
  uint32_t fill;
  const MultipartFormCallbacks* callbacks;
  void* user;
  void* form;
  HTTP_SERVER_OPERATION* operation;
  char boundary[128];
  char delimiter[130];
  uint32_t match;
  uint32_t delimiter_length;
  char item_name[multipart_name_bytes];
  void* item;
  uint32_t form_begun, form_ended, item_begun, item_ended;
  uint32_t failed;
};

struct HeaderText;
void multipart_reader_reset(MultipartReader* reader);
void multipart_reader_set_operation(MultipartReader* reader, HTTP_SERVER_OPERATION* operation);
void multipart_reader_begin(MultipartReader* reader, const MultipartFormCallbacks* callbacks, void* user,
                            uint32_t content_length);
// 1 when a boundary was found in a Content-Type header of the table.
int multipart_reader_find_boundary(MultipartReader* reader, const HeaderText* headers, uint32_t count);
// Sets the boundary directly (tests, fuzzing); 0 when it is empty or too long.
int multipart_reader_set_boundary(MultipartReader* reader, const char* boundary);
void multipart_reader_feed(MultipartReader* reader, const char* data, uint32_t length);
void multipart_reader_finalise(MultipartReader* reader);
int multipart_reader_done(const MultipartReader* reader);

// --- Authentication ---

constexpr uint32_t http_auth_none = 0;
constexpr uint32_t http_auth_basic = 1;
constexpr uint32_t http_auth_digest = 2;

struct HttpDigestCredentials {
  char nonce[64];
  char username[128];
  char algorithm[64];
  char realm[64];
  char cnonce[64];
  char nc[16];
  char qop[32];
  char uri[1024];
  char response[64];
  uint32_t not_msie;
};

// credentials: a pointer into the header (Basic), else an empty text.
int http_server_get_authorization(HTTP_SERVER_OPERATION* operation, uint32_t* scheme, const char** credentials);
int http_server_decode_basic(const char* credentials, char* user, size_t user_size, char* password,
                             size_t password_size);
int http_server_parse_digest(HttpDigestCredentials* credentials, HTTP_SERVER_OPERATION* operation);
// The parse over an Authorization value (tests, fuzzing).
int http_digest_parse_value(HttpDigestCredentials* credentials, const char* value);
int http_server_check_digest(const HttpDigestCredentials* credentials, HTTP_SERVER_OPERATION* operation,
                             const char32_t* password, int password_is_ha1);
// The check for a method code (1 GET, 2 POST, 3 HEAD; others fail).
int http_digest_check(const HttpDigestCredentials* credentials, uint32_t method, const char* password_utf8,
                      int password_is_ha1);
