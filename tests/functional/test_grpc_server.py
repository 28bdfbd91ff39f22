"""The gRPC server layer against real peers (python grpcio and raw HTTP/2 through h2), with
the test-only service of grpc-test-server: framing, statuses, headers, deadlines, resets and
connection settings."""

import os
import socket
import sys
import time
from concurrent import futures

import grpc
import h2.events
import h2.settings
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from h2_client import H2Client, ServerProcess, frame, messages  # noqa: E402

TEST = "/velmora.test.v1.Test/"
ident = lambda x: x  # noqa: E731


@pytest.fixture(scope="module")
def server():
    process = ServerProcess("grpc-test-server")
    yield process
    process.stop()


@pytest.fixture
def h2c(server):
    client = H2Client(server.port)
    yield client
    client.close()


@pytest.fixture(scope="module")
def channel(server):
    with grpc.insecure_channel(server.address) as ch:
        yield ch


def unary(channel, method, request, **kw):
    return channel.unary_unary(TEST + method, request_serializer=ident,
                               response_deserializer=ident)(request, **kw)


def cancelled_count(channel):
    return int(unary(channel, "Cancelled", b""))


def wait_for_count(channel, expected, timeout=3):
    deadline = time.time() + timeout
    while cancelled_count(channel) < expected and time.time() < deadline:
        time.sleep(0.02)
    assert cancelled_count(channel) == expected


def status_of(response):
    block = response.status_block()
    return response.header("grpc-status", block), response.header("grpc-message", block)


# --- normal calls through grpcio ---

def test_unary_stream_and_bidi_calls(channel):
    assert unary(channel, "Echo", b"hello") == b"hello"
    assert unary(channel, "Echo", b"") == b""
    big = bytes(range(256)) * 16384  # 4,194,304 bytes: the largest accepted message
    assert unary(channel, "Echo", big) == big
    stream = channel.unary_stream(TEST + "Stream", request_serializer=ident,
                                  response_deserializer=ident)
    assert [len(m) for m in stream(b"3 200000")] == [200000] * 3
    bidi = channel.stream_stream(TEST + "Bidi", request_serializer=ident,
                                 response_deserializer=ident)
    sent = [b"a", b"", b"x" * 3000000, b"z"]
    assert list(bidi(iter(sent))) == sent


def test_many_concurrent_calls_on_one_connection(channel):
    with futures.ThreadPoolExecutor(32) as pool:
        results = list(pool.map(lambda i: unary(channel, "Echo", str(i).encode()), range(300)))
    assert results == [str(i).encode() for i in range(300)]


def test_status_with_metadata_message_and_details(channel):
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "Fail", b"3 - bad thing `x` 100%")
    assert err.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert err.value.details() == "bad thing `x` 100%"
    assert ("x-extra", "1") in err.value.trailing_metadata()


def test_oversized_request_refused(channel):
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "Echo", b"z" * 4194305)
    assert err.value.code() == grpc.StatusCode.OUT_OF_RANGE
    assert err.value.details() == ("Error, decoded message length too large: found 4194305 "
                                   "bytes, the limit is: 4194304 bytes")


def test_request_headers_reach_the_handler_as_sent(h2c):
    r = h2c.call(TEST + "Headers", frame(b""),
                 extra=[("authorization", "Bearer "), ("x-pad", "  two  "), ("x-multi", "1"),
                        ("x-multi", "2")],
                 trailers=[("x-trailer", "t")])
    text = messages(r.data)[0].decode()
    headers, trailers = text.split("--\n")
    assert "authorization: Bearer \n" in headers
    assert "x-pad:   two  \n" in headers
    assert "x-multi: 1\nx-multi: 2\n" in headers
    assert "te: trailers\n" in headers and "content-type: application/grpc\n" in headers
    assert trailers == "x-trailer: t\n"


# --- reply headers and trailers as bytes on the wire ---

