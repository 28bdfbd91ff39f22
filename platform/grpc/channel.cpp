#include "platform/grpc/channel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async/completion.h"
#include "platform/async/per_context.h"
#include "platform/async/turn.h"
#include "platform/grpc/bidi_stream.h"
#include "platform/grpc/channel_connection.h"
#include "platform/grpc/client_call.h"
#include "platform/grpc/request_metadata.h"

namespace velmora::grpc {

// What all copies of a channel share: the endpoint and the current connection.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(asio::any_io_executor ex, std::shared_ptr<const Endpoint> endpoint)
      : loop_(async::io_context_of(ex)),
        strand_(asio::make_strand(std::move(ex))),
        endpoint_(std::move(endpoint)) {}

  ~ChannelCore() {
    if (connection_) {
      asio::post(strand_, [connection = std::move(connection_)] {
        connection->close("the channel was dropped");
      });
    }
  }

  ChannelConnection::Strand& strand() { return strand_; }

  // The caller runs on the thread that runs this connection's loop.
  bool on_own_loop() const {
    return loop_ != nullptr && loop_->get_executor().running_in_this_thread();
  }

  // On the strand: the open connection, or a new one. Calls that arrive while a connection
  // is being made wait for that attempt instead of starting their own.
  void acquire(std::function<void(ChannelConnection::Result)> done) {
    if (connection_ && connection_->usable()) {
      done(connection_);
      return;
    }
    waiting_.push_back(std::move(done));
    if (connecting_) return;
    connecting_ = true;
    ChannelConnection::open(strand_, endpoint_,
                            [self = shared_from_this()](ChannelConnection::Result result) {
                              self->connecting_ = false;
                              if (result) self->connection_ = *result;
                              auto waiting = std::move(self->waiting_);
                              self->waiting_.clear();
                              // The calls that waited leave in one write.
                              if (result) (*result)->hold_flush();
                              for (auto& done : waiting) done(result);
                              if (result) (*result)->release_flush();
                            });
  }

  // From any thread: runs `task` on the strand. On the connection's own loop it runs at
  // once, and what it sends leaves with everything else sent in this turn of the loop.
  // From another thread, tasks that arrive while an earlier one still waits for its turn
  // share that turn (one post, one wake-up of the loop), and the requests they start leave
  // in one write.
  void run(std::function<void()> task) {
    if (on_own_loop()) {
      asio::dispatch(strand_, [self = shared_from_this(), task = std::move(task)] {
        if (self->connection_) self->connection_->defer_flush();
        task();
      });
      return;
    }
    {
      std::lock_guard lock(intake_mutex_);
      intake_.push_back(std::move(task));
      if (intake_scheduled_) return;
      intake_scheduled_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->run_intake(); });
  }

  // On the strand: gets the call a connection and starts it there.
  void start(const std::shared_ptr<ClientCall>& call) {
    acquire([call](ChannelConnection::Result connection) {
      if (call->finished()) return;  // cancelled while waiting
      if (!connection) {
        call->fail(Status(Code::kUnknown, "Service was not ready: " + connection.error()));
        return;
      }
      if (auto status = (*connection)->submit(call)) call->fail(std::move(*status));
    });
  }

 private:
  void run_intake() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(intake_mutex_);
      tasks.swap(intake_);
      intake_scheduled_ = false;
    }
    auto connection = connection_;
    if (connection) connection->hold_flush();
    for (auto& task : tasks) task();
    if (connection) connection->release_flush();
  }

  asio::io_context* loop_;  // null when the executor is not an io_context's
  ChannelConnection::Strand strand_;
  std::mutex intake_mutex_;
  std::vector<std::function<void()>> intake_;
  bool intake_scheduled_ = false;
  std::shared_ptr<const Endpoint> endpoint_;
  std::shared_ptr<ChannelConnection> connection_;
  bool connecting_ = false;
  std::vector<std::function<void(ChannelConnection::Result)>> waiting_;
};

// Every connection of one channel: the first on the executor the channel was made with, and
// one for each other loop that makes calls, opened on that loop's first call. A handler on a
// worker loop then talks to the backend without a hand-over between threads.
class ChannelCores {
 public:
  ChannelCores(asio::any_io_executor ex, Endpoint endpoint)
      : endpoint_(std::make_shared<const Endpoint>(std::move(endpoint))),
        by_context_(ex, std::make_shared<ChannelCore>(ex, endpoint_)) {}

  const std::shared_ptr<ChannelCore>& home() const { return by_context_.first(); }

