"""Start-up of the real velmora-agent-server against the fake store and reconfiguration
services and a real redis-server: the order of the three backend connections, the records
written on the way, the final "Error: " line and exit statuses, and the first call served."""

import os
import re
import socket
import sys
import tempfile

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_server_process import AgentServerProcess  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
import fake_protos  # noqa: E402
from redis_server import RedisServer, free_port  # noqa: E402

V2 = "velmora_agent_server::v2"
TIMESTAMPED = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |ERROR) (\S+)\] (.*)$")


@pytest.fixture(scope="module")
def redis_server():
    with RedisServer() as server:
        yield server


@pytest.fixture(scope="module")
def secured_redis():
    with RedisServer(password="Redis-pa55") as server:
        yield server


@pytest.fixture
def backends():
    with FakeBackends() as fake:
        yield fake


def closed_url(scheme="http"):
    """A loopback URL on which nothing listens."""
    return f"{scheme}://127.0.0.1:{free_port()}"


def start(env, *args):
    return AgentServerProcess(args=("-s", *args), env=env)


def v2_records(lines):
    """The records of the server state, as "LEVEL message..." texts."""
    out = []
    for line in lines:
        m = re.match(r"^\[(ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$", line)
        if m and m.group(2) == V2:
            out.append(f"{m.group(1).strip()} {m.group(3)}")
    return out


def error_line(result):
    assert result.lines, "nothing written"
    last = result.lines[-1]
    assert last.startswith("Error: "), result.lines
    return last


def env_for(backends, redis_url, **extra):
    env = {"STORE_URL": backends.url, "RECONFIG_URL": backends.url, "REDIS_URL": redis_url}
    env.update(extra)
    return env


def noop_stub(channel):
    request = fake_protos.message_class("velmora.agent.v2.NoopRequest")
    response = fake_protos.message_class("velmora.agent.v2.NoopResponse")
    return channel.unary_unary("/velmora.agent.v2.Agent/Noop",
                               request_serializer=request.SerializeToString,
                               response_deserializer=response.FromString), request


# --- the command line of the real program ---

USAGE = "USAGE:\n    velmora-agent-server [FLAGS]\n"
HELP = ("velmora-agent-server 2.2.8\n\n" + USAGE + "\nFLAGS:\n"
        "    -d, --debug      \n"
        "    -h, --help       Prints help information\n"
        "    -s, --systemd    \n"
        "    -t, --trace      \n"
        "    -V, --version    Prints version information\n")


@pytest.mark.parametrize("args,status,out,err", [
    (["-ds", "--help"], 0, HELP, ""),
    (["-V"], 0, "velmora-agent-server 2.2.8\n", ""),
    (["--port", "80"], 1, "",
     "error: Found argument '--port' which wasn't expected, or isn't valid in this context\n\n"
     + USAGE + "\nFor more information try --help\n"),
    (["serve"], 1, "",
     "error: Found argument 'serve' which wasn't expected, or isn't valid in this context\n\n"
     + USAGE + "\nFor more information try --help\n"),
    (["-d", "-d"], 1, "",
     "error: The argument '--debug' was provided more than once, but cannot be used multiple "
     "times\n\n" + USAGE),
    (["-dd"], 1, "",
     "error: The argument '--debug' was provided more than once, but cannot be used multiple "
     "times\n\n" + USAGE),
])
def test_command_line_ends_before_any_log_line(args, status, out, err):
    """Help, version and command-line errors end the program before the logger or any
    backend; the texts go to their own streams, uncoloured when not on a terminal."""
    import subprocess

    from agent_server_process import binary

    env = {k: v for k, v in os.environ.items() if k not in ("STORE_URL", "PORT")}
    env["STORE_URL"] = closed_url()
    done = subprocess.run([binary(), *args], capture_output=True, env=env, timeout=20)
    assert (done.returncode, done.stdout.decode(), done.stderr.decode()) == (status, out, err)


