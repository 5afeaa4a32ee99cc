#!/usr/bin/env python3
"""A SIP/TCP far end that uses connections its own way.

    sip_tcp_dialog_peer.py answer PORT VIA CLOSE
    sip_tcp_dialog_peer.py call PORT VIA CLOSE SIP_PEER_PORT
    sip_tcp_dialog_peer.py answer-apart PORT CONTACT HANGUP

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
sockets: none may be there.

"answer-apart": takes sip_peer's INVITE on the connection sip_peer opened,
and sends 100, 180 and 200 on a new connection it opens to the sent-by of
the INVITE's Via, as some stacks do instead of answering on the request's
connection. Its Contact names the local port of that new connection
(CONTACT "apart": nothing listens there, so only that connection reaches
it) or PORT (CONTACT "listener"). The 200 goes again at 0.5, 1, 2, 4, 4 ...
s until the ACK comes (RFC 3261 13.3.1.4); the ACK must name the Contact
and come on a connection that reaches it, and so must an INFO of the call
(sip_peer --fast-update), answered 200 here. HANGUP "callee": this peer sends
a BYE 3 s after the ACK, on its new connection (which reaches sip_peer's
Contact), and the BYE must be answered 200. HANGUP "caller": sip_peer must
send the BYE (sip_peer --hangup-after), answered 200 here. Either way
sip_peer must not end the call otherwise, nor close the new connection
while the call lasts.

Prints one line per answer and, last, "ok" or "FAIL: ..." (exit status 0
or 1). Every wait gives up after 20 s.
"""
import re
import select
import socket
import sys
import time

