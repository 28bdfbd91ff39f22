// A channel copy with a deadline against our own server on loopback: a reply in time comes
// back whole; one that is late fails the call with DEADLINE_EXCEEDED at the deadline and the
// call's stream is reset, so the server stops working on it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/grpc/channel.h"
#include "platform/grpc/server.h"
#include "platform/tls/client_tls.h"
#include "tests/support/test_loop.h"

namespace velmora::grpc {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

// Answers with the request after waiting as many milliseconds as the request says; counts
// the calls whose wait was cut short by the client going away.
class SlowService : public Service {
 public:
  explicit SlowService(std::shared_ptr<std::atomic<int>> abandoned)
      : abandoned_(std::move(abandoned)) {}
  std::string_view name() const override { return "test.Slow"; }
  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    auto request = co_await call->read();
    if (!request || !*request) {
      call->finish(Status(Code::kInvalidArgument, "no request"));
      co_return;
    }
    const std::string text(**request);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::stoi(text)));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      ++*abandoned_;
      throw;
    }
    call->queue_message(text);
    call->finish(Status());
  }

 private:
  std::shared_ptr<std::atomic<int>> abandoned_;
};

class SlowServer {
 public:
  SlowServer() : server_(ServerOptions{.threads = 1}) {
    server_.add_service(std::make_shared<SlowService>(abandoned));
    auto bound = server_.bind({asio::ip::address_v4::loopback(), 0});
    port_ = bound ? bound->port() : 0;
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~SlowServer() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::shared_ptr<std::atomic<int>> abandoned = std::make_shared<std::atomic<int>>(0);

 private:
  Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

asio::awaitable<RawUnaryReply> wait_call(uint16_t port, std::chrono::milliseconds deadline,
                                         std::string text) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint =
      *Endpoint::from_uri("http://127.0.0.1:" + std::to_string(port), tls::ClientSettings{});
  auto channel = co_await Channel::connect(executor, std::move(endpoint));
  if (!channel) throw std::runtime_error(channel.error());
  auto bounded = channel->with_deadline(deadline);
  co_return co_await bounded.unary("/test.Slow/Wait", std::move(text));
}

struct DeadlineCase {
  const char* name;
  std::chrono::milliseconds reply_after;
  std::chrono::milliseconds deadline;
  Code code;
  const char* message;
};

class ChannelDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ChannelDeadline, EndsTheCallAtTheDeadline) {
  const auto& c = GetParam();
  SlowServer server;
  TestLoop loop;
  const auto started = std::chrono::steady_clock::now();
  auto reply =
      loop.run(wait_call(server.port(), c.deadline, std::to_string(c.reply_after.count())));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.end.code, c.code) << reply.end.message;
  EXPECT_EQ(reply.end.message, c.message);
  if (c.code == Code::kOk) {
    EXPECT_EQ(reply.messages, std::vector<std::string>{std::to_string(c.reply_after.count())});
    return;
  }
  EXPECT_TRUE(reply.messages.empty());
  // Given up at the deadline, not at the reply (with slack for a loaded machine).
  EXPECT_GE(took, c.deadline);
  EXPECT_LT(took, c.reply_after);
  // The stream was reset: the server's handler stops waiting.
  for (int i = 0; i < 200 && *server.abandoned == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*server.abandoned, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelDeadline,
                         ::testing::Values(DeadlineCase{"ReplyInTime", 10ms, 5000ms, Code::kOk, ""},
                                           DeadlineCase{"ReplyTooLate", 30000ms, 300ms,
                                                        Code::kDeadlineExceeded,
                                                        "Deadline Exceeded"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::grpc
