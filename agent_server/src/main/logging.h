#pragma once
// The process logger as the command line asks for it.

#include <memory>

#include "agent_server/src/main/app_opts.h"
#include "platform/log/logger.h"

namespace velmora_agent_server {

// A logger whose filter is the rule chosen from `opts` and nothing else: no filter from the
// environment is read. `base` supplies the sink and clock (tests); its timestamps and
// styling are set here from `opts` and VELMORA_LOG_STYLE.
std::unique_ptr<velmora::log::Logger> make_logger(const AppOpts& opts,
                                                  velmora::log::Logger::Options base = {});

// Installs make_logger(opts) as the process logger (once, before other threads log).
void install_logger(const AppOpts& opts);

}  // namespace velmora_agent_server
