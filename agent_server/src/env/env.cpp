/*
 * Turns environment variables into owned strings; env_text decides what counts as missing and
 * env_text_or only adds the fallback.
 */
#include "agent_server/src/env/env.h"

#include <cstdlib>

#include "platform/text/utf8.h"

namespace velmora_agent_server {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !velmora::text::valid_utf8(value)) return std::nullopt;
  // Copied because a later setenv may invalidate getenv's pointer.
  return std::string(value);
}

std::string env_text_or(const char* name, const char* fallback) {
  return env_text(name).value_or(fallback);
}

}  // namespace velmora_agent_server
