// shared/misc/cp437.h: lookups between IBM code page 437 and Unicode for the 53
// characters above 127 that the code page shares with Latin-1.
// Threads: any (the tables are constant). Each lookup prints a trace line on the
// standard output ("looking up unicode = %u" / "looking up ascii = %u").
#pragma once
#include <cstdint>

// The code page 437 byte of a Latin-1 code point above 127. A code point outside
// the shared set answers 0, or '?' when it is above 255, and sets *failed (which
// may be null); success clears it.
uint8_t cp437_from_unicode(char32_t code_point, bool* failed);

// The code point of a code page 437 byte whose character is in Latin-1 above 127;
// any other byte (those below 128 included) answers 0 and sets *failed.
char32_t cp437_to_unicode(uint8_t byte, bool* failed);
