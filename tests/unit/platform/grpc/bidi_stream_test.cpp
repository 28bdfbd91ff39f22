// The client channel's request metadata and bidirectional calls, against our own server on a
// loopback socket: what the server receives, echoes interleaved with sends, large messages
// under flow control, the server's status after close_send, a server that ends early and
// the three ways a caller gives up.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/grpc/bidi_stream.h"
#include "platform/grpc/channel.h"
#include "platform/grpc/server.h"
#include "platform/tls/client_tls.h"
#include "tests/support/test_loop.h"

namespace velmora::grpc {
namespace {

using namespace asio::experimental::awaitable_operators;
using Item = std::optional<std::expected<std::string, Status>>;

// Handlers of the "Wait" method that ended without finishing: the client's reset reached them.
std::atomic<int> abandoned_waits{0};

// Lives in the frame of the "Wait" coroutine. If the frame is destroyed while the handler is
// suspended in a read, the destructor still runs and counts it. A read that returns, even with an
// error, leads to finished being set and is not counted.
struct WaitProbe {
  bool finished = false;
  ~WaitProbe() {
    if (!finished) ++abandoned_waits;
  }
};

// Picks a behaviour by method name, one for each shape of call the tests need. It holds no state
// of its own, so calls cannot affect each other through it.
class BidiService : public Service {
 public:
  std::string_view name() const override { return "test.Bidi"; }

  asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) override {
    // Skips the service name and the two slashes around it: for "/test.Bidi/Echo" that is 9 + 2 =
    // 11 characters, leaving "Echo".
    auto method = call->route_path().substr(name().size() + 2);
    if (method == "Headers") {
      // Every request field but the pseudo ones and te, one "name: value" line each, after
      // the request is read whole.
      auto request = co_await read_unary<std::string>(
          *call, [](std::string_view bytes) { return std::expected<std::string, Status>(bytes); });
      std::string text;
      for (const auto& [k, v] : call->headers()) {
        if (k != "te") text += k + ": " + v + "\n";
      }
      call->queue_message(text);
      call->finish(request ? Status() : request.error());
    } else if (method == "Echo") {
      call->send_headers();
      for (;;) {
        auto next = co_await call->read();
        // The first test catches a failed read, the second the end of the request. Both leave the
        // loop.
        if (!next || !next->has_value()) break;
        std::string copy(**next);
        bool sent = co_await call->send_message(copy);
        // A failed send means the call can no longer be answered, so the handler leaves without
        // finish().
        if (!sent) co_return;
      }
      call->finish(Status());
    } else if (method == "Count") {
      // Reads to the end of the request, answers how many messages came, then ABORTED.
      int count = 0;
      for (;;) {
        auto next = co_await call->read();
        if (!next || !next->has_value()) break;
        ++count;
      }
      call->queue_message(std::to_string(count));
      call->finish(Status(Code::kAborted, "counted"));
    } else if (method == "Early") {
      // Answers the first message and ends at once, leaving the rest of the request unread.
      auto next = co_await call->read();
      call->queue_message(next && next->has_value() ? "first " + std::string(**next) : "none");
      call->finish(Status(Code::kFailedPrecondition, "enough"));
    } else if (method == "Wait") {
      WaitProbe probe;
      // This reply tells the client that the handler is running and the probe exists. Without it a
      // test could give up before there was anything to count.
      call->queue_message("waiting");
      for (;;) {
        auto next = co_await call->read();
        if (!next || !next->has_value()) break;
      }
      probe.finished = true;
      call->finish(Status());
    } else {
      call->finish(Status(Code::kUnimplemented, "no such method"));
    }
  }
};

// Runs a real server on its own thread and a lazy channel on the test's loop, fresh for each test.
class BidiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.threads = 1;
    server_ = std::make_unique<Server>(options);
    server_->add_service(std::make_shared<BidiService>());
    // Port 0 lets the system pick a free port; the bound endpoint then supplies the number for the
    // client's URI.
    auto bound = server_->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(bound);
    // serve() keeps its thread until stop() is called in TearDown, so it cannot run on the test's
    // own thread.
    serving_ = std::thread([this] { (void)server_->serve(); });
    auto endpoint = Endpoint::from_uri("http://127.0.0.1:" + std::to_string(bound->port()),
                                       tls::ClientSettings{});
    ASSERT_TRUE(endpoint);
    channel_.emplace(Channel::lazy(loop_.executor(), std::move(*endpoint)));
  }

  // The order matters: the channel goes first and the loop settles its remaining work while the
  // server is still there. stop() must come before join(), which would otherwise wait for a
  // serve() that nothing ends.
  void TearDown() override {
    channel_.reset();
    loop_.settle();
    server_->stop();
    serving_.join();
  }

  // Polls every 5 ms for at most 10 seconds and returns silently on timeout, so the caller must
  // check the condition again afterwards.
  static void wait_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  testing::TestLoop loop_;
  std::optional<Channel> channel_;
};

