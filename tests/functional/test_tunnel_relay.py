"""The Tunnel and the relay between instances: two real server instances share the fake store
and one real redis-server; agents are python grpcio clients holding a Tunnel. Heartbeats,
ping answers, binding to a device, replies left in Redis, the outbox subscription, TunnelRpc
from the other instance, and how a tunnel ends."""

import json
import os
import sys
import time

import grpc
import pytest
from google.protobuf import json_format

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tunnel_relay import (ACCOUNT, AUTHORIZATION, Relay, frame, is_heartbeat,  # noqa: E402
                          pb, records, store_pb)


def wait_record(server, text, since=0, timeout=10):
    Relay.wait_for(lambda: any(text in r for r in records(server, since)), timeout,
                   what=f"record {text!r} in {records(server, since)}")


def set_agent_id(frame_id, agent_id):
    return frame(frame_id, set_agent_id_request=pb("SetAgentIdRequest")(agent_id=agent_id))


def members(frames):
    return [f.WhichOneof("message_type") for f in frames]


def publish(relay, device_id, message):
    text = message if isinstance(message, (str, bytes)) else json.dumps(
        json_format.MessageToDict(message), separators=(",", ":"))
    return relay.redis.publish("d:tunnelOutbox:" + device_id, text)


@pytest.fixture(scope="module")
def relay():
    with Relay() as fixture:
        yield fixture


# --- opening and heartbeats ---

def test_heartbeats_first_at_once_then_every_five_seconds(relay):
    since = relay.a.mark()
    opened = time.monotonic()
    agent = relay.agent(relay.a)
    beats = []
    while len(beats) < 3:
        at, message = agent.next(timeout=10)
        assert message is not None and is_heartbeat(message), message
        beats.append((at - opened, message.id))
    # The first comes without any frame from the agent; the schedule is a fixed one.
    assert beats[0][0] < 2
    assert 4 <= beats[1][0] - beats[0][0] <= 6.5
    assert 9 <= beats[2][0] - beats[0][0] <= 11.5
    ids = [i for _, i in beats]
    assert len(set(ids)) == 3 and ids == sorted(ids)
    agent.close()
    # The tunnel's tasks end after the close; their records must not fall into the next test's.
    wait_record(relay.a, "DEBUG Terminating message handler task", since)


@pytest.mark.parametrize("metadata,code,message", [
    ((), grpc.StatusCode.UNAUTHENTICATED, "Authorization is required"),
    ((("authorization", "Bearer unknown-key"),), grpc.StatusCode.UNAUTHENTICATED,
     "Invalid bearer token"),
    ((("authorization", "Basic eDp5"),), grpc.StatusCode.UNAUTHENTICATED,
     "Unsupported authorization mechanism; use Bearer"),
])
def test_refused_caller_gets_no_frame_and_no_task(relay, metadata, code, message):
    since = relay.a.mark()
    agent = relay.agent(relay.a, metadata=metadata)
    assert agent.next_frame() is None
    assert agent.error.code() == code and agent.error.details() == message
    time.sleep(0.3)
    assert records(relay.a, since) == ["TRACE handle()"]


def test_ping_is_answered_with_a_fresh_id(relay):
    agent = relay.agent(relay.a)
    agent.send(frame(42, noop_request=pb("NoopRequest")()))
    answer = agent.next_request()
    assert answer.WhichOneof("message_type") == "noop_response"
    assert answer.response_to_id == 42
    assert answer.id != 42
    agent.close()


# --- binding ---

def test_binding_sends_two_inventory_requests_then_subscribes(relay):
    relay.bind_device("dev-bind", "agent-bind")
    since = relay.a.mark()
    lookups = len(relay.backends.store.requests("FindDevices"))
    agent = relay.agent(relay.a)
    agent.send(set_agent_id(1, "agent-bind"))
    first, second = agent.next_request(), agent.next_request()
    assert members([first, second]) == ["get_redfish_computer_system_request",
                                        "get_redfish_ethernet_interfaces_request"]
    assert not first.HasField("response_to_id") and not second.HasField("response_to_id")
    assert first.id != second.id
    relay.wait_for(lambda: relay.subscribers("dev-bind") == 1, what="one subscription")
    wait_record(relay.a, "DEBUG Subscribed channel_name=d:tunnelOutbox:dev-bind", since)

    lookup = relay.backends.store.requests("FindDevices")[lookups]
    assert lookup.filter == store_pb("DeviceFilter")(agent_id="agent-bind")
    assert not lookup.HasField("field_mask")
    agent.close()


