"""Attacks on the agent port, each against a fresh velmora-agent-server (fake store and
reconfiguration services, a real redis-server), in raw HTTP/2 from loopback. For each case it
prints the server's peak memory growth over its idle size, whether the server stayed up (and
answered a Noop on another connection), and the bound the case must meet.

    /usr/bin/python3 bench/attack/run_attack.py --bin-dir build-bench/bin [--cases a,b]
"""

import argparse
import collections
import concurrent.futures
import os
import re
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
    request = b"\x22" + h2_raw.varint(len(name)) + name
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
    return b"\x7a" + h2_raw.varint(len(payload)) + payload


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
            "noop behind them on the same connection (s)":
                small_took if small_took is not None else "not within 10 s"}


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


def paced_read(c, rate, seconds, until=None, on_frame=None):
    """Reads the server's frames at `rate` bytes a second for up to `seconds`, or until
    `until()` holds or the server closes; acknowledges its SETTINGS. `on_frame(frame, at)` sees
    each frame with the time it was read. Returns the seconds it read for."""
    started = time.monotonic()
    taken = 0
    c.sock.setblocking(False)
    try:
        while not c.closed and time.monotonic() - started < seconds:
            if until is not None and until():
                break
            allowance = int(rate * (time.monotonic() - started)) - taken
            if allowance < 1024 or not c._ready(True, False, 0.02)[0]:
                time.sleep(0.01)
                continue
            try:
                chunk = c.sock.recv(min(allowance, 1 << 16))
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                c.closed = True
                break
            taken += len(chunk)
            c.inbound += chunk
            now = time.monotonic()
            for f in h2_raw.parse_frames(c.inbound):
                c.frames.append(f)
                c._track_windows(f)
                if f[0] == h2_raw.SETTINGS and not f[1] & h2_raw.ACK:
                    c.sock.send(h2_raw.frame(h2_raw.SETTINGS, h2_raw.ACK, 0))
                if on_frame:
                    on_frame(f, now)
    finally:
        c.sock.setblocking(True)
    return time.monotonic() - started


def acted_flood(server, path, streams, first=EMPTY_MESSAGE):
    """`streams` calls on one connection, each sent `first` (a message the handler takes, so
    the call has acted; or nothing, for a handler that acts at once); a second later, on
    each, a message announcing 4 MiB - 1 sent one byte short, all at once within the
    server's windows."""
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    block = h2_raw.grpc_request_block(path)
    sids = list(range(1, 2 * streams, 2))
    c.send_all(b"".join(h2_raw.headers(sid, block) +
                        (h2_raw.data_frames(sid, first) if first else b"") for sid in sids))
    # The first messages took their share of the windows, so that what follows stays within.
    for sid in sids:
        c.stream_windows[sid] = c.window_of(sid) - len(first)
    c.conn_window -= len(first) * len(sids)
    c.read_for(1.0)
    length = 4 * MIB - 1
    body = h2_raw.grpc_prefix(length) + b"a" * (length - 1)
    sent = c.send_bodies(dict.fromkeys(sids, body), end_stream=False, stall=10.0)
    held = round((server.rss() - server.baseline) / MIB, 1)
    resets = dict(collections.Counter(c.resets.values()))
    answered = noop_answered(server.port)
    c.reset_close()
    return {"MiB sent": round(sum(sent.values()) / MIB, 1),
            "streams sent all but the last byte": sum(1 for n in sent.values() if n == len(body)),
            "streams reset (by code)": resets, "held once sent (MiB)": held,
            "noop on another connection": answered}


def case_acted_noop_flood(server):
    # Process budget 64 MiB, no credentials: 150 Noop calls take an empty message and are
    # then sent a 4 MiB - 1 message one byte short.
    return acted_flood(server, NOOP, 150)


def case_acted_bidi_flood(server):
    # The test server, process budget 64 MiB: 300 Bidi calls (which send their headers at
    # once) get one 4 MiB - 1 message each, one byte short.
    return acted_flood(server, TEST + "Bidi", 300, first=b"")


def case_acted_reflection_flood(server):
    # Process budget 64 MiB: 300 reflection streams take a request to list the services
    # (answered), then a 4 MiB - 1 message one byte short.
    list_services = b"\x3a\x00"
    return acted_flood(server, REFLECTION, 300,
                       first=h2_raw.grpc_prefix(len(list_services)) + list_services)


