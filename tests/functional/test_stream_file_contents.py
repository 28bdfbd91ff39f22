"""StreamFileContents against the fake store: chunks relayed in order and unchanged, the
store read no faster than the agent takes chunks (at most 128 chunks or 16 MiB waiting), a
store failure inside the stream ending the agent's call with the store's status, the agent
leaving ending the store call, and the log."""

import os
import sys
import threading
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_stack import AgentStack, agent_pb, store_pb  # noqa: E402

TARGET = "velmora_agent_server::v2::stream_file_contents"
METHOD = "StreamDownloadedFile"
KIB = 1024
MIB = 1024 * KIB
# The agent's side keeps its HTTP/2 windows small and fixed, so that what waits in the
# server shows in how far the store gets ahead of the agent.
SMALL_WINDOWS = [("grpc.http2.bdp_probe", 0), ("grpc.max_receive_message_length", -1)]


@pytest.fixture(scope="module")
def stack():
    with AgentStack("-t", channel_options=SMALL_WINDOWS) as s:
        yield s


@pytest.fixture
def store(stack):
    stack.reset()
    return stack.store


def chunk(index, size):
    return (index.to_bytes(4, "big") * (size // 4 + 1))[:size]


def stored(chunks):
    return [store_pb("StreamDownloadedFileResponse")(chunk=c) for c in chunks]


def download(stack, file_id="file-1"):
    return stack.stub("StreamFileContents")(agent_pb("StreamFileContentsRequest")(id=file_id),
                                            timeout=60)


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def settled(value, quiet=0.5, timeout=15):
    """`value()` once it has stopped changing for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = value(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = value()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
    raise AssertionError(f"still changing: {last}")


# (case, chunks the store sends)
RELAYS = [
    ("no chunks", []),
    ("one chunk", [b"hello"]),
    ("an empty chunk among others", [b"a", b"", b"b"]),
    ("larger than a frame", [chunk(1, 100 * KIB), chunk(2, 3 * MIB)]),
]


@pytest.mark.parametrize("case,chunks", RELAYS, ids=[r[0] for r in RELAYS])
def test_chunks_arrive_unchanged_and_in_order(stack, store, case, chunks):
    store.script(METHOD, messages=stored(chunks))
    call = download(stack)
    assert [m.chunk for m in call] == chunks
    assert call.code() == grpc.StatusCode.OK
    assert store.requests(METHOD) == [store_pb("StreamDownloadedFileRequest")(id="file-1")]
    assert stack.records(TARGET) == ["TRACE handle()", "DEBUG Terminating"]


def test_a_store_failure_inside_the_stream_ends_the_call_with_its_status(stack, store):
    chunks = [b"one", b"two", b"three"]
    store.script(METHOD, messages=stored(chunks), status=(grpc.StatusCode.DATA_LOSS, "disk gone"))
    call = download(stack)
    received = []
    with pytest.raises(grpc.RpcError) as failure:
        for message in call:
            received.append(message.chunk)
    assert received == chunks
    assert (failure.value.code(), failure.value.details()) == \
        (grpc.StatusCode.DATA_LOSS, "disk gone")
    assert stack.records(TARGET) == ["TRACE handle()", "DEBUG Terminating"]


@pytest.mark.parametrize("code,message", [(grpc.StatusCode.NOT_FOUND, "no file file-1"),
                                          (grpc.StatusCode.PERMISSION_DENIED, "not yours")])
def test_a_store_failure_at_the_start_is_the_calls_status(stack, store, code, message):
    store.script(METHOD, status=(code, message))
    with pytest.raises(grpc.RpcError) as failure:
        list(download(stack))
    assert (failure.value.code(), failure.value.details()) == (code, message)
    assert stack.records(TARGET) == ["TRACE handle()"]  # no transfer, no task


# (case, chunk size, chunks, most chunks the store may be ahead of the agent): the queue's
# bound plus what the transports on either side hold (about 2 MiB towards the store and a
# few chunks towards the agent).
SLOW_READERS = [
    ("128 chunks", 64 * KIB, 300, 128 + 48),
    ("16 MiB", 1 * MIB, 48, 16 + 8),
]


@pytest.mark.parametrize("case,size,count,most_ahead", SLOW_READERS,
                         ids=[s[0] for s in SLOW_READERS])
def test_the_store_is_read_no_faster_than_the_agent_takes_chunks(stack, store, case, size, count,
                                                                 most_ahead):
    chunks = [chunk(i, size) for i in range(count)]
    store.script(METHOD, messages=stored(chunks))
    call = download(stack)
    received = [next(call).chunk]
    ahead = settled(lambda: store.sent[METHOD]) - len(received)
    assert ahead <= most_ahead, ahead
    assert ahead < count - 1  # the store really waits for the agent
    for message in call:
        received.append(message.chunk)
        if len(received) % 40 == 0:
            assert store.sent[METHOD] - len(received) <= most_ahead
    assert received == chunks


def test_an_agent_that_leaves_ends_the_store_call(stack, store):
    store.script(METHOD, messages=stored([b"z"] * 200), delay_between=0.02)
    call = download(stack)
    assert [next(call).chunk for _ in range(2)] == [b"z", b"z"]
    call.cancel()
    assert wait_for(lambda: METHOD in store.cancelled)
    assert store.sent[METHOD] < 200
    assert wait_for(lambda: stack.records(TARGET, settle=0) == ["TRACE handle()",
                                                               "DEBUG Terminating"])


def test_an_agent_that_leaves_ends_a_stalled_store_call(stack, store):
    noticed = []

    def stalled(request, context):
        yield store_pb("StreamDownloadedFileResponse")(chunk=b"first")
        deadline = time.monotonic() + 30
        while context.is_active() and time.monotonic() < deadline:
            time.sleep(0.02)
        noticed.append(time.monotonic())

    store.script(METHOD, messages=stalled)
    call = download(stack)
    assert next(call).chunk == b"first"
    time.sleep(0.2)  # the server now waits for the store's next chunk
    left = time.monotonic()
    call.cancel()
    assert wait_for(lambda: noticed)
    assert noticed[0] - left < 5
    assert wait_for(lambda: stack.records(TARGET, settle=0) == ["TRACE handle()",
                                                               "DEBUG Terminating"])


def test_concurrent_downloads_each_get_their_own_file(stack, store):
    def by_id(request, context):
        return (store_pb("StreamDownloadedFileResponse")(chunk=f"{request.id}:{i}".encode())
                for i in range(50))

    store.script(METHOD, messages=by_id)
    results = {}

    def fetch(file_id):
        results[file_id] = [m.chunk for m in download(stack, file_id)]

    threads = [threading.Thread(target=fetch, args=(f"f{i}",)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {f"f{i}": [f"f{i}:{n}".encode() for n in range(50)] for i in range(8)}


def test_debug_level_logs_the_end_of_each_transfer_only():
    with AgentStack("-d") as stack:
        stack.store.script(METHOD, messages=stored([b"a", b"b"]))
        assert [m.chunk for m in download(stack)] == [b"a", b"b"]
        assert stack.records(TARGET) == ["DEBUG Terminating"]
