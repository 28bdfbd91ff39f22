#pragma once
// A bidirectional streaming call: request messages are sent over time and replies are read
// as they come, each side at its own pace. Made by Channel::bidi_streaming().

#include <asio.hpp>
#include <expected>
#include <optional>
#include <string>

#include "platform/grpc/channel.h"
#include "platform/grpc/status.h"

namespace velmora::grpc {

class RawBidiStream {
 public:
  RawBidiStream(RawBidiStream&&) noexcept = default;
  RawBidiStream& operator=(RawBidiStream&&) noexcept = default;

  // Queues one framed message and waits while more than a send window's worth of queued
  // bytes has not left yet (the server's flow control holds them back). False once the call
  // has ended or close_send() was called: the call's status then comes from next(). A message
  // longer than a frame can carry fails the call with RESOURCE_EXHAUSTED. One send at a time.
  asio::awaitable<bool> send(std::string message);
  // No further message: the request side ends once what is queued has left.
  void close_send();

  // The next reply message, the status that ended the call (once), or nothing at the end.
  // Replies may be read while a send waits.
  // After cancel() there is nothing more.
  asio::awaitable<std::optional<std::expected<std::string, Status>>> next();
  // Ends the call now (resets the stream unless it has ended); dropping the stream does too.
  void cancel() { reader_.cancel(); }

 private:
  friend class Channel;
  using Strand = asio::strand<asio::any_io_executor>;
  RawBidiStream(RawStream reader, Strand strand)
      : reader_(std::move(reader)), strand_(std::move(strand)) {}

  RawStream reader_;
  Strand strand_;
};

}  // namespace velmora::grpc
