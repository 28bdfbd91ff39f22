"""Memory bounds that never stall a connection. A connection over its memory budget, or one
above its floor while the process is over its own, refuses new streams and new messages with
RST_STREAM(REFUSED_STREAM) instead of leaving its socket unread; so well-behaved calls, and
clients that come later, are served at once, while what a client can make the server hold
(messages, replies, rejected streams) stays bounded. Each test is a client that used to stall
a connection, freeze the server or grow it without bound."""

import concurrent.futures
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from h2_client import H2Client, ServerProcess, bin_path, frame, messages, wait_for  # noqa: E402

TEST = "/velmora.test.v1.Test/"
AGENT = "/velmora.agent.v2.Agent/"
MIB = 1 << 20
CONNECTION_BUDGET = 64 * MIB
CONNECTION_FLOOR = 1 * MIB
# Ends a call that stalled; far above what any call here takes when the bounds hold.
STALLED = 20


def start(monkeypatch, name, *args, preexec_fn=None, **env):
    for key, value in env.items():
        monkeypatch.setenv(key, str(value))
    return ServerProcess(name, *args, preexec_fn=preexec_fn)


@pytest.fixture
def servers():
    """Starts servers through start(); stops them at the end of the test."""
    started = []

    def make(monkeypatch, name, *args, preexec_fn=None, **env):
        server = start(monkeypatch, name, *args, preexec_fn=preexec_fn, **env)
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


def echo_answered(port, body=b"still here", timeout=10):
    """An Echo on a new connection comes back whole, with status 0."""
    client = H2Client(port, timeout=timeout)
    try:
        response = client.call(TEST + "Echo", frame(body), timeout=timeout)
        return (response.ended and messages(response.data) == [body] and
                response.header("grpc-status", response.trailers) == "0")
    finally:
        client.close()


def padded(size):
    """A protobuf message of about `size` bytes made of one unknown field, which every
    message type accepts and skips."""
    payload = b"u" * size
    return b"\x7a" + h2_raw.varint(len(payload)) + payload


def memory(server):
    return h2_raw.proc_status(server.proc.pid)


