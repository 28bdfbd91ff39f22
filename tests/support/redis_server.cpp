/*
 * Runs redis-server as a child process and ties its life to the object. The constructor picks a
 * port once and starts the server; start() returns only when the port accepts connections, and
 * kill() ends and reaps the process. Since the port is kept, a test can call kill() and then
 * start() to play a crash and restart under the same URL. Saving is switched off, so such a
 * restart comes up empty unless the extra arguments change that.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace velmora::testing {
namespace {

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The server dies with the test process, even when a failed test aborts it.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork so the child can compare: a parent that died before prctl took effect
  // would send no signal, and the changed getppid() reveals it. The signal follows the thread that
  // forked, so that thread must outlive the server.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)), port_(free_port()) {
  start();
}

RedisServer::~RedisServer() {
  kill();
}

// Call it only when no server is running, since pid_ is overwritten. A failed exec shows up here
// as the ten-second timeout.
void RedisServer::start() {
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--loglevel",
                                   "warning",
                                   "--logfile",
                                   "/dev/null"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  pid_ = spawn(args);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!can_connect(port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Needed before the throw: when the constructor fails this way, the destructor does not run.
      kill();
      throw std::runtime_error("redis-server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second call, such as the destructor's after a test's own kill(), do nothing.
  pid_ = -1;
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::string command = "/usr/bin/redis-cli -p " + std::to_string(port_);
  // The quotes keep an argument with blanks whole: {"SET", "k", "a b"} on port 7000 runs redis-cli
  // -p 7000 'SET' 'k' 'a b'. Error output is merged into the result, and a failed popen gives an
  // empty string.
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velmora::testing
