#include "agent_server/src/v2/store_metrics.h"

#include <string>
#include <utility>

#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "platform/grpc/client.h"
#include "platform/log/logger.h"
#include "protocol/runtime/heap_bytes.h"
#include "protocol/src/clients/store_client.h"
#include "protocol/src/store_serde/store_serde.h"

namespace velmora_agent_server::v2::store_metrics {

namespace {
constexpr std::string_view kTarget = "velmora_agent_server::v2::store_metrics";
constexpr std::string_view kNoDevice = "Failed locating device to store metrics";
constexpr std::string_view kStoreMetricsPath = "/velmora.store.v1.Store/StoreMetrics";
}  // namespace

asio::awaitable<Result<agentpb::StoreMetricsResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::StoreMetricsRequest> request) {
  namespace store = ::velmora::store::v1;
  ::velmora::log::trace(kTarget, "handle()");
  agentpb::StoreMetricsRequest message = std::move(request.message);
  // Holds what the request holds, in each form it takes in turn (the metrics grow labels and
  // become the store's request, many times the agent's): nothing is built uncharged.
  CallMemory& memory = request.memory;
  if (message.agent_id.empty()) co_return Response<agentpb::StoreMetricsResponse>();

  store::StoreClient client(state.store_channel());
  store::FindDevicesRequest find;
  find.filter.emplace().agent_id = message.agent_id;
  auto found = co_await client.find_devices(std::move(find));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->devices.empty()) {
    ::velmora::log::error(kTarget, kNoDevice, {{"agent_id", message.agent_id}});
    co_return std::unexpected(Status(::velmora::grpc::Code::kNotFound, std::string(kNoDevice)));
  }
  const std::string device_id = std::move(found->devices.front().id);

  // Each family leaves the agent's form as it takes the store's: about the same size.
  std::vector<store::MetricFamily> families;
  families.reserve(message.metric_families.size());
  for (auto& family : message.metric_families) {
    families.push_back(::velmora::store_serde::metric_family(std::move(family)));
  }
  message = {};
  memory.message.set(::velmora::pb::heap_bytes(families));
  auto labelled = co_await label_metrics(state, device_id, std::move(families));
  if (!labelled) co_return std::unexpected(std::move(labelled.error()));
  memory.message.set(labelled->heap_bytes());

  // The store's request is held before it is encoded; refused, nothing stored, when it cannot
  // be. Room is left for the frame prefix, so that it is sent without a copy.
  const size_t stored = labelled->families();
  const size_t encoded_len = labelled->encoded_len() + ::velmora::grpc::kFramePrefixSize;
  auto held = co_await memory.hold(encoded_len);
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::string encoded;
  encoded.reserve(encoded_len);
  labelled->encode(encoded);
  *labelled = LabelledFamilies();
  memory.message.release();
  // The labelled families go out as the store's StoreMetricsRequest in their compact form
  // (see labelled_families.h); the typed client's store_metrics takes the expanded message.
  auto reply = co_await ::velmora::grpc::unary_call_encoded<store::StoreMetricsResponse>(
      state.store_channel(), kStoreMetricsPath, std::move(encoded));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  ::velmora::log::debug(kTarget, "Stored metrics", {{"n", std::to_string(stored)}});
  co_return Response<agentpb::StoreMetricsResponse>();
}

}  // namespace velmora_agent_server::v2::store_metrics
