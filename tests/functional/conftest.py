"""Shared fixtures of the functional tests."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import agent_server_process  # noqa: E402


def bin_dir():
    """Folder of the built binaries: VELMORA_BIN_DIR, else the default build."""
    return os.environ.get("VELMORA_BIN_DIR", "/work/main/build/bin")


@pytest.fixture(scope="session", name="bin_dir")
def bin_dir_fixture():
    return bin_dir()


def repo_root():
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.fixture(scope="session", name="repo_root")
def repo_root_fixture():
    return repo_root()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a test that takes a minute or more by its nature")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    """A server that a test ended (in the test or in any fixture's teardown, whatever its
    scope) and whose leak check failed fails that test, after every fixture has been torn
    down, so that nothing is left running."""
    yield
    reports = list(agent_server_process.leak_reports)
    agent_server_process.leak_reports.clear()
    if reports:
        pytest.fail("\n\n".join(reports), pytrace=False)


@pytest.fixture(autouse=True)
def tunnels_end_with_their_test(request):
    """A test on a shared tunnel_relay.Relay (the module's `relay`) leaves no task of its
    tunnels running: the next test reads none of their records."""
    if "relay" not in request.fixturenames:
        yield
        return
    relay = request.getfixturevalue("relay")
    with relay.own_tunnels():
        yield
