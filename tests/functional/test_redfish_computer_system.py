"""StoreRedfishComputerSystem on the real server against the fake store: the device lookup by
agent id, the four field rules, the upsert sent always, UpdateDevice only on a change, the
statuses and log records of every outcome, and a device written back with the fields our
schema lacks, byte for byte."""

import os
import sys
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_server_process import AgentServerProcess  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
from redis_server import RedisServer  # noqa: E402
from store_records import (agent_pb, delimited, devices_reply_bytes, full_device,  # noqa: E402
                           records, store_pb, varint)

V2 = "velmora_agent_server::v2::"
UNARY = "velmora_agent_server::v2::store_redfish_computer_system"
HANDLER = "velmora_agent_server::v2::handle_latest_redfish_computer_system"
TRACES = [f"TRACE {UNARY} handle()", f"TRACE {HANDLER} handle()"]


@pytest.fixture(scope="module")
def backends():
    with FakeBackends() as fake:
        yield fake


@pytest.fixture(scope="module")
def server(backends):
    with RedisServer() as redis:
        process = AgentServerProcess(args=("-s", "-t"), env={
            "STORE_URL": backends.url, "RECONFIG_URL": backends.url, "REDIS_URL": redis.url})
        try:
            process.wait_serving()
            yield process
        finally:
            process.stop()


@pytest.fixture
def store(backends):
    backends.store.clear()
    yield backends.store
    backends.store.clear()


class Outcome:
    def __init__(self, code, details, reply, records):
        self.code = code
        self.details = details
        self.reply = reply
        self.records = records


def call(server, request, expected_records):
    """One StoreRedfishComputerSystem; waits for `expected_records` inventory log records."""
    mark = server.mark()
    with grpc.insecure_channel(server.address) as channel:
        method = channel.unary_unary(
            "/velmora.agent.v2.Agent/StoreRedfishComputerSystem",
            request_serializer=agent_pb("StoreRedfishComputerSystemRequest").SerializeToString,
            response_deserializer=agent_pb("StoreRedfishComputerSystemResponse").FromString)
        try:
            reply, state = method.with_call(request, timeout=10)
            code, details = state.code(), state.details()
        except grpc.RpcError as error:
            reply, code, details = None, error.code(), error.details()
    deadline = time.monotonic() + 5
    while True:
        logged = records(server.lines[mark:], V2)
        if len(logged) >= expected_records or time.monotonic() > deadline:
            return Outcome(code, details, reply, logged)
        time.sleep(0.01)


def report_request(agent_id="agent-1", **report):
    return agent_pb("StoreRedfishComputerSystemRequest")(
        agent_id=agent_id, computer_system=agent_pb("RedfishComputerSystem")(**report))


def store_system(**report):
    """The store's record of a report: the same fields, the two summaries renamed."""
    renamed = {"memory_summary": "redfish_memory_summary",
               "processor_summary": "redfish_processor_summary"}
    return store_pb("RedfishComputerSystem")(
        **{renamed.get(name, name): value for name, value in report.items()})


def find_request(agent_id):
    return store_pb("FindDevicesRequest")(filter=store_pb("DeviceFilter")(agent_id=agent_id))


def methods(store):
    return [name for name, _ in store.journal]


EVERY_TEXT = dict(bios_version="1.2", last_reset_time="2024-01-01T00:00:00Z", part_number="P-1",
                  serial_number="SN-OTHER", sku="SKU-1", sub_model="S", oem_json='{"v":2}')

