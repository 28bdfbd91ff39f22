#include "platform/grpc/memory_budget.h"

#include "platform/grpc/memory_trimmer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace velmora::grpc {

size_t MemoryBudget::default_process_limit() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  size_t memory = pages > 0 && page_size > 0 ? size_t(pages) * size_t(page_size) : size_t(4) << 30;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    memory = std::min(memory, size_t(limit.rlim_cur));
  }
  return memory / 4;
}

MemoryBudget& MemoryBudget::process() {
  static MemoryBudget budget(default_process_limit());
  return budget;
}

std::optional<size_t> parse_memory_budget(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + size_t(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

ConnectionMemory::~ConnectionMemory() {
  if (reported_ != 0 && process_ != nullptr) report(0);
}

void ConnectionMemory::report(int64_t now) {
  process_->add(now - reported_);
  if (now < reported_ && process_->released(size_t(reported_ - now))) return_freed_memory();
  reported_ = now;
}

void ConnectionMemory::charge(std::ptrdiff_t bytes) {
  used_ = size_t(std::ptrdiff_t(used_) + bytes);
  if (process_ == nullptr) return;
  // Rounded up, so the process never sees less than its connections hold; lowered only once
  // two steps are free, so a connection that swings around a step boundary touches the
  // shared counter rarely.
  auto now = int64_t(used_);
  if (now > reported_ || now + 2 * int64_t(kReportStep) <= reported_) {
    int64_t rounded =
        (now + int64_t(kReportStep) - 1) / int64_t(kReportStep) * int64_t(kReportStep);
    report(rounded);
  }
}

}  // namespace velmora::grpc
