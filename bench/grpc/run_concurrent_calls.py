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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from concurrent_calls import calls_at_once  # noqa: E402
from run_bench import ServerProcess  # noqa: E402


def wave(port, kind, calls):
    elapsed, results = asyncio.run(calls_at_once(f"127.0.0.1:{port}", kind, calls))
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
                elapsed, outcomes = wave(server.port, kind, args.calls)
                text = ", ".join(f"{n} {what}" for what, n in sorted(outcomes.items()))
                print(f"{kind:9} {args.calls} calls at once: {elapsed:5.2f} s  ({text})",
                      flush=True)
    finally:
        server.proc.kill()
        server.proc.wait()


if __name__ == "__main__":
    main()