# (case, device fields (None clears), reported fields, device fields after the update, or
# None when no UpdateDevice may be sent)
FIELD_RULES = [
    ("nothing reported", {}, {}, None),
    ("equal values and a set name", {},
     dict(host_name="other-host", manufacturer="Acme", model="X1", uuid="u-1"), None),
    ("empty name takes the host name", {"name": ""}, dict(host_name="web-01"), {"name": "web-01"}),
    ("empty name and empty host name still change", {"name": ""}, dict(host_name=""), {}),
    ("empty name and no host name", {"name": ""}, dict(model="X1"), None),
    ("set name keeps its value", {}, dict(host_name="web-01"), None),
    ("absent manufacturer and an empty report", {"manufacturer": None}, dict(manufacturer=""),
     None),
    ("absent manufacturer takes the report", {"manufacturer": None}, dict(manufacturer="Acme"),
     {"manufacturer": "Acme"}),
    ("empty manufacturer and an empty report", {"manufacturer": ""}, dict(manufacturer=""), None),
    ("manufacturer differs in case only", {}, dict(manufacturer="ACME"), {"manufacturer": "ACME"}),
    ("manufacturer reported empty", {}, dict(manufacturer=""), {"manufacturer": ""}),
    ("model with a trailing blank", {}, dict(model="X1 "), {"model": "X1 "}),
    ("absent model takes the report", {"model": None}, dict(model="X2"), {"model": "X2"}),
    ("uuid differs", {}, dict(uuid="U-1"), {"uuid": "U-1"}),
    ("absent uuid takes the report", {"uuid": None}, dict(uuid="u-9"), {"uuid": "u-9"}),
    ("serial number and the rest stay in the Redfish record", {}, EVERY_TEXT, None),
    ("all four fields at once", {"name": "", "manufacturer": None, "model": "old", "uuid": "x"},
     dict(host_name="h", manufacturer="M", model="N", uuid="U", serial_number="S"),
     {"name": "h", "manufacturer": "M", "model": "N", "uuid": "U"}),
]


@pytest.mark.parametrize("case,device_fields,report,changes", FIELD_RULES,
                         ids=[row[0] for row in FIELD_RULES])
def test_field_rules(server, store, case, device_fields, report, changes):
    device = full_device(**device_fields)
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(devices=[device]))
    outcome = call(server, report_request(**report), len(TRACES))

    assert outcome.code == grpc.StatusCode.OK, outcome.details
    assert outcome.reply == agent_pb("StoreRedfishComputerSystemResponse")()
    assert outcome.records == TRACES
    want = ["FindDevices", "UpsertRedfishComputerSystem"]
    if changes is not None:
        want.append("UpdateDevice")
    assert methods(store) == want
    assert store.requests("FindDevices") == [find_request("agent-1")]
    assert store.requests("UpsertRedfishComputerSystem") == [
        store_pb("UpsertRedfishComputerSystemRequest")(
            id="dev-1", redfish_computer_system=store_system(**report))]
    if changes is not None:
        updated = full_device(**device_fields)
        for name, value in changes.items():
            setattr(updated, name, value)
        assert store.requests("UpdateDevice") == [store_pb("UpdateDeviceRequest")(device=updated)]


def test_whole_report_reaches_the_redfish_record(server, store):
    report = dict(EVERY_TEXT, host_name="h", manufacturer="Acme", model="X1", uuid="u-1",
                  memory_summary={"total_system_memory_gib": 64,
                                  "total_system_persistent_memory_gib": 0},
                  processor_summary={"core_count": 8, "count": 2, "logical_processor_count": 16},
                  actions=[{"name": "#ComputerSystem.Reset",
                            "allowable_values": ["On", "ForceOff"]}, {"name": "empty"}])
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(devices=[full_device()]))
    outcome = call(server, report_request(**report), len(TRACES))

    assert outcome.code == grpc.StatusCode.OK, outcome.details
    upsert = store.requests("UpsertRedfishComputerSystem")[0]
    assert upsert.redfish_computer_system == store_system(**report)
    assert upsert.redfish_computer_system.redfish_memory_summary.HasField(
        "total_system_persistent_memory_gib")
    assert methods(store) == ["FindDevices", "UpsertRedfishComputerSystem"]


def test_no_matching_device_warns_and_succeeds(server, store):
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")())
    outcome = call(server, report_request(agent_id="ghost", host_name="h", model="M"), 3)

    assert outcome.code == grpc.StatusCode.OK, outcome.details
    assert outcome.records == TRACES + [f"WARN {HANDLER} No matching device found agent_id=ghost"]
    assert methods(store) == ["FindDevices"]
    assert store.requests("FindDevices") == [find_request("ghost")]


