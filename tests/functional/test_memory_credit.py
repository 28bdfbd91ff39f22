"""Memory bounded by credit: every byte a client may send is charged to its connection and to
the process before its window is granted. So however many streams a client opens (those past
the connection's announced limit are refused) and in whatever order it sends, one connection
holds at most its budget, one message of at most 4 MiB and its fixed costs; the process at
most its budget and, per connection, its floor and one message. Each test is a client that used to get past the budgets, or a reply that waited
for room long after room was back."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from h2_client import H2Client, ServerProcess, frame  # noqa: E402

TEST = "/velmora.test.v1.Test/"
AGENT = "/velmora.agent.v2.Agent/"
REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
MIB = 1 << 20
CONNECTION_BUDGET = 64 * MIB
CONNECTION_FLOOR = 1 * MIB
# The largest message a call takes, and so the most one turn lets past a budget.
MESSAGE = 4 * MIB
# What the server holds beyond what it charges (its buffers, the allocator's and the
# sanitizer's own: shadow memory, a small quarantine) once it serves a few thousand streams.
OVERHEAD = 96 * MIB
LARGE = 4 * MIB - 1


# The most one connection may make the server grow by: its budget, one message, overhead.
CONNECTION_BOUND = CONNECTION_BUDGET + MESSAGE + OVERHEAD


def process_bound(budget, connections):
    """The process budget plus, per connection, its floor and one message, and overhead."""
    return budget + connections * (CONNECTION_FLOOR + MESSAGE) + OVERHEAD


@pytest.fixture
def servers(monkeypatch):
    """Starts a test server with environment variables; stops it at the end of the test. The
    sanitizer keeps little freed memory, so resident sizes show what the server holds."""
    started = []
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS",
                       f"{asan}:quarantine_size_mb=8:thread_local_quarantine_size_kb=64")

    def make(name, *args, **env):
        for key, value in env.items():
            monkeypatch.setenv(key, str(value))
        server = ServerProcess(name, *args)
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


def answered(port, path, body=b"", timeout=10):
    """A unary call on a new connection comes back with status 0."""
    client = H2Client(port, timeout=timeout)
    try:
        response = client.call(path, frame(body), timeout=timeout)
        return response.ended and response.header("grpc-status", response.trailers) == "0"
    finally:
        client.close()


def large_message():
    """A complete message of 4 MiB - 1 that any request type decodes (and skips)."""
    return h2_raw.grpc_prefix(LARGE) + h2_raw.padded_message(LARGE)


def one_byte_short():
    """The same message without its last byte: it never completes, so it is never taken."""
    return large_message()[:-1]


def refused(c, streams):
    return [sid for sid in streams if c.resets.get(sid) == h2_raw.REFUSED_STREAM]


def send_in_turn(c, path, streams, growth, bound, deadline, over=None):
    """Opens the streams, each sent an empty first message (which its handler takes); then,
    one stream after another, a complete 4 MiB - 1 message within the server's windows, the
    bodies left open. Stops once the server has grown past `bound` or at `deadline`. Returns
    the streams whose message went in whole while the server had grown past `over`."""
    c.open_streams(streams, h2_raw.grpc_request_block(path), h2_raw.grpc_prefix(0))
    c.read_for(1.0)
    taken_over = []
    body = large_message()
    for sid in streams:
        if growth.peak() >= bound or time.monotonic() > deadline or c.closed:
            break
        if sid in c.ended:
            continue
        grown = growth.now()
        if c.send_body(sid, body, stall=1.0) == len(body) and sid not in c.resets:
            if over is not None and grown > over:
                taken_over.append(sid)
    return taken_over


@pytest.mark.parametrize("name,args,path,connections,count,budget", [
    # The product's Noop, no credentials, on one connection.
    ("agent-test-server", ["test"], AGENT + "Noop", 1, 150, None),
    # Two connections under a process budget of one connection's.
    ("grpc-test-server", [], TEST + "Echo", 2, 200, CONNECTION_BUDGET),
])
def test_complete_messages_taking_turns_stay_within_the_budgets(servers, name, args, path,
                                                                connections, count, budget):
    # Unary calls, each sent an empty first message and then, one stream after another, a
    # whole 4 MiB - 1 message, bodies left open: no admitted message is ever still arriving
    # when the next comes. The server grows by no more than the budgets allow, takes no
    # message while the process is over its budget, and does not hold on to the messages it
    # took.
    env = {} if budget is None else {"VELMORA_PROCESS_MEMORY_BUDGET": budget}
    server = servers(name, *args, **env)
    assert answered(server.port, AGENT + "Noop" if name == "agent-test-server" else TEST + "Echo")
    growth = h2_raw.Growth(server)
    bound = (CONNECTION_BOUND if budget is None else process_bound(budget, connections))
    # Past this the process is surely over its budget.
    over = None if budget is None else budget + OVERHEAD
    streams = range(1, 2 * count, 2)
    clients, taken_over = [], []
    for _ in range(connections):
        if growth.peak() >= bound:
            break
        c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
        clients.append(c)
        taken_over += send_in_turn(c, path, streams, growth, bound, time.monotonic() + 25, over)
    peak = growth.peak()
    assert peak < bound, (peak // MIB, bound // MIB)
    # No connection has its messages taken while the process is over its budget.
    assert not taken_over, len(taken_over)
    # What the handlers took is not held for the streams, which stay open.
    time.sleep(5)
    for c in clients:
        c.read_for(0.1)
    held = growth.now()
    assert held < bound, (held // MIB, bound // MIB)
    for c in clients:
        assert not c.closed
        c.reset_close()


def fill_windows(c, streams, growth, bound, stall=3.0):
    """On each stream a 4 MiB - 1 message one byte short, sent as far as the server's
    windows let it; stops once the server has grown past `bound`."""
    body = one_byte_short()
    return c.send_bodies(dict.fromkeys(streams, body), end_stream=False, stall=stall,
                         stop=growth.past(bound))


def open_acted(c, path, streams):
    block = h2_raw.grpc_request_block(path)
    c.send_all(b"".join(h2_raw.headers(sid, block) for sid in streams))
    c.read_for(1.0)  # until the handlers have answered their headers: the calls have acted


@pytest.mark.parametrize("name,args,path", [
    # Both answer their headers at once, so every stream has acted before its data comes.
    ("grpc-test-server", [], TEST + "Bidi"),
    ("agent-test-server", ["test"], REFLECTION),
])
def test_many_acted_streams_filling_their_windows_stay_within_the_budget(servers, name, args,
                                                                         path):
    # 1,500 calls on one connection, more than the 921 it announces it takes: those past the
    # limit are refused; the others act and are each sent part of a 4 MiB message up to its
    # window. The connection holds its budget and one message more, since each window was
    # charged before it was granted.
    count, announced = 1500, 921
    server = servers(name, *args)
    growth = h2_raw.Growth(server)
    bound = CONNECTION_BOUND
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    streams = range(1, 2 * count, 2)
    open_acted(c, path, streams)
    sent = fill_windows(c, streams, growth, bound)
    c.read_for(1.0)
    assert refused(c, streams) == list(streams[announced:])
    peak = growth.peak()
    assert peak < bound, (peak // MIB, bound // MIB, sum(sent.values()) // MIB)
    assert not c.closed
    c.reset_close()


def test_streams_under_the_floor_stay_within_the_process_budget(servers):
    # A first connection pushes the process over its budget with messages of calls that have
    # acted. Then five new connections, each under its floor, open 230 acted streams each and
    # fill their windows: the process grows by its budget and, per connection, a floor and a
    # message, not by every window.
    budget, count = 16 * MIB, 230
    server = servers("grpc-test-server", VELMORA_PROCESS_MEMORY_BUDGET=budget)
    growth = h2_raw.Growth(server)
    bound = process_bound(budget, 6)
    pusher = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    pushing = range(1, 17, 2)
    open_acted(pusher, TEST + "Bidi", pushing)
    fill_windows(pusher, pushing, growth, bound, stall=1.0)
    clients = []
    streams = range(1, 2 * count, 2)
    for _ in range(5):
        if growth.peak() >= bound:
            break
        c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
        clients.append(c)
        open_acted(c, TEST + "Bidi", streams)
        fill_windows(c, streams, growth, bound, stall=1.0)
    peak = growth.peak()
    assert peak < bound, (peak // MIB, bound // MIB, len(clients))
    for c in [pusher, *clients]:
        c.reset_close()


def data_on(c, sid):
    return sum(len(f[3]) for f in c.frames_on(sid, h2_raw.DATA))


def read_granting(c, sid, seconds, step=64 * 1024, every=0.05):
    """Reads for `seconds`, granting stream `sid` `step` bytes of window every `every`
    seconds (about 1.3 MB/s): a client that reads one download steadily."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not c.closed:
        c.send_all(h2_raw.window_update(sid, step))
        c.read_for(every)


