/*
 * Exercises gRPC message framing in both directions: writing a message behind its prefix of one
 * flag byte and a four-byte big-endian length, and reading messages back from bytes cut at
 * arbitrary places. The reading tests feed a FrameReader, call next() until it stops yielding
 * messages, and call finish() where the input ends to learn whether a frame was left incomplete.
 * Expected failures are compared as whole Status values, so a change to the wording of an error
 * breaks these tests.
 */
#include "platform/grpc/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::grpc {
namespace {

// The length is written as given and not checked against the body, so a case can announce more
// than it sends: frame(0, 3, "ab") is one byte short.
std::string frame(uint8_t flag, uint32_t length, std::string_view body = {}) {
  std::string out;
  out.push_back(static_cast<char>(flag));
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.append(body);
  return out;
}

// Ends the invalid-flag errors expected below; the compressed-flag and over-limit errors do not
// carry it.
const std::string kServerSuffix = ", while sending request";

TEST(FramingTest, AppendFrameWritesFlagAndBigEndianLength) {
  std::string out = "x";
  ASSERT_TRUE(append_frame(out, std::string(300, 'a')).has_value());
  // 300 is 0x012c, hence the last two length bytes. The explicit size 6 keeps the literal from
  // ending at its first NUL, and the leading x shows that existing content is kept.
  EXPECT_EQ(out.substr(0, 6), std::string("x\0\0\0\x01\x2c", 6));
  EXPECT_EQ(out.size(), 1 + 5 + 300u);

  std::string empty;
  ASSERT_TRUE(append_frame(empty, "").has_value());
  EXPECT_EQ(empty, std::string(5, '\0'));
}

TEST(FramingTest, SendLengthBound) {
  // 4294967295 is the largest value four length bytes can hold. An empty result means the length
  // is accepted.
  EXPECT_FALSE(check_send_length(4294967295u).has_value());
  auto status = check_send_length(4294967296u);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, Code::kResourceExhausted);
  EXPECT_EQ(status->message,
            "Cannot return body with more than 4GB of data but got 4294967296 bytes");
}

// Feeds the input in pieces of `step` bytes and collects messages and the first failure.
struct Outcome {
  std::vector<std::string> messages;
  std::optional<Status> error;
  // What finish() returned; empty when the input stopped on a frame boundary or had already
  // failed.
  std::optional<Status> at_end;
};

// Drains the reader after each piece, since one piece may complete several messages, and stops
// feeding at the first error.
Outcome read_all(std::string_view input, size_t step, std::string suffix = kServerSuffix) {
  FrameReader reader(std::move(suffix));
  Outcome outcome;
  for (size_t at = 0; at < input.size() && !outcome.error; at += step) {
    // substr clamps at the end of the input, so the last piece may be shorter than step.
    reader.feed(input.substr(at, step));
    for (;;) {
      auto next = reader.next();
      if (next == FrameReader::Step::kMessage) {
        outcome.messages.emplace_back(reader.message());
        continue;
      }
      if (next == FrameReader::Step::kError) outcome.error = reader.error();
      break;
    }
  }
  outcome.at_end = reader.finish();
  return outcome;
}

