"""Every way a bound tunnel ends, from the agent's side and from the server's: whichever way,
all three of its tasks end and its outbox subscription is gone from Redis; and what the agent
sent before it left is acted on all the same. The agent is raw HTTP/2 (tunnel_relay.RawTunnel):
it does nothing it is not told to, so no client library's own reset or close hides a task
that would otherwise be left waiting."""

import json
import os
import socket
import sys

import pytest
from google.protobuf import json_format

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from tunnel_relay import RawTunnel, Relay, frame, pb, records  # noqa: E402

TASK_ENDS = ("Terminating keep-alive task", "Terminating message handler task",
             "Terminating subscribe task")


def relayed_frame(size):
    message = pb("TunnelServerToAgent")(id=1)
    message.run_lambda_request.lambda_id = "x" * size
    return json.dumps(json_format.MessageToDict(message), separators=(",", ":"))


@pytest.fixture(scope="module")
def relay():
    with Relay(instances=1) as fixture:
        yield fixture


def bound_raw_agent(relay, device):
    relay.bind_device(device, "agent-" + device)
    since = relay.a.mark()
    agent = RawTunnel(relay.a)
    agent.send(frame(1, set_agent_id_request=pb("SetAgentIdRequest")(agent_id="agent-" + device)))
    relay.wait_for(lambda: relay.subscribers(device) == 1, what="subscription")
    relay.wait_for(lambda: any("Subscribed" in r for r in records(relay.a, since)),
                   what="subscribed line")
    return agent


def stop_reading_while_frames_are_published(relay, agent, device):
    """Frames of 256 KiB for an agent that takes nothing: the queue, the reply and the
    subscription's backlog fill, and the subscription falls behind."""
    payload = relayed_frame(256 * 1024)
    for _ in range(100):
        relay.redis.publish("d:tunnelOutbox:" + device, payload)


ENDINGS = {
    "agent half-closes": lambda relay, agent, device: agent.half_close(),
    "agent resets its stream": lambda relay, agent, device: agent.reset(),
    "agent drops its TCP connection": lambda relay, agent, device: agent.drop(),
    "malformed outbox payload": lambda relay, agent, device: relay.redis.publish(
        "d:tunnelOutbox:" + device, "[1]"),
    "subscriber connection killed": lambda relay, agent, device: relay.redis.execute_command(
        "CLIENT", "KILL", "TYPE", "pubsub"),
    "subscription falls behind an agent that stops reading":
        stop_reading_while_frames_are_published,
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_every_task_ends_and_no_subscription_is_left(relay, ending):
    device = "dev-end-%d" % len(relay.devices)
    agent = bound_raw_agent(relay, device)
    since = relay.a.mark()
    try:
        ending(relay, agent, device)
        for line in TASK_ENDS:
            # The keep-alive notices at its next tick, at most 5 seconds away.
            relay.wait_for(lambda: sum(line in r for r in records(relay.a, since)) == 1,
                           timeout=15, what=f"{line!r} in {records(relay.a, since)}")
        relay.wait_for(lambda: relay.subscribers(device) == 0, what="no subscription")
        ends = [r for r in records(relay.a, since) if "Terminating" in r]
        assert sorted(ends) == sorted("DEBUG " + line for line in TASK_ENDS), ends
    finally:
        agent.close()


def wait_task_ends(relay, since):
    for line in TASK_ENDS:
        relay.wait_for(lambda: sum(line in r for r in records(relay.a, since)) == 1,
                       timeout=15, what=f"{line!r} in {records(relay.a, since)}")


def half_close_then_reset(agent, frames):
    agent.conn.send_all(frames + h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, RawTunnel.STREAM))
    agent.reset()


# How an agent leaves right after its last frames (`frames`: their bytes, for one write).
LEAVINGS = {
    "RST_STREAM in the same write": lambda agent, frames: agent.conn.send_all(
        frames + h2_raw.rst_stream(RawTunnel.STREAM, 8)),
    "TCP reset": lambda agent, frames: (agent.conn.send_all(frames), agent.drop()),
    "half-close, then reset": half_close_then_reset,
    "FIN after the reply": lambda agent, frames: (agent.conn.send_all(frames),
                                                  agent.conn.sock.shutdown(socket.SHUT_WR)),
    "it stays connected": lambda agent, frames: agent.conn.send_all(frames),
}


@pytest.mark.parametrize("leave", LEAVINGS.values(), ids=LEAVINGS.keys())
def test_what_the_agent_sent_before_leaving_is_acted_on(relay, leave):
    """An agent answers a relayed request (a reset, say) and a report behind it, and leaves at
    once: the TunnelRpc caller gets the reply, and the report reaches the store."""
    device = "dev-leave-%d" % len(relay.devices)
    agent = bound_raw_agent(relay, device)
    store = relay.backends.store
    since = relay.a.mark()
    try:
        request = pb("TunnelServerToAgent")()
        request.redfish_reset_request.SetInParent()
        call = relay.tunnel_rpc_future(relay.a, device, request, timeout=30)
        relayed = agent.wait_frame(lambda f: f.HasField("redfish_reset_request"))
        reply = frame(2, response_to_id=relayed.id,
                      redfish_reset_response=pb("RedfishResetResponse")())
        report = pb("GetRedfishEthernetInterfacesResponse")()
        report.interfaces.add(mac_address="02:00:00:00:00:01")
        leave(agent, RawTunnel.message_bytes(
            reply, frame(3, get_redfish_ethernet_interfaces_response=report)))
        answer = call.result(timeout=20).response
        assert answer.response_to_id == relayed.id
        assert answer.HasField("redfish_reset_response")
        relay.wait_for(lambda: [r for r in store.requests("UpsertRedfishEthernetInterfaces")
                                if r.id == device], what="the report in the store")
    finally:
        agent.close()
    wait_task_ends(relay, since)
