#!/usr/bin/env python3
"""A client of the API's event streams, for the lab tests.

  sse_client.py --port P --token T --path PATH [--method POST --body JSON]

Prints one JSON line per event as it arrives: {"t_ms": milliseconds since
the request was sent, "event": the event's JSON}; then {"end": true, ...}
when the server ends the stream. Killing the program closes the connection.
"""

import argparse
import http.client
import json
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--method", default="GET")
    p.add_argument("--body", default=None)
    a = p.parse_args()
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=120)
    headers = {"Authorization": "Bearer " + a.token}
    if a.body is not None:
        headers["Content-Type"] = "application/json"
    start = time.monotonic()
    conn.request(a.method, a.path, body=a.body, headers=headers)
    resp = conn.getresponse()
    print(json.dumps({"status": resp.status, "content_type": resp.getheader("Content-Type")}), flush=True)
    while True:
        line = resp.readline()
        if not line:
            break
        text = line.decode().rstrip("\n")
        if text.startswith("data: "):
            event = json.loads(text[6:])
            print(json.dumps({"t_ms": round((time.monotonic() - start) * 1000), "event": event}), flush=True)
    print(json.dumps({"end": True, "t_ms": round((time.monotonic() - start) * 1000)}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
