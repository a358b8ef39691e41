#!/usr/bin/env python3
"""An independent peer of the bandwidth-test protocol, for the lab tests.

Written from the protocol's description alone (control lines of JSON, one
per line; the 36-byte big-endian datagram header; FNV-1a 64 session hash;
a token bucket of bps/8 bytes a second that starts with 5 % of a second and
holds 10 %; per-stream sequence numbers; RFC 3550 jitter), so that the
daemon is checked against something other than itself.

  peer.py server --listen ADDR --port P [--jitter-ms J] [--seconds S] [--close-after C]
      Serves tests until S seconds have passed; prints one JSON line per
      finished session (what it received and sent). With --close-after, it
      ends each session C seconds after its accept line by closing the
      control connection, without waiting for the client's stop line.
  peer.py client --server HOST --port P [--protocol udp|tcp] [--direction tx|rx|both]
                 [--rate BPS] [--size N] [--streams N] [--duration S] [--session-id ID]
                 [--user U --password P] [--no-udp-port] [--ask-duration S]
      Runs one test for --duration seconds (the request asks for
      --ask-duration when given, 0 for an endless test); prints one JSON line with what it sent and received,
      the accept line, and when the last test data came (rx_last_s, in
      seconds after the accept line).
      SIGTERM ends the test early, as its duration would.
  peer.py forge --server HOST --port P --session-id ID [--count N] [--bind IP]
      Sends datagrams that carry a session's hash, from this host.
  peer.py capture --iface IF --port P --seconds S [--until-seen]
      Counts the UDP datagrams with source port P that arrive on IF, for S
      seconds, or until the first with --until-seen, or until SIGTERM.
  peer.py lines --server HOST --port P LINE...
      Sends the lines as they are and prints every line the server sends
      until it closes (or 3 s of silence).
"""

import argparse
import json
import os
import random
import select
import signal
import socket
import struct
import sys
import threading
import time

MAGIC = b"BWTS"
HEADER = struct.Struct(">4sBBBBQQqI")  # 36 bytes
BLOCK = 65536


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def header(stream, session_hash, seq, ts, payload):
    return HEADER.pack(MAGIC, 1, 1, stream, 0, session_hash, seq, ts, payload)


class Bucket:
    def __init__(self, bps):
        self.rate = bps / 8.0
        self.tokens = 0.05 * self.rate
        self.cap = 0.1 * self.rate
        self.last = time.monotonic()

    def wait(self, n, stop):
        while not stop.is_set():
            now = time.monotonic()
            self.tokens = min(self.cap, self.tokens + (now - self.last) * self.rate)
            self.last = now
            need = min(n, self.cap)
            if self.tokens >= need:
                self.tokens -= n
                return True
            time.sleep(min(0.05, (need - self.tokens) / self.rate))
        return False


def bucket(bps):
    return Bucket(bps) if bps > 0 else None


class Loss:
    """Lost datagrams, counted per stream."""

    def __init__(self):
        self.high = {}
        self.lost = 0

    def add(self, stream, seq):
        h = self.high.get(stream, 0)
        if seq > h:
            if h > 0 and seq > h + 1:
                self.lost += seq - h - 1
            self.high[stream] = seq


class Jitter:
    def __init__(self):
        self.prev = None
        self.j = 0.0

    def add(self, sent_ns, arrival_ns):
        transit = arrival_ns - sent_ns
        if self.prev is not None:
            self.j += (abs(transit - self.prev) - self.j) / 16.0
        self.prev = transit
        return self.j / 1e6


def line(**members):
    """A control line: the always-written members, then those given."""
    out = {"type": "", "session_id": "", "protocol": "", "direction": "", "bandwidth_limit": 0,
           "packet_size": 0, "streams": 0, "duration": 0}
    for k, v in members.items():
        if v or k in out:
            out[k] = v
    return (json.dumps(out, separators=(",", ":")) + "\n").encode()