  // The connection for calls made on `caller`.
  std::shared_ptr<ChannelCore> for_caller(const asio::any_io_executor& caller) {
    return by_context_.get(caller, [this](const asio::any_io_executor& executor) {
      return std::make_shared<ChannelCore>(executor, endpoint_);
    });
  }

 private:
  std::shared_ptr<const Endpoint> endpoint_;
  async::PerContext<ChannelCore> by_context_;
};

namespace {

// The caller gave up: the call is cancelled on the strand, which ends the wait with the
// call's CANCELLED status.
template <class T>
auto cancel_on_strand(const std::shared_ptr<ChannelCore>& core,
                      const std::shared_ptr<ClientCall>& call) {
  return [core, call](const async::CompletionPtr<T>&) {
    asio::post(core->strand(), [call] { call->cancel(); });
  };
}

}  // namespace

std::expected<Endpoint, std::string> Endpoint::from_uri(std::string_view text,
                                                        const tls::ClientSettings& settings) {
  auto uri = parse_channel_uri(text);
  if (!uri) return std::unexpected(uri.error());
  auto context = tls::make_client_context(settings);
  if (!context) return std::unexpected(context.error());
  if (uri->host.empty()) return std::unexpected(std::string("invalid URI"));
  auto name = tls::make_server_name(uri->host);
  if (!name) return std::unexpected(name.error());
  Endpoint endpoint;
  endpoint.authority = uri->authority();
  endpoint.uri = std::move(*uri);
  endpoint.server_name = std::move(*name);
  endpoint.tls_context = std::move(*context);
  return endpoint;
}

asio::awaitable<std::expected<Channel, std::string>> Channel::connect(asio::any_io_executor ex,
                                                                      Endpoint endpoint) {
  auto cores = std::make_shared<ChannelCores>(std::move(ex), std::move(endpoint));
  auto core = cores->home();
  // Nothing, or why the connection could not be made. Lambdas are never written inside a
  // co_await expression: g++ 12 destroys such temporaries twice. They are named first.
  using Outcome = std::optional<std::string>;
  auto start = [core](async::CompletionPtr<Outcome> done) {
    asio::post(core->strand(), [core, done = std::move(done)] {
      core->acquire([done](ChannelConnection::Result result) {
        done->complete(result ? std::nullopt : Outcome(result.error()));
      });
    });
  };
  auto result = co_await async::wait_for<Outcome>(start);
  if (result) co_return std::unexpected(std::move(*result));
  co_return Channel(std::move(cores));
}

Channel Channel::lazy(asio::any_io_executor ex, Endpoint endpoint) {
  return Channel(std::make_shared<ChannelCores>(std::move(ex), std::move(endpoint)));
}

std::shared_ptr<ClientCall> Channel::start_call(int kind, std::string path,
                                                std::string message) const {
  std::string body;
  const size_t size = message.size();
  if (message.capacity() >= size + kFramePrefixSize) {
    // The caller left room for the prefix: the message is framed where it is, and a large
    // request is never held twice.
    body = std::move(message);
    body.insert(0, kFramePrefixSize, '\0');
  } else {
    body.reserve(kFramePrefixSize + size);
    body.resize(kFramePrefixSize);
    body += message;
  }
  write_frame_prefix(body.data(), static_cast<uint32_t>(size));
  auto call = std::make_shared<ClientCall>(static_cast<ClientCall::Kind>(kind), std::move(path),
                                           std::move(body));
  call->request_metadata = metadata_;
  return call;
}

asio::awaitable<RawBidiStream> Channel::bidi_streaming(std::string path) const {
  auto call = std::make_shared<ClientCall>(ClientCall::Kind::kBidi, std::move(path), "");
  call->request_metadata = metadata_;
  auto caller = co_await asio::this_coro::executor;
  auto core = cores_->for_caller(caller);
  core->run([core, call] { core->start(call); });
  co_return RawBidiStream(RawStream(core, call, {}), core->strand());
}

std::expected<Channel, Status> Channel::with_metadata(Metadata metadata) const {
  auto wire = wire_request_metadata(std::move(metadata));
  if (!wire) return std::unexpected(std::move(wire.error()));
  Channel copy = *this;
  copy.metadata_ = std::move(*wire);
  return copy;
}

Channel Channel::with_deadline(std::chrono::steady_clock::duration deadline) const {
  Channel copy = *this;
  copy.deadline_ = deadline;
  return copy;
}

