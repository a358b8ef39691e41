#!/usr/bin/python3
"""A reference end of the encrypted UDP tunnel for the lab tests, written from
the datagram table alone:

  offset size field
  0      1    magic 0xAE
  1      1    magic 0x70
  2      1    version 0x01
  3      1    flags: 0x01 payload is one raw LZ4 block, 0x02 keepalive
  4      8    counter, big-endian, 1 or more
  12     n    ChaCha20-Poly1305 ciphertext
  12+n   16   tag
  nonce = additional data = the 12 header bytes; key = SHA-256(psk bytes).

Modes:
  run     a tunnel end on a TUN device (IP packets both ways), with a log of
          every datagram sent and received (one JSON line each)
  send    sends hand-made datagrams to an address: valid ones (twice, for a
          replay), forged tags, garbage; prints what it sent as JSON
  fuzz    sends N random datagrams and prints the byte count the receiver
          should see (every datagram of 28 bytes or more, cut at 2048)
  sniff   prints the first 12 bytes of every UDP payload to or from a port
          seen on a link (both directions), one hex line each, until killed
  reflect waits on a link for datagrams sent from a port and sends each
          back, byte for byte, to where it came from (address and that
          port) from a socket of its own, as anyone on the path could;
          prints what it sent back as JSON
"""

import argparse
import fcntl
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import threading
import time

import lz4.block
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"\xae\x70"
VERSION = 0x01
F_LZ4 = 0x01
F_KEEPALIVE = 0x02
HEADER = 12
TAG = 16
RECV_MAX = 2048

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def key_of(psk):
    return hashlib.sha256(psk.encode()).digest()


def header(flags, counter):
    return MAGIC + bytes([VERSION, flags]) + struct.pack(">Q", counter)


def seal(aead, flags, counter, payload):
    h = header(flags, counter)
    return h + aead.encrypt(h, payload, h)


def split_hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


class Window:
    """The 64-datagram replay window."""

    def __init__(self):
        self.max = 0
        self.bits = 0

    def fresh(self, c):
        if c == 0:
            return False
        if c > self.max:
            return True
        d = self.max - c
        return d < 64 and not (self.bits >> d) & 1

    def accept(self, c):
        if not self.fresh(c):
            return False
        if c > self.max:
            d = c - self.max
            self.bits = ((self.bits << d) | 1) & ((1 << 64) - 1) if d < 64 else 1
            self.max = c
        else:
            self.bits |= 1 << (self.max - c)
        return True


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    ifr = struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI)
    fcntl.ioctl(fd, TUNSETIFF, ifr)
    return fd


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def write(self, **entry):
        if not self.f:
            return
        entry["t"] = time.time()
        with self.lock:
            self.f.write(json.dumps(entry) + "\n")


def run(args):
    aead = ChaCha20Poly1305(key_of(args.psk))
    tun = open_tun(args.tun)
    subprocess.run(["ip", "link", "set", args.tun, "mtu", str(args.mtu), "up"], check=True)
    if args.addr:
        subprocess.run(["ip", "addr", "add", args.addr, "dev", args.tun], check=True)
    family = socket.AF_INET6 if args.listen_v6 else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind(("", args.listen))
    peer = None
    if args.remote:
        host, port = split_hostport(args.remote)
        peer = (host, port)
    log = Log(args.log)
    state = {"peer": peer, "counter": args.counter_start - 1}
    lock = threading.Lock()
    window = Window()

    def next_counter():
        with lock:
            state["counter"] += 1
            return state["counter"]

    def send(flags, payload):
        c = next_counter()
        d = seal(aead, flags, c, payload)
        p = state["peer"]
        if p is None:
            return
        sock.sendto(d, p)
        log.write(dir="out", flags=flags, counter=c, size=len(d), header=d[:HEADER].hex())

    def tx():
        while True:
            pkt = os.read(tun, 65535)
            if not pkt:
                continue
            flags = 0
            payload = pkt
            if args.compress and len(pkt) > 40:
                block = lz4.block.compress(pkt, store_size=False)
                if 0 < len(block) < len(pkt) - 16:
                    flags, payload = F_LZ4, block
            send(flags, payload)

    def keepalive():
        while True:
            time.sleep(args.keepalive)
            if state["peer"] is not None:
                send(F_KEEPALIVE, b"")

    threading.Thread(target=tx, daemon=True).start()
    if args.keepalive > 0:
        threading.Thread(target=keepalive, daemon=True).start()
    log.write(dir="start", port=sock.getsockname()[1])
    while True:
        d, src = sock.recvfrom(RECV_MAX)
        if len(d) < HEADER + TAG or d[:2] != MAGIC or d[2] != VERSION:
            log.write(dir="drop", why="form", size=len(d))
            continue
        flags = d[3]
        counter = struct.unpack(">Q", d[4:12])[0]
        if not window.fresh(counter):
            log.write(dir="drop", why="replay", counter=counter)
            continue
        try:
            plain = aead.decrypt(d[:HEADER], d[HEADER:], d[:HEADER])
        except InvalidTag:
            log.write(dir="drop", why="tag", counter=counter)
            continue
        if not window.accept(counter):
            continue
        if state["peer"] is None or args.learn:
            state["peer"] = src[:2]
        log.write(dir="in", flags=flags, counter=counter, size=len(d), header=d[:HEADER].hex())
        if flags & F_KEEPALIVE:
            continue
        if flags & F_LZ4:
            try:
                plain = lz4.block.decompress(plain, uncompressed_size=args.mtu)
            except Exception:
                log.write(dir="drop", why="lz4", counter=counter)
                continue
        os.write(tun, plain)


