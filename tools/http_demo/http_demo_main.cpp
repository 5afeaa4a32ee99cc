// http_demo: the embedded HTTP server with a few pages, for trying it with
// curl, ab, nc and wrk.
//
//   http_demo --port PORT      serves through a TCP service manager (service 0)
//   http_demo --own-listener   serves on port 80 (moved with TB_PORT_MAP)
//   [--verbose]                the "HTTP" log on stderr
//
// Pages: /status, /page600 (600 bytes of compressible HTML), /page499,
// /page4k (4096 bytes of HTML), /chunked, /secret (Digest: Mufasa, "Circle Of
// Life", realm "testrealm@host.com") and the form handler /form, which answers
// "item NAME BYTES MD5" per item and "end ABORTED"; a form that ends because
// the connection closed writes its "end 1" line on standard output instead.
// Prints "ready PORT" on stderr once it serves; runs until SIGINT or SIGTERM.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/random.h"
#include "shared/http_stack/http_server.h"
#include "shared/misc/digest_calc.h"
#include "shared/misc/log_output.h"
#include "platform/md5.h"
#include "shared/net/network_support.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"
#include "tools/tool_startup.h"

namespace {

constexpr uint32_t kOperations = 8;
constexpr uint32_t kCompressionBuffers = 2;
constexpr uint32_t kPageSize = 16384;
constexpr uint32_t kContentSize = 4096;
// The challenge in on_secret sends this realm and a later request must repeat it exactly, so both
// sides have to use this one constant.
constexpr char kRealm[] = "testrealm@host.com";
constexpr char kUser[] = "Mufasa";
constexpr char32_t kPassword[] = U"Circle Of Life";

// Compressible HTML of exactly `length` bytes.
std::string html_of_length(size_t length) {
  // Whole paragraphs are added until the page reaches the length, then the tail is cut to make
  // room for the closing tags. For 600: 13 bytes of opening plus 12 paragraphs of 52 make 637, cut
  // to 585, and the 15 closing bytes bring it to 600.
  std::string page = "<html><body>\n";
  while (page.size() < length) page += "<p>The quick brown fox jumps over the lazy dog.</p>\n";
  // 15 is the size of the closing tags with their newline. For a length under 15 the unsigned
  // subtraction wraps to a huge value, so the page is left uncut here and the last resize trims
  // it.
  page.resize(length - 15 > page.size() ? page.size() : length - 15);
  page += "</body></html>\n";
  page.resize(length, ' ');
  return page;
}

const std::string& page600() {
  // Built on the first request and kept for the life of the process; the language makes this
  // initialisation safe when several threads arrive at once.
  static const std::string page = html_of_length(600);
  return page;
}
const std::string& page499() {
  static const std::string page = html_of_length(499);
  return page;
}
const std::string& page4k() {
  static const std::string page = html_of_length(4096);
  return page;
}

int serve_text(HTTP_SERVER_OPERATION* operation, const std::string& page) {
  http_server_allow_keep_alive(operation);
  return http_server_generate_page(operation, "text/html", page.data(), static_cast<int32_t>(page.size()));
}

int on_page600(void*, HTTP_SERVER_OPERATION* operation) { return serve_text(operation, page600()); }
int on_page499(void*, HTTP_SERVER_OPERATION* operation) { return serve_text(operation, page499()); }
int on_page4k(void*, HTTP_SERVER_OPERATION* operation) { return serve_text(operation, page4k()); }

int on_status(void*, HTTP_SERVER_OPERATION* operation) {
  TextBuffer page;
  http_server_page_text_buffer(operation, &page);
  // The status text has to be written before page.data and page.length are read below, as writing
  // sets both.
  http_server_status_page(&page, 0);
  http_server_allow_keep_alive(operation);
  return http_server_generate_page(operation, "text/plain", page.data, static_cast<int32_t>(page.length));
}

int on_chunked(void*, HTTP_SERVER_OPERATION* operation) {
  http_server_begin_chunked(operation, "text/plain");
  static constexpr const char* kPieces[] = {"first piece\n", "second piece, a little longer\n", "third\n"};
  // Each piece goes out as its own chunk without the terminating zero, here 12, 30 and 6 bytes. A
  // failed send returns 0 at once, and the closing call is then skipped.
  for (const char* piece : kPieces)
    if (!http_server_send_chunk(operation, piece, static_cast<uint32_t>(std::strlen(piece)))) return 0;
  return http_server_end_chunked(operation);
}

int on_secret(void*, HTTP_SERVER_OPERATION* operation) {
  uint32_t scheme = 0;
  const char* credentials = nullptr;
  HttpDigestCredentials digest{};
  // The tests run in order and stop at the first failure: digest fields are parsed only for the
  // Digest scheme, and the password is checked only once user and realm match. Any failure,
  // including a request without credentials, falls through to the challenge below.
  if (http_server_get_authorization(operation, &scheme, &credentials) && scheme == http_auth_digest &&
      http_server_parse_digest(&digest, operation) && std::strcmp(digest.username, kUser) == 0 &&
      std::strcmp(digest.realm, kRealm) == 0 && http_server_check_digest(&digest, operation, kPassword, 0)) {
    static constexpr char kPage[] = "<html><body>the secret</body></html>\n";
    http_server_allow_keep_alive(operation);
    return http_server_generate_page(operation, "text/html", kPage, sizeof kPage - 1);
  }
  // Each challenge gets a new nonce, 16 random bytes written as hex. The opaque value is an MD5
  // over nonce and realm, so the nonce must be made first.
  uint8_t random[16];
  platform_random_bytes(random, sizeof random);
  char nonce[digest_hex_bytes], opaque[digest_hex_bytes];
  digest_to_hex(random, nonce);
  digest_md5_hex({nonce, kRealm}, opaque);
  static constexpr char kDenied[] = "<html><body>Access denied</body></html>\n";
  return http_server_send_digest_challenge(operation, kRealm, nonce, opaque, kDenied, sizeof kDenied - 1);
}

// --- /form ---

struct form_item {
  char name[multipart_name_bytes];
  uint32_t bytes;
  Md5Context md5;
};

struct form_state {
  // A fixed array keeps each item at one address, so the pointer item_begin returns stays valid
  // while later items are added.
  form_item items[16];
  uint32_t count;
  std::string answer;
};

// The braces zero the count. The pointer comes back as `form` in the later callbacks, and form_end
// frees it.
void* form_begin(void*, HTTP_SERVER_OPERATION*, uint32_t) { return new form_state{}; }

void* item_begin(void* form, HTTP_SERVER_OPERATION*, const char* name) {
  auto* state = static_cast<form_state*>(form);
  // A 17th item gets null; item_data and item_end skip a null item, so it leaves no line in the
  // answer.
  if (state->count == sizeof state->items / sizeof state->items[0]) return nullptr;
  form_item* item = &state->items[state->count++];
  (void)copy_string_bounded(item->name, sizeof item->name, name);
  item->bytes = 0;
  md5_init(&item->md5);
  return item;
}

// An item may arrive in several pieces. Pieces of 4096 and 904 bytes give a count of 5000 and the
// same MD5 as one piece of 5000.
void item_data(void*, HTTP_SERVER_OPERATION*, void* item, const char* data, uint32_t length) {
  if (item == nullptr) return;
  auto* record = static_cast<form_item*>(item);
  record->bytes += length;
  md5_update(&record->md5, data, length);
}

void item_end(void* form, HTTP_SERVER_OPERATION*, void* item, uint32_t) {
  if (item == nullptr) return;
  auto* record = static_cast<form_item*>(item);
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &record->md5);
  char hex[digest_hex_bytes];
  digest_to_hex(digest, hex);
  // An item named a holding the five bytes hello adds "item a 5 5d41402abc4b2a76b9719d911017c592".
  static_cast<form_state*>(form)->answer +=
      std::string("item ") + record->name + " " + std::to_string(record->bytes) + " " + hex + "\n";
}

