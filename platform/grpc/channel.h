#pragma once
// A client channel to one backend service over HTTP/2 (plain or TLS), calls as concurrent
// streams. Copies are handles on the same connections and cost a reference count.
//
// The first connection lives on a strand of the executor the channel was made with. Calls made
// from another execution context (a worker loop) get that context's own connection, opened on
// its first call and kept for the channel's life, so a call never waits on another thread; a
// connection that cannot be opened fails the call like the first one would ("Service was not
// ready: "). The caller's cancellation (a cancelled coroutine, a timer raced with `||`) resets
// the call's stream and gives CANCELLED. Drop every copy before the execution context of any
// loop that made calls on it is destroyed.

#include <asio.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/grpc/channel_endpoint.h"
#include "platform/grpc/status.h"

namespace velmora::grpc {

class ChannelCore;
class ChannelCores;
class ClientCall;
class RawBidiStream;

// A unary call's reply as received: the header metadata, every message in order, and how the
// reply ended: OK with the trailers as metadata, or the failure met after `messages`.
struct RawUnaryReply {
  Metadata headers;
  std::vector<std::string> messages;
  Status end;
};

// The messages of a server-streaming reply. Dropping it before the end resets the stream.
class RawStream {
 public:
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();

  const Metadata& metadata() const { return metadata_; }
  // Ends the call now (resets the stream unless it has ended).
  void cancel() { drop(); }

  // The next message, the status that ended the stream (once), or nothing at the end.
  asio::awaitable<std::optional<std::expected<std::string, Status>>> next();

 private:
  friend class Channel;
  friend class RawBidiStream;
  RawStream(std::shared_ptr<ChannelCore> core, std::shared_ptr<ClientCall> call, Metadata md)
      : core_(std::move(core)), call_(std::move(call)), metadata_(std::move(md)) {}
  void drop();

  std::shared_ptr<ChannelCore> core_;
  std::shared_ptr<ClientCall> call_;
  Metadata metadata_;
};

class Channel {
 public:
  // Connects now; the error is the reason the connection could not be made.
  static asio::awaitable<std::expected<Channel, std::string>> connect(asio::any_io_executor ex,
                                                                      Endpoint endpoint);
  // Connects on the first call.
  static Channel lazy(asio::any_io_executor ex, Endpoint endpoint);

  // Sends one framed-by-us message on `path` and reads the whole reply. A channel that
  // cannot connect gives UNKNOWN "Service was not ready: " and the cause, sending nothing.
  asio::awaitable<RawUnaryReply> unary(std::string path, std::string message) const;

  // Sends one message and waits for the reply headers; a status when the reply ends before
  // its stream starts.
  asio::awaitable<std::expected<RawStream, Status>> server_streaming(std::string path,
                                                                     std::string message) const;

  // Starts a bidirectional call on `path` (platform/grpc/bidi_stream.h) and returns at once;
  // nothing is sent before its first message but the request headers.
  asio::awaitable<RawBidiStream> bidi_streaming(std::string path) const;

  // A copy of this channel, on the same connections, whose every call carries `metadata` as
  // extra request header fields (platform/grpc/request_metadata.h says which are refused).
  std::expected<Channel, Status> with_metadata(Metadata metadata) const;

  // A copy of this channel, on the same connections, whose every unary call ends at the
  // latest `deadline` after it starts: a reply still missing then is given up (its stream is
  // reset) and the call fails with DEADLINE_EXCEEDED "Deadline Exceeded", so a peer that
  // never answers holds its caller no longer than that.
  Channel with_deadline(std::chrono::steady_clock::duration deadline) const;

 private:
  explicit Channel(std::shared_ptr<ChannelCores> cores) : cores_(std::move(cores)) {}
  std::shared_ptr<ClientCall> start_call(int kind, std::string path, std::string message) const;

  std::shared_ptr<ChannelCores> cores_;
  std::shared_ptr<const Metadata> metadata_;                     // extra request fields, wire form
  std::optional<std::chrono::steady_clock::duration> deadline_;  // of each unary call
};

}  // namespace velmora::grpc
