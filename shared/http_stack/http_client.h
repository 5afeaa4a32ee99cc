// shared/http_stack/http_client.h: a small HTTP/1.0-style client beside the embedded server:
// one request per connection, GET and POST, Basic credentials offered when the server asks
// for them, the raw head kept for callers that test it as text, the body handed on in
// pieces, and a file download. Each request may have an overall deadline and a body limit,
// and may end at its head.
// Threads: any; every call owns its connection from start to end and keeps no state, so a
// caller may give up waiting on a thread that runs one and let that thread finish alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr const char* http_client_user_agent = "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 4.0)";
constexpr size_t http_client_raw_head_bytes = 1024;  // the part of the head kept as text

struct http_client_options {
  uint32_t timeout_ms = 30000;  // the connect, each send and each receive
  // The whole request, from the connect to the last byte (both tries, when a 401 is answered
  // with credentials), on the platform clock; each step's timeout is cut to what is left.
  // 0: no deadline beyond the steps' own timeouts. The host's resolving is not counted.
  uint32_t deadline_ms = 0;
  // A body longer than this ends the request (too_large), as soon as its Content-Length says
  // so or its bytes pass it; 0: no limit.
  uint64_t body_limit_bytes = 0;
  // The request ends (ok) as soon as the head has arrived: for callers that judge the head
  // alone, so that a slow body cannot hold them.
  bool head_only = false;
  const char* user_agent = http_client_user_agent;
  const char* user_name = nullptr;  // offered as Basic credentials after a 401; null: never
  const char* password = "";
};

struct http_client_response {
  int32_t status = 0;    // the status line's code; 0 until a head arrived
  std::string raw_head;  // the head as received, its first http_client_raw_head_bytes only
  uint64_t body_bytes = 0;
};

// Receives the body piece by piece; false stops the request (result stopped).
using http_client_body_sink = bool (*)(void* context, const char* data, size_t length);

enum class http_client_result : uint8_t {
  ok,              // a whole response arrived (any status)
  not_understood,  // the URL is no http or https URL with a host and a path
  no_address,      // the host has no address
  connect_failed,
  send_failed,
  receive_failed,  // the connection failed or timed out before the response was whole
  bad_head,        // the head could not be read
  stopped,         // the sink said stop
  file_failed,     // a download's file could not be written
  not_found,       // a download whose status was not 200
  too_large,       // the body passed body_limit_bytes
  deadline_passed, // deadline_ms ran out before the response was whole
};
const char* http_client_result_name(http_client_result result);

// One request to `host` on `port` (which passes through the test port map). `path` goes into
// the request line as written; `headers` are whole lines ("Name: value\r\n...") or null.
[[nodiscard]] http_client_result http_client_request(const char* host, uint16_t port,
                                                     const char* method, const char* path,
                                                     const char* headers, std::string_view body,
                                                     const http_client_options& options,
                                                     http_client_response* response,
                                                     http_client_body_sink sink, void* context);

// The host, port and the path as written (from the '/' after the host, undecoded) of an
// http or https URL; false when url_split does not understand it.
[[nodiscard]] bool http_client_url_parts(const char* url, std::string* host, uint16_t* port,
                                         std::string* path);

// GETs `url` into `file_path` (replaced, never through a symbolic link). The file is written
// only for a 200 answer, under a temporary name first and renamed when whole; a download cut
// by the options' deadline or body limit leaves nothing.
[[nodiscard]] http_client_result http_client_download(const char* url, const char* file_path,
                                                      const http_client_options& options);