def case_unread_stream_replies(server, streams=300):
    # The test server, process budget 64 MiB: a connection that grants no DATA window asks
    # for 300 replies of one 4 MB message each.
    c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=0)
    c.send_all(b"".join(stream_request(sid, b"1 4000000") for sid in range(1, 2 * streams, 2)))
    took = settle(c, server)
    held = round((server.rss() - server.baseline) / MIB, 1)
    answered = noop_answered(server.port)
    c.reset_close()
    return {f"held once steady, after {took:.0f} s (MiB)": held,
            "noop on another connection": answered}


def settle(c, server, steady=3.0, seconds=40.0):
    """Reads `c` (which grants nothing) until the server's resident size has not moved by
    more than 1 MiB for `steady` seconds, or `seconds` have passed; returns the seconds."""
    started = time.monotonic()
    last, since = server.rss(), started
    while time.monotonic() - started < seconds and time.monotonic() - since < steady:
        c.read_for(0.5)
        now = server.rss()
        if abs(now - last) > MIB:
            last, since = now, time.monotonic()
    return time.monotonic() - started


def refused_then_read(port, waiting=20, pushing=60):
    """20 client-streaming calls whose handlers wait in read(); then one packet with, for
    each, a complete message and the prefix of a next one announcing nearly 1 MiB (held for
    it, not yet sent), and 60 new streams that push the process over its budget. Returns
    (waiting calls refused, of them those whose handler took the message, new streams
    refused)."""
    c = h2_raw.RawConnection(port, window=h2_raw.MAX_WINDOW)
    block = h2_raw.grpc_request_block(TEST + "Tally")
    first = list(range(1, 2 * waiting, 2))
    c.send_all(b"".join(h2_raw.headers(sid, block) for sid in first))
    c.read_for(1.0)
    packet = bytearray()
    for sid in first:
        text = f"m{sid}".encode()
        packet += h2_raw.data_frames(sid, h2_raw.grpc_prefix(len(text)) + text +
                                     h2_raw.grpc_prefix(MIB - 64))
    packet += b"".join(h2_raw.headers(sid, block)
                       for sid in range(2 * waiting + 1, 2 * (waiting + pushing), 2))
    c.send_all(bytes(packet))
    c.read_for(2.0)
    refused = {sid for sid in first if c.resets.get(sid) == h2_raw.REFUSED_STREAM}
    pushed = sum(1 for sid, code in c.resets.items()
                 if sid not in first and code == h2_raw.REFUSED_STREAM)
    c.reset_close()
    q = h2_raw.RawConnection(port)
    q.send_all(h2_raw.headers(1, h2_raw.grpc_request_block(TEST + "Tallied")) +
               h2_raw.data_frames(1, EMPTY_MESSAGE, True))
    q.wait_ended([1], 10)
    text = b"".join(f[3] for f in q.frames_on(1, h2_raw.DATA))[5:]
    q.close()
    taken = {int(line[1:]) for line in text.split(b"\n") if re.fullmatch(rb"m\d+", line)}
    return len(refused), len(refused & taken), pushed


def case_refused_then_read(server):
    # The test server at process budgets from 64 to 512 KiB, a fresh one each: whether a
    # call refused (REFUSED_STREAM, which invites a retry) has had its message taken by its
    # handler all the same depends on where the budget falls, so several are tried.
    figures = {}
    worst = 0
    for budget in range(64 * 1024, 512 * 1024 + 1, 32 * 1024):
        one = Server(server.proc.args[0], {"VELMORA_PROCESS_MEMORY_BUDGET": str(budget)})
        try:
            refused, taken, pushed = refused_then_read(one.port)
        finally:
            one.stop()
        worst = max(worst, taken)
        if refused or taken:
            figures[f"budget {budget // 1024} KiB"] = (
                f"{refused} of 20 waiting calls refused, {taken} of them with the message "
                f"taken; {pushed} new streams refused")
    figures["most refused calls whose handler took the message"] = worst
    figures["bound"] = f"0: {'met' if worst == 0 else 'MISSED'}"
    return figures


