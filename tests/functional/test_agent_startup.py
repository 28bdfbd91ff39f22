"""Startup against the fake store and reconfiguration services: caller authorisation over
the wire, each road through device find-or-create with the backend calls it makes (in order,
with their fields), the plan's device quota, the ownership and empty-MAC rules, and the log
records at -t."""

import os
import re
import sys

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_calls import agent_pb, unary_call  # noqa: E402
from agent_server_process import AgentServerProcess  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
import fake_protos  # noqa: E402
from redis_server import RedisServer  # noqa: E402

KELDRA = "dolvanekeldra0000000"
TARGET = "velmora_agent_server::v2::startup"
LIMIT = ("You have reached the limit of {} devices allowed by your Keldraservice plan; "
         "you may upgrade your plan from your profile")
OK, INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, INTERNAL, UNAVAILABLE, UNAUTHENTICATED = (
    0, 3, 5, 9, 13, 14, 16)


def store_pb(name):
    return fake_protos.message_class("velmora.store.v1." + name)


def reconfig_pb(name):
    return fake_protos.message_class("velmora.reconfig.v1." + name)


@pytest.fixture(scope="module")
def redis_server():
    with RedisServer() as server:
        yield server


@pytest.fixture(scope="module")
def backends():
    with FakeBackends() as fake:
        yield fake


def start_server(backends, redis_server, **env):
    server = AgentServerProcess(args=("-s", "-t"), env={
        "STORE_URL": backends.url, "RECONFIG_URL": backends.url, "REDIS_URL": redis_server.url,
        **env})
    server.wait_serving()
    return server


@pytest.fixture(scope="module")
def server(backends, redis_server):
    process = start_server(backends, redis_server)
    yield process
    process.stop()


@pytest.fixture(scope="module")
def trusting_server(backends, redis_server):
    process = start_server(backends, redis_server, TRUST_CURRENT_USER_ID="true")
    yield process
    process.stop()


@pytest.fixture
def store(backends):
    backends.clear()
    yield backends
    backends.clear()


def api_key(account="acct"):
    return store_pb("FindApiKeysResponse")(
        api_keys=[store_pb("ApiKey")(id="k", private_key="secret", created_by_account_id=account)])


def device(**fields):
    return store_pb("Device")(**fields)


def devices(*items):
    return store_pb("FindDevicesResponse")(devices=list(items))


def plan_reply(metadata_json=None, plan_id="plan-1"):
    plan = store_pb("Plan")(id=plan_id, name="p")
    if metadata_json is not None:
        plan.metadata_json = metadata_json
    return store_pb("FindPlanResponse")(plan=plan)


def script_quota(store, metadata_json='{"maxDevices":5}', owned=0, instances=("plan-1",)):
    store.store.script("FindServiceInstances", reply=store_pb("FindServiceInstancesResponse")(
        service_instances=[store_pb("ServiceInstance")(id=f"si{i}", plan_id=p)
                           for i, p in enumerate(instances)]))
    store.store.script("FindPlan", reply=plan_reply(metadata_json))
    store.store.script("FindDevices", reply=devices(*[device(id=f"d{i}") for i in range(owned)]),
                       then=True)


def startup_request(**fields):
    return agent_pb("StartupRequest")(**fields)


BEARER = [("authorization", "Bearer secret")]


def call(server, request=None, headers=BEARER):
    return unary_call(server.port, "Startup", request or startup_request(), headers)


def records_since(server, mark):
    """Records of the startup target written since `mark` lines, as "LEVEL message" texts."""
    out = []
    for line in server.lines[mark:]:
        m = re.match(r"^\[(ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$", line)
        if m and m.group(2) in (TARGET, "common::device_quota"):
            out.append(f"{m.group(1).strip()} {m.group(3)}")
    return out


def wait_records(server, mark, count):
    import time
    deadline = time.monotonic() + 5
    while len(records_since(server, mark)) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return records_since(server, mark)


# --- caller authorisation ---

