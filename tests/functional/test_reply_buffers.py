"""Nothing of a reply message is held once it has left, and what a reply holds while it waits is
charged: a message is encoded once, straight into the stream's reply buffer, and the buffer that
grew for a large message goes once it has drained. Each test relays requests of a mebibyte to
many tunnels of one connection, as a fleet's relay does, and reads the server's resident size
(the sanitizer keeps little freed memory, so it shows what the server holds)."""

import json
import os
import sys
import time

import grpc
import pytest
from google.protobuf import json_format

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from tunnel_relay import AGENT, AUTHORIZATION, Relay, frame, pb  # noqa: E402

MIB = 1 << 20
REQUEST = 1 * MIB


@pytest.fixture
def fleet(monkeypatch):
    """A relay of one instance whose sanitizer keeps little freed memory; Redis never drops
    its subscriber for the megabytes published to it at once. Stopped whole after each test."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS",
                       f"{asan}:quarantine_size_mb=8:thread_local_quarantine_size_kb=64")
    with Relay(instances=1, redis_args=("--client-output-buffer-limit", "pubsub 0 0 0")) as r:
        yield r


def large_request(frame_id):
    request = pb("TunnelServerToAgent")(id=frame_id)
    request.run_lambda_request.lambda_id = "x" * REQUEST
    return request


def publish(relay, device_id, message):
    """Hands a frame to the tunnel of `device_id` as another instance's TunnelRpc does."""
    text = json.dumps(json_format.MessageToDict(message), separators=(",", ":"))
    assert relay.redis.publish("d:tunnelOutbox:" + device_id, text) == 1


def resident(server):
    return h2_raw.proc_status(server.proc.pid)["VmRSS"]


def settled(server, quiet=2.0, timeout=30):
    """Waits until the server's resident size has stopped growing for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = resident(server), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.25)
        now = resident(server)
        if now > last:
            last, since = now, time.monotonic()


def test_relayed_requests_leave_no_copy_in_the_tunnels_that_read_them(fleet):
    # 50 agents on one connection read everything; each is relayed one request of 1 MiB.
    # Once they have it, the server holds about what it held before: no tunnel keeps a copy
    # of the largest request it relayed (each used to, 50 MiB in all).
    count = 50
    channel = grpc.insecure_channel(fleet.a.address)
    agents = [fleet.bound_agent(fleet.a, f"dev-read-{i}", channel=channel) for i in range(count)]
    settled(fleet.a)
    idle = resident(fleet.a)
    for i, agent in enumerate(agents):
        publish(fleet, f"dev-read-{i}", large_request(1000 + i))
        received = agent.next_request(timeout=30)
        assert received is not None and received.id == 1000 + i
        assert len(received.run_lambda_request.lambda_id) == REQUEST
    settled(fleet.a)
    kept = resident(fleet.a) - idle
    assert kept < 16 * MIB, kept // MIB
    channel.close()


def test_tunnels_that_stop_reading_hold_about_the_connection_budget(fleet):
    # 100 tunnels on one connection take their binding's frames and then read nothing more
    # (the client never opens the connection's window past HTTP/2's first 65,535 bytes), while
    # a request of 1 MiB is relayed to each. The replies waiting for the agent are charged to
    # the connection, so the server grows by about its 64 MiB budget, not by every request
    # and a copy of each.
    count = 100
    streams = range(1, 2 * count, 2)
    c = h2_raw.RawConnection(fleet.a.port)
    block = h2_raw.grpc_request_block(AGENT + "Tunnel", extra=AUTHORIZATION)
    opening = b""
    for i, sid in enumerate(streams):
        fleet.bind_device(f"dev-stop-{i}", f"agent-stop-{i}")
        bind = frame(1, set_agent_id_request=pb("SetAgentIdRequest")(agent_id=f"agent-stop-{i}"))
        message = bind.SerializeToString()
        opening += h2_raw.headers(sid, block)
        opening += h2_raw.data_frames(sid, h2_raw.grpc_prefix(len(message)) + message)
    c.send_all(opening)
    c.read_for(30, lambda: all(fleet.subscribers(f"dev-stop-{i}") == 1 for i in range(count)))
    assert all(fleet.subscribers(f"dev-stop-{i}") == 1 for i in range(count))
    settled(fleet.a)
    idle = resident(fleet.a)
    for i in range(count):
        publish(fleet, f"dev-stop-{i}", large_request(2000 + i))
    settled(fleet.a)
    grown = h2_raw.proc_status(fleet.a.proc.pid)["VmHWM"] - idle
    assert grown < 96 * MIB, grown // MIB
    assert not c.closed
    c.reset_close()
