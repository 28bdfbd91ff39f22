#pragma once
// The layout of one log line:
//   [2024-05-01T09:30:00Z INFO  velmora_agent_server] message key=value
// The timestamp and its blank are left out for a supervisor that stamps lines itself.
// A line break inside the message or a value starts a continuation line indented by four
// blanks, so text from outside can never begin a line of its own that looks like a record.

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/level.h"

namespace velmora::log {

// One key-value pair of a record. Both views must outlive the log call only.
struct Field {
  std::string_view key;
  std::string_view value;
};

struct LineFormat {
  bool timestamps = true;
  bool styled = false;  // ANSI colours for a terminal
};

// Appends the whole line, final line break included, to `out`.
void format_record(std::string& out, const LineFormat& format, std::time_t now, Level level,
                   std::string_view target, std::string_view message,
                   std::span<const Field> fields);

// RFC 3339 in UTC with whole seconds: YYYY-MM-DDThh:mm:ssZ.
std::string format_timestamp(std::time_t now);

}  // namespace velmora::log
