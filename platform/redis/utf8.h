#pragma once

#include <string_view>

namespace velmora::redis {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace velmora::redis
