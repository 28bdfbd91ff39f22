"""Attacks on the agent port, each against a fresh velmora-agent-server (fake store and
reconfiguration services, a real redis-server), in raw HTTP/2 from loopback. For each case it
prints the server's peak memory growth over its idle size, whether the server stayed up (and
answered a Noop on another connection), and the bound the case must meet.

    /usr/bin/python3 bench/attack/run_attack.py --bin-dir build-bench/bin [--cases a,b]
"""

import argparse
import concurrent.futures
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
import fake_protos  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
from redis_server import RedisServer, free_port  # noqa: E402

MIB = 1 << 20
NOOP = "/velmora.agent.v2.Agent/Noop"
REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
AGENT = "/velmora.agent.v2.Agent/"
TEST = "/velmora.test.v1.Test/"
EMPTY_MESSAGE = h2_raw.grpc_prefix(0)


class Server:
    """A server binary on a free port (the product's from PORT, the test server's from its
    first argument), optionally under an address-space limit."""

    def __init__(self, binary, env, address_space=None):
        self.port = free_port()
        full_env = dict(os.environ, PORT=str(self.port), **env)
        argv = [binary] if binary.endswith("velmora-agent-server") else [binary, str(self.port)]

        def limit():
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        self.proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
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
    return {"bodies parked before the server refused one or stopped granting window": parked,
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


def padded(size):
    """A protobuf message of about `size` bytes: one unknown field, which any message type
    accepts and skips."""
    payload = b"u" * size
    return b"\x7a" + _varint(len(payload)) + payload


def at_once(server, method, count, size, wait=20):
    """`count` requests of `size` bytes at once on one connection, each sent a frame at a
    time in turn; then a Noop on the same connection. Counts how the calls ended."""
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    block = h2_raw.grpc_request_block(AGENT + method)
    large = list(range(1, 2 * count, 2))
    request = padded(size)
    started = time.monotonic()
    c.send_all(b"".join(h2_raw.headers(sid, block) for sid in large))
    c.send_bodies({sid: h2_raw.grpc_prefix(len(request)) + request for sid in large}, stall=3.0)
    small = 2 * count + 1
    sent_at = time.monotonic()
    c.send_until_stalled(h2_raw.headers(small, h2_raw.grpc_request_block(NOOP)) +
                         h2_raw.data_frames(small, EMPTY_MESSAGE, True), stall=3.0)
    small_open = c.wait_ended([small], 10)
    small_took = None if small_open else round(time.monotonic() - sent_at, 3)
    left = c.wait_ended(large, wait)
    ended = time.monotonic() - started
    statuses = {}
    for sid in large:
        if sid in left:
            continue
        if sid in c.resets:
            key = f"reset {c.resets[sid]}"
        else:
            key = f"grpc-status {c.grpc_status(sid)}"
        statuses[key] = statuses.get(key, 0) + 1
    c.reset_close()
    return {"ended": statuses, f"still open after {wait} s": len(left),
            "all ended after (s)": None if left else round(ended, 2),
            "noop behind them on the same connection (s)": small_took or "not within 10 s"}


def case_large_requests_at_once(server):
    return at_once(server, "Noop", 100, 9 * MIB // 10)


def case_tunnel_rpc_at_once(server):
    return at_once(server, "TunnelRpc", 50, 2 * MIB)


def case_streaming_file_contents(server, count=80, chunks=40, size=100_000):
    # 80 file downloads of 4 MB (40 chunks of 100 kB from the store) on one grpcio channel,
    # which reads everything.
    import grpc
    response = fake_protos.message_class("velmora.store.v1.StreamDownloadedFileResponse")
    request = fake_protos.message_class("velmora.agent.v2.StreamFileContentsRequest")
    data = b"c" * size

    def stored(_request, _context):
        return (response(chunk=data) for _ in range(chunks))

    server.backends.store.script("StreamDownloadedFile", messages=stored)
    options = [("grpc.max_receive_message_length", -1)]
    started = time.monotonic()
    with grpc.insecure_channel(f"127.0.0.1:{server.port}", options=options) as channel:
        stream = channel.unary_stream(AGENT + "StreamFileContents",
                                      request_serializer=request.SerializeToString)

        def receive(i):
            got = 0
            try:
                for reply in stream(request(id=f"f{i}"), timeout=30):
                    got += len(reply)
                return got, None
            except grpc.RpcError as e:
                return got, e.code().name

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            results = list(pool.map(receive, range(count)))
        took = time.monotonic() - started
        noop = channel.unary_unary(NOOP)
        try:
            noop(b"", timeout=10)
            after = "answered"
        except grpc.RpcError as e:
            after = e.code().name
    failed = {}
    for _, code in results:
        if code:
            failed[code] = failed.get(code, 0) + 1
    return {"completed": sum(1 for _, code in results if code is None), "failed": failed,
            "MB received": round(sum(got for got, _ in results) / 1e6, 1),
            "took (s)": round(took, 1), "noop on the channel afterwards": after}


def case_streaming_replies(server, count=80, items=40, size=100_000):
    # The test server: 80 server-streaming calls of 40 x 100 kB on one grpcio channel, which
    # reads everything; then an Echo on the channel.
    import grpc
    started = time.monotonic()
    with grpc.insecure_channel(f"127.0.0.1:{server.port}") as channel:
        stream = channel.unary_stream(TEST + "Stream")

        def receive(_):
            got = 0
            try:
                for reply in stream(f"{items} {size}".encode(), timeout=30):
                    got += len(reply)
                return got, None
            except grpc.RpcError as e:
                return got, e.code().name

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            results = list(pool.map(receive, range(count)))
        took = time.monotonic() - started
        echo = channel.unary_unary(TEST + "Echo")
        try:
            echo(b"after", timeout=10)
            after = "answered"
        except grpc.RpcError as e:
            after = e.code().name
    failed = {}
    for _, code in results:
        if code:
            failed[code] = failed.get(code, 0) + 1
    return {"completed": sum(1 for _, code in results if code is None), "failed": failed,
            "MB received": round(sum(got for got, _ in results) / 1e6, 1),
            "took (s)": round(took, 1), "echo on the channel afterwards": after}


def stream_request(sid, text):
    return (h2_raw.headers(sid, h2_raw.grpc_request_block(TEST + "Stream")) +
            h2_raw.data_frames(sid, h2_raw.grpc_prefix(len(text)) + text, True))


def case_non_reading_clients(server):
    # The test server under a 1 GiB address space (process budget 256 MiB): ten connections
    # ask for 150 large streaming replies each and never read them; then a new client.
    attackers = []
    for _ in range(10):
        c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=h2_raw.MAX_WINDOW)
        c.send_all(b"".join(stream_request(sid, b"1000 100000") for sid in range(1, 301, 2)))
        attackers.append(c)
    time.sleep(2.0)
    held = round((server.rss() - server.baseline) / MIB, 1)
    started = time.monotonic()
    answered = noop_answered(server.port, timeout=10)
    took = round(time.monotonic() - started, 3)
    for c in attackers:
        c.reset_close()
    return {"held after 2 s (MiB)": held,
            "new client's noop": f"answered in {took} s" if answered else "not within 10 s"}


def case_oversized_headers(server, streams=60_000):
    # The test server: a streaming reply never read backs up the output; its request puts a
    # 4 KB header into HPACK's table; then streams of 17 bytes refer to it five times (a
    # header list past 16 KiB), each rejected.
    c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=h2_raw.MAX_WINDOW)
    text = b"1000 100000"
    block = h2_raw.grpc_request_block(TEST + "Stream") + h2_raw.indexed_header("x-pad", "p" * 4000)
    c.send_all(h2_raw.headers(1, block) +
               h2_raw.data_frames(1, h2_raw.grpc_prefix(len(text)) + text, True))
    time.sleep(0.3)
    oversized = b"\x83\x86\x84" + h2_raw.header_reference(h2_raw.FIRST_DYNAMIC_INDEX) * 5
    flood = b"".join(h2_raw.headers(sid, oversized) for sid in range(3, 2 * streams + 2, 2))
    taken = c.send_until_stalled(flood, stall=1.5, reader=False)
    unread = c.wait_read(30)
    answered = noop_answered(server.port)
    c.reset_close()
    return {"streams sent": streams, "bytes the server read": len(flood) - unread,
            "bytes taken by the socket": taken, "noop on another connection": answered}


