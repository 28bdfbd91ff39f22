"""HTTP/2 built by hand, byte by byte, for clients that misbehave on purpose: floods of
streams, bodies that never end, windows never granted, prefaces cut short, resets while the
server's output is backed up. No HTTP/2 library would send these, and none is fast enough to
send 100,000 streams. Also reads a process's memory figures from /proc.
"""

import select
import socket
import struct
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = \
    0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 3, 4
MAX_WINDOW = 2**31 - 1
# The RST_STREAM code of a stream the server did not take on.
REFUSED_STREAM = 0x7
# The first index of HPACK's dynamic table (61 static entries come before it).
FIRST_DYNAMIC_INDEX = 62


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id) + payload


def settings(**values):
    ids = {"initial_window_size": SETTINGS_INITIAL_WINDOW_SIZE}
    payload = b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items())
    return frame(SETTINGS, 0, 0, payload)


def window_update(stream_id, increment):
    return frame(WINDOW_UPDATE, 0, stream_id, struct.pack(">I", increment))


def rst_stream(stream_id, code=8):
    return frame(RST_STREAM, 0, stream_id, struct.pack(">I", code))


def _hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def header_block(fields):
    """An HPACK block of literal fields without indexing (no Huffman, no dynamic table), so
    one block can be sent on any number of streams."""
    out = bytearray()
    for name, value in fields:
        name, value = name.encode(), value.encode() if isinstance(value, str) else value
        out += b"\x00" + _hpack_int(len(name), 7) + name + _hpack_int(len(value), 7) + value
    return bytes(out)


def indexed_header(name, value):
    """An HPACK literal field with incremental indexing: the server adds it to its dynamic
    table, where later blocks can refer to it with `header_reference`."""
    value = value.encode() if isinstance(value, str) else value
    return (b"\x40" + _hpack_int(len(name), 7) + name.encode() + _hpack_int(len(value), 7) +
            value)


def header_reference(index):
    """An HPACK indexed field: the table entry `index` as a whole field."""
    return _hpack_int(index, 7, 0x80)


def grpc_request_block(path, extra=()):
    return header_block([(":method", "POST"), (":scheme", "http"), (":path", path),
                         (":authority", "localhost"), ("content-type", "application/grpc"),
                         ("te", "trailers"), *extra])


def headers(stream_id, block, end_stream=False):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream_id, block)


def data_frames(stream_id, body, end_stream=False, size=16384):
    """`body` in DATA frames of at most `size` bytes."""
    out = bytearray()
    for at in range(0, max(len(body), 1), size):
        last = at + size >= len(body)
        out += frame(DATA, END_STREAM if (end_stream and last) else 0, stream_id,
                     body[at:at + size])
    return bytes(out)


def grpc_prefix(length, flag=0):
    return bytes([flag]) + struct.pack(">I", length)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def padded_message(size):
    """A protobuf message of `size` bytes (a byte less where the length's own size changes)
    that every message type takes: one unknown length-delimited field, which it skips."""
    n = size - 1 - len(varint(size))
    return b"\x7a" + varint(n) + b"u" * n


def parse_frames(buffer):
    """Splits complete frames off `buffer` (a bytearray, consumed in place): a list of
    (type, flags, stream_id, payload)."""
    frames = []
    while len(buffer) >= 9:
        length = int.from_bytes(buffer[0:3], "big")
        if len(buffer) < 9 + length:
            break
        kind, flags = buffer[3], buffer[4]
        stream_id = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
        frames.append((kind, flags, stream_id, bytes(buffer[9:9 + length])))
        del buffer[:9 + length]
    return frames


