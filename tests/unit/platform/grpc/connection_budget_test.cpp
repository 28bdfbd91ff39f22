// What a connection charges and grants for its streams, against its own budget and the shared
// one, and what it does when they are spent: it refuses new streams and messages with
// RST_STREAM(REFUSED_STREAM), lets go of a refused call at once, never refuses a call that has
// acted, keeps returning the connection's window, gives padding's window back a batch at a
// time, wakes waiting calls whatever gave room back, stops reading while too many frames wait
// for a client that reads nothing, and closes a connection whose output stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/grpc/connection.h"
#include "tests/unit/platform/grpc/server_bytes.h"

namespace velmora::grpc {
namespace {

using test::frame;
using test::grpc_message;
using test::hpack_literal;
constexpr uint8_t kWindowUpdate = 0x8;
constexpr uint8_t kPing = 0x6;

std::string request_block(std::string_view path) {
  return test::plain_block({{":method", "POST"},
                            {":scheme", "http"},
                            {":path", std::string(path)},
                            {":authority", "localhost"},
                            {"content-type", "application/grpc"}});
}

std::string headers(uint32_t stream_id, const std::string& block) {
  return frame(test::kHeaders, test::kEndHeaders, stream_id, block);
}

// `payload` in DATA frames of at most 16 KiB.
std::string data(uint32_t stream_id, std::string_view payload, bool end = false) {
  std::string out;
  for (size_t at = 0; at < payload.size() || (at == 0 && payload.empty()); at += 16384) {
    bool last = at + 16384 >= payload.size();
    out += frame(test::kData, end && last ? test::kEndStream : 0, stream_id,
                 payload.substr(at, 16384));
    if (payload.empty()) break;
  }
  return out;
}

std::string prefix(uint32_t length) {
  return std::string(1, '\0') + test::be32(length);
}

std::string reset(uint32_t stream_id) {
  return test::rst_stream(stream_id, NGHTTP2_CANCEL);
}

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
  uint32_t word() const {  // the first 32-bit field: an error code, a window increment
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    return payload.size() < 4 ? 0
                              : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3]);
  }
};

std::vector<Frame> parse_frames(std::string_view out) {
  std::vector<Frame> frames;
  while (out.size() >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    if (out.size() < 9 + length) break;
    uint32_t stream = (uint32_t{p[5]} << 24 | uint32_t{p[6]} << 16 | p[7] << 8 | p[8]) & 0x7fffffff;
    frames.push_back({p[3], p[4], stream, std::string(out.substr(9, length))});
    out.remove_prefix(9 + length);
  }
  return frames;
}

// Handlers by path: "M" reads one message and answers with its size, "Acted" sends its headers
// first, "Hold" never reads and waits until cancelled, "HoldActed" sends headers, then holds,
// "ReadLater" is HoldActed whose call is kept (`later`) for the test to read,
// "Pump" acts, reads one message, then sends 100 kB messages (counted in `pumped`) for ever,
// "Sum" reads every message and answers with their count and total size.
class TestService final : public Service {
 public:
  std::string_view name() const override { return "t.S"; }
  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    ++started;
    struct Count {
      int& n;
      ~Count() { ++n; }
    } count{ended};
    auto path = call->route_path();
    if (path == "/t.S/ReadLater") {
      path = "/t.S/HoldActed";
      later.push_back(call);
    }
    if (path == "/t.S/Acted" || path == "/t.S/HoldActed") call->send_headers();
    if (path == "/t.S/Pump") {
      call->mark_acted();
      auto go = co_await call->read();
      if (!go || !go->has_value()) co_return;
      while (co_await call->send_message(std::string(100000, 'p'))) ++pumped;
      co_return;
    }
    if (path == "/t.S/Sum") {
      size_t count = 0, bytes = 0;
      for (;;) {
        auto next = co_await call->read();
        if (!next) {
          call->finish(next.error());
          co_return;
        }
        if (!next->has_value()) break;
        ++count;
        bytes += (*next)->size();
      }
      call->queue_message(std::to_string(count) + " " + std::to_string(bytes));
      call->finish(Status());
      co_return;
    }
    if (path == "/t.S/Hold" || path == "/t.S/HoldActed") {
      asio::steady_timer forever(call->executor(), asio::steady_timer::time_point::max());
      asio::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto next = co_await call->read();
    if (next && next->has_value()) call->queue_message(std::to_string((*next)->size()));
    call->finish(next ? Status() : next.error());
  }
  int running() const { return started - ended; }
  int started = 0;
  int ended = 0;
  int pumped = 0;
  // The calls of "ReadLater" (as "HoldActed"), kept as a task that reads on after its stream
  // has gone keeps its call.
  std::vector<std::shared_ptr<ServerCall>> later;
};