# (authorization values in order, the store's keys, code, message, the token sent or None)
AUTHORISATION = [
    ([], True, UNAUTHENTICATED, "Authorization is required", None),
    ([b"Bearer secret"], True, OK, "", "secret"),
    ([b"Bearer "], False, UNAUTHENTICATED, "Invalid bearer token", ""),
    ([b"Bearer  secret"], True, OK, "", " secret"),
    ([b"Bearer a\tb"], True, OK, "", "a\tb"),
    ([b"Bearer secret\t"], True, OK, "", "secret\t"),
    ([b"Bearer secret "], True, OK, "", "secret "),
    ([b" Bearer secret"], True, UNAUTHENTICATED, "Unsupported authorization mechanism; use Bearer",
     None),
    ([b"Bearer \x80\xff"], True, INVALID_ARGUMENT, "failed to convert metadata to a str", None),
    ([b"Bearer unknown"], False, UNAUTHENTICATED, "Invalid bearer token", "unknown"),
    ([b"Bearer"], True, UNAUTHENTICATED, "Unsupported authorization mechanism; use Bearer", None),
    ([b"bearer secret"], True, UNAUTHENTICATED, "Unsupported authorization mechanism; use Bearer",
     None),
    ([b"Basic dXNlcjpwYXNz"], True, UNAUTHENTICATED,
     "Unsupported authorization mechanism; use Bearer", None),
    ([b""], True, UNAUTHENTICATED, "Unsupported authorization mechanism; use Bearer", None),
    ([b"Bearer s\xc8"], True, INVALID_ARGUMENT, "failed to convert metadata to a str", None),
    ([b"Bearer first", b"Basic second"], True, OK, "", "first"),
    ([b"Basic first", b"Bearer second"], True, UNAUTHENTICATED,
     "Unsupported authorization mechanism; use Bearer", None),
]


@pytest.mark.parametrize("values,known,code,message,token", AUTHORISATION)
def test_caller_authorisation(server, store, values, known, code, message, token):
    if known:
        store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(device(id="dev", config_id="cfg")))
    headers = [("authorization", v) for v in values]
    outcome = call(server, startup_request(agent_id="agent"), headers)
    assert (outcome.code, outcome.message) == (code, message), outcome
    sent = store.store.requests("FindApiKeys")
    if token is None:
        assert sent == []
    else:
        assert len(sent) == 1
        assert sent[0].filter.HasField("private_key") and sent[0].filter.private_key == token
        assert not sent[0].filter.HasField("created_by_account_id")
        assert not sent[0].HasField("field_mask")
    if code != OK:
        assert store.calls() == (["Store/FindApiKeys"] if token is not None else [])


@pytest.mark.parametrize("value", [b"Bearer \x01", b"Bearer \x7f", b"Bearer \x00x", b"Bearer a\rb"])
def test_control_characters_are_refused_by_http2_before_the_handler(server, store, value):
    outcome = call(server, headers=[("authorization", value)])
    assert (outcome.code, outcome.reset) == (None, 1)  # RST_STREAM PROTOCOL_ERROR
    assert store.calls() == []


def test_no_credential_logs_the_refusal(server, store):
    mark = server.mark()
    outcome = call(server, headers=[("currentuserid", "acct")])  # ignored while not trusted
    assert (outcome.code, outcome.message) == (UNAUTHENTICATED, "Authorization is required")
    assert wait_records(server, mark, 2) == [
        "TRACE handle()", "WARN Startup refused due to lack of authorization"]
    assert store.calls() == []


def test_untrusted_current_user_id_is_ignored_even_unreadable(server, store):
    store.store.script("FindApiKeys", reply=api_key("from-key"))
    store.store.script("FindServiceInstances", reply=store_pb("FindServiceInstancesResponse")())
    outcome = call(server, headers=[("currentuserid", b"x\xc8"), ("authorization", "Bearer k")])
    assert outcome.code == FAILED_PRECONDITION
    assert store.store.requests("FindServiceInstances")[0].filter.owner_account_id == "from-key"


