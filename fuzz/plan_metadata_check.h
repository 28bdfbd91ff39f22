#pragma once

// The property the plan metadata fuzzing checks for one input, shared by the libFuzzer target
// and the replay test that runs under g++ with the sanitizers: a failure carries its position
// (" at line L column C" after a description), and what reads is written back as an object
// that reads to the same maximum. Returns false when the property does not hold.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/src/plan_metadata.h"

namespace velmora::fuzz {

// Whether `text` is a non-empty description followed by " at line L column C" at its end, L a
// positive decimal without a leading zero and C a decimal. Read backwards by hand: an error
// text quotes the input and may be as long as it, so the match must take no stack per
// character (std::regex's matcher recursed once per character and overflowed).
inline bool ends_with_position(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Strips the decimal at the end of `text`; false when there is none.
  auto take_number = [&](std::string_view& rest, std::string_view& number) {
    size_t start = rest.size();
    while (start > 0 && is_digit(rest[start - 1])) --start;
    number = rest.substr(start);
    rest = rest.substr(0, start);
    return !number.empty();
  };
  auto take_word = [](std::string_view& rest, std::string_view word) {
    if (!rest.ends_with(word)) return false;
    rest.remove_suffix(word.size());
    return true;
  };
  std::string_view rest = text;
  std::string_view column;
  std::string_view line;
  return take_number(rest, column) && take_word(rest, " column ") && take_number(rest, line) &&
         line.front() != '0' && take_word(rest, " at line ") && !rest.empty();
}

inline bool check_plan_metadata(std::string_view input) {
  using common::device_quota::read_plan_metadata;
  auto read = read_plan_metadata(input);
  if (!read) return ends_with_position(read.error());
  const std::string again =
      read->max_devices ? R"({"maxDevices":)" + std::to_string(*read->max_devices) + "}" : "{}";
  auto reread = read_plan_metadata(again);
  return reread && *reread == *read;
}

}  // namespace velmora::fuzz
