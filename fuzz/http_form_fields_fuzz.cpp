// Fuzzes the cookie, form-field, list and date readers over one text: results
// stay within their buffers and NUL-terminated where they promise it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "shared/http_stack/http_server.h"

namespace {

// Counts calls in the int behind `user`, which must therefore point to a live int.
void count_pair(void* user, const char*, uint32_t, const char*, uint32_t) { ++*static_cast<int*>(user); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  char small[8], value[64];
  // strnlen returns the full size when it finds no NUL, so equality means an unterminated result;
  // it runs only after a reported success, as `small` starts uninitialised.
  if (http_cookie_find(text.c_str(), "a", small, sizeof small) && strnlen(small, sizeof small) == sizeof small)
    std::abort();
  if (http_form_get(small, sizeof small, text.data(), text.size(), "a") && strnlen(small, sizeof small) == sizeof small)
    std::abort();
  (void)http_form_get_plus(value, sizeof value, text.data(), text.size(), "name");
  (void)http_form_find(small, sizeof small, text.data(), text.size(), "b", 1);
  const long decoded = http_form_decode(value, sizeof value, text.data(), text.size(), 1);
  // The cast to long keeps a negative result negative in the comparison; as unsigned it would look
  // huge and abort.
  if (decoded > static_cast<long>(sizeof value)) std::abort();
  int pairs = 0;
  http_form_for_each(value, sizeof value, text.data(), text.size(), count_pair, &pairs);
  // This walk gets no buffer, a null pointer with size 0, where the one above has 64 bytes.
  http_form_for_each_plus(nullptr, 0, text.data(), text.size(), count_pair, &pairs);
  (void)http_server_list_has(text.c_str(), "gzip", false, nullptr, 0);
  (void)http_server_list_has(text.c_str(), "no-cache", true, small, sizeof small);
  (void)read_item_value(small, sizeof small, text.c_str(), "boundary");
  time_t parsed = 0;
  (void)http_parse_date(text.c_str(), &parsed);
  return 0;
}
