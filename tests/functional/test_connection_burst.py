"""A burst of agents connecting at once, as after a server restart or a network blip: every
connection is taken and answered. A short listen queue drops the connections it has no room
for, and the agents behind them wait out SYN retries or give up.

The burst comes from a few processes, each opening its share of loopback connections at the
same moment (non-blocking), sending the HTTP/2 preface and an empty SETTINGS on each as soon
as it is connected, and waiting for the server's SETTINGS. Connections are closed with a reset,
so that none lingers in TIME_WAIT holding a loopback port."""

import multiprocessing
import os
import resource
import selectors
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import h2_raw  # noqa: E402
from agent_stack import AgentStack  # noqa: E402

PROCESSES = 4
CONNECTIONS_PER_PROCESS = 2500
# Every connection must have the server's SETTINGS within this time of the burst's start.
ANSWER_WITHIN = 10.0
HELLO = h2_raw.PREFACE + h2_raw.settings()
LINGER_RESET = struct.pack("ii", 1, 0)


def answered(buffer):
    """The server's first frame has arrived whole and is a SETTINGS frame."""
    return len(buffer) >= 9 and buffer[3] == h2_raw.SETTINGS


def burst(port, count, start, results):
    """Opens `count` connections once `start` is set; puts how many got no SETTINGS in time."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    start.wait()
    deadline = time.monotonic() + ANSWER_WITHIN
    selector = selectors.DefaultSelector()
    sockets = []
    pending = 0
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        sockets.append(sock)
        selector.register(sock, selectors.EVENT_WRITE, bytearray())
        pending += 1
    while pending and time.monotonic() < deadline:
        for key, events in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            sock, buffer = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    selector.unregister(sock)  # refused or reset: counted as unanswered
                    continue
                try:
                    sock.send(HELLO)
                except OSError:
                    selector.unregister(sock)
                    continue
                selector.modify(sock, selectors.EVENT_READ, buffer)
                continue
            try:
                chunk = sock.recv(4096)
            except OSError:
                chunk = b""
            buffer += chunk
            if answered(buffer) or not chunk:
                selector.unregister(sock)
                if answered(buffer):
                    pending -= 1
    for sock in sockets:
        sock.close()
    results.put(pending)


@pytest.fixture(scope="module")
def stack():
    with AgentStack() as fixture:
        yield fixture


def test_a_burst_of_connections_is_answered_in_full(stack):
    context = multiprocessing.get_context("fork")
    start = context.Event()
    results = context.Queue()
    workers = [context.Process(target=burst, args=(stack.server.port, CONNECTIONS_PER_PROCESS,
                                                   start, results))
               for _ in range(PROCESSES)]
    for worker in workers:
        worker.start()
    time.sleep(0.5)  # every worker is waiting for the start
    start.set()
    unanswered = [results.get(timeout=ANSWER_WITHIN + 30) for _ in workers]
    for worker in workers:
        worker.join(timeout=10)
    assert sum(unanswered) == 0, f"{unanswered} of {CONNECTIONS_PER_PROCESS} each unanswered"
    # The server still serves after the burst.
    assert stack.call("Noop") is not None