def test_first_key_names_the_account_and_store_errors_pass_through(server, store):
    two = store_pb("FindApiKeysResponse")(api_keys=[
        store_pb("ApiKey")(created_by_account_id="first"),
        store_pb("ApiKey")(created_by_account_id="second")])
    store.store.script("FindApiKeys", reply=two)
    store.store.script("FindServiceInstances", reply=store_pb("FindServiceInstancesResponse")())
    assert call(server).code == FAILED_PRECONDITION
    assert store.store.requests("FindServiceInstances")[0].filter.owner_account_id == "first"

    store.store.script("FindApiKeys", status=(grpc.StatusCode.UNAVAILABLE, "key store down"))
    outcome = call(server)
    assert (outcome.code, outcome.message) == (UNAVAILABLE, "key store down")


# (metadata, the account the call acts for or the failure, FindApiKeys sent)
TRUSTED = [
    ([("currentuserid", "trusted-acct"), ("authorization", "Bearer unknown")],
     "trusted-acct", False),
    ([("currentuserid", "")], "", False),
    ([("currentuserid", "first"), ("currentuserid", "second")], "first", False),
    ([("currentuserid", b"a\xc8"), ("authorization", "Bearer secret")],
     (INVALID_ARGUMENT, "failed to convert metadata to a str"), False),
    ([("authorization", "Bearer secret")], "acct", True),
    ([], (UNAUTHENTICATED, "Authorization is required"), False),
]


@pytest.mark.parametrize("headers,acts_for,key_lookup", TRUSTED)
def test_trusted_current_user_id(trusting_server, store, headers, acts_for, key_lookup):
    store.store.script("FindApiKeys", reply=api_key("acct"))
    store.store.script("FindServiceInstances", reply=store_pb("FindServiceInstancesResponse")())
    outcome = call(trusting_server, headers=headers)
    assert bool(store.store.requests("FindApiKeys")) == key_lookup
    if isinstance(acts_for, tuple):
        assert (outcome.code, outcome.message) == acts_for
        return
    # No instance: the quota check shows whom the call acts for.
    assert (outcome.code, outcome.message) == (
        FAILED_PRECONDITION, "Current user does not have a Keldra service instance")
    assert store.store.requests("FindServiceInstances")[0].filter.owner_account_id == acts_for


def test_trust_needs_exactly_true(backends, redis_server, store):
    process = start_server(backends, redis_server, TRUST_CURRENT_USER_ID="True")
    try:
        outcome = call(process, headers=[("currentuserid", "acct")])
        assert (outcome.code, outcome.message) == (UNAUTHENTICATED, "Authorization is required")
    finally:
        process.stop()


# --- find-or-create ---

def fields(message, *names):
    return {n: getattr(message, n) for n in names}


