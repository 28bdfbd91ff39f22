#pragma once
// The memory budget all client connections share. By default a quarter of physical memory or
// of RLIMIT_AS; VELMORA_PROCESS_MEMORY_BUDGET (bytes) sets it instead, for an operator who
// knows the process's share better (a container's limit, which neither figure sees).

#include <expected>
#include <optional>
#include <string>

namespace velmora_agent_server {

inline constexpr const char* kProcessMemoryBudgetVar = "VELMORA_PROCESS_MEMORY_BUDGET";

// Applies the variable's value when set: the limit now in force, nothing when the variable is
// unset, or the text of a value that is not a positive number of bytes (the default stays).
std::expected<std::optional<size_t>, std::string> apply_process_memory_budget();

}  // namespace velmora_agent_server
