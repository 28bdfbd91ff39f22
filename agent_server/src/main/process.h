#pragma once
// What the process entry does around start-up: signals, worker count and the final line.

#include <string>
#include <string_view>

namespace velmora_agent_server {

// Writing to a closed connection or a closed standard error must fail with an error, not
// end the process.
void ignore_broken_pipe();

// One worker thread per processor this process may run on (at least one).
unsigned worker_thread_count();

// `text` with every password of STORE_URL, RECONFIG_URL and REDIS_URL removed: the URL itself
// is shown without its password and any other appearance of the password becomes "***".
std::string redact_secrets(std::string_view text);

// Writes "Error: {debug_text}" and a line break straight to standard error (not through the
// logger, so whatever the filter), passwords removed as by redact_secrets.
void write_error_line(std::string_view debug_text);

// The runtime could not be built: writes the crash report and ends the process with 101.
[[noreturn]] void runtime_build_failed(std::string_view os_error_debug);

}  // namespace velmora_agent_server