def case_slow_reader(server, seconds=75):
    # The test server: a 10 MB download read steadily at 16 KiB/s, and another that is never
    # read, side by side. A server that closes a connection with output still queued sends
    # its FIN only behind that output, so the close shows in the server's socket state.
    slow = h2_raw.RawConnection(server.port, rcvbuf=65536, window=h2_raw.MAX_WINDOW)
    stalled = h2_raw.RawConnection(server.port, rcvbuf=65536, window=h2_raw.MAX_WINDOW)
    for c in (slow, stalled):
        c.send_all(stream_request(1, b"100 100000"))
    closed = {}
    started = time.monotonic()

    def watch():
        while time.monotonic() - started < seconds and len(closed) < 2:
            for name, c in (("slow", slow), ("stalled", stalled)):
                if name not in closed and _server_closed(c):
                    closed[name] = (time.monotonic() - started, _queued_to(c))
            time.sleep(0.1)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    paced_read(slow, 16 * 1024, seconds)
    watcher.join()
    got = sum(len(f[3]) for f in slow.frames_on(1, h2_raw.DATA))
    trailers = 1 in slow.ended and 1 not in slow.resets
    for c in (slow, stalled):
        c.reset_close()

    def fate(name):
        if name not in closed:
            return f"kept for {seconds} s"
        at, queued = closed[name]
        return f"closed by the server after {at:.1f} s, {queued / 1e6:.2f} MB still queued"

    met = "slow" not in closed and "stalled" in closed and closed["stalled"][0] <= 45
    return {"16 KiB/s reader": fate("slow"), "MB it received": round(got / 1e6, 2),
            "trailers": trailers, "unread reader": fate("stalled"),
            "bound": f"steady reader kept, unread one closed within 45 s: "
                     f"{'met' if met else 'MISSED'}"}


def _queued_to(c):
    """Bytes the server has sent on `c` that this side has not read: the server's send
    queue and this socket's receive queue."""
    here, there = c.sock.getsockname()[1], c.sock.getpeername()[1]
    queues = h2_raw.tcp_queues()
    return queues.get((there, here), (0, 0))[0] + queues.get((here, there), (0, 0))[1]


def _server_closed(c):
    """Whether the server has closed its side of `c` (its socket no longer ESTABLISHED in
    /proc/net/tcp, or gone)."""
    here, there = c.sock.getsockname()[1], c.sock.getpeername()[1]
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if (int(fields[1].split(":")[1], 16) == there and
                    int(fields[2].split(":")[1], 16) == here):
                return fields[3] != "01"
    return True


def case_backed_up_control(server, seconds=60):
    # The test server: a 10 MB download read at 256 KiB/s; after 2 s a PING, an Echo on a new
    # stream and RST_STREAM(CANCEL) for the download. When do the ACK and the Echo's reply
    # arrive, and how much of the download still comes after the CANCEL?
    c = h2_raw.RawConnection(server.port, rcvbuf=65536, window=h2_raw.MAX_WINDOW)
    c.send_all(stream_request(1, b"100 100000"))
    paced_read(c, 256 * 1024, 2.0)
    # What the sockets already hold for the client when it cancels: all that may still come.
    queued = _queued_to(c)
    sent_at = time.monotonic()
    c.send_all(h2_raw.frame(h2_raw.PING, 0, 0, b"attack!!") +
               h2_raw.headers(3, h2_raw.grpc_request_block(TEST + "Echo")) +
               h2_raw.data_frames(3, h2_raw.grpc_prefix(2) + b"hi", True) +
               h2_raw.rst_stream(1, 8))
    seen = {"after cancel": 0}

    def on_frame(f, at):
        kind, flags, sid, payload = f
        if kind == h2_raw.PING and flags & h2_raw.ACK:
            seen.setdefault("ack", at - sent_at)
        elif sid == 3 and flags & h2_raw.END_STREAM:
            seen.setdefault("echo", at - sent_at)
        elif sid == 1 and kind == h2_raw.DATA:
            seen["after cancel"] += len(payload)
            seen["last download byte"] = at - sent_at

    # Until both came and nothing more of the download for 2 s.
    paced_read(c, 256 * 1024, seconds, on_frame=on_frame,
               until=lambda: "ack" in seen and "echo" in seen and
               time.monotonic() - sent_at - seen.get("last download byte", 0) > 2)
    c.reset_close()

    def when(key):
        return f"{seen[key]:.3f} s" if key in seen else f"not within {seconds} s"

    # Slack for what the kernel takes in while the CANCEL is on its way (the client reads
    # on, and the server lets up to 64 KiB wait unsent in its socket) and the frame the
    # server may be writing as it arrives.
    buffers = queued + 65536 + 16384 + 9
    met = (seen.get("ack", seconds) <= 1.5 and seen.get("echo", seconds) <= 1.5 and
           seen["after cancel"] <= buffers)
    return {"PING ACK after": when("ack"), "Echo reply after": when("echo"),
            "download bytes after the CANCEL": seen["after cancel"],
            "bound": f"ACK and Echo within 1.5 s, at most {buffers} bytes after the CANCEL "
                     f"(what the sockets held then, 64 KiB unsent and a frame): "
                     f"{'met' if met else 'MISSED'}"}


