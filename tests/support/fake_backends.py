"""Fake record store and reconfiguration services (python grpcio), scriptable per method.

    backends = FakeBackends().start()          # both services on one free loopback port
    backends.store.script("FindPlan", reply=FindPlanResponse(...))
    backends.store.script("FindDeviceConfig", status=(grpc.StatusCode.NOT_FOUND, "no config"))
    backends.store.script("StreamDownloadedFile", messages=[chunk1, chunk2],
                          status=(grpc.StatusCode.UNAVAILABLE, "gone"))
    ... backends.store.journal ...               # [(method, decoded request), ...]
    ... backends.calls() ...                     # ["Store/FindApiKeys", "Reconfig/...", ...]
    ... backends.store.raw_requests("UpdateDevice")   # the request bytes as received
    backends.stop()

Messages are the python classes of the schema: fake_protos.message_class(
"velmora.store.v1.FindPlanResponse")(plan=...). A script entry may give: `reply` (a message, raw bytes, or a callable
`(request, context) -> message`), `messages` (several replies, sent as a stream even for a
unary method), `status` (a (code, message) pair sent after the messages), `delay`
(seconds before anything is sent), `delay_between` (seconds between messages) and `times`
(how many calls the entry serves before the next one queued with `then=True` takes over;
None for ever). A new script replaces the method's earlier ones unless `then=True`. A method
without a script answers its default (empty) reply.

`backends.journal` records the calls of both services in one list in arrival order, as
(service short name, method, decoded request), for checks of the order across services;
`backends.clear()` forgets the scripts and journals of both.
"""

import collections
import os
import threading
import time
from concurrent import futures

import grpc

import fake_protos

STORE = "velmora.store.v1.Store"
RECONFIG = "velmora.reconfig.v1.Reconfig"


class Script:
    def __init__(self, reply=None, messages=None, status=None, delay=0.0, delay_between=0.0,
                 times=None):
        self.reply = reply
        self.messages = messages
        self.status = status
        self.delay = delay
        self.delay_between = delay_between
        self.times = times


def _encode(value):
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return value.SerializeToString()


class FakeService:
    """One gRPC service: its scripts and the journal of the requests it received."""

    def __init__(self, full_name, shared_journal=None):
        self.full_name = full_name
        self.short_name = full_name.rpartition(".")[2]
        # Shared with the other services of one FakeBackends: calls of all in arrival order.
        self.shared_journal = shared_journal if shared_journal is not None else []
        self.descriptor = fake_protos.service(full_name)
        self._lock = threading.Lock()
        self._scripts = collections.defaultdict(collections.deque)
        self.journal = []
        self.raw_journal = []  # [(method, request bytes as received), ...]
        self.peers = set()  # client addresses seen, one per connection
        self.cancelled = []  # methods whose caller went away before the reply was complete
        self.in_flight = 0
        self.max_in_flight = 0

    def script(self, method, then=False, **kwargs):
        """Sets the behaviour of `method` (with `then=True`: queues it after the current ones,
        which should then have `times`); returns self for chaining."""
        if method not in self.descriptor.methods_by_name:
            raise KeyError(f"{self.full_name} has no method {method}")
        with self._lock:
            if not then:
                self._scripts[method].clear()
            self._scripts[method].append(Script(**kwargs))
        return self

    def clear(self):
        with self._lock:
            self._scripts.clear()
            self.journal.clear()
            self.raw_journal.clear()
            self.peers.clear()
            self.cancelled.clear()
            self.max_in_flight = 0

    def requests(self, method):
        """The decoded requests received by `method`, oldest first."""
        with self._lock:
            return [request for name, request in self.journal if name == method]

    def raw_requests(self, method):
        """The request bytes `method` received, oldest first: fields the schema lacks and the
        sender's field order included."""
        with self._lock:
            return [data for name, data in self.raw_journal if name == method]

    def _take(self, method):
        with self._lock:
            queue = self._scripts.get(method)
            if not queue:
                return Script()
            entry = queue[0]
            if entry.times is not None:
                entry.times -= 1
                if entry.times <= 0:
                    queue.popleft()
            return entry

    def _request_class(self, method):
        return fake_protos.message_class(self.descriptor.methods_by_name[method].input_type.full_name)

    def handler(self, method):
        descriptor = self.descriptor.methods_by_name[method]
        request_class = self._request_class(method)

        def deserialize(data):
            message = request_class()
            message.ParseFromString(data)
            return message, bytes(data)

        def run(received, context):
            request, raw = received
            with self._lock:
                self.journal.append((method, request))
                self.shared_journal.append((self.short_name, method, request))
                self.raw_journal.append((method, raw))
                self.peers.add(context.peer())
                self.in_flight += 1
                self.max_in_flight = max(self.max_in_flight, self.in_flight)
            try:
                entry = self._take(method)
                if entry.delay:
                    deadline = time.monotonic() + entry.delay
                    while time.monotonic() < deadline and context.is_active():
                        time.sleep(0.01)
                if entry.messages is not None:
                    replies = entry.messages
                elif callable(entry.reply):
                    replies = [entry.reply(request, context)]
                elif entry.reply is not None or entry.status is None:
                    replies = [entry.reply]
                else:
                    replies = []
                for index, reply in enumerate(replies):
                    if index and entry.delay_between:
                        time.sleep(entry.delay_between)
                    if not context.is_active():
                        with self._lock:
                            self.cancelled.append(method)
                        return
                    yield _encode(reply)
                if entry.status is not None:
                    code, message = entry.status
                    context.abort(code, message)
            finally:
                with self._lock:
                    self.in_flight -= 1

        return grpc.unary_stream_rpc_method_handler(
            run, request_deserializer=deserialize, response_serializer=None)


