#pragma once
// The server side of one HTTP/2 connection: owns the socket, the nghttp2 session, a read
// buffer and a capped write buffer, and the calls of its streams. It lives on one loop (one
// thread), so its calls need no lock and no hand-off: a read feeds nghttp2 everything that
// arrived, the calls that became ready run, then all pending output leaves in one write.

#include <nghttp2/nghttp2.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/grpc/server_call.h"
#include "platform/grpc/service.h"

namespace velmora::grpc {

// HTTP/2 settings announced to clients.
inline constexpr uint32_t kInitialWindowSize = 1048576;
inline constexpr uint32_t kMaxFrameSize = 16384;
inline constexpr uint32_t kMaxHeaderListSize = 16384;
// Streams this side may reset for errors the client caused (malformed or oversized header
// blocks and the like) before the connection is ended with GOAWAY(ENHANCE_YOUR_CALM): a client
// that keeps provoking resets costs work without ever making a call.
inline constexpr uint32_t kMaxLocalErrorResets = 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts serving on the socket's executor; the connection keeps itself alive until closed.
  void start();

  // Feeds raw bytes as if read from the socket (the fuzz target drives a connection this way;
  // output is then dropped). Returns false once the connection has closed.
  bool receive_for_test(std::string_view bytes);
  void discard_output_for_test() { discard_output_ = true; }

 private:
  friend class ServerCall;

  asio::awaitable<void> run();
  bool receive(std::string_view bytes);
  void close();
  void schedule_flush();
  void flush();
  void start_call(const std::shared_ptr<ServerCall>& call);
  void consume(int32_t stream_id, size_t bytes);
  ServerCall* call_of(int32_t stream_id);

  static nghttp2_session_callbacks* make_callbacks();
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);

  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<ServerCall>> calls_;

  std::unique_ptr<char[]> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool close_after_write_ = false;
  bool closed_ = false;
  bool discard_output_ = false;
  uint32_t local_error_resets_ = 0;
};

}  // namespace velmora::grpc