def case_indexed_header_fields(server, streams=6000, fields=481):
    # Connection budget 64 MiB: one request puts an empty header "a" into HPACK's table (and
    # the other fields a Noop needs); then 6,000 open streams each refer to it 481 times, one
    # byte each, which keeps the header list just within its 16 KiB.
    c = h2_raw.RawConnection(server.port)
    first = (b"\x83\x86" + h2_raw.indexed_header(":authority", "localhost") +
             h2_raw.indexed_header(":path", NOOP) +
             h2_raw.indexed_header("content-type", "application/grpc") +
             h2_raw.indexed_header("te", "trailers") + h2_raw.indexed_header("a", ""))
    # Newest first in the table: "a", te, content-type, :path, :authority.
    dyn = h2_raw.FIRST_DYNAMIC_INDEX
    block = b"\x83\x86" + b"".join(h2_raw.header_reference(dyn + i) for i in range(4, 0, -1))
    block += h2_raw.header_reference(dyn) * fields
    flood = h2_raw.headers(1, first) + b"".join(
        h2_raw.headers(sid, block) for sid in range(3, 2 * streams + 2, 2))
    c.send_until_stalled(flood, stall=3.0)
    c.read_for(2.0)
    held = round((server.rss() - server.baseline) / MIB, 1)
    resets = dict(collections.Counter(c.resets.values()))
    answered = noop_answered(server.port)
    c.reset_close()
    return {"bytes sent": len(flood), "streams reset (by code)": resets, "held (MiB)": held,
            "noop on another connection": answered}


def sample_peak(server):
    """The server's peak growth so far, in MiB."""
    return round((server.peak - server.baseline) / MIB, 1)


def send_in_turn(c, path, streams, cap):
    """Opens the streams, each sent an empty first message (which its handler takes); then,
    one stream after another, a complete 4 MiB - 1 message (any request type decodes it)
    within the server's windows, the bodies left open; stops once `cap()` holds. Returns
    (streams whose message went in whole, streams refused)."""
    c.open_streams(streams, h2_raw.grpc_request_block(path), EMPTY_MESSAGE)
    c.read_for(1.0)
    length = 4 * MIB - 1
    body = h2_raw.grpc_prefix(length) + h2_raw.padded_message(length)
    whole = 0
    for sid in streams:
        if cap() or c.closed:
            break
        if sid in c.ended:
            continue
        if c.send_body(sid, body, stall=1.0) == len(body) and sid not in c.resets:
            whole += 1
    refused = sum(1 for code in c.resets.values() if code == h2_raw.REFUSED_STREAM)
    return whole, refused


# No case lets the server grow past this: the machine is shared.
GROWTH_CAP = 3 * 1024 * MIB


def capped(server):
    return lambda: server.peak - server.baseline >= GROWTH_CAP


def taking_turns(server, path, connections, streams, hold=20.0):
    figures = {}
    clients = []
    for i in range(connections):
        c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
        clients.append(c)
        whole, refused = send_in_turn(c, path, range(1, 2 * streams, 2), capped(server))
        figures[f"connection {i + 1}"] = (f"{whole} of {streams} messages in whole, {refused} "
                                          f"streams refused; peak growth {sample_peak(server)} MiB")
    time.sleep(hold)
    figures[f"held {hold:.0f} s later (MiB)"] = round((server.rss() - server.baseline) / MIB, 1)
    figures["noop on another connection"] = noop_answered(server.port)
    for c in clients:
        c.reset_close()
    return figures


