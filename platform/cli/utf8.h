#pragma once
// Arguments are bytes; messages about them are text. Invalid UTF-8 is shown with U+FFFD.

#include <string>
#include <string_view>

namespace velmora::cli {

// Each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Length of the character (or invalid sequence) starting `text`; 1 when empty.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace velmora::cli
