#pragma once
// Memory that connections hold on behalf of their clients (buffered request bytes, queued
// replies, open streams), counted against a limit. Each connection has its own budget and
// all of them share one for the process; a connection over either stops reading from its
// socket until its calls drain, so a client that sends faster than the server serves is held
// back by TCP instead of growing the process.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora::grpc {

// What one connection may hold before it stops reading.
inline constexpr size_t kConnectionMemoryBudget = 64u << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget all connections of the process share: a quarter of the machine's physical
  // memory, or of the address-space limit when one is set and lower, so that even a full
  // budget leaves room for everything else the process holds.
  static MemoryBudget& process();

  // Connections report in steps (see Connection::charge), so the shared counter is touched
  // rarely on the path of a small call.
  void add(std::ptrdiff_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  bool exceeded() const { return used_.load(std::memory_order_relaxed) > int64_t(limit_); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  std::atomic<int64_t> used_{0};
};

// Gives memory freed after a burst back to the system. The allocator keeps freed pages in
// its per-thread arenas, so a process that once held hundreds of megabytes for an attacker
// would go on holding them; a connection that held much calls this once it lets go of it.
// Returns at once: the trim runs shortly after, on a thread of its own.
void return_freed_memory();

}  // namespace velmora::grpc
