"""TunnelRpc on its own, against a real redis-server: here a python Redis client plays the
instance that holds the agent's tunnel (it takes the published frame from the outbox channel
and leaves a scripted reply under the inbox key), so the relay's own rules can be checked
exactly: the published frame, the ids, the relayed errors, the deadline and the caller's
reset. Tunnels on real instances are in test_tunnel_relay.py."""

import json
import os
import sys
import threading
import time

import grpc
import pytest
from google.protobuf import json_format

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tunnel_relay import Relay, pb  # noqa: E402


def compact_json(message):
    return json.dumps(json_format.MessageToDict(message), separators=(",", ":"))


class FakeHolder:
    """Subscribes to a device's outbox channel and answers each published frame with
    `answer(frame)`: a TunnelAgentToServer, raw text to store, or None for no reply."""

    def __init__(self, redis, device_id, answer):
        self.redis = redis
        self.device_id = device_id
        self.answer = answer
        self.published = []  # raw payloads, in order
        self.pubsub = redis.pubsub()
        self.pubsub.subscribe("d:tunnelOutbox:" + device_id)
        assert self.pubsub.get_message(timeout=5)["type"] == "subscribe"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            message = self.pubsub.get_message(timeout=0.05)
            if not message or message["type"] != "message":
                continue
            payload = message["data"].decode()
            self.published.append(payload)
            request = json_format.Parse(payload, pb("TunnelServerToAgent")())
            reply = self.answer(request)
            if reply is None:
                continue
            text = reply if isinstance(reply, str) else compact_json(reply)
            self.redis.set(f"d:tunnelInbox:{self.device_id}:{request.id}", text, ex=60)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.pubsub.close()


@pytest.fixture(scope="module")
def relay():
    with Relay(instances=1) as fixture:
        yield fixture


@pytest.fixture
def holder(relay):
    holders = []

    def make(device_id, answer):
        h = FakeHolder(relay.redis, device_id, answer)
        holders.append(h)
        return h

    yield make
    for h in holders:
        h.close()


def command_calls(relay, command):
    stats = relay.redis.info("commandstats")
    return stats.get(f"cmdstat_{command}", {}).get("calls", 0)


def request_frame(**kwargs):
    return pb("TunnelServerToAgent")(**kwargs)


def test_reply_comes_back_whole_with_the_new_id(relay, holder):
    """The caller's own id is replaced; the frame goes out compact and otherwise as sent;
    the agent's frame comes back exactly as stored."""
    def answer(request):
        reply = pb("TunnelAgentToServer")(id=99, response_to_id=request.id)
        reply.run_lambda_response.SetInParent()
        return reply

    h = holder("dev-whole", answer)
    sent = request_frame(id=12345, response_to_id=4)
    sent.config_changed_event.SetInParent()
    started = time.monotonic()
    response = relay.tunnel_rpc(relay.a, "dev-whole", sent)
    took = time.monotonic() - started

    assert len(h.published) == 1
    payload = h.published[0]
    assert " " not in payload and "\n" not in payload
    published = json_format.Parse(payload, pb("TunnelServerToAgent")())
    assert published.id != 12345
    assert published.response_to_id == 4
    assert published.WhichOneof("message_type") == "config_changed_event"
    expected = pb("TunnelAgentToServer")(id=99, response_to_id=published.id)
    expected.run_lambda_response.SetInParent()
    assert response.response == expected
    # The first read comes half a second after publishing.
    assert took >= 0.5
    # Nothing left behind: the reply was taken with GETDEL.
    assert relay.redis.keys("d:tunnelInbox:dev-whole:*") == []


def test_ids_of_successive_calls_follow_each_other(relay, holder):
    h = holder("dev-ids", lambda r: pb("TunnelAgentToServer")(id=1, response_to_id=r.id))
    for _ in range(3):
        relay.tunnel_rpc(relay.a, "dev-ids", request_frame(noop_request=pb("NoopRequest")()))
    ids = [json_format.Parse(p, pb("TunnelServerToAgent")()).id for p in h.published]
    assert ids[1] == ids[0] + 1 and ids[2] == ids[1] + 1


@pytest.mark.parametrize("code,expected", [
    (5, grpc.StatusCode.NOT_FOUND),
    (16, grpc.StatusCode.UNAUTHENTICATED),
    (99, grpc.StatusCode.UNKNOWN),
    (-1, grpc.StatusCode.UNKNOWN),
    # Ending as OK without a reply would look like a broken reply to every gRPC client.
    (0, grpc.StatusCode.UNKNOWN),
])
def test_relayed_error_keeps_the_agents_message(relay, holder, code, expected):
    device = f"dev-error-{code}"

    def answer(request):
        # Written by hand: the relay's JSON form carries an Any as typeUrl and value. The
        # details are dropped on the way to the caller.
        return json.dumps({"id": "3", "responseToId": str(request.id), "error": {
            "code": code, "message": f"agent says {code}",
            "details": [{"typeUrl": "type.googleapis.com/google.protobuf.Duration",
                         "value": "CAE="}]}}, separators=(",", ":"))

    holder(device, answer)
    with pytest.raises(grpc.RpcError) as failure:
        relay.tunnel_rpc(relay.a, device, request_frame(noop_request=pb("NoopRequest")()))
    assert failure.value.code() == expected
    assert failure.value.details() == f"agent says {code}"
    assert failure.value.trailing_metadata() is None or not any(
        key == "grpc-status-details-bin" for key, _ in failure.value.trailing_metadata())


