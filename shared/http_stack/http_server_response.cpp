// shared/http_stack/http_server_response.cpp: the response functions, the
// per-request response settings, the conditional-request helpers and HTTP dates.
#include <strings.h>

#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "shared/http_stack/http_compress.h"
#include "shared/http_stack/http_server.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"

// Builds the answers to a request and sends them over the plain socket or the TLS connection.
// Handlers first store settings such as cookie, ETag or file name in the operation; the answer
// functions then turn the stored fields into header lines, so a setting made after the head has
// gone has no effect on it. A whole page goes through http_server_generate_page, which may
// compress it and keep the connection, while a page of unknown size goes out by begin, chunks and
// a last call. The helpers at the end compare request headers with stored dates and tags and
// convert HTTP dates.
#define HTTP_LOG(level, ...) log_output_print_typed(http_server->category, level, __VA_ARGS__)

namespace {

// Smaller pages are sent as they are; 499 bytes are not compressed, 500 may be.
constexpr uint32_t kCompressMinimum = 500;
constexpr size_t kHeadBytes = 2048;

// Indexed by tm_wday, where 0 is Sunday. The month table below is indexed by tm_mon from 0 and
// also serves http_parse_date.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_head(HTTP_SERVER_OPERATION* operation) { return operation->method == http_method_head; }

void send_text(HTTP_SERVER_OPERATION* operation, const TextBuffer& head) {
  (void)http_server_send(operation, head.data, head.length);
}

// Head and body go out in one send when they fit together: the connection sends without
// delay, so a second send would be a packet of its own and cost the client another wake-up
// (a third of the requests per second on small kept-alive pages).
constexpr size_t kJoinedBytes = 8192;

void send_head_and_body(HTTP_SERVER_OPERATION* operation, const TextBuffer& head, const void* body,
                        size_t body_length) {
  // A HEAD request gets the same head, including the Content-Length of the body, but not the body
  // itself.
  if (body == nullptr || body_length == 0 || is_head(operation)) {
    send_text(operation, head);
    return;
  }
  // A head of 300 bytes and a body of 7892 make 8192 and still go together; one byte more means
  // two sends.
  if (head.length + body_length <= kJoinedBytes) {
    char joined[kJoinedBytes];
    std::memcpy(joined, head.data, head.length);
    std::memcpy(joined + head.length, body, body_length);
    (void)http_server_send(operation, joined, head.length + body_length);
    return;
  }
  send_text(operation, head);
  (void)http_server_send(operation, body, body_length);
}

void cookie_line(HTTP_SERVER_OPERATION* operation, TextBuffer* head) {
  // In these settings an empty string means not set, and the header line is left out.
  if (operation->cookie[0] != '\0') (void)text_buffer_print_typed(head, "Set-Cookie: %s\r\n", operation->cookie);
}

void last_modified_line(HTTP_SERVER_OPERATION* operation, TextBuffer* head) {
  // Zero stands for no date, so a modification time of 0 is not reported.
  if (operation->last_modified == 0) return;
  char date[64];
  http_format_date(date, sizeof date, operation->last_modified);
  (void)text_buffer_print_typed(head, "Last-Modified: %s\r\n", date);
}

void cache_control_line(HTTP_SERVER_OPERATION* operation, TextBuffer* head) {
  // An explicit text takes precedence, and no_store is looked at only when that text is empty.
  if (operation->cache_control[0] != '\0')
    (void)text_buffer_print_typed(head, "Cache-control: %s\r\n", operation->cache_control);
  else if (operation->no_store)
    (void)text_buffer_puts(head, "Cache-control: no-store\r\n");
}

void download_line(HTTP_SERVER_OPERATION* operation, TextBuffer* head) {
  if (operation->filename[0] == '\0') return;
  // The name is sent without quotes, so characters that separate or delimit header values are
  // replaced by a dash: a;b=c.txt becomes a-b-c.txt. This changes the stored name itself; doing it
  // twice gives the same result.
  for (char* c = operation->filename; *c != '\0'; ++c)
    if (std::strchr("*<>[]=+\"\\/,;:", *c) != nullptr) *c = '-';
  if (operation->client_is_msie)
    (void)text_buffer_print_typed(head, "Content-disposition: attachment; filename=%w\r\n", operation->filename);
  else
    (void)text_buffer_print_typed(head, "Content-disposition: attachment; filename=%s\r\n", operation->filename);
}

// The error and challenge answers share this shape.
int send_closing_answer(HTTP_SERVER_OPERATION* operation, const char* status_line, const char* challenge,
                        const char* body, uint32_t body_length, const char* what) {
  // Assembles the status line, an optional challenge line, the cookie and the body headers, and
  // asks for the connection to be closed. Without a body there is no length line, and the close
  // marks the end of the answer.
  char storage[kHeadBytes];
  TextBuffer head = text_buffer_over(storage);
  (void)text_buffer_puts(&head, status_line);
  if (challenge != nullptr) (void)text_buffer_puts(&head, challenge);
  (void)text_buffer_puts(&head, "Connection: close\r\n");
  cookie_line(operation, &head);
  if (body != nullptr && body_length != 0)
    (void)text_buffer_print_typed(&head, "Content-Type: text/html\r\nContent-Length: %u\r\n", body_length);
  (void)text_buffer_puts(&head, "\r\n");
  // The text in what is used only for this log line.
  HTTP_LOG(log_level_debug, "%s response header size: %u", what, static_cast<uint32_t>(head.length));
  send_head_and_body(operation, head, body, body_length);
  return 1;
}

// Null clears the field. A text that does not fit with its NUL is refused with 0 and the old value
// stays: a field of 64 bytes takes 63 characters.
int copy_setting(char* field, size_t size, const char* text) {
  if (text == nullptr) {
    field[0] = '\0';
    return 1;
  }
  const size_t length = std::strlen(text);
  if (length >= size) return 0;
  std::memcpy(field, text, length + 1);
  return 1;
}

// Skips blanks; reads up to `limit` digits. False when there is none.
bool read_number(const char** cursor, uint32_t* value, int limit) {
  while (**cursor == ' ') ++*cursor;
  int digits = 0;
  *value = 0;
  // With a limit of 2, "123" gives 12 and leaves the cursor on the 3. The limits of 2 and 4 used
  // here keep the value far from overflow.
  while (digits < limit && **cursor >= '0' && **cursor <= '9') {
    *value = *value * 10 + static_cast<uint32_t>(**cursor - '0');
    ++*cursor;
    ++digits;
  }
  return digits > 0;
}

}  // namespace

