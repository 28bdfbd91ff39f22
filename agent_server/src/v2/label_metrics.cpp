// The labelling half of StoreMetrics: where the reporting device sits, as labels.

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/src/consts.h"
#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/store_metrics.h"
#include "protocol/src/clients/store_client.h"

namespace velmora_agent_server::v2::store_metrics {

namespace {

namespace store = ::velmora::store::v1;
using consts::prometheus::LABEL_NAME_PREFIX_CHASSIS_ID;

// A stored parent chain may loop or run absurdly deep; the walk ends at the first id it has
// seen already or once the chain is this long.
constexpr size_t kMaxChassisChain = 64;

// The names the server sets itself. An agent's own label of one of these names would let it
// file its metrics under another device, facility or team, and would leave a metric with
// one name twice, which the Prometheus data model forbids; such labels are dropped.
constexpr std::array<std::string_view, 10> kServerLabelNames = {
    "velmora_chassisId", "velmora_chassis",    "velmora_instance", "velmora_deviceId",
    "velmora_device",    "velmora_facilityId", "velmora_facility", "velmora_teamId",
    "velmora_team",      "velmora_job",
};

bool asserted_by_server(std::string_view name) {
  if (!name.starts_with("velmora_")) return false;  // the usual case, decided at once
  if (name.starts_with(LABEL_NAME_PREFIX_CHASSIS_ID)) return true;
  return std::find(kServerLabelNames.begin(), kServerLabelNames.end(), name) !=
         kServerLabelNames.end();
}

store::MetricLabelPair label(std::string name, std::string value) {
  store::MetricLabelPair pair;
  pair.name = std::move(name);
  pair.value = std::move(value);
  return pair;
}

// The device's own chassis, then each parent in turn. An id enters the chain before it is
// looked up, so one whose lookup fails or finds nothing still counts; a failed lookup only
// ends the walk.
asio::awaitable<std::vector<std::string>> chassis_chain(
    store::StoreClient& client, const std::optional<store::Device>& device) {
  std::vector<std::string> chain;
  if (!device || !device->chassis_id) co_return chain;
  std::optional<std::string> current = device->chassis_id;
  while (current) {
    if (std::find(chain.begin(), chain.end(), *current) != chain.end()) break;
    chain.push_back(*current);
    if (chain.size() >= kMaxChassisChain) break;
    store::FindChassisRequest find;
    find.id = std::move(*current);
    find.include_related = false;
    auto found = co_await client.find_chassis(std::move(find));
    if (!found || !found->chassis) break;
    current = std::move(found->chassis->parent_chassis_id);
  }
  co_return chain;
}

}  // namespace

asio::awaitable<std::expected<LabelledFamilies, Status>> label_metrics(
    const AgentGrpcServerV2& state, std::string_view device_id,
    std::vector<store::MetricFamily> families) {
  store::StoreClient client(state.store_channel());
  store::LocateDeviceRequest locate;
  locate.id = std::string(device_id);
  auto located = co_await client.locate_device(std::move(locate));
  if (!located) co_return std::unexpected(std::move(located.error()));
  auto& place = *located;
  const std::vector<std::string> chain = co_await chassis_chain(client, place.device);

  std::vector<store::MetricLabelPair> labels;
  labels.reserve(chain.size() + 11);
  if (place.chassis) {
    labels.push_back(label("velmora_chassisId", place.chassis->id));
    labels.push_back(label("velmora_chassis", place.chassis->name));
  }
  for (const auto& id : chain) {
    labels.push_back(label(std::string(LABEL_NAME_PREFIX_CHASSIS_ID) + id, "1"));
  }
  if (place.device) {
    labels.push_back(label("velmora_instance", place.device->name));
    labels.push_back(label("velmora_deviceId", place.device->id));
    labels.push_back(label("velmora_device", place.device->name));
  }
  if (place.facility) {
    labels.push_back(label("velmora_facilityId", place.facility->id));
    labels.push_back(label("velmora_facility", place.facility->name));
  }
  if (place.team) {
    labels.push_back(label("velmora_teamId", place.team->id));
    labels.push_back(label("velmora_team", place.team->name));
  }
  labels.push_back(label("velmora_job", "velmora-agent"));

  for (auto& family : families) {
    for (auto& metric : family.metrics) {
      std::erase_if(metric.labels,
                    [](const store::MetricLabelPair& own) { return asserted_by_server(own.name); });
    }
  }
  co_return LabelledFamilies(std::move(families), labels);
}

}  // namespace velmora_agent_server::v2::store_metrics