def test_found_by_agent_id_needs_no_further_calls(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    stored = device(id="dev-1", agent_id="agent-1", config_id="cfg-1", owner_account_id="acct")
    store.store.script("FindDevices", reply=devices(stored, device(id="dev-2", config_id="x")))
    outcome = call(server, startup_request(agent_id="agent-1", mac_addrs=["aa"], hostname="h"))
    assert outcome.reply("StartupResponse").config_id == "cfg-1"
    assert store.calls() == ["Store/FindApiKeys", "Store/FindDevices", "Store/TrackActiveDevice"]
    lookup = store.store.requests("FindDevices")[0]
    assert lookup.filter == store_pb("DeviceFilter")(agent_id="agent-1")
    assert not lookup.HasField("field_mask")
    track = store.store.requests("TrackActiveDevice")[0]
    assert (track.device_id, track.ttl_secs, track.HasField("connection_id")) == ("dev-1", 5, False)


def test_device_without_configuration_is_tracked_then_refused(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(device(id="dev-1", agent_id="a")))
    outcome = call(server, startup_request(agent_id=""))
    assert (outcome.code, outcome.message) == (FAILED_PRECONDITION, "Device has no configuration")
    assert store.store.requests("FindDevices")[0].filter.HasField("agent_id")
    assert store.calls()[-1] == "Store/TrackActiveDevice"


def test_present_but_empty_configuration_id_is_answered(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(device(id="dev-1", config_id="")))
    outcome = call(server, startup_request(agent_id="a"))
    assert outcome.code == OK and outcome.reply("StartupResponse").config_id == ""


MAC_DEVICE = dict(id="dev-mac", agent_id="stored-agent", config_id="cfg-old", owner_account_id="acct")

# (FindDeviceConfig script, ReconfigureDevice reply, FindDevice reply, calls after the MAC
#  lookup, outcome)
CONFIGURATION = [
    (dict(reply=store_pb("FindDeviceConfigResponse")(device_config=store_pb("DeviceConfig")(id="c"))),
     None, None, ["Store/FindDeviceConfig"], (OK, "cfg-old")),
    (dict(status=(grpc.StatusCode.NOT_FOUND, "gone")), True,
     store_pb("FindDeviceResponse")(device=device(id="dev-mac", config_id="cfg-new")),
     ["Store/FindDeviceConfig", "Reconfig/ReconfigureDevice", "Store/FindDevice"], (OK, "cfg-new")),
    (dict(status=(grpc.StatusCode.NOT_FOUND, "gone")), False, None,
     ["Store/FindDeviceConfig", "Reconfig/ReconfigureDevice"], (OK, "cfg-old")),
    (dict(status=(grpc.StatusCode.PERMISSION_DENIED, "no")), None, None,
     ["Store/FindDeviceConfig"], (7, "no")),
    (dict(reply=store_pb("FindDeviceConfigResponse")()), None, None, ["Store/FindDeviceConfig"],
     (INTERNAL, "Store returned no device configuration")),
    (dict(status=(grpc.StatusCode.NOT_FOUND, "gone")), True, store_pb("FindDeviceResponse")(),
     ["Store/FindDeviceConfig", "Reconfig/ReconfigureDevice", "Store/FindDevice"],
     (INTERNAL, "Store returned no device")),
]


@pytest.mark.parametrize("config,reconfigured,reread,calls,result", CONFIGURATION)
def test_found_by_mac_then_configuration_check(server, store, config, reconfigured, reread,
                                               calls, result):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(), times=1)
    store.store.script("FindDevices", reply=devices(device(**MAC_DEVICE), device(id="other")),
                       then=True)
    store.store.script("FindDeviceConfig", **config)
    if reconfigured is not None:
        store.reconfig.script("ReconfigureDevice", reply=reconfig_pb("ReconfigureDeviceResponse")(
            device_was_reconfigured=reconfigured, device_config_id="ignored"))
    if reread is not None:
        store.store.script("FindDevice", reply=reread)
    outcome = call(server, startup_request(agent_id="reported", mac_addrs=["m1", "m2"]))
    code, text = result
    if code == OK:
        assert outcome.reply("StartupResponse").config_id == text
    else:
        assert (outcome.code, outcome.message) == result
    tail = ["Store/TrackActiveDevice"] if code == OK else []
    assert store.calls() == ["Store/FindApiKeys", "Store/FindDevices", "Store/FindDevices",
                             *calls, *tail]
    by_mac = store.store.requests("FindDevices")[1]
    assert by_mac.filter == store_pb("DeviceFilter")(mac_addrs=["m1", "m2"])
    assert store.store.requests("FindDeviceConfig")[0].id == "cfg-old"
    if reconfigured is not None:
        assert store.reconfig.requests("ReconfigureDevice")[0].device_id == "dev-mac"
    if reread is not None:
        read = store.store.requests("FindDevice")[0]
        assert (read.id, read.include_related) == ("dev-mac", False)
    if code == OK:
        assert store.store.requests("TrackActiveDevice")[0].device_id == "dev-mac"


