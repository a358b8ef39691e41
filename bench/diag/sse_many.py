#!/usr/bin/env python3
"""Opens N event streams of the API at once and reads them to their end.

  sse_many.py --port P --token T --path PATH --streams N

Prints one JSON line: {"streams": N, "events": total, "first_event_ms_max": ...,
"ended": streams that ended normally}.
"""
import argparse
import http.client
import json
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--streams", type=int, default=50)
    a = p.parse_args()
    lock = threading.Lock()
    totals = {"events": 0, "ended": 0, "first": []}

    def one():
        conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=120)
        t0 = time.monotonic()
        conn.request("GET", a.path, headers={"Authorization": "Bearer " + a.token})
        resp = conn.getresponse()
        n = 0
        first = None
        while True:
            line = resp.readline()
            if not line:
                break
            if line.startswith(b"data: "):
                n += 1
                if first is None:
                    first = (time.monotonic() - t0) * 1000
        with lock:
            totals["events"] += n
            totals["ended"] += 1
            if first is not None:
                totals["first"].append(first)

    threads = [threading.Thread(target=one) for _ in range(a.streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"streams": a.streams, "events": totals["events"], "ended": totals["ended"],
                      "first_event_ms_max": max(totals["first"]) if totals["first"] else None}))


if __name__ == "__main__":
    main()
