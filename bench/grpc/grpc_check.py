#!/usr/bin/python3
"""Counts the unary Noop calls a gRPC server answers correctly on the wire.

h2load counts a call as a success by its HTTP status alone. This sends `--calls` Noop calls
(the 5-byte empty message) on one HTTP/2 connection with `--streams` in flight and counts the
replies that have HTTP status 200, the 5-byte empty message 00 00 00 00 00 as body and
"grpc-status" "0" in the trailers. Prints one line: "grpc_ok=<n> calls=<n> first_bad=<text>".
"""
import argparse
import socket

import h2.config
import h2.connection
import h2.events

EMPTY_MESSAGE = b"\x00\x00\x00\x00\x00"


def check(port, path, calls, streams):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    headers = [
        (":method", "POST"),
        (":scheme", "http"),
        (":path", path),
        (":authority", f"127.0.0.1:{port}"),
        ("content-type", "application/grpc"),
        ("te", "trailers"),
    ]
    sent = 0
    replies = {}  # stream id -> [status, body, grpc-status]
    ok = 0
    done = 0
    first_bad = ""

    def send_more():
        nonlocal sent
        while sent < calls and len(replies) < streams:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers)
            conn.send_data(sid, EMPTY_MESSAGE, end_stream=True)
            replies[sid] = [None, b"", None]
            sent += 1

    send_more()
    sock.sendall(conn.data_to_send())
    while done < calls:
        data = sock.recv(65536)
        if not data:
            first_bad = first_bad or "connection closed"
            break
        for event in conn.receive_data(data):
            sid = getattr(event, "stream_id", None)
            reply = replies.get(sid)
            if isinstance(event, h2.events.ResponseReceived) and reply:
                fields = dict(event.headers)
                reply[0] = fields.get(b":status")
                reply[2] = fields.get(b"grpc-status", reply[2])  # trailers-only form
            elif isinstance(event, h2.events.DataReceived) and reply:
                reply[1] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, sid)
            elif isinstance(event, h2.events.TrailersReceived) and reply:
                reply[2] = dict(event.headers).get(b"grpc-status")
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and reply:
                good = reply == [b"200", EMPTY_MESSAGE, b"0"]
                ok += good
                if not good and not first_bad:
                    first_bad = f"status={reply[0]} body={reply[1].hex()} grpc-status={reply[2]}"
                del replies[sid]
                done += 1
        send_more()
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    sock.close()
    return ok, done, first_bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/velmora.agent.v2.Agent/Noop")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--streams", type=int, default=64)
    args = parser.parse_args()
    ok, done, first_bad = check(args.port, args.path, args.calls, args.streams)
    print(f"grpc_ok={ok} calls={args.calls} answered={done} first_bad={first_bad or '-'}")


if __name__ == "__main__":
    main()
