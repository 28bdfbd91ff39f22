#pragma once

// Helpers of the JSON mapping tests: write a message, read a text, and report either the
// text or the failure as one string so that tables can hold both.

#include <string>
#include <string_view>

#include "protocol/runtime/json.h"

namespace velmora::pb::json::testing {

template <class T>
std::string write(const T& message) {
  auto r = serialize(message);
  return r ? *r : "error: " + r.error();
}

// The failure text of reading `text` as T, or "ok".
template <class T>
std::string read_error(std::string_view text) {
  auto r = deserialize<T>(text);
  return r ? "ok" : r.error();
}

// Reads `text` as T and writes the result again.
template <class T>
std::string rewrite(std::string_view text) {
  auto r = deserialize<T>(text);
  if (!r) return "error: " + r.error();
  return write(*r);
}

struct ReadCase {
  std::string text;
  std::string result;  // the rewritten text, or "error: " and the failure text
};

}  // namespace velmora::pb::json::testing
