"""Reads the descriptor sets the agent server embeds with python protobuf, an independent
decoder: every file must parse, every import must resolve inside the sets, and the services
the reflection service names must be described.

usage: check_descriptor_sets.py <schema set> <reflection_v1 set>
"""

import sys

from google.protobuf import descriptor_pb2, descriptor_pool


def load(path):
    data = open(path, "rb").read()
    fds = descriptor_pb2.FileDescriptorSet()
    fds.ParseFromString(data)
    # Parsing is lenient about trailing garbage only if it is valid wire data; a re-encoding
    # of the same length shows that nothing was skipped as unknown.
    assert len(fds.SerializeToString()) == len(data), path
    return fds


def main(schema_path, reflection_path):
    schema = load(schema_path)
    reflection = load(reflection_path)
    assert [f.name for f in reflection.file] == ["reflection_v1.proto"], reflection.file
    assert not reflection.file[0].dependency

    pool = descriptor_pool.DescriptorPool()
    for f in list(schema.file) + list(reflection.file):
        pool.Add(f)  # resolves every import against the files added before it
    for name in ("velmora.agent.v2.Agent", "grpc.reflection.v1.ServerReflection",
                 "velmora.store.v1.Store", "velmora.reconfig.v1.Reconfig"):
        pool.FindServiceByName(name)
    agent = pool.FindServiceByName("velmora.agent.v2.Agent")
    assert agent.FindMethodByName("Startup") is not None
    info = pool.FindServiceByName("grpc.reflection.v1.ServerReflection").methods[0]
    assert info.name == "ServerReflectionInfo"
    assert info.input_type.full_name == "grpc.reflection.v1.ServerReflectionRequest"
    assert all(f.HasField("source_code_info") for f in schema.file)
    print(f"ok: {len(schema.file)} schema files, reflection_v1.proto")


if __name__ == "__main__":
    main(*sys.argv[1:3])
