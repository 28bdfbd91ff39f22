"""The development record store and reconfiguration service: the functional tests' fakes
(fake_backends.py) seeded with one account, its API key, a plan with a device quota, one
device, its configuration and one file, and keeping the devices that agents register in memory.

    python3 tests/support/dev_backends.py --store-port 3001 --reconfig-port 3003

An agent authenticates with "authorization: Bearer dev-api-key"; the seeded device has the
agent id "dev0agent0000000000a".
"""

import argparse
import hashlib
import sys
import threading
import time
import uuid

import grpc

import fake_protos
from fake_backends import FakeBackends

ACCOUNT_ID = "dev-account"
API_KEY = "dev-api-key"
PLAN_ID = "dev-plan"
SERVICE_INSTANCE_ID = "dev-service-instance"
CONFIG_ID = "dev-config"
FILE_ID = "dev-file"
FILE_NAME = "hello.txt"
FILE_CONTENT = b"Hello from the Velmora development store.\n"
DEVICE_ID = "dev-device"
DEVICE_AGENT_ID = "dev0agent0000000000a"
MAX_DEVICES = 10
# The server's built-in DOLVANE_KELDRA_SERVICE_ID: the offering whose plan sets the quota.
KELDRA_SERVICE_ID = "dolvanekeldra0000000"


def store_pb(name):
    return fake_protos.message_class("velmora.store.v1." + name)


def reconfig_pb(name):
    return fake_protos.message_class("velmora.reconfig.v1." + name)


class DevelopmentStore:
    """The seeded records and the devices registered since start."""

    def __init__(self):
        self._lock = threading.Lock()
        self.devices = {}  # id -> Device
        device = store_pb("Device")(id=DEVICE_ID, agent_id=DEVICE_AGENT_ID, name="dev-device",
                                    config_id=CONFIG_ID, created_by_account_id=ACCOUNT_ID,
                                    owner_account_id=ACCOUNT_ID)
        self.devices[device.id] = device

    def file_info(self):
        info = store_pb("FileInfo")(id=FILE_ID, size=len(FILE_CONTENT), filename=FILE_NAME)
        info.created_at.FromSeconds(int(time.time()))
        return info

    def device_config(self, agent_id=""):
        config = store_pb("DeviceConfig")(id=CONFIG_ID, agent_id=agent_id)
        config.file_ids.append(FILE_ID)
        config.file_infos.append(self.file_info())
        config.subscriptions.add(id="dev-subscription", metric_family_regex="^node_",
                                 capture_interval_ms=60000)
        return config

    # --- store methods, each (request, context) -> reply ---

    def find_api_keys(self, request, context):
        reply = store_pb("FindApiKeysResponse")()
        key = request.filter.private_key if request.filter.HasField("private_key") else None
        if key == API_KEY:
            reply.api_keys.add(id="dev-api-key-id", private_key=API_KEY,
                               created_by_account_id=ACCOUNT_ID)
        return reply

    def find_service_instances(self, request, context):
        reply = store_pb("FindServiceInstancesResponse")()
        f = request.filter
        if f.owner_account_id == ACCOUNT_ID and f.service_id == KELDRA_SERVICE_ID:
            reply.service_instances.add(id=SERVICE_INSTANCE_ID, plan_id=PLAN_ID,
                                        service_id=KELDRA_SERVICE_ID,
                                        created_by_account_id=ACCOUNT_ID)
        return reply

    def find_plan(self, request, context):
        if request.id != PLAN_ID:
            context.abort(grpc.StatusCode.NOT_FOUND, f"plan {request.id} not found")
        plan = store_pb("Plan")(id=PLAN_ID, name="development", display_name="Development",
                                metadata_json=f'{{"maxDevices":{MAX_DEVICES}}}')
        return store_pb("FindPlanResponse")(plan=plan)

    def _matches(self, device, f):
        if f.HasField("id") and device.id != f.id:
            return False
        if f.HasField("agent_id") and device.agent_id != f.agent_id:
            return False
        if f.HasField("mac_addr") and f.mac_addr not in device.mac_addrs:
            return False
        if f.mac_addrs and not set(f.mac_addrs) & set(device.mac_addrs):
            return False
        if f.HasField("owner_account_id") and device.owner_account_id != f.owner_account_id:
            return False
        return True

    def find_devices(self, request, context):
        reply = store_pb("FindDevicesResponse")()
        with self._lock:
            for device in self.devices.values():
                if self._matches(device, request.filter):
                    reply.devices.append(device)
        return reply

    def create_device(self, request, context):
        device = store_pb("Device")()
        device.CopyFrom(request.device)
        device.id = device.id or uuid.uuid4().hex
        if not device.HasField("config_id"):
            device.config_id = CONFIG_ID
        if device.WhichOneof("owner") is None and device.created_by_account_id:
            device.owner_account_id = device.created_by_account_id
        device.created_at.FromSeconds(int(time.time()))
        with self._lock:
            self.devices[device.id] = device
        print(f"dev store: device {device.id} registered (agent {device.agent_id})", flush=True)
        return store_pb("CreateDeviceResponse")(device=device)

    def _device(self, device_id, context):
        with self._lock:
            device = self.devices.get(device_id)
        if device is None:
            context.abort(grpc.StatusCode.NOT_FOUND, f"device {device_id} not found")
        return device

    def find_device(self, request, context):
        return store_pb("FindDeviceResponse")(device=self._device(request.id, context))

    def locate_device(self, request, context):
        return store_pb("LocateDeviceResponse")(device=self._device(request.id, context))

    def update_device(self, request, context):
        self._device(request.device.id, context)
        with self._lock:
            self.devices[request.device.id] = request.device
        return store_pb("UpdateDeviceResponse")(device=request.device)

    def find_device_config(self, request, context):
        if request.id != CONFIG_ID:
            context.abort(grpc.StatusCode.NOT_FOUND, f"device config {request.id} not found")
        config = self.device_config()
        return store_pb("FindDeviceConfigResponse")(
            device_config=config, hash_md5=hashlib.md5(config.SerializeToString()).digest())

    def find_file_info(self, request, context):
        if request.id != FILE_ID:
            context.abort(grpc.StatusCode.NOT_FOUND, f"file {request.id} not found")
        return store_pb("FindFileInfoResponse")(file_info=self.file_info())

    def stream_downloaded_file(self, request, context):
        if request.id != FILE_ID:
            context.abort(grpc.StatusCode.NOT_FOUND, f"file {request.id} not found")
        return store_pb("StreamDownloadedFileResponse")(chunk=FILE_CONTENT)

    # --- reconfiguration ---

    def reconfigure_device(self, request, context):
        with self._lock:
            device = self.devices.get(request.device_id)
            changed = device is not None and device.config_id != CONFIG_ID
            if changed:
                device.config_id = CONFIG_ID
        return reconfig_pb("ReconfigureDeviceResponse")(device_was_reconfigured=changed,
                                                        device_config_id=CONFIG_ID)


