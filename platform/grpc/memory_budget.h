#pragma once
// Memory that server connections hold on behalf of their clients, counted against a limit.
// Each connection has its own budget (kConnectionMemoryBudget) and all of them share one for
// the process (MemoryBudget::process()). These are the rules, in one place; connection.h,
// call_host.h and server_call.h implement them.
//
// Charged: the connection's read and write buffers; kStreamCost per open stream; header fields
// at what their storage takes (the stored pairs, the vectors' capacity, text past a string's
// own buffer); the request bytes a call has buffered; its queued reply bytes, from the moment
// they are handed to the call, whether queued or on their way out; what other tasks hold for
// the call's client (ServerCall::memory_account); kRejectedStreamCost per reset not yet sent.
// Reserved (bookkeeping only): the rest of each admitted message, from its 5-byte prefix.
//
// Refused, with RST_STREAM(REFUSED_STREAM), only calls that have not acted: a new stream while
// the connection is over its budget or pressed, and a call whose announced message does not
// fit (one over kSmallMessage must also leave kSmallMessageRoom free). A refused call's handler
// never takes its message: read() fails on a closed call before it looks at what is buffered.
//
// Held back by flow control: a call that has acted (taken a message, sent headers, finished,
// or said so) is never refused, since its client may have seen its effects. A message of it
// that does not fit is kept to what its stream's window still lets arrive, and none of its
// bytes go back to that window until the rest fits; a unary call's further messages, read
// only to be dropped, are held the same way. What acted calls hold is then bounded by the
// budget plus their open stream windows, and one message more: when no admitted message is
// still arriving, a held one is admitted whatever it costs, so held calls take turns instead
// of waiting on each other's buffered bytes for ever. The connection's window keeps being
// returned as bytes arrive, so one held stream never blocks the others.
//
// Replies: a producer waits (ServerCall::wait_for_room) before it makes its next message until
// that fits; send_message does so too. Progress is per connection: one with no reply queued
// always takes one message, so nothing deadlocks. queue_message never waits and never drops
// a reply (it is for an answer made once, whose work is done): it is charged all the same,
// and the connection over its budget then takes no new call or message until it drains.
//
// Process pressure: below kConnectionMemoryFloor a connection is served however full the
// process is. Above it, while the process budget is exceeded, it admits no new stream or
// message, and sheds (refuses) its newest calls that have not acted.
//
// Input and output (connection.cpp): reading never stops for memory, nor while output is backed
// up, so a PING, a new call or a RST_STREAM is seen behind a large reply. What reading can
// queue is bounded instead: by nghttp2's limit on queued PING and SETTINGS acknowledgements
// (kMaxQueuedAcks; past it the connection is closed), by kMaxQueuedResets (reading waits while
// that many resets of ours have not left) and by the budgets above. While the socket is full,
// output is serialized only about as fast as the socket takes it and the kernel keeps little
// unsent (kUnsentLowWater), so control frames and other streams' replies, which nghttp2 orders
// ahead of queued DATA, are not stuck behind it, and a reset stream's reply stops at once. A
// connection is stalled when its peer drains no bytes (the socket's unacknowledged queue does
// not shrink) for kStalledOutputTimeout (30 s); then it is closed. A slow reader is not.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::grpc {

// What one connection may hold (and reserve for announced messages) for its client.
inline constexpr size_t kConnectionMemoryBudget = 64u << 20;
// What the process budget never takes from a connection: below it a connection is served
// however full the process is, so a new or small client always gets an answer.
inline constexpr size_t kConnectionMemoryFloor = 1u << 20;
// A message larger than kSmallMessage must leave this much of the connection budget free, so
// that a connection filled by large messages still takes small calls.
inline constexpr size_t kSmallMessage = 64 * 1024;
inline constexpr size_t kSmallMessageRoom = 1u << 20;
// A connection reports to the process budget in steps of this size, rounded up.
inline constexpr size_t kReportStep = 64 * 1024;
// Memory given back to the process budget after which the freed pages are handed back to the
// system: thousands of small holders that end at once (tunnels dropped in a network blip)
// free as much as one large one, and the allocator would otherwise keep it all.
inline constexpr size_t kReturnAfterReleased = 64u << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget all connections of the process share: a quarter of the machine's physical
  // memory, or of the address-space limit when one is set and lower, so that even a full
  // budget leaves room for everything else the process holds. An operator may set it
  // (set_limit) before serving.
  static MemoryBudget& process();
  // A quarter of physical memory or of RLIMIT_AS, whichever is lower.
  static size_t default_process_limit();

  void add(std::ptrdiff_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  // Counts `bytes` given back; true each time the total given back passes another
  // kReturnAfterReleased, when the caller asks for the freed memory to be returned.
  bool released(size_t bytes) {
    size_t before = released_.fetch_add(bytes, std::memory_order_relaxed);
    return (before + bytes) / kReturnAfterReleased != before / kReturnAfterReleased;
  }
  bool exceeded() const {
    return used_.load(std::memory_order_relaxed) > int64_t(limit_.load(std::memory_order_relaxed));
  }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<size_t> released_{0};
};

// A process budget as an operator writes it: a positive number of bytes, digits only.
std::optional<size_t> parse_memory_budget(std::string_view text);

// One connection's account: the bytes it holds (charged), the bytes it has promised to
// announced messages (reserved: bookkeeping only, never reported to the process), and the
// rules for what it still admits. Used on the connection's loop only.
class ConnectionMemory {
 public:
  // `process` may be null (no shared budget).
  ConnectionMemory(size_t budget, MemoryBudget* process) : budget_(budget), process_(process) {}
  ~ConnectionMemory();
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  void charge(std::ptrdiff_t bytes);
  void reserve(std::ptrdiff_t bytes) { reserved_ = size_t(std::ptrdiff_t(reserved_) + bytes); }

  size_t used() const { return used_; }
  size_t reserved() const { return reserved_; }
  size_t held() const { return used_ + reserved_; }
  // What the process budget holds for this connection: `used` rounded up to kReportStep.
  int64_t reported() const { return reported_; }

  // The process budget is exceeded and this connection holds more than its floor.
  bool pressed() const { return above_floor(0); }
  // Whether a new stream is taken: not while the connection is over its budget or pressed.
  bool admits_stream() const { return held() <= budget_ && !pressed(); }
  // Whether a message announcing `length` bytes is taken (its length then reserved).
  bool admits_message(size_t length) const;
  // Whether `bytes` more can be charged.
  bool fits(size_t bytes) const { return held() + bytes <= budget_ && !above_floor(bytes); }

 private:
  void report(int64_t now);
  bool above_floor(size_t more) const {
    return process_ != nullptr && held() + more > kConnectionMemoryFloor && process_->exceeded();
  }

  size_t budget_;
  MemoryBudget* process_;
  size_t used_ = 0;
  size_t reserved_ = 0;
  int64_t reported_ = 0;
};

}  // namespace velmora::grpc
