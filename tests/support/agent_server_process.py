"""The real velmora-agent-server binary as an operator starts it, for functional tests.

    server = AgentServerProcess(env={"STORE_URL": ..., "RECONFIG_URL": ..., "REDIS_URL": ...})
    server.wait_serving()          # returns once the port accepts connections
    server.channel()               # a grpcio channel to it
    server.stop()                  # ends it; server.lines holds what it wrote on standard error

    result = AgentServerProcess(env=...).wait_exit()   # a start-up that must fail
    result.status, result.lines

In a sanitizer build, stop() ends a server that got as far as serving with SIGTERM, which runs
LeakSanitizer's check; a report, or any status but 0, is kept in `leak_reports` and fails the
test at its teardown (tests/functional/conftest.py). Otherwise, and with stop(kill=True), the
server is killed outright.
"""

import os
import select
import signal
import socket
import subprocess
import threading
import time

from redis_server import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BACKEND_VARS = ("STORE_URL", "RECONFIG_URL", "REDIS_URL", "PORT", "SSL_CERT_FILE", "SSL_CERT_DIR",
                "VELMORA_LOG_STYLE", "RUST_LOG", "VELMORA_LOG", "TRUST_CURRENT_USER_ID",
                "DOLVANE_KELDRA_SERVICE_ID")
# How long a sanitizer build may take over its leak check before it is killed; the check walks
# the whole heap, which is slow on a loaded machine after a test that held much.
LEAK_CHECK_TIMEOUT = 60
LEAK_REPORT = "ERROR: LeakSanitizer"
LISTENING = "Listening on "

# What stop() found in the servers it ended, until the test's teardown takes it.
leak_reports = []


def binary():
    directory = os.environ.get("VELMORA_BIN_DIR", os.path.join(ROOT, "build", "bin"))
    return os.path.join(directory, "velmora-agent-server")


def leak_checked():
    """Whether SIGTERM makes the binary run LeakSanitizer's check: a sanitizer build leaves a
    marker beside it (agent_server/src/main/CMakeLists.txt)."""
    return os.path.exists(binary() + ".lsan")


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
        self.leak_checked = leak_checked()
        self.proc = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={k.encode() if isinstance(k, str) else k:
                                          v.encode() if isinstance(v, str) else v
                                          for k, v in base.items()})
        self.lines = []
        self._served = False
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
            self.stop(kill=True)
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
                self._served = True
                return self
            except OSError:
                time.sleep(0.01)
        raise AssertionError(f"server not serving on {self.port}: {self.lines}")

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self, kill=False):
        """Ends the server. A sanitizer build is ended with SIGTERM and checked for leaks,
        unless `kill` (a test that means to kill it); it is killed if the check takes too long.
        Returns the leak report, or None."""
        report = None
        if self.proc.poll() is None:
            if self.leak_checked and not kill and self._past_start():
                report = self._end_with_leak_check()
            else:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        if report is not None:
            leak_reports.append(report)
        return report

    def _past_start(self):
        """Whether SIGTERM is surely the server's own by now: it waits for it from the first
        step of start-up, before it listens and says so."""
        with self._changed:
            return self._served or any(LISTENING in line for line in self.lines)

    def _end_with_leak_check(self):
        with self._changed:
            start = len(self.lines)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(LEAK_CHECK_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return (f"server on port {self.port} did not end within {LEAK_CHECK_TIMEOUT} s of "
                    f"SIGTERM (LeakSanitizer's check)")
        self._reader.join(5)
        written = self.lines[start:]
        if self.proc.returncode == 0 and not any(LEAK_REPORT in line for line in written):
            return None
        return (f"server on port {self.port} ended with status {self.proc.returncode} on SIGTERM "
                f"(LeakSanitizer's check); it wrote:\n" + "\n".join(written))