def case_turns_noop(server):
    # No credentials, one connection: 150 Noop streams, each an empty message and then in
    # turn a complete 4 MiB - 1 one, body left open.
    return taking_turns(server, NOOP, 1, 150)


def case_turns_echo(server):
    # The test server, process budget 64 MiB: two connections of 200 Echo streams, each an
    # empty message and then in turn a complete 4 MiB - 1 one, body left open.
    return taking_turns(server, TEST + "Echo", 2, 200)


def fill_windows(c, streams, cap, stall=3.0):
    """On each stream a 4 MiB - 1 message one byte short, as far as the windows let it."""
    length = 4 * MIB - 1
    body = h2_raw.grpc_prefix(length) + b"a" * (length - 1)
    return c.send_bodies(dict.fromkeys(streams, body), end_stream=False, stall=stall, stop=cap)


def open_acted(c, path, streams):
    c.send_all(b"".join(h2_raw.headers(sid, h2_raw.grpc_request_block(path)) for sid in streams))
    c.read_for(1.0)


def many_acted(server, path, streams=1500):
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    sids = range(1, 2 * streams, 2)
    open_acted(c, path, sids)
    sent = fill_windows(c, sids, capped(server))
    c.read_for(1.0)
    resets = dict(collections.Counter(c.resets.values()))
    answered = noop_answered(server.port)
    c.reset_close()
    return {"MiB sent": round(sum(sent.values()) / MIB, 1), "streams reset (by code)": resets,
            "noop on another connection": answered}


def case_many_acted_bidi(server):
    # The test server, process budget 64 MiB: 1,500 Bidi streams (headers answered at once),
    # each sent part of a 4 MiB - 1 message up to its window.
    return many_acted(server, TEST + "Bidi")


def case_many_acted_reflection(server):
    # Process budget 64 MiB, no credentials: 1,500 reflection streams, likewise.
    return many_acted(server, REFLECTION)


def case_floor_streams(server, connections=5, streams=230):
    # The test server, process budget 16 MiB: 8 Bidi streams on a first connection push the
    # process over its budget; then five connections, each under its floor, open 230 Bidi
    # streams and fill their windows.
    pusher = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    open_acted(pusher, TEST + "Bidi", range(1, 17, 2))
    fill_windows(pusher, range(1, 17, 2), capped(server), stall=1.0)
    figures = {"after the first connection (MiB)": sample_peak(server)}
    clients = [pusher]
    sids = range(1, 2 * streams, 2)
    for i in range(connections):
        c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
        clients.append(c)
        open_acted(c, TEST + "Bidi", sids)
        sent = fill_windows(c, sids, capped(server), stall=1.0)
        refused = sum(1 for code in c.resets.values() if code == h2_raw.REFUSED_STREAM)
        figures[f"connection {i + 2}"] = (f"{round(sum(sent.values()) / MIB, 1)} MiB sent, "
                                          f"{refused} streams refused")
    figures["noop on another connection"] = noop_answered(server.port)
    for c in clients:
        c.reset_close()
    return figures