def test_a_paused_reply_resumes_once_another_connection_leaves(servers):
    # On one connection download B is read steadily while download A is given no window, so
    # A's 3 MB reply stays queued and the connection is above its floor. A second connection
    # that reads nothing pushes the process over its budget: B may wait while that lasts.
    # Once the second connection has gone, B resumes at once, though nothing was released
    # on its own connection.
    server = servers("grpc-test-server", VELMORA_PROCESS_MEMORY_BUDGET=16 * MIB)
    c = h2_raw.RawConnection(server.port, window=0)
    c.send_all(h2_raw.window_update(0, 1 << 30))
    block = h2_raw.grpc_request_block(TEST + "Stream")
    paused, steady = 1, 3
    c.send_all(h2_raw.headers(paused, block) +
               h2_raw.data_frames(paused, frame(b"2 3000000"), True) +
               h2_raw.headers(steady, block) +
               h2_raw.data_frames(steady, frame(b"1000 100000"), True))
    read_granting(c, steady, 1.0)
    assert data_on(c, steady) > 0, "the steady download never started"

    other = h2_raw.RawConnection(server.port, window=0)
    other.send_all(b"".join(h2_raw.headers(sid, block) +
                            h2_raw.data_frames(sid, frame(b"1 4000000"), True)
                            for sid in range(1, 21, 2)))
    # Long enough for the other connection's replies to fill the process budget and for
    # what B had queued to be read.
    read_granting(c, steady, 3.0)
    other.reset_close()
    left_at = data_on(c, steady)
    read_granting(c, steady, 3.0)
    resumed = data_on(c, steady) - left_at
    assert resumed >= 1_000_000, f"{resumed} bytes of B in 3 s after the other connection left"
    assert steady not in c.ended
    c.reset_close()