def small_quarantine():
    """ASAN_OPTIONS under which the sanitizer holds little freed memory, so that resident
    sizes show what the server holds."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return f"{asan}:quarantine_size_mb=8:thread_local_quarantine_size_kb=64"


@pytest.mark.parametrize("method,count,size,least_answered", [
    ("Noop", 100, 9 * MIB // 10, 50),
    ("TunnelRpc", 50, 2 * MIB, 20),
])
def test_many_large_requests_at_once_are_answered_or_refused(servers, monkeypatch, method,
                                                              count, size, least_answered):
    # More large requests at once on one connection than its budget holds, each sent in
    # turn a frame at a time as a client multiplexes its calls. Every call is answered or
    # refused within seconds (none waits for a deadline), those admitted complete, and a
    # small call behind them is answered meanwhile. The TunnelRpc messages are larger than a
    # stream's window, which comes back only as each call reads.
    server = servers(monkeypatch, "agent-test-server", "test")
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    block = h2_raw.grpc_request_block(AGENT + method)
    large = range(1, 2 * count, 2)
    c.send_all(b"".join(h2_raw.headers(sid, block) for sid in large))
    request = padded(size)
    message = h2_raw.grpc_prefix(len(request)) + request
    c.send_bodies({sid: message for sid in large}, stall=3.0)
    # A small call on the same connection, while the large ones are in the server's hands.
    small = 2 * count + 1
    noop = h2_raw.grpc_request_block(AGENT + "Noop")
    c.send_until_stalled(h2_raw.headers(small, noop) +
                         h2_raw.data_frames(small, h2_raw.grpc_prefix(0), True), stall=3.0)
    assert not c.wait_ended([small], 5), "the small call was not answered"
    assert c.grpc_status(small) == 0

    left = c.wait_ended(large, STALLED)
    assert not left, f"{len(left)} calls neither answered nor refused"
    answered = [sid for sid in large if c.grpc_status(sid) == 0]
    refused = [sid for sid in large if c.resets.get(sid) == h2_raw.REFUSED_STREAM]
    assert len(answered) + len(refused) == count, \
        ([c.grpc_status(sid) for sid in large], c.resets)
    assert len(answered) >= least_answered, (len(answered), len(refused))
    c.close()


def test_streaming_replies_on_one_connection_all_complete(servers, monkeypatch):
    # 80 streaming calls of 4 MB on one channel: far more reply than the connection budget
    # holds at once, but the client reads it all, so every call completes; so does a call
    # that comes after them on the channel.
    server = servers(monkeypatch, "grpc-test-server")
    count, items, size = 80, 40, 100_000
    with grpc.insecure_channel(server.address) as channel:
        stream = channel.unary_stream(TEST + "Stream")
        echo = channel.unary_unary(TEST + "Echo")

        def received(_):
            return [len(m) for m in stream(f"{items} {size}".encode(), timeout=60)]

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            replies = list(pool.map(received, range(count)))
        assert replies == [[size] * items] * count
        assert echo(b"after", timeout=5) == b"after"


def test_non_reading_clients_leave_a_new_client_served(servers, monkeypatch):
    # Ten connections ask for long streaming replies and never read them, under a process
    # budget of 256 MiB (a quarter of a 1 GiB address space). A new client, within its
    # floor, is served at once; and the replies stop at the process budget rather than at
    # every connection's own. (Small messages keep what each handler holds while it waits
    # out of the figure, and a small quarantine the sanitizer's freed memory.)
    process_budget = 256 * MIB
    server = servers(monkeypatch, "grpc-test-server",
                     VELMORA_PROCESS_MEMORY_BUDGET=process_budget, ASAN_OPTIONS=small_quarantine())
    idle = memory(server)["VmRSS"]
    block = h2_raw.grpc_request_block(TEST + "Stream")
    request = h2_raw.data_frames(0, frame(b"100000 10000"), True)
    attackers = []
    for _ in range(10):
        c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=h2_raw.MAX_WINDOW)
        c.send_all(b"".join(h2_raw.headers(sid, block) + request[:5] +
                            sid.to_bytes(4, "big") + request[9:] for sid in range(1, 301, 2)))
        attackers.append(c)
    # Until the replies they will not read fill the process budget.
    deadline = time.monotonic() + 5
    while memory(server)["VmRSS"] - idle < 200 * MIB and time.monotonic() < deadline:
        time.sleep(0.05)
    with grpc.insecure_channel(server.address) as channel:
        echo = channel.unary_unary(TEST + "Echo")
        assert echo(b"newcomer", timeout=5) == b"newcomer"
    assert echo_answered(server.port)
    time.sleep(2.0)
    grown = memory(server)["VmHWM"] - idle
    assert grown < process_budget + CONNECTION_BUDGET + 96 * MIB, grown // MIB
    for c in attackers:
        c.reset_close()


def test_oversized_header_streams_stay_within_the_connection_budget(servers, monkeypatch):
    # A streaming reply the client never reads backs up the connection's output; the same
    # request puts a 4 KB header into HPACK's table. Then 60,000 streams of 17 bytes each
    # refer to it five times, a header list past 16 KiB: each is rejected, and its reset
    # waits behind the reply. What rejected streams hold is charged until their resets
    # leave, so the server grows by no more than one connection's budget. (A small
    # quarantine keeps the sanitizer's freed memory out of the figure.)
    server = servers(monkeypatch, "grpc-test-server", ASAN_OPTIONS=small_quarantine())
    assert echo_answered(server.port)
    idle = memory(server)["VmRSS"]
    bound = CONNECTION_BUDGET + 96 * MIB
    c = h2_raw.RawConnection(server.port, rcvbuf=4096, window=h2_raw.MAX_WINDOW)
    stream = h2_raw.grpc_request_block(TEST + "Stream") + \
        h2_raw.indexed_header("x-pad", "p" * 4000)
    c.send_all(h2_raw.headers(1, stream) + h2_raw.data_frames(1, frame(b"1000 100000"), True))
    time.sleep(0.3)
    oversized = (b"\x83\x86\x84" +  # :method POST, :scheme http, :path /
                 h2_raw.header_reference(h2_raw.FIRST_DYNAMIC_INDEX) * 5)
    flood = b"".join(h2_raw.headers(sid, oversized) for sid in range(3, 120_002, 2))
    # The server stops taking bytes once the resets of the rejected streams back up.
    taken = c.send_until_stalled(flood, stall=1.5, reader=False)
    # Until the server has read what it takes (or has grown past the bound).
    c.wait_read(STALLED, stop=lambda: memory(server)["VmHWM"] - idle >= bound)
    grown = memory(server)["VmHWM"] - idle
    assert grown < bound, (grown // MIB, taken)
    assert echo_answered(server.port)
    c.reset_close()


def test_unread_stream_does_not_hold_the_connection_window(servers, monkeypatch):
    # A call whose handler reads nothing for twenty seconds gets a whole window of bytes.
    # The connection's window comes back as they arrive, so an Echo behind it on the same
    # connection is sent and answered at once; the held stream's own window stays closed.
    server = servers(monkeypatch, "grpc-test-server")
    c = h2_raw.RawConnection(server.port)
    hold = h2_raw.grpc_request_block(TEST + "Hold", [("x-hold-ms", "20000")])
    c.send_all(h2_raw.headers(1, hold))
    window = STREAM_WINDOW
    assert c.send_body(1, b"h" * window, stall=3.0) == window
    c.send_all(h2_raw.headers(3, h2_raw.grpc_request_block(TEST + "Echo")))
    body = frame(b"behind")
    assert c.send_body(3, body, end_stream=True, stall=3.0) == len(body), \
        "no connection window for the call behind"
    assert not c.wait_ended([3], 5)
    data = b"".join(f[3] for f in c.frames_on(3, h2_raw.DATA))
    assert messages(data) == [b"behind"] and c.grpc_status(3) == 0
    assert not c.frames_on(1, h2_raw.WINDOW_UPDATE)
    assert 1 not in c.ended
    c.close()


REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
# The window a stream opens with.
STREAM_WINDOW = 65535


@pytest.mark.parametrize("name,args,path,count,first,acted", [
    # Unary: the first (empty) message is taken, but the call acts only once its body has
    # ended, so those past the budget are refused.
    ("agent-test-server", ["test"], AGENT + "Noop", 150, h2_raw.grpc_prefix(0), False),
    # Both answer their headers at once.
    ("grpc-test-server", [], TEST + "Bidi", 300, None, True),
    ("agent-test-server", ["test"], REFLECTION, 300, None, True),
])
def test_messages_past_the_budget_are_held_back_or_refused(servers, monkeypatch, name, args,
                                                           path, count, first, acted):
    # On each call a message announcing 4 MiB is sent one byte short. Past the budget its rest
    # is not granted: a call that has acted is held back by flow control (never refused), one
    # that has not is refused. The server grows by the budget and one message, not by every
    # message or every stream's window.
    server = servers(monkeypatch, name, *args, VELMORA_PROCESS_MEMORY_BUDGET=CONNECTION_BUDGET,
                     ASAN_OPTIONS=small_quarantine())
    idle = memory(server)["VmRSS"]
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    streams = range(1, 2 * count, 2)
    block = h2_raw.grpc_request_block(path)
    opening = b"".join(h2_raw.headers(sid, block) + (h2_raw.data_frames(sid, first)
                                                     if first else b"") for sid in streams)
    c.send_all(opening)
    c.read_for(1.0)  # until the first messages are taken and the headers answered
    large = 4 * MIB - 1
    body = h2_raw.grpc_prefix(large) + b"m" * (large - 1)
    c.send_bodies({sid: body for sid in streams}, end_stream=False, stall=3.0)
    c.read_for(1.0)
    grown = memory(server)["VmHWM"] - idle
    bound = CONNECTION_BUDGET + 4 * MIB + 96 * MIB
    assert grown < bound, (grown // MIB, bound // MIB)
    refused = [sid for sid in streams if c.resets.get(sid) == h2_raw.REFUSED_STREAM]
    if acted:
        assert not refused, refused
    else:
        assert len(refused) > count // 2, len(refused)
    assert not c.closed
    c.reset_close()


def test_unread_replies_stay_within_the_connection_budget(servers, monkeypatch):
    # A client that grants no window opens 300 calls of one 4 MB reply each. Each reply is
    # made only once it fits: the server grows by about its connection budget, not by every
    # reply, and a new client is served meanwhile.
    server = servers(monkeypatch, "grpc-test-server", ASAN_OPTIONS=small_quarantine())
    assert echo_answered(server.port)
    idle = memory(server)["VmRSS"]
    c = h2_raw.RawConnection(server.port, window=0)
    block = h2_raw.grpc_request_block(TEST + "Stream")
    c.send_all(b"".join(h2_raw.headers(sid, block) +
                        h2_raw.data_frames(sid, frame(b"1 4000000"), True)
                        for sid in range(1, 601, 2)))
    c.read_for(3.0)
    assert echo_answered(server.port)
    grown = memory(server)["VmHWM"] - idle
    bound = CONNECTION_BUDGET + 96 * MIB
    assert grown < bound, (grown // MIB, bound // MIB)
    c.reset_close()


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_many_small_holders_trip_the_process_budget(servers, monkeypatch, many_descriptors):
    # 4,000 connections each park 64 kB, a message one byte short: each far below its
    # floor, but together past a process budget of 128 MiB. A request above the floor is
    # then refused on another connection, while a small one is served.
    count, parked = 4000, 64_000
    assert many_descriptors > count + 100, "raise the descriptor limit to run this test"
    server = servers(monkeypatch, "grpc-test-server",
                     VELMORA_PROCESS_MEMORY_BUDGET=128 * MIB)
    block = h2_raw.grpc_request_block(TEST + "Echo")
    body = h2_raw.grpc_prefix(parked) + b"p" * (parked - 1)
    holders = []
    try:
        for _ in range(count):
            c = h2_raw.RawConnection(server.port)
            c.send_all(h2_raw.headers(1, block))
            holders.append(c)
        # Each sends once the server's window has come; by then it has come for most.
        for c in holders:
            assert c.read_for(10, lambda: c.conn_window >= len(body)), "no window"
            c.send_all(h2_raw.data_frames(1, body))
        assert wait_for(lambda: h2_raw.unread_by_peer(holders) == 0, STALLED), \
            "parked bytes left unread"

        assert echo_answered(server.port)
        above = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
        above.send_all(h2_raw.headers(1, block))
        above.send_body(1, frame(b"a" * 2 * CONNECTION_FLOOR), end_stream=True)
        assert not above.wait_ended([1], STALLED)
        assert above.resets.get(1) == h2_raw.REFUSED_STREAM, \
            (above.resets, above.grpc_status(1))
        above.close()
        assert echo_answered(server.port)
    finally:
        for c in holders:
            c.close()


NOBODY = 65534
# Processes (threads included) the server's user may have; the test fills what the server
# leaves with processes of its own.
NPROC = 64


def as_nobody():
    resource.setrlimit(resource.RLIMIT_NPROC, (NPROC, NPROC))
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def tasks_of(uid):
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == uid:
                count += len(os.listdir(f"/proc/{pid}/task"))
        except FileNotFoundError:
            pass  # ended between the listing and the look
    return count


@pytest.fixture
def bin_dir_for_nobody(monkeypatch):
    """The test server copied where the server's user can reach it: a checkout may lie below
    folders that only root may enter."""
    directory = tempfile.mkdtemp()
    os.chmod(directory, 0o755)
    source = bin_path("grpc-test-server")
    shutil.copy2(source, directory)
    os.chmod(os.path.join(directory, "grpc-test-server"), 0o755)
    monkeypatch.setenv("VELMORA_BIN_DIR", directory)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def fillers():
    """Starts processes as the server's user; kills them at the end of the test."""
    started = []

    def make(count):
        for _ in range(count):
            started.append(subprocess.Popen(["sleep", "600"], preexec_fn=lambda: (
                os.setgid(NOBODY), os.setuid(NOBODY))))

    yield make
    for p in started:
        p.kill()
        p.wait()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the server as a user of its own")
