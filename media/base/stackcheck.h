// media/base/stackcheck.h: stack-check areas that catch overwritten stack regions. A caller
// registers a 32-bit word it owns (on its stack, say); the word then holds a value derived
// from its slot, and a verification finds any registered word that was overwritten.
// Threads: any thread; the slot table is locked, a registered word is the caller's.
#pragma once
#include <cstdint>

constexpr uint32_t stack_magic = 0xC0FFEE12u;
constexpr int stackcheck_slots = 8;

// Takes the first free slot i and writes i XOR stack_magic into `area`. With all 8 slots
// taken: os_exitf ("max stackchecks reached").
void stackcheck_register(uint32_t* area, const char* label);
// Writes the trace record "dspstckcheck"; any registered word that changed is fatal:
// os_exitf ("stackcheck failed i=<slot> txt=<label> (<found> <expected>)").
void stackcheck_verify();
// Frees the slot of `area`; an area that is not registered is fatal
// ("Stackcheck deregister failed").
void stackcheck_deregister(uint32_t* area);
