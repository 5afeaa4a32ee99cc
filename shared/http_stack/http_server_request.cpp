// shared/http_stack/http_server_request.cpp: handler registration and lookup,
// the request head, the body and the request accessors.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "shared/http_stack/http_server.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"

// Takes a request from its parsed head to a finished handler call. Handlers live in one list on
// http_server, guarded by handler_mutex; http_server_headers_complete picks one, works out how the
// body will arrive and starts a stream, a form reader or a page. http_server_content_data has to
// run after it, since it relies on the handler, length and counters set there, and it runs a page
// handler once a body of known length is stored. Both work on one HTTP_SERVER_OPERATION, where
// handler_started records that the handler was begun and response_complete that the request is
// done. The accessors at the end read the same operation.
#define HTTP_LOG(level, ...) log_output_print_typed(http_server->category, level, __VA_ARGS__)

namespace {

// Method words, matched exactly and with case; lookup only for 1 to 3.
struct method_entry {
  const char* word;
  uint32_t code;
};
// ST shares the code of POST, so code that reads operation->method cannot tell the two apart.
constexpr method_entry kMethods[] = {
    {"GET", http_method_get},     {"POST", http_method_post},       {"ST", http_method_post},
    {"HEAD", http_method_head},   {"PUT", http_method_put},         {"DELETE", http_method_delete},
    {"TRACE", http_method_trace}, {"CONNECT", http_method_connect}, {"OPTIONS", http_method_options},
};

// A tunnelled request declaring exactly this length is handled as one of unknown length; any other
// declared figure is taken as it stands.
constexpr uint32_t kTunnelStreamLength = 15000000;
// A page handler started with the head may take 2000 ms before the slow message is logged, one
// started after its body was stored 500 ms.
constexpr uint32_t kHeadThresholdMs = 2000;
constexpr uint32_t kBodyThresholdMs = 500;

// Builds a record that is not yet in the list. Leading slashes are dropped here and from request
// paths too, so "//status" is kept as "status" with length 6. Returns null with nothing left
// allocated when memory runs out.
ResourceHandler* add_handler(const char* prefix, int prefix_match) {
  while (*prefix == '/') ++prefix;
  // The empty braces start the callback pointers as null; the dispatch on the head and on the body
  // tests them to tell the three kinds of handler apart.
  auto* handler = new (std::nothrow) ResourceHandler{};
  if (handler == nullptr) return nullptr;
  handler->prefix_length = static_cast<uint32_t>(std::strlen(prefix));
  handler->prefix = static_cast<char*>(std::malloc(handler->prefix_length + 1));
  if (handler->prefix == nullptr) {
    delete handler;
    return nullptr;
  }
  // The extra byte copies the terminating NUL along with the text.
  std::memcpy(handler->prefix, prefix, handler->prefix_length + 1);
  handler->prefix_match = prefix_match;
  return handler;
}

// Accepts the null that a failed add_handler gives. The record must be complete before this call,
// because other threads can find it as soon as it is linked.
ResourceHandler* register_handler(ResourceHandler* handler) {
  if (handler == nullptr) return nullptr;
  debug_pthread_scoped_lock lock(&http_server->handler_mutex, __FILE__, __LINE__);
  // Exact handlers go to the front and prefix handlers to the back, so the first match in list
  // order prefers an exact one. Among prefix handlers the earliest registered wins, among exact
  // ones the latest.
  if (handler->prefix_match)
    list_append(&http_server->handlers, &handler->node, handler);
  else
    list_push_front(&http_server->handlers, &handler->node, handler);
  return handler;
}

// Splits the request target into path and query, stores both in the operation and returns the
// first handler that fits, or null. For "/status?x=1 HTTP/1.1" the path is "status" with length 6
// and the query "x=1" with length 3.
ResourceHandler* find_resource_handler(HTTP_SERVER_OPERATION* operation, const char* method, const char* value) {
  HTTP_LOG(log_level_debug, "find_resource_handler, type=\"%s\", value=\"%s\"", method, value);
  operation->method = http_server_method_code(method);
  // Cleared before the method test, so a method without lookup leaves null pointers and zero
  // lengths for the accessors.
  operation->path = nullptr;
  operation->path_length = 0;
  operation->query = nullptr;
  operation->query_length = 0;
  if (operation->method < http_method_get || operation->method > http_method_head) return nullptr;
  while (*value == '/') ++value;
  const char* end = value;
  while (*end != '\0' && *end != ' ' && *end != '?') ++end;
  // Path and query point into the header value and are not terminated at their ends; they have to
  // be used together with their lengths.
  operation->path = value;
  operation->path_length = static_cast<uint32_t>(end - value);
  if (*end == '?') {
    const char* query = end + 1;
    const char* query_end = query;
    while (*query_end != '\0' && *query_end != ' ') ++query_end;
    operation->query = query;
    operation->query_length = static_cast<uint32_t>(query_end - query);
  }
  HTTP_LOG(log_level_trace, "%u: %s request from %I:%u for \"%*.*s\"", operation->index, method,
           operation->peer_address, static_cast<uint32_t>(operation->peer_port),
           static_cast<int32_t>(operation->path_length), static_cast<int32_t>(operation->path_length),
           operation->path);
  debug_pthread_scoped_lock lock(&http_server->handler_mutex, __FILE__, __LINE__);
  for (auto* handler = static_cast<ResourceHandler*>(list_first(&http_server->handlers)); handler != nullptr;
       handler = static_cast<ResourceHandler*>(list_next(&http_server->handlers, &handler->node))) {
    // A prefix handler needs a path at least as long as its prefix, an exact one the same length.
    // This also keeps the comparison below within the path. An empty prefix fits every path, so it
    // hides prefix handlers registered after it.
    const bool fits = handler->prefix_match ? operation->path_length >= handler->prefix_length
                                            : operation->path_length == handler->prefix_length;
    if (fits && strncasecmp(operation->path, handler->prefix, handler->prefix_length) == 0) return handler;
  }
  return nullptr;
}

// HTTP/1.1 -> 110, HTTP/1.0 -> 100, no version -> 0.
uint32_t read_version(const char* value) {
  // The version is read backwards from the end of the line, since the target in front of it may
  // hold dots and digits of its own.
  const size_t length = std::strlen(value);
  if (length == 0 || value[length - 1] < '0' || value[length - 1] > '9') return 0;
  size_t point = length;
  while (point > 0 && value[point - 1] != '.') --point;
  if (point == 0) return 0;
  uint32_t minor = 0, digits = 0;
  for (size_t i = point; i < length && digits < 3; ++i, ++digits) minor = minor * 10 + (value[i] - '0');
  // A single digit counts as tenths, so 1.1 gives 110, while 1.05 keeps its two digits and gives
  // 105.
  if (digits == 1) minor *= 10;
  // Steps back from the dot over the digits of the major number; for HTTP/1.1 it stops after the
  // slash.
  size_t major_start = point - 1;
  while (major_start > 0 && value[major_start - 1] >= '0' && value[major_start - 1] <= '9') --major_start;
  uint32_t major = 0;
  // The bound i + 1 < point leaves out the dot itself, and at most three digits are taken.
  for (size_t i = major_start; i + 1 < point && i < major_start + 3; ++i) major = major * 10 + (value[i] - '0');
  return major * 100 + minor;
}

// Runs the page handler to its end and marks the request done whatever the handler returns.
// handler_started is set first, so that body data arriving later does not run it again.
void call_page_handler(HTTP_SERVER_OPERATION* operation, uint32_t threshold_ms) {
  operation->handler_started = 1;
  // Set before the call so that the handler can still change it with
  // http_server_set_slow_threshold.
  operation->slow_threshold_ms = threshold_ms;
  const uint64_t started = platform_clock_ms();
  (void)operation->handler->page_handler(operation->handler->page_user, operation);
  operation->response_complete = 1;
  const uint64_t took = platform_clock_ms() - started;
  // Read again after the call; a threshold of 0 switches the message off. A run of 2500 ms is
  // logged as 2.500s.
  if (operation->slow_threshold_ms != 0 && took > operation->slow_threshold_ms)
    HTTP_LOG(log_level_info, "generating \"%*.*s\" took %u.%03us", static_cast<int32_t>(operation->path_length),
             static_cast<int32_t>(operation->path_length), operation->path, static_cast<uint32_t>(took / 1000),
             static_cast<uint32_t>(took % 1000));
}

// Chooses the refusal by method: 501 for an unknown word, 405 for POST and the codes above
// http_method_put, 404 for the rest. POST gets 405 rather than 404 because a missing handler means
// nothing at that path takes posted data.
void answer_without_handler(HTTP_SERVER_OPERATION* operation, const HeaderText& line) {
  const uint32_t method = operation->method;
  if (method == http_method_unknown) {
    HTTP_LOG(log_level_info, "unknown HTTP operation requested by %I:%u, \"%s\"", operation->peer_address,
             static_cast<uint32_t>(operation->peer_port), line.name);
    // The numbers given to http_set_status are separate from the HTTP code: 252 here goes with an
    // answer of 501.
    http_set_status(operation, 252);
    (void)http_server_send_response(operation, 501, "Not Implemented", nullptr, 0);
  } else if (method == http_method_post || method > http_method_put) {
    HTTP_LOG(log_level_trace, "unsupported HTTP operation requested by %I:%u, \"%s\"", operation->peer_address,
             static_cast<uint32_t>(operation->peer_port), line.name);
    http_set_status(operation, 253);
    (void)http_server_send_response(operation, 405, "Method Not Allowed", nullptr, 0);
  } else {
    HTTP_LOG(log_level_debug, "failed to find resource handler");
    http_set_status(operation, 251);
    (void)http_server_send_response(operation, 404, "Not Found", nullptr, 0);
  }
  http_set_status(operation, 254);
}

}  // namespace

