// Decodes arbitrary bytes as each message type the server reads (agent requests and tunnel
// frames, store and reconfiguration replies). The first byte picks the type. A decoded
// message must encode, decode again and encode to the same length: decoding never accepts
// what the encoder cannot write back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "protocol/runtime/message_ops.h"
#include "velmora_registry.vpb.h"

namespace {

constexpr std::string_view kTypes[] = {
    // Agent requests and frames.
    "velmora.agent.v2.StartupRequest",
    "velmora.agent.v2.GetConfigRequest",
    "velmora.agent.v2.GetFileInfoRequest",
    "velmora.agent.v2.StreamFileContentsRequest",
    "velmora.agent.v2.UpdateAgentActionRequest",
    "velmora.agent.v2.NoopRequest",
    "velmora.agent.v2.StoreMetricsRequest",
    "velmora.agent.v2.StoreRedfishComputerSystemRequest",
    "velmora.agent.v2.TunnelAgentToServer",
    "velmora.agent.v2.TunnelRpcRequest",
    // Store replies.
    "velmora.store.v1.FindDevicesResponse",
    "velmora.store.v1.CreateDeviceResponse",
    "velmora.store.v1.UpdateDeviceResponse",
    "velmora.store.v1.TrackActiveDeviceResponse",
    "velmora.store.v1.FindDeviceResponse",
    "velmora.store.v1.LocateDeviceResponse",
    "velmora.store.v1.FindChassisResponse",
    "velmora.store.v1.FindApiKeysResponse",
    "velmora.store.v1.FindPlanResponse",
    "velmora.store.v1.FindServiceInstancesResponse",
    "velmora.store.v1.FindDeviceConfigResponse",
    "velmora.store.v1.FindFileInfoResponse",
    "velmora.store.v1.StreamDownloadedFileResponse",
    "velmora.store.v1.UpsertRedfishComputerSystemResponse",
    "velmora.store.v1.UpsertRedfishEthernetInterfacesResponse",
    "velmora.store.v1.StoreMetricsResponse",
    // Reconfiguration replies.
    "velmora.reconfig.v1.ReconfigureDeviceResponse",
    "velmora.reconfig.v1.NoopResponse",
};
constexpr size_t kCount = sizeof(kTypes) / sizeof(kTypes[0]);

const velmora::pb::MessageOps* ops_for(size_t i) {
  static const velmora::pb::MessageOps* table[kCount] = {};
  if (table[i] == nullptr) {
    table[i] = velmora::pb::find_message(kTypes[i]);
    if (table[i] == nullptr) {
      std::fprintf(stderr, "codec_fuzz: unknown type %.*s\n", static_cast<int>(kTypes[i].size()),
                   kTypes[i].data());
      std::abort();
    }
  }
  return table[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const velmora::pb::MessageOps* ops = ops_for(data[0] % kCount);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto first = ops->roundtrip(input);
  if (!first) {
    if (first.error().description.empty()) std::abort();  // every failure says why
    return 0;
  }
  auto second = ops->roundtrip(*first);
  if (!second || second->size() != first->size()) {
    std::fprintf(stderr, "codec_fuzz: %.*s: %zu bytes re-encoded, then %s\n",
                 static_cast<int>(kTypes[data[0] % kCount].size()), kTypes[data[0] % kCount].data(),
                 first->size(), second ? "a different length" : second.error().description.c_str());
    std::abort();
  }
  return 0;
}
