#pragma once
// Environment variables are read as text: a value that is not valid UTF-8 counts as missing,
// while an empty value is a value.

#include <optional>
#include <string>

namespace velmora_agent_server {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The variable's value, or `fallback` when env_text gives nothing.
std::string env_text_or(const char* name, const char* fallback);

}  // namespace velmora_agent_server
