// A server call driven without a socket, against a fake of what it needs from its connection:
// what it submits, what flow control it returns, what memory it reports, and that a call
// whose stream has gone reaches nothing.
#include "platform/grpc/server_call.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/grpc/wire_text.h"

namespace velmora::grpc {
namespace {

struct Block {
  Metadata fields;
  bool with_body = false;
  size_t list_size() const {
    size_t n = 0;
    for (const auto& [name, value] : fields) n += name.size() + value.size() + 32;
    return n;
  }
  std::string value(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return "<absent>";
  }
};

Metadata to_metadata(std::span<const nghttp2_nv> nva) {
  Metadata out;
  for (const auto& nv : nva) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
  }
  return out;
}

class FakeHost final : public CallHost {
 public:
  bool submit_response(int32_t, std::span<const nghttp2_nv> fields, ServerCall* body) override {
    ++touches;
    responses.push_back({to_metadata(fields), body != nullptr});
    return true;
  }
  bool submit_trailers(int32_t, std::span<const nghttp2_nv> fields) override {
    ++touches;
    trailers.push_back({to_metadata(fields), false});
    return true;
  }
  void resume_data(int32_t) override {
    ++touches;
    ++resumes;
  }
  void grant(int32_t, size_t bytes) override {
    ++touches;
    granted += bytes;
  }
  void schedule_flush() override {
    ++touches;
    ++flushes;
  }
  void charge(std::ptrdiff_t bytes) override {
    ++touches;
    charged += bytes;
  }
  bool fits(std::size_t bytes) const override { return charged + std::ptrdiff_t(bytes) <= budget; }
  bool admits_grant(std::size_t bytes) const override {
    asked.push_back(bytes);
    return admit && fits(bytes);
  }
  bool take_turn(size_t message_bytes) override {
    ++touches;
    if (turn_taken) return false;
    turn_taken = true;
    turn_message = message_bytes;
    return true;
  }
  void end_turn() override {
    ++touches;
    turn_taken = false;
  }
  void reply_queued(std::ptrdiff_t bytes) override {
    ++touches;
    replies += bytes;
  }
  bool room_for_reply(std::size_t bytes) const override { return replies == 0 || fits(bytes); }
  void wait_for_room(int32_t stream_id) override {
    ++touches;
    waiting.push_back(stream_id);
  }
  size_t memory_budget() const override { return static_cast<size_t>(budget); }
  void keep_closed(ServerCall* call) override { closed_holding.push_back(call); }
  void release_closed(ServerCall* call) override { std::erase(closed_holding, call); }
  MemoryBudget* process_budget() const override { return process; }
  std::weak_ptr<ServerCall>& holding_waiter() override { return waiter; }
  std::weak_ptr<ServerCall> waiter;

  std::vector<Block> responses;
  std::vector<Block> trailers;
  size_t granted = 0;  // window granted beyond the initial one
  int resumes = 0;
  int flushes = 0;
  std::ptrdiff_t charged = 0;
  std::ptrdiff_t budget = std::ptrdiff_t(1) << 30;
  bool admit = true;
  std::ptrdiff_t replies = 0;  // reply bytes queued on all calls
  bool turn_taken = false;
  size_t turn_message = 0;                  // the size the turn's message was taken for
  std::vector<int32_t> waiting;             // streams that asked to wait for room
  mutable std::vector<size_t> asked;        // grants asked for, in order
  std::vector<ServerCall*> closed_holding;  // closed calls that still charge it
  MemoryBudget* process = nullptr;
  int touches = 0;
};

std::string prefix(uint32_t length) {
  std::string out(kFramePrefixSize, '\0');
  write_frame_prefix(out.data(), length);
  return out;
}

std::string frame(std::string_view message) {
  std::string out;
  EXPECT_TRUE(append_frame(out, message).has_value());
  return out;
}

class ServerCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerCall> make_call() {
    auto call = std::make_shared<ServerCall>(&host, 1, context.get_executor());
    call->on_header(":method", "POST", false);
    call->on_header(":path", "/s.S/M", false);
    call->on_header("content-type", "application/grpc", false);
    // As the connection does once the header block is complete.
    call->report_memory();
    return call;
  }

  // Reads one result through the call's coroutine interface.
  ServerCall::ReadResult read(ServerCall& call) {
    std::optional<ServerCall::ReadResult> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto next = co_await call.read();
          if (next && next->has_value()) {
            // Copy out: the view ends with the next read.
            owned.emplace_back(**next);
            result = std::optional<std::string_view>(owned.back());
          } else {
            result = std::move(next);
          }
        },
        asio::detached);
    context.restart();
    context.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::optional<std::string_view>());
  }

  // Starts a read that waits, as a handler reading on does; ended with the call.
  void pending_read(ServerCall& call) {
    asio::co_spawn(
        context, [&call]() -> asio::awaitable<void> { (void)co_await call.read(); },
        asio::detached);
    context.restart();
    context.poll();
  }

  // Pulls the queued reply the way nghttp2 does, until the call has nothing more.
  std::string drain_reply(ServerCall& call) {
    std::string out;
    uint8_t buf[16384];
    for (;;) {
      uint32_t flags = 0;
      ssize_t n = call.read_reply(buf, sizeof buf, &flags);
      if (n < 0) break;
      out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      if (flags & NGHTTP2_DATA_FLAG_EOF) break;
    }
    return out;
  }

  asio::io_context context{1};
  FakeHost host;
  std::vector<std::string> owned;
  std::shared_ptr<std::optional<std::expected<std::string, Status>>> unary;
};

