#pragma once
// Every tunnel holds descriptors (its connection, and a Redis subscriber once bound), so the
// soft limit on open files that a shell or service manager hands down (often 1024) would cap
// the number of agents far below what the process can serve.

#include <sys/resource.h>

#include <expected>
#include <system_error>

namespace velmora_agent_server {

// Raises the soft limit on open files to the hard limit. The limits in force afterwards, or
// the error of setrlimit (the old limit then stays).
std::expected<rlimit, std::error_code> raise_open_file_limit();

}  // namespace velmora_agent_server