class WindowedClient;

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  friend class WindowedClient;

  ConnectionBudgetTest() { start(ConnectionLimits{}); }

  void start(ConnectionLimits limits) {
    output.clear();
    connection = open(limits, &output);
    idle = connection->memory_for_test();
  }
  // A connection of the same process (its budget shared), its output in `sink`.
  std::shared_ptr<Connection> open(ConnectionLimits limits, std::string* sink) {
    auto router = std::make_shared<Router>();
    router->add(service);
    limits.process_budget = &shared;
    auto opened = std::make_shared<Connection>(asio::ip::tcp::socket(context), router, limits);
    opened->capture_output_for_test(sink);
    // The server's settings acknowledged, so its windows are in force.
    EXPECT_TRUE(opened->receive_for_test(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                         test::settings() + frame(test::kSettings, 1, 0, "")));
    settle();
    return opened;
  }

  void feed(const std::string& bytes) {
    ASSERT_TRUE(connection->receive_for_test(bytes));
    settle();
  }
  void settle() {
    context.restart();
    context.poll();
  }

  // Window granted to a stream (0: the connection) by every WINDOW_UPDATE sent so far.
  uint64_t increments(uint32_t stream) const {
    uint64_t sum = 0;
    for (auto& f : frames_on(stream, kWindowUpdate)) sum += f.word();
    return sum;
  }
  std::vector<Frame> frames_on(uint32_t stream, uint8_t type) const {
    std::vector<Frame> out;
    for (auto& f : parse_frames(output)) {
      if (f.stream == stream && f.type == type) out.push_back(f);
    }
    return out;
  }
  bool refused(uint32_t stream) const {
    auto resets = frames_on(stream, test::kRstStream);
    return resets.size() == 1 && resets[0].word() == NGHTTP2_REFUSED_STREAM;
  }
  bool answered(uint32_t stream) const {
    for (auto& f : frames_on(stream, test::kHeaders)) {
      if (f.flags & test::kEndStream) return true;
    }
    return false;
  }

  asio::io_context context{1};
  MemoryBudget shared{size_t(1) << 40};
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::shared_ptr<Connection> connection;
  std::string output;
  size_t idle = 0;  // the connection's own buffers
  const std::string block = request_block("/t.S/M");
};

TEST_F(ConnectionBudgetTest, OpenStreamsAreChargedAndResetsGiveItBack) {
  EXPECT_GE(idle, 64u * 1024);  // its read buffer, at least
  std::string flood;
  for (uint32_t id = 1; id < 2 * 200; id += 2) flood += headers(id, block);
  feed(flood);
  EXPECT_GE(connection->memory_for_test(), idle + 200 * kStreamCost);
  // The shared budget sees it rounded up, never less.
  EXPECT_GE(shared.used(), int64_t(connection->memory_for_test()));
  EXPECT_LE(shared.used(), int64_t(connection->memory_for_test() + 2 * kReportStep));

  std::string resets;
  for (uint32_t id = 1; id < 2 * 200; id += 2) resets += reset(id);
  feed(resets);
  EXPECT_EQ(connection->memory_for_test(), idle);
}

// What a client may send is charged before it is granted: the initial window with the stream,
// the rest of an announced message before its WINDOW_UPDATE leaves, and the process sees it.
TEST_F(ConnectionBudgetTest, WindowsAreChargedBeforeTheyAreGranted) {
  feed(headers(1, request_block("/t.S/Hold")));
  size_t open = connection->memory_for_test();
  EXPECT_GE(open, idle + kStreamCost + kInitialWindowSize);
  feed(data(1, prefix(4 << 20)));
  EXPECT_EQ(increments(1), (uint64_t(4) << 20) + 5 - kInitialWindowSize);
  EXPECT_GE(connection->memory_for_test(), open - kInitialWindowSize + (4 << 20));
  EXPECT_LT(connection->memory_for_test(), open - kInitialWindowSize + (4 << 20) + 1024);
  EXPECT_GE(shared.used(), int64_t(connection->memory_for_test()));
  // Bytes arriving within the window change nothing.
  size_t granted = connection->memory_for_test();
  feed(data(1, std::string(16000, 'x')));
  EXPECT_EQ(connection->memory_for_test(), granted);
  feed(reset(1));
  EXPECT_EQ(connection->memory_for_test(), idle);
}

TEST_F(ConnectionBudgetTest, EndingTheConnectionGivesEverythingBack) {
  std::string flood;
  for (uint32_t id = 1; id < 2 * 500; id += 2) flood += headers(id, block) + data(id, "abc");
  feed(flood);
  EXPECT_GT(shared.used(), 0);
  connection.reset();
  settle();
  EXPECT_EQ(shared.used(), 0);
}

