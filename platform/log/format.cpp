/*
 * Lays out a log record as text appended to the caller's string. format_record writes the
 * bracketed head first, then the message and the fields, sending the message and field values
 * through append_indented so their line breaks cannot start a new record. Styling goes through
 * append_styled, which leaves plain text untouched when it is off.
 */
#include "platform/log/format.h"

#include <fmt/format.h>

namespace velmora::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kContinuation = "\n    ";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kTrace:
      return "\x1b[36m";
  }
  // Reached only by a value outside the enum, which then gets no colour.
  return {};
}

// Copies text, turning every line break ("\n", "\r\n" or a lone "\r") into a line break
// followed by the continuation indent. A lone carriage return would let a terminal
// overwrite the start of the line, so it counts as a break too.
void append_indented(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    out.append(text.substr(start, i - start));
    out.append(kContinuation);
    // Takes "\r\n" as one break: "a\r\nb" copies "a", adds the indent, steps over the '\n' and
    // goes on at "b". Without this step it would give two breaks.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  out.append(text.substr(start));
}

void append_styled(std::string& out, bool styled, std::string_view style, std::string_view text) {
  if (!styled) {
    out.append(text);
    return;
  }
  out.append(style);
  out.append(text);
  // The reset ends every style at once, so styled pieces cannot be nested.
  out.append(kReset);
}

}  // namespace

std::string format_timestamp(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void format_record(std::string& out, const LineFormat& format, std::time_t now, Level level,
                   std::string_view target, std::string_view message,
                   std::span<const Field> fields) {
  const bool styled = format.styled;
  append_styled(out, styled, kDim, "[");
  if (format.timestamps) {
    out.append(format_timestamp(now));
    out.push_back(' ');
  }
  // Padding to five characters, the length of "ERROR", lines up the targets: "INFO" becomes "INFO
  // ". It is done before styling, as escape codes would count towards the width.
  append_styled(out, styled, level_colour(level), fmt::format("{:<5}", level_name(level)));
  out.push_back(' ');
  out.append(target);
  append_styled(out, styled, kDim, "]");
  out.push_back(' ');
  append_indented(out, message);
  for (const Field& field : fields) {
    out.push_back(' ');
    append_styled(out, styled, kItalic, field.key);
    out.push_back('=');
    append_indented(out, field.value);
  }
  out.push_back('\n');
}

}  // namespace velmora::log
