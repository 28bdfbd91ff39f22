"""Two server instances sharing the fake store and one real redis-server, and agents that hold
a Tunnel on them, for tests of the tunnel and the relay between instances.

    with Relay() as relay:
        relay.bind_device("dev-1", "agent-1")        # the store knows agent-1 as device dev-1
        agent = relay.agent(relay.a)                 # a Tunnel on instance A
        agent.send(frame(7, set_agent_id_request=pb("SetAgentIdRequest")(agent_id="agent-1")))
        call = relay.tunnel_rpc_future(relay.b, "dev-1", pb("TunnelServerToAgent")(...))
        request = agent.next_request()              # the frame as instance B published it
        agent.send(frame(1, response_to_id=request.id, noop_response=pb("NoopResponse")()))
        call.result()                                # the agent's reply, whole

Agents authenticate with API_KEY, which the fake store resolves to ACCOUNT.
"""

import contextlib
import queue
import re
import threading
import time

import grpc
import redis as redis_py

import fake_protos
import h2_raw
from agent_server_process import AgentServerProcess
from fake_backends import FakeBackends
from redis_server import RedisServer

AGENT = "/velmora.agent.v2.Agent/"
API_KEY = "relay-api-key"
ACCOUNT = "relay-account"
AUTHORIZATION = (("authorization", "Bearer " + API_KEY),)


TUNNEL = "velmora_agent_server::v2::tunnel"
# The records of a tunnel's tasks: each accepted tunnel logs both ends once; each subscription
# task its start and its end.
TUNNEL_ENDS = ("DEBUG Terminating keep-alive task", "DEBUG Terminating message handler task")
SUBSCRIBE_TASK = ("TRACE Spawning subscribe task", "DEBUG Terminating subscribe task")


def tunnels_of(server):
    """The tunnels opened on `server` through this module, oldest first."""
    return server.__dict__.setdefault("tunnels", [])


def records(server, since=0):
    """The tunnel's records written since line `since`, as "LEVEL message..." texts."""
    out = []
    for line in server.lines[since:]:
        m = re.match(r"^\[(ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$", line)
        if m and m.group(2) == TUNNEL:
            out.append(f"{m.group(1).strip()} {m.group(3)}")
    return out


def pb(name):
    return fake_protos.message_class("velmora.agent.v2." + name)


def store_pb(name):
    return fake_protos.message_class("velmora.store.v1." + name)


def frame(frame_id, response_to_id=None, **member):
    """A TunnelAgentToServer frame with at most one member given by name."""
    message = pb("TunnelAgentToServer")(id=frame_id, **member)
    if response_to_id is not None:
        message.response_to_id = response_to_id
    return message


def is_heartbeat(message):
    return (message.WhichOneof("message_type") == "noop_request"
            and not message.HasField("response_to_id"))


class TunnelAgent:
    """One Tunnel call through python grpcio: frames are sent from a queue and every frame
    received is kept with its arrival time (monotonic) until taken."""

    def __init__(self, address, metadata=AUTHORIZATION, channel=None):
        # Agents given one channel share its connection.
        self.channel = channel or grpc.insecure_channel(address)
        self._outbox = queue.Queue()
        self._received = queue.Queue()
        self.error = None  # the grpc.RpcError that ended the call, if any
        self.frames_seen = 0
        self.ended = threading.Event()
        self._reading = threading.Event()
        self._reading.set()
        call = self.channel.stream_stream(
            AGENT + "Tunnel", request_serializer=pb("TunnelAgentToServer").SerializeToString,
            response_deserializer=pb("TunnelServerToAgent").FromString)
        self.call = call(self._requests(), metadata=metadata)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _requests(self):
        while True:
            item = self._outbox.get()
            if item is None:
                return
            yield item

    def _read(self):
        try:
            while True:
                self._reading.wait()
                message = next(self.call)
                self.frames_seen += 1
                self._received.put((time.monotonic(), message))
        except StopIteration:
            pass
        except grpc.RpcError as error:
            self.error = error
        self._received.put((time.monotonic(), None))
        self.ended.set()

    def send(self, message):
        self._outbox.put(message)

    def accepted(self):
        """The server opened the tunnel (and started its tasks) rather than refusing it: a
        refused call ends with its refusal before any frame."""
        refused = (self.ended.is_set() and self.error is not None and self.frames_seen == 0
                   and self.error.code() != grpc.StatusCode.CANCELLED)
        return not refused

    def pause_reading(self):
        """Takes no further frame from the call (the one being awaited still arrives)."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def next(self, timeout=10):
        """The next frame as (arrival time, frame); frame None once the call has ended."""
        try:
            return self._received.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no frame within {timeout} s") from None

    def next_frame(self, timeout=10):
        return self.next(timeout)[1]

    def next_request(self, timeout=10):
        """The next frame that is not a heartbeat."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.next_frame(max(0.01, deadline - time.monotonic()))
            if message is None or not is_heartbeat(message):
                return message

    def drain(self, wait=0.2):
        """Every frame received within `wait` seconds of the last one."""
        out = []
        while True:
            try:
                out.append(self._received.get(timeout=wait)[1])
            except queue.Empty:
                return out

    def wait_end(self, timeout=20):
        """Waits until the call has ended; returns its code (OK for a clean end)."""
        assert self.ended.wait(timeout), "the tunnel did not end"
        return self.error.code() if self.error else grpc.StatusCode.OK

    def close_send(self):
        """Half-closes: the agent's side of the stream ends."""
        self._outbox.put(None)

    def cancel(self):
        self.call.cancel()

    def close(self):
        self.call.cancel()
        self._outbox.put(None)
        self.channel.close()