def test_binding_to_the_same_device_again_does_not_subscribe_twice(relay):
    agent = relay.bound_agent(relay.a, "dev-twice")
    agent.send(set_agent_id(2, "agent-dev-twice"))
    assert members([agent.next_request(), agent.next_request()]) == [
        "get_redfish_computer_system_request", "get_redfish_ethernet_interfaces_request"]
    time.sleep(0.5)
    assert relay.subscribers("dev-twice") == 1
    # A relayed request reaches the agent once.
    request = pb("TunnelServerToAgent")(id=1)
    request.collect_metrics_request.SetInParent()
    assert publish(relay, "dev-twice", request) == 1
    assert agent.next_request().WhichOneof("message_type") == "collect_metrics_request"
    assert [f for f in agent.drain(0.5) if not is_heartbeat(f)] == []
    agent.close()


def test_binding_to_a_second_device_listens_to_both_and_stores_under_the_second(relay):
    agent = relay.bound_agent(relay.a, "dev-one")
    relay.bind_device("dev-two", "agent-dev-two")
    agent.send(set_agent_id(2, "agent-dev-two"))
    agent.next_request(), agent.next_request()
    relay.wait_for(lambda: relay.subscribers("dev-two") == 1, what="second subscription")
    assert relay.subscribers("dev-one") == 1
    for device in ("dev-one", "dev-two"):
        request = pb("TunnelServerToAgent")(id=11)
        request.collect_metrics_request.SetInParent()
        publish(relay, device, request)
        assert agent.next_request().id == 11
    agent.send(frame(3, response_to_id=77, noop_response=pb("NoopResponse")()))
    relay.wait_for(lambda: relay.redis.exists("d:tunnelInbox:dev-two:77"), what="stored reply")
    assert not relay.redis.exists("d:tunnelInbox:dev-one:77")
    agent.close()


def test_the_first_device_the_store_returns_is_used(relay):
    relay.bind_device("dev-first", "agent-several")
    relay.bind_device("dev-second", "agent-several")
    agent = relay.agent(relay.a)
    agent.send(set_agent_id(1, "agent-several"))
    agent.next_request(), agent.next_request()
    relay.wait_for(lambda: relay.subscribers("dev-first") == 1, what="subscription")
    assert relay.subscribers("dev-second") == 0
    agent.close()


@pytest.mark.parametrize("owner,binds", [
    ({"owner_account_id": ACCOUNT}, True),
    ({"owner_team_id": "some-team"}, True),
    ({"owner_account_id": None}, True),
    # Another account's device: binding would let this agent take its relayed requests and
    # forge its replies.
    ({"owner_account_id": "another-account"}, False),
])
def test_binding_respects_the_device_owner(relay, owner, binds):
    device = "dev-owner-" + "-".join(f"{k}-{v}" for k, v in owner.items())
    relay.bind_device(device, "agent-" + device, **owner)
    agent = relay.agent(relay.a)
    agent.send(set_agent_id(1, "agent-" + device))
    if binds:
        agent.next_request(), agent.next_request()
        relay.wait_for(lambda: relay.subscribers(device) == 1, what="subscription")
    else:
        agent.send(frame(2, response_to_id=5, noop_response=pb("NoopResponse")()))
        time.sleep(1)
        assert [f for f in agent.drain(0.3) if not is_heartbeat(f)] == []
        assert relay.subscribers(device) == 0
        assert not relay.redis.exists(f"d:tunnelInbox:{device}:5")
    agent.close()