def test_missing_request_publishes_nothing(relay):
    before = command_calls(relay, "publish")
    with pytest.raises(grpc.RpcError) as failure:
        relay.tunnel_rpc(relay.a, "dev-missing", None)
    assert failure.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert failure.value.details() == "Missing request"
    assert command_calls(relay, "publish") == before


@pytest.mark.parametrize("stored,fragment", [
    ("not json", "at line 1 column"),
    ('[1]', "at line 1 column"),
])
def test_unreadable_reply_is_internal_and_consumed(relay, holder, stored, fragment):
    device = "dev-unreadable-" + str(len(stored))
    holder(device, lambda r: stored)
    with pytest.raises(grpc.RpcError) as failure:
        relay.tunnel_rpc(relay.a, device, request_frame(noop_request=pb("NoopRequest")()))
    assert failure.value.code() == grpc.StatusCode.INTERNAL
    assert fragment in failure.value.details()
    assert relay.redis.keys(f"d:tunnelInbox:{device}:*") == []


# (case, the stored reply's collectMetricsResponse, what did not fit)
TOO_LARGE_REPLIES = [
    # 1M empty families: 3 MB of JSON, and each decoded family holds about a hundred bytes.
    ("decoded form", '{"metricFamilies":[' + ",".join(["{}"] * 1_000_000) + "]}",
     "decoded form"),
    # Larger than a connection's whole budget already as read.
    ("JSON form", '{"metricFamilies":[{"name":"' + "n" * (70 << 20) + '"}]}', "JSON form"),
]


@pytest.mark.parametrize("case,body,form", TOO_LARGE_REPLIES, ids=[c[0] for c in TOO_LARGE_REPLIES])
def test_a_reply_too_large_to_hold_is_refused_and_consumed(relay, holder, case, body, form):
    device = "dev-too-large-" + form.split()[0].lower()
    holder(device, lambda r: f'{{"id":"5","responseToId":"{r.id}","collectMetricsResponse":{body}}}')
    with pytest.raises(grpc.RpcError) as failure:
        relay.tunnel_rpc(relay.a, device, request_frame(noop_request=pb("NoopRequest")()))
    assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert failure.value.details().startswith(f"Reply too large to process: its {form} takes ")
    assert relay.redis.keys(f"d:tunnelInbox:{device}:*") == []
    # The instance goes on relaying.
    holder("dev-after-" + device, lambda r: pb("TunnelAgentToServer")(id=1, response_to_id=r.id))
    response = relay.tunnel_rpc(relay.a, "dev-after-" + device,
                                request_frame(noop_request=pb("NoopRequest")()))
    assert response.response.id == 1


def test_reply_that_is_not_text_is_internal(relay, holder):
    device = "dev-bytes"

    def answer(request):
        relay.redis.set(f"d:tunnelInbox:{device}:{request.id}", b"\xff\xfe", ex=60)

    holder(device, answer)
    with pytest.raises(grpc.RpcError) as failure:
        relay.tunnel_rpc(relay.a, device, request_frame(noop_request=pb("NoopRequest")()))
    assert failure.value.code() == grpc.StatusCode.INTERNAL


def test_a_late_reply_is_still_taken(relay, holder):
    """The agent answers after a few polls: the next poll takes it."""
    device = "dev-late"

    def answer(request):
        def later():
            time.sleep(1.7)
            reply = pb("TunnelAgentToServer")(id=8, response_to_id=request.id)
            relay.redis.set(f"d:tunnelInbox:{device}:{request.id}", compact_json(reply), ex=60)
        threading.Thread(target=later, daemon=True).start()

    holder(device, answer)
    response = relay.tunnel_rpc(relay.a, device, request_frame(noop_request=pb("NoopRequest")()))
    assert response.response.id == 8


def test_caller_reset_stops_the_polling(relay):
    future = relay.tunnel_rpc_future(relay.a, "dev-reset",
                                     request_frame(noop_request=pb("NoopRequest")()))
    # Wait for the polling to be under way, then go away.
    start = command_calls(relay, "getdel")
    Relay.wait_for(lambda: command_calls(relay, "getdel") >= start + 2, what="two polls")
    future.cancel()
    time.sleep(0.6)  # a read already sent may still arrive
    after_cancel = command_calls(relay, "getdel")
    time.sleep(2)
    assert command_calls(relay, "getdel") == after_cancel


@pytest.mark.slow
def test_no_subscriber_ends_with_deadline_exceeded_after_a_minute():
    """SLOW (about 60 s): nobody holds the device's tunnel. PUBLISH reaches no one, and the
    call polls at most 120 times before it gives up."""
    with Relay(instances=1) as relay:
        started = time.monotonic()
        with pytest.raises(grpc.RpcError) as failure:
            relay.tunnel_rpc(relay.a, "dev-nobody", request_frame(noop_request=pb("NoopRequest")()))
        took = time.monotonic() - started
        assert failure.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
        assert failure.value.details() == "Failed to receive a response from agent"
        assert 59 <= took <= 75
        reads = command_calls(relay, "getdel")
        assert 100 <= reads <= 120
