// Store records into agent messages: fields carried, store-only fields dropped, the LED
// narrowed.

#include <gtest/gtest.h>

#include <optional>

#include "protocol/src/agent_serde/agent_serde.h"

namespace {

using namespace velmora;
namespace agent = velmora::agent::v2;
namespace store = velmora::store::v1;

// Compares whole messages, so the conversion must leave every member other than the two ids at its
// default; a stray value in any of them would fail here.
TEST(AgentSerde, MinimalConfig) {
  store::DeviceConfig c;
  c.id = "d";
  c.agent_id = "a";
  agent::Config want;
  want.id = "d";
  want.agent_id = "a";
  EXPECT_EQ(agent_serde::config(c), want);
}

// Stored values 0, 1 and 2 pass unchanged, and the others tried, 3, 7 and -1, all become 2. An
// unset value stays unset and does not turn into 0.
TEST(AgentSerde, IndicatorLedIsNarrowed) {
  struct Case {
    std::optional<int32_t> stored;
    std::optional<int32_t> agent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {7, 2}, {-1, 2}};
  for (const auto& c : cases) {
    store::DeviceConfig cfg;
    cfg.indicator_led = c.stored;
    // The -99 stands for an unset value in the failure message only; no row stores it, so it
    // cannot be mistaken for a real case.
    EXPECT_EQ(agent_serde::config(cfg).indicator_led, c.agent) << c.stored.value_or(-99);
  }
}

// Fills the store record with values that a careless copy would lose: present but empty strings,
// lists out of sorted order, repeated entries and a size above the signed 32-bit range. Members
// without a counterpart in the agent message are filled too, and must not disturb the rest.
TEST(AgentSerde, EveryFieldCarriedAndStoreOnlyFieldsDropped) {
  store::DeviceConfig c;
  c.id = "d";
  c.agent_id = "";
  // Present but empty, which differs from unset: the result must hold an empty string and not
  // nullopt. By contrast hat_type_id is never set here and must come out unset.
  c.chassis_id = "";
  c.chassis_type_id = "ct";
  // s1 comes before s0, so a conversion that sorted by id would be noticed. The second entry
  // leaves its other members at their defaults.
  c.subscriptions.push_back({.id = "s1", .metric_family_regex = "^a", .capture_interval_ms = 5});
  c.subscriptions.push_back({.id = "s0"});
  c.hat_id = "h";
  // The repeated f2 must survive in its place; the list is carried as a sequence and not as a set.
  c.file_ids = {"f2", "f1", "f2"};
  store::DeviceConfig::ServiceInstance si;
  si.service_id = "svc";
  si.plan_id = "p";
  si.metadata = {{"k", "v"}, {"k2", "v2"}};
  // The instance's own id and its dashboard_url belong to the store side only; service_id, plan_id
  // and metadata are what the agent message receives.
  si.id = "own-id";
  si.dashboard_url = "http://x";
  c.service_instances.push_back(si);
  // Bundles, systemd services, apt keys, apt sources and endpoints are store-only lists, filled
  // here to show that their presence does no harm to the conversion.
  c.bundles.emplace_back().name = "b";
  c.systemd_services.emplace_back().name = "s";
  c.apt_key_file_ids = {"k"};
  c.apt_sources.emplace_back().archive_type = "deb";
  c.endpoints.emplace_back().id = "e";
  store::DeviceConfig::Lambda l;
  l.id = "l";
  l.script_file_id = "sf";
  l.script_content_type = "lua";
  l.trigger_type_id = "t";
  l.lua_modules.push_back({.module = "m2", .script_file_id = "x"});
  l.lua_modules.push_back({.module = "m1", .script_file_id = "y"});
  c.lambdas.push_back(l);
  c.tags = {"b", "a"};
  store::DeviceConfig::LambdaTriggerType tt;
  tt.id = "t";
  tt.lua_modules.push_back({.module = "m"});
  c.lambda_trigger_types.push_back(tt);
  c.device_type_id = "dt";
  store::FileInfo fi;
  fi.id = "f";
  // Above 2147483647 but below 4294967295, so it fits an unsigned 32-bit number and would change
  // if it passed through a signed one.
  fi.size = 4000000000u;
  fi.filename = "n";
  fi.created_at.emplace().seconds = 5;
  c.file_infos.push_back(fi);
  c.lua_modules.push_back({.module = "top", .script_file_id = "z"});

  const agent::Config a = agent_serde::config(c);
  EXPECT_EQ(a.id, "d");
  EXPECT_EQ(a.agent_id, "");
  EXPECT_EQ(a.chassis_id, std::optional<std::string>(""));
  EXPECT_EQ(a.chassis_type_id, std::optional<std::string>("ct"));
  // The size is asserted before the elements are read, since indexing past the end of a vector is
  // undefined and the test must stop first. The later lists follow the same pattern.
  ASSERT_EQ(a.subscriptions.size(), 2u);
  EXPECT_EQ(a.subscriptions[0].id, "s1");
  EXPECT_EQ(a.subscriptions[0].metric_family_regex, "^a");
  EXPECT_EQ(a.subscriptions[0].capture_interval_ms, 5u);
  EXPECT_EQ(a.subscriptions[1].id, "s0");
  EXPECT_EQ(a.hat_id, std::optional<std::string>("h"));
  EXPECT_FALSE(a.hat_type_id);
  EXPECT_EQ(a.file_ids, (std::vector<std::string>{"f2", "f1", "f2"}));
  ASSERT_EQ(a.service_instances.size(), 1u);
  EXPECT_EQ(a.service_instances[0].service_id, "svc");
  EXPECT_EQ(a.service_instances[0].plan_id, "p");
  // si was copied into the record, so it still holds the full metadata to compare with.
  EXPECT_EQ(a.service_instances[0].metadata, si.metadata);
  ASSERT_EQ(a.lambdas.size(), 1u);
  EXPECT_EQ(a.lambdas[0].id, "l");
  EXPECT_EQ(a.lambdas[0].script_file_id, "sf");
  EXPECT_EQ(a.lambdas[0].script_content_type, "lua");
  EXPECT_EQ(a.lambdas[0].trigger_type_id, "t");
  ASSERT_EQ(a.lambdas[0].lua_modules.size(), 2u);
  EXPECT_EQ(a.lambdas[0].lua_modules[0].module, "m2");
  EXPECT_EQ(a.lambdas[0].lua_modules[1].script_file_id, "y");
  EXPECT_EQ(a.tags, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(a.lambda_trigger_types.size(), 1u);
  EXPECT_EQ(a.lambda_trigger_types[0].lua_modules[0].module, "m");
  EXPECT_EQ(a.device_type_id, std::optional<std::string>("dt"));
  ASSERT_EQ(a.file_infos.size(), 1u);
  EXPECT_EQ(a.file_infos[0].id, "f");
  EXPECT_EQ(a.file_infos[0].size, 4000000000u);
  EXPECT_EQ(a.file_infos[0].filename, "n");
  ASSERT_EQ(a.lua_modules.size(), 1u);
  EXPECT_EQ(a.lua_modules[0].module, "top");
  // The binary form of the agent message carries none of the dropped store fields.
  agent::Config round = *agent::Config::decode(a.encode_to_string());
  // Equality after encoding and decoding also covers order, repeated entries and the difference
  // between empty and unset.
  EXPECT_EQ(round, a);
}

// With nothing set in the store-only fields, every field the agent message has is carried
// under the same number: the two binary forms are the same bytes.
TEST(AgentSerde, EveryCarriedFieldKeepsItsNumberAndValue) {
  // Store-only members such as bundles or the instance's dashboard_url must stay unset here: they
  // would add bytes to the store form that the agent form cannot have.
  store::DeviceConfig c;
  c.id = "d";
  c.agent_id = "a";
  c.chassis_id = "c";
  c.chassis_type_id = "ct";
  c.subscriptions.push_back({.id = "s", .metric_family_regex = "r", .capture_interval_ms = 7});
  c.hat_id = "h";
  c.hat_type_id = "ht";
  c.file_ids = {"f1", "f2"};
  store::DeviceConfig::ServiceInstance si;
  si.service_id = "svc";
  si.plan_id = "p";
  si.metadata = {{"k", "v"}};
  c.service_instances.push_back(si);
  // Must be a value that narrowing leaves alone. A stored 3 would become 2 and the two encodings
  // would differ.
  c.indicator_led = 1;
  store::DeviceConfig::Lambda l;
  l.id = "l";
  l.script_file_id = "sf";
  l.script_content_type = "ct";
  l.trigger_type_id = "tt";
  l.lua_modules.push_back({.module = "m", .script_file_id = "ms"});
  c.lambdas.push_back(l);
  c.tags = {"t"};
  store::DeviceConfig::LambdaTriggerType tt;
  tt.id = "t";
  tt.script_file_id = "tsf";
  tt.script_content_type = "tct";
  tt.lua_modules.push_back({.module = "tm", .script_file_id = "tms"});
  c.lambda_trigger_types.push_back(tt);
  c.device_type_id = "dt";
  store::FileInfo fi;
  fi.id = "f";
  fi.size = 9;
  fi.filename = "n";
  c.file_infos.push_back(fi);
  c.lua_modules.push_back({.module = "top", .script_file_id = "z"});
  // Encoded before the record is passed on with std::move, because its contents cannot be relied
  // on afterwards.
  const std::string stored = c.encode_to_string();
  EXPECT_EQ(agent_serde::config(std::move(c)).encode_to_string(), stored);
}

// The same file is converted before and after created_at is set. The two results must be equal, as
// the stamp has no place in the agent's file info.
TEST(AgentSerde, FileInfoWithAndWithoutStamp) {
  store::FileInfo f;
  f.id = "i";
  f.size = 3;
  f.filename = "a.txt";
  const agent::FileInfo without = agent_serde::file_info(f);
  f.created_at.emplace().seconds = 100;
  const agent::FileInfo with = agent_serde::file_info(f);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with.id, "i");
  EXPECT_EQ(with.size, 3u);
  EXPECT_EQ(with.filename, "a.txt");
}

}  // namespace
