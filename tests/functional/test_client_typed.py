"""StoreClient and ReconfigClient: each operation's path, request and reply, against the fakes."""

import os
import re
import sys

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import fake_backends  # noqa: E402
from conftest import bin_dir  # noqa: E402
from fake_client_probe import ClientProbe  # noqa: E402
from google.protobuf import descriptor as pb_descriptor  # noqa: E402


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def filled(message_class, text):
    """A message with its first text field set (or, failing that, its first message field
    filled the same way), so that every request and reply carries something."""
    message = message_class()
    fields = message.DESCRIPTOR.fields
    for field in fields:
        if field.type == pb_descriptor.FieldDescriptor.TYPE_STRING and \
                field.label != pb_descriptor.FieldDescriptor.LABEL_REPEATED:
            setattr(message, field.name, text)
            return message
    for field in fields:
        if field.type == pb_descriptor.FieldDescriptor.TYPE_MESSAGE and \
                field.label != pb_descriptor.FieldDescriptor.LABEL_REPEATED and \
                not field.message_type.GetOptions().map_entry:
            getattr(message, field.name).CopyFrom(filled(field.message_type._concrete_class, text))
            return message
    return message


def operations():
    backends = fake_backends.FakeBackends()
    for service, prefix in ((backends.store, "store"), (backends.reconfig, "reconfig")):
        for method in service.descriptor.methods:
            yield prefix, method.name


ALL = list(operations())


def test_every_operation_is_there():
    assert len([o for o in ALL if o[0] == "store"]) == 17
    assert [o[1] for o in ALL if o[0] == "reconfig"] == ["Noop", "ReconfigureDevice"]


@pytest.fixture(name="backends", scope="module")
def backends_fixture():
    with fake_backends.FakeBackends() as backends:
        yield backends


@pytest.fixture(name="probe", scope="module")
def probe_fixture(backends):
    with ClientProbe(os.path.join(bin_dir(), "grpc-client-probe"), backends.url) as probe:
        assert probe.first_line == "connected"
        yield probe


@pytest.mark.parametrize("service_name,method", ALL)
def test_operation_sends_the_request_and_returns_the_reply(backends, probe, service_name, method):
    service = backends.store if service_name == "store" else backends.reconfig
    descriptor = service.descriptor.methods_by_name[method]
    request = filled(descriptor.input_type._concrete_class, "req-\u00e9")
    reply = filled(descriptor.output_type._concrete_class, "reply-1")
    service.clear()
    if descriptor.server_streaming:
        service.script(method, messages=[reply, reply])
    else:
        service.script(method, reply=reply)
    lines = probe.call(f"{service_name} {snake(method)} {request.SerializeToString().hex() or '-'}")
    expected = reply.SerializeToString().hex()
    if descriptor.server_streaming:
        assert lines == ["started", f"item {expected}", f"item {expected}", "end"]
    else:
        assert lines == [f"ok {expected}"]
    assert service.requests(method) == [request]


@pytest.mark.parametrize("service_name,method", [("store", "FindDeviceConfig"),
                                                 ("reconfig", "ReconfigureDevice")])
def test_backend_status_reaches_the_caller_unchanged(backends, probe, service_name, method):
    service = backends.store if service_name == "store" else backends.reconfig
    service.script(method, status=(grpc.StatusCode.NOT_FOUND, "config c1 not found"))
    assert probe.call(f"{service_name} {snake(method)} -") == ["status 5 config c1 not found"]


def test_reply_that_does_not_decode_is_internal(backends, probe):
    backends.store.script("FindPlan", reply=b"\x0a\x05ab")  # plan: length beyond the end
    line = probe.call("store find_plan -")[-1]
    assert line.startswith("status 13 failed to decode Protobuf message: "), line
