"""Client TLS: the native roots, the server name, ALPN "h2"; and the endpoint checks."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

import fake_backends  # noqa: E402
from conftest import bin_dir  # noqa: E402
from fake_client_probe import ClientProbe, run_once  # noqa: E402
from fake_h2_server import FakeH2Server  # noqa: E402

NOOP = "/velmora.store.v1.Store/Noop"


def probe_binary():
    return os.path.join(bin_dir(), "grpc-client-probe")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(name="pki", scope="module")
def pki_fixture(tmp_path_factory):
    """A test CA, a server certificate for "localhost" only, and a second, unrelated CA."""
    d = tmp_path_factory.mktemp("pki")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key",
                "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN=velmora {ca}", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost", cwd=d)
    (d / "san.ext").write_text("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext", cwd=d)
    (d / "empty").mkdir()
    (d / "empty.pem").write_text("")
    return d


def roots(pki, name="ca.pem"):
    return {"SSL_CERT_FILE": str(pki / name), "SSL_CERT_DIR": str(pki / "empty")}


@pytest.fixture(name="tls_backends")
def tls_backends_fixture(pki):
    key = (pki / "server.key").read_bytes()
    cert = (pki / "server.pem").read_bytes()
    with fake_backends.FakeBackends(host="localhost", tls=(key, cert)) as backends:
        yield backends


def test_tls_channel_with_the_test_ca(pki, tls_backends):
    with ClientProbe(probe_binary(), tls_backends.url, env=roots(pki)) as probe:
        assert probe.first_line == "connected"
        assert probe.unary(NOOP) == "ok "
        assert probe.call(f"concurrent 8 {NOOP} -")[-1] == "concurrent ok=8 failed=0"
    assert len(tls_backends.store.requests("Noop")) == 9


def test_roots_from_a_directory(pki, tls_backends):
    env = {"SSL_CERT_DIR": str(pki), "SSL_CERT_FILE": str(pki / "empty.pem")}
    with ClientProbe(probe_binary(), tls_backends.url, env=env) as probe:
        assert probe.first_line == "connected"


@pytest.mark.parametrize("url_host,env_name", [
    ("127.0.0.1", "ca.pem"),        # the certificate names "localhost" only
    ("localhost", "other-ca.pem"),  # signed by a CA we do not trust
])
def test_unverifiable_server_fails_the_connection(pki, tls_backends, url_host, env_name):
    url = f"https://{url_host}:{tls_backends.port}"
    with ClientProbe(probe_binary(), url, env=roots(pki, env_name)) as probe:
        assert probe.first_line.startswith(f"connect-error TLS handshake with {url_host}:"), probe.first_line
        assert "certificate verify failed" in probe.first_line
    with ClientProbe(probe_binary(), url, lazy=True, env=roots(pki, env_name)) as probe:
        line = probe.unary(NOOP)
        assert line.startswith("status 2 Service was not ready: TLS handshake with "), line
    assert tls_backends.store.journal == []


def test_server_that_does_not_select_h2(pki):
    tls = (str(pki / "server.pem"), str(pki / "server.key"), ["http/1.1"])
    with FakeH2Server(host="localhost", tls=tls) as server:
        with ClientProbe(probe_binary(), server.url, env=roots(pki)) as probe:
            assert probe.first_line == "connect-error HTTP/2 was not negotiated."


def test_plain_url_needs_roots_too(pki):
    env = {"SSL_CERT_FILE": str(pki / "empty.pem"), "SSL_CERT_DIR": str(pki / "empty")}
    with fake_backends.FakeBackends() as backends:
        assert run_once(probe_binary(), backends.url, env=env) == ["endpoint-error no native certs found"]
        assert backends.store.journal == []


@pytest.mark.parametrize("url,expected", [
    ("", "endpoint-error empty string"),
    ("http://:3001", "endpoint-error invalid URI"),
    ("http://bad!host:3001", "endpoint-error invalid dns name"),
    ("http://user:hunter2@bad!host:3001", "endpoint-error invalid dns name"),
    ("http://store:port", "endpoint-error invalid port number"),
    ("http://localhost:3001", "endpoint ok"),
    ("https://[::1]:3001", "endpoint ok"),
])
def test_endpoint_checks(url, expected):
    assert run_once(probe_binary(), "--endpoint-only", url) == [expected]