def test_trailers_only_status_header_order_and_encoding(h2c):
    r = h2c.call(TEST + "Fail",
                 frame(b"5 \x01\x02\xff not here: `a` {b} 100% #1 <> ?\"\x7f\xc3\xa9.ok"))
    assert r.headers_ended_stream and r.trailers is None and r.data == b""
    names = [k for k, _ in r.headers]
    # Reserved names ("grpc-status", "te") in the status metadata are dropped.
    assert names == [":status", "content-type", "x-extra", "grpc-status", "grpc-message",
                     "grpc-status-details-bin", "date"]
    assert r.header(":status") == "200"
    assert r.header("content-type") == "application/grpc"
    assert r.header("grpc-status") == "5"
    assert r.header("grpc-message") == ("not%20here:%20%60a%60%20%7Bb%7D%20100%25%20%231%20"
                                        "%3C%3E%20%3F%22%7F%C3%A9.ok")
    assert r.header("grpc-status-details-bin") == "AQL/"


# (request of Fail, header names between content-type and date, grpc-status-details-bin)
STATUS_FIELD_CASES = [
    (b"9", ["x-extra", "grpc-status"], None),
    (b"9 - m", ["x-extra", "grpc-status", "grpc-message"], None),
    (b"9 a", ["x-extra", "grpc-status", "grpc-status-details-bin"], "YQ"),
    (b"9 ab m", ["x-extra", "grpc-status", "grpc-message", "grpc-status-details-bin"], "YWI"),
]


@pytest.mark.parametrize("request_text,names,details", STATUS_FIELD_CASES)
def test_empty_message_and_details_are_left_out(h2c, request_text, names, details):
    # Details are base64 without padding ("YQ", not "YQ=="); the reserved names of the status
    # metadata (te, user-agent, content-type, grpc-message, grpc-message-type, grpc-status)
    # never reach the reply.
    r = h2c.call(TEST + "Fail", frame(request_text))
    assert r.headers_ended_stream
    assert [k for k, _ in r.headers] == [":status", "content-type", *names, "date"]
    assert r.header("content-type") == "application/grpc"
    assert r.header("grpc-status-details-bin") == details


def test_reply_headers_messages_and_trailers(h2c):
    r = h2c.call(TEST + "Stream", frame(b"2 3 10 tail%end"))
    assert [k for k, _ in r.headers] == [":status", "content-type", "x-stream", "date"]
    assert messages(r.data) == [b"aaa", b"bbb"]
    assert r.trailers == [("grpc-status", "10"), ("grpc-message", "tail%25end")]
    ok = h2c.call(TEST + "Stream", frame(b"1 0"))
    assert messages(ok.data) == [b""]
    assert ok.trailers == [("grpc-status", "0")]
    date = ok.header("date")
    assert date.endswith(" GMT") and len(date) == 29


# --- request framing failures ---