TEST_F(ConnectionBudgetTest, StreamsOverTheBudgetAreRefusedAndOthersServedOnceItDrains) {
  ConnectionLimits limits;
  limits.memory_budget = idle + 20 * (kStreamCost + kInitialWindowSize);
  // Many more streams than the budget holds may be open: memory is what refuses them here.
  limits.max_concurrent_streams = 1000;
  start(limits);
  const auto hold = request_block("/t.S/Hold");
  std::string flood;
  for (uint32_t id = 1; id <= 59; id += 2) flood += headers(id, hold);
  feed(flood);
  int refusals = 0;
  for (uint32_t id = 1; id <= 59; id += 2) refusals += refused(id);
  // The first ones fit; every one after the budget was reached is refused, none waits.
  EXPECT_GE(refusals, 5);
  EXPECT_LE(refusals, 15);
  EXPECT_FALSE(refused(1));
  EXPECT_TRUE(refused(59));
  EXPECT_EQ(service->running(), 30 - refusals);  // refused streams have no handler
  // Once the held streams go, a new call is served on the same connection.
  std::string resets;
  for (uint32_t id = 1; id <= 59; id += 2) {
    if (!refused(id)) resets += reset(id);
  }
  feed(resets);
  feed(headers(61, block) + data(61, grpc_message("after"), true));
  EXPECT_TRUE(answered(61));
}

TEST_F(ConnectionBudgetTest, MessagesThatDoNotFitRefuseTheirCallAtOnceUnlessItActed) {
  ConnectionLimits limits;
  limits.memory_budget = 6u << 20;
  start(limits);
  feed(headers(1, block) + data(1, prefix(3 << 20) + std::string(100000, 'a')));
  feed(headers(3, request_block("/t.S/Acted")));  // its handler sends headers at once
  size_t used = connection->memory_for_test();
  int running = service->running();

  // Stream 5 announces more than is left: refused, and let go of before its reset leaves.
  ASSERT_TRUE(connection->receive_for_test(headers(5, block) +
                                           data(5, prefix(3 << 20) + std::string(1000, 'b'))));
  EXPECT_LE(connection->memory_for_test(), used + kRejectedStreamCost);
  settle();
  EXPECT_TRUE(refused(5));
  EXPECT_EQ(service->running(), running);  // its handler, cancelled
  // A small call still fits beside the large message.
  feed(headers(7, block) + data(7, grpc_message("small"), true));
  EXPECT_TRUE(answered(7));
  // The call that acted takes the same message over the budget.
  feed(data(3, prefix(3 << 20) + std::string(1000, 'c')));
  EXPECT_TRUE(frames_on(3, test::kRstStream).empty());
  EXPECT_FALSE(refused(1));
  // Refusals are the budget speaking, not errors of the client's: far more than the limit on
  // error resets leave the connection open.
  for (uint32_t batch = 0; batch < 6; ++batch) {
    std::string more;
    for (uint32_t i = 0; i < 200; ++i) {
      uint32_t id = 9 + 2 * (batch * 200 + i);
      more += headers(id, block) + data(id, prefix(3 << 20));
    }
    feed(more);
  }
  EXPECT_TRUE(frames_on(0, test::kGoaway).empty());
}

// Calls that acted, each sending a message larger than what is left of the budget beside the
// others: the messages are held back and granted in turn as the ones before them are taken,
// one at a time over the budget, and every call completes; none waits on the others' buffered
// bytes for ever, none is refused.
TEST_F(ConnectionBudgetTest, HeldBackMessagesOfCallsThatActedTakeTurnsAndAllComplete) {
  ConnectionLimits limits;
  limits.memory_budget = 6u << 20;
  start(limits);
  const uint32_t size = 3u << 20;
  const std::vector<uint32_t> ids = {1, 3, 5, 7, 9};
  std::string opening;
  for (uint32_t id : ids) opening += headers(id, request_block("/t.S/Acted"));
  feed(opening);
  const std::string body = prefix(size) + std::string(size, 'a');
  std::vector<size_t> sent(ids.size(), 0);
  size_t sent_total = 0;
  // As a client does: each stream sends what its window and the connection's allow.
  for (int round = 0; round < 200; ++round) {
    std::string out;
    size_t connection_room = 65535 + increments(0) - sent_total;
    for (size_t i = 0; i < ids.size(); ++i) {
      size_t stream_room = kInitialWindowSize + increments(ids[i]) - sent[i];
      size_t n = std::min({stream_room, connection_room, body.size() - sent[i]});
      if (n == 0) continue;
      out += data(ids[i], std::string_view(body).substr(sent[i], n), sent[i] + n == body.size());
      sent[i] += n;
      sent_total += n;
      connection_room -= n;
    }
    if (out.empty()) break;
    feed(out);
  }
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(answered(id));
    EXPECT_TRUE(frames_on(id, test::kRstStream).empty());
  }
  // Every call gone, nothing of them is left charged.
  EXPECT_LT(connection->memory_for_test(), idle + kStreamCost);
}

