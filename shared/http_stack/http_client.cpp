// The HTTP client: one connection per request, the head read with the header parser the
// server side shares, the body handed on as it arrives.
#include "shared/http_stack/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "platform/resolver.h"
#include "platform/socket.h"
#include "shared/misc/base64.h"
#include "shared/misc/header_parser.h"
#include "shared/misc/url_split.h"

namespace {

constexpr uint32_t kMaximumHeaders = 64;
// This buffer and the 4096-byte receive chunk both live on the stack of read_response, so a
// calling thread needs well over 20 KB of stack to spare.
constexpr uint32_t kHeadBufferBytes = 16384;
constexpr size_t kReceiveBytes = 4096;
constexpr size_t kMaximumAddresses = 8;
constexpr int32_t kUnauthorized = 401;
constexpr uint64_t kNoDeadline = UINT64_MAX;

// How long the next step of a request may wait: its own timeout, cut to what is left of the
// request's deadline (a platform-clock time, kNoDeadline for none); 0 once that has passed.
struct request_time {
  // Has to be above 0: next_step_ms hands a 0 back, and its callers take 0 as no time left even
  // when there is no deadline.
  uint32_t step_ms;
  uint64_t deadline_at;

  // With step_ms 5000 and 1200 ms left before the deadline this gives 1200; with 9000 ms left it
  // gives 5000. The early return for a passed deadline keeps the unsigned subtraction from
  // wrapping, and the minimum with step_ms makes the narrowing cast lossless.
  uint32_t next_step_ms() const {
    if (deadline_at == kNoDeadline) return step_ms;
    uint64_t now = platform_clock_ms();
    if (now >= deadline_at) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(step_ms, deadline_at - now));
  }
  // Asked after a step has failed, to tell a failure the deadline caused from an ordinary one.
  bool passed() const { return deadline_at != kNoDeadline && platform_clock_ms() >= deadline_at; }
};

// One response being read: the parser's call-ups land here.
struct reading {
  HeaderParser* parser = nullptr;
  http_client_response* response = nullptr;
  http_client_body_sink sink = nullptr;
  void* context = nullptr;
  // Compared with the announced Content-Length when the head ends and with the running body count
  // before each piece is delivered.
  uint64_t body_limit_bytes = 0;  // 0: none
  bool head_only = false;         // the body is not wanted
  const char* chunk = nullptr;  // the chunk being fed, to find where the head ends in it
  size_t head_bytes_in_chunk = 0;
  bool head_complete = false;
  // Set by a refusing sink or by the body limit and never cleared. read_response turns it into the
  // result, with too_large telling the two causes apart.
  bool stopped = false;
  bool too_large = false;
};

// The status line's code: the leading decimals of the first line's value ("200 OK").
int32_t read_status(HeaderParser* parser) {
  const HeaderText* texts = nullptr;
  uint32_t count = 0;
  if (!header_parser_get_headers(parser, &texts, &count, nullptr) || count == 0) return 0;
  if (std::strncmp(texts[0].name, "HTTP/", 5) != 0) return 0;
  int32_t status = 0;
  for (const char* p = texts[0].value; *p >= '0' && *p <= '9' && status < 1000; ++p)
    status = status * 10 + (*p - '0');
  return status;
}

// Counts a body piece and passes it to the sink; false means reading must end. With no sink the
// bytes are only counted. Empty pieces and unwanted bodies are skipped without counting.
bool deliver(reading* r, const char* data, size_t length) {
  if (length == 0 || r->stopped || r->head_only) return !r->stopped;
  // A piece that would cross the limit is dropped whole: with a limit of 10 and 8 bytes counted, a
  // piece of 4 is refused and the count stays at 8.
  if (r->body_limit_bytes != 0 && r->response->body_bytes + length > r->body_limit_bytes) {
    r->too_large = r->stopped = true;
    return false;
  }
  r->response->body_bytes += length;
  if (r->sink && !r->sink(r->context, data, length)) r->stopped = true;
  return !r->stopped;
}

// Runs inside header_parser_feed. The status has to be stored here, since gated_sink and
// write_piece read it as soon as the first body bytes arrive, which can be during the same feed.
int on_headers_complete(void* user) {
  auto* r = static_cast<reading*>(user);
  r->head_complete = true;
  r->response->status = read_status(r->parser);
  uint32_t body_length = 0;
  const char* body = header_parser_get_body(r->parser, &body_length);
  // The distance from the chunk's start to the body is the part of this chunk that belongs to the
  // head; if the body starts at offset 180 of a 300-byte chunk, keep_raw_head gets 180 bytes. It
  // depends on read_response setting `chunk` before each feed.
  r->head_bytes_in_chunk = body ? static_cast<size_t>(body - r->chunk) : 0;
  // Judged here, before the parser hands on body bytes that came in the head's chunk.
  uint32_t content_length = 0;
  if (r->body_limit_bytes != 0 && header_parser_get_content_length(r->parser, &content_length) == 1 &&
      content_length > r->body_limit_bytes)
    r->too_large = r->stopped = true;
  return 0;
}

