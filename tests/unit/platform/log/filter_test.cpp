#include "platform/log/filter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/log/style.h"

namespace velmora::log {
namespace {

TEST(LogFilter, Parse) {
  auto f = Filter::parse("velmora_agent_server=debug");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->target(), "velmora_agent_server");
  EXPECT_EQ(f->max_level(), Level::kDebug);
  EXPECT_EQ(Filter::parse("x=TRACE")->max_level(), Level::kTrace);
  for (std::string_view bad : {"", "velmora_agent_server", "=info", "x=loud", "x="}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogFilter, Matches) {
  struct Case {
    Level rule;
    Level level;
    std::string_view target;
    bool pass;
  };
  const Case cases[] = {
      {Level::kInfo, Level::kInfo, "velmora_agent_server", true},
      {Level::kInfo, Level::kError, "velmora_agent_server::v2", true},
      {Level::kInfo, Level::kWarn, "velmora_agent_server::v2::tunnel", true},
      {Level::kInfo, Level::kDebug, "velmora_agent_server", false},
      {Level::kDebug, Level::kDebug, "velmora_agent_server::v2", true},
      {Level::kDebug, Level::kTrace, "velmora_agent_server::v2", false},
      {Level::kTrace, Level::kTrace, "velmora_agent_server::v2::startup", true},
      // Other targets are dropped whatever their level.
      {Level::kTrace, Level::kError, "common::device_quota", false},
      {Level::kTrace, Level::kError, "velmora::grpc", false},
      {Level::kTrace, Level::kError, "", false},
      {Level::kTrace, Level::kError, "velmora_agent", false},
      {Level::kTrace, Level::kError, "Velmora_agent_server", false},
      {Level::kTrace, Level::kError, "crate::velmora_agent_server", false},
      // The rule is a plain prefix of the target, as for every target this program logs under.
      {Level::kInfo, Level::kInfo, "velmora_agent_server_tools", true},
      {Level::kInfo, Level::kDebug, "velmora_agent_server_tools", false},
  };
  for (const Case& c : cases) {
    Filter f("velmora_agent_server", c.rule);
    EXPECT_EQ(f.matches(c.level, c.target), c.pass)
        << level_name(c.rule) << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogStyle, Choice) {
  EXPECT_EQ(parse_style_choice(std::nullopt), StyleChoice::kAuto);
  EXPECT_EQ(parse_style_choice("auto"), StyleChoice::kAuto);
  EXPECT_EQ(parse_style_choice("always"), StyleChoice::kAlways);
  EXPECT_EQ(parse_style_choice("never"), StyleChoice::kNever);
  EXPECT_EQ(parse_style_choice("ALWAYS"), StyleChoice::kAuto);
  EXPECT_EQ(parse_style_choice(""), StyleChoice::kAuto);
  EXPECT_TRUE(resolve_style(StyleChoice::kAlways, -1));
  EXPECT_FALSE(resolve_style(StyleChoice::kNever, -1));
  // Not a terminal.
  EXPECT_FALSE(resolve_style(StyleChoice::kAuto, -1));
}

// Auto colours only on a terminal that understands colours.
TEST(LogStyle, AutoOnTerminal) {
  const char* saved = getenv("TERM");
  std::optional<std::string> saved_term = saved ? std::optional<std::string>(saved) : std::nullopt;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  struct Case {
    const char* term;
    const char* no_color;
    bool styled;
  };
  const Case cases[] = {
      {"xterm-256color", nullptr, true}, {"xterm", "", true},   {"dumb", nullptr, false},
      {nullptr, nullptr, false},         {"xterm", "1", false},
  };
  for (const Case& c : cases) {
    c.term ? setenv("TERM", c.term, 1) : unsetenv("TERM");
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    EXPECT_EQ(resolve_style(StyleChoice::kAuto, terminal), c.styled)
        << (c.term ? c.term : "unset") << " " << (c.no_color ? c.no_color : "unset");
    EXPECT_TRUE(resolve_style(StyleChoice::kAlways, terminal));
    EXPECT_FALSE(resolve_style(StyleChoice::kNever, terminal));
  }
  unsetenv("NO_COLOR");
  saved_term ? setenv("TERM", saved_term->c_str(), 1) : unsetenv("TERM");
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace velmora::log
