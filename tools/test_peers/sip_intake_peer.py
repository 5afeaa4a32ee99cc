#!/usr/bin/env python3
"""A hostile SIP peer for the stack's TCP intake, on 127.0.0.1 only.

    sip_intake_peer.py SCENARIO UDP_PORT TCP_PORT [COUNT]

While each scenario runs against a listening stack (build/bin/sip_peer), UDP
OPTIONS sent from another socket must keep being answered within 1 s; every
probe's outcome counts. A stack kept from answering by the attack never
answers while the attack holds (a probe fails after 20 s); an answer later
than 1 s is a failure only when this process's own sleeping thread woke on
time meanwhile: a machine that held it back half a second or more cannot show
the figure, and the last line then says how many probes were too loaded to
judge. Scenarios:
  stuck-reader     a connection with a 1024-byte receive window that never
                   reads, fed OPTIONS with long Record-Route headers until the
                   stack shuts it (it must, within COUNT requests, default 20000)
  one-byte N       2N connections each sending one byte and holding on
  burst N          3N OPTIONS in one write: 3N answers, the connection open
  many COUNT       COUNT connections at once, then all closed: at most 64 stay
                   open on the stack's side, and a new one is answered after
  exhaust COUNT    for a stack run under a low descriptor limit: connections,
                   each with an OPTIONS, until one is not answered: it must
                   wait (in the backlog, or held by the stack until a
                   descriptor frees), never be closed or reset with its
                   request; every answered connection is still open; all
                   are closed, and a new connection is answered
The last line printed is "ok ..." or "FAIL: ..." (exit status 0 or 1).
"""
import select
import socket
import sys
import threading
import time

PROBE_BOUND_S = 1.0
PROBE_HANG_S = 20.0
LOADED_WAKE_S = 0.5
ANSWER_BOUND_S = 20.0
MAX_OPEN = 64
ACCEPT_WAIT_S = 3.0


class Failure(Exception):
    pass


def options(cseq, transport="TCP", padding=0, call_id="peer"):
    lines = [
        "OPTIONS sip:stack@127.0.0.1 SIP/2.0",
        "Via: SIP/2.0/%s 127.0.0.1:5060;rport;branch=z9hG4bKp%d" % (transport, cseq),
        "From: <sip:peer@127.0.0.1>;tag=peer",
        "To: <sip:stack@127.0.0.1>",
        "Call-ID: %s%d@test" % (call_id, cseq),
        "CSeq: %d OPTIONS" % cseq,
    ]
    lines += ["Record-Route: <sip:proxy%d.%s;lr>" % (i, "r" * 180) for i in range(padding)]
    lines += ["Content-Length: 0", "", ""]
    return "\r\n".join(lines).encode()


