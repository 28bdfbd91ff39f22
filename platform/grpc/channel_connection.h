#pragma once
// The one HTTP/2 connection of a channel: TCP, TLS when the URL asks for it, and an nghttp2
// client session. Everything here runs on the channel's strand.

#include <nghttp2/nghttp2.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/grpc/channel_endpoint.h"
#include "platform/grpc/client_call.h"
#include "platform/grpc/status.h"

namespace velmora::grpc {

class ChannelConnection final : public CallTransport,
                                public std::enable_shared_from_this<ChannelConnection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using Result = std::expected<std::shared_ptr<ChannelConnection>, std::string>;

  // Opens a connection to the endpoint and calls `done` on the strand with it, once the
  // server's first SETTINGS have arrived (so the first calls already keep to its limits), or
  // with the reason it could not be made.
  static void open(Strand strand, std::shared_ptr<const Endpoint> endpoint,
                   std::function<void(Result)> done);

  ChannelConnection(Strand strand, std::shared_ptr<const Endpoint> endpoint,
                    asio::ip::tcp::socket socket,
                    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls);
  ~ChannelConnection();
  ChannelConnection(const ChannelConnection&) = delete;
  ChannelConnection& operator=(const ChannelConnection&) = delete;

  // For tests: a connection on no socket that reads only what receive_for_test() gives it
  // and drops what it would send.
  static std::shared_ptr<ChannelConnection> detached_for_test(
      Strand strand, std::shared_ptr<const Endpoint> endpoint);
  // Handles `bytes` as if read from the socket; false once the connection is closed.
  bool receive_for_test(std::string_view bytes);

  // Open and not told by the server to go away: new calls may use it.
  bool usable() const { return !closed_ && !going_away_; }

  // Starts the call on a new stream; a status when the session refuses it.
  std::optional<Status> submit(const std::shared_ptr<ClientCall>& call);
  void reset_stream(int32_t stream_id, uint32_t error_code) override;
  // Gives `bytes` received on the stream back to the stream's own window. The connection's
  // window is given back as data arrives, so a stream nobody reads never holds up the others.
  void consume(int32_t stream_id, size_t bytes) override;
  // Closes the socket and fails every call still on it.
  void close(const std::string& cause);

  // Sends whatever the session has queued (after the current read when called from one).
  void schedule_flush();
  // Between the two, requests only queue up; release sends them all in one write.
  void hold_flush();
  void release_flush();
  // Requests made until the loop's current turn ends leave together, in one write then.
  void defer_flush();

 private:
  friend struct SessionCallbacks;
  bool start();
  void read_more();
  // Feeds nghttp2 what was read; false once the connection is closed.
  bool received(std::error_code ec, size_t n);
  void flush();
  template <class F>
  void with_stream(F&& f);

  // Calls `done` once the server's first SETTINGS arrive, the connection closes, or the
  // handshake takes too long.
  void await_settings(std::function<void(Result)> done);
  void settings_received();
  std::shared_ptr<ClientCall> find(int32_t stream_id);
  void fail_all(const Status& status);

  Strand strand_;
  std::shared_ptr<const Endpoint> endpoint_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<ClientCall>> calls_;
  // The header block being received. A block may arrive over several reads, and other
  // connections on this loop read in between, so each connection keeps its own; within one
  // connection HTTP/2 never interleaves header blocks of different streams.
  Metadata block_;
  std::unique_ptr<uint8_t[]> read_buf_;
  std::string write_buf_;
  // Plain TCP writes go straight to the non-blocking socket: asio's write operation would
  // post its completion and cost the loop one more turn (and a poll) per write.
  bool direct_write_ = false;
  bool discard_output_ = false;  // a test connection without socket
  bool held_ = false;
  bool deferred_ = false;
  bool writing_ = false;
  bool receiving_ = false;  // inside nghttp2_session_mem_recv
  bool closed_ = false;
  bool going_away_ = false;
  bool settings_received_ = false;
  std::function<void(Result)> on_settings_;
  std::unique_ptr<asio::steady_timer> handshake_timer_;
  std::string close_cause_;
};

}  // namespace velmora::grpc