// Returns what the transport reports, or -1 when the operation has neither. Callers that care
// about success compare the result with the length, so a short send counts as a failure.
long http_server_send(HTTP_SERVER_OPERATION* operation, const void* data, size_t length) {
  if (operation->socket != platform_socket_none) return platform_socket_send(operation->socket, data, length);
  if (operation->connection != nullptr) return ssl_socket_write(operation->connection, data, length);
  return -1;
}

// Sends a complete 200 answer. A negative length means the size is not known: the head is sent
// without Content-Length, and the data is not sent from here.
int http_server_generate_page(HTTP_SERVER_OPERATION* operation, const char* content_type, const char* data,
                              int32_t length) {
  const bool given = length >= 0;
  uint32_t size = given ? static_cast<uint32_t>(length) : 0;
  // Only data lying in the operation's own page buffer can be checked against its size; other
  // pointers rely on the caller's length.
  if (data != nullptr && data >= operation->page && data < operation->page + operation->page_size) {
    // Counts from the start of the buffer and in 64 bits, so the sum cannot wrap. With a page_size
    // of 1000, data at offset 100 and a length of 950 give 1050, and the page is refused.
    const uint64_t used = static_cast<uint64_t>(data - operation->page) + size;
    if (used > operation->page_size) {
      // Sending would read past the page buffer: refuse the page instead.
      HTTP_LOG(log_level_error, "page buffer exceeded; using %u of %u", static_cast<uint32_t>(used),
               operation->page_size);
      return http_server_send_response(operation, 500, "Internal Server Error", nullptr, 0);
    }
    // Multiplying both sides avoids rounding: of 1000 bytes, 950 is still quiet and 951 logs the
    // warning.
    if (used * 100 > static_cast<uint64_t>(operation->page_size) * 95) {
      // The path has no terminator at its end, so it is copied here by length before it is logged
      // as a string.
      char path[128];
      if (operation->path != nullptr)
        (void)print_typed_to_buffer(path, "%*.*s", static_cast<int32_t>(operation->path_length),
                                    static_cast<int32_t>(operation->path_length), operation->path);
      HTTP_LOG(log_level_warning, "more than 95%% of page buffer used, generating \"%s\"",
               operation->path != nullptr ? path : "unknown");
    }
  }
  // Compares only the first nine characters, so a type followed by a charset parameter also counts
  // as HTML.
  const bool html = content_type != nullptr && std::strncmp(content_type, "text/html", 9) == 0;
  const bool try_compress =
      given && size >= kCompressMinimum && html && http_server_accepts_encoding(operation, "gzip");
  // Called before compression, so the hook sees the readable page.
  if (http_server->page_hook != nullptr && html)
    http_server->page_hook(http_server->page_hook_user, operation->path, operation->path_length, data, size);
  char storage[kHeadBytes];
  TextBuffer head = text_buffer_over(storage);
  (void)text_buffer_puts(&head, "HTTP/1.1 200 OK\r\n");
  last_modified_line(operation, &head);
  bool keep_alive = false;
  // The grant is asked for only when keep-alive is allowed, and its answer decides. An HTTP/1.1
  // client that is kept gets no Connection line, because staying open is the default there.
  if (http_server_keep_alive_allowed(operation)) keep_alive = http_server_grant_keep_alive(operation);
  if (!keep_alive)
    (void)text_buffer_puts(&head, "Connection: close\r\n");
  else if (operation->version < 110)
    // An HTTP/1.0 client closes only when told to keep the connection; without
    // this line it would wait for the close that never comes.
    (void)text_buffer_puts(&head, "Connection: Keep-Alive\r\n");
  cookie_line(operation, &head);
  cache_control_line(operation, &head);
  if (operation->etag[0] != '\0') (void)text_buffer_print_typed(&head, "ETag: %s\r\n", operation->etag);
  if (operation->pragma[0] != '\0') (void)text_buffer_print_typed(&head, "Pragma: %s\r\n", operation->pragma);
  // A length of -1 (the caller gives no length) still names the type.
  if (length != 0 && content_type != nullptr)
    (void)text_buffer_print_typed(&head, "Content-Type: %s\r\n", content_type);
  bool compressed = false;
  if (try_compress) {
    // A null buffer is no error; the page then goes out uncompressed.
    http_compress_buffer* buffer = http_compress_take_buffer();
    if (buffer != nullptr) {
      const uint64_t started = platform_clock_ms();
      size_t produced = 0;
      // The result is used only if it is smaller than the page and fits the page buffer it is
      // copied into.
      if (http_compress_response(&produced, buffer, http_compress_form_gzip, data, size) && produced < size &&
          produced < operation->page_size) {
        // The source may be this same page buffer, so compression writes to a separate buffer and
        // the page is overwritten only after it succeeded. A failed try leaves the original intact
        // for sending.
        std::memcpy(operation->page, http_compress_buffer_data(buffer), produced);
        HTTP_LOG(log_level_trace, "%u: using \"%s\" compression; %u -> %u (%u ms)", operation->index, "gzip",
                 size, static_cast<uint32_t>(produced), static_cast<uint32_t>(platform_clock_ms() - started));
        data = operation->page;
        // The Content-Length below must name the compressed size: a page of 6000 bytes packed to
        // 1500 announces 1500.
        size = static_cast<uint32_t>(produced);
        compressed = true;
        (void)text_buffer_puts(&head, "Content-Encoding: gzip\r\n");
      }
      // Given back whether or not the result was used, and only after the bytes were copied out.
      http_compress_give_buffer(buffer);
    }
  }
  if (length != 0) {
    // Left out for a compressed page, which already has its Content-Encoding line.
    if (operation->utf8 && !compressed) (void)text_buffer_puts(&head, "Content-Encoding: utf8\r\n");
    if (given) (void)text_buffer_print_typed(&head, "Content-Length: %u\r\n", size);
  }
  download_line(operation, &head);
  (void)text_buffer_puts(&head, "\r\n");
  HTTP_LOG(log_level_debug, "success response header size: %u", static_cast<uint32_t>(head.length));
  // For an unknown length the body pointer is dropped, so only the head is sent.
  send_head_and_body(operation, head, given ? data : nullptr, size);
  return 1;
}

