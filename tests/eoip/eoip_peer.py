#!/usr/bin/python3
"""A reference end of the Ethernet-over-GRE tunnel for the lab tests, written
from the encapsulation table alone (the GRE part after the IPv4 header):

  offset size field                  sent           accepted
  0      1    GRE flags              0x20           exactly 0x20
  1      1    GRE version            0x01           0x01 or 0x00
  2      2    protocol type          0x64 0x00      exactly
  4      2    payload length, BE     frame length   0 = keepalive
  6      2    tunnel id, LE          the id         must match
  8      n    Ethernet frame (no FCS)

Modes:
  run           a tunnel end on a TAP device, with a log line (JSON) for every
                GRE packet received from the peer and every one sent
  fuzz          sends N random protocol-47 packets to an address, then one
                keepalive
  capture       the frames the peer's GRE packets carry, as they are on the
                wire (one hex line each), for frames from one hardware address
  send          frames (one hex line each) to the peer, one GRE packet each
  link-send     frames (one hex line each) sent on a link as they are
  link-capture  the frames a link receives from one hardware address, whole:
                the VLAN tag the kernel takes off a received frame into its
                aux data is put back after the two addresses
"""

import argparse
import fcntl
import json
import os
import random
import socket
import struct
import subprocess
import threading
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
GRE = 47


def gre_header(length, tunnel_id, version=0x01):
    return bytes([0x20, version, 0x64, 0x00]) + struct.pack(">H", length) + struct.pack("<H", tunnel_id & 0xFFFF)


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


