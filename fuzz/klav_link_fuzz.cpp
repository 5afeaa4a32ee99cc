// Fuzzes the conference-link grammar: any text gives a known result; a failure leaves the
// record untouched, and a success leaves a NUL-terminated, non-empty target and a non-empty
// host taken from the text as it stands. (The target itself may lose its at sign: a decoded
// text drops broken escapes, and an escaped name may be cut at 512 bytes.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/call/klav_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);  // exact size and its NUL
  for (size_t i = 0; i < size; ++i) text[i] = data[i] ? static_cast<char>(data[i]) : ' ';
  text[size] = '\0';
  klav_link link;
  std::memset(&link, 0x5A, sizeof link);  // an untouched record shows as this
  klav_link_result result = parse_conference_link(text.get(), &link);
  switch (result) {
    case klav_link_ok:
      break;
    case klav_link_no_join_marker:
    case klav_link_no_at_sign:
    case klav_link_too_long:
    case klav_link_empty_name:
    case klav_link_empty_host:
      if (link.sip_target[0] != 0x5A) std::abort();
      return 0;
    default:
      std::abort();
  }
  if (!std::memchr(link.sip_target, '\0', sizeof link.sip_target)) std::abort();
  if (!std::memchr(link.mcu_host, '\0', sizeof link.mcu_host)) std::abort();
  if (link.sip_target[0] == '\0' || link.mcu_host[0] == '\0') std::abort();
  if (!std::strstr(text.get(), link.mcu_host)) std::abort();
  return 0;
}