TEST(FramingTest, ReaderTable) {
  const std::string big(4194304, 'b');
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> messages;
    std::optional<Status> error;
    std::optional<Status> at_end;
  };
  const Status eof(Code::kInternal, "Unexpected EOF decoding stream.");
  const std::vector<Case> cases = {
      {"empty body", "", {}, std::nullopt, std::nullopt},
      {"zero-length message", frame(0, 0), {""}, std::nullopt, std::nullopt},
      {"two messages",
       frame(0, 2, "ab") + frame(0, 1, "c"),
       {"ab", "c"},
       std::nullopt,
       std::nullopt},
      {"limit accepted", frame(0, 4194304, big), {big}, std::nullopt, std::nullopt},
      {"over limit refused from the prefix alone",
       frame(0, 4194305),
       {},
       Status(Code::kOutOfRange,
              "Error, decoded message length too large: found 4194305 bytes, the limit is: "
              "4194304 bytes"),
       std::nullopt},
      {"compressed flag",
       frame(0, 1, "a") + frame(1, 1, "b"),
       {"a"},
       Status(Code::kInternal,
              "protocol error: received message with compressed-flag but no grpc-encoding was "
              "specified"),
       std::nullopt},
      {"invalid flag",
       frame(7, 1, "a"),
       {},
       Status(Code::kInternal,
              "protocol error: received message with invalid compression flag: 7 (valid flags are "
              "0 and 1), while sending request"),
       std::nullopt},
      {"invalid flag 255",
       frame(255, 0),
       {},
       Status(Code::kInternal,
              "protocol error: received message with invalid compression flag: 255 (valid flags "
              "are 0 and 1), while sending request"),
       std::nullopt},
      {"partial prefix", std::string("\0\0", 2), {}, std::nullopt, eof},
      {"partial message", frame(0, 3, "ab"), {}, std::nullopt, eof},
      {"message then partial", frame(0, 1, "a") + std::string("\0", 1), {"a"}, std::nullopt, eof},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on where the input is cut. For "two messages", 3 cuts inside the
    // first prefix, 7 ends exactly on the first frame, and 1 << 23 exceeds the longest input, so
    // everything arrives at once.
    for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{1} << 23}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      auto outcome = read_all(c.input, step);
      EXPECT_EQ(outcome.messages, c.messages);
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_EQ(outcome.at_end, c.at_end);
    }
  }
}

TEST(FramingTest, ClientSuffixAndStickyFailure) {
  FrameReader reader(" while receiving response with status: 200");
  reader.feed(frame(2, 0));
  ASSERT_EQ(reader.next(), FrameReader::Step::kError);
  EXPECT_EQ(reader.error().message,
            "protocol error: received message with invalid compression flag: 2 (valid flags are 0 "
            "and 1) while receiving response with status: 200");
  // A well-formed frame after the failure must not revive the reader, and finish() adds no second
  // error.
  reader.feed(frame(0, 0));
  EXPECT_EQ(reader.next(), FrameReader::Step::kError);
  EXPECT_FALSE(reader.finish().has_value());
}

// What a client announces is only a claim: the buffer follows the bytes that arrived, never
// more than twice them, and not past the frame they belong to.
TEST(FramingTest, ReaderMemoryFollowsArrivedBytes) {
  constexpr uint32_t kLength = 4194304;
  FrameReader reader(kServerSuffix);
  reader.feed(frame(0, kLength));
  EXPECT_EQ(reader.next(), FrameReader::Step::kNeedMore);
  EXPECT_LT(reader.memory(), 64u);

  std::string chunk(16384, 'x');
  // The prefix fed above.
  size_t fed = 5;
  while (fed + chunk.size() <= kFramePrefixSize + kLength) {
    reader.feed(chunk);
    fed += chunk.size();
    ASSERT_LE(reader.memory(), std::max<size_t>(2 * fed, 64));
    // Once more than half the frame has arrived, twice the fed bytes exceeds the whole frame, and
    // this becomes the tighter bound.
    ASSERT_LE(reader.memory(), kFramePrefixSize + kLength);
  }
  // With these sizes 256 chunks already complete the frame (5 + 256 * 16384 = 4194309), so this
  // feeds nothing; it matters if the chunk size stops dividing kLength.
  reader.feed(std::string(kFramePrefixSize + kLength - fed, 'x'));
  ASSERT_EQ(reader.next(), FrameReader::Step::kMessage);
  EXPECT_EQ(reader.message().size(), kLength);
  EXPECT_EQ(reader.memory(), kFramePrefixSize + kLength);

  // Once taken, a large message's buffer is let go.
  reader.feed(frame(0, 1, "a"));
  EXPECT_LT(reader.memory(), 64u * 1024);
  ASSERT_EQ(reader.next(), FrameReader::Step::kMessage);
  EXPECT_EQ(reader.message(), "a");
}

}  // namespace
}  // namespace velmora::grpc
