"""Benchmark of the agent's data operations on the real server binary.

    scripts/build -DVELMORA_BENCH=ON -DCMAKE_BUILD_TYPE=Release  (BUILD_DIR=build-bench)
    python3 bench/data_handlers/run_data_handlers.py --bin build-bench/bin [--calls 2000]

Starts redis-server, the benchmark's fake store (bench-canned-store: fixed replies on our own
gRPC server, so that the store never limits the server under test) and the server, then:
1. Unary load with h2load on one connection at a time: Noop (no store call), GetConfig (one
   store call) and StoreMetrics with 100 families x 10 metrics for a device in a chain of two
   chassis (five store calls), interleaved, several rounds. For each: calls/s and the server's
   processor time per call (user + system, from /proc), which moves much less than the rate
   when the machine is shared. Every call is checked: h2load must count it a success and the
   store must have answered the call's store calls.
2. A file of --file-mib MiB in 64 KiB chunks: one grpcio client reads it straight from the
   fake store and through StreamFileContents, alternately; receive rates and their ratio.
3. The same file read slowly (a pause per chunk) through a fresh server: the server's
   resident memory sampled during the transfer and its peak (VmHWM).
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import grpc  # noqa: E402

import fake_protos  # noqa: E402
from redis_server import RedisServer, free_port  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
AGENT = "/velmora.agent.v2.Agent/"
GRPC_HEADERS = ["-H", "content-type: application/grpc", "-H", "te: trailers"]
CHUNK = 64 * 1024


def agent_pb(name):
    return fake_protos.message_class("velmora.agent.v2." + name)


def framed(message):
    data = message.SerializeToString()
    return b"\x00" + len(data).to_bytes(4, "big") + data


def metrics_request():
    request = agent_pb("StoreMetricsRequest")(agent_id="agent-1")
    for f in range(100):
        family = request.metric_families.add(name=f"node_family_{f}", help="a family",
                                             field_type=f % 2)
        for m in range(10):
            metric = family.metrics.add(timestamp_ms=1_700_000_000_000 + m)
            metric.gauge.value = f * 10 + m
            metric.labels.add(name="cpu", value=str(m))
            metric.labels.add(name="mode", value="user")
            metric.labels.add(name="host", value="bench-host")
    return request


class Process:
    def __init__(self, argv, env=None, ready=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        self.first = self.proc.stdout.readline().strip() if ready else None

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024  # MiB
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Store(Process):
    """bench-canned-store: our own gRPC server answering fixed store replies."""

    def __init__(self, bin_dir, chunks):
        super().__init__([os.path.join(bin_dir, "bench-canned-store"), "2", str(CHUNK),
                          str(chunks)], ready=True)
        self.port = int(self.first.split()[-1])

    def served(self):
        self.proc.send_signal(signal.SIGUSR1)
        return int(self.proc.stdout.readline().split()[-1])


def start_server(binary, store, redis_url):
    port = free_port()
    env = dict(os.environ, PORT=str(port), STORE_URL=f"http://127.0.0.1:{store.port}",
               RECONFIG_URL=f"http://127.0.0.1:{store.port}", REDIS_URL=redis_url)
    server = Process([binary], env=env)
    deadline = time.monotonic() + 20
    import socket
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            server.port = port
            return server
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not start")


def h2load(port, method, body_file, calls, conns, streams):
    argv = ["h2load", "-n", str(calls), "-c", str(conns), "-m", str(streams), "-d", body_file,
            *GRPC_HEADERS, f"http://127.0.0.1:{port}{AGENT}{method}"]
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    rate = float(re.search(r"finished in [\d.]+[mu]?s, ([\d.]+) req/s", out).group(1))
    return int(m.group(1)), rate


def unary_part(args, binary, store, redis_url, out):
    server = start_server(binary, store, redis_url)
    bodies = {}
    tmp = tempfile.mkdtemp(prefix="velmora-bench-")
    requests = {"Noop": agent_pb("NoopRequest")(),
                "GetConfig": agent_pb("GetConfigRequest")(id="cfg-1"),
                "StoreMetrics": metrics_request()}
    for method, request in requests.items():
        bodies[method] = os.path.join(tmp, method)
        with open(bodies[method], "wb") as f:
            f.write(framed(request))
    store_calls = {"Noop": 0, "GetConfig": 1, "StoreMetrics": 5}
    per_call = {m: [] for m in requests}
    rates = {m: [] for m in requests}
    try:
        for method in requests:  # warm-up
            h2load(server.port, method, bodies[method], 200, 1, 8)
        for _ in range(args.rounds):
            for method in requests:
                calls = args.calls * (10 if method == "Noop" else 1)
                before_served = store.served()
                before = server.cpu()
                succeeded, rate = h2load(server.port, method, bodies[method], calls,
                                         1, args.streams)
                used = server.cpu() - before
                answered = store.served() - before_served
                assert answered == calls * store_calls[method], \
                    f"{method}: the store answered {answered} calls for {calls}"
                assert succeeded == calls, f"{method}: {succeeded}/{calls} succeeded"
                per_call[method].append(used / calls * 1e6)
                rates[method].append(rate)
    finally:
        server.stop()
    noop = statistics.median(per_call["Noop"])
    print(f"request sizes: StoreMetrics {os.path.getsize(bodies['StoreMetrics'])} bytes framed")
    for method in requests:
        cpu = statistics.median(per_call[method])
        bound = (1 + store_calls[method]) * noop
        line = (f"{method:13s} {statistics.median(rates[method]):9.0f} calls/s  "
                f"{cpu:8.1f} us processor time per call  (rounds: "
                + ", ".join(f"{x:.1f}" for x in per_call[method]) + ")")
        if store_calls[method]:
            line += f"  (1+{store_calls[method]}) x Noop = {bound:.1f} us"
        print(line)
        out[method] = {"calls_per_s": statistics.median(rates[method]), "cpu_us": cpu,
                       "cpu_us_rounds": per_call[method], "store_calls": store_calls[method]}


def read_stream(target, path, request, pause=0.0, on_chunk=None):
    with grpc.insecure_channel(target, options=[("grpc.max_receive_message_length", -1)]) as ch:
        call = ch.unary_stream(path, request_serializer=None, response_deserializer=None)
        start = time.monotonic()
        total = 0
        for message in call(request, timeout=600):
            total += len(message)
            if on_chunk:
                on_chunk()
            if pause:
                time.sleep(pause)
        return total, time.monotonic() - start


def stream_part(args, binary, store, redis_url, out):
    size = args.file_mib * 1024 * 1024
    request = b"\x0a\x04file"
    server = start_server(binary, store, redis_url)
    direct, through = [], []
    try:
        read_stream(f"127.0.0.1:{server.port}", AGENT + "StreamFileContents", request)  # warm-up
        for _ in range(args.stream_rounds):
            total, seconds = read_stream(f"127.0.0.1:{store.port}",
                                         "/velmora.store.v1.Store/StreamDownloadedFile", request)
            assert total >= size, total
            direct.append(total / seconds / 2**20)
            before = server.cpu()
            total, seconds = read_stream(f"127.0.0.1:{server.port}",
                                         AGENT + "StreamFileContents", request)
            assert total >= size, total
            through.append(total / seconds / 2**20)
            cpu_per_mib = (server.cpu() - before) / (size / 2**20) * 1e3
        out["stream"] = {"direct_mib_s": direct, "through_mib_s": through,
                         "ratio": statistics.median(through) / statistics.median(direct),
                         "server_cpu_ms_per_mib": cpu_per_mib}
        print(f"{args.file_mib} MiB in 64 KiB chunks: direct from the store "
              f"{statistics.median(direct):.0f} MiB/s, through StreamFileContents "
              f"{statistics.median(through):.0f} MiB/s (ratio {out['stream']['ratio']:.2f}); "
              f"server {cpu_per_mib:.2f} ms processor time per MiB")
    finally:
        server.stop()

    server = start_server(binary, store, redis_url)
    try:
        baseline = server.status("VmRSS")
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(server.status("VmRSS"))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        total, seconds = read_stream(f"127.0.0.1:{server.port}", AGENT + "StreamFileContents",
                                     request, pause=args.pause)
        stop.set()
        sampler.join()
        peak = server.status("VmHWM")
        out["slow_reader"] = {"seconds": seconds, "rss_before_mib": baseline,
                              "rss_max_sampled_mib": max(samples), "vmhwm_mib": peak}
        print(f"slow reader ({args.pause * 1e3:.0f} ms per chunk, {seconds:.1f} s): server "
              f"resident {baseline:.1f} MiB before, at most {max(samples):.1f} MiB sampled, "
              f"peak (VmHWM) {peak:.1f} MiB")
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build-bench", "bin"))
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--streams", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--stream-rounds", type=int, default=3)
    parser.add_argument("--pause", type=float, default=0.002)
    parser.add_argument("--part", choices=["all", "unary", "stream"], default="all")
    parser.add_argument("--json")
    args = parser.parse_args()
    binary = os.path.join(args.bin, "velmora-agent-server")
    load = os.getloadavg()
    print(f"machine: {os.cpu_count()} processors, load average {load[0]:.1f} (shared)")
    out = {"load_average": load[0]}
    store = Store(args.bin, args.file_mib * 1024 * 1024 // CHUNK)
    try:
        with RedisServer() as redis:
            if args.part in ("all", "unary"):
                unary_part(args, binary, store, redis.url, out)
            if args.part in ("all", "stream"):
                stream_part(args, binary, store, redis.url, out)
    finally:
        store.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=2)


if __name__ == "__main__":
    main()
