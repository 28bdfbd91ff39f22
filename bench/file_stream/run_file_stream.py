"""File-relay benchmark: StreamFileContents on the real server binary.

    scripts/build -DVELMORA_BENCH=ON -DCMAKE_BUILD_TYPE=Release  (BUILD_DIR=build-bench)
    python3 bench/file_stream/run_file_stream.py --bin build-bench/bin [--file-mib 256]

Starts redis-server, the benchmark's store (bench-file-store: a file of --file-mib MiB in
64 KiB chunks on our own gRPC server, so that the store never limits the relay) and the
server, then:
1. One grpcio client reads the file straight from the store and through StreamFileContents,
   alternately: receive rates, their ratio, and the server's processor time per MiB.
2. The same file read slowly (a pause per chunk) through a fresh server: the server's
   resident memory sampled during the transfer and its peak (VmHWM).
The unary handlers are measured by bench/handlers (scripts/bench-handlers).
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import grpc  # noqa: E402

from redis_server import RedisServer, free_port  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
AGENT = "/velmora.agent.v2.Agent/"
CHUNK = 64 * 1024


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
    """bench-file-store, streaming the file."""

    def __init__(self, bin_dir, chunks):
        super().__init__([os.path.join(bin_dir, "bench-file-store"), "2", str(CHUNK),
                          str(chunks)], ready=True)
        self.port = int(self.first.split()[-1])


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
    parser.add_argument("--file-mib", type=int, default=256)
    parser.add_argument("--stream-rounds", type=int, default=3)
    parser.add_argument("--pause", type=float, default=0.002)
    parser.add_argument("--json")
    args = parser.parse_args()
    binary = os.path.join(args.bin, "velmora-agent-server")
    load = os.getloadavg()
    print(f"machine: {os.cpu_count()} processors, load average {load[0]:.1f} (shared)")
    out = {"load_average": load[0]}
    store = Store(args.bin, args.file_mib * 1024 * 1024 // CHUNK)
    try:
        with RedisServer() as redis:
            stream_part(args, binary, store, redis.url, out)
    finally:
        store.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=2)


if __name__ == "__main__":
    main()
