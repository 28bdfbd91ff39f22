// A request stream's window as this side keeps it: what arrives (data or padding) uses it up,
// a message's rest is due at once, refills wait for half a window, and a client that pads is
// granted the padding one frame needs besides its data, so it is never left with a window too
// small to carry what is due.
#include "platform/grpc/stream_window.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace velmora::grpc {
namespace {

constexpr size_t kWindow = kInitialWindowSize;

TEST(StreamWindowTest, WhatIsDue) {
  struct Case {
    const char* name;
    size_t arrived;  // of the initial window
    bool pads;
    size_t buffered;      // not yet taken by the handler
    size_t message_left;  // of the message under way
    size_t due;
  };
  const Case cases[] = {
      {"nothing arrived", 0, false, 0, 0, 0},
      {"less than half taken: no refill yet", 30000, false, 0, 0, 0},
      {"half taken: refilled", kWindow / 2 + 1, false, 0, 0, kWindow / 2 + 1},
      {"arrived but not taken: nothing", kWindow, false, kWindow, 0, 0},
      {"a message's rest within the window", 1000, false, 1000, 5000, 0},
      {"a message's rest past the window, at once", 1000, false, 1000, 100000,
       100000 - (kWindow - 1000)},
      {"its last bytes, exactly open", kWindow - 10, false, kWindow - 10, 10, 0},
      {"a client that pads: its rest and one frame's padding", kWindow - 10, true, kWindow - 10, 10,
       kMaxFramePadding},
      {"a client that pads, nothing under way: as any", 30000, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWindow window;
    window.arrived(c.arrived);
    if (c.pads) window.saw_padding();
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
    if (c.pads) window.saw_padding();
    window.arrived(kWindow - c.open);
    EXPECT_EQ(window.used_up(), c.used_up);
  }
}

// A client sends a 100 kB message, its prefix in, in frames that fill what is open, each
// padded with `pad` bytes (its Pad Length byte included) that are granted back as they arrive;
// whatever else is due is granted after each frame, and the handler takes nothing meanwhile.
// With every pad length the whole message gets through, and no more window than one frame's
// padding is left open once it has.
TEST(StreamWindowTest, APaddingClientAlwaysHasRoomForTheRestOfItsMessage) {
  for (size_t pad : {size_t{1}, size_t{2}, size_t{256}}) {
    SCOPED_TRACE(pad);
    StreamWindow window;
    window.saw_padding();
    size_t message_left = 100000;
    size_t buffered = 0;
    window.granted(window.due(buffered, message_left));
    for (int frames = 0; message_left > 0 && frames < 1000; ++frames) {
      // The largest frame the client can send: its padding and data within what is open.
      ASSERT_GT(window.open(), pad);
      size_t data = std::min({window.open() - pad, message_left, size_t{16384}});
      window.arrived(data + pad);
      message_left -= data;
      buffered += data;
      window.granted(pad);
      window.granted(window.due(buffered, message_left));
    }
    EXPECT_EQ(message_left, 0u);
    EXPECT_LE(window.open(), kMaxFramePadding);
  }
}

}  // namespace
}  // namespace velmora::grpc
