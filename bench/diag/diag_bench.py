#!/usr/bin/env python3
"""The diagnostics measured against their yardsticks, in lab sandboxes.

1. Throughput: the daemon's bandwidth test (a daemon's client in one sandbox
   against a daemon's server in another, over one veth pair) against iperf3
   over the same pair, TCP and UDP, one and four streams, the client sending.
   Reported: each one's received rate, the ratio, and the CPU time both ends
   spent per gigabyte received (the daemons' whole CPU time, every thread;
   iperf3's client and server processes).
2. Live pings: 50 ping streams of the API at once (20 probes each, to a
   peer sandbox) against 50 ping processes started alone with the same
   arguments: the daemon's own CPU time and its resident memory growth
   against what the 50 pings cost.

Every figure is measured in this run. Run as root through scripts/bench-diag;
nothing here touches the machine's own network.

  diag_bench.py --daemon BINARY [--duration S] [--rounds N] [--only throughput|pings] [--streams N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(ROOT, "tests/lab/sandbox")
HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "bench-admin-pass-1"
TICK = os.sysconf("SC_CLK_TCK")


def sb(*args, timeout=120):
    r = subprocess.run([SANDBOX, *args], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("sandbox %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


def run_in(box, *cmd, timeout=120):
    return sb("exec", box, "--", *cmd, timeout=timeout)


class Background:
    """A program inside a sandbox (through run-daemon: its pid is its own)."""

    def __init__(self, box, binary, *args, env=None):
        self.out = tempfile.NamedTemporaryFile(prefix="diag-bench-", delete=False)
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen([SANDBOX, "run-daemon", box, "--", binary, *args], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=e, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.unlink(self.out.name)


def cpu_ticks(pid, children=False):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[11..14]: utime stime cutime cstime
    own = int(fields[11]) + int(fields[12])
    return own + (int(fields[13]) + int(fields[14]) if children else 0)


def child_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[13]) + int(fields[14])


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_rss_kb(parent):
    """The resident memory of the living children of a process, summed."""
    total = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent and fields[0] != "Z":
            total += rss_kb(int(name))
    return total


class Api:
    def __init__(self, box, port=8080):
        self.box = box
        self.port = port
        self.token = ""

    def call(self, method, path, body=None, timeout=60):
        cmd = ["curl", "-s", "-m", str(timeout), "-X", method, "http://127.0.0.1:%d%s" % (self.port, path)]
        if self.token:
            cmd += ["-H", "Authorization: Bearer " + self.token]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        out = run_in(self.box, *cmd, timeout=timeout + 10)
        return json.loads(out) if out.strip() else None

    def login(self, deadline=60):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            try:
                r = self.call("POST", "/api/auth/login", {"username": "admin", "password": PASSWORD}, timeout=5)
                if r and r.get("token"):
                    self.token = r["token"]
                    return
            except (RuntimeError, ValueError):
                pass
            time.sleep(0.5)
        raise RuntimeError("the daemon in %s did not answer" % self.box)


def daemon(box, binary):
    d = Background(box, binary, "-addr", "127.0.0.1:8080", "-cli-addr", "127.0.0.1:8282",
                   env={"NORVANE_ADMIN_PASSWORD": PASSWORD})
    api = Api(box)
    api.login()
    return d, api


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# --------------------------------------------------------------------------


def iperf3(a, b, proto, streams, duration):
    server = Background(a, "/usr/bin/iperf3", "-s", "-p", "5201")
    end = time.monotonic() + 20
    while "Server listening" not in server.output() and time.monotonic() < end:
        time.sleep(0.1)
    try:
        before = cpu_ticks(server.pid)
        args = ["-c", "10.35.0.1", "-p", "5201", "-t", str(duration), "-J", "-P", str(streams)]
        if proto == "udp":
            args += ["-u", "-b", "0", "-l", "1472"]
        r = json.loads(run_in(b, "python3", os.path.join(HERE, "run_measured.py"), "--", "iperf3", *args,
                              timeout=duration + 60))
        server_cpu = (cpu_ticks(server.pid) - before) / TICK
        text = r["outputs"][0]
        try:
            result = json.loads(text[text.index("{"):])  # after any warning iperf3 prints first
        except ValueError:
            raise RuntimeError("iperf3: %s / server: %s" % (r["outputs"][0][-500:], server.output()[-500:]))
        end = result["end"]
        if proto == "tcp":
            received = end["sum_received"]["bytes"]
            seconds = end["sum_received"]["seconds"]
        else:
            s = end.get("sum_received") or end["sum"]
            seconds = s["seconds"]
            received = s["bytes"] * (1 - s.get("lost_percent", 0) / 100) if "sum_received" not in end else s["bytes"]
        return {"bps": received * 8 / seconds, "bytes": received, "cpu_s": r["cpu_s"] + server_cpu}
    finally:
        server.stop()


def bwtest(server_pid, server_api, client_pid, client_api, proto, streams, duration):
    before_bytes = server_api.call("GET", "/api/tools/bwtest/server")["total_bytes_processed"]
    before_cpu = cpu_ticks(server_pid) + cpu_ticks(client_pid)
    started = client_api.call("POST", "/api/tools/bwtest/start",
                              {"target": "10.35.0.1", "protocol": proto, "direction": "tx", "bandwidth_limit": 0,
                               "packet_size": 1472, "streams": streams, "duration": duration})
    if not started or not started.get("running"):
        raise RuntimeError("bandwidth test did not start: %s" % started)
    while True:
        time.sleep(0.5)
        st = client_api.call("GET", "/api/tools/bwtest/status")
        if not st["running"]:
            break
    # The server counts until the stop line, a moment after the client's end.
    time.sleep(1)
    received = server_api.call("GET", "/api/tools/bwtest/server")["total_bytes_processed"] - before_bytes
    cpu = (cpu_ticks(server_pid) + cpu_ticks(client_pid) - before_cpu) / TICK
    if st.get("error"):
        raise RuntimeError("bandwidth test failed: %s" % st["error"])
    return {"bps": received * 8 / duration, "bytes": received, "cpu_s": cpu}


def throughput(opts, tag):
    a, b = "dba" + tag, "dbb" + tag
    sb("create", a)
    sb("create", b)
    try:
        sb("link", a, "eth0", b, "eth0", "10.35.0.1/24", "10.35.0.2/24")
        sd, sapi = daemon(a, opts.daemon)
        cd, capi = daemon(b, opts.daemon)
        try:
            sapi.call("POST", "/api/tools/bwtest/server",
                      {"enabled": True, "port": 2000, "listen_addr": "0.0.0.0", "allow_anonymous": True,
                       "max_bandwidth": 400_000_000_000, "max_duration": 3600})
            print("\n== throughput, medians of %d runs of %d s, client sending (load %s)" % (
                opts.rounds, opts.duration, load()))
            print("%-14s %12s %12s %7s %14s %14s" % ("case", "bwtest Mb/s", "iperf3 Mb/s", "ratio",
                                                      "bwtest CPU s/GB", "iperf3 CPU s/GB"))
            for proto, streams in (("tcp", 1), ("tcp", 4), ("udp", 1), ("udp", 4)):
                # Rounds alternate the two, so that a change of the machine's
                # load falls on both; the medians are reported.
                ours, ref = [], []
                for _ in range(opts.rounds):
                    ours.append(bwtest(sd.pid, sapi, cd.pid, capi, proto, streams, opts.duration))
                    ref.append(iperf3(a, b, proto, streams, opts.duration))
                o_bps, r_bps = median([x["bps"] for x in ours]), median([x["bps"] for x in ref])
                o_cpu = median([x["cpu_s"] / (x["bytes"] / 1e9) for x in ours])
                r_cpu = median([x["cpu_s"] / (x["bytes"] / 1e9) for x in ref])
                print("%-14s %12.0f %12.0f %7.2f %14.2f %14.2f" % (
                    "%s x%d" % (proto, streams), o_bps / 1e6, r_bps / 1e6, o_bps / r_bps, o_cpu, r_cpu), flush=True)
            print("(TCP: the protocol carries a test's data on its one control connection, so"
                  " 'tcp x4' is that one connection against iperf3's four)")
        finally:
            sd.stop()
            cd.stop()
    finally:
        sb("destroy", a)
        sb("destroy", b)


def pings(opts, tag):
    r, t = "dpr" + tag, "dpt" + tag
    sb("create", r)
    sb("create", t)
    try:
        sb("link", r, "eth0", t, "eth0", "10.36.0.1/24", "10.36.0.2/24")
        n = opts.streams
        count = 20
        print("\n== %d live pings of %d probes a second apart (load %s)" % (n, count, load()))
        base = json.loads(run_in(r, "python3", os.path.join(HERE, "run_measured.py"), "--copies", str(n), "--",
                                 "ping", "-O", "-s", "56", "-W", "3", "-c", str(count), "--", "10.36.0.2",
                                 timeout=count + 60))
        d, api = daemon(r, opts.daemon)
        try:
            time.sleep(2)
            rss0 = rss_kb(d.pid)
            own0 = cpu_ticks(d.pid)
            kids0 = child_ticks(d.pid)
            clients = Background(r, "/usr/bin/python3", os.path.join(HERE, "sse_many.py"), "--port", "8080",
                                 "--token", api.token, "--path",
                                 "/api/tools/ping/stream?target=10.36.0.2&count=%d" % count, "--streams", str(n))
            peak = rss0
            kids_peak = 0
            while clients.proc.poll() is None:
                peak = max(peak, rss_kb(d.pid))
                kids_peak = max(kids_peak, children_rss_kb(d.pid))
                time.sleep(0.25)
            summary = json.loads(clients.output().strip().splitlines()[-1])
            clients.stop()
            own = (cpu_ticks(d.pid) - own0) / TICK
            kids = (child_ticks(d.pid) - kids0) / TICK
            alone_cpu, alone_rss = base["cpu_s"], base["peak_rss_kb"]
            grown = peak - rss0
            print("pings alone:  CPU %.2f s; resident memory of the %d together %.1f MiB at the peak" % (
                alone_cpu, n, alone_rss / 1024))
            print("via daemon:   the daemon's own CPU %.2f s + its pings' %.2f s = %.2fx the pings alone;" % (
                own, kids, (own + kids) / alone_cpu if alone_cpu else float("nan")))
            print("              the daemon's resident memory +%.1f MiB (%.0f KiB a stream) + its pings' %.1f MiB"
                  " = %.2fx the pings alone" % (grown / 1024, grown / n, kids_peak / 1024,
                                                (grown + kids_peak) / alone_rss if alone_rss else float("nan")))
            print("streams: %d ended of %d, %d events, slowest first event %.0f ms" % (
                summary["ended"], n, summary["events"], summary["first_event_ms_max"] or -1))
        finally:
            d.stop()
    finally:
        sb("destroy", r)
        sb("destroy", t)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", default=os.environ.get("QUENZO_DAEMON_BINARY", ""))
    p.add_argument("--duration", type=int, default=10)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--streams", type=int, default=50)
    p.add_argument("--only", choices=["throughput", "pings"])
    opts = p.parse_args()
    if os.geteuid() != 0 or not opts.daemon:
        print("usage (as root): diag_bench.py --daemon BINARY [--duration S] [--streams N] [--only ...]",
              file=sys.stderr)
        return 2
    opts.daemon = os.path.abspath(opts.daemon)
    tag = "-%d" % os.getpid()
    print("machine: %d CPUs" % os.cpu_count())
    if opts.only in (None, "throughput"):
        throughput(opts, tag)
    if opts.only in (None, "pings"):
        pings(opts, tag)
    return 0


if __name__ == "__main__":
    sys.exit(main())