WAIT_S = 20.0
UNKNOWN_METHODS = ("FOO-BAR", "X.Y", "A!B")
HOLD_S = 3.0
# RFC 3261's T1 and T2: a UAS sends its 2xx again until the ACK comes.
T1_S = 0.5
T2_S = 4.0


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
        message, stream = self.poll_message(want, WAIT_S)
        if message is None:
            raise Failure("no awaited message within %d s" % WAIT_S)
        return message, stream

    def poll_message(self, want, seconds):
        """As wait_message, but (None, None) once `seconds` have passed."""
        deadline = time.monotonic() + seconds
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
                return None, None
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

    def response(self, request, status, tag=True, contact_port=None, body=""):
        """The answer `status` to `request`, with this peer's To tag unless
        `tag` is false."""
        lines = ["SIP/2.0 " + status]
        lines += ["Via: %s" % via for via in
                  re.findall(r"^Via:\s*(.*?)\s*$", request, re.M | re.I)]
        lines += ["From: %s" % header(request, "From"),
                  "To: %s" % (header(request, "To") + (";tag=peer1" if tag else "")),
                  "Call-ID: %s" % header(request, "Call-ID"),
                  "CSeq: %s" % header(request, "CSeq")]
        if contact_port is not None:
            lines.append("Contact: <sip:peer@127.0.0.1:%d;transport=tcp>" % contact_port)
        if body:
            lines.append("Content-Type: application/sdp")
        lines += ["Content-Length: %d" % len(body.encode()), "", body]
        return "\r\n".join(lines).encode()

    def still_open(self, stream):
        """Whether the other side has not closed `stream` (what it sent is kept)."""
        while stream.open and select.select([stream.sock], [], [], 0)[0]:
            stream.read_some()
        return stream.open

    def answer_apart(self, contact, hangup):
        invite, call = self.wait_message(lambda m, _: m.startswith("INVITE "))
        self.call_stream = call
        self.call_id = header(invite, "Call-ID")
        self.remote_party = header(invite, "From")
        self.local_party = header(invite, "To") + ";tag=peer1"
        sent_by = re.search(r"SIP/2\.0/TCP\s+([0-9.]+):(\d+)", header(invite, "Via"), re.I)
        if not sent_by:
            raise Failure("no sent-by port in the INVITE's Via: %r" % header(invite, "Via"))
        sent_by = (sent_by.group(1), int(sent_by.group(2)))
        apart = Stream(socket.create_connection(sent_by, timeout=WAIT_S), "apart")
        self.streams.append(apart)
        contact_port = apart.sock.getsockname()[1] if contact == "apart" else self.port
        apart.sock.sendall(self.response(invite, "100 Trying", tag=False))
        apart.sock.sendall(self.response(invite, "180 Ringing", contact_port=contact_port))
        ok = self.response(invite, "200 OK", contact_port=contact_port,
                           body=sdp(self.sdp_version))
        apart.sock.sendall(ok)
        ack_cseq = "%s ACK" % header(invite, "CSeq").split()[0]

        def the_ack(message, _):
            return message.startswith("ACK ") and header(message, "CSeq") == ack_cseq

        interval = T1_S
        sent = 1
        deadline = time.monotonic() + WAIT_S
        while True:
            ack, came_on = self.poll_message(the_ack, interval)
            if ack is not None:
                break
            if time.monotonic() >= deadline:
                raise Failure("no ACK for the 200 (sent %d times) within %d s" % (sent, WAIT_S))
            # Its connection gone, the 200 goes on a new one to the sent-by.
            if not self.still_open(apart):
                apart = Stream(socket.create_connection(sent_by, timeout=WAIT_S), "apart again")
                self.streams.append(apart)
            apart.sock.sendall(ok)
            sent += 1
            interval = min(2 * interval, T2_S)
        acked_at = time.monotonic()
        print("ACK on %s connection after %d 200s" % (came_on.label, sent), flush=True)
        if ":%d" % contact_port not in ack.split(" ", 2)[1]:
            raise Failure("the ACK's Request-URI is not our Contact: %s" % ack.split("\r\n", 1)[0])
        def reaches_contact(stream):
            # A connection to PORT is one this peer accepted.
            return stream is apart if contact == "apart" else stream in self.to_listener

        if not reaches_contact(came_on):
            raise Failure("the ACK came on a connection that does not reach our Contact")
        self.take_contact(invite)
        self.cseq = 1

        def ended(message, stream):
            """A BYE ends the wait; an INFO is answered 200 where it came."""
            if message.startswith("INFO "):
                if not reaches_contact(stream):
                    raise Failure("an INFO came on a connection that does not reach our Contact")
                stream.sock.sendall(self.response(message, "200 OK", tag=False))
                print("INFO on %s connection answered 200" % stream.label, flush=True)
                return False
            return message.startswith("BYE ")

        if hangup == "callee":
            bye, _ = self.poll_message(ended, HOLD_S)
            if bye is not None:
                raise Failure("sip_peer sent a BYE after %.1f s" % (time.monotonic() - acked_at))
            if not self.still_open(apart):
                raise Failure("sip_peer closed the connection this peer opened")
            # The new connection reaches sip_peer's Contact: it carries the BYE.
            peer_of_apart = apart.sock.getpeername()
            to_contact = apart if peer_of_apart == self.contact else Stream(
                socket.create_connection(self.contact, timeout=WAIT_S), "new")
            if to_contact is not apart:
                self.streams.append(to_contact)
            to_contact.sock.sendall(self.request("BYE", to_contact.sock.getsockname()[1]))
            answer, answered_on = self.wait_message(
                lambda m, _: m.startswith("SIP/2.0") and not m.startswith("SIP/2.0 1") and
                header(m, "CSeq") == "1 BYE")
            code = int(answer.split(" ", 2)[1])
            print("BYE after %.1f s answered %d on %s connection" % (
                time.monotonic() - acked_at, code, answered_on.label), flush=True)
            if code != 200:
                raise Failure("BYE answered %d, not 200" % code)
        else:
            bye, bye_on = self.wait_message(ended)
            if not self.still_open(apart):
                raise Failure("sip_peer closed the connection this peer opened")
            print("BYE from sip_peer after %.1f s on %s connection" % (
                time.monotonic() - acked_at, bye_on.label), flush=True)
            bye_on.sock.sendall(self.response(bye, "200 OK", tag=False))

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


# The words each mode takes after PORT.
MODES = {
    "answer": (("listener", "dead"), ("keep", "close")),
    "call": (("listener", "dead"), ("keep", "close")),
    "answer-apart": (("apart", "listener"), ("callee", "caller")),
}


def requests_on_new_connections(peer):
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


def main():
    words = MODES.get(sys.argv[1]) if len(sys.argv) >= 5 else None
    if words is None or sys.argv[3] not in words[0] or sys.argv[4] not in words[1]:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if sys.argv[1] == "answer-apart":
            Peer(sys.argv[1], int(sys.argv[2]), "listener", "keep").answer_apart(
                sys.argv[3], sys.argv[4])
        else:
            requests_on_new_connections(
                Peer(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    except (Failure, OSError) as error:
        print("FAIL: %s" % error, flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
