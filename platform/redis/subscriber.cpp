/*
 * Runs one Redis subscriber connection on a strand. Calls on the public handle post their work
 * there, and a shared implementation object owns the socket, the unanswered subscribes and the
 * undelivered messages, so its state needs no lock. Commands go out one write at a time, while a
 * read loop turns replies into confirmations or messages, handing each message to a waiting
 * receiver or to a bounded buffer. The loop starts only after the connection is open, and the
 * first failure or close ends both directions while leaving buffered messages readable.
 */
#include "platform/redis/subscriber.h"

#include <hiredis/hiredis.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "platform/async/completion.h"
#include "platform/redis/detail/link.h"
#include "platform/redis/detail/replies.h"
#include "platform/redis/detail/strand.h"
#include "platform/redis/resp.h"

namespace velmora::redis::detail {

constexpr std::size_t kReadSize = 16 * 1024;

// One buffer serves all the connections running on a thread. This holds only while read_loop fills
// it and feeds it to the reader with no co_await in between; a suspension there would let another
// coroutine overwrite the bytes.
char* thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  return buffer.get();
}

using Subscribed = async::CompletionPtr<std::expected<void, Error>>;
using Received = async::CompletionPtr<std::expected<Message, Error>>;

// The read loop and a pending write each hold a shared_ptr to this object, so it outlives its
// handle until close() makes them finish. Its state is to be touched only on strand_.
class SubscriberImpl : public std::enable_shared_from_this<SubscriberImpl> {
 public:
  SubscriberImpl(asio::any_io_executor executor, Config config, Options options)
      : strand_(asio::make_strand(executor)),
        config_(std::move(config)),
        options_(options),
        socket_(strand_) {}

  const Strand& strand() const { return strand_; }

  asio::awaitable<std::expected<void, Error>> connect() {
    auto self = shared_from_this();
    auto result = co_await open_link(socket_, reader_, config_, options_);
    if (!result) {
      closed_ = result.error();
      co_return result;
    }
    // Detached, because the loop ends by itself once closed_ is set and reports failures through
    // close().
    asio::co_spawn(strand_, read_loop(), asio::detached);
    co_return result;
  }

  void subscribe(std::string channel, Subscribed op) {
    if (closed_) {
      op->complete(std::unexpected(*closed_));
      return;
    }
    append_command(out_, {"SUBSCRIBE", channel});
    // Queued in the same order as the commands are appended, because a confirmation carries no
    // identifier here and is matched to the front of the queue.
    subscribing_.push_back(std::move(op));
    flush();
  }

  void receive(Received op) {
    // A loss is reported before the buffered messages because the dropped ones were older. The
    // exchange resets the count, so with lost_ at 3 this call fails once and the next returns the
    // oldest message kept.
    if (lost_ > 0) {
      auto lost = std::exchange(lost_, 0);
      op->complete(std::unexpected(
          Error(ErrorKind::kLagged, fmt::format("the receiver fell behind; {} message{} dropped",
                                                lost, lost == 1 ? " was" : "s were"))));
    } else if (!buffer_.empty()) {
      op->complete(std::move(buffer_.front()));
      buffer_.pop_front();
    } else if (closed_) {
      // Checked after the buffer, so messages that arrived before the connection ended are still
      // handed out.
      op->complete(std::unexpected(*closed_));
    } else if (receiver_ && !receiver_->done()) {
      op->complete(std::unexpected(
          Error(ErrorKind::kProtocol, "another receive is already waiting on this subscriber")));
    } else {
      // Reached with no receiver or with one already done, such as a cancelled wait, which is
      // simply replaced.
      receiver_ = std::move(op);
    }
  }

  // The first reason is kept and later calls do nothing. Closing the socket also wakes the read
  // loop, which then sees closed_ and returns.
  void close(Error reason) {
    if (closed_) return;
    closed_ = std::move(reason);
    std::error_code ignored;
    socket_.close(ignored);
    // Completed from a local list, so that nothing a completion sets off can change the deque
    // being walked.
    auto subscribing = std::move(subscribing_);
    subscribing_.clear();
    for (auto& op : subscribing) op->complete(std::unexpected(*closed_));
    if (receiver_) {
      receiver_->complete(std::unexpected(*closed_));
      receiver_.reset();
    }
  }

