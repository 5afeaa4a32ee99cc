#!/usr/bin/env python3
"""A SIP/TCP far end that sends each request of a call on a new connection.

    sip_tcp_dialog_peer.py answer PORT VIA CLOSE
    sip_tcp_dialog_peer.py call PORT VIA CLOSE SIP_PEER_PORT

Listens on 127.0.0.1:PORT. "answer": waits for an INVITE (sip_peer --call)
and answers it 200 with SDP. "call": calls sip_peer's TCP port with an INVITE
whose Via names the connection's own port. Once the call is up, each of INFO,
re-INVITE with SDP (its ACK too), UPDATE with SDP, three methods nobody knows
("FOO-BAR", "X.Y", "A!B", each owed a 501) and BYE goes on a new connection to
the Contact of sip_peer, with a Via whose sent-by port is PORT (VIA
"listener") or a port bound where nothing listens (VIA "dead").

CLOSE "keep": the new connection stays open and the final answer must come
on it. CLOSE "close": the request and the end of the stream go out in one
segment, the new connection is closed, and the final answer must come on a
connection to PORT (one sip_peer opens,
or in "answer" mode the call's own, which sip_peer opened to PORT).

After the BYE's 200, an out-of-dialog OPTIONS goes on the call's first
connection; sip_peer handles one message at a time, so once its answer is in,
any BYE sip_peer would have sent for the call is in one of this peer's
sockets: none may be there. Prints one line per answer and, last, "ok" or
"FAIL: ..." (exit status 0 or 1). Every wait gives up after 20 s.
"""
import re
import select
import socket
import sys
import time

WAIT_S = 20.0
UNKNOWN_METHODS = ("FOO-BAR", "X.Y", "A!B")


class Failure(Exception):
    pass


def sdp(version):
    return ("v=0\r\no=peer 1 %d IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\nm=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" % version)


def header(text, name):
    match = re.search(r"^%s:\s*(.*?)\s*$" % re.escape(name), text, re.M | re.I)
    return match.group(1) if match else ""