// Sends an answer with any code and closes. The reason becomes part of the status line, and a null
// body or zero length gives a head alone.
int http_server_send_response(HTTP_SERVER_OPERATION* operation, uint32_t code, const char* reason,
                              const char* body, uint32_t body_length) {
  char status_line[160];
  (void)print_typed_to_buffer(status_line, "HTTP/1.1 %u %s\r\n", code, reason);
  char what[24];
  (void)print_typed_to_buffer(what, "code %u", code);
  return send_closing_answer(operation, status_line, nullptr, body, body_length, what);
}

int http_server_send_busy(HTTP_SERVER_OPERATION* operation, const char* body, uint32_t body_length) {
  return send_closing_answer(operation, "HTTP/1.1 500 Server busy\r\n", nullptr, body, body_length, "server busy");
}

int http_server_send_not_implemented(HTTP_SERVER_OPERATION* operation) {
  static constexpr char kAnswer[] = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)http_server_send(operation, kAnswer, sizeof kAnswer - 1);
  return 1;
}

// An interim answer: it has no header lines, and the final answer to the same request still
// follows.
int http_server_send_continue(HTTP_SERVER_OPERATION* operation) {
  static constexpr char kAnswer[] = "HTTP/1.1 100 Continue\r\n\r\n";
  (void)http_server_send(operation, kAnswer, sizeof kAnswer - 1);
  return 1;
}