def agent_call(channel, method, request_type, response_type):
    return channel.unary_unary(AGENT + method, request_serializer=pb(request_type).SerializeToString,
                               response_deserializer=pb(response_type).FromString)


class Relay:
    """One redis-server, the fake store and reconfiguration services, and two instances A and
    B of the server (started with -s -t: every record from trace up, no timestamps)."""

    def __init__(self, instances=2, redis_args=()):
        self.instances = instances
        self.redis_args = redis_args
        self.redis_server = None
        self.backends = None
        self.servers = []
        self._agents = []

    def start(self):
        self.redis_server = RedisServer(extra_args=self.redis_args).start()
        self.backends = FakeBackends().start()
        self.backends.store.script("FindApiKeys", reply=self._find_api_keys)
        self.devices = {}  # agent id -> [Device]
        self.backends.store.script("FindDevices", reply=self._find_devices)
        self.redis = redis_py.Redis(port=self.redis_server.port)
        for _ in range(self.instances):
            self.servers.append(self.start_instance())
        return self

    def start_instance(self, *args):
        env = {"STORE_URL": self.backends.url, "RECONFIG_URL": self.backends.url,
               "REDIS_URL": self.redis_server.url}
        return AgentServerProcess(args=("-s", "-t", *args), env=env).wait_serving()

    @property
    def a(self):
        return self.servers[0]

    @property
    def b(self):
        return self.servers[1]

    def _find_api_keys(self, request, context):
        reply = store_pb("FindApiKeysResponse")()
        if request.filter.private_key == API_KEY:
            reply.api_keys.add(id="relay-key", private_key=API_KEY, created_by_account_id=ACCOUNT)
        return reply

    def _find_devices(self, request, context):
        reply = store_pb("FindDevicesResponse")()
        for device in self.devices.get(request.filter.agent_id, []):
            reply.devices.append(device)
        return reply

    def bind_device(self, device_id, agent_id, **fields):
        """Makes the store answer a lookup of `agent_id` with one more device (the first one
        added is the first returned). The device belongs to ACCOUNT unless `fields` say
        otherwise."""
        fields.setdefault("owner_account_id", ACCOUNT)
        if fields.get("owner_account_id") is None:
            del fields["owner_account_id"]
        device = store_pb("Device")(id=device_id, agent_id=agent_id, name=device_id, **fields)
        self.devices.setdefault(agent_id, []).append(device)
        return device

    def agent(self, server, metadata=AUTHORIZATION, channel=None):
        agent = TunnelAgent(server.address, metadata, channel)
        self._agents.append(agent)
        tunnels_of(server).append(agent)
        return agent

    @contextlib.contextmanager
    def own_tunnels(self):
        """Around one test: on leaving, closes the tunnels the test opened and waits until
        every task of theirs has ended, so that no record of them falls among the next test's
        (a keep-alive may log its end after the message handler's)."""
        marks = {id(s): (s.mark(), len(tunnels_of(s))) for s in self.servers}
        yield
        for server in self.servers:
            if server.proc.poll() is not None:
                continue
            lines_at, tunnels_at = marks.get(id(server), (0, 0))
            opened = tunnels_of(server)[tunnels_at:]
            for tunnel in opened:
                tunnel.close()
            expected = sum(tunnel.accepted() for tunnel in opened)

            def settled():
                lines = records(server, lines_at)
                ends = all(sum(end == r for r in lines) >= expected for end in TUNNEL_ENDS)
                spawned, ended = (sum(r == line for r in lines) for line in SUBSCRIBE_TASK)
                return ends and spawned == ended

            self.wait_for(settled, timeout=20, what=f"the end of {expected} tunnels' tasks in "
                                                    f"{records(server, lines_at)}")

    def bound_agent(self, server, device_id, agent_id=None, frame_id=1, channel=None):
        """An agent on `server` whose tunnel is bound to `device_id` (the store knows it), with
        the two inventory requests of the binding taken; returns once the subscription is in
        place, so that frames published from now on reach it."""
        agent_id = agent_id or "agent-" + device_id
        if agent_id not in self.devices:
            self.bind_device(device_id, agent_id)
        agent = self.agent(server, channel=channel)
        before = self.subscribers(device_id)
        line = "Subscribed channel_name=d:tunnelOutbox:" + device_id
        logged = sum(line in text for text in server.lines)
        agent.send(frame(frame_id, set_agent_id_request=pb("SetAgentIdRequest")(agent_id=agent_id)))
        first, second = agent.next_request(), agent.next_request()
        assert first.WhichOneof("message_type") == "get_redfish_computer_system_request"
        assert second.WhichOneof("message_type") == "get_redfish_ethernet_interfaces_request"
        self.wait_for(lambda: self.subscribers(device_id) > before)
        self.wait_for(lambda: sum(line in text for text in server.lines) > logged)
        return agent

    def subscribers(self, device_id):
        channel = "d:tunnelOutbox:" + device_id
        return dict(self.redis.pubsub_numsub(channel)).get(channel.encode(), 0)

    def subscriber_connections(self):
        """Connections in Redis's CLIENT LIST that are subscribed to something."""
        return [c for c in self.redis.client_list() if int(c.get("sub", 0)) > 0]

    @staticmethod
    def wait_for(condition, timeout=10, what="condition"):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} not met within {timeout} s")
            time.sleep(0.02)

    def tunnel_rpc(self, server, device_id, request=None, timeout=90, metadata=()):
        with grpc.insecure_channel(server.address) as channel:
            call = agent_call(channel, "TunnelRpc", "TunnelRpcRequest", "TunnelRpcResponse")
            message = pb("TunnelRpcRequest")(device_id=device_id)
            if request is not None:
                message.request.CopyFrom(request)
            return call(message, timeout=timeout, metadata=metadata)

    def tunnel_rpc_future(self, server, device_id, request, timeout=90):
        channel = grpc.insecure_channel(server.address)
        call = agent_call(channel, "TunnelRpc", "TunnelRpcRequest", "TunnelRpcResponse")
        message = pb("TunnelRpcRequest")(device_id=device_id)
        message.request.CopyFrom(request)
        future = call.future(message, timeout=timeout)
        future.add_done_callback(lambda _: channel.close())
        return future

    def stop(self):
        for agent in self._agents:
            agent.close()
        for server in self.servers:
            server.stop()
        if self.backends:
            self.backends.stop()
        if self.redis_server:
            self.redis_server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class RawTunnel:
    """A Tunnel call on HTTP/2 built by hand (h2_raw), for endings no grpcio client produces
    on demand: it half-closes, resets its stream or drops its TCP connection when told, and it
    never grants the server more than HTTP/2's first 65,535 bytes of window, so it is also an
    agent that stops reading its stream."""

    STREAM = 1

    def __init__(self, server, metadata=AUTHORIZATION):
        self.authorized = metadata == AUTHORIZATION
        tunnels_of(server).append(self)
        self.conn = h2_raw.RawConnection(server.port)
        block = h2_raw.grpc_request_block(AGENT + "Tunnel", extra=metadata)
        self.conn.send_all(h2_raw.headers(self.STREAM, block))

    @classmethod
    def message_bytes(cls, *messages, end_stream=False):
        """DATA frames carrying `messages` on the tunnel's stream, to be sent in one write."""
        body = b"".join(h2_raw.grpc_prefix(len(m.SerializeToString())) + m.SerializeToString()
                        for m in messages)
        return h2_raw.data_frames(cls.STREAM, body, end_stream=end_stream)

    def send(self, message):
        self.conn.send_all(self.message_bytes(message))

    def received(self):
        """The frames the server sent on the tunnel that have been read so far, decoded."""
        body = b"".join(f[3] for f in self.conn.frames_on(self.STREAM, h2_raw.DATA))
        frames, at = [], 0
        while at + 5 <= len(body):
            length = int.from_bytes(body[at + 1:at + 5], "big")
            if at + 5 + length > len(body):
                break
            frames.append(pb("TunnelServerToAgent").FromString(body[at + 5:at + 5 + length]))
            at += 5 + length
        return frames

    def wait_frame(self, match, seconds=10):
        """Reads until a frame for which `match(frame)` holds has arrived; returns it."""
        found = []

        def arrived():
            found[:] = [f for f in self.received() if match(f)]
            return bool(found)

        assert self.conn.read_for(seconds, arrived), f"no such frame within {seconds} s"
        return found[0]

    def read_for(self, seconds):
        """Takes what the server sent (SETTINGS are acknowledged; no window is granted)."""
        self.conn.read_for(seconds)

    def half_close(self):
        self.conn.send_all(h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, self.STREAM))

    def reset(self):
        self.conn.send_all(h2_raw.rst_stream(self.STREAM, 8))

    def accepted(self):
        return self.authorized

    def drop(self):
        """Closes the TCP connection with a reset, without a word of HTTP/2."""
        self.conn.reset_close()

    def close(self):
        self.conn.close()