NEW_DEVICE_CALLS = ["Store/FindApiKeys", "Store/FindDevices", "Store/FindDevices",
                    "Store/FindServiceInstances", "Store/FindPlan", "Store/FindDevices",
                    "Store/CreateDevice"]


def test_new_device_within_quota_is_created_then_configured(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(), times=2)
    script_quota(store, '{"maxDevices":5}', owned=4)

    def create(request, context):
        created = store_pb("Device")()
        created.CopyFrom(request.device)
        created.id = "new-id"
        return store_pb("CreateDeviceResponse")(device=created)

    store.store.script("CreateDevice", reply=create)
    store.reconfig.script("ReconfigureDevice", reply=reconfig_pb("ReconfigureDeviceResponse")(
        device_was_reconfigured=True))
    store.store.script("FindDevice", reply=store_pb("FindDeviceResponse")(
        device=device(id="new-id", config_id="built")))
    request = startup_request(agent_id="reported-agent", hostname="host-1", rust_arch="aarch64",
                              ip_addrs=["10.0.0.1", "10.0.0.2"], mac_addrs=["m1"],
                              mac_addr_by_interface={"eth0": "m1"}, agent_version="9",
                              fqdn="host-1.example")
    mark = server.mark()
    outcome = call(server, request)
    assert outcome.reply("StartupResponse").config_id == "built"
    assert store.calls() == NEW_DEVICE_CALLS + [
        "Reconfig/ReconfigureDevice", "Store/FindDevice", "Store/TrackActiveDevice"]

    instances = store.store.requests("FindServiceInstances")[0]
    assert instances.filter == store_pb("ServiceInstanceFilter")(service_id=KELDRA,
                                                                 owner_account_id="acct")
    assert not instances.HasField("field_mask")
    assert store.store.requests("FindPlan")[0].id == "plan-1"
    count = store.store.requests("FindDevices")[2]
    assert count.filter == store_pb("DeviceFilter")(owner_account_id="acct")
    assert list(count.field_mask.paths) == ["id"]

    sent = store.store.requests("CreateDevice")[0].device
    assert re.fullmatch(r"[0-9a-v]{20}", sent.agent_id)
    expected = device(agent_id=sent.agent_id, name="host-1", last_hostname="host-1",
                      last_ip_addr="10.0.0.1", deb_host_arch="arm64", mac_addrs=["m1"],
                      mac_addr_by_interface={"eth0": "m1"}, owner_account_id="acct",
                      created_by_account_id="acct")
    assert sent == expected
    assert store.reconfig.requests("ReconfigureDevice")[0].device_id == "new-id"

    records = wait_records(server, mark, 6)
    assert records[:5] == [
        "TRACE handle()",
        "TRACE find_or_create_device_on_startup()",
        "TRACE ensure_can_add_device_based_on_keldra_plan()",
        "DEBUG device can be added based on keldra plan",
        records[4],
    ]
    assert records[4].startswith('DEBUG created device: Some(Device { id: "new-id", agent_id: '
                                 f'Some("{sent.agent_id}"), ')
    assert records[4].endswith(
        f'owner: Some(OwnerAccountId("acct")) }}) agent_id={sent.agent_id} hostname=host-1')
    assert len(records) == 5


def test_new_device_minimal_record_and_configuration_in_reply(server, store):
    """An empty hostname, no addresses, an unknown architecture; the created record already
    names an existing configuration, so nothing is reconfigured."""
    store.store.script("FindApiKeys", reply=api_key())
    script_quota(store, None, owned=0)
    store.store.script("CreateDevice", reply=store_pb("CreateDeviceResponse")(
        device=device(id="n", config_id="cfg-existing")))
    store.store.script("FindDeviceConfig", reply=store_pb("FindDeviceConfigResponse")(
        device_config=store_pb("DeviceConfig")(id="cfg-existing")))
    outcome = call(server, startup_request(rust_arch="X86_64"))
    assert outcome.reply("StartupResponse").config_id == "cfg-existing"
    # No agent id and no MAC address: neither lookup is sent.
    assert store.calls() == ["Store/FindApiKeys", "Store/FindServiceInstances", "Store/FindPlan",
                             "Store/FindDevices", "Store/CreateDevice", "Store/FindDeviceConfig",
                             "Store/TrackActiveDevice"]
    sent = store.store.requests("CreateDevice")[0].device
    assert sent.HasField("last_hostname") and sent.last_hostname == "" and sent.name == ""
    assert not sent.HasField("last_ip_addr") and not sent.HasField("deb_host_arch")
    assert not sent.HasField("config_id") and sent.id == ""


