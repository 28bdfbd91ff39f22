#pragma once
// The flow-control window of one request stream as this side grants it: what the client may
// still send, and what to grant it next. Every byte that counts against the window counts
// here, a padded frame's Pad Length byte and padding as much as its data (RFC 9113 §6.1), so
// the two sides never disagree on what the client may send. What granting costs is the
// call's concern (memory_budget.h); this only keeps the arithmetic.
//
// Two needs decide a grant: a message whose prefix is in gets its rest at once, and between
// messages the window is filled back up to kInitialWindowSize as buffered bytes are taken,
// once half of it is free (a stream of small messages costs a WINDOW_UPDATE per half window).
//
// Padding is never buffered, so the window it took is free again as it arrives; it stays
// charged, and is given back with the stream's next grant, or on its own once kPaddingBatch
// of it has come. So padding costs WINDOW_UPDATEs in proportion to the window, however many
// frames carry it. A client that pads needs room for padding besides the bytes it sends: from
// its first padded frame a message's rest is granted with kPaddingRoom more, and granted again
// once padding has worn what is open down to what no longer carries the message's data, or a
// padded frame with a byte of it (used_up). It is never left holding a window too small to
// finish, and pays a WINDOW_UPDATE per batch of padding there too.

#include <algorithm>
#include <cstddef>

#include "platform/grpc/memory_budget.h"

namespace velmora::grpc {

// The most window one DATA frame's padding takes: its Pad Length byte and 255 bytes.
inline constexpr size_t kMaxFramePadding = 256;
// Granted besides a message's rest to a client that pads: half a window of padding.
inline constexpr size_t kPaddingRoom = kInitialWindowSize / 2;
// Padding given back on its own once this much of it has come since the last grant: half a
// window less one frame's padding. nghttp2 counts padding as consumed and grants it back by
// itself once half the stream's window is consumed; below that, every grant stays this side's.
inline constexpr size_t kPaddingBatch = kInitialWindowSize / 2 - kMaxFramePadding;

class StreamWindow {
 public:
  // What the client may send before this side grants more.
  size_t open() const { return open_; }
  // What padding took and is not given back yet.
  size_t padding() const { return padding_; }
  // The window as it is charged: what is open and what padding took, which is given back
  // without asking for room again.
  size_t charged() const { return open_ + padding_; }
  // Bytes of data arrived.
  void arrived(size_t bytes) { open_ -= std::min(open_, bytes); }
  // A frame's Pad Length byte and padding arrived. The client pads; it may do so on any frame
  // from now on.
  void padding_arrived(size_t bytes) {
    arrived(bytes);
    padding_ += bytes;
    pads_ = true;
  }
  // A grant gives back what padding took first.
  void granted(size_t bytes) {
    open_ += bytes;
    padding_ -= std::min(padding_, bytes);
  }

  // The client cannot send the rest of the message under way, `message_left` bytes, with what
  // is open: its data does not fit, or what is open no longer carries a frame of it.
  bool message_waits(size_t message_left) const {
    return message_left > 0 && (message_left > open_ || used_up());
  }
  // The client has sent all it was granted, or all but what a padded frame would take besides
  // a byte of data: it can send nothing more of its message.
  bool used_up() const { return open_ <= headroom(); }
  // The window to grant now, with `buffered` bytes not yet taken by the handler and
  // `message_left` bytes of the message under way still to come; 0 for none yet. What padding
  // took is given back with it.
  size_t due(size_t buffered, size_t message_left) const {
    size_t refill = buffered < kInitialWindowSize ? kInitialWindowSize - buffered : 0;
    size_t want = std::max(refill, need(message_left));
    size_t more = want > open_ ? want - open_ : 0;
    if (message_waits(message_left) || more >= kInitialWindowSize / 2 ||
        padding_ >= kPaddingBatch) {
      return std::max(more, padding_);
    }
    return 0;
  }

 private:
  size_t headroom() const { return pads_ ? kMaxFramePadding : 0; }
  size_t need(size_t message_left) const {
    return message_left == 0 ? 0 : message_left + (pads_ ? kPaddingRoom : 0);
  }

  size_t open_ = kInitialWindowSize;
  size_t padding_ = 0;
  bool pads_ = false;
};

}  // namespace velmora::grpc
