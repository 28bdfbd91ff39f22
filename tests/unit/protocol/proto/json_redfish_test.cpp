// The JSON form of the Redfish computer system, ethernet interfaces and IP address records.

#include <gtest/gtest.h>

#include <limits>

#include "tests/unit/protocol/proto/json_test_util.h"
#include "velmora/agent/v2/tunnel.vpb.h"

namespace {

using namespace velmora::agent::v2;
using namespace velmora::pb::json::testing;
namespace json = velmora::pb::json;

// Fixes the JSON text of the Redfish system, interface and address messages in both directions.
// Writer tests compare complete strings. Reader tests pass tables through rewrite, which reads the
// input and writes it again, or gives a string starting with "error: ". Much of the checking is
// about presence: an optional field that is unset disappears, while one set to zero, false or an
// empty string is kept. A final round trip compares whole structs. kNoMatch is the message for a
// number field given a value of an unusable kind, and the tables add the position to it.
const std::string kNoMatch = "data did not match any variant of untagged enum Content";

// Lists are written even when empty, so a default system is not {} but holds "actions":[]. Its
// optional fields leave no key until they are set.
TEST(JsonComputerSystem, WriterExamples) {
  EXPECT_EQ(write(RedfishComputerSystem{}), R"({"actions":[]})");
  RedfishComputerSystem s;
  // Setting an optional to an empty string, or emplacing an empty message, makes it present. Both
  // must show up in the output, as "" and {}.
  s.host_name = "";
  s.memory_summary.emplace();
  EXPECT_EQ(write(s), R"({"hostName":"","memorySummary":{},"actions":[]})");
  // The name of an action is not optional, so its default is written as an empty string, unlike
  // the host name of an empty system.
  EXPECT_EQ(write(Action{}), R"({"name":"","allowableValues":[]})");
  MemorySummary m;
  // An explicit zero is written because the field is set. These 32-bit numbers are bare, in
  // contrast to the quoted 64-bit speedMbps of an interface.
  m.total_system_memory_gib = 0;
  m.total_system_persistent_memory_gib = 512;
  EXPECT_EQ(write(m), R"({"totalSystemMemoryGib":0,"totalSystemPersistentMemoryGib":512})");
  EXPECT_EQ(write(GetRedfishComputerSystemResponse{}), "{}");
  // The field is a string that happens to carry JSON. The content holds one backslash before the
  // c, which is not a valid JSON escape, so the expected text shows that it is escaped as plain
  // characters and neither parsed nor embedded as an object: the quotes become \" and the
  // backslash is doubled.
  s.oem_json = R"({"a":"b\c"})";
  // s still has the host name and memory summary from above, which is why they appear in the
  // expected text.
  s.processor_summary.emplace().count = 2;
  s.actions.push_back({.name = "Reset", .allowable_values = {"On", "Off"}});
  EXPECT_EQ(
      write(s),
      R"({"hostName":"","oemJson":"{\"a\":\"b\\c\"}","memorySummary":{},"processorSummary":{"count":2},"actions":[{"name":"Reset","allowableValues":["On","Off"]}]})");
}

TEST(JsonComputerSystem, ReaderCases) {
  // A duplicate is judged by whether the field already has a value, not by whether its key was
  // seen. So null followed by "b" is accepted, while "a" followed by null fails. Lists differ: a
  // second actions key is an error even though the first was empty. The position of a wrong
  // container depends on what was expected. For a string it is the column before the container
  // opens, 11 for oemJson, but for a message it is the closing bracket, 19 for memorySummary.
  const ReadCase system[] = {
      {"{}", R"({"actions":[]})"},
      {R"({"host_name":"h"})", R"({"hostName":"h","actions":[]})"},
      {R"({"hostName":"a","host_name":"b"})",
       "error: duplicate field `hostName` at line 1 column 27"},
      {R"({"hostName":null,"hostName":"b"})", R"({"hostName":"b","actions":[]})"},
      {R"({"hostName":"a","hostName":null})",
       "error: duplicate field `hostName` at line 1 column 26"},
      {R"({"HostName":"x"})", R"({"actions":[]})"},
      {R"({"oemJson":{}})", "error: invalid type: map, expected a string at line 1 column 11"},
      {R"({"actions":null})", "error: invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"actions":[null]})",
       "error: invalid type: null, expected struct velmora.agent.v2.Action at line 1 column 16"},
      {R"({"actions":[{}]})", R"({"actions":[{"name":"","allowableValues":[]}]})"},
      {R"({"actions":[{"name":null}]})",
       "error: invalid type: null, expected a string at line 1 column 24"},
      {R"({"actions":[{"allowableValues":[null]}]})",
       "error: invalid type: null, expected a string at line 1 column 36"},
      {R"({"memorySummary":null,"processorSummary":{}})",
       R"({"processorSummary":{},"actions":[]})"},
      {R"({"uuid":""})", R"({"uuid":"","actions":[]})"},
      {R"({"bios_version":"1","host_name":"2","last_reset_time":"3","manufacturer":"4","model":"5","part_number":"6","serial_number":"7","sku":"8","sub_model":"9","uuid":"10","oem_json":"{\"a\":1}","memory_summary":{"total_system_memory_gib":1,"total_system_persistent_memory_gib":"2"},"processor_summary":{"core_count":0,"count":"0","logical_processor_count":3},"actions":[{"name":"n","allowable_values":["a","b"]}]})",
       R"({"biosVersion":"1","hostName":"2","lastResetTime":"3","manufacturer":"4","model":"5","partNumber":"6","serialNumber":"7","sku":"8","subModel":"9","uuid":"10","oemJson":"{\"a\":1}","memorySummary":{"totalSystemMemoryGib":1,"totalSystemPersistentMemoryGib":2},"processorSummary":{"coreCount":0,"count":0,"logicalProcessorCount":3},"actions":[{"name":"n","allowableValues":["a","b"]}]})"},
      {R"({"actions":[],"actions":[]})", "error: duplicate field `actions` at line 1 column 23"},
      {R"({"actions":[{"allowableValues":[],"allowable_values":[]}]})",
       "error: duplicate field `allowableValues` at line 1 column 52"},
      {R"({"processorSummary":{"core_count":1,"coreCount":2}})",
       "error: duplicate field `coreCount` at line 1 column 47"},
      {R"({"processorSummary":5})",
       "error: invalid type: integer `5`, expected struct velmora.agent.v2.ProcessorSummary at "
       "line "
       "1 column 21"},
      {R"({"memorySummary":[]})",
       "error: invalid type: sequence, expected struct velmora.agent.v2.MemorySummary at line 1 "
       "column 19"},
  };
  for (const auto& c : system)
    EXPECT_EQ(rewrite<RedfishComputerSystem>(c.text), c.result) << c.text;

