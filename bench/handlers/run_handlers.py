#!/usr/bin/python3
"""Handler benchmark: the product binary (velmora-agent-server) against a canned record store
on our own gRPC server (bench-handlers-store), a real redis-server, and h2load sending the
gRPC-framed request of each file in requests/ with "authorization: Bearer bench-api-key".

Each request file names the method, the request (protobuf JSON of its type) and the number of
backend calls the handler makes. Per file and shape (connections x streams): a wire check
that the call ends with grpc-status 0, a warm-up run, and a measured run giving req/s, mean
latency and the processor time (user + system, all threads) of the server and of the store
per call. The goal line compares each handler's processor time per call with
(1 + its backend calls) x that of Noop in the same run.

The server, the store and h2load run on separate processors (taskset); on a machine shared
with other work req/s moves with the load, processor time per call much less.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "grpc"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import run_bench  # noqa: E402
from run_bench import ServerProcess, free_port, run_h2load, wait_port  # noqa: E402

API_KEY_HEADER = "authorization: Bearer bench-api-key"


def load_scenarios(only):
    scenarios = []
    for path in sorted(glob.glob(os.path.join(HERE, "requests", "*.json"))):
        name = os.path.splitext(os.path.basename(path))[0]
        if only and name not in only:
            continue
        with open(path) as f:
            scenario = json.load(f)
        scenario["name"] = name
        scenarios.append(scenario)
    # Noop first: the others are judged against it.
    scenarios.sort(key=lambda s: (s["method"] != "Noop", s["name"]))
    return scenarios


def request_body(scenario, folder):
    import fake_protos
    from google.protobuf import json_format
    message = fake_protos.message_class(scenario["request_type"])()
    json_format.ParseDict(scenario["request"], message)
    payload = message.SerializeToString()
    path = os.path.join(folder, scenario["name"] + ".bin")
    with open(path, "wb") as f:
        f.write(b"\x00" + len(payload).to_bytes(4, "big") + payload)
    return path, payload


def wire_check(port, scenario, payload):
    from h2_client import H2Client, frame
    client = H2Client(port)
    try:
        response = client.call("/velmora.agent.v2.Agent/" + scenario["method"], frame(payload),
                               extra=[("authorization", "Bearer bench-api-key")])
        block = response.status_block() or []
        status = response.header("grpc-status", block)
        if status != "0":
            raise RuntimeError(f"{scenario['name']}: grpc-status {status} "
                               f"{response.header('grpc-message', block)}")
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--shapes", default="1x1,8x16")
    parser.add_argument("--server-cpus", default="0-1")
    parser.add_argument("--store-cpus", default="2-3")
    parser.add_argument("--load-cpus", default="4-7")
    parser.add_argument("--only", default="", help="request files to run, comma-separated")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    shapes = [tuple(int(x) for x in s.split("x")) for s in args.shapes.split(",")]
    scenarios = load_scenarios(set(filter(None, args.only.split(","))))
    bin_dir = os.path.join(args.build_dir, "bin")

    work = tempfile.mkdtemp(prefix="velmora-bench-handlers-")
    redis_port = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no", "--dir", work],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(redis_port)
    store = ServerProcess("store", [os.path.join(bin_dir, "bench-handlers-store"), "0"],
                          args.store_cpus)
    port = free_port()
    os.environ.update({"STORE_URL": f"http://127.0.0.1:{store.port}",
                       "RECONFIG_URL": f"http://127.0.0.1:{store.port}",
                       "REDIS_URL": f"redis://127.0.0.1:{redis_port}", "PORT": str(port)})
    server = ServerProcess("velmora-agent-server",
                           [os.path.join(bin_dir, "velmora-agent-server"), "-s"],
                           args.server_cpus, port=port, counts=False)
    url = f"http://127.0.0.1:{port}/velmora.agent.v2.Agent/"
    results = []
    try:
        for scenario in scenarios:
            body, payload = request_body(scenario, work)
            wire_check(port, scenario, payload)
            for shape in shapes:
                target = url + scenario["method"]
                run_h2load(target, shape, args.warmup, args.load_cpus, body,
                           headers=[API_KEY_HEADER])
                cpu0, store0 = server.cpu_seconds(), store.cpu_seconds()
                r = run_h2load(target, shape, args.seconds, args.load_cpus, body,
                               headers=[API_KEY_HEADER])
                cpu1, store1 = server.cpu_seconds(), store.cpu_seconds()
                done = max(1, r["done"])
                results.append({
                    "name": scenario["name"], "method": scenario["method"],
                    "shape": f"{shape[0]}x{shape[1]}", "backend_calls": scenario["backend_calls"],
                    "req_s": r["req_s"], "mean_us": r["mean_us"], "done": r["done"],
                    "failed": r["failed"] + r["errored"],
                    "server_cpu_us": (cpu1 - cpu0) / done * 1e6,
                    "store_cpu_us": (store1 - store0) / done * 1e6})
                print(f"{scenario['name']:>14} {shape[0]}x{shape[1]:<3} {r['req_s']:>10.0f} req/s "
                      f"{r['mean_us']:>9.0f} us mean  server {results[-1]['server_cpu_us']:7.1f}"
                      f" us/call  store {results[-1]['store_cpu_us']:7.1f} us/call", flush=True)
    finally:
        server.stop()
        store.stop()
        redis.terminate()
        redis.wait()

    print("\ngoal: server processor time per call <= (1 + backend calls) x Noop's, same shape")
    for res in results:
        if res["method"] == "Noop":
            continue
        noop = next(r for r in results if r["method"] == "Noop" and r["shape"] == res["shape"])
        bound = (1 + res["backend_calls"]) * noop["server_cpu_us"]
        ratio = res["server_cpu_us"] / noop["server_cpu_us"]
        verdict = "met" if res["server_cpu_us"] <= bound else "MISSED"
        print(f"{res['name']:>14} {res['shape']:<5} {ratio:5.2f} x Noop "
              f"(bound {1 + res['backend_calls']} x): {verdict}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
