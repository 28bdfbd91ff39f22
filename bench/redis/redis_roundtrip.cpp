// SET EX then GETDEL pairs through one shared Client from 1 and 64 concurrent callers,
// against redis-benchmark on the same redis-server at the same pipeline depth.
//
//   redis-roundtrip-bench [pairs per run, default 200000] [loops, default 1]
//
// With N callers our connection carries at most N commands in flight, so the like-for-like
// baseline is one redis-benchmark connection with pipeline N (-c 1 -P N); -c N -P 1 (N
// connections) is printed for reference. "cpu us/cmd" is this process's processor time (user
// and system, every thread) per command of the measured run: it moves less than the rate
// when the machine is shared.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "tests/support/redis_server.h"

using namespace velmora::redis;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kValue(16, 'v');

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Commands per second for `pairs` SET EX + GETDEL pairs shared out among `callers`. The
// client lives on loops[0]; callers are dealt round-robin over all loops, each run by one
// thread, as the server runs its calls (one loop per processor).
double run_client(const Client& client, std::vector<std::unique_ptr<asio::io_context>>& loops,
                  int callers, int pairs) {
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
            if (!co_await client.set_ex(key, kValue, 60)) ++failures;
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

double pair_rate(double set_rate, double getdel_rate) {
  return 2.0 / (1.0 / set_rate + 1.0 / getdel_rate);
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 200000;
  int threads_wanted = argc > 2 ? std::atoi(argv[2]) : 1;
  velmora::testing::RedisServer server;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_wanted; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  for (auto& loop : loops) {
    threads.emplace_back([&io = *loop] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  auto stop = [&] {
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
  };

  std::promise<std::expected<Client, Error>> connected;
  asio::co_spawn(
      *loops[0],
      [&]() -> asio::awaitable<void> {
        connected.set_value(
            co_await Client::connect(loops[0]->get_executor(), *parse_url(server.url())));
      },
      asio::detached);
  auto client = connected.get_future().get();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().description().c_str());
    stop();
    return 1;
  }

  std::printf("pairs per run %d, loops %d (one thread each), value %zu bytes\n", pairs,
              threads_wanted, kValue.size());
  std::printf("%-8s %16s %12s %22s %8s %22s\n", "callers", "client cmd/s", "cpu us/cmd",
              "redis-benchmark -c1 -PN", "ratio", "redis-benchmark -cN -P1");
  for (int callers : {1, 64}) {
    run_client(*client, loops, callers, pairs / 10);  // warm-up
    double cpu_before = process_cpu_seconds();
    double ours = run_client(*client, loops, callers, pairs);
    double cpu_per_command = (process_cpu_seconds() - cpu_before) * 1e6 / (2.0 * pairs);
    std::string set = "SET key:__rand_int__ " + kValue + " EX 60";
    std::string getdel = "GETDEL key:__rand_int__";
    double same_depth = pair_rate(redis_benchmark(server.port(), 1, callers, pairs, set),
                                  redis_benchmark(server.port(), 1, callers, pairs, getdel));
    double many_connections = pair_rate(redis_benchmark(server.port(), callers, 1, pairs, set),
                                        redis_benchmark(server.port(), callers, 1, pairs, getdel));
    std::printf("%-8d %16.0f %12.2f %22.0f %7.0f%% %22.0f\n", callers, ours, cpu_per_command,
                same_depth, 100.0 * ours / same_depth, many_connections);
  }
  stop();
  return 0;
}