  // The fields are unsigned 32-bit, so 4294967295 is the largest value accepted. One more gives
  // "number too large" when quoted but kNoMatch when bare, because the quoted form is parsed as an
  // integer and the bare one has to match an accepted kind. A quoted plus sign is allowed, but a
  // space or a fraction is not. Null leaves the optional unset and the result is {}.
  const ReadCase memory[] = {
      {R"({"totalSystemMemoryGib":"64"})", R"({"totalSystemMemoryGib":64})"},
      {R"({"totalSystemMemoryGib":"+64"})", R"({"totalSystemMemoryGib":64})"},
      {R"({"totalSystemMemoryGib":" 64"})",
       "error: invalid digit found in string at line 1 column 29"},
      {R"({"totalSystemMemoryGib":"64.0"})",
       "error: invalid digit found in string at line 1 column 30"},
      {R"({"totalSystemMemoryGib":""})",
       "error: cannot parse integer from empty string at line 1 column 26"},
      {R"({"totalSystemMemoryGib":"4294967296"})",
       "error: number too large to fit in target type at line 1 column 36"},
      {R"({"totalSystemMemoryGib":4294967295})", R"({"totalSystemMemoryGib":4294967295})"},
      {R"({"totalSystemMemoryGib":4294967296})", "error: " + kNoMatch + " at line 1 column 34"},
      {R"({"totalSystemMemoryGib":-1})", "error: " + kNoMatch + " at line 1 column 26"},
      {R"({"totalSystemMemoryGib":64.0})", "error: " + kNoMatch + " at line 1 column 28"},
      {R"({"totalSystemMemoryGib":true})", "error: " + kNoMatch + " at line 1 column 28"},
      {R"({"total_system_memory_gib":null})", "{}"},
      {R"({"totalSystemMemoryGib":0})", R"({"totalSystemMemoryGib":0})"},
  };
  for (const auto& c : memory) EXPECT_EQ(rewrite<MemorySummary>(c.text), c.result) << c.text;

