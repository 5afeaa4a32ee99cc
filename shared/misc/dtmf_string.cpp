// shared/misc/dtmf_string.cpp: DTMF digit check (see dtmf_string.h).
#include "shared/misc/dtmf_string.h"

#include <cstring>

bool dtmf_string_is_valid(const char* string) {
  static constexpr char kDtmfCharacters[] = "0123456789ABCD#*,";
  for (; *string != 0; ++string) {
    // Matching is case-sensitive: "12A#" passes, while "12a#" is refused at its third character.
    if (std::strchr(kDtmfCharacters, *string) == nullptr) return false;
  }
  return true;
}
