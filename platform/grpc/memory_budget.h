#pragma once
// Memory that connections hold on behalf of their clients (buffered request bytes, queued
// replies, open streams, socket buffers), counted against a limit. Each connection has its
// own budget and all of them share one for the process. A connection never stops reading for
// a budget (a stopped connection cannot see the frames that would drain it); it refuses what
// does not fit instead, with RST_STREAM(REFUSED_STREAM), which a client may retry.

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