// Turns the three results of next() into comparable text: no item is "<end>", an error becomes for
// example "<status 10 counted>", and a message is returned as it is. An empty message thus stays
// distinct from the end.
std::string message_of(const Item& item) {
  if (!item) return "<end>";
  if (!*item)
    return "<status " + std::to_string(int(item->error().code)) + " " + item->error().message + ">";
  return **item;
}

TEST_F(BidiStreamTest, MetadataReachesTheServerOnEveryCallKind) {
  auto with =
      channel_->with_metadata({{"authorization", "Bearer k-1"}, {"x-trace-bin", "\x01\xff"}});
  ASSERT_TRUE(with);
  // Values of names ending in "-bin" travel as base64 without padding: the bytes 01 ff become
  // "Af8". The handler prints what was on the wire, so the encoded form is expected.
  const std::string expected =
      "content-type: application/grpc\nuser-agent: velmora-grpc/1.0\n"
      "authorization: Bearer k-1\nx-trace-bin: Af8\n";
  Channel channel = *with;
  // The lambda is a temporary that the coroutine uses through its captures. That works because
  // run() returns only when the coroutine is done, within the same full expression.
  auto unary = loop_.run([&]() -> asio::awaitable<std::string> {
    auto reply = co_await channel.unary("/test.Bidi/Headers", "");
    co_return reply.messages.empty() ? "" : reply.messages[0];
  }());
  EXPECT_EQ(unary, expected);
  auto streamed = loop_.run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await channel.server_streaming("/test.Bidi/Headers", "");
    if (!stream) co_return "";
    auto item = co_await stream->next();
    co_return message_of(item);
  }());
  EXPECT_EQ(streamed, expected);
  auto bidi = loop_.run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await channel.bidi_streaming("/test.Bidi/Headers");
    co_await stream.send("one");
    // The handler reads the whole request before it answers, so without closing the sending side
    // next() would wait for a reply that never comes.
    stream.close_send();
    auto item = co_await stream.next();
    co_return message_of(item);
  }());
  EXPECT_EQ(bidi, expected);
  // The channel it was made from sends none of it.
  auto plain = loop_.run([&]() -> asio::awaitable<std::string> {
    auto reply = co_await channel_->unary("/test.Bidi/Headers", "");
    co_return reply.messages.empty() ? "" : reply.messages[0];
  }());
  EXPECT_EQ(plain, "content-type: application/grpc\nuser-agent: velmora-grpc/1.0\n");
}

// The refusal comes from with_metadata itself, before any call is made. The names cover upper
// case, a pseudo field, fields gRPC or HTTP/2 reserve, and an empty name; the last row has a good
// name but a line break in its value.
TEST_F(BidiStreamTest, MetadataThatMayNotBeSentIsRefused) {
  struct Case {
    std::string name, value, error;
  };
  const std::vector<Case> cases = {
      {"Authorization", "x", "invalid request metadata name \"Authorization\""},
      {":path", "/x", "invalid request metadata name \":path\""},
      {"grpc-timeout", "1S", "invalid request metadata name \"grpc-timeout\""},
      {"content-type", "text/plain", "invalid request metadata name \"content-type\""},
      {"connection", "close", "invalid request metadata name \"connection\""},
      {"", "x", "invalid request metadata name \"\""},
      {"x-text", "line\r\nbreak", "invalid request metadata value for \"x-text\""},
  };
  for (const auto& c : cases) {
    auto with = channel_->with_metadata({{c.name, c.value}});
    ASSERT_FALSE(with) << c.name;
    EXPECT_EQ(with.error().code, Code::kInvalidArgument);
    EXPECT_EQ(with.error().message, c.error);
  }
}

TEST_F(BidiStreamTest, EchoesInterleavedWithSends) {
  auto got = loop_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto stream = co_await channel_->bidi_streaming("/test.Bidi/Echo");
    std::vector<std::string> out;
    // The empty word is a message in its own right and must come back as "", not as the end of the
    // stream.
    for (std::string word : {"a", "", "ccc"}) {
      bool sent = co_await stream.send(word);
      if (!sent) break;
      auto item = co_await stream.next();
      out.push_back(message_of(item));
    }
    stream.close_send();
    auto end = co_await stream.next();
    out.push_back(message_of(end));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "ccc", "<end>"}));
}

