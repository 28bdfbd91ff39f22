#include "agent_server/src/reflection/reflection_service.h"

#include <vector>

namespace velmora_agent_server {

std::expected<velmora::reflection::Reflection, std::string> build_reflection_service() {
  // The schema comes first so that its files win over a same-named reflection file.
  const std::string_view sets[] = {embedded::schema_descriptor_set(),
                                   embedded::reflection_v1_descriptor_set()};
  return velmora::reflection::Reflection::build(
      sets, std::vector<std::string>(std::begin(kListedServices), std::end(kListedServices)));
}

}  // namespace velmora_agent_server
