"""The tunnel load with agents on our own client channel (bench-tunnel-agents).

    BUILD_DIR=build-bench scripts/build -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON
    VELMORA_BIN_DIR=build-bench/bin /usr/bin/python3 bench/tunnel/run_tunnel_load.py

Starts one redis-server, the fake store and two server instances A and B (as tunnel_load.py
does, but logging at the default level: trace lines for every frame would be most of the
work). N agents (default 10,000) hold a Tunnel on A, each on a connection of its own, bound
to its own device, answering every frame; each calls Startup first. Reports, as one JSON object and readable lines:
A's RSS growth per bound tunnel, heartbeat spacing at every agent over the idle window, A's
processor use in that window (heartbeats and their answers only), and the latency of
concurrent TunnelRpc calls through B, each checked to carry its own agent's reply.

Every bound tunnel holds two descriptors in A (the agent's connection and its Redis
subscriber connection), so A's open-file hard limit caps N; a lower N is used, and said, when
the limit does not allow the one asked for.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from tunnel_relay import API_KEY, Relay  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Descriptors A needs besides two per tunnel: loops, listener, Redis and store connections.
A_RESERVE = 64


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class QuietRelay(Relay):
    """The relay with instances at the default log level."""

    def start_instance(self, *args):
        env = {"STORE_URL": self.backends.url, "RECONFIG_URL": self.backends.url,
               "REDIS_URL": self.redis_server.url}
        from agent_server_process import AgentServerProcess
        return AgentServerProcess(args=("-s", *args), env=env).wait_serving()


class Agents:
    """bench-tunnel-agents, spoken to one command line at a time."""

    def __init__(self, port, count, loops, parallel):
        binary = os.path.join(os.environ.get("VELMORA_BIN_DIR", os.path.join(ROOT, "build", "bin")),
                              "bench-tunnel-agents")
        self.proc = subprocess.Popen(
            [binary, "--port", str(port), "--key", API_KEY, "--agents", str(count),
             "--loops", str(loops), "--parallel", str(parallel)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"bench-tunnel-agents ended (status {self.proc.wait()})")
        return json.loads(line)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agents", type=int, default=10000)
    parser.add_argument("--rpcs", type=int, default=1000)
    parser.add_argument("--rpc-channels", type=int, default=8)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--loops", type=int, default=4, help="the agents' loops (threads)")
    parser.add_argument("--parallel", type=int, default=128,
                        help="agents connecting and binding at once")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    agents = args.agents
    if hard != resource.RLIM_INFINITY and 2 * agents + A_RESERVE > hard:
        agents = (hard - A_RESERVE) // 2
        print(f"note: the open-file hard limit is {hard}; A holds two descriptors per tunnel, "
              f"so {agents} agents instead of {args.agents}")

    result = {"agents_asked": args.agents, "agents": agents, "load_before": load_average()}
    relay = QuietRelay(redis_args=("--maxclients", str(agents * 2 + 1000)))
    relay.start()
    runner = None
    try:
        for i in range(agents):
            relay.bind_device(f"bench-dev-{i}", f"agent-bench-dev-{i}",
                              config_id="bench-config")
        pid = relay.a.proc.pid
        time.sleep(1)
        before = rss_kib(pid)
        began = time.monotonic()
        runner = Agents(relay.a.port, agents, args.loops, args.parallel)
        bound = runner.ask("bound")
        relay.wait_for(lambda: len(relay.subscriber_connections()) >= bound["bound"],
                       timeout=120, what="every subscription")
        result["bind_seconds"] = round(time.monotonic() - began, 1)
        result["bound"] = bound
        time.sleep(3)
        after = rss_kib(pid)
        result["rss_kib"] = {"before": before, "after": after,
                             "per_tunnel": round((after - before) / max(1, bound["bound"]), 2)}
        print(f"agents bound: {bound['bound']} of {agents} in {result['bind_seconds']} s "
              f"(ended: {bound['ended']} {bound['first_end']})")
        print(f"A RSS: {before} KiB -> {after} KiB; "
              f"{result['rss_kib']['per_tunnel']:.2f} KiB per bound tunnel")

        # Idle: heartbeats and their answers only.
        runner.ask("beats start")
        cpu0, wall0 = cpu_seconds(pid), time.monotonic()
        agents_cpu0 = cpu_seconds(runner.proc.pid)
        time.sleep(args.idle_seconds)
        cpu1, wall1 = cpu_seconds(pid), time.monotonic()
        agents_cpu1 = cpu_seconds(runner.proc.pid)
        beats = runner.ask(f"beats report {args.idle_seconds}")
        result["beats"] = beats
        result["idle"] = {
            "seconds": round(wall1 - wall0, 1),
            "a_percent_of_one_cpu": round(100 * (cpu1 - cpu0) / (wall1 - wall0), 2),
            "a_us_per_heartbeat": round(1e6 * (cpu1 - cpu0) / max(1, beats["beats"]), 1),
            "agents_percent_of_one_cpu": round(100 * (agents_cpu1 - agents_cpu0) /
                                               (wall1 - wall0), 2),
            "load": load_average()}
        print(f"A processor use while idle: {result['idle']['a_percent_of_one_cpu']:.2f} % of one "
              f"processor ({result['idle']['a_us_per_heartbeat']:.1f} us per heartbeat, answer "
              f"included); load average {result['idle']['load']}")
        print(f"heartbeat gaps: {beats['gaps']} at {beats['agents']} agents, outside 5 +- 0.5 s: "
              f"{beats['misses']}; min {beats['min']:.3f} s, p99 {beats['p99']:.3f} s, "
              f"max {beats['max']:.3f} s; agents with too few heartbeats: {beats['short_agents']}")

        # Concurrent TunnelRpc calls through B.
        b_cpu0 = cpu_seconds(relay.b.proc.pid)
        a_cpu0 = cpu_seconds(pid)
        rpc = runner.ask(f"rpc {relay.b.port} {args.rpcs} {args.rpc_channels}")
        rpc["b_us_per_call"] = round(1e6 * (cpu_seconds(relay.b.proc.pid) - b_cpu0) /
                                     max(1, rpc["answered"]), 1)
        rpc["a_us_per_call"] = round(1e6 * (cpu_seconds(pid) - a_cpu0) /
                                     max(1, rpc["answered"]), 1)
        result["rpc"] = rpc
        print(f"TunnelRpc through B: {rpc['answered']} answered, {rpc['wrong']} with another "
              f"agent's reply, {rpc['failed']} failed; p50 {rpc['p50_ms']:.0f} ms, p99 "
              f"{rpc['p99_ms']:.0f} ms, max {rpc['max_ms']:.0f} ms; B {rpc['b_us_per_call']:.0f} us "
              f"per call")
        result["rss_kib"]["end"] = rss_kib(pid)
        status = runner.ask("status")
        result["ended_during_run"] = status["ended"]
        print(json.dumps(result))
    finally:
        if runner:
            runner.stop()
        relay.stop()


if __name__ == "__main__":
    main()