# (plan metadata, devices owned, code, message)
QUOTA = [
    ('{"maxDevices":5}', 5, FAILED_PRECONDITION, LIMIT.format(5)),
    ('{"maxDevices":5}', 6, FAILED_PRECONDITION, LIMIT.format(5)),
    ('{"maxDevices":0}', 0, FAILED_PRECONDITION, LIMIT.format(0)),
    ("[7]", 7, FAILED_PRECONDITION, LIMIT.format(7)),
    ('{"maxDevices":4294967296}', 0, INTERNAL,
     "invalid value: integer `4294967296`, expected u32 at line 1 column 24"),
    ("", 0, INTERNAL, "EOF while parsing a value at line 1 column 0"),
    ('{"max_devices":3}', 9, OK, ""),
    (None, 100, OK, ""),
]


@pytest.mark.parametrize("metadata_json,owned,code,message", QUOTA)
def test_plan_device_quota(server, store, metadata_json, owned, code, message):
    store.store.script("FindApiKeys", reply=api_key())
    script_quota(store, metadata_json, owned=owned, instances=("plan-1", "plan-2"))
    store.store.script("CreateDevice", reply=store_pb("CreateDeviceResponse")(
        device=device(id="n", config_id="c")))
    store.store.script("FindDeviceConfig", reply=store_pb("FindDeviceConfigResponse")(
        device_config=store_pb("DeviceConfig")()))
    mark = server.mark()
    outcome = call(server)
    assert (outcome.code, outcome.message) == (code, message)
    assert store.store.requests("FindPlan")[0].id == "plan-1"
    created = bool(store.store.requests("CreateDevice"))
    assert created == (code == OK)
    if code == INTERNAL:  # the reader fails before the count
        assert "Store/FindDevices" not in store.calls()
    added = "DEBUG device can be added based on keldra plan" in wait_records(server, mark, 3)
    assert added == (code == OK)


# (script that breaks the road, code, message, calls that were made)
BREAKS = [
    (("FindServiceInstances", dict(reply=store_pb("FindServiceInstancesResponse")())),
     FAILED_PRECONDITION, "Current user does not have a Keldra service instance",
     ["Store/FindApiKeys", "Store/FindServiceInstances"]),
    (("FindServiceInstances", dict(status=(grpc.StatusCode.UNAVAILABLE, "si down"))),
     UNAVAILABLE, "si down", ["Store/FindApiKeys", "Store/FindServiceInstances"]),
    (("FindPlan", dict(reply=store_pb("FindPlanResponse")())), INTERNAL, "Store returned no plan",
     ["Store/FindApiKeys", "Store/FindServiceInstances", "Store/FindPlan"]),
    (("CreateDevice", dict(reply=store_pb("CreateDeviceResponse")())), INTERNAL,
     "Store returned no device", ["Store/FindApiKeys", "Store/FindServiceInstances",
                                  "Store/FindPlan", "Store/FindDevices", "Store/CreateDevice"]),
]


