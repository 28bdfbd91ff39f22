"""The client channel's call rules, against the grpcio fake store (a real gRPC server)."""

import os
import socket
import sys
import threading
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import fake_backends  # noqa: E402
from conftest import bin_dir  # noqa: E402
from fake_client_probe import ClientProbe  # noqa: E402

NOOP = "/velmora.store.v1.Store/Noop"
FIND_PLAN = "/velmora.store.v1.Store/FindPlan"
STREAM = "/velmora.store.v1.Store/StreamDownloadedFile"
LIMIT = 4194304


def probe_binary():
    return os.path.join(bin_dir(), "grpc-client-probe")


@pytest.fixture(name="backends")
def backends_fixture():
    with fake_backends.FakeBackends() as backends:
        yield backends


@pytest.fixture(name="probe")
def probe_fixture(backends):
    with ClientProbe(probe_binary(), backends.url) as probe:
        assert probe.first_line == "connected"
        yield probe


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


UNARY_CASES = [
    # (script for FindPlan, expected result line)
    (dict(reply=b"\x0a\x02p1"), "ok 0a027031"),
    (dict(), "ok "),  # an empty message is a message
    (dict(status=(grpc.StatusCode.NOT_FOUND, "no such plan")), "status 5 no such plan"),
    (dict(status=(grpc.StatusCode.INTERNAL, "caf\u00e9 100% done")), "status 13 caf\u00e9 100% done"),
    (dict(messages=[]), "status 13 Missing response message."),
    (dict(messages=[b"\x0a\x01a", b"\x0a\x01b"]), "ok 0a0161"),
    (dict(messages=[b"\x0a\x01a"], status=(grpc.StatusCode.UNAVAILABLE, "gone")), "status 14 gone"),
    (dict(messages=[b"\x0a\x01a", b"\xff"]),
     "status 13 failed to decode Protobuf message: probe refuses 0xff"),
    (dict(messages=[b"\xff", b"\x0a\x01a"]),
     "status 13 failed to decode Protobuf message: probe refuses 0xff"),
    (dict(messages=[b"\x0a\x01a", b"x" * (LIMIT + 1)]),
     f"status 11 Error, decoded message length too large: found {LIMIT + 1} bytes, "
     f"the limit is: {LIMIT} bytes"),
]


@pytest.mark.parametrize("script,expected", UNARY_CASES)
def test_unary_reply_rules(backends, probe, script, expected):
    backends.store.script("FindPlan", **script)
    assert probe.unary(FIND_PLAN, b"\x0a\x01x") == expected
    # The request went out once, as sent.
    assert [r.id for r in backends.store.requests("FindPlan")] == ["x"]


def test_message_size_limit_boundary(backends, probe):
    backends.store.script("FindPlan", reply=b"\x00" * LIMIT)
    line = probe.unary(FIND_PLAN)
    assert line.startswith("ok ") and len(line) == 3 + 2 * LIMIT
    backends.store.script("FindPlan", reply=b"\x00" * (LIMIT + 1))
    assert probe.unary(FIND_PLAN) == (
        f"status 11 Error, decoded message length too large: found {LIMIT + 1} bytes, "
        f"the limit is: {LIMIT} bytes")
    # The channel is still usable after a refused reply.
    assert probe.unary(NOOP) == "ok "


def test_large_request_has_no_limit_of_its_own(backends, probe):
    body = b"\x0a" + b"\x80\x80\x80\x03" + b"y" * (6 << 20)  # id of 6 MiB
    assert probe.unary(FIND_PLAN, body) == "ok "
    assert len(backends.store.requests("FindPlan")[0].id) == 6 << 20


STREAM_CASES = [
    (dict(messages=[]), ["started", "end"]),
    (dict(messages=[b"\x0a\x01x", b"\x0a\x01y"]), ["started", "item 0a0178", "item 0a0179", "end"]),
    (dict(messages=[b"\x0a\x01x", b"\x0a\x01y"], status=(grpc.StatusCode.UNAVAILABLE, "boom")),
     ["started", "item 0a0178", "item 0a0179", "status 14 boom"]),
    (dict(status=(grpc.StatusCode.NOT_FOUND, "no file")), ["status 5 no file"]),
    (dict(messages=[b"\x0a\x01x", b"x" * (LIMIT + 1)]),
     ["started", "item 0a0178",
      f"status 11 Error, decoded message length too large: found {LIMIT + 1} bytes, "
      f"the limit is: {LIMIT} bytes"]),
]


