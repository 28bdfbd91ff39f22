#pragma once
// How a toolkit wait can fail, and the one cancellation shape of the whole platform.
//
// A wait that its caller cancels (the coroutine's cancellation slot fires: a lost `||`
// race, a cancelled co_spawn, a reset stream) ends at once with an error value whose kind
// says "canceled"; it never throws for it. Each layer spells the value in its own error type:
// `async::Error::kCanceled` here, `redis::ErrorKind::kCanceled` in the Redis client, a
// CANCELLED `grpc::Status` in the gRPC client and server call. Whatever the owner of the
// work had started goes on or is undone by the owner; the caller only stops waiting.
//
//   auto item = co_await receiver.receive();
//   if (!item) co_return;  // Error::kClosed (every sender gone) or Error::kCanceled
//
// asio itself makes the next co_await of an already-cancelled coroutine throw
// operation_aborted; that unwinding is the coroutine's end, not a failure to report
// (spawn_detached() logs it as nothing).

#include <string_view>

namespace velmora::async {

enum class Error {
  kCanceled,  // the caller cancelled the wait
  kClosed,    // the other side is gone: every sender dropped, or the receiver closed
  kFull,      // a send that must not wait found the queue full
};

std::string_view to_string(Error error);

}  // namespace velmora::async