 private:
  void flush() {
    // At most one write is in flight; commands added meanwhile gather in out_ and are sent
    // together by the flush in the write handler.
    if (write_busy_ || out_.empty() || closed_) return;
    write_busy_ = true;
    writing_.clear();
    // asio::buffer only refers to the bytes, so they move to writing_, which stays unchanged until
    // the handler runs, while out_ is free to grow.
    std::swap(out_, writing_);
    asio::async_write(
        socket_, asio::buffer(writing_),
        [self = shared_from_this()](std::error_code ec, std::size_t) {
          self->write_busy_ = false;
          if (ec) {
            self->close(Error(ErrorKind::kClosed, "subscription connection lost: " + io_text(ec)));
            return;
          }
          self->flush();
        });
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    // Bytes are read, once the socket is readable, into the thread's buffer and fed to the
    // reply reader (which copies them) at once: a waiting subscriber holds no read buffer.
    std::error_code blocking;
    // Readiness can be spurious; in non-blocking mode read_some then gives would_block instead of
    // stalling the thread.
    socket_.non_blocking(true, blocking);
    while (!closed_) {
      auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
      // close() may have run during the wait, so the socket must not be read without checking
      // again.
      if (closed_) co_return;
      std::error_code ec = waited;
      size_t n = 0;
      char* buffer = thread_read_buffer();
      if (!ec) n = socket_.read_some(asio::buffer(buffer, kReadSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) {
        close(Error(ErrorKind::kClosed, "subscription connection lost: " + io_text(ec)));
        co_return;
      }
      if (auto fed = reader_.feed(buffer, n); !fed) {
        close(fed.error());
        co_return;
      }
      // One read may hold several replies or only part of one; a null reply means the rest is
      // still to come.
      for (;;) {
        auto reply = reader_.next();
        if (!reply) {
          close(reply.error());
          co_return;
        }
        if (!*reply) break;
        if (auto handled = on_reply(**reply); !handled) {
          close(handled.error());
          co_return;
        }
      }
    }
  }

  // An error returned from here makes read_loop close the connection. Pushes of other kinds are
  // ignored.
  std::expected<void, Error> on_reply(const redisReply& r) {
    auto push = read_push(r);
    if (!push) return std::unexpected(push.error());
    if (auto* message = std::get_if<PushMessage>(&*push)) {
      deliver(Message{std::move(message->channel), std::move(message->payload)});
    } else if (std::holds_alternative<PushSubscribed>(*push)) {
      if (!subscribing_.empty()) {
        subscribing_.front()->complete({});
        subscribing_.pop_front();
      }
    } else if (auto* failed = std::get_if<PushError>(&*push)) {
      // Only SUBSCRIBE is ever sent here, so an error reply answers the oldest one.
      if (subscribing_.empty()) return std::unexpected(failed->error);
      subscribing_.front()->complete(std::unexpected(failed->error));
      subscribing_.pop_front();
    }
    return {};
  }

  void deliver(Message message) {
    // A receiver is stored only when nothing is buffered or lost, so handing the message straight
    // over keeps the order.
    if (receiver_ && !receiver_->done()) {
      receiver_->complete(std::move(message));
      receiver_.reset();
      return;
    }
    receiver_.reset();
    buffer_.push_back(std::move(message));
    // With a limit of 2 and messages a and b waiting, c pushes out a, leaves b and c, and raises
    // lost_ by 1.
    if (buffer_.size() > options_.subscriber_buffer) {
      buffer_.pop_front();
      ++lost_;
    }
  }

  Strand strand_;
  Config config_;
  Options options_;
  asio::ip::tcp::socket socket_;
  ReplyReader reader_;
  std::optional<Error> closed_;
  std::string out_;
  std::string writing_;
  bool write_busy_ = false;
  std::deque<Subscribed> subscribing_;
  std::deque<Message> buffer_;
  std::uint64_t lost_ = 0;
  Received receiver_;
};

}  // namespace velmora::redis::detail

namespace velmora::redis {

asio::awaitable<std::expected<Subscriber, Error>> Subscriber::connect(
    asio::any_io_executor executor, Config config, Options options) {
  auto impl = std::make_shared<detail::SubscriberImpl>(executor, std::move(config), options);
  // Opened on the strand because the socket and the rest of the state belong to it.
  auto result = co_await asio::co_spawn(impl->strand(), impl->connect(), asio::use_awaitable);
  if (!result) co_return std::unexpected(result.error());
  co_return Subscriber(std::move(impl));
}

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Subscriber::~Subscriber() {
  close();
}

void Subscriber::close() {
  if (!impl_) return;
  // Copied before impl_ is moved into the handler. The move leaves the handle empty, so a second
  // close does nothing.
  auto strand = impl_->strand();
  asio::post(strand, [impl = std::move(impl_)] {
    impl->close(Error(ErrorKind::kClosed, "the subscriber was closed"));
  });
}

asio::awaitable<std::expected<void, Error>> Subscriber::subscribe(std::string_view channel) {
  // The channel is copied because the work runs later on the strand, when the caller's view may no
  // longer be valid.
  auto start = [impl = impl_, channel = std::string(channel)](detail::Subscribed op) mutable {
    auto strand = impl->strand();
    asio::post(strand, [impl = std::move(impl), channel = std::move(channel),
                        op = std::move(op)]() mutable {
      impl->subscribe(std::move(channel), std::move(op));
    });
  };
  return async::wait_for<std::expected<void, Error>>(std::move(start),
                                                     detail::cancel_on<void>(impl_->strand()));
}

asio::awaitable<std::expected<Message, Error>> Subscriber::receive() {
  auto start = [impl = impl_](detail::Received op) mutable {
    auto strand = impl->strand();
    asio::post(strand, [impl = std::move(impl), op = std::move(op)]() mutable {
      impl->receive(std::move(op));
    });
  };
  return async::wait_for<std::expected<Message, Error>>(
      std::move(start), detail::cancel_on<Message>(impl_->strand()));
}

}  // namespace velmora::redis
