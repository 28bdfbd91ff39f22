#include "platform/grpc/memory_trimmer.h"

#include <malloc.h>

#include <exception>

namespace velmora::grpc {

MemoryTrimmer::MemoryTrimmer() : MemoryTrimmer(Options{}) {}

MemoryTrimmer::MemoryTrimmer(Options options) : options_(std::move(options)) {
  if (!options_.trim) options_.trim = [] { ::malloc_trim(0); };
  if (!options_.start_thread) {
    options_.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

MemoryTrimmer& MemoryTrimmer::process() {
  static auto* trimmer = new MemoryTrimmer();
  return *trimmer;
}

std::string MemoryTrimmer::start() {
  std::lock_guard lock(mutex_);
  if (running_) return {};
  try {
    thread_ = options_.start_thread([this] { run(); });
    running_ = true;
    return {};
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool MemoryTrimmer::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void MemoryTrimmer::request() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || pending_) return;
    pending_ = true;
  }
  wanted_.notify_one();
}

void MemoryTrimmer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    wanted_.wait_for(lock, options_.delay, [this] { return stopping_; });
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    auto started = std::chrono::steady_clock::now();
    options_.trim();
    lock.lock();
    // Measured: one trim leaves a third of a burst's pages resident (what was freed while it
    // ran, and what it only merged); a second one a moment later gets them.
    if (wanted_.wait_for(lock, options_.second_trim_after, [this] { return stopping_; })) return;
    lock.unlock();
    options_.trim();
    lock.lock();
    // Requests that come meanwhile are served by the next pass, once the interval is over.
    wanted_.wait_until(lock, started + options_.interval, [this] { return stopping_; });
  }
}

}  // namespace velmora::grpc
