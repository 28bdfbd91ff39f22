"""Clients that misbehave on purpose, in raw HTTP/2 against the gRPC test server: the server
must not crash, must refuse (RST_STREAM(REFUSED_STREAM)) what a client would make it hold past
its budget while it goes on reading and serving that client's other calls, must close
connections that never finish their handshake, and must end every call even when its status
would not fit in a header block. Through all of it, other clients are served as usual."""

import os
import struct
import sys
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from h2_client import H2Client, ServerProcess, frame, messages, open_sockets, wait_for  # noqa: E402

TEST = "/velmora.test.v1.Test/"
MIB = 1 << 20
REFUSED_STREAM = 7


def start_server(monkeypatch, **env):
    for key, value in env.items():
        monkeypatch.setenv(key, str(value))
    return ServerProcess("grpc-test-server")


@pytest.fixture
def server(monkeypatch):
    s = start_server(monkeypatch)
    yield s
    s.stop()


def assert_serving(server):
    """The process is up and a well-behaved client on a new connection is answered."""
    assert server.proc.poll() is None, "server exited"
    client = H2Client(server.port)
    try:
        response = client.call(TEST + "Echo", frame(b"still here"))
        assert messages(response.data) == [b"still here"]
        assert response.header("grpc-status", response.trailers) == "0"
    finally:
        client.close()


def test_reset_while_output_is_backed_up_ends_only_that_connection(server):
    # The client grants every window, asks for far more reply than the socket holds and never
    # reads, so the server's write waits. Then it opens more streams with their DATA and
    # resets the connection right behind them: the failed write closes the connection while
    # the read that returned those frames is still to be processed.
    big = h2_raw.grpc_request_block(TEST + "Stream")
    echo = h2_raw.grpc_request_block(TEST + "Echo")
    for _ in range(8):
        c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=h2_raw.MAX_WINDOW)
        out = b"".join(
            h2_raw.headers(sid, big) + h2_raw.data_frames(sid, frame(b"200 16000"), True)
            for sid in range(1, 17, 2))
        c.send_all(out)
        time.sleep(0.2)
        c.send_all(b"".join(
            h2_raw.headers(sid, echo) + h2_raw.data_frames(sid, frame(b"x" * 3000))
            for sid in range(17, 217, 2)))
        c.reset_close()
    time.sleep(0.3)
    assert_serving(server)


def refused(c, sid):
    return any(struct.unpack(">I", f[3])[0] == REFUSED_STREAM
               for f in c.frames_on(sid, h2_raw.RST_STREAM))


def test_announced_lengths_are_reserved_and_the_rest_refused(server):
    # Each stream's first five bytes announce a 4 MiB message that never comes: the server
    # allocates nothing for them, reserves what fits its budget and refuses the rest.
    c = h2_raw.RawConnection(server.port)
    block = h2_raw.grpc_request_block(TEST + "Echo")
    c.send_all(b"".join(
        h2_raw.headers(sid, block) + h2_raw.data_frames(sid, h2_raw.grpc_prefix(4 * MIB))
        for sid in range(1, 4001, 2)))
    # The same connection still serves a complete call.
    sid = 4001
    c.send_all(h2_raw.headers(sid, block) + h2_raw.data_frames(sid, frame(b"ok"), True))
    assert c.read_for(20, lambda: any(f[1] & h2_raw.END_STREAM
                                      for f in c.frames_on(sid, h2_raw.HEADERS)))
    data = b"".join(f[3] for f in c.frames_on(sid, h2_raw.DATA))
    assert messages(data) == [b"ok"]
    assert c.read_for(10, lambda: sum(refused(c, s) for s in range(1, 4001, 2)) >= 1900)
    c.close()
    assert_serving(server)


def park_bodies(c, first_stream, count, extra=()):
    """Opens `count` streams, each sending a 4 MiB message one byte short. Returns how many
    were parked whole before the server refused one."""
    block = h2_raw.grpc_request_block(TEST + "Echo", extra)
    body = h2_raw.grpc_prefix(4 * MIB) + b"p" * (4 * MIB - 1)
    parked = 0
    for i in range(count):
        sid = first_stream + 2 * i
        c.send_all(h2_raw.headers(sid, block))
        if c.send_body(sid, body, stall=1.5) < len(body):
            break
        parked += 1
    return parked


