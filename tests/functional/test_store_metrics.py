"""StoreMetrics against the fake store: the device lookup, the placement labels appended to
every metric (chassis chain, device, facility, team, job) with the calls the store sees,
the labels the server asserts itself, the failures that pass through and the log."""

import os
import sys

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_stack import AgentStack, agent_pb, store_pb  # noqa: E402

TARGET = "velmora_agent_server::v2::store_metrics"
AGENT_ID = "agent0000000000000001"
JOB = ("velmora_job", "velmora-agent")


@pytest.fixture(scope="module")
def stack():
    with AgentStack("-t") as s:
        yield s


@pytest.fixture
def store(stack):
    stack.reset()
    return stack.store


def one_device(store, device_id="dev-1"):
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(
        devices=[store_pb("Device")(id=device_id, agent_id=AGENT_ID)]))


def chassis_store(chassis, failing=()):
    """FindChassis answered from `chassis` (id -> parent id or None); unknown ids give a
    reply without a chassis, ids in `failing` an UNAVAILABLE status."""
    def reply(request, context):
        if request.id in failing:
            context.abort(grpc.StatusCode.UNAVAILABLE, "chassis lookup failed")
        if request.id not in chassis:
            return store_pb("FindChassisResponse")()
        record = store_pb("Chassis")(id=request.id, name="name of " + request.id)
        if chassis[request.id] is not None:
            record.parent_chassis_id = chassis[request.id]
        return store_pb("FindChassisResponse")(chassis=record)
    return reply


def metrics_request(labels=(), families=1, metrics=1):
    request = agent_pb("StoreMetricsRequest")(agent_id=AGENT_ID)
    for f in range(families):
        family = request.metric_families.add(name=f"family_{f}", help="", field_type=1)
        for m in range(metrics):
            metric = family.metrics.add(timestamp_ms=1000 + m)
            metric.gauge.value = float(m)
            for name, value in labels:
                metric.labels.add(name=name, value=value)
    return request


def stored_labels(store):
    (batch,) = store.requests("StoreMetrics")
    return [[[(p.name, p.value) for p in metric.labels] for metric in family.metrics]
            for family in batch.metric_families]


FULL_PLACE = dict(
    device=dict(id="dev-1", name="dev one", chassis_id="A"),
    chassis=dict(id="A", name="rack A"),
    facility=dict(id="F", name="hall"),
    team=dict(id="T", name="ops"),
)
DEVICE_LABELS = [("velmora_instance", "dev one"), ("velmora_deviceId", "dev-1"),
                 ("velmora_device", "dev one")]
PLACE_TAIL = DEVICE_LABELS + [("velmora_facilityId", "F"), ("velmora_facility", "hall"),
                              ("velmora_teamId", "T"), ("velmora_team", "ops"), JOB]
REPLY_CHASSIS = [("velmora_chassisId", "A"), ("velmora_chassis", "rack A")]


def chain(*ids):
    return [("velmora_chassisId_" + i, "1") for i in ids]


def place(**overrides):
    records = dict(FULL_PLACE)
    records.update(overrides)
    return {k: v for k, v in records.items() if v is not None}


def deep_chain(n):
    return {f"c{i}": f"c{i + 1}" for i in range(n)}


