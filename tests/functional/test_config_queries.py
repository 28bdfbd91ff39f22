"""GetConfig, GetFileInfo, UpdateAgentAction and Noop against the fake store: what the store
is asked, what reaches the agent, the failures that pass through unchanged and the log."""

import os
import sys

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_stack import AgentStack, agent_pb, store_pb  # noqa: E402

V2 = "velmora_agent_server::v2"


@pytest.fixture(scope="module")
def stack():
    with AgentStack("-t") as s:
        yield s


@pytest.fixture
def store(stack):
    stack.reset()
    return stack.store


def stored_config(**fields):
    config = store_pb("DeviceConfig")(id="cfg-1", agent_id="agent-1", chassis_id="A",
                                      file_ids=["f1", "f2"], tags=["t"], **fields)
    config.subscriptions.add(id="s1", metric_family_regex="^node_", capture_interval_ms=60000)
    config.service_instances.add(service_id="svc", plan_id="p", id="dropped",
                                 dashboard_url="https://dash")
    config.file_infos.add(id="f1", size=3, filename="a.txt").created_at.FromSeconds(5)
    config.bundles.add()
    return config


def test_get_config_converts_the_stored_configuration(stack, store):
    store.script("FindDeviceConfig", reply=store_pb("FindDeviceConfigResponse")(
        device_config=stored_config(), hash_md5=b"\x01" * 16))
    reply, call = stack.stub("GetConfig").with_call(agent_pb("GetConfigRequest")(id="cfg-1"))
    expected = agent_pb("Config")(id="cfg-1", agent_id="agent-1", chassis_id="A",
                                  file_ids=["f1", "f2"], tags=["t"])
    expected.subscriptions.add(id="s1", metric_family_regex="^node_", capture_interval_ms=60000)
    expected.service_instances.add(service_id="svc", plan_id="p")
    expected.file_infos.add(id="f1", size=3, filename="a.txt")
    assert reply == agent_pb("GetConfigResponse")(config=expected)
    assert [k for k, _ in call.initial_metadata()] == ["date"]
    assert [k for k, _ in call.trailing_metadata()] == []
    assert store.requests("FindDeviceConfig") == [store_pb("FindDeviceConfigRequest")(id="cfg-1")]
    assert stack.records(V2 + "::get_config") == ["TRACE handle()"]


@pytest.mark.parametrize("stored,sent", [(None, None), (0, 0), (1, 1), (2, 2), (3, 2), (99, 2)])
def test_get_config_indicator_led(stack, store, stored, sent):
    config = stored_config() if stored is None else stored_config(indicator_led=stored)
    store.script("FindDeviceConfig", reply=store_pb("FindDeviceConfigResponse")(
        device_config=config))
    config = stack.call("GetConfig", id="cfg-1").config
    if sent is None:
        assert not config.HasField("indicator_led")
    else:
        assert config.HasField("indicator_led") and config.indicator_led == sent


def test_get_config_id_travels_in_field_two_and_empty_ids_pass(stack, store):
    assert agent_pb("GetConfigRequest")(id="c").SerializeToString() == b"\x12\x01c"
    reply = stack.channel.unary_unary("/velmora.agent.v2.Agent/GetConfig")(b"\x12\x03abc")
    assert reply == b""
    stack.call("GetConfig", id="")
    assert [r.id for r in store.requests("FindDeviceConfig")] == ["abc", ""]


# (operation, store method, empty store reply, agent reply when the store has no record)
QUERIES = [
    ("GetConfig", "FindDeviceConfig", "FindDeviceConfigResponse", "GetConfigResponse"),
    ("GetFileInfo", "FindFileInfo", "FindFileInfoResponse", "GetFileInfoResponse"),
]


@pytest.mark.parametrize("operation,method,store_reply,agent_reply", QUERIES)
def test_a_reply_without_a_record_is_an_empty_success(stack, store, operation, method,
                                                      store_reply, agent_reply):
    store.script(method, reply=store_pb(store_reply)())
    assert stack.call(operation, id="x") == agent_pb(agent_reply)()


@pytest.mark.parametrize("operation,method,store_reply,agent_reply", QUERIES)
@pytest.mark.parametrize("code,message", [(grpc.StatusCode.NOT_FOUND, "no such record"),
                                          (grpc.StatusCode.PERMISSION_DENIED, "not yours")])
def test_store_failures_pass_unchanged(stack, store, operation, method, store_reply, agent_reply,
                                       code, message):
    store.script(method, status=(code, message))
    with pytest.raises(grpc.RpcError) as failure:
        stack.call(operation, id="x")
    assert (failure.value.code(), failure.value.details()) == (code, message)
    target = V2 + "::" + {"GetConfig": "get_config", "GetFileInfo": "get_file_info"}[operation]
    assert stack.records(target) == ["TRACE handle()"]


def test_get_file_info_of_the_largest_size_without_its_creation_time(stack, store):
    info = store_pb("FileInfo")(id="f", size=4294967295, filename="big.img")
    info.created_at.FromSeconds(1700000000)
    store.script("FindFileInfo", reply=store_pb("FindFileInfoResponse")(file_info=info))
    reply = stack.call("GetFileInfo", id="f")
    assert reply == agent_pb("GetFileInfoResponse")(
        file_info=agent_pb("FileInfo")(id="f", size=4294967295, filename="big.img"))
    assert store.requests("FindFileInfo") == [store_pb("FindFileInfoRequest")(id="f")]
    assert stack.records(V2 + "::get_file_info") == ["TRACE handle()"]


@pytest.mark.parametrize("action", [None, dict(id="a", action_id="b", action_verb="reboot",
                                               received=True, attempted=True, succeeded=False,
                                               log="failed", metadata={"k": "v"})])
def test_update_agent_action_is_acknowledged_and_nothing_else(stack, store, action):
    request = agent_pb("UpdateAgentActionRequest")()
    if action is not None:
        request.agent_action.CopyFrom(agent_pb("AgentAction")(**action))
    assert stack.call("UpdateAgentAction", request) == agent_pb("UpdateAgentActionResponse")()
    assert store.journal == []
    assert stack.records(V2 + "::update_agent_action") == ["TRACE handle()"]


def test_noop_logs_nothing_even_at_trace(stack, store):
    assert stack.call("Noop") == agent_pb("NoopResponse")()
    assert store.journal == []
    assert stack.lines() == []


def test_debug_level_writes_no_handle_records():
    with AgentStack("-d") as stack:
        stack.call("GetConfig", id="x")
        stack.call("GetFileInfo", id="x")
        stack.call("UpdateAgentAction")
        for name in ("get_config", "get_file_info", "update_agent_action"):
            assert stack.records(V2 + "::" + name) == []
