"""The tunnel load with agents on our own client channel (bench-tunnel-agents).

    BUILD_DIR=build-bench scripts/build -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON
    VELMORA_BIN_DIR=build-bench/bin /usr/bin/python3 bench/tunnel/run_tunnel_load.py [--churn]

Starts one redis-server, the fake store and the server instances (A, and B for TunnelRpc),
then N agents (default 10,000), each on a connection of its own, that call Startup and hold a
Tunnel on A bound to their own device, answering every frame.

The load (the default) reports, as readable lines and then one JSON object: A's Redis
connections, descriptors and resident memory per bound tunnel (against A before the first
agent), heartbeat spacing at every agent over an idle window, A's processor use in that window
(heartbeats and their answers only), and the latency of concurrent TunnelRpc calls through B,
each checked to carry its own agent's reply.

The churn (--churn) opens, binds and ends every agent's tunnel three times: the agents reset
their streams, then drop their connections, then Redis kills every pubsub client (CLIENT KILL
TYPE pubsub) and the server ends the tunnels. A logs at debug level; the runner counts its
termination lines. It reports each round and, once the agents have disconnected, A's resident
memory against the figure before the first agent.

A's open-file limit caps N: a lower N is used, and said, when --descriptors-per-tunnel (what A
is expected to hold per bound tunnel) does not allow the one asked for.
"""

import argparse
import collections
import json
import os
import resource
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
from agent_server_process import AgentServerProcess  # noqa: E402
from process_figures import cpu_seconds, load_average, rss_kib, snapshot  # noqa: E402
from tunnel_relay import API_KEY, Relay  # noqa: E402

# Descriptors A needs besides those of its tunnels: loops, listener, Redis and store connections.
A_RESERVE = 64
OUTBOX_CHANNELS = "d:tunnelOutbox:*"
# The lines a tunnel's end leaves in the log at debug level, one per task.
TERMINATION_LINES = ("Terminating message handler task", "Terminating keep-alive task",
                     "Terminating subscribe task")
COUNTED_LINES = TERMINATION_LINES + ("Subscribed", "Failed subscribing to outbox")


class CountingInstance(AgentServerProcess):
    """A server instance whose log is counted rather than kept: a churn of 30,000 tunnels at
    debug level writes too much to hold. The last lines are kept for errors."""

    def __init__(self, *args, **kwargs):
        self.counts = collections.Counter()
        self.tail = collections.deque(maxlen=200)
        super().__init__(*args, **kwargs)

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.tail.append(line)
            for text in COUNTED_LINES:
                if text in line:
                    self.counts[text] += 1


class QuietRelay(Relay):
    """The relay with instances at the default log level (trace lines for every frame would be
    most of the work), or A at debug level, its log counted."""

    def __init__(self, debug_a=False, **kwargs):
        super().__init__(**kwargs)
        self.debug_a = debug_a

    def start_instance(self, *args):
        env = {"STORE_URL": self.backends.url, "RECONFIG_URL": self.backends.url,
               "REDIS_URL": self.redis_server.url}
        level = ("-d",) if self.debug_a and not self.servers else ()
        return CountingInstance(args=("-s", *level, *args), env=env).wait_serving()

    def outbox_channels(self):
        return len(self.redis.pubsub_channels(OUTBOX_CHANNELS))

    def a_snapshot(self):
        return snapshot(self.a.proc.pid, self.redis, self.redis_server.port)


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


def per_tunnel(now, idle, tunnels):
    tunnels = max(1, tunnels)
    return {"rss_kib": round((now["rss_kib"] - idle["rss_kib"]) / tunnels, 2),
            "fds": round((now["fds"] - idle["fds"]) / tunnels, 3)}


def open_round(relay, agents):
    """Opens a tunnel at every agent and waits until each binding's subscription is in Redis."""
    began = time.monotonic()
    opened = agents.ask("open")
    # A binding whose subscription failed (no descriptor left, say) never shows up here.
    opened["subscribed"] = wait_settled(relay.outbox_channels, opened["bound"])
    opened["seconds"] = round(time.monotonic() - began, 1)
    return opened


def wait_settled(read, target, quiet=15, limit=180):
    """Waits until read() reaches `target`, or stops moving for `quiet` seconds; its value."""
    deadline = time.monotonic() + limit
    value, moved = read(), time.monotonic()
    while value < target and time.monotonic() < deadline and time.monotonic() - moved < quiet:
        time.sleep(0.2)
        now = read()
        if now != value:
            value, moved = now, time.monotonic()
    return value


