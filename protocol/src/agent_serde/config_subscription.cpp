/*
 * Carries a stored subscription's id, metric family pattern and capture interval to the agent, as
 * config's per-element step.
 */
#include "protocol/src/agent_serde/agent_serde.h"

namespace velmora::agent_serde {

agent::Subscription config_subscription(store::DeviceConfig::Subscription source) {
  agent::Subscription out;
  out.id = std::move(source.id);
  out.metric_family_regex = std::move(source.metric_family_regex);
  out.capture_interval_ms = source.capture_interval_ms;
  return out;
}

}  // namespace velmora::agent_serde