def test_a_unary_call_is_refused_after_its_first_message(servers):
    # Noop calls without credentials, each sent its (empty) first message and not the end of
    # its body: the operation has not been called, so the calls have not acted. Each is then
    # sent a 4 MiB - 1 message, all at once, more than the connection's budget holds: those
    # that do not fit are refused (REFUSED_STREAM), as a call that has not acted is, and no
    # refused call is answered, so none reached its operation.
    count = 40
    server = servers("agent-test-server", "test")
    growth = h2_raw.Growth(server)
    c = h2_raw.RawConnection(server.port, window=h2_raw.MAX_WINDOW)
    streams = range(1, 2 * count, 2)
    c.open_streams(streams, h2_raw.grpc_request_block(AGENT + "Noop"), h2_raw.grpc_prefix(0))
    c.read_for(1.0)
    fill_windows(c, streams, growth, CONNECTION_BOUND, stall=2.0)
    c.read_for(1.0)
    gone = refused(c, streams)
    assert gone, "no call refused"
    # Every body ends: a call that was kept is answered (its message cut short), a refused
    # one stays silent.
    for sid in streams:
        if sid not in c.ended:
            c.send_all(h2_raw.data_frames(sid, b"", True))
    c.read_for(3.0, lambda: set(streams) <= c.ended)
    assert not [sid for sid in gone if c.frames_on(sid, h2_raw.HEADERS)], "a refused call answered"
    assert not c.closed
    c.reset_close()
