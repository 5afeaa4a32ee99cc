#!/usr/bin/env python3
"""HTTP Digest (RFC 2617) responses and Basic credentials computed with the
standard library's hashlib and base64, as an oracle for our Authorization
headers.

Input (stdin): one JSON object per line.
  {"kind": "digest", "user", "realm", "password", "method", "uri", "nonce",
   "cnonce", "nc" (integer), "qop" ("", "auth" or "auth-int"),
   "algorithm" ("MD5" or "MD5-sess"), "session_cnonce" (the cnonce the
   MD5-sess session key was made with), "body_hex"}
  {"kind": "basic", "user", "password"}
Output (stdout): one line per object: the 32 hex digits of the Digest
response, or the base64 text of "user:password".
"""
import base64
import hashlib
import json
import sys


def md5_hex(text: bytes) -> str:
    return hashlib.md5(text).hexdigest()


def digest(case: dict) -> str:
    enc = lambda s: s.encode("utf-8")
    ha1 = md5_hex(enc(f"{case['user']}:{case['realm']}:{case['password']}"))
    if case["algorithm"].lower() == "md5-sess":
        ha1 = md5_hex(enc(f"{ha1}:{case['nonce']}:{case['session_cnonce']}"))
    a2 = f"{case['method']}:{case['uri']}"
    if case["qop"] == "auth-int":
        a2 += ":" + md5_hex(bytes.fromhex(case["body_hex"]))
    ha2 = md5_hex(enc(a2))
    if case["qop"]:
        nc = "%08x" % case["nc"]
        return md5_hex(enc(f"{ha1}:{case['nonce']}:{nc}:{case['cnonce']}:{case['qop']}:{ha2}"))
    return md5_hex(enc(f"{ha1}:{case['nonce']}:{ha2}"))


def basic(case: dict) -> str:
    return base64.b64encode(f"{case['user']}:{case['password']}".encode("utf-8")).decode("ascii")


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    case = json.loads(line)
    print(digest(case) if case["kind"] == "digest" else basic(case))