  EXPECT_EQ(rewrite<GetRedfishComputerSystemResponse>("{}"), "{}");
  // An empty object still makes the system present, so its empty actions list appears in the
  // rewritten text.
  EXPECT_EQ(rewrite<GetRedfishComputerSystemResponse>(R"({"redfish_computer_system":{}})"),
            R"({"redfishComputerSystem":{"actions":[]}})");
  // The empty object already counts as a value, so even a null under the other spelling is a
  // duplicate. Column 53 is the closing quote of the second key.
  EXPECT_EQ(rewrite<GetRedfishComputerSystemResponse>(
                R"({"redfishComputerSystem":{},"redfish_computer_system":null})"),
            "error: duplicate field `redfishComputerSystem` at line 1 column 53");
  EXPECT_EQ(rewrite<GetRedfishComputerSystemResponse>(R"({"redfishComputerSystem":null})"), "{}");
  EXPECT_EQ(rewrite<GetRedfishComputerSystemResponse>(R"({"redfishComputerSystem":[]})"),
            "error: invalid type: sequence, expected struct velmora.agent.v2.RedfishComputerSystem "
            "at line 1 column 27");
}

// The eight lists of an interface in output order, with no optional field. Cases whose input sets
// nothing compare against it, and the type cases splice their key into it, so a new list field
// must be added here and in the longer literals below.
const std::string kEmptyInterface =
    R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[]})";

TEST(JsonEthernetInterface, WriterExamples) {
  EXPECT_EQ(write(RedfishEthernetInterface{}), kEmptyInterface);
  RedfishEthernetInterface i;
  // The flag is optional, so false is a set value and appears in the output. Unset, it would leave
  // no key.
  i.full_duplex = false;
  i.ethernet_interface_type = 1;
  // The speed is 64-bit and therefore written in quotes, "1000".
  i.speed_mbps = 1000;
  i.vlan.emplace();
  i.uefi_device_path = "";
  EXPECT_EQ(
      write(i),
      R"({"ethernetInterfaceType":"EIT_Virtual","fullDuplex":false,"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"speedMbps":"1000","staticNameServers":[],"uefiDevicePath":"","vlan":{}})");
  redfish_ethernet_interface::VLAN v;
  v.tagged = true;
  v.vlan_id = 0;
  EXPECT_EQ(write(v), R"({"tagged":true,"vlanId":0})");
  EXPECT_EQ(write(GetRedfishEthernetInterfacesResponse{}), R"({"interfaces":[]})");
  // Resetting clears the optionals set above. The check then looks for one fragment, since only
  // the digits matter: the maximum has 20 of them and would be rounded if it passed through a
  // double.
  i = {};
  i.speed_mbps = std::numeric_limits<uint64_t>::max();
  EXPECT_NE(write(i).find(R"("speedMbps":"18446744073709551615")"), std::string::npos);
}