def test_unknown_agent_id_changes_nothing(relay):
    agent = relay.bound_agent(relay.a, "dev-kept")
    since = relay.a.mark()
    agent.send(set_agent_id(2, "agent-nobody-knows"))
    agent.send(frame(3, response_to_id=9, noop_response=pb("NoopResponse")()))
    # The earlier binding stays in force.
    relay.wait_for(lambda: relay.redis.exists("d:tunnelInbox:dev-kept:9"), what="stored reply")
    assert [f for f in agent.drain(0.3) if not is_heartbeat(f)] == []
    # (The earlier subscription's task may log its start only now.)
    assert [r for r in records(relay.a, since) if r != "TRACE Spawning subscribe task"] == []
    agent.close()


@pytest.mark.parametrize("refusal", ["connection", "acl"])
def test_failed_subscription_ends_the_tunnel(refusal):
    """A subscription that Redis refuses counts as a failed subscription: the loop's subscriber
    connection refused (a fresh instance has none yet), or the SUBSCRIBE itself (-NOPERM).
    A tunnel bound to a channel nobody listens to would look healthy to its agent: it ends,
    and the agent reconnects."""
    with Relay(instances=1) as relay:
        relay.bind_device("dev-nosub", "agent-nosub")
        agent = relay.agent(relay.a)
        agent.next_frame()  # the first heartbeat: the tunnel is open
        since = relay.a.mark()
        if refusal == "connection":
            relay.redis.config_set("maxclients", len(relay.redis.client_list()))
        else:
            relay.redis.execute_command("ACL", "SETUSER", "default", "resetchannels")
        try:
            agent.send(set_agent_id(1, "agent-nosub"))
            agent.next_request(), agent.next_request()
            wait_record(relay.a, "ERROR Failed subscribing to outbox", since)
        finally:
            relay.redis.config_set("maxclients", 10000)
            relay.redis.execute_command("ACL", "SETUSER", "default", "allchannels")
        line = next(r for r in records(relay.a, since) if "Failed subscribing" in r)
        assert line.endswith("agent_id=agent-nosub") and " e=" in line
        if refusal == "acl":
            assert " e=Redis error: NOPERM " in line
        assert relay.subscribers("dev-nosub") == 0
        assert agent.wait_end(timeout=10) == grpc.StatusCode.OK
        wait_record(relay.a, "DEBUG Terminating message handler task", since)
        agent.close()


# --- replies left in Redis ---

def test_reply_is_stored_whole_for_sixty_seconds_once_bound(relay):
    agent = relay.agent(relay.a)
    agent.send(frame(1, response_to_id=7, noop_response=pb("NoopResponse")()))
    relay.bind_device("dev-store", "agent-store")
    agent.send(set_agent_id(2, "agent-store"))
    agent.next_request(), agent.next_request()
    # Before the binding nothing was stored.
    assert relay.redis.keys("d:tunnelInbox:dev-store:*") == []

    reply = frame(3, response_to_id=7, run_lambda_response=pb("RunLambdaResponse")())
    agent.send(reply)
    relay.wait_for(lambda: relay.redis.exists("d:tunnelInbox:dev-store:7"), what="stored reply")
    stored = relay.redis.get("d:tunnelInbox:dev-store:7").decode()
    assert json_format.Parse(stored, pb("TunnelAgentToServer")()) == reply
    assert " " not in stored
    assert 55 <= relay.redis.ttl("d:tunnelInbox:dev-store:7") <= 60
    agent.close()


def test_ping_with_a_reply_id_is_stored_then_answered(relay):
    agent = relay.bound_agent(relay.a, "dev-ping")
    agent.send(frame(42, response_to_id=8, noop_request=pb("NoopRequest")()))
    answer = agent.next_request()
    assert answer.response_to_id == 42
    assert relay.redis.exists("d:tunnelInbox:dev-ping:8")
    agent.close()


