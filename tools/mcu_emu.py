#!/usr/bin/env python3
"""An MCU's side of the HTTP tunnel, for tests.

Written from the wire protocol alone: long GETs are answered with a
15,000,000-byte body of mux packets, POST bodies are read as mux streams.
Every mux packet is "mux", a mux id byte, a 4-byte big-endian tunnel id,
a 2-byte big-endian payload length, 0x20, 0x0A, then the payload.

Listens on 127.0.0.1 (port 0 unless --port), prints "PORT <n>" on stdout and
records every request head, packet and body event as JSON lines in --record:
  {"event": "head", "conn": 3, "kind": "GET", "path": ..., "text": ...}
  {"event": "packet", "conn": 4, "offset": 0, "mux_id": 254, "tunnel_id": 1,
   "length": 7, "payload": "<hex>"}
  {"event": "filler", "conn": 4, "offset": 14999995, "length": 5}
  {"event": "body_end", "conn": 4, "bytes": 15000000}
  {"event": "closed", "conn": 4, "bytes": 1234}          (the client ended it)
  {"event": "bad", "conn": 4, "offset": 17, "why": ...}  (stream broken)
  {"event": "get_shut", "conn": 1, "sent": 15000000}     (client shut a GET)
  {"event": "bw_burst", "sent": 150000, "rate": 1200000, "duration": 2000, "blocked": false}
  {"event": "bw_estimate", "announced": 150000, "rate": 1200000, "received": 75000, "estimate": 351471}
  {"event": "post_answer", "conn": 4, "status": 404, "cut": 17, "length": 63}
With --udp it also has a UDP socket on 127.0.0.1 (announced in the first
answer's "udp_port=" and by "udp_port_<n>" on the GET), probes the client's
UDP port as the MCU does and records every datagram:
  {"event": "udp_open", "port": 40001}
  {"event": "udp", "source_port": 5082, "mux_id": 2, "tunnel_id": 1, "length": 4,
   "head": "<hex of the first 12 bytes>", "payload": "<hex>", "dropped": false,
   "time": <monotonic seconds>}                          (mux_id -1: not mux)
  {"event": "udp_sent", "what": "probe" | "udp_seen", "time": ...}
Offsets count body bytes (mux packets and filler; the first answer's text
is not part of the mux stream).

Client mode (--client HOST:PORT, with --service, --id, --client-udp PORT,
--tunnel-version and --via TEXT for a proxy's Via header) plays the client
against a real MCU's server side: it opens the first GET (naming
--client-udp as its UDP port, else "_noudp") and, once answered, one POST;
it records
  {"event": "answer_head", "conn": 0, "status": 200, "text": ...}
  {"event": "answer_body", "conn": 0, "text": ...}      (the first answer's body, or an error body)
  {"event": "packet", "conn": 0, "offset": ..., "mux_id": ..., "tunnel_id": ..., "length": ..., "payload": ...}
  {"event": "control", "conn": 0, "text": "udp_port_5083"}
  {"event": "closed", "conn": 0, "bytes": ...}
and sends each standard-input line "MUX HEX" as one mux packet on the POST.
It ends --linger seconds (default 2) after standard input ends, when the
GET closes after that, or (--expect N) once N media packets came back.
"""
import argparse
import json
import os
import math
import socket
import struct
import sys
import threading
import time

BODY_BYTES = 15_000_000
MAX_PAYLOAD = 8192


def mux_packet(mux_id, tunnel_id, payload):
    return b"mux" + bytes([mux_id]) + struct.pack(">IH", tunnel_id, len(payload)) + b" \n" + payload


def close_packet(tunnel_id, reason):
    return mux_packet(254, tunnel_id, b"close_%d\0" % reason)


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", buffering=1) if path else None

    def write(self, **record):
        if self.file is None:
            return
        with self.lock:
            self.file.write(json.dumps(record) + "\n")


