"""What a unary call builds from its request is charged to its connection and to the process
while it is held: the decoded request, the forms the operation derives from it and the request
it sends on. A small StoreMetrics request of empty metrics swells about 160-fold once every
metric carries the placement labels; calls whose forms do not fit wait for room or are refused
with RESOURCE_EXHAUSTED before the store is asked to store anything, and the server's heap
stays within the budgets however many such calls come at once."""

import os
import sys

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from agent_server_process import AgentServerProcess  # noqa: E402
from agent_stack import agent_pb, store_pb  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
from redis_server import RedisServer  # noqa: E402

AGENT = "/velmora.agent.v2.Agent/"
AGENT_ID = "agent0000000000000001"
MIB = 1 << 20
CONNECTION_BUDGET = 64 * MIB
# The largest request message, and so the most a connection holds past its budget.
MESSAGE = 4 * MIB
# What the server holds beyond what it charges (its buffers, the allocator's and the
# sanitizer's own), as test_memory_credit.py allows it.
OVERHEAD = 96 * MIB
TOO_LARGE = "Request too large to process"
# A call shed before it acted, while the process is over its budget: the client may retry it.
REFUSALS = [(grpc.StatusCode.UNAVAILABLE, "Received RST_STREAM with error code 7")]


@pytest.fixture
def stack():
    """Starts the fake store, redis and the server with extra environment; stops them at the
    end. The sanitizer keeps little freed memory, so resident sizes show what is held."""
    parts = []

    def make(**env):
        backends = FakeBackends().start()
        parts.append(backends)
        redis = RedisServer().start()
        parts.append(redis)
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"STORE_URL": backends.url, "RECONFIG_URL": backends.url, "REDIS_URL": redis.url,
               "ASAN_OPTIONS": f"{asan}:quarantine_size_mb=8:thread_local_quarantine_size_kb=64",
               **{k: str(v) for k, v in env.items()}}
        server = AgentServerProcess(env=env).wait_serving()
        parts.append(server)
        place_device(backends.store)
        return server, backends.store

    yield make
    for part in reversed(parts):
        part.stop()


def place_device(store):
    """A device with a chassis, a facility and a team: ten labels appended to every metric."""
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(
        devices=[store_pb("Device")(id="dev-1", agent_id=AGENT_ID)]))
    store.script("LocateDevice", reply=store_pb("LocateDeviceResponse")(
        device=store_pb("Device")(id="dev-1", name="device one", chassis_id="A"),
        chassis=store_pb("Chassis")(id="A", name="rack A"),
        facility=store_pb("Facility")(id="F", name="hall one"),
        team=store_pb("Team")(id="T", name="operations")))
    store.script("FindChassis", reply=store_pb("FindChassisResponse")())


def empty_metrics(count):
    """A StoreMetricsRequest of one family of `count` empty metrics, encoded."""
    request = agent_pb("StoreMetricsRequest")(agent_id=AGENT_ID)
    family = request.metric_families.add(name="f")
    for _ in range(count):
        family.metrics.add()
    return request.SerializeToString()


def store_metrics(channel):
    return channel.unary_unary(AGENT + "StoreMetrics", request_serializer=None,
                               response_deserializer=agent_pb("StoreMetricsResponse").FromString)


def outcome(future):
    """"ok", or the status code and message of a failed call."""
    try:
        future.result()
        return "ok"
    except grpc.RpcError as failure:
        return (failure.code(), failure.details())


@pytest.mark.parametrize("process_budget", [None, 32 * MIB], ids=["default", "process-32MiB"])
def test_many_swelling_requests_on_one_connection_stay_within_the_budgets(stack, process_budget):
    # Eight requests of 195 KiB at once on one connection, each of which becomes a store
    # request of about 32 MiB. Those admitted are stored whole; the others are refused before
    # the store sees them; the heap grows by no more than the budget and one message.
    env = {} if process_budget is None else {"VELMORA_PROCESS_MEMORY_BUDGET": process_budget}
    server, store = stack(**env)
    with grpc.insecure_channel(server.address) as channel:
        call = store_metrics(channel)
        call(empty_metrics(10), timeout=30)
        store.clear()
        place_device(store)
        # The store answers after a pause, so that the calls overlap.
        store.script("StoreMetrics", reply=store_pb("StoreMetricsResponse")(), delay=0.5)
        idle = h2_raw.proc_status(server.proc.pid)["VmRSS"]
        request = empty_metrics(100_000)
        futures = [call.future(request, timeout=120) for _ in range(8)]
        outcomes = [outcome(f) for f in futures]
        growth = h2_raw.proc_status(server.proc.pid)["VmHWM"] - idle

    refused = [o for o in outcomes if o != "ok"]
    assert all(o in REFUSALS or (o[0] == grpc.StatusCode.RESOURCE_EXHAUSTED and
                                 o[1].startswith(TOO_LARGE)) for o in refused), refused
    assert outcomes.count("ok") >= 1, outcomes
    stored = store.requests("StoreMetrics")
    assert len(stored) == outcomes.count("ok")
    assert all(len(r.metric_families[0].metrics) == 100_000 for r in stored)
    print(f"grew by {growth / MIB:.0f} MiB: {outcomes}")
    assert growth <= CONNECTION_BUDGET + MESSAGE + OVERHEAD, (growth // MIB, outcomes)


# (case, empty metrics, store calls made before the refusal)
NEVER_FITS = [
    # Decoded, the request alone holds more than a connection may.
    ("decoded request", 1_000_000, []),
    # The request fits decoded, but the store request it becomes could never.
    ("store request", 200_000, ["FindDevices", "LocateDevice", "FindChassis"]),
]


@pytest.mark.parametrize("case,count,calls", NEVER_FITS, ids=[c[0] for c in NEVER_FITS])
def test_a_request_that_could_never_fit_is_refused_before_anything_is_stored(stack, case, count,
                                                                             calls):
    server, store = stack()
    with grpc.insecure_channel(server.address) as channel:
        with pytest.raises(grpc.RpcError) as failure:
            store_metrics(channel)(empty_metrics(count), timeout=60)
    assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert failure.value.details().startswith(TOO_LARGE + ": it needs "), failure.value.details()
    assert failure.value.details().endswith(
        f"bytes of memory, more than its connection may hold ({CONNECTION_BUDGET} bytes)")
    assert [m for m, _ in store.journal if m != "Noop"] == calls