def test_reply_that_cannot_be_stored_is_still_acted_on(relay):
    """The inventory in a reply whose JSON form cannot be written (an interface type outside
    its enum) still reaches the store."""
    agent = relay.bound_agent(relay.a, "dev-badjson")
    since = relay.a.mark()
    upserts = len(relay.backends.store.requests("UpsertRedfishEthernetInterfaces"))
    interfaces = pb("GetRedfishEthernetInterfacesResponse")()
    interfaces.interfaces.add(ethernet_interface_type=99, uefi_device_path="PciRoot(0x0)")
    agent.send(frame(2, response_to_id=12, get_redfish_ethernet_interfaces_response=interfaces))
    wait_record(relay.a, "ERROR Failed marshaling agent response for Redis e=Invalid variant 99",
                since)
    relay.wait_for(lambda: len(relay.backends.store.requests("UpsertRedfishEthernetInterfaces"))
                   > upserts, what="inventory upsert")
    assert not relay.redis.exists("d:tunnelInbox:dev-badjson:12")
    agent.close()


def test_redfish_response_before_binding_is_skipped_with_a_warning(relay):
    agent = relay.agent(relay.a)
    agent.next_frame()
    since = relay.a.mark()
    report = pb("GetRedfishComputerSystemResponse")()
    report.redfish_computer_system.model = "m"
    agent.send(frame(1, get_redfish_computer_system_response=report))
    wait_record(relay.a, "WARN Skipping Redfish ComputerSystem response", since)
    assert len([r for r in records(relay.a, since) if r.startswith("WARN")]) == 1
    agent.close()


# --- the relay between instances ---

def test_tunnel_rpc_on_b_reaches_the_agent_on_a(relay):
    agent = relay.bound_agent(relay.a, "dev-relay")
    request = pb("TunnelServerToAgent")(id=5)
    request.redfish_reset_request.SetInParent()
    call = relay.tunnel_rpc_future(relay.b, "dev-relay", request)
    received = agent.next_request()
    assert received.WhichOneof("message_type") == "redfish_reset_request"
    assert received.id != 5
    reply = frame(900, response_to_id=received.id, redfish_reset_response=pb("RedfishResetResponse")())
    agent.send(reply)
    assert call.result(timeout=10).response == reply
    agent.close()


def test_tunnel_rpc_never_takes_the_answer_to_another_instances_heartbeat(relay):
    """An agent on A answers every frame, heartbeats included; B's calls must each get the
    answer to their own frame, whatever ids A has handed out."""
    agent = relay.bound_agent(relay.a, "dev-mixup")
    for _ in range(3):
        request = pb("TunnelServerToAgent")(id=0)
        request.collect_metrics_request.SetInParent()
        call = relay.tunnel_rpc_future(relay.b, "dev-mixup", request)
        while True:
            message = agent.next_frame()
            if is_heartbeat(message):
                # Stored by A under the heartbeat's own id.
                agent.send(frame(1, response_to_id=message.id, noop_response=pb("NoopResponse")()))
                continue
            agent.send(frame(2, response_to_id=message.id,
                             run_lambda_response=pb("RunLambdaResponse")()))
            break
        response = call.result(timeout=10).response
        assert response.WhichOneof("message_type") == "run_lambda_response"
        assert response.response_to_id == message.id
    agent.close()


def test_published_frames_arrive_whole_and_in_order(relay):
    agent = relay.bound_agent(relay.a, "dev-order")
    sent = []
    for i in range(5):
        message = pb("TunnelServerToAgent")(id=1000 + i, response_to_id=i)
        message.run_lambda_request.lambda_id = f"lambda-{i}"
        sent.append(message)
        publish(relay, "dev-order", message)
    assert [agent.next_request() for _ in sent] == sent
    agent.close()


def test_a_frame_whose_text_passes_eight_mebibytes_reaches_its_agent(relay):
    """TunnelRpc takes a request under 4 MiB, but a control character takes six bytes in the
    published text: 1,420,000 of them make about 8.5 MB on the outbox channel. The agent gets
    the frame whole, its answer reaches the caller, and the tunnel goes on."""
    agent = relay.bound_agent(relay.a, "dev-large")
    request = pb("TunnelServerToAgent")(id=0)
    request.run_lambda_request.lambda_id = "\x01" * 1_420_000
    call = relay.tunnel_rpc_future(relay.b, "dev-large", request, timeout=30)
    received = agent.next_request(timeout=20)
    assert received is not None, "the tunnel ended"
    assert received.run_lambda_request.lambda_id == request.run_lambda_request.lambda_id
    reply = frame(901, response_to_id=received.id, run_lambda_response=pb("RunLambdaResponse")())
    agent.send(reply)
    assert call.result(timeout=20).response == reply
    after = pb("TunnelServerToAgent")(id=6000)
    after.run_lambda_request.lambda_id = "after"
    publish(relay, "dev-large", after)
    assert agent.next_request() == after
    assert not agent.ended.is_set()
    agent.close()


