// shared/misc/dtmf_string.h: checks that a text holds only DTMF digits.
// Threads: any; no state.
#pragma once

// True when every character is 0-9, A-D, '#', '*' or ',' (a pause); true for "".
bool dtmf_string_is_valid(const char* string);
