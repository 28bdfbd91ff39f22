"""What a tunnel holds for its agent counts against the agent's connection and the process. The
frames a reset tunnel's handler has yet to read stay charged until it reads them, so an agent
that resets its tunnels one after another cannot have its connection take new frames, or new
calls, in their place. And a reply's JSON form and the Redis command made from it are charged
while they are built: a reply whose JSON form would not fit is refused, never held whole."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from agent_server_process import AgentServerProcess  # noqa: E402
from tunnel_relay import AGENT, AUTHORIZATION, RawTunnel, Relay, frame, pb, records  # noqa: E402

MIB = 1 << 20
CONNECTION_BUDGET = 64 * MIB
# The largest message a call takes, and so the most one turn lets past a budget.
MESSAGE = 4 * MIB
# What the server holds beyond what it charges (its buffers, the allocator's and the
# sanitizer's own) while it serves a few dozen tunnels.
OVERHEAD = 48 * MIB


@pytest.fixture(scope="module")
def relay():
    with Relay(instances=0) as fixture:
        yield fixture


def start_instance(relay, **env):
    """An instance for one test, whose resident size shows what it holds: the sanitizer keeps
    little freed memory."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"STORE_URL": relay.backends.url, "RECONFIG_URL": relay.backends.url,
           "REDIS_URL": relay.redis_server.url,
           "ASAN_OPTIONS": f"{asan}:quarantine_size_mb=8:thread_local_quarantine_size_kb=64",
           **{key: str(value) for key, value in env.items()}}
    # Not among the relay's own servers: each test stops its own.
    return AgentServerProcess(args=("-s", "-t"), env=env).wait_serving()


def restore_store(relay):
    store = relay.backends.store
    store.clear()
    store.script("FindApiKeys", reply=relay._find_api_keys)
    store.script("FindDevices", reply=relay._find_devices)


def subscribed(server, device):
    line = "Subscribed channel_name=d:tunnelOutbox:" + device
    return sum(line in r for r in records(server))


def encoded(*messages):
    return b"".join(h2_raw.grpc_prefix(len(m)) + m
                    for m in (message.SerializeToString() for message in messages))


def report(frame_id):
    response = pb("GetRedfishComputerSystemResponse")()
    response.redfish_computer_system.model = "m"
    return frame(frame_id, get_redfish_computer_system_response=response)


def largest_frame():
    """A frame of 4 MiB that the handler decodes and leaves alone (no reply, no report)."""
    message = frame(9)
    message.collect_metrics_response.agent_id = "x"
    size = len(message.SerializeToString())
    message.collect_metrics_response.agent_id = "x" * (MESSAGE - size - 8)
    data = message.SerializeToString()
    assert MESSAGE - 8 <= len(data) <= MESSAGE, len(data)
    return h2_raw.grpc_prefix(len(data)) + data


# --- A reset tunnel's buffered frames stay charged -----------------------------------------

def send_and_reset(conn, streams, body):
    """Sends `body` on every stream within the server's windows, each stream reset as soon as
    its body is in, for as long as any window opens. Then resets the streams left."""
    sent = dict.fromkeys(streams, 0)
    while True:
        pending = {sid: body[sent[sid]:] for sid in streams if sent[sid] < len(body)}
        if not pending:
            break
        progress = conn.send_bodies(pending, end_stream=False, stall=1.5)
        done = []
        for sid, n in progress.items():
            sent[sid] += n
            if sent[sid] == len(body):
                done.append(sid)
        conn.send_all(b"".join(h2_raw.rst_stream(sid, 8) for sid in done))
        if not any(progress.values()):
            break
    conn.send_all(b"".join(h2_raw.rst_stream(sid, 8)
                           for sid in streams if sent[sid] < len(body)))
    conn.read_for(1.0)
    return sum(sent[sid] == len(body) for sid in streams)


# (the process budget, tunnels on the one connection, the most the server may grow by)
RESETS = {
    "connection budget": (None, 40, CONNECTION_BUDGET + MESSAGE + OVERHEAD),
    "32 MiB process budget": (32 * MIB, 40, 32 * MIB + 2 * MESSAGE + OVERHEAD),
}