# (case, LocateDevice records, chassis tree, failing ids, FindChassis ids, labels appended)
LABEL_CASES = [
    ("chain A to B", place(), {"A": "B", "B": None}, (), ["A", "B"],
     REPLY_CHASSIS + chain("A", "B") + PLACE_TAIL),
    ("cycle A B A", place(), {"A": "B", "B": "A"}, (), ["A", "B"],
     REPLY_CHASSIS + chain("A", "B") + PLACE_TAIL),
    ("chassis its own parent", place(), {"A": "A"}, (), ["A"],
     REPLY_CHASSIS + chain("A") + PLACE_TAIL),
    ("lookup fails mid-chain", place(), {"A": "B", "B": "C", "C": None}, ("B",), ["A", "B"],
     REPLY_CHASSIS + chain("A", "B") + PLACE_TAIL),
    ("first lookup finds nothing", place(), {}, (), ["A"],
     REPLY_CHASSIS + chain("A") + PLACE_TAIL),
    ("no records at all", {}, {}, (), [], [JOB]),
    ("device without chassis id", place(device=dict(id="dev-1", name="dev one")), {}, (), [],
     REPLY_CHASSIS + PLACE_TAIL),
    ("chassis id without chassis record", place(chassis=None), {"A": None}, (), ["A"],
     chain("A") + PLACE_TAIL),
    ("empty chassis id is looked up", place(device=dict(id="dev-1", name="dev one",
                                                         chassis_id="")),
     {"": None}, (), [""], REPLY_CHASSIS + chain("") + PLACE_TAIL),
    ("empty device name", place(device=dict(id="dev-1", name="")), {}, (), [],
     REPLY_CHASSIS + [("velmora_instance", ""), ("velmora_deviceId", "dev-1"),
                      ("velmora_device", "")] + PLACE_TAIL[3:]),
    ("chain cut after 64 links", place(device=dict(id="dev-1", name="dev one", chassis_id="c0"),
                                       chassis=dict(id="c0", name="rack A")),
     deep_chain(100), (), [f"c{i}" for i in range(63)],
     [("velmora_chassisId", "c0"), ("velmora_chassis", "rack A")]
     + chain(*[f"c{i}" for i in range(64)]) + PLACE_TAIL),
]


@pytest.mark.parametrize("case,records,tree,failing,lookups,appended", LABEL_CASES,
                         ids=[c[0] for c in LABEL_CASES])
def test_labels_appended_to_every_metric(stack, store, case, records, tree, failing, lookups,
                                         appended):
    one_device(store)
    located = store_pb("LocateDeviceResponse")()
    for field, values in records.items():
        getattr(located, field).CopyFrom(store_pb(field.capitalize())(**values))
    store.script("LocateDevice", reply=located)
    store.script("FindChassis", reply=chassis_store(tree, failing))
    own = [("x", "1"), ("y", "2")]
    assert stack.call("StoreMetrics", metrics_request(own, families=2, metrics=3)) == \
        agent_pb("StoreMetricsResponse")()

    assert [m for m, _ in store.journal] == \
        ["FindDevices", "LocateDevice"] + ["FindChassis"] * len(lookups) + ["StoreMetrics"]
    assert [r.id for r in store.requests("LocateDevice")] == ["dev-1"]
    assert [(r.id, r.include_related) for r in store.requests("FindChassis")] == \
        [(i, False) for i in lookups]
    assert stored_labels(store) == [[own + appended] * 3] * 2


def test_labels_the_server_asserts_are_dropped_from_the_agents_own(stack, store):
    one_device(store)
    store.script("LocateDevice", reply=store_pb("LocateDeviceResponse")(
        device=store_pb("Device")(id="dev-1", name="dev one")))
    own = [("x", "1"), ("velmora_deviceId", "someone-else"), ("velmora_chassisId_z", "1"),
           ("velmora_chassisId", "z"), ("velmora_chassis", "z"), ("velmora_instance", "i"),
           ("velmora_device", "d"), ("velmora_facilityId", "f"), ("velmora_facility", "f"),
           ("velmora_teamId", "t"), ("velmora_team", "t"), ("velmora_job", "mine"),
           ("velmora_chassisIdz", "kept"), ("velmora_jobs", "kept"), ("Velmora_job", "kept"),
           ("y", "2")]
    stack.call("StoreMetrics", metrics_request(own))
    assert stored_labels(store) == [[
        [("x", "1"), ("velmora_chassisIdz", "kept"), ("velmora_jobs", "kept"),
         ("Velmora_job", "kept"), ("y", "2")] + DEVICE_LABELS + [JOB]]]


