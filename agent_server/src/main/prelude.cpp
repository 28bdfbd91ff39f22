/*
 * Runs the first start-up steps in order and hands their results to main.
 */
#include "agent_server/src/main/prelude.h"

#include "agent_server/src/main/logging.h"
#include "platform/log/logger.h"

namespace velmora_agent_server {

std::expected<Prelude, AddrParseError> run_prelude(int argc, const char* const* argv) {
  AppOpts opts = AppOpts::from_args(argc, argv);
  // Installed before the port is parsed, so that the listening line below has a logger to go to.
  install_logger(opts);
  auto address = parse_listen_address(listen_port_text());
  if (!address) return std::unexpected(address.error());
  velmora::log::info(kLogTarget, listening_message(*address));
  return Prelude{opts, *address};
}

}  // namespace velmora_agent_server
