// Fuzzes the server's request side over one operation without a socket (its
// answers go nowhere): the head through the header parser, handler lookup,
// content_data into the content buffer, the multipart reader of a form
// handler and a stream handler's data, with the page handler reading every
// accessor. The first byte splits the stream into pieces of that size (1 to
// 256), as receives would.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "shared/http_stack/http_server.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"

namespace {

int page(void*, HTTP_SERVER_OPERATION* operation) {
  uint32_t length = 0;
  (void)http_server_get_url(operation, &length);
  (void)http_server_get_query(operation, &length);
  (void)http_server_get_form_content(operation, &length);
  (void)http_server_get_content(operation, &length);
  char value[32];
  (void)http_server_get_cookie(operation, "a", value, sizeof value);
  (void)http_server_get_pragma(operation, "no-cache", value, sizeof value);
  (void)http_server_get_if_none_match(operation, value, sizeof value);
  (void)http_server_not_modified_since(operation, 784111777);
  uint32_t scheme = 0;
  const char* credentials = nullptr;
  // The scheme is tested after the call because the call fills it; credentials of another scheme
  // skip the Basic decoder.
  if (http_server_get_authorization(operation, &scheme, &credentials) && scheme == http_auth_basic) {
    char user[16], password[16];
    (void)http_server_decode_basic(credentials, user, sizeof user, password, sizeof password);
  }
  HttpDigestCredentials digest;
  if (http_server_parse_digest(&digest, operation)) (void)http_server_check_digest(&digest, operation, U"pw", 0);
  uint32_t size = 0;
  char* buffer = http_server_get_page_buffer(operation, &size);
  // Claims no more bytes than the page buffer has: a length of 700 with a size of 512 gives 512.
  // `size` starts at 0, so a call that left it alone would give an empty page.
  const uint32_t shown = std::min<uint32_t>(length, size);
  return http_server_generate_page(operation, "text/html", buffer, static_cast<int32_t>(shown));
}

// The form callbacks allocate nothing: the user pointer passes through as form and item handle, so
// the end callbacks have nothing to free.
void* form_begin(void* user, HTTP_SERVER_OPERATION*, uint32_t) { return user; }
void* item_begin(void* form, HTTP_SERVER_OPERATION*, const char*) { return form; }
void item_data(void*, HTTP_SERVER_OPERATION*, void*, const char*, uint32_t) {}
void item_end(void*, HTTP_SERVER_OPERATION*, void*, uint32_t) {}
void form_end(void*, HTTP_SERVER_OPERATION*, uint32_t) {}
// The initialisers are positional, so their order must follow the struct's fields.
const MultipartFormCallbacks kForm = {form_begin, item_begin, item_data, item_end, form_end};

void* stream_open(void* user, HTTP_SERVER_OPERATION*) { return user; }
int stream_data(void*, HTTP_SERVER_OPERATION*, const char*, uint32_t) { return 0; }
void stream_close(void*, HTTP_SERVER_OPERATION*) {}
const HttpStreamOps kStream = {stream_open, stream_data, stream_close};

// The static's initialiser runs once per process, on the first input. Later inputs reuse the same
// operation, so state that one leaves behind can reach the next. A null result is kept as well.
HTTP_SERVER_OPERATION* operation_for_fuzzing() {
  static HTTP_SERVER_OPERATION* operation = [] {
    list_module_init();
    debug_pthread_init();
    http_server_state_create(1, 1, 2048, 512);
    (void)http_server_add_resource_handler("page", 1, page, nullptr);
    (void)http_server_add_resource_handler("page", 0, page, nullptr);
    (void)http_server_add_form_handler("form", 1, &kForm, nullptr);
    (void)http_server_add_stream_handler("stream", 1, &kStream, nullptr);
    return http_server_operation_create(1);
  }();
  return operation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  HTTP_SERVER_OPERATION* operation = operation_for_fuzzing();
  if (operation == nullptr) std::abort();
  // Adding one maps 0 to 1 and 255 to 256, so the step is never 0 and the loop below advances.
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  operation->requests_on_connection = 1;
  http_server_request_begin(operation);
  for (size_t at = 0; at < length && !operation->response_complete; at += piece) {
    // The last piece may be short: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
    const uint32_t count = static_cast<uint32_t>(std::min(piece, length - at));
    const int32_t consumed = header_parser_feed(operation->parser, stream + at, count);
    // The comparison is signed, so a negative result ends the feeding just as a partly consumed
    // piece does.
    if (consumed < static_cast<int32_t>(count)) break;
  }
  // Reached however the loop ended, so each begin is paired with an end before the operation is
  // reused.
  http_server_request_end(operation);
  if (operation->content_stored > operation->content_size) std::abort();
  http_server_release_keep_alive(operation);
  return 0;
}