def test_families_reach_the_store_converted_in_order(stack, store):
    one_device(store)
    request = metrics_request(families=2, metrics=2)
    request.metric_families[1].help = "the second"
    request.metric_families[1].field_type = 4
    stack.call("StoreMetrics", request)
    (batch,) = store.requests("StoreMetrics")
    assert [(f.name, f.HasField("help"), f.help, f.field_type) for f in batch.metric_families] \
        == [("family_0", False, "", 1), ("family_1", True, "the second", 4)]
    metric = batch.metric_families[1].metrics[1]
    assert (metric.timestamp_ms, metric.WhichOneof("metric"), metric.gauge.value) == \
        (1001, "gauge", 1.0)
    assert stack.records(TARGET) == ["TRACE handle()", "DEBUG Stored metrics n=2"]


def test_find_devices_asks_by_agent_id_alone_and_the_first_device_counts(stack, store):
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(
        devices=[store_pb("Device")(id="first"), store_pb("Device")(id="second")]))
    stack.call("StoreMetrics", metrics_request())
    (find,) = store.requests("FindDevices")
    expected = store_pb("FindDevicesRequest")()
    expected.filter.agent_id = AGENT_ID
    assert find == expected and not find.HasField("field_mask")
    assert [r.id for r in store.requests("LocateDevice")] == ["first"]


def test_empty_batch_is_still_placed_and_stored(stack, store):
    one_device(store)
    request = agent_pb("StoreMetricsRequest")(agent_id=AGENT_ID)
    stack.call("StoreMetrics", request)
    assert [m for m, _ in store.journal] == ["FindDevices", "LocateDevice", "StoreMetrics"]
    assert list(store.requests("StoreMetrics")[0].metric_families) == []
    assert stack.records(TARGET) == ["TRACE handle()", "DEBUG Stored metrics n=0"]


def test_empty_agent_id_is_answered_without_the_store(stack, store):
    request = metrics_request()
    request.agent_id = ""
    assert stack.call("StoreMetrics", request) == agent_pb("StoreMetricsResponse")()
    assert store.journal == []
    assert stack.records(TARGET) == ["TRACE handle()"]


# (case, scripts, code, message, calls made, log records)
FAILURES = [
    ("unknown agent", {"FindDevices": dict(reply=store_pb("FindDevicesResponse")())},
     grpc.StatusCode.NOT_FOUND, "Failed locating device to store metrics", ["FindDevices"],
     ["TRACE handle()", f"ERROR Failed locating device to store metrics agent_id={AGENT_ID}"]),
    ("FindDevices fails", {"FindDevices": dict(status=(grpc.StatusCode.UNAVAILABLE, "down"))},
     grpc.StatusCode.UNAVAILABLE, "down", ["FindDevices"], ["TRACE handle()"]),
    ("LocateDevice fails", {"LocateDevice": dict(status=(grpc.StatusCode.NOT_FOUND, "no dev-1"))},
     grpc.StatusCode.NOT_FOUND, "no dev-1", ["FindDevices", "LocateDevice"], ["TRACE handle()"]),
    ("StoreMetrics fails",
     {"StoreMetrics": dict(status=(grpc.StatusCode.RESOURCE_EXHAUSTED, "too many series"))},
     grpc.StatusCode.RESOURCE_EXHAUSTED, "too many series",
     ["FindDevices", "LocateDevice", "StoreMetrics"], ["TRACE handle()"]),
]


@pytest.mark.parametrize("case,scripts,code,message,calls,log", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failures(stack, store, case, scripts, code, message, calls, log):
    one_device(store)
    for method, script in scripts.items():
        store.script(method, **script)
    with pytest.raises(grpc.RpcError) as failure:
        stack.call("StoreMetrics", metrics_request())
    assert (failure.value.code(), failure.value.details()) == (code, message)
    assert [m for m, _ in store.journal] == calls
    assert stack.records(TARGET) == log


def test_debug_level_logs_the_stored_count_only():
    with AgentStack("-d") as stack:
        one_device(stack.store)
        stack.call("StoreMetrics", metrics_request(families=3))
        assert stack.records(TARGET) == ["DEBUG Stored metrics n=3"]
