"""A real redis-server on a free loopback port, for tests and the development server.

    with RedisServer(password="s3cret") as redis_server:
        redis_server.url   # "redis://:s3cret@127.0.0.1:<port>"
        redis_server.cli("GET", "k")   # redis-cli against it, authenticated
        redis_server.restart()         # killed and started again on the same port
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    def __init__(self, port=None, password=None, binary="redis-server", extra_args=()):
        self.port = port or free_port()
        self.password = password
        self.binary = binary
        self.extra_args = list(extra_args)
        self.proc = None
        self._dir = None

    @property
    def url(self):
        auth = f":{self.password}@" if self.password else ""
        return f"redis://{auth}127.0.0.1:{self.port}"

    def start(self, timeout=10):
        self._dir = tempfile.mkdtemp(prefix="velmora-redis-")
        args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1",
                "--save", "", "--appendonly", "no", "--dir", self._dir,
                "--loglevel", "warning"]
        if self.password:
            args += ["--requirepass", self.password]
        args += self.extra_args
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server exited with {self.proc.returncode}")
            if self._answers():
                return self
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("redis-server did not start")
            time.sleep(0.01)

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                s.sendall(b"PING\r\n")
                reply = s.recv(64)
                # Without the password a server with requirepass answers NOAUTH: it is up.
                return reply.startswith(b"+PONG") or reply.startswith(b"-NOAUTH")
        except OSError:
            return False

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def restart(self, timeout=10):
        """Kills the server (as a crash would) and starts a new one on the same port."""
        self.stop()
        return self.start(timeout)

    def cli(self, *args):
        """Runs redis-cli against the server; returns its output without the final newline."""
        command = ["redis-cli", "-p", str(self.port)]
        if self.password:
            command += ["-a", self.password, "--no-auth-warning"]
        out = subprocess.run(command + [str(a) for a in args], capture_output=True, text=True,
                             timeout=30, check=True).stdout
        return out.rstrip("\n")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