asio::awaitable<RawUnaryReply> Channel::unary(std::string path, std::string message) const {
  if (auto status = check_send_length(message.size())) {
    co_return RawUnaryReply{{}, {}, std::move(*status)};
  }
  auto call =
      start_call(static_cast<int>(ClientCall::Kind::kUnary), std::move(path), std::move(message));
  auto caller = co_await asio::this_coro::executor;
  auto core = cores_->for_caller(caller);
  auto start = [core, call](async::CompletionPtr<RawUnaryReply> done) {
    core->run([core, call, done = std::move(done)] {
      call->waiter = [call, done] {
        if (!call->finished()) return false;
        RawUnaryReply reply;
        reply.headers = std::move(call->headers());
        reply.messages.assign(std::make_move_iterator(call->messages().begin()),
                              std::make_move_iterator(call->messages().end()));
        call->messages().clear();
        reply.end = call->final_status();
        if (reply.end.ok()) reply.end.metadata = std::move(call->trailers());
        done->complete(std::move(reply));
        return true;
      };
      core->start(call);
    });
  };
  auto cancel = cancel_on_strand<RawUnaryReply>(core, call);
  auto waiting = async::wait_for<RawUnaryReply>(start, cancel);
  if (!deadline_) co_return co_await std::move(waiting);
  // The timer winning cancels the wait, which resets the call's stream.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(caller, *deadline_);
  auto expiring = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto race = std::move(waiting) || std::move(expiring);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // An error: the timer's wait was cancelled, as the caller gave up first.
  auto [ec] = std::get<1>(first);
  Status end = ec ? Status(Code::kCancelled, "the call was cancelled")
                  : Status(Code::kDeadlineExceeded, "Deadline Exceeded");
  co_return RawUnaryReply{{}, {}, std::move(end)};
}

asio::awaitable<std::expected<RawStream, Status>> Channel::server_streaming(
    std::string path, std::string message) const {
  if (auto status = check_send_length(message.size())) co_return std::unexpected(*status);
  auto call = start_call(static_cast<int>(ClientCall::Kind::kServerStreaming), std::move(path),
                         std::move(message));
  auto caller = co_await asio::this_coro::executor;
  auto core = cores_->for_caller(caller);
  // Nothing: the stream has started; otherwise the status that ended the call first.
  using Started = std::optional<Status>;
  auto start = [core, call](async::CompletionPtr<Started> done) {
    core->run([core, call, done = std::move(done)] {
      call->waiter = [call, done] {
        if (call->finished() && (call->trailers_only() || !call->headers_received())) {
          const Status& status = call->final_status();
          done->complete(status.ok() ? std::nullopt : Started(status));
          return true;
        }
        if (!call->headers_received()) return false;
        done->complete(std::nullopt);
        return true;
      };
      core->start(call);
    });
  };
  auto cancel = cancel_on_strand<Started>(core, call);
  auto started = co_await async::wait_for<Started>(start, cancel);
  if (started) co_return std::unexpected(std::move(*started));
  // The headers are only read on the strand; copy them there.
  auto copy_headers = [core, call](async::CompletionPtr<Metadata> done) {
    asio::dispatch(core->strand(),
                   [call, done = std::move(done)] { done->complete(call->headers()); });
  };
  auto headers = co_await async::wait_for<Metadata>(copy_headers);
  co_return RawStream(core, call, std::move(headers));
}

asio::awaitable<std::optional<std::expected<std::string, Status>>> RawStream::next() {
  using Item = std::optional<std::expected<std::string, Status>>;
  auto core = core_;
  auto call = call_;
  auto start = [core, call](async::CompletionPtr<Item> done) {
    asio::dispatch(core->strand(), [call, done = std::move(done)] {
      call->waiter = [call, done] {
        if (auto message = call->pop_message()) {
          done->complete(Item(std::move(*message)));
          return true;
        }
        if (!call->finished()) return false;
        if (!call->final_status().ok() && !call->error_delivered) {
          call->error_delivered = true;
          done->complete(Item(std::unexpected(call->final_status())));
        } else {
          done->complete(Item());
        }
        return true;
      };
      call->notify();
    });
  };
  auto cancel = cancel_on_strand<Item>(core, call);
  co_return co_await async::wait_for<Item>(start, cancel);
}

void RawStream::drop() {
  if (!call_) return;
  asio::post(core_->strand(), [call = std::move(call_)] { call->cancel(); });
  core_.reset();
}

RawStream& RawStream::operator=(RawStream&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
    call_ = std::move(other.call_);
    metadata_ = std::move(other.metadata_);
  }
  return *this;
}

RawStream::~RawStream() {
  drop();
}

}  // namespace velmora::grpc
