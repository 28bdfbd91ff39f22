"""Python message classes for the schema in protocol/proto, generated on first use.

The classes come from Debian's protoc into a private temporary folder, so nothing generated
is ever written into the source tree.
"""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTO_DIR = os.path.join(ROOT, "protocol", "proto")
_out_dir = None


def _generate():
    global _out_dir
    if _out_dir is not None:
        return _out_dir
    out = tempfile.mkdtemp(prefix="velmora-pb2-")
    atexit.register(shutil.rmtree, out, True)
    files = []
    for base, _, names in os.walk(os.path.join(PROTO_DIR, "velmora")):
        files += [os.path.relpath(os.path.join(base, n), PROTO_DIR) for n in names if n.endswith(".proto")]
    for base, _, names in os.walk(os.path.join(PROTO_DIR, "google")):
        files += [os.path.relpath(os.path.join(base, n), PROTO_DIR) for n in names if n.endswith(".proto")]
    subprocess.run(["protoc", f"-I{PROTO_DIR}", "-I/usr/include", f"--python_out={out}", *sorted(files)],
                   check=True)
    # Namespace packages (no __init__.py): "google" is shared with the system protobuf.
    sys.path.append(out)
    _out_dir = out
    return out


def module(proto_path):
    """The _pb2 module of a schema file, e.g. module("velmora/store/v1/store_service.proto")."""
    _generate()
    name = proto_path[: -len(".proto")].replace("/", ".") + "_pb2"
    return importlib.import_module(name)


def service(full_name):
    """The service descriptor, e.g. service("velmora.store.v1.Store")."""
    package, _, short = full_name.rpartition(".")
    folder = package.replace(".", "/")
    for name in sorted(os.listdir(os.path.join(PROTO_DIR, folder))):
        if name.endswith(".proto"):
            mod = module(f"{folder}/{name}")
            if short in mod.DESCRIPTOR.services_by_name:
                return mod.DESCRIPTOR.services_by_name[short]
    raise KeyError(full_name)


def message_class(full_name):
    """The message class of a full name, e.g. message_class("velmora.store.v1.Device")."""
    from google.protobuf import message_factory, symbol_database

    _generate()
    package = full_name.rsplit(".", 1)[0]
    folder = os.path.join(PROTO_DIR, *package.split(".")[:3])
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".proto"):
                module(os.path.relpath(os.path.join(folder, name), PROTO_DIR))
    return symbol_database.Default().GetSymbol(full_name)
