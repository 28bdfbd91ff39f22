"""Raw HTTP/2 access to a gRPC server, for what grpcio cannot send or show: odd frames and
flags, header order, resets, settings. Also starts the test server binaries.
"""

import os
import socket
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bin_path(name):
    directory = os.environ.get("VELMORA_BIN_DIR", os.path.join(ROOT, "build", "bin"))
    return os.path.join(directory, name)


class ServerProcess:
    """A test server binary on a free loopback port; it prints "listening on <port>"."""

    def __init__(self, name, *args, preexec_fn=None):
        self.proc = subprocess.Popen([bin_path(name), "0", *args], stdout=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("listening on "), line
        self.port = int(line.split()[-1])
        self.address = f"127.0.0.1:{self.port}"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def frame(message, flag=0, length=None):
    """A gRPC message frame; `length` overrides the announced length."""
    n = len(message) if length is None else length
    return bytes([flag]) + struct.pack(">I", n) + message


class Response:
    def __init__(self):
        self.headers = None  # list of (name, value) str pairs, in order
        self.data = b""
        self.trailers = None
        self.ended = False
        self.reset = None  # error code of a RST_STREAM from the server
        self.headers_ended_stream = False

    def header(self, name, block=None):
        for k, v in (block if block is not None else self.headers) or []:
            if k == name:
                return v
        return None

    def status_block(self):
        """The block holding grpc-status: the trailers, or the headers of a trailers-only reply."""
        return self.trailers if self.trailers is not None else self.headers


class H2Client:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                           validate_inbound_headers=False,
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False,
                                           normalize_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.events = []
        self.responses = {}
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request_headers(self, path, extra=(), method="POST", grpc=True):
        headers = [(":method", method), (":scheme", "http"), (":path", path),
                   (":authority", "localhost")]
        if grpc:
            headers += [("content-type", "application/grpc"), ("te", "trailers")]
        return headers + list(extra)

    def start(self, path, extra=(), end_stream=False, headers=None, **kw):
        stream_id = self.conn.get_next_available_stream_id()
        self.responses[stream_id] = Response()
        self.conn.send_headers(stream_id, headers or self.request_headers(path, extra, **kw),
                               end_stream=end_stream)
        self.flush()
        return stream_id

    def send(self, stream_id, data, end_stream=False, timeout=10, pad_length=None,
             frame_data=None):
        """Sends body bytes within the peer's frame size and flow-control windows, reading
        (and so taking WINDOW_UPDATEs) while a window is too small for a frame. With
        `pad_length` every frame is padded (PADDED, that many bytes besides the Pad Length
        byte, all counted against the windows); `frame_data` caps each frame's data."""
        at = 0
        overhead = 0 if pad_length is None else pad_length + 1
        while True:
            window = min(self.conn.local_flow_control_window(stream_id),
                         self.conn.max_outbound_frame_size) - overhead
            n = max(0, min(window, len(data) - at, frame_data or len(data)))
            last = at + n >= len(data)
            if n > 0 or (last and end_stream and window >= 0):
                self.conn.send_data(stream_id, data[at:at + n], end_stream=end_stream and last,
                                    pad_length=pad_length)
                self.flush()
                at += n
                if last:
                    return
                continue
            if last and not end_stream:
                return
            sent = at
            assert self.pump(
                lambda: self.conn.local_flow_control_window(stream_id) > overhead, timeout), \
                f"window stayed closed after {sent} bytes"

    def end(self, stream_id, trailers=None):
        if trailers:
            self.conn.send_headers(stream_id, trailers, end_stream=True)
        else:
            self.conn.end_stream(stream_id)
        self.flush()

    def reset(self, stream_id, code=8):
        self.conn.reset_stream(stream_id, error_code=code)
        self.flush()

    def pump(self, until, timeout=10):
        """Reads until `until()` holds; returns False on timeout or close."""
        deadline = time.time() + timeout
        while not until():
            if self.closed or time.time() > deadline:
                return until()
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                self.closed = True
                continue
            for event in self.conn.receive_data(data):
                self.events.append(event)
                self._apply(event)
            self.flush()
        return True

    def _apply(self, event):
        sid = getattr(event, "stream_id", None)
        response = self.responses.get(sid)
        if isinstance(event, h2.events.DataReceived):
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        if response is None:
            return
        if isinstance(event, h2.events.ResponseReceived):
            response.headers = list(event.headers)
        elif isinstance(event, h2.events.TrailersReceived):
            response.trailers = list(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            response.data += event.data
        elif isinstance(event, h2.events.StreamEnded):
            response.ended = True
            if response.trailers is None and not response.data:
                response.headers_ended_stream = True
        elif isinstance(event, h2.events.StreamReset):
            response.reset = event.error_code

    def wait(self, stream_id, timeout=10, reset=False):
        response = self.responses[stream_id]
        self.pump(lambda: response.ended and (not reset or response.reset is not None),
                  timeout)
        return response

    def call(self, path, body=b"", extra=(), trailers=None, timeout=10, **kw):
        """One request: headers, body and end of stream; waits for the whole reply."""
        sid = self.start(path, extra, **kw)
        if body:
            self.send(sid, body)
        self.end(sid, trailers)
        return self.wait(sid, timeout)

    def close(self):
        self.sock.close()


def messages(data):
    """Splits a reply body into its gRPC messages."""
    out = []
    while data:
        assert data[0] == 0, data[:5]
        n = struct.unpack(">I", data[1:5])[0]
        out.append(data[5:5 + n])
        data = data[5 + n:]
    return out


def open_sockets(server):
    """The sockets a server process holds open (listener and connections)."""
    fds = f"/proc/{server.proc.pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(f"{fds}/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed between the listing and the look
    return count


def wait_for(condition, seconds):
    """Polls `condition` until it holds (True) or `seconds` pass (False)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