// Sends only a head, as a 304 carries no body. The date line appears when
// http_server_not_modified_since stored the time beforehand.
int http_server_send_not_modified(HTTP_SERVER_OPERATION* operation) {
  char storage[kHeadBytes];
  TextBuffer head = text_buffer_over(storage);
  (void)text_buffer_puts(&head, "HTTP/1.1 304 Not modified\r\n");
  last_modified_line(operation, &head);
  (void)text_buffer_puts(&head, "Connection: close\r\n");
  // Of the answers built here, this is the one that carries the refresh setting.
  if (operation->refresh[0] != '\0') (void)text_buffer_print_typed(&head, "Refresh: %s\r\n", operation->refresh);
  cookie_line(operation, &head);
  if (operation->etag[0] != '\0') (void)text_buffer_print_typed(&head, "ETag: %s\r\n", operation->etag);
  cache_control_line(operation, &head);
  (void)text_buffer_puts(&head, "\r\n");
  send_text(operation, head);
  return 1;
}

// Sends the client to another page of this server, to be fetched with GET as 303 asks. The slash
// before the target is added here, so "status" is the right form and "/status" would give two
// slashes.
int http_server_send_redirect(HTTP_SERVER_OPERATION* operation, const char* target) {
  char storage[kHeadBytes];
  TextBuffer head = text_buffer_over(storage);
  (void)text_buffer_puts(&head, "HTTP/1.1 303 See Other\r\nConnection: close\r\n");
  cookie_line(operation, &head);
  // A connection object means the request came over TLS, and the redirect has to stay on that
  // scheme.
  const char* scheme = operation->connection != nullptr ? "https" : "http";
  const char* host = http_server_get_host(operation);
  if (host != nullptr && host[0] != '\0') {
    HTTP_LOG(log_level_trace, "%u: redirecting via host name \"%s\" to \"%s\"", operation->index, host, target);
    (void)text_buffer_print_typed(&head, "Location: %s://%s/%s\r\n", scheme, host, target);
  } else {
    // Without a Host header the address on which the request arrived takes its place.
    HTTP_LOG(log_level_trace, "%u: redirecting via IP address %I to \"%s\"", operation->index,
             operation->local_address, target);
    (void)text_buffer_print_typed(&head, "Location: %s://%I/%s\r\n", scheme, operation->local_address, target);
  }
  (void)text_buffer_puts(&head, "\r\n");
  HTTP_LOG(log_level_debug, "redirect response header size: %u", static_cast<uint32_t>(head.length));
  send_text(operation, head);
  return 1;
}

