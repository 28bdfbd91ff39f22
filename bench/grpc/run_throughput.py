#!/usr/bin/python3
"""Upload and download throughput of our gRPC server on loopback, with 1 and 8 clients.

upload: each client (a grpcio channel in a process of its own) makes unary Noop calls of one
4 MiB message each (as large as a call takes), one after another, against bench-grpc-server.
A message larger than a stream's initial window needs the server to grant the rest of it, so
this shows what the window's size costs.

stream: each client sends 4 MiB messages one after another on one client-streaming call
(the test server's Drain, which takes each and lets it go) for the whole run.

download: each client makes server-streaming Stream calls of the test server
(grpc-test-server) of 16 kB or 100 kB messages and reads them all.

Per run: MB/s summed over the clients, and the server's processor time (user + system, all
threads) per MB moved, which the machine's other load moves less than MB/s. The server runs
on the first half of the processors, the clients on the other half (taskset).

    /usr/bin/python3 bench/grpc/run_throughput.py --bin-dir build-bench/bin [--seconds 8]
"""

import argparse
import multiprocessing
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from h2_raw import varint  # noqa: E402
from run_bench import ServerProcess  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20
NOOP = "/velmora.agent.v2.Agent/Noop"
STREAM = "/velmora.test.v1.Test/Stream"
DRAIN = "/velmora.test.v1.Test/Drain"


def upload_message():
    """An unknown field that any message type skips, sized so that the message is 4 MiB."""
    size = 4 * MIB - 16
    return b"\x7a" + varint(size) + b"u" * size


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def client(kind, port, seconds, size, start, out):
    import grpc
    options = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)]
    moved = 0
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=options) as channel:
        grpc.channel_ready_future(channel).result(timeout=10)
        if kind == "upload":
            call = channel.unary_unary(NOOP)
            message = upload_message()
            call(b"", timeout=10)
        elif kind == "stream":
            call = channel.stream_unary(DRAIN)
            message = upload_message()
        else:
            call = channel.unary_stream(STREAM)
            request = f"200 {size}".encode()
        start.wait()
        deadline = time.monotonic() + seconds
        began = time.monotonic()
        if kind == "stream":
            sent = []

            def messages():
                while time.monotonic() < deadline:
                    sent.append(len(message))
                    yield message

            taken = int(call(messages(), timeout=seconds + 60))
            assert taken == sum(sent), (taken, sum(sent))
            moved = taken
        while kind != "stream" and time.monotonic() < deadline:
            if kind == "upload":
                call(message, timeout=30)
                moved += len(message)
            else:
                for reply in call(request, timeout=60):
                    moved += len(reply)
        out.put((moved, time.monotonic() - began))


def run(kind, server, clients, seconds, size, cpus):
    start = multiprocessing.Event()
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(kind, server.port, seconds, size,
                                                            start, out)) for _ in range(clients)]
    for p in procs:
        p.start()
        os.sched_setaffinity(p.pid, cpus)
    time.sleep(1.0)  # until every client has connected
    cpu_before = cpu_seconds(server.proc.pid)
    began = time.monotonic()
    start.set()
    results = [out.get(timeout=seconds + 120) for _ in procs]
    elapsed = time.monotonic() - began
    cpu = cpu_seconds(server.proc.pid) - cpu_before
    for p in procs:
        p.join()
    mb = sum(moved for moved, _ in results) / 1e6
    return {"MB/s": mb / elapsed, "server CPU ms per MB": 1000 * cpu / mb if mb else None,
            "MB": mb}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build-bench", "bin"))
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--clients", default="1,8")
    parser.add_argument("--parts", default="upload,stream,download")
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    half = len(allowed) // 2
    server_cpus = ",".join(str(c) for c in allowed[:half])
    client_cpus = set(allowed[half:])
    shapes = []
    if "upload" in args.parts:
        shapes.append(("upload", "bench-grpc-server", 0))
    if "stream" in args.parts:
        shapes.append(("stream", "grpc-test-server", 0))
    if "download" in args.parts:
        shapes += [("download", "grpc-test-server", 16_000), ("download", "grpc-test-server",
                                                              100_000)]
    for kind, binary, size in shapes:
        argv = [os.path.join(args.bin_dir, binary), "0"]
        if binary == "grpc-test-server":
            argv.append(str(half))
        server = ServerProcess(binary, argv, server_cpus, counts=False)
        try:
            for n in (int(x) for x in args.clients.split(",")):
                for rep in range(args.reps):
                    r = run(kind, server, n, args.seconds, size, client_cpus)
                    what = f"{size // 1000} kB messages" if size else "4 MiB messages"
                    print(f"{kind:8} {what:15} {n} client(s): {r['MB/s']:8.1f} MB/s  "
                          f"server CPU {r['server CPU ms per MB']:6.2f} ms/MB  "
                          f"({r['MB']:.0f} MB)", flush=True)
        finally:
            server.proc.kill()
            server.proc.wait()


if __name__ == "__main__":
    main()