def icmp_echo(src, dst, size):
    """An IPv4 ICMP echo request of `size` payload bytes (checksums filled)."""

    def csum(b):
        if len(b) % 2:
            b += b"\0"
        s = sum(struct.unpack(f"!{len(b) // 2}H", b))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return (~s) & 0xFFFF

    body = bytes((i * 7) & 0xFF for i in range(size))
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x4242, 1) + body
    icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
    total = 20 + len(icmp)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 1, 0, socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return ip + icmp


def send_cmd(args):
    aead = ChaCha20Poly1305(key_of(args.psk))
    host, port = split_hostport(args.to)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = []
    packet = icmp_echo(args.src, args.dst, 64)
    for item in args.what:
        kind, _, arg = item.partition(":")
        if kind == "valid":  # one datagram, sent as many times as asked
            counter, _, times = arg.partition("x")
            d = seal(aead, 0, int(counter), packet)
            for _ in range(int(times or 1)):
                sock.sendto(d, (host, port))
                sent.append(len(d))
        elif kind == "forged":  # a good header, a wrong tag
            d = bytearray(seal(aead, 0, int(arg), packet))
            d[-1] ^= 0x01
            sock.sendto(bytes(d), (host, port))
            sent.append(len(d))
        elif kind == "bomb":  # a tiny LZ4 block that expands beyond the datagram limit
            block = lz4.block.compress(b"\0" * 4000, store_size=False)
            d = seal(aead, F_LZ4, int(arg), block)
            sock.sendto(d, (host, port))
            sent.append(len(d))
        time.sleep(0.01)
    print(json.dumps({"sent": sent}))


def fuzz(args):
    rnd = random.Random(args.seed)
    host, port = split_hostport(args.to)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    expected = 0
    for i in range(args.count):
        n = rnd.randrange(0, 2200)
        b = bytearray(rnd.getrandbits(8) for _ in range(n))
        if n >= 12 and i % 3 == 0:  # a believable header now and then
            b[0:4] = bytes([0xAE, 0x70, 0x01, rnd.choice([0, 1, 2, 3, 0xFF])])
        sock.sendto(bytes(b), (host, port))
        if n >= HEADER + TAG:
            expected += min(n, RECV_MAX)
        if i % 50 == 49:
            time.sleep(0.005)  # paced, so that no socket buffer overflows
    print(json.dumps({"count": args.count, "wire_bytes": expected}))


def udp_on_link(link):
    """(source address, source port, destination port, payload) of every
    IPv4 UDP datagram seen on a link, in both directions."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind((link, 0))
    while True:
        f = s.recv(65535)
        if len(f) < 14 + 20 + 8 or f[12:14] != b"\x08\x00":
            continue
        ip = f[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        udp = ip[ihl:]
        sport, dport = struct.unpack("!HH", udp[:4])
        yield socket.inet_ntoa(ip[12:16]), sport, dport, udp[8:]


def sniff(args):
    out = open(args.out, "a", buffering=1)
    for _, sport, dport, payload in udp_on_link(args.link):
        if args.port in (sport, dport) and len(payload) >= HEADER:
            out.write(f"{sport} {dport} {payload[:HEADER].hex()}\n")


def reflect(args):
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = []
    for src, sport, _, payload in udp_on_link(args.link):
        if sport != args.port or len(payload) < HEADER + TAG:
            continue
        out.sendto(payload, (src, args.port))
        sent.append({"to": f"{src}:{args.port}", "size": len(payload), "header": payload[:HEADER].hex()})
        if len(sent) >= args.count:
            break
    print(json.dumps({"reflected": sent, "from_port": out.getsockname()[1]}))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("run")
    r.add_argument("--tun", required=True)
    r.add_argument("--addr", default="")
    r.add_argument("--mtu", type=int, default=1420)
    r.add_argument("--listen", type=int, default=0)
    r.add_argument("--listen-v6", action="store_true")
    r.add_argument("--remote", default="")
    r.add_argument("--psk", required=True)
    r.add_argument("--compress", action="store_true")
    r.add_argument("--learn", action="store_true", help="follow every authenticated source")
    r.add_argument("--counter-start", type=int, default=1)
    r.add_argument("--keepalive", type=float, default=20)
    r.add_argument("--log", default="")
    s = sub.add_parser("send")
    s.add_argument("--to", required=True)
    s.add_argument("--psk", required=True)
    s.add_argument("--src", default="10.99.0.2")
    s.add_argument("--dst", default="10.99.0.1")
    s.add_argument("what", nargs="+", help="valid:COUNTERxTIMES forged:COUNTER bomb:COUNTER")
    f = sub.add_parser("fuzz")
    f.add_argument("--to", required=True)
    f.add_argument("--count", type=int, default=10000)
    f.add_argument("--seed", type=int, default=30)
    n = sub.add_parser("sniff")
    n.add_argument("--link", required=True)
    n.add_argument("--port", type=int, required=True)
    n.add_argument("--out", required=True)
    x = sub.add_parser("reflect")
    x.add_argument("--link", required=True)
    x.add_argument("--port", type=int, required=True)
    x.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    {"run": run, "send": send_cmd, "fuzz": fuzz, "sniff": sniff, "reflect": reflect}[args.mode](args)


if __name__ == "__main__":
    main()
