#!/usr/bin/env python3
"""Prints the fields of an SDP file that the SDP reader tests compare, one per
line, in a fixed form (standard library only, an independent reading):
  media N KIND PORT TRANSPORT FORMATS(comma-separated)
  bandwidth N BIT/S           (b=AS and b=CT in kbit/s, b=TIAS in bit/s)
  rtpmap N PT ENCODING
  fmtp N PT profile-level-id=VALUE   (only when the fmtp has one)
  connection ADDRESS          (first session-level IPv4 c=)
  address N ADDRESS           (a section's IPv4 c=)
usage: sdp_fields.py FILE"""
import re, sys

def main(path):
    text = open(path, encoding="latin-1").read()
    section = -1
    out = []
    for line in re.split(r"[\r\n]+", text):
        if len(line) < 2 or line[1] != "=":
            continue
        kind, value = line[0], line[2:]
        if kind == "m":
            section += 1
            words = value.split()
            out.append("media %d %s %s %s %s" % (section, words[0], words[1].split("/")[0],
                                                words[2], ",".join(words[3:])))
        elif kind == "c":
            m = re.match(r"\s*IN\s+IP4\s+(\d+\.\d+\.\d+\.\d+)", value)
            if m and section < 0:
                out.append("connection " + m.group(1))
            elif m:
                out.append("address %d %s" % (section, m.group(1)))
        elif kind == "b" and section >= 0:
            name, _, number = value.partition(":")
            if name.upper() in ("AS", "CT"):
                out.append("bandwidth %d %d" % (section, int(number) * 1000))
            elif name.upper() == "TIAS":
                out.append("bandwidth %d %d" % (section, int(number)))
        elif kind == "a" and section >= 0:
            name, _, rest = value.partition(":")
            if name.lower() == "rtpmap":
                pt, encoding = rest.split()[:2]
                out.append("rtpmap %d %s %s" % (section, pt, encoding))
            elif name.lower() == "fmtp":
                pt, _, params = rest.partition(" ")
                for param in re.split(r"[;\s]+", params):
                    key, _, val = param.partition("=")
                    if key.lower() == "profile-level-id":
                        out.append("fmtp %d %s profile-level-id=%s" % (section, pt, val))
                        break
    print("\n".join(out))

main(sys.argv[1])
