// shared/misc/crc32.h: the CRC-32 of ISO 3309 (polynomial 0xEDB88320, reflected),
// as gzip and zip store it over uncompressed data and NTLM signing uses it.
// Threads: any thread; the tables are constant.
#pragma once
#include <cstddef>
#include <cstdint>

// Continues a CRC over `length` more bytes. Start with 0; the result of one call
// is the finished CRC and may be passed back in to go on, so any split of the
// data gives the same value (crc32_update(0, "abc", 3) == 0x352441C2).
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length);

// One step of the bare shift register, without the inversions that
// crc32_update wraps around it: the zip cipher's key schedule runs on this.
[[nodiscard]] uint32_t crc32_register_step(uint32_t register_value, uint8_t byte);
