"""The real server between the fake backends and a real redis-server, with typed stubs of
the agent service, for tests of the agent's operations.

    with AgentStack("-t") as stack:               # flags as an operator passes them
        stack.store.script("FindFileInfo", reply=...)
        reply = stack.call("GetFileInfo", id="f")  # the agent message, or raises grpc.RpcError
        stack.records("velmora_agent_server::v2::get_file_info")   # ["TRACE handle()"]

`records` gives the server's log records of one target written since the last `reset()`,
as "LEVEL message key=value..." texts; it waits briefly for lines still on their way.
"""

import re
import time

import grpc

import fake_protos
from agent_server_process import AgentServerProcess
from fake_backends import FakeBackends
from redis_server import RedisServer

AGENT = "/velmora.agent.v2.Agent/"
RECORD = re.compile(r"^\[(ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] ?(.*)$")

# method -> (streams replies, request type, response type)
METHODS = {
    "GetConfig": (False, "GetConfigRequest", "GetConfigResponse"),
    "GetFileInfo": (False, "GetFileInfoRequest", "GetFileInfoResponse"),
    "Noop": (False, "NoopRequest", "NoopResponse"),
    "StoreMetrics": (False, "StoreMetricsRequest", "StoreMetricsResponse"),
    "StreamFileContents": (True, "StreamFileContentsRequest", "StreamFileContentsResponse"),
    "UpdateAgentAction": (False, "UpdateAgentActionRequest", "UpdateAgentActionResponse"),
}


def agent_pb(name):
    return fake_protos.message_class("velmora.agent.v2." + name)


def store_pb(name):
    return fake_protos.message_class("velmora.store.v1." + name)


class AgentStack:
    def __init__(self, *flags, channel_options=()):
        self.flags = ("-s",) + flags
        self.channel_options = list(channel_options)
        self.backends = None
        self.redis = None
        self.server = None
        self.channel = None
        self._mark = 0

    @property
    def store(self):
        return self.backends.store

    def start(self):
        self.backends = FakeBackends().start()
        self.redis = RedisServer().start()
        env = {"STORE_URL": self.backends.url, "RECONFIG_URL": self.backends.url,
               "REDIS_URL": self.redis.url}
        self.server = AgentServerProcess(args=self.flags, env=env).wait_serving()
        self.channel = grpc.insecure_channel(self.server.address, options=self.channel_options)
        self.reset()
        return self

    def stop(self):
        if self.channel is not None:
            self.channel.close()
        for part in (self.server, self.redis, self.backends):
            if part is not None:
                part.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def reset(self):
        """Forgets the scripts, the journals and the log so far."""
        self.backends.store.clear()
        self.backends.reconfig.clear()
        self._mark = self.server.mark()

    def stub(self, method):
        streams, request, response = METHODS[method]
        make = self.channel.unary_stream if streams else self.channel.unary_unary
        return make(AGENT + method, request_serializer=agent_pb(request).SerializeToString,
                    response_deserializer=agent_pb(response).FromString)

    def request(self, method, **fields):
        return agent_pb(METHODS[method][1])(**fields)

    def call(self, method, request=None, timeout=10, **fields):
        """A unary call: the reply message; a failure raises grpc.RpcError."""
        if request is None:
            request = self.request(method, **fields)
        return self.stub(method)(request, timeout=timeout)

    def lines(self, settle=0.2):
        """Every line the server wrote since the last reset."""
        time.sleep(settle)
        return self.server.lines[self._mark:]

    def records(self, target, settle=0.2):
        """The log records of `target` since the last reset, as "LEVEL message" texts."""
        time.sleep(settle)
        out = []
        for line in self.server.lines[self._mark:]:
            m = RECORD.match(line)
            if m and m.group(2) == target:
                out.append(f"{m.group(1).strip()} {m.group(3)}".rstrip())
        return out
