"""Flow control of the client channel's server-streaming calls, against the grpcio fake
store: a stream nobody reads stops the store's sending for that stream only, and streams
left unread never stall the other calls on the shared connection."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import fake_backends  # noqa: E402
from conftest import bin_dir  # noqa: E402
from fake_client_probe import ClientProbe  # noqa: E402

NOOP = "/velmora.store.v1.Store/Noop"
STREAM = "/velmora.store.v1.Store/StreamDownloadedFile"
CHUNK = 64 * 1024
CHUNKS = 128  # 8 MiB per stream


def chunks(request, context):
    for _ in range(CHUNKS):
        yield b"\x0a\x80\x80\x04" + b"c" * CHUNK


@pytest.fixture(name="backends")
def backends_fixture():
    with fake_backends.FakeBackends() as backends:
        yield backends


def settled_sent(store, quiet=0.5, timeout=15):
    """The number of stream messages the store got sent, once it stops growing."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = store.sent["StreamDownloadedFile"]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
        time.sleep(0.05)
    raise AssertionError(f"the store kept sending: {last}")


def test_unread_streams_stop_the_store_and_leave_the_connection_usable(backends):
    held = 24  # together their stream windows exceed the connection's window
    backends.store.script("StreamDownloadedFile", messages=chunks)
    with ClientProbe(os.path.join(bin_dir(), "grpc-client-probe"), backends.url) as probe:
        assert probe.call(f"hold {held} {STREAM} -") == [f"held {held}"]
        sent = settled_sent(backends.store)
        # Each unread stream holds about its window (1 MiB) plus what the store's transport
        # buffers; nowhere near the whole 8 MiB.
        assert sent < held * CHUNKS // 2, sent
        assert probe.unary(NOOP, timeout=10) == "ok "
        assert probe.call("release") == [f"released {held}"]
        deadline = time.monotonic() + 10
        while len(backends.store.ended) < held and time.monotonic() < deadline:
            time.sleep(0.05)
        assert backends.store.ended.count("StreamDownloadedFile") == held
        assert backends.store.sent["StreamDownloadedFile"] < held * CHUNKS
