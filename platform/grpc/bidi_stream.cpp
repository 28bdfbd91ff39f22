/*
 * Sends messages on a two-way call and leaves reading to the wrapped stream. Work on the call is
 * posted to its strand; a send then completes through a waiter stored on the call, once few enough
 * bytes are unsent or the call has finished.
 */
#include "platform/grpc/bidi_stream.h"

#include <utility>

#include "platform/async/completion.h"
#include "platform/grpc/client_call.h"
#include "platform/grpc/framing.h"

namespace velmora::grpc {
namespace {

// Queued request bytes beyond which a send waits: one default HTTP/2 stream window.
constexpr size_t kSendHighWater = 64 * 1024;

}  // namespace

asio::awaitable<bool> RawBidiStream::send(std::string message) {
  auto call = reader_.call_;
  if (!call) co_return false;
  if (auto status = check_send_length(message.size())) {
    asio::post(strand_, [call, status = std::move(*status)] { call->fail(status); });
    co_return false;
  }
  auto strand = strand_;
  auto start = [strand, call,
                message = std::move(message)](async::CompletionPtr<bool> done) mutable {
    asio::post(strand, [call, message = std::move(message), done = std::move(done)] {
      // Tested on the strand, as the call may have ended or closed since send() began.
      if (call->finished() || call->send_closed()) {
        done->complete(false);
        return;
      }
      call->queue_message(message);
      call->send_waiter = [call, done] {
        // The end is tested first, so a finished call gives false however little is unsent.
        // Exactly 65536 unsent bytes still gives true.
        if (call->finished()) return done->complete(false), true;
        if (call->unsent() > kSendHighWater) return false;
        return done->complete(true), true;
      };
      call->notify_sender();
    });
  };
  // The caller gave up: the call ends, as a dropped stream does.
  auto cancel = [strand, call](const async::CompletionPtr<bool>&) {
    asio::post(strand, [call] { call->cancel(); });
  };
  co_return co_await async::wait_for<bool>(start, cancel);
}

asio::awaitable<std::optional<std::expected<std::string, Status>>> RawBidiStream::next() {
  // Null after cancel() or a move, and RawStream::next() would dereference it.
  if (!reader_.call_) co_return std::nullopt;
  co_return co_await reader_.next();
}

void RawBidiStream::close_send() {
  // On the same strand as send(), so a message posted earlier is queued before the close.
  if (auto call = reader_.call_) asio::post(strand_, [call] { call->close_send(); });
}

}  // namespace velmora::grpc
