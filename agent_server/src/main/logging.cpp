/*
 * Builds the process logger from the parsed options and installs it.
 */
#include "agent_server/src/main/logging.h"

#include "platform/log/style.h"

namespace velmora_agent_server {

std::unique_ptr<velmora::log::Logger> make_logger(const AppOpts& opts,
                                                  velmora::log::Logger::Options base) {
  // Both fields are overwritten whatever the caller put in base; its other fields pass through to
  // the Logger unchanged.
  base.timestamps = !opts.systemd;
  base.styled = velmora::log::stderr_styled_from_env();
  return std::make_unique<velmora::log::Logger>(
      velmora::log::Filter(std::string(kLogTarget), log_level(opts)), std::move(base));
}

void install_logger(const AppOpts& opts) {
  velmora::log::install(make_logger(opts));
}

}  // namespace velmora_agent_server
