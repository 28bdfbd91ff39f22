#pragma once
// Starting a detached task whose failure is logged rather than lost.
//
//   async::spawn_detached(executor, keepalive(stream), "velmora_agent_server::v2::tunnel");
//
// An exception that escapes the task is logged as an error under `target` with its text;
// the unwinding of a cancelled task (asio's operation_aborted) is its normal end and is not
// logged. With a cancellation slot, emitting on it cancels the task where it waits.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <exception>
#include <string>
#include <string_view>

namespace velmora::async {

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string_view target);
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::string_view target, asio::cancellation_slot slot);

// What spawn_detached does with a task's end: nothing for none or a cancellation, an error
// record under `target` otherwise.
void report_escaped(std::string_view target, std::exception_ptr error);

}  // namespace velmora::async
