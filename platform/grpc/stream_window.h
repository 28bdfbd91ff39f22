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
// A client that pads needs one frame's padding besides the bytes it sends, so from its first
// padded frame a message's rest is granted with that much more: otherwise it could be left
// holding a window of a byte that cannot carry a padded frame with data.

#include <algorithm>
#include <cstddef>

#include "platform/grpc/memory_budget.h"

namespace velmora::grpc {

// The most window one DATA frame's padding takes: its Pad Length byte and 255 bytes.
inline constexpr size_t kMaxFramePadding = 256;

class StreamWindow {
 public:
  // What the client may send before this side grants more.
  size_t open() const { return open_; }
  // Bytes that count against the window arrived: data, or a frame's padding.
  void arrived(size_t bytes) { open_ -= std::min(open_, bytes); }
  void granted(size_t bytes) { open_ += bytes; }
  // The client pads its frames; it may do so on any frame from now on.
  void saw_padding() { pads_ = true; }

  // The message under way, `message_left` bytes of it still to come, needs more than is open.
  bool message_waits(size_t message_left) const { return need(message_left) > open_; }
  // The client has sent all it was granted, or all but what a padded frame would take besides
  // a byte of data: it can send nothing more of its message.
  bool used_up() const { return open_ <= headroom(); }
  // The window to grant now, with `buffered` bytes not yet taken by the handler and
  // `message_left` bytes of the message under way still to come; 0 for none yet.
  size_t due(size_t buffered, size_t message_left) const {
    size_t refill = buffered < kInitialWindowSize ? kInitialWindowSize - buffered : 0;
    size_t want = std::max(refill, need(message_left));
    if (want <= open_) return 0;
    size_t more = want - open_;
    if (!message_waits(message_left) && more < kInitialWindowSize / 2) return 0;
    return more;
  }

 private:
  size_t headroom() const { return pads_ ? kMaxFramePadding : 0; }
  size_t need(size_t message_left) const {
    return message_left == 0 ? 0 : message_left + headroom();
  }

  size_t open_ = kInitialWindowSize;
  bool pads_ = false;
};

}  // namespace velmora::grpc
