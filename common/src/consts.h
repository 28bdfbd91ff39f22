#pragma once
// Names shared by the server's parts that are not the agent server's own, grouped by topic.

#include <string>
#include <string_view>

namespace common::consts::service_offerings {

// The service id under which the record store keeps the Keldra offering when the deployment
// names none (20 characters in the agent-id alphabet).
inline constexpr std::string_view DEFAULT_DOLVANE_KELDRA_SERVICE_ID = "dolvanekeldra0000000";

// The service id of the Keldra offering, the plan-bearing one: the default until start-up
// sets the deployment's own, the same for every account and every call afterwards.
std::string_view DOLVANE_KELDRA_SERVICE_ID();

// Called once at start-up, before the first call is served; never while calls run.
void set_dolvane_keldra_service_id(std::string id);

}  // namespace common::consts::service_offerings