// Calls that acted, whose handlers read on after their streams have gone (a tunnel's): a
// client that resets each stream as soon as its message is in cannot make the connection take
// more messages in their place. What they still hold stays charged until they read it, and
// passes to the process budget if the connection ends first.
TEST_F(ConnectionBudgetTest, ResetCallsKeepWhatTheyStillHoldChargedUntilTheyLetGo) {
  ConnectionLimits limits;
  limits.memory_budget = 8u << 20;
  start(limits);
  const uint32_t size = 3u << 20;
  const std::vector<uint32_t> ids = {1, 3, 5, 7, 9};
  std::string opening;
  for (uint32_t id : ids) opening += headers(id, request_block("/t.S/ReadLater"));
  feed(opening);
  const std::string body = prefix(size) + std::string(size, 'a');
  std::vector<size_t> sent(ids.size(), 0);
  size_t sent_total = 0;
  size_t in_whole = 0;
  size_t peak = 0;
  for (int round = 0; round < 200; ++round) {
    std::string out;
    size_t connection_room = 65535 + increments(0) - sent_total;
    for (size_t i = 0; i < ids.size(); ++i) {
      size_t stream_room = kInitialWindowSize + increments(ids[i]) - sent[i];
      size_t n = std::min({stream_room, connection_room, body.size() - sent[i]});
      if (n == 0) continue;
      out += data(ids[i], std::string_view(body).substr(sent[i], n));
      sent[i] += n;
      sent_total += n;
      connection_room -= n;
      if (sent[i] == body.size()) {
        // In whole: reset at once.
        out += reset(ids[i]);
        ++in_whole;
      }
    }
    if (out.empty()) break;
    feed(out);
    peak = std::max(peak, connection->memory_for_test());
  }
  // The budget's messages and the turn's came in, and stay charged; no more.
  EXPECT_EQ(in_whole, 3u);
  EXPECT_LE(peak, limits.memory_budget + body.size());
  EXPECT_GE(connection->memory_for_test(), idle + 3 * body.size());
  // Their handlers read what they were sent: it is let go of, and the streams held back (reset
  // with part of a message in) end their reads too.
  for (auto& call : service->later) {
    asio::co_spawn(
        context,
        [call]() -> asio::awaitable<void> {
          for (;;) {
            auto next = co_await call->read();
            if (!next || !next->has_value()) break;
          }
        },
        asio::detached);
  }
  for (uint32_t id : ids) feed(reset(id));
  settle();
  EXPECT_LT(connection->memory_for_test(), idle + kStreamCost);

  // A call still holding its message when the connection ends charges the process instead,
  // until it lets go.
  feed(headers(11, request_block("/t.S/ReadLater")));
  feed(data(11, prefix(60000) + std::string(60000, 'b')));
  feed(reset(11));
  auto last = service->later.back();
  service->later.clear();
  connection.reset();
  // It goes once its timer to look for room again (armed while messages were held) has run.
  context.restart();
  context.run_for(kRoomRecheck + std::chrono::milliseconds(500));
  EXPECT_GE(shared.used(), 60000);
  EXPECT_LT(shared.used(), 2 * 60000);
  last.reset();
  EXPECT_EQ(shared.used(), 0);
}

// A call that adds a 4,000-byte literal to the decoder's table; then streams that name it five
// times in five bytes: header lists past the 16 KiB announced, for almost nothing sent.
std::string table_entry_call(uint32_t id) {
  return headers(id,
                 request_block("/t.S/M") + hpack_literal("x-big", std::string(4000, 'a'), true));
}
std::string oversized_headers(uint32_t first, uint32_t count) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    out += headers(first + 2 * i, request_block("/t.S/M") + std::string(5, '\xbe'));
  }
  return out;
}

TEST_F(ConnectionBudgetTest, RejectedStreamsCostUntilTheirResetLeavesAndCountAsErrors) {
  feed(table_entry_call(1));
  size_t base = connection->memory_for_test();
  ASSERT_TRUE(connection->receive_for_test(oversized_headers(3, 1)));
  // The call let go of its header strings at once; the stream costs until its reset leaves.
  EXPECT_EQ(connection->memory_for_test(), base + kRejectedStreamCost);
  settle();
  EXPECT_EQ(frames_on(3, test::kRstStream).size(), 1u);
  EXPECT_EQ(connection->memory_for_test(), base);
  // Unlike refusals, such resets end the connection past the limit.
  std::string flood = oversized_headers(5, kMaxLocalErrorResets + 10);
  for (size_t at = 0; at < flood.size(); at += 4096) {
    if (!connection->receive_for_test(flood.substr(at, 4096))) break;
    settle();
  }
  settle();
  auto goaway = frames_on(0, test::kGoaway);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].payload.substr(4, 4), test::be32(NGHTTP2_ENHANCE_YOUR_CALM));
}

TEST_F(ConnectionBudgetTest, HeaderBytesAreChargedAsTheyArrive) {
  std::string block = request_block("/t.S/M") + hpack_literal("x-long", std::string(8000, 'h')) +
                      hpack_literal("x-tail", "t");
  // The block's first part only, END_HEADERS not yet set.
  feed(frame(test::kHeaders, 0, 1, block.substr(0, block.size() - 5)));
  EXPECT_GE(connection->memory_for_test(), idle + 8000);
  feed(frame(test::kContinuation, test::kEndHeaders, 1, block.substr(block.size() - 5)));
  feed(reset(1));
  EXPECT_EQ(connection->memory_for_test(), idle);
}