# --- a successful start ---

def test_start_connects_in_order_then_serves_noop(backends, redis_server):
    server = AgentServerProcess(env=env_for(backends, redis_server.url))
    try:
        server.wait_serving()
        with grpc.insecure_channel(server.address) as channel:
            call, request = noop_stub(channel)
            reply, rpc = call.with_call(request(), timeout=10)
            assert reply.ByteSize() == 0
            assert rpc.code() == grpc.StatusCode.OK
        records = [TIMESTAMPED.match(line) for line in server.lines]
        assert all(records), server.lines
        assert [(m.group(1), m.group(2), m.group(3)) for m in records] == [
            ("INFO ", "velmora_agent_server", f"Listening on 0.0.0.0:{server.port} for http"),
            ("INFO ", V2, f"Connected to store service store_url={backends.url}"),
            ("INFO ", V2, f"Connected to reconfig service reconfig_url={backends.url}"),
            ("INFO ", V2, f"Connected to Redis redis_url={redis_server.url}"),
        ]
        # Each service was probed once with its Noop; the store first.
        assert len(backends.store.requests("Noop")) == 1
        assert len(backends.reconfig.requests("Noop")) == 1
        assert server.proc.poll() is None  # nothing ends it but a signal
    finally:
        server.stop()


def test_every_agent_method_is_served(backends, redis_server):
    """Until their handlers answer otherwise, methods without one give their default reply."""
    server = start(env_for(backends, redis_server.url))
    try:
        server.wait_serving()
        with grpc.insecure_channel(server.address) as channel:
            ident = lambda b: b  # noqa: E731
            for method in ("GetConfig", "GetFileInfo", "Noop", "Startup", "StoreMetrics",
                           "StoreRedfishComputerSystem", "TunnelRpc", "UpdateAgentAction"):
                call = channel.unary_unary(f"/velmora.agent.v2.Agent/{method}",
                                           request_serializer=ident, response_deserializer=ident)
                try:
                    call(b"", timeout=3)
                except grpc.RpcError as e:  # a handler may refuse or wait on an empty request
                    assert e.code() != grpc.StatusCode.UNIMPLEMENTED, method
            streams = [
                channel.unary_stream("/velmora.agent.v2.Agent/StreamFileContents",
                                     request_serializer=ident,
                                     response_deserializer=ident)(b"", timeout=3),
                channel.stream_stream("/velmora.agent.v2.Agent/Tunnel", request_serializer=ident,
                                      response_deserializer=ident)(iter([]), timeout=3),
            ]
            for stream in streams:
                try:
                    list(stream)
                except grpc.RpcError as e:
                    assert e.code() != grpc.StatusCode.UNIMPLEMENTED
            unknown = channel.unary_unary("/velmora.agent.v2.Agent/Nope",
                                          request_serializer=ident, response_deserializer=ident)
            with pytest.raises(grpc.RpcError) as err:
                unknown(b"", timeout=10)
            assert err.value.code() == grpc.StatusCode.UNIMPLEMENTED
    finally:
        server.stop()


def test_passwords_are_left_out_of_the_records(backends, secured_redis):
    store_url = f"http://agent:St0re-pw@127.0.0.1:{backends.port}"
    for redis_url, logged in [
        (f"redis://:{secured_redis.password}@127.0.0.1:{secured_redis.port}",
         f"redis://127.0.0.1:{secured_redis.port}"),
        (f"redis://default:{secured_redis.password}@127.0.0.1:{secured_redis.port}/3",
         f"redis://default@127.0.0.1:{secured_redis.port}/3"),
    ]:
        server = start({"STORE_URL": store_url, "RECONFIG_URL": backends.url,
                        "REDIS_URL": redis_url})
        try:
            server.wait_serving()
            server.wait_line("Connected to Redis")
            assert v2_records(server.lines) == [
                f"INFO Connected to store service store_url=http://agent@127.0.0.1:{backends.port}",
                f"INFO Connected to reconfig service reconfig_url={backends.url}",
                f"INFO Connected to Redis redis_url={logged}",
            ]
            text = "\n".join(server.lines)
            assert secured_redis.password not in text and "St0re-pw" not in text
        finally:
            server.stop()


