// A backend's reply header blocks cost the client a bounded amount of memory however they
// are encoded: HPACK lets one byte repeat a table entry of 4 KiB, so a block of a few frames
// can stand for hundreds of megabytes of fields. A block over the limit fails its call and
// leaves the connection and its other calls alone.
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

constexpr size_t kLimit = 16384;

std::string grpc_headers() {
  return plain_block({{":status", "200"}, {"content-type", "application/grpc"}});
}

// Response headers carrying one padding field that makes the list `size` bytes long
// (name, value and 32 per field).
std::string headers_of_size(size_t size) {
  size_t fixed = (7 + 3 + 32) + (12 + 16 + 32) + (5 + 32);
  return frame(kHeaders, kEndHeaders, 1,
               grpc_headers() + hpack_literal("x-pad", std::string(size - fixed, 'p')));
}

// A 4000-byte field entered in the table, then repeated by index (0xbe: entry 62) across a
// HEADERS and two CONTINUATION frames: about 40 KB on the wire, 200 MB of fields.
std::string hpack_bomb() {
  std::string block = grpc_headers() + hpack_literal("x-big", std::string(4000, 'b'), true);
  std::string refs(16000, '\xbe');
  return frame(kHeaders, 0, 1, block + refs.substr(0, 12000)) + frame(kContinuation, 0, 1, refs) +
         frame(kContinuation, kEndHeaders, 1, refs);
}

TEST(ChannelConnectionHeaderSize, BlocksOverTheLimitFailTheirCallOnly) {
  const std::string too_large = "the reply's header block exceeds the limit of 16384 bytes";
  struct Case {
    const char* name;
    std::string reply;  // on stream 1
    Code code;
    std::string message;
  };
  const std::string ok_end =
      frame(kData, 0, 1, grpc_message("m")) +
      frame(kHeaders, kEndHeaders | kEndStream, 1, plain_block({{"grpc-status", "0"}}));
  const std::string big_trailers =
      plain_block({{"grpc-status", "0"}, {"x-pad", std::string(kLimit, 't')}});
  const Case cases[] = {
      {"headers at the limit", headers_of_size(kLimit) + ok_end, Code::kOk, ""},
      {"headers one byte over", headers_of_size(kLimit + 1) + ok_end, Code::kResourceExhausted,
       too_large},
      {"headers repeating a table entry", hpack_bomb() + ok_end, Code::kResourceExhausted,
       too_large},
      {"trailers over the limit",
       frame(kHeaders, kEndHeaders, 1, grpc_headers()) + frame(kData, 0, 1, grpc_message("m")) +
           frame(kHeaders, kEndStream, 1, big_trailers.substr(0, 10000)) +
           frame(kContinuation, kEndHeaders, 1, big_trailers.substr(10000)),
       Code::kResourceExhausted, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto connection = detached_connection(io);
    auto call = [&] {
      auto call =
          std::make_shared<ClientCall>(ClientCall::Kind::kUnary, "/s.S/M", grpc_message("r"));
      EXPECT_FALSE(connection->submit(call).has_value());
      return call;
    };
    auto first = call();
    auto second = call();
    ASSERT_TRUE(connection->receive_for_test(settings()));
    ASSERT_TRUE(connection->receive_for_test(c.reply));
    ASSERT_TRUE(first->finished());
    EXPECT_EQ(first->final_status().code, c.code);
    EXPECT_EQ(first->final_status().message, c.message);
    for (const Metadata* block : {&first->headers(), &first->trailers()}) {
      size_t kept = 0;
      for (const auto& [name, value] : *block) kept += name.size() + value.size() + 32;
      EXPECT_LE(kept, kLimit);
    }

    // The connection and its decoder are intact: the other call gets its reply.
    ASSERT_TRUE(connection->receive_for_test(
        frame(kHeaders, kEndHeaders, 3, grpc_headers()) + frame(kData, 0, 3, grpc_message("ok")) +
        frame(kHeaders, kEndHeaders | kEndStream, 3, plain_block({{"grpc-status", "0"}}))));
    ASSERT_TRUE(second->finished());
    EXPECT_TRUE(second->final_status().ok()) << second->final_status().message;
    ASSERT_EQ(second->messages().size(), 1u);
    EXPECT_EQ(second->messages().front(), "ok");
  }
}

}  // namespace
}  // namespace velmora::grpc
