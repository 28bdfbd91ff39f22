#include "platform/redis/detail/client_impl.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "platform/async/turn.h"
#include "platform/redis/detail/link.h"

namespace velmora::redis::detail {

using std::chrono::steady_clock;

ClientImpl::ClientImpl(asio::any_io_executor executor, Config config, Options options)
    : strand_(asio::make_strand(executor)),
      config_(std::move(config)),
      options_(options),
      socket_(strand_),
      watchdog_(strand_) {}

asio::awaitable<std::expected<void, Error>> ClientImpl::establish() {
  socket_ = asio::ip::tcp::socket(strand_);
  reader_ = ReplyReader();
  auto self = shared_from_this();
  auto result = co_await open_link(socket_, reader_, config_, options_);
  if (state_ == State::kClosed) {
    std::error_code ignored;
    socket_.close(ignored);
    co_return std::unexpected(Error(ErrorKind::kClosed, "the client was shut down"));
  }
  if (!result) {
    state_ = State::kDisconnected;
    co_return result;
  }
  std::error_code ignored;
  socket_.non_blocking(true, ignored);  // for flush's direct writes
  state_ = State::kConnected;
  ++generation_;
  asio::co_spawn(strand_, read_loop(generation_), asio::detached);
  co_return result;
}

asio::awaitable<std::expected<void, Error>> ClientImpl::connect_first() {
  state_ = State::kConnecting;
  co_return co_await establish();
}

void ClientImpl::start_reconnect() {
  state_ = State::kConnecting;
  asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        auto result = co_await self->establish();
        if (!result) {
          // The one attempt for these commands failed: they fail with its error.
          self->fail_queued(result.error());
        } else {
          self->flush();
        }
      },
      asio::detached);
}

void ClientImpl::enqueue(std::shared_ptr<ClientImpl> self, std::string wire, Waiter waiter) {
  auto* impl = self.get();
  asio::dispatch(impl->strand_, [self = std::move(self), wire = std::move(wire),
                                 waiter = std::move(waiter)]() mutable {
    self->take(std::move(wire), std::move(waiter));
  });
}

void ClientImpl::take(std::string wire, Waiter waiter) {
  if (state_ == State::kClosed) {
    waiter.fail(Error(ErrorKind::kClosed, "the client was shut down"));
    return;
  }
  auto over = [&] {
    return queued_.size() + inflight_.size() >= options_.max_pending_commands ||
           pending_bytes_ + wire.size() > options_.max_pending_bytes;
  };
  if (over()) drop_abandoned();
  if (over()) {
    waiter.fail(Error(ErrorKind::kBusy,
                      fmt::format("{} commands of {} bytes are waiting on this connection already",
                                  queued_.size() + inflight_.size(), pending_bytes_)));
    return;
  }
  waiter.bytes = wire.size();
  pending_bytes_ += wire.size();
  out_ += wire;
  queued_.push_back(std::move(waiter));
  switch (state_) {
    case State::kConnected:
      schedule_flush();
      break;
    case State::kDisconnected:
      start_reconnect();
      break;
    default:
      break;
  }
}

// Commands whose callers gave up while they waited unwritten are never sent.
void ClientImpl::drop_abandoned() {
  std::string kept;
  std::deque<Waiter> live;
  std::size_t offset = 0;
  for (auto& waiter : queued_) {
    const std::size_t bytes = waiter.bytes;
    if (waiter.abandoned()) {
      pending_bytes_ -= bytes;
    } else {
      kept.append(out_, offset, bytes);
      live.push_back(std::move(waiter));
    }
    offset += bytes;
  }
  out_ = std::move(kept);
  queued_ = std::move(live);
}

bool ClientImpl::window_full() const {
  return !inflight_.empty() &&
         (inflight_.size() >= kWriteWindowCommands || inflight_bytes_ >= kWriteWindowBytes);
}

// Callers resumed by one read queue their next commands in the same turn of the loop; the
// flush runs when the turn ends, so they share one write, without a post when the turn is
// one of ours (async/turn.h). It is handed to the loop rather than the strand: when it must
// be posted, a handler waiting on the strand would keep the strand busy, so the next callers'
// commands could no longer be queued at once and would queue behind the flush.
void ClientImpl::schedule_flush() {
  if (flush_posted_ || write_busy_) return;
  flush_posted_ = true;
  async::at_end_of_turn(strand_.get_inner_executor(), [self = shared_from_this()]() mutable {
    auto* impl = self.get();
    asio::dispatch(impl->strand_, [self = std::move(self)] {
      self->flush_posted_ = false;
      self->flush();
    });
  });
}

// A batch that carried a large value (a relayed request of megabytes) does not keep its
// buffers: the connection would otherwise hold the largest batch it ever wrote, for good.
void ClientImpl::release_large_buffers() {
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  if (writing_.capacity() > kKeptCapacity) {
    std::string().swap(writing_);
  } else {
    writing_.clear();
  }
  if (out_.empty() && out_.capacity() > kKeptCapacity) std::string().swap(out_);
}