TEST_F(BidiStreamTest, LargeMessagesWaitForFlowControlAndArriveWhole) {
  // Far more than every window on the way: sends must wait for the server to read, and the
  // server's echoes for this reader.
  constexpr int kCount = 40;
  // 40 messages of 300 KiB make about 11.7 MiB in each direction.
  constexpr size_t kSize = 300 * 1024;
  // Shared because two coroutines, the reader and the sender, use the stream at the same time.
  auto stream =
      std::make_shared<RawBidiStream>(loop_.run(channel_->bidi_streaming("/test.Bidi/Echo")));
  // The stream is a parameter, not a capture: the lambda is gone once the coroutine starts.
  auto reader = loop_.start([](std::shared_ptr<RawBidiStream> stream) -> asio::awaitable<int> {
    int intact = 0;
    for (int i = 0;; ++i) {
      auto item = co_await stream->next();
      if (!item || !*item) co_return intact;
      // Each message is filled with a letter chosen by its index, so a lost, reordered or damaged
      // one fails the comparison. The letters repeat after 26 messages.
      if (**item == std::string(kSize, static_cast<char>('a' + i % 26))) ++intact;
    }
  }(stream));
  // The reader has to be started already. With nobody taking the echoes, the server would block in
  // its own send, stop reading, and leave these sends waiting for good.
  auto sent = loop_.run([](std::shared_ptr<RawBidiStream> stream) -> asio::awaitable<int> {
    int sent = 0;
    for (int i = 0; i < kCount; ++i) {
      bool ok = co_await stream->send(std::string(kSize, static_cast<char>('a' + i % 26)));
      if (!ok) break;
      ++sent;
    }
    // Lets the server's read loop end and the call finish; the reader returns only when it sees
    // that end.
    stream->close_send();
    co_return sent;
  }(stream));
  EXPECT_EQ(sent, kCount);
  EXPECT_EQ(reader.get(), kCount);
}

TEST_F(BidiStreamTest, CloseSendThenTheServersStatus) {
  auto got = loop_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto stream = co_await channel_->bidi_streaming("/test.Bidi/Count");
    for (int i = 0; i < 3; ++i) co_await stream.send("m");
    stream.close_send();
    std::vector<std::string> out;
    // Three reads for one message: the count, then the ABORTED status, reported once, and after it
    // a plain end.
    for (int i = 0; i < 3; ++i) {
      auto item = co_await stream.next();
      out.push_back(message_of(item));
    }
    // Sending after close_send() is reported through the result, not by an exception.
    bool sent_after = co_await stream.send("late");
    out.push_back(sent_after ? "sent" : "refused");
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"3", "<status 10 counted>", "<end>", "refused"}));
}

TEST_F(BidiStreamTest, ServerThatEndsEarlyEndsTheCall) {
  auto got = loop_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto stream = co_await channel_->bidi_streaming("/test.Bidi/Early");
    std::vector<std::string> out;
    co_await stream.send("x");
    // One read takes the reply and the next the status, so the call is known to be over before the
    // large send below.
    for (int i = 0; i < 2; ++i) {
      auto item = co_await stream.next();
      out.push_back(message_of(item));
    }
    // Still sending is refused, without waiting for a window the server never gives.
    bool sent = co_await stream.send(std::string(512 * 1024, 'y'));
    out.push_back(sent ? "sent" : "refused");
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"first x", "<status 9 enough>", "refused"}));
  // The connection still carries new calls.
  auto echo = loop_.run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await channel_->bidi_streaming("/test.Bidi/Echo");
    co_await stream.send("again");
    auto item = co_await stream.next();
    co_return message_of(item);
  }());
  EXPECT_EQ(echo, "again");
}

TEST_F(BidiStreamTest, GivingUpResetsTheStream) {
  enum class Way { kCancel, kDrop, kCallerCancelled };
  for (Way way : {Way::kCancel, Way::kDrop, Way::kCallerCancelled}) {
    // The counter is shared by all rounds and never reset, so each round compares against its
    // value at the start.
    int before = abandoned_waits.load();
    auto got = loop_.run([&]() -> asio::awaitable<std::string> {
      auto started = co_await channel_->bidi_streaming("/test.Bidi/Wait");
      // Held in an optional so that the kDrop round can destroy the stream while the coroutine is
      // still running.
      std::optional<RawBidiStream> stream(std::move(started));
      co_await stream->send("hello");
      auto reply = co_await stream->next();
      std::string first = message_of(reply);
      if (way == Way::kCancel) {
        stream->cancel();
        // After the caller's own cancel the stream simply ends; no status is handed out.
        auto after = co_await stream->next();
        co_return first + " " + message_of(after);
      }
      if (way == Way::kDrop) {
        stream.reset();
        co_return first;
      }
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, std::chrono::milliseconds(20));
      // The server sends nothing after "waiting", so this read stays pending and the timer wins
      // the race. The || operator then cancels the read, which is how a caller's timeout reaches
      // the stream.
      auto next = stream->next();
      auto timeout = timer.async_wait(asio::use_awaitable);
      auto race = std::move(next) || std::move(timeout);
      auto won = co_await std::move(race);
      // Index 1 is the second operand, the timer; index 0 would mean that the read returned first.
      co_return won.index() == 1 ? first : "the read ended";
    }());
    EXPECT_EQ(got, way == Way::kCancel ? "waiting <end>" : "waiting");
    // The reset has to cross the socket and end the handler on the server's thread, so the count
    // may rise a little after the client is done.
    wait_until([&] { return abandoned_waits.load() > before; });
    EXPECT_EQ(abandoned_waits.load(), before + 1) << static_cast<int>(way);
  }
}

}  // namespace
}  // namespace velmora::grpc
