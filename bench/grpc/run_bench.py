#!/usr/bin/python3
"""gRPC benchmarks on loopback, servers and load generators pinned to separate halves of the
machine's processors.

server: h2load drives unary velmora.agent.v2.Agent/Noop calls at three shapes (connections x
streams per connection) against our server, the stock gRPC C++ async server and nghttpd
serving a 5-byte file (the machine's HTTP/2 ceiling). For each server and shape: a warm-up
run, a measured run (req/s, mean latency), a run with h2load's request log (p50/p99; the log
costs h2load time, so its rate is not the one reported), a wire check of grpc-status, and
the server's peak resident memory (VmHWM) and its processor time per call in the measured run
(user + system, all threads), a figure less disturbed than req/s when the machine is busy.

h2load counts a call as a success by its HTTP status alone, so gRPC success is counted two
other ways: the servers count the calls they answered during the measured run (signal
SIGUSR1 prints the count), which must lie between h2load's "done" and "started"; and after
the runs grpc_check.py sends calls and counts replies carrying the empty message and
"grpc-status" "0".

client: our client channel and a stock gRPC C++ client make unary Noop calls with 1 and 64
in flight on one connection to our server, alternately, in the same run.
"""
import argparse
import json
import os
import queue
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NOOP_PATH = "/velmora.agent.v2.Agent/Noop"
EMPTY_MESSAGE = b"\x00\x00\x00\x00\x00"
GRPC_HEADERS = ["-H", "content-type: application/grpc", "-H", "te: trailers"]


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class ServerProcess:
    """A server under taskset; its stdout lines arrive on a queue."""

    def __init__(self, name, argv, cpus, port=None, counts=True):
        self.name = name
        self.counts = counts
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(["taskset", "-c", cpus] + argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if port is None:
            line = self.expect("listening on ")
            port = int(line.split()[-1])
        wait_port(port)
        self.port = port

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def expect(self, prefix, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        raise RuntimeError(f"{self.name}: no '{prefix}' line")

    def served(self):
        """The server's count of answered calls, or None when it keeps none."""
        if not self.counts:
            return None
        self.proc.send_signal(signal.SIGUSR1)
        return int(self.expect("served ").split()[-1])

    def settled_served(self):
        """The count once the calls left over from the last load have been answered: a
        closing h2load leaves calls in flight that the server still completes."""
        last = self.served()
        if last is None:
            return None
        for _ in range(40):
            time.sleep(0.05)
            now = self.served()
            if now == last:
                return now
            last = now
        return last

    def cpu_seconds(self):
        """User and system processor time the server has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def cpu_busy(cpus):
    """Busy and total jiffies of the given processors, from /proc/stat."""
    busy = total = 0
    wanted = {f"cpu{c}" for c in cpus}
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            if parts[0] in wanted:
                values = [int(v) for v in parts[1:]]
                idle = values[3] + values[4]
                busy += sum(values) - idle
                total += sum(values)
    return busy, total


def to_us(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1, "ms": 1e3, "s": 1e6}[unit]


def run_h2load(url, shape, seconds, cpus, body, log_file=None, headers=()):
    conns, streams = shape
    threads = min(len(cpu_list(cpus)), conns)
    argv = ["taskset", "-c", cpus, "h2load", "-t", str(threads), "-c", str(conns), "-m",
            str(streams), "-D", f"{round(seconds * 1000)}ms", "-d", body] + GRPC_HEADERS
    for header in headers:
        argv += ["-H", header]
    if log_file:
        argv += ["--log-file", log_file]
    proc = subprocess.Popen(argv + [url], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"h2load failed ({proc.returncode}): {out[-500:]}")
    r = {"h2load_cpu_s": usage.ru_utime + usage.ru_stime}
    m = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out)
    r["req_s"] = float(m.group(1))
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    for key, value in zip(["total", "started", "done", "succeeded", "failed", "errored",
                           "timeout"], m.groups()):
        r[key] = int(value)
    m = re.search(r"status codes: (\d+) 2xx", out)
    r["http_2xx"] = int(m.group(1))
    m = re.search(r"time for request:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", out)
    r["min_us"], r["max_us"], r["mean_us"], r["sd_us"] = (to_us(x) for x in m.groups())
    return r


def log_percentiles(path):
    durations = []
    with open(path) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) == 3:
                durations.append(int(parts[2]))
    durations.sort()
    if not durations:
        return None, None
    pick = lambda p: durations[min(len(durations) - 1, int(p * len(durations)))]
    return pick(0.5), pick(0.99)


def grpc_check(port, calls=2000, streams=64):
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "grpc_check.py"), "--port",
                          str(port), "--calls", str(calls), "--streams", str(streams)],
                         capture_output=True, text=True, timeout=120).stdout
    fields = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
    return {"grpc_ok": int(fields.get("grpc_ok", 0)), "checked": calls,
            "first_bad": fields.get("first_bad", "?")}


def start_server(kind, args, workdir):
    bin_dir = os.path.join(args.build_dir, "bin")
    threads = str(len(cpu_list(args.server_cpus)))
    if kind == "ours":
        if args.our_server_cmd:
            port = free_port()
            argv = shlex.split(args.our_server_cmd.format(port=port))
            return ServerProcess(kind, argv, args.server_cpus, port=port, counts=False)
        server_bin = args.our_server_bin or os.path.join(bin_dir, "bench-grpc-server")
        return ServerProcess(kind, [server_bin, "0", threads], args.server_cpus)
    if kind == "stock":
        return ServerProcess(kind, [os.path.join(bin_dir, "bench-grpc-stock-server"), "0",
                                    threads], args.server_cpus)
    port = free_port()
    docroot = os.path.join(workdir, "docroot")
    return ServerProcess(kind, ["nghttpd", "--no-tls", "-n", threads, "-d", docroot, str(port)],
                         args.server_cpus, port=port, counts=False)


def server_bench(args, workdir):
    body = os.path.join(workdir, "body")
    with open(body, "wb") as f:
        f.write(EMPTY_MESSAGE)
    os.makedirs(os.path.join(workdir, "docroot"), exist_ok=True)
    with open(os.path.join(workdir, "docroot", "noop"), "wb") as f:
        f.write(EMPTY_MESSAGE)
    results = []
    for shape in args.shapes:
        for kind in args.servers:
            server = start_server(kind, args, workdir)
            try:
                path = "/noop" if kind == "nghttpd" else NOOP_PATH
                url = f"http://127.0.0.1:{server.port}{path}"
                run_h2load(url, shape, args.warmup, args.client_cpus, body)
                before, cpu_before = server.settled_served(), server.cpu_seconds()
                cores_before = cpu_busy(cpu_list(args.server_cpus))
                r = run_h2load(url, shape, args.seconds, args.client_cpus, body)
                cores_after = cpu_busy(cpu_list(args.server_cpus))
                cpu_after = server.cpu_seconds()
                after = server.settled_served()
                r["server_cores_used"] = (cpu_after - cpu_before) / args.seconds
                jiffies = [a - b for a, b in zip(cores_after, cores_before)]
                r["server_cpus_busy"] = jiffies[0] / max(1, jiffies[1])
                r["h2load_cores_used"] = r["h2load_cpu_s"] / args.seconds
                r["cpu_us_per_call"] = (cpu_after - cpu_before) * 1e6 / max(1, r["done"])
                if before is not None:
                    r["served"] = after - before
                log = os.path.join(workdir, f"h2load-{kind}-{shape[0]}x{shape[1]}.log")
                run_h2load(url, shape, args.seconds, args.client_cpus, body, log_file=log)
                r["p50_us"], r["p99_us"] = log_percentiles(log)
                os.unlink(log)
                if kind != "nghttpd":
                    r.update(grpc_check(server.port))
                r["peak_kib"] = server.peak_kib()
            finally:
                server.stop()
            r.update(server=kind, shape=f"{shape[0]}x{shape[1]}")
            results.append(r)
            print_server_row(r)
    return results


def print_server_row(r):
    served = r.get("served")
    served_ok = "-" if served is None else (
        "ok" if r["done"] <= served <= r["started"] else "MISMATCH")
    check = f"{r['grpc_ok']}/{r['checked']}" if "grpc_ok" in r else "-"
    print(f"{r['shape']:>6} {r['server']:>8} {r['req_s']:>11.0f} req/s  mean {r['mean_us']:>8.0f}us"
          f"  p50 {r['p50_us'] or 0:>7}us  p99 {r['p99_us'] or 0:>7}us  peak {r['peak_kib']:>7} KiB"
          f"  cpu {r['cpu_us_per_call']:>5.1f}us/call, {r['server_cores_used']:.2f} cores"
          f" (server cpus {r['server_cpus_busy']:.0%} busy; h2load {r['h2load_cores_used']:.2f} cores)"
          f"  2xx {r['http_2xx']}/{r['done']}  failed+errored {r['failed'] + r['errored']}"
          f"  served {served if served is not None else '-'} ({served_ok})  grpc-status 0: {check}",
          flush=True)


def client_bench(args):
    bin_dir = os.path.join(args.build_dir, "bin")
    threads = str(len(cpu_list(args.server_cpus)))
    server = start_server("ours", args, None)
    clients = {
        "velmora": [os.path.join(bin_dir, "bench-grpc-client")],
        "velmora-split": [os.path.join(bin_dir, "bench-grpc-client"), "--loops", "1"],
        "velmora-workers": [os.path.join(bin_dir, "bench-grpc-client"), "--loops", threads],
        "stock": [os.path.join(bin_dir, "bench-grpc-stock-client")],
    }
    results = []
    try:
        for inflight in args.inflight:
            for rep in range(args.reps):
                for name in args.clients:
                    argv = ["taskset", "-c", args.client_cpus] + clients[name] + [
                        "--port", str(server.port), "--inflight", str(inflight), "--seconds",
                        str(args.seconds), "--warmup", str(args.warmup)]
                    out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
                    stdout, stderr = out.stdout, out.stderr
                    line = next((l for l in stdout.splitlines() if l.startswith("client=")),
                                None)
                    if line is None:
                        raise RuntimeError(f"{name}: {stderr.strip()}")
                    r = dict(kv.split("=", 1) for kv in line.split())
                    r = {k: (v if k == "client" else float(v)) for k, v in r.items()}
                    r["client"] = name
                    r["rep"] = rep
                    results.append(r)
                    print(f"inflight {inflight:>3} {name:>14} {r['calls_per_s']:>9.0f} calls/s  "
                          f"mean {r['mean_us']:>7.1f}us  p50 {r['p50_us']:>5.0f}us  "
                          f"p99 {r['p99_us']:>6.0f}us  cpu {r['cpu_us_per_call']:>5.1f}us/call  "
                          f"errors {r['errors']:.0f}", flush=True)
    finally:
        server.stop()
    return results


def summarise(server_results, client_results):
    lines = []
    by = {(r["server"], r["shape"]): r for r in server_results}
    goals = {"1x1": 1.5, "8x16": 3.0, "64x32": 3.0}
    for shape, goal in goals.items():
        ours, stock = by.get(("ours", shape)), by.get(("stock", shape))
        if ours and stock:
            ratio = ours["req_s"] / stock["req_s"]
            lines.append(f"server {shape}: ours/stock = {ratio:.2f}x (goal >= {goal}x) "
                         f"{'met' if ratio >= goal else 'NOT met'}")
        if ours and stock:
            lines.append(f"server {shape}: processor time per call ours {ours['cpu_us_per_call']:.1f}us, "
                         f"stock {stock['cpu_us_per_call']:.1f}us "
                         f"({stock['cpu_us_per_call'] / ours['cpu_us_per_call']:.2f}x less for ours)")
        ceiling = by.get(("nghttpd", shape))
        if ours and ceiling:
            share = ours["req_s"] / ceiling["req_s"]
            goal_text = " (goal >= 40%)" if shape == "8x16" else ""
            met = "" if shape != "8x16" else (" met" if share >= 0.4 else " NOT met")
            lines.append(f"server {shape}: ours/nghttpd = {share:.0%}{goal_text}{met}")
    for inflight in sorted({r["inflight"] for r in client_results}):
        mean = lambda name: [r["calls_per_s"] for r in client_results
                             if r["inflight"] == inflight and r["client"] == name]
        stock = mean("stock")
        for name in ("velmora-workers", "velmora", "velmora-split"):
            ours = mean(name)
            if ours and stock:
                ratio = (sum(ours) / len(ours)) / (sum(stock) / len(stock))
                cpu = lambda n: [r["cpu_us_per_call"] for r in client_results
                                 if r["inflight"] == inflight and r["client"] == n]
                goal = 1.5 if name == "velmora-workers" else 1.0
                lines.append(f"client {name} inflight {inflight:.0f}: ours/stock = {ratio:.2f}x "
                             f"(goal >= {goal}x) {'met' if ratio >= goal else 'NOT met'}; processor time "
                             f"per call {sum(cpu(name)) / len(cpu(name)):.1f}us vs "
                             f"{sum(cpu('stock')) / len(cpu('stock')):.1f}us")
    return lines


def main():
    nproc = os.cpu_count() or 2
    half = max(1, nproc // 2)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--part", choices=["server", "client", "all"], default="all")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--server-cpus", default=f"0-{half - 1}")
    parser.add_argument("--client-cpus", default=f"{half}-{nproc - 1}" if nproc > 1 else "0")
    parser.add_argument("--shapes", default="1x1,8x16,64x32")
    parser.add_argument("--servers", default="ours,stock,nghttpd")
    parser.add_argument("--inflight", default="1,64")
    parser.add_argument("--clients", default="velmora-workers,velmora,velmora-split,stock")
    parser.add_argument("--reps", type=int, default=2)
    parser.add_argument("--our-server-cmd",
                        help="command serving our Noop in place of bench-grpc-server; {port} is "
                             "replaced by the port to listen on")
    parser.add_argument("--our-server-bin",
                        help="a build of bench-grpc-server to measure in place of the one in "
                             "the build folder (e.g. one made with a server change under test)")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()
    args.shapes = [tuple(int(x) for x in s.split("x")) for s in args.shapes.split(",")]
    args.servers = args.servers.split(",")
    args.inflight = [int(x) for x in args.inflight.split(",")]
    args.clients = args.clients.split(",")
    args.build_dir = os.path.abspath(args.build_dir)

    print(f"server cpus {args.server_cpus}, load cpus {args.client_cpus}, "
          f"{args.seconds}s measured after {args.warmup}s warm-up", flush=True)
    server_results, client_results = [], []
    with tempfile.TemporaryDirectory(prefix="bench-grpc-") as workdir:
        if args.part in ("server", "all"):
            server_results = server_bench(args, workdir)
        if args.part in ("client", "all"):
            client_results = client_bench(args)
    print()
    for line in summarise(server_results, client_results):
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"server": server_results, "client": client_results}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
