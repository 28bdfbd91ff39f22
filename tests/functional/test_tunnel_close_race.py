"""A frame the agent sent is never lost to a race with the tunnel's close. Many bound agents each
send, in one write, a reply (for a TunnelRpc caller) followed by a Redfish report and the end of
their stream, while Redis drops the server's subscriber connections, which makes the server
close every tunnel itself. Whichever frames are acted on, they are acted on in the order sent:
a report that reached the store never has the reply before it lost."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tunnel_relay import RawTunnel, Relay, frame, pb, records  # noqa: E402

AGENTS = 200
ROUNDS = 8
# The agents' writes are spread over this long, the subscriber connections killed halfway.
SPREAD = 0.02
HANDLER_ENDS = "DEBUG Terminating message handler task"


@pytest.fixture(scope="module")
def relay():
    with Relay(instances=1) as fixture:
        yield fixture


def bind_all(relay, devices):
    """One raw agent per device, each bound and subscribed to its device's outbox."""
    agents = []
    for device in devices:
        relay.bind_device(device, "agent-" + device)
        agent = RawTunnel(relay.a)
        agent.send(frame(1, set_agent_id_request=pb("SetAgentIdRequest")(
            agent_id="agent-" + device)))
        agents.append(agent)
    channels = ["d:tunnelOutbox:" + d for d in devices]

    def all_subscribed():
        counts = dict(relay.redis.pubsub_numsub(*channels))
        return all(counts.get(c.encode(), 0) == 1 for c in channels)

    relay.wait_for(all_subscribed, timeout=60, what="every agent subscribed")
    return agents


def reply_then_report(device, reply_to):
    reply = frame(2, response_to_id=reply_to, redfish_reset_response=pb("RedfishResetResponse")())
    report = pb("GetRedfishEthernetInterfacesResponse")()
    report.interfaces.add(mac_address="02:00:00:00:00:01", uefi_device_path="path-" + device)
    return RawTunnel.message_bytes(reply, frame(3, get_redfish_ethernet_interfaces_response=report),
                                   end_stream=True)


def send_around_the_kill(relay, agents, writes):
    """Each agent's write at its own moment within SPREAD; the kill at its middle."""
    start = time.monotonic()
    killed = False
    for i, (agent, data) in enumerate(zip(agents, writes)):
        due = start + SPREAD * i / len(agents)
        while time.monotonic() < due:
            pass
        if not killed and i >= len(agents) // 2:
            relay.redis.execute_command("CLIENT", "KILL", "TYPE", "pubsub")
            killed = True
        agent.conn.send_all(data)


def test_no_report_is_stored_with_the_reply_before_it_lost(relay):
    store = relay.backends.store
    violations, stored_reports = [], 0
    for round_no in range(ROUNDS):
        devices = [f"dev-race-{round_no}-{i}" for i in range(AGENTS)]
        replies = {device: 1000 + i for i, device in enumerate(devices)}
        agents = bind_all(relay, devices)
        ends_before = sum(HANDLER_ENDS in r for r in records(relay.a))
        writes = [reply_then_report(d, replies[d]) for d in devices]
        try:
            send_around_the_kill(relay, agents, writes)
            relay.wait_for(
                lambda: sum(HANDLER_ENDS in r for r in records(relay.a)) >= ends_before + AGENTS,
                timeout=60, what=f"every handler's end in round {round_no}")
        finally:
            for agent in agents:
                agent.close()
        reported = {r.id for r in store.requests("UpsertRedfishEthernetInterfaces")}
        for device in devices:
            if device not in reported:
                continue
            stored_reports += 1
            if not relay.redis.exists(f"d:tunnelInbox:{device}:{replies[device]}"):
                violations.append(device)
    # Most agents' frames are acted on: the check below is not an empty one.
    assert stored_reports > 0
    assert not violations, (f"{len(violations)} of {stored_reports} reports stored with their "
                            f"reply lost: {violations}")
