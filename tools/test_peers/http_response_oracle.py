#!/usr/bin/env python3
"""Parses HTTP responses with the standard library's http.client, as an oracle
for our own head parser.

Input (stdin): records of a 4-byte big-endian length followed by that many bytes,
each one response. Output (stdout): one line per record, fields separated by
blanks, texts hex-encoded so that any byte survives:
  version_hex status reason_hex header_count {name_hex value_hex} body_hex
body_hex is "-" when the response has no Content-Length (its body would run to
the end of the connection).
"""
import http.client
import io
import struct
import sys


class RecordSocket:
    def __init__(self, data):
        self.data = data

    def makefile(self, mode):
        return io.BytesIO(self.data)


def hexed(text):
    return text.encode("latin-1").hex() or "~"


def describe(record):
    response = http.client.HTTPResponse(RecordSocket(record))
    response.begin()
    version = {10: "HTTP/1.0", 11: "HTTP/1.1"}[response.version]
    fields = [hexed(version), str(response.status), hexed(response.reason)]
    items = response.msg.items()
    fields.append(str(len(items)))
    for name, value in items:
        fields += [hexed(name), hexed(value)]
    if response.length is None:
        fields.append("-")
    else:
        fields.append(response.read().hex() or "~")
    return " ".join(fields)


def main():
    stream = sys.stdin.buffer
    while True:
        prefix = stream.read(4)
        if len(prefix) < 4:
            break
        (length,) = struct.unpack(">I", prefix)
        print(describe(stream.read(length)))


if __name__ == "__main__":
    main()
