/*
 * Carries over a Lua module's name and script file id, for config and config_lambda alike.
 */
#include "protocol/src/agent_serde/agent_serde.h"

namespace velmora::agent_serde {

agent::LuaModule lua_module(store::DeviceConfig::LuaModule source) {
  agent::LuaModule out;
  out.module = std::move(source.module);
  out.script_file_id = std::move(source.script_file_id);
  return out;
}

}  // namespace velmora::agent_serde
