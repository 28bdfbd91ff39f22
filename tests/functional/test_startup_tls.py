"""Start-up against https backends: the store and reconfiguration channels over TLS with the
native roots, and a TLS server that does not select "h2" counting as a failed connection."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_server_process import AgentServerProcess  # noqa: E402
from fake_backends import FakeBackends  # noqa: E402
from fake_h2_server import FakeH2Server  # noqa: E402
from redis_server import RedisServer  # noqa: E402

V2 = "[INFO  velmora_agent_server::v2] "


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A test CA and a server certificate for "localhost" signed by it."""
    d = tmp_path_factory.mktemp("pki")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=velmora test ca")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
            "server.csr", "-subj", "/CN=localhost")
    (d / "san.ext").write_text("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    (d / "empty").mkdir()
    return d


@pytest.fixture(scope="module")
def redis_server():
    with RedisServer() as server:
        yield server


def roots(pki):
    return {"SSL_CERT_FILE": str(pki / "ca.pem"), "SSL_CERT_DIR": str(pki / "empty")}


def test_https_backends(pki, redis_server):
    tls = ((pki / "server.key").read_bytes(), (pki / "server.pem").read_bytes())
    with FakeBackends(host="localhost", tls=tls) as backends:
        url = f"https://localhost:{backends.port}"
        server = AgentServerProcess(args=["-s"], env={
            "STORE_URL": url, "RECONFIG_URL": url, "REDIS_URL": redis_server.url, **roots(pki)})
        try:
            server.wait_serving()
            # The port can accept before the reader thread has taken the last line.
            server.wait_line("Connected to Redis")
            assert server.lines[1:] == [
                f"{V2}Connected to store service store_url={url}",
                f"{V2}Connected to reconfig service reconfig_url={url}",
                f"{V2}Connected to Redis redis_url={redis_server.url}",
            ]
        finally:
            server.stop()


def test_tls_server_without_h2_is_a_failed_connection(pki, redis_server):
    fake = FakeH2Server(host="localhost",
                        tls=(str(pki / "server.pem"), str(pki / "server.key"), ["http/1.1"]))
    fake.start()
    try:
        result = AgentServerProcess(args=["-s"], env={
            "STORE_URL": f"https://localhost:{fake.port}", "REDIS_URL": redis_server.url,
            **roots(pki)}).wait_exit()
    finally:
        fake.stop()
    assert result.status == 1
    assert result.lines[1:] == [
        "[ERROR velmora_agent_server::v2] Failed connecting to store service",
        'Error: Transport("HTTP/2 was not negotiated.")',
    ]
