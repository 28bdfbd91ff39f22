#include "protocol/src/store_serde/store_serde.h"

namespace velmora::store_serde {

store::MetricFamily metric_family(agent::MetricFamily source) {
  store::MetricFamily out;
  out.name = std::move(source.name);
  if (!source.help.empty()) out.help = std::move(source.help);
  // The two MetricType enums share their numbers; unknown numbers pass unchanged.
  out.field_type = source.field_type;
  out.metrics = detail::convert_list<store::Metric>(std::move(source.metrics), metric);
  return out;
}

}  // namespace velmora::store_serde
