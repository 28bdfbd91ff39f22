#pragma once
// The one UTF-8 check of the program: protobuf strings, JSON strings, Redis values, gRPC
// header values, environment variables and command-line arguments all pass through it.

#include <string_view>

namespace velmora::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view bytes);

}  // namespace velmora::text
