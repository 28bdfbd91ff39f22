/*
 * Turns the command line into AppOpts and derives the logger's level from it. Both from_args and
 * parse use the parser that app_command builds, so they accept the same flags, and from_matches
 * reads the result by those flag names.
 */
#include "agent_server/src/main/app_opts.h"

#include <fmt/format.h>

#include <cctype>

namespace velmora_agent_server {

velmora::cli::Command app_command() {
  velmora::cli::Command command{std::string(kProgramName), std::string(kVersion)};
  command.flag("debug", 'd').flag("systemd", 's').flag("trace", 't');
  return command;
}

AppOpts AppOpts::from_args(int argc, const char* const* argv) {
  return from_matches(app_command().parse_or_exit(argc, argv));
}

velmora::cli::ParseResult AppOpts::parse(std::span<const std::string> args, bool colour) {
  return app_command().parse(args, colour);
}

// The names looked up here must match those registered in app_command.
AppOpts AppOpts::from_matches(const velmora::cli::ParseResult& matched) {
  return AppOpts{
      .debug = matched.is_present("debug"),
      .systemd = matched.is_present("systemd"),
      .trace = matched.is_present("trace"),
  };
}

velmora::log::Level log_level(const AppOpts& opts) {
  // Tested first, so with both -d and -t given the level is trace.
  if (opts.trace) return velmora::log::Level::kTrace;
  if (opts.debug) return velmora::log::Level::kDebug;
  return velmora::log::Level::kInfo;
}

std::string log_filter_rule(const AppOpts& opts) {
  std::string level(velmora::log::level_name(log_level(opts)));
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}={}", kLogTarget, level);
}

}  // namespace velmora_agent_server
