#!/usr/bin/env python3
"""Reference answers for the text utility tests, from Python's own codecs.

Each mode writes to standard output what the tests compare our code with:
  utf8-all                every code point 1..U+10FFFF as UTF-8 (surrogates
                          encoded, errors='surrogatepass'), concatenated, binary
  utf8-strict SEED COUNT  random NUL-free byte strings, one line each:
                          "<hex bytes> <ERR | code points in hex, comma-separated>"
  percent SEED COUNT      random well-formed percent-encoded texts, one line each:
                          "<hex of text> <hex of urllib.parse.unquote_to_bytes(text)>"
  form SEED COUNT         random '&'-separated forms: "<hex of form>" then one
                          "<hex of unquote_to_bytes(part with '+' as blank)>" per part,
                          all on one line, separated by blanks ("-" for an empty part)
  cp437                   256 lines "<byte> <code point>" from the cp437 codec
"""
import random
import sys
import urllib.parse


def utf8_all():
    out = sys.stdout.buffer
    chunk = []
    for code_point in range(1, 0x110000):
        chunk.append(chr(code_point))
        if len(chunk) == 4096:
            out.write("".join(chunk).encode("utf-8", "surrogatepass"))
            chunk = []
    out.write("".join(chunk).encode("utf-8", "surrogatepass"))


def random_utf8_piece(rng):
    kind = rng.randrange(12)
    if kind == 0:  # any non-NUL byte
        return bytes([rng.randrange(1, 256)])
    if kind == 1:  # a continuation byte
        return bytes([rng.randrange(0x80, 0xC0)])
    if kind == 2:  # a lead byte of any length, possibly invalid
        return bytes([rng.randrange(0xC0, 0x100)])
    if kind == 3:  # a well-formed sequence cut short
        encoded = chr(rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0x10000),
                                  rng.randrange(0x10000, 0x110000)])).encode("utf-8", "surrogatepass")
        return encoded[:rng.randrange(1, len(encoded))]
    if kind == 4:  # an overlong form of an ASCII or small code point
        code_point = rng.randrange(1, 0x800)
        if rng.randrange(2):
            return bytes([0xC0 | (code_point >> 6) & 1, 0x80 | code_point & 0x3F])
        return bytes([0xE0, 0x80 | (code_point >> 6) & 0x1F, 0x80 | code_point & 0x3F])
    if kind == 5:  # a 4-byte form above U+10FFFF or an overlong 4-byte form
        value = rng.choice([rng.randrange(0x110000, 0x200000), rng.randrange(1, 0x10000)])
        return bytes([0xF0 | value >> 18, 0x80 | (value >> 12) & 0x3F,
                      0x80 | (value >> 6) & 0x3F, 0x80 | value & 0x3F])
    # well-formed: ASCII, two-, three- (surrogates included) or four-byte
    code_point = rng.choice([rng.randrange(1, 0x80), rng.randrange(0x80, 0x800),
                             rng.randrange(0x800, 0x10000), rng.randrange(0xD800, 0xE000),
                             rng.randrange(0x10000, 0x110000)])
    return chr(code_point).encode("utf-8", "surrogatepass")


def utf8_strict(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        data = b"".join(random_utf8_piece(rng) for _ in range(rng.randrange(0, 6)))
        try:
            text = data.decode("utf-8", "surrogatepass")
            answer = ",".join("%x" % ord(c) for c in text) or "-"
        except UnicodeDecodeError:
            answer = "ERR"
        print(data.hex() or "-", answer)


PERCENT_PLAIN = "abcXYZ019-_.~!*'();:@&=+$,/?#[] \"<>\\^`{|}\t\x7f\xe9"


def random_percent_text(rng, plain):
    pieces = []
    for _ in range(rng.randrange(0, 12)):
        if rng.randrange(3) == 0:
            value = rng.randrange(1, 256)  # no %00: the decoded text is NUL-terminated
            digits = "%02x" % value
            pieces.append("%" + "".join(rng.choice([c.lower(), c.upper()]) for c in digits))
        else:
            pieces.append(rng.choice(plain))
    return "".join(pieces).encode("latin-1")


def percent(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        text = random_percent_text(rng, PERCENT_PLAIN)
        print(text.hex() or "-", urllib.parse.unquote_to_bytes(text).hex() or "-")


def form(seed, count):
    rng = random.Random(seed)
    plain = PERCENT_PLAIN.replace("&", "") + "+++"
    for _ in range(count):
        parts = [random_percent_text(rng, plain) for _ in range(rng.randrange(1, 5))]
        text = b"&".join(parts)
        expected = [urllib.parse.unquote_to_bytes(p.replace(b"+", b" ")).hex() or "-" for p in parts]
        print(text.hex() or "-", *expected)


def cp437():
    for byte in range(256):
        print(byte, ord(bytes([byte]).decode("cp437")))


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "utf8-all":
        utf8_all()
    elif mode == "utf8-strict":
        utf8_strict(int(argv[2]), int(argv[3]))
    elif mode == "percent":
        percent(int(argv[2]), int(argv[3]))
    elif mode == "form":
        form(int(argv[2]), int(argv[3]))
    elif mode == "cp437":
        cp437()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