uint32_t http_server_method_code(const char* word) {
  for (const method_entry& entry : kMethods)
    if (std::strcmp(entry.word, word) == 0) return entry.code;
  return http_method_unknown;
}

// Tries the word at each position of the text. The comparison stops at the terminating NUL, so a
// word longer than the remaining text does not match.
bool http_contains_ignoring_case(const char* text, const char* word) {
  const size_t length = std::strlen(word);
  for (; *text != '\0'; ++text)
    if (strncasecmp(text, word, length) == 0) return true;
  // Reached with an empty word only when the text is empty too; an empty word counts as contained
  // in any text.
  return length == 0;
}

bool http_equals_ignoring_case(const char* text, const char* word) { return strcasecmp(text, word) == 0; }

// The three add functions follow one order: create the record, fill in its callbacks, then link
// it. Each fills one kind of callback, and null means the memory could not be had.
ResourceHandler* http_server_add_resource_handler(const char* prefix, int prefix_match, http_page_handler handler,
                                                  void* user) {
  ResourceHandler* record = add_handler(prefix, prefix_match);
  if (record == nullptr) return nullptr;
  record->page_handler = handler;
  record->page_user = user;
  return register_handler(record);
}

ResourceHandler* http_server_add_form_handler(const char* prefix, int prefix_match,
                                              const MultipartFormCallbacks* callbacks, void* user) {
  ResourceHandler* record = add_handler(prefix, prefix_match);
  if (record == nullptr) return nullptr;
  // Only the pointer is kept, so the callbacks must outlive the handler.
  record->form_callbacks = callbacks;
  record->form_user = user;
  return register_handler(record);
}

