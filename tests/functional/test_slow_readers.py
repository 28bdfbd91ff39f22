"""Clients that read a large reply slowly, in raw HTTP/2 against the gRPC test server. A
client that reads slowly but steadily keeps its connection however long the reply takes; one
that reads nothing is closed once it has taken nothing for the stalled-output timeout (30 s).
While a reply is backed up the server goes on reading: a PING is answered, a new call is
served and a reset stream stops at once, each without waiting behind the reply's bytes that
have not reached the socket yet."""

import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from h2_client import H2Client, ServerProcess, frame, messages, open_sockets, wait_for  # noqa: E402

TEST = "/velmora.test.v1.Test/"
KIB = 1024
MIB = 1 << 20
CANCEL = 0x8


@pytest.fixture
def server():
    s = ServerProcess("grpc-test-server")
    yield s
    s.stop()


def take(c, limit):
    """Reads at most `limit` bytes that have arrived, without waiting, and handles the
    frames they complete as RawConnection does; returns the bytes read."""
    if c.closed or not c._ready(True, False, 0)[0]:
        return 0
    c.sock.setblocking(False)
    try:
        chunk = c.sock.recv(limit)
    except (BlockingIOError, InterruptedError):
        return 0
    except ConnectionResetError:
        chunk = b""
    finally:
        c.sock.setblocking(True)
    if not chunk:
        c.closed = True
        return 0
    c.inbound += chunk
    for f in h2_raw.parse_frames(c.inbound):
        c.frames.append(f)
        c._track_windows(f)
        if f[0] == h2_raw.SETTINGS and not f[1] & h2_raw.ACK:
            c.send_all(h2_raw.frame(h2_raw.SETTINGS, h2_raw.ACK, 0))
    return len(chunk)


def read_steadily(c, per_second, seconds, until=None, step=0.05):
    """Reads at `per_second` bytes a second for `seconds`, or until `until()` holds; returns
    the bytes read."""
    start = time.monotonic()
    total = 0
    while not c.closed and time.monotonic() - start < seconds:
        if until is not None and until():
            break
        allowed = int(per_second * (time.monotonic() - start + step)) - total
        if allowed > 0:
            total += take(c, allowed)
        time.sleep(step)
    return total


def download(server, rcvbuf, messages_, size=16000):
    """A connection that grants every window and asks stream 1 for `messages_` messages of
    `size` bytes: only the socket holds the reply back."""
    c = h2_raw.RawConnection(server.port, rcvbuf=rcvbuf, window=h2_raw.MAX_WINDOW)
    request = frame(f"{messages_} {size}".encode())
    c.send_all(h2_raw.headers(1, h2_raw.grpc_request_block(TEST + "Stream")) +
               h2_raw.data_frames(1, request, True))
    return c


def data_bytes(frames, stream_id):
    return sum(len(f[3]) for f in frames if f[0] == h2_raw.DATA and f[2] == stream_id)


def assert_serving(server):
    client = H2Client(server.port)
    try:
        response = client.call(TEST + "Echo", frame(b"still here"))
        assert messages(response.data) == [b"still here"]
    finally:
        client.close()


def test_slow_reader_keeps_its_connection_and_a_stopped_one_is_closed(server):
    # Both ask for more than the slow reader takes in the whole test. The one that reads
    # nothing is looked at only once the timeout (and its four checks) are well past.
    # Default receive buffers: the kernel then lets the server queue far more than is read
    # between two checks of the timeout.
    slow = download(server, None, 400)
    stopped = download(server, None, 400)
    outcome = {}

    def watch_stopped():
        time.sleep(45)
        # Whatever the kernel still held arrives, then the end.
        outcome["closed"] = stopped.wait_closed(10)

    watcher = threading.Thread(target=watch_stopped)
    watcher.start()
    try:
        taken = read_steadily(slow, 16 * KIB, 75)
        watcher.join()
        assert outcome["closed"], "a client that reads nothing keeps its connection"
        assert not slow.closed, f"a reader at 16 KiB/s was closed after {taken} bytes"
        assert 1 not in slow.ended and 1 not in slow.resets
        assert taken > 60 * 16 * KIB
    finally:
        watcher.join()
        slow.close()
        stopped.close()
    assert_serving(server)


def test_control_frames_and_new_calls_pass_a_backed_up_reply(server):
    # A 10 MB reply read at 256 KiB/s through a small receive buffer, so that what the kernel
    # holds for it stays small.
    rate = 256 * KIB
    c = download(server, 16 * KIB, 640)
    try:
        read_steadily(c, rate, 2)
        assert data_bytes(c.frames, 1) > 0 and 1 not in c.ended
        opaque = b"pingpong"
        echo = h2_raw.grpc_request_block(TEST + "Echo")
        here, there = c.sock.getsockname()[1], c.sock.getpeername()[1]
        queues = h2_raw.tcp_queues()
        # What the kernel holds of the reply: the server's send queue and this side's
        # receive queue.
        in_kernel = queues[(there, here)][0] + queues[(here, there)][1]
        before = len(c.frames)
        sent_at = time.monotonic()
        c.send_all(h2_raw.frame(h2_raw.PING, 0, 0, opaque) + h2_raw.headers(3, echo) +
                   h2_raw.data_frames(3, frame(b"over the top"), True))

        def ping_acked():
            return any(f[0] == h2_raw.PING and f[1] & h2_raw.ACK and f[3] == opaque
                       for f in c.frames[before:])

        read_steadily(c, rate, 5, until=ping_acked)
        ping_after = time.monotonic() - sent_at
        read_steadily(c, rate, 5, until=lambda: 3 in c.ended)
        echo_after = time.monotonic() - sent_at
        assert ping_acked(), "no PING ACK"
        assert ping_after < 1.5, f"PING answered after {ping_after:.1f} s"
        assert 3 in c.ended and c.grpc_status(3) == 0
        assert echo_after < 2.0, f"Echo answered after {echo_after:.1f} s"

        cancelled = len(c.frames)
        c.send_all(h2_raw.rst_stream(1, CANCEL))
        # Drain everything; nothing more of the reply comes once its reset is read.
        c.read_for(3, lambda: False)
        after = data_bytes(c.frames[cancelled:], 1)
        # What the kernel held, with room for what was serialized and in flight meanwhile.
        bound = in_kernel + 2 * (256 * KIB) + 64 * KIB
        assert after < bound, (after, in_kernel)
        assert not c.closed
        assert data_bytes(c.frames, 1) < 4 * MIB
    finally:
        c.close()
    assert_serving(server)


def test_ping_flood_behind_an_unread_reply_ends_the_connection(server):
    # The client reads nothing, so no acknowledgement can leave: the server, reading on,
    # closes the connection once its limit of queued acknowledgements is passed, rather
    # than holding them (or leaving the flood unread) until the stalled-output timeout.
    idle = open_sockets(server)
    c = download(server, 4096, 640)
    try:
        time.sleep(0.5)
        before = h2_raw.proc_status(server.proc.pid)["VmRSS"]
        flood = h2_raw.frame(h2_raw.PING, 0, 0, b"flooding") * 200_000
        try:
            c.send_until_stalled(flood, stall=2.0, reader=False)
        except OSError:
            pass  # reset while the flood was going out
        assert wait_for(lambda: open_sockets(server) == idle, 5), "a PING flood was not ended"
        grown = h2_raw.proc_status(server.proc.pid)["VmRSS"] - before
        assert grown < 32 * MIB, grown // MIB
    finally:
        c.close()
    assert_serving(server)
