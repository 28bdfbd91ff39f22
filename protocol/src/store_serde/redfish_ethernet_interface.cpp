/*
 * Converts an agent's Redfish Ethernet interface report into the store record. Single values and
 * text lists are carried straight over, optional groups are created in the result only when the
 * source has them, and address lists are rebuilt element by element, either through a shared
 * converter or in a loop here. No value is checked or normalised on the way.
 */
#include "protocol/src/store_serde/store_serde.h"

namespace velmora::store_serde {

store::RedfishEthernetInterface redfish_ethernet_interface(agent::RedfishEthernetInterface source) {
  using detail::convert_list;
  store::RedfishEthernetInterface out;
  out.auto_neg = source.auto_neg;
  // Bound as non-const because fallback_address is moved out below; through a const reference
  // std::move would still compile but copy the text.
  if (auto& d = source.dhcp_v4) {
    auto& o = out.dhcp_v4.emplace();
    o.dhcp_enabled = d->dhcp_enabled;
    o.fallback_address = std::move(d->fallback_address);
    o.use_dns_servers = d->use_dns_servers;
    o.use_domain_name = d->use_domain_name;
    o.use_gateway = d->use_gateway;
    o.use_ntp_servers = d->use_ntp_servers;
    o.use_static_routes = d->use_static_routes;
  }
  if (auto& d = source.dhcp_v6) {
    // Creating the group before filling it keeps a DHCPv6 section that was sent without any
    // settings distinct from one that was not sent.
    auto& o = out.dhcp_v6.emplace();
    o.operating_mode = std::move(d->operating_mode);
    o.use_dns_servers = d->use_dns_servers;
    o.use_domain_name = d->use_domain_name;
    o.use_ntp_servers = d->use_ntp_servers;
    o.use_rapid_commit = d->use_rapid_commit;
  }
  // The two interface-type enums share their numbers; unknown numbers pass unchanged.
  out.ethernet_interface_type = source.ethernet_interface_type;
  out.fqdn = std::move(source.fqdn);
  out.full_duplex = source.full_duplex;
  out.host_name = std::move(source.host_name);
  out.ipv4_addresses = convert_list<store::IPv4Address>(std::move(source.ipv4_addresses),
                                                        redfish_ethernet_interface_ipv4_address);
  // Static IPv4 entries use the same element type and converter as the list above, but stay in a
  // list of their own; an address present in both is stored in both.
  out.ipv4_static_addresses = convert_list<store::IPv4Address>(
      std::move(source.ipv4_static_addresses), redfish_ethernet_interface_ipv4_address);
  out.ipv6_addresses = convert_list<store::IPv6Address>(std::move(source.ipv6_addresses),
                                                        redfish_ethernet_interface_ipv6_address);
  out.ipv6_address_policy_table = convert_list<store::IPv6AddressPolicy>(
      std::move(source.ipv6_address_policy_table), redfish_ethernet_interface_ipv6_address_policy);
  out.ipv6_default_gateway = std::move(source.ipv6_default_gateway);
  // Static IPv6 entries have a different element type from ipv6_addresses, built here from just
  // address and prefix length. Designated initialisers must follow the order in which the store
  // type declares its fields.
  out.ipv6_static_addresses.reserve(source.ipv6_static_addresses.size());
  for (auto& a : source.ipv6_static_addresses) {
    out.ipv6_static_addresses.push_back(
        {.address = std::move(a.address), .prefix_length = a.prefix_length});
  }
  out.ipv6_static_default_gateways.reserve(source.ipv6_static_default_gateways.size());
  for (auto& a : source.ipv6_static_default_gateways) {
    out.ipv6_static_default_gateways.push_back(
        {.address = std::move(a.address), .prefix_length = a.prefix_length});
  }
  out.link_status = std::move(source.link_status);
  out.mac_address = std::move(source.mac_address);
  out.max_ipv6_static_addresses = source.max_ipv6_static_addresses;
  out.mtu_size = source.mtu_size;
  out.name_servers = std::move(source.name_servers);
  out.permanent_mac_address = std::move(source.permanent_mac_address);
  out.speed_mbps = source.speed_mbps;
  if (const auto& s = source.stateless_address_auto_config) {
    auto& o = out.stateless_address_auto_config.emplace();
    o.ipv4_auto_config_enabled = s->ipv4_auto_config_enabled;
    o.ipv6_auto_config_enabled = s->ipv6_auto_config_enabled;
  }
  out.static_name_servers = std::move(source.static_name_servers);
  out.team_mode = std::move(source.team_mode);
  out.uefi_device_path = std::move(source.uefi_device_path);
  // The test is for the group, not for vlan_enable: a VLAN reported as disabled still keeps its id
  // and priority in the record.
  if (const auto& v = source.vlan) {
    auto& o = out.vlan.emplace();
    o.tagged = v->tagged;
    o.vlan_enable = v->vlan_enable;
    o.vlan_id = v->vlan_id;
    o.vlan_priority = v->vlan_priority;
  }
  return out;
}

}  // namespace velmora::store_serde
