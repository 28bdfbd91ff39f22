#pragma once
// The parsed command line: three flags without values.

#include <span>
#include <string>
#include <string_view>

#include "platform/cli/command.h"
#include "platform/log/level.h"

namespace velmora_agent_server {

inline constexpr std::string_view kProgramName = "velmora-agent-server";
inline constexpr std::string_view kVersion = "2.2.8";
// The log target of the program; the filter passes only targets that begin with it.
inline constexpr std::string_view kLogTarget = "velmora_agent_server";

struct AppOpts {
  bool debug = false;    // the program's records down to debug
  bool systemd = false;  // no timestamps: the supervisor stamps lines itself
  bool trace = false;    // the program's records down to trace; wins over debug

  // Parses the process arguments. On help, version or a usage error writes the text to its
  // stream and ends the process (status 0, 0 and 1).
  static AppOpts from_args(int argc, const char* const* argv);

  // The same without ending the process: the parser's outcome and texts.
  static velmora::cli::ParseResult parse(std::span<const std::string> args, bool colour);
  static AppOpts from_matches(const velmora::cli::ParseResult& matched);

  bool operator==(const AppOpts&) const = default;
};

// The parser with the program's identity and flags.
velmora::cli::Command app_command();

// trace, else debug, else info.
velmora::log::Level log_level(const AppOpts& opts);

// The single filter rule: "velmora_agent_server=trace", "=debug" or "=info".
std::string log_filter_rule(const AppOpts& opts);

}  // namespace velmora_agent_server
