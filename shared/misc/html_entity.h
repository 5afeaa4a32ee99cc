// shared/misc/html_entity.h: decoding of HTML character entities into Latin-1 or UTF-8,
// and the escaping of text that goes into markup.
// Threads: any; no state.
//
// Text outside entities is copied. An entity runs from '&' to the next ';' and
// holds at most 7 characters; an '&' with no ';' among the next 8 characters is
// an ordinary character, but one whose text ends before that is unterminated and
// fails. "lt", "gt", "amp" and "quot" (any case) become their character; "#" and
// decimal digits, or "#x" (either case) and hex digits, become that code point,
// which must be from 1 to 255 (Latin-1) or to U+10FFFF (UTF-8, 1 to 4 bytes), else
// the call fails: a NUL from "&#0;" would silently cut the text. Any other entity,
// an empty one and a one-character one are dropped. The result is NUL-terminated
// and must fit in `size` with its NUL; a failed call writes nothing.
#pragma once
#include <cstddef>

[[nodiscard]] bool html_entity_decode_latin1(char* buffer, size_t size, const char* text,
                                             size_t length);
[[nodiscard]] bool html_entity_decode_utf8(char* buffer, size_t size, const char* text,
                                           size_t length);
[[nodiscard]] bool html_entity_decode_latin1_string(char* buffer, size_t size, const char* text);
[[nodiscard]] bool html_entity_decode_utf8_string(char* buffer, size_t size, const char* text);

// Copies `text` with '&', '<', '>' and '"' written as "&amp;", "&lt;", "&gt;"
// and "&quot;", so that text a peer chose cannot become markup. The result is
// NUL-terminated; when it does not fit it is cut before the first character
// (or entity) that would not, never inside an entity. Returns its length.
size_t html_entity_escape(char* buffer, size_t size, const char* text, size_t length);
