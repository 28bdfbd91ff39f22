"""A tunnel never stays open and deaf. A binding whose outbox subscription cannot be made (Redis
blocked, down, killing its subscriber connections, or refusing SUBSCRIBE to the server's user),
or whose device lookup the store cannot answer, ends the tunnel, so that its agent reconnects,
rather than leaving it unbound or bound to a channel nobody listens to while heartbeats make it
look healthy. And a store that never answers holds no task for long: what serves only the live
tunnel ends within seconds of its agent leaving, a report the agent sent before it left is
given up at its store call's 10 s deadline, and all it sent is handled within one deadline of
30 s from its leaving, past which the rest is dropped; a frame cut short once its backend
command was sent is told apart from those dropped, since the backend may still carry it out."""

import collections
import json
import os
import sys
import threading
import time

import grpc
import pytest
import redis as redis_py
from google.protobuf import json_format

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_server_process import AgentServerProcess  # noqa: E402
import h2_raw  # noqa: E402
from tunnel_relay import RawTunnel, Relay, frame, pb, records, store_pb  # noqa: E402

FAILED_SUBSCRIBING = "ERROR Failed subscribing to outbox"
KEEP_ALIVE_ENDS = "DEBUG Terminating keep-alive task"
HANDLER_ENDS = "DEBUG Terminating message handler task"
SUBSCRIBE_TASK_ENDS = "DEBUG Terminating subscribe task"


def set_agent_id(agent_id, frame_id=1):
    return frame(frame_id, set_agent_id_request=pb("SetAgentIdRequest")(agent_id=agent_id))


def publish(relay, device_id, frame_id):
    message = pb("TunnelServerToAgent")(id=frame_id)
    message.run_lambda_request.lambda_id = "hello " + device_id
    text = json.dumps(json_format.MessageToDict(message), separators=(",", ":"))
    return relay.redis.publish("d:tunnelOutbox:" + device_id, text)


def closed_or_hears(relay, agent, device_id, frame_id, timeout=15):
    """The agent's tunnel has ended, or it is subscribed and a frame published for its device
    reaches it. A tunnel left open with no subscription fails here."""
    relay.wait_for(lambda: agent.ended.is_set() or relay.subscribers(device_id) > 0, timeout,
                   what=f"{device_id}: tunnel ended or subscribed (open and deaf instead)")
    if agent.ended.is_set():
        return "closed"
    publish(relay, device_id, frame_id)
    while True:
        message = agent.next_request(timeout=5)
        if message is None:
            return "closed"  # the subscription ended with its tunnel meanwhile
        if message.id == frame_id:
            return "hears"


def bind_and_wait_for_inventory_requests(agent, agent_id):
    agent.send(set_agent_id(agent_id))
    assert agent.next_request().WhichOneof("message_type") == "get_redfish_computer_system_request"
    assert (agent.next_request().WhichOneof("message_type")
            == "get_redfish_ethernet_interfaces_request")


def start_instance_as(relay, url):
    env = {"STORE_URL": relay.backends.url, "RECONFIG_URL": relay.backends.url, "REDIS_URL": url}
    server = AgentServerProcess(args=("-s", "-t"), env=env).wait_serving()
    relay.servers.append(server)
    return server


# --- A subscription that cannot be made ends the tunnel -------------------------------------

def redis_blocked(relay):
    """Redis sleeps past the command timeout: the SUBSCRIBE is never confirmed."""
    relay.bind_device("dev-sleep", "agent-sleep")
    server = start_instance_as(relay, relay.redis_server.url)
    agent = relay.agent(server)
    sleeper = redis_py.Redis(port=relay.redis_server.port)
    sleeping = threading.Thread(target=sleeper.execute_command, args=("DEBUG", "SLEEP", "12"))
    sleeping.start()
    try:
        time.sleep(0.2)
        bind_and_wait_for_inventory_requests(agent, "agent-sleep")
        assert agent.wait_end(timeout=20) == grpc.StatusCode.OK
    finally:
        sleeping.join()
        sleeper.close()
    return server