int on_body_data(void* user, const char* data, uint32_t length) {
  // The answer is not needed here: a stop is kept in `stopped`, which read_response checks after
  // the feed.
  deliver(static_cast<reading*>(user), data, length);
  return 0;
}

const header_parser_callbacks kCallbacks = {on_headers_complete, on_body_data};

void keep_raw_head(http_client_response* response, const char* data, size_t length) {
  // Taking the smaller of size and cap first keeps the unsigned room from wrapping. Once the cap
  // is reached further head bytes are dropped silently, and the request goes on.
  size_t room = http_client_raw_head_bytes - std::min(response->raw_head.size(), http_client_raw_head_bytes);
  response->raw_head.append(data, std::min(room, length));
}

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller then owns and closes. `failure` is written even on success, so it means something only
// when platform_socket_none comes back.
platform_socket connect_to(const char* host, uint16_t port, const request_time& time,
                           http_client_result* failure) {
  sockaddr_storage addresses[kMaximumAddresses];
  size_t count = platform_resolve(host, platform_resolver_family::any, addresses, kMaximumAddresses);
  if (count == 0) {
    *failure = http_client_result::no_address;
    return platform_socket_none;
  }
  *failure = http_client_result::connect_failed;
  for (size_t i = 0; i < std::min(count, kMaximumAddresses); ++i) {
    sockaddr_storage address = addresses[i];
    platform_socket_family family =
        address.ss_family == AF_INET6 ? platform_socket_family::ipv6 : platform_socket_family::ipv4;
    // The resolver is given the host alone, so the port is filled in here, in network byte order,
    // on a local copy of the address.
    if (address.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    // Worked out anew for each address, because every failed attempt has used up part of the
    // deadline.
    uint32_t timeout_ms = time.next_step_ms();
    if (timeout_ms == 0) break;
    platform_socket socket = platform_socket_open(family, platform_socket_kind::tcp);
    if (socket == platform_socket_none) continue;
    if (platform_socket_set_receive_timeout_ms(socket, timeout_ms) &&
        platform_socket_set_send_timeout_ms(socket, timeout_ms) &&
        platform_socket_connect(socket, address))
      return socket;
    platform_socket_close(socket);
  }
  // Replaces connect_failed, whether the loop broke off for lack of time or the last attempt ran
  // past the deadline.
  if (time.passed()) *failure = http_client_result::deadline_passed;
  return platform_socket_none;
}

std::string request_text(const char* host, const char* method, const char* path,
                         const char* headers, std::string_view body,
                         const http_client_options& options, const std::string& authorization) {
  // read_response ends a body by its Content-Length or by the end of the connection and decodes no
  // chunked coding, which a server may not use in reply to an HTTP/1.0 request.
  std::string text = std::string(method) + " " + path + " HTTP/1.0\r\n";
  text += std::string("Host: ") + host + "\r\n";
  text += std::string("User-Agent: ") + (options.user_agent ? options.user_agent : "") + "\r\n";
  if (!authorization.empty()) text += "Authorization: Basic " + authorization + "\r\n";
  // Added as given, so every line in it must end with CR LF, or the blank line below no longer
  // ends the head. No Content-Length is written here; a request with a body needs one among these
  // lines.
  if (headers) text += headers;
  text += "\r\n";
  text.append(body.data(), body.size());
  return text;
}

http_client_result read_response(platform_socket socket, const http_client_options& options,
                                 const request_time& time, http_client_response* response,
                                 http_client_body_sink sink, void* context) {
  char head_buffer[kHeadBufferBytes];
  HeaderParser* parser = header_parser_create(kMaximumHeaders, head_buffer, sizeof head_buffer);
  if (parser == nullptr) return http_client_result::receive_failed;
  reading r;
  r.parser = parser;
  r.response = response;
  r.sink = sink;
  r.context = context;
  r.body_limit_bytes = options.body_limit_bytes;
  r.head_only = options.head_only;
  // The callbacks receive `r`, so its fields are filled in before this, above all `parser`, which
  // on_headers_complete reads back through it.
  header_parser_reset(parser, &kCallbacks, &r);
  bool has_length = false;
  uint32_t content_length = 0;
  http_client_result result = http_client_result::receive_failed;
  char chunk[kReceiveBytes];
  for (;;) {
    // Each receive waits no longer than the deadline leaves: a server sending a byte now and
    // then cannot hold the caller past it.
    uint32_t wait_ms = time.next_step_ms();
    if (wait_ms == 0 || !platform_socket_set_receive_timeout_ms(socket, wait_ms)) {
      result = http_client_result::deadline_passed;
      break;
    }
    long received = platform_socket_recv(socket, chunk, sizeof chunk);
    if (received < 0) {
      if (time.passed()) result = http_client_result::deadline_passed;
      break;
    }
    if (received == 0) {
      // The end of the stream ends a body without a length; anything else is cut short.
      if (r.head_complete && !has_length) result = http_client_result::ok;
      break;
    }
    // A body without a length bypasses the parser from the chunk after the head onwards; each
    // chunk goes straight to deliver until the stream ends.
    if (r.head_complete && !has_length) {
      if (!deliver(&r, chunk, static_cast<size_t>(received))) break;
      continue;
    }
    r.chunk = chunk;
    // The feed can set head_complete through the callback, so the old value is kept to recognise
    // the one chunk in which the head ends.
    bool was_complete = r.head_complete;
    int32_t consumed = header_parser_feed(parser, chunk, static_cast<uint32_t>(received));
    if (consumed < 0) {
      result = http_client_result::bad_head;
      break;
    }
    if (!was_complete)
      keep_raw_head(response, chunk, r.head_complete ? r.head_bytes_in_chunk : static_cast<size_t>(received));
    // Comes before the head is judged, so a body refused for its announced length, or by the sink
    // during the feed, is not read further.
    if (r.stopped) break;
    if (r.head_complete && !was_complete) {
      // The head is judged as soon as it is whole.
      if (options.head_only) {
        result = http_client_result::ok;
        break;
      }
      has_length = header_parser_get_content_length(parser, &content_length) == 1;
      // Without a length, whatever the parser did not consume of this chunk is already body and
      // would be lost if it were not delivered here.
      if (!has_length && !deliver(&r, chunk + consumed, static_cast<size_t>(received - consumed))) break;
    }
    // Ends the read without waiting for the server to close. A Content-Length of 0 is met in the
    // same pass that completes the head, since 0 >= 0.
    if (r.head_complete && has_length && response->body_bytes >= content_length) {
      result = http_client_result::ok;
      break;
    }
  }
  // A stop outranks whatever the loop left in `result`, which is still receive_failed when the
  // loop breaks on a refused piece.
  if (r.stopped) result = r.too_large ? http_client_result::too_large : http_client_result::stopped;
  header_parser_free(parser);
  return result;
}

// One complete exchange on its own connection. The response is cleared first, so a second attempt
// inherits neither the status, the raw head nor the body count of the first.
http_client_result request_once(const char* host, uint16_t port, const char* method,
                                const char* path, const char* headers, std::string_view body,
                                const http_client_options& options, const request_time& time,
                                const std::string& authorization, http_client_response* response,
                                http_client_body_sink sink, void* context) {
  *response = http_client_response{};
  http_client_result failure = http_client_result::connect_failed;
  platform_socket socket = connect_to(host, port, time, &failure);
  if (socket == platform_socket_none) return failure;
  std::string text = request_text(host, method, path, headers, body, options, authorization);
  http_client_result result = http_client_result::send_failed;
  // Taken again after connecting, which has used part of the deadline. A send that is refused or
  // falls short leaves send_failed, unless the deadline has passed.
  uint32_t send_ms = time.next_step_ms();
  if (send_ms == 0)
    result = http_client_result::deadline_passed;
  else if (platform_socket_set_send_timeout_ms(socket, send_ms) &&
           platform_socket_send(socket, text.data(), text.size()) == static_cast<long>(text.size()))
    result = read_response(socket, options, time, response, sink, context);
  else if (time.passed())
    result = http_client_result::deadline_passed;
  platform_socket_close(socket);
  return result;
}

// Passes the body on unless it answers a 401 that the credentials will be offered to.
struct credential_gate {
  http_client_response* response;
  http_client_body_sink sink;
  void* context;
  bool offer_credentials;
};

bool gated_sink(void* context, const char* data, size_t length) {
  auto* gate = static_cast<credential_gate*>(context);
  // Answers true although the bytes are dropped: false would end the read as `stopped`, and
  // http_client_request repeats the request only after an `ok`.
  if (gate->offer_credentials && gate->response->status == kUnauthorized) return true;
  return gate->sink == nullptr || gate->sink(gate->context, data, length);
}

}  // namespace

