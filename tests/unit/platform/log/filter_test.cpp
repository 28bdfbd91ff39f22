#include "platform/log/filter.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::log