ResourceHandler* http_server_add_stream_handler(const char* prefix, int prefix_match, const HttpStreamOps* ops,
                                                void* user) {
  ResourceHandler* record = add_handler(prefix, prefix_match);
  if (record == nullptr) return nullptr;
  record->stream_ops = ops;
  record->stream_user = user;
  return register_handler(record);
}

// Works on the complete head. Entry 0 of the headers is the request line, with the method as its
// name and the target and version as its value; the real header fields start at 1. It returns 0 on
// each path, and the outcome is left in the operation.
int http_server_headers_complete(void* user) {
  auto* operation = static_cast<HTTP_SERVER_OPERATION*>(user);
  http_server_head_done(operation);
  http_set_status(operation, 200);
  const HeaderText* headers = nullptr;
  uint32_t count = 0;
  int dropped = 0;
  (void)header_parser_get_headers(operation->parser, &headers, &count, &dropped);
  if (count == 0) {
    HTTP_LOG(log_level_warning, "%u header %s in request from %I:%u", count, "items", operation->peer_address,
             static_cast<uint32_t>(operation->peer_port));
    // Without a request line there is nothing to look up or answer, so the request ends here.
    operation->response_complete = 1;
    return 0;
  }
  http_set_status(operation, 201);
  if (dropped)
    HTTP_LOG(log_level_warning, "%u: header space exceeded; %u fields processed", operation->index, count);
  else
    HTTP_LOG(log_level_debug, "header complete; num_items=%u%s", count, "");
  operation->headers = headers;
  operation->header_count = count;
  // Body bytes that came in together with the head. They are offered through
  // http_server_get_content only to callbacks run from this function, as the pointer is cleared at
  // its end.
  operation->early_body = header_parser_get_body(operation->parser, &operation->early_body_length);
  operation->version = read_version(headers[0].value);
  operation->handler = find_resource_handler(operation, headers[0].name, headers[0].value);
  const char* agent = http_server_get_header(operation, "User-Agent");
  // Decides which file name format download_line uses.
  operation->client_is_msie = agent != nullptr && std::strstr(agent, "MSIE") != nullptr;
  if (operation->handler == nullptr) {
    http_set_status(operation, 250);
    answer_without_handler(operation, headers[0]);
    // Counts requests without a handler; succeeded below counts those that found one, whatever the
    // handler then does.
    ++http_server->failed;
    operation->response_complete = 1;
    return 0;
  }
  http_set_status(operation, 203);
  bool tunnelled = false, expect_continue = false;
  for (uint32_t i = 1; i < count; ++i) {
    const char* name = headers[i].name;
    const char* value = headers[i].value;
    if ((http_equals_ignoring_case(name, "Accept-Encoding") || http_equals_ignoring_case(name, "Content-Type")) &&
        (http_contains_ignoring_case(value, "utf8") || http_contains_ignoring_case(value, "utf-8")))
      operation->utf8 = 1;
    if (http_equals_ignoring_case(name, "Connection") && http_contains_ignoring_case(value, "Keep-Alive"))
      operation->client_asked_keep_alive = 1;
    if (http_equals_ignoring_case(name, "Content-Type") &&
        http_equals_ignoring_case(value, "application/x-norvex-tunneled"))
      tunnelled = true;
    if (http_equals_ignoring_case(name, "Expect") && http_contains_ignoring_case(value, "100-continue"))
      expect_continue = true;
  }
  // Must go out before the dispatch below, since a page handler may send the final answer there
  // and an interim 100 may not follow it.
  if (expect_continue) (void)http_server_send_continue(operation);
  ++http_server->succeeded;
  ResourceHandler* handler = operation->handler;
  HTTP_LOG(log_level_debug, "have resource handler %p", static_cast<const void*>(handler));
  operation->content_stored = 0;
  operation->content_received = 0;
  operation->content_length = 0;
  operation->content_length_known =
      header_parser_get_content_length(operation->parser, &operation->content_length) ? 1 : 0;
  // With the length treated as unknown, a page handler runs at once instead of waiting for the
  // body.
  if (tunnelled && operation->content_length_known && operation->content_length == kTunnelStreamLength)
    operation->content_length_known = 0;
  http_set_status(operation, 204);
  // The kinds are tested in the order stream, form, page, and only one of them is started.
  if (handler->stream_ops != nullptr) {
    HTTP_LOG(log_level_debug, "have request for data tunnelled resource");
    // Without this flag http_server_content_data would drop the data for the stream.
    operation->handler_started = 1;
    // The value returned by open is handed back with each piece of data. Neither this function nor
    // http_server_content_data marks a stream as complete.
    operation->stream_context = handler->stream_ops->open(handler->stream_user, operation);
  } else if (handler->form_callbacks != nullptr) {
    http_set_status(operation, 205);
    HTTP_LOG(log_level_debug, "resetting multipart form reader");
    operation->handler_started = 1;
    // The reader has to be reset before it is given its operation, callbacks and boundary, as the
    // later calls build on the cleared state.
    multipart_reader_reset(&operation->multipart);
    multipart_reader_set_operation(&operation->multipart, operation);
    multipart_reader_begin(&operation->multipart, handler->form_callbacks, handler->form_user,
                           operation->content_length);
    (void)multipart_reader_find_boundary(&operation->multipart, headers, count);
  } else if (handler->page_handler != nullptr) {
    http_set_status(operation, 206);
    HTTP_LOG(log_level_debug, "have page_handler_fn %p, length_known=%u, content_length=%u",
             reinterpret_cast<const void*>(handler->page_handler), operation->content_length_known,
             operation->content_length);
    // There are three cases. With a content_size of 1000, a declared 1001 is refused here, an
    // absent length or 0 runs the handler now, and 1 to 1000 starts nothing, leaving the handler
    // to http_server_content_data.
    if (operation->content_length_known && operation->content_length > operation->content_size) {
      // A body over the content buffer is refused as soon as its length is
      // declared: the page, then the close, without reading the body (which
      // would only be thrown away, on an operation held until it all came).
      http_set_status(operation, 209);
      (void)http_server_send_too_big(operation);
      operation->body_refused = 1;
      operation->response_complete = 1;
    } else if (!operation->content_length_known || operation->content_length == 0) {
      http_set_status(operation, 207);
      call_page_handler(operation, kHeadThresholdMs);
      http_set_status(operation, 208);
    }
  } else {
    // A record with no callbacks has nobody to answer, so the request is closed off as done.
    http_set_status(operation, 210);
    operation->response_complete = 1;
  }
  http_set_status(operation, 211);
  operation->early_body = nullptr;
  operation->early_body_length = 0;
  return 0;
}

