#pragma once
// URLs are logged as given, less any password in their user information, so
// "redis://app:secret@cache:6379/2" is logged as "redis://app@cache:6379/2".

#include <optional>
#include <string>
#include <string_view>

namespace velmora::log {

// The password of `url`'s user information ("scheme://user:password@host..."), if any.
// An empty password after a colon counts as one.
std::optional<std::string_view> url_password(std::string_view url);

// `url` without its password (and without the colon before it; with an empty user name the
// "@" goes too). A URL without a password comes back unchanged.
std::string redact_url_password(std::string_view url);

}  // namespace velmora::log
