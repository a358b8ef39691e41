#!/usr/bin/env python3
"""Runs N copies of a command at once and reports what they cost.

  run_measured.py [--copies N] -- CMD ARGS...

Prints one JSON line: {"cpu_s": user + system seconds of all copies (their
rusage from wait4), "peak_rss_kb": the largest sum of their resident sizes
seen while they ran (sampled every 100 ms from /proc), "wall_s": ...,
"outputs": [standard output of each]}.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--copies", type=int, default=1)
    p.add_argument("cmd", nargs=argparse.REMAINDER)
    a = p.parse_args()
    cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
    start = time.monotonic()
    procs = []
    for _ in range(a.copies):
        out = tempfile.TemporaryFile()
        procs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT), out))
    cpu = 0.0
    peak = 0
    running = {proc.pid for proc, _ in procs}
    while running:
        total = 0
        for pid in running:
            total += rss_kb(pid)
        peak = max(peak, total)
        for pid in list(running):
            done, _, ru = os.wait4(pid, os.WNOHANG)
            if done:
                running.discard(pid)
                cpu += ru.ru_utime + ru.ru_stime
        time.sleep(0.1)
    wall = time.monotonic() - start
    outputs = []
    for _, out in procs:
        out.seek(0)
        outputs.append(out.read().decode(errors="replace"))
    print(json.dumps({"cpu_s": cpu, "peak_rss_kb": peak, "wall_s": wall, "outputs": outputs}))


if __name__ == "__main__":
    sys.exit(main())