class Emulator:
    def __init__(self, options):
        self.options = options
        self.record = Recorder(options.record)
        self.lock = threading.Lock()
        self.next_conn = 0
        self.gets = []          # open GET connections (conn, socket), oldest first
        self.get_count = 0
        self.tunnel_id = options.unique_id
        self.held = []          # GET sockets kept open after the client shut them (--hold-get)
        self.get_write_lock = threading.Lock()  # whole packets on a GET, whoever writes
        self.bandwidth = BandwidthMirror(self)
        self.udp_setup()

    def conn_number(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn

    def serve(self, listener):
        while True:
            client, _ = listener.accept()
            # Numbered here, in accept order, so the numbers tell the order the
            # client opened its connections in.
            conn = self.conn_number()
            threading.Thread(target=self.handle, args=(conn, client), daemon=True).start()

    def read_head(self, client):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = client.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        return data[:end], data[end:]

    def handle(self, conn, client):
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head, rest = self.read_head(client)
        if head is None:
            client.close()
            return
        text = head.decode("latin-1")
        line = text.split("\r\n", 1)[0]
        parts = line.split(" ")
        kind = parts[0]
        path = parts[1] if len(parts) > 1 else ""
        self.record.write(event="head", conn=conn, kind=kind, path=path, text=text)
        if kind == "GET":
            self.handle_get(conn, client, path, rest)
        elif kind == "POST":
            self.handle_post(conn, client, rest)
        else:
            client.close()

    # --- GET: answer head, first answer text, then the scripted body ---

    def answer_head(self):
        lines = ["HTTP/1.1 200 OK", "Content-Type: application/x-norvex-tunneled",
                 "Content-Length: %d" % BODY_BYTES]
        if self.options.proxy:
            lines.append("Proxy-Connection: keep-alive")
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def error_answer(self, status, close_reason=None, text=None):
        body = b""
        if close_reason is not None:
            body = close_packet(self.tunnel_id, close_reason)
        if text:
            body += text.encode()
        head = "HTTP/1.1 %d Error\r\nContent-Length: %d\r\n\r\n" % (status, len(body))
        return head.encode() + body

    def first_answer_text(self):
        if self.options.answer_text is not None:
            return self.options.answer_text.encode().decode("unicode_escape").encode("latin-1")
        return ("unique_id=%d\r\nudp_port=%d\r\ntunnel_version=%d\r\n\r\n" % (
            self.options.unique_id, self.options.udp_port, self.options.tunnel_version)).encode()

    def handle_get(self, conn, client, path, rest):
        with self.lock:
            self.get_count += 1
            number = self.get_count
        if self.options.answer_when is not None:
            # The test says when: it changes something on its side first.
            while not os.path.exists(self.options.answer_when):
                time.sleep(0.005)
        if self.options.never_answer:
            self.wait_for_close(conn, client, 0)
            return
        if self.options.status is not None and self.options.status != 200:
            client.sendall(self.error_answer(self.options.status, self.options.close_reason,
                                             self.options.error_text))
            self.wait_for_close(conn, client, 0)
            return
        first = "_v" in path
        answer = self.answer_head()
        if first:
            answer += self.first_answer_text()
        body = b""
        if number == 1 and self.options.get_body:
            with open(self.options.get_body, "rb") as source:
                body = source.read()
        if number == 1 and self.options.rollover_body:
            self.send_rollover_body(conn, client, answer)
            return
        self.send_split(client, answer + body, len(answer))
        with self.lock:
            self.gets.append((conn, client))
        self.record.write(event="get_answered", conn=conn)
        if first:
            self.udp_tunnel_started(path, client)
        if self.options.close_get_after is not None:
            client.shutdown(socket.SHUT_WR)
        self.wait_for_close(conn, client, len(body))
        with self.lock:
            self.gets = [g for g in self.gets if g[0] != conn]

    def send_split(self, client, data, body_start):
        cuts = sorted(set(body_start + c for c in self.options.split if 0 < body_start + c < len(data)))
        limit = self.options.close_get_after
        if limit is not None:
            data = data[:body_start + limit]
        position = 0
        for cut in cuts + [len(data)]:
            if cut <= position or cut > len(data):
                continue
            client.sendall(data[position:cut])
            position = cut
            if cut != len(data):
                time.sleep(0.02)  # let the reader see the cut as two reads

    def send_rollover_body(self, conn, client, answer):
        """A GET body of exactly BODY_BYTES: packets of up to 8192 bytes, then
        the requested ending. Pauses around the near-end mark so that the test
        can see when the client opens its next GET."""
        client.sendall(answer)
        ending = self.options.filler
        sizes = [8192, 1200, 7000, 500, 8192, 3000]
        sent = 0
        count = 0
        marks = []
        tail = BODY_BYTES - ending
        while sent < tail:
            left = tail - sent
            size = sizes[count % len(sizes)]
            if left - (size + 12) < 13 and left - (size + 12) != 0:
                size = min(MAX_PAYLOAD, left - 12) if left - 12 <= MAX_PAYLOAD else (left - 12) // 2
            packet = mux_packet(1, self.tunnel_id, bytes([count % 251]) * size)
            before = sent
            client.sendall(packet)
            sent += len(packet)
            count += 1
            if before < 14_995_500 <= sent or before <= 14_985_000 < sent:
                with self.lock:
                    marks.append((sent, self.get_count))
                    gets_at_mark = self.get_count
                self.record.write(event="get_mark", conn=conn, sent=sent, gets=gets_at_mark)
                # Before the near-end mark the client must not open a GET: a fixed pause shows
                # it did not. Past the mark it must: wait for that GET (bounded), since a loaded
                # client may take longer than the pause to read up to the mark.
                wait_for_next_get = sent >= 14_995_500
                deadline = time.monotonic() + (10.0 if wait_for_next_get else 0.3)
                while time.monotonic() < deadline:
                    time.sleep(0.01)
                    with self.lock:
                        if wait_for_next_get and self.get_count > gets_at_mark:
                            break
                with self.lock:
                    self.record.write(event="get_mark", conn=conn, sent=sent, gets=self.get_count)
        if ending >= 12:
            client.sendall(mux_packet(253, self.tunnel_id, b"\0" * (ending - 12)))
        elif ending > 0:
            client.sendall(b"\0" * ending)
        self.record.write(event="get_body_sent", conn=conn, sent=BODY_BYTES)
        self.wait_for_close(conn, client, BODY_BYTES, shut_event=True)

    def wait_for_close(self, conn, client, sent, shut_event=False):
        try:
            while True:
                chunk = client.recv(4096)
                if not chunk:
                    break
        except OSError:
            pass
        self.record.write(event="get_shut" if shut_event else "get_closed", conn=conn, sent=sent)
        if self.options.hold_get:
            # A far end that never closes its side: the socket stays open.
            with self.lock:
                self.held.append(client)
            return
        try:
            client.close()
        except OSError:
            pass

    # --- POST: read the body as a mux stream ---

    def handle_post(self, conn, client, data):
        if self.options.no_read_post:
            while True:
                time.sleep(3600)
        offset = 0
        buffer = bytearray(data)
        closed = False
        while not closed:
            while True:
                left = BODY_BYTES - offset
                if left < 12 and left > 0 and self.options.proxy_rollover:
                    if len(buffer) < left:
                        break
                    if any(buffer[:left]):
                        self.record.write(event="bad", conn=conn, offset=offset, why="filler not zero")
                    self.record.write(event="filler", conn=conn, offset=offset, length=left)
                    del buffer[:left]
                    offset += left
                    continue
                if offset == BODY_BYTES and self.options.proxy_rollover:
                    self.record.write(event="body_end", conn=conn, bytes=offset)
                    client.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
                    offset += 1  # nothing more belongs to this body
                    if buffer:
                        self.record.write(event="bad", conn=conn, offset=BODY_BYTES, why="bytes after body")
                    continue
                if len(buffer) < 12:
                    break
                if buffer[:3] != b"mux" or buffer[10:12] != b" \n":
                    self.record.write(event="bad", conn=conn, offset=offset, why="bad header",
                                      bytes=bytes(buffer[:16]).hex())
                    client.close()
                    return
                mux_id = buffer[3]
                tunnel_id, length = struct.unpack(">IH", bytes(buffer[4:10]))
                if length > MAX_PAYLOAD or (length == 0 and mux_id != 253):
                    self.record.write(event="bad", conn=conn, offset=offset, why="bad length %d" % length)
                    client.close()
                    return
                if len(buffer) < 12 + length:
                    break
                payload = bytes(buffer[12:12 + length])
                if offset + 12 + length > BODY_BYTES and self.options.proxy_rollover:
                    self.record.write(event="bad", conn=conn, offset=offset, why="packet straddles body end")
                self.record.write(event="packet", conn=conn, offset=offset, mux_id=mux_id,
                                  tunnel_id=tunnel_id, length=length,
                                  payload=payload.hex() if length <= self.options.record_payload_limit else "")
                del buffer[:12 + length]
                offset += 12 + length
                if mux_id in self.options.echo:
                    self.echo(mux_id, tunnel_id, payload)
                if mux_id == 254:
                    self.udp_control_over_tcp(payload)
                if mux_id == self.options.post_answer_on_mux:
                    self.post_answer(conn, client, payload)
                self.bandwidth.client_packet(mux_id, payload)
            try:
                chunk = client.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                closed = True
            buffer += chunk
        self.record.write(event="closed", conn=conn, bytes=min(offset, BODY_BYTES), held=len(buffer))
        client.close()

    def post_answer(self, conn, client, payload):
        """Answers on this POST as the test asked: "<status> <cut> [<close reason>]"
        writes an error answer (with a close packet when a reason is given) in
        two writes, the first of <cut> bytes (0: one write)."""
        fields = payload.decode("latin-1").split()
        status, cut = int(fields[0]), int(fields[1])
        reason = int(fields[2]) if len(fields) > 2 else None
        answer = self.error_answer(status, reason)
        self.record.write(event="post_answer", conn=conn, status=status, cut=cut, length=len(answer))
        try:
            if 0 < cut < len(answer):
                client.sendall(answer[:cut])
                time.sleep(0.02)  # let the reader see the cut as two reads
                client.sendall(answer[cut:])
            else:
                client.sendall(answer)
        except OSError:
            pass

    def newest_get(self):
        with self.lock:
            return self.gets[-1][1] if self.gets else None

    def send_on_newest_get(self, packet):
        """A whole packet on the newest GET; False when there is none or it failed."""
        target = self.newest_get()
        if target is None:
            return False
        try:
            with self.get_write_lock:
                target.sendall(packet)
        except OSError:
            return False
        return True

    def echo(self, mux_id, tunnel_id, payload):
        self.send_on_newest_get(mux_packet(mux_id, tunnel_id, payload))

    # --- UDP side (--udp): probes, "udp_seen", per-direction drops ---

    PROBE = b"abcdefghijklmnopqrstuvwxyz0123456789"
    PROBE_PERIOD = 0.25
    PROBE_LIMIT = 8

    def udp_setup(self):
        self.udp = None
        self.udp_client = None          # (address, port) the client's probes come from
        self.udp_seen_by_client = threading.Event()
        self.udp_sent_seen = False
        if not self.options.udp:
            return
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.options.udp_port = self.udp.getsockname()[1]
        self.record.write(event="udp_open", port=self.options.udp_port)
        threading.Thread(target=self.udp_read, daemon=True).start()

    def udp_send(self, payload, mux_id, what):
        if self.udp is None or self.udp_client is None or self.options.drop_udp_out:
            return
        try:
            self.udp.sendto(mux_packet(mux_id, self.tunnel_id, payload), self.udp_client)
        except OSError:
            return
        self.record.write(event="udp_sent", what=what, time=time.monotonic())

    def udp_tunnel_started(self, path, get_socket):
        """The first GET was answered: announce the port, then probe."""
        if self.udp is None or "_udp" not in path:
            return
        try:
            client_port = int(path.rsplit("_udp", 1)[1])
        except ValueError:
            return
        self.udp_client = ("127.0.0.1", client_port)
        text = b"udp_port_%d" % self.options.udp_port
        try:
            with self.get_write_lock:
                get_socket.sendall(mux_packet(254, self.tunnel_id, text))
        except OSError:
            return
        threading.Thread(target=self.udp_probe, daemon=True).start()

    def udp_probe(self):
        for _ in range(self.PROBE_LIMIT):
            if self.udp_seen_by_client.is_set():
                return
            self.udp_send(self.PROBE, 254, "probe")
            if self.udp_seen_by_client.wait(self.PROBE_PERIOD):
                return

    def udp_control_over_tcp(self, payload):
        if payload == b"udp_seen":
            self.udp_seen_by_client.set()

    def udp_send_over_get(self, text):
        return self.send_on_newest_get(mux_packet(254, self.tunnel_id, text))

    def udp_read(self):
        while True:
            data, source = self.udp.recvfrom(65536)
            dropped = bool(self.options.drop_udp_in)
            is_mux = len(data) >= 12 and data[:3] == b"mux"
            mux_id = data[3] if is_mux else -1
            tunnel_id, length = struct.unpack(">IH", data[4:10]) if is_mux else (0, len(data))
            payload = data[12:] if is_mux else data
            self.record.write(event="udp", source_port=source[1], mux_id=mux_id, tunnel_id=tunnel_id,
                              length=length, head=data[:12].hex(), payload=payload[:2048].hex(),
                              dropped=dropped, time=time.monotonic())
            if dropped or not is_mux:
                continue
            if mux_id == 254 and payload == self.PROBE and not self.udp_sent_seen:
                # The client's probes pass: say so both ways, as the MCU does.
                # A probe that overtakes the GET's bookkeeping is answered at
                # the next one.
                if self.udp_send_over_get(b"udp_seen"):
                    self.udp_sent_seen = True
                    self.udp_send(b"udp_seen", 254, "udp_seen")
            elif mux_id == 254 and payload == b"udp_seen":
                self.udp_seen_by_client.set()
            elif mux_id == self.options.use_tcp_on_mux:
                self.udp_send_over_get(b"use_tcp")


# --- Bandwidth test: the MCU's end of the client's burst ---

RAMP_PEAK_BPS = 1_200_000
RAMP_DIVISOR = 16_000
TEST_PAYLOAD_BYTES = 300
# While this end's burst runs, at most this many bytes wait unsent, so that a
# saturated path refuses the next packet at once. (The kernel's SO_SNDBUF would
# also count bytes waiting for a delayed ACK, which stops an unshaped burst.)
TEST_UNSENT_BYTES = 1500
TCP_NOTSENT_LOWAT = getattr(socket, "TCP_NOTSENT_LOWAT", 25)


def burst_bit_rate(sent, duration_ms):
    """The ramp's rate when a burst of duration_ms stopped after `sent` bytes."""
    if sent >= duration_ms * RAMP_PEAK_BPS // RAMP_DIVISOR:
        return RAMP_PEAK_BPS
    return math.isqrt(sent * 19_200_000_000 // duration_ms)


def estimate(announced, received, rate):
    """What came of a linearly ramped burst tells where the path gave out."""
    received = min(received, announced)
    if received == announced:
        return rate
    if received == 0:
        return 0
    return int((1 - math.sqrt((announced - received) / announced)) * rate)


class BandwidthMirror:
    """Starts this end's burst (on the newest GET) when the client's first test
    packet arrives, counts the client's test bytes for 1.2 times its announced
    duration, announces "calc_bw_<bytes>_<rate>" after its burst and answers the
    client's "calc_bw_" with "est_bw_<estimate>".
    Switches: --bw-never-answer (no burst, no texts), --bw-announce-ms (the
    duration written in this end's test packets), --bw-receive-bytes (count only
    that much of the client's burst), --bw-start-on-mux (a client packet of that
    mux id starts this end's burst first)."""

    def __init__(self, emulator):
        self.emulator = emulator
        self.options = emulator.options
        self.lock = threading.Lock()
        self.received = 0
        self.counting = False
        self.expired = False
        self.announced = None    # (bytes, rate) of the client's "calc_bw_"
        self.answered = False
        self.burst_started = False

    def client_packet(self, mux_id, payload):
        if self.options.bw_never_answer:
            return
        if mux_id == 255:
            self.test_packet(payload)
        elif mux_id == 254 and payload.startswith(b"calc_bw_"):
            fields = payload[len(b"calc_bw_"):].split(b"\0")[0].split(b"_")
            if len(fields) == 2 and fields[0].isdigit() and fields[1].isdigit():
                with self.lock:
                    self.announced = (int(fields[0]), int(fields[1]))
                self.answer()
        elif self.options.bw_start_on_mux is not None and mux_id == self.options.bw_start_on_mux:
            self.start_burst(self.options.bw_duration_ms)

    def test_packet(self, payload):
        if len(payload) < 4:
            return
        with self.lock:
            if self.expired:
                return
            first = not self.counting
            self.counting = True
            self.received += len(payload)
        if first:
            duration = struct.unpack(">I", payload[:4])[0]
            timer = threading.Timer(min(duration, 60_000) * 1.2 / 1000, self.calculation_expired)
            timer.daemon = True
            timer.start()
            self.start_burst(duration)

    def calculation_expired(self):
        with self.lock:
            self.expired = True
        self.answer()

    def answer(self):
        with self.lock:
            if not self.expired or self.announced is None or self.answered:
                return
            self.answered = True
            announced, rate = self.announced
            received = self.received
            if self.options.bw_receive_bytes is not None:
                received = min(received, self.options.bw_receive_bytes)
        value = estimate(announced, received, rate)
        self.emulator.record.write(event="bw_estimate", announced=announced, rate=rate, received=received,
                                   estimate=value)
        self.emulator.send_on_newest_get(mux_packet(254, self.emulator.tunnel_id, b"est_bw_%d" % value))

    def start_burst(self, duration):
        with self.lock:
            if self.burst_started:
                return
            self.burst_started = True
        threading.Thread(target=self.burst, args=(min(max(duration, 1), 60_000),), daemon=True).start()

    def burst(self, duration):
        """The ramp: by t ms, t^2 x 1,200,000 / (T x 16,000) bytes, at most one
        packet per ms; few unsent bytes and non-blocking writes, so that a
        saturated path stops the burst (as the client's does)."""
        announced = self.options.bw_announce_ms if self.options.bw_announce_ms is not None else duration
        payload = struct.pack(">I", announced & 0xFFFFFFFF) + b"\x55" * (TEST_PAYLOAD_BYTES - 4)
        packet = mux_packet(255, self.emulator.tunnel_id, payload)
        target = self.emulator.newest_get()
        if target is None:
            return
        maximum = duration * RAMP_PEAK_BPS // RAMP_DIVISOR
        try:
            target.setsockopt(socket.IPPROTO_TCP, TCP_NOTSENT_LOWAT, TEST_UNSENT_BYTES)
        except OSError:
            return
        start = time.monotonic()
        last = 0
        sent = 0
        blocked = False
        while sent < maximum and last <= duration and not blocked:
            now = int((time.monotonic() - start) * 1000)
            if now <= last:
                time.sleep(0.0005)
                continue
            allowed = min(now, duration) ** 2 * RAMP_PEAK_BPS // (duration * RAMP_DIVISOR)
            ticks = now - last
            last = now
            while ticks > 0 and sent < min(allowed, maximum):
                ticks -= 1
                try:
                    with self.emulator.get_write_lock:
                        written = target.send(packet, socket.MSG_DONTWAIT)
                        if written < len(packet):
                            target.sendall(packet[written:])  # the stream stays whole
                            blocked = True
                except BlockingIOError:
                    blocked = True
                except OSError:
                    return
                if blocked:
                    break
                sent += len(payload)
        try:
            target.setsockopt(socket.IPPROTO_TCP, TCP_NOTSENT_LOWAT, 0)  # the system's default again
        except OSError:
            pass
        rate = burst_bit_rate(sent, duration)
        self.emulator.record.write(event="bw_burst", sent=sent, rate=rate, duration=duration, blocked=blocked)
        self.emulator.send_on_newest_get(mux_packet(254, self.emulator.tunnel_id, b"calc_bw_%d_%d" % (sent, rate)))


class Client:
    """The client side of a tunnel, against a real server side."""

    def __init__(self, options):
        self.options = options
        self.record = Recorder(options.record)
        host, port = options.client.rsplit(":", 1)
        self.address = (host, int(port))
        self.tunnel_id = options.id
        self.get_closed = threading.Event()
        self.media_received = 0
        self.expected_seen = threading.Event()
        self.control_seen = threading.Event()

    def head(self, first_line):
        via = "Via: %s\r\n" % self.options.via if self.options.via else ""
        return (first_line + "\r\nHost: %s\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n%s"
                % (self.address[0], via)).encode()

    def read_until(self, sock, held, marker):
        while marker not in held:
            data = sock.recv(65536)
            if not data:
                return held, False
            held += data
        return held, True

    def run(self):
        service = self.options.service
        udp = "_udp%d" % self.options.client_udp if self.options.client_udp else "_noudp"
        get = socket.create_connection(self.address)
        get.sendall(self.head("GET /norvex_tunnel_%s_v%d_%d%s HTTP/1.1" % (
            service, self.options.tunnel_version, self.tunnel_id, udp)) + b"Accept: application/x-norvex-tunneled\r\n\r\n")
        held, whole = self.read_until(get, b"", b"\r\n\r\n")
        head, _, rest = held.partition(b"\r\n\r\n")
        text = head.decode("latin-1") + "\r\n\r\n"
        status = int(text.split(" ")[1]) if whole and text.startswith("HTTP") else -1
        self.record.write(event="answer_head", conn=0, status=status, text=text)
        if status != 200:
            length = 0
            for line in text.split("\r\n"):
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(rest) < length:
                data = get.recv(65536)
                if not data:
                    break
                rest += data
            self.record.write(event="answer_body", conn=0, text=rest[:length].decode("latin-1"))
            return
        rest, _ = self.read_until(get, rest, b"\r\n\r\n")
        body, _, rest = rest.partition(b"\r\n\r\n")
        body_text = body.decode("latin-1") + "\r\n\r\n"
        self.record.write(event="answer_body", conn=0, text=body_text)
        for line in body_text.split("\r\n"):
            if line.startswith("unique_id="):
                self.tunnel_id = int(line.split("=", 1)[1])
        threading.Thread(target=self.read_get, args=(get, rest), daemon=True).start()
        post = socket.create_connection(self.address)
        post.sendall(self.head("POST /norvex_tunnel_%s_%d HTTP/1.1" % (service, self.tunnel_id)) +
                     b"Content-Type: application/x-norvex-tunneled\r\nContent-Length: 15000000\r\n\r\n")
        if self.options.after_control:
            # Media before the server has set the tunnel up has nowhere to go.
            self.control_seen.wait(self.options.linger)
        for line in sys.stdin:
            words = line.split()
            if len(words) == 2:
                post.sendall(mux_packet(int(words[0]), self.tunnel_id, bytes.fromhex(words[1])))
        # Linger for the answers: until the GET closes, the expected media
        # packets are in, or --linger seconds have passed.
        deadline = time.monotonic() + self.options.linger
        while time.monotonic() < deadline and not self.get_closed.is_set():
            if self.options.expect and self.expected_seen.is_set():
                break
            self.get_closed.wait(0.05)

    def read_get(self, get, held):
        offset = 0
        while True:
            while len(held) >= 12 and held[:3] == b"mux":
                length = struct.unpack(">H", held[8:10])[0]
                if len(held) < 12 + length:
                    break
                mux_id, tunnel_id = held[3], struct.unpack(">I", held[4:8])[0]
                payload = held[12:12 + length]
                self.record.write(event="packet", conn=0, offset=offset, mux_id=mux_id, tunnel_id=tunnel_id,
                                  length=length, payload=payload[:self.options.record_payload_limit].hex())
                if mux_id == 254:
                    self.record.write(event="control", conn=0, text=payload.split(b"\0")[0].decode("latin-1"))
                    self.control_seen.set()
                else:
                    self.media_received += 1
                    if self.options.expect and self.media_received >= self.options.expect:
                        self.expected_seen.set()
                offset += 12 + length
                held = held[12 + length:]
            if held and held[:3] != b"mux"[:len(held[:3])]:
                self.record.write(event="bad", conn=0, offset=offset, why="not a mux header")
                break
            try:
                data = get.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            held += data
        self.record.write(event="closed", conn=0, bytes=offset)
        self.get_closed.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", help="JSON-lines file for heads, packets and events")
    parser.add_argument("--unique-id", type=int, default=4242)
    parser.add_argument("--udp-port", type=int, default=5082)
    parser.add_argument("--tunnel-version", type=int, default=5)
    parser.add_argument("--answer-text", help="first answer text instead of the usual (escapes allowed)")
    parser.add_argument("--status", type=int, help="answer every GET with this status")
    parser.add_argument("--close-reason", type=int, help="error answers carry a close packet with this reason")
    parser.add_argument("--error-text", help="text after the close packet in error answers")
    parser.add_argument("--never-answer", action="store_true")
    parser.add_argument("--answer-when", help="answer GETs only once this file exists")
    parser.add_argument("--hold-get", action="store_true", help="never close a GET, even after the client shut it")
    parser.add_argument("--close-get-after", type=int, help="end each GET body after this many bytes")
    parser.add_argument("--proxy", action="store_true", help="add Proxy-Connection: keep-alive")
    parser.add_argument("--proxy-rollover", action="store_true", help="POST bodies end at 15,000,000 bytes")
    parser.add_argument("--no-read-post", action="store_true", help="never read a POST body")
    parser.add_argument("--split", default="", help="comma-separated body offsets where GET writes are cut")
    parser.add_argument("--get-body", help="file of bytes sent on the first GET after the answer")
    parser.add_argument("--rollover-body", action="store_true",
                        help="the first GET's body is exactly 15,000,000 bytes ending in --filler bytes")
    parser.add_argument("--filler", type=int, default=0, help="ending of --rollover-body: 0, 1-11 raw, 12+ type 253")
    parser.add_argument("--post-answer-on-mux", type=int, default=-1,
                        help="a POST packet of this mux id, \"<status> <cut> [<close reason>]\", is answered "
                             "on that POST with that error answer cut in two at byte <cut>")
    parser.add_argument("--echo", default="", help="comma-separated mux ids echoed back on the newest GET")
    parser.add_argument("--record-payload-limit", type=int, default=8192)
    parser.add_argument("--udp", action="store_true", help="offer UDP: a socket of its own, probes, udp_seen")
    parser.add_argument("--drop-udp-in", action="store_true", help="drop every datagram the client sends")
    parser.add_argument("--drop-udp-out", action="store_true", help="send nothing by UDP")
    parser.add_argument("--use-tcp-on-mux", type=int, default=-1,
                        help="a UDP datagram on this mux id makes the emulator send use_tcp on the GET")
    parser.add_argument("--bw-never-answer", action="store_true", help="no bandwidth burst and no bandwidth texts")
    parser.add_argument("--bw-announce-ms", type=int, help="test duration written in this end's test packets")
    parser.add_argument("--bw-receive-bytes", type=int, help="count only this much of the client's burst")
    parser.add_argument("--bw-start-on-mux", type=int, help="a client packet of this mux id starts this end's burst")
    parser.add_argument("--bw-duration-ms", type=int, default=2000, help="this end's burst when it starts first")
    parser.add_argument("--client", help="client mode: the MCU's HOST:PORT")
    parser.add_argument("--service", default="klav1", help="client mode: the service name")
    parser.add_argument("--id", type=int, default=4242, help="client mode: the tunnel id of the first GET")
    parser.add_argument("--client-udp", type=int, help="client mode: the UDP port the first GET names")
    parser.add_argument("--via", help="client mode: a Via header with this value on every request, as a proxy adds")
    parser.add_argument("--linger", type=float, default=2.0, help="client mode: seconds kept after stdin ends")
    parser.add_argument("--after-control", action="store_true",
                        help="client mode: send standard input's packets once the first control packet came")
    parser.add_argument("--expect", type=int, default=0,
                        help="client mode: end as soon as this many media packets came back (within --linger)")
    options = parser.parse_args()
    if options.client:
        Client(options).run()
        return
    options.split = [int(x) for x in options.split.split(",") if x]
    options.echo = {int(x) for x in options.echo.split(",") if x}
    if options.proxy_rollover:
        options.proxy = True
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if options.no_read_post:
        # A small window, so that the client's connections fill up soon.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    emulator = Emulator(options)
    threading.Thread(target=emulator.serve, args=(listener,), daemon=True).start()
    # Runs until the test ends it with a signal.
    threading.Event().wait()


if __name__ == "__main__":
    main()