# --- start-ups that fail ---

def test_store_down(redis_server):
    result = start({"STORE_URL": closed_url(), "RECONFIG_URL": closed_url(),
                    "REDIS_URL": redis_server.url}).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == ["ERROR Failed connecting to store service"]
    assert result.lines[0].startswith("[INFO  velmora_agent_server] Listening on 0.0.0.0:")
    assert len(result.lines) == 3
    assert error_line(result).startswith("Error: Transport(")


@pytest.mark.parametrize("service,method_owner", [("store", "store"), ("reconfig", "reconfig")])
def test_noop_answering_a_status(backends, redis_server, service, method_owner):
    getattr(backends, method_owner).script(
        "Noop", status=(grpc.StatusCode.UNAVAILABLE, "down for maintenance"))
    result = start(env_for(backends, redis_server.url)).wait_exit()
    assert result.status == 1
    expected = [] if service == "store" else [
        f"INFO Connected to store service store_url={backends.url}"]
    assert v2_records(result.lines) == expected
    assert error_line(result) == (
        'Error: Status { code: Unavailable, message: "down for maintenance" }')
    if service == "store":
        assert backends.reconfig.requests("Noop") == []


def test_noop_without_reply_message(backends, redis_server):
    backends.store.script("Noop", messages=[])
    result = start(env_for(backends, redis_server.url)).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == []
    assert error_line(result) == (
        'Error: Status { code: Internal, message: "Missing response message." }')


def test_reconfig_down(backends, redis_server):
    result = start({"STORE_URL": backends.url, "RECONFIG_URL": closed_url(),
                    "REDIS_URL": redis_server.url}).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == [
        f"INFO Connected to store service store_url={backends.url}",
        "ERROR Failed connecting to reconfig service",
    ]
    assert error_line(result).startswith("Error: Transport(")


@pytest.mark.parametrize("reconfig_url,error", [
    ("", 'Error: InvalidUri("empty string")'),
    ("http://exa mple:1", "Error: InvalidUri("),
])
def test_invalid_reconfig_url_after_the_store(backends, reconfig_url, error):
    """The store is connected and logged; Redis is never contacted."""
    with socket.socket() as redis_stand_in:
        redis_stand_in.bind(("127.0.0.1", 0))
        redis_stand_in.listen(1)
        redis_stand_in.settimeout(0)
        redis_url = f"redis://127.0.0.1:{redis_stand_in.getsockname()[1]}"
        result = start({"STORE_URL": backends.url, "RECONFIG_URL": reconfig_url,
                        "REDIS_URL": redis_url}).wait_exit()
        with pytest.raises(BlockingIOError):
            redis_stand_in.accept()
    assert result.status == 1
    assert v2_records(result.lines) == [
        f"INFO Connected to store service store_url={backends.url}"]
    assert error_line(result).startswith(error), result.lines
    assert backends.reconfig.requests("Noop") == []


def test_store_url_without_host(redis_server):
    result = start({"STORE_URL": "http://:3001", "REDIS_URL": redis_server.url}).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == []
    assert error_line(result) == 'Error: Transport("invalid URI")'


@pytest.mark.parametrize("redis_url,error", [
    ("redis://127.0.0.1:{closed}", "Error: Redis { kind: Io"),
    ("http://127.0.0.1:{closed}", "Error: Redis { kind: Config"),
    ("", "Error: Redis { kind: Config"),
])
def test_redis_refused_or_down(backends, redis_url, error):
    url = redis_url.format(closed=free_port())
    result = start(env_for(backends, url)).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == [
        f"INFO Connected to store service store_url={backends.url}",
        f"INFO Connected to reconfig service reconfig_url={backends.url}",
    ]
    assert error_line(result).startswith(error), result.lines


