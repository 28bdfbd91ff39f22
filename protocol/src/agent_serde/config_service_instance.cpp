/*
 * Keeps only the service id, plan id and metadata of a stored service instance, as config's
 * per-element step.
 */
#include "protocol/src/agent_serde/agent_serde.h"

namespace velmora::agent_serde {

agent::ServiceInstance config_service_instance(store::DeviceConfig::ServiceInstance source) {
  agent::ServiceInstance out;
  out.service_id = std::move(source.service_id);
  out.plan_id = std::move(source.plan_id);
  out.metadata = std::move(source.metadata);
  return out;
}

}  // namespace velmora::agent_serde
