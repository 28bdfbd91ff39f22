"""Store records and log records that the inventory tests share.

    device = full_device(id="dev-1", agent_id="agent-1")   # every kind of field filled
    reply = devices_reply_bytes(device_bytes)              # FindDevicesResponse from raw bytes
    records(server.lines, "velmora_agent_server::v2::")    # ["TRACE target handle()", ...]
"""

import re

import fake_protos

RECORD = re.compile(r"^\[(ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$")


def store_pb(name):
    return fake_protos.message_class("velmora.store.v1." + name)


def agent_pb(name):
    return fake_protos.message_class("velmora.agent.v2." + name)


def full_device(**fields):
    """A device with lists, maps, a nested record, timestamps and the owner set, so that a
    write-back shows whether every field was carried; `fields` override (None clears)."""
    device = store_pb("Device")(
        id="dev-1", agent_id="agent-1", asset_tag="asset-7", chassis_id="chassis-1",
        compatible_plan_ids=["plan-a", "plan-b"], deb_host_arch="arm64", hat_id="hat-1",
        last_hostname="last-host", last_ip_addr="192.0.2.9", mac_addrs=["aa:bb:cc:dd:ee:ff"],
        manufacturer="Acme", model="X1", name="rack-7", owner_team_id="team-1",
        serial_number="SN-1", tainted=False, uuid="u-1", created_by_account_id="account-1",
        indicator_led=1, oem_json='{"a":1}', tag_ids=["tag-1"], config_id="config-1",
        service_instance_ids=["si-1"])
    device.mac_addr_by_interface["eth0"] = "aa:bb:cc:dd:ee:ff"
    device.ipv4_addr_by_interface["PciRoot(0x0)/Pci(0x1,0x0)"] = "192.0.2.1"
    device.ipv6_addr_by_interface["PciRoot(0x0)/Pci(0x1,0x0)"] = "2001:db8::1"
    device.redfish_ethernet_interfaces.add(uefi_device_path="PciRoot(0x0)", mac_address="aa:bb:cc:dd:ee:ff")
    device.created_at.seconds = 1_700_000_000
    device.updated_at.nanos = 5
    for name, value in fields.items():
        if value is None:
            device.ClearField(name)
        elif isinstance(value, dict):
            getattr(device, name).clear()
            getattr(device, name).update(value)
        else:
            setattr(device, name, value)
    return device


def varint(value):
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if not value:
            out.append(low)
            return bytes(out)
        out.append(low | 0x80)


def delimited(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def devices_reply_bytes(*device_bytes):
    """A FindDevicesResponse holding devices given as encoded bytes."""
    return b"".join(delimited(1, d) for d in device_bytes)


def records(lines, target_prefix):
    """The log records whose target starts with `target_prefix`, as "LEVEL target message"."""
    out = []
    for line in lines:
        m = RECORD.match(line)
        if m and m.group(2).startswith(target_prefix):
            out.append(f"{m.group(1).strip()} {m.group(2)} {m.group(3)}")
    return out
