/*
 * Pins how an error reported by an agent becomes a gRPC status, and the exact Redis names built
 * from a device id.
 */
#include "agent_server/src/v2/tunnel/tunnel_rpc.h"

#include <gtest/gtest.h>

#include "agent_server/src/v2/tunnel/tunnel_keys.h"

namespace velmora_agent_server::v2 {
namespace {

using ::velmora::grpc::Code;

TEST(TunnelRpcTest, RelayedErrorCodes) {
  struct Case {
    int code;
    Code want;
  };
  // gRPC codes end at 16, so 17 and 99, like the negative numbers, become kUnknown; the message is
  // kept in each case.
  const Case cases[] = {
      {1, Code::kCancelled},
      {5, Code::kNotFound},
      {16, Code::kUnauthenticated},
      {17, Code::kUnknown},
      {99, Code::kUnknown},
      {-1, Code::kUnknown},
      {INT32_MIN, Code::kUnknown},
      // OK without a reply message reads as a broken reply to every client.
      {0, Code::kUnknown},
  };
  for (const auto& c : cases) {
    ::google::rpc::Status error;
    error.code = c.code;
    error.message = "agent says no";
    auto status = tunnel_rpc::relayed_status(error);
    EXPECT_EQ(status.code, c.want) << c.code;
    EXPECT_EQ(status.message, "agent says no");
    EXPECT_TRUE(status.details.empty());
  }
}

TEST(TunnelRpcTest, RedisNames) {
  EXPECT_EQ(inbox_key("dev-1", 7), "d:tunnelInbox:dev-1:7");
  // The largest unsigned 64-bit value must not be printed as a negative number.
  EXPECT_EQ(inbox_key("dev-1", 18446744073709551615u), "d:tunnelInbox:dev-1:18446744073709551615");
  // An empty device id keeps its place, leaving two colons in a row.
  EXPECT_EQ(inbox_key("", 0), "d:tunnelInbox::0");
  EXPECT_EQ(outbox_channel("dev-1"), "d:tunnelOutbox:dev-1");
}

}  // namespace
}  // namespace velmora_agent_server::v2