def case_held_window(server):
    # The test server: a call whose handler reads nothing for 20 s gets 1 MiB (a whole
    # window); then an Echo behind it on the same connection.
    c = h2_raw.RawConnection(server.port)
    hold = h2_raw.grpc_request_block(TEST + "Hold", [("x-hold-ms", "20000")])
    c.send_all(h2_raw.headers(1, hold))
    held = c.send_body(1, b"h" * MIB, stall=2.0)
    c.send_all(h2_raw.headers(3, h2_raw.grpc_request_block(TEST + "Echo")))
    started = time.monotonic()
    sent = c.send_body(3, h2_raw.grpc_prefix(2) + b"hi", end_stream=True, stall=5.0)
    open_left = c.wait_ended([3], 10) if sent else {3}
    took = round(time.monotonic() - started, 3)
    c.reset_close()
    return {"held bytes": held,
            "echo behind it": f"answered in {took} s" if not open_left else "not within 10 s"}


def case_small_holders(server, count=4000, parked=125_000):
    # Under a 1.5 GiB address space (process budget 384 MiB): 4,000 connections park a
    # message one byte short of 125 kB each; then a 2 MiB Noop and an empty one arrive on
    # new connections.
    block = h2_raw.grpc_request_block(NOOP)
    body = h2_raw.grpc_prefix(parked) + b"p" * (parked - 1)
    holders = []
    for _ in range(count):
        c = h2_raw.RawConnection(server.port)
        c.send_all(h2_raw.headers(1, block))
        holders.append(c)
    for c in holders:
        if c.read_for(10, lambda: c.conn_window >= len(body)):
            c.send_all(h2_raw.data_frames(1, body))
    holders[-1].wait_read(30)
    held = round((server.rss() - server.baseline) / MIB, 1)
    above = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    above.send_all(h2_raw.headers(1, block))
    request = padded(2 * MIB)
    above.send_body(1, h2_raw.grpc_prefix(len(request)) + request, end_stream=True)
    above.wait_ended([1], 10)
    if 1 in above.resets:
        large = f"reset {above.resets[1]}"
    elif 1 in above.ended:
        large = f"grpc-status {above.grpc_status(1)}"
    else:
        large = "not ended within 10 s"
    above.close()
    small = noop_answered(server.port)
    for c in holders:
        c.close()
    return {"held (MiB)": held, "2 MiB noop from another connection": large,
            "empty noop from another connection": "answered" if small else "NOT answered"}


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


