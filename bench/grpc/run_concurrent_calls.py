#!/usr/bin/python3
"""Many calls at once on one grpcio channel (one HTTP/2 connection), against the test server
(grpc-test-server): what the server's announced limit of open streams per connection costs a
client that queues its calls past it.

unary: N unary Sleep calls of one second each, all started at once.
streaming: N client-streaming Drain calls at once, each body held open for a second between
its first and last message.

Per run: how many calls were answered and how many failed (by status), and the seconds until
the last one ended (a second when the connection takes every call at once, a second per wave
of calls the limit lets in otherwise). The server runs on the first half of the processors,
the client on the other half.

    /usr/bin/python3 bench/grpc/run_concurrent_calls.py --bin-dir build-bench/bin [--calls 2000]
"""

import argparse
import asyncio
import collections
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_bench import ServerProcess  # noqa: E402

TEST = "/velmora.test.v1.Test/"


async def wave(port, kind, calls):
    import grpc
    ident = lambda x: x  # noqa: E731
    async with grpc.aio.insecure_channel(f"127.0.0.1:{port}") as channel:
        await channel.channel_ready()
        sleep = channel.unary_unary(TEST + "Sleep", request_serializer=ident,
                                    response_deserializer=ident)
        drain = channel.stream_unary(TEST + "Drain", request_serializer=ident,
                                     response_deserializer=ident)

        async def held_open():
            yield b"first"
            await asyncio.sleep(1)
            yield b"last"

        def call():
            return sleep(b"1000", timeout=120) if kind == "unary" else drain(held_open(),
                                                                              timeout=120)

        began = time.monotonic()
        results = await asyncio.gather(*(call() for _ in range(calls)), return_exceptions=True)
        elapsed = time.monotonic() - began
    outcomes = collections.Counter(
        "answered" if isinstance(r, bytes) else f"failed {r.code().name}" for r in results)
    return elapsed, outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build-bench", "bin"))
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--kinds", default="unary,streaming")
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    half = len(allowed) // 2
    server_cpus = ",".join(str(c) for c in allowed[:half])
    os.sched_setaffinity(0, set(allowed[half:]))
    argv = [os.path.join(args.bin_dir, "grpc-test-server"), "0", str(half)]
    server = ServerProcess("grpc-test-server", argv, server_cpus, counts=False)
    try:
        for kind in args.kinds.split(","):
            for _ in range(args.reps):
                elapsed, outcomes = asyncio.run(wave(server.port, kind, args.calls))
                text = ", ".join(f"{n} {what}" for what, n in sorted(outcomes.items()))
                print(f"{kind:9} {args.calls} calls at once: {elapsed:5.2f} s  ({text})",
                      flush=True)
    finally:
        server.proc.kill()
        server.proc.wait()


if __name__ == "__main__":
    main()
