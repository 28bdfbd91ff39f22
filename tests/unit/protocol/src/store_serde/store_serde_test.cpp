// Agent reports into store records: every field under the same number, enum numbers and
// doubles unchanged, the help text's presence.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "protocol/src/store_serde/store_serde.h"

namespace {

using namespace velmora;
namespace agent = velmora::agent::v2;
namespace store = velmora::store::v1;

// Only an empty help text becomes unset; a single space is kept, so the text is tested for
// emptiness and not trimmed.
TEST(StoreSerde, HelpPresenceAndFieldType) {
  struct Case {
    std::string help;
    std::optional<std::string> stored;
  };
  const Case cases[] = {{"", std::nullopt}, {" ", " "}, {"h", "h"}};
  for (const auto& c : cases) {
    agent::MetricFamily f;
    f.name = "n";
    f.help = c.help;
    const auto s = store_serde::metric_family(f);
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.help, c.stored) << "'" << c.help << "'";
  }
  // The type is carried as a plain number, with no check against known values: 9 and -3 come out
  // as they went in.
  for (int32_t t : {0, 1, 4, 9, -3}) {
    agent::MetricFamily f;
    f.field_type = t;
    EXPECT_EQ(store_serde::metric_family(f).field_type, t);
  }
  // As the number passes through unchanged, this holds only while GAUGE and MT_Gauge have the same
  // number. Renumbering one of the two enums would break it.
  agent::MetricFamily g;
  g.field_type = agent::GAUGE;
  EXPECT_EQ(store_serde::metric_family(g).field_type, store::MT_Gauge);
}

