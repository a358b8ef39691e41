#!/usr/bin/env python3
"""The opening of a TFTP read (RFC 1350), enough for a connection-tracking
TFTP helper on the path to expect the server's answer: the client sends a
read request to port 69, and the server answers from a port of its own (a
new transfer identifier), which only the helper's expectation ties to the
request. Written for the firewall lab from the RFC, with no TFTP library.

  tftp_peer.py serve [PORT]
      Answers every read request with data block 1 ("quenzo") from a fresh
      socket, once. Prints "serving" once listening.
  tftp_peer.py read ADDR [PORT] [TIMEOUT_S]
      Sends a read request for "probe" and waits for data block 1.

Exit status of read: 0 the data block came, 3 nothing came within the
time-out, 1 any other failure.
"""
import socket
import struct
import sys

RRQ, DATA = 1, 3


def serve(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.bind(("0.0.0.0", port))
    print("serving", flush=True)
    while True:
        request, client = srv.recvfrom(516)
        if len(request) < 4 or struct.unpack("!H", request[:2])[0] != RRQ:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as transfer:
            transfer.sendto(struct.pack("!HH", DATA, 1) + b"quenzo", client)


def read(addr, port, timeout):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(struct.pack("!H", RRQ) + b"probe\0octet\0", (addr, port))
        try:
            reply, server = s.recvfrom(516)
        except socket.timeout:
            print("timeout")
            return 3
        except OSError as e:
            print("error: %s" % e)
            return 1
    if len(reply) < 4 or struct.unpack("!HH", reply[:4]) != (DATA, 1):
        print("error: not data block 1")
        return 1
    print("ok from=%s:%d data=%s" % (server[0], server[1], reply[4:].decode(errors="replace")))
    return 0


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "serve":
        serve(int(argv[2]) if len(argv) == 3 else 69)
        return 0
    if 3 <= len(argv) <= 5 and argv[1] == "read":
        port = int(argv[3]) if len(argv) >= 4 else 69
        return read(argv[2], port, float(argv[4]) if len(argv) == 5 else 3.0)
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
