#include "platform/log/redact.h"

namespace velmora::log {

namespace {

struct UserInfo {
  std::size_t start;  // first character of the user information
  std::size_t at;     // position of the "@" that ends it
  std::size_t colon;  // npos without a password
};

// Locates "scheme://userinfo@" without judging the rest of the URL: whatever reader takes
// the URL later, a password in this position must never be shown.
std::optional<UserInfo> find_user_info(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last "@" ends the user information: a password may hold an unescaped "@".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t colon = authority.substr(0, at).find(':');
  return UserInfo{start, start + at, colon == std::string_view::npos ? colon : start + colon};
}

}  // namespace

std::optional<std::string_view> url_password(std::string_view url) {
  auto info = find_user_info(url);
  if (!info || info->colon == std::string_view::npos) return std::nullopt;
  return url.substr(info->colon + 1, info->at - info->colon - 1);
}

std::string redact_url_password(std::string_view url) {
  auto info = find_user_info(url);
  if (!info || info->colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, info->colon));
  bool empty_user = info->colon == info->start;
  // "redis://:secret@host" becomes "redis://host".
  out.append(url.substr(empty_user ? info->at + 1 : info->at));
  return out;
}

}  // namespace velmora::log
