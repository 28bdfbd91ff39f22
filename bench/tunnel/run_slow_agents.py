"""What the server holds for agents that stop reading, and for relayed requests that wait.

    BUILD_DIR=build-release scripts/build -DCMAKE_BUILD_TYPE=Release
    VELMORA_BIN_DIR=build-release/bin /usr/bin/python3 bench/tunnel/run_slow_agents.py

One redis-server, the fake store and one server instance at the default log level, started
afresh for each case. The stalled agents are raw HTTP/2 (tests/support/h2_raw.py): they open
their Tunnel, bind it, and never grant the server more than HTTP/2's first 65,535 bytes of
window. Cases:

- one stalled tunnel, 300 frames of 1 MiB published for its device (goal: at most 64 MiB);
- 100 stalled tunnels on one connection, all bound to one device, 100 frames of 1 MiB
  published for it, so each frame is fanned out to every tunnel (goal: at most 96 MiB);
- 12 TunnelRpc calls of 2 MiB each waiting for a device no tunnel holds (goal: at most
  24 MiB in all).

For each: the server's resident memory before, the highest figure sampled while the frames or
calls were on their way, and the figure once it has settled (the server hands freed memory
back after large releases; the runner waits a few seconds for it). Growth is settled minus
before, as one JSON line and readable lines.
"""

import argparse
import json
import os
import sys
import threading
import time

import grpc
from google.protobuf import json_format

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import h2_raw  # noqa: E402
from agent_server_process import AgentServerProcess  # noqa: E402
from tunnel_relay import AGENT, AUTHORIZATION, Relay, agent_call, frame, pb  # noqa: E402

from process_figures import rss_kib  # noqa: E402

MIB = 1 << 20


class QuietRelay(Relay):
    """One instance at the default log level: a line per frame would be most of the work."""

    def start_instance(self, *args):
        env = {"STORE_URL": self.backends.url, "RECONFIG_URL": self.backends.url,
               "REDIS_URL": self.redis_server.url}
        return AgentServerProcess(args=("-s", *args), env=env).wait_serving()


class StalledConnection:
    """One HTTP/2 connection holding `tunnels` Tunnel streams, each bound to `agent_id`; it
    reads what arrives (acknowledging SETTINGS) but grants no window."""

    def __init__(self, port, tunnels, agent_id):
        self.conn = h2_raw.RawConnection(port)
        block = h2_raw.grpc_request_block(AGENT + "Tunnel", extra=AUTHORIZATION)
        bind = frame(1, set_agent_id_request=pb("SetAgentIdRequest")(agent_id=agent_id))
        body = bind.SerializeToString()
        body = h2_raw.grpc_prefix(len(body)) + body
        for i in range(tunnels):
            stream = 1 + 2 * i
            self.conn.send_all(h2_raw.headers(stream, block) + h2_raw.data_frames(stream, body))
        self.conn.read_for(0.2)

    def close(self):
        self.conn.close()


def relayed_frame(size):
    message = pb("TunnelServerToAgent")(id=7)
    message.run_lambda_request.lambda_id = "x" * size
    return json.dumps(json_format.MessageToDict(message), separators=(",", ":"))


