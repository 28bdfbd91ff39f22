#pragma once
// A real redis-server on a free loopback port, started and stopped by a test.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

class RedisServer {
 public:
  // Extra arguments go to redis-server, e.g. {"--requirepass", "secret"}.
  explicit RedisServer(std::vector<std::string> extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  void start();  // on the same port as before
  void kill();   // SIGKILL, as a crash would
  bool running() const { return pid_ > 0; }

  // Runs redis-cli against the server and returns its output without the final newline.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> extra_args_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port nothing listens on right now.
std::uint16_t free_port();

}  // namespace velmora::testing
