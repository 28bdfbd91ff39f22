"""The ethernet-interface inventory handler against the fake store, run by
redfish-inventory-probe (the tunnel's frames are its only road in the server): the address
maps filled per UEFI device path, the upsert of every interface in report order, UpdateDevice
only when a map entry was written, and the statuses and log records of every outcome."""

import os
import subprocess
import sys

import grpc
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from fake_backends import FakeBackends  # noqa: E402
from store_records import agent_pb, full_device, records, store_pb  # noqa: E402

HANDLER = "velmora_agent_server::v2::handle_latest_redfish_ethernet_interfaces"
TRACE = f"TRACE {HANDLER} handle()"
P1 = "PciRoot(0x0)/Pci(0x1c,0x0)/Pci(0x0,0x0)"
P2 = "PciRoot(0x0)/Pci(0x1d,0x0)/Pci(0x0,0x0)"


@pytest.fixture(scope="module")
def backends():
    with FakeBackends() as fake:
        yield fake


@pytest.fixture
def store(backends):
    backends.store.clear()
    yield backends.store
    backends.store.clear()


class Outcome:
    def __init__(self, answer, records):
        self.answer = answer
        self.records = records


def report(bin_dir, backends, interfaces, agent_id="agent-1"):
    """Runs the handler once on the reported interfaces (dicts of agent fields)."""
    message = agent_pb("GetRedfishEthernetInterfacesResponse")(interfaces=interfaces)
    result = subprocess.run(
        [os.path.join(bin_dir, "redfish-inventory-probe"), backends.url, "ethernet-interfaces",
         agent_id], input=message.SerializeToString(), capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stderr.decode().splitlines()
    return Outcome(result.stdout.decode().strip(), records(lines, "velmora_agent_server"))


def upserted(interfaces, device_id="dev-1"):
    """The upsert of these agent interfaces: the same fields under the same numbers."""
    agent_message = agent_pb("RedfishEthernetInterface")
    store_message = store_pb("RedfishEthernetInterface")
    converted = [store_message.FromString(agent_message(**i).SerializeToString())
                 for i in interfaces]
    return store_pb("UpsertRedfishEthernetInterfacesRequest")(
        id=device_id, redfish_ethernet_interfaces=converted)


def methods(store):
    return [name for name, _ in store.journal]


def v4(*addresses):
    return [{"address": a} if a is not None else {"address_origin": "DHCP"} for a in addresses]


def v6(*addresses):
    return [{"address": a, "prefix_length": 64} for a in addresses]


# (case, device's maps before (ipv4, ipv6), reported interfaces, maps after, or None when no
# UpdateDevice may be sent)
MAP_RULES = [
    ("two paths on an empty device", ({}, {}),
     [dict(uefi_device_path=P1, ipv4_addresses=v4("192.0.2.1"), ipv6_addresses=v6("2001:db8::1")),
      dict(uefi_device_path=P2, ipv4_addresses=v4("192.0.2.2"))],
     ({P1: "192.0.2.1", P2: "192.0.2.2"}, {P1: "2001:db8::1"})),
    ("an interface without a path changes no map", ({}, {}),
     [dict(ipv4_addresses=v4("192.0.2.1"), ipv6_addresses=v6("2001:db8::1"), mac_address="m")],
     None),
    ("the last address of an interface wins", ({}, {}),
     [dict(uefi_device_path=P1, ipv4_addresses=v4("192.0.2.1", "192.0.2.2"))],
     ({P1: "192.0.2.2"}, {})),
    ("a restored address still counts as a change", ({P1: "192.0.2.2"}, {}),
     [dict(uefi_device_path=P1, ipv4_addresses=v4("192.0.2.1", "192.0.2.2"))],
     ({P1: "192.0.2.2"}, {})),
    ("a repeated path: the later interface wins", ({}, {}),
     [dict(uefi_device_path=P1, ipv6_addresses=v6("2001:db8::1")),
      dict(uefi_device_path=P1, ipv6_addresses=v6("2001:db8::2"))],
     ({}, {P1: "2001:db8::2"})),
    ("every address as stored", ({P1: "192.0.2.1"}, {P1: "2001:db8::1"}),
     [dict(uefi_device_path=P1, ipv4_addresses=v4("192.0.2.1"), ipv6_addresses=v6("2001:db8::1"))],
     None),
    ("entries without an address and static addresses are ignored", ({}, {}),
     [dict(uefi_device_path=P1, ipv4_addresses=v4(None),
           ipv4_static_addresses=[{"address": "198.51.100.1"}],
           ipv6_static_addresses=[{"address": "2001:db8::9", "prefix_length": 64}])],
     None),
    ("paths the report leaves out keep their entries", ({P2: "192.0.2.9"}, {P2: "2001:db8::9"}),
     [dict(uefi_device_path=P1, ipv4_addresses=v4("192.0.2.1"))],
     ({P2: "192.0.2.9", P1: "192.0.2.1"}, {P2: "2001:db8::9"})),
    ("a path without addresses keeps its entries", ({P1: "192.0.2.1"}, {}),
     [dict(uefi_device_path=P1)], None),
    ("an empty report", ({P1: "192.0.2.1"}, {}), [], None),
]


@pytest.mark.parametrize("case,before,interfaces,after", MAP_RULES,
                         ids=[row[0] for row in MAP_RULES])
def test_address_maps(bin_dir, backends, store, case, before, interfaces, after):
    device = full_device(ipv4_addr_by_interface=before[0], ipv6_addr_by_interface=before[1])
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(devices=[device]))
    outcome = report(bin_dir, backends, interfaces)

    assert outcome.answer == "ok"
    assert outcome.records == [TRACE]
    want = ["FindDevices", "UpsertRedfishEthernetInterfaces"]
    if after is not None:
        want.append("UpdateDevice")
    assert methods(store) == want
    assert store.requests("FindDevices") == [
        store_pb("FindDevicesRequest")(filter=store_pb("DeviceFilter")(agent_id="agent-1"))]
    assert store.requests("UpsertRedfishEthernetInterfaces") == [upserted(interfaces)]
    if after is not None:
        updated = full_device(ipv4_addr_by_interface=after[0], ipv6_addr_by_interface=after[1])
        assert store.requests("UpdateDevice") == [store_pb("UpdateDeviceRequest")(device=updated)]