const char* http_client_result_name(http_client_result result) {
  // Indexed by the enum's value, so the order must match the enum. The assertion catches a
  // difference in count, not two names swapped.
  static const char* const kNames[] = {"ok",          "not_understood", "no_address", "connect_failed",
                                       "send_failed", "receive_failed", "bad_head",   "stopped",
                                       "file_failed", "not_found",      "too_large",  "deadline_passed"};
  static_assert(std::size(kNames) == size_t(http_client_result::deadline_passed) + 1);
  return kNames[static_cast<size_t>(result)];
}

http_client_result http_client_request(const char* host, uint16_t port, const char* method,
                                       const char* path, const char* headers,
                                       std::string_view body, const http_client_options& options,
                                       http_client_response* response, http_client_body_sink sink,
                                       void* context) {
  if (host == nullptr || *host == '\0' || method == nullptr || path == nullptr || response == nullptr)
    return http_client_result::not_understood;
  // A 401's own body never reaches the sink: the request is made again with credentials.
  credential_gate gate{response, sink, context, options.user_name != nullptr};
  // The relative deadline becomes a clock time once, so the first request and the repeat with
  // credentials share it rather than each getting the full span.
  const request_time time{options.timeout_ms, options.deadline_ms != 0
                                                  ? platform_clock_ms() + options.deadline_ms
                                                  : kNoDeadline};
  http_client_result result = request_once(host, port, method, path, headers, body, options, time,
                                           "", response, gated_sink, &gate);
  if (!gate.offer_credentials || result != http_client_result::ok || response->status != kUnauthorized)
    return result;
  std::string pair = std::string(options.user_name) + ":" + (options.password ? options.password : "");
  char encoded[512];
  ptrdiff_t length = base64_encode(encoded, sizeof encoded,
                                   reinterpret_cast<const uint8_t*>(pair.data()), pair.size());
  // When the encoded credentials do not fit the buffer there is no second request, and the caller
  // gets `ok` with the status 401.
  if (length < 0) return result;
  std::string authorization(encoded, static_cast<size_t>(length));
  // The caller's sink is passed directly this time: a second 401 is final, and its body is
  // delivered like any other.
  return request_once(host, port, method, path, headers, body, options, time, authorization,
                      response, sink, context);
}