def test_parked_bodies_are_refused_past_the_connection_budget(server):
    idle = open_sockets(server)
    c = h2_raw.RawConnection(server.port)
    parked = park_bodies(c, 1, 100)
    # 64 MiB hold about fifteen 4 MiB bodies: the next one is refused as its prefix arrives.
    assert 12 <= parked <= 20, parked
    assert c.read_for(5, lambda: refused(c, 1 + 2 * parked))
    # The connection goes on reading: a small call on it is answered at once.
    sid = 1 + 2 * (parked + 1)
    c.send_all(h2_raw.headers(sid, h2_raw.grpc_request_block(TEST + "Echo")) +
               h2_raw.data_frames(sid, frame(b"small"), True))
    assert c.read_for(5, lambda: any(f[1] & h2_raw.END_STREAM
                                     for f in c.frames_on(sid, h2_raw.HEADERS)))
    # Other connections are served meanwhile.
    assert_serving(server)
    # The client leaves without a word: the connection notices and lets go.
    c.close()
    assert wait_for(lambda: open_sockets(server) == idle, 10)
    assert_serving(server)


def test_a_call_behind_parked_bodies_is_answered_while_they_wait(monkeypatch):
    server = start_server(monkeypatch, VELMORA_TEST_CONNECTION_BUDGET=10 * MIB)
    try:
        c = h2_raw.RawConnection(server.port)
        # Three parked bodies whose deadline ends them after four seconds: the third does not
        # fit beside the first two and is refused.
        parked = park_bodies(c, 1, 3, extra=[("grpc-timeout", "4S")])
        assert parked == 2, parked
        assert c.read_for(5, lambda: refused(c, 5))
        # A complete call behind them is answered before they end.
        sid = 7
        c.send_all(h2_raw.headers(sid, h2_raw.grpc_request_block(TEST + "Echo")) +
                   h2_raw.data_frames(sid, frame(b"behind"), True))
        assert c.read_for(20, lambda: any(f[1] & h2_raw.END_STREAM
                                          for f in c.frames_on(sid, h2_raw.HEADERS)))
        data = b"".join(f[3] for f in c.frames_on(sid, h2_raw.DATA))
        assert messages(data) == [b"behind"]
        assert not c.frames_on(1, h2_raw.HEADERS) and not c.frames_on(3, h2_raw.HEADERS)
        # The parked calls end with their deadline.
        for parked_sid in (1, 3):
            assert c.read_for(10, lambda: bool(c.frames_on(parked_sid, h2_raw.HEADERS)))
        c.close()
    finally:
        server.stop()


@pytest.mark.parametrize("window", [None, 0], ids=["headers-only", "window-never-granted"])
def test_stream_floods_are_held_back(server, window):
    # 100,000 streams on one connection: opened with HEADERS alone (their handlers wait for a
    # body), or complete requests from a client that grants no window for the replies.
    idle = open_sockets(server)
    c = h2_raw.RawConnection(server.port, window=window)
    block = h2_raw.grpc_request_block(TEST + "Echo")
    if window is None:
        flood = b"".join(h2_raw.headers(sid, block) for sid in range(1, 200001, 2))
    else:
        body = h2_raw.data_frames(0, frame(b"r" * 100), True)
        flood = b"".join(h2_raw.headers(sid, block) + body[:5] + (sid).to_bytes(4, "big") +
                         body[9:] for sid in range(1, 200001, 2))
    c.send_until_stalled(flood, stall=1.5, reader=False)
    assert_serving(server)
    c.reset_close()
    assert wait_for(lambda: open_sockets(server) == idle, 10)
    assert_serving(server)


PADDED = 0x8


