#pragma once
// Tells a slow reader from one that stopped. Progress is what the peer has taken off the
// socket: the bytes handed to the kernel less those still in its send queue. Counting
// completed writes instead calls a steady but slow reader stalled, since a full socket is
// reported writable only once a good part of its buffer has drained.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::grpc {

class OutputProgress {
 public:
  // A connection is stalled once this many checks in a row saw nothing drained.
  explicit OutputProgress(int checks_to_stall) : checks_to_stall_(checks_to_stall) {}

  // One check: `written` bytes handed to the socket so far, `queued` of them still in its
  // send queue (unknown: only the written count tells). Returns true once stalled.
  bool stalled_after(uint64_t written, std::optional<size_t> queued);
  // Output has nothing pending: the next check starts a new count.
  void reset() { silent_checks_ = 0; }

 private:
  int checks_to_stall_;
  int silent_checks_ = 0;
  uint64_t drained_ = 0;
};

// Bytes in a TCP socket's send queue, sent or not, that its peer has not acknowledged;
// nullopt when the system does not say.
std::optional<size_t> unacknowledged_bytes(int socket);

}  // namespace velmora::grpc
