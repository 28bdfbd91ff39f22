/*
 * Applies an operator's memory budget from the environment to the process-wide gRPC budget.
 */
#include "agent_server/src/main/process_memory_budget.h"

#include "agent_server/src/env/env.h"
#include "platform/grpc/memory_budget.h"

namespace velmora_agent_server {

std::expected<std::optional<size_t>, std::string> apply_process_memory_budget() {
  auto text = env_text(kProcessMemoryBudgetVar);
  if (!text) return std::nullopt;
  auto limit = velmora::grpc::parse_memory_budget(*text);
  // Hands back the rejected text so the caller can log it; set_limit has not been called.
  if (!limit) return std::unexpected(*text);
  velmora::grpc::MemoryBudget::process().set_limit(*limit);
  return limit;
}

}  // namespace velmora_agent_server
