"""Drives grpc-client-probe (one client channel in a child process) from a test."""

import os
import queue
import subprocess
import threading

TERMINAL = ("ok", "status", "end", "dropped", "concurrent", "cancelled", "unknown", "bad-request",
            "held", "released")


class ClientProbe:
    def __init__(self, binary, url, lazy=False, env=None):
        args = [binary, url] + (["--lazy"] if lazy else [])
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=full_env, bufsize=1)
        # A reader thread, because select() on a buffered pipe misses lines already buffered.
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.first_line = None if lazy else self.read_line()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def read_line(self, timeout=20):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("grpc-client-probe did not answer in time") from None
        if line is None:
            self._lines.put(None)
            raise EOFError(f"grpc-client-probe ended (exit {self.proc.wait()})")
        return line

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def call(self, command, timeout=20):
        """Sends a command and returns its lines up to and including the last one."""
        self.send(command)
        lines = []
        while True:
            line = self.read_line(timeout)
            lines.append(line)
            if line.split(" ", 1)[0] in TERMINAL:
                return lines

    def unary(self, path, body=b"", timeout=20):
        return self.call(f"unary {path} {body.hex() or '-'}", timeout)[-1]

    def stream(self, path, body=b"", take=None, timeout=20):
        command = f"stream {path} {body.hex() or '-'}" + (f" {take}" if take is not None else "")
        return self.call(command, timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                code = self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise
            assert code == 0, f"grpc-client-probe exited with {code}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_once(binary, *args, env=None):
    """Runs the probe with no commands and returns its output lines."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run([binary, *args], input="", capture_output=True, text=True,
                          env=full_env, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()
