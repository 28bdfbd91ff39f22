/*
 * Lifts the process's soft limit on open files as far as its hard limit allows.
 */
#include "agent_server/src/main/open_file_limit.h"

#include <cerrno>

namespace velmora_agent_server {

std::expected<rlimit, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (limit.rlim_cur == limit.rlim_max) return limit;
  // An unprivileged process may raise its soft limit up to the hard one.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return limit;
}

}  // namespace velmora_agent_server
