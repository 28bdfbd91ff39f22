// Client connections fed server bytes by hand, on one loop: a reply's header block split
// across reads stays with its own connection while another connection reads in between.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/grpc/channel_connection.h"
#include "platform/grpc/client_call.h"
#include "tests/unit/platform/grpc/server_bytes.h"

namespace velmora::grpc {
namespace {

using namespace velmora::grpc::test;

// The server side of one connection: its own HPACK state, as a real server keeps.
class FakeServer {
 public:
  // The name must not be empty: its first character fills the padding field. It also appears in
  // the headers and trailers, so a field that strays to the other connection shows up.
  explicit FakeServer(std::string name) : name_(std::move(name)) {}

  std::string settings() const { return frame(kSettings, 0, 0, ""); }

  // The reply's header block, split in two frames.
  std::pair<std::string, std::string> split_headers() {
    // Encoding changes the HPACK table, which the client's decoder mirrors in the order it
    // receives blocks. Call this once, before trailers(), and deliver the bytes in that same
    // order.
    std::string block = encode({{":status", "200"},
                                {"content-type", "application/grpc"},
                                {"x-backend", name_},
                                {"x-padding", std::string(64, name_[0])}});
    // The cut is made by bytes, without regard to field boundaries. Only the second frame carries
    // kEndHeaders, so after the first the client is left with an unfinished block.
    size_t half = block.size() / 2;
    return {frame(kHeaders, 0, 1, block.substr(0, half)),
            frame(kContinuation, kEndHeaders, 1, block.substr(half))};
  }

  std::string trailers() {
    return frame(kHeaders, kEndStream | kEndHeaders, 1,
                 encode({{"grpc-status", "0"}, {"x-trailer", name_}}));
  }

  // Leaves out ":status", which the server sends but the call does not list among its headers.
  Metadata expected_headers() const {
    return {{"content-type", "application/grpc"},
            {"x-backend", name_},
            {"x-padding", std::string(64, name_[0])}};
  }

 private:
  std::string encode(const Metadata& fields) { return hpack_.encode(fields); }

  std::string name_;
  HpackEncoder hpack_;
};

TEST(ChannelConnection, SplitHeaderBlocksOfTwoConnectionsOnOneLoopStayApart) {
  // Each step feeds one connection ("a" or "b") the named part of its server's reply.
  struct Step {
    char connection;
    const char* part;  // "first half", "second half", "whole", "trailers"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Within one connection the order stays first half, second half, trailers, as HTTP/2 allows no
  // other frame inside a header block. The cases differ in what the other connection receives in
  // between.
  const Case cases[] = {
      {"one after the other",
       {{'a', "whole"}, {'a', "trailers"}, {'b', "whole"}, {'b', "trailers"}}},
      {"b's whole reply inside a's block",
       {{'a', "first half"},
        {'b', "whole"},
        {'b', "trailers"},
        {'a', "second half"},
        {'a', "trailers"}}},
      {"both blocks split and interleaved",
       {{'a', "first half"},
        {'b', "first half"},
        {'a', "second half"},
        {'b', "second half"},
        {'b', "trailers"},
        {'a', "trailers"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing runs this context: receive_for_test handles the bytes directly, so the steps happen
    // exactly in the listed order.
    asio::io_context io;
    auto strand = asio::make_strand(io.get_executor());
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->uri = *parse_channel_uri("http://backend:50051");
    endpoint->authority = endpoint->uri.authority();

    struct Side {
      std::shared_ptr<ChannelConnection> connection;
      std::shared_ptr<ClientCall> call;
      std::unique_ptr<FakeServer> server;
      std::pair<std::string, std::string> halves;
    };
    std::map<char, Side> sides;
    for (char name : {'a', 'b'}) {
      Side side;
      side.connection = ChannelConnection::detached_for_test(strand, endpoint);
      ASSERT_TRUE(side.connection);
      // Five zero bytes are an empty gRPC message: a flag for no compression and a four-byte
      // length of zero.
      side.call =
          std::make_shared<ClientCall>(ClientCall::Kind::kUnary, "/s.S/M", std::string(5, '\0'));
      // An empty result means the call was accepted. As the first on its connection it gets stream
      // 1, the number FakeServer writes in its frames.
      ASSERT_FALSE(side.connection->submit(side.call).has_value());
      side.server = std::make_unique<FakeServer>(std::string(1, name));
      // A server's first frame must be SETTINGS, so this precedes any part of the reply.
      ASSERT_TRUE(side.connection->receive_for_test(side.server->settings()));
      side.halves = side.server->split_headers();
      sides[name] = std::move(side);
    }
    for (const auto& step : c.steps) {
      auto& side = sides[step.connection];
      std::string part = step.part;
      // Any part name other than the first three counts as trailers. Those are encoded only at
      // this point, after the headers made during setup, which keeps the encoder in step with the
      // wire.
      std::string bytes = part == "first half"    ? side.halves.first
                          : part == "second half" ? side.halves.second
                          : part == "whole"       ? side.halves.first + side.halves.second
                                                  : side.server->trailers();
      ASSERT_TRUE(side.connection->receive_for_test(bytes)) << step.connection << " " << part;
    }
    // Checked after all steps, so bytes that reached the wrong connection late in a case are
    // noticed too.
    for (auto& [name, side] : sides) {
      SCOPED_TRACE(std::string("connection ") + name);
      ASSERT_TRUE(side.call->finished());
      EXPECT_TRUE(side.call->final_status().ok()) << side.call->final_status().message;
      EXPECT_EQ(side.call->headers(), side.server->expected_headers());
      EXPECT_EQ(side.call->trailers(),
                (Metadata{{"grpc-status", "0"}, {"x-trailer", std::string(1, name)}}));
    }
  }
}

}  // namespace
}  // namespace velmora::grpc
