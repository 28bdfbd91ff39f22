/*
 * Reads two start-up settings through env_text, whose result may be absent, and gives each a
 * defined value in that case.
 */
#include "agent_server/src/v2/settings_env.h"

#include "agent_server/src/consts.h"
#include "agent_server/src/main/env.h"
#include "common/src/consts.h"

namespace velmora_agent_server::v2 {

bool trust_current_user_id_from_env() {
  // An absent value compares unequal, so an unset variable gives false, as does "TRUE" or "1".
  return env_text(consts::env_vars::TRUST_CURRENT_USER_ID) == "true";
}

std::string dolvane_keldra_service_id_from_env() {
  const auto fallback = ::common::consts::service_offerings::DEFAULT_DOLVANE_KELDRA_SERVICE_ID;
  return env_text(consts::env_vars::DOLVANE_KELDRA_SERVICE_ID).value_or(std::string(fallback));
}

}  // namespace velmora_agent_server::v2
