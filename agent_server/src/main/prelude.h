#pragma once
// The start-up steps that come before any backend is contacted: the command line, the
// logger, the listen address and its "Listening on" line.

#include <expected>

#include "agent_server/src/main/app_opts.h"
#include "agent_server/src/main/listen_address.h"

namespace velmora_agent_server {

struct Prelude {
  AppOpts opts;
  ListenAddress address;
};

// Parses the command line (help, version and usage errors end the process there), installs
// the logger, reads PORT and, when it gives a port, logs "Listening on {address} for http".
// An invalid PORT is returned without that line; the caller writes the "Error: " line.
std::expected<Prelude, AddrParseError> run_prelude(int argc, const char* const* argv);

}  // namespace velmora_agent_server