STORE_METHODS = {
    "FindApiKeys": "find_api_keys",
    "FindServiceInstances": "find_service_instances",
    "FindPlan": "find_plan",
    "FindDevices": "find_devices",
    "CreateDevice": "create_device",
    "FindDevice": "find_device",
    "LocateDevice": "locate_device",
    "UpdateDevice": "update_device",
    "FindDeviceConfig": "find_device_config",
    "FindFileInfo": "find_file_info",
    "StreamDownloadedFile": "stream_downloaded_file",
}


def seed(store_backends, reconfig_backends, records=None):
    """Scripts the fakes with the development records; returns the DevelopmentStore."""
    records = records or DevelopmentStore()
    for method, name in STORE_METHODS.items():
        store_backends.store.script(method, reply=getattr(records, name))
    reconfig_backends.reconfig.script("ReconfigureDevice", reply=records.reconfigure_device)
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store-port", type=int, default=3001)
    parser.add_argument("--reconfig-port", type=int, default=3003)
    args = parser.parse_args(argv)
    store = FakeBackends(port=args.store_port).start()
    reconfig = FakeBackends(port=args.reconfig_port).start() \
        if args.reconfig_port != args.store_port else store
    # The fakes journal every request; a long development session does not need them.
    store.store.journal = store.store.shared_journal = _Discard()
    reconfig.reconfig.journal = reconfig.reconfig.shared_journal = _Discard()
    store.store.raw_journal = _Discard()
    reconfig.reconfig.raw_journal = _Discard()
    seed(store, reconfig)
    print(f"development store on {store.url}, reconfiguration service on {reconfig.url}; "
          f"API key {API_KEY!r} of account {ACCOUNT_ID!r}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        store.stop()
        if reconfig is not store:
            reconfig.stop()
    return 0


class _Discard(list):
    def append(self, item):
        pass


if __name__ == "__main__":
    sys.exit(main())
