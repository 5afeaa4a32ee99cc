#!/usr/bin/env python3
"""Writes the seed corpus of fuzz/dns_answer_fuzz.cpp.

Real answers come from dnsmasq (started here on a free loopback port, with the
records the resolver tests use); the hostile ones are built from RFC 1035's
layout: pointer loops, names built from pointers, truncated records, counts
larger than the records present, more than 15 records and 1500-byte datagrams.

Usage: make_dns_answer_corpus.py OUTPUT_FOLDER
"""
import os
import socket
import struct
import subprocess
import sys
import time

DNSMASQ_RECORDS = [
    "--host-record=a.test,10.1.2.3,fd00::1",
    "--srv-host=_sip._tcp.a.test,a.test,5060,10,5",
    "--srv-host=_sip._tcp.a.test,b.test,5062,5,5",
    "--srv-host=_sip._tcp.a.test,c.test,5064,20,5",
]


def encode_name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def query(query_id, name, qtype):
    return struct.pack(">HBBHHHH", query_id, 1, 0, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", qtype, 1)


def header(answer_count, rcode=0, query_id=0xBEEF):
    return struct.pack(">HBBHHHH", query_id, 0x81, 0x80 | rcode, 1, answer_count, 0, 0)


def question(name="a.test", qtype=1):
    return encode_name(name) + struct.pack(">HH", qtype, 1)


def record(rtype, data, owner=b"\xc0\x0c", ttl=30):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(data)) + data


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def real_answers():
    port = free_port()
    server = subprocess.Popen(
        ["dnsmasq", "-k", f"--port={port}", "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
         "--no-hosts", "-C", "/dev/null", "--pid-file=", "--local-ttl=30"] + DNSMASQ_RECORDS,
        stderr=subprocess.DEVNULL)
    answers = {}
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(0.2)
            asks = {"real_a": ("a.test", 1), "real_aaaa": ("a.test", 28), "real_srv": ("_sip._tcp.a.test", 33),
                    "real_refused": ("other.example", 1)}
            deadline = time.monotonic() + 10
            for file_name, (name, qtype) in asks.items():
                while file_name not in answers and time.monotonic() < deadline:
                    client.sendto(query(0x4242, name, qtype), ("127.0.0.1", port))
                    try:
                        answers[file_name] = client.recvfrom(1500)[0]
                    except socket.timeout:
                        pass
    finally:
        server.kill()
        server.wait()
    return answers


def hostile_answers():
    cases = {}
    base = header(1) + question()
    cases["pointer_loop_owner"] = base + b"\xc0" + bytes([len(base)]) + struct.pack(">HHIH", 1, 1, 30, 4) + b"\x0a\0\0\1"
    cases["pointer_loop_pair"] = header(1) + question() + record(1, b"\x0a\0\0\1", owner=b"\xc0\x24") + b"\xc0\x22"
    # 17 pointers in a chain ending at the question name: one hop too many.
    chain = header(1) + question()
    previous = 12
    for _ in range(17):
        here = len(chain)
        chain += struct.pack(">H", 0xC000 | previous)
        previous = here
    cases["pointer_chain_17"] = chain + record(1, b"\x0a\0\0\1", owner=struct.pack(">H", 0xC000 | previous))
    # SRV targets made of pointer pieces: 255 characters, and 256. The pieces
    # sit in a TXT record before the SRV record (skipped by its length), each
    # a label and a pointer to the next; the target is the first label and a
    # pointer to the pieces.
    for labels, file_name in (([63, 63, 63, 63], "long_pointer_name_255"),
                              ([63, 63, 63, 62, 1], "long_pointer_name_256")):
        prefix = header(2) + question("_sip._tcp.a.test", 33)
        data_start = len(prefix) + 2 + 10
        pieces = b""
        offsets = {}
        for index in range(len(labels) - 1, 0, -1):  # the last label first, so pointers go backward
            offsets[index] = data_start + len(pieces)
            tail = b"\0" if index == len(labels) - 1 else struct.pack(">H", 0xC000 | offsets[index + 1])
            pieces += bytes([labels[index]]) + b"k" * labels[index] + tail
        target = bytes([labels[0]]) + b"k" * labels[0] + struct.pack(">H", 0xC000 | offsets[1])
        cases[file_name] = prefix + record(16, pieces) + record(33, struct.pack(">HHH", 1, 1, 5060) + target)
    cases["truncated_record"] = (base + record(1, b"\x0a\0\0\1"))[:-2]
    cases["count_larger_than_records"] = header(3) + question() + record(1, b"\x0a\0\0\1")
    cases["seventeen_records"] = header(17) + question() + b"".join(
        record(1, bytes([10, 0, 0, i])) for i in range(17))
    cases["datagram_1500"] = (base + record(1, b"\x0a\0\0\1")).ljust(1500, b"\0")
    cases["reserved_label_type"] = header(1) + question() + record(1, b"\x0a\0\0\1", owner=b"\x41a\0")
    cases["srv_target_past_data"] = header(1) + question("_sip._tcp.a.test", 33) + record(
        33, struct.pack(">HHH", 1, 1, 1) + b"\x04b.te") + b"st\0"
    cases["nxdomain"] = header(0, rcode=3) + question()
    return cases


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    outputs = {**real_answers(), **hostile_answers()}
    for file_name, data in outputs.items():
        with open(os.path.join(folder, file_name), "wb") as out:
            out.write(data)
    print(f"{len(outputs)} seeds in {folder}")


if __name__ == "__main__":
    main()
