"""Attacks on the agent port, each against a fresh velmora-agent-server (fake store and
reconfiguration services, a real redis-server), in raw HTTP/2 from loopback. For each case it
prints the server's peak memory growth over its idle size, whether the server stayed up (and
answered a Noop on another connection), and the bound the case must meet.

    /usr/bin/python3 bench/attack/run_attack.py --bin-dir build-bench/bin [--cases a,b]
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import h2_raw  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
from redis_server import RedisServer, free_port  # noqa: E402

MIB = 1 << 20
NOOP = "/velmora.agent.v2.Agent/Noop"
REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
EMPTY_MESSAGE = h2_raw.grpc_prefix(0)


class Server:
    """The product binary on a free port, optionally under an address-space limit."""

    def __init__(self, binary, env, address_space=None):
        self.port = free_port()
        full_env = dict(os.environ, PORT=str(self.port), **env)

        def limit():
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        self.proc = subprocess.Popen([binary], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=limit)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited: {self.lines}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.02)
        # A first call settles what start-up and the first connection allocate.
        assert noop_answered(self.port)
        time.sleep(0.3)
        self.baseline = self.status()["VmRSS"]
        self.baseline_size = self.status()["VmSize"]
        self.peak = self.baseline
        self.peak_size = self.baseline_size
        self._sampling = True
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def status(self):
        return h2_raw.proc_status(self.proc.pid)

    def _sample(self):
        while self._sampling and self.proc.poll() is None:
            try:
                s = self.status()
            except (FileNotFoundError, ProcessLookupError):
                break
            if "VmRSS" not in s:  # exited, not yet reaped
                break
            self.peak = max(self.peak, s["VmRSS"])
            self.peak_size = max(self.peak_size, s["VmSize"])
            time.sleep(0.01)

    def rss(self):
        return self.status()["VmRSS"]

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self._sampling = False
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def noop_answered(port, timeout=10):
    """A Noop call on a new connection gets grpc-status 0."""
    try:
        c = h2_raw.RawConnection(port)
    except OSError:
        return False
    try:
        c.send_all(h2_raw.headers(1, h2_raw.grpc_request_block(NOOP)) +
                   h2_raw.data_frames(1, EMPTY_MESSAGE, True))
        ended = c.read_for(timeout, lambda: any(f[1] & h2_raw.END_STREAM
                                                for f in c.frames_on(1, h2_raw.HEADERS)))
        return ended
    except OSError:
        return False
    finally:
        c.close()


def headers_flood(server, streams=100_000):
    c = h2_raw.RawConnection(server.port)
    block = h2_raw.grpc_request_block(NOOP)
    flood = b"".join(h2_raw.headers(sid, block) for sid in range(1, 2 * streams, 2))
    answered = []
    sender = threading.Thread(
        target=lambda: c.send_until_stalled(flood, stall=3.0, reader=False), daemon=True)
    sender.start()
    time.sleep(1.0)
    answered.append(noop_answered(server.port))
    sender.join()
    answered.append(noop_answered(server.port))
    return c, all(answered)


def case_headers_flood(server):
    c, answered = headers_flood(server)
    c.reset_close()
    return {"noop on another connection": answered}


def case_parked_bodies(server):
    c = h2_raw.RawConnection(server.port)
    block = h2_raw.grpc_request_block(NOOP)
    body = h2_raw.grpc_prefix(4 * MIB) + b"p" * (4 * MIB - 1)
    parked = 0
    for i in range(100):
        sid = 1 + 2 * i
        c.send_all(h2_raw.headers(sid, block))
        if c.send_body(sid, body, stall=2.0) < len(body):
            break
        parked += 1
    answered = noop_answered(server.port)
    c.reset_close()
    return {"bodies parked before the server stopped reading": parked,
            "noop on another connection": answered}


def case_announced_prefixes(server):
    c = h2_raw.RawConnection(server.port)
    block = h2_raw.grpc_request_block(NOOP)
    c.send_all(b"".join(h2_raw.headers(sid, block) +
                        h2_raw.data_frames(sid, h2_raw.grpc_prefix(4 * MIB))
                        for sid in range(1, 4001, 2)))
    time.sleep(1.0)
    answered = noop_answered(server.port)
    c.reset_close()
    return {"noop on another connection": answered}


def case_half_prefaces(server, count=500):
    conns = []
    for _ in range(count):
        c = h2_raw.RawConnection(server.port, handshake=False)
        c.send_all(h2_raw.PREFACE[:12])
        conns.append(c)
    started = time.monotonic()
    open_left = list(conns)
    while open_left and time.monotonic() - started < 30:
        open_left = [c for c in open_left if not c.poll_closed()]
        time.sleep(0.1)
    elapsed = time.monotonic() - started
    for c in conns:
        c.close()
    return {"all closed": not open_left, "closed after (s)": round(elapsed, 1),
            "left open": len(open_left)}


def case_window_never_granted(server, streams=100_000):
    c = h2_raw.RawConnection(server.port, window=0)
    block = h2_raw.grpc_request_block(NOOP)
    flood = b"".join(h2_raw.headers(sid, block) + h2_raw.data_frames(sid, EMPTY_MESSAGE, True)
                     for sid in range(1, 2 * streams, 2))
    sender = threading.Thread(target=lambda: c.send_until_stalled(flood, stall=3.0),
                              daemon=True)
    sender.start()
    time.sleep(1.0)
    answered = noop_answered(server.port)
    sender.join()
    c.reset_close()
    return {"noop on another connection": answered}


def case_reset_while_blocked(server, rounds=20):
    # Replies far larger than the socket holds (reflection answers, the client never reads),
    # then more streams with DATA and a TCP reset right behind them.
    request = b"\x22" + bytes([22]) + b"velmora.store.v1.Store"
    reflect = h2_raw.grpc_request_block(REFLECTION)
    noop = h2_raw.grpc_request_block(NOOP)
    for _ in range(rounds):
        if not server.alive():
            break
        c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=h2_raw.MAX_WINDOW)
        body = (h2_raw.grpc_prefix(len(request)) + request) * 400
        c.send_all(b"".join(h2_raw.headers(sid, reflect) + h2_raw.data_frames(sid, body, True)
                            for sid in range(1, 9, 2)))
        time.sleep(0.2)
        c.send_all(b"".join(h2_raw.headers(sid, noop) +
                            h2_raw.data_frames(sid, h2_raw.grpc_prefix(3000) + b"x" * 3000)
                            for sid in range(9, 209, 2)))
        c.reset_close()
    time.sleep(0.5)
    return {"noop on another connection": server.alive() and noop_answered(server.port)}


def case_long_status(server):
    # A reflection request for a 70,000-byte symbol: the NOT_FOUND status echoes it.
    name = b"x" * 70000
    request = b"\x22" + _varint(len(name)) + name
    c = h2_raw.RawConnection(server.port)
    c.send_all(h2_raw.headers(1, h2_raw.grpc_request_block(REFLECTION)))
    c.send_body(1, h2_raw.grpc_prefix(len(request)) + request, end_stream=True)
    ended = c.read_for(5, lambda: any(f[1] & h2_raw.END_STREAM
                                      for f in c.frames_on(1, h2_raw.HEADERS)) or
                       bool(c.frames_on(1, h2_raw.RST_STREAM)))
    c.close()
    return {"call ended within 5 s": ended}


def case_bursts(server, bursts=3):
    figures = {}
    for i in range(bursts):
        c, _ = headers_flood(server)
        figures[f"burst {i + 1} during (MiB)"] = round(server.rss() / MIB, 1)
        c.reset_close()
        time.sleep(3.0)
        figures[f"burst {i + 1} after (MiB)"] = round(server.rss() / MIB, 1)
    figures["before (MiB)"] = round(server.baseline / MIB, 1)
    return figures


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


# name: (function, bound on peak growth in MiB or None, address-space limit)
CASES = {
    "headers_flood": (case_headers_flood, 80, None),
    "parked_bodies": (case_parked_bodies, 80, None),
    "announced_prefixes": (case_announced_prefixes, None, 512 * MIB),
    "half_prefaces": (case_half_prefaces, None, None),
    "window_never_granted": (case_window_never_granted, 80, None),
    "reset_while_blocked": (case_reset_while_blocked, None, None),
    "long_status": (case_long_status, None, None),
    "bursts": (case_bursts, None, None),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build-bench", "bin"))
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    binary = os.path.join(args.bin_dir, "velmora-agent-server")
    with FakeBackends() as backends, RedisServer() as redis:
        env = {"STORE_URL": backends.url, "RECONFIG_URL": backends.url, "REDIS_URL": redis.url}
        for name in args.cases.split(","):
            run, bound, address_space = CASES[name]
            server = Server(binary, env, address_space)
            try:
                details = run(server)
            except OSError as e:
                details = {"client error": str(e)}
            time.sleep(0.2)
            up = server.alive()
            growth = (server.peak - server.baseline) / MIB
            line = f"{name:22} peak growth {growth:7.1f} MiB  stayed up: {'yes' if up else 'NO'}"
            if address_space:
                line += (f"  address space {server.baseline_size / MIB:.0f} MiB idle, "
                         f"{server.peak_size / MIB:.0f} MiB peak (limit {address_space // MIB} MiB)")
            if bound is not None:
                line += f"  bound {bound} MiB: {'met' if growth < bound and up else 'MISSED'}"
            print(line, flush=True)
            for key, value in details.items():
                print(f"    {key}: {value}", flush=True)
            if not up:
                crash = [ln for ln in server.lines if ln.strip()][-3:]
                print(f"    exit status {server.proc.returncode}; last lines: {crash}",
                      flush=True)
            server.stop()


if __name__ == "__main__":
    main()
