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

Every figure is measured in this run, the daemon and its yardstick in
QUENZO_BENCH_ROUNDS alternating rounds (default 3; --rounds): medians
reported, every ratio the median of the per-round ratios, with the load
average. Run as root through scripts/bench-diag; nothing here touches the
machine's own network. CPUs ("N" or "N-M"; default: the upper and the lower
half): QUENZO_BENCH_SERVER_CPUS for what is measured at the receiving end
(the bandwidth test's server daemon as iperf3's server; the daemon of the
pings as the pings alone), QUENZO_BENCH_CLIENT_CPUS for the sending end
(the bandwidth test's client daemon as iperf3's client) and the API callers.
Sandboxes: "<prefix>-..." with QUENZO_LAB_PREFIX (default "db"), owned by
this process. The daemons' and the helpers' output stays in
QUENZO_BENCH_RUN_DIR/logs (the run's folder; else a temporary folder).

  diag_bench.py --daemon BINARY [--duration S] [--rounds N] [--only throughput|pings] [--streams N]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(ROOT, "tests/lab/sandbox")
HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "bench-admin-pass-1"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_set(name, default):
    """A CPU set "N" or "N-M" from the environment, or default."""
    v = os.environ.get(name, "")
    if not v:
        return default
    first, _, last = v.partition("-")
    try:
        cpus = set(range(int(first), int(last or first) + 1))
    except ValueError:
        cpus = set()
    if not cpus or not cpus <= set(range(os.cpu_count())):
        sys.exit("%s=%s: not a range of CPUs 0-%d" % (name, v, os.cpu_count() - 1))
    return cpus


if os.environ.get("QUENZO_BENCH_WRK_CPUS"):
    sys.exit("QUENZO_BENCH_WRK_CPUS is now QUENZO_BENCH_CLIENT_CPUS (the same for every driver)")
_HALF = max(1, os.cpu_count() // 2)
SERVER_CPUS = cpu_set("QUENZO_BENCH_SERVER_CPUS",
                      set(range(_HALF, os.cpu_count())) if os.cpu_count() > 1 else {0})
CLIENT_CPUS = cpu_set("QUENZO_BENCH_CLIENT_CPUS", set(range(0, _HALF)))


def on(cpus):
    """For preexec_fn: the child and all it starts run on cpus."""
    return lambda: os.sched_setaffinity(0, cpus)


def base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        n, r = divmod(n, 36)
        out = digits[r] + out
        if n == 0:
            return out


def box_name(role):
    """This run's sandbox for role: "<prefix>-<role><pid in base 36>"."""
    return "%s-%s%s" % (PREFIX, role, base36(os.getpid()))


PREFIX = os.environ.get("QUENZO_LAB_PREFIX") or "db"
# Where the output of the daemons and helpers stays.
LOGS = os.path.join(os.environ["QUENZO_BENCH_RUN_DIR"], "logs") if os.environ.get("QUENZO_BENCH_RUN_DIR") \
    else tempfile.mkdtemp(prefix="diag-bench-")


def sb(*args, timeout=120, cpus=None):
    r = subprocess.run([SANDBOX, *args], capture_output=True, text=True, timeout=timeout,
                       preexec_fn=on(cpus) if cpus else None)
    if r.returncode != 0:
        raise RuntimeError("sandbox %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


def run_in(box, *cmd, timeout=120, cpus=None):
    return sb("exec", box, "--", *cmd, timeout=timeout, cpus=cpus or CLIENT_CPUS)


class Background:
    """A program inside a sandbox (through run-daemon: its pid is its own)."""

    def __init__(self, box, binary, *args, env=None, cpus=None):
        os.makedirs(LOGS, exist_ok=True)
        self.out = tempfile.NamedTemporaryFile(prefix="%s-%s-" % (box, os.path.basename(binary)), suffix=".log",
                                               dir=LOGS, delete=False)
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen([SANDBOX, "run-daemon", box, "--", binary, *args], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=e, start_new_session=True,
                                     preexec_fn=on(cpus or SERVER_CPUS))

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


def daemon(box, binary, cpus=None):
    d = Background(box, binary, "-addr", "127.0.0.1:8080", "-cli-addr", "127.0.0.1:8282",
                   env={"NORVANE_ADMIN_PASSWORD": PASSWORD}, cpus=cpus)
    api = Api(box)
    api.login()
    return d, api


def median(values):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def round_ratios(ours, ref):
    """Round i's ours[i] / ref[i], where the reference is positive."""
    return [o / r for o, r in zip(ours, ref) if r > 0]


def ratio_line(ours, ref):
    """"r1 r2 r3, median m": the per-round ratios and their median."""
    ratios = round_ratios(ours, ref)
    if not ratios:
        return "no round measured both"
    return "%s, median %.2f" % (" ".join("%.2f" % r for r in ratios), median(ratios))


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


def throughput(opts):
    a, b = box_name("a"), box_name("b")
    sb("create", a)
    sb("create", b)
    try:
        sb("link", a, "eth0", b, "eth0", "10.35.0.1/24", "10.35.0.2/24")
        # The ends as iperf3's: the receiving server on the servers' CPUs,
        # the sending client on the load's.
        sd, sapi = daemon(a, opts.daemon, SERVER_CPUS)
        cd, capi = daemon(b, opts.daemon, CLIENT_CPUS)
        try:
            sapi.call("POST", "/api/tools/bwtest/server",
                      {"enabled": True, "port": 2000, "listen_addr": "0.0.0.0", "allow_anonymous": True,
                       "max_bandwidth": 400_000_000_000, "max_duration": 3600})
            print("\n== throughput, medians of %d alternating rounds of %d s, client sending (load %s);"
                  " ratios: the median of the per-round ratios" % (opts.rounds, opts.duration, load()))
            print("%-14s %12s %12s %7s %14s %14s %7s" % ("case", "bwtest Mb/s", "iperf3 Mb/s", "ratio",
                                                          "bwtest CPU s/GB", "iperf3 CPU s/GB", "ratio"))
            lines = []
            for proto, streams in (("tcp", 1), ("tcp", 4), ("udp", 1), ("udp", 4)):
                # Rounds alternate the two, so that a change of the machine's
                # load falls on both; each round's ratio, then their median.
                ours, ref = [], []
                for _ in range(opts.rounds):
                    ours.append(bwtest(sd.pid, sapi, cd.pid, capi, proto, streams, opts.duration))
                    ref.append(iperf3(a, b, proto, streams, opts.duration))
                case = "%s x%d" % (proto, streams)
                o_bps, r_bps = [x["bps"] for x in ours], [x["bps"] for x in ref]
                o_cpu = [x["cpu_s"] / (x["bytes"] / 1e9) if x["bytes"] else float("nan") for x in ours]
                r_cpu = [x["cpu_s"] / (x["bytes"] / 1e9) if x["bytes"] else float("nan") for x in ref]
                print("%-14s %12.0f %12.0f %7.2f %14.2f %14.2f %7.2f" % (
                    case, median(o_bps) / 1e6, median(r_bps) / 1e6, median(round_ratios(o_bps, r_bps)),
                    median(o_cpu), median(r_cpu), median(round_ratios(o_cpu, r_cpu))), flush=True)
                lines.append("  %-8s rate %s; CPU per GB %s" % (case, ratio_line(o_bps, r_bps),
                                                                 ratio_line(o_cpu, r_cpu)))
            print("per-round ratios, bandwidth test / iperf3:")
            print("\n".join(lines))
            print("(TCP: the protocol carries a test's data on its one control connection, so"
                  " 'tcp x4' is that one connection against iperf3's four)")
        finally:
            sd.stop()
            cd.stop()
    finally:
        sb("destroy", a)
        sb("destroy", b)


def pings(opts):
    r, t = box_name("r"), box_name("t")
    sb("create", r)
    sb("create", t)
    try:
        sb("link", r, "eth0", t, "eth0", "10.36.0.1/24", "10.36.0.2/24")
        n = opts.streams
        count = 20
        print("\n== %d live pings of %d probes a second apart, medians of %d alternating rounds (load %s);"
              " ratios: the median of the per-round ratios" % (n, count, opts.rounds, load()))
        d, api = daemon(r, opts.daemon, SERVER_CPUS)
        try:
            time.sleep(2)
            # Rounds alternate the pings alone and the pings through the
            # daemon, so that a change of the machine's load falls on both.
            rows = []
            for i in range(opts.rounds):
                print("round %d of %d (load %s)" % (i + 1, opts.rounds, load()), flush=True)
                base = json.loads(run_in(r, "python3", os.path.join(HERE, "run_measured.py"), "--copies", str(n),
                                         "--", "ping", "-O", "-s", "56", "-W", "3", "-c", str(count), "--",
                                         "10.36.0.2", timeout=count + 60, cpus=SERVER_CPUS))
                rows.append(dict(ping_stream(r, d, api, n, count), alone_cpu=base["cpu_s"],
                                 alone_rss=base["peak_rss_kb"]))
            m = {k: median([row[k] for row in rows]) for k in rows[0] if k != "summary"}
            cpu = [row["own"] + row["kids"] for row in rows]
            mem = [row["grown"] + row["kids_peak"] for row in rows]
            print("pings alone:  CPU %.2f s; resident memory of the %d together %.1f MiB at the peak" % (
                m["alone_cpu"], n, m["alone_rss"] / 1024))
            print("via daemon:   the daemon's own CPU %.2f s + its pings' %.2f s = %.2fx the pings alone;" % (
                m["own"], m["kids"], median(round_ratios(cpu, [row["alone_cpu"] for row in rows]))))
            print("              the daemon's resident memory +%.1f MiB (%.0f KiB a stream) + its pings' %.1f MiB"
                  " = %.2fx the pings alone" % (m["grown"] / 1024, m["grown"] / n, m["kids_peak"] / 1024,
                                                median(round_ratios(mem, [row["alone_rss"] for row in rows]))))
            print("per-round ratios, via the daemon / alone: CPU %s; memory %s" % (
                ratio_line(cpu, [row["alone_cpu"] for row in rows]), ratio_line(mem, [row["alone_rss"] for row in rows])))
            for row in rows:
                summary = row["summary"]
                print("streams: %d ended of %d, %d events, slowest first event %.0f ms" % (
                    summary["ended"], n, summary["events"], summary["first_event_ms_max"] or -1))
            print("(load after: %s)" % load())
        finally:
            d.stop()
    finally:
        sb("destroy", r)
        sb("destroy", t)


def ping_stream(box, d, api, n, count):
    """n ping streams of the daemon's API at once; what they cost it."""
    rss0 = rss_kb(d.pid)
    own0 = cpu_ticks(d.pid)
    kids0 = child_ticks(d.pid)
    clients = Background(box, "/usr/bin/python3", os.path.join(HERE, "sse_many.py"), "--port", "8080",
                         "--token", api.token, "--path",
                         "/api/tools/ping/stream?target=10.36.0.2&count=%d" % count, "--streams", str(n),
                         cpus=CLIENT_CPUS)
    peak = rss0
    kids_peak = 0
    while clients.proc.poll() is None:
        peak = max(peak, rss_kb(d.pid))
        kids_peak = max(kids_peak, children_rss_kb(d.pid))
        time.sleep(0.25)
    summary = json.loads(clients.output().strip().splitlines()[-1])
    clients.stop()
    return {"own": (cpu_ticks(d.pid) - own0) / TICK, "kids": (child_ticks(d.pid) - kids0) / TICK,
            "grown": peak - rss0, "kids_peak": kids_peak, "summary": summary}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", default=os.environ.get("QUENZO_DAEMON_BINARY", ""))
    p.add_argument("--duration", type=int, default=10)
    p.add_argument("--rounds", type=int, default=os.environ.get("QUENZO_BENCH_ROUNDS") or 3,
                   help="alternating rounds, 3 or more (default QUENZO_BENCH_ROUNDS, else 3)")
    p.add_argument("--streams", type=int, default=50)
    p.add_argument("--only", choices=["throughput", "pings"])
    opts = p.parse_args()
    if os.geteuid() != 0 or not opts.daemon:
        print("usage (as root): diag_bench.py --daemon BINARY [--duration S] [--streams N] [--only ...]",
              file=sys.stderr)
        return 2
    if opts.rounds < 3:
        print("rounds: 3 or more (medians of alternating rounds)", file=sys.stderr)
        return 2
    if not re.fullmatch(r"[a-z0-9]{1,4}", PREFIX):
        print("QUENZO_LAB_PREFIX: use 1 to 4 of [a-z0-9]", file=sys.stderr)
        return 2
    opts.daemon = os.path.abspath(opts.daemon)
    # The sandboxes name this process as owner: a killed run's are collected
    # by the next (sandbox gc --dead-owners --prefix), a live run's spared.
    os.environ["QUENZO_LAB_OWNER_PID"] = str(os.getpid())
    print("machine: %d CPUs, load %s; receiving ends on CPUs %s, sending ends and callers on %s; %d rounds;"
          " logs in %s" % (os.cpu_count(), load(), sorted(SERVER_CPUS), sorted(CLIENT_CPUS), opts.rounds, LOGS))
    if opts.only in (None, "throughput"):
        throughput(opts)
    if opts.only in (None, "pings"):
        pings(opts)
    print("load after: %s" % load())
    return 0


if __name__ == "__main__":
    sys.exit(main())
