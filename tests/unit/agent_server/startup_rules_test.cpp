// The pure rules of Startup: readable metadata text, tenant ownership of looked-up devices,
// and the Debian architecture of an agent's reported architecture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_server/src/v2/device_owner.h"
#include "agent_server/src/v2/metadata.h"
#include "agent_server/src/v2/startup.h"

namespace velmora_agent_server::v2 {
namespace {

TEST(StartupRules, DebianArchitectureOfReportedArchitecture) {
  // The match is exact: upper case, a trailing space or an unlisted name gives nullopt. Even
  // "arm64", itself a Debian name, is refused as input.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"x86_64", "amd64"},      {"aarch64", "arm64"},      {"arm", "armhf"},
      {"X86_64", std::nullopt}, {"armv7", std::nullopt},   {"i686", std::nullopt},
      {"", std::nullopt},       {"x86_64 ", std::nullopt}, {"arm64", std::nullopt},
  };
  for (const auto& [rust_arch, debian] : cases) {
    EXPECT_EQ(startup::rust_to_debian_host_arch(rust_arch), debian) << rust_arch;
  }
}

TEST(StartupRules, ReadableMetadataText) {
  // Tab is accepted among the control characters, while NUL, newline, 0x1f, 0x7f and bytes above
  // 0x7f are refused. The NUL case passes its length of 3, because a plain literal would stop at
  // "a" and count as readable.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Bearer ", true},
      {" Bearer key\t ", true},
      {"~!\"#", true},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"caf\xc3\xa9", false},
      {std::string(1, static_cast<char>(200)), false},
      {"a\nb", false},
  };
  for (const auto& [value, readable] : cases) {
    EXPECT_EQ(metadata::is_readable_text(value), readable) << value;
  }
}

TEST(StartupRules, FirstMetadataEntryOfAKey) {
  const Metadata md = {{"authorization", "Bearer a"}, {"x", "1"}, {"authorization", "Bearer b"}};
  // Stops the test on a null pointer, which the next check would dereference.
  ASSERT_NE(metadata::first_value(md, "authorization"), nullptr);
  EXPECT_EQ(*metadata::first_value(md, "authorization"), "Bearer a");
  EXPECT_EQ(metadata::first_value(md, "currentuserid"), nullptr);
}

::velmora::store::v1::Device device(std::string id, int owner, std::string owner_id = {}) {
  ::velmora::store::v1::Device d;
  d.id = std::move(id);
  // An owner of 1 means a team and 2 an account; 0 leaves the owner unset, which is how the
  // "unowned" case is built.
  if (owner == 1) d.owner.set_owner_team_id(std::move(owner_id));
  if (owner == 2) d.owner.set_owner_account_id(std::move(owner_id));
  return d;
}

TEST(StartupRules, FirstDeviceTheCallerMayUse) {
  struct Case {
    std::vector<::velmora::store::v1::Device> devices;
    std::optional<std::string> chosen;
  };
  // The caller is account "me". List order decides between usable devices, and another account's
  // device is skipped rather than ending the search. An account owner with an empty id still
  // counts as someone else, so that case moves on to "team", which is usable although its team id
  // is not "me".
  const Case cases[] = {
      {{}, std::nullopt},
      {{device("mine", 2, "me"), device("b", 2, "me")}, "mine"},
      {{device("theirs", 2, "other"), device("mine", 2, "me")}, "mine"},
      {{device("theirs", 2, "other")}, std::nullopt},
      {{device("theirs", 2, ""), device("team", 1, "other")}, "team"},
      {{device("unowned", 0)}, "unowned"},
  };
  // Copied, not referenced, so that the call gets a list it may modify while the table stays
  // const.
  for (auto c : cases) {
    auto chosen = device_owner::take_first_usable(c.devices, "me");
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen);
  }
}

}  // namespace
}  // namespace velmora_agent_server::v2
