#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "platform/redis/config.h"

namespace velmora::redis {
namespace {

std::unexpected<Error> url_error(std::string message) {
  return std::unexpected(Error(ErrorKind::kConfig, std::move(message)));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// what names the part in error texts; the text itself is never repeated (it may be a secret)
std::expected<std::string, Error> percent_decode(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return url_error(fmt::format("invalid percent-encoding in the Redis URL {}", what));
    }
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return url_error(fmt::format("invalid percent-encoding in the Redis URL {}", what));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool needs_brackets(std::string_view host) {
  return host.find(':') != std::string_view::npos;
}

}  // namespace

std::string Config::display() const {
  std::string out = "redis://";
  if (username) out += fmt::format("{}@", *username);
  if (needs_brackets(host)) {
    out += fmt::format("[{}]", host);
  } else {
    out += host;
  }
  out += fmt::format(":{}/{}", port, database);
  return out;
}

std::expected<Config, Error> parse_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return url_error("invalid Redis URL: expected redis://[[user]:password@]host[:port][/db]");
  }
  std::string scheme;
  for (char c : url.substr(0, scheme_end))
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "redis") {
    // The scheme cannot hold a secret, but keep the echo short and printable.
    if (scheme.size() > 32 ||
        scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
      return url_error("unsupported Redis URL scheme (only redis:// is supported)");
    }
    return url_error(
        fmt::format("unsupported Redis URL scheme \"{}\" (only redis:// is supported)", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return url_error("invalid Redis URL: query and fragment are not supported");
  }
  auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start + 1);

  Config config;
  // The user information ends at the last '@': a raw '@' in a password is common enough.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    if (!user.empty()) {
      auto decoded = percent_decode(user, "user name");
      if (!decoded) return std::unexpected(decoded.error());
      config.username = std::move(*decoded);
    }
    if (colon != std::string_view::npos) {
      auto decoded = percent_decode(userinfo.substr(colon + 1), "password");
      if (!decoded) return std::unexpected(decoded.error());
      config.password = std::move(*decoded);
    }
  }

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return url_error("invalid Redis URL: unclosed '[' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("invalid Redis URL: bad text after the host");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return url_error("invalid Redis URL: no host");
  if (host.find_first_of(" \t\r\n%") != std::string_view::npos) {
    return url_error("invalid Redis URL: bad character in the host");
  }
  config.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!all_digits(port) || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return url_error("invalid Redis URL: bad port");
    }
    config.port = static_cast<std::uint16_t>(value);
  }
  if (!path.empty()) {
    std::uint32_t db = 0;
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (!all_digits(path) || ec != std::errc() || end != path.data() + path.size()) {
      return url_error("invalid Redis URL: the path must be a database number");
    }
    config.database = db;
  }
  return config;
}

}  // namespace velmora::redis
