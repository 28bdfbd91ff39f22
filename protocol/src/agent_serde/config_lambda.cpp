/*
 * Converts one stored lambda for the agent, as config's per-element step. The ids and content type
 * are moved, and the lambda's own Lua modules pass through lua_module in order.
 */
#include "protocol/src/agent_serde/agent_serde.h"
#include "protocol/src/agent_serde/convert_list.h"

namespace velmora::agent_serde {

agent::Lambda config_lambda(store::DeviceConfig::Lambda source) {
  agent::Lambda out;
  out.id = std::move(source.id);
  out.script_file_id = std::move(source.script_file_id);
  out.script_content_type = std::move(source.script_content_type);
  out.trigger_type_id = std::move(source.trigger_type_id);
  out.lua_modules =
      detail::convert_list<agent::LuaModule>(std::move(source.lua_modules), lua_module);
  return out;
}

}  // namespace velmora::agent_serde