// Only 0 and 1 are defined, so 2 and -1 are the nearest bad numbers on each side. The error must
// travel from a list element up to the frame, and no text is returned.
TEST(JsonEthernetInterface, UndefinedTypeFailsTheWrite) {
  for (int32_t n : {2, -1}) {
    TunnelAgentToServer f;
    f.message_type.set_get_redfish_ethernet_interfaces_response()
        .interfaces.emplace_back()
        .ethernet_interface_type = n;
    auto r = json::serialize(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid variant " + std::to_string(n));
  }
}

TEST(JsonEthernetInterface, ReaderCases) {
  const std::string exp = R"(one of: ["EIT_Physical", "EIT_Virtual"])";
  // substr(1) drops the opening brace so that the type key can be put in front. This works because
  // ethernetInterfaceType is written before the first list.
  const std::string with_type_0 =
      R"({"ethernetInterfaceType":"EIT_Physical",)" + kEmptyInterface.substr(1);
  const std::string with_type_1 =
      R"({"ethernetInterfaceType":"EIT_Virtual",)" + kEmptyInterface.substr(1);
  // speedMbps falls between nameServers and staticNameServers, so it cannot be put in front like
  // the type, and the text is built around it. The digits are passed as a string and reach the
  // expected text unchanged, up to 18446744073709551615.
  const auto with_speed = [](const std::string& digits) {
    return R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"speedMbps":")" +
           digits + R"(","staticNameServers":[]})";
  };
  // The type is optional here, so null leaves it unset, unlike the metric fieldType, where null is
  // an error. Names must match exactly: a trailing space, lower case or a quoted "1" is an unknown
  // variant. The speed accepts the uint64 maximum both bare and quoted. The quoted value one
  // higher is too large, and 1e3 is refused although it equals 1000. Null for a list is an error,
  // while null for an optional message is not, and a real vlan may follow a null one.
  const ReadCase cases[] =
      {
          {"{}", kEmptyInterface},
          {R"({"ethernetInterfaceType":1})", with_type_1},
          {R"({"ethernet_interface_type":"EIT_Physical"})", with_type_0},
          {R"({"ethernetInterfaceType":0})", with_type_0},
          {R"({"ethernetInterfaceType":null})", kEmptyInterface},
          {R"({"ethernetInterfaceType":"1"})",
           "error: unknown variant `1`, expected `EIT_Physical` or `EIT_Virtual` at line 1 column "
           "28"},
          {R"({"ethernetInterfaceType":"eit_virtual"})",
           "error: unknown variant `eit_virtual`, expected `EIT_Physical` or `EIT_Virtual` at line "
           "1 "
           "column 38"},
          {R"({"ethernetInterfaceType":2})",
           "error: invalid value: integer `2`, expected " + exp + " at line 1 column 26"},
          {R"({"ethernetInterfaceType":-1})",
           "error: invalid value: integer `-1`, expected " + exp + " at line 1 column 27"},
          {R"({"ethernetInterfaceType":1.0})",
           "error: invalid type: floating point `1.0`, expected " + exp + " at line 1 column 28"},
          {R"({"ethernetInterfaceType":true})",
           "error: invalid type: boolean `true`, expected " + exp + " at line 1 column 29"},
          {R"({"speedMbps":"+1000"})",
           R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"speedMbps":"1000","staticNameServers":[]})"},
          {R"({"speedMbps":1e3})", "error: " + kNoMatch + " at line 1 column 16"},
          {R"({"ethernetInterfaceType":"EIT_Virtual "})",
           "error: unknown variant `EIT_Virtual `, expected `EIT_Physical` or `EIT_Virtual` at "
           "line 1 "
           "column 39"},
          {R"({"ethernetInterfaceType":[]})",
           "error: invalid type: sequence, expected " + exp + " at line 1 column 27"},
          {R"({"ethernetInterfaceType":{}})",
           "error: invalid type: map, expected " + exp + " at line 1 column 27"},
          {R"({"speedMbps":1000})", with_speed("1000")},
          {R"({"speedMbps":"1000"})", with_speed("1000")},
          {R"({"speedMbps":"18446744073709551615"})", with_speed("18446744073709551615")},
          {R"({"speedMbps":18446744073709551615})", with_speed("18446744073709551615")},
          {R"({"speedMbps":-1})", "error: " + kNoMatch + " at line 1 column 15"},
          {R"({"speedMbps":null})", kEmptyInterface},
          {R"({"autoNeg":[ 1]})",
           "error: invalid type: sequence, expected a boolean at line 1 column 11"},
          {R"({"autoNeg":null})", kEmptyInterface},
          // Present defaults are written and read back as present.
          {R"({"fullDuplex":false,"mtuSize":0,"fqdn":"","max_ipv6_static_addresses":"0","permanentMacAddress":"","linkStatus":""})",
           R"({"fqdn":"","fullDuplex":false,"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"linkStatus":"","maxIpv6StaticAddresses":0,"mtuSize":0,"nameServers":[],"permanentMacAddress":"","staticNameServers":[]})"},
          {R"({"dhcpV4":{},"dhcpV6":{},"statelessAddressAutoConfig":{},"vlan":{}})",
           R"({"dhcpV4":{},"dhcpV6":{},"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"statelessAddressAutoConfig":{},"staticNameServers":[],"vlan":{}})"},
          {R"({"dhcpV4":null,"dhcpV6":null,"statelessAddressAutoConfig":null,"vlan":null})",
           kEmptyInterface},
          // Every schema name, nested messages and address records included.
          {R"({"dhcp_v4":{"dhcp_enabled":false,"fallback_address":"","use_dns_servers":true,"use_domain_name":false,"use_gateway":true,"use_ntp_servers":false,"use_static_routes":true},"dhcp_v6":{"operating_mode":"","use_dns_servers":true,"use_domain_name":false,"use_ntp_servers":true,"use_rapid_commit":false},"vlan":{"tagged":false,"vlan_enable":true,"vlan_id":"4095","vlan_priority":7},"stateless_address_auto_config":{"ipv4_auto_config_enabled":true,"ipv6_auto_config_enabled":false}})", R"({"dhcpV4":{"dhcpEnabled":false,"fallbackAddress":"","useDnsServers":true,"useDomainName":false,"useGateway":true,"useNtpServers":false,"useStaticRoutes":true},"dhcpV6":{"operatingMode":"","useDnsServers":true,"useDomainName":false,"useNtpServers":true,"useRapidCommit":false},"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"statelessAddressAutoConfig":{"ipv4AutoConfigEnabled":true,"ipv6AutoConfigEnabled":false},"staticNameServers":[],"vlan":{"tagged":false,"vlanEnable":true,"vlanId":4095,"vlanPriority":7}})"},
          {R"({"auto_neg":true,"full_duplex":true,"host_name":"h","ipv6_default_gateway":"g","link_status":"l","mac_address":"m","max_ipv6_static_addresses":1,"mtu_size":2,"name_servers":["a"],"permanent_mac_address":"p","speed_mbps":3,"static_name_servers":["s"],"team_mode":"t","uefi_device_path":"u","ipv4_addresses":[{"address_origin":"o","subnet_mask":"m"}],"ipv4_static_addresses":[{}],"ipv6_addresses":[{"address_state":"s","prefix_length":"1"}],"ipv6_address_policy_table":[{"label":"l"}],"ipv6_static_addresses":[{"prefix_length":3}],"ipv6_static_default_gateways":[{"prefix_length":0}]})", R"({"autoNeg":true,"fullDuplex":true,"hostName":"h","ipv4Addresses":[{"addressOrigin":"o","subnetMask":"m"}],"ipv4StaticAddresses":[{}],"ipv6Addresses":[{"addressState":"s","prefixLength":1}],"ipv6AddressPolicyTable":[{"label":"l"}],"ipv6DefaultGateway":"g","ipv6StaticAddresses":[{"address":"","prefixLength":3}],"ipv6StaticDefaultGateways":[{"address":"","prefixLength":0}],"linkStatus":"l","macAddress":"m","maxIpv6StaticAddresses":1,"mtuSize":2,"nameServers":["a"],"permanentMacAddress":"p","speedMbps":"3","staticNameServers":["s"],"teamMode":"t","uefiDevicePath":"u"})"},
          {R"({"speedMbps":"18446744073709551616"})",
           "error: number too large to fit in target type at line 1 column 35"},
          {R"({"speedMbps":""})",
           "error: cannot parse integer from empty string at line 1 column 15"},
          {R"({"dhcpV4":{},"dhcp_v4":{}})", "error: duplicate field `dhcpV4` at line 1 column 22"},
          {R"({"vlan":null,"vlan":{}})",
           R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[],"vlan":{}})"},
          {R"({"nameServers":[],"nameServers":[]})",
           "error: duplicate field `nameServers` at line 1 column 31"},
          {R"({"Vlan":{},"teamMode":"t"})",
           R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[],"teamMode":"t"})"},
          {R"({"vlan":[]})",
           "error: invalid type: sequence, expected struct "
           "velmora.agent.v2.RedfishEthernetInterface.VLAN at line 1 column 10"},
          {R"({"nameServers":[null]})",
           "error: invalid type: null, expected a string at line 1 column 20"},
          {R"({"autoNeg":"true"})",
           "error: invalid type: string \"true\", expected a boolean at line 1 column 17"},
          {R"({"ipv6StaticAddresses":[]})", kEmptyInterface},
          {R"({"ipv6StaticAddresses":null})",
           "error: invalid type: null, expected a sequence at line 1 column 27"},
          {R"({"ipv6StaticAddresses":{}})",
           "error: invalid type: map, expected a sequence at line 1 column 23"},
          {R"({"ipv6StaticAddresses":[null]})",
           "error: invalid type: null, expected struct velmora.agent.v2.IPv6StaticAddress at line "
           "1 "
           "column 28"},
      };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite<RedfishEthernetInterface>(c.text), c.result) << c.text;

  // The first element is empty and the second has an address, which shows that elements are filled
  // separately and keep their order.
  auto two = json::deserialize<RedfishEthernetInterface>(
      R"({"ipv6StaticAddresses":[{},{"address":"a"}]})");
  ASSERT_TRUE(two);
  // The size has to be asserted before element 1 is read, since indexing past the end is
  // undefined.
  ASSERT_EQ(two->ipv6_static_addresses.size(), 2u);
  EXPECT_EQ(two->ipv6_static_addresses[1].address, "a");
  auto sac = json::deserialize<RedfishEthernetInterface>(
      R"({"stateless_address_auto_config":{"ipv4AutoConfigEnabled":false}})");
  ASSERT_TRUE(sac);
  // Writing just the nested message shows that false was kept as a set value and that the IPv6
  // flag, absent from the input, stayed unset.
  EXPECT_EQ(write(*sac->stateless_address_auto_config), R"({"ipv4AutoConfigEnabled":false})");

  EXPECT_EQ(rewrite<GetRedfishEthernetInterfacesResponse>("{}"), R"({"interfaces":[]})");
  // A missing list is read as empty, but an explicit null is refused, and so is a null element in
  // the next check.
  EXPECT_EQ(rewrite<GetRedfishEthernetInterfacesResponse>(R"({"interfaces":null})"),
            "error: invalid type: null, expected a sequence at line 1 column 18");
  EXPECT_EQ(rewrite<GetRedfishEthernetInterfacesResponse>(R"({"interfaces":[null]})"),
            "error: invalid type: null, expected struct velmora.agent.v2.RedfishEthernetInterface "
            "at line 1 column 19");
}