def redis_down_at_the_first_binding(relay):
    """Three bindings race the loop's first subscriber connection while Redis is down; once it
    is back, the agent that reconnects binds and hears its device."""
    server = start_instance_as(relay, relay.redis_server.url)
    relay.redis_server.stop()
    agents = []
    for i in range(3):
        relay.bind_device(f"dev-down-{i}", f"agent-down-{i}")
        agents.append(relay.agent(server))
    for i, agent in enumerate(agents):
        agent.send(set_agent_id(f"agent-down-{i}"))
    for agent in agents:
        assert agent.wait_end(timeout=20) == grpc.StatusCode.OK
    relay.redis_server.start()
    again = relay.agent(server)
    bind_and_wait_for_inventory_requests(again, "agent-down-0")
    assert closed_or_hears(relay, again, "dev-down-0", 4242) == "hears"
    return server


def subscriber_connections_killed_during_bindings(relay):
    """Redis drops the subscriber connection again and again while forty agents bind: whichever
    SUBSCRIBE fails, its tunnel ends; none stays open without its subscription."""
    server = start_instance_as(relay, relay.redis_server.url)
    count = 40
    agents = []
    for i in range(count):
        relay.bind_device(f"dev-kill-{i}", f"agent-kill-{i}")
        agents.append(relay.agent(server))
    for agent in agents:
        agent.next_frame()  # the first heartbeat: the tunnel is open
    stop = threading.Event()

    def kill():
        killer = redis_py.Redis(port=relay.redis_server.port)
        while not stop.is_set():
            killer.execute_command("CLIENT", "KILL", "TYPE", "pubsub")
            time.sleep(0.002)
        killer.close()

    killing = threading.Thread(target=kill)
    killing.start()
    try:
        for i, agent in enumerate(agents):
            agent.send(set_agent_id(f"agent-kill-{i}"))
        time.sleep(1.5)
    finally:
        stop.set()
        killing.join()
    outcomes = [closed_or_hears(relay, agent, f"dev-kill-{i}", 9000 + i)
                for i, agent in enumerate(agents)]
    assert set(outcomes) <= {"closed", "hears"}
    return server


def user_refused_subscribe(relay):
    """The server's Redis user may do everything but subscribe: Redis answers -NOPERM."""
    relay.redis.execute_command("ACL", "SETUSER", "velmora", "on", ">pw", "~*", "&*", "+@all",
                                "-subscribe")
    relay.bind_device("dev-acl", "agent-acl")
    server = start_instance_as(relay, f"redis://velmora:pw@127.0.0.1:{relay.redis_server.port}")
    agent = relay.agent(server)
    bind_and_wait_for_inventory_requests(agent, "agent-acl")
    assert agent.wait_end(timeout=10) == grpc.StatusCode.OK
    assert any("NOPERM" in r for r in records(server) if r.startswith(FAILED_SUBSCRIBING))
    return server


# (how the subscription is made to fail, Redis's arguments, whether every binding must fail)
UNSUBSCRIBABLE = {
    "redis blocked past the command timeout":
        (redis_blocked, ("--enable-debug-command", "yes"), True),
    "redis down at the first binding": (redis_down_at_the_first_binding, (), True),
    # Some of these bindings subscribe between two kills, and their tunnels end only when the
    # next kill takes the subscription, or hear their device.
    "subscriber connections killed during bindings":
        (subscriber_connections_killed_during_bindings, (), False),
    "user refused SUBSCRIBE": (user_refused_subscribe, (), True),
}


@pytest.mark.parametrize("case", UNSUBSCRIBABLE.values(), ids=UNSUBSCRIBABLE.keys())
def test_a_binding_that_cannot_subscribe_ends_its_tunnel(case):
    provoke, redis_args, must_fail = case
    with Relay(instances=0, redis_args=redis_args) as relay:
        server = provoke(relay)
        failures = sum(r.startswith(FAILED_SUBSCRIBING) for r in records(server))
        if must_fail:
            assert failures >= 1, records(server)
        # Each failure closed its tunnel: its handler and its keep-alive ended.
        for end in (HANDLER_ENDS, KEEP_ALIVE_ENDS):
            Relay.wait_for(lambda: sum(end in r for r in records(server)) >= failures, timeout=5,
                           what=f"{end!r} for each failure in {records(server)}")


# --- A store that never answers holds no task ------------------------------------------------

