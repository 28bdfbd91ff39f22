"""In a sanitizer build, SIGTERM makes the server run LeakSanitizer's check and end: status 0
and no report after calls of several kinds, with a call still waiting on the store and a
download halfway through at the signal (what open calls hold is reachable, not a leak). The
functional tests end every server this way (agent_server_process.stop), so a leak fails them."""

import os
import signal
import sys
import time

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from agent_server_process import LEAK_CHECK_TIMEOUT, LEAK_REPORT, leak_checked  # noqa: E402
from agent_stack import AgentStack, agent_pb, store_pb  # noqa: E402

pytestmark = pytest.mark.skipif(not leak_checked(),
                                reason="not a sanitizer build: SIGTERM ends the server at once")


def file_info(file_id):
    return store_pb("FindFileInfoResponse")(
        file_info=store_pb("FileInfo")(id=file_id, size=3, filename="f.txt"))


def chunks(count, size=64 * 1024):
    return [store_pb("StreamDownloadedFileResponse")(chunk=bytes([i]) * size)
            for i in range(count)]


def download(stack, file_id):
    return stack.stub("StreamFileContents")(agent_pb("StreamFileContentsRequest")(id=file_id),
                                            timeout=120)


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met"
        time.sleep(0.02)


def test_sigterm_checks_for_leaks_and_finds_none_with_calls_open():
    with AgentStack("-t") as stack:
        store = stack.store
        assert stack.call("Noop") == agent_pb("NoopResponse")()
        store.script("FindFileInfo", reply=file_info("f"))
        assert stack.call("GetFileInfo", id="f").file_info.id == "f"
        store.script("FindDeviceConfig", status=(grpc.StatusCode.UNAVAILABLE, "store down"))
        with pytest.raises(grpc.RpcError) as failure:
            stack.call("GetConfig", id="c")
        assert failure.value.code() == grpc.StatusCode.UNAVAILABLE
        store.script("StreamDownloadedFile", messages=chunks(8))
        assert len(list(download(stack, "whole"))) == 8

        # Open at the signal: a lookup the store answers only much later, and a download
        # whose chunks come one a second.
        store.script("FindFileInfo", reply=file_info("late"), delay=120)
        waiting = stack.stub("GetFileInfo").future(agent_pb("GetFileInfoRequest")(id="late"),
                                                   timeout=120)
        store.script("StreamDownloadedFile", messages=chunks(100), delay_between=1.0)
        halfway = download(stack, "slow")
        next(halfway)
        wait_for(lambda: store.in_flight == 2)

        server = stack.server
        start = server.mark()
        server.proc.send_signal(signal.SIGTERM)
        status = server.proc.wait(LEAK_CHECK_TIMEOUT)
        server.stop()  # gone already: only reads the rest of what it wrote
        written = server.lines[start:]
        assert status == 0, written
        assert not any(LEAK_REPORT in line for line in written), written
        with pytest.raises(grpc.RpcError):
            waiting.result()
