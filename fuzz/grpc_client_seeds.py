#!/usr/bin/python3
"""Writes the seeds of grpc_client_fuzz into fuzz/corpus/grpc_client_fuzz/: realistic backend
replies, as HTTP/2 frames with real HPACK (Huffman codes and the dynamic table), for the
streams the target opens (client stream ids 1, 3, 5, ... in call order), each behind the
target's four control bytes (fuzz/grpc_client_fuzz.h).

    fuzz/grpc_client_seeds.py
"""

import base64
import pathlib
import struct

import hpack

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = \
    0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = 3, 4, 5
CANCEL, REFUSED_STREAM, ENHANCE_YOUR_CALM = 8, 7, 11

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "grpc_client_fuzz"


def control(streaming=(), late_after=0, cancel=(), slow=False, close_early=False,
            cancel_after=0, large_requests=False, reads=0):
    """The target's control bytes; call indexes count from 0 (call i has stream 2i+1)."""
    b0 = sum(1 << i for i in streaming) | (late_after << 6)
    b1 = sum(1 << i for i in cancel) | (0x40 if slow else 0) | (0x80 if close_early else 0)
    b2 = cancel_after | (0x10 if large_requests else 0)
    return bytes([b0, b1, b2, reads])


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id) + payload


def settings(**values):
    ids = {"max_concurrent_streams": MAX_CONCURRENT_STREAMS,
           "initial_window_size": INITIAL_WINDOW_SIZE, "max_frame_size": MAX_FRAME_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v)
                                          for k, v in values.items()))


def message(payload, flag=0):
    return bytes([flag]) + struct.pack(">I", len(payload)) + payload


def status_details(code, text):
    """A google.rpc.Status message, base64 as "grpc-status-details-bin" carries it."""
    text = text.encode()
    raw = bytes([0x08, code, 0x12, len(text)]) + text
    return base64.b64encode(raw).decode().rstrip("=")


class Server:
    """One backend connection: its HPACK encoder and the frames written so far."""

    def __init__(self, preface=None):
        self.encoder = hpack.Encoder()
        self.out = bytearray(settings() if preface is None else preface)
        self.out += frame(SETTINGS, ACK, 0)

    def headers(self, stream_id, fields, end_stream=False, split=0):
        """A header block, in one HEADERS frame or cut into `split` + 1 frames (CONTINUATION)."""
        block = self.encoder.encode(fields)
        flags = END_STREAM if end_stream else 0
        if split == 0:
            self.out += frame(HEADERS, flags | END_HEADERS, stream_id, block)
            return
        size = max(1, len(block) // (split + 1))
        pieces = [block[i:i + size] for i in range(0, len(block), size)]
        self.out += frame(HEADERS, flags | (END_HEADERS if len(pieces) == 1 else 0), stream_id,
                          pieces[0])
        for i, piece in enumerate(pieces[1:], 1):
            self.out += frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0,
                              stream_id, piece)

    def reply_headers(self, stream_id, extra=(), split=0):
        self.headers(stream_id, [(":status", "200"), ("content-type", "application/grpc"),
                                 *extra], split=split)

    def data(self, stream_id, body, end_stream=False):
        self.out += frame(DATA, END_STREAM if end_stream else 0, stream_id, body)

    def trailers(self, stream_id, code=0, text=None, details=None, split=0, extra=()):
        fields = [("grpc-status", str(code))]
        if text is not None:
            fields.append(("grpc-message", text))
        if details is not None:
            fields.append(("grpc-status-details-bin", details))
        self.headers(stream_id, fields + list(extra), end_stream=True, split=split)

    def trailers_only(self, stream_id, code, text=None, details=None):
        fields = [(":status", "200"), ("content-type", "application/grpc"),
                  ("grpc-status", str(code))]
        if text is not None:
            fields.append(("grpc-message", text))
        if details is not None:
            fields.append(("grpc-status-details-bin", details))
        self.headers(stream_id, fields, end_stream=True)

    def unary_ok(self, stream_id, payload, split=0):
        self.reply_headers(stream_id, [("x-request-id", f"r-{stream_id}")], split=split)
        self.data(stream_id, message(payload))
        self.trailers(stream_id, 0, split=split)

    def raw(self, frames):
        self.out += frames