# --- ends ---

@pytest.mark.parametrize("payload,line", [
    ("[1]", "ERROR Failed decoding subscription item payload e="),
    (b"\xff\xfe", "ERROR Failed accessing subscription item payload"),
])
def test_bad_outbox_payload_closes_the_tunnel(relay, payload, line):
    device = f"dev-bad-{len(payload)}"
    agent = relay.bound_agent(relay.a, device)
    since = relay.a.mark()
    publish(relay, device, payload)
    wait_record(relay.a, line, since)
    wait_record(relay.a, "DEBUG Terminating subscribe task", since)
    # The tunnel is closed: its stream ends with OK at once, and nothing listens any more.
    assert agent.wait_end(timeout=5) == grpc.StatusCode.OK
    relay.wait_for(lambda: relay.subscribers(device) == 0, what="no subscription")


def test_agent_disconnect_ends_every_task_and_leaves_no_subscriber_connection():
    with Relay(instances=1) as relay:
        agent = relay.bound_agent(relay.a, "dev-gone")
        assert len(relay.subscriber_connections()) == 1
        since = relay.a.mark()
        agent.cancel()
        wait_record(relay.a, "DEBUG Terminating message handler task", since)
        # Nobody publishes for the device: the subscription still ends with its tunnel.
        wait_record(relay.a, "DEBUG Terminating subscribe task", since)
        relay.wait_for(lambda: relay.subscriber_connections() == [], what="no subscriber")
        wait_record(relay.a, "DEBUG Terminating keep-alive task", since, timeout=10)
        # (The subscription's own lines may land after `since`: Redis counts the subscriber
        # before the server has logged it.)
        lines = [r for r in records(relay.a, since) if "Terminating" in r or "Failed" in r]
        for end in ("Terminating message handler task", "Terminating subscribe task",
                    "Terminating keep-alive task"):
            assert sum(end in r for r in lines) == 1, lines
        assert all(r.startswith("DEBUG") for r in lines), lines


def test_half_closed_agent_gets_ok_while_a_subscription_waits(relay):
    agent = relay.bound_agent(relay.a, "dev-halfclose")
    since = relay.a.mark()
    agent.close_send()
    assert agent.wait_end(timeout=5) == grpc.StatusCode.OK
    wait_record(relay.a, "DEBUG Terminating message handler task", since)
    relay.wait_for(lambda: relay.subscribers("dev-halfclose") == 0, what="no subscription")