// Builds six metrics, one without a value and one of each kind, then reads them back by index. The
// order of the pushes therefore has to match the indexes used in the checks.
TEST(StoreSerde, MetricMembersAndValues) {
  // A NaN never equals itself, so comparing doubles would fail even after a perfect copy. The bits
  // are compared instead, and the low digits 12345 show that the payload survives too.
  const uint64_t payload_nan_bits = 0x7ff8000000012345ull;
  const double payload_nan = std::bit_cast<double>(payload_nan_bits);
  agent::MetricFamily f;
  {
    // This metric has labels and a timestamp but no value, and the result must likewise report
    // none. Two labels share the name "a": both must be kept, in order, which a map keyed by name
    // would not do.
    auto& m = f.metrics.emplace_back();
    m.timestamp_ms = -7;
    m.labels.push_back({.name = "a", .value = "1"});
    m.labels.push_back({.name = "a", .value = "2"});
  }
  f.metrics.emplace_back().metric.set_gauge().value = payload_nan;
  f.metrics.emplace_back().metric.set_counter().value = -std::numeric_limits<double>::infinity();
  {
    // The reference points into the metrics vector and may dangle once another element is added,
    // so the block ends its scope before the next emplace_back.
    auto& s = f.metrics.emplace_back().metric.set_summary();
    s.sample_count = 2;
    s.sample_sum = 4.6;
    s.quantile.push_back({.quantile = 0.5, .value = 1.2});
    s.quantile.push_back({.quantile = 0.9, .value = 3.4});
  }
  // Negative zero compares equal to zero, which is why the check further down looks at the sign
  // bit.
  f.metrics.emplace_back().metric.set_untyped().value = -0.0;
  {
    auto& h = f.metrics.emplace_back().metric.set_histogram();
    // The largest 64-bit count would not survive a detour through a double, which would round it
    // up to 2^64, nor through a signed type.
    h.sample_count = std::numeric_limits<uint64_t>::max();
    h.sample_sum = 1;
    h.bucket.push_back({.cumulative_count = 1, .upper_bound = 0.5});
    // An infinite upper bound has to pass through as it is, with no clamping to a finite number.
    h.bucket.push_back(
        {.cumulative_count = 3, .upper_bound = std::numeric_limits<double>::infinity()});
  }
  const store::MetricFamily s = store_serde::metric_family(f);
  // Stops the test if a metric was lost, since the indexes 0 to 5 below rely on all six being
  // there.
  ASSERT_EQ(s.metrics.size(), 6u);
  EXPECT_EQ(s.metrics[0].timestamp_ms, -7);
  EXPECT_FALSE(s.metrics[0].metric.has_value());
  ASSERT_EQ(s.metrics[0].labels.size(), 2u);
  EXPECT_EQ(s.metrics[0].labels[0].value, "1");
  EXPECT_EQ(s.metrics[0].labels[1].value, "2");
  // The accessor is tested before it is dereferenced, as it gives something false when the metric
  // holds another kind of value or none.
  ASSERT_TRUE(s.metrics[1].metric.gauge());
  EXPECT_EQ(std::bit_cast<uint64_t>(s.metrics[1].metric.gauge()->value), payload_nan_bits);
  ASSERT_TRUE(s.metrics[2].metric.counter());
  EXPECT_EQ(s.metrics[2].metric.counter()->value, -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(s.metrics[3].metric.summary());
  const auto& sum = *s.metrics[3].metric.summary();
  EXPECT_EQ(sum.sample_count, 2u);
  EXPECT_EQ(sum.sample_sum, 4.6);
  ASSERT_EQ(sum.quantile.size(), 2u);
  EXPECT_EQ(sum.quantile[0].quantile, 0.5);
  EXPECT_EQ(sum.quantile[0].value, 1.2);
  EXPECT_EQ(sum.quantile[1].quantile, 0.9);
  EXPECT_EQ(sum.quantile[1].value, 3.4);
  ASSERT_TRUE(s.metrics[4].metric.untyped());
  EXPECT_TRUE(std::signbit(s.metrics[4].metric.untyped()->value));
  ASSERT_TRUE(s.metrics[5].metric.histogram());
  const auto& h = *s.metrics[5].metric.histogram();
  EXPECT_EQ(h.sample_count, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(h.bucket.size(), 2u);
  EXPECT_EQ(h.bucket[1].cumulative_count, 3u);
  EXPECT_EQ(h.bucket[1].upper_bound, std::numeric_limits<double>::infinity());
}

// Each text member gets its own value, from "1" to "10", so two members swapped in the conversion
// would show up at once.
TEST(StoreSerde, ComputerSystem) {
  agent::RedfishComputerSystem a;
  a.bios_version = "1";
  a.host_name = "2";
  a.last_reset_time = "3";
  a.manufacturer = "4";
  a.model = "5";
  a.part_number = "6";
  a.serial_number = "7";
  a.sku = "8";
  a.sub_model = "9";
  a.uuid = "10";
  // Set but empty: it must arrive as an empty string and not as an unset member.
  a.oem_json = "";
  // A summary that is present with nothing in it must stay present, its members unset. The
  // processor summary is never set here and must stay absent, so the two cases are told apart.
  a.memory_summary.emplace();
  // An action with neither name nor values still counts as an entry. Dropping it would leave one
  // action and shift "Reset" to index 0.
  a.actions.push_back({});
  // "On" appears twice and both must be kept in order.
  a.actions.push_back({.name = "Reset", .allowable_values = {"On", "On", "Off"}});
  const auto s = store_serde::redfish_computer_system(a);
  EXPECT_EQ(s.bios_version, "1");
  EXPECT_EQ(s.host_name, "2");
  EXPECT_EQ(s.last_reset_time, "3");
  EXPECT_EQ(s.manufacturer, "4");
  EXPECT_EQ(s.model, "5");
  EXPECT_EQ(s.part_number, "6");
  EXPECT_EQ(s.serial_number, "7");
  EXPECT_EQ(s.sku, "8");
  EXPECT_EQ(s.sub_model, "9");
  EXPECT_EQ(s.uuid, "10");
  EXPECT_EQ(s.oem_json, std::optional<std::string>(""));
  ASSERT_TRUE(s.redfish_memory_summary);
  EXPECT_FALSE(s.redfish_memory_summary->total_system_memory_gib);
  EXPECT_FALSE(s.redfish_processor_summary);
  ASSERT_EQ(s.actions.size(), 2u);
  EXPECT_EQ(s.actions[0].name, "");
  EXPECT_TRUE(s.actions[0].allowable_values.empty());
  EXPECT_EQ(s.actions[1].allowable_values, (std::vector<std::string>{"On", "On", "Off"}));

  // A second system covers the opposite case, with the text members unset and the processor
  // summary present.
  agent::RedfishComputerSystem b;
  auto& p = b.processor_summary.emplace();
  // An explicit zero must be stored as zero, while count, which is not set, must stay unset.
  p.core_count = 0;
  p.logical_processor_count = 16;
  b.memory_summary.emplace().total_system_persistent_memory_gib = 512;
  const auto t = store_serde::redfish_computer_system(b);
  EXPECT_FALSE(t.bios_version);
  ASSERT_TRUE(t.redfish_processor_summary);
  EXPECT_EQ(t.redfish_processor_summary->core_count, std::optional<uint32_t>(0));
  EXPECT_FALSE(t.redfish_processor_summary->count);
  EXPECT_EQ(t.redfish_processor_summary->logical_processor_count, std::optional<uint32_t>(16));
  EXPECT_EQ(t.redfish_memory_summary->total_system_persistent_memory_gib,
            std::optional<uint32_t>(512));
}

// The type number is carried as it is, whether unset, 1 or 7, without being narrowed to a known
// range. The larger record after the loop mixes empty blocks, zeros, empty strings and partly
// filled list entries.
TEST(StoreSerde, EthernetInterface) {
  for (std::optional<int32_t> type :
       {std::optional<int32_t>(), std::optional<int32_t>(1), std::optional<int32_t>(7)}) {
    agent::RedfishEthernetInterface i;
    i.ethernet_interface_type = type;
    EXPECT_EQ(store_serde::redfish_ethernet_interface(i).ethernet_interface_type, type);
  }
  agent::RedfishEthernetInterface i;
  i.auto_neg = false;
  // Present with no member set, so the result must have dhcp_v4 while its dhcp_enabled gives
  // false.
  i.dhcp_v4.emplace();
  i.dhcp_v6.emplace().operating_mode = "Stateful";
  i.fqdn = "f";
  i.ipv4_addresses.push_back({.address = "1"});
  // This entry sets only the gateway and the one before only the address, so a value that leaked
  // between members or entries would be seen.
  i.ipv4_addresses.push_back({.gateway = "g"});
  i.ipv4_static_addresses.push_back({.subnet_mask = "m"});
  i.ipv6_addresses.push_back({.address_state = "Preferred", .prefix_length = 64});
  i.ipv6_address_policy_table.push_back({.label = "l", .precedence = 0, .prefix = "::/0"});
  i.ipv6_default_gateway = "gw";
  // Here the prefix length is given as 0, whereas the default gateway on the next line leaves its
  // own unset.
  i.ipv6_static_addresses.push_back({.address = "", .prefix_length = 0});
  i.ipv6_static_default_gateways.push_back({.address = "x"});
  i.link_status = "LinkUp";
  i.mac_address = "m";
  i.max_ipv6_static_addresses = 4;
  i.mtu_size = 1500;
  i.name_servers = {"a", "b"};
  i.permanent_mac_address = "p";
  // Needs all 64 bits; a conversion through a 32-bit number would cut it down to 4294967295.
  i.speed_mbps = std::numeric_limits<uint64_t>::max();
  i.stateless_address_auto_config.emplace().ipv6_auto_config_enabled = true;
  i.static_name_servers = {"c"};
  i.team_mode = "t";
  i.uefi_device_path = "u";
  i.vlan.emplace().vlan_id = 0;
  const auto s = store_serde::redfish_ethernet_interface(i);
  // Same fields under the same numbers: the two encodings are byte for byte the same.
  EXPECT_EQ(s.encode_to_string(), i.encode_to_string());
  // Equal bytes show that the field numbers and values match. The checks by name add that the
  // values sit in the members of the expected name.
  ASSERT_TRUE(s.dhcp_v4);
  EXPECT_FALSE(s.dhcp_v4->dhcp_enabled);
  ASSERT_EQ(s.ipv4_addresses.size(), 2u);
  EXPECT_EQ(s.ipv4_addresses[1].gateway, std::optional<std::string>("g"));
  EXPECT_FALSE(s.ipv4_addresses[1].address);
  ASSERT_EQ(s.ipv4_static_addresses.size(), 1u);
  EXPECT_EQ(s.ipv4_static_addresses[0].subnet_mask, std::optional<std::string>("m"));
  EXPECT_FALSE(s.ipv6_static_default_gateways[0].prefix_length);
  EXPECT_EQ(s.ipv6_static_addresses[0].address, "");
}

// Every field set: the store record carries each one under the same number, so the two
// binary forms are the same bytes.
TEST(StoreSerde, EveryFieldKeepsItsNumberAndValue) {
  // Three messages go through the same steps in turn: fill, encode, convert, encode again and
  // compare. Within a message the values differ wherever the type allows it, so a number that
  // moved to another field changes the bytes.
  agent::MetricFamily f;
  f.name = "n";
  f.help = "h";
  f.field_type = 2;
  {
    // With the four metrics that follow, each kind of value appears once. The references m and s
    // are used only inside this block, before the vector grows again.
    auto& m = f.metrics.emplace_back();
    m.timestamp_ms = -1;
    m.labels.push_back({.name = "a", .value = "b"});
    auto& s = m.metric.set_summary();
    s.sample_count = 3;
    s.sample_sum = 1.5;
    s.quantile.push_back({.quantile = 0.5, .value = 2.5});
  }
  f.metrics.emplace_back().metric.set_gauge().value = 1;
  f.metrics.emplace_back().metric.set_counter().value = 2;
  f.metrics.emplace_back().metric.set_untyped().value = 3;
  {
    auto& h = f.metrics.emplace_back().metric.set_histogram();
    h.sample_count = 4;
    h.sample_sum = 5;
    h.bucket.push_back({.cumulative_count = 6, .upper_bound = 7});
  }
  // The source must be encoded first: it is moved into the conversion on the next line and its
  // contents cannot be relied on after that.
  std::string bytes = f.encode_to_string();
  EXPECT_EQ(store_serde::metric_family(std::move(f)).encode_to_string(), bytes);

  agent::RedfishComputerSystem c;
  c.bios_version = "1";
  c.host_name = "2";
  c.last_reset_time = "3";
  c.manufacturer = "4";
  c.model = "5";
  c.part_number = "6";
  c.serial_number = "7";
  c.sku = "8";
  c.sub_model = "9";
  c.uuid = "10";
  c.oem_json = "11";
  // Designated initialisers must follow the order in which the members are declared, so reordering
  // the struct means reordering these lists as well. The numbers run from 1 to 5 across both
  // summaries, so a mix-up within or between them shows.
  c.memory_summary.emplace() = {.total_system_memory_gib = 1,
                                .total_system_persistent_memory_gib = 2};
  c.processor_summary.emplace() = {.core_count = 3, .count = 4, .logical_processor_count = 5};
  c.actions.push_back({.name = "a", .allowable_values = {"x", "y"}});
  bytes = c.encode_to_string();
  EXPECT_EQ(store_serde::redfish_computer_system(std::move(c)).encode_to_string(), bytes);

  agent::RedfishEthernetInterface i;
  i.auto_neg = true;
  // Every flag is true, because a flag left out by the conversion would then be missing from the
  // second encoding and the bytes would differ.
  i.dhcp_v4.emplace() = {.dhcp_enabled = true,
                         .fallback_address = "fa",
                         .use_dns_servers = true,
                         .use_domain_name = true,
                         .use_gateway = true,
                         .use_ntp_servers = true,
                         .use_static_routes = true};
  i.dhcp_v6.emplace() = {.operating_mode = "om",
                         .use_dns_servers = true,
                         .use_domain_name = true,
                         .use_ntp_servers = true,
                         .use_rapid_commit = true};
  i.ethernet_interface_type = 1;
  i.fqdn = "f";
  i.full_duplex = true;
  i.host_name = "h";
  // The plain and the static list get different texts, "a" against "sa" and so on; entries copied
  // into the wrong list would not give the same bytes.
  i.ipv4_addresses.push_back(
      {.address = "a", .address_origin = "o", .gateway = "g", .subnet_mask = "m"});
  i.ipv4_static_addresses.push_back(
      {.address = "sa", .address_origin = "so", .gateway = "sg", .subnet_mask = "sm"});
  i.ipv6_addresses.push_back(
      {.address = "6", .address_origin = "o6", .address_state = "s6", .prefix_length = 64});
  i.ipv6_address_policy_table.push_back({.label = "l", .precedence = 1, .prefix = "p"});
  i.ipv6_default_gateway = "dg";
  // Static addresses and static default gateways both consist of an address and a prefix length,
  // so 8 and 9 with different texts keep the two lists apart.
  i.ipv6_static_addresses.push_back({.address = "st", .prefix_length = 8});
  i.ipv6_static_default_gateways.push_back({.address = "gw", .prefix_length = 9});
  i.link_status = "ls";
  i.mac_address = "mac";
  i.max_ipv6_static_addresses = 10;
  i.mtu_size = 11;
  i.name_servers = {"ns"};
  i.permanent_mac_address = "pm";
  i.speed_mbps = 12;
  i.stateless_address_auto_config.emplace() = {.ipv4_auto_config_enabled = true,
                                               .ipv6_auto_config_enabled = true};
  i.static_name_servers = {"sns"};
  i.team_mode = "tm";
  i.uefi_device_path = "u";
  // The id and the priority are both numbers, and the distinct values 13 and 14 reveal a swap.
  i.vlan.emplace() = {.tagged = true, .vlan_enable = true, .vlan_id = 13, .vlan_priority = 14};
  bytes = i.encode_to_string();
  EXPECT_EQ(store_serde::redfish_ethernet_interface(std::move(i)).encode_to_string(), bytes);
}

}  // namespace