def seeds():
    out = {}

    # Six unary calls answered in order, in one read and in small reads.
    s = Server()
    for i in range(6):
        s.unary_ok(2 * i + 1, b"\x0a\x05store" + bytes([i]))
    out["unary_ok"] = control() + s.out
    out["unary_ok_small_reads"] = control(reads=0x22) + s.out

    # Header blocks and trailers cut into HEADERS + CONTINUATION frames, answered out of order.
    s = Server()
    for stream_id in (3, 1, 7, 5, 11, 9):
        s.unary_ok(stream_id, b"\x08\x01", split=2)
    out["continuation"] = control(reads=0x15) + s.out

    # Trailers-only failures: percent-encoded messages, status details, odd codes.
    s = Server()
    s.trailers_only(1, 5, "device%20not%20found%3A%20%E2%9C%93 abc%")
    s.trailers_only(3, 14, "store is down", status_details(14, "store is down"))
    s.trailers_only(5, 16, "%zz%4")
    s.trailers_only(7, 99, "unknown code")
    s.trailers_only(9, 0)  # OK without a message
    s.headers(11, [(":status", "200"), ("content-type", "application/grpc"),
                   ("grpc-status", "+3"), ("grpc-message", "")], end_stream=True)
    out["trailers_only_errors"] = control(reads=0x43) + s.out

    # Streaming replies (calls 1, 3 and 5 stream: ids 3, 7, 11): several messages per DATA
    # frame, one message across frames, then OK; another stream fails after two messages.
    s = Server()
    s.reply_headers(3, [("x-stream", "a")])
    body = b"".join(message(bytes([i]) * (i + 1)) for i in range(5))
    s.data(3, body[:7])
    s.data(3, body[7:20])
    s.data(3, body[20:])
    s.trailers(3, 0)
    s.reply_headers(7)
    s.data(7, message(b"chunk-1") + message(b"chunk-2"))
    s.trailers(7, 13, "disk%20read%20failed", status_details(13, "disk read failed"))
    s.reply_headers(11)
    s.data(11, message(b""))
    s.trailers(11, 0)
    for stream_id in (1, 5, 9):
        s.unary_ok(stream_id, b"\x10\x02")
    out["streaming"] = control(streaming=(1, 3, 5), reads=0x13) + s.out
    # The same with callers that take one message per read and give up on two calls midway.
    out["streaming_cancelled"] = control(streaming=(1, 3, 5), cancel=(1, 2), slow=True,
                                         cancel_after=3, reads=0x22) + s.out

    # A GOAWAY that lets the first two streams finish and refuses the rest; pings on the way.
    s = Server()
    s.raw(frame(PING, 0, 0, b"12345678"))
    s.unary_ok(1, b"\x08\x01")
    s.reply_headers(3)
    s.raw(frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0) + b"draining"))
    s.data(3, message(b"last"))
    s.trailers(3, 0)
    out["goaway"] = control(streaming=(1,), reads=0x31) + s.out
    out["goaway_late_calls"] = control(late_after=1, reads=0x21) + s.out

    # Flow control and resets: a small window the requests wait on, window updates, a
    # concurrency limit the late calls queue behind, streams reset by the server.
    s = Server(settings(max_concurrent_streams=2, initial_window_size=100,
                        max_frame_size=16384))
    s.raw(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 200000)))
    for stream_id in (1, 3):
        s.raw(frame(WINDOW_UPDATE, 0, stream_id, struct.pack(">I", 150000)))
    s.unary_ok(1, b"\x08\x01")
    s.raw(frame(RST_STREAM, 0, 3, struct.pack(">I", ENHANCE_YOUR_CALM)))
    s.raw(frame(RST_STREAM, 0, 5, struct.pack(">I", REFUSED_STREAM)))
    s.raw(frame(PING, ACK, 0, b"\0" * 8))
    s.raw(frame(RST_STREAM, 0, 7, struct.pack(">I", CANCEL)))
    s.raw(settings(initial_window_size=65535))
    s.unary_ok(9, b"\x08\x02")
    s.unary_ok(11, b"\x08\x03")
    out["flow_control_resets"] = control(streaming=(1,), late_after=1, large_requests=True,
                                         reads=0x0a) + s.out

    # Replies that are not good gRPC: an informational reply first, HTTP errors without
    # grpc-status, a wrong content-type, a compressed message, an oversized length, a body cut
    # inside a message, a reply that ends without grpc-status.
    s = Server()
    s.headers(1, [(":status", "100")])
    s.unary_ok(1, b"\x08\x01")
    s.headers(3, [(":status", "503"), ("content-type", "text/html")], end_stream=True)
    s.headers(5, [(":status", "200"), ("content-type", "text/plain")])
    s.data(5, b"not grpc", end_stream=True)
    s.reply_headers(7)
    s.data(7, message(b"\x01", flag=1))
    s.trailers(7, 0)
    s.reply_headers(9)
    s.data(9, b"\x00\x00\x40\x00\x01")  # 4 MiB + 1
    s.trailers(9, 0)
    s.reply_headers(11)
    s.data(11, message(b"whole")[:-2], end_stream=True)
    out["bad_replies"] = control(reads=0x14) + s.out
    out["bad_replies_streaming"] = control(streaming=(3, 4, 5), cancel=(0,), cancel_after=8,
                                           close_early=True, reads=0x24) + s.out

    # Header blocks over the client's 16 KiB limit: a 4000-byte field that HPACK repeats by
    # its table index (a few bytes on the wire), and trailers padded past the limit.
    s = Server()
    s.reply_headers(1, [("x-big", "b" * 4000)] * 6)
    s.data(1, message(b"\x08\x01"))
    s.trailers(1, 0)
    s.unary_ok(3, b"\x08\x02")
    s.reply_headers(5)
    s.data(5, message(b"\x08\x03"))
    s.trailers(5, 0, split=2, extra=[("x-pad", "t" * 3000)] * 6)
    out["large_headers"] = control(streaming=(2,), reads=0x07) + s.out
    return out


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (OUT / name).write_bytes(bytes(data))


if __name__ == "__main__":
    main()