FRAMING_CASES = [
    ("empty body", b"", "13", "Missing request message."),
    ("compressed flag", frame(b"ab", flag=1), "13",
     "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
    ("invalid flag", frame(b"ab", flag=2), "13",
     "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and "
     "1), while sending request"),
    ("truncated prefix", b"\x00\x00\x00", "13", "Unexpected EOF decoding stream."),
    ("truncated message", frame(b"ab", length=5), "13", "Unexpected EOF decoding stream."),
    ("second message truncated", frame(b"a") + frame(b"b", length=2), "13",
     "Unexpected EOF decoding stream."),
    ("oversized prefix only", frame(b"", length=4194305), "11",
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
]


@pytest.mark.parametrize("name,body,code,message", FRAMING_CASES,
                         ids=[c[0] for c in FRAMING_CASES])
def test_request_framing_failures(h2c, name, body, code, message):
    r = h2c.call(TEST + "Echo", body)
    assert r.headers_ended_stream
    assert status_of(r) == (code, message.replace(" ", "%20").replace("`", "%60"))


def test_oversized_prefix_answered_before_the_body(h2c):
    sid = h2c.start(TEST + "Echo")
    h2c.send(sid, frame(b"", length=4194305) + b"x" * 100)
    r = h2c.wait(sid, reset=True)
    assert status_of(r)[0] == "11"
    # The client had not finished sending: the server stops it without an error.
    assert r.reset == 0


@pytest.mark.parametrize("encoding", ["gzip", "deflate", "IDENTITY", "", "identity "])
def test_compressed_request_refused(h2c, encoding):
    r = h2c.call(TEST + "Echo", frame(b"x"), extra=[("grpc-encoding", encoding)])
    assert [k for k, _ in r.headers][1:-1] == ["content-type", "grpc-accept-encoding",
                                               "grpc-status", "grpc-message"]
    assert r.header("grpc-accept-encoding") == "identity"
    shown = encoding.replace(" ", "%20")
    assert status_of(r) == ("12", f"Content%20is%20compressed%20with%20%60{shown}%60%20which"
                                  "%20isn't%20supported")


def test_non_utf8_encoding_is_shown_as_bytes(h2c):
    sid = h2c.start(TEST + "Echo", headers=h2c.request_headers(TEST + "Echo") +
                    [(b"grpc-encoding", b"g\xffz")])
    h2c.send(sid, frame(b"x"), end_stream=True)
    r = h2c.wait(sid)
    assert status_of(r) == ("12", "Content%20is%20compressed%20with%20%60[103,%20255,%20122]%60"
                                  "%20which%20isn't%20supported")


def test_identity_encoding_still_refuses_compressed_flag(h2c):
    r = h2c.call(TEST + "Echo", frame(b"x", flag=1), extra=[("grpc-encoding", "identity")])
    assert status_of(r)[0] == "13"
    ok = h2c.call(TEST + "Echo", frame(b"x"), extra=[("grpc-encoding", "identity")])
    assert messages(ok.data) == [b"x"]
    # Only the first "grpc-encoding" counts; "grpc-accept-encoding" is not looked at.
    ok = h2c.call(TEST + "Echo", frame(b"y"),
                  extra=[("grpc-encoding", "identity"), ("grpc-encoding", "gzip"),
                         ("grpc-accept-encoding", "gzip")])
    assert messages(ok.data) == [b"y"]
    r = h2c.call(TEST + "Echo", frame(b"y"),
                 extra=[("grpc-encoding", "gzip"), ("grpc-encoding", "identity")])
    assert status_of(r)[0] == "12"


def test_unknown_service_path(h2c):
    for path in ["/velmora.store.v1.Store/Noop", "/nothing", "/", "/a/b/c"]:
        r = h2c.call(path, frame(b"x"))
        assert r.headers_ended_stream, path
        assert [k for k, _ in r.headers] == [":status", "grpc-status", "content-type", "date"]
        assert r.header("grpc-status") == "12" and r.header(":status") == "200"


def test_unary_handler_waits_for_the_end_of_the_body(h2c):
    # The first message is complete, but the client may still send more (or trailers): no
    # reply until the body has ended.
    sid = h2c.start(TEST + "Echo")
    h2c.send(sid, frame(b"first"))
    h2c.pump(lambda: h2c.responses[sid].headers is not None, timeout=0.5)
    assert h2c.responses[sid].headers is None
    h2c.send(sid, frame(b"second"))
    h2c.end(sid, [("x-late", "t")])
    r = h2c.wait(sid)
    assert messages(r.data) == [b"first"] and r.trailers == [("grpc-status", "0")]


def test_get_without_grpc_headers_is_served(h2c):
    r = h2c.call(TEST + "Echo", frame(b"hi"), method="GET", grpc=False)
    assert messages(r.data) == [b"hi"] and r.trailers == [("grpc-status", "0")]


def test_query_is_not_part_of_the_route(h2c):
    r = h2c.call(TEST + "Echo?x=1", frame(b"q"))
    assert messages(r.data) == [b"q"]


# --- deadlines and cancellation ---

def test_deadline_cancels_the_handler(channel, h2c):
    before = cancelled_count(channel)
    start = time.time()
    r = h2c.call(TEST + "Sleep", frame(b"3000"), extra=[("grpc-timeout", "300m")])
    elapsed = time.time() - start
    assert 0.25 < elapsed < 2.5
    assert r.headers_ended_stream
    assert status_of(r) == ("1", "Timeout%20expired")
    assert [k for k, _ in r.headers] == [":status", "content-type", "grpc-status", "grpc-message",
                                         "date"]
    # The handler unwinds on its own loop just after the reply has left.
    wait_for_count(channel, before + 1)


@pytest.mark.parametrize("timeout", ["1x", "123456789m", "S", "+S", "-1S", "1.5S", "10 S"])
def test_malformed_timeout_is_ignored(h2c, timeout):
    r = h2c.call(TEST + "Sleep", frame(b"50"), extra=[("grpc-timeout", timeout)])
    assert messages(r.data) == [b"done"]


@pytest.mark.parametrize("timeout", ["0H", "0M", "0S", "+100m", "100000u", "99999999n"])
def test_every_unit_sets_a_deadline(h2c, timeout):
    r = h2c.call(TEST + "Sleep", frame(b"3000"), extra=[("grpc-timeout", timeout)])
    assert r.headers_ended_stream
    assert status_of(r) == ("1", "Timeout%20expired")


@pytest.mark.parametrize("timeout", ["+1S", "12345678m", "1M", "1H"])
def test_well_formed_long_timeout_allows_the_call(h2c, timeout):
    r = h2c.call(TEST + "Sleep", frame(b"50"), extra=[("grpc-timeout", timeout)])
    assert messages(r.data) == [b"done"]


def test_deadline_covers_only_the_start_of_a_stream(h2c):
    # 100 ms until the stream starts, then 5 items 150 ms apart: well past the 400 ms deadline.
    r = h2c.call(TEST + "SlowStream", frame(b"100 5 150"), extra=[("grpc-timeout", "400m")])
    assert len(messages(r.data)) == 5 and r.trailers == [("grpc-status", "0")]
    late = h2c.call(TEST + "SlowStream", frame(b"1000 1 0"), extra=[("grpc-timeout", "200m")])
    assert status_of(late) == ("1", "Timeout%20expired")


def test_deadline_while_the_client_is_still_sending(channel, h2c):
    # The handler is still reading the request when the deadline passes: it is dropped there.
    before = cancelled_count(channel)
    sid = h2c.start(TEST + "Sleep", [("grpc-timeout", "200m")])
    h2c.send(sid, frame(b"5000", length=8))
    r = h2c.wait(sid, reset=True)
    assert status_of(r) == ("1", "Timeout%20expired")
    assert r.reset == 0  # RST_STREAM(NO_ERROR): the reply ended before the request
    wait_for_count(channel, before + 1)


def test_client_reset_and_lost_connection_cancel_the_handler(server, channel):
    before = cancelled_count(channel)
    client = H2Client(server.port)
    sid = client.start(TEST + "Sleep")
    client.send(sid, frame(b"5000"), end_stream=True)
    time.sleep(0.2)
    client.reset(sid)
    sid2 = client.start(TEST + "Sleep")
    client.send(sid2, frame(b"5000"), end_stream=True)
    time.sleep(0.2)
    client.close()
    wait_for_count(channel, before + 2)


def test_other_calls_survive_a_failing_one(h2c):
    bad = h2c.start(TEST + "Echo")
    good = h2c.start(TEST + "Bidi")
    h2c.send(bad, frame(b"x", flag=9), end_stream=True)
    h2c.send(good, frame(b"1"))
    assert status_of(h2c.wait(bad))[0] == "13"
    h2c.send(good, frame(b"2"), end_stream=True)
    r = h2c.wait(good)
    assert messages(r.data) == [b"1", b"2"] and r.trailers == [("grpc-status", "0")]


# --- connection settings ---

def test_settings_and_connection_window(h2c):
    h2c.pump(lambda: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in h2c.events)
             and any(isinstance(e, h2.events.WindowUpdated) and e.stream_id == 0
                     for e in h2c.events), timeout=5)
    settings = next(e for e in h2c.events if isinstance(e, h2.events.RemoteSettingsChanged))
    changed = {k: v.new_value for k, v in settings.changed_settings.items()}
    # HTTP/2's default stream window, announced all the same; each stream's is charged.
    assert changed[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] == 65535
    assert changed[h2.settings.SettingCodes.MAX_FRAME_SIZE] == 16384
    assert changed[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE] == 16384
    # As many streams as the connection's budget always holds with their windows open.
    assert changed[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] == 921
    update = next(e for e in h2c.events
                  if isinstance(e, h2.events.WindowUpdated) and e.stream_id == 0)
    assert update.delta == 1048576 - 65535
    assert not any(isinstance(e, h2.events.PingReceived) for e in h2c.events)


def test_many_streams_without_waiting(h2c):
    ids = [h2c.start(TEST + "Echo") for _ in range(150)]
    for i, sid in enumerate(ids):
        h2c.send(sid, frame(str(i).encode()), end_stream=True)
    for i, sid in enumerate(ids):
        assert messages(h2c.wait(sid).data) == [str(i).encode()]


def test_http1_client_is_closed(server):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    received = b""
    while chunk := sock.recv(1024):  # the server's own SETTINGS may come first, then the close
        received += chunk
    assert b"HTTP/1" not in received
    sock.close()


def test_second_server_on_the_port_fails_to_bind(server):
    import subprocess
    from h2_client import bin_path
    proc = subprocess.run([bin_path("grpc-test-server"), str(server.port)], capture_output=True,
                          timeout=10)
    assert proc.returncode == 1
    assert proc.stderr.decode().startswith("Error: ")


def test_unread_bytes_of_ended_calls_return_to_the_connection_window(h2c):
    # Two calls that read nothing get a 600 kB message each (its rest granted once its prefix
    # is in), then end (reset by the client, or ended by the handler): 1.2 MB in all, more
    # than the connection's window. The bytes they never read must go back to the window, or
    # the connection could carry no further call.
    for extra in ([], [("x-hold-ms", "300")]):
        sid = h2c.start(TEST + "Hold", extra)
        h2c.send(sid, frame(b"x" * (600000 - 5)))
        if extra:
            h2c.wait(sid, reset=True)
        else:
            time.sleep(0.2)
            h2c.reset(sid)
    r = h2c.call(TEST + "Echo", frame(b"y" * 200000), timeout=5)
    assert messages(r.data) == [b"y" * 200000]


def test_accepting_resumes_after_running_out_of_descriptors():
    # With a low descriptor limit, accepting fails with EMFILE while many connections are
    # open: logged, then retried; once they close the server serves again (and is alive).
    import resource
    import subprocess
    import threading
    from h2_client import bin_path

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    proc = subprocess.Popen([bin_path("grpc-test-server"), "0", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=low_limit)
    logged = []
    reader = threading.Thread(target=lambda: logged.extend(proc.stderr), daemon=True)
    reader.start()
    refused = b"accept failed: Too many open files; retrying shortly\n"
    try:
        port = int(proc.stdout.readline().decode().split()[-1])
        socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
        # A slow server may take a while to accept its way up to the limit; the connections
        # stay open until it has.
        deadline = time.time() + 10
        while refused not in logged and time.time() < deadline:
            time.sleep(0.05)
        assert refused in logged
        for s in socks:
            s.close()
        time.sleep(0.5)
        client = H2Client(port)
        r = client.call(TEST + "Echo", frame(b"still here"), timeout=10)
        assert messages(r.data) == [b"still here"]
        client.close()
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
        reader.join(timeout=5)


def test_header_list_over_the_announced_size_ends_only_that_stream(h2c):
    sid = h2c.start(TEST + "Echo", [("x-big", "b" * 17000)])
    h2c.send(sid, frame(b"x"), end_stream=True)
    h2c.pump(lambda: h2c.responses[sid].reset is not None, timeout=5)
    assert h2c.responses[sid].reset is not None and h2c.responses[sid].headers is None
    r = h2c.call(TEST + "Echo", frame(b"after"))
    assert messages(r.data) == [b"after"]


def test_too_many_provoked_stream_resets_end_the_connection(h2c):
    # A header name in upper case is malformed: the server resets that stream. It does so for
    # 1,024 streams of one connection, which still serves calls; the next one ends it.
    def provoke(count):
        ids = [h2c.start(TEST + "Echo", [("X-Bad", "1")], end_stream=True) for _ in range(count)]
        assert h2c.pump(lambda: all(h2c.responses[i].reset is not None for i in ids), timeout=10)
        assert {h2c.responses[i].reset for i in ids} == {1}  # PROTOCOL_ERROR

    provoke(1000)
    assert messages(h2c.call(TEST + "Echo", frame(b"alive")).data) == [b"alive"]
    provoke(24)
    assert messages(h2c.call(TEST + "Echo", frame(b"still")).data) == [b"still"]
    assert not any(isinstance(e, h2.events.ConnectionTerminated) for e in h2c.events)
    h2c.start(TEST + "Echo", [("X-Bad", "1")], end_stream=True)
    h2c.pump(lambda: h2c.closed, timeout=10)
    ended = [e for e in h2c.events if isinstance(e, h2.events.ConnectionTerminated)]
    assert len(ended) == 1 and ended[0].error_code == 11  # ENHANCE_YOUR_CALM
