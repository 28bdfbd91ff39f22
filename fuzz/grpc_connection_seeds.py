#!/usr/bin/python3
"""Writes the budget seeds of grpc_connection_fuzz into fuzz/corpus/grpc_connection_fuzz/
(budget_*): calls against small connection budgets or a spent process budget, so that the
connection refuses streams and messages, holds replies back and sheds calls. Each seed is the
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
END_STREAM, END_HEADERS = 0x1, 0x4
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
    return out


def main():
    for name, data in seeds().items():
        (OUT / name).write_bytes(data)


if __name__ == "__main__":
    main()