def test_several_devices_use_the_first(server, store):
    first = full_device(id="dev-first", name="")
    second = full_device(id="dev-second", name="")
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(devices=[first, second]))
    outcome = call(server, report_request(host_name="h"), len(TRACES))

    assert outcome.code == grpc.StatusCode.OK, outcome.details
    assert outcome.records == TRACES
    assert store.requests("UpsertRedfishComputerSystem")[0].id == "dev-first"
    first.name = "h"
    assert store.requests("UpdateDevice") == [store_pb("UpdateDeviceRequest")(device=first)]


@pytest.mark.parametrize("agent_id", ["", "agent-1"])
def test_agent_id_filter_is_sent_present_even_when_empty(server, store, agent_id):
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")())
    outcome = call(server, report_request(agent_id=agent_id), 3)

    assert outcome.code == grpc.StatusCode.OK, outcome.details
    agent_id_field = delimited(18, agent_id.encode())
    assert store.raw_requests("FindDevices") == [delimited(1, agent_id_field)]


# (failing method, calls made, in order)
FAILURES = [
    ("FindDevices", ["FindDevices"]),
    ("UpsertRedfishComputerSystem", ["FindDevices", "UpsertRedfishComputerSystem"]),
    ("UpdateDevice", ["FindDevices", "UpsertRedfishComputerSystem", "UpdateDevice"]),
]


@pytest.mark.parametrize("failing,calls", FAILURES, ids=[row[0] for row in FAILURES])
def test_store_failures_end_the_call_unchanged(server, store, failing, calls):
    store.script("FindDevices",
                 reply=store_pb("FindDevicesResponse")(devices=[full_device(name="")]))
    store.script(failing, status=(grpc.StatusCode.FAILED_PRECONDITION, f"{failing} refused"))
    outcome = call(server, report_request(host_name="h"), len(TRACES))

    assert (outcome.code, outcome.details) == (grpc.StatusCode.FAILED_PRECONDITION,
                                               f"{failing} refused")
    assert outcome.records == TRACES
    assert methods(store) == calls


def test_missing_computer_system_is_refused_before_the_store(server, store):
    request = agent_pb("StoreRedfishComputerSystemRequest")(agent_id="agent-1")
    outcome = call(server, request, 1)

    assert (outcome.code, outcome.details) == (grpc.StatusCode.INVALID_ARGUMENT,
                                               "Missing computer system")
    assert outcome.records == [f"TRACE {UNARY} handle()"]
    assert store.journal == []


def unknown(number, payload):
    return delimited(number, payload)


def test_fields_our_schema_lacks_survive_the_update_byte_for_byte(server, store):
    # A store newer than our schema: fields 90 and 91 on the device, one on its nested
    # interface record and one on its timestamp, of several wire types.
    device = full_device(name="")
    device.redfish_ethernet_interfaces[0].MergeFromString(unknown(200, b"nic extra"))
    device.created_at.MergeFromString(varint(9 << 3) + varint(300))
    device.MergeFromString(unknown(90, b"\x00\xffraw") + varint(91 << 3 | 5) + b"\x01\x02\x03\x04"
                           + varint(92 << 3) + varint(2**63))
    sent = device.SerializeToString()
    store.script("FindDevices", reply=devices_reply_bytes(sent))
    outcome = call(server, report_request(host_name="web-01"), len(TRACES))

    assert outcome.code == grpc.StatusCode.OK, outcome.details
    device.name = "web-01"
    want = device.SerializeToString()
    assert want.endswith(unknown(90, b"\x00\xffraw") + varint(91 << 3 | 5) + b"\x01\x02\x03\x04"
                         + varint(92 << 3) + varint(2**63))
    assert store.raw_requests("UpdateDevice") == [delimited(1, want)]
