"""The real velmora-agent-server binary as an operator starts it, for functional tests.

    server = AgentServerProcess(env={"STORE_URL": ..., "RECONFIG_URL": ..., "REDIS_URL": ...})
    server.wait_serving()          # returns once the port accepts connections
    server.channel()               # a grpcio channel to it
    server.stop()                  # kill; server.lines holds what it wrote on standard error

    result = AgentServerProcess(env=...).wait_exit()   # a start-up that must fail
    result.status, result.lines
"""

import os
import select
import socket
import subprocess
import threading
import time

from redis_server import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BACKEND_VARS = ("STORE_URL", "RECONFIG_URL", "REDIS_URL", "PORT", "SSL_CERT_FILE", "SSL_CERT_DIR",
                "VELMORA_LOG_STYLE", "RUST_LOG", "VELMORA_LOG", "TRUST_CURRENT_USER_ID",
                "DOLVANE_KELDRA_SERVICE_ID")


def binary():
    directory = os.environ.get("VELMORA_BIN_DIR", os.path.join(ROOT, "build", "bin"))
    return os.path.join(directory, "velmora-agent-server")


class AgentServerProcess:
    """Starts the server with `args` and `env` on top of a clean environment. PORT defaults
    to a free port; a key whose value is None is left unset."""

    def __init__(self, args=(), env=None):
        base = {k: v for k, v in os.environ.items() if k not in BACKEND_VARS}
        self.port = free_port()
        base["PORT"] = str(self.port)
        for key, value in (env or {}).items():
            if value is None:
                base.pop(key, None)
            else:
                base[key] = value
        if "PORT" in base and base["PORT"].isdigit():
            self.port = int(base["PORT"])
        self.proc = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={k.encode() if isinstance(k, str) else k:
                                          v.encode() if isinstance(v, str) else v
                                          for k, v in base.items()})
        self.lines = []
        self._eof = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        # Bytes are taken off the pipe and turned into lines under the lock in one step, so
        # that mark() holding the lock with nothing left in the pipe has seen every line.
        fd = self.proc.stderr.fileno()
        os.set_blocking(fd, False)
        rest = b""
        while True:
            select.select([fd], [], [])
            with self._changed:
                try:
                    chunk = os.read(fd, 1 << 16)
                except BlockingIOError:
                    continue
                if not chunk:
                    break
                *whole, rest = (rest + chunk).split(b"\n")
                self.lines.extend(raw.decode("utf-8", "replace") for raw in whole)
                self._changed.notify_all()
        with self._changed:
            if rest:
                self.lines.append(rest.decode("utf-8", "replace"))
            self._eof = True
            self._changed.notify_all()

    def mark(self):
        """The number of lines once everything the server has written so far is among them:
        a line logged before a reply the test has received is never counted after a mark."""
        fd = self.proc.stderr.fileno()
        with self._changed:
            while not self._eof and select.select([fd], [], [], 0)[0]:
                self._changed.wait(0.01)
            return len(self.lines)

    @property
    def status(self):
        return self.proc.returncode

    def wait_exit(self, timeout=20):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"server did not exit; it wrote: {self.lines}")
        self._reader.join(5)
        return self

    def wait_line(self, text, timeout=20):
        """Waits until a line containing `text` was written; returns it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line with {text!r}; lines: {self.lines}")
                self._changed.wait(min(left, 0.05))

    def wait_serving(self, timeout=20):
        """Returns once the listening port accepts connections."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._reader.join(5)
                raise AssertionError(f"server exited with {self.proc.returncode}: {self.lines}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.01)
        raise AssertionError(f"server not serving on {self.port}: {self.lines}")

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