void ClientImpl::flush() {
  if (write_busy_ || state_ != State::kConnected || queued_.empty()) return;
  if (inflight_.empty()) last_progress_ = steady_clock::now();
  // Usually every queued command goes, and the buffer is handed over whole. Otherwise the
  // commands that fit the window are copied out, skipping those nobody waits for any more.
  bool whole = true;
  std::size_t count = inflight_.size(), bytes = inflight_bytes_;
  for (const auto& waiter : queued_) {
    if (waiter.abandoned() ||
        (count > 0 && (count >= kWriteWindowCommands || bytes >= kWriteWindowBytes))) {
      whole = false;
      break;
    }
    ++count;
    bytes += waiter.bytes;
  }
  writing_.clear();
  if (whole) {
    std::swap(out_, writing_);
    inflight_bytes_ = bytes;
    for (auto& waiter : queued_) inflight_.push_back(std::move(waiter));
    queued_.clear();
  } else {
    std::size_t offset = 0;
    while (!queued_.empty()) {
      Waiter& waiter = queued_.front();
      const std::size_t size = waiter.bytes;
      if (waiter.abandoned()) {
        pending_bytes_ -= size;
      } else if (window_full()) {
        break;
      } else {
        writing_.append(out_, offset, size);
        inflight_bytes_ += size;
        inflight_.push_back(std::move(waiter));
      }
      offset += size;
      queued_.pop_front();
    }
    out_.erase(0, offset);
    if (writing_.empty()) {
      // Every command was abandoned: nothing is written, and a large buffer is not kept.
      release_large_buffers();
      return;
    }
  }
  arm_watchdog();
  // The socket's buffer almost always takes the whole batch: written at once, the batch
  // needs no completion to run through the loop.
  std::error_code ec;
  std::size_t written = socket_.write_some(asio::buffer(writing_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    written = 0;
  }
  if (ec) {
    lose(Error(ErrorKind::kIo, "write failed: " + io_text(ec)));
    return;
  }
  if (written == writing_.size()) {
    release_large_buffers();
    return;
  }
  write_busy_ = true;
  asio::async_write(
      socket_, asio::buffer(writing_) + written,
      [self = shared_from_this(), generation = generation_](std::error_code ec, std::size_t) {
        if (generation != self->generation_) return;
        self->write_busy_ = false;
        if (ec) {
          self->lose(Error(ErrorKind::kIo, "write failed: " + io_text(ec)));
          return;
        }
        self->release_large_buffers();
        self->flush();
      });
}

asio::awaitable<void> ClientImpl::read_loop(std::uint64_t generation) {
  auto self = shared_from_this();
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buf_), use_tuple);
    if (generation != generation_) co_return;
    if (ec) {
      lose(Error(ErrorKind::kIo, "connection lost: " + io_text(ec)));
      co_return;
    }
    if (auto fed = reader_.feed(read_buf_.data(), n); !fed) {
      lose(fed.error());
      co_return;
    }
    last_progress_ = steady_clock::now();
    async::CompletionBatch batch;
    for (;;) {
      auto reply = reader_.next();
      if (!reply) {
        lose(reply.error());
        co_return;
      }
      if (!*reply) break;
      if (inflight_.empty()) {
        lose(Error(ErrorKind::kProtocol, "reply without a command"));
        co_return;
      }
      Waiter waiter = std::move(inflight_.front());
      inflight_.pop_front();
      inflight_bytes_ -= waiter.bytes;
      pending_bytes_ -= waiter.bytes;
      waiter.reply(**reply);  // collected by `batch`, posted when this read is handled
    }
    // Commands held back by the window go now that replies made room.
    if (!queued_.empty() && !flush_posted_) flush();
  }
}

void ClientImpl::arm_watchdog() {
  if (watchdog_armed_ || options_.command_timeout.count() <= 0) return;
  watchdog_armed_ = true;
  watchdog_.expires_at(last_progress_ + options_.command_timeout);
  watchdog_.async_wait([self = shared_from_this(), sequence = ++watchdog_sequence_](
                           std::error_code) { self->on_watchdog(sequence); });
}

void ClientImpl::on_watchdog(std::uint64_t sequence) {
  if (sequence != watchdog_sequence_) return;
  watchdog_armed_ = false;
  if (state_ != State::kConnected || inflight_.empty()) return;
  if (steady_clock::now() - last_progress_ >= options_.command_timeout) {
    lose(Error(ErrorKind::kTimeout, "no reply from the server within " +
                                        std::to_string(options_.command_timeout.count()) + " ms"));
    return;
  }
  arm_watchdog();
}

// The connection is unusable: what was written may or may not have run, so those
// commands fail; commands not written yet stay queued and get one reconnection attempt.
void ClientImpl::lose(Error error) {
  if (state_ == State::kClosed) return;
  ++generation_;
  ++watchdog_sequence_;
  watchdog_armed_ = false;
  watchdog_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  write_busy_ = false;
  state_ = State::kDisconnected;
  pending_bytes_ -= inflight_bytes_;
  inflight_bytes_ = 0;
  auto inflight = std::move(inflight_);
  inflight_.clear();
  for (auto& waiter : inflight) waiter.fail(error);
  if (!queued_.empty()) start_reconnect();
}

void ClientImpl::fail_queued(const Error& error) {
  auto queued = std::move(queued_);
  queued_.clear();
  // Commands that never left do not keep their buffer either.
  std::string().swap(out_);
  pending_bytes_ = inflight_bytes_;
  for (auto& waiter : queued) waiter.fail(error);
}

void ClientImpl::shutdown() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  ++generation_;
  ++watchdog_sequence_;
  watchdog_armed_ = false;
  watchdog_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  write_busy_ = false;
  Error error(ErrorKind::kClosed, "the client was shut down");
  pending_bytes_ -= inflight_bytes_;
  inflight_bytes_ = 0;
  auto inflight = std::move(inflight_);
  inflight_.clear();
  for (auto& waiter : inflight) waiter.fail(error);
  fail_queued(error);
}

}  // namespace velmora::redis::detail
