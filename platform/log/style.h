#pragma once
// Whether log lines carry terminal colours. The operator picks with VELMORA_LOG_STYLE:
// "always", "never" or "auto" (the default; any other value counts as auto), where auto
// colours only when standard error is a terminal that understands colours.

#include <optional>
#include <string_view>

namespace velmora::log {

inline constexpr const char* kStyleEnvVar = "VELMORA_LOG_STYLE";

enum class StyleChoice { kAuto, kAlways, kNever };

// A missing or unknown value is auto.
StyleChoice parse_style_choice(std::optional<std::string_view> value);

// Auto: `fd` is a terminal, TERM is set and not "dumb", and NO_COLOR is unset or empty.
bool resolve_style(StyleChoice choice, int fd);

// Reads kStyleEnvVar and resolves it for standard error.
bool stderr_styled_from_env();

}  // namespace velmora::log
