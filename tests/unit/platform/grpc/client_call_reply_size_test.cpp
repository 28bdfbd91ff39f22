// A unary reply is kept whole until it ends: a backend that keeps sending messages into one
// fails that call once the messages pass the receive limit, instead of growing it for ever.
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

TEST(ClientCallReplySize, AUnaryReplyThatNeverEndsFailsAtTheLimit) {
  struct Case {
    const char* name;
    size_t messages;
    size_t message_size;
    Code code;
  };
  // 64 KiB messages: the limit of 4 MiB lies between 64 and 65 of them.
  const Case cases[] = {
      {"one large message", 1, 4 << 20, Code::kOk},
      {"messages up to the limit", 64, 64 << 10, Code::kOk},
      {"messages past the limit", 200, 64 << 10, Code::kResourceExhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto connection = detached_connection(io);
    auto call = std::make_shared<ClientCall>(ClientCall::Kind::kUnary, "/s.S/M", grpc_message("r"));
    ASSERT_FALSE(connection->submit(call).has_value());
    ASSERT_TRUE(connection->receive_for_test(settings()));
    ASSERT_TRUE(connection->receive_for_test(
        frame(kHeaders, kEndHeaders, 1,
              plain_block({{":status", "200"}, {"content-type", "application/grpc"}}))));
    const std::string body = grpc_message(std::string(c.message_size, 'm'));
    for (size_t i = 0; i < c.messages && !call->finished(); ++i) {
      // DATA frames of at most 16 KiB, the default frame size.
      for (size_t at = 0; at < body.size(); at += 16384) {
        ASSERT_TRUE(connection->receive_for_test(frame(kData, 0, 1, body.substr(at, 16384))));
      }
    }
    if (!call->finished()) {
      ASSERT_TRUE(connection->receive_for_test(
          frame(kHeaders, kEndHeaders | kEndStream, 1, plain_block({{"grpc-status", "0"}}))));
    }
    ASSERT_TRUE(call->finished());
    EXPECT_EQ(call->final_status().code, c.code) << call->final_status().message;
    if (c.code == Code::kResourceExhausted) {
      EXPECT_EQ(call->final_status().message,
                "the reply's messages exceed the limit of 4194304 bytes");
      EXPECT_LE(call->messages().size(), 65u);
    } else {
      EXPECT_EQ(call->messages().size(), c.messages);
    }
  }
}

}  // namespace
}  // namespace velmora::grpc