@pytest.fixture(scope="module")
def relay():
    with Relay(instances=1) as fixture:
        yield fixture


def restore_store(relay):
    """Back to the relay's own scripts after a case scripted the store to hang."""
    store = relay.backends.store
    store.clear()
    store.script("FindApiKeys", reply=relay._find_api_keys)
    store.script("FindDevices", reply=relay._find_devices)


def raw_bound_agent(relay, device_id):
    agent_id = "agent-" + device_id
    relay.bind_device(device_id, agent_id)
    since = relay.a.mark()
    agent = RawTunnel(relay.a)
    agent.send(set_agent_id(agent_id))
    relay.wait_for(lambda: relay.subscribers(device_id) == 1, what="subscription")
    relay.wait_for(lambda: any("Subscribed" in r for r in records(relay.a, since)),
                   what="subscribed line")
    return agent


def hang_first_binding(relay, device_id):
    relay.bind_device(device_id, "agent-" + device_id)
    relay.backends.store.script("FindDevices", delay=60, reply=relay._find_devices)
    agent = RawTunnel(relay.a)
    agent.send(set_agent_id("agent-" + device_id))
    return agent, "FindDevices"


def hang_second_binding(relay, device_id):
    agent = raw_bound_agent(relay, device_id)
    relay.backends.store.script("FindDevices", delay=60, reply=relay._find_devices)
    agent.send(set_agent_id("agent-" + device_id, frame_id=2))
    return agent, "FindDevices"


def hang_inventory_report(relay, device_id):
    agent = raw_bound_agent(relay, device_id)
    relay.backends.store.script("UpsertRedfishComputerSystem", delay=60)
    report = pb("GetRedfishComputerSystemResponse")()
    report.redfish_computer_system.model = "m"
    agent.send(frame(2, get_redfish_computer_system_response=report))
    return agent, "UpsertRedfishComputerSystem"


HANDLED_LATE = "ERROR Failed handling Redfish ComputerSystem response"

# (what the store hangs in, how the agent leaves, the tasks that end at once, whether the
# message handler finishes the hung call first: a binding serves only the live tunnel and is
# cancelled; a report the agent sent is still stored, and given up only at its deadline)
HUNG = {
    "first binding, agent drops its connection":
        (hang_first_binding, RawTunnel.drop, (KEEP_ALIVE_ENDS, HANDLER_ENDS), False),
    "second binding, agent resets its stream":
        (hang_second_binding, RawTunnel.reset,
         (KEEP_ALIVE_ENDS, HANDLER_ENDS, SUBSCRIBE_TASK_ENDS), False),
    "inventory report, agent half-closes then leaves":
        (hang_inventory_report, lambda agent: (agent.half_close(), time.sleep(0.5), agent.drop()),
         (KEEP_ALIVE_ENDS, SUBSCRIBE_TASK_ENDS), True),
}


@pytest.mark.parametrize("case", HUNG.values(), ids=HUNG.keys())
def test_a_hung_store_call_ends_with_the_agent_leaving(relay, case):
    hang, leave, ends, finishes = case
    device_id = "dev-hung-%d" % len(relay.devices)
    store = relay.backends.store
    agent = None
    try:
        agent, method = hang(relay, device_id)
        relay.wait_for(lambda: store.in_flight > 0 and method in
                       [m for m, _ in store.journal][-1:], what=f"{method} in flight")
        since = relay.a.mark()
        leave(agent)
        # What serves the live tunnel ends within seconds of the agent leaving (the heartbeat
        # period is 5 s), and a hung binding's store call is cancelled rather than left waiting.
        relay.wait_for(lambda: all(sum(end in r for r in records(relay.a, since)) == 1
                                   for end in ends),
                       timeout=3, what=f"{ends} in {records(relay.a, since)}")
        if finishes:
            # The report is given up at its store call's 10 s deadline, not before.
            time.sleep(2)
            assert not [r for r in records(relay.a, since) if HANDLER_ENDS in r]
            relay.wait_for(lambda: any(HANDLER_ENDS in r for r in records(relay.a, since)),
                           timeout=15, what=f"the handler's end in {records(relay.a, since)}")
        relay.wait_for(lambda: method in store.cancelled, timeout=5, what=f"{method} cancelled")
        relay.wait_for(lambda: relay.subscribers(device_id) == 0, what="no subscription")
        lines = records(relay.a, since)
        failures = [r for r in lines if r.startswith(("WARN", "ERROR"))]
        if finishes:
            assert len(failures) == 1 and failures[0].startswith(HANDLED_LATE), lines
            assert "DeadlineExceeded" in failures[0], lines
        else:
            assert not failures, lines
        assert not [r for r in lines if "Subscribed" in r], lines
    finally:
        restore_store(relay)
        if agent is not None:
            agent.close()