// Takes one piece of the body, in the order received, and passes it on by the kind of handler. It
// may be called many times for one request.
int http_server_content_data(void* user, const char* data, uint32_t length) {
  auto* operation = static_cast<HTTP_SERVER_OPERATION*>(user);
  http_set_status(operation, 300);
  HTTP_LOG(log_level_debug, "content_data %p+%u", static_cast<const void*>(data), length);
  ResourceHandler* handler = operation->handler;
  if (handler == nullptr) {
    http_set_status(operation, 301);
    operation->response_complete = 1;
  } else if (handler->page_handler != nullptr) {
    http_set_status(operation, 302);
    // The handler already ran with the head in this case, so the data is dropped and the request
    // marked done.
    if (!operation->content_length_known) {
      http_set_status(operation, 310);
      operation->response_complete = 1;
      return 0;
    }
    http_set_status(operation, 303);
    // A body of exactly the content size is stored and handled; a larger one
    // was refused with the head and never gets here.
    if (operation->content_length <= operation->content_size &&
        length <= operation->content_size - operation->content_stored) {
      std::memcpy(operation->content + operation->content_stored, data, length);
      operation->content_stored += length;
      http_set_status(operation, 304);
    }
    // Counts what arrived, while content_stored counts what was copied; the handler needs both to
    // reach the declared length.
    operation->content_received += length;
    http_set_status(operation, 305);
    // For a length of 1000 sent as 600 and 400, the first piece leaves 600 and waits, and the
    // second reaches 1000 and runs the handler.
    if (operation->content_received >= operation->content_length && !operation->handler_started) {
      http_set_status(operation, 306);
      if (operation->content_stored == operation->content_length) {
        http_set_status(operation, 307);
        call_page_handler(operation, kBodyThresholdMs);
        http_set_status(operation, 308);
      }
    }
  } else if (handler->form_callbacks != nullptr) {
    http_set_status(operation, 311);
    // The reader is set up only where handler_started is set, so it must not be fed before that.
    if (operation->handler_started) {
      http_set_status(operation, 312);
      multipart_reader_feed(&operation->multipart, data, length);
      http_set_status(operation, 313);
      if (multipart_reader_done(&operation->multipart)) operation->response_complete = 1;
      http_set_status(operation, 314);
    }
  } else if (handler->stream_ops != nullptr) {
    if (operation->handler_started) {
      HTTP_LOG(log_level_trace, "%u : have %u bytes of tunnelled content data", operation->index, length);
      (void)handler->stream_ops->data(operation->stream_context, operation, data, length);
    }
  } else {
    http_set_status(operation, 315);
  }
  return 0;
}