def test_no_matching_device_warns_and_succeeds(bin_dir, backends, store):
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")())
    outcome = report(bin_dir, backends, [dict(uefi_device_path=P1, ipv4_addresses=v4("192.0.2.1"))],
                     agent_id="ghost")

    assert outcome.answer == "ok"
    assert outcome.records == [TRACE, f"WARN {HANDLER} No matching device found agent_id=ghost"]
    assert methods(store) == ["FindDevices"]


def test_several_devices_use_the_first(bin_dir, backends, store):
    first, second = full_device(id="dev-first"), full_device(id="dev-second")
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(devices=[first, second]))
    interfaces = [dict(uefi_device_path=P2, ipv4_addresses=v4("192.0.2.7"))]
    outcome = report(bin_dir, backends, interfaces)

    assert outcome.answer == "ok"
    assert store.requests("UpsertRedfishEthernetInterfaces") == [upserted(interfaces, "dev-first")]
    first.ipv4_addr_by_interface[P2] = "192.0.2.7"
    assert store.requests("UpdateDevice") == [store_pb("UpdateDeviceRequest")(device=first)]


# (failing method, calls made, in order)
FAILURES = [
    ("FindDevices", ["FindDevices"]),
    ("UpsertRedfishEthernetInterfaces", ["FindDevices", "UpsertRedfishEthernetInterfaces"]),
    ("UpdateDevice", ["FindDevices", "UpsertRedfishEthernetInterfaces", "UpdateDevice"]),
]


@pytest.mark.parametrize("failing,calls", FAILURES, ids=[row[0] for row in FAILURES])
def test_store_failures_are_returned_unchanged(bin_dir, backends, store, failing, calls):
    store.script("FindDevices", reply=store_pb("FindDevicesResponse")(devices=[full_device()]))
    store.script(failing, status=(grpc.StatusCode.UNAVAILABLE, f"{failing} is down"))
    outcome = report(bin_dir, backends, [dict(uefi_device_path=P2, ipv4_addresses=v4("192.0.2.7"))])

    assert outcome.answer == f"status 14 {failing} is down"
    assert outcome.records == [TRACE]
    assert methods(store) == calls