class RawConnection:
    """A loopback connection that sends prepared bytes and reads the server's frames. Unless
    `handshake` is false it sends the preface, an empty SETTINGS and acknowledges the server's
    SETTINGS as they come."""

    def __init__(self, port, handshake=True, rcvbuf=None, window=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.inbound = bytearray()
        self.frames = []
        self.closed = False
        self.sent = 0
        # The server's windows for what this side sends (HTTP/2's initial 65,535 until its
        # SETTINGS say otherwise).
        self.conn_window = 65535
        self.stream_initial = 65535
        self.stream_windows = {}
        # The streams the server takes at once, once its SETTINGS have said.
        self.max_streams = None
        # Streams the server ended (END_STREAM) or reset, and the code of each reset.
        self.ended = set()
        self.resets = {}
        # Counts the frames that may open a window or end a stream.
        self.updates = 0
        self._decoder = hpack.Decoder()
        self._decoder.max_allowed_table_size = 1 << 16
        self._decoded_upto = 0
        self._partial = None
        self._blocks = []
        # Without a handshake of its own this side says nothing, not even a SETTINGS ACK.
        self.handshake = handshake
        if handshake:
            hello = PREFACE
            if window is None:
                hello += settings()
            else:
                hello += settings(initial_window_size=window)
                if window > 65535:
                    hello += window_update(0, window - 65535)
            self.sock.sendall(hello)

    def _track_windows(self, f):
        kind, flags, stream_id, payload = f
        if kind in (WINDOW_UPDATE, SETTINGS, RST_STREAM) or flags & END_STREAM:
            self.updates += 1
        if kind == RST_STREAM and len(payload) == 4:
            self.resets[stream_id] = struct.unpack(">I", payload)[0]
            self.ended.add(stream_id)
        elif kind in (HEADERS, DATA) and flags & END_STREAM:
            self.ended.add(stream_id)
        elif kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[at:at + 6])
                if ident == SETTINGS_MAX_CONCURRENT_STREAMS:
                    self.max_streams = value
                if ident == SETTINGS_INITIAL_WINDOW_SIZE:
                    delta = value - self.stream_initial
                    self.stream_initial = value
                    for sid in self.stream_windows:
                        self.stream_windows[sid] += delta
        elif kind == WINDOW_UPDATE and len(payload) == 4:
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream_id == 0:
                self.conn_window += increment
            else:
                self.stream_windows[stream_id] = self.window_of(stream_id) + increment

    def window_of(self, stream_id):
        return self.stream_windows.setdefault(stream_id, self.stream_initial)

    def send_body(self, stream_id, body, end_stream=False, stall=2.0):
        """Sends `body` on a stream in DATA frames within the server's flow-control windows,
        reading its WINDOW_UPDATEs. Gives up once no window has opened for `stall` seconds,
        or once the server resets the stream; returns the bytes sent."""
        at = 0
        last_progress = time.monotonic()
        while at < len(body) or (end_stream and at == len(body) == 0):
            room = min(self.conn_window, self.window_of(stream_id), 16384, len(body) - at)
            if room > 0 or len(body) == 0:
                last = at + room >= len(body)
                chunk = frame(DATA, END_STREAM if (end_stream and last) else 0, stream_id,
                              body[at:at + room])
                self.send_all(chunk)
                at += room
                self.conn_window -= room
                self.stream_windows[stream_id] -= room
                last_progress = time.monotonic()
                if len(body) == 0:
                    break
                continue
            if (self.closed or stream_id in self.resets or
                    time.monotonic() - last_progress > stall):
                break
            readable, _ = self._ready(True, False, 0.05)
            if readable:
                self.sock.setblocking(False)
                try:
                    self._read_some()
                finally:
                    self.sock.setblocking(True)
        return at

    def send_bodies(self, bodies, end_stream=True, stall=2.0, stop=None):
        """Sends the bodies of several streams at once ({stream: bytes}), as a client that
        multiplexes its calls does: one DATA frame per stream in turn, within the server's
        windows, reading its frames meanwhile. A stream the server ends or resets sends no
        more. Gives up once nothing could be sent for `stall` seconds, or as soon as `stop()`
        holds (checked after each round). Returns the bytes sent per stream."""
        sent = dict.fromkeys(bodies, 0)
        pending = list(bodies)
        last_progress = time.monotonic()
        while pending and not self.closed and not (stop and stop()):
            out = bytearray()
            for sid in list(pending):
                body, at = bodies[sid], sent[sid]
                if sid in self.ended:
                    pending.remove(sid)
                    continue
                room = min(self.conn_window, self.window_of(sid), 16384, len(body) - at)
                if room <= 0 and at < len(body):
                    continue
                last = at + room >= len(body)
                out += frame(DATA, END_STREAM if (end_stream and last) else 0, sid,
                             body[at:at + room])
                sent[sid] += room
                self.conn_window -= room
                self.stream_windows[sid] -= room
                if last:
                    pending.remove(sid)
            if out:
                if self.send_until_stalled(bytes(out), stall=stall) < len(out):
                    break
                last_progress = time.monotonic()
                continue
            if time.monotonic() - last_progress > stall:
                break
            # Until a window opens or a stream ends.
            seen = self.updates
            self.read_for(0.05, lambda: self.updates != seen)
        return sent

    def open_streams(self, streams, block, first=b""):
        """Opens the streams with the same header block, each sent `first` (a short body,
        within the initial windows) at once; counts it against the windows."""
        self.send_all(b"".join(headers(sid, block) + (data_frames(sid, first) if first else b"")
                               for sid in streams))
        for sid in streams:
            self.stream_windows[sid] = self.window_of(sid) - len(first)
        self.conn_window -= len(first) * len(streams)

    def send_all(self, data):
        self.sock.sendall(data)
        self.sent += len(data)

    def send_until_stalled(self, data, stall=2.0, reader=True):
        """Sends `data` without blocking; gives up once the server has taken nothing for
        `stall` seconds (it stopped reading). Returns the bytes taken. Reads what the server
        sends meanwhile unless `reader` is false."""
        view = memoryview(data)
        at = 0
        last_progress = time.monotonic()
        self.sock.setblocking(False)
        try:
            while at < len(view):
                wants_read = reader and not self.closed
                readable, writable = self._ready(wants_read, True, 0.1)
                if readable:
                    self._read_some()
                if writable:
                    try:
                        n = self.sock.send(view[at:at + 1 << 20])
                    except (BlockingIOError, InterruptedError):
                        n = 0
                    if n:
                        at += n
                        self.sent += n
                        last_progress = time.monotonic()
                        continue
                if time.monotonic() - last_progress > stall:
                    break
        finally:
            self.sock.setblocking(True)
        return at

    def _ready(self, read, write, timeout):
        """Whether the socket is readable and writable within `timeout` seconds. poll, not
        select: a test that holds thousands of connections has descriptors past 1,024."""
        poller = select.poll()
        poller.register(self.sock, (select.POLLIN if read else 0) |
                        (select.POLLOUT if write else 0))
        events = poller.poll(timeout * 1000)
        mask = events[0][1] if events else 0
        error = select.POLLERR | select.POLLHUP
        return (read and bool(mask & (select.POLLIN | error)),
                write and bool(mask & (select.POLLOUT | error)))

    def _read_some(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            return
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return
        self.inbound += chunk
        for f in parse_frames(self.inbound):
            self.frames.append(f)
            self._track_windows(f)
            if f[0] == SETTINGS and not f[1] & ACK and self.handshake:
                try:
                    self.sock.send(frame(SETTINGS, ACK, 0))
                except OSError:
                    pass

    def read_for(self, seconds, until=None):
        """Reads for up to `seconds`, or until `until()` holds; returns whether it holds."""
        deadline = time.monotonic() + seconds
        while not self.closed and time.monotonic() < deadline:
            if until is not None and until():
                return True
            readable, _ = self._ready(True, False, 0.05)
            if readable:
                self.sock.setblocking(False)
                try:
                    self._read_some()
                finally:
                    self.sock.setblocking(True)
        return until() if until is not None else self.closed

    def poll_closed(self):
        """Reads what has arrived, without waiting; returns whether the server has closed."""
        if not self.closed and self._ready(True, False, 0)[0]:
            self.sock.setblocking(False)
            try:
                self._read_some()
            finally:
                self.sock.setblocking(True)
        return self.closed

    def wait_closed(self, seconds):
        return self.read_for(seconds, lambda: self.closed)

    def wait_ended(self, streams, seconds):
        """Reads until every stream of `streams` has ended or been reset, for up to
        `seconds`; returns those still open."""
        streams = set(streams)
        self.read_for(seconds, lambda: streams <= self.ended)
        return streams - self.ended

    def header_blocks(self, stream_id):
        """The header blocks the server sent on a stream, decoded: a list of [(name, value)].
        Every block of the connection is decoded, in order, since HPACK's table is shared."""
        while self._decoded_upto < len(self.frames):
            kind, flags, sid, payload = self.frames[self._decoded_upto]
            self._decoded_upto += 1
            if kind == HEADERS:
                self._partial = (sid, bytearray(payload))
            elif kind == CONTINUATION and self._partial is not None:
                self._partial[1].extend(payload)
            else:
                continue
            if flags & END_HEADERS:
                sid, block = self._partial
                self._partial = None
                self._blocks.append((sid, self._decoder.decode(bytes(block), raw=False)))
        return [fields for sid, fields in self._blocks if sid == stream_id]

    def grpc_status(self, stream_id):
        """The grpc-status of a stream's reply as a number; None when it sent none."""
        for fields in reversed(self.header_blocks(stream_id)):
            for name, value in fields:
                if name == "grpc-status":
                    return int(value)
        return None

    def unread(self):
        """Bytes this side has sent that the server has not read yet: what waits in this
        socket's send queue and in the server's receive queue (loopback, from /proc)."""
        return unread_by_peer([self])

    def wait_read(self, seconds, steady=2.0, stop=None):
        """Waits until the server has read everything sent, or has read nothing more for
        `steady` seconds, or `stop()` holds, or `seconds` have passed; returns the bytes
        still unread."""
        deadline = time.monotonic() + seconds
        last, since = self.unread(), time.monotonic()
        while (last and time.monotonic() < deadline and time.monotonic() - since < steady and
               not (stop and stop())):
            time.sleep(0.05)
            now = self.unread()
            if now != last:
                last, since = now, time.monotonic()
        return last

    def frames_on(self, stream_id, kind=None):
        return [f for f in self.frames if f[2] == stream_id and (kind is None or f[0] == kind)]

    def reset_close(self):
        """Closes with a TCP reset (linger 0) instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def spread_streams(port, count, block, limit=None):
    """Opens `count` streams with the same header block as a proxy does: on one connection
    while it has fewer open than `limit` (the server's announced limit when None; 0 for none at
    all), then on a further connection. Returns the connections, each with its streams in
    `opened`."""
    connections, left = [], count
    while left > 0:
        c = RawConnection(port)
        c.read_for(5, lambda: c.max_streams is not None)
        room = left if limit == 0 else min(left, limit or c.max_streams)
        c.opened = range(1, 2 * room, 2)
        c.open_streams(c.opened, block)
        connections.append(c)
        left -= room
    return connections


def tcp_queues():
    """{(local port, remote port): (send queue, receive queue)} of the loopback IPv4 TCP
    sockets, from /proc/net/tcp."""
    out = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            tx, rx = (int(q, 16) for q in queues.split(":"))
            out[(int(local.split(":")[1], 16), int(remote.split(":")[1], 16))] = (tx, rx)
    return out


def unread_by_peer(connections):
    """Bytes sent on any of `connections` that the server has not read yet."""
    queues = tcp_queues()
    total = 0
    for c in connections:
        here, there = c.sock.getsockname()[1], c.sock.getpeername()[1]
        total += queues.get((here, there), (0, 0))[0] + queues.get((there, here), (0, 0))[1]
    return total


def proc_status(pid):
    """VmRSS, VmHWM, VmSize and VmPeak of a process, in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "VmSize", "VmPeak"):
                out[key] = int(rest.split()[0]) * 1024
    return out


class Growth:
    """A server's resident size over what it held when the test began to measure."""

    def __init__(self, server):
        self.pid = server.proc.pid
        self.idle = proc_status(self.pid)["VmRSS"]

    def peak(self):
        return proc_status(self.pid)["VmHWM"] - self.idle

    def now(self):
        return proc_status(self.pid)["VmRSS"] - self.idle

    def past(self, bound):
        """A stop condition: the server has grown past `bound` (no need to go on)."""
        return lambda: self.peak() >= bound
