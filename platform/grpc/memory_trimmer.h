#pragma once
// Gives memory freed after a burst back to the system. The allocator keeps freed pages in its
// arenas, so a process that once held hundreds of megabytes for an attacker would go on
// holding them. Trimming walks every arena under its lock, so it runs on a thread of its own,
// at most once per interval however often it is asked for.
//
// The thread starts with the server, before serving, never from a destructor or a callback of
// a connection; a trimmer that could not start is reported and then does nothing.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::grpc {

// The shortest time between two passes: each holds the allocator's locks for a while (about
// 200 ms for a heap of a gigabyte full of holes), so a client that swings its memory up and
// down cannot make the process trim all the time.
inline constexpr std::chrono::seconds kTrimInterval{5};

class MemoryTrimmer {
 public:
  struct Options {
    // Wait after a request before the pass: the caller has only begun to let go.
    std::chrono::milliseconds delay{250};
    // A pass trims twice, this far apart.
    std::chrono::milliseconds second_trim_after{1000};
    std::chrono::milliseconds interval = kTrimInterval;
    // The pass itself; malloc_trim(0) unless replaced.
    std::function<void()> trim;
    // Starts the thread; std::thread unless replaced (a test makes it fail).
    std::function<std::thread(std::function<void()>)> start_thread;
  };

  MemoryTrimmer();
  explicit MemoryTrimmer(Options options);
  // Stops and joins the thread.
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Starts the thread once; the error's text when it cannot start (no memory, no threads).
  // Never throws.
  std::string start();
  bool running() const;
  // Asks for a pass; returns at once. Does nothing when the thread is not running.
  void request();

  // The process's trimmer (never destroyed: its thread runs to the end).
  static MemoryTrimmer& process();

 private:
  void run();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  bool pending_ = false;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

// Asks the process's trimmer for a pass (a connection that held much and let go of it).
inline void return_freed_memory() {
  MemoryTrimmer::process().request();
}

}  // namespace velmora::grpc