// The records look alike but differ in which fields are optional, and that decides both what is
// written by default and whether null is accepted. The checks here pin that difference for each
// type.
TEST(JsonAddressRecords, WriterAndReaderCases) {
  EXPECT_EQ(write(IPv4Address{}), "{}");
  EXPECT_EQ(write(IPv6Address{}), "{}");
  EXPECT_EQ(write(IPv6AddressPolicy{}), "{}");
  IPv4Address a;
  a.address = "";
  a.gateway = "10.0.0.1";
  EXPECT_EQ(write(a), R"({"address":"","gateway":"10.0.0.1"})");
  IPv6Address b;
  b.address = "fe80::1";
  b.prefix_length = 64;
  EXPECT_EQ(write(b), R"({"address":"fe80::1","prefixLength":64})");
  IPv6AddressPolicy p;
  p.label = "";
  p.precedence = 50;
  p.prefix = "::1/128";
  EXPECT_EQ(write(p), R"({"label":"","precedence":50,"prefix":"::1/128"})");
  // Address and prefix length are both plain fields in this type, so their defaults are written.
  // The gateway type below has an optional prefix length, so only its address appears.
  EXPECT_EQ(write(IPv6StaticAddress{}), R"({"address":"","prefixLength":0})");
  EXPECT_EQ(write(IPv6GatewayStaticAddress{}), R"({"address":""})");

  EXPECT_EQ(rewrite<IPv6StaticAddress>("{}"), R"({"address":"","prefixLength":0})");
  EXPECT_EQ(rewrite<IPv6GatewayStaticAddress>("{}"), R"({"address":""})");
  // Null is accepted because the gateway prefix length is optional. The same input for
  // IPv6StaticAddress fails in the next check, since a plain number has no unset state.
  EXPECT_EQ(rewrite<IPv6GatewayStaticAddress>(R"({"prefixLength":null})"), R"({"address":""})");
  EXPECT_EQ(rewrite<IPv6StaticAddress>(R"({"prefixLength":null})"),
            "error: " + kNoMatch + " at line 1 column 20");
  EXPECT_EQ(rewrite<IPv4Address>(R"({"address":null})"), "{}");
  // The address is optional in IPv4Address and plain here, so null passes there and is an error
  // here.
  EXPECT_EQ(rewrite<IPv6StaticAddress>(R"({"address":null})"),
            "error: invalid type: null, expected a string at line 1 column 15");
  EXPECT_EQ(rewrite<IPv4Address>(R"({"subnet_mask":"255.255.255.0"})"),
            R"({"subnetMask":"255.255.255.0"})");
  EXPECT_EQ(rewrite<IPv4Address>(R"({"subnetMask":"a","subnet_mask":"b"})"),
            "error: duplicate field `subnetMask` at line 1 column 31");
  // The order decides: null first leaves the field free for a later value, while a value followed
  // by null is reported as a duplicate at the end of the second key.
  EXPECT_EQ(rewrite<IPv4Address>(R"({"gateway":null,"gateway":"10.0.0.1"})"),
            R"({"gateway":"10.0.0.1"})");
  EXPECT_EQ(rewrite<IPv4Address>(R"({"gateway":"10.0.0.1","gateway":null})"),
            "error: duplicate field `gateway` at line 1 column 31");
  EXPECT_EQ(rewrite<IPv6Address>(R"({"prefix_length":"64"})"), R"({"prefixLength":64})");
  EXPECT_EQ(rewrite<IPv6Address>(R"({"prefixLength":-1})"),
            "error: " + kNoMatch + " at line 1 column 18");
  // The value is 2 to the power of 32, one past the largest prefix length that the 32-bit field
  // can hold. No check against 128, the longest real IPv6 prefix, is shown by these cases.
  EXPECT_EQ(rewrite<IPv6Address>(R"({"prefixLength":"4294967296"})"),
            "error: number too large to fit in target type at line 1 column 28");
  EXPECT_EQ(rewrite<IPv6Address>(R"({"addressState":""})"), R"({"addressState":""})");
  EXPECT_EQ(rewrite<IPv6AddressPolicy>(R"({"precedence":0})"), R"({"precedence":0})");
  // Keys are case-sensitive, so Address is skipped as unknown. The record then looks as if nothing
  // was given: {} for this type and the written defaults for the static one below.
  EXPECT_EQ(rewrite<IPv4Address>(R"({"Address":"x"})"), "{}");
  EXPECT_EQ(rewrite<IPv6StaticAddress>(R"({"Address":"x"})"), R"({"address":"","prefixLength":0})");
  EXPECT_EQ(rewrite<IPv4Address>("[]"),
            "error: invalid type: sequence, expected struct velmora.agent.v2.IPv4Address at line 1 "
            "column 2");
}

