#pragma once
// Small helpers shared by the benchmark servers and clients: processor count from the
// affinity mask (taskset), a stop-signal thread, per-thread counters and latency figures.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

// Processors this process may run on: the servers start one worker per processor of the
// half of the machine taskset gives them, not one per processor of the machine.
inline unsigned allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and every thread started after it.
// A thread of its own runs `on_report` for each SIGUSR1 (the runner snapshots the counters
// around a measured run) and `on_stop` for the first SIGINT or SIGTERM. Call first in main.
inline void on_signals(std::function<void()> on_stop, std::function<void()> on_report) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop), on_report = std::move(on_report)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        on_report();
        continue;
      }
      on_stop();
      return;
    }
  }).detach();
}

// A counter bumped from many threads without sharing a cache line between them.
class SpreadCounter {
 public:
  void add() {
    thread_local unsigned slot = next_slot_.fetch_add(1) % kSlots;
    auto& n = slots_[slot].n;
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  uint64_t total() const {
    uint64_t sum = 0;
    for (const auto& s : slots_) sum += s.n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr unsigned kSlots = 256;
  struct alignas(64) Slot {
    std::atomic<uint64_t> n{0};
  };
  std::array<Slot, kSlots> slots_{};
  std::atomic<unsigned> next_slot_{0};
};

// Options of the client drivers: --port P --inflight N --seconds S --warmup S.
struct ClientOptions {
  unsigned short port = 0;
  unsigned inflight = 1;
  double seconds = 3;
  double warmup = 1;
};

inline ClientOptions parse_client_options(int argc, char** argv) {
  ClientOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") {
      o.port = static_cast<unsigned short>(std::atoi(value));
    } else if (key == "--inflight") {
      o.inflight = static_cast<unsigned>(std::max(1, std::atoi(value)));
    } else if (key == "--seconds") {
      o.seconds = std::atof(value);
    } else if (key == "--warmup") {
      o.warmup = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.port == 0) {
    std::fprintf(stderr, "usage: %s --port P [--inflight N] [--seconds S] [--warmup S]\n", argv[0]);
    std::exit(2);
  }
  return o;
}

using Clock = std::chrono::steady_clock;

// User and system processor time of the whole process (every thread), in seconds.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Latencies of the calls that completed inside the measured window, and the failures.
struct ClientTally {
  std::vector<uint32_t> latencies_us;
  uint64_t errors = 0;
  uint64_t warmup_calls = 0;
  std::string first_error;

  ClientTally() { latencies_us.reserve(1 << 20); }

  // One line the runner parses: key=value pairs.
  void print(std::string_view client, const ClientOptions& o, double measured_s, double cpu_s) {
    auto& l = latencies_us;
    std::sort(l.begin(), l.end());
    double mean = 0;
    for (auto v : l) mean += v;
    if (!l.empty()) mean /= static_cast<double>(l.size());
    auto pct = [&](double p) -> uint32_t {
      if (l.empty()) return 0;
      return l[std::min(l.size() - 1, static_cast<size_t>(p * static_cast<double>(l.size())))];
    };
    std::printf(
        "client=%.*s inflight=%u calls=%zu errors=%llu seconds=%.3f calls_per_s=%.0f "
        "mean_us=%.1f p50_us=%u p99_us=%u max_us=%u cpu_us_per_call=%.2f warmup=%llu\n",
        static_cast<int>(client.size()), client.data(), o.inflight, l.size(),
        static_cast<unsigned long long>(errors), measured_s,
        static_cast<double>(l.size()) / measured_s, mean, pct(0.5), pct(0.99),
        l.empty() ? 0 : l.back(), cpu_s * 1e6 / static_cast<double>(std::max<size_t>(1, l.size())),
        static_cast<unsigned long long>(warmup_calls));
    if (!first_error.empty()) std::printf("first_error=%s\n", first_error.c_str());
    std::fflush(stdout);
  }
};

// The measured window: calls completing between warm-up end and the deadline count.
struct Window {
  Clock::time_point start;
  Clock::time_point end;
  explicit Window(const ClientOptions& o) {
    auto now = Clock::now();
    start =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    end = start +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  }
  // Processor time of the process at the window's start and end (negative until seen).
  double cpu_start = -1;
  double cpu_end = -1;

  double seconds() const { return std::chrono::duration<double>(end - start).count(); }
  double cpu_seconds() const { return cpu_end >= 0 && cpu_start >= 0 ? cpu_end - cpu_start : 0; }
  // Records one completed call that began at `began`; false once the window has closed.
  bool record(ClientTally& tally, Clock::time_point began, bool ok, const std::string& error) {
    auto now = Clock::now();
    if (now >= end) {
      if (cpu_end < 0) cpu_end = process_cpu_seconds();
      return false;
    }
    if (cpu_start < 0 && now >= start) cpu_start = process_cpu_seconds();
    if (now < start) {
      ++tally.warmup_calls;
      return true;
    }
    if (ok) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - began).count();
      tally.latencies_us.push_back(static_cast<uint32_t>(us));
    } else {
      if (tally.errors++ == 0) tally.first_error = error;
    }
    return true;
  }
};

}  // namespace bench
