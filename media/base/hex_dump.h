// media/base/hex_dump.h: a hexadecimal dump of memory on standard output, 16 bytes a line:
// the offset as 8 hexadecimal digits and a blank, each byte as 2 digits and a blank (one more
// blank after every fourth byte), then the same bytes as characters (printable ASCII as
// itself, anything else as "."). The last line shows only the remaining bytes.
// Threads: any thread; each line is written in one piece.
#pragma once
#include <cstddef>

void hex_dump(const void* data, size_t length);

// The lines of the dump, each with its newline, handed to `line_out` instead of printed.
using hex_dump_line_fn = void (*)(void* context, const char* line);
void hex_dump_lines(const void* data, size_t length, hex_dump_line_fn line_out, void* context);
