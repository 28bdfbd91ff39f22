/*
 * Holds the process-level helpers main uses: signal handling, the worker count and the two ways of
 * reporting a fatal error. Both reports go straight to standard error, but only write_error_line
 * passes its text through redact_secrets.
 */
#include "agent_server/src/main/process.h"

#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "agent_server/src/consts.h"
#include "agent_server/src/env/env.h"
#include "platform/log/logger.h"
#include "platform/log/redact.h"

namespace velmora_agent_server {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would not end.
  if (from.empty()) return;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

unsigned worker_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Respects a CPU affinity mask, so a process pinned to 2 of 16 processors gets 2 workers.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  return n > 0 ? n : 1;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  for (const char* name :
       {consts::env_vars::STORE_URL, consts::env_vars::RECONFIG_URL, consts::env_vars::REDIS_URL}) {
    auto url = env_text(name);
    if (!url) continue;
    auto password = velmora::log::url_password(*url);
    if (!password || password->empty()) continue;
    // The whole URL goes first: once the password inside it had been replaced, the text would no
    // longer match the URL.
    replace_all(out, *url, velmora::log::redact_url_password(*url));
    replace_all(out, *password, "***");
  }
  return out;
}

void write_error_line(std::string_view debug_text) {
  velmora::log::write_stderr(fmt::format("Error: {}\n", redact_secrets(debug_text)));
}

void runtime_build_failed(std::string_view os_error_debug) {
  velmora::log::write_stderr(
      fmt::format("fatal: Failed building the Runtime: {}\n", os_error_debug));
  // Ends at once, without running destructors or atexit handlers.
  std::_Exit(101);
}

}  // namespace velmora_agent_server
