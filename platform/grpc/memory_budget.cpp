#include "platform/grpc/memory_budget.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::grpc {
namespace {

size_t process_limit() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  size_t memory = pages > 0 && page_size > 0 ? size_t(pages) * size_t(page_size) : size_t(4) << 30;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    memory = std::min(memory, size_t(limit.rlim_cur));
  }
  return memory / 4;
}

}  // namespace

MemoryBudget& MemoryBudget::process() {
  static MemoryBudget budget(process_limit());
  return budget;
}

void return_freed_memory() {
  // Trimming walks every arena under its lock; it runs on a thread of its own, so neither a
  // loop nor a burst of closing connections pays for it, and requests that come while it
  // works are served by one more round.
  struct Trimmer {
    std::mutex mutex;
    std::condition_variable wanted;
    bool pending = false;
    Trimmer() {
      std::thread([this] {
        std::unique_lock lock(mutex);
        for (;;) {
          wanted.wait(lock, [this] { return pending; });
          lock.unlock();
          // The caller has only begun to let go: its calls unwind on their loops first.
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          lock.lock();
          pending = false;
          lock.unlock();
          ::malloc_trim(0);
          // Measured: one pass leaves a third of a burst's pages resident (what was freed
          // while it ran, and what it only merged); a second pass a moment later gets them.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          ::malloc_trim(0);
          lock.lock();
        }
      }).detach();
    }
  };
  static Trimmer* trimmer = new Trimmer();  // never destroyed: its thread runs to the end
  {
    std::lock_guard lock(trimmer->mutex);
    trimmer->pending = true;
  }
  trimmer->wanted.notify_one();
}

}  // namespace velmora::grpc
