"""A raw HTTP/2 server (python h2) whose replies are scripted frame by frame, for the cases a
real gRPC server never produces: odd flags, cut bodies, non-gRPC answers.

    server = FakeH2Server().start()
    server.script("/svc/Method", [headers(200), data(b"\\x00\\x00\\x00\\x00\\x01"), trailers(0)])
    ... server.url ... server.requests ...
    server.stop()

`tls` = (cert_file, key_file, alpn protocols) serves TLS instead of plain TCP.
"""

import socket
import ssl
import struct
import threading

import h2.config
import h2.connection
import h2.events


def frame(message, flag=0, length=None):
    """A gRPC message frame; `length` overrides the announced length."""
    return struct.pack(">BI", flag, len(message) if length is None else length) + message


def headers(status=200, extra=(), end_stream=False, content_type="application/grpc"):
    block = [(":status", str(status))]
    if content_type is not None:
        block.append(("content-type", content_type))
    return ("headers", block + list(extra), end_stream)


def trailers_only(code, message=None, status=200):
    extra = [("grpc-status", str(code))] + ([("grpc-message", message)] if message else [])
    return headers(status, extra, end_stream=True)


def data(payload, end_stream=False):
    return ("data", payload, end_stream)


def trailers(code=0, message=None):
    block = [("grpc-status", str(code))] + ([("grpc-message", message)] if message else [])
    return ("trailers", block)


def reset(error_code=8):
    return ("reset", error_code)


def close_connection():
    return ("close",)


class FakeH2Server:
    def __init__(self, host="127.0.0.1", tls=None):
        self.host = host
        self.tls = tls
        self.scripts = {}
        self.requests = []  # (path, body bytes)
        self.connections = 0
        self._sock = None
        self._threads = []
        self._stopping = False

    @property
    def port(self):
        return self._sock.getsockname()[1]

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}"

    def script(self, path, actions):
        self.scripts[path] = actions
        return self

    def start(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((self.host, 0))
        self._sock.listen(16)
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self):
        self._stopping = True
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept(self):
        while not self._stopping:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()

    def _wrap(self, conn):
        cert, key, alpn = self.tls
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(alpn)
        return context.wrap_socket(conn, server_side=True)

    def _serve(self, conn):
        try:
            if self.tls:
                conn = self._wrap(conn)
            h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
            h2conn.initiate_connection()
            conn.sendall(h2conn.data_to_send())
            bodies, paths = {}, {}
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                for event in h2conn.receive_data(chunk):
                    if isinstance(event, h2.events.RequestReceived):
                        paths[event.stream_id] = dict(event.headers).get(b":path", b"").decode()
                        bodies[event.stream_id] = b""
                    elif isinstance(event, h2.events.DataReceived):
                        bodies[event.stream_id] += event.data
                        h2conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        path = paths[event.stream_id]
                        self.requests.append((path, bodies[event.stream_id]))
                        if self._reply(conn, h2conn, event.stream_id, path) == "close":
                            return
                conn.sendall(h2conn.data_to_send())
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _reply(self, conn, h2conn, stream_id, path):
        for action in self.scripts.get(path, [trailers_only(12, "no script")]):
            kind = action[0]
            if kind == "headers":
                h2conn.send_headers(stream_id, action[1], end_stream=action[2])
            elif kind == "data":
                payload = action[1]
                while True:
                    size = min(len(payload), h2conn.local_settings.max_frame_size,
                               h2conn.max_outbound_frame_size)
                    h2conn.send_data(stream_id, payload[:size],
                                     end_stream=action[2] and size == len(payload))
                    payload = payload[size:]
                    conn.sendall(h2conn.data_to_send())
                    if not payload:
                        break
            elif kind == "trailers":
                h2conn.send_headers(stream_id, action[1], end_stream=True)
            elif kind == "reset":
                h2conn.reset_stream(stream_id, action[1])
            elif kind == "close":
                conn.sendall(h2conn.data_to_send())
                return "close"
            conn.sendall(h2conn.data_to_send())
        return None