int http_server_send_basic_challenge(HTTP_SERVER_OPERATION* operation, const char* realm, const char* body,
                                     uint32_t body_length) {
  // Stays empty when there is no realm; the 401 then goes out without a WWW-Authenticate line.
  char challenge[256] = "";
  if (realm != nullptr) (void)print_typed_to_buffer(challenge, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
  return send_closing_answer(operation, "HTTP/1.1 401 Access denied\r\n", challenge, body, body_length,
                             "access denied");
}

// A missing nonce or opaque value is sent as an empty string, while a missing realm drops the
// whole challenge.
int http_server_send_digest_challenge(HTTP_SERVER_OPERATION* operation, const char* realm, const char* nonce,
                                      const char* opaque, const char* body, uint32_t body_length) {
  char challenge[512] = "";
  if (realm != nullptr)
    (void)print_typed_to_buffer(challenge,
                                "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"\r\n",
                                realm, nonce != nullptr ? nonce : "", opaque != nullptr ? opaque : "");
  return send_closing_answer(operation, "HTTP/1.1 401 Access denied\r\n", challenge, body, body_length,
                             "access denied");
}

// Sends nothing. It stores the type and marks the head as unsent, so settings can still be changed
// until the first chunk with data.
void http_server_begin_chunked(HTTP_SERVER_OPERATION* operation, const char* content_type) {
  (void)copy_string_bounded(operation->chunked_content_type, sizeof operation->chunked_content_type,
                            content_type != nullptr ? content_type : "");
  operation->chunked_header_sent = 0;
}

// Sends one piece of a page, with the head in front of the first one. Returns 1 on success and 0
// when any part was not sent in full.
int http_server_send_chunk(HTTP_SERVER_OPERATION* operation, const char* data, uint32_t length) {
  // An empty chunk would be read as the end of the body, so it is skipped. For HEAD the head stays
  // unsent too, and http_server_send_page later produces it.
  if (length == 0 || is_head(operation)) return 1;
  // Clients below HTTP/1.1 do not know chunked coding; they get the bare data, and the close ends
  // it.
  const bool chunked = operation->version >= 110;
  if (!operation->chunked_header_sent) {
    char storage[kHeadBytes];
    TextBuffer head = text_buffer_over(storage);
    (void)text_buffer_puts(&head, chunked ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
    (void)text_buffer_puts(&head, "Connection: close\r\n");
    cookie_line(operation, &head);
    cache_control_line(operation, &head);
    (void)text_buffer_print_typed(&head, "Content-Type: %s\r\n", operation->chunked_content_type);
    if (operation->utf8) (void)text_buffer_puts(&head, "Content-Encoding: utf8\r\n");
    download_line(operation, &head);
    if (chunked) (void)text_buffer_puts(&head, "Transfer-Encoding: chunked\r\n");
    (void)text_buffer_puts(&head, "\r\n");
    HTTP_LOG(log_level_debug, "chunked response header size: %u", static_cast<uint32_t>(head.length));
    // Set before the send, so a failed head is not sent a second time by the next chunk.
    operation->chunked_header_sent = 1;
    if (http_server_send(operation, head.data, head.length) != static_cast<long>(head.length)) return 0;
  }
  if (chunked) {
    // The size goes in front of the chunk in hexadecimal: 300 bytes give 12C. Eight digits, the
    // line end and a NUL fit in 16 bytes.
    char size_line[16];
    const int32_t size_length = print_typed_to_buffer(size_line, "%X\r\n", length);
    if (http_server_send(operation, size_line, static_cast<size_t>(size_length)) != size_length) return 0;
  }
  if (http_server_send(operation, data, length) != static_cast<long>(length)) return 0;
  // The line end after the data belongs to the chunk format and is not counted in its size.
  if (chunked && http_server_send(operation, "\r\n", 2) != 2) return 0;
  return 1;
}

// Sends the zero chunk that ends the body. The head must have gone out with an earlier chunk,
// which http_server_send_page checks before calling this.
int http_server_end_chunked(HTTP_SERVER_OPERATION* operation) {
  if (operation->version < 110 || is_head(operation)) return 1;
  return http_server_send(operation, "0\r\n\r\n", 5) == 5 ? 1 : 0;
}

// Finishes a page begun with http_server_begin_chunked. If no chunk has gone out, the data is sent
// as an ordinary page with a length and possibly compression; otherwise it becomes the last chunk,
// followed by the end mark.
int http_server_send_page(HTTP_SERVER_OPERATION* operation, const char* data, int32_t length) {
  if (!operation->chunked_header_sent)
    return http_server_generate_page(operation, operation->chunked_content_type, data, length);
  const int sent = length > 0 ? http_server_send_chunk(operation, data, static_cast<uint32_t>(length)) : 1;
  // When the last chunk fails, the end mark is not sent.
  return sent && http_server_end_chunked(operation);
}

// Pages built in this buffer are checked against its size when they are sent, and a compressed
// page replaces the contents.
char* http_server_get_page_buffer(HTTP_SERVER_OPERATION* operation, uint32_t* size) {
  if (size != nullptr) *size = operation->page_size;
  return operation->page;
}

void http_server_page_text_buffer(HTTP_SERVER_OPERATION* operation, TextBuffer* buffer) {
  *buffer = text_buffer_over(operation->page, operation->page_size);
}

// Builds its page in the operation's page buffer, so anything a handler had put there is lost. It
// goes out as a normal 200 page.
int http_server_send_too_big(HTTP_SERVER_OPERATION* operation) {
  HTTP_LOG(log_level_error, "form contents for \"%*.*s\" too big (%u bytes)",
           static_cast<int32_t>(operation->path_length), static_cast<int32_t>(operation->path_length),
           operation->path, operation->content_length);
  TextBuffer page;
  http_server_page_text_buffer(operation, &page);
  (void)text_buffer_puts(&page,
                         "<html>\n<head>\n<title>\nForm contents too big\n</title>\n</head>\n<body>\n<br>\n"
                         "<b>Form contents too big</b>\n<br>\n<br>\n"
                         "It has not been possible to process the submitted data for this page.\n<br>\n");
  (void)text_buffer_print_typed(&page, "This is because %u bytes of data were posted and the internal limit is %u bytes.",
                                operation->content_length, operation->content_size);
  (void)text_buffer_puts(&page, "</body>\n</html>\n");
  return http_server_generate_page(operation, "text/html", page.data, static_cast<int32_t>(page.length));
}

int http_server_set_refresh(HTTP_SERVER_OPERATION* operation, const char* text) {
  return copy_setting(operation->refresh, sizeof operation->refresh, text);
}

// A text set here replaces the no-store line, even when http_server_set_no_store was called as
// well.
int http_server_set_cache_control(HTTP_SERVER_OPERATION* operation, const char* text) {
  return copy_setting(operation->cache_control, sizeof operation->cache_control, text);
}

int http_server_set_no_store(HTTP_SERVER_OPERATION* operation) {
  operation->no_store = 1;
  return 1;
}

// Holds one cookie per answer, and a later call replaces it. A null name or value removes it.
int http_server_set_cookie(HTTP_SERVER_OPERATION* operation, const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    operation->cookie[0] = '\0';
    return 1;
  }
  // Counts the equals sign and leaves room for the NUL: in a field of 64 bytes, name and value may
  // have 62 characters together. A refusal keeps the earlier cookie.
  if (std::strlen(name) + std::strlen(value) + 1 >= sizeof operation->cookie) return 0;
  (void)print_typed_to_buffer(operation->cookie, "%s=%s", name, value);
  return 1;
}

// Reports success without looking at the result of the bounded copy, unlike the settings that go
// through copy_setting.
int http_server_set_pragma(HTTP_SERVER_OPERATION* operation, const char* text) {
  (void)copy_string_bounded(operation->pragma, sizeof operation->pragma, text != nullptr ? text : "");
  return 1;
}

// The text is put into the header as it stands, so quotes have to be part of it.
int http_server_set_etag(HTTP_SERVER_OPERATION* operation, const char* text) {
  return copy_setting(operation->etag, sizeof operation->etag, text);
}

int http_server_set_etag_number(HTTP_SERVER_OPERATION* operation, uint32_t number) {
  (void)print_typed_to_buffer(operation->etag, "%u", number);
  return 1;
}

// Returns the caller's own pointer, not the stored copy that download_line later rewrites.
const char* http_server_set_filename(HTTP_SERVER_OPERATION* operation, const char* name) {
  (void)copy_string_bounded(operation->filename, sizeof operation->filename, name != nullptr ? name : "");
  return name;
}

// Takes effect when called from inside a page handler, because call_page_handler sets its own
// value just before the call. Zero turns the slow message off.
int http_server_set_slow_threshold(HTTP_SERVER_OPERATION* operation, uint32_t milliseconds) {
  operation->slow_threshold_ms = milliseconds;
  return 1;
}

// Stores the time as a side effect, so that the answer carries it as Last-Modified whichever way
// the test goes. An equal date counts as not modified; a missing or unreadable one gives 0, so the
// page is sent. Sending the 304 is left to the caller.
int http_server_not_modified_since(HTTP_SERVER_OPERATION* operation, time_t modified) {
  operation->last_modified = modified;
  const char* value = http_server_find_header_ignoring_case(operation, "If-Modified-Since");
  time_t since = 0;
  return value != nullptr && http_parse_date(value, &since) && since >= modified ? 1 : 0;
}

// Copies the header text for the caller to compare. Returns 0 and leaves the buffer alone when the
// header is missing or does not fit.
int http_server_get_if_none_match(HTTP_SERVER_OPERATION* operation, char* buffer, size_t size) {
  const char* value = http_server_find_header_ignoring_case(operation, "if-none-match");
  if (value == nullptr || std::strlen(value) >= size) return 0;
  std::memcpy(buffer, value, std::strlen(value) + 1);
  return 1;
}

// Looks for a name in a comma-separated list, decoding each piece first. With name_before_equals
// the part before the equals sign is compared without case; otherwise the whole piece has to match
// exactly. For "a=1,b=2" and the name b, the second piece matches and the value is "2".
bool http_server_list_has(const char* list, const char* name, bool name_before_equals, char* value, size_t size) {
  // Cleared first, so a miss, or a match without a value, leaves an empty string.
  if (value != nullptr && size != 0) value[0] = '\0';
  const size_t name_length = std::strlen(name);
  while (list != nullptr && *list != '\0') {
    const char* comma = std::strchr(list, ',');
    const size_t piece_length = comma != nullptr ? static_cast<size_t>(comma - list) : std::strlen(list);
    char piece[256];
    // One byte is held back for the NUL added below. A negative result makes the loop skip this
    // piece and go on with the next.
    const long decoded = http_form_decode(piece, sizeof piece - 1, list, piece_length, 1);
    if (decoded >= 0) {
      piece[decoded] = '\0';
      const char* equals = std::strchr(piece, '=');
      const size_t compared = name_before_equals && equals != nullptr ? static_cast<size_t>(equals - piece)
                                                                      : static_cast<size_t>(decoded);
      // The lengths are compared first, so a name that is only the start of a piece does not
      // match.
      const bool match = compared == name_length && (name_before_equals ? strncasecmp(piece, name, compared) == 0
                                                                        : std::memcmp(piece, name, compared) == 0);
      if (match) {
        // A value too long for the buffer is left out, but the name still counts as found.
        if (value != nullptr && equals != nullptr && std::strlen(equals + 1) < size)
          std::memcpy(value, equals + 1, std::strlen(equals + 1) + 1);
        return true;
      }
    }
    list = comma != nullptr ? comma + 1 : nullptr;
  }
  return false;
}

int http_server_get_pragma(HTTP_SERVER_OPERATION* operation, const char* directive, char* buffer, size_t size) {
  const char* value = http_server_find_header_ignoring_case(operation, "pragma");
  return value != nullptr && http_server_list_has(value, directive, true, buffer, size) ? 1 : 0;
}

// The coding has to equal a whole decoded piece, with case, and a request without the header gets
// no compression.
bool http_server_accepts_encoding(HTTP_SERVER_OPERATION* operation, const char* coding) {
  const char* value = http_server_get_header(operation, "Accept-Encoding");
  return value != nullptr && http_server_list_has(value, coding, false, nullptr, 0);
}

// Writes the date in UTC whatever the local time zone is; time 0 gives Thu, 01 Jan 1970 00:00:00
// GMT.
void http_format_date(char* buffer, size_t size, time_t time) {
  tm fields{};
  (void)gmtime_r(&time, &fields);
  TextBuffer text = text_buffer_over(buffer, size);
  (void)text_buffer_print_typed(&text, "%s, %02u %s %04u %02u:%02u:%02u GMT", kDays[fields.tm_wday % 7],
                                static_cast<uint32_t>(fields.tm_mday), kMonths[fields.tm_mon % 12],
                                static_cast<uint32_t>(fields.tm_year + 1900), static_cast<uint32_t>(fields.tm_hour),
                                static_cast<uint32_t>(fields.tm_min), static_cast<uint32_t>(fields.tm_sec));
}

// Reads dates of the form Sun, 06 Nov 1994 08:49:37 GMT, which gives 784111777. The weekday is
// skipped without being checked, and what follows the seconds is not read. Returns 0 for other
// forms and then leaves *time unchanged.
int http_parse_date(const char* text, time_t* time) {
  const char* cursor = text;
  while (*cursor == ' ') ++cursor;
  while ((*cursor >= 'A' && *cursor <= 'Z') || (*cursor >= 'a' && *cursor <= 'z')) ++cursor;
  while (*cursor == ' ' || *cursor == ',') ++cursor;
  uint32_t day = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  if (!read_number(&cursor, &day, 2)) return 0;
  while (*cursor == ' ') ++cursor;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (strncasecmp(cursor, kMonths[i], 3) == 0) month = i;
  if (month < 0) return 0;
  // The match above proves that three letters are there, so this cannot pass the end of the text.
  cursor += 3;
  // Years are taken in full, so a two-digit 94 is refused.
  if (!read_number(&cursor, &year, 4) || year < 1900) return 0;
  // The test for the end of the text must come before the step over the separator, which may be
  // any character.
  if (!read_number(&cursor, &hours, 2) || *cursor == '\0') return 0;
  ++cursor;
  if (!read_number(&cursor, &minutes, 2) || *cursor == '\0') return 0;
  ++cursor;
  if (!read_number(&cursor, &seconds, 2)) return 0;
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (day < 1 || day > 31 || hours > 23 || minutes > 59 || seconds > 60) return 0;
  tm fields{};
  fields.tm_mday = static_cast<int>(day);
  fields.tm_mon = month;
  fields.tm_year = static_cast<int>(year) - 1900;
  fields.tm_hour = static_cast<int>(hours);
  fields.tm_min = static_cast<int>(minutes);
  fields.tm_sec = static_cast<int>(seconds);
  *time = timegm(&fields);
  return 1;
}