def run_load(args, relay, agents, result):
    pid = relay.a.proc.pid
    opened = open_round(relay, agents)
    result["bind_seconds"] = opened["seconds"]
    result["bound"] = opened
    time.sleep(3)
    bound = relay.a_snapshot()
    result["a_bound"] = bound
    result["per_tunnel"] = per_tunnel(bound, result["a_idle"], opened["bound"])
    print(f"agents bound: {opened['bound']} of {opened['opening']} in {opened['seconds']} s, "
          f"{opened['subscribed']} subscriptions in Redis (ended: {opened['ended']} "
          f"{opened['first_end']})")
    print(f"A: RSS {result['a_idle']['rss_kib']} -> {bound['rss_kib']} KiB "
          f"({result['per_tunnel']['rss_kib']:.2f} KiB per bound tunnel); descriptors "
          f"{result['a_idle']['fds']} -> {bound['fds']} ({result['per_tunnel']['fds']:.3f} per "
          f"bound tunnel); Redis connections {bound['redis']['sockets']} (CLIENT LIST: "
          f"{bound['redis']['clients']}, {bound['redis']['pubsub_clients']} in pubsub mode)")

    # Idle: heartbeats and their answers only.
    agents.ask("beats start")
    cpu0, wall0 = cpu_seconds(pid), time.monotonic()
    agents_cpu0 = cpu_seconds(agents.proc.pid)
    time.sleep(args.idle_seconds)
    cpu1, wall1 = cpu_seconds(pid), time.monotonic()
    agents_cpu1 = cpu_seconds(agents.proc.pid)
    beats = agents.ask(f"beats report {args.idle_seconds}")
    result["beats"] = beats
    result["idle"] = {
        "seconds": round(wall1 - wall0, 1),
        "a_percent_of_one_cpu": round(100 * (cpu1 - cpu0) / (wall1 - wall0), 2),
        "a_us_per_heartbeat": round(1e6 * (cpu1 - cpu0) / max(1, beats["beats"]), 1),
        "agents_percent_of_one_cpu": round(100 * (agents_cpu1 - agents_cpu0) / (wall1 - wall0), 2),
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
    rpc = agents.ask(f"rpc {relay.b.port} {args.rpcs} {args.rpc_channels}")
    rpc["b_us_per_call"] = round(1e6 * (cpu_seconds(relay.b.proc.pid) - b_cpu0) /
                                 max(1, rpc["answered"]), 1)
    rpc["a_us_per_call"] = round(1e6 * (cpu_seconds(pid) - a_cpu0) / max(1, rpc["answered"]), 1)
    result["rpc"] = rpc
    print(f"TunnelRpc through B: {rpc['answered']} answered, {rpc['wrong']} with another "
          f"agent's reply, {rpc['failed']} failed; p50 {rpc['p50_ms']:.0f} ms, p99 "
          f"{rpc['p99_ms']:.0f} ms, max {rpc['max_ms']:.0f} ms; B {rpc['b_us_per_call']:.0f} us "
          f"per call")
    result["a_end"] = {"rss_kib": rss_kib(pid)}
    result["ended_during_run"] = agents.ask("status")["ended"]
    result["a_log"] = dict(relay.a.counts)  # errors show at the default level too


# How each churn round ends its tunnels: an agents' command, or Redis killing the subscribers.
CHURN_ROUNDS = (("the agents reset their streams", "drop stream"),
                ("the agents drop their connections", "drop connection"),
                ("CLIENT KILL TYPE pubsub", None))


def run_churn(args, relay, agents, result):
    counts = relay.a.counts

    def handler_ends():
        return counts["Terminating message handler task"]

    def task_ends():
        return min(counts[text] for text in TERMINATION_LINES)

    rounds = []
    for number, (how, command) in enumerate(CHURN_ROUNDS, 1):
        before = relay.a_snapshot()
        opened = open_round(relay, agents)
        bound = relay.a_snapshot()
        if command:
            ended = agents.ask(command)
        else:
            killed = relay.redis.execute_command("CLIENT", "KILL", "TYPE", "pubsub")
            ended = agents.ask(f"wait ended {args.end_wait}")
            ended["killed"] = killed
        opened_total = ended["opened_total"]
        # Every task of every tunnel logs its end (the keep-alive task at its next tick).
        wait_settled(task_ends, opened_total)
        channels_left = wait_settled(lambda: -relay.outbox_channels(), 0, quiet=5)
        after = relay.a_snapshot()
        one = {"ended_by": how, "bound": opened["bound"], "not_bound": opened["ended"],
               "subscribed": opened["subscribed"],
               "opened": opened["opened"], "opened_total": opened_total,
               "bind_seconds": opened["seconds"], "a_before": before, "a_bound": bound,
               "per_tunnel": per_tunnel(bound, before, opened["bound"]),
               "still_open_at_agents": ended["live"], "first_end": ended["first_end"],
               "channels_left": -channels_left, "a_after": after,
               "log": dict(counts)}
        if "killed" in ended:
            one["pubsub_clients_killed"] = ended["killed"]
        rounds.append(one)
        print(f"round {number} ({how}): {one['bound']} bound of {one['opened']} opened in "
              f"{one['bind_seconds']} s, {opened['subscribed']} subscribed; while bound: RSS {bound['rss_kib']} KiB, "
              f"{bound['fds']} descriptors, {bound['redis']['sockets']} Redis connections; "
              f"after: {one['log'].get('Terminating message handler task', 0)} handler ends "
              f"for {opened_total} tunnels opened so far, {one['channels_left']} channels left, "
              f"RSS {after['rss_kib']} KiB, {after['fds']} descriptors, "
              f"{after['redis']['sockets']} Redis connections")
    result["rounds"] = rounds
    result["disconnect"] = agents.ask("disconnect")
    time.sleep(args.settle_seconds)
    final = relay.a_snapshot()
    idle = result["a_idle"]
    opened_total = rounds[-1]["opened_total"]
    result["churn"] = {
        "tunnels_opened": opened_total,
        "handler_ends": handler_ends(),
        "termination_lines": {text: counts[text] for text in TERMINATION_LINES},
        "subscribed_lines": counts["Subscribed"],
        "a_final": final,
        "rss_vs_idle_percent": round(100 * (final["rss_kib"] - idle["rss_kib"]) /
                                     idle["rss_kib"], 1),
        # Against the first round with every tunnel bound: what the churn left behind beyond
        # the memory a full load takes.
        "rss_vs_first_bound_percent": round(
            100 * (final["rss_kib"] - rounds[0]["a_bound"]["rss_kib"]) /
            rounds[0]["a_bound"]["rss_kib"], 1)}
    c = result["churn"]
    print(f"churn: {c['tunnels_opened']} tunnels opened, {c['handler_ends']} 'Terminating "
          f"message handler task' lines; A after the agents left: RSS {final['rss_kib']} KiB "
          f"against {idle['rss_kib']} KiB idle ({c['rss_vs_idle_percent']:+.1f} %; "
          f"{c['rss_vs_first_bound_percent']:+.1f} % against the first round bound), "
          f"{final['fds']} descriptors against {idle['fds']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agents", type=int, default=10000)
    parser.add_argument("--churn", action="store_true",
                        help="three rounds of tunnels opened, bound and ended")
    parser.add_argument("--descriptors-per-tunnel", type=int, default=1,
                        help="what A holds per bound tunnel, to cap N under its open-file limit")
    parser.add_argument("--rpcs", type=int, default=1000)
    parser.add_argument("--rpc-channels", type=int, default=8)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--end-wait", type=float, default=60,
                        help="churn: seconds to wait for the server to end the tunnels")
    parser.add_argument("--settle-seconds", type=float, default=5,
                        help="churn: seconds between the agents leaving and the last figure")
    parser.add_argument("--loops", type=int, default=4, help="the agents' loops (threads)")
    parser.add_argument("--parallel", type=int, default=128,
                        help="agents connecting and binding at once")
    args = parser.parse_args()
    # A terminated run still stops redis-server, the instances and the agents (finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = args.agents
    per = args.descriptors_per_tunnel
    if hard != resource.RLIM_INFINITY and per * count + A_RESERVE > hard:
        count = (hard - A_RESERVE) // per
        print(f"note: the open-file hard limit is {hard}; A holds {per} descriptors per tunnel, "
              f"so {count} agents instead of {args.agents}")

    result = {"mode": "churn" if args.churn else "load", "agents_asked": args.agents,
              "agents": count, "load_before": load_average()}
    relay = QuietRelay(debug_a=args.churn, instances=1 if args.churn else 2,
                       redis_args=("--maxclients", str(count * 2 + 1000)))
    agents = None
    try:
        relay.start()
        for i in range(count):
            relay.bind_device(f"bench-dev-{i}", f"agent-bench-dev-{i}", config_id="bench-config")
        time.sleep(1)
        result["a_idle"] = relay.a_snapshot()
        agents = Agents(relay.a.port, count, args.loops, args.parallel)
        if args.churn:
            run_churn(args, relay, agents, result)
        else:
            run_load(args, relay, agents, result)
        result["load_after"] = load_average()
        print(json.dumps(result))
    finally:
        if agents:
            agents.stop()
        relay.stop()


if __name__ == "__main__":
    main()