@pytest.mark.parametrize("case", RESETS.values(), ids=RESETS.keys())
def test_reset_tunnels_keep_their_buffered_frames_charged(relay, case):
    """Tunnels on one connection each send reports to a store that hangs, so that their
    handlers read nothing more for a while, then a frame of 4 MiB, and are reset as soon as it
    is in. The frames stay buffered until the handlers read them, and stay charged: the server
    takes no more of them than its budget holds, and refuses new calls on the connection
    meanwhile."""
    budget, count, bound = case
    env = {} if budget is None else {"VELMORA_PROCESS_MEMORY_BUDGET": budget}
    server = start_instance(relay, **env)
    device = "dev-resets-%d" % len(relay.devices)
    relay.bind_device(device, "agent-" + device)
    conn = h2_raw.RawConnection(server.port)
    try:
        conn.read_for(5, lambda: conn.max_streams is not None)
        streams = list(range(1, 2 * count, 2))
        block = h2_raw.grpc_request_block(AGENT + "Tunnel", extra=AUTHORIZATION)
        bind = frame(1, set_agent_id_request=pb("SetAgentIdRequest")(agent_id="agent-" + device))
        conn.open_streams(streams, block, encoded(bind))

        def all_bound():
            conn.read_for(0.1)
            return subscribed(server, device) == count

        relay.wait_for(all_bound, timeout=30, what=f"{count} tunnels bound")
        # Three reports each: the handlers wait for the store for up to 30 s.
        relay.backends.store.script("UpsertRedfishComputerSystem", delay=60)
        reports = encoded(report(2), report(3), report(4))
        conn.send_all(b"".join(h2_raw.data_frames(sid, reports) for sid in streams))
        for sid in streams:
            conn.stream_windows[sid] -= len(reports)
        conn.conn_window -= len(reports) * len(streams)
        relay.wait_for(lambda: relay.backends.store.in_flight >= count, timeout=15,
                       what="every handler waiting for the store")
        growth = h2_raw.Growth(server)
        in_whole = send_and_reset(conn, streams, largest_frame())
        # Far fewer than all: each reset stream's frame still counts until its handler reads it.
        assert in_whole < count // 2, in_whole
        # New calls on the connection are refused while it is full.
        calls = list(range(streams[-1] + 2, streams[-1] + 2 + 2 * 200, 2))
        conn.open_streams(calls, h2_raw.grpc_request_block(AGENT + "Noop"))
        conn.read_for(2.0)
        refused = [sid for sid in calls if conn.resets.get(sid) == h2_raw.REFUSED_STREAM]
        assert len(refused) >= len(calls) // 2, (len(refused), len(calls))
        assert growth.peak() <= bound, (growth.peak() / MIB, bound / MIB)
    finally:
        conn.close()
        restore_store(relay)
        server.stop()


# --- A reply's JSON form and Redis command are charged ----------------------------------------

def empty_families_reply(frame_id, response_to_id, families):
    """A reply of `families` empty metric families: two bytes each encoded, but dozens in its
    JSON form, which writes every field."""
    message = frame(frame_id, response_to_id=response_to_id)
    one = pb("CollectMetricsResponse")()
    one.metric_families.add()
    body = one.SerializeToString() * families
    member = message.DESCRIPTOR.fields_by_name["collect_metrics_response"].number
    data = message.SerializeToString() + h2_raw.varint(member << 3 | 2) + \
        h2_raw.varint(len(body)) + body
    return h2_raw.grpc_prefix(len(data)) + data


def bound_raw_agent(relay, server, device):
    relay.bind_device(device, "agent-" + device)
    agent = RawTunnel(server)
    agent.send(frame(1, set_agent_id_request=pb("SetAgentIdRequest")(agent_id="agent-" + device)))
    relay.wait_for(lambda: subscribed(server, device) == 1, what="subscribed line")
    return agent


FAILED_MARSHALING = "ERROR Failed marshaling agent response for Redis"
# The most the agent's instance may grow by for the reply of a million empty families: the
# frame, its decoded form (about a hundred bytes a family) and overhead, but not its JSON form
# (57 MB) nor the Redis command's copies of it.
JSON_BOUND = 192 * MIB


def test_a_reply_too_large_as_json_is_refused_on_the_agents_instance(relay):
    """A reply of 2 MB holding a million empty metric families would take 57 MB as JSON and
    as much again for each copy of the SET command: the agent's instance refuses it, with an
    error, and never holds it whole. A normal reply behind it is relayed as ever."""
    server = start_instance(relay)
    device = "dev-json-%d" % len(relay.devices)
    agent = bound_raw_agent(relay, server, device)
    try:
        growth = h2_raw.Growth(server)
        since = server.mark()
        huge = empty_families_reply(2, 77, 1_000_000)
        assert agent.conn.send_body(RawTunnel.STREAM, huge, stall=10) == len(huge)
        relay.wait_for(lambda: any(r.startswith(FAILED_MARSHALING) for r in records(server, since)),
                       timeout=60, what=f"the refusal in {records(server, since)}")
        assert relay.redis.exists(f"d:tunnelInbox:{device}:77") == 0
        assert growth.peak() <= JSON_BOUND, growth.peak() / MIB
        # The tunnel goes on: a TunnelRpc call is answered.
        request = pb("TunnelServerToAgent")()
        request.collect_metrics_request.SetInParent()
        call = relay.tunnel_rpc_future(server, device, request, timeout=30)
        relayed = agent.wait_frame(lambda f: f.HasField("collect_metrics_request"))
        reply = frame(3, response_to_id=relayed.id,
                      collect_metrics_response=pb("CollectMetricsResponse")(agent_id="a"))
        reply.collect_metrics_response.metric_families.add(name="up")
        agent.conn.send_body(RawTunnel.STREAM, encoded(reply))
        answer = call.result(timeout=20).response
        assert answer.response_to_id == relayed.id
        assert [f.name for f in answer.collect_metrics_response.metric_families] == ["up"]
        errors = [r for r in records(server, since) if r.startswith("ERROR")]
        assert len(errors) == 1 and "do not fit" in errors[0], errors
    finally:
        agent.close()
        server.stop()