bool http_client_url_parts(const char* url, std::string* host, uint16_t* port, std::string* path) {
  if (url == nullptr) return false;
  char host_buffer[256];
  char path_buffer[4096];
  url_record record{false, 0, host_buffer, sizeof host_buffer, path_buffer, sizeof path_buffer};
  if (url_split_string(&record, url) != kUrlSplitOk) return false;
  // url_split decodes the path; the request line wants it as written.
  const char* after_scheme = std::strstr(url, "://");
  const char* slash = after_scheme ? std::strchr(after_scheme + 3, '/') : nullptr;
  if (slash == nullptr) return false;
  *host = host_buffer;
  *port = record.port;
  *path = slash;
  return true;
}

namespace {

// What write_piece needs: `failed` separates a write error from a refusal over the status, since
// both reach the download as `stopped`.
struct file_sink {
  int descriptor = -1;
  bool failed = false;
  http_client_response* response = nullptr;
};

bool write_piece(void* context, const char* data, size_t length) {
  auto* file = static_cast<file_sink*>(context);
  // Keeps an error page out of the file. The refusal ends the request as `stopped`, which
  // http_client_download reports as not_found.
  if (file->response->status != 200) return false;
  while (length > 0) {
    // One write may take only part of the piece, so the loop moves on by what was written; a write
    // interrupted by a signal is simply repeated.
    ssize_t written = ::write(file->descriptor, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      file->failed = true;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Downloads into "<file_path>.part" and renames it only after a complete 200 response, so a failed
// download leaves an existing file at file_path as it was.
http_client_result http_client_download(const char* url, const char* file_path,
                                        const http_client_options& options) {
  std::string host, path;
  uint16_t port = 0;
  if (file_path == nullptr || !http_client_url_parts(url, &host, &port, &path))
    return http_client_result::not_understood;
  std::string part_path = std::string(file_path) + ".part";
  ::unlink(part_path.c_str());
  // O_EXCL makes the open fail if the name exists again after the unlink, so the download starts
  // in a new, empty file. Two downloads to the same file_path at once would share this name and
  // must not overlap.
  int descriptor = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (descriptor < 0) return http_client_result::file_failed;
  http_client_response response;
  file_sink file{descriptor, false, &response};
  http_client_result result = http_client_request(host.c_str(), port, "GET", path.c_str(), nullptr, {},
                                                  options, &response, write_piece, &file);
  ::close(descriptor);
  // The write failure is tested first because it also arrives as `stopped`. Failures such as
  // no_address or deadline_passed keep their own result, even though the status is then often
  // still not 200.
  if (file.failed) result = http_client_result::file_failed;
  else if (response.status != 200 && (result == http_client_result::ok || result == http_client_result::stopped ||
                                       result == http_client_result::too_large))
    result = http_client_result::not_found;
  if (result == http_client_result::ok && ::rename(part_path.c_str(), file_path) != 0)
    result = http_client_result::file_failed;
  // Also covers a failed rename, so no failed download leaves its part file behind on purpose.
  if (result != http_client_result::ok) ::unlink(part_path.c_str());
  return result;
}
