#pragma once
// Settings of the agent operations, each read once from its environment variable at
// start-up (before the first call is served) and never again.

#include <string>

namespace velmora_agent_server::v2 {

// TRUST_CURRENT_USER_ID: on only when the value is exactly "true".
bool trust_current_user_id_from_env();

// DOLVANE_KELDRA_SERVICE_ID: the service id of the Keldra offering, else the built-in one.
std::string dolvane_keldra_service_id_from_env();

}  // namespace velmora_agent_server::v2
