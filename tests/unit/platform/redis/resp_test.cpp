/*
 * Checks both directions of the Redis wire format without a network: append_command turns
 * arguments into bytes, and ReplyReader turns bytes back into replies. The reader is used as a
 * pair of calls: feed hands it bytes cut at arbitrary points, then next is called until it yields
 * an empty pointer, which means that more input is needed. Malformed input surfaces as an error
 * from next, after which the reader accepts no more input.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/resp.h"

namespace velmora::redis {
namespace {
using namespace std::string_literals;

TEST(RespCommand, ArrayOfBulkStrings) {
  std::string out;
  append_command(out, {"SET", "k", "v", "EX", "60"});
  // The explicit length 5 keeps the NUL and what follows it. Arguments are written with their byte
  // count, so no byte in them needs escaping.
  append_command(out, {"GETDEL", std::string_view("a\0\r\nb", 5)});
  append_command(out, {"PUBLISH", "", "m"});
  // The three commands stand one behind the other because append_command adds to the buffer. The s
  // suffix is needed: without it the expected text would end at the NUL.
  EXPECT_EQ(out,
            "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nEX\r\n$2\r\n60\r\n"
            "*2\r\n$6\r\nGETDEL\r\n$5\r\na\0\r\nb\r\n"
            "*3\r\n$7\r\nPUBLISH\r\n$0\r\n\r\n$1\r\nm\r\n"s);
}

// Every reply of a pipelined stream, fed one byte at a time, comes out whole and in order.
TEST(RespReader, PipelinedRepliesSplitAnywhere) {
  const std::string stream =
      "+OK\r\n$-1\r\n$5\r\nhe\r\no\r\n:-42\r\n-ERR bad thing\r\n"
      "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$0\r\n\r\n*-1\r\n";
  struct Expected {
    int type;
    std::string text;
    long long integer;
  };
  // Both null forms, $-1 and *-1, come out as NIL. The five-byte string contains a CR LF, which
  // must not be taken for its end.
  const Expected expected[] = {
      {REDIS_REPLY_STATUS, "OK", 0},
      {REDIS_REPLY_NIL, "", 0},
      {REDIS_REPLY_STRING, "he\r\no", 0},
      {REDIS_REPLY_INTEGER, "", -42},
      {REDIS_REPLY_ERROR, "ERR bad thing", 0},
      {REDIS_REPLY_ARRAY, "", 0},
      {REDIS_REPLY_NIL, "", 0},
  };
  ReplyReader reader;
  std::vector<ReplyPtr> replies;
  for (char c : stream) {
    ASSERT_TRUE(reader.feed(&c, 1));
    // One byte can complete at most one reply, but draining until the empty pointer also proves
    // that nothing extra comes out.
    for (;;) {
      auto reply = reader.next();
      ASSERT_TRUE(reply.has_value()) << reply.error().description();
      if (!*reply) break;
      replies.push_back(std::move(*reply));
    }
  }
  ASSERT_EQ(replies.size(), std::size(expected));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]->type, expected[i].type);
    if (expected[i].type == REDIS_REPLY_INTEGER) {
      EXPECT_EQ(replies[i]->integer, expected[i].integer);
    }
    if (!expected[i].text.empty()) {
      EXPECT_EQ(reply_text(*replies[i]), expected[i].text);
    }
  }
  // The array has no text of its own in the table, so its elements are checked here.
  const redisReply& message = *replies[5];
  ASSERT_EQ(message.elements, 3u);
  EXPECT_EQ(reply_text(*message.element[0]), "message");
  EXPECT_EQ(reply_text(*message.element[1]), "c");
  EXPECT_EQ(reply_text(*message.element[2]), "");
}

TEST(RespReader, MalformedInputIsAProtocolError) {
  struct Case {
    std::string input;
    std::string description;
  };
  // The array of 2,000,000 is refused on its header alone, with no element fed. The last input
  // nests arrays deeper than the seven levels supported.
  const Case cases[] = {
      {"!x\r\n", "Redis protocol error: Protocol error, got \"!\" as reply type byte"},
      {":12a\r\n", "Redis protocol error: Bad integer value"},
      {"*2000000\r\n", "Redis protocol error: reply array too long"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
       "Redis protocol error: No support for nested multi bulk replies with depth > 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ReplyReader reader;
    // Feeding succeeds even for bad bytes; they are parsed, and refused, in next.
    ASSERT_TRUE(reader.feed(c.input.data(), c.input.size()));
    auto reply = reader.next();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(reply.error().description(), c.description);
    // The stream stays failed.
    EXPECT_FALSE(reader.feed("+OK\r\n", 5).has_value());
  }
}

// A reply of a mebibyte grows the reader's buffer to hold it; once the reader has handed out
// everything it was fed, it keeps no more than a small buffer, and replies around the large
// one still come out whole.
TEST(RespReader, LargeReplyLeavesNoLargeBuffer) {
  const std::string value(1 << 20, 'v');
  const std::string large = "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // each fed at once, in pieces of 64 KiB
    std::vector<std::string> replies;
  };
  // In the last case an unfinished reply, $5 and "he", is still buffered when the large one is
  // handed out. Shrinking the buffer must keep it, so that "llo" completes "hello".
  const Case cases[] = {
      {"alone", {large}, {value}},
      {"with another in the same read", {"+OK\r\n" + large + "+OK\r\n"}, {"OK", value, "OK"}},
      {"and the start of another", {large + "$5\r\nhe", "llo\r\n"}, {value, "hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader;
    std::vector<std::string> replies;
    for (const auto& read : c.reads) {
      // The first case is 1,048,588 bytes with header and line ends: 16 full pieces and a last one
      // of 12 bytes. substr cuts the last piece short by itself.
      for (std::size_t at = 0; at < read.size(); at += 64 * 1024) {
        std::string_view piece = std::string_view(read).substr(at, 64 * 1024);
        ASSERT_TRUE(reader.feed(piece.data(), piece.size()));
        for (;;) {
          auto reply = reader.next();
          ASSERT_TRUE(reply.has_value()) << reply.error().description();
          if (!*reply) break;
          // Stored as a string of its own, since the reply is released at the end of this pass.
          replies.emplace_back(reply_text(**reply));
        }
      }
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_LE(reader.buffer_memory(), ReplyReader::kKeptBuffer);
  }
}

}  // namespace
}  // namespace velmora::redis