// Mixes filled fields with optionals set to their zero value, such as type 0, speed 0, an empty
// team name and a false flag. If the writer or reader treated these as unset, the structs would no
// longer be equal.
TEST(JsonEthernetInterface, RoundTripOfAFullInterface) {
  RedfishEthernetInterface i;
  i.auto_neg = true;
  i.dhcp_v4.emplace().fallback_address = "f";
  i.dhcp_v6.emplace().use_rapid_commit = false;
  i.ethernet_interface_type = 0;
  i.fqdn = "h.example";
  i.ipv4_addresses.push_back({.address = "10.0.0.2",
                              .address_origin = "DHCP",
                              .gateway = std::nullopt,
                              .subnet_mask = "255.0.0.0"});
  // Members left out of the initializer stay unset, so partly filled records are covered too.
  i.ipv4_static_addresses.push_back({.gateway = "g"});
  i.ipv6_addresses.push_back({.address = "::1", .prefix_length = 128});
  i.ipv6_address_policy_table.push_back({.label = "l", .precedence = 0});
  i.ipv6_static_addresses.push_back({.address = "a", .prefix_length = 64});
  // The prefix length is left unset and must come back unset, not as 0.
  i.ipv6_static_default_gateways.push_back({.address = "b"});
  i.mtu_size = 1500;
  i.name_servers = {"1.1.1.1", "8.8.8.8"};
  i.speed_mbps = 0;
  i.stateless_address_auto_config.emplace();
  i.team_mode = "";
  i.vlan.emplace().vlan_priority = 7;
  GetRedfishEthernetInterfacesResponse r;
  // The second interface is empty, so nothing from the first may leak into it when the list is
  // read.
  r.interfaces = {i, RedfishEthernetInterface{}};
  auto text = json::serialize(r);
  ASSERT_TRUE(text);
  auto back = json::deserialize<GetRedfishEthernetInterfacesResponse>(*text);
  // The error text is printed on failure, and stopping here keeps the comparison below from
  // dereferencing a failed result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

}  // namespace