class LateWakes(threading.Thread):
    """Sleeps 10 ms at a time and keeps the latest wake since the last reset."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.worst = 0.0
        self.start()

    def run(self):
        while True:
            asked = time.monotonic()
            time.sleep(0.01)
            late = time.monotonic() - asked - 0.01
            with self.lock:
                self.worst = max(self.worst, late)

    def take_worst(self):
        with self.lock:
            worst, self.worst = self.worst, 0.0
        return worst


class UdpProbe:
    """Sends an OPTIONS over UDP; its answer must come within 1 s where that can be judged."""

    def __init__(self, port):
        self.port = port
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.sent = 0
        self.slowest = 0.0
        self.unjudged = 0  # answers later than 1 s on a machine too loaded to judge them
        self.late_wakes = LateWakes()

    def check(self, where):
        self.sent += 1
        self.late_wakes.take_worst()
        started = time.monotonic()
        self.socket.sendto(options(self.sent, "UDP", call_id="probe"), ("127.0.0.1", self.port))
        want = ("CSeq: %d OPTIONS" % self.sent).encode()
        while True:
            left = started + PROBE_HANG_S - time.monotonic()
            if left <= 0 or not select.select([self.socket], [], [], left)[0]:
                raise Failure("UDP OPTIONS %d not answered within %d s (%s)"
                              % (self.sent, PROBE_HANG_S, where))
            answer = self.socket.recv(65536)
            if answer.startswith(b"SIP/2.0 200 OK\r\n") and want in answer:
                break
        took = time.monotonic() - started
        if took > PROBE_BOUND_S:
            worst = self.late_wakes.take_worst()
            if worst < LOADED_WAKE_S:
                raise Failure("UDP OPTIONS %d answered after %.3f s (%s), while a sleeping "
                              "thread here woke at most %.3f s late" % (self.sent, took, where, worst))
            self.unjudged += 1
        self.slowest = max(self.slowest, took)


def connect(port, receive_window=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_window is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_window)
    s.connect(("127.0.0.1", port))
    return s


def closed_by_stack(s, bound_s):
    """True when the stack ends the stream (what it sent before is read and dropped)."""
    deadline = time.monotonic() + bound_s
    while True:
        left = max(0.0, deadline - time.monotonic())
        if not select.select([s], [], [], left)[0]:
            return False
        try:
            if not s.recv(65536):
                return True
        except ConnectionError:
            return True


def answers_on(s, count, bound_s=ANSWER_BOUND_S):
    received = b""
    deadline = time.monotonic() + bound_s
    while received.count(b"SIP/2.0 200 OK\r\n") < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            break
        data = s.recv(65536)
        if not data:
            break
        received += data
    return received.count(b"SIP/2.0 200 OK\r\n")


def stuck_reader(probe, tcp_port, limit):
    s = connect(tcp_port, receive_window=1024)
    s.setblocking(False)
    sent = 0
    pending = b""
    shut = False
    deadline = time.monotonic() + ANSWER_BOUND_S
    while not shut and time.monotonic() < deadline:
        if not pending:
            if sent == limit:
                break
            sent += 1
            pending = options(sent, padding=10)
            if sent % 100 == 0:
                probe.check("after %d requests" % sent)
        try:
            pending = pending[s.send(pending):]
        except BlockingIOError:
            # The stack stopped reading: its main thread must still be free.
            probe.check("peer window full after %d requests" % sent)
            select.select([], [s], [], 0.05)
        except ConnectionError:
            shut = True
    probe.check("after the stuck peer")
    s.setblocking(True)
    # Only now read: what the stack sent before it let the connection go.
    if not shut and not closed_by_stack(s, ANSWER_BOUND_S):
        raise Failure("the stack kept a peer that never reads (%d requests)" % sent)
    s.close()
    return "stuck reader shut after %d requests" % sent


def one_byte(probe, tcp_port, n):
    held = []
    for i in range(2 * n):
        s = connect(tcp_port)
        s.sendall(b"O")
        held.append(s)
        probe.check("with %d one-byte connections" % (i + 1))
    time.sleep(0.2)  # let every reader take its byte (the probe proves nothing before)
    probe.check("with %d one-byte connections held" % len(held))
    for s in held:
        s.close()
    return "%d one-byte connections" % len(held)


def burst(probe, tcp_port, n):
    s = connect(tcp_port)
    s.sendall(b"".join(options(cseq) for cseq in range(1, 3 * n + 1)))
    probe.check("during a burst")
    got = answers_on(s, 3 * n)
    if got != 3 * n:
        raise Failure("%d of %d burst requests answered" % (got, 3 * n))
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            raise Failure("the stack closed the burst's connection")
    except BlockingIOError:
        pass
    s.close()
    return "%d answers to a burst" % got


def many(probe, tcp_port, count, cap):
    opened = []
    for i in range(count):
        opened.append(connect(tcp_port))
        if i % 50 == 49:
            probe.check("with %d connections" % (i + 1))
    # The stack works through its backlog: connections past the cap are
    # closed at once. Wait until no more than `cap` are left (or the bound).
    kept = list(opened)
    deadline = time.monotonic() + ANSWER_BOUND_S
    while len(kept) > cap and time.monotonic() < deadline:
        ready = select.select(kept, [], [], 0.1)[0]
        kept = [s for s in kept if s not in ready or not closed_by_stack(s, 0)]
    probe.check("with %d connections kept" % len(kept))
    if len(kept) > cap:
        raise Failure("%d connections kept open, more than %d" % (len(kept), cap))
    for s in opened:
        s.close()
    return kept


def exhaust(probe, tcp_port, count):
    opened = []
    waiting_at = None
    for i in range(count):
        s = connect(tcp_port)
        opened.append(s)
        # Unanswered while datagrams are answered in milliseconds: the stack
        # has no descriptor for it. It must wait, in the backlog or held by
        # the stack: a connection taken and then closed unanswered loses its
        # request, and the close of a connection whose request is in is a
        # reset.
        try:
            s.sendall(options(i + 1))
            answered = answers_on(s, 1, ACCEPT_WAIT_S) == 1
            if not answered and closed_by_stack(s, 0):
                raise Failure("connection %d was closed unanswered at the descriptor limit" % (i + 1))
        except ConnectionError:
            raise Failure("connection %d was reset at the descriptor limit" % (i + 1))
        if not answered:
            waiting_at = i + 1
            break
        probe.check("with %d connections" % (i + 1))
    if waiting_at is None:
        raise Failure("all %d connections were accepted: was the descriptor limit lowered?" % count)
    probe.check("while the stack has no descriptor")
    # Every answered connection can still carry a request.
    for number, s in enumerate(opened[:-1], 1):
        if closed_by_stack(s, 0):
            raise Failure("the stack closed or reset answered connection %d" % number)
    for s in opened:
        s.close()
    return "connection %d waited for a descriptor" % waiting_at


def answered_after(probe, tcp_port):
    probe.check("after closing everything")
    s = connect(tcp_port)
    s.sendall(options(1))
    got = answers_on(s, 1)
    s.close()
    if got != 1:
        raise Failure("a new connection after the storm was not answered")


def main():
    scenario, udp_port, tcp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    probe = UdpProbe(udp_port)
    try:
        probe.check("before")
        if scenario == "stuck-reader":
            summary = stuck_reader(probe, tcp_port, count or 20000)
        elif scenario == "one-byte":
            summary = one_byte(probe, tcp_port, count)
        elif scenario == "burst":
            summary = burst(probe, tcp_port, count)
        elif scenario == "many":
            kept = many(probe, tcp_port, count, MAX_OPEN)
            answered_after(probe, tcp_port)
            summary = "%d of %d connections kept" % (len(kept), count)
        elif scenario == "exhaust":
            summary = exhaust(probe, tcp_port, count)
            answered_after(probe, tcp_port)
        else:
            raise Failure("unknown scenario " + scenario)
    except Failure as failure:
        print("FAIL: %s" % failure, flush=True)
        return 1
    loaded = ""
    if probe.unjudged:
        loaded = "; %d answered after 1 s on a machine too loaded to judge" % probe.unjudged
    print("ok %s; %d UDP probes, slowest %.3f s%s" % (summary, probe.sent, probe.slowest, loaded),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