def test_letting_go_of_much_memory_starts_no_thread(servers, monkeypatch, fillers,
                                                     bin_dir_for_nobody):
    # The server runs as a user of its own, and once it serves, that user may start no more
    # threads (RLIMIT_NPROC reached): a thread started while serving, such as the one that
    # returns freed memory to the system, would fail, and failing inside a connection's
    # destructor ended the process. A connection holding 20 MiB closes; the server lives on.
    assert tasks_of(NOBODY) == 0, "the test needs a user that runs nothing"
    server = servers(monkeypatch, "grpc-test-server", preexec_fn=as_nobody)
    assert echo_answered(server.port)
    fillers(NPROC - tasks_of(NOBODY))
    c = h2_raw.RawConnection(server.port)
    block = h2_raw.grpc_request_block(TEST + "Echo")
    body = h2_raw.grpc_prefix(4 * MIB) + b"p" * (4 * MIB - 1)
    for sid in range(1, 11, 2):
        c.send_all(h2_raw.headers(sid, block))
        assert c.send_body(sid, body, stall=5.0) == len(body)
    assert c.wait_read(STALLED) == 0
    c.reset_close()
    # The trimmer waits a moment before its pass.
    time.sleep(1.0)
    assert server.proc.poll() is None, "server exited"
    assert echo_answered(server.port)