class Reader:
    """Splits a control connection into lines and test data (zero bytes)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.inline = False
        self.data = 0

    def feed(self, chunk):
        lines = []
        i = 0
        while i < len(chunk):
            if not self.inline:
                j = i
                stripped = chunk[i:].lstrip(b"\0")
                j = len(chunk) - len(stripped)
                self.data += j - i
                i = j
                if i >= len(chunk):
                    break
                self.inline = True
                self.buf = b""
            nl = chunk.find(b"\n", i)
            if nl < 0:
                self.buf += chunk[i:]
                if len(self.buf) > 4096:
                    self.buf = self.buf[-4096:]
                break
            self.buf += chunk[i:nl]
            lines.append(self.buf.decode(errors="replace"))
            self.inline = False
            i = nl + 1
        return lines

    def read_lines(self):
        chunk = self.sock.recv(BLOCK)
        if not chunk:
            return None
        return self.feed(chunk)


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


# --------------------------------------------------------------------------
# server


class Server:
    def __init__(self, listen, port, jitter_ms, close_after=0):
        fam = family_of(listen)
        self.tcp = socket.socket(fam, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((listen, port))
        self.tcp.listen(16)
        self.udp = socket.socket(fam, socket.SOCK_DGRAM)
        self.udp.bind((listen, port))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.port = port
        self.jitter_ns = int(jitter_ms * 1e6)
        self.close_after = close_after
        self.sessions = {}
        self.lock = threading.Lock()
        self.out = threading.Lock()

    def emit(self, obj):
        with self.out:
            print(json.dumps(obj), flush=True)

    def receiver(self):
        while True:
            try:
                data, addr = self.udp.recvfrom(65535)
            except OSError:
                return
            if len(data) < 36 or data[:4] != MAGIC:
                continue
            _, _, _, stream, _, h, seq, _, _ = HEADER.unpack_from(data)
            with self.lock:
                s = self.sessions.get(h)
            if s is None:
                continue
            with s["lock"]:
                if not s["udp_port"]:
                    s["udp_port"] = addr[1]
                s["rx_bytes"] += len(data)
                s["rx_packets"] += 1
                s["loss"].add(stream, seq)

    def serve(self, conn, peer):
        reader = Reader(conn)
        lines = []
        while not lines:
            got = reader.read_lines()
            if got is None:
                conn.close()
                return
            lines += got
        try:
            req = json.loads(lines.pop(0))
            assert isinstance(req, dict)
        except Exception:
            conn.sendall(line(type="reject", message="Invalid handshake JSON"))
            conn.close()
            return
        if req.get("type") != "request":
            conn.close()
            return
        sid = req.get("session_id") or "bw-%d-%d" % (time.time_ns(), random.randint(0, 9999))
        h = fnv1a64(sid)
        size = req.get("packet_size") or 1472
        size = max(64, min(65507, size))
        s = {"id": sid, "lock": threading.Lock(), "udp_port": req.get("udp_port", 0), "rx_bytes": 0,
             "rx_packets": 0, "loss": Loss(), "sent_bytes": 0, "sent_packets": 0, "stop": threading.Event(),
             "wlock": threading.Lock()}
        with self.lock:
            self.sessions[h] = s
        conn.sendall(line(type="accept", session_id=sid, protocol=req.get("protocol", ""),
                          direction=req.get("direction", ""), udp_port=self.port, message="Ready"))
        proto, direction = req.get("protocol"), req.get("direction")
        rate = req.get("bandwidth_limit", 0)
        threads = []

        def reports():
            while not s["stop"].wait(0.3):
                with s["lock"]:
                    m = line(type="report", session_id=sid, rx_bytes=s["rx_bytes"], rx_packets=s["rx_packets"],
                             lost_packets=s["loss"].lost)
                try:
                    with s["wlock"]:
                        conn.sendall(m)
                except OSError:
                    pass

        def udp_sender():
            port = 0
            for _ in range(21):
                with s["lock"]:
                    port = s["udp_port"]
                if port or s["stop"].wait(0.05):
                    break
            dest = (peer[0], port or self.port)
            b = bucket(rate)
            payload = bytes(size - 36)
            seq = 0
            while not s["stop"].is_set():
                if b and not b.wait(size, s["stop"]):
                    break
                seq += 1
                ts = time.time_ns()
                if self.jitter_ns and seq % 2:
                    ts -= self.jitter_ns  # every other datagram looks older: a known jitter
                try:
                    self.udp.sendto(header(0, h, seq, ts, size - 36) + payload, dest)
                    s["sent_bytes"] += size
                    s["sent_packets"] += 1
                except OSError:
                    pass

        def tcp_sender():
            b = bucket(rate)
            block = bytes(BLOCK)
            while not s["stop"].is_set():
                if b and not b.wait(BLOCK, s["stop"]):
                    break
                try:
                    with s["wlock"]:
                        conn.sendall(block)
                    s["sent_bytes"] += BLOCK
                except OSError:
                    return

        threads.append(threading.Thread(target=reports, daemon=True))
        if proto == "udp" and direction in ("rx", "both"):
            threads.append(threading.Thread(target=udp_sender, daemon=True))
        if proto == "tcp" and direction in ("rx", "both"):
            threads.append(threading.Thread(target=tcp_sender, daemon=True))
        for t in threads:
            t.start()
        cut = []

        def close_early():
            if not s["stop"].wait(self.close_after):
                cut.append(time.monotonic())
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        if self.close_after:
            threading.Thread(target=close_early, daemon=True).start()
        stopped = any(_is_stop(l) for l in lines)
        while not stopped:
            try:
                got = reader.read_lines()
            except OSError:
                break
            if got is None:
                break
            if proto == "tcp":
                with s["lock"]:
                    s["rx_bytes"] = reader.data
            stopped = any(_is_stop(l) for l in got)
        s["stop"].set()
        for t in threads:
            t.join()
        with self.lock:
            self.sessions.pop(h, None)
        conn.close()
        self.emit({"session": sid, "protocol": proto, "direction": direction, "rx_bytes": s["rx_bytes"],
                   "rx_packets": s["rx_packets"], "lost": s["loss"].lost, "sent_bytes": s["sent_bytes"],
                   "sent_packets": s["sent_packets"], "stop_line": stopped, "closed_early": bool(cut)})

    def run(self, seconds):
        threading.Thread(target=self.receiver, daemon=True).start()
        self.emit({"listening": self.port})
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.tcp], [], [], 0.2)
            if r:
                conn, peer = self.tcp.accept()
                threading.Thread(target=self.serve, args=(conn, peer), daemon=True).start()


def _is_stop(text):
    try:
        m = json.loads(text)
        return isinstance(m, dict) and m.get("type") == "stop"
    except Exception:
        return False


# --------------------------------------------------------------------------
# client


def client(a):
    # SIGTERM is taken as a request to end the test (below), so that a test
    # can run until its caller is done with it; blocked before any thread
    # starts, so that every thread leaves it to the wait below.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    fam = family_of(a.server)
    conn = socket.create_connection((a.server, a.port), timeout=5)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sid = a.session_id or "py-%d-%d" % (int(time.time()), random.randint(0, 9999))
    h = fnv1a64(sid)
    udp = None
    members = dict(type="request", session_id=sid, protocol=a.protocol, direction=a.direction,
                   bandwidth_limit=a.rate, packet_size=a.size, streams=a.streams,
                   duration=int(a.duration if a.ask_duration is None else a.ask_duration))
    if a.protocol == "udp":
        udp = socket.socket(fam, socket.SOCK_DGRAM)
        udp.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", 0))
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        if not a.no_udp_port:
            members["udp_port"] = udp.getsockname()[1]
    if a.user:
        members["username"] = a.user
        members["password"] = a.password
    conn.sendall(line(**members))
    reader = Reader(conn)
    lines = []
    while not lines:
        got = reader.read_lines()
        if got is None:
            print(json.dumps({"accepted": False, "closed": True}), flush=True)
            return
        lines += got
    answer = json.loads(lines.pop(0))
    if answer.get("type") != "accept":
        print(json.dumps({"accepted": False, "type": answer.get("type"), "message": answer.get("message", "")}),
              flush=True)
        return
    accepted_at = time.monotonic()
    # rx_last_s: when the last test data arrived, in seconds after the
    # accept line (how long the server sent).
    state = {"tx_bytes": 0, "tx_packets": 0, "rx_bytes": 0, "rx_packets": 0, "report": {}, "jitter_ms": 0.0,
             "tx_errors": 0, "rx_last_s": 0.0}
    stop = threading.Event()
    wlock = threading.Lock()
    loss = Loss()
    jitter = Jitter()
    server_udp = (conn.getpeername()[0], answer.get("udp_port") or a.port)
    sends = a.direction in ("tx", "both")
    receives = a.direction in ("rx", "both")

    def control_reader():
        conn.settimeout(0.3)
        while not stop.is_set():
            try:
                got = reader.read_lines()
            except socket.timeout:
                continue
            except OSError:
                return
            if got is None:
                return
            if a.protocol == "tcp" and reader.data > state["rx_bytes"]:
                state["rx_bytes"] = reader.data
                state["rx_last_s"] = time.monotonic() - accepted_at
            for text in got:
                try:
                    m = json.loads(text)
                except Exception:
                    continue
                if isinstance(m, dict) and m.get("type") == "report":
                    state["report"] = {k: m.get(k, 0) for k in ("rx_bytes", "rx_packets", "lost_packets")}

    def udp_sender(stream):
        b = bucket(a.rate // a.streams)
        size = max(36, a.size)
        payload = bytes(size - 36)
        seq = 0
        while not stop.is_set():
            if b and not b.wait(size, stop):
                break
            seq += 1
            try:
                udp.sendto(header(stream, h, seq, time.time_ns(), size - 36) + payload, server_udp)
                state["tx_bytes"] += size
                state["tx_packets"] += 1
            except OSError:
                state["tx_errors"] += 1

    def udp_receiver():
        udp.settimeout(0.2)
        while not stop.is_set():
            try:
                data, addr = udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            arrival = time.time_ns()
            if len(data) < 36 or data[:4] != MAGIC:
                continue
            _, _, _, stream, _, hh, seq, ts, _ = HEADER.unpack_from(data)
            if hh != h:
                continue
            state["rx_bytes"] += len(data)
            state["rx_packets"] += 1
            state["rx_last_s"] = time.monotonic() - accepted_at
            state["jitter_ms"] = jitter.add(ts, arrival)
            loss.add(stream, seq)

    def tcp_sender():
        b = bucket(a.rate)
        block = bytes(BLOCK)
        while not stop.is_set():
            if b and not b.wait(BLOCK, stop):
                break
            try:
                with wlock:
                    conn.sendall(block)
                state["tx_bytes"] += BLOCK
            except OSError:
                return

    threads = [threading.Thread(target=control_reader)]
    if a.protocol == "udp":
        if sends:
            threads += [threading.Thread(target=udp_sender, args=(i,)) for i in range(a.streams)]
        if receives:
            threads.append(threading.Thread(target=udp_receiver))
    elif sends:
        threads.append(threading.Thread(target=tcp_sender))
    for t in threads:
        t.start()
    signal.sigtimedwait({signal.SIGTERM}, a.duration)
    stop.set()
    for t in threads:
        if t.name != threads[0].name:
            t.join()
    with wlock:
        conn.settimeout(2)
        conn.sendall(line(type="stop", session_id=sid))
    threads[0].join()
    conn.close()
    if udp:
        udp.close()
    state.update({"accepted": True, "session_id": sid, "lost": loss.lost, "accept": answer})
    print(json.dumps(state), flush=True)


# --------------------------------------------------------------------------
# forge, capture, lines


def forge(a):
    fam = family_of(a.server)
    s = socket.socket(fam, socket.SOCK_DGRAM)
    if a.bind:
        s.bind((a.bind, 0))
    h = fnv1a64(a.session_id)
    for seq in range(1, a.count + 1):
        s.sendto(header(0, h, seq, time.time_ns(), 1436) + bytes(1436), (a.server, a.port))
        time.sleep(0.01)
    print(json.dumps({"forged": a.count, "from": s.getsockname()[0]}), flush=True)


def capture(a):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
    s.bind((a.iface, 0))
    s.settimeout(0.2)
    end = time.monotonic() + a.seconds
    count = 0
    ended = []
    signal.signal(signal.SIGTERM, lambda *_: ended.append(True))
    print(json.dumps({"capturing": a.iface}), flush=True)
    while time.monotonic() < end and not ended:
        try:
            pkt, info = s.recvfrom(65535)
        except socket.timeout:
            continue
        proto = info[1]
        if proto == 0x0800 and len(pkt) >= 28 and pkt[9] == 17:
            ihl = (pkt[0] & 0x0F) * 4
            sport = struct.unpack_from(">H", pkt, ihl)[0]
        elif proto == 0x86DD and len(pkt) >= 48 and pkt[6] == 17:
            sport = struct.unpack_from(">H", pkt, 40)[0]
        else:
            continue
        if sport == a.port:
            count += 1
            if a.until_seen:
                break
    print(json.dumps({"udp_from_port": count}), flush=True)


def lines_cmd(a):
    conn = socket.create_connection((a.server, a.port), timeout=5)
    for text in a.send:
        conn.sendall(text.encode() + b"\n")
    conn.settimeout(3)
    reader = Reader(conn)
    got = []
    try:
        while True:
            more = reader.read_lines()
            if more is None:
                got.append("<closed>")
                break
            got += more
    except socket.timeout:
        got.append("<silent>")
    print(json.dumps({"lines": got}), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sv = sub.add_parser("server")
    sv.add_argument("--listen", default="0.0.0.0")
    sv.add_argument("--port", type=int, default=2000)
    sv.add_argument("--jitter-ms", type=float, default=0)
    sv.add_argument("--seconds", type=float, default=120)
    sv.add_argument("--close-after", type=float, default=0)
    cl = sub.add_parser("client")
    cl.add_argument("--server", required=True)
    cl.add_argument("--port", type=int, default=2000)
    cl.add_argument("--protocol", default="udp")
    cl.add_argument("--direction", default="both")
    cl.add_argument("--rate", type=int, default=0)
    cl.add_argument("--size", type=int, default=1472)
    cl.add_argument("--streams", type=int, default=1)
    cl.add_argument("--duration", type=float, default=2)
    cl.add_argument("--ask-duration", type=int, default=None)
    cl.add_argument("--session-id", default="")
    cl.add_argument("--user", default="")
    cl.add_argument("--password", default="")
    cl.add_argument("--no-udp-port", action="store_true")
    fg = sub.add_parser("forge")
    fg.add_argument("--server", required=True)
    fg.add_argument("--port", type=int, default=2000)
    fg.add_argument("--session-id", required=True)
    fg.add_argument("--count", type=int, default=20)
    fg.add_argument("--bind", default="")
    cp = sub.add_parser("capture")
    cp.add_argument("--iface", required=True)
    cp.add_argument("--port", type=int, default=2000)
    cp.add_argument("--seconds", type=float, default=5)
    cp.add_argument("--until-seen", action="store_true")
    ln = sub.add_parser("lines")
    ln.add_argument("--server", required=True)
    ln.add_argument("--port", type=int, default=2000)
    ln.add_argument("send", nargs="*")
    a = p.parse_args()
    if a.cmd == "server":
        Server(a.listen, a.port, a.jitter_ms, a.close_after).run(a.seconds)
    elif a.cmd == "client":
        client(a)
    elif a.cmd == "forge":
        forge(a)
    elif a.cmd == "capture":
        capture(a)
    else:
        lines_cmd(a)


if __name__ == "__main__":
    main()