def test_padding_from_a_client_that_reads_nothing_queues_next_to_nothing(monkeypatch):
    # A client with a 4 KiB receive buffer reads the server's SETTINGS and its connection
    # WINDOW_UPDATE, acknowledges, and from then on reads nothing. On 16 Echo streams it sends
    # empty padded DATA frames (Pad Length 0: a byte of window, 10 bytes on the wire) until
    # every stream's window is spent: 1,048,560 frames, none past a window it was given. The
    # window that padding takes is given back a half window at a time, not frame by frame, so
    # the server queues a few WINDOW_UPDATEs for it, and grows by next to nothing. Once the
    # client reads again, every stream still has room to finish its call. (A small quarantine
    # keeps the sanitizer's freed memory out of the figure.)
    asan = os.environ.get("ASAN_OPTIONS", "")
    server = start_server(monkeypatch, ASAN_OPTIONS=f"{asan}:quarantine_size_mb=8:"
                          "thread_local_quarantine_size_kb=64")
    try:
        assert_serving(server)
        idle = h2_raw.proc_status(server.proc.pid)["VmRSS"]
        c = h2_raw.RawConnection(server.port, rcvbuf=4096)
        assert c.read_for(5, lambda: c.max_streams is not None and c.conn_window > 65535)
        streams = range(1, 33, 2)
        block = h2_raw.grpc_request_block(TEST + "Echo")
        c.send_all(b"".join(h2_raw.headers(sid, block) for sid in streams))
        flood = b"".join(h2_raw.frame(h2_raw.DATA, PADDED, sid, b"\0") * c.window_of(sid)
                         for sid in streams)
        assert len(flood) // 10 <= c.conn_window
        taken = c.send_until_stalled(flood, stall=5.0, reader=False)
        assert c.wait_read(60) == 0
        grown = h2_raw.proc_status(server.proc.pid)["VmHWM"] - idle
        assert taken == len(flood), (taken, len(flood))
        assert grown < 16 * MIB, grown // MIB

        # Reading again, the client learns its windows back and ends every call.
        assert c.read_for(10, lambda: all(c.window_of(sid) > 1024 for sid in streams))
        updates = [f for f in c.frames if f[0] == h2_raw.WINDOW_UPDATE and f[2] != 0]
        assert len(updates) <= 4 * len(streams), len(updates)
        c.send_all(b"".join(h2_raw.frame(h2_raw.DATA, PADDED | h2_raw.END_STREAM, sid,
                                          b"\x10" + frame(b"end %d" % sid) + b"\0" * 16)
                            for sid in streams))
        assert not c.wait_ended(streams, 10)
        for sid in streams:
            data = b"".join(f[3] for f in c.frames_on(sid, h2_raw.DATA))
            assert messages(data) == [b"end %d" % sid] and c.grpc_status(sid) == 0
        c.close()
        assert_serving(server)
    finally:
        server.stop()


def test_unfinished_handshakes_are_closed(monkeypatch):
    server = start_server(monkeypatch, VELMORA_TEST_HANDSHAKE_MS=1000)
    try:
        half = [h2_raw.RawConnection(server.port, handshake=False) for _ in range(20)]
        for c in half:
            c.send_all(h2_raw.PREFACE[:12])
        # The whole preface but no SETTINGS after it is not a handshake either.
        no_settings = [h2_raw.RawConnection(server.port, handshake=False) for _ in range(5)]
        for c in no_settings:
            c.send_all(h2_raw.PREFACE)
        done = h2_raw.RawConnection(server.port)
        started = time.monotonic()
        for c in half + no_settings:
            assert c.wait_closed(10), "left open"
        assert time.monotonic() - started < 5
        # A client that finished its handshake may stay idle as long as it likes.
        assert not done.read_for(1.0, lambda: done.closed)
        sid = 1
        done.send_all(h2_raw.headers(sid, h2_raw.grpc_request_block(TEST + "Echo")) +
                      h2_raw.data_frames(sid, frame(b"idle"), True))
        assert done.read_for(10, lambda: bool(done.frames_on(sid, h2_raw.DATA)))
        for c in half + no_settings + [done]:
            c.close()
    finally:
        server.stop()


@pytest.mark.parametrize("method,request_text", [
    ("Fail", "5 - {}"),          # trailers-only reply
    ("Stream", "0 0 5 {}"),      # headers first, the status in trailers
])
def test_long_status_message_is_cut_to_fit(server, method, request_text):
    # 70,000 characters, most of them escaped: without the cut the block could not be sent
    # and the call would never end.
    message = "ünïcödé-€-" * 7000
    client = H2Client(server.port)
    try:
        response = client.call(TEST + method, frame(request_text.format(message).encode()))
    finally:
        client.close()
    assert response.ended
    block = response.status_block()
    assert sum(len(k.encode()) + len(v.encode()) + 32 for k, v in block) <= 16384
    assert response.header("grpc-status", block) == "5"
    # Cut at a character boundary: the text decodes, and is a prefix of the whole.
    details = urllib.parse.unquote(response.header("grpc-message", block), errors="strict")
    assert 1000 < len(details) < len(message)
    assert message.startswith(details)


def test_header_block_too_large_to_send_resets_the_stream(server):
    client = H2Client(server.port)
    try:
        response = client.call(TEST + "BigHeaders", frame(b"70000"))
        assert response.reset == 2  # INTERNAL_ERROR
        # The connection goes on serving.
        response = client.call(TEST + "Echo", frame(b"next"))
        assert messages(response.data) == [b"next"]
    finally:
        client.close()
