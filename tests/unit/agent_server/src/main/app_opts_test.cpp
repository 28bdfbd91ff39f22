/*
 * Checks the path from command-line arguments to log settings: parse() gives a result,
 * from_matches() turns it into options, and log_level() and log_filter_rule() derive the level and
 * rule from those. It also covers from_args(), which ends the process on help, version or bad
 * input, and the exact help and version text.
 */
#include "agent_server/src/main/app_opts.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora_agent_server {
namespace {

using velmora::cli::Outcome;
using velmora::log::Level;

TEST(AppOpts, FlagsAndLevel) {
  struct Case {
    std::vector<std::string> args;
    AppOpts want;
    Level level;
    std::string_view rule;
  };
  // Trace wins over debug whatever the flag order: "-d -t" and "-td" set both fields, yet yield
  // kTrace. Short flags may be bundled, and systemd leaves the level alone.
  const Case cases[] = {
      {{}, {}, Level::kInfo, "velmora_agent_server=info"},
      {{"-d"}, {.debug = true}, Level::kDebug, "velmora_agent_server=debug"},
      {{"--debug"}, {.debug = true}, Level::kDebug, "velmora_agent_server=debug"},
      {{"-t"}, {.trace = true}, Level::kTrace, "velmora_agent_server=trace"},
      {{"-d", "-t"}, {.debug = true, .trace = true}, Level::kTrace, "velmora_agent_server=trace"},
      {{"-td"}, {.debug = true, .trace = true}, Level::kTrace, "velmora_agent_server=trace"},
      {{"-s"}, {.systemd = true}, Level::kInfo, "velmora_agent_server=info"},
      {{"--systemd", "--debug"},
       {.debug = true, .systemd = true},
       Level::kDebug,
       "velmora_agent_server=debug"},
      {{"-dst"},
       {.debug = true, .systemd = true, .trace = true},
       Level::kTrace,
       "velmora_agent_server=trace"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // parse() takes the program name as its first element, as in argv, so the cases can list flags
    // alone.
    args.insert(args.begin(), "velmora-agent-server");
    velmora::cli::ParseResult r = AppOpts::parse(args, false);
    // Stops at the first case that fails to parse, printing the parser's error, since the options
    // read next would mean nothing.
    ASSERT_EQ(r.outcome, Outcome::kMatched) << r.err;
    AppOpts opts = AppOpts::from_matches(r);
    EXPECT_EQ(opts, c.want) << c.rule;
    EXPECT_EQ(log_level(opts), c.level);
    EXPECT_EQ(log_filter_rule(opts), c.rule);
  }
}

TEST(AppOpts, HelpVersionAndErrorsEndTheProcess) {
  // Each exit case runs in a child process. The pattern is matched against standard error, so "^$"
  // requires it to stay empty for help and version.
  const char* help[] = {"velmora-agent-server", "-s", "--help"};
  EXPECT_EXIT(AppOpts::from_args(3, help), testing::ExitedWithCode(0), "^$");
  const char* version[] = {"velmora-agent-server", "-V"};
  EXPECT_EXIT(AppOpts::from_args(2, version), testing::ExitedWithCode(0), "^$");
  const char* unknown[] = {"velmora-agent-server", "--port", "80"};
  EXPECT_EXIT(AppOpts::from_args(3, unknown), testing::ExitedWithCode(1),
              "Found argument '--port' which wasn't expected, or isn't valid in this context");
  // Repeats count inside a bundle too, and the error names the long form although the short one
  // was given.
  const char* twice[] = {"velmora-agent-server", "-dd"};
  EXPECT_EXIT(AppOpts::from_args(2, twice), testing::ExitedWithCode(1),
              "The argument '--debug' was provided more than once, but cannot be used multiple "
              "times");
  // Valid flags return normally, so this call can run in the test process itself.
  const char* fine[] = {"velmora-agent-server", "-ds"};
  EXPECT_EQ(AppOpts::from_args(2, fine), (AppOpts{.debug = true, .systemd = true}));
}

TEST(AppOpts, HelpText) {
  // The directory part of the program path must not show up in the help. Flags without a
  // description still carry their padding, so the trailing spaces below are significant.
  std::vector<std::string> args = {"/srv/bin/velmora-agent-server", "-h"};
  EXPECT_EQ(AppOpts::parse(args, true).out,
            "velmora-agent-server 2.2.8\n"
            "\n"
            "USAGE:\n"
            "    velmora-agent-server [FLAGS]\n"
            "\n"
            "FLAGS:\n"
            "    -d, --debug      \n"
            "    -h, --help       Prints help information\n"
            "    -s, --systemd    \n"
            "    -t, --trace      \n"
            "    -V, --version    Prints version information\n");
  args = {"velmora-agent-server", "--version"};
  EXPECT_EQ(AppOpts::parse(args, false).out, "velmora-agent-server 2.2.8\n");
}

}  // namespace
}  // namespace velmora_agent_server