// A field of one-byte name and value counts 34 bytes towards the header list, but is stored as
// a pair of strings in a vector that doubles: the charge is what it holds, not the list size.
TEST_F(ConnectionBudgetTest, HeaderFieldsAreChargedWhatTheirStorageTakes) {
  const size_t fields = 470;  // with the request fields, just within the 16 KiB list size
  std::string many = request_block("/t.S/Hold");
  for (size_t i = 0; i < fields; ++i) many += hpack_literal("a", "b");
  feed(headers(1, many));
  ASSERT_FALSE(refused(1));
  EXPECT_GE(connection->memory_for_test(),
            idle + kStreamCost + fields * sizeof(Metadata::value_type));
  feed(reset(1));
  EXPECT_EQ(connection->memory_for_test(), idle);
}

TEST_F(ConnectionBudgetTest, OneUnreadStreamDoesNotHoldTheConnectionWindow) {
  uint64_t opened = increments(0);  // raising the initial window
  feed(headers(1, request_block("/t.S/Hold")) + data(1, prefix(900000) + std::string(900000, 'h')));
  uint64_t connection_window = increments(0);
  // The connection's window came back as the bytes arrived; the stream was granted its
  // message's rest once, and nothing since.
  EXPECT_GE(connection_window, opened + 512u * 1024);
  EXPECT_EQ(increments(1), 900005u - kInitialWindowSize);
  // So a second stream can send as much again, which would overrun a window that the held
  // stream kept, and is answered.
  feed(headers(3, block) + data(3, prefix(900000) + std::string(900000, 'e'), true));
  EXPECT_TRUE(answered(3));
  EXPECT_GT(increments(0), connection_window);
  EXPECT_TRUE(frames_on(0, test::kGoaway).empty());
}

TEST_F(ConnectionBudgetTest, UnderProcessPressureNewestCallsThatHaveNotActedAreShed) {
  const uint32_t message = 500000;
  feed(headers(1, request_block("/t.S/Hold")) +
       data(1, prefix(message) + std::string(message, '1')));
  feed(headers(3, request_block("/t.S/HoldActed")) +
       data(3, prefix(message) + std::string(message, '3')));
  feed(headers(5, request_block("/t.S/Hold")) +
       data(5, prefix(message) + std::string(message, '5')));
  ASSERT_GT(connection->memory_for_test(), kConnectionMemoryFloor);
  // Other connections fill the process.
  shared.set_limit(1);
  feed(frame(kPing, 0, 0, std::string(8, 'p')));
  EXPECT_TRUE(refused(5));
  EXPECT_TRUE(refused(1));
  EXPECT_TRUE(frames_on(3, test::kRstStream).empty());
  EXPECT_LE(connection->memory_for_test(), kConnectionMemoryFloor);
  // Within its floor the connection still serves a small call.
  feed(headers(7, block) + data(7, grpc_message("small"), true));
  EXPECT_TRUE(answered(7));
}

