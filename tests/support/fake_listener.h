/*
 * Serves loopback connections from one background thread, which polls the listener and the open
 * clients together and treats incoming bytes as the chosen mode says. The constructor returns with
 * the port already listening, so a test can connect at once. While the thread runs, only it
 * touches clients_; the stop flag and the accept count are atomic because the test's thread uses
 * them too.
 */
#pragma once
// A loopback listener that misbehaves in one chosen way, for failures a real
// redis-server does not produce on demand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class FakeServer {
 public:
  enum class Mode {
    silent,         // reads everything, never answers
    close_on_read,  // closes the connection once a command arrives
    garbage,        // answers every read with bytes that are not RESP
  };

  explicit FakeServer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero here, so bind takes a free one from the kernel and getsockname reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeServer() {
    // Set before the join: serve() sees it after at most one 20 ms poll wait, and clients_ may be
    // touched here only once the thread has ended.
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          clients_.push_back(fd);
          ++accepted_;
        }
      }
      // fds is the list from before the accept, so a new client is first read on the next pass,
      // and erasing from clients_ does not disturb this loop.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || mode_ == Mode::close_on_read) {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        } else if (mode_ == Mode::garbage) {
          static const char junk[] = "!not resp\r\n";
          (void)!::write(fds[i].fd, junk, sizeof junk - 1);
        }
      }
    }
  }

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