class Stream:
    """One connection and the messages read from it."""

    def __init__(self, sock, label):
        self.sock = sock
        self.label = label
        self.data = b""
        self.open = True

    def take(self):
        """The next whole message in the buffer, or None."""
        head_end = self.data.find(b"\r\n\r\n")
        if head_end < 0:
            return None
        head = self.data[:head_end].decode("utf-8", "replace")
        match = re.search(r"^(?:Content-Length|l):\s*(\d+)", head, re.M | re.I)
        length = int(match.group(1)) if match else 0
        end = head_end + 4 + length
        if len(self.data) < end:
            return None
        body = self.data[head_end + 4:end].decode("utf-8", "replace")
        self.data = self.data[end:]
        return head + "\r\n\r\n" + body

    def read_some(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.open = False
        self.data += chunk


class Peer:
    def __init__(self, mode, port, via, close_mode):
        self.mode = mode
        self.port = port
        self.close_mode = close_mode
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        # A port bound and never listened on: a connection to it is refused.
        self.dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.dead.bind(("127.0.0.1", 0))
        self.via_port = port if via == "listener" else self.dead.getsockname()[1]
        self.streams = []       # every connection this peer reads
        self.to_listener = []   # those that reach PORT
        self.call_stream = None
        self.cseq = 1
        self.branch = 0
        self.sdp_version = 1
        self.seen_requests = []  # request lines sip_peer sent

    # --- reading ---

    def wait_message(self, want):
        """Reads every stream (accepting on the listener) until `want` takes a
        message; returns (message, stream). Requests of sip_peer that `want`
        refuses are kept in seen_requests."""
        deadline = time.monotonic() + WAIT_S
        while True:
            for stream in self.streams:
                while True:
                    message = stream.take()
                    if message is None:
                        break
                    if want(message, stream):
                        return message, stream
                    if not message.startswith("SIP/2.0"):
                        self.seen_requests.append(message.split("\r\n", 1)[0])
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no awaited message within %d s" % WAIT_S)
            readable = [self.listener] + [s.sock for s in self.streams if s.open]
            ready, _, _ = select.select(readable, [], [], left)
            for sock in ready:
                if sock is self.listener:
                    accepted, _ = self.listener.accept()
                    stream = Stream(accepted, "opened")
                    self.streams.append(stream)
                    self.to_listener.append(stream)
                else:
                    next(s for s in self.streams if s.sock is sock).read_some()

    def drain_now(self):
        """Everything already sent to this peer, without waiting."""
        while True:
            ready, _, _ = select.select([self.listener], [], [], 0)
            if not ready:
                break
            accepted, _ = self.listener.accept()
            self.streams.append(Stream(accepted, "opened"))
        for stream in self.streams:
            while stream.open and select.select([stream.sock], [], [], 0)[0]:
                stream.read_some()
            while True:
                message = stream.take()
                if message is None:
                    break
                if not message.startswith("SIP/2.0"):
                    self.seen_requests.append(message.split("\r\n", 1)[0])

    # --- writing ---

    def request(self, method, local_port, body="", cseq=None):
        self.branch += 1
        lines = ["%s %s SIP/2.0" % (method, self.target),
                 "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK-peer-%d" % (local_port, self.branch),
                 "Max-Forwards: 70",
                 "From: %s" % self.local_party,
                 "To: %s" % self.remote_party,
                 "Call-ID: %s" % self.call_id,
                 "CSeq: %d %s" % (self.cseq if cseq is None else cseq, method),
                 "Contact: <sip:peer@127.0.0.1:%d;transport=tcp>" % self.port]
        if body:
            lines += ["Content-Type: application/sdp"]
        lines += ["Content-Length: %d" % len(body.encode()), "", body]
        return "\r\n".join(lines).encode()

    def in_dialog(self, method, body="", expected=200):
        """`method` on a new connection to sip_peer's Contact; its final
        answer, checked for code and connection."""
        connection = socket.create_connection(self.contact, timeout=WAIT_S)
        cseq = self.cseq
        request = self.request(method, self.via_port, body)
        self.cseq += 1
        if self.close_mode == "close":
            # The request and the end of the stream leave together: corked,
            # the request waits in the socket, and shutdown() sends it with
            # the FIN in the same segment. So sip_peer has seen the close
            # whenever it has read the request, and must answer on a new
            # connection, never on this one (an answer written here would be
            # met by a reset and lost).
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            connection.sendall(request)
            connection.shutdown(socket.SHUT_WR)
            connection.close()
            stream = None
        else:
            connection.sendall(request)
            stream = Stream(connection, "new")
            self.streams.append(stream)

        def final_answer(message, _):
            return (message.startswith("SIP/2.0") and not message.startswith("SIP/2.0 1")
                    and header(message, "CSeq") == "%d %s" % (cseq, method))

        answer, came_on = self.wait_message(final_answer)
        code = int(answer.split(" ", 2)[1])
        print("%s answered %d on %s connection" % (method, code, came_on.label), flush=True)
        if code != expected:
            raise Failure("%s answered %d, not %d" % (method, code, expected))
        if stream is not None and came_on is not stream:
            raise Failure("%s answered on another connection than its own" % method)
        if stream is None and came_on not in self.to_listener:
            raise Failure("%s answered on a connection that is not to port %d" % (method, self.port))
        if method == "INVITE":
            ack = socket.create_connection(self.contact, timeout=WAIT_S)
            ack.sendall(self.request("ACK", self.via_port, cseq=cseq))
            ack.close()
        if stream is not None:
            stream.sock.close()
            self.streams.remove(stream)
        return answer

    # --- the call ---

    def take_call(self):
        def invite(message, _):
            return message.startswith("INVITE ")

        message, stream = self.wait_message(invite)
        self.call_stream = stream
        self.call_id = header(message, "Call-ID")
        self.remote_party = header(message, "From")
        self.local_party = header(message, "To") + ";tag=peer1"
        lines = ["SIP/2.0 200 OK"]
        for name in ("Via", "From"):
            lines.append("%s: %s" % (name, header(message, name)))
        lines += ["To: %s" % self.local_party,
                  "Call-ID: %s" % self.call_id,
                  "CSeq: %s" % header(message, "CSeq"),
                  "Contact: <sip:peer@127.0.0.1:%d;transport=tcp>" % self.port,
                  "Content-Type: application/sdp"]
        body = sdp(self.sdp_version)
        lines += ["Content-Length: %d" % len(body), "", body]
        stream.sock.sendall("\r\n".join(lines).encode())
        self.wait_message(lambda m, s: m.startswith("ACK ") and s is stream)
        self.take_contact(message)
        self.cseq = 1

    def place_call(self, sip_peer_port):
        connection = socket.create_connection(("127.0.0.1", sip_peer_port), timeout=WAIT_S)
        stream = Stream(connection, "call")
        self.streams.append(stream)
        self.call_stream = stream
        self.call_id = "dialog-peer-%d@127.0.0.1" % self.port
        self.local_party = "<sip:peer@127.0.0.1:%d>;tag=peer1" % self.port
        self.remote_party = "<sip:x@127.0.0.1:%d>" % sip_peer_port
        self.target = "sip:x@127.0.0.1:%d;transport=tcp" % sip_peer_port
        # The INVITE's Via names the connection's own port, as a client that
        # keeps one connection does; later requests name their own way back.
        connection.sendall(self.request("INVITE", connection.getsockname()[1], sdp(self.sdp_version)))
        answer, _ = self.wait_message(
            lambda m, s: m.startswith("SIP/2.0 200") and s is stream)
        self.remote_party = header(answer, "To")
        self.take_contact(answer)
        self.branch += 1
        ack = ["ACK %s SIP/2.0" % self.target,
               "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK-peer-%d" % (
                   connection.getsockname()[1], self.branch),
               "Max-Forwards: 70", "From: %s" % self.local_party,
               "To: %s" % self.remote_party, "Call-ID: %s" % self.call_id,
               "CSeq: %d ACK" % self.cseq, "Content-Length: 0", "", ""]
        connection.sendall("\r\n".join(ack).encode())
        self.cseq += 1

    def take_contact(self, message):
        contact = header(message, "Contact")
        match = re.search(r"sip:(?:[^@>;]*@)?([0-9.]+):(\d+)", contact)
        if not match:
            raise Failure("no usable Contact: %r" % contact)
        self.contact = (match.group(1), int(match.group(2)))
        self.target = "sip:%s:%d;transport=tcp" % self.contact

    def check_no_bye(self):
        """An out-of-dialog OPTIONS on the call's connection, answered after
        everything sip_peer did for the BYE; then no BYE may be in."""
        stream = self.call_stream
        self.branch += 1
        options = ["OPTIONS sip:127.0.0.1 SIP/2.0",
                   "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK-peer-%d" % (
                       stream.sock.getsockname()[1], self.branch),
                   "Max-Forwards: 70", "From: <sip:peer@127.0.0.1>;tag=probe",
                   "To: <sip:x@127.0.0.1>", "Call-ID: probe-%d" % self.port,
                   "CSeq: 1 OPTIONS", "Content-Length: 0", "", ""]
        stream.sock.sendall("\r\n".join(options).encode())
        self.wait_message(lambda m, s: m.startswith("SIP/2.0") and
                          header(m, "CSeq") == "1 OPTIONS" and s is stream)
        self.drain_now()
        byes = [line for line in self.seen_requests if line.startswith("BYE ")]
        if byes:
            raise Failure("sip_peer sent a BYE: %s" % byes[0])


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("answer", "call") or \
            sys.argv[3] not in ("listener", "dead") or sys.argv[4] not in ("keep", "close"):
        print(__doc__, file=sys.stderr)
        return 2
    peer = Peer(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4])
    try:
        if peer.mode == "answer":
            peer.take_call()
        else:
            peer.place_call(int(sys.argv[5]))
        peer.in_dialog("INFO")
        peer.sdp_version += 1
        peer.in_dialog("INVITE", sdp(peer.sdp_version))
        peer.sdp_version += 1
        peer.in_dialog("UPDATE", sdp(peer.sdp_version))
        for method in UNKNOWN_METHODS:
            peer.in_dialog(method, expected=501)
        peer.in_dialog("BYE")
        peer.check_no_bye()
    except (Failure, OSError) as error:
        print("FAIL: %s" % error, flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
