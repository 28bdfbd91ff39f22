#include "platform/grpc/output_progress.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace velmora::grpc {

bool OutputProgress::stalled_after(uint64_t written, std::optional<size_t> queued) {
  // Acknowledged bytes only grow; a queue that reads larger than what was written (the
  // kernel's count of the queue is not ours) counts as nothing drained.
  uint64_t drained = queued ? written - std::min<uint64_t>(written, *queued) : written;
  bool moved = drained > drained_;
  drained_ = std::max(drained_, drained);
  if (moved) {
    silent_checks_ = 0;
    return false;
  }
  return ++silent_checks_ >= checks_to_stall_;
}

std::optional<size_t> unacknowledged_bytes(int socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

}  // namespace velmora::grpc