// A reply waits for room while the process is over its budget; the room comes back through
// another connection's release, which tells this one nothing: the reply resumes all the same,
// within about a second.
TEST_F(ConnectionBudgetTest, ReplyWaitingForRoomResumesOnceAnotherConnectionReleases) {
  const uint32_t message = 1000000;
  feed(headers(1, request_block("/t.S/HoldActed")) +
       data(1, prefix(message) + std::string(message, 'a')));
  feed(headers(3, request_block("/t.S/Pump")));
  ASSERT_GT(connection->memory_for_test(), kConnectionMemoryFloor);
  std::string other_output;
  auto other = open(ConnectionLimits{}, &other_output);
  ASSERT_TRUE(other->receive_for_test(headers(1, request_block("/t.S/Hold")) +
                                      data(1, prefix(message) + std::string(message, 'b'))));
  settle();
  // The other connection takes the process over its budget.
  shared.set_limit(size_t(shared.used()) - 1);
  // The first reply goes (nothing of the connection's is queued); the client's window keeps
  // part of it queued, so the next one waits for room.
  feed(data(3, grpc_message("go"), true));
  EXPECT_EQ(service->pumped, 1);
  ASSERT_TRUE(other->receive_for_test(reset(1)));
  settle();
  ASSERT_FALSE(shared.exceeded());
  auto start = std::chrono::steady_clock::now();
  while (service->pumped < 2 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    context.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(service->pumped, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            kRoomRecheck + std::chrono::milliseconds(500));
  other.reset();
  settle();
}

constexpr uint8_t kPadded = 0x8;
constexpr uint16_t kMaxConcurrentStreamsSetting = 0x3;

// A DATA frame padded with `pad` bytes besides its Pad Length byte.
std::string padded(uint32_t stream, std::string_view payload, uint8_t pad, bool end) {
  std::string body(1, char(pad));
  body += payload;
  body.append(pad, '\0');
  return frame(test::kData, kPadded | (end ? test::kEndStream : 0), stream, body);
}

// A client that sends bodies as the server's windows allow, as HTTP/2 clients do: it learns
// the windows from the server's WINDOW_UPDATEs and counts every byte of a DATA frame's payload
// against them, padding included.
class WindowedClient {
 public:
  explicit WindowedClient(ConnectionBudgetTest* test) : test_(test) {}

  // Sends `bodies` (stream, body) in turns, a frame per stream and turn: frames of at most
  // 16 KiB with at most `data_per_frame` bytes of data, padded with `pad` bytes when it is not
  // negative, the last one ending the stream when `end`. Stops once nothing more can be sent;
  // returns whether every body went whole.
  bool send(const std::vector<std::pair<uint32_t, std::string>>& bodies, int pad, bool end,
            size_t data_per_frame = 16384) {
    std::vector<size_t> at(bodies.size(), 0);
    std::vector<bool> done(bodies.size(), false);
    size_t overhead = pad < 0 ? 0 : size_t(pad) + 1;
    for (bool progress = true; progress;) {
      progress = false;
      std::string out;
      for (size_t i = 0; i < bodies.size(); ++i) {
        const auto& [stream, body] = bodies[i];
        if (done[i]) continue;
        size_t room = std::min({window(stream), window(0), size_t{16384}});
        if (room <= overhead) continue;
        size_t n = std::min({room - overhead, data_per_frame, body.size() - at[i]});
        bool last = at[i] + n == body.size();
        std::string_view data = std::string_view(body).substr(at[i], n);
        out += pad < 0 ? frame(test::kData, end && last ? test::kEndStream : 0, stream, data)
                       : padded(stream, data, uint8_t(pad), end && last);
        at[i] += n;
        sent_[stream] += n + overhead;
        sent_[0] += n + overhead;
        done[i] = last;
        progress = true;
      }
      if (!out.empty()) test_->feed(out);
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (at[i] < bodies[i].second.size()) return false;
    }
    return true;
  }

 private:
  // What the server lets the client send on `stream` (0: the connection) now.
  size_t window(uint32_t stream) {
    for (auto& f : parse_frames(std::string_view(test_->output).substr(parsed_))) {
      parsed_ += 9 + f.payload.size();
      if (f.type == kWindowUpdate) granted_[f.stream] += f.word();
    }
    return 65535 + granted_[stream] - sent_[stream];
  }

  ConnectionBudgetTest* test_;
  size_t parsed_ = 0;
  std::map<uint32_t, uint64_t> granted_;
  std::map<uint32_t, uint64_t> sent_;
};

std::string reply_of(const std::string& output, uint32_t stream) {
  std::string data;
  for (auto& f : parse_frames(output)) {
    if (f.stream == stream && f.type == test::kData) data += f.payload;
  }
  return data.size() < 5 ? std::string() : data.substr(5);
}

// RFC 9113 counts a padded frame's Pad Length byte and padding against both windows. A client
// that pads, by as little as the Pad Length byte alone or as much as 255 bytes, sends a unary
// call or a long upload within its windows and is answered, as a client that does not pad is.
TEST_F(ConnectionBudgetTest, PaddedBodiesCompleteLikePlainOnes) {
  struct Shape {
    const char* path;
    size_t messages;
    size_t size;
  };
  const Shape shapes[] = {{"/t.S/M", 1, 100 * 1024}, {"/t.S/Sum", 8, 1 << 20}};
  uint32_t stream = 1;
  for (const auto& shape : shapes) {
    for (int pad : {-1, 0, 1, 255}) {
      SCOPED_TRACE(std::string(shape.path) + " pad " + std::to_string(pad));
      std::string body;
      for (size_t i = 0; i < shape.messages; ++i)
        body += grpc_message(std::string(shape.size, 'u'));
      feed(headers(stream, request_block(shape.path)));
      WindowedClient client(this);
      EXPECT_TRUE(client.send({{stream, body}}, pad, true));
      ASSERT_TRUE(answered(stream));
      std::string expected = shape.messages == 1 ? std::to_string(shape.size)
                                                 : std::to_string(shape.messages) + " " +
                                                       std::to_string(shape.messages * shape.size);
      EXPECT_EQ(reply_of(output, stream), expected);
      stream += 2;
    }
  }
}

// Padding is never buffered: what it took of the connection's window comes back as it
// arrives, so a connection that has carried megabytes of it still takes a plain call larger
// than its window.
TEST_F(ConnectionBudgetTest, PaddingGivesTheConnectionWindowBack) {
  const size_t data_per_frame = 16;
  const size_t frames = (4u << 20) / 256;  // 4 MiB of padding
  feed(headers(1, request_block("/t.S/Sum")));
  WindowedClient client(this);
  const std::string message = grpc_message(std::string(frames * data_per_frame - 5, 'p'));
  EXPECT_TRUE(client.send({{1, message}}, 255, true, data_per_frame));
  ASSERT_TRUE(answered(1));
  const std::string large = grpc_message(std::string(1500000, 'l'));
  feed(headers(3, block));
  EXPECT_TRUE(client.send({{3, large}}, -1, true));
  EXPECT_TRUE(answered(3));
  EXPECT_EQ(reply_of(output, 3), "1500000");
}

// A client sends empty padded frames (Pad Length 0: a byte of window each) on a stream, as
// many as its window allows, four windows' worth in all. The window they take comes back a
// batch at a time: WINDOW_UPDATEs follow the window, not the frames, never grant more than
// padding took (nghttp2, which counts padding as consumed, grants nothing on its own), and the
// charge stays as it was. The call still ends with a message after them.
TEST_F(ConnectionBudgetTest, PaddingCostsWindowUpdatesByTheWindowNotByTheFrame) {
  feed(headers(1, request_block("/t.S/Sum")));
  const size_t charged = connection->memory_for_test();
  auto granted = [&] {
    uint64_t sum = 0;
    for (auto& f : frames_on(1, kWindowUpdate)) sum += f.word();
    return sum;
  };
  const std::string empty = padded(1, "", 0, false);
  uint64_t sent = 0;
  while (sent < 4 * uint64_t{kInitialWindowSize}) {
    size_t open = kInitialWindowSize + granted() - sent;
    ASSERT_GT(open, 0u);
    std::string out;
    for (size_t i = 0; i < open; ++i) out += empty;
    feed(out);
    sent += open;
  }
  EXPECT_LE(frames_on(1, kWindowUpdate).size(), sent / kPaddingBatch + 1);
  EXPECT_LE(granted(), sent);
  EXPECT_GE(kInitialWindowSize + granted() - sent, kInitialWindowSize - kPaddingBatch);
  EXPECT_EQ(connection->memory_for_test(), charged);
  feed(data(1, grpc_message("after"), true));
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(reply_of(output, 1), "1 5");
}

// The limit of open streams is announced with the server's first SETTINGS: as many streams as
// the connection's budget always holds, each with its window and the header fields a proxy
// sends. That many are all taken; one more is refused (REFUSED_STREAM) while the others go on,
// and once one ends a new one is taken again.
TEST_F(ConnectionBudgetTest, StreamLimitIsAnnouncedAndAllStreamsWithinItAreTaken) {
  struct Case {
    const char* name;
    size_t budget;
    uint32_t limit;  // as set; 0 for the budget's
    uint32_t announced;
  };
  const Case cases[] = {
      {"default budget", kConnectionMemoryBudget, 0,
       max_concurrent_streams(kConnectionMemoryBudget)},
      {"10 MiB budget", 10u << 20, 0, max_concurrent_streams(10u << 20)},
      {"set", kConnectionMemoryBudget, 7, 7},
  };
  const std::string proxied =
      request_block("/t.S/Hold") + hpack_literal("user-agent", "grpc-python/1.51.1 grpc-c/29.0.0") +
      hpack_literal("authorization", "Bearer " + std::string(40, 'k')) +
      hpack_literal("te", "trailers") + hpack_literal("grpc-accept-encoding", "identity,gzip") +
      hpack_literal("x-forwarded-for", "203.0.113.195, 198.51.100.17") +
      hpack_literal("x-request-id", "3f1c9a52-7b1e-4c0a-9f7e-2d5b8c6e4a10") +
      hpack_literal("via", "2 edge-proxy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.memory_budget = c.budget;
    limits.max_concurrent_streams = c.limit;
    start(limits);
    auto sent = parse_frames(output);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].type, test::kSettings);
    const std::string entry =
        std::string{char(kMaxConcurrentStreamsSetting >> 8), char(kMaxConcurrentStreamsSetting)} +
        test::be32(c.announced);
    EXPECT_EQ(sent[0].payload.substr(sent[0].payload.size() - 6), entry);

    std::string opening;
    for (uint32_t i = 0; i < c.announced; ++i) opening += headers(1 + 2 * i, proxied);
    feed(opening);
    const uint32_t past = 1 + 2 * c.announced;
    feed(headers(past, proxied));
    int refusals = 0;
    for (uint32_t i = 0; i < c.announced; ++i) refusals += refused(1 + 2 * i);
    EXPECT_EQ(refusals, 0);
    EXPECT_TRUE(refused(past));
    EXPECT_EQ(service->running(), int(c.announced));
    feed(reset(1) + headers(past + 2, block) + data(past + 2, grpc_message("after"), true));
    EXPECT_TRUE(answered(past + 2));
    EXPECT_TRUE(frames_on(0, test::kGoaway).empty());
    connection.reset();
    settle();
  }
}