class _Router(grpc.GenericRpcHandler):
    def __init__(self, services):
        self._services = {s.full_name: s for s in services}

    def service(self, handler_call_details):
        path = handler_call_details.method  # "/package.Service/Method"
        try:
            _, service, method = path.split("/")
        except ValueError:
            return None
        fake = self._services.get(service)
        if fake is None or method not in fake.descriptor.methods_by_name:
            return None
        return fake.handler(method)


class FakeBackends:
    """Both services on one grpcio server. `tls` is a (key_pem, cert_pem) pair."""

    def __init__(self, host="127.0.0.1", port=0, tls=None, max_workers=80, extra_ports=(),
                 options=()):
        self.journal = []
        self.store = FakeService(STORE, self.journal)
        self.reconfig = FakeService(RECONFIG, self.journal)
        self.host = host
        self.port = port
        self.tls = tls
        self.max_workers = max_workers
        self.extra_ports = list(extra_ports)  # more ports serving the same services
        self.options = list(options)  # further grpcio server options
        self._server = None

    def calls(self):
        """The calls of both services in arrival order, as "Service/Method" texts."""
        return [f"{service}/{method}" for service, method, _ in list(self.journal)]

    def clear(self):
        """Forgets the scripts and journals of both services."""
        self.store.clear()
        self.reconfig.clear()
        self.journal.clear()

    @property
    def url(self):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{self.host}:{self.port}"

    def start(self):
        server = grpc.server(
            futures.ThreadPoolExecutor(max_workers=self.max_workers),
            handlers=[_Router([self.store, self.reconfig])],
            options=[("grpc.max_receive_message_length", -1),
                     ("grpc.max_send_message_length", -1),
                     ("grpc.so_reuseport", 0)] + self.options,
            maximum_concurrent_rpcs=None,
        )
        address = f"{self.host}:{self.port}"
        if self.tls:
            key, cert = self.tls
            credentials = grpc.ssl_server_credentials([(key, cert)])
            port = server.add_secure_port(address, credentials)
        else:
            port = server.add_insecure_port(address)
        if port == 0:
            raise RuntimeError(f"cannot listen on {address}")
        for extra in self.extra_ports:
            if server.add_insecure_port(f"{self.host}:{extra}") == 0:
                raise RuntimeError(f"cannot listen on {self.host}:{extra}")
        self.port = port
        server.start()
        self._server = server
        return self

    def stop(self, grace=None):
        if self._server is not None:
            self._server.stop(grace).wait()
            self._server = None

    def restart(self):
        """Stops and starts again on the same port; scripts and journals stay."""
        self.stop()
        self.start()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    # A stand-alone fake for manual runs: both services on FAKE_STORE_PORT (default 3001)
    # and FAKE_RECONFIG_PORT (default 3003), the server's default URLs.
    store_port = int(os.environ.get("FAKE_STORE_PORT", "3001"))
    reconfig_port = int(os.environ.get("FAKE_RECONFIG_PORT", "3003"))
    extra = [reconfig_port] if reconfig_port != store_port else []
    backends = FakeBackends(port=store_port, extra_ports=extra).start()
    print(f"fake store and reconfig on ports {store_port} and {reconfig_port}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        backends.stop()
