"""Interim tunnel load measurement, driven by python grpcio agents (not the 10,000-agent load
client on our own client channel, which needs bidirectional streams and request metadata
in platform/grpc's client first).

    VELMORA_BIN_DIR=build-rel/bin /usr/bin/python3 bench/tunnel/tunnel_load.py --agents 1000

Starts one redis-server, the fake store and two server instances A and B. Every agent holds
a Tunnel on A on a connection of its own, binds it to its own device and answers every
relayed request at once. Reports: A's RSS growth per bound tunnel, heartbeat spacing at every
agent, A's processor use while only heartbeats flow, and the latency of concurrent TunnelRpc
calls made through B, each checked to carry its own agent's reply. The python agents share
one interpreter, so latencies include their own queueing: read them as upper bounds.
"""

import argparse
import os
import queue
import resource
import statistics
import sys
import threading
import time
from concurrent import futures

import grpc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from tunnel_relay import AUTHORIZATION, Relay, agent_call, frame, is_heartbeat, pb  # noqa: E402

from process_figures import cpu_seconds, rss_kib  # noqa: E402


class LoadAgent:
    """A Tunnel that binds to `device` and answers every frame but heartbeats with a
    RunLambdaResponse whose id is the agent's number."""

    def __init__(self, address, number):
        self.number = number
        self.device = f"bench-dev-{number}"
        self.channel = grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)])
        self.outbox = queue.Queue()
        self.beats = []
        self.bound = threading.Event()
        self.inventory_requests = 0
        call = self.channel.stream_stream(
            "/velmora.agent.v2.Agent/Tunnel",
            request_serializer=pb("TunnelAgentToServer").SerializeToString,
            response_deserializer=pb("TunnelServerToAgent").FromString)
        self.call = call(self._requests(), metadata=AUTHORIZATION)
        self.outbox.put(frame(1, set_agent_id_request=pb("SetAgentIdRequest")(
            agent_id="agent-" + self.device)))
        threading.Thread(target=self._read, daemon=True).start()

    def _requests(self):
        while True:
            item = self.outbox.get()
            if item is None:
                return
            yield item

    def _read(self):
        try:
            for message in self.call:
                if is_heartbeat(message):
                    self.beats.append(time.monotonic())
                    continue
                member = message.WhichOneof("message_type")
                if member in ("get_redfish_computer_system_request",
                              "get_redfish_ethernet_interfaces_request"):
                    self.inventory_requests += 1
                    if self.inventory_requests == 2:
                        self.bound.set()
                    continue
                self.outbox.put(frame(self.number, response_to_id=message.id,
                                      run_lambda_response=pb("RunLambdaResponse")()))
        except grpc.RpcError:
            pass

    def close(self):
        self.call.cancel()
        self.outbox.put(None)
        self.channel.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agents", type=int, default=1000)
    parser.add_argument("--rpcs", type=int, default=1000)
    parser.add_argument("--idle-seconds", type=float, default=20)
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with Relay(redis_args=("--maxclients", str(args.agents * 2 + 1000))) as relay:
        for i in range(args.agents):
            relay.bind_device(f"bench-dev-{i}", f"agent-bench-dev-{i}")
        pid = relay.a.proc.pid
        time.sleep(1)
        before = rss_kib(pid)
        agents = [LoadAgent(relay.a.address, i) for i in range(args.agents)]
        deadline = time.monotonic() + 120
        for agent in agents:
            assert agent.bound.wait(max(0.1, deadline - time.monotonic())), "binding timed out"
        relay.wait_for(lambda: len(relay.subscriber_connections()) >= args.agents, timeout=60,
                       what="every subscription")
        time.sleep(2)
        after = rss_kib(pid)
        print(f"agents bound: {args.agents}")
        print(f"A RSS: {before} KiB -> {after} KiB; "
              f"{(after - before) / args.agents:.1f} KiB per bound tunnel")

        # Idle: only heartbeats flow.
        for agent in agents:
            agent.beats.clear()
        cpu0, wall0 = cpu_seconds(pid), time.monotonic()
        time.sleep(args.idle_seconds)
        cpu1, wall1 = cpu_seconds(pid), time.monotonic()
        print(f"A processor use while idle: {100 * (cpu1 - cpu0) / (wall1 - wall0):.2f} % of one "
              f"processor ({1e6 * (cpu1 - cpu0) / max(1, sum(len(a.beats) for a in agents)):.0f} "
              f"us per heartbeat)")
        gaps = [b - a for agent in agents for a, b in zip(agent.beats, agent.beats[1:])]
        on_time = sum(4.5 <= g <= 5.5 for g in gaps)
        short = [a.number for a in agents if len(a.beats) < int(args.idle_seconds // 5)]
        print(f"heartbeat gaps: {len(gaps)}, within 5 +- 0.5 s: {on_time} "
              f"({100 * on_time / max(1, len(gaps)):.2f} %), min {min(gaps):.3f} s, "
              f"max {max(gaps):.3f} s; agents with too few heartbeats: {len(short)}")

        # Concurrent TunnelRpc calls through B, one per agent (cycling).
        channel = grpc.insecure_channel(relay.b.address)
        call = agent_call(channel, "TunnelRpc", "TunnelRpcRequest", "TunnelRpcResponse")
        latencies, wrong, failed = [], 0, 0
        lock = threading.Lock()

        def one(i):
            nonlocal wrong, failed
            number = i % args.agents
            request = pb("TunnelRpcRequest")(device_id=f"bench-dev-{number}")
            request.request.collect_metrics_request.SetInParent()
            began = time.monotonic()
            try:
                reply = call(request, timeout=70)
            except grpc.RpcError:
                with lock:
                    failed += 1
                return
            took = time.monotonic() - began
            with lock:
                latencies.append(took)
                if reply.response.id != number:
                    wrong += 1

        cpu0 = cpu_seconds(relay.b.proc.pid)
        with futures.ThreadPoolExecutor(max_workers=args.rpcs) as pool:
            list(pool.map(one, range(args.rpcs)))
        cpu1 = cpu_seconds(relay.b.proc.pid)
        latencies.sort()
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]  # noqa: E731
        print(f"TunnelRpc through B: {len(latencies)} answered, {wrong} with another agent's "
              f"reply, {failed} failed; p50 {1000 * p(0.5):.0f} ms, p99 {1000 * p(0.99):.0f} ms, "
              f"max {1000 * latencies[-1]:.0f} ms; B processor time "
              f"{1e6 * (cpu1 - cpu0) / max(1, len(latencies)):.0f} us per call")
        channel.close()
        for agent in agents:
            agent.close()


if __name__ == "__main__":
    main()
