"""The client channel against a raw HTTP/2 server, for replies a gRPC server never sends."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from conftest import bin_dir  # noqa: E402
from fake_client_probe import ClientProbe  # noqa: E402
from fake_h2_server import (FakeH2Server, close_connection, data, frame, headers,  # noqa: E402
                            reset, trailers, trailers_only)

PATH = "/velmora.store.v1.Store/FindPlan"

CASES = [
    # (reply actions, expected result line)
    ([headers(), data(frame(b"\x0a\x01a")), trailers(0)], "ok 0a0161"),
    ([headers(), data(frame(b"")), trailers(0)], "ok "),
    ([trailers_only(5, "no%20such%20plan")], "status 5 no such plan"),
    ([trailers_only(0)], "status 13 Missing response message."),
    ([headers(), trailers(0)], "status 13 Missing response message."),
    ([headers(), data(frame(b"\x0a\x01a")), trailers(14, "gone")], "status 14 gone"),
    ([headers(), data(frame(b"a", flag=1)), trailers(0)],
     "status 13 protocol error: received message with compressed-flag but no grpc-encoding was "
     "specified"),
    ([headers(), data(frame(b"a", flag=2)), trailers(0)],
     "status 13 protocol error: received message with invalid compression flag: 2 (valid flags "
     "are 0 and 1) while receiving response with status: 200 OK"),
    ([headers(), data(frame(b"\x0a\x01a")[:-1]), trailers(0)], "status 13 Unexpected EOF decoding stream."),
    ([headers(), data(b"\x00\x00"), trailers(0)], "status 13 Unexpected EOF decoding stream."),
    ([headers(), data(frame(b"\x0a\x01a")[:-1], end_stream=True)], "status 13 Unexpected EOF decoding stream."),
    ([headers(), data(frame(b"", length=4194305))],
     "status 11 Error, decoded message length too large: found 4194305 bytes, the limit is: "
     "4194304 bytes"),
    ([headers(404, content_type="text/html"), data(b"<html>", end_stream=True)],
     "status 12 grpc-status header missing, mapped from HTTP status code 404"),
    ([headers(503, content_type=None, end_stream=True)],
     "status 14 grpc-status header missing, mapped from HTTP status code 503"),
    ([headers(401, content_type=None, end_stream=True)],
     "status 16 grpc-status header missing, mapped from HTTP status code 401"),
    ([headers(400, content_type=None, end_stream=True)],
     "status 13 grpc-status header missing, mapped from HTTP status code 400"),
    ([headers(500, content_type=None, end_stream=True)],
     "status 2 grpc-status header missing, mapped from HTTP status code 500"),
    ([trailers_only(9, "refused", status=503)], "status 9 refused"),
    ([headers(200, content_type="text/plain"), data(b"hello", end_stream=True)],
     'status 2 invalid content-type of the reply: "text/plain"'),
    ([headers(), data(frame(b"\x0a\x01a"), end_stream=True)],
     "status 2 the reply ended without a grpc-status"),
    ([headers(), reset(2)], "status 13 stream reset by the server: INTERNAL_ERROR"),
    ([headers(), reset(7)], "status 14 stream reset by the server: REFUSED_STREAM"),
    ([headers(), reset(11)], "status 8 stream reset by the server: ENHANCE_YOUR_CALM"),
]


@pytest.fixture(name="server", scope="module")
def server_fixture():
    with FakeH2Server() as server:
        yield server


@pytest.fixture(name="probe", scope="module")
def probe_fixture(server):
    with ClientProbe(os.path.join(bin_dir(), "grpc-client-probe"), server.url) as probe:
        assert probe.first_line == "connected"
        yield probe


@pytest.mark.parametrize("actions,expected", CASES)
def test_reply_rules(server, probe, actions, expected):
    server.script(PATH, actions)
    assert probe.unary(PATH, b"\x0a\x01x") == expected


def test_request_is_one_plain_frame(server, probe):
    server.requests.clear()
    server.script(PATH, [trailers_only(0)])
    probe.unary(PATH, b"\x0a\x03abc")
    assert server.requests == [(PATH, frame(b"\x0a\x03abc"))]


def test_lost_connection_fails_the_call_and_the_next_call_reconnects(server, probe):
    before = server.connections
    server.script(PATH, [headers(), close_connection()])
    line = probe.unary(PATH)
    assert line.startswith("status 14 connection to 127.0.0.1:"), line
    server.script(PATH, [headers(), data(frame(b"")), trailers(0)])
    assert probe.unary(PATH) == "ok "
    assert server.connections == before + 1


def test_stream_with_bad_frame_ends_with_the_error(server, probe):
    server.script(PATH, [headers(), data(frame(b"\x0a\x01a") + frame(b"b", flag=1)), trailers(0)])
    assert probe.stream(PATH) == [
        "started", "item 0a0161",
        "status 13 protocol error: received message with compressed-flag but no grpc-encoding "
        "was specified"]
