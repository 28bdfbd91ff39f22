"""Agents' tunnels multiplexed by an edge proxy onto few upstream connections, as the README
has agents reach the server: a proxy that honours the server's announced limit of streams per
connection opens a further connection when one is full, and every tunnel is taken; none is
refused for the number of streams it carries."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from tunnel_relay import AGENT, AUTHORIZATION, Relay  # noqa: E402

TUNNELS = 3000


@pytest.fixture(scope="module")
def relay():
    with Relay(instances=1) as fixture:
        yield fixture


def test_a_proxy_that_honours_the_limit_has_every_tunnel_taken(relay):
    block = h2_raw.grpc_request_block(AGENT + "Tunnel", AUTHORIZATION)
    connections = h2_raw.spread_streams(relay.a.port, TUNNELS, block)
    try:
        assert len(connections) == -(-TUNNELS // connections[0].max_streams)
        # Each tunnel is taken: its first heartbeat comes at once.
        for c in connections:
            assert c.read_for(60, lambda c=c: all(c.frames_on(sid, h2_raw.DATA)
                                                  for sid in c.opened)), \
                sum(not c.frames_on(sid, h2_raw.DATA) for sid in c.opened)
        refused = sum(len(c.resets) for c in connections)
        ended = sum(len(c.ended) for c in connections)
        assert (refused, ended) == (0, 0)
    finally:
        for c in connections:
            c.reset_close()