class Sampler:
    """The highest RSS of a process, sampled every 50 ms while running."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, rss_kib(pid), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def settle(pid, seconds):
    """RSS once it has stopped falling, after at least `seconds`."""
    time.sleep(seconds)
    last = rss_kib(pid)
    for _ in range(20):
        time.sleep(0.5)
        now = rss_kib(pid)
        if now >= last:
            return now
        last = now
    return last


def stalled_tunnels(relay, tunnels, frames, size, settle_seconds, rss_limit_kib):
    relay.bind_device("slow-dev", "agent-slow-dev")
    pid = relay.a.proc.pid
    time.sleep(1)
    before = rss_kib(pid)
    agents = StalledConnection(relay.a.port, tunnels, "agent-slow-dev")
    # Redis counts subscriber connections, one per tunnel or one per loop depending on the
    # server: once the first is in place, the rest of the bindings get a moment.
    relay.wait_for(lambda: relay.subscribers("slow-dev") >= 1, timeout=60, what="a subscription")
    time.sleep(3)
    bound = rss_kib(pid)
    sampler = Sampler(pid)
    payload = relayed_frame(size)
    published = 0
    for _ in range(frames):
        relay.redis.publish("d:tunnelOutbox:slow-dev", payload)
        published += 1
        agents.conn.read_for(0.001)
        # A server without bounds would take the machine's memory: stop and say so.
        if rss_kib(pid) > rss_limit_kib:
            break
    peak = sampler.stop()
    after = settle(pid, settle_seconds)
    result = {"tunnels": tunnels, "frames": published, "frame_bytes": size,
              "rss_kib": {"before": before, "bound": bound, "peak": max(peak, after),
                          "settled": after},
              "growth_mib": round((after - before) / 1024, 1),
              "peak_growth_mib": round((max(peak, after) - before) / 1024, 1),
              "subscriptions_left": relay.subscribers("slow-dev")}
    agents.close()
    return result


def waiting_rpcs(relay, calls, size, settle_seconds):
    pid = relay.a.proc.pid
    time.sleep(1)
    before = rss_kib(pid)
    sampler = Sampler(pid)
    channel = grpc.insecure_channel(relay.a.address, options=[
        ("grpc.max_send_message_length", 64 * MIB)])
    call = agent_call(channel, "TunnelRpc", "TunnelRpcRequest", "TunnelRpcResponse")
    futures = []
    for i in range(calls):
        message = pb("TunnelRpcRequest")(device_id="nobody-holds-this-device")
        message.request.run_lambda_request.lambda_id = f"{i:04d}" + "y" * (size - 4)
        futures.append(call.future(message, timeout=90))
    # Every call has published and waits for its reply.
    relay.wait_for(lambda: relay.redis.info("stats")["total_commands_processed"] > 0, timeout=5)
    after = settle(pid, settle_seconds)
    peak = sampler.stop()
    pending = sum(not f.done() for f in futures)
    for f in futures:
        f.cancel()
    channel.close()
    # What stays once no call waits any more is not held by the calls (buffers of the Redis
    # connection that carried the PUBLISHes keep their capacity, for one).
    ended = settle(pid, settle_seconds)
    return {"calls": calls, "request_bytes": size, "waiting": pending,
            "rss_kib": {"before": before, "peak": max(peak, after), "settled": after,
                        "calls_ended": ended},
            "held_by_waiting_calls_mib": round((after - ended) / 1024, 1),
            "growth_mib": round((after - before) / 1024, 1),
            "peak_growth_mib": round((max(peak, after) - before) / 1024, 1)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--settle-seconds", type=float, default=5)
    parser.add_argument("--only", choices=("one", "fanout", "rpc"))
    parser.add_argument("--fanout-frames", type=int, default=100)
    parser.add_argument("--rss-limit-mib", type=int, default=4096,
                        help="stop publishing once the server holds this much")
    args = parser.parse_args()
    limit = args.rss_limit_mib * 1024
    cases = {
        "one stalled tunnel, 300 frames of 1 MiB (goal <= 64 MiB)":
            ("one", lambda relay: stalled_tunnels(relay, 1, 300, MIB, args.settle_seconds, limit)),
        "100 stalled tunnels on one connection, 100 frames of 1 MiB fanned out (goal <= 96 MiB)":
            ("fanout", lambda relay: stalled_tunnels(relay, 100, args.fanout_frames, MIB,
                                          args.settle_seconds, limit)),
        "12 waiting TunnelRpc calls of 2 MiB (goal <= 24 MiB)":
            ("rpc", lambda relay: waiting_rpcs(relay, 12, 2 * MIB, args.settle_seconds)),
    }
    results = {}
    for title, (key, run) in cases.items():
        if args.only and args.only != key:
            continue
        relay = QuietRelay(instances=1)
        relay.start()
        try:
            result = run(relay)
        finally:
            relay.stop()
        results[key] = result
        print(f"{title}: {result.get('frames', '')} frames published; RSS {result['rss_kib']['before']} KiB before, peak "
              f"{result['rss_kib']['peak']} KiB, settled {result['rss_kib']['settled']} KiB: "
              f"growth {result['growth_mib']} MiB (peak {result['peak_growth_mib']} MiB)"
              + (f"; {result['rss_kib']['calls_ended']} KiB once the calls ended: "
                 f"{result['held_by_waiting_calls_mib']} MiB held by the waiting calls"
                 if "calls_ended" in result["rss_kib"] else ""),
              flush=True)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
