#pragma once

// Conversions of store records into the agent messages that the GetConfig and GetFileInfo
// handlers answer with. Each takes the record by value and moves its texts, lists and maps
// into the result; the store-only fields are dropped. None can fail.

#include "velmora/agent/v2/config.vpb.h"
#include "velmora/agent/v2/file.vpb.h"
#include "velmora/store/v1/device_config.vpb.h"
#include "velmora/store/v1/file_info.vpb.h"

namespace velmora::agent_serde {

namespace agent = ::velmora::agent::v2;
namespace store = ::velmora::store::v1;

// The device configuration as the agent sees it. The indicator LED is narrowed to the
// agent's three values: 0 and 1 kept, anything else the LED off (2).
agent::Config config(store::DeviceConfig source);
agent::Subscription config_subscription(store::DeviceConfig::Subscription source);
// Drops the instance's own id and dashboard URL.
agent::ServiceInstance config_service_instance(store::DeviceConfig::ServiceInstance source);
agent::Lambda config_lambda(store::DeviceConfig::Lambda source);
agent::LambdaTriggerType config_lambda_trigger_type(store::DeviceConfig::LambdaTriggerType source);
agent::LuaModule lua_module(store::DeviceConfig::LuaModule source);
// Drops the creation stamp.
agent::FileInfo file_info(store::FileInfo source);

}  // namespace velmora::agent_serde
