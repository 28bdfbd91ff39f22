/*
 * Checks the text that debug_text() renders for device records, from whole records down to single
 * values. Absent optionals appear as None and present ones as Some(...), even when the value
 * inside is empty, zero or false. Enum numbers with a known name print as that name, the others as
 * plain numbers. Long records are compared with a full literal, while the table tests set one
 * field on a fresh record and cut its value out with field_of(). The last test takes the route
 * through the message registry, which decodes wire bytes first and then renders them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "protocol/runtime/debug_text.h"
#include "protocol/runtime/message_ops.h"
#include "velmora/store/v1/device.vpb.h"
#include "velmora_registry.vpb.h"

namespace velmora::store::v1 {
namespace {

using velmora::pb::debug_text;

// The value text of the field `name` of the record rendered in `text` (its first
// occurrence), so that one field can be checked in a record that is otherwise default.
std::string field_of(const std::string& text, const std::string& name) {
  // The separator in front of the name keeps a short name from matching the end of a longer one:
  // "id" must not match inside "agent_id: ". The second search is for the first field of a record,
  // which follows "{ " instead of a comma.
  size_t start = text.find(", " + name + ": ");
  if (start == std::string::npos) start = text.find("{ " + name + ": ");
  if (start == std::string::npos) return "<missing " + name + ">";
  // Both prefixes are two characters long and ": " is two more, hence the 4.
  const size_t value = start + name.size() + 4;
  // The value ends at the first comma or closing bracket met at depth 0 outside quotes. In
  // "Some(Timestamp { seconds: 600, nanos: 0 }), created_by..." the two openers raise depth to 2,
  // so the inner comma is passed over. The two closers bring it back to 0, and the next comma ends
  // the value.
  int depth = 0;
  bool quoted = false;
  for (size_t i = value; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The character after a backslash is skipped, so an escaped quote does not end the quoted
      // text and brackets or commas behind it are not taken for structure.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == ',') {
      if (depth == 0) {
        // The last field of a record is followed by " }" rather than a comma, so the space before
        // the brace has to be cut off: "owner: None })" gives "None".
        size_t end = i;
        while (end > value && text[end - 1] == ' ') --end;
        return text.substr(value, end - value);
      }
      // A comma inside a nested value comes through this branch too, but it closes nothing and
      // must leave the depth as it is.
      if (c != ',') --depth;
    }
  }
  // Like the "<missing ...>" text, this differs from any expected value in these tests, so a
  // failed lookup shows up as a readable mismatch.
  return "<unterminated " + name + ">";
}

// Fields without presence print their empty value ("", [] or {}), while optionals and the unset
// owner print None. The outer Some(...) is there because the test passes a std::optional<Device>,
// not a bare Device.
constexpr const char* kDefaultDevice =
    "Some(Device { id: \"\", agent_id: None, asset_tag: None, chassis_id: None, "
    "compatible_plan_ids: [], deb_host_arch: None, description: None, hat_id: None, "
    "last_hostname: None, last_ip_addr: None, redfish_ethernet_interfaces: [], "
    "mac_addr_by_interface: {}, mac_addrs: [], manufacturer: None, model: None, name: \"\", "
    "netboot_profile_id: None, serial_number: None, tainted: None, uuid: None, created_at: None, "
    "created_by_account_id: \"\", deleted_at: None, deleted_by_account_id: None, "
    "reserved_at: None, reserved_by_service_instance_id: None, reserved_by_account_id: None, "
    "updated_at: None, updated_by_account_id: None, indicator_led: None, device_type_id: None, "
    "ipv4_addr_by_interface: {}, ipv6_addr_by_interface: {}, oem_json: None, tag_ids: [], "
    "config_id: None, service_instance_ids: [], ancestor_chassis_ids: [], "
    "ancestor_facility_ids: [], endpoint_ids: [], owner: None })";

TEST(DeviceDebug, AbsentDeviceIsNone) {
  EXPECT_EQ("created device: " + debug_text(std::optional<Device>{}), "created device: None");
}

TEST(DeviceDebug, DefaultDevice) {
  EXPECT_EQ(debug_text(std::optional<Device>{Device{}}), kDefaultDevice);
}

// Mixes set and unset fields to show that setting one leaves its neighbours at their defaults. The
// map gets a single entry, since with two the literal would depend on iteration order.
TEST(DeviceDebug, CreatedDevice) {
  Device d;
  d.id = "d1";
  d.agent_id = "a1";
  d.name = "node1";
  d.last_hostname = "node1";
  d.last_ip_addr = "192.0.2.10";
  d.mac_addrs.push_back("02:00:00:00:00:01");
  d.mac_addr_by_interface["eth0"] = "02:00:00:00:00:01";
  d.deb_host_arch = "amd64";
  // False is a present value here and must print as Some(false), not None.
  d.tainted = false;
  // The optional timestamp must be created before its members are assigned. Its nanos stay 0 and
  // are still printed.
  d.created_at.emplace();
  d.created_at->seconds = 600;
  d.created_by_account_id = "u1";
  // 7 has no enum name, so the plain number is expected instead of a name.
  d.indicator_led = 7;
  d.owner.set_owner_account_id("u1");
  EXPECT_EQ(
      debug_text(std::optional<Device>{d}),
      "Some(Device { id: \"d1\", agent_id: Some(\"a1\"), asset_tag: None, chassis_id: None, "
      "compatible_plan_ids: [], deb_host_arch: Some(\"amd64\"), description: None, hat_id: None, "
      "last_hostname: Some(\"node1\"), last_ip_addr: Some(\"192.0.2.10\"), "
      "redfish_ethernet_interfaces: [], mac_addr_by_interface: {\"eth0\": \"02:00:00:00:00:01\"}, "
      "mac_addrs: [\"02:00:00:00:00:01\"], manufacturer: None, model: None, name: \"node1\", "
      "netboot_profile_id: None, serial_number: None, tainted: Some(false), uuid: None, "
      "created_at: Some(Timestamp { seconds: 600, nanos: 0 }), created_by_account_id: \"u1\", "
      "deleted_at: None, deleted_by_account_id: None, reserved_at: None, "
      "reserved_by_service_instance_id: None, reserved_by_account_id: None, updated_at: None, "
      "updated_by_account_id: None, indicator_led: Some(7), device_type_id: None, "
      "ipv4_addr_by_interface: {}, ipv6_addr_by_interface: {}, oem_json: None, tag_ids: [], "
      "config_id: None, service_instance_ids: [], ancestor_chassis_ids: [], "
      "ancestor_facility_ids: [], endpoint_ids: [], owner: Some(OwnerAccountId(\"u1\")) })");
  // Rendering reads the record only; it renders the same again.
  EXPECT_EQ(debug_text(d), debug_text(d));
}

TEST(DeviceDebug, EthernetInterface) {
  RedfishEthernetInterface i;
  i.auto_neg = true;
  i.dhcp_v4.emplace().dhcp_enabled = true;
  // Zero is a named value of this enum. Setting it makes the optional present, so the text reads
  // Some(ReitPhysical), whereas an untouched field would read None.
  i.ethernet_interface_type = 0;
  auto& v4 = i.ipv4_addresses.emplace_back();
  v4.address = "192.0.2.10";
  v4.subnet_mask = "255.255.255.0";
  auto& v6 = i.ipv6_static_addresses.emplace_back();
  // This address has no presence and prints as a bare string, unlike the address of the IPv4 entry
  // above, which prints inside Some(...).
  v6.address = "2001:db8::1";
  v6.prefix_length = 64;
  i.mtu_size = 1500;
  i.speed_mbps = 1000;
  i.uefi_device_path = "p";
  auto& vlan = i.vlan.emplace();
  vlan.vlan_enable = false;
  vlan.vlan_id = 7;
  const std::string expected =
      "RedfishEthernetInterface { auto_neg: Some(true), dhcp_v4: Some(DhcPv4 { dhcp_enabled: "
      "Some(true), fallback_address: None, use_dns_servers: None, use_domain_name: None, "
      "use_gateway: None, use_ntp_servers: None, use_static_routes: None }), dhcp_v6: None, "
      "ethernet_interface_type: Some(ReitPhysical), fqdn: None, full_duplex: None, host_name: "
      "None, ipv4_addresses: [IPv4Address { address: Some(\"192.0.2.10\"), address_origin: None, "
      "gateway: None, subnet_mask: Some(\"255.255.255.0\") }], ipv4_static_addresses: [], "
      "ipv6_addresses: [], ipv6_address_policy_table: [], ipv6_default_gateway: None, "
      "ipv6_static_addresses: [IPv6StaticAddress { address: \"2001:db8::1\", prefix_length: 64 "
      "}], ipv6_static_default_gateways: [], link_status: None, mac_address: None, "
      "max_ipv6_static_addresses: None, mtu_size: Some(1500), name_servers: [], "
      "permanent_mac_address: None, speed_mbps: Some(1000), stateless_address_auto_config: None, "
      "static_name_servers: [], team_mode: None, uefi_device_path: Some(\"p\"), vlan: Some(Vlan { "
      "tagged: None, vlan_enable: Some(false), vlan_id: Some(7), vlan_priority: None }) }";
  EXPECT_EQ(debug_text(i), expected);

  // As an element of the device's list.
  Device d;
  d.redfish_ethernet_interfaces.push_back(i);
  // The cut value must be the whole list. The scan has to pass the commas and brackets of the
  // nested records, and the colons of the quoted IPv6 address, before it reaches the closing
  // bracket at depth 0.
  EXPECT_EQ(field_of(debug_text(d), "redfish_ethernet_interfaces"), "[" + expected + "]");
}

TEST(DeviceDebug, NestedInterfaceRecords) {
  RedfishEthernetInterface i;
  i.dhcp_v6.emplace().operating_mode = "Stateful";
  i.stateless_address_auto_config.emplace().ipv6_auto_config_enabled = true;
  auto& a = i.ipv6_addresses.emplace_back();
  a.address_state = "Preferred";
  // A prefix length of 0 is still present, so Some(0) is expected.
  a.prefix_length = 0;
  auto& p = i.ipv6_address_policy_table.emplace_back();
  p.precedence = 50;
  auto& g = i.ipv6_static_default_gateways.emplace_back();
  g.address = "fe80::1";
  // The empty element must stay in the list and print as "", not be dropped.
  i.name_servers = {"a", ""};
  const std::string text = debug_text(i);
  // Only the parts set above are looked for, so this test does not depend on the rest of the
  // interface text. A failure prints both the part and the full text.
  for (const char* part : {
           "dhcp_v6: Some(DhcPv6 { operating_mode: Some(\"Stateful\"), use_dns_servers: None, "
           "use_domain_name: None, use_ntp_servers: None, use_rapid_commit: None })",
           "ipv6_addresses: [IPv6Address { address: None, address_origin: None, address_state: "
           "Some(\"Preferred\"), prefix_length: Some(0) }]",
           "ipv6_address_policy_table: [IPv6AddressPolicy { label: None, precedence: Some(50), "
           "prefix: None }]",
           "ipv6_static_default_gateways: [IPv6GatewayStaticAddress { address: \"fe80::1\", "
           "prefix_length: None }]",
           "name_servers: [\"a\", \"\"]",
           "stateless_address_auto_config: Some(StatelessAddressAutoConfig { "
           "ipv4_auto_config_enabled: None, ipv6_auto_config_enabled: Some(true) })",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
}

TEST(DeviceDebug, SingleFields) {
  struct Case {
    const char* what;
    void (*set)(Device&);
    const char* field;
    const char* expected;
  };
  const Case cases[] = {
      {"escapes", [](Device& d) { d.name = "a\"b\\c\n\t'x"; }, "name", R"("a\"b\\c\n\t'x")"},
      {"no-break space", [](Device& d) { d.name = "a\u00a0"; }, "name", R"("a\u{a0}")"},
      {"combining accent", [](Device& d) { d.name = "e\u0301"; }, "name", R"("e\u{301}")"},
      {"e acute", [](Device& d) { d.name = "\u00e9"; }, "name", "\"\u00e9\""},
      {"present empty optional", [](Device& d) { d.agent_id = ""; }, "agent_id", R"(Some(""))"},
      {"led 2", [](Device& d) { d.indicator_led = 2; }, "indicator_led", "Some(RiledOff)"},
      {"led 0", [](Device& d) { d.indicator_led = 0; }, "indicator_led", "Some(RiledBlinking)"},
      {"led 1", [](Device& d) { d.indicator_led = 1; }, "indicator_led", "Some(RiledLit)"},
      {"led 7", [](Device& d) { d.indicator_led = 7; }, "indicator_led", "Some(7)"},
      {"led -1", [](Device& d) { d.indicator_led = -1; }, "indicator_led", "Some(-1)"},
      {"tainted", [](Device& d) { d.tainted = true; }, "tainted", "Some(true)"},
      {"negative stamp",
       [](Device& d) {
         d.created_at.emplace();
         // Seconds and nanos are printed as stored, without being combined: -1 and 500 appear side
         // by side even though their signs differ.
         d.created_at->seconds = -1;
         d.created_at->nanos = 500;
       },
       "created_at", "Some(Timestamp { seconds: -1, nanos: 500 })"},
      {"list",
       [](Device& d) {
         d.tag_ids = {"t1", "t2"};
       },
       "tag_ids", R"(["t1", "t2"])"},
      {"empty team owner", [](Device& d) { d.owner.set_owner_team_id(""); }, "owner",
       R"(Some(OwnerTeamId("")))"},
      {"team owner", [](Device& d) { d.owner.set_owner_team_id("t"); }, "owner",
       R"(Some(OwnerTeamId("t")))"},
  };
  for (const auto& c : cases) {
    // A new device for each case keeps a value set by one case out of the next.
    Device d;
    c.set(d);
    EXPECT_EQ(field_of(debug_text(d), c.field), c.expected) << c.what;
  }
}

TEST(DeviceDebug, InterfaceNumbers) {
  struct Case {
    void (*set)(RedfishEthernetInterface&);
    const char* field;
    const char* expected;
  };
  // Type 1 has a name and type 2 does not. The two maxima show that the fields print as unsigned:
  // a signed 64-bit conversion would turn 18446744073709551615 into -1.
  const Case cases[] = {
      {[](RedfishEthernetInterface& i) { i.ethernet_interface_type = 1; },
       "ethernet_interface_type", "Some(ReitVirtual)"},
      {[](RedfishEthernetInterface& i) { i.ethernet_interface_type = 2; },
       "ethernet_interface_type", "Some(2)"},
      {[](RedfishEthernetInterface& i) { i.speed_mbps = std::numeric_limits<uint64_t>::max(); },
       "speed_mbps", "Some(18446744073709551615)"},
      {[](RedfishEthernetInterface& i) {
         i.max_ipv6_static_addresses = std::numeric_limits<uint32_t>::max();
       },
       "max_ipv6_static_addresses", "Some(4294967295)"},
  };
  for (const auto& c : cases) {
    RedfishEthernetInterface i;
    c.set(i);
    EXPECT_EQ(field_of(debug_text(i), c.field), c.expected) << c.field;
  }
}

TEST(DeviceDebug, MapWithTwoEntriesInEitherOrder) {
  Device d;
  d.ipv4_addr_by_interface["eth0"] = "192.0.2.1";
  d.ipv4_addr_by_interface["eth1"] = "192.0.2.2";
  const std::string field = field_of(debug_text(d), "ipv4_addr_by_interface");
  // The map's iteration order is not fixed, so either order of the two entries is accepted, but
  // both must be there.
  EXPECT_TRUE(field == R"({"eth0": "192.0.2.1", "eth1": "192.0.2.2"})" ||
              field == R"({"eth1": "192.0.2.2", "eth0": "192.0.2.1"})")
      << field;
}

TEST(DeviceDebug, RegistryRendersDecodedBytes) {
  const auto* ops = velmora::pb::find_message("velmora.store.v1.Device");
  // Both pointers are checked with ASSERT_NE because the test calls through them below.
  ASSERT_NE(ops, nullptr);
  ASSERT_NE(ops->debug, nullptr);
  // id "abc", owner_account_id "" and indicator_led 7.
  const std::string bytes(
      "\x0a\x03"
      "abc"
      "\xc2\x01\x00"
      "\xa8\x02\x07",
      11);
  // The explicit length 11 keeps the zero byte, which would otherwise end the string. The tag c2
  // 01 is 194, field 24 with a length, here 0; a8 02 is 296, field 37 as a varint. The empty owner
  // id must still come out as a set owner.
  auto text = ops->debug(bytes);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(field_of(*text, "indicator_led"), "Some(7)");
  EXPECT_EQ(field_of(*text, "owner"), R"(Some(OwnerAccountId("")))");
  EXPECT_TRUE(text->starts_with(R"(Device { id: "abc", )"));

  // A one-byte id holding ff is not valid UTF-8. Decoding must fail before any text is rendered,
  // and the error must name the field as Device.id.
  auto bad = ops->debug(std::string("\x0a\x01\xff", 3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "failed to decode Protobuf message: Device.id: invalid string value: data is not "
            "UTF-8 encoded");
}

}  // namespace
}  // namespace velmora::store::v1
