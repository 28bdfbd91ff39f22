// A request stream's window as this side keeps it: what arrives (data or padding) uses it up,
// a message's rest is due at once, refills wait for half a window, padding is given back with
// the next grant or a batch at a time, and a client that pads is granted room for padding
// besides its data, so it is never left with a window too small to carry what is due.
#include "platform/grpc/stream_window.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace velmora::grpc {
namespace {

constexpr size_t kWindow = kInitialWindowSize;

TEST(StreamWindowTest, WhatIsDue) {
  struct Case {
    const char* name;
    size_t arrived;       // of the initial window
    size_t padding;       // of it, padding
    size_t buffered;      // not yet taken by the handler
    size_t message_left;  // of the message under way
    size_t due;
  };
  const Case cases[] = {
      {"nothing arrived", 0, 0, 0, 0, 0},
      {"less than half taken: no refill yet", 30000, 0, 0, 0, 0},
      {"half taken: refilled", kWindow / 2 + 1, 0, 0, 0, kWindow / 2 + 1},
      {"arrived but not taken: nothing", kWindow, 0, kWindow, 0, 0},
      {"a message's rest within the window", 1000, 0, 1000, 5000, 0},
      {"a message's rest past the window, at once", 1000, 0, 1000, 100000,
       100000 - (kWindow - 1000)},
      {"its last bytes, exactly open", kWindow - 10, 0, kWindow - 10, 10, 0},
      {"padding short of a batch: kept", kPaddingBatch - 1, kPaddingBatch - 1, 0, 0, 0},
      {"a batch of padding: given back", kPaddingBatch, kPaddingBatch, 0, 0, kPaddingBatch},
      {"padding with a refill: given back with it", kWindow / 2 + 1, 1000, 0, 0, kWindow / 2 + 1},
      {"padding with a message's rest: its rest, room for padding, what padding took", 2000, 1000,
       1000, 100000, 100000 + kPaddingRoom - (kWindow - 2000)},
      {"a client that pads, out of room for a padded frame: its rest and room for padding",
       kWindow - 10, 1, kWindow - 11, 10, kPaddingRoom},
      {"a client that pads, a frame's room open: its rest and room for padding", kWindow - 256, 1,
       kWindow - 257, 10, kPaddingRoom - 246},
      {"a client that pads, more than a frame's room open: nothing yet", kWindow - 257, 1,
       kWindow - 258, 10, 0},
      {"a client that pads, nothing under way: as any", 30000, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWindow window;
    window.arrived(c.arrived - c.padding);
    if (c.padding > 0) window.padding_arrived(c.padding);
    EXPECT_EQ(window.due(c.buffered, c.message_left), c.due);
  }
}

TEST(StreamWindowTest, UsedUpLeavesNoRoomForAFrameOfTheMessage) {
  struct Case {
    const char* name;
    bool pads;
    size_t open;
    bool used_up;
  };
  const Case cases[] = {
      {"plain, a byte open", false, 1, false},
      {"plain, none open", false, 0, true},
      {"padding, more than a frame's padding open", true, kMaxFramePadding + 1, false},
      {"padding, a frame's padding open", true, kMaxFramePadding, true},
      {"padding, one byte open", true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWindow window;
    if (c.pads) window.padding_arrived(1);
    window.arrived(window.open() - c.open);
    EXPECT_EQ(window.used_up(), c.used_up);
  }
}

// A client sends frames that fill what is open, each with `data` bytes of its message at most
// and `pad` bytes of padding (its Pad Length byte included); whatever is due is granted after
// each frame, and the handler takes nothing meanwhile. Every message gets through whole, and
// the WINDOW_UPDATEs it costs follow the window: one for the message's rest, and one per batch
// of padding, however many frames carry it. No more than a batch of padding and one frame's
// is ever left to give back, so nghttp2, which counts padding as consumed, never reaches half
// the window and grants it back on its own.
TEST(StreamWindowTest, PaddingCostsGrantsByTheWindowNotByTheFrame) {
  struct Case {
    const char* name;
    size_t message;  // bytes, its prefix in; 0 for a stream that sends padding alone
    size_t data;     // per frame, at most
    size_t pad;
    size_t frames;  // for padding alone
  };
  const Case cases[] = {
      {"empty frames, Pad Length 0", 0, 0, 1, 1000000},
      {"empty frames, most padding", 0, 0, 256, 100000},
      {"100 kB, Pad Length byte alone", 100000, 16384, 1, 0},
      {"100 kB, a byte of padding", 100000, 16384, 2, 0},
      {"100 kB, most padding", 100000, 16384, 256, 0},
      {"100 kB, a byte of data and most padding per frame", 100000, 1, 256, 0},
      {"4 MiB, a byte of data and most padding per frame", 4u << 20, 1, 256, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWindow window;
    size_t message_left = c.message;
    size_t buffered = 0;
    size_t padding = 0;
    size_t grants = 0;
    size_t consumed = 0;  // padding nghttp2 counts as consumed and not granted back
    auto grant = [&] {
      size_t due = window.due(buffered, message_left);
      if (due == 0) return;
      ++grants;
      window.granted(due);
      consumed -= std::min(consumed, due);
    };
    grant();
    for (size_t frame = 0; c.message > 0 ? message_left > 0 : frame < c.frames; ++frame) {
      // The largest frame the client can send: its padding and data within what is open.
      ASSERT_GT(window.open(), c.pad);
      size_t data = std::min({window.open() - c.pad, message_left, c.data});
      ASSERT_TRUE(c.message == 0 || data > 0);
      window.arrived(data);
      message_left -= data;
      buffered += data;
      window.padding_arrived(c.pad);
      padding += c.pad;
      consumed += c.pad;
      ASSERT_LT(consumed, kWindow / 2);
      grant();
    }
    EXPECT_EQ(message_left, 0u);
    // The rest, once more as the first padding comes, and one per batch of padding.
    EXPECT_LE(grants, 2 + padding / kPaddingBatch);
  }
}

}  // namespace
}  // namespace velmora::grpc
