#!/usr/bin/python3
"""Writes the budget and padding seeds of grpc_connection_fuzz into
fuzz/corpus/grpc_connection_fuzz/ (budget_*, padded_*): calls against small connection budgets
or a spent process budget, so that the connection refuses streams and messages, holds replies
back and sheds calls; and bodies in padded DATA frames, whose padding counts against the
windows. Each seed is the
target's control byte (fuzz/grpc_connection_fuzz.cpp) and then HTTP/2 after the preface; the
target feeds it in two reads split at the middle of preface and frames, and the seeds are padded
(an unknown frame type, which HTTP/2 ignores) so that the first read ends where they need it.
The other seeds are hand-made, behind a control byte of 0 (default budgets).

    fuzz/grpc_connection_seeds.py
"""

import pathlib
import struct

import hpack

DATA, HEADERS, SETTINGS, WINDOW_UPDATE, UNKNOWN = 0, 1, 4, 8, 0xfa
END_STREAM, END_HEADERS, PADDED = 0x1, 0x4, 0x8
INITIAL_WINDOW_SIZE = 4
PREFACE_SIZE = 24

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "grpc_connection_fuzz"

KIB, MIB = 1024, 1024 * 1024
CONNECTION_BUDGETS = [None, 64 * KIB, 72 * KIB, 80 * KIB, 96 * KIB, 128 * KIB, 2 * MIB, 8 * MIB]
PROCESS_BUDGETS = [None, 0, 64 * KIB, MIB]


def control(connection=None, process=None, headers_with_reply=False):
    """The control byte: None keeps the default of each budget."""
    return bytes([CONNECTION_BUDGETS.index(connection) | PROCESS_BUDGETS.index(process) << 3 |
                  (0x20 if headers_with_reply else 0)])


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id) + payload


def padded(stream_id, data, pad, end_stream=False):
    """A DATA frame padded with `pad` bytes besides its Pad Length byte."""
    return frame(DATA, PADDED | (END_STREAM if end_stream else 0), stream_id,
                 bytes([pad]) + data + b"\0" * pad)


def padded_body(stream_id, body, pads, size=4096, end_stream=True):
    """`body` in padded DATA frames of `size` bytes of data, their pads taken in turn."""
    out = b""
    for i, at in enumerate(range(0, len(body), size)):
        last = at + size >= len(body)
        out += padded(stream_id, body[at:at + size], pads[i % len(pads)], end_stream and last)
    return out


def message(payload):
    return b"\0" + struct.pack(">I", len(payload)) + payload


def announce(length):
    """A message prefix announcing `length` bytes, without them."""
    return b"\0" + struct.pack(">I", length)


class Client:
    def __init__(self):
        self.encoder = hpack.Encoder()

    def call(self, stream_id, end_stream=False):
        block = self.encoder.encode([(":method", "POST"), (":scheme", "http"),
                                     (":path", "/f.S/M"), (":authority", "f"),
                                     ("content-type", "application/grpc"), ("te", "trailers")])
        return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream_id, block)


def settings(**values):
    ids = {"initial_window_size": INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v)
                                          for k, v in values.items()))


def two_reads(first, second):
    """Pads so that the target's first read is the preface and `first`, its second `second`."""
    while True:
        gap = (PREFACE_SIZE + len(first)) - len(second)
        if gap in (0, -1):
            return first + second
        if gap > 0:
            second += frame(UNKNOWN, 0, 0, b"\0" * max(gap - 9, 0))
        else:
            first += frame(UNKNOWN, 0, 0, b"\0" * max(-gap - 9, 0))


def seeds():
    """The connection charges its 64 KiB read buffer from the start and each open call 4 KiB
    and its header bytes; the budgets below leave room for a few calls and messages."""
    out = {}

    # A message beyond the room of an 80 KiB budget is refused; the next call still runs.
    c = Client()
    out["budget_message_refused"] = control(80 * KIB) + settings() + c.call(1) + \
        frame(DATA, 0, 1, announce(20 * KIB) + b"x" * 100) + c.call(3) + \
        frame(DATA, END_STREAM, 3, message(b"hi"))

    # Two open calls fill a 72 KiB budget: the streams after them are refused at their headers.
    c = Client()
    body = b"".join(c.call(i, end_stream=True) for i in (1, 3, 5, 7))
    out["budget_streams_refused"] = control(72 * KIB) + settings() + body

    # The client opens no window, so replies stay queued: a stream's second reply waits until
    # it fits the 80 KiB budget.
    c = Client()
    first = settings(initial_window_size=0) + c.call(1) + \
        frame(DATA, 0, 1, message(b"a" * (6 * KIB)))
    second = frame(DATA, END_STREAM, 1, message(b"b" * (6 * KIB)))
    out["budget_reply_held"] = control(80 * KIB) + two_reads(first, second)

    # The process budget is spent: once a call that has read announces a message beyond the
    # floor, the calls that have not acted yet are shed.
    c = Client()
    first = settings() + c.call(1) + frame(DATA, 0, 1, message(b"hi")) + c.call(3) + c.call(5)
    second = frame(DATA, 0, 1, announce(2 * MIB) + b"y" * 64)
    out["budget_shed"] = control(None, 0, headers_with_reply=True) + two_reads(first, second)

    # The same with 8 MiB for the connection; a stream opened under the pressure is refused
    # at its headers.
    c = Client()
    first = settings() + c.call(1) + frame(DATA, 0, 1, message(b"hi")) + c.call(3)
    second = frame(DATA, 0, 1, announce(3 * MIB) + b"z" * 16) + c.call(5)
    out["budget_shed_new_stream"] = control(8 * MIB, 0, headers_with_reply=True) + \
        two_reads(first, second)

    # A 2 MiB budget announces that it takes 14 streams at once: the streams past them are
    # refused at their headers; once one is reset another is taken.
    c = Client()
    body = b"".join(c.call(i) for i in range(1, 41, 2)) + frame(3, 0, 1, b"\0\0\0\x08") + \
        c.call(41, end_stream=True)
    out["budget_stream_limit"] = control(2 * MIB) + settings() + body

    # A message in padded frames of every pad length, granted back as they come; the second
    # read brings the rest of a message whose padding used up the first window.
    c = Client()
    first = settings() + c.call(1) + padded_body(1, message(b"p" * 9000), [0, 1, 255]) + \
        c.call(3) + padded_body(3, announce(100 * KIB) + b"q" * 40000, [255], end_stream=False)
    second = padded_body(3, b"q" * (100 * KIB - 40000), [0, 17])
    out["padded_messages"] = control() + two_reads(first, second)

    # Padding past the stream's window: a flow-control error of the client's.
    c = Client()
    out["padded_past_window"] = control() + settings() + c.call(1) + \
        padded_body(1, announce(200 * KIB) + b"r" * 64000, [255], size=8000)

    # Padded frames on a message refused against an 80 KiB budget, and on the call after it.
    c = Client()
    out["padded_budget_refused"] = control(80 * KIB) + settings() + c.call(1) + \
        padded_body(1, announce(20 * KIB) + b"x" * 100, [255], end_stream=False) + c.call(3) + \
        padded_body(3, message(b"hi"), [3])
    return out


def main():
    for name, data in seeds().items():
        (OUT / name).write_bytes(data)


if __name__ == "__main__":
    main()