def test_a_half_close_lets_the_last_report_reach_the_store(relay):
    """An agent that closes its sending side still reads: what it reported last is stored,
    not cut short, and only then does the tunnel end."""
    device_id = "dev-half-%d" % len(relay.devices)
    store = relay.backends.store
    agent = None
    try:
        agent = raw_bound_agent(relay, device_id)
        store.script("UpsertRedfishComputerSystem", delay=1.5)
        report = pb("GetRedfishComputerSystemResponse")()
        report.redfish_computer_system.model = "m"
        agent.send(frame(2, get_redfish_computer_system_response=report))
        relay.wait_for(lambda: store.in_flight > 0, what="UpsertRedfishComputerSystem in flight")
        since = relay.a.mark()
        agent.half_close()
        relay.wait_for(lambda: any(HANDLER_ENDS in r for r in records(relay.a, since)),
                       timeout=10, what="the handler's end")
        relay.wait_for(lambda: store.in_flight == 0, what="the report answered")
        assert "UpsertRedfishComputerSystem" not in store.cancelled
        lines = records(relay.a, since)
        assert not [r for r in lines if r.startswith(("WARN", "ERROR"))], lines
    finally:
        restore_store(relay)
        if agent is not None:
            agent.close()


# --- What a departed agent sent has one deadline ------------------------------------------------

# Seconds from the agent's leaving within which everything it sent is handled.
AFTER_LEAVING = 30
DROPPED = "WARN Dropped frames the agent sent before leaving"
CUT_SHORT = "WARN Cut short a frame whose backend command may have taken effect"


def upserts_after(delays):
    """An UpsertRedfishComputerSystem reply that comes after the next of the device's delays
    (seconds), unless the server gives up first; counts per device the calls answered and
    those given up."""
    answered, given_up = collections.Counter(), collections.Counter()

    def reply(request, context):
        deadline = time.monotonic() + delays[request.id].pop(0)
        while time.monotonic() < deadline and context.is_active():
            time.sleep(0.01)
        (answered if context.is_active() else given_up)[request.id] += 1
        return store_pb("UpsertRedfishComputerSystemResponse")()

    return reply, answered, given_up


def reports(count):
    out = []
    for i in range(count):
        report = pb("GetRedfishComputerSystemResponse")()
        report.redfish_computer_system.model = f"m{i}"
        out.append(frame(10 + i, get_redfish_computer_system_response=report))
    return RawTunnel.message_bytes(*out)


END_STREAM = h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, RawTunnel.STREAM)
LEAVE = {
    "half-close": lambda agent, data: agent.conn.send_all(data + END_STREAM),
    "reset": lambda agent, data: agent.conn.send_all(data + h2_raw.rst_stream(RawTunnel.STREAM)),
    "drop": lambda agent, data: (agent.conn.send_all(data), agent.drop()),
}
# Six reports against a store that answers the first after 5 s and then hangs: the first is
# stored, the next two are given up at their calls' own deadline (15 s, 25 s), and the fourth is
# cut short at 30 s, its store call in flight, with the two behind it still unread. Without the
# overall deadline the last would be given up only after 55 s.
HUNG = [5] + [60] * 5
# (how the agent leaves right after its reports, the store's delays, reports stored, reports
# cut short with their store call in flight, frames dropped unread)
DEPARTED = {
    "hung store, agent half-closes": ("half-close", HUNG, 1, 1, 2),
    "hung store, agent resets its stream": ("reset", HUNG, 1, 1, 2),
    "hung store, agent drops its connection": ("drop", HUNG, 1, 1, 2),
    # 16 s in all, longer than any one call may take: every report is still stored.
    "slow store in time, agent drops its connection": ("drop", [4] * 4, 4, 0, 0),
}


