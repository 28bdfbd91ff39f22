#include "platform/log/style.h"

#include <unistd.h>

#include <cstdlib>

namespace velmora::log {

StyleChoice parse_style_choice(std::optional<std::string_view> value) {
  if (value == "always") return StyleChoice::kAlways;
  if (value == "never") return StyleChoice::kNever;
  return StyleChoice::kAuto;
}

bool resolve_style(StyleChoice choice, int fd) {
  switch (choice) {
    case StyleChoice::kAlways:
      return true;
    case StyleChoice::kNever:
      return false;
    case StyleChoice::kAuto:
      break;
  }
  if (isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || std::string_view(term) == "dumb") return false;
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

bool stderr_styled_from_env() {
  const char* value = std::getenv(kStyleEnvVar);
  std::optional<std::string_view> choice;
  if (value != nullptr) choice = value;
  return resolve_style(parse_style_choice(choice), STDERR_FILENO);
}

}  // namespace velmora::log