def granting(c, sid, seconds, step=64 * 1024, every=0.05):
    """Reads `c` for `seconds`, granting stream `sid` `step` bytes every `every` seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not c.closed:
        c.send_all(h2_raw.window_update(sid, step))
        c.read_for(every)


def case_paused_reply(server, pressure=8.0, after=16.0):
    # The test server, process budget 16 MiB: on one connection download B read at about
    # 1.3 MB/s while download A (3 MB messages) gets no window; a second connection that reads nothing
    # pushes the process over its budget for 8 s and then leaves.
    c = h2_raw.RawConnection(server.port, window=0)
    c.send_all(h2_raw.window_update(0, 1 << 30))
    c.send_all(stream_request(1, b"2 3000000") + stream_request(3, b"1000 100000"))

    def got():
        return sum(len(f[3]) for f in c.frames_on(3, h2_raw.DATA))

    granting(c, 3, 2.0)
    before = got()
    other = h2_raw.RawConnection(server.port, window=0)
    other.send_all(b"".join(stream_request(sid, b"1 4000000") for sid in range(1, 21, 2)))
    granting(c, 3, pressure)
    during = got() - before
    other.reset_close()
    left_at, left = got(), time.monotonic()
    resumed_after = None
    while time.monotonic() - left < after:
        granting(c, 3, 0.1)
        if resumed_after is None and got() - left_at >= 100_000:
            resumed_after = time.monotonic() - left
    after_bytes = got() - left_at
    c.reset_close()
    met = resumed_after is not None and resumed_after <= 1.0
    return {"B before (MB in 2 s)": round(before / 1e6, 2),
            f"B during pressure (MB in {pressure:.0f} s)": round(during / 1e6, 2),
            f"B after the other left (MB in {after:.0f} s)": round(after_bytes / 1e6, 2),
            "B resumed (100 kB) after": (f"{resumed_after:.2f} s" if resumed_after is not None
                                         else f"not within {after:.0f} s"),
            "bound": f"B resumes within 1 s: {'met' if met else 'MISSED'}"}


def case_unary_refused_after_first(server, streams=40):
    # No credentials, one connection: 40 Noop streams each sent an empty message (body left
    # open), then all at once a 4 MiB - 1 message each, one byte short; then every body ends.
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    sids = range(1, 2 * streams, 2)
    c.open_streams(sids, h2_raw.grpc_request_block(NOOP), EMPTY_MESSAGE)
    c.read_for(1.0)
    fill_windows(c, sids, capped(server), stall=2.0)
    c.read_for(1.0)
    refused = [sid for sid in sids if c.resets.get(sid) == h2_raw.REFUSED_STREAM]
    for sid in sids:
        if sid not in c.ended:
            c.send_all(h2_raw.data_frames(sid, b"", True))
    c.read_for(3.0, lambda: set(sids) <= c.ended)
    answered_refused = [sid for sid in refused if c.frames_on(sid, h2_raw.HEADERS)]
    c.reset_close()
    met = refused and not answered_refused
    return {"refused (REFUSED_STREAM)": len(refused),
            "refused yet answered": len(answered_refused),
            "bound": f"some refused, none of them answered: {'met' if met else 'MISSED'}"}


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
    # A connection holds at most its budget, one message of at most 4 MiB (a turn) and its
    # fixed costs; the process its budget and, per connection, its floor (1 MiB) and one
    # message; 8 MiB of process overhead as the other bounds allow.
    "acted_noop_flood": (case_acted_noop_flood, 64 + 4 + 8, None, PRODUCT),
    "acted_bidi_flood": (case_acted_bidi_flood, 64 + 4 + 8, None, TEST_SERVER),
    "acted_reflection_flood": (case_acted_reflection_flood, 64 + 4 + 8, None, PRODUCT),
    "unread_stream_replies": (case_unread_stream_replies, 64 + 8, None, TEST_SERVER),
    "refused_then_read": (case_refused_then_read, None, None, TEST_SERVER),
    "slow_reader": (case_slow_reader, None, None, TEST_SERVER),
    "backed_up_control": (case_backed_up_control, None, None, TEST_SERVER),
    "indexed_header_fields": (case_indexed_header_fields, 64 + 8, None, PRODUCT),
    "turns_noop": (case_turns_noop, 64 + 4 + 8, None, PRODUCT),
    "turns_echo": (case_turns_echo, 64 + 2 * (1 + 4) + 8, None, TEST_SERVER),
    "many_acted_bidi": (case_many_acted_bidi, 64 + 4 + 8, None, TEST_SERVER),
    "many_acted_reflection": (case_many_acted_reflection, 64 + 4 + 8, None, PRODUCT),
    "floor_streams": (case_floor_streams, 16 + 6 * (1 + 4) + 8, None, TEST_SERVER),
    "paused_reply": (case_paused_reply, None, None, TEST_SERVER),
    "unary_refused_after_first": (case_unary_refused_after_first, None, None, PRODUCT),
}
# Environment a case's server starts with, beyond the backends'.
CASE_ENV = {
    "acted_noop_flood": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "acted_bidi_flood": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "acted_reflection_flood": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "unread_stream_replies": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "turns_echo": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "many_acted_bidi": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "many_acted_reflection": {"VELMORA_PROCESS_MEMORY_BUDGET": str(64 * MIB)},
    "floor_streams": {"VELMORA_PROCESS_MEMORY_BUDGET": str(16 * MIB)},
    "paused_reply": {"VELMORA_PROCESS_MEMORY_BUDGET": str(16 * MIB)},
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
            server = Server(os.path.join(args.bin_dir, binary), {**env, **CASE_ENV.get(name, {})},
                            address_space)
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
