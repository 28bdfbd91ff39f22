// A request body is not kept once it has left: a call may wait long for its reply, and its
// request may be megabytes.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <memory>
#include <string>

#include "platform/grpc/client_call.h"
#include "platform/grpc/framing.h"

namespace velmora::grpc {
namespace {

// Takes the body the way nghttp2 does, a frame at a time, until nothing is left to send;
// returns what left.
std::string drain_body(ClientCall& call) {
  std::string out;
  uint8_t buf[16384];
  while (call.unsent() > 0) {
    uint32_t flags = 0;
    ssize_t n = call.read_body(buf, sizeof buf, &flags);
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

TEST(ClientCallBody, IsGivenBackOnceItHasLeft) {
  struct Case {
    const char* name;
    ClientCall::Kind kind;
    // What the body may still hold: a bidirectional call keeps a small buffer for its next
    // messages.
    size_t kept;
  };
  const Case cases[] = {
      {"unary", ClientCall::Kind::kUnary, std::string().capacity()},
      {"server streaming", ClientCall::Kind::kServerStreaming, std::string().capacity()},
      {"bidirectional", ClientCall::Kind::kBidi, 64 * 1024},
  };
  const std::string message(1 << 20, 'b');
  std::string framed;
  ASSERT_TRUE(append_frame(framed, message).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ClientCall> call;
    if (c.kind == ClientCall::Kind::kBidi) {
      call = std::make_shared<ClientCall>(c.kind, "/s.S/M", "");
      call->queue_message(message);
    } else {
      call = std::make_shared<ClientCall>(c.kind, "/s.S/M", framed);
    }
    EXPECT_GE(call->body_memory(), framed.size());
    EXPECT_EQ(drain_body(*call), framed);
    EXPECT_LE(call->body_memory(), c.kept);
  }
}

}  // namespace
}  // namespace velmora::grpc
