// Calls a client connection holds back because the server allows only so many streams at
// once: a call the caller gives up on while it waits, and calls the server's GOAWAY leaves
// unsent, are ended and let go of by the connection.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <string>

#include "platform/grpc/channel_connection.h"
#include "platform/grpc/client_call.h"
#include "tests/unit/platform/grpc/server_bytes.h"

namespace velmora::grpc {
namespace {

using namespace velmora::grpc::test;

class QueuedCallsTest : public ::testing::Test {
 protected:
  QueuedCallsTest() {
    auto e = std::make_shared<Endpoint>();
    e->uri = *parse_channel_uri("http://store:50051");
    e->authority = e->uri.authority();
    connection_ = ChannelConnection::detached_for_test(strand_, std::move(e));
  }

  std::shared_ptr<ClientCall> submit() {
    auto call =
        std::make_shared<ClientCall>(ClientCall::Kind::kUnary, "/s.S/M", grpc_message("request"));
    EXPECT_FALSE(connection_->submit(call).has_value());
    return call;
  }

  asio::io_context io_;
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(io_.get_executor())};
  std::shared_ptr<ChannelConnection> connection_;
  HpackEncoder server_;
};

// Stream 1 is open; the server then allows one stream, so stream 3 waits in the queue.
TEST_F(QueuedCallsTest, CancelledWhileQueuedIsReleasedOnceTheQueueMoves) {
  auto open = submit();
  ASSERT_TRUE(
      connection_->receive_for_test(settings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}})));
  auto queued = submit();
  std::weak_ptr<ClientCall> watch = queued;
  queued->cancel();
  EXPECT_EQ(queued->final_status().code, Code::kCancelled);
  queued.reset();

  ASSERT_TRUE(connection_->receive_for_test(server_.unary_reply(1, "reply")));
  ASSERT_TRUE(open->finished());
  EXPECT_TRUE(open->final_status().ok());
  // The queued request was dropped when its turn came; the connection keeps nothing of it.
  EXPECT_TRUE(watch.expired());
  // Later calls still get streams.
  auto later = submit();
  ASSERT_TRUE(connection_->receive_for_test(server_.unary_reply(5, "later")));
  EXPECT_TRUE(later->final_status().ok()) << later->final_status().message;
}

TEST_F(QueuedCallsTest, QueuedCallFailsOnGoawayWhileOthersFinish) {
  auto open = submit();
  ASSERT_TRUE(
      connection_->receive_for_test(settings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}})));
  auto queued = submit();
  std::weak_ptr<ClientCall> watch = queued;
  ASSERT_TRUE(connection_->receive_for_test(goaway(1)));
  EXPECT_FALSE(connection_->usable());
  // The request will never be sent: the call ends now, not when the open stream does.
  ASSERT_TRUE(queued->finished());
  EXPECT_EQ(queued->final_status().code, Code::kUnavailable);
  queued.reset();
  EXPECT_FALSE(open->finished());

  connection_->receive_for_test(server_.unary_reply(1, "reply"));
  ASSERT_TRUE(open->finished());
  EXPECT_TRUE(open->final_status().ok()) << open->final_status().message;
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::grpc
