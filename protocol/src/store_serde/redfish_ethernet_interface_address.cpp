/*
 * Builds the store's address and address policy records of a Redfish Ethernet interface, one
 * assignment per field. Each function returns a fresh record and touches no shared state. Nothing
 * ties the two message types together: a field without a line here still compiles and keeps its
 * default in the store record.
 */
#include "protocol/src/store_serde/store_serde.h"

namespace velmora::store_serde {

store::IPv4Address redfish_ethernet_interface_ipv4_address(agent::IPv4Address source) {
  store::IPv4Address out;
  out.address = std::move(source.address);
  out.address_origin = std::move(source.address_origin);
  out.gateway = std::move(source.gateway);
  out.subnet_mask = std::move(source.subnet_mask);
  return out;
}

store::IPv6Address redfish_ethernet_interface_ipv6_address(agent::IPv6Address source) {
  store::IPv6Address out;
  out.address = std::move(source.address);
  out.address_origin = std::move(source.address_origin);
  out.address_state = std::move(source.address_state);
  out.prefix_length = source.prefix_length;
  return out;
}

store::IPv6AddressPolicy redfish_ethernet_interface_ipv6_address_policy(
    agent::IPv6AddressPolicy source) {
  store::IPv6AddressPolicy out;
  out.label = std::move(source.label);
  out.precedence = source.precedence;
  out.prefix = std::move(source.prefix);
  return out;
}

}  // namespace velmora::store_serde