def test_what_a_departed_agent_sent_has_one_deadline(relay):
    """Agents leave right after sending reports to a store that hangs or is slow, all at the
    same moment: each handler ends at the deadline counted from its agent's leaving, not at the
    sum of the store calls' deadlines, with one warning that counts the frames it dropped
    unread and one that names the report cut short with its store call in flight; a handler
    whose frames all complete in time stores them all and drops nothing."""
    devices = {name: "dev-departed-%d" % (len(relay.devices) + i)
               for i, name in enumerate(DEPARTED)}
    reply, answered, given_up = upserts_after(
        {devices[name]: list(delays) for name, (_, delays, _, _, _) in DEPARTED.items()})
    store = relay.backends.store
    agents = {name: raw_bound_agent(relay, devices[name]) for name in DEPARTED}
    try:
        store.script("UpsertRedfishComputerSystem", reply=reply)
        since = relay.a.mark()
        for name, (leave, delays, _, _, _) in DEPARTED.items():
            LEAVE[leave](agents[name], reports(len(delays)))
        left = time.monotonic()
        in_time = sum(not cut and not dropped for _, _, _, cut, dropped in DEPARTED.values())

        def ends():
            return sum(HANDLER_ENDS in r for r in records(relay.a, since))

        # Until the deadline only the handler whose frames all completed has ended.
        time.sleep(max(0.0, left + AFTER_LEAVING - 4 - time.monotonic()))
        assert ends() == in_time, records(relay.a, since)
        relay.wait_for(lambda: ends() == len(DEPARTED), timeout=left + AFTER_LEAVING + 10
                       - time.monotonic(), what=f"every handler's end in {records(relay.a, since)}")
        # The store call in progress at the deadline was cancelled, not left to its own.
        relay.wait_for(lambda: all(given_up[devices[name]] == len(delays) - stored - dropped
                                   for name, (_, delays, stored, cut, dropped) in DEPARTED.items()
                                   if cut), what=f"the cut store calls given up: {given_up}")
        lines = records(relay.a, since)
        # The cut report is the last one handled: the frames ids are 10, 11, ...
        expected = sorted([f"{DROPPED} n={dropped}"
                           for _, _, _, _, dropped in DEPARTED.values() if dropped] +
                          [f"{CUT_SHORT} id={10 + len(delays) - dropped - 1}"
                           for _, delays, _, cut, dropped in DEPARTED.values() if cut])
        assert sorted(r for r in lines if r.startswith("WARN")) == expected, lines
        late = [r for r in lines if r.startswith("ERROR")]
        assert len(late) == sum(len(delays) - stored - cut - dropped
                                for _, delays, stored, cut, dropped in DEPARTED.values()), lines
        assert all(r.startswith(HANDLED_LATE) and "DeadlineExceeded" in r for r in late), lines
        for name, (_, delays, stored, _, dropped) in DEPARTED.items():
            assert answered[devices[name]] == stored, (name, answered)
            # No store call for a dropped frame.
            calls = [r for r in store.requests("UpsertRedfishComputerSystem")
                     if r.id == devices[name]]
            assert len(calls) == len(delays) - dropped, (name, len(calls))
    finally:
        restore_store(relay)
        for agent in agents.values():
            agent.close()