TEST_F(ServerCallTest, UnaryCallReadsAndEndsTrailersOnly) {
  auto call = make_call();
  EXPECT_EQ(call->route_path(), "/s.S/M");
  auto body = frame("hello") + frame("again");
  EXPECT_TRUE(call->on_data(std::string_view(body).substr(0, 7)));
  EXPECT_TRUE(call->on_data(std::string_view(body).substr(7)));
  // Small messages arrive within the window the stream opened with: nothing more is asked.
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(call->window(), kInitialWindowSize - body.size());
  call->on_end_of_body();

  auto first = read(*call);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "hello");
  EXPECT_EQ(host.granted, 0u);
  auto second = read(*call);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, "again");
  auto end = read(*call);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  call->finish(Status(Code::kNotFound, "no such thing"));
  ASSERT_EQ(host.responses.size(), 1u);
  const auto& block = host.responses[0];
  EXPECT_FALSE(block.with_body);
  ASSERT_EQ(block.fields.size(), 5u);
  EXPECT_EQ(block.fields[0], (std::pair<std::string, std::string>{":status", "200"}));
  EXPECT_EQ(block.fields[1].first, "content-type");
  EXPECT_EQ(block.value("grpc-status"), "5");
  EXPECT_EQ(block.value("grpc-message"), "no%20such%20thing");
  EXPECT_EQ(block.fields[4].first, "date");
  EXPECT_GE(host.flushes, 1);
  EXPECT_TRUE(call->done());
}

TEST_F(ServerCallTest, ReplyLeavesThroughTheDataSourceThenTrailers) {
  auto call = make_call();
  call->on_end_of_body();
  call->send_headers({{"x-a", "1"}});
  ASSERT_TRUE(call->queue_message("reply"));
  ASSERT_EQ(host.responses.size(), 1u);
  EXPECT_TRUE(host.responses[0].with_body);
  EXPECT_EQ(host.responses[0].value("x-a"), "1");

  EXPECT_EQ(drain_reply(*call), frame("reply"));
  EXPECT_TRUE(host.trailers.empty());
  // Nothing queued: the data source defers, and finishing resumes it.
  uint8_t buf[64];
  uint32_t flags = 0;
  EXPECT_EQ(call->read_reply(buf, sizeof buf, &flags), NGHTTP2_ERR_DEFERRED);
  call->finish(Status());
  EXPECT_EQ(host.resumes, 1);
  EXPECT_EQ(drain_reply(*call), "");
  ASSERT_EQ(host.trailers.size(), 1u);
  EXPECT_EQ(host.trailers[0].fields, (Metadata{{"grpc-status", "0"}}));
}

// Decodes the percent-encoded message and checks it is a prefix of `original` that does not
// end inside a UTF-8 character.
void expect_cut_at_boundary(const std::string& encoded, const std::string& original) {
  auto message = percent_decode(encoded);
  ASSERT_LE(message.size(), original.size());
  EXPECT_EQ(original.compare(0, message.size(), message), 0);
  if (message.size() < original.size()) {
    EXPECT_NE(static_cast<unsigned char>(original[message.size()]) & 0xC0, 0x80)
        << "cut inside a character at " << message.size();
  }
}

