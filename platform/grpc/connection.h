#pragma once
// The server side of one HTTP/2 connection: owns the socket, the nghttp2 session, a read
// buffer and a small write buffer, and the calls of its streams. It lives on one loop (one
// thread), so its calls need no lock and no hand-off: a read feeds nghttp2 everything that
// arrived, the calls that became ready run, then the pending output leaves in one write.
//
// How its memory is bounded (refusing, holding back, waiting replies) and how it reads and
// writes: see the rules at the head of memory_budget.h.

#include <nghttp2/nghttp2.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/grpc/call_host.h"
#include "platform/grpc/memory_budget.h"
#include "platform/grpc/output_progress.h"
#include "platform/grpc/server_call.h"
#include "platform/grpc/service.h"

namespace velmora::grpc {

// HTTP/2 settings announced to clients (the initial stream window, kInitialWindowSize, is in
// memory_budget.h). The connection's own window, returned as bytes arrive.
inline constexpr uint32_t kConnectionWindowSize = 1048576;
inline constexpr uint32_t kMaxFrameSize = 16384;
inline constexpr uint32_t kMaxHeaderListSize = 16384;
// Streams this side may reset for errors the client caused (malformed or oversized header
// blocks and the like) before the connection is ended with GOAWAY(ENHANCE_YOUR_CALM): a client
// that keeps provoking resets costs work without ever making a call.
inline constexpr uint32_t kMaxLocalErrorResets = 1024;
// A client that has not sent the connection preface and its first SETTINGS by then is closed;
// no real client is that slow, and a half-open connection would hold its memory for ever.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// A connection with output pending whose client has taken no byte off the socket for this
// long is closed: it stopped reading, and what it holds would otherwise be held for ever.
inline constexpr std::chrono::seconds kStalledOutputTimeout{30};
// Streams refused or rejected whose RST_STREAM has not left yet. Past this many reading waits
// until some have left: a client that opens streams only to have them refused, and reads
// nothing, holds no more.
inline constexpr size_t kMaxQueuedResets = 256;
// PING and SETTINGS acknowledgements nghttp2 may hold unsent; a client that makes it hold
// more (a flood while it reads nothing) has its connection closed.
inline constexpr size_t kMaxQueuedAcks = 1000;
// Frames nghttp2 may hold queued for the client (header blocks, resets, WINDOW_UPDATEs,
// acknowledgements; reply data is not counted) before reading waits for some to leave. Each
// takes about 160 bytes that no budget counts, and every frame a client sends could make it
// queue one more, so a client that reads nothing would otherwise grow the queue without end.
// A client that reads, with every stream the connection takes open, queues about a reply's
// two header blocks and a reset per stream, well within it; and it is above kMaxQueuedAcks, so
// a flood of PINGs still ends its connection at once rather than waiting for the stall.
inline constexpr size_t kMaxQueuedFrames = 4096;
// Bytes the kernel may hold unsent for the socket (TCP_NOTSENT_LOWAT): the rest waits in
// nghttp2, where a later control frame can still go first.
inline constexpr int kUnsentLowWater = 64 * 1024;
// While a call waits for room, the connection looks again this often: room may come from
// another connection's release or the process budget falling back under its limit.
inline constexpr std::chrono::milliseconds kRoomRecheck{1000};
// What a refused or rejected stream costs until its reset leaves (nghttp2's stream and the
// queued frame).
inline constexpr size_t kRejectedStreamCost = 512;
// Memory a connection must have held for its release to be worth returning to the system.
inline constexpr size_t kReturnAfterHolding = 16u << 20;

struct ConnectionLimits {
  // Memory the connection may hold for its client (ConnectionMemory).
  size_t memory_budget = kConnectionMemoryBudget;
  // Streams the client may have open at once, announced in SETTINGS; past it a new stream is
  // refused. 0: what `memory_budget` always holds (max_concurrent_streams()).
  uint32_t max_concurrent_streams = 0;
  // Shared by all connections; null for none.
  MemoryBudget* process_budget = &MemoryBudget::process();
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds stalled_output_timeout = kStalledOutputTimeout;
  // Failures that end a connection unexpectedly (an exception in its work); none are logged
  // without it.
  std::function<void(std::string_view)> log_error;
};

class Connection final : public CallHost, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
             ConnectionLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts serving on the socket's executor; the connection keeps itself alive until closed.
  void start();

  // Feeds raw bytes as if read from the socket (the fuzz target drives a connection this way;
  // output is then dropped). Returns false once the connection has closed.
  bool receive_for_test(std::string_view bytes);
  void discard_output_for_test() { discard_output_ = true; }
  // As discard_output_for_test, but the output is appended to `sink`.
  void capture_output_for_test(std::string* sink) {
    discard_output_ = true;
    output_sink_ = sink;
  }
  // Memory charged for the connection: its buffers, calls, granted windows and rejected
  // streams.
  size_t memory_for_test() const { return memory_.used(); }