def run(args):
    tap = open_tap(args.tap)
    subprocess.run(["ip", "link", "set", args.tap, "mtu", str(args.mtu), "up"], check=True)
    if args.addr:
        subprocess.run(["ip", "addr", "add", args.addr, "dev", args.tap], check=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    log = open(args.log, "a", buffering=1) if args.log else None
    lock = threading.Lock()
    sent = [0]

    def write_log(**entry):
        if log:
            entry["t"] = time.time()
            with lock:
                log.write(json.dumps(entry) + "\n")

    def tx():
        while True:
            frame = os.read(tap, 65535)
            # Every other frame with version byte 0x00, which receivers take too.
            version = 0x00 if args.alternate_version and sent[0] % 2 else 0x01
            sent[0] += 1
            sock.sendto(gre_header(len(frame), args.id, version) + frame, (args.remote, 0))
            write_log(dir="out", size=len(frame), version=version)

    def keepalive():
        while True:
            sock.sendto(gre_header(0, args.id), (args.remote, 0))
            time.sleep(args.keepalive)

    threading.Thread(target=tx, daemon=True).start()
    threading.Thread(target=keepalive, daemon=True).start()
    while True:
        pkt, src = sock.recvfrom(65535)
        h = (pkt[0] & 0x0F) * 4
        gre = pkt[h:h + 8]
        if len(gre) < 8:
            continue
        entry = {"dir": "in", "src": src[0], "header": gre.hex(), "after": len(pkt) - h - 8}
        if src[0] != args.remote or gre[0] != 0x20 or gre[1] not in (0, 1) or gre[2:4] != b"\x64\x00" \
                or struct.unpack("<H", gre[6:8])[0] != args.id & 0xFFFF:
            entry["dir"] = "skip"
            write_log(**entry)
            continue
        length = struct.unpack(">H", gre[4:6])[0]
        write_log(**entry)
        if length == 0 or length > len(pkt) - h - 8:
            continue
        os.write(tap, pkt[h + 8:h + 8 + length])


def fuzz(args):
    rnd = random.Random(args.seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    for i in range(args.count):
        n = rnd.randrange(0, 1600)
        b = bytearray(rnd.getrandbits(8) for _ in range(n))
        if n >= 8 and i % 4 == 0:  # a believable header with another id or a length beyond the packet
            b[0:8] = gre_header(rnd.choice([n - 8 + 100, 1500]), rnd.choice([args.id + 1, args.id << 8]))
        sock.sendto(bytes(b), (args.to, 0))
        if i % 50 == 49:
            time.sleep(0.005)
    # Last, one valid keepalive: once the receiver has heard it, it has read
    # every packet before it.
    sock.sendto(gre_header(0, args.id), (args.to, 0))
    print(json.dumps({"count": args.count}))


SOL_PACKET = 263
PACKET_AUXDATA = 8
PACKET_OUTGOING = 4
TP_STATUS_VLAN_VALID = 0x10
TP_STATUS_VLAN_TPID_VALID = 0x40
ETH_P_ALL = 0x0003


def read_frames(path):
    with open(path) as f:
        return [bytes.fromhex(line.strip()) for line in f if line.strip()]


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def collect(args, receive):
    """Writes the frames receive() gives whose source address is args.mac,
    one hex line each, until args.count of them or args.timeout seconds;
    the output file exists (empty) once the socket listens."""
    mac = mac_bytes(args.mac)
    got = 0
    deadline = time.time() + args.timeout
    with open(args.out, "w", buffering=1) as out:
        while got < args.count and time.time() < deadline:
            frame = receive()
            if frame is None or frame[6:12] != mac:
                continue
            out.write(frame.hex() + "\n")
            got += 1
    print(json.dumps({"frames": got}))


def capture(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    sock.settimeout(1)

    def receive():
        try:
            pkt, src = sock.recvfrom(65535)
        except socket.timeout:
            return None
        h = (pkt[0] & 0x0F) * 4
        gre = pkt[h:h + 8]
        if len(gre) < 8 or src[0] != args.remote or gre[0] != 0x20 or gre[1] not in (0, 1) \
                or gre[2:4] != b"\x64\x00" or struct.unpack("<H", gre[6:8])[0] != args.id & 0xFFFF:
            return None
        length = struct.unpack(">H", gre[4:6])[0]
        if length == 0 or length > len(pkt) - h - 8:
            return None
        return pkt[h + 8:h + 8 + length]

    collect(args, receive)


def send(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, GRE)
    for frame in read_frames(args.frames):
        sock.sendto(gre_header(len(frame), args.id) + frame, (args.to, 0))


def link_send(args):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    sock.bind((args.link, 0))
    for frame in read_frames(args.frames):
        sock.send(frame)


def link_capture(args):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    sock.bind((args.link, ETH_P_ALL))
    sock.settimeout(1)
    aux_size = struct.calcsize("IIIHHHH")

    def receive():
        try:
            frame, ancillary, _, addr = sock.recvmsg(65535, socket.CMSG_SPACE(aux_size))
        except socket.timeout:
            return None
        if addr[2] == PACKET_OUTGOING:
            return None
        for level, kind, data in ancillary:
            if level != SOL_PACKET or kind != PACKET_AUXDATA or len(data) < aux_size:
                continue
            status, _, _, _, _, tci, tpid = struct.unpack("IIIHHHH", data[:aux_size])
            if status & TP_STATUS_VLAN_VALID:
                if not status & TP_STATUS_VLAN_TPID_VALID:
                    tpid = 0x8100
                frame = frame[:12] + struct.pack(">HH", tpid, tci) + frame[12:]
        return frame

    collect(args, receive)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("run")
    r.add_argument("--tap", required=True)
    r.add_argument("--addr", default="")
    r.add_argument("--mtu", type=int, default=1500)
    r.add_argument("--remote", required=True)
    r.add_argument("--id", type=int, required=True)
    r.add_argument("--keepalive", type=float, default=5)
    r.add_argument("--alternate-version", action="store_true")
    r.add_argument("--log", default="")
    f = sub.add_parser("fuzz")
    f.add_argument("--to", required=True)
    f.add_argument("--id", type=int, required=True)
    f.add_argument("--count", type=int, default=10000)
    f.add_argument("--seed", type=int, default=30)
    for name in ("capture", "link-capture"):
        c = sub.add_parser(name)
        if name == "capture":
            c.add_argument("--remote", required=True)
            c.add_argument("--id", type=int, required=True)
        else:
            c.add_argument("--link", required=True)
        c.add_argument("--mac", required=True)
        c.add_argument("--count", type=int, required=True)
        c.add_argument("--timeout", type=float, default=30)
        c.add_argument("--out", required=True)
    s = sub.add_parser("send")
    s.add_argument("--to", required=True)
    s.add_argument("--id", type=int, required=True)
    s.add_argument("--frames", required=True)
    ls = sub.add_parser("link-send")
    ls.add_argument("--link", required=True)
    ls.add_argument("--frames", required=True)
    args = p.parse_args()
    {"run": run, "fuzz": fuzz, "capture": capture, "send": send, "link-send": link_send,
     "link-capture": link_capture}[args.mode](args)


if __name__ == "__main__":
    main()
