// SET EX then GETDEL pairs through one shared Client from 1 and 64 concurrent callers,
// against redis-benchmark on the same redis-server at the same pipeline depth.
//
//   redis-roundtrip-bench [pairs per run, default 200000] [worker loops, default 4,8,0]
//
// The headline is the server's shape: the client is connected on a loop of its own (the
// server's shared loop) and the callers are dealt round-robin over N worker loops, each run
// by one thread. "0" puts the callers on the client's own loop instead, for reference.
//
// With N callers at most N commands are in flight, so the baseline is one redis-benchmark
// connection with pipeline N (-c 1 -P N). For reference: redis-benchmark in the client's
// shape (one connection per loop with callers, each with its share of the callers as its
// pipeline), and -c N -P 1 (N connections). "cpu us/cmd" is this process's processor time (user and
// system, every thread) per command of the measured run, and "rb cpu" the same for redis-benchmark
// -c 1 -P N: they move less than the rates when the machine is shared.
// REDIS_BENCH_CLIENT_ONLY=1 skips redis-benchmark (for profiling the client).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "tests/support/redis_server.h"

using namespace velmora::redis;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kValue(16, 'v');

double seconds_of(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// Loops each run by one thread until the end of the benchmark.
class Loops {
 public:
  explicit Loops(int count) {
    for (int i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& loop : loops_) {
      threads_.emplace_back([&io = *loop] {
        auto guard = asio::make_work_guard(io);
        io.run();
      });
    }
  }
  ~Loops() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
};

// Commands per second for `pairs` SET EX + GETDEL pairs shared out among `callers`, dealt
// round-robin over `loops`.
double run_client(const Client& client, const std::vector<asio::io_context*>& loops, int callers,
                  int pairs) {
  std::atomic<int> next{0}, failures{0}, running{callers};
  std::promise<void> finished;
  auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    asio::co_spawn(
        *loops[c % loops.size()],
        [&]() -> asio::awaitable<void> {
          std::string key;
          for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pairs;) {
            key = "key:" + std::to_string(i);
            auto stored = co_await client.set_ex(key, kValue, 60);
            if (!stored) ++failures;
            auto value = co_await client.getdel(key);
            if (!value || !*value) ++failures;
          }
          if (--running == 0) finished.set_value();
        },
        asio::detached);
  }
  finished.get_future().wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%d failed commands\n", failures.load());
  return 2.0 * pairs / seconds;
}

// requests per second that redis-benchmark reports for one command
double redis_benchmark(std::uint16_t port, int connections, int pipeline, int requests,
                       const std::string& command) {
  std::string line = "/usr/bin/redis-benchmark -p " + std::to_string(port) + " -c " +
                     std::to_string(connections) + " -P " + std::to_string(pipeline) + " -n " +
                     std::to_string(requests) + " -r 1000000 -q " + command + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  // The last progress line wins: "...: 123456.79 requests per second, p50=..."
  std::smatch m;
  std::regex rate(R"(([0-9.]+) requests per second)");
  double value = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), rate); it != std::sregex_iterator();
       ++it) {
    value = std::stod((*it)[1]);
  }
  return value;
}

// Commands per second of SET EX + GETDEL pairs from redis-benchmark, and its processor time
// per command (microseconds) when asked for.
double redis_benchmark_pairs(std::uint16_t port, int connections, int pipeline, int pairs,
                             double* cpu_per_command = nullptr) {
  const std::string set = "SET key:__rand_int__ " + kValue + " EX 60";
  const std::string getdel = "GETDEL key:__rand_int__";
  double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  double set_rate = redis_benchmark(port, connections, pipeline, pairs, set);
  double getdel_rate = redis_benchmark(port, connections, pipeline, pairs, getdel);
  if (cpu_per_command) {
    *cpu_per_command = (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) * 1e6 / (2.0 * pairs);
  }
  return 2.0 / (1.0 / set_rate + 1.0 / getdel_rate);
}

struct Baseline {
  double same_depth = 1;        // -c 1 -P N
  double cpu_per_command = 0;   // of redis-benchmark -c 1 -P N
  double many_connections = 1;  // -c N -P 1
};

std::vector<int> parse_counts(const char* text) {
  std::vector<int> counts;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) counts.push_back(std::atoi(item.c_str()));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::vector<int> shapes = parse_counts(argc > 2 ? argv[2] : "4,8,0");
  const bool client_only = std::getenv("REDIS_BENCH_CLIENT_ONLY") != nullptr;
  int most_workers = 0;
  for (int n : shapes) most_workers = std::max(most_workers, n);

  velmora::testing::RedisServer server;
  Loops loops(1 + most_workers);  // loops[0] is the client's

  std::promise<std::expected<Client, Error>> connected;
  asio::co_spawn(
      loops[0],
      [&]() -> asio::awaitable<void> {
        connected.set_value(
            co_await Client::connect(loops[0].get_executor(), *parse_url(server.url())));
      },
      asio::detached);
  auto client = connected.get_future().get();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().description().c_str());
    return 1;
  }

  std::printf("pairs per run %d, value %zu bytes, client on its own loop; rb = redis-benchmark\n",
              pairs, kValue.size());
  std::printf("%-14s %7s %13s %10s %13s %8s %7s %16s %13s\n", "callers on", "callers",
              "client cmd/s", "cpu us/cmd", "rb -c1 -PN", "rb cpu", "ratio", "rb same shape",
              "rb -cN -P1");
  for (int callers : {1, 64}) {
    // Without redis-benchmark, a profile or syscall count shows the client alone.
    Baseline b;
    if (!client_only) {
      b.same_depth = redis_benchmark_pairs(server.port(), 1, callers, pairs, &b.cpu_per_command);
      b.many_connections = redis_benchmark_pairs(server.port(), callers, 1, pairs);
    }
    for (int workers : shapes) {
      std::vector<asio::io_context*> on;
      for (int w = 1; w <= workers; ++w) on.push_back(&loops[w]);
      if (workers == 0) on.push_back(&loops[0]);
      run_client(*client, on, callers, pairs / 10);  // warm-up
      double cpu_before = cpu_seconds(RUSAGE_SELF);
      double ours = run_client(*client, on, callers, pairs);
      double cpu_per_command = (cpu_seconds(RUSAGE_SELF) - cpu_before) * 1e6 / (2.0 * pairs);
      // The connections our client has in this shape (one per loop with callers), each with
      // its share of the callers as its pipeline.
      int connections = std::min<int>(callers, int(on.size()));
      double same_shape = b.same_depth;
      if (connections > 1 && !client_only) {
        same_shape =
            redis_benchmark_pairs(server.port(), connections, callers / connections, pairs);
      }
      std::string where = workers == 0 ? "client's loop" : std::to_string(workers) + " workers";
      std::string shape = "-c" + std::to_string(connections) + " -P" +
                          std::to_string(callers / connections) + " " +
                          std::to_string(int(same_shape + 0.5));
      std::printf("%-14s %7d %13.0f %10.2f %13.0f %8.2f %6.0f%% %16s %13.0f\n", where.c_str(),
                  callers, ours, cpu_per_command, b.same_depth, b.cpu_per_command,
                  100.0 * ours / b.same_depth, shape.c_str(), b.many_connections);
    }
  }
  return 0;
}