def test_agent_that_stops_reading_gets_every_frame_and_heartbeat_later(relay):
    """Large relayed frames fill the transport and the tunnel's queue while the agent reads
    nothing (within what the subscription may hold for it: 48 frames of 160 kB); heartbeats
    wait rather than being dropped, and come back to back with new ids once the agent reads
    again."""
    agent = relay.bound_agent(relay.a, "dev-slow")
    opened = time.monotonic()
    agent.pause_reading()
    sent = []
    for i in range(48):
        message = pb("TunnelServerToAgent")(id=5000 + i)
        message.run_lambda_request.lambda_id = f"{i:04d}" + "x" * 160_000
        sent.append(message.id)
        publish(relay, "dev-slow", message)
    time.sleep(12)
    agent.resume_reading()
    got = []
    while True:
        at, message = agent.next(timeout=3)
        got.append(message)
        if [m.id for m in got if not is_heartbeat(m)] == sent:
            break
    got += agent.drain(1)
    elapsed = time.monotonic() - opened
    relayed = [m.id for m in got if not is_heartbeat(m)]
    assert relayed == sent
    beats = [m.id for m in got if is_heartbeat(m)]
    # One heartbeat per 5 seconds since the binding (the first ones were taken before): none
    # skipped while the agent did not read.
    assert len(beats) >= int(elapsed // 5) - 1
    assert beats == sorted(beats) and len(set(beats)) == len(beats)
    agent.close()


# --- Redfish inventory through the tunnel ---

def test_redfish_reports_reach_the_store_and_failures_are_logged(relay):
    agent = relay.bound_agent(relay.a, "dev-inventory")
    store = relay.backends.store
    upserts = len(store.requests("UpsertRedfishComputerSystem"))
    report = pb("GetRedfishComputerSystemResponse")()
    report.redfish_computer_system.model = "model-7"
    agent.send(frame(2, response_to_id=3, get_redfish_computer_system_response=report))
    relay.wait_for(lambda: len(store.requests("UpsertRedfishComputerSystem")) > upserts,
                   what="computer system upsert")
    upsert = store.requests("UpsertRedfishComputerSystem")[upserts]
    assert upsert.id == "dev-inventory"
    assert upsert.redfish_computer_system.model == "model-7"

    since = relay.a.mark()
    store.script("UpsertRedfishEthernetInterfaces",
                 status=(grpc.StatusCode.UNAVAILABLE, "store away"))
    try:
        interfaces = pb("GetRedfishEthernetInterfacesResponse")()
        interfaces.interfaces.add(uefi_device_path="PciRoot(0x0)")
        agent.send(frame(4, get_redfish_ethernet_interfaces_response=interfaces))
        wait_record(relay.a, "ERROR Failed handling Redfish EthernetINterfaces response e=", since)
    finally:
        store.script("UpsertRedfishEthernetInterfaces")
    # The handler carries on with the next frame.
    agent.send(frame(5, noop_request=pb("NoopRequest")()))
    assert agent.next_request().response_to_id == 5
    agent.close()


def computer_system_report():
    report = pb("GetRedfishComputerSystemResponse")()
    report.redfish_computer_system.model = "model-shared"
    return {"get_redfish_computer_system_response": report}


def interfaces_report():
    report = pb("GetRedfishEthernetInterfacesResponse")()
    report.interfaces.add(uefi_device_path="PciRoot(0x1)").ipv4_addresses.add(address="10.0.0.9")
    return {"get_redfish_ethernet_interfaces_response": report}


@pytest.mark.parametrize("report,upsert", [
    (computer_system_report, "UpsertRedfishComputerSystem"),
    (interfaces_report, "UpsertRedfishEthernetInterfaces"),
])
def test_redfish_reports_go_to_the_device_the_binding_chose(relay, report, upsert):
    """Two devices share the agent id and the store lists another account's first: the
    binding passes it over, and so must the inventory the agent then reports."""
    agent_id = "agent-shared-" + upsert
    relay.bind_device("theirs-" + upsert, agent_id, owner_account_id="another-account")
    relay.bind_device("ours-" + upsert, agent_id)
    agent = relay.bound_agent(relay.a, "ours-" + upsert, agent_id=agent_id)
    store = relay.backends.store
    upserts, updates = len(store.requests(upsert)), len(store.requests("UpdateDevice"))
    agent.send(frame(2, **report()))
    relay.wait_for(lambda: len(store.requests("UpdateDevice")) > updates, what="device update")
    assert [r.id for r in store.requests(upsert)[upserts:]] == ["ours-" + upsert]
    assert [r.device.id for r in store.requests("UpdateDevice")[updates:]] == ["ours-" + upsert]
    agent.close()


def test_open_file_limit_is_raised_to_the_hard_limit(relay):
    """Each tunnel holds a descriptor (its agent's connection); a low soft limit handed down
    by the parent must not cap them."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(512, hard), hard))
    try:
        server = relay.start_instance()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        with open(f"/proc/{server.proc.pid}/limits") as f:
            line = next(entry for entry in f if entry.startswith("Max open files"))
        assert line.split()[3:5] == [str(hard), str(hard)]
    finally:
        server.stop()