@pytest.mark.parametrize("broken,code,message,calls", BREAKS)
def test_new_device_failures_end_the_call(server, store, broken, code, message, calls):
    store.store.script("FindApiKeys", reply=api_key())
    script_quota(store, None)
    method, script = broken
    store.store.script(method, **script)
    mark = server.mark()
    outcome = call(server, startup_request(hostname="h"))
    assert (outcome.code, outcome.message) == (code, message)
    assert store.calls() == calls
    if method == "CreateDevice":
        assert any(r.startswith("DEBUG created device: None agent_id=") and
                   r.endswith(" hostname=h") for r in wait_records(server, mark, 5))
    # The quota's own records lie outside the log filter.
    assert not any("common::device_quota" in line for line in server.lines)


# --- mends ---

def test_another_accounts_device_counts_as_not_found(server, store):
    store.store.script("FindApiKeys", reply=api_key("acct"))
    theirs = device(id="theirs", config_id="their-cfg", owner_account_id="other")
    team = device(id="team", config_id="team-cfg", owner_team_id="some-team")
    # By agent id: only another account's device; by MAC: theirs first, then a team's.
    store.store.script("FindDevices", reply=devices(theirs), times=1)
    store.store.script("FindDevices", reply=devices(theirs, team), then=True)
    store.store.script("FindDeviceConfig", reply=store_pb("FindDeviceConfigResponse")(
        device_config=store_pb("DeviceConfig")()))
    outcome = call(server, startup_request(agent_id="a", mac_addrs=["m"]))
    assert outcome.reply("StartupResponse").config_id == "team-cfg"
    assert store.store.requests("FindDeviceConfig")[0].id == "team-cfg"

    # Nothing usable by either lookup: a new device within the quota.
    store.clear()
    store.store.script("FindApiKeys", reply=api_key("acct"))
    store.store.script("FindDevices", reply=devices(theirs), times=2)
    script_quota(store, None)
    store.store.script("CreateDevice", reply=store_pb("CreateDeviceResponse")(
        device=device(id="mine", config_id="c")))
    store.store.script("FindDeviceConfig", reply=store_pb("FindDeviceConfigResponse")(
        device_config=store_pb("DeviceConfig")()))
    assert call(server, startup_request(agent_id="a", mac_addrs=["m"])).code == OK
    assert store.calls()[:7] == NEW_DEVICE_CALLS


def test_empty_mac_list_skips_the_mac_lookup(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(), times=1)
    script_quota(store, '{"maxDevices":0}')
    outcome = call(server, startup_request(agent_id="unknown", mac_addrs=[]))
    assert (outcome.code, outcome.message) == (FAILED_PRECONDITION, LIMIT.format(0))
    assert store.calls() == ["Store/FindApiKeys", "Store/FindDevices",
                             "Store/FindServiceInstances", "Store/FindPlan", "Store/FindDevices"]


# --- marking the device active ---

def test_failed_tracking_is_logged_and_the_call_succeeds(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(device(id="dev-9", config_id="cfg-9")))
    store.store.script("TrackActiveDevice", status=(grpc.StatusCode.UNAVAILABLE, "tracker down"))
    mark = server.mark()
    outcome = call(server, startup_request(agent_id="a"))
    assert outcome.reply("StartupResponse").config_id == "cfg-9"
    records = wait_records(server, mark, 3)
    assert records[-1].startswith(
        'ERROR Failed tracing active device device_id=dev-9 e=status: Unavailable, '
        'message: "tracker down", details: [], metadata: MetadataMap { headers: {')
    # The API key never reaches the log.
    assert not any("secret" in line for line in server.lines)


def test_grpcio_client_gets_its_configuration_id(server, store):
    store.store.script("FindApiKeys", reply=api_key())
    store.store.script("FindDevices", reply=devices(device(id="d", config_id="cfg-grpcio")))
    with grpc.insecure_channel(server.address) as channel:
        stub = channel.unary_unary("/velmora.agent.v2.Agent/Startup",
                                   request_serializer=agent_pb("StartupRequest").SerializeToString,
                                   response_deserializer=agent_pb("StartupResponse").FromString)
        reply = stub(startup_request(agent_id="a"), metadata=[("authorization", "Bearer secret")],
                     timeout=10)
    assert reply.config_id == "cfg-grpcio"