void form_end(void* form, HTTP_SERVER_OPERATION* operation, uint32_t aborted) {
  auto* state = static_cast<form_state*>(form);
  state->answer += "end " + std::to_string(aborted) + "\n";
  if (aborted) {
    // The lock keeps the answer, item lines included, from mixing with other output written under
    // the same mutex.
    std::lock_guard lock(tool_output_mutex);
    std::fputs(state->answer.c_str(), stdout);
    std::fflush(stdout);
  } else {
    (void)http_server_generate_page(operation, "text/plain", state->answer.data(),
                                    static_cast<int32_t>(state->answer.size()));
  }
  // Freed last because the page is generated from the answer's own memory; the form and item
  // pointers are dead from here on.
  delete state;
}

// The entries are positional, so their order must follow the fields of MultipartFormCallbacks.
const MultipartFormCallbacks kFormCallbacks = {form_begin, item_begin, item_data, item_end, form_end};

int usage() {
  std::fprintf(stderr, "usage: http_demo (--port PORT | --own-listener) [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t port = 0;
  bool own_listener = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 10));
      // Text such as 80x stops the conversion early and is refused. Zero is refused too, because
      // it stands for "no port given" in the check after the loop.
      if (end == nullptr || *end != '\0' || port == 0 || port > 65535) return usage();
    } else if (std::strcmp(argv[i], "--own-listener") == 0) {
      own_listener = true;
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      return usage();
    }
  }
  // Exactly one mode must be chosen: the two sides are equal when both options or neither were
  // given.
  if (own_listener == (port != 0)) return usage();

  const sigset_t stop_signals = tool_start(verbose, "HTTP");
  (void)network_init();

  TcpServiceManager* manager = nullptr;
  if (!own_listener) {
    manager = tcp_service_manager_create(1, nullptr, nullptr, log_output_register_category("TCP"));
    if (manager == nullptr) {
      std::fprintf(stderr, "http_demo: no TCP service manager\n");
      return 1;
    }
    tcp_service_manager_set_backlog(manager, 128);
  }
  const int started = http_server_init(manager, kOperations, kCompressionBuffers, kPageSize, kContentSize);
  // The expected result depends on the mode: 0 with the server's own listener, where the manager
  // is null, and 1 with a manager.
  if (own_listener ? started != 0 : started != 1) {
    std::fprintf(stderr, "http_demo: the server did not start\n");
    return 1;
  }
  (void)http_server_add_resource_handler("status", 0, on_status, nullptr);
  (void)http_server_add_resource_handler("page600", 0, on_page600, nullptr);
  (void)http_server_add_resource_handler("page499", 0, on_page499, nullptr);
  (void)http_server_add_resource_handler("page4k", 0, on_page4k, nullptr);
  (void)http_server_add_resource_handler("chunked", 0, on_chunked, nullptr);
  (void)http_server_add_resource_handler("secret", 0, on_secret, nullptr);
  (void)http_server_add_form_handler("form", 0, &kFormCallbacks, nullptr);
  // The port is set after the handlers are registered, so requests through the manager find every
  // page in place.
  if (manager != nullptr) tcp_service_manager_set_plain_port(manager, 0, port, 0);
  {
    std::lock_guard lock(tool_output_mutex);
    std::fprintf(stderr, "ready %u\n", own_listener ? 80u : port);
  }
  tool_wait_for_stop(stop_signals);
  // The server has no shutdown; the process end is its end.
  std::fflush(stdout);
  // Ends the process without running static destructors, which would destroy the cached pages
  // while server threads may still use them. It need not flush stdio, hence the flush above.
  std::_Exit(0);
}