@pytest.mark.parametrize("script,expected", STREAM_CASES)
def test_server_streaming_rules(backends, probe, script, expected):
    backends.store.script("StreamDownloadedFile", **script)
    assert probe.stream(STREAM, b"\x0a\x01f") == expected


def test_large_stream_arrives_whole_and_in_order(backends, probe):
    chunks = [bytes([i]) * 700_000 for i in range(1, 21)]  # 14 MB, beyond every window
    backends.store.script("StreamDownloadedFile", messages=[b"\x0a" + b"\xe0\xdc\x2a" + c for c in chunks])
    lines = probe.stream(STREAM)
    assert lines[0] == "started" and lines[-1] == "end"
    items = [bytes.fromhex(line[5:]) for line in lines[1:-1]]
    assert [item[4:] for item in items] == chunks


def test_dropping_a_stream_ends_the_call(backends, probe):
    # 200 chunks 50 ms apart: the whole reply would take 10 s.
    backends.store.script("StreamDownloadedFile", messages=[b"\x0a\x01z"] * 200, delay_between=0.05)
    assert probe.stream(STREAM, take=2) == ["started", "item 0a017a", "item 0a017a", "dropped"]
    deadline = time.monotonic() + 8
    while not backends.store.cancelled and time.monotonic() < deadline:
        time.sleep(0.05)
    assert backends.store.cancelled == ["StreamDownloadedFile"]
    assert probe.unary(NOOP) == "ok "


def test_concurrent_calls_share_one_connection(backends, probe):
    backends.store.script("Noop", delay=1.0)
    assert probe.call(f"concurrent 64 {NOOP} -")[-1] == "concurrent ok=64 failed=0"
    assert backends.store.max_in_flight == 64
    assert len(backends.store.peers) == 1


def test_calls_beyond_the_servers_stream_limit_wait_their_turn():
    options = [("grpc.max_concurrent_streams", 4)]
    with fake_backends.FakeBackends(options=options) as backends:
        backends.store.script("Noop", delay=0.2)
        with ClientProbe(probe_binary(), backends.url) as probe:
            assert probe.first_line == "connected"
            assert probe.call(f"concurrent 24 {NOOP} -")[-1] == "concurrent ok=24 failed=0"
        assert backends.store.max_in_flight <= 4
        assert len(backends.store.peers) == 1


def test_cancelled_call_resets_its_stream(backends, probe):
    backends.store.script("FindPlan", delay=3)
    assert probe.call(f"cancel 100 {FIND_PLAN} -")[-1] == "cancelled"
    deadline = time.monotonic() + 5
    while backends.store.in_flight and time.monotonic() < deadline:
        time.sleep(0.05)
    assert backends.store.in_flight == 0
    assert probe.unary(NOOP) == "ok "


def test_not_ready_channel_sends_nothing():
    port = free_port()
    with ClientProbe(probe_binary(), f"http://127.0.0.1:{port}", lazy=True) as probe:
        line = probe.unary(NOOP)
        assert line.startswith("status 2 Service was not ready: "), line
        assert "Connection refused" in line
        # The backend comes up: the next call connects on demand.
        with fake_backends.FakeBackends(port=port) as backends:
            assert probe.unary(NOOP) == "ok "
            assert len(backends.store.requests("Noop")) == 1


def test_connecting_at_once_reports_the_cause():
    port = free_port()
    with ClientProbe(probe_binary(), f"http://127.0.0.1:{port}") as probe:
        assert probe.first_line == f"connect-error error connecting to 127.0.0.1:{port}: Connection refused"


def test_backend_restarted_between_calls(backends, probe):
    assert probe.unary(NOOP) == "ok "
    backends.restart()
    assert probe.unary(NOOP) == "ok "
    backends.stop()
    assert probe.unary(NOOP).startswith("status 2 Service was not ready: ")
    backends.start()
    assert probe.unary(NOOP) == "ok "


def test_backend_dying_mid_call_fails_the_call(backends, probe):
    backends.store.script("FindPlan", delay=5)
    probe.send(f"unary {FIND_PLAN} -")
    time.sleep(0.3)
    threading.Thread(target=backends.stop, kwargs={"grace": 0}, daemon=True).start()
    line = probe.read_line(timeout=10)
    assert line.startswith("status "), line
    assert not line.startswith("status 0")


def test_password_never_appears_in_errors():
    port = free_port()
    with ClientProbe(probe_binary(), f"http://user:hunter2@127.0.0.1:{port}", lazy=True) as probe:
        line = probe.unary(NOOP)
        assert line.startswith("status 2 Service was not ready: ")
        assert "hunter2" not in line