def test_a_frame_cut_short_after_its_set_was_sent_is_told_apart_from_those_dropped(relay):
    """A departed agent's reports take its handler to about 27 s (one answered after 7 s, two
    given up at their calls' 10 s deadline); the reply behind them has its Redis SET sent while
    Redis holds every write, and is cut short at the deadline. Redis carries the SET out once it
    goes on: the reply was not dropped, and the warning for it says so apart. Only the two
    reports behind it, never begun, are counted as dropped."""
    device = "dev-cut-set-%d" % len(relay.devices)
    reply, answered, given_up = upserts_after({device: [7, 60, 60]})
    store = relay.backends.store
    agent = raw_bound_agent(relay, device)
    key = f"d:tunnelInbox:{device}:4242"
    try:
        store.script("UpsertRedfishComputerSystem", reply=reply)
        since = relay.a.mark()
        answer = frame(20, response_to_id=4242, noop_response=pb("NoopResponse")())
        behind = [frame(21 + i, get_redfish_computer_system_response=pb(
            "GetRedfishComputerSystemResponse")(redfish_computer_system={"model": "m"}))
            for i in range(2)]
        LEAVE["reset"](agent, reports(3) + RawTunnel.message_bytes(answer, *behind))
        left = time.monotonic()
        # Writes wait from 18 s to 33 s: the SET, sent at about 27 s, is still waiting at the
        # deadline, and is answered before Redis's command timeout (10 s) would fail it.
        time.sleep(max(0.0, left + 18 - time.monotonic()))
        relay.redis.execute_command("CLIENT", "PAUSE", "15000", "WRITE")
        relay.wait_for(lambda: any(HANDLER_ENDS in r for r in records(relay.a, since)),
                       timeout=left + AFTER_LEAVING + 10 - time.monotonic(),
                       what=f"the handler's end in {records(relay.a, since)}")
        lines = records(relay.a, since)
        assert sorted(r for r in lines if r.startswith("WARN")) == [
            f"{CUT_SHORT} id=20", f"{DROPPED} n=2"], lines
        assert answered[device] == 1 and given_up[device] == 2, (answered, given_up)
        # The cut reply still took effect.
        relay.wait_for(lambda: relay.redis.exists(key) == 1, timeout=15,
                       what="the reply stored once Redis went on")
        assert json.loads(relay.redis.get(key))["responseToId"] == "4242"
    finally:
        relay.redis.execute_command("CLIENT", "UNPAUSE")
        restore_store(relay)
        agent.close()


# --- A binding the store cannot answer ----------------------------------------------------------

FAILED_LOOKUP = "WARN Failed looking for device matching agent id"

# (how the store fails FindDevices, the text of the status logged)
LOOKUP_FAILURES = {
    "UNAVAILABLE": ({"status": (grpc.StatusCode.UNAVAILABLE, "store down")}, "Unavailable"),
    "hang past the deadline": ({"delay": 60}, "DeadlineExceeded"),
}


@pytest.mark.parametrize("failure", LOOKUP_FAILURES.values(), ids=LOOKUP_FAILURES.keys())
@pytest.mark.parametrize("bound_before", [False, True], ids=["first binding", "re-binding"])
def test_a_binding_the_store_cannot_answer(relay, failure, bound_before):
    """An unbound tunnel whose lookup fails ends, within the lookup's 10 s deadline, and the
    agent binds once it reconnects to a store that is back. A tunnel bound before keeps its
    binding and still hears its device."""
    script, status_text = failure
    device_id = "dev-lookup-%d" % len(relay.devices)
    agent_id = "agent-" + device_id
    store = relay.backends.store
    try:
        if bound_before:
            agent = relay.bound_agent(relay.a, device_id)
        else:
            relay.bind_device(device_id, agent_id)
            agent = relay.agent(relay.a)
            agent.next_frame()  # the first heartbeat: the tunnel is open
        since = relay.a.mark()
        store.script("FindDevices", reply=relay._find_devices, **script)
        agent.send(set_agent_id(agent_id, frame_id=2))
        relay.wait_for(lambda: any(r.startswith(FAILED_LOOKUP) for r in records(relay.a, since)),
                       timeout=15, what=f"the failed lookup in {records(relay.a, since)}")
        failed = [r for r in records(relay.a, since) if r.startswith(FAILED_LOOKUP)]
        assert len(failed) == 1 and status_text in failed[0], failed
        assert f"agent_id={agent_id}" in failed[0], failed
        if bound_before:
            assert closed_or_hears(relay, agent, device_id, 5100) == "hears"
            assert not agent.ended.is_set()
            return
        assert agent.wait_end(timeout=5) == grpc.StatusCode.OK
        for end in (HANDLER_ENDS, KEEP_ALIVE_ENDS):
            relay.wait_for(lambda: sum(end in r for r in records(relay.a, since)) == 1,
                           timeout=5, what=f"{end!r} in {records(relay.a, since)}")
        restore_store(relay)
        again = relay.bound_agent(relay.a, device_id)
        assert closed_or_hears(relay, again, device_id, 5200) == "hears"
    finally:
        restore_store(relay)
