#include "platform/grpc/channel.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/grpc/channel_connection.h"
#include "platform/grpc/client_call.h"
#include "platform/grpc/client_wait.h"

namespace velmora::grpc {

// What all copies of a channel share: the endpoint and the current connection.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(asio::any_io_executor ex, Endpoint endpoint)
      : strand_(asio::make_strand(std::move(ex))),
        endpoint_(std::make_shared<const Endpoint>(std::move(endpoint))) {}

  ~ChannelCore() {
    if (connection_) {
      asio::post(strand_, [connection = std::move(connection_)] {
        connection->close("the channel was dropped");
      });
    }
  }

  detail::Strand& strand() { return strand_; }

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

  // From any thread: runs `task` on the strand. Tasks that arrive while an earlier one still
  // waits for its turn share that turn (one post, one wake-up of the loop), and the requests
  // they start leave in one write.
  void run(std::function<void()> task) {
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

  detail::Strand strand_;
  std::mutex intake_mutex_;
  std::vector<std::function<void()>> intake_;
  bool intake_scheduled_ = false;
  std::shared_ptr<const Endpoint> endpoint_;
  std::shared_ptr<ChannelConnection> connection_;
  bool connecting_ = false;
  std::vector<std::function<void(ChannelConnection::Result)>> waiting_;
};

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
  auto core = std::make_shared<ChannelCore>(std::move(ex), std::move(endpoint));
  std::function<void(std::function<void(std::optional<std::string>)>)> start =
      [core](std::function<void(std::optional<std::string>)> done) {
        core->acquire([done](ChannelConnection::Result result) {
          done(result ? std::nullopt : std::optional<std::string>(result.error()));
        });
      };
  auto result = co_await detail::strand_wait<std::optional<std::string>>(core->strand(), start);
  if (result) co_return std::unexpected(std::move(*result));
  co_return Channel(std::move(core));
}

Channel Channel::lazy(asio::any_io_executor ex, Endpoint endpoint) {
  return Channel(std::make_shared<ChannelCore>(std::move(ex), std::move(endpoint)));
}

asio::any_io_executor Channel::executor() const {
  return core_->strand().get_inner_executor();
}

std::shared_ptr<ClientCall> Channel::start_call(int kind, std::string path,
                                                std::string message) const {
  std::string body;
  body.reserve(5 + message.size());
  body.resize(5);
  write_frame_prefix(body.data(), static_cast<uint32_t>(message.size()));
  body += message;
  return std::make_shared<ClientCall>(static_cast<ClientCall::Kind>(kind), std::move(path),
                                      std::move(body));
}

asio::awaitable<RawUnaryReply> Channel::unary(std::string path, std::string message) const {
  if (auto status = check_send_length(message.size())) {
    co_return RawUnaryReply{{}, {}, std::move(*status)};
  }
  auto call =
      start_call(static_cast<int>(ClientCall::Kind::kUnary), std::move(path), std::move(message));
  auto core = core_;
  std::function<void(std::function<void(RawUnaryReply)>)> start =
      [core, call](std::function<void(RawUnaryReply)> done) {
        call->waiter = [call, done] {
          if (!call->finished()) return false;
          RawUnaryReply reply;
          reply.headers = std::move(call->headers());
          reply.messages.assign(std::make_move_iterator(call->messages().begin()),
                                std::make_move_iterator(call->messages().end()));
          call->messages().clear();
          reply.end = call->final_status();
          if (reply.end.ok()) reply.end.metadata = std::move(call->trailers());
          done(std::move(reply));
          return true;
        };
        core->start(call);
      };
  std::function<void()> cancel = [call] { call->cancel(); };
  std::function<void(std::function<void()>)> post = [core](std::function<void()> task) {
    core->run(std::move(task));
  };
  co_return co_await detail::strand_wait<RawUnaryReply>(core->strand(), start, cancel, post);
}

asio::awaitable<std::expected<RawStream, Status>> Channel::server_streaming(
    std::string path, std::string message) const {
  if (auto status = check_send_length(message.size())) co_return std::unexpected(*status);
  auto call = start_call(static_cast<int>(ClientCall::Kind::kServerStreaming), std::move(path),
                         std::move(message));
  auto core = core_;
  // Nothing: the stream has started; otherwise the status that ended the call first.
  std::function<void(std::function<void(std::optional<Status>)>)> start =
      [core, call](std::function<void(std::optional<Status>)> done) {
        call->waiter = [call, done] {
          if (call->finished() && (call->trailers_only() || !call->headers_received())) {
            const Status& status = call->final_status();
            done(status.ok() ? std::nullopt : std::optional<Status>(status));
            return true;
          }
          if (!call->headers_received()) return false;
          done(std::nullopt);
          return true;
        };
        core->start(call);
      };
  std::function<void()> cancel = [call] { call->cancel(); };
  std::function<void(std::function<void()>)> post = [core](std::function<void()> task) {
    core->run(std::move(task));
  };
  auto started =
      co_await detail::strand_wait<std::optional<Status>>(core->strand(), start, cancel, post);
  if (started) co_return std::unexpected(std::move(*started));
  // The headers are only read on the strand; copy them there.
  std::function<void(std::function<void(Metadata)>)> copy_headers =
      [call](std::function<void(Metadata)> done) { done(call->headers()); };
  auto headers = co_await detail::strand_wait<Metadata>(core->strand(), copy_headers);
  co_return RawStream(core, call, std::move(headers));
}

asio::awaitable<std::optional<std::expected<std::string, Status>>> RawStream::next() {
  using Item = std::optional<std::expected<std::string, Status>>;
  auto call = call_;
  std::function<void(std::function<void(Item)>)> start = [call](std::function<void(Item)> done) {
    call->waiter = [call, done] {
      if (auto message = call->pop_message()) {
        done(Item(std::move(*message)));
        return true;
      }
      if (!call->finished()) return false;
      if (!call->final_status().ok() && !call->error_delivered) {
        call->error_delivered = true;
        done(Item(std::unexpected(call->final_status())));
      } else {
        done(Item());
      }
      return true;
    };
    call->notify();
  };
  std::function<void()> cancel = [call] { call->cancel(); };
  co_return co_await detail::strand_wait<Item>(core_->strand(), start, cancel);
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