PRODUCT, TEST_SERVER = "velmora-agent-server", "grpc-test-server"
# name: (function, bound on peak growth in MiB or None, address-space limit, binary)
CASES = {
    "headers_flood": (case_headers_flood, 80, None, PRODUCT),
    "parked_bodies": (case_parked_bodies, 80, None, PRODUCT),
    "announced_prefixes": (case_announced_prefixes, None, 512 * MIB, PRODUCT),
    "half_prefaces": (case_half_prefaces, None, None, PRODUCT),
    "window_never_granted": (case_window_never_granted, 80, None, PRODUCT),
    "reset_while_blocked": (case_reset_while_blocked, None, None, PRODUCT),
    "long_status": (case_long_status, None, None, PRODUCT),
    "bursts": (case_bursts, None, None, PRODUCT),
    "large_requests_at_once": (case_large_requests_at_once, None, None, PRODUCT),
    "tunnel_rpc_at_once": (case_tunnel_rpc_at_once, None, None, PRODUCT),
    "streaming_replies": (case_streaming_replies, None, None, TEST_SERVER),
    "streaming_file_contents": (case_streaming_file_contents, None, None, PRODUCT),
    "non_reading_clients": (case_non_reading_clients, None, 1024 * MIB, TEST_SERVER),
    "oversized_headers": (case_oversized_headers, 80, None, TEST_SERVER),
    "held_window": (case_held_window, None, None, TEST_SERVER),
    "small_holders": (case_small_holders, None, 1536 * MIB, PRODUCT),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", default=os.path.join(ROOT, "build-bench", "bin"))
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    # Thousands of connections: the server inherits the raised limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with FakeBackends() as backends, RedisServer() as redis:
        env = {"STORE_URL": backends.url, "RECONFIG_URL": backends.url, "REDIS_URL": redis.url}
        for name in args.cases.split(","):
            run, bound, address_space, binary = CASES[name]
            server = Server(os.path.join(args.bin_dir, binary), env, address_space)
            server.backends = backends
            try:
                details = run(server)
            except OSError as e:
                details = {"client error": str(e)}
            time.sleep(0.2)
            up = server.alive()
            growth = (server.peak - server.baseline) / MIB
            line = f"{name:24} peak growth {growth:7.1f} MiB  stayed up: {'yes' if up else 'NO'}"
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