uint32_t http_server_get_method(HTTP_SERVER_OPERATION* operation) { return operation->method; }

uint32_t http_server_get_version(HTTP_SERVER_OPERATION* operation) { return operation->version; }

// The text is not terminated at the path's end, so callers need the length. The pointer is null
// when the method had no lookup.
const char* http_server_get_url(HTTP_SERVER_OPERATION* operation, uint32_t* length) {
  if (length != nullptr) *length = operation->path_length;
  return operation->path;
}

const char* http_server_get_query(HTTP_SERVER_OPERATION* operation, uint32_t* length) {
  if (length != nullptr) *length = operation->query_length;
  return operation->query;
}

void http_server_get_peer(HTTP_SERVER_OPERATION* operation, uint32_t* address, uint16_t* port) {
  if (address != nullptr) *address = operation->peer_address;
  if (port != nullptr) *port = operation->peer_port;
}

void http_server_get_local(HTTP_SERVER_OPERATION* operation, uint32_t* address, uint16_t* port) {
  if (address != nullptr) *address = operation->local_address;
  if (port != nullptr) *port = operation->local_port;
}

// Compares names with case and returns the first match, or null. Starting at 1 keeps the request
// line from being taken for a field.
const char* http_server_get_header(HTTP_SERVER_OPERATION* operation, const char* name) {
  const HeaderText* headers = nullptr;
  uint32_t count = 0;
  if (!header_parser_get_headers(operation->parser, &headers, &count, nullptr)) return nullptr;
  for (uint32_t i = 1; i < count; ++i)
    if (std::strcmp(headers[i].name, name) == 0) return headers[i].value;
  return nullptr;
}

