#pragma once
// The reflection service of the agent server, built from the schema embedded at build time.

#include <expected>
#include <string>
#include <string_view>

#include "protocol/reflection/reflection.h"

namespace velmora_agent_server {

// The services a list request names, in this order. The store, reconfiguration and lambda
// services are described by the schema (and found by symbol) but not listed.
inline constexpr std::string_view kListedServices[] = {
    "velmora.agent.v2.Agent",
    "grpc.reflection.v1.ServerReflection",
};

// Builds the reflection state from the schema's descriptor set followed by the reflection
// protocol's own file. Fails only when an embedded set is malformed, which the build rules out.
std::expected<velmora::reflection::Reflection, std::string> build_reflection_service();

namespace embedded {
// Encoded FileDescriptorSet of every schema file and its imports, with source info.
std::string_view schema_descriptor_set();
// Encoded FileDescriptorSet holding "reflection_v1.proto" alone.
std::string_view reflection_v1_descriptor_set();
}  // namespace embedded

}  // namespace velmora_agent_server
