#pragma once
// StoreMetrics: an agent's batch of metric families, labelled with where its device sits
// (chassis and their parents, facility, team) and stored in the record store in one call.

#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>
#include <vector>

#include "agent_server/src/v2/agent.h"
#include "agent_server/src/v2/labelled_families.h"
#include "velmora/store/v1/metrics.vpb.h"

namespace velmora_agent_server::v2 {
class AgentGrpcServerV2;
}

namespace velmora_agent_server::v2::store_metrics {

asio::awaitable<Result<agentpb::StoreMetricsResponse>> handle(
    const AgentGrpcServerV2& state, Request<agentpb::StoreMetricsRequest> request);

// Labels every metric of `families` with the device's placement, after the metric's own
// labels (less any the server asserts itself). The placement is looked up once: one
// LocateDevice call, then one FindChassis call per link of the parent-chassis chain. Only a
// failed LocateDevice fails it.
asio::awaitable<std::expected<LabelledFamilies, Status>> label_metrics(
    const AgentGrpcServerV2& state, std::string_view device_id,
    std::vector<::velmora::store::v1::MetricFamily> families);

}  // namespace velmora_agent_server::v2::store_metrics
