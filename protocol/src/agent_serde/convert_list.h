#pragma once

#include <utility>
#include <vector>

namespace velmora::agent_serde::detail {

// One converted element per source element, in order; the source elements are consumed.
template <class To, class From, class F>
std::vector<To> convert_list(std::vector<From>&& source, F&& convert) {
  std::vector<To> out;
  out.reserve(source.size());
  for (From& item : source) out.push_back(convert(std::move(item)));
  return out;
}

}  // namespace velmora::agent_serde::detail
