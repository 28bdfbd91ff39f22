// velmora-agent-server: the process entry. Start-up runs strictly in order: the runtime, the
// command line, the logger, the listen address and its "Listening on" line, the reflection
// service, the server state (all three backends connected), the agent service, and then the
// accept loop on this thread until it ends. Any failure from the logger on writes
// "Error: " and the error's debug form and ends the process with status 1.

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "agent_server/src/main/leak_check.h"
#include "agent_server/src/main/open_file_limit.h"
#include "agent_server/src/main/prelude.h"
#include "agent_server/src/main/process.h"
#include "agent_server/src/main/process_memory_budget.h"
#include "agent_server/src/reflection/reflection_service.h"
#include "agent_server/src/v2/agent_grpc_server_v2.h"
#include "agent_server/src/v2/agent_server.h"
#include "agent_server/src/v2/reflection_grpc_service.h"
#include "platform/grpc/server.h"
#include "platform/log/logger.h"
#include "protocol/runtime/debug_text.h"

namespace {

using namespace velmora_agent_server;

// The kind names an operator knows from the operating system's error, as in
// Os { code: 98, kind: AddrInUse, message: "Address already in use" }.
std::string_view os_error_kind(int code) {
  switch (code) {
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ENOENT:
      return "NotFound";
    case EMFILE:
    case ENFILE:
      return "Uncategorized";
    case ENOMEM:
      return "OutOfMemory";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    default:
      return "Other";
  }
}

std::string os_error_debug(const std::error_code& error) {
  std::string message;
  velmora::pb::debug_string(error.message(), message);
  if (error.category() == std::system_category() || error.category() == asio::system_category()) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.value(),
                       os_error_kind(error.value()), message);
  }
  return fmt::format("Custom {{ category: \"{}\", code: {}, message: {} }}",
                     error.category().name(), error.value(), message);
}

// The last line of a failed start-up; the process ends without orderly teardown, as a
// killed one would: connections and threads go with it.
[[noreturn]] void fail(std::string_view debug_text) {
  write_error_line(debug_text);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  check_leaks_on_sigterm();  // sanitizer builds only; before any thread starts
  ignore_broken_pipe();

  // The runtime: one worker loop per processor for connections and calls (owned by the
  // server, running once serving starts), and one loop that the backend connections share.
  std::unique_ptr<velmora::grpc::Server> server;
  std::unique_ptr<asio::io_context> shared_loop;
  try {
    server = std::make_unique<velmora::grpc::Server>(velmora::grpc::ServerOptions{
        .threads = worker_thread_count(),
        // Running out of descriptors or memory pauses accepting; the operator must see it.
        .log_error =
            [](std::string_view line) { velmora::log::error("velmora_agent_server", line); },
    });
    shared_loop = std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& e) {
    runtime_build_failed(os_error_debug(e.code()));
  }
  std::thread shared_thread;
  try {
    shared_thread = std::thread([loop = shared_loop.get()] {
      auto guard = asio::make_work_guard(*loop);
      loop->run();
    });
  } catch (const std::system_error& e) {
    runtime_build_failed(os_error_debug(e.code()));
  }
  shared_thread.detach();

  auto prelude = run_prelude(argc, argv);
  if (!prelude) fail(prelude.error().debug());

  // Not fatal either: the default budget stays, and the operator is told.
  if (auto budget = apply_process_memory_budget(); !budget) {
    velmora::log::warn("velmora_agent_server",
                       "Ignored VELMORA_PROCESS_MEMORY_BUDGET: not a positive number of bytes",
                       {{"value", budget.error()}});
  }

  // Not fatal: the process serves fewer agents at once, and says so.
  if (auto limit = raise_open_file_limit(); !limit) {
    velmora::log::warn("velmora_agent_server", "Failed raising the open file limit",
                       {{"e", limit.error().message()}});
  }

  auto reflection = build_reflection_service();
  if (!reflection) {
    std::string text;
    velmora::pb::debug_string(reflection.error(), text);
    fail(text);
  }

  // The state is built on the shared loop, where its connections go on living.
  using StateResult = std::expected<v2::AgentGrpcServerV2, v2::NewFromEnvError>;
  std::promise<StateResult> built;
  asio::co_spawn(
      *shared_loop,
      [&built]() -> asio::awaitable<void> {
        try {
          built.set_value(co_await v2::AgentGrpcServerV2::new_from_env());
        } catch (...) {
          built.set_exception(std::current_exception());
        }
      },
      asio::detached);
  std::optional<StateResult> state;
  try {
    state = built.get_future().get();
  } catch (const std::exception& e) {  // out of memory or threads: nothing to retry
    std::string text;
    velmora::pb::debug_string(e.what(), text);
    fail(text);
  }
  if (!*state) fail(v2::debug_form(state->error()));

  server->add_service(std::make_shared<v2::ReflectionGrpcService>(
      std::make_shared<const velmora::reflection::Reflection>(std::move(*reflection))));
  server->add_service(v2::AgentServer::create(std::move(**state)));

  auto bound =
      server->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), prelude->address.port));
  if (!bound) fail(fmt::format("Transport({})", os_error_debug(bound.error())));

  // Serving ends only when accepting fails for good. That is a failure of the server, so it
  // ends with the "Error: " line and status 1, dropping every connection and call still open.
  auto served = server->serve();
  if (!served) fail(fmt::format("Transport({})", os_error_debug(served.error())));
  std::_Exit(0);
}
