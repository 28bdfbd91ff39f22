#pragma once
// "Did you mean" for a mistyped long flag: the candidate most similar to the input by
// Jaro-Winkler, when its similarity is above 0.8.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::cli {

double jaro_winkler(std::string_view a, std::string_view b);

std::optional<std::string> closest_match(std::string_view input,
                                         std::span<const std::string_view> candidates);

}  // namespace velmora::cli
