/*
 * Converts an agent's Redfish computer system report into the store record. Texts, the OEM JSON
 * included, are moved over unparsed, the memory and processor summaries are rebuilt field by
 * field, and the actions go through redfish_action one at a time.
 */
#include "protocol/src/store_serde/store_serde.h"

namespace velmora::store_serde {

store::RedfishComputerSystem redfish_computer_system(agent::RedfishComputerSystem source) {
  store::RedfishComputerSystem out;
  out.bios_version = std::move(source.bios_version);
  out.host_name = std::move(source.host_name);
  out.last_reset_time = std::move(source.last_reset_time);
  out.manufacturer = std::move(source.manufacturer);
  out.model = std::move(source.model);
  out.part_number = std::move(source.part_number);
  out.serial_number = std::move(source.serial_number);
  out.sku = std::move(source.sku);
  out.sub_model = std::move(source.sub_model);
  out.uuid = std::move(source.uuid);
  out.oem_json = std::move(source.oem_json);
  // Testing for presence keeps a missing summary apart from an empty one: emplace runs only when
  // the agent sent the group, even if its fields hold nothing.
  if (const auto& m = source.memory_summary) {
    auto& s = out.redfish_memory_summary.emplace();
    s.total_system_memory_gib = m->total_system_memory_gib;
    s.total_system_persistent_memory_gib = m->total_system_persistent_memory_gib;
  }
  if (const auto& p = source.processor_summary) {
    auto& s = out.redfish_processor_summary.emplace();
    s.core_count = p->core_count;
    s.count = p->count;
    s.logical_processor_count = p->logical_processor_count;
  }
  out.actions =
      detail::convert_list<store::RedfishAction>(std::move(source.actions), redfish_action);
  return out;
}

// The allowable values move as one list, so their order and any duplicates are kept.
store::RedfishAction redfish_action(agent::Action source) {
  store::RedfishAction out;
  out.name = std::move(source.name);
  out.allowable_values = std::move(source.allowable_values);
  return out;
}

}  // namespace velmora::store_serde
