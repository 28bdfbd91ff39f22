"""Flow control as every HTTP/2 client and proxy uses it, against the gRPC test server: frames
padded as RFC 9113 allows, small calls beside uploads that fill the connection's budget, and
more calls at once than one connection takes, which a client queues and a proxy spreads over
further connections once the server has announced how many streams it takes. Clients are
h2 (an independent HTTP/2 stack that pads on request), grpcio and raw HTTP/2."""

import asyncio
import os
import sys
import threading
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from concurrent_calls import calls_at_once  # noqa: E402
from h2_client import H2Client, ServerProcess, frame, messages  # noqa: E402

TEST = "/velmora.test.v1.Test/"
MIB = 1 << 20
# The streams one connection takes at once, as announced: what its 64 MiB budget always holds
# with their windows open, beside the room kept for small calls.
ANNOUNCED_STREAMS = 921
ident = lambda x: x  # noqa: E731


@pytest.fixture(scope="module")
def server():
    process = ServerProcess("grpc-test-server")
    yield process
    process.stop()


def unary(channel, method):
    return channel.unary_unary(TEST + method, request_serializer=ident,
                               response_deserializer=ident)


def upload(channel):
    return channel.stream_unary(TEST + "Drain", request_serializer=ident,
                                response_deserializer=ident)


# --- padding ---

PADS = [None, 0, 1, 255]


@pytest.mark.parametrize("pad", PADS, ids=["plain", "pad-0", "pad-1", "pad-255"])
def test_padded_calls_complete_like_plain_ones(server, pad):
    # A 100 KiB unary call sent exactly within the windows, and an upload of 24 messages of
    # 1 MiB on one stream: every frame padded, each padded frame counted against both windows.
    client = H2Client(server.port)
    try:
        body = bytes(range(256)) * 400
        sid = client.start(TEST + "Echo")
        client.send(sid, frame(body), end_stream=True, pad_length=pad)
        response = client.wait(sid, timeout=20)
        assert response.header("grpc-status", response.trailers) == "0"
        assert messages(response.data) == [body]

        sid = client.start(TEST + "Drain")
        client.send(sid, frame(b"u" * MIB) * 24, end_stream=True, pad_length=pad, timeout=20)
        response = client.wait(sid, timeout=20)
        assert response.header("grpc-status", response.trailers) == "0"
        assert messages(response.data) == [str(24 * MIB).encode()]
    finally:
        client.close()


def test_a_connection_that_carried_megabytes_of_padding_still_takes_a_plain_call(server):
    # 4 MiB of padding (a byte of data per frame, 255 bytes of padding) counts against the
    # connection's window too, and comes back as it arrives: a plain call larger than that
    # window goes through after it.
    client = H2Client(server.port)
    try:
        frames = 4 * MIB // 256
        sid = client.start(TEST + "Drain")
        client.send(sid, frame(b"p" * (frames - 5)), end_stream=True, pad_length=255,
                    frame_data=1, timeout=60)
        assert messages(client.wait(sid, timeout=20).data) == [str(frames - 5).encode()]
        body = b"q" * (3 * MIB // 2)
        response = client.call(TEST + "Echo", frame(body), timeout=20)
        assert messages(response.data) == [body]
    finally:
        client.close()


# --- small calls beside large uploads ---

@pytest.mark.parametrize("uploads", [10, 16, 30])
def test_small_calls_are_answered_beside_uploads_filling_the_connection(server, uploads):
    # One grpcio channel: client-streaming uploads of 4 MiB messages, more of them at once
    # than the connection's budget holds (about fifteen), so one message at a time completes
    # over the budget in the connection's turn; beside them five threads of small Echo calls.
    # None of the small calls is refused. An upload whose first message does not fit has not
    # acted yet and may be refused (UNAVAILABLE, for its client to retry).
    with grpc.insecure_channel(server.address) as channel:
        grpc.channel_ready_future(channel).result(timeout=10)
        stop = threading.Event()
        failures, answered, uploaded = [], [], []

        def uploading():
            message = b"m" * (4 * MIB - 16)
            while not stop.is_set():
                try:
                    upload(channel)(iter([message] * 3), timeout=60)
                    uploaded.append(1)
                except grpc.RpcError as e:
                    failures.append(("upload", e.code()))

        def calling():
            while not stop.is_set():
                try:
                    assert unary(channel, "Echo")(b"small", timeout=30) == b"small"
                    answered.append(1)
                except grpc.RpcError as e:
                    failures.append(("small", e.code()))

        threads = [threading.Thread(target=uploading) for _ in range(uploads)]
        threads += [threading.Thread(target=calling) for _ in range(5)]
        for t in threads:
            t.start()
        time.sleep(8)
        stop.set()
        for t in threads:
            t.join(timeout=120)
    small = [code for kind, code in failures if kind == "small"]
    refused_uploads = [code for kind, code in failures if kind == "upload"]
    print(f"{uploads} uploads: {len(answered)} small calls answered, {len(small)} failed; "
          f"{len(uploaded)} uploads done, {len(refused_uploads)} refused")
    assert small == []
    assert set(refused_uploads) <= {grpc.StatusCode.UNAVAILABLE}
    assert answered and uploaded


# --- how many streams one connection takes ---

def test_a_channel_queues_calls_past_the_limit_and_all_are_answered(server):
    # 2,000 unary calls of a second each, and 2,000 client-streaming calls whose bodies stay
    # open for a second, all at once on one grpcio channel: the calls past the announced limit
    # wait in the client until earlier ones end, and every one is answered.
    address = server.address
    unary_seconds, replies = asyncio.run(calls_at_once(address, "unary", 2000))
    streaming_seconds, uploads = asyncio.run(calls_at_once(address, "streaming", 2000))
    print(f"2,000 one-second unary calls: {unary_seconds:.1f} s; "
          f"2,000 client-streaming calls open for a second: {streaming_seconds:.1f} s")
    assert [r for r in replies if r != b"done"] == []
    assert [u for u in uploads if u != b"9"] == []


def test_streams_past_the_limit_on_one_connection_are_refused_alone(server):
    # A client that ignores the announced limit: each stream past it is refused
    # (REFUSED_STREAM, which a client may retry), as RFC 9113 allows, while the connection
    # and its other calls go on; once a stream ends another is taken.
    c = h2_raw.spread_streams(server.port, ANNOUNCED_STREAMS + 20, h2_raw.grpc_request_block(
        TEST + "Hold", [("x-hold-ms", "60000")]), limit=0)[0]
    streams = range(1, 2 * (ANNOUNCED_STREAMS + 20), 2)
    assert c.read_for(10, lambda: len(c.resets) >= 20)
    assert set(c.resets) == set(streams[ANNOUNCED_STREAMS:])
    assert set(c.resets.values()) == {h2_raw.REFUSED_STREAM}
    c.send_all(h2_raw.rst_stream(1))
    sid = streams[-1] + 2
    c.send_all(h2_raw.headers(sid, h2_raw.grpc_request_block(TEST + "Echo")) +
               h2_raw.data_frames(sid, frame(b"after"), True))
    assert c.read_for(10, lambda: sid in c.ended)
    assert sid not in c.resets and c.grpc_status(sid) == 0
    assert not c.closed and not c.frames_on(0, h2_raw.GOAWAY)
    c.reset_close()
