// A connection is stalled only when its client drains nothing: bytes written to the socket
// count once the peer has taken them, not when the write completes.
#include "platform/grpc/output_progress.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::grpc {
namespace {

struct Sample {
  uint64_t written;
  std::optional<size_t> queued;
};

struct ProgressCase {
  const char* name;
  std::vector<Sample> samples;
  // The check (0-based) at which the connection counts as stalled; -1 for never.
  int stalled_at;
};

class OutputProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(OutputProgressTest, StalledOnlyAfterChecksThatSawNothingDrain) {
  const auto& c = GetParam();
  OutputProgress progress(3);
  int stalled_at = -1;
  for (size_t i = 0; i < c.samples.size() && stalled_at < 0; ++i) {
    if (progress.stalled_after(c.samples[i].written, c.samples[i].queued)) {
      stalled_at = static_cast<int>(i);
    }
  }
  EXPECT_EQ(stalled_at, c.stalled_at);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, OutputProgressTest,
    ::testing::Values(
        // Everything written sits in the queue: nothing drained, however long.
        ProgressCase{"nothing_drained", {{100, 100}, {100, 100}, {100, 100}, {100, 100}}, 2},
        // More is written but the queue grows by as much: still nothing taken.
        ProgressCase{"writes_only_fill_the_queue", {{100, 100}, {200, 200}, {300, 300}}, 2},
        // A slow reader: a few bytes drain between each pair of checks, no write completes.
        ProgressCase{"slow_drain_keeps_it",
                     {{0, 0},
                      {50000, 50000},
                      {50000, 49000},
                      {50000, 48000},
                      {50000, 47000},
                      {50000, 46000},
                      {50000, 45000}},
                     -1},
        // Drained once, then stopped: stalled three checks after the last progress.
        ProgressCase{
            "stops_after_draining", {{1000, 1000}, {1000, 0}, {1000, 0}, {1000, 0}, {1000, 0}}, 4},
        // Progress in between starts the count again.
        ProgressCase{
            "progress_restarts_the_count",
            {{1000, 1000}, {1000, 1000}, {1000, 900}, {1000, 900}, {1000, 900}, {1000, 900}},
            5},
        // A queue that reads larger than what was written is no progress.
        ProgressCase{"queue_larger_than_written", {{10, 500}, {10, 600}, {10, 700}}, 2},
        // Without the queue's size, completed writes are all there is to go by.
        ProgressCase{"queue_unknown_counts_writes",
                     {{100, std::nullopt},
                      {200, std::nullopt},
                      {200, std::nullopt},
                      {200, std::nullopt},
                      {200, std::nullopt}},
                     4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputProgressTest, ResetStartsTheCountAgain) {
  OutputProgress progress(2);
  EXPECT_FALSE(progress.stalled_after(10, 10));
  progress.reset();
  EXPECT_FALSE(progress.stalled_after(10, 10));
  EXPECT_TRUE(progress.stalled_after(10, 10));
}

TEST(UnacknowledgedBytesTest, CountsWhatThePeerHasNotTakenOnLoopback) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket reader(io);
  reader.open(asio::ip::tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(acceptor.local_endpoint());
  auto writer = acceptor.accept();
  writer.non_blocking(true);
  // Fill the socket while the reader takes nothing: most of it stays queued.
  std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  for (;;) {
    asio::error_code ec;
    size_t n = writer.write_some(asio::buffer(chunk), ec);
    if (ec) break;
    written += n;
  }
  auto queued = unacknowledged_bytes(writer.native_handle());
  ASSERT_TRUE(queued.has_value());
  EXPECT_GT(*queued, 0u);
  EXPECT_LE(*queued, written);
  // Once the reader has taken everything the queue is empty.
  std::vector<char> in(written);
  asio::read(reader, asio::buffer(in));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (unacknowledged_bytes(writer.native_handle()).value_or(1) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(unacknowledged_bytes(writer.native_handle()), std::optional<size_t>(0));
  EXPECT_EQ(unacknowledged_bytes(-1), std::nullopt);
}

}  // namespace
}  // namespace velmora::grpc