TEST_F(ServerCallTest, LongStatusMessageIsCutToFitAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string message;
    bool after_headers;
  };
  std::string mixed;
  while (mixed.size() < 70000) mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 %";
  const Case cases[] = {
      {"ascii, trailers-only", std::string(70000, 'x'), false},
      {"ascii, trailers", std::string(70000, 'x'), true},
      {"multi-byte, trailers-only", mixed, false},
      {"multi-byte, trailers", mixed, true},
      {"all escaped", std::string(30000, '\n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    auto call = make_call();
    call->on_end_of_body();
    if (c.after_headers) call->send_headers();
    Status status(Code::kNotFound, c.message);
    status.metadata = {{"x-kept", std::string(1000, 'k')}};
    call->finish(status);
    if (c.after_headers) drain_reply(*call);
    const auto& blocks = c.after_headers ? host.trailers : host.responses;
    ASSERT_EQ(blocks.size(), 1u);
    const auto& block = blocks.back();
    EXPECT_LE(block.list_size(), kMaxReplyHeaderListSize);
    // Cut to fit, not emptied: the block is nearly full.
    EXPECT_GT(block.list_size(), kMaxReplyHeaderListSize - 16);
    EXPECT_EQ(block.value("grpc-status"), "5");
    EXPECT_EQ(block.value("x-kept"), std::string(1000, 'k'));
    expect_cut_at_boundary(block.value("grpc-message"), c.message);
  }
}

TEST_F(ServerCallTest, ShortStatusMessageIsKeptWhole) {
  auto call = make_call();
  call->on_end_of_body();
  std::string message(8000, 'm');
  call->finish(Status(Code::kInternal, message));
  ASSERT_EQ(host.responses.size(), 1u);
  EXPECT_EQ(host.responses[0].value("grpc-message"), message);
}

// Every byte the client may send is charged before it is granted: the stream's window from
// its opening, and each grant. Bytes arriving turn window into buffered bytes at no change;
// bytes taken leave the charge until window is granted for them again.
TEST_F(ServerCallTest, GrantedWindowIsChargedAsItIsGrantedAndFreedAsItIsTaken) {
  auto call = make_call();
  const auto base = host.charged - std::ptrdiff_t(kInitialWindowSize);
  EXPECT_GE(base, std::ptrdiff_t(kStreamCost));
  const std::string small = frame(std::string(20000, 's'));
  const std::string large = frame(std::string(1 << 20, 'l'));
  struct Step {
    const char* name;
    std::function<void()> act;
    std::ptrdiff_t input;  // charged beyond the stream's base
    size_t granted;        // window granted beyond the initial one, in all
  };
  const Step steps[] = {
      {"opened", [] {}, kInitialWindowSize, 0},
      {"bytes arrive",
       [&] { EXPECT_TRUE(call->on_data(std::string_view(small).substr(0, 10000))); },
       kInitialWindowSize, 0},
      {"the message completes",
       [&] { EXPECT_TRUE(call->on_data(std::string_view(small).substr(10000))); },
       kInitialWindowSize, 0},
      // Freed as soon as the handler is done with it (its next read), with nothing arriving.
      {"taken, and the handler reads on",
       [&] {
         EXPECT_TRUE(read(*call).has_value());
         pending_read(*call);
       },
       kInitialWindowSize - std::ptrdiff_t(small.size()), 0},
      // Past half the window taken, it is granted again, and charged first.
      {"another taken",
       [&] {
         EXPECT_TRUE(call->on_data(small));
         context.restart();
         context.poll();
         pending_read(*call);
       },
       kInitialWindowSize, 2 * small.size()},
      // A large message's rest is granted as soon as its prefix is in: charged whole.
      {"a large message announced",
       [&] { EXPECT_TRUE(call->on_data(std::string_view(large).substr(0, 5))); },
       std::ptrdiff_t(large.size()), large.size() - kInitialWindowSize + 2 * small.size()},
      {"its bytes arrive",
       [&] { EXPECT_TRUE(call->on_data(std::string_view(large).substr(5, 500000))); },
       std::ptrdiff_t(large.size()), large.size() - kInitialWindowSize + 2 * small.size()},
      // Nothing more may arrive: the window left is no longer charged, but the buffer made
      // for the whole message is, until the handler's read fails on it.
      {"the body ends", [&] { call->on_end_of_body(); }, std::ptrdiff_t(large.size()),
       large.size() - kInitialWindowSize + 2 * small.size()},
      {"its read fails", [&] { context.restart(), context.poll(); }, 0,
       large.size() - kInitialWindowSize + 2 * small.size()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_GE(host.charged - base, step.input);
    EXPECT_LT(host.charged - base, step.input + 4096);
    EXPECT_EQ(host.granted, step.granted);
  }
  call->on_closed(NGHTTP2_CANCEL);
  EXPECT_EQ(host.charged, 0);
  context.restart();
  context.poll();
}

TEST_F(ServerCallTest, MemoryHeldElsewhereCountsUntilReleased) {
  auto call = make_call();
  auto account = call->memory_account();
  auto base = host.charged;
  host.budget = base + 1000;
  EXPECT_TRUE(account->try_charge(600));
  EXPECT_EQ(host.charged, base + 600);
  // Past the budget nothing is charged; memory already held is counted regardless.
  EXPECT_FALSE(account->try_charge(600));
  account->charge(600);
  EXPECT_EQ(host.charged, base + 1200);
  account->release(1200);
  EXPECT_EQ(host.charged, base);
  account->charge(300);
  call->on_closed(NGHTTP2_CANCEL);
  // Still held: still charged, while the host lives.
  EXPECT_EQ(host.charged, 300);
  // The client is gone: producers are refused, and the memory they let go of is given back.
  EXPECT_FALSE(account->try_charge(1));
  account->release(300);
  EXPECT_EQ(host.charged, 0);
  // A release after the call has gone reaches nothing.
  account->charge(5);
  call.reset();
  EXPECT_EQ(host.charged, 0);
  account->release(5);
  EXPECT_EQ(host.charged, 0);
}

// A closed call whose handler still reads what was buffered (a tunnel's, for tens of seconds)
// keeps it charged until it lets go of it: to its host while the host lives, then to the
// process budget. Otherwise a client could reset such streams one after another and have its
// connection take new messages in their place.
TEST_F(ServerCallTest, ClosedCallKeepsWhatItHoldsChargedUntilItLetsGo) {
  MemoryBudget process(size_t(1) << 30);
  const std::string message = frame(std::string(60000, 'm'));
  struct Case {
    const char* name;
    bool host_ends_first;
    bool read_off;  // the handler reads the message and the end; otherwise the call just goes
  };
  const Case cases[] = {
      {"the handler reads it off", false, true},
      {"the call goes", false, false},
      {"the host ends, then the handler reads it off", true, true},
      {"the host ends, then the call goes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    host.process = &process;
    auto call = make_call();
    call->mark_acted();
    EXPECT_TRUE(call->on_data(message));
    call->on_closed(NGHTTP2_CANCEL);
    EXPECT_GE(host.charged, std::ptrdiff_t(message.size()));
    EXPECT_LT(host.charged, std::ptrdiff_t(message.size() + 4096));
    EXPECT_EQ(host.closed_holding, std::vector<ServerCall*>{call.get()});
    if (c.host_ends_first) {
      // As a connection does as it ends: what it reported goes, and the call reports directly.
      const auto held = host.charged;
      host.closed_holding.clear();
      call->on_host_gone();
      host.charged = 0;
      EXPECT_EQ(process.used(), held);
    }
    if (c.read_off) {
      auto taken = read(*call);
      ASSERT_TRUE(taken.has_value() && taken->has_value());
      EXPECT_EQ(taken->value().size(), message.size() - kFramePrefixSize);
      auto end = read(*call);
      ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value());
      EXPECT_EQ(host.charged, 0);
      EXPECT_EQ(process.used(), 0);
    }
    call.reset();
    EXPECT_EQ(host.charged, 0);
    EXPECT_EQ(process.used(), 0);
    EXPECT_TRUE(host.closed_holding.empty());
  }
}

// What a handler builds from its request after the stream closed (a tunnel's reply turned into
// a Redis command) is taken within its connection's budget while the connection lives, then
// within the process's; producers for the departed client are refused.
TEST_F(ServerCallTest, HandlingAccountTakesMemoryAfterTheCloseWithinTheBudgets) {
  MemoryBudget process(size_t(4) << 20);
  host.process = &process;
  auto call = make_call();
  auto handling = call->handling_account();
  auto relaying = call->memory_account();
  call->on_closed(NGHTTP2_CANCEL);
  // It holds nothing, but its handler may still build: the host keeps it.
  EXPECT_EQ(host.charged, 0);
  EXPECT_EQ(host.closed_holding, std::vector<ServerCall*>{call.get()});
  host.budget = 1000;
  EXPECT_FALSE(relaying->try_charge(10));
  EXPECT_TRUE(handling->try_charge(600));
  EXPECT_FALSE(handling->try_charge(600));
  EXPECT_EQ(host.charged, 600);
  host.closed_holding.clear();
  call->on_host_gone();
  host.charged = 0;
  EXPECT_EQ(process.used(), 600);
  // Within the floor whatever the process holds; past it, only what fits the process budget.
  process.add(std::ptrdiff_t(8) << 20);
  EXPECT_TRUE(handling->try_charge(1000));
  EXPECT_FALSE(handling->try_charge(kConnectionMemoryFloor));
  process.add(-(std::ptrdiff_t(8) << 20));
  EXPECT_TRUE(handling->try_charge(kConnectionMemoryFloor));
  EXPECT_EQ(process.used(), std::ptrdiff_t(1600 + kConnectionMemoryFloor));
  handling->release(1000);
  call.reset();
  EXPECT_EQ(process.used(), 0);
  EXPECT_EQ(host.charged, 0);
}

TEST_F(ServerCallTest, ClosedCallReachesNothing) {
  auto call = make_call();
  EXPECT_TRUE(call->on_data(frame("partial").substr(0, 6)));
  call->on_closed(NGHTTP2_CANCEL);
  int touches = host.touches;

  // Bytes a read loop still held, a handler's reply and status: none reaches the host.
  EXPECT_TRUE(call->on_data(frame("late")));
  call->on_end_of_body();
  call->send_headers();
  EXPECT_FALSE(call->queue_message("reply"));
  call->finish(Status(Code::kInternal, "late"));
  call->finish_unimplemented_path();
  uint8_t buf[64];
  uint32_t flags = 0;
  call->read_reply(buf, sizeof buf, &flags);
  // The partial frame bought before the close reads as a truncated body.
  auto result = read(*call);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Unexpected EOF decoding stream.");
  EXPECT_EQ(host.touches, touches);
  EXPECT_TRUE(call->done());
}

TEST_F(ServerCallTest, FinishedCallWhoseStreamClosesEndsItsBodyForAReader) {
  // A tunnel's reply may end (the server closed the tunnel) while a task still reads the
  // agent's frames: once the stream closes the read must end, not wait for ever.
  for (uint32_t error_code : {uint32_t(NGHTTP2_NO_ERROR), uint32_t(NGHTTP2_CANCEL)}) {
    SCOPED_TRACE(error_code);
    auto call = make_call();
    EXPECT_TRUE(call->on_data(frame("first")));
    call->finish(Status(Code::kOk, ""));
    call->on_closed(error_code);
    auto first = read(*call);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, "first");
    auto end = read(*call);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST_F(ServerCallTest, ResetByClientReadsAsTransportFailure) {
  auto call = make_call();
  call->on_closed(NGHTTP2_PROTOCOL_ERROR);
  auto result = read(*call);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, Code::kInternal);
  EXPECT_EQ(result.error().message, "h2 protocol error: stream error received: PROTOCOL_ERROR");
}

// A message that does not fit refuses its call, unless the call has acted: then its client may
// have seen effects, and a refusal (which invites a retry) would repeat them.
TEST_F(ServerCallTest, MessageThatDoesNotFitRefusesOnlyACallThatHasNotActed) {
  struct Case {
    const char* name;
    std::function<void(ServerCall&)> act;
    bool refused;
  };
  const Case cases[] = {
      {"not acted", [](ServerCall&) {}, true},
      // A unary call acts only once its operation is called, after its body has ended.
      {"unary call past its first message",
       [this](ServerCall& call) {
         EXPECT_TRUE(call.on_data(frame("first")));
         unary = std::make_shared<std::optional<std::expected<std::string, Status>>>();
         asio::co_spawn(
             context,
             [&call, out = unary]() -> asio::awaitable<void> {
               *out = co_await read_unary<std::string>(
                   call, [](std::string_view m) -> std::expected<std::string, Status> {
                     return std::string(m);
                   });
             },
             asio::detached);
         context.restart();
         context.poll();
         EXPECT_FALSE(unary->has_value());
       },
       true},
      {"took a message",
       [this](ServerCall& call) {
         EXPECT_TRUE(call.on_data(frame("first")));
         auto first = read(call);
         EXPECT_TRUE(first.has_value() && first->has_value());
       },
       false},
      {"sent headers", [](ServerCall& call) { call.send_headers(); }, false},
      {"marked by its handler", [](ServerCall& call) { call.mark_acted(); }, false},
      // Buffered but not taken: the handler has not seen it, so the call may still go.
      {"holds an unread message",
       [](ServerCall& call) { EXPECT_TRUE(call.on_data(frame("unread"))); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    auto call = make_call();
    host.admit = true;
    c.act(*call);
    host.admit = false;
    auto charged = host.charged;
    // A message larger than the window opened with: its rest must be granted.
    bool taken = call->on_data(prefix(100000) + std::string(100, 'x'));
    EXPECT_EQ(taken, !c.refused);
    if (c.refused) {
      // Nothing more is granted or charged for a refused delivery.
      EXPECT_EQ(host.charged, charged);
      EXPECT_EQ(host.granted, 0u);
      EXPECT_FALSE(call->acted());
    }
    call->on_closed(c.refused ? NGHTTP2_REFUSED_STREAM : NGHTTP2_CANCEL);
    context.restart();
    context.poll();
    if (unary) {
      // The refused unary call's operation never runs.
      ASSERT_TRUE(unary->has_value());
      EXPECT_FALSE(unary->value().has_value());
      unary.reset();
    }
  }
}

TEST_F(ServerCallTest, PrefixesAreFollowedAcrossDeliveriesAndAnOversizedOneEndsTheTracking) {
  auto call = make_call();
  // Three messages cut at awkward places: inside a prefix, at its end, inside a body. The
  // large one's rest is granted once its prefix is whole.
  std::string body = frame("one") + frame(std::string(300000, 't')) + frame("three");
  const size_t total = body.size();
  for (size_t at : {2, 6, 9, 100}) {
    EXPECT_TRUE(call->on_data(std::string_view(body).substr(0, at)));
    body.erase(0, at);
  }
  EXPECT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(call->window() + (total - body.size()), 8 + 300005u);
  EXPECT_TRUE(call->on_data(body));
  EXPECT_EQ(host.asked.size(), 1u);
  // Past the largest message the reader refuses it; nothing after it is granted.
  size_t window = call->window();
  call->mark_acted();
  EXPECT_TRUE(call->on_data(std::string("\0\x7f\0\0\0", 5)));
  EXPECT_EQ(host.asked.size(), 1u);
  EXPECT_LE(call->window(), window);
}

TEST_F(ServerCallTest, QueuedRepliesAreChargedAtWhatTheirBufferHolds) {
  auto call = make_call();
  auto base = host.charged;
  // A message alone takes a buffer of its size. Messages queued behind it grow the buffer by
  // a quarter past what is queued, not by doubling; either way the charge is what it holds.
  std::string message(100000, 'r');
  const size_t framed = message.size() + kFramePrefixSize;
  for (size_t queued = 1; queued <= 4; ++queued) {
    ASSERT_TRUE(call->queue_message(message));
    if (queued == 1) {
      EXPECT_EQ(call->reply_memory(), framed);
    }
    EXPECT_GE(call->reply_memory(), queued * framed);
    EXPECT_LE(call->reply_memory(), queued * framed + queued * framed / 4);
    EXPECT_EQ(host.charged - base, std::ptrdiff_t(call->reply_memory()));
    EXPECT_EQ(host.replies, std::ptrdiff_t(queued * framed));
  }
  // Once it has left, a large reply's buffer goes, and so does its charge.
  drain_reply(*call);
  EXPECT_EQ(call->reply_memory(), 0u);
  EXPECT_EQ(host.charged, base);
  EXPECT_EQ(host.replies, 0);
}

// A message made straight into the reply: what it is made from is charged at its size while
// it waits for room, and it is framed with the length it took.
TEST_F(ServerCallTest, MessageEncodedIntoTheReplyIsChargedWhileItWaits) {
  auto call = make_call();
  auto base = host.charged;
  host.budget = host.charged;
  ASSERT_TRUE(call->queue_message("first"));
  auto done = std::make_shared<std::optional<bool>>();
  asio::co_spawn(
      context,
      [call, done]() -> asio::awaitable<void> {
        auto encode = [](std::string& out) { out.append("second"); };
        *done = co_await call->send_encoded(6, encode);
      },
      asio::detached);
  context.restart();
  context.poll();
  EXPECT_FALSE(done->has_value());
  EXPECT_EQ(host.charged - base, std::ptrdiff_t(6 + call->reply_memory()));
  EXPECT_EQ(drain_reply(*call), frame("first"));
  context.restart();
  context.poll();
  ASSERT_TRUE(done->has_value());
  EXPECT_TRUE(**done);
  EXPECT_EQ(drain_reply(*call), frame("second"));
  EXPECT_EQ(host.charged - base, std::ptrdiff_t(call->reply_memory()));
}

TEST_F(ServerCallTest, StreamingReplyWaitsWhileItsNextMessageDoesNotFit) {
  auto call = make_call();
  auto sent = [&](std::string message) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        context,
        [call, message, done]() -> asio::awaitable<void> {
          *done = co_await call->send_message(message);
        },
        asio::detached);
    context.restart();
    context.poll();
    return done;
  };
  // Nothing fits any more, but a stream with nothing queued still gets one message out.
  host.budget = host.charged;
  auto first = sent("first");
  EXPECT_TRUE(*first);
  // With some of it queued, the next one waits for that to leave rather than grow the reply.
  auto second = sent("second");
  EXPECT_FALSE(*second);
  EXPECT_EQ(drain_reply(*call).size(), kFramePrefixSize + 5);
  context.restart();
  context.poll();
  EXPECT_TRUE(*second);
}

// A call that acted cannot be refused, so a message that does not fit is held back instead: the
// client sends no more than the window it already has, and the rest is granted once it fits.
TEST_F(ServerCallTest, MessageThatDoesNotFitAnActedCallIsHeldBackUntilThereIsRoom) {
  struct Case {
    const char* name;
    std::function<void(ServerCall&)> act;
  };
  const Case cases[] = {
      {"sent headers", [](ServerCall& call) { call.send_headers(); }},
      {"took a message",
       [this](ServerCall& call) {
         EXPECT_TRUE(call.on_data(frame("")));
         auto first = read(call);
         EXPECT_TRUE(first.has_value() && first->has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    auto call = make_call();
    c.act(*call);
    host.admit = false;
    const std::string part = prefix(4 << 20) + std::string(30000, 'h');
    EXPECT_TRUE(call->on_data(part));
    EXPECT_TRUE(call->held_back());
    EXPECT_EQ(host.waiting, std::vector<int32_t>{1});
    // The handler reading does not open the window either.
    std::optional<ServerCall::ReadResult> pending;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { pending = co_await call->read(); },
        asio::detached);
    context.restart();
    context.poll();
    EXPECT_FALSE(pending.has_value());
    EXPECT_EQ(host.granted, 0u);
    // Still no room: it asks again.
    call->on_room();
    EXPECT_EQ(host.granted, 0u);
    EXPECT_GE(host.waiting.size(), 2u);
    // Room: the rest of the message is granted, and charged.
    host.admit = true;
    call->on_room();
    EXPECT_FALSE(call->held_back());
    EXPECT_EQ(call->window(), (size_t(4) << 20) - 30000);
    EXPECT_GE(std::ptrdiff_t(call->charged()), std::ptrdiff_t(4 << 20));
    call->on_closed(NGHTTP2_CANCEL);
    context.restart();
    context.poll();
  }
}

// Held messages that do not fit take the connection's one turn: only a stream that has used all
// its window, one at a time, and the turn passes on once the message has been taken.
TEST_F(ServerCallTest, HeldMessagesTakeTheOneTurnInTurn) {
  auto first = make_call();
  auto second = std::make_shared<ServerCall>(&host, 3, context.get_executor());
  second->report_memory();
  for (auto* call : {first.get(), second.get()}) call->mark_acted();
  host.admit = false;
  const std::string message = frame(std::string(1 << 20, 'm'));
  const std::string_view within = std::string_view(message).substr(0, kInitialWindowSize);
  // Window left: no turn yet.
  EXPECT_TRUE(first->on_data(within.substr(0, 1000)));
  EXPECT_TRUE(first->held_back());
  EXPECT_FALSE(host.turn_taken);
  EXPECT_TRUE(first->on_data(within.substr(1000)));
  EXPECT_FALSE(first->held_back());
  EXPECT_TRUE(host.turn_taken);
  EXPECT_EQ(first->window(), message.size() - kInitialWindowSize);
  // The second, its window used up too, waits for the turn.
  EXPECT_TRUE(second->on_data(within));
  EXPECT_TRUE(second->held_back());
  EXPECT_EQ(second->window(), 0u);
  // The first message arrives and is taken; once the handler is done with it (it reads on),
  // its bytes are gone, the turn is free, and the second takes it.
  EXPECT_TRUE(first->on_data(std::string_view(message).substr(kInitialWindowSize)));
  EXPECT_TRUE(host.turn_taken);
  auto taken = read(*first);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_TRUE(host.turn_taken);
  pending_read(*first);
  EXPECT_FALSE(host.turn_taken);
  second->on_room();
  EXPECT_TRUE(host.turn_taken);
  EXPECT_FALSE(second->held_back());
  // A stream that ends keeps the turn while its message is buffered, and gives it back once
  // nothing of it is (here its handler's read fails on the truncated message).
  second->on_closed(NGHTTP2_CANCEL);
  EXPECT_TRUE(host.turn_taken);
  std::optional<ServerCall::ReadResult> truncated;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { truncated = co_await second->read(); },
      asio::detached);
  context.restart();
  context.poll();
  ASSERT_TRUE(truncated.has_value());
  EXPECT_FALSE(truncated->has_value());
  EXPECT_FALSE(host.turn_taken);
  first->on_closed(NGHTTP2_CANCEL);
  context.restart();
  context.poll();
}

// A call refused or shed after its message arrived, with its handler's wake-up already on its
// way: the handler must not take the message (its client retries the call), and the call
// stays one that has not acted.
TEST_F(ServerCallTest, ClosedCallNeverHandsItsHandlerABufferedMessage) {
  struct Case {
    const char* name;
    uint32_t error_code;
    bool body_ended;
    bool fails;
    bool acted = false;
  };
  const Case cases[] = {
      {"refused mid-body", NGHTTP2_REFUSED_STREAM, false, true},
      {"refused with its whole body in", NGHTTP2_REFUSED_STREAM, true, true},
      {"cancelled by the client", NGHTTP2_CANCEL, true, false},
      {"acted, then its connection lost", NGHTTP2_CANCEL, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    auto call = make_call();
    // A call that acted before its stream went (a tunnel) still gets what was sent to it.
    if (c.acted) call->mark_acted();
    std::optional<ServerCall::ReadResult> taken;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { taken = co_await call->read(); }, asio::detached);
    context.restart();
    context.poll();
    ASSERT_FALSE(taken.has_value());
    EXPECT_TRUE(call->on_data(frame("do it once")));
    if (c.body_ended) call->on_end_of_body();
    call->on_closed(c.error_code);
    context.restart();
    context.poll();
    ASSERT_TRUE(taken.has_value());
    if (c.acted) {
      ASSERT_TRUE(taken->has_value() && taken->value().has_value());
      EXPECT_EQ(*taken->value(), "do it once");
      continue;
    }
    EXPECT_FALSE(taken->has_value() && taken->value().has_value());
    EXPECT_EQ(!taken->has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(taken->error().code, Code::kUnavailable);
    }
    EXPECT_FALSE(call->acted());
  }
}

// Progress is promised per connection: a stream with nothing queued still waits while another
// stream's reply fills the budget, and goes once memory is given back.
TEST_F(ServerCallTest, ReplyWaitsWhileTheConnectionsQueuedRepliesFillTheBudget) {
  auto other = make_call();
  ASSERT_TRUE(other->queue_message(std::string(1000, 'o')));
  auto call = std::make_shared<ServerCall>(&host, 3, context.get_executor());
  host.budget = host.charged;
  auto done = std::make_shared<std::optional<bool>>();
  asio::co_spawn(
      context,
      [call, done]() -> asio::awaitable<void> {
        std::string message(500, 'm');
        *done = co_await call->send_message(message);
      },
      asio::detached);
  context.restart();
  context.poll();
  EXPECT_FALSE(done->has_value());
  EXPECT_EQ(host.waiting, std::vector<int32_t>{3});
  drain_reply(*other);
  call->on_room();
  context.restart();
  context.poll();
  ASSERT_TRUE(done->has_value());
  EXPECT_TRUE(**done);
  EXPECT_EQ(host.replies, std::ptrdiff_t(500 + kFramePrefixSize));
}

using HoldResult = std::optional<std::expected<MemoryHold, Status>>;

// Starts call.hold(bytes) as a handler does; the result is filled once it is granted or refused.
std::shared_ptr<HoldResult> start_hold(asio::io_context& context, std::shared_ptr<ServerCall> call,
                                       size_t bytes) {
  auto out = std::make_shared<HoldResult>();
  asio::co_spawn(
      context, [call, bytes, out]() -> asio::awaitable<void> { *out = co_await call->hold(bytes); },
      asio::detached);
  context.restart();
  context.poll();
  return out;
}

// What a handler holds is charged until it lets go of it; what could never fit is refused.
TEST_F(ServerCallTest, HandlerHoldsAreChargedUntilLetGo) {
  auto call = make_call();
  const auto base = host.charged;
  host.budget = base + std::ptrdiff_t(4 << 20);
  {
    auto held = start_hold(context, call, 100000);
    ASSERT_TRUE(held->has_value() && held->value().has_value());
    MemoryHold hold = std::move(held->value().value());
    EXPECT_EQ(host.charged, base + 100000);
    EXPECT_EQ(call->handler_holds(), 100000u);
    hold.set(30000);  // the form it holds for shrank
    EXPECT_EQ(host.charged, base + 30000);
    MemoryHold more = *call->try_hold(5000);
    hold.merge(std::move(more));
    EXPECT_EQ(hold.bytes(), 35000u);
    EXPECT_EQ(host.charged, base + 35000);
  }
  EXPECT_EQ(host.charged, base);
  EXPECT_EQ(call->handler_holds(), 0u);

  // With the 1 MiB kept for small calls, 4 MiB never fits the 4 MiB of room.
  auto refused = start_hold(context, call, 4 << 20);
  ASSERT_TRUE(refused->has_value() && !refused->value().has_value());
  EXPECT_EQ(refused->value().error().code, Code::kResourceExhausted);
  EXPECT_EQ(refused->value().error().message,
            fmt::format("Request too large to process: it needs {} bytes of memory, more than its "
                        "connection may hold ({} bytes)",
                        4 << 20, host.budget));
  EXPECT_TRUE(host.waiting.empty());
  EXPECT_EQ(host.charged, base);
}

// Calls that hold memory and want more never wait on one another: one waits, the others are
// refused; calls that hold nothing wait behind it. Each goes on once memory is given back.
TEST_F(ServerCallTest, OneCallHoldingMemoryWaitsForMoreAtATime) {
  auto a = std::make_shared<ServerCall>(&host, 1, context.get_executor());
  auto b = std::make_shared<ServerCall>(&host, 3, context.get_executor());
  auto c = std::make_shared<ServerCall>(&host, 5, context.get_executor());
  auto d = std::make_shared<ServerCall>(&host, 7, context.get_executor());
  for (const auto& call : {a, b, c, d}) call->report_memory();
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kKiB = 1 << 10;
  host.budget = host.charged + std::ptrdiff_t(4 * kMiB + 200 * kKiB);
  MemoryHold a_first = *a->try_hold(3 * kMiB / 2);
  MemoryHold b_first = *b->try_hold(3 * kMiB / 2);
  EXPECT_FALSE(a->try_hold(kMiB).has_value());

  auto a_more = start_hold(context, a, kMiB);
  EXPECT_FALSE(a_more->has_value());
  EXPECT_EQ(host.waiting, std::vector<int32_t>{1});
  auto b_more = start_hold(context, b, kMiB / 2);
  ASSERT_TRUE(b_more->has_value() && !b_more->value().has_value());
  EXPECT_EQ(b_more->value().error().code, Code::kResourceExhausted);
  EXPECT_EQ(b_more->value().error().message,
            fmt::format("Request too large to process now: it needs {} more bytes of memory while "
                        "its connection's memory is taken by other calls",
                        kMiB / 2));
  // Room enough for 100 KiB, but a call holding nothing does not go ahead of the one that
  // waits; a small holding does.
  auto c_more = start_hold(context, c, 100 * kKiB);
  EXPECT_FALSE(c_more->has_value());
  auto d_small = start_hold(context, d, 100);
  ASSERT_TRUE(d_small->has_value() && d_small->value().has_value());

  b_first.release();  // the refused call lets go of what it held
  a->on_room();
  context.restart();
  context.poll();
  ASSERT_TRUE(a_more->has_value() && a_more->value().has_value());
  EXPECT_EQ(a->handler_holds(), 5 * kMiB / 2);
  c->on_room();
  context.restart();
  context.poll();
  ASSERT_TRUE(c_more->has_value() && c_more->value().has_value());
  EXPECT_EQ(c->handler_holds(), 100 * kKiB);
}

// A request that holds more once decoded than its stream's cost is held on the call, and
// waits, undecoded, while there is no room for it.
TEST_F(ServerCallTest, ReadUnaryHoldsWhatTheDecodedRequestHolds) {
  // A decoded form that holds ten bytes for every byte of its message.
  struct Swollen {
    size_t size = 0;
    size_t heap_bytes() const { return 10 * size; }
  };
  struct Case {
    const char* name;
    size_t message;
    std::ptrdiff_t room;  // budget past what the call holds
    bool waits;
    std::optional<Code> refused;
    size_t held;
  };
  constexpr size_t kMiB = 1 << 20;
  const Case cases[] = {
      {"small: covered by the stream's cost", 100, 0, false, {}, 0},
      {"fits", 1000, std::ptrdiff_t(2 * kMiB), false, {}, 10000},
      {"waits for room", 1000, 5000, true, {}, 10000},
      {"could never fit", 400 * 1024, std::ptrdiff_t(2 * kMiB), false, Code::kResourceExhausted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeHost();
    auto call = make_call();
    EXPECT_TRUE(call->on_data(frame(std::string(c.message, 'x'))));
    call->on_end_of_body();
    host.budget = host.charged + c.room;
    auto decodes = std::make_shared<int>(0);
    auto held = std::make_shared<MemoryHold>();
    auto out = std::make_shared<std::optional<std::expected<Swollen, Status>>>();
    asio::co_spawn(
        context,
        [call, decodes, held, out]() -> asio::awaitable<void> {
          auto decode = [decodes](std::string_view m) -> std::expected<Swollen, Status> {
            ++*decodes;
            return Swollen{m.size()};
          };
          *out = co_await read_unary<Swollen>(*call, decode, held.get());
        },
        asio::detached);
    context.restart();
    context.poll();
    if (c.waits) {
      EXPECT_FALSE(out->has_value());
      EXPECT_EQ(host.waiting, std::vector<int32_t>{1});
      host.budget += std::ptrdiff_t(2 * kMiB);
      call->on_room();
      context.restart();
      context.poll();
    }
    ASSERT_TRUE(out->has_value());
    if (c.refused) {
      ASSERT_FALSE(out->value().has_value());
      EXPECT_EQ(out->value().error().code, *c.refused);
      continue;
    }
    ASSERT_TRUE(out->value().has_value());
    EXPECT_EQ(out->value()->size, c.message);
    // Decoded again once there was room: the first form was not kept uncharged meanwhile.
    EXPECT_EQ(*decodes, c.waits ? 2 : 1);
    EXPECT_EQ(held->bytes(), c.held);
    EXPECT_EQ(call->handler_holds(), c.held);
    EXPECT_TRUE(call->acted());
    held->release();
    EXPECT_EQ(call->handler_holds(), 0u);
  }
}

}  // namespace
}  // namespace velmora::grpc