def test_wrong_redis_password_is_not_shown(backends, secured_redis):
    url = f"redis://:Wr0ng-pw@127.0.0.1:{secured_redis.port}"
    result = start(env_for(backends, url)).wait_exit()
    assert result.status == 1
    assert len(v2_records(result.lines)) == 2
    assert "Wr0ng-pw" not in "\n".join(result.lines)
    assert error_line(result).startswith("Error: Redis {")


def test_store_password_is_not_shown_in_the_error_line():
    url = f"http://agent:St0re-pw@127.0.0.1:{free_port()}"
    result = start({"STORE_URL": url}).wait_exit()
    assert result.status == 1
    assert "St0re-pw" not in "\n".join(result.lines)
    assert v2_records(result.lines) == ["ERROR Failed connecting to store service"]


@pytest.fixture
def no_root_certs():
    with tempfile.TemporaryDirectory() as folder:
        empty_file = os.path.join(folder, "empty.pem")
        open(empty_file, "w").close()
        empty_dir = os.path.join(folder, "certs")
        os.mkdir(empty_dir)
        yield {"SSL_CERT_FILE": empty_file, "SSL_CERT_DIR": empty_dir}


def test_no_root_certificates_even_for_http(backends, redis_server, no_root_certs):
    result = start(env_for(backends, redis_server.url, **no_root_certs)).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == []
    assert error_line(result) == 'Error: Transport("no native certs found")'
    assert backends.store.journal == []  # no connection was tried


@pytest.mark.parametrize("store_url,error", [
    ("", 'Error: InvalidUri("empty string")'),
    ("http://exa mple:1", "Error: InvalidUri("),
])
def test_invalid_store_url_comes_before_missing_roots(redis_server, no_root_certs, store_url,
                                                      error):
    result = start({"STORE_URL": store_url, "REDIS_URL": redis_server.url,
                    **no_root_certs}).wait_exit()
    assert result.status == 1
    assert v2_records(result.lines) == []
    assert error_line(result).startswith(error)


def test_port_in_use(backends, redis_server):
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        result = start(env_for(backends, redis_server.url, PORT=str(port))).wait_exit()
    assert result.status == 1
    assert len(v2_records(result.lines)) == 3  # bound only after every backend is connected
    assert error_line(result) == (
        'Error: Transport(Os { code: 98, kind: AddrInUse, message: "Address already in use" })')


def test_invalid_port_ends_before_any_backend(backends):
    result = start({"PORT": "+3004", "STORE_URL": backends.url}).wait_exit()
    assert result.status == 1
    assert result.lines == ["Error: AddrParseError(Socket)"]
    assert backends.store.journal == []


# --- defaults: a missing or non-UTF-8 variable stands for the local machine ---

def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def test_missing_and_non_utf8_variables_use_the_defaults():
    if not all(port_free(p) for p in (3001, 3003, 6379)):
        pytest.skip("a default backend port is in use on this machine")
    try:
        store = FakeBackends(port=3001).start()
        reconfig = FakeBackends(port=3003).start()
        redis = RedisServer(port=6379).start()
    except RuntimeError:
        pytest.skip("a default backend port was taken meanwhile")
    try:
        for env in ({"STORE_URL": None, "RECONFIG_URL": None, "REDIS_URL": None},
                    {"STORE_URL": b"\xff", "RECONFIG_URL": b"http\xfe", "REDIS_URL": b"\xc3"}):
            server = start(env)
            try:
                server.wait_serving()
                # The lines come through a reader thread, which can trail the listening port.
                server.wait_line("Connected to Redis")
                assert v2_records(server.lines) == [
                    "INFO Connected to store service store_url=http://127.0.0.1:3001",
                    "INFO Connected to reconfig service reconfig_url=http://127.0.0.1:3003",
                    "INFO Connected to Redis redis_url=redis://127.0.0.1:6379",
                ]
            finally:
                server.stop()
        # Each service got its probes on its own port.
        assert len(store.store.requests("Noop")) == 2 and store.reconfig.journal == []
        assert len(reconfig.reconfig.requests("Noop")) == 2 and reconfig.store.journal == []
    finally:
        redis.stop()
        reconfig.stop()
        store.stop()