// The same search without regard to case, for names that clients spell differently.
const char* http_server_find_header_ignoring_case(HTTP_SERVER_OPERATION* operation, const char* name) {
  const HeaderText* headers = nullptr;
  uint32_t count = 0;
  if (!header_parser_get_headers(operation->parser, &headers, &count, nullptr)) return nullptr;
  for (uint32_t i = 1; i < count; ++i)
    if (strcasecmp(headers[i].name, name) == 0) return headers[i].value;
  return nullptr;
}

const char* http_server_find_item(HTTP_SERVER_OPERATION* operation, const char* name) {
  return http_server_find_header_ignoring_case(operation, name);
}

const char* http_server_get_host(HTTP_SERVER_OPERATION* operation) {
  return http_server_get_header(operation, "Host");
}

// Gives the stored body of a page request. No NUL is added when it is stored, so the length marks
// its end.
const char* http_server_get_form_content(HTTP_SERVER_OPERATION* operation, uint32_t* length) {
  if (length != nullptr) *length = operation->content_stored;
  return operation->content;
}

// Gives the bytes that came with the head, not the stored body; that is
// http_server_get_form_content.
const char* http_server_get_content(HTTP_SERVER_OPERATION* operation, uint32_t* length) {
  if (length != nullptr) *length = operation->early_body_length;
  return operation->early_body;
}

int http_server_is_utf8(HTTP_SERVER_OPERATION* operation) { return operation->utf8 ? 1 : 0; }

// Has to be called before the head is sent, as the flag adds a header line there.
void http_server_set_utf8(HTTP_SERVER_OPERATION* operation) { operation->utf8 = 1; }
