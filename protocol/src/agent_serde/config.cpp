/*
 * Builds the agent's view of a stored device configuration in one pass over its fields. Plain
 * texts, id lists and tags are moved straight across, while each list of nested records goes
 * through convert_list with the converter for its element type, so the stored order is kept.
 */
#include <cstdint>

#include "protocol/src/agent_serde/agent_serde.h"
#include "protocol/src/agent_serde/convert_list.h"

namespace velmora::agent_serde {

namespace {

// The store knows more LED states than the agent; every state the agent lacks, unknown
// numbers included, shows as off.
int32_t narrow_indicator_led(int32_t stored) {
  // The unsigned cast lets one comparison reject negatives too: -1 becomes 4294967295 and ends up
  // as ILED_Off, just as 2 or 7 does.
  return static_cast<uint32_t>(stored) < 2 ? stored : agent::ILED_Off;
}

}  // namespace

agent::Config config(store::DeviceConfig source) {
  using detail::convert_list;
  agent::Config out;
  out.id = std::move(source.id);
  out.agent_id = std::move(source.agent_id);
  out.chassis_id = std::move(source.chassis_id);
  out.chassis_type_id = std::move(source.chassis_type_id);
  out.subscriptions =
      convert_list<agent::Subscription>(std::move(source.subscriptions), config_subscription);
  out.hat_id = std::move(source.hat_id);
  out.hat_type_id = std::move(source.hat_type_id);
  out.file_ids = std::move(source.file_ids);
  out.service_instances = convert_list<agent::ServiceInstance>(std::move(source.service_instances),
                                                               config_service_instance);
  // With no stored LED state nothing is assigned, so a missing value is not narrowed to off.
  if (source.indicator_led) out.indicator_led = narrow_indicator_led(*source.indicator_led);
  out.lambdas = convert_list<agent::Lambda>(std::move(source.lambdas), config_lambda);
  out.tags = std::move(source.tags);
  out.lambda_trigger_types = convert_list<agent::LambdaTriggerType>(
      std::move(source.lambda_trigger_types), config_lambda_trigger_type);
  out.device_type_id = std::move(source.device_type_id);
  out.file_infos = convert_list<agent::FileInfo>(std::move(source.file_infos), file_info);
  // These are the configuration's own modules; those belonging to a lambda are converted in
  // config_lambda.
  out.lua_modules = convert_list<agent::LuaModule>(std::move(source.lua_modules), lua_module);
  return out;
}

}  // namespace velmora::agent_serde