# --- the development backends that scripts/dev-server runs ---

def test_development_backends_serve_a_started_server(redis_server):
    import subprocess

    import dev_backends

    store_port, reconfig_port = free_port(), free_port()
    script = os.path.join(os.path.dirname(__file__), "..", "support", "dev_backends.py")
    backends = subprocess.Popen([sys.executable, script, "--store-port", str(store_port),
                                 "--reconfig-port", str(reconfig_port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert b"API key 'dev-api-key'" in backends.stdout.readline()
        server = start({"STORE_URL": f"http://127.0.0.1:{store_port}",
                        "RECONFIG_URL": f"http://127.0.0.1:{reconfig_port}",
                        "REDIS_URL": redis_server.url})
        try:
            server.wait_serving()
            server.wait_line("Connected to Redis")
            assert len(v2_records(server.lines)) == 3
            with grpc.insecure_channel(server.address) as channel:
                call, request = noop_stub(channel)
                call(request(), timeout=10)
            # The seeded account is found by its API key, as the server will look it up.
            with grpc.insecure_channel(f"127.0.0.1:{store_port}") as store:
                find = store.unary_unary(
                    "/velmora.store.v1.Store/FindApiKeys",
                    request_serializer=lambda m: m.SerializeToString(),
                    response_deserializer=dev_backends.store_pb("FindApiKeysResponse").FromString)
                request_type = dev_backends.store_pb("FindApiKeysRequest")
                key_filter = dev_backends.store_pb("ApiKeyFilter")
                found = find(request_type(filter=key_filter(private_key=dev_backends.API_KEY)))
                assert [k.created_by_account_id for k in found.api_keys] == ["dev-account"]
                assert not find(request_type(filter=key_filter(private_key="other"))).api_keys
        finally:
            server.stop()
    finally:
        backends.terminate()
        backends.wait(10)


# --- the runtime cannot be built ---

def test_descriptor_shortage_ends_cleanly(backends, redis_server):
    """With too few file descriptors the runtime cannot be built (status 101 and its report);
    a little more and a later step fails with an "Error: " line. Never a crash."""
    import resource
    import subprocess

    from agent_server_process import binary

    linked = subprocess.run(["ldd", binary()], capture_output=True, text=True).stdout
    if "libasan" in linked or "libubsan" in linked:
        # The sanitizers' own run-time checks need descriptors and fail spuriously without.
        pytest.skip("sanitizer build")
    env = {k: v for k, v in os.environ.items()}
    env.update(env_for(backends, redis_server.url, PORT=str(free_port())))
    outcomes = {}
    for limit in range(3, 13):
        def limit_descriptors(limit=limit):
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        proc = subprocess.run([binary(), "-s"], env=env, preexec_fn=limit_descriptors,
                              capture_output=True, timeout=30)
        lines = proc.stderr.decode(errors="replace").splitlines()
        if proc.returncode == 127 and "error while loading shared libraries" in proc.stderr.decode():
            continue  # the dynamic loader ran out first
        if proc.returncode == 101:
            assert lines == ['fatal: Failed building the Runtime: '
                             'Os { code: 24, kind: Uncategorized, message: "Too many open files" }']
        else:
            assert proc.returncode == 1, (limit, proc.returncode, lines)
            assert lines[-1].startswith("Error: "), lines
        outcomes[limit] = proc.returncode
    assert 101 in outcomes.values(), outcomes