// Messages held by calls that have acted fill the connection's budget, all but the room kept
// for small calls, and one more takes the turn over the budget once its client can send no
// more (a client that pads can be left a little window it cannot use). Small calls on the
// same connection are still answered: the turn's message is the one message of excess and
// takes none of that room.
TEST_F(ConnectionBudgetTest, SmallCallsAreServedBesideLargeMessagesAndTheTurn) {
  const uint32_t large = (4u << 20) - 1;
  for (int pad : {-1, 255}) {
    SCOPED_TRACE(pad);
    start(ConnectionLimits{});
    std::vector<std::pair<uint32_t, std::string>> bodies;
    std::string opening;
    for (uint32_t i = 0; i < 16; ++i) {
      uint32_t id = 1 + 2 * i;
      opening += headers(id, request_block("/t.S/Acted"));
      // One byte short: never complete, never taken, held for as long as the stream is open.
      bodies.emplace_back(id, prefix(large) + std::string(large - 1, 'L'));
    }
    feed(opening);
    WindowedClient client(this);
    EXPECT_TRUE(client.send(bodies, pad, false));
    for (auto& [id, body] : bodies) EXPECT_FALSE(refused(id));
    ASSERT_GT(connection->memory_for_test(), kConnectionMemoryBudget);
    for (uint32_t id = 33; id < 43; id += 2) {
      SCOPED_TRACE(id);
      feed(headers(id, block) + data(id, grpc_message("small"), true));
      EXPECT_TRUE(answered(id));
    }
    connection.reset();
    settle();
  }
}

