#pragma once

// Conversions of the metrics and Redfish inventory that agents report into the store's
// records. Every field is carried over under the same number (enum numbers unchanged,
// doubles bit for bit); each conversion takes the agent message by value and moves its
// texts and lists into the result. None can fail.

#include <utility>
#include <vector>

#include "velmora/agent/v2/metrics.vpb.h"
#include "velmora/agent/v2/redfish_computer_system.vpb.h"
#include "velmora/agent/v2/redfish_ethernet_interface.vpb.h"
#include "velmora/store/v1/metrics.vpb.h"
#include "velmora/store/v1/redfish.vpb.h"

namespace velmora::store_serde {

namespace agent = ::velmora::agent::v2;
namespace store = ::velmora::store::v1;

// An empty help text becomes an absent one.
store::MetricFamily metric_family(agent::MetricFamily source);
store::Metric metric(agent::Metric source);
store::MetricLabelPair metric_label_pair(agent::MetricLabelPair source);
store::MetricSummary metric_summary(agent::MetricSummary source);

store::RedfishComputerSystem redfish_computer_system(agent::RedfishComputerSystem source);
store::RedfishAction redfish_action(agent::Action source);

store::RedfishEthernetInterface redfish_ethernet_interface(agent::RedfishEthernetInterface source);
store::IPv4Address redfish_ethernet_interface_ipv4_address(agent::IPv4Address source);
store::IPv6Address redfish_ethernet_interface_ipv6_address(agent::IPv6Address source);
store::IPv6AddressPolicy redfish_ethernet_interface_ipv6_address_policy(
    agent::IPv6AddressPolicy source);

namespace detail {

// One converted element per source element, in order; the source elements are consumed.
template <class To, class From, class F>
std::vector<To> convert_list(std::vector<From>&& source, F&& convert) {
  std::vector<To> out;
  out.reserve(source.size());
  for (From& item : source) out.push_back(convert(std::move(item)));
  return out;
}

}  // namespace detail
}  // namespace velmora::store_serde
