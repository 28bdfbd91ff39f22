"""The agent service dispatcher (AgentServer) and the reflection service on the gRPC server,
against python grpcio and raw HTTP/2: method selection, request metadata, the ten methods'
kinds, statuses, streams and the Tunnel's inbound stream."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from h2_client import H2Client, ServerProcess, frame, messages  # noqa: E402
import fake_protos  # noqa: E402

AGENT = "/velmora.agent.v2.Agent/"


def pb(name):
    return fake_protos.message_class("velmora.agent.v2." + name)


# (method, kind, request type, response type)
METHODS = [
    ("GetConfig", "unary", "GetConfigRequest", "GetConfigResponse"),
    ("GetFileInfo", "unary", "GetFileInfoRequest", "GetFileInfoResponse"),
    ("Noop", "unary", "NoopRequest", "NoopResponse"),
    ("Startup", "unary", "StartupRequest", "StartupResponse"),
    ("StoreMetrics", "unary", "StoreMetricsRequest", "StoreMetricsResponse"),
    ("StoreRedfishComputerSystem", "unary", "StoreRedfishComputerSystemRequest",
     "StoreRedfishComputerSystemResponse"),
    ("StreamFileContents", "server", "StreamFileContentsRequest", "StreamFileContentsResponse"),
    ("Tunnel", "bidi", "TunnelAgentToServer", "TunnelServerToAgent"),
    ("TunnelRpc", "unary", "TunnelRpcRequest", "TunnelRpcResponse"),
    ("UpdateAgentAction", "unary", "UpdateAgentActionRequest", "UpdateAgentActionResponse"),
]


def stub(channel, method):
    _, kind, req, resp = next(m for m in METHODS if m[0] == method)
    make = {"unary": channel.unary_unary, "server": channel.unary_stream,
            "bidi": channel.stream_stream}[kind]
    return make(AGENT + method, request_serializer=pb(req).SerializeToString,
                response_deserializer=pb(resp).FromString)


@pytest.fixture(scope="module")
def default_server():
    process = ServerProcess("agent-test-server", "default")
    yield process
    process.stop()


@pytest.fixture(scope="module")
def server():
    process = ServerProcess("agent-test-server", "test")
    yield process
    process.stop()


@pytest.fixture(scope="module")
def channel(server):
    with grpc.insecure_channel(server.address) as ch:
        yield ch


@pytest.fixture
def h2c(server):
    client = H2Client(server.port)
    yield client
    client.close()


def status_of(response):
    block = response.status_block()
    return response.header("grpc-status", block), response.header("grpc-message", block)


def test_every_method_answers_its_default_reply(default_server):
    with grpc.insecure_channel(default_server.address) as ch:
        for method, kind, req, resp in METHODS:
            call = stub(ch, method)
            if kind == "unary":
                reply, state = call.with_call(pb(req)())
                assert reply == pb(resp)(), method
                assert state.code() == grpc.StatusCode.OK
            elif kind == "server":
                assert list(call(pb(req)())) == []
            else:
                assert list(call(iter([pb(req)(id=1)]))) == []


def test_noop_of_five_zero_bytes(default_server):
    client = H2Client(default_server.port)
    r = client.call(AGENT + "Noop", bytes(5))
    assert [k for k, _ in r.headers] == [":status", "content-type", "date"]
    assert r.data == bytes(5)
    assert r.trailers == [("grpc-status", "0")]
    # Neither the HTTP method nor "content-type" and "te" take part in the choice.
    r = client.call(AGENT + "Noop", bytes(5), method="GET", grpc=False)
    assert r.data == bytes(5) and r.trailers == [("grpc-status", "0")]
    client.close()


@pytest.mark.parametrize("path,served", [
    (AGENT + "Noop", True),
    (AGENT + "Noop?x=1&y", True),
    (AGENT + "noop", False),
    (AGENT + "Noop/", False),
    (AGENT + "Nope", False),
    (AGENT, False),
    ("/velmora.agent.v2.Agen/Noop", False),
])
def test_method_selection(h2c, path, served):
    r = h2c.call(path, bytes(5))
    if served:
        assert r.trailers == [("grpc-status", "0")]
    else:
        assert r.headers_ended_stream and r.data == b""
        assert [k for k, _ in r.headers] == [":status", "grpc-status", "content-type", "date"]
        assert r.header("grpc-status") == "12"


def test_request_metadata_reaches_the_operation(h2c):
    request = pb("StartupRequest")(hostname="h").SerializeToString()
    r = h2c.call(AGENT + "Startup", frame(request),
                 extra=[("authorization", "Bearer "), ("x-a", "1"), ("x-a", "2")],
                 trailers=[("x-late", "t")])
    reply = pb("StartupResponse").FromString(messages(r.data)[0])
    lines = reply.config_id.split("\n")
    assert lines[:2] == ["content-type=application/grpc", "te=trailers"]
    assert "authorization=Bearer " in lines
    assert lines.index("x-a=1") + 1 == lines.index("x-a=2")
    assert lines[-2:] == ["x-late=t", "hostname=h"]


def test_unary_status_and_reply_metadata(h2c):
    r = h2c.call(AGENT + "GetConfig", frame(pb("GetConfigRequest")(id="fail").SerializeToString()))
    assert r.headers_ended_stream
    assert [k for k, _ in r.headers] == [":status", "content-type", "x-extra", "grpc-status",
                                         "grpc-message", "grpc-status-details-bin", "date"]
    assert r.header("content-type") == "application/grpc"
    assert status_of(r) == ("5", "no%20config%20%60x%60%20100%25:%20a.b")
    assert r.header("grpc-status-details-bin") == "AQL/"

    r = h2c.call(AGENT + "GetConfig", frame(pb("GetConfigRequest")(id="meta").SerializeToString()))
    assert r.headers[1:] == [("content-type", "application/grpc"), ("x-reply", "r"),
                             ("date", r.header("date"))]
    assert r.trailers == [("grpc-status", "0")]


def test_unary_reply_through_grpcio(channel):
    reply = stub(channel, "GetConfig")(pb("GetConfigRequest")(id="abc"))
    assert reply.config.id == "abc"


UNARY_FAILURES = [
    ("empty body", b"", "13", "Missing request message."),
    ("stream request empty body", b"", "13", "Missing request message."),
    ("stream request oversized", frame(b"", length=4194305), "11",
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
    ("stream request undecodable", frame(b"\x0a\x01\xff"), "13",
     "failed to decode Protobuf message: StreamFileContentsRequest.id: invalid string value: data "
     "is not UTF-8 encoded"),
    ("undecodable message", frame(b"\x1a\x01\xff"), "13",
     "failed to decode Protobuf message: StartupRequest.hostname: invalid string value: data is "
     "not UTF-8 encoded"),
    ("second message undecodable", frame(b"") + frame(b"\x1a\x01\xff"), "13",
     "failed to decode Protobuf message: StartupRequest.hostname: invalid string value: data is "
     "not UTF-8 encoded"),
    ("oversized", frame(b"", length=4194305), "11",
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
]


@pytest.mark.parametrize("name,body,code,message", UNARY_FAILURES, ids=[c[0] for c in UNARY_FAILURES])
def test_unary_request_failures(h2c, name, body, code, message):
    # The operation is never called: each of these is a trailers-only reply.
    method = "StreamFileContents" if name.startswith("stream request") else "Startup"
    r = h2c.call(AGENT + method, body)
    assert r.headers_ended_stream
    assert status_of(r) == (code, message.replace(" ", "%20"))


def test_unary_with_two_messages_takes_the_first(h2c):
    first = pb("StartupRequest")(hostname="one").SerializeToString()
    second = pb("StartupRequest")(hostname="two").SerializeToString()
    r = h2c.call(AGENT + "Startup", frame(first) + frame(second))
    assert pb("StartupResponse").FromString(messages(r.data)[0]).config_id.endswith("hostname=one")


def test_compressed_request_refused_before_the_operation(h2c):
    # The reflection service accepts no compression either.
    for path in [AGENT + "Noop", AGENT + "StreamFileContents", AGENT + "Tunnel",
                 "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"]:
        r = h2c.call(path, frame(b""), extra=[("grpc-encoding", "gzip")])
        assert status_of(r) == ("12", "Content%20is%20compressed%20with%20%60gzip%60%20which"
                                      "%20isn't%20supported"), path
        assert r.header("grpc-accept-encoding") == "identity"


def test_server_streaming_replies(channel, h2c):
    call = stub(channel, "StreamFileContents")
    req = pb("StreamFileContentsRequest")
    assert [m.chunk for m in call(req(id="two"))] == [b"one", b"two"]
    assert sum(len(m.chunk) for m in call(req(id="big"))) == 64 * 65536

    r = h2c.call(AGENT + "StreamFileContents", frame(req(id="fail").SerializeToString()))
    assert r.headers_ended_stream and status_of(r) == ("5", "no%20file")

    r = h2c.call(AGENT + "StreamFileContents", frame(req(id="mid").SerializeToString()))
    assert [pb("StreamFileContentsResponse").FromString(m).chunk for m in messages(r.data)] == [b"one"]
    assert r.trailers == [("grpc-status", "10"), ("grpc-message", "broken")]


def test_tunnel_frames_both_ways(channel):
    frames = [pb("TunnelAgentToServer")(id=i) for i in (1, 2, 3)]
    replies = list(stub(channel, "Tunnel")(iter(frames)))
    assert [(f.id, f.response_to_id, f.WhichOneof("message_type")) for f in replies] == \
        [(i, i, "noop_response") for i in (1, 2, 3)]


def test_tunnel_gets_a_decoding_failure_as_a_status_item(h2c):
    sid = h2c.start(AGENT + "Tunnel")
    h2c.send(sid, frame(pb("TunnelAgentToServer")(id=7).SerializeToString()) + frame(b"\x0a\x01"))
    r = h2c.wait(sid, reset=True)
    replies = [pb("TunnelServerToAgent").FromString(m) for m in messages(r.data)]
    assert replies[0].id == 7
    assert replies[1].error.code == 13
    assert replies[1].error.message.startswith("failed to decode Protobuf message: ")
    assert r.trailers == [("grpc-status", "0")]
    assert r.reset == 0  # the agent had not closed its side


TUNNEL_READ_FAILURES = [
    ("truncated", frame(b"\x08\x02", length=4), 13, "Unexpected EOF decoding stream."),
    ("compressed flag", frame(b"\x08\x02", flag=1), 13,
     "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
    ("invalid flag", frame(b"\x08\x02", flag=128), 13,
     "protocol error: received message with invalid compression flag: 128 (valid flags are 0 and "
     "1), while sending request"),
    ("oversized", frame(b"", length=4194305), 11,
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
]


@pytest.mark.parametrize("name,body,code,message", TUNNEL_READ_FAILURES,
                         ids=[c[0] for c in TUNNEL_READ_FAILURES])
def test_tunnel_read_failures_reach_the_operation(h2c, name, body, code, message):
    # Frames before the failure arrive; the failure is the stream's last item, then it ends.
    sid = h2c.start(AGENT + "Tunnel")
    h2c.send(sid, frame(pb("TunnelAgentToServer")(id=5).SerializeToString()) + body,
             end_stream=True)
    r = h2c.wait(sid)
    replies = [pb("TunnelServerToAgent").FromString(m) for m in messages(r.data)]
    assert [f.id for f in replies] == [5, 0]
    assert (replies[1].error.code, replies[1].error.message) == (code, message)
    assert r.trailers == [("grpc-status", "0")]


def test_tunnel_normal_end_of_body_ends_the_inbound_stream(h2c):
    r = h2c.call(AGENT + "Tunnel", frame(pb("TunnelAgentToServer")(id=4).SerializeToString()))
    assert [pb("TunnelServerToAgent").FromString(m).id for m in messages(r.data)] == [4]
    assert r.trailers == [("grpc-status", "0")]


def test_unary_without_a_valid_deadline_runs_until_the_operation_ends(h2c):
    slow = pb("TunnelRpcRequest")(device_id="slow").SerializeToString()
    start = time.time()
    # A malformed "grpc-timeout" counts as no header at all.
    r = h2c.call(AGENT + "TunnelRpc", frame(slow), extra=[("grpc-timeout", "1.5S")], timeout=10)
    assert time.time() - start > 2.9
    assert r.trailers == [("grpc-status", "0")] and messages(r.data) == [b""]


def test_deadline_on_unary_and_on_tunnel(h2c):
    slow = pb("TunnelRpcRequest")(device_id="slow").SerializeToString()
    start = time.time()
    r = h2c.call(AGENT + "TunnelRpc", frame(slow), extra=[("grpc-timeout", "1S")])
    assert 0.9 < time.time() - start < 2.5
    assert status_of(r) == ("1", "Timeout%20expired")

    # The tunnel returned its stream at once: the deadline no longer applies.
    sid = h2c.start(AGENT + "Tunnel", [("grpc-timeout", "300m")])
    h2c.send(sid, frame(pb("TunnelAgentToServer")(id=1).SerializeToString()))
    time.sleep(0.6)
    h2c.send(sid, frame(pb("TunnelAgentToServer")(id=2).SerializeToString()), end_stream=True)
    r = h2c.wait(sid)
    assert [pb("TunnelServerToAgent").FromString(m).id for m in messages(r.data)] == [1, 2]
    assert r.trailers == [("grpc-status", "0")]


# --- reflection ---

@pytest.fixture(scope="module")
def reflection_pb2():
    out = tempfile.mkdtemp(prefix="velmora-reflection-")
    subprocess.run(["protoc", "-I/usr/share/grpc-proto", f"--python_out={out}",
                    "grpc/reflection/v1/reflection.proto"], check=True)
    # Loaded from its file: the "grpc" package name belongs to grpcio.
    import importlib.util
    module_spec = importlib.util.spec_from_file_location(
        "reflection_v1_pb2", os.path.join(out, "grpc", "reflection", "v1", "reflection_pb2.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    yield module
    shutil.rmtree(out, ignore_errors=True)


def reflect(channel, module, requests):
    call = channel.stream_stream("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                 request_serializer=module.ServerReflectionRequest.SerializeToString,
                                 response_deserializer=module.ServerReflectionResponse.FromString)
    return call(iter(requests))


def test_reflection_answers(channel, reflection_pb2):
    from google.protobuf import descriptor_pb2
    R = reflection_pb2.ServerReflectionRequest
    replies = list(reflect(channel, reflection_pb2, [
        R(host="h", list_services=""),
        R(file_containing_symbol="velmora.store.v1.Store"),
        R(file_containing_symbol="velmora.agent.v2.Agent.Startup"),
    ]))
    assert [s.name for s in replies[0].list_services_response.service] == \
        ["velmora.agent.v2.Agent", "grpc.reflection.v1.ServerReflection"]
    assert replies[0].valid_host == "h"
    names = []
    for reply in replies[1:]:
        proto = descriptor_pb2.FileDescriptorProto.FromString(
            reply.file_descriptor_response.file_descriptor_proto[0])
        names.append(proto.name)
    assert names[1] == "velmora/agent/v2/agent.proto"
    assert names[0].startswith("velmora/store/v1/")

    stream = reflect(channel, reflection_pb2, [R(file_by_filename="nope.proto"), R(list_services="")])
    with pytest.raises(grpc.RpcError) as err:
        list(stream)
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert err.value.details() == "file 'nope.proto' not found"


def test_reflection_unknown_method(h2c):
    r = h2c.call("/grpc.reflection.v1.ServerReflection/Other", frame(b""))
    assert r.headers_ended_stream and r.header("grpc-status") == "12"


REFLECTION_ERRORS = [
    ({"file_by_filename": "nope.proto"}, grpc.StatusCode.NOT_FOUND, "file 'nope.proto' not found"),
    ({"file_containing_symbol": "velmora.agent.v2.Nothing"}, grpc.StatusCode.NOT_FOUND,
     "symbol 'velmora.agent.v2.Nothing' not found"),
    ({"file_containing_extension": {"containing_type": "velmora.agent.v2.Config",
                                    "extension_number": 100}},
     grpc.StatusCode.NOT_FOUND, "extensions are not supported"),
    ({"host": "only a host"}, grpc.StatusCode.INVALID_ARGUMENT, "invalid MessageRequest"),
]


@pytest.mark.parametrize("fields,code,message", REFLECTION_ERRORS,
                         ids=[c[2] for c in REFLECTION_ERRORS])
def test_reflection_errors_end_the_stream(channel, reflection_pb2, fields, code, message):
    # Requests before the failing one are answered; those after it never are.
    R = reflection_pb2.ServerReflectionRequest
    stream = reflect(channel, reflection_pb2, [R(list_services=""), R(**fields),
                                               R(list_services="")])
    answered = []
    with pytest.raises(grpc.RpcError) as err:
        for reply in stream:
            answered.append(reply)
    assert len(answered) == 1
    assert (err.value.code(), err.value.details()) == (code, message)


def test_reflection_files_and_extension_numbers(channel, reflection_pb2):
    from google.protobuf import descriptor_pb2
    R = reflection_pb2.ServerReflectionRequest
    requests = [
        R(host="h1", file_containing_symbol="velmora.agent.v2.IndicatorLED.ILED_Lit"),
        R(file_by_filename="velmora/agent/v2/agent.proto"),
        R(all_extension_numbers_of_type="velmora.agent.v2.Config"),
    ]
    replies = list(reflect(channel, reflection_pb2, requests))
    assert [r.original_request for r in replies] == requests
    assert replies[0].valid_host == "h1"
    files = [r.file_descriptor_response.file_descriptor_proto for r in replies[:2]]
    assert [descriptor_pb2.FileDescriptorProto.FromString(f[0]).name for f in files] == \
        ["velmora/agent/v2/enums.proto", "velmora/agent/v2/agent.proto"]
    # Only the file asked for, without its dependencies.
    assert [len(f) for f in files] == [1, 1]
    numbers = replies[2].all_extension_numbers_response
    assert replies[2].WhichOneof("message_response") == "all_extension_numbers_response"
    assert numbers.base_type_name == "" and list(numbers.extension_number) == []