// A client that stops reading while a large reply is on its way: the socket's buffers fill,
// nothing more leaves, and the connection is closed once the (here short) timeout has passed.
class Flood final : public Service {
 public:
  std::string_view name() const override { return "t.F"; }
  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    std::string chunk(64 * 1024, 'f');
    for (int i = 0; i < 160; ++i) call->queue_message(chunk);
    asio::steady_timer forever(call->executor(), asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    cancelled = true;
  }
  bool cancelled = false;
};

TEST(ConnectionOutputTest, OutputThatMakesNoProgressClosesTheConnection) {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  auto served = acceptor.accept();
  served.set_option(asio::socket_base::send_buffer_size(4096));

  auto flood = std::make_shared<Flood>();
  auto router = std::make_shared<Router>();
  router->add(flood);
  MemoryBudget shared(size_t(1) << 40);
  ConnectionLimits limits;
  limits.process_budget = &shared;
  limits.stalled_output_timeout = std::chrono::milliseconds(200);
  auto connection = std::make_shared<Connection>(std::move(served), router, limits);
  connection->start();
  // Every window granted, so only the socket holds the reply back; then nothing is read.
  std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      test::settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}) +
                      frame(kWindowUpdate, 0, 0, test::be32(0x7fffffff - 65535)) +
                      headers(1, request_block("/t.F/Go")) + data(1, grpc_message("go"), true);
  asio::write(client, asio::buffer(hello));
  connection.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends within seconds rather than never; the connection, gone, gives back what it held.
  while ((!flood->cancelled || shared.used() != 0) && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(flood->cancelled);
  EXPECT_EQ(shared.used(), 0);
}

// A client that reads nothing opens streams whose handlers send their headers at once, and
// resets each once its handler has run: every stream closes, but the header block queued for
// it waits for output that never leaves. Reading stops once more frames than kMaxQueuedFrames
// are queued, so the queue stays bounded, whatever the frames are.
TEST(ConnectionOutputTest, ReadingWaitsWhileTooManyFramesAreQueuedForTheClient) {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  auto served = acceptor.accept();
  served.set_option(asio::socket_base::send_buffer_size(4096));

  auto service = std::make_shared<TestService>();
  auto router = std::make_shared<Router>();
  router->add(service);
  MemoryBudget shared(size_t(1) << 40);
  ConnectionLimits limits;
  limits.process_budget = &shared;
  auto connection = std::make_shared<Connection>(std::move(served), router, limits);
  connection->start();
  client.non_blocking(true);
  // Sent as the socket takes it, the server running meanwhile until it has nothing more to do.
  std::string unsent;
  auto run = [&] {
    for (int idle = 0; idle < 2;) {
      asio::error_code ec;
      size_t n = unsent.empty() ? 0 : client.write_some(asio::buffer(unsent), ec);
      unsent.erase(0, n);
      idle = io.run_for(std::chrono::milliseconds(5)) > 0 || n > 0 ? 0 : idle + 1;
    }
  };
  auto send = [&](const std::string& bytes) {
    unsent += bytes;
    run();
  };
  send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + test::settings());
  const std::string block = request_block("/t.S/HoldActed");
  const uint32_t batch = 250;
  const uint32_t batches = 64;
  for (uint32_t b = 0; b < batches; ++b) {
    std::string opening, resets;
    for (uint32_t i = 0; i < batch; ++i) {
      uint32_t id = 1 + 2 * (b * batch + i);
      opening += headers(id, block);
      resets += reset(id);
    }
    send(opening);
    send(resets);
  }
  // Past the queue's limit: what the sockets' buffers took, and a batch read before its
  // handlers queued their headers.
  EXPECT_GE(service->started, int(kMaxQueuedFrames));
  EXPECT_LT(service->started, int(kMaxQueuedFrames) + 3000);
  connection.reset();
  client.close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shared.used() != 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shared.used(), 0);
}

}  // namespace
}  // namespace velmora::grpc
