// What a connection charges for its streams, against its own budget and the shared one: open
// streams cost, announced lengths do not, and everything is given back when streams or the
// connection end.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "platform/grpc/connection.h"

namespace velmora::grpc {
namespace {

std::string frame_header(size_t length, uint8_t type, uint8_t flags, uint32_t stream_id) {
  std::string out;
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream_id >> shift));
  return out;
}

// HPACK literal fields without indexing (names and values under 127 bytes).
std::string request_block(std::string_view path) {
  std::string out;
  auto field = [&](std::string_view name, std::string_view value) {
    out.push_back('\0');
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    out.push_back(static_cast<char>(value.size()));
    out.append(value);
  };
  field(":method", "POST");
  field(":scheme", "http");
  field(":path", path);
  field(":authority", "localhost");
  field("content-type", "application/grpc");
  return out;
}

std::string headers(uint32_t stream_id, const std::string& block) {
  return frame_header(block.size(), NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream_id) + block;
}

std::string data(uint32_t stream_id, std::string_view payload) {
  return frame_header(payload.size(), NGHTTP2_DATA, 0, stream_id) + std::string(payload);
}

std::string reset(uint32_t stream_id) {
  return frame_header(4, NGHTTP2_RST_STREAM, 0, stream_id) + std::string("\0\0\0\x08", 4);
}

// Waits for a body that never ends, so streams stay open.
class WaitingService final : public Service {
 public:
  std::string_view name() const override { return "t.S"; }
  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    auto next = co_await call->read();
    call->finish(next ? Status() : next.error());
  }
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  ConnectionBudgetTest() {
    auto router = std::make_shared<Router>();
    router->add(std::make_shared<WaitingService>());
    ConnectionLimits limits;
    limits.process_budget = &shared;
    connection = std::make_shared<Connection>(asio::ip::tcp::socket(context), router, limits);
    connection->discard_output_for_test();
    EXPECT_TRUE(connection->receive_for_test(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                             frame_header(0, NGHTTP2_SETTINGS, 0, 0)));
  }

  void feed(const std::string& bytes) {
    ASSERT_TRUE(connection->receive_for_test(bytes));
    context.restart();
    context.poll();
  }

  asio::io_context context{1};
  MemoryBudget shared{size_t(1) << 40};
  std::shared_ptr<Connection> connection;
  const std::string block = request_block("/t.S/M");
};

TEST_F(ConnectionBudgetTest, OpenStreamsAreChargedAndResetsGiveItBack) {
  std::string flood;
  for (uint32_t id = 1; id < 2 * 200; id += 2) flood += headers(id, block);
  feed(flood);
  EXPECT_GE(connection->memory_for_test(), 200 * kStreamCost);
  // The shared budget follows in steps of at most a quarter mebibyte.
  EXPECT_NEAR(double(shared.used()), double(connection->memory_for_test()), 256.0 * 1024);

  std::string resets;
  for (uint32_t id = 1; id < 2 * 200; id += 2) resets += reset(id);
  feed(resets);
  EXPECT_EQ(connection->memory_for_test(), 0u);
}

TEST_F(ConnectionBudgetTest, AnnouncedLengthCostsNothingUntilItsBytesArrive) {
  feed(headers(1, block));
  size_t open = connection->memory_for_test();
  feed(data(1, std::string("\0\0\x40\0\0", 5)));  // announces 4 MiB
  EXPECT_LT(connection->memory_for_test(), open + 1024);
  feed(data(1, std::string(16000, 'x')));
  EXPECT_GE(connection->memory_for_test(), open + 15000);
  EXPECT_LT(connection->memory_for_test(), open + 64 * 1024);
}

TEST_F(ConnectionBudgetTest, EndingTheConnectionGivesEverythingBack) {
  std::string flood;
  for (uint32_t id = 1; id < 2 * 500; id += 2) flood += headers(id, block) + data(id, "abc");
  feed(flood);
  EXPECT_GT(shared.used(), 0);
  connection.reset();
  context.restart();
  context.poll();
  EXPECT_EQ(shared.used(), 0);
}

}  // namespace
}  // namespace velmora::grpc
