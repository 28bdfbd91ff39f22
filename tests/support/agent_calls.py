"""Unary calls of the agent service over raw HTTP/2, with request headers exactly as given
(bytes values, repeated names, tabs and bytes that grpcio refuses to send).

    outcome = unary_call(server.port, "Startup", request, [("authorization", "Bearer k")])
    outcome.code, outcome.message, outcome.reply("StartupResponse")
"""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_protos  # noqa: E402
from h2_client import H2Client, frame, messages  # noqa: E402

AGENT = "/velmora.agent.v2.Agent/"


def agent_pb(name):
    return fake_protos.message_class("velmora.agent.v2." + name)


class Outcome:
    def __init__(self, response):
        self.response = response
        block = response.status_block() or []
        status = response.header("grpc-status", block)
        self.code = int(status) if status is not None else None
        self.message = urllib.parse.unquote(response.header("grpc-message", block) or "")
        self.reset = response.reset
        self.body = messages(response.data) if response.data else []

    def reply(self, type_name):
        """The single reply message, decoded as velmora.agent.v2.{type_name}."""
        assert self.code == 0 and len(self.body) == 1, (self.code, self.message)
        return agent_pb(type_name).FromString(self.body[0])

    def __repr__(self):
        return f"Outcome(code={self.code}, message={self.message!r}, reset={self.reset})"


def unary_call(port, method, request, headers=(), timeout=10):
    """One call of `method` with the serialized `request`; `headers` follow the gRPC ones
    and may be (bytes, bytes) pairs."""
    client = H2Client(port, timeout=timeout)
    try:
        extra = [(k.encode() if isinstance(k, str) else k, v.encode() if isinstance(v, str) else v)
                 for k, v in headers]
        stream_id = client.start(AGENT + method, extra)
        client.send(stream_id, frame(request.SerializeToString()))
        client.end(stream_id)
        response = client.responses[stream_id]
        # A refused request ends with a reset instead of a status.
        client.pump(lambda: response.ended or response.reset is not None, timeout)
        return Outcome(response)
    finally:
        client.close()