 private:
  // CallHost
  bool submit_response(int32_t stream_id, std::span<const nghttp2_nv> fields,
                       ServerCall* body) override;
  bool submit_trailers(int32_t stream_id, std::span<const nghttp2_nv> fields) override;
  void resume_data(int32_t stream_id) override;
  void grant(int32_t stream_id, size_t bytes) override;
  void schedule_flush() override;
  void charge(std::ptrdiff_t bytes) override;
  bool fits(std::size_t bytes) const override;
  bool admits_grant(std::size_t bytes) const override;
  bool take_turn(size_t message_bytes) override;
  void end_turn() override;
  void reply_queued(std::ptrdiff_t bytes) override;
  bool room_for_reply(std::size_t bytes) const override;
  void wait_for_room(int32_t stream_id) override;
  size_t memory_budget() const override { return limits_.memory_budget; }
  void keep_closed(ServerCall* call) override;
  void release_closed(ServerCall* call) override;
  MemoryBudget* process_budget() const override { return limits_.process_budget; }
  std::weak_ptr<ServerCall>& holding_waiter() override { return holding_waiter_; }
  // Memory was given back: the calls waiting for room look again, once this turn's work is
  // done.
  void room_released();
  void wake_room_waiters();
  void watch_room();

  asio::awaitable<void> run();
  bool receive(std::string_view bytes);
  void close();
  // Ends the connection after an exception escaped its work, logging it.
  void fail(const std::exception_ptr& error);
  void flush();
  void flush_output();
  void written(const asio::error_code& ec, size_t bytes);
  void start_call(const std::shared_ptr<ServerCall>& call);
  ServerCall* call_of(int32_t stream_id);
  // Lets go of a stream's call at once (buffers, charge, handler), before its reset leaves.
  void detach_call(int32_t stream_id, uint32_t error_code);
  // Refuses a stream with RST_STREAM(REFUSED_STREAM), releasing its call if it has one.
  void refuse(int32_t stream_id);
  // A reset this side queued for a refused or rejected stream: charged until it leaves.
  void reset_queued(int32_t stream_id);
  void reset_left(int32_t stream_id);
  // Under process pressure, refuses the newest calls that have not acted while the connection
  // holds more than its floor.
  void shed();
  bool output_backed_up() const;
  asio::awaitable<void> wait_for_output();
  void wake_reader();
  void charge_write_buffer();
  void watch_output();

  // Runs an nghttp2 callback's work; an exception is kept for the read loop (it must not
  // cross nghttp2's C frames) and fails the callback, which stops the session.
  template <class Work>
  static auto guarded(void* user_data, Work work);

  static nghttp2_session_callbacks* make_callbacks();
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame*, int, void*);
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void*);
  static ssize_t read_reply(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                            nghttp2_data_source*, void*);

  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  ConnectionLimits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<ServerCall>> calls_;
  // Closed calls that still hold memory charged here (keep_closed).
  std::unordered_set<ServerCall*> closed_holding_;
  std::weak_ptr<ServerCall> holding_waiter_;  // see CallHost::holding_waiter

  std::unique_ptr<char[]> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool close_after_write_ = false;
  bool closed_ = false;
  bool discard_output_ = false;
  std::string* output_sink_ = nullptr;
  uint32_t local_error_resets_ = 0;
  std::exception_ptr callback_error_;

  // The announced limit of open streams, and whether the SETTINGS frame carries it yet.
  uint32_t max_streams_;
  bool streams_announced_ = false;

  bool handshake_done_ = false;
  asio::steady_timer handshake_timer_;

  ConnectionMemory memory_;
  size_t peak_memory_ = 0;    // since the last time memory was returned
  size_t write_charged_ = 0;  // the write buffer's capacity, as charged
  std::unordered_set<int32_t> queued_resets_;
  bool turn_taken_ = false;    // a held message is completing over the budget
  size_t replies_queued_ = 0;  // reply bytes of all calls, queued or on their way out
  std::unordered_set<int32_t> room_waiters_;
  bool room_posted_ = false;
  bool room_watched_ = false;
  asio::steady_timer room_timer_;

  bool waiting_output_ = false;  // the read loop waits for queued frames to leave
  asio::steady_timer output_timer_;
  // Serialized output produced per write: the full cap while the socket takes all it is
  // given, about what it took while it is full.
  size_t write_target_;
  uint64_t bytes_written_ = 0;
  // Watched while a write is pending.
  OutputProgress progress_;
  bool watching_ = false;
  asio::steady_timer stall_timer_;
};

}  // namespace velmora::grpc
