#pragma once
// One connection behind Client. Everything here runs on `strand_`, a strand of the loop the
// connection belongs to; its callers run on that loop too, so handing a command over costs no
// wake-up of another thread.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/redis/config.h"
#include "platform/redis/detail/strand.h"
#include "platform/redis/error.h"
#include "platform/redis/resp.h"

namespace velmora::redis::detail {

// A command waiting for its reply; `op` is the caller's CompletionPtr of some
// std::expected<T, Error> and the two functions know T.
struct Waiter {
  std::shared_ptr<void> op;
  void (*on_reply)(void* op, const redisReply& reply) = nullptr;
  void (*on_error)(void* op, const Error& error) = nullptr;
  bool (*on_done)(const void* op) = nullptr;
  std::size_t bytes = 0;  // of the encoded command, set when queued

  void reply(const redisReply& r) const { on_reply(op.get(), r); }
  void fail(const Error& e) const { on_error(op.get(), e); }
  // The caller stopped waiting (its wait was completed as cancelled).
  bool abandoned() const { return on_done(op.get()); }
};

// Written commands awaiting replies at a time; what exceeds this waits unwritten, where a
// caller that gives up takes its command back (see client.h).
inline constexpr std::size_t kWriteWindowCommands = 512;
inline constexpr std::size_t kWriteWindowBytes = 1u << 20;

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor executor, Config config, Options options);

  const Strand& strand() const { return strand_; }
  const Config& config() const { return config_; }
  const Options& options() const { return options_; }

  // The first connection; its error is the client's start-up error.
  asio::awaitable<std::expected<void, Error>> connect_first();
  // Queues one encoded command; from any thread. On the connection's own loop, with the
  // strand idle, the command is queued at once; everything queued during one turn of the
  // loop goes out in one write.
  static void enqueue(std::shared_ptr<ClientImpl> self, std::string wire, Waiter waiter);
  // Closes the connection for good; everything waiting fails.
  void shutdown();

 private:
  enum class State { kDisconnected, kConnecting, kConnected, kClosed };

  asio::awaitable<std::expected<void, Error>> establish();
  void start_reconnect();
  void take(std::string wire, Waiter waiter);
  void schedule_flush();
  void flush();
  asio::awaitable<void> read_loop(std::uint64_t generation);
  void arm_watchdog();
  void on_watchdog(std::uint64_t sequence);
  void lose(Error error);
  void fail_queued(const Error& error);
  bool window_full() const;
  void drop_abandoned();

  Strand strand_;
  Config config_;
  Options options_;
  asio::ip::tcp::socket socket_;
  ReplyReader reader_;
  State state_ = State::kDisconnected;
  std::uint64_t generation_ = 0;  // bumped whenever the connection is dropped or replaced

  std::string out_;              // encoded commands not written yet
  std::deque<Waiter> queued_;    // their waiters, in order
  std::string writing_;          // the bytes of the write in progress
  std::deque<Waiter> inflight_;  // written (or being written), awaiting replies in order
  std::size_t inflight_bytes_ = 0;
  std::size_t pending_bytes_ = 0;  // queued and in flight
  bool write_busy_ = false;
  bool flush_posted_ = false;

  asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  std::uint64_t watchdog_sequence_ = 0;
  std::chrono::steady_clock::time_point last_progress_;

  std::array<char, 64 * 1024> read_buf_;
};

}  // namespace velmora::redis::detail
